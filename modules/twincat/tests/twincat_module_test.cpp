// The TwinCAT module against the TwinCAT I/O library's stand-in (its images and the drive
// program of its drive blocks), exchanged as the server does on each field-bus tick: input
// update, the module's refresh, output update.
#include "modules/twincat/twincat_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/support/module_records.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace brissel {
namespace {

// The port must be the same for the pointer calls in SetUp and the updates in Cycle, so that they
// work on the same images.
constexpr uint16_t kPort = 301;

// The module takes plain function pointers, which can't capture the fixture, so the callbacks
// record into globals. SetUp empties them, or a token from an earlier test would satisfy DoneWith.
std::vector<int> g_done;
std::vector<int> g_errors;
void Done(int token) { g_done.push_back(token); }
void Error(const char*, int code) { g_errors.push_back(code); }
bool DoneWith(int token) { return std::find(g_done.begin(), g_done.end(), token) != g_done.end(); }

// Drive 0's block of the stand-in, op codes 1 (home) and 2 (position).
std::string AxisSection(int timeExchange) {
  // The output areas lie in bytes 256 to 275 and the input areas in 256 to 267. No acceleration or
  // deceleration input is configured, so those areas stay empty.
  return "[AxisDrive_1]\nKindDrive=1\nTimeExchange=" + std::to_string(timeExchange) +
         "\nHome_OPCode=1\nPosition_OPCode=2\n"
         "OffsetByteOutputOpCode=256\nNumberByteOutputOpCode=2\n"
         "OffsetByteOutputCntrl=258\nNumberByteOutputCntrl=2\n"
         "OffsetByteOutputPositionPr=260\nNumberByteOutputPositionPr=4\n"
         "OffsetByteOutputVelocityPr=264\nNumberByteOutputVelocityPr=4\n"
         "OffsetByteOutputAccelerationPr=268\nNumberByteOutputAccelerationPr=4\n"
         "OffsetByteOutputDecelerationPr=272\nNumberByteOutputDecelerationPr=4\n"
         "OffsetByteInputStatus=256\nNumberByteInputStatus=2\n"
         "OffsetByteInputPositionAct=260\nNumberByteInputPositionAct=4\n"
         "OffsetByteInputVelocityAct=264\nNumberByteInputVelocityAct=4\n";
}
// Bytes 256 to 511 are copied out, which covers all the output areas of AxisSection.
constexpr const char* kWindow = "[Output_Upgrade]\nByteStart=256\nNumberBytes=256\n";

std::array<uint8_t, modules::axis_record::kBytes> AxisRecord(int32_t kindAxis0 = 0,
                                                             double ks = 0.001) {
  namespace a = modules::axis_record;
  // Value-initialised, so fields not stored below read as zero.
  std::array<uint8_t, a::kBytes> r{};
  modules::StoreFieldAt<int32_t>(r.data(), a::kKindBoardTransducerPosition, kTwinCatKind);
  // Physical number 1 makes AddDrive read the section [AxisDrive_1].
  modules::StoreFieldAt<int32_t>(r.data(), a::kPhysicalNumberTransducerPosition, 1);
  modules::StoreFieldAt<int32_t>(r.data(), a::kKindAxis0, kindAxis0);
  modules::StoreFieldAt(r.data(), a::kStep, 0.001);
  modules::StoreFieldAt(r.data(), a::kKs, ks);
  modules::StoreFieldAt(r.data(), a::kVelMax, 6000.0);
  modules::StoreFieldAt(r.data(), a::kAccMax, 100.0);
  modules::StoreFieldAt(r.data(), a::kDecMax, 100.0);
  modules::StoreFieldAt(r.data(), a::kVelOmo, 2.0);
  return r;
}

// Builds a request for one axis: an 82-byte head with the code at 0 and the total length, 98, at
// 10, then a 16-byte entry holding the name in 8 bytes and the value as a double. A name of 8 or
// more characters fills its field with no terminating zero.
std::vector<uint8_t> Move(const char* axis, double value, int16_t code) {
  std::vector<uint8_t> r(82 + 16, 0);
  modules::StoreFieldAt<int16_t>(r.data(), 0, code);
  modules::StoreFieldAt<uint16_t>(r.data(), 10, static_cast<uint16_t>(r.size()));
  modules::StoreFieldAt<int16_t>(r.data(), 14, 1);
  std::memcpy(r.data() + 82, axis, std::min<size_t>(std::strlen(axis), 8));
  modules::StoreFieldAt(r.data(), 82 + 8, value);
  return r;
}

class TwinCatModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_done.clear();
    g_errors.clear();
    std::string error;
    library_ = win32::ModuleLoader().Load("TCatIODrv.dll", &error);
    ASSERT_NE(library_, nullptr) << error;
    // Checked before TCatSimClear is called, so a library without the simulation entries fails the
    // test here.
    ASSERT_NE(library_->Bind<void (*)()>("TCatSimInject"), nullptr) << "not the stand-in";
    library_->Bind<void (*)()>("TCatSimClear")();
    inject_ = library_->Bind<void (*)(int, int, int)>("TCatSimInject");
    position_ = library_->Bind<int32_t (*)(int)>("TCatSimPosition");
    using Pointer = int32_t (*)(uint16_t, void**, int32_t);
    void* in = nullptr;
    void* out = nullptr;
    // The decorated name ends in the stdcall argument size: three arguments of 4 bytes each make
    // 12.
    ASSERT_EQ(library_->Bind<Pointer>("_TCatIoGetInputPtr@12")(kPort, &in, 2048), 0);
    ASSERT_EQ(library_->Bind<Pointer>("_TCatIoGetOutputPtr@12")(kPort, &out, 2048), 0);
    in_ = static_cast<uint8_t*>(in);
    out_ = static_cast<uint8_t*>(out);
    inputUpdate_ = library_->Bind<int32_t (*)(uint16_t)>("_TCatIoInputUpdate@4");
    outputUpdate_ = library_->Bind<int32_t (*)(uint16_t)>("_TCatIoOutputUpdate@4");
  }
  // Brings up axis X from the given configuration text. With powerOn false it returns right after
  // registration, leaving the start-up job pending, for tests that watch that phase or whose drive
  // can't become ready.
  void Start(const std::string& file, bool powerOn = true, double ks = 0.001) {
    folder_.Write("offsetTwinCat.txt", file);
    module_ = std::make_unique<TwinCatModule>();
    module_->Open(&Done, &Error, 2048, 2048, folder_.File("offsetTwinCat.txt").c_str());
    auto record = AxisRecord(0, ks);
    int32_t status = 0;
    ASSERT_EQ(module_->AddDrive("X", record.data(), &status), 0);
    module_->StopAddDrive();
    if (!powerOn) return;
    // The start-up job has to end before PWR is sent, since a busy axis refuses that command, as
    // RequestRefusals shows.
    ASSERT_TRUE(CycleUntil([&] { return X().job.load() == 0; }));
    const double on = 1.0;
    module_->Requests().SendCommand("X", "PWR", 1, &on);
    // Job 0 alone would not prove success, because a fault also ends the job; poweredOff must have
    // been cleared as well.
    ASSERT_TRUE(CycleUntil([&] { return X().job.load() == 0 && !X().poweredOff; }));
  }
  // One field-bus tick as the server runs it.
  int Cycle() {
    // The order matters: Refresh must see fresh inputs, and its outputs reach the drive program
    // with the update that follows. A controlword is therefore answered in a later cycle at the
    // earliest.
    inputUpdate_(kPort);
    const int bytes = module_->Refresh(in_, out_);
    outputUpdate_(kPort);
    return bytes;
  }
  // Tests the condition before each cycle and once more after the last, so a condition that
  // already holds costs no cycle and a limit of 5 allows five full cycles.
  bool CycleUntil(const std::function<bool()>& condition, int cycles = 5000) {
    for (int i = 0; i < cycles; ++i) {
      if (condition()) return true;
      Cycle();
    }
    return condition();
  }
  modules::ModuleAxisRecord& X() { return *module_->Frame().AxisNamed("X"); }
  // Reads bytes 258 and 259 of the TwinCAT output image, so it shows what left the module and not
  // what the module holds in its own image.
  uint16_t Controlword() const {
    uint16_t cw;
    std::memcpy(&cw, out_ + 258, 2);
    return cw;
  }
  // The type handed over is read back from the code at the start of the request, so the two can't
  // disagree.
  int Request(int token, std::vector<uint8_t> request, int16_t* answer = nullptr) {
    const int16_t type = modules::FieldAt<int16_t>(request.data(), 0);
    return module_->Requests().IfDrive(token, request.data(), type, answer);
  }

  win32::testing::TempFolder folder_;
  std::unique_ptr<win32::LoadedModule> library_;
  void (*inject_)(int, int, int) = nullptr;
  int32_t (*position_)(int) = nullptr;
  int32_t (*inputUpdate_)(uint16_t) = nullptr;
  int32_t (*outputUpdate_)(uint16_t) = nullptr;
  uint8_t* in_ = nullptr;
  uint8_t* out_ = nullptr;
  // Declared after library_, so it is destroyed first, while the library is still loaded.
  std::unique_ptr<TwinCatModule> module_;
};

