// The axis register and sampling methods against a scripted driver and drive-module entries:
// the maxima and busy flag answered from the element records, the record each request sends,
// the module order, the refusals, and the process-wide sampling state.
#include "server/com/axis_register_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"

namespace {

// A driver whose answer the test writes into each record; it keeps every record as sent.
class ScriptedDriver final : public DriverLink {
 public:
  // Constructing the object installs it as the current driver link and destroying it clears the
  // link, so no pointer to a dead fixture member stays behind.
  ScriptedDriver() { SetCurrentDriverLink(this); }
  ~ScriptedDriver() override { SetCurrentDriverLink(nullptr); }

  // Copies the record before the answer runs, so Sent shows the request as it arrived even though
  // the answer overwrites status and value in place.
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    std::vector<uint8_t> bytes(record->length);
    std::memcpy(bytes.data(), record, record->length);
    {
      // The lock covers the list alone and is released before the answer runs. Two client threads
      // may therefore be inside an answer at once, so an answer must not write shared state
      // unguarded.
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(bytes);
    }
    if (answer) answer(reinterpret_cast<uint8_t*>(record));
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}

  // Returns a copy taken under the lock; a later command does not show up in it, so call again
  // after each request.
  std::vector<std::vector<uint8_t>> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Left empty, the record goes back unchanged. Set it before starting threads, because it is read
  // without the lock.
  std::function<void(uint8_t*)> answer;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> sent_;
};

