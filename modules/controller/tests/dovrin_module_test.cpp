// Dovrin as the server loads it: from the module folder, entries bound by name, records
// handed over in the server's layouts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/support/module_records.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace {

using namespace modules;

using Open = int (*)(void (*)(int), void (*)(const char*, int), int, int, const char*);
using NoArguments = int (*)();
using AddIO = int (*)(int, const char*, const void*, int*, int);
using AddDrive = int (*)(const char*, const void*, int*);
using IfDrive = int (*)(int, void*, int, int16_t*);
using ReadBit = void (*)(int16_t, uint8_t*, int);
using WriteBit = void (*)(int16_t, uint8_t, int);
using ReadWord = void (*)(int16_t, uint16_t*, int);
using WriteWord = void (*)(int16_t, uint16_t, int);
using Sdo = int (*)(...);
using Refresh = int (*)(void*, void*);
using SendCommand = int (*)(int, const char*, const char*, int, const double*);

// The callbacks are plain function pointers without a context argument, so their results go to
// globals, which SetUp empties before each test.
std::vector<int> g_done;
std::vector<int> g_errors;
void Done(int token) { g_done.push_back(token); }
void Error(const char*, int code) { g_errors.push_back(code); }

// Builds a zeroed 476-byte point record with just the four fields that choose family, board and
// bit. Physical numbers of bit points count from 1, so number 3 is bit 2, mask 0x04.
std::array<uint8_t, 476> Point(int16_t kindBoard, int32_t port, int32_t board, int32_t number) {
  std::array<uint8_t, 476> p{};
  StoreFieldAt(p.data(), point_record::kKindBoard, kindBoard);
  StoreFieldAt(p.data(), point_record::kAddressPort, port);
  StoreFieldAt(p.data(), point_record::kBoardNumber, board);
  StoreFieldAt(p.data(), point_record::kPhysicalNumber, number);
  return p;
}

// Builds a zeroed axis record. A step of 0.001 makes 1000 counts per unit, and port 99 selects the
// stepper family, so a test that wants the link off passes another port.
std::array<uint8_t, axis_record::kBytes> Axis(double step, int32_t port = 99) {
  std::array<uint8_t, axis_record::kBytes> a{};
  StoreFieldAt<int32_t>(a.data(), axis_record::kKindBoardTransducerPosition, 528);
  StoreFieldAt<int32_t>(a.data(), axis_record::kAddressPortTransducerPosition, port);
  StoreFieldAt(a.data(), axis_record::kStep, step);
  StoreFieldAt(a.data(), axis_record::kKs, 1.0);
  StoreFieldAt(a.data(), axis_record::kVelMax, 6000.0);
  return a;
}

// Loads the module and opens it on a fresh configuration file for each test. TearDown expects the
// controller to be open, so a test that closes it has to open it again.
class DovrinModule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = win32::ModuleLoader().Load("Dovrin.dll", &error);
    ASSERT_NE(module_, nullptr) << error;
    g_done.clear();
    g_errors.clear();
    path_ = folder_.Write("ControllerConfig.txt", "[Other]\r\nKey=1\r\n");
    ASSERT_EQ(Bind<Open>("OpenController")(Done, Error, 4096, 4096, path_.c_str()), 0);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no module to close.
    if (module_ != nullptr) {
      EXPECT_EQ(Bind<NoArguments>("CloseController")(), 0);
    }
  }
  template <class F>
  F Bind(const char* name) {
    F f = module_->Bind<F>(name);
    // A missing entry fails the test here but does not stop it; the null pointer is still returned
    // to the caller.
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // Members are destroyed in reverse order, so the module is unloaded before the folder with its
  // configuration file goes.
  win32::testing::TempFolder folder_;
  std::string path_;
  std::unique_ptr<win32::LoadedModule> module_;
};

// The file written by SetUp has neither section, so finding both afterwards shows that opening
// adds them with their defaults.
TEST_F(DovrinModule, OpenWritesTheSerialLineDefaults) {
  const std::string text = win32::testing::TempFolder::Read(path_);
  EXPECT_NE(text.find("[Serial_Line_ACS]\r\nCOM_Number_1=3\r\nCOM_Number_2=4\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Output_Upgrade]\r\nByteStart=0\r\nNumberBytes=0\r\n"), std::string::npos);
}