TEST_F(TwinCatModuleTest, AnAxisHomesAndMovesThroughTheDriveProgram) {
  Start(std::string(kWindow) + AxisSection(3));
  // Code 19 homes and code 5 positions.
  ASSERT_EQ(Request(5, Move("X", 0, 19)), 1);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(5); }));
  EXPECT_EQ(X().homed, 1);
  ASSERT_EQ(Request(6, Move("X", 20.0, 5)), 1);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(6); }));
  // 20.0 divided by KS 0.001 gives 20000 drive units.
  EXPECT_EQ(position_(0), 20000);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(TwinCatModuleTest, TheControlwordStepsWaitTimeExchangeCyclesEach) {
  Start(std::string(kWindow) + AxisSection(171));
  // Set by hand to skip the homing run; an unhomed axis would refuse the move.
  X().homed = 1;
  ASSERT_EQ(Request(6, Move("X", 1.0, 5)), 1);
  int fifteen = 0, thirtyOne = 0;
  // Sub-step 3 begins once both timed steps are over; the limit of 1000 ends the loop if it isn't
  // reached.
  for (int i = 0; i < 1000 && X().subStep.load() < 3; ++i) {
    Cycle();
    const int32_t sub = X().subStep.load();
    fifteen += Controlword() == 15 && sub == 1;
    thirtyOne += Controlword() == 31 && sub == 2;
  }
  // The cycle that enters sub-step 1 already writes 15 and sets the wait to 171. The next 170
  // cycles count it down to 1, still with 15, and the one that reaches 0 writes 31 instead: 1 +
  // 170 = 171. Sub-step 2 counts the same way.
  EXPECT_EQ(fifteen, 171);
  EXPECT_EQ(thirtyOne, 171);
  EXPECT_TRUE(CycleUntil([&] { return DoneWith(6); }));
}