// Copies bytes instead of casting a pointer, since fields such as the double at offset 23 are not
// aligned. There is no bounds check: the record must hold offset plus sizeof(T) bytes.
template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
// The name field is 8 bytes and may have no terminator when full, hence the bounded length.
std::string NameAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset),
                     strnlen(reinterpret_cast<const char*>(bytes.data() + offset), 8));
}
// The size of T decides how many bytes are overwritten, so callers name the type where a literal
// would deduce a wider one: Put<int16_t> at 8 changes two bytes, a plain int would change four.
template <class T>
void Put(uint8_t* record, size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// The modules' register entries: which ones take a request and what they answer.
struct ModuleScript {
  // While false, the entry declines and the request moves on to the next in line.
  bool takes = false;
  int16_t status = 0;
  double value = 0;
  int calls = 0;
  // Request type of the latest offer; the tests expect 13 for a read and 14 for a write.
  int type = 0;
};
// The entries below are free functions without a context argument, so their scripts and the call
// log are globals. SetUp resets them for each test.
ModuleScript g_etel, g_twinCat, g_canOpen, g_pellor, g_controller;
std::vector<std::string> g_moduleOrder;

// Shared body of the five entries. An offer is counted and logged even when declined, which lets a
// test check the order of modules that said no. Returning 0 leaves answer and record untouched;
// returning 1 means taken, with the outcome in answer, so a taken request can still be a refusal.
int Offer(ModuleScript& m, const char* name, VosDrvCommandRecord* request, int type,
          int16_t* answer) {
  ++m.calls;
  m.type = type;
  g_moduleOrder.push_back(name);
  if (!m.takes) return 0;
  *answer = m.status;
  // Offset 23 is the value of the first entry, the same place the scripted driver answers in. It
  // is written for writes and refusals too.
  Put(reinterpret_cast<uint8_t*>(request), 23, m.value);
  return 1;
}
int EtelEntry(int, VosDrvCommandRecord* r, int type, int16_t* a) {
  return Offer(g_etel, "Caldor", r, type, a);
}
int TwinCatEntry(int, VosDrvCommandRecord* r, int type, int16_t* a) {
  return Offer(g_twinCat, "TwinCAT", r, type, a);
}
int CanOpenEntry(int, VosDrvCommandRecord* r, int type, int16_t* a) {
  return Offer(g_canOpen, "CANopen", r, type, a);
}
int PellorEntry(int, VosDrvCommandRecord* r, int type, int16_t* a) {
  return Offer(g_pellor, "Pellor", r, type, a);
}
int ControllerEntry(int, VosDrvCommandRecord* r, int type, int16_t* a) {
  return Offer(g_controller, "controller", r, type, a);
}

// Stands in for the services behind the register methods. A parameter reads as 100 times its
// number, so the value alone shows which one was asked for: parameter 2 gives 200.
class RecordingServices final : public AxisRegisterServices {
 public:
  bool ReadSercosParameter(int axisNumber, int parameter, double* value) override {
    // Noted before the ring check, so refused reads are recorded as well.
    asked.push_back({axisNumber, parameter});
    if (!ring) return false;
    *value = 100.0 * parameter;
    return true;
  }
  double SpindleSpeedFactor() override { return factor; }
  double LastSpindleSpeed() override { return lastSpeed; }
  bool ring = false;
  // With factor at 0 a spindle speed is returned as read; any cut to lastSpeed needs it set.
  double factor = 0, lastSpeed = 0;
  std::vector<std::pair<int, int>> asked;
};

// Puts its own element records into the process-wide tables and takes them out again afterwards.
// The limits differ from each other, so a method that picks the wrong field returns a visibly
// wrong number.
class AxisRegisterMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(x_.name, "X");
    x_.number = 1;
    x_.velMax = 1500;
    x_.accMax = 2.5;
    x_.decMax = 3.5;
    std::strcpy(pair_.abscissaName, "VA");
    std::strcpy(pair_.ordinateName, "VO");
    // The pair answers to two numbers: 2 is the abscissa and 3, one more, the ordinate.
    pair_.number = 2;
    pair_.velMaxAxisA = 10;
    pair_.accMaxAxisA = 11;
    pair_.accMaxAxisO = 21;
    std::strcpy(spindle_.name, "S1");
    spindle_.number = 4;
    spindle_.turnMax = 3000;
    spindle_.accMax = 40;
    // Eight characters fill the record's name field completely; the tests expect such a name to be
    // refused.
    std::strcpy(long_.name, "LONGNAME");
    long_.number = 5;
    // The old pointers and counts must be saved before the assignments below replace them, or
    // TearDown would restore the fixture's own records.
    savedAxes_[0] = AxisTable[0];
    savedAxes_[1] = AxisTable[1];
    savedPair_ = VirtualAxesTable[0];
    savedSpindle_ = SpindleTable[0];
    // The order axes, virtual axes, spindles matters: TearDown reads these back by index.
    savedCounts_ = {AxisCount, VirtualAxesCount, SpindleCount};
    AxisTable[0] = &x_;
    AxisTable[1] = &long_;
    AxisCount = 2;
    VirtualAxesTable[0] = &pair_;
    VirtualAxesCount = 1;
    SpindleTable[0] = &spindle_;
    SpindleCount = 1;
    // Sampling state outlives a test, and one test ends with sampling still active. Without the
    // reset the next start would get error 4.
    ResetAxisSamplingForTest();
    SetAxisRegisterServices(&services_);
    g_etel = g_twinCat = g_canOpen = g_pellor = g_controller = {};
    g_moduleOrder.clear();
  }
  // Runs while the members still exist, so the tables and the services pointer let go of them
  // before they are destroyed.
  void TearDown() override {
    AxisTable[0] = savedAxes_[0];
    AxisTable[1] = savedAxes_[1];
    VirtualAxesTable[0] = savedPair_;
    SpindleTable[0] = savedSpindle_;
    AxisCount = savedCounts_[0];
    VirtualAxesCount = savedCounts_[1];
    SpindleCount = savedCounts_[2];
    ResetAxisSamplingForTest();
    SetAxisRegisterServices(nullptr);
    UnloadModules();
  }
  // Called only by the test that needs modules; elsewhere requests go straight to the driver. Each
  // module needs both its loaded or opened flag and its entry.
  void LoadModules() {
    EtelModule().loaded = true;
    EtelModule().api.IfDriveEtel = EtelEntry;
    DriveBusOf(DriveBus::TwinCat).opened = true;
    DriveBusOf(DriveBus::TwinCat).api.IfDrive = TwinCatEntry;
    DriveBusOf(DriveBus::CanOpenDS).opened = true;
    DriveBusOf(DriveBus::CanOpenDS).api.IfDrive = CanOpenEntry;
    DriveBusOf(DriveBus::Pellor).opened = true;
    DriveBusOf(DriveBus::Pellor).api.IfDrive = PellorEntry;
    DriveBusOf(DriveBus::Controller).opened = true;
    DriveBusOf(DriveBus::Controller).api.IfDrive = ControllerEntry;
  }
  // Assigning a fresh value clears flag and entry together. It also runs after tests that loaded
  // nothing.
  static void UnloadModules() {
    EtelModule() = {};
    DriveBusOf(DriveBus::TwinCat) = {};
    DriveBusOf(DriveBus::CanOpenDS) = {};
    DriveBusOf(DriveBus::Pellor) = {};
    DriveBusOf(DriveBus::Controller) = {};
  }
  // Answers every record with status and, for the register records, value at 23.
  void DriverAnswers(int16_t status, double value = 0) {
    // Status and value are captured by copy because the lambda outlives this call. It writes up to
    // byte 31, which fits the shortest record used with it, the 33-byte start or stop for one
    // channel.
    driver_.answer = [status, value](uint8_t* r) {
      Put<int16_t>(r, 8, status);
      Put<double>(r, 23, value);
    };
  }
  double Read(int kindName, const std::string& name, int number, int kind, int* error,
              int* result = nullptr) {
    // Starts at -1 so that a 0 in a refusal test must have been written by the method.
    double value = -1;
    const int r = ReadAxisRegisterMethod(kindName, name, number, kind, &value, error);
    if (result != nullptr) *result = r;
    return value;
  }

  ScriptedDriver driver_;
  RecordingServices services_;
  AxisDefinition x_{}, long_{};
  VirtualAxisDefinition pair_{};
  SpindleDefinition spindle_{};
  AxisDefinition* savedAxes_[2] = {};
  VirtualAxisDefinition* savedPair_ = nullptr;
  SpindleDefinition* savedSpindle_ = nullptr;
  std::vector<int16_t> savedCounts_;
};