// The first argument picks the table (1 input bits, 2 output bits, 3 input words, 4 output words)
// and the last one the index in it. No refresh runs here, so what is read back comes from the
// images.
TEST_F(DovrinModule, StepperPointsAddressTheImagesByTheirRecord) {
  const auto input = Point(528, 99, 0, 3);
  const auto output = Point(528, 99, 0, 16);
  const auto analog = Point(528, 99, 0, 1);
  const auto elsewhere = Point(528, 7, 0, 1);  // no family: registered, served by none
  int status = -1;
  EXPECT_EQ(Bind<AddIO>("AddIOController")(1, "I3", input.data(), &status, 0), 0);
  EXPECT_EQ(Bind<AddIO>("AddIOController")(2, "O16", output.data(), &status, 4), 0);
  EXPECT_EQ(Bind<AddIO>("AddIOController")(4, "A", analog.data(), &status, 1), 0);
  EXPECT_EQ(Bind<AddIO>("AddIOController")(1, "E", elsewhere.data(), &status, 2), 0);
  // A second registration of the same input is refused with 99 and status 2. Index 1024 below is
  // refused with status 4, although the controller was opened with 4096.
  EXPECT_EQ(Bind<AddIO>("AddIOController")(1, "I3", input.data(), &status, 0), 99);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(Bind<AddIO>("AddIOController")(2, "X", output.data(), &status, 1024), 99);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(Bind<NoArguments>("StopAddIOController")(), 0);

  uint8_t bit = 9;
  Bind<WriteBit>("ControllerScriviInputBit")(0, 1, 0);
  Bind<ReadBit>("ControllerLeggiInputBit")(0, &bit, 0);
  EXPECT_EQ(bit, 1);
  // This index is registered but belongs to no family, so the write is lost and the read gives 0.
  Bind<WriteBit>("ControllerScriviInputBit")(0, 1, 2);
  Bind<ReadBit>("ControllerLeggiInputBit")(0, &bit, 2);
  EXPECT_EQ(bit, 0);
  // Starting from 9 shows that the read really stores a 0 for an index without a point and does
  // not just leave the variable alone.
  bit = 9;
  Bind<ReadBit>("ControllerLeggiInputBit")(0, &bit, 77);  // no point there
  EXPECT_EQ(bit, 0);
  Bind<WriteBit>("ControllerScriviOutputBit")(0, 1, 4);
  Bind<ReadBit>("ControllerLeggiOutputBit")(0, &bit, 4);
  EXPECT_EQ(bit, 1);
  Bind<WriteBit>("ControllerScriviOutputBit")(0, 0, 4);
  Bind<ReadBit>("ControllerLeggiOutputBit")(0, &bit, 4);
  EXPECT_EQ(bit, 0);
  uint16_t word = 0;
  Bind<WriteWord>("ControllerScriviOutputAnalogicoWord")(0, 0x1234, 1);
  Bind<ReadWord>("ControllerLeggiOutputAnalogicoWord")(0, &word, 1);
  EXPECT_EQ(word, 0x1234);
  // Unlike the bit read, a word read at an index without a point leaves the caller's value
  // unchanged.
  word = 5;
  Bind<ReadWord>("ControllerLeggiInputAnalogicoWord")(0, &word, 3);
  EXPECT_EQ(word, 5);
}