TEST_F(TwinCatModuleTest, AFaultEndsTheMoveAndIsReportedOnceUntilItClears) {
  Start(std::string(kWindow) + AxisSection(3));
  X().homed = 1;
  ASSERT_EQ(Request(6, Move("X", 100.0, 5)), 1);
  // Waits until the drive has really moved, so the fault strikes a running positioning.
  ASSERT_TRUE(CycleUntil([&] { return position_(0) > 0; }));
  // The arguments are the drive, the fault state and the abort state.
  inject_(0, 1, 0);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(6); }, 5));
  // The fault stays set for 20 more cycles, which must add no second report.
  for (int i = 0; i < 20; ++i) Cycle();
  EXPECT_EQ(g_errors, std::vector<int>{kFaultCode});
  EXPECT_EQ(X().job.load(), 0);
  inject_(0, 0, 0);
  // One cycle without the fault bit releases the latch, so the same fault counts as new
  // afterwards.
  Cycle();
  inject_(0, 1, 0);
  for (int i = 0; i < 5; ++i) Cycle();
  EXPECT_EQ(g_errors, (std::vector<int>{kFaultCode, kFaultCode}));
}

TEST_F(TwinCatModuleTest, AnAbortedPositioningEndsWithItsReport) {
  Start(std::string(kWindow) + AxisSection(3));
  X().homed = 1;
  ASSERT_EQ(Request(6, Move("X", 100.0, 5)), 1);
  ASSERT_TRUE(CycleUntil([&] { return position_(0) > 0; }));
  // Sets the abort without a fault, so the job leaves through its own closing steps and reports at
  // their end.
  inject_(0, 0, 1);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(6); }));
  EXPECT_EQ(g_errors, std::vector<int>{kStopCode});
}