// Kinds 25, 26, 27 and 28 are the speed, acceleration and deceleration maxima and the busy flag.
// The driver has no answer set, and the final check proves that nothing was sent.
TEST_F(AxisRegisterMethods, MaximaAndTheBusyFlagComeFromTheRecordsWithoutARequest) {
  x_.busyFlag = 1;
  struct Case {
    const char* what;
    int kindName;
    const char* name;
    int number;
    int kind;
    double value;
  } cases[] = {
      {"axis VEL_MAX", 1, "X", 0, 25, 1500},
      {"axis DEC_MAX by number", 2, "", 1, 27, 3.5},
      {"axis busy flag", 1, "X", 0, 28, 1},
      {"abscissa ACC_MAX_AXIS_A", 1, "VA", 0, 26, 11},
      {"ordinate ACC_MAX_AXIS_O", 1, "VO", 0, 26, 21},
      {"ordinate by number + 1", 2, "", 3, 26, 21},
      {"spindle TURN_MAX", 1, "S1", 0, 25, 3000},
      {"spindle ACC_MAX by number", 2, "", 4, 26, 40},
  };
  for (const Case& c : cases) {
    int error = -1, result = -1;
    EXPECT_EQ(Read(c.kindName, c.name, c.number, c.kind, &error, &result), c.value) << c.what;
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(error, 0) << c.what;
  }
  EXPECT_TRUE(driver_.Sent().empty());
}