TEST_F(DovrinModule, AxesRegisterAndWithoutTheLinkStayInTheirStartUpJob) {
  int status = -1;
  const auto x = Axis(0.001, 0);  // no stepper family: the link does not start
  const auto broken = Axis(0.0);
  EXPECT_EQ(Bind<AddDrive>("AddDriveController")("X", x.data(), &status), 0);
  EXPECT_EQ(Bind<AddDrive>("AddDriveController")("B", broken.data(), &status), -99);
  EXPECT_EQ(status, 3);  // STEP 0
  EXPECT_EQ(Bind<NoArguments>("StopAddDriveController")(), 0);
  // Five cycles would be enough to leave the start-up job with a running link, as PowerOn below
  // needs only three; here the axis must still be in it.
  for (int i = 0; i < 5; ++i) Bind<Refresh>("RefreshController")(nullptr, nullptr);

  // A move request is an 82-byte head and 16 bytes for the axis: the name at 82 and the target as
  // a double at 90.
  std::vector<uint8_t> move(82 + 16, 0);
  StoreFieldAt<int16_t>(move.data(), 0, 20);
  StoreFieldAt<uint16_t>(move.data(), request_record::kLength, static_cast<uint16_t>(move.size()));
  StoreFieldAt<int16_t>(move.data(), 14, 1);
  std::memcpy(move.data() + 82, "X", 1);
  StoreFieldAt(move.data(), 90, 20.0);
  int16_t answer = 0;
  // The call itself returns 1 even though the move is refused; the refusal is in the answer and,
  // with the same value, in the record's status field.
  EXPECT_EQ(Bind<IfDrive>("IfDriveController")(5, move.data(), 20, &answer), 1);
  EXPECT_EQ(answer, 18);  // busy in the start-up job
  EXPECT_EQ(FieldAt<int16_t>(move.data(), request_record::kStatus), 18);

  // A register read has a 15-byte head with the register code in byte 14, then the name at 15 and
  // the result at 23. It is answered even while the axis is busy, and code 25 gives back the step.
  std::vector<uint8_t> read(15 + 16, 0);
  StoreFieldAt<int16_t>(read.data(), 0, 13);
  StoreFieldAt<uint16_t>(read.data(), request_record::kLength, static_cast<uint16_t>(read.size()));
  StoreFieldAt<int16_t>(read.data(), 12, 1);
  read[14] = 25;
  std::memcpy(read.data() + 15, "X", 1);
  EXPECT_EQ(Bind<IfDrive>("IfDriveController")(0, read.data(), 13, &answer), 1);
  EXPECT_EQ(FieldAt<double>(read.data(), 23), 0.001);
}

TEST_F(DovrinModule, DiiPointsReachTheirBoards) {
  std::string error;
  // The test and Dovrin must share one loaded Dii, otherwise inputs set here would not reach the
  // points.
  const std::unique_ptr<win32::LoadedModule> dii = win32::ModuleLoader().Load("Dii", &error);
  ASSERT_NE(dii, nullptr) << error;
  const auto setInputs = dii->Bind<void (*)(int, uint32_t)>("DiiSimSetInputs");
  const auto outputs = dii->Bind<uint32_t (*)(int)>("DiiSimOutputs");
  const auto isOpen = dii->Bind<int (*)(int)>("DiiSimIsOpen");
  ASSERT_TRUE(setInputs && outputs && isOpen);

  // Board numbers count from 0 and match the simulator's index, while physical numbers count from
  // 1: this point is bit 4 of board 1.
  const auto onBoard2 = Point(528, 1, 1, 5);
  const auto onBoard1 = Point(528, 1, 0, 3);
  const auto noBoard = Point(528, 1, 5, 1);
  int status = -1;
  const auto add = Bind<AddIO>("AddIOController");
  // A point on a board that does not exist is still accepted. Inputs and outputs are numbered
  // apart, so both can use index 0.
  EXPECT_EQ(add(1, "I", onBoard2.data(), &status, 0), 0);
  EXPECT_EQ(add(1, "N", noBoard.data(), &status, 1), 0);
  EXPECT_EQ(add(2, "O", onBoard1.data(), &status, 0), 0);
  EXPECT_EQ(add(2, "O2", Point(528, 1, 0, 4).data(), &status, 1), 0);
  EXPECT_EQ(Bind<NoArguments>("StopAddIOController")(), 0);
  EXPECT_EQ(isOpen(0), 1);
  EXPECT_EQ(isOpen(1), 1);
  EXPECT_EQ(isOpen(2), 0);  // no point on board 3

  const auto read = Bind<ReadBit>("ControllerLeggiInputBit");
  uint8_t bit = 9;
  setInputs(1, 0x10);  // bit 4: PHYSICAL_NUMBER 5
  read(0, &bit, 0);
  EXPECT_EQ(bit, 1);
  // Every bit except bit 4 is set, so a read that looked at a neighbouring bit would give 1.
  setInputs(1, 0xFFEF);
  read(0, &bit, 0);
  EXPECT_EQ(bit, 0);
  setInputs(0, 0xFFFF);
  read(0, &bit, 1);  // BOARD_NUMBER 5: no board
  EXPECT_EQ(bit, 0);

  const auto write = Bind<WriteBit>("ControllerScriviOutputBit");
  // Numbers 3 and 4 are bits 2 and 3, giving 0x4 + 0x8 = 0xC. Clearing the first must leave the
  // second, so a write may change only its own bit.
  write(0, 1, 0);
  write(0, 1, 1);
  EXPECT_EQ(outputs(0), 0xCu);
  write(0, 0, 0);
  EXPECT_EQ(outputs(0), 0x8u);
  Bind<ReadBit>("ControllerLeggiOutputBit")(0, &bit, 1);
  EXPECT_EQ(bit, 1);
  // Closing must release the boards as well. The controller is then opened again because TearDown
  // closes it once more and expects 0.
  EXPECT_EQ(Bind<NoArguments>("CloseController")(), 0);
  EXPECT_EQ(isOpen(0), 0);
  EXPECT_EQ(Bind<Open>("OpenController")(nullptr, nullptr, 16, 16, path_.c_str()), 0);
}