TEST_F(TwinCatModuleTest, AnAxisWithoutAreasExchangesNothing) {
  // Keys that are absent read as 0, which gives areas of length 0: reads yield 0 and writes change
  // nothing.
  Start(std::string(kWindow) + "[AxisDrive_1]\nKindDrive=1\n", false);
  std::vector<uint8_t> before(out_, out_ + 2048);
  for (int i = 0; i < 50; ++i) Cycle();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), out_));
  EXPECT_EQ(X().job.load(), modules::kJobStartUp);  // its status never reads ready
}

TEST_F(TwinCatModuleTest, TheOutputWindowIsAllThatReachesTwinCat) {
  // With NumberBytes=0 the window is empty, so Refresh copies nothing and returns 0 while the
  // start-up job still runs.
  Start("[Output_Upgrade]\nByteStart=256\nNumberBytes=0\n" + AxisSection(3), false);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Cycle(), 0);
  EXPECT_EQ(Controlword(), 0);  // the module wrote 6 into its own image only
  uint16_t own;
  std::memcpy(&own, module_->Frame().OutputImage() + 258, 2);
  EXPECT_EQ(own, 6);
}

TEST_F(TwinCatModuleTest, RequestRefusals) {
  Start(std::string(kWindow) + AxisSection(3));
  int16_t answer = 0;
  // An unhomed axis: 47.
  ASSERT_EQ(Request(6, Move("X", 1.0, 5), &answer), 1);
  EXPECT_EQ(answer, 47);
  EXPECT_EQ(X().job.load(), 0);
  // "PWR" with a busy axis: 18 reported, nothing started.
  ASSERT_EQ(Request(6, Move("X", 0, 19), &answer), 1);  // the same command's group
  // One cycle turns the start job into the running one, so the axis is busy when PWR arrives.
  Cycle();
  ASSERT_EQ(X().job.load(), modules::kJobHomingRunning);
  const double on = 1.0;
  module_->Requests().SendCommand("X", "PWR", 1, &on);
  EXPECT_EQ(g_errors, std::vector<int>{18});
  EXPECT_EQ(X().job.load(), modules::kJobHomingRunning);
  // No torque moves on this bus.
  EXPECT_EQ(Request(8, Move("X", 5.0, 40)), 0);
}