// Follows each kind to the register byte at offset 14, which is often a different number: kind 0
// becomes 2, kind 2 becomes 14, kind 31 becomes 44. Axes go out with code 13 and spindles with 25.
// Name kind 1 looks up by name and 2 by number; 3 does neither, so the entry's name stays empty.
TEST_F(AxisRegisterMethods, ARegisterGoesToTheDriverAsOneNamedEntry) {
  DriverAnswers(0, 50.0);
  struct Case {
    const char* what;
    int kindName;
    const char* name;
    int number;
    int kind;
    int16_t code;
    uint8_t reg;
    const char* sent;
  } cases[] = {
      {"axis position", 1, "X", 0, 1, 13, 1, "X"},
      {"axis set-point by number", 2, "", 1, 0, 13, 2, "X"},
      {"following error", 1, "X", 0, 2, 13, 14, "X"},
      {"distance to go", 1, "X", 0, 31, 13, 44, "X"},
      {"a kind sent as itself", 1, "X", 0, 101, 13, 101, "X"},
      {"virtual side's busy kind is code 0", 1, "VO", 0, 28, 13, 0, "VO"},
      {"spindle kind 6 by name", 1, "S1", 0, 6, 25, 3, "S1"},
      {"spindle kind 6 by number", 2, "", 4, 6, 25, 3, "S1"},
      {"no kind of name: an empty name", 3, "X", 1, 1, 13, 1, ""},
  };
  for (const Case& c : cases) {
    // The driver's list grows over the cases, so each one is checked against the count before it.
    const size_t before = driver_.Sent().size();
    int error = -1;
    EXPECT_EQ(Read(c.kindName, c.name, c.number, c.kind, &error), 50.0) << c.what;
    EXPECT_EQ(error, 0) << c.what;
    const auto sent = driver_.Sent();
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    const std::vector<uint8_t>& r = sent.back();
    // 143 is 15 + 8 × 16, the room of eight 16-byte entries, although the count at offset 12 says
    // one.
    EXPECT_EQ(r.size(), 143u) << c.what;
    EXPECT_EQ(At<int16_t>(r, 0), c.code) << c.what;
    EXPECT_EQ(At<int16_t>(r, 2), -1) << c.what;
    EXPECT_EQ(At<int16_t>(r, 12), 1) << c.what;
    EXPECT_EQ(At<uint8_t>(r, 14), c.reg) << c.what;
    EXPECT_EQ(NameAt(r, 15), c.sent) << c.what;
  }
}

TEST_F(AxisRegisterMethods, RefusalsReadZeroWithTheirErrorAndSendOnlyWhatCanBeAnswered) {
  // Must outlive the table below, which keeps only its c_str pointer.
  const std::string tooLong(70, 'X');
  struct Case {
    const char* what;
    int kindName;
    const char* name;
    int kind;
    int16_t driverStatus;
    int error;
    bool sends;
  } cases[] = {
      {"unknown name", 1, "Q", 1, 0, 2, false},
      {"a name of 8 characters", 1, "LONGNAME", 1, 0, 2, false},
      {"a name longer than the buffer", 1, tooLong.c_str(), 1, 0, 2, false},
      {"a kind beyond a register byte", 1, "X", 300, 0, 2, false},
      {"the driver refuses (43)", 1, "X", 3, 43, 2, true},
      {"Sercos kind on an axis of another board", 1, "X", 91, 0, 2, false},
  };
  // The driver would answer 9, so reading 0 shows that a refusal does not let the record's value
  // through. Kind 300 must be stopped before sending: cut to a byte it would be 44, the register
  // of distance to go.
  for (const Case& c : cases) {
    DriverAnswers(c.driverStatus, 9.0);
    const size_t before = driver_.Sent().size();
    int error = -1, result = -1;
    EXPECT_EQ(Read(c.kindName, c.name, 0, c.kind, &error, &result), 0.0) << c.what;
    EXPECT_EQ(result, 1) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(driver_.Sent().size(), before + (c.sends ? 1 : 0)) << c.what;
  }
}

TEST_F(AxisRegisterMethods, KindThreeThreeThreeThreeGivesAPhysicalAxisNumberAndAlwaysResultZero) {
  int error = -1, result = -1;
  // The table holds a pointer to x_, so the new number takes effect at once. 7 also differs from
  // every other element's number.
  x_.number = 7;
  EXPECT_EQ(Read(1, "X", 0, 3333, &error, &result), 7.0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Read(1, "VA", 0, 3333, &error, &result), 0.0) << "not a physical axis";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Read(2, "", 7, 3333, &error, &result), 0.0) << "only by name";
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(driver_.Sent().empty());
}