TEST_F(DovrinModule, TheSdoAndUnusedEntries) {
  EXPECT_EQ(Bind<Sdo>("ReadSDOController")(1, 2, 3), 0);
  EXPECT_EQ(Bind<Sdo>("WriteSDOController")(1, 2, 3), 0);
  EXPECT_EQ(Bind<NoArguments>("fnDovrin")(), 42);
  // From here on only the presence of the exported names is checked; none of these entries is
  // called.
  EXPECT_NE(module_->Bind("nDovrin"), nullptr);
  EXPECT_NE(module_->Bind("RefreshController"), nullptr);
  EXPECT_NE(module_->Bind("CorrectionDriveController"), nullptr);
  EXPECT_NE(module_->Bind("HandlerDriveController"), nullptr);
  EXPECT_NE(module_->Bind("SendCommandController"), nullptr);
  EXPECT_NE(module_->Bind("ControllerLeggiInputAnalogicoShortWord"), nullptr);
}

// Builds a one-axis request in the move layout. The name is copied without its terminator and
// relies on the zeroed buffer, so it has to be shorter than the 8 bytes before the value.
std::vector<uint8_t> Request(int type, const char* axis, double value) {
  std::vector<uint8_t> r(82 + 16, 0);
  StoreFieldAt<int16_t>(r.data(), 0, static_cast<int16_t>(type));
  StoreFieldAt<uint16_t>(r.data(), request_record::kLength, static_cast<uint16_t>(r.size()));
  StoreFieldAt<int16_t>(r.data(), 14, 1);
  std::memcpy(r.data() + 82, axis, std::strlen(axis));
  StoreFieldAt(r.data(), 90, value);
  return r;
}

// The stepper axes through the simulated controller (sim/deskwin) in the module folder.
class DovrinStepperLink : public DovrinModule {
 protected:
  void SetUp() override {
    DovrinModule::SetUp();
    std::string error;
    sim_ = win32::ModuleLoader().Load("DeskWinAPI", &error);
    ASSERT_NE(sim_, nullptr) << error;
    // Clears the simulator before an axis is added, so the counts include the link's start and
    // nothing from an earlier test.
    sim_->Bind<void (*)()>("DeskWinSimClear")();
    calls_ = sim_->Bind<int (*)(const char*)>("DeskWinSimCalls");
    value_ = sim_->Bind<int (*)(int)>("DeskWinSimValue");
    position_ = sim_->Bind<int32_t (*)(int)>("DeskWinSimPosition");
    refresh_ = Bind<Refresh>("RefreshController");
    ifDrive_ = Bind<IfDrive>("IfDriveController");
  }
  // Registers axis X with a software limit of 100 units. The sign of velOmo gives the homing
  // direction and its magnitude the speed.
  void AddX(double velOmo = 300.0) {
    auto x = Axis(0.001);
    StoreFieldAt(x.data(), axis_record::kVelOmo, velOmo);
    StoreFieldAt(x.data(), axis_record::kPositiveOverTravel, 100.0);
    int status = -1;
    ASSERT_EQ(Bind<AddDrive>("AddDriveController")("X", x.data(), &status), 0);
    ASSERT_EQ(Bind<NoArguments>("StopAddDriveController")(), 0);
  }
  // Refreshes until the done callback has reported token; false after limit.
  bool RefreshUntilDone(int token, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      refresh_(nullptr, nullptr);
      if (!g_done.empty() && g_done.back() == token) return true;
    }
    return false;
  }
  void Refreshes(int n) {
    for (int i = 0; i < n; ++i) refresh_(nullptr, nullptr);
  }
  // The refreshes before the command matter, since a drive still in its start-up job is busy. The
  // five after it let the power-on sequence of controlwords run through.
  void PowerOn() {
    Refreshes(3);  // the start-up job
    const double on = 1.0;
    Bind<SendCommand>("SendCommandController")(0, "X", "PWR", 1, &on);
    Refreshes(5);
  }
  double Register(int code) {
    std::vector<uint8_t> read(15 + 16, 0);
    StoreFieldAt<int16_t>(read.data(), 0, 13);
    StoreFieldAt<uint16_t>(read.data(), request_record::kLength,
                           static_cast<uint16_t>(read.size()));
    StoreFieldAt<int16_t>(read.data(), 12, 1);
    read[14] = static_cast<uint8_t>(code);
    std::memcpy(read.data() + 15, "X", 1);
    EXPECT_EQ(ifDrive_(0, read.data(), 13, nullptr), 1);
    return FieldAt<double>(read.data(), 23);
  }
  // Returns the status stored in the record, not the call's result: 0 is accepted, 19 is a target
  // beyond the software limit.
  int Move(int token, int type, double target) {
    std::vector<uint8_t> r = Request(type, "X", target);
    int16_t answer = -1;
    EXPECT_EQ(ifDrive_(token, r.data(), type, &answer), 1);
    return FieldAt<int16_t>(r.data(), request_record::kStatus);
  }

  std::unique_ptr<win32::LoadedModule> sim_;
  int (*calls_)(const char*) = nullptr;
  int (*value_)(int) = nullptr;
  int32_t (*position_)(int) = nullptr;
  Refresh refresh_ = nullptr;
  IfDrive ifDrive_ = nullptr;
};