// Drive units are KS's: presets divided by KS (the speed by KS x 60), the actual position read
// by STEP; register 0 reads 1.0; a group's release resets its axes with no zero offset.
TEST_F(TwinCatModuleTest, DriveUnitsAndRegisters) {
  // KS is 0.002 while STEP stays 0.001, so a mix-up of the two would change the numbers below.
  Start(std::string(kWindow) + AxisSection(3), true, 0.002);
  X().homed = 1;
  ASSERT_EQ(Request(6, Move("X", 20.0, 5)), 1);
  Cycle();
  // 20.0 / 0.002 = 10000.
  EXPECT_EQ(modules::FieldAt<int32_t>(module_->Frame().OutputImage(), 260), 10000);
  // 6000 / (0.002 x 60) = 50000, where 6000 is the record's kVelMax.
  EXPECT_EQ(modules::FieldAt<int32_t>(module_->Frame().OutputImage(), 264), 50000);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(6); }));
  EXPECT_EQ(position_(0), 10000);
  // A register request has a 15-byte head with the register code at 14, then an 8-byte name and an
  // 8-byte double, so the answer lands at 15 + 8 = 23.
  std::vector<uint8_t> read(15 + 16, 0);
  modules::StoreFieldAt<uint16_t>(read.data(), 10, static_cast<uint16_t>(read.size()));
  modules::StoreFieldAt<int16_t>(read.data(), 12, 1);
  std::memcpy(read.data() + 15, "X", 1);
  // Register 1 gives 10.0 and not the commanded 20.0, because the 10000 drive units are scaled by
  // STEP: 10000 x 0.001.
  for (const auto& [code, value] : std::vector<std::pair<uint8_t, double>>{{0, 1.0}, {1, 10.0}}) {
    read[14] = code;
    module_->Requests().IfDrive(0, read.data(), 13, nullptr);
    EXPECT_DOUBLE_EQ(modules::FieldAt<double>(read.data(), 23), value) << int(code);
  }
  // The finished command's release clears the zero offset; the axis at rest takes the next
  // command at once.
  X().zeroOffset = 3.0;
  EXPECT_EQ(module_->Requests().HandlerDrive(6, nullptr, 0), 0);
  EXPECT_EQ(X().zeroOffset, 0.0);
  int16_t answer = 0;
  ASSERT_EQ(Request(7, Move("X", 5.0, 5), &answer), 1);
  EXPECT_EQ(answer, 0);
  // No cycle has run since the request, so the start job was set by the request itself.
  EXPECT_EQ(X().job.load(), modules::kJobStartPositioning);
  // A group released while its axis works: the job ends through the reset.
  EXPECT_EQ(module_->Requests().HandlerDrive(7, nullptr, 0), 0);
  EXPECT_EQ(X().job.load(), modules::kJobReset);
  EXPECT_EQ(module_->Requests().HandlerDrive(0, nullptr, 4), 1);
}

TEST_F(TwinCatModuleTest, AreasOutsideTheImagesAreRefused) {
  // The file is written here and not through Start, which asserts that AddDrive succeeds. Section
  // 1 ends at 2047 + 2 = 2049, past the 2048-byte image; section 2 lies inside it but is 5 bytes
  // long, over the limit of 4.
  folder_.Write("offsetTwinCat.txt",
                "[AxisDrive_1]\nOffsetByteInputStatus=2047\n"
                "NumberByteInputStatus=2\n[AxisDrive_2]\n"
                "OffsetByteOutputCntrl=0\nNumberByteOutputCntrl=5\n");
  module_ = std::make_unique<TwinCatModule>();
  module_->Open(&Done, &Error, 2048, 2048, folder_.File("offsetTwinCat.txt").c_str());
  for (int section : {1, 2}) {
    auto record = AxisRecord();
    modules::StoreFieldAt<int32_t>(
        record.data(), modules::axis_record::kPhysicalNumberTransducerPosition, section);
    int32_t status = 0;
    EXPECT_EQ(module_->AddDrive("X", record.data(), &status), modules::kAddDriveRefused);
    EXPECT_EQ(status, modules::kAxisValuesUnusable);
  }
}

}  // namespace
}  // namespace brissel