TEST_F(AxisRegisterMethods, TheFirstModuleThatTakesTheRequestAnswersInTheirOrder) {
  LoadModules();
  DriverAnswers(0, 1.0);
  int error = -1;
  // Nobody takes it: every module that drives axes is offered in order (Pellor never),
  // then the driver.
  EXPECT_EQ(Read(1, "X", 0, 1, &error), 1.0);
  EXPECT_EQ(g_moduleOrder,
            (std::vector<std::string>{"Caldor", "TwinCAT", "CANopen", "controller"}));
  // The type offered to a module equals the code of the driver record for the same read.
  EXPECT_EQ(g_etel.type, 13);
  EXPECT_EQ(driver_.Sent().size(), 1u);
  // TwinCAT takes it: the controller and the driver are not asked.
  g_moduleOrder.clear();
  g_twinCat.takes = true;
  g_twinCat.value = 42.0;
  EXPECT_EQ(Read(1, "X", 0, 1, &error), 42.0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(g_moduleOrder, (std::vector<std::string>{"Caldor", "TwinCAT"}));
  EXPECT_EQ(driver_.Sent().size(), 1u);
  // A module's refusal is the method's: value 0, error 2.
  g_twinCat.status = 5;
  int result = -1;
  EXPECT_EQ(Read(1, "X", 0, 1, &error, &result), 0.0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(error, 2);
  // Writes go the same way with type 14.
  g_twinCat.status = 0;
  // The arguments after the name are number, kind, mode and value.
  EXPECT_EQ(WriteAxisRegisterMethod(1, "X", 0, 1, 0, 3.0, &error), 0);
  EXPECT_EQ(g_twinCat.type, 14);
  EXPECT_EQ(driver_.Sent().size(), 1u);
  // A module's refusal of a write is the method's too, and the driver is not asked.
  g_twinCat.status = 6;
  EXPECT_EQ(WriteAxisRegisterMethod(1, "X", 0, 1, 0, 3.0, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(driver_.Sent().size(), 1u);
  EXPECT_EQ(g_pellor.calls, 0);
}

TEST_F(AxisRegisterMethods, SercosKindsReadTheDriveParameterOfASercosAxis) {
  // This board kind makes the axis a Sercos one; with the default 0, kind 91 is refused in the
  // refusals test.
  x_.kindBoardDac = 201;
  x_.number = 3;
  int error = -1, result = -1;
  EXPECT_EQ(Read(1, "X", 0, 92, &error, &result), 0.0) << "no ring reads it";
  EXPECT_EQ(error, 2);
  services_.ring = true;
  EXPECT_EQ(Read(1, "X", 0, 92, &error, &result), 200.0);
  EXPECT_EQ(result, 0);
  // Kind 92 asks for parameter 2. Axis number 3 differs from it, so swapped arguments would show.
  EXPECT_EQ(services_.asked.back(), (std::pair<int, int>{3, 2}));
  EXPECT_TRUE(driver_.Sent().empty());
}

// The cut needs a spindle, a nonzero factor and a reading above the last speed: 2500 becomes 1200,
// while 800 stays 800.
TEST_F(AxisRegisterMethods, ASpindleReadAboveTheLanguagesLastSpeedIsCutToItWhileItsFactorIsSet) {
  DriverAnswers(0, 2500.0);
  int error = -1;
  services_.lastSpeed = 1200;
  EXPECT_EQ(Read(1, "S1", 0, 6, &error), 2500.0) << "factor 0: the value as read";
  services_.factor = 1.0;
  EXPECT_EQ(Read(1, "S1", 0, 6, &error), 1200.0);
  EXPECT_EQ(Read(1, "X", 0, 6, &error), 2500.0) << "an axis is not cut";
  DriverAnswers(0, 800.0);
  EXPECT_EQ(Read(1, "S1", 0, 6, &error), 800.0) << "below the last speed";
}

TEST_F(AxisRegisterMethods, WritesStoreTheMaximaOrSendTheValueWithTheModeBit) {
  int error = -1;
  EXPECT_EQ(WriteAxisRegisterMethod(1, "X", 0, 27, 0, 9.25, &error), 0);
  EXPECT_EQ(Read(1, "X", 0, 27, &error), 9.25) << "the read returns what was written";
  // Writing through the ordinate's name must reach the O field of the shared pair record, not the
  // A field.
  EXPECT_EQ(WriteAxisRegisterMethod(1, "VO", 0, 26, 0, 7.0, &error), 0);
  EXPECT_EQ(pair_.accMaxAxisO, 7.0);
  EXPECT_TRUE(driver_.Sent().empty());

  DriverAnswers(0);
  EXPECT_EQ(WriteAxisRegisterMethod(2, "", 4, 6, 1, 12.5, &error), 0);
  EXPECT_EQ(WriteAxisRegisterMethod(1, "X", 0, 40, 0, 1.0, &error), 0);
  const auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(At<int16_t>(sent[0], 0), 14) << "a spindle keeps code 14";
  // Kind 6 of a spindle is written to register 17, and mode 1 sets the top bit: 17 | 0x80 is 145.
  // Reading the same kind uses register 3.
  EXPECT_EQ(At<uint8_t>(sent[0], 14), 17 | 0x80);
  EXPECT_EQ(NameAt(sent[0], 15), "S1");
  // Still 12.5 although the scripted answer puts 0 at this offset, because the copy was taken
  // first.
  EXPECT_EQ(At<double>(sent[0], 23), 12.5);
  EXPECT_EQ(At<uint8_t>(sent[1], 14), 40) << "above 27: the kind itself";

  DriverAnswers(43);
  int result = WriteAxisRegisterMethod(1, "X", 0, 1, 0, 1.0, &error);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(error, 2);
  result = WriteAxisRegisterMethod(1, "Q", 0, 25, 0, 1.0, &error);
  EXPECT_EQ(error, 2) << "no element";
  // A write to an unknown name must not land in some other element's record.
  EXPECT_EQ(x_.velMax, 1500);
}

// Even kind 25, otherwise answered from the element record, is refused when no driver is set. The
// error is put back to -1 before each call so that an earlier 1 cannot satisfy the check.
TEST_F(AxisRegisterMethods, WithoutADriverDeviceEveryMethodRefusesWithError1) {
  SetCurrentDriverLink(nullptr);
  int error = -1, count = -1;
  double value = -1;
  Variant v;
  EXPECT_EQ(ReadAxisRegisterMethod(1, "X", 0, 25, &value, &error), 1);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(value, 0.0);
  error = -1;
  EXPECT_EQ(WriteAxisRegisterMethod(1, "X", 0, 25, 0, 1.0, &error), 1);
  EXPECT_EQ(error, 1);
  error = -1;
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 1, 0, 0, 0, 0, &error), 1);
  EXPECT_EQ(error, 1);
  error = -1;
  EXPECT_EQ(ReadAxesBufferMethod(&v, &count, &error), 1);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(count, 0);
  error = -1;
  EXPECT_EQ(StopAxisBufferMethod(&error), 1);
  EXPECT_EQ(error, 1);
  SetCurrentDriverLink(&driver_);
}

// Requests refused by the method's own checks leave sampling inactive. Once a start has gone to
// the driver, sampling counts as active even if the driver refuses it, and a stop is needed before
// the next start.
TEST_F(AxisRegisterMethods, SamplingStartsOnceUntilItsStopEvenAfterARefusal) {
  int error = -1;
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 3, 0, 1, 9, 0, &error), 1);
  EXPECT_EQ(error, 3) << "kind 9 has no sampled register";
  EXPECT_FALSE(AxisSamplingActive());
  // The channel count follows the number; five channels are refused with error 5.
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 5, 0, 0, 0, 0, &error), 1);
  EXPECT_EQ(error, 5);
  EXPECT_EQ(StartAxisBufferMethod(1, "Q", 0, 1, 0, 0, 0, 0, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(StartAxisBufferMethod(1, "LONGNAME", 0, 1, 0, 0, 0, 0, &error), 1);
  EXPECT_EQ(error, 2) << "a name the record cannot hold";
  EXPECT_EQ(StopAxisBufferMethod(&error), 1);
  EXPECT_EQ(error, 2) << "not active";
  EXPECT_TRUE(driver_.Sent().empty());

  DriverAnswers(7);
  EXPECT_EQ(StartAxisBufferMethod(2, "", 4, 3, 6, 2, 0, 0, &error), 1);
  EXPECT_EQ(error, 2) << "the driver refused";
  EXPECT_TRUE(AxisSamplingActive());
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 1, 0, 0, 0, 0, &error), 1);
  EXPECT_EQ(error, 4);
  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t>& start = sent[0];
  // 16 bytes per channel plus 17, so 65 for three channels; the count at offset 12 agrees.
  EXPECT_EQ(start.size(), 16u * 3 + 17);
  EXPECT_EQ(At<int16_t>(start, 0), 14);
  EXPECT_EQ(At<int16_t>(start, 12), 3);
  EXPECT_EQ(At<uint8_t>(start, 14), 50);
  // Kinds 6, 2 and 0 of the call translated to their registers, in channel order. They travel as
  // doubles in the entries' value fields, while the register byte holds 50 for the start.
  const double codes[] = {17, 14, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NameAt(start, 15 + 16 * i), "S1") << i;
    EXPECT_EQ(At<double>(start, 23 + 16 * i), codes[i]) << i;
  }

  DriverAnswers(0);
  EXPECT_EQ(StopAxisBufferMethod(&error), 0);
  EXPECT_EQ(error, 0);
  // This assignment invalidates the start reference taken above, so checks on the first record
  // must come before it.
  sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size(), 33u);
  EXPECT_EQ(At<uint8_t>(sent[1], 14), 51);
  // The stop takes no name as an argument; the record still carries the element given at the
  // start.
  EXPECT_EQ(NameAt(sent[1], 15), "S1");
  EXPECT_EQ(At<double>(sent[1], 23), 0.0);
  // Proves that the stop released sampling. It stays active here until TearDown resets it.
  EXPECT_EQ(StartAxisBufferMethod(1, "X", 0, 1, 0, 0, 0, 0, &error), 0);
}