TEST_F(DovrinStepperLink, PowerOnAndAMoveEndInTheDoneCallbackWithOneLinearMove) {
  AddX();
  EXPECT_EQ(calls_("DeskWinReset"), 1);
  EXPECT_EQ(value_(2), 4) << "probe polarity at the start";
  EXPECT_EQ(Register(0), 1.0) << "powered off";
  PowerOn();
  EXPECT_EQ(Register(0), 0.0) << "powered on";

  ASSERT_EQ(Move(7, 5, 20.0), 0);
  // 6000 units per minute are 100 per second, and at 1000 counts per unit that is 100000. It is
  // checked before any refresh because the speed is sent with the request itself.
  EXPECT_EQ(value_(7), 6000 / 60 * 1000) << "the move's speed in counts per second";
  ASSERT_TRUE(RefreshUntilDone(7));
  EXPECT_EQ(calls_("DeskWinLinearMove"), 1) << "0x0F on several cycles: one move";
  // 20.0 units divided by the step of 0.001 are 20000 counts.
  EXPECT_EQ(position_(0), 20000);
  EXPECT_DOUBLE_EQ(Register(1), 20.0);
  EXPECT_TRUE(g_errors.empty());

  // A type-20 move arms the probe before it starts; the controller's idle disarms it.
  ASSERT_EQ(Move(8, 20, 5.0), 0);
  EXPECT_EQ(value_(2), 2);
  ASSERT_TRUE(RefreshUntilDone(8));
  EXPECT_EQ(value_(2), 4);
  EXPECT_EQ(calls_("DeskWinLinearMove"), 2);
  EXPECT_EQ(position_(0), 5000);
}

TEST_F(DovrinStepperLink, ANegativeHomingSpeedHomesInDirectionOneWithItsMagnitude) {
  AddX(-25000.0);
  PowerOn();
  // 150 lies beyond the limit of 100 but is accepted before homing; the same target is refused at
  // the end of the test.
  EXPECT_EQ(Move(8, 5, 150.0), 0) << "not homed: no limit";
  ASSERT_TRUE(RefreshUntilDone(8));
  // Moves the axis away from zero, so that position 0 afterwards can only come from the homing.
  sim_->Bind<void (*)(int, int32_t)>("DeskWinSimSetPosition")(0, 3000);
  ASSERT_EQ(Move(9, 19, 0.0), 0);
  ASSERT_TRUE(RefreshUntilDone(9));
  EXPECT_EQ(calls_("DeskWinHome"), 1);
  EXPECT_EQ(value_(3), 1) << "mask of axis 0";
  EXPECT_EQ(value_(4), 1) << "direction";
  EXPECT_EQ(value_(5), 25000) << "speed";
  EXPECT_EQ(position_(0), 0);
  EXPECT_DOUBLE_EQ(Register(1), 0.0);
  EXPECT_TRUE(g_errors.empty());
  EXPECT_EQ(Move(10, 5, 150.0), 19) << "homed: the software limit holds";
}