// If checking and claiming the sampling state were separate steps, both threads could get through.
// The rounds repeat the race because a single run may miss the overlap.
TEST_F(AxisRegisterMethods, OfTwoClientsStartingAtOnceExactlyOneSamples) {
  DriverAnswers(0);
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> started{0}, busy{0};
    auto client = [&] {
      int error = -1;
      // The winner does not stop before both threads are joined, so the loser must find sampling
      // active and get error 4.
      if (StartAxisBufferMethod(1, "X", 0, 1, 0, 0, 0, 0, &error) == 0) ++started;
      if (error == 4) ++busy;
    };
    std::thread a(client), b(client);
    a.join();
    b.join();
    ASSERT_EQ(started.load(), 1) << "round " << round;
    ASSERT_EQ(busy.load(), 1) << "round " << round;
    int error = -1;
    // Frees the state, or both clients of the next round would be refused.
    ASSERT_EQ(StopAxisBufferMethod(&error), 0);
  }
}

TEST_F(AxisRegisterMethods, TheBufferGivesChannelsTimesSamplesAsDoublesAtMost2000) {
  struct Case {
    uint16_t channels;
    int32_t samples;  // delivered
    // Channels times samples, kept within 0 and 2000: 3 × 250 is 750, 3 × 3000 is cut from 9000 to
    // 2000, and a negative sample count gives 0.
    int expected;
  } cases[] = {{3, 250, 750}, {3, 3000, 2000}, {0, 3, 0}, {3, -4, 0}};
  for (const Case& c : cases) {
    driver_.answer = [c](uint8_t* r) {
      // Offset 20 works both ways: the request states its capacity there and the answer replaces
      // it with the samples delivered.
      EXPECT_EQ(At<int32_t>(std::vector<uint8_t>(r + 20, r + 24), 0), 2000)
          << "the values its floats hold on the way in";
      Put<int16_t>(r, 8, 43);  // not looked at
      Put<uint16_t>(r, 14, c.channels);
      Put<int32_t>(r, 20, c.samples);
      // Fills the whole buffer whatever the case delivers, so a count that is too large would
      // return plausible data and must be caught by the size check.
      for (int i = 0; i < 2000; ++i) Put<float>(r, 32 + 4 * i, 0.5f * i);
    };
    Variant v;
    int count = -1, error = -1;
    EXPECT_EQ(ReadAxesBufferMethod(&v, &count, &error), 0) << c.samples;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(count, c.expected) << c.samples;
    // An empty result is still an array of doubles, not an empty variant.
    ASSERT_EQ(v.Type(), VariantType::DoubleArray);
    ASSERT_EQ(v.AsDoubles().size(), static_cast<size_t>(c.expected));
    if (c.expected > 0) {
      // Multiples of one half are exact in float and double, so plain equality works: 750 values
      // end at 374.5.
      EXPECT_EQ(v.AsDoubles().back(), 0.5 * (c.expected - 1));
    }
  }
  const auto sent = driver_.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(At<int16_t>(sent[0], 0), -19);
  // 32 bytes ahead of the samples plus 2000 floats of 4 bytes.
  EXPECT_EQ(sent[0].size(), 8032u);
}

}  // namespace