TEST_F(DovrinStepperLink, AStopEndsAMoveByQuickStopAndShutdownAndCompletes) {
  AddX();
  PowerOn();
  sim_->Bind<void (*)(int)>("DeskWinSimHold")(1);  // the move never ends by itself
  ASSERT_EQ(Move(12, 5, 50.0), 0);
  // Ten cycles are enough to get the move started, and with the hold on it must not have been
  // reported as done.
  Refreshes(10);
  ASSERT_EQ(calls_("DeskWinLinearMove"), 1);
  ASSERT_TRUE(g_done.empty());
  // Counts are taken relative to this point because powering on has already made some of these
  // calls.
  const int ends = calls_("DeskWinEndCurrentMove");
  const int stops = calls_("DeskWinEmStop");
  std::vector<uint8_t> stop = Request(12, "X", 0.0);
  ASSERT_EQ(ifDrive_(12, stop.data(), 12, nullptr), 1);
  ASSERT_TRUE(RefreshUntilDone(12));
  // 0x0B ends the move; the job answers the switch-on-disabled bit with 0x06, then 0x07.
  EXPECT_EQ(calls_("DeskWinEndCurrentMove"), ends + 3);
  EXPECT_EQ(calls_("DeskWinEmStop"), stops + 2);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(DovrinStepperLink, TheControllersBytesReachItsPointsAndOnlyChangedOutputsAreSent) {
  const auto input = Point(528, 99, 0, 2);
  const auto output = Point(528, 99, 0, 3);
  const auto speed = Point(528, 99, 0, 0);
  const auto pwm = Point(528, 99, 0, 0);
  int status = -1;
  const auto add = Bind<AddIO>("AddIOController");
  ASSERT_EQ(add(1, "I2", input.data(), &status, 0), 0);
  ASSERT_EQ(add(2, "O3", output.data(), &status, 0), 0);
  ASSERT_EQ(add(3, "RPM", speed.data(), &status, 0), 0);
  ASSERT_EQ(add(4, "PWM", pwm.data(), &status, 0), 0);
  ASSERT_EQ(Bind<NoArguments>("StopAddIOController")(), 0);
  AddX();
  // Input number 2 is bit 1, mask 0x02. The speed is wider than a byte to show that only 0x34 of
  // 0x1234 gets through.
  sim_->Bind<void (*)(int, int)>("DeskWinSimSetInputs")(0x02, 0x1234);
  Refreshes(1);
  uint8_t bit = 0;
  Bind<ReadBit>("ControllerLeggiInputBit")(0, &bit, 0);
  EXPECT_EQ(bit, 1);
  uint16_t word = 0;
  Bind<ReadWord>("ControllerLeggiInputAnalogicoWord")(0, &word, 0);
  EXPECT_EQ(word, 0x34) << "the low byte of the speed";

  Refreshes(2);
  EXPECT_EQ(calls_("DeskWinSetOutputImediate"), 0) << "output byte 0 is the start's";
  EXPECT_EQ(calls_("DeskWinSetPWMOutput"), 0);
  Bind<WriteBit>("ControllerScriviOutputBit")(0, 1, 0);
  Bind<WriteWord>("ControllerScriviOutputAnalogicoWord")(0, 0x80, 0);
  // Three cycles with unchanged values must give a single call each. Output number 3 is bit 2, so
  // the byte sent is 0x04.
  Refreshes(3);
  EXPECT_EQ(calls_("DeskWinSetOutputImediate"), 1);
  EXPECT_EQ(value_(0), 0x04);
  EXPECT_EQ(calls_("DeskWinSetPWMOutput"), 1);
  EXPECT_EQ(value_(1), 0x80);
  // Closed inside the test so that the close call can be counted, then opened again for TearDown.
  EXPECT_EQ(Bind<NoArguments>("CloseController")(), 0);
  EXPECT_EQ(calls_("DeskWinClose"), 1);
  EXPECT_EQ(Bind<Open>("OpenController")(Done, Error, 16, 16, path_.c_str()), 0);
}

}  // namespace
