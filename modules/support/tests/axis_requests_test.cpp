// The axis requests as the server makes them: motion requests through IfDrive, group
// requests through HandlerDrive, the commands of SendCommand, and the groups handed back.
#include "modules/support/axis_requests.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/support/module_records.h"
#include "platform/win32/clock.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace modules {
namespace {

// ModuleFrame::Open takes plain function pointers, which carry no context, so the two callbacks
// record into globals. SetUp empties both lists, and without that a test would see the tokens and
// errors of the one before.
std::vector<int> g_done;
std::vector<std::pair<std::string, int>> g_errors;
void Done(int token) { g_done.push_back(token); }
// A null name means the error belongs to the bus. It is kept as an empty string, because a
// std::string must not be built from a null pointer.
void Error(const char* axis, int code) { g_errors.emplace_back(axis ? axis : "", code); }

// Defaults for an axis that registers and can move. Positions become drive counts by division by
// step, so with 0.001 a target of 10 is 10000 counts. AddDrive refuses a step or ks of 0.
struct AxisSetup {
  double step = 0.001, ks = 1, velMax = 6000, accMax = 500, decMax = 400;
  double positive = 100, negative = -100, offset = 0;
  int32_t kindAxis0 = 0, kindType = 0;
};

// Builds the server's axis record by offset. Fields not stored here stay 0, among them the homing
// speeds and the board numbers.
std::array<uint8_t, axis_record::kBytes> AxisBytes(const AxisSetup& s) {
  std::array<uint8_t, axis_record::kBytes> a{};
  namespace r = axis_record;
  StoreFieldAt(a.data(), r::kStep, s.step);
  StoreFieldAt(a.data(), r::kKs, s.ks);
  StoreFieldAt(a.data(), r::kVelMax, s.velMax);
  StoreFieldAt(a.data(), r::kAccMax, s.accMax);
  StoreFieldAt(a.data(), r::kDecMax, s.decMax);
  StoreFieldAt(a.data(), r::kPositionError, 0.01);
  StoreFieldAt(a.data(), r::kCyclesWait, 3.0);
  StoreFieldAt(a.data(), r::kPositiveOverTravel, s.positive);
  StoreFieldAt(a.data(), r::kNegativeOverTravel, s.negative);
  StoreFieldAt(a.data(), r::kOffsetAxis, s.offset);
  StoreFieldAt(a.data(), r::kKindAxis0, s.kindAxis0);
  StoreFieldAt(a.data(), r::kKindTypeTransducerPosition, s.kindType);
  return a;
}

// A motion request of entry list A (types 5, 6, 12, 19, 28, 101).
struct Move {
  std::vector<uint8_t> bytes;
  // The list starts at byte 82 and each entry takes 16 bytes: 8 for the name, 8 for the value. One
  // entry gives 82 + 16 + 16 = 114 bytes, the last 16 being zero. A length other than 0 changes
  // only the length the record declares, not the buffer, so a test can present a record cut short.
  Move(int type, std::vector<std::pair<const char*, double>> entries, double feed = 0,
       size_t length = 0) {
    bytes.assign(82 + 16 * entries.size() + 16, 0);
    StoreFieldAt<int16_t>(bytes.data(), 0, static_cast<int16_t>(type));
    StoreFieldAt<uint16_t>(bytes.data(), request_record::kLength,
                           static_cast<uint16_t>(length != 0 ? length : bytes.size()));
    StoreFieldAt<int16_t>(bytes.data(), 14, static_cast<int16_t>(entries.size()));
    StoreFieldAt(bytes.data(), 16, feed);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Copies no terminator, as the zeroed buffer supplies it. A name must stay within 8
      // characters, or the value stored next overwrites its tail.
      std::memcpy(bytes.data() + 82 + 16 * i, entries[i].first, std::strlen(entries[i].first));
      StoreFieldAt(bytes.data(), 82 + 16 * i + 8, entries[i].second);
    }
  }
  int16_t Status() const { return FieldAt<int16_t>(bytes.data(), request_record::kStatus); }
};

// A register request (types 13, 14).
struct Registers {
  std::vector<uint8_t> bytes;
  // One register entry in 31 bytes: the count at 12, the code as a single byte at 14, the name at
  // 15 and the value at 23. The value is not aligned for a double, so it goes through
  // StoreFieldAt, which copies bytes.
  Registers(int type, int code, const char* axis, double value) {
    bytes.assign(15 + 16, 0);
    StoreFieldAt<int16_t>(bytes.data(), 0, static_cast<int16_t>(type));
    StoreFieldAt<uint16_t>(bytes.data(), request_record::kLength,
                           static_cast<uint16_t>(bytes.size()));
    StoreFieldAt<int16_t>(bytes.data(), 12, 1);
    bytes[14] = static_cast<uint8_t>(code);
    std::memcpy(bytes.data() + 15, axis, std::strlen(axis));
    StoreFieldAt(bytes.data(), 23, value);
  }
  double Value() const { return FieldAt<double>(bytes.data(), 23); }
};

class AxisRequestsTest : public ::testing::Test {
 protected:
  // The requests work on the frame, so the frame opens first and TearDown closes the two in
  // reverse order.
  void SetUp() override {
    g_done.clear();
    g_errors.clear();
    frame_.Open(Done, Error, folder_.File("Config.txt").c_str(), 64, 64);
    requests_.Open();
  }
  void TearDown() override {
    requests_.Close();
    frame_.Close();
  }
  // AddDrive leaves an axis powered off and not homed, a state in which a move is answered with
  // kPoweredOff. The reference stays valid while further axes are added, because the frame holds
  // each record through its own pointer.
  ModuleAxisRecord& Add(const char* name, const AxisSetup& s = {}, bool homed = true) {
    int32_t status = 0;
    const auto bytes = AxisBytes(s);
    ModuleAxisRecord* axis = frame_.AddDrive(name, bytes.data(), &status);
    EXPECT_NE(axis, nullptr);
    axis->poweredOff = 0;  // as the bus part leaves it once the drive is enabled
    axis->homed = homed ? 1 : 0;
    return *axis;
  }
  // The type travels twice, in the record's first word and as an argument. Taking the argument
  // from the record keeps the two equal.
  int If(int token, Move& m, int16_t* answer = nullptr) {
    int16_t ignored = 0;
    return requests_.IfDrive(token, m.bytes.data(), FieldAt<int16_t>(m.bytes.data(), 0),
                             answer != nullptr ? answer : &ignored);
  }
  double Read(int code, const char* axis) {
    // The value is preset to -12345, so a register the module does not answer shows up as that
    // number and not as a plausible 0.
    Registers r(13, code, axis, -12345);
    EXPECT_EQ(requests_.IfDrive(0, r.bytes.data(), 13, nullptr), 1);
    return r.Value();
  }
  void Write(int code, const char* axis, double value) {
    Registers r(14, code, axis, value);
    EXPECT_EQ(requests_.IfDrive(0, r.bytes.data(), 14, nullptr), 1);
  }

  // Declared before the frame so that it is destroyed after it: the frame still writes pending INI
  // defaults into this folder when it closes.
  win32::testing::TempFolder folder_;
  ModuleFrame frame_;
  AxisRequests requests_{frame_};
};

TEST_F(AxisRequestsTest, PositioningChecksLimitsAndHoming) {
  struct Case {
    const char* what;
    bool homed;
    int32_t kindAxis0;
    double target;
    int16_t status;
    int32_t job;
  };
  // The limits are inclusive, 100 being accepted and -100.5 refused, and they hold only for a
  // homed axis. The 1e300 case is refused even without homing, since it would come to 1e303
  // counts.
  const Case cases[] = {
      {"homed, beyond the positive limit", true, 0, 110, kBeyondLimit, kJobIdle},
      {"homed, beyond the negative limit", true, 0, -100.5, kBeyondLimit, kJobIdle},
      {"homed, on the limit", true, 0, 100, 0, kJobStartPositioning},
      {"unhomed: not limited", false, 0, 110, 0, kJobStartPositioning},
      {"unhomed, homing demanded", false, kHomeBeforeMoves, 10, kHomingRequired, kJobIdle},
      {"a target no drive takes", false, 0, 1e300, kBeyondLimit, kJobIdle},
  };
  int token = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AxisSetup s;
    s.kindAxis0 = c.kindAxis0;
    // Axes stay registered for the whole test, so each case gets its own name, A10 to A15. A fresh
    // axis also carries no group from the case before.
    const std::string name = "A" + std::to_string(token);
    ModuleAxisRecord& axis = Add(name.c_str(), s, c.homed);
    Move m(5, {{name.c_str(), c.target}}, 600);
    int16_t answer = 0;
    // A refused move still returns 1, because the return value only says that the request was for
    // this module. The refusal itself is in the status and the answer.
    EXPECT_EQ(If(++token, m, &answer), 1);
    EXPECT_EQ(m.Status(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(answer, c.status);
    }
    EXPECT_EQ(axis.job.load(), c.job);
    if (c.job == kJobStartPositioning) {
      // Worked for the accepted cases: target 100 gives 100000 counts, feed 600 gives 600 / 0.001
      // / 60 = 10000, tolerance 0.01 gives 10 counts. The wait cycles are taken over without
      // scaling.
      EXPECT_DOUBLE_EQ(axis.jobTarget, c.target / 0.001);
      EXPECT_DOUBLE_EQ(axis.speed, 600 / 0.001 / 60);
      EXPECT_DOUBLE_EQ(axis.positionTolerance, 0.01 / 0.001);
      EXPECT_EQ(axis.waitCycles, 3);
    }
  }
}

TEST_F(AxisRequestsTest, RequestsForNoModuleAxisOrADriverAxisAreNotTaken) {
  AxisSetup driverAxis;
  driverAxis.kindType = 1;
  ModuleAxisRecord& d = Add("D", driverAxis);
  Add("X");
  for (int type : {5, 6, 12, 28, 101}) {
    Move none(type, {{"Q", 1.0}});
    EXPECT_EQ(If(1, none), 0) << type;
    // X alone would be accepted, but one driver axis in the list turns the whole request down. X
    // must then be left without a job, which is checked after the loop.
    Move driver(type, {{"X", 1.0}, {"D", 1.0}});
    EXPECT_EQ(If(1, driver), 0) << type;
    EXPECT_EQ(d.job.load(), kJobIdle);
    EXPECT_EQ(d.lastRequestedTarget, 0.0);
  }
  EXPECT_EQ(frame_.AxisNamed("X")->job.load(), kJobIdle);
  Registers r(13, 1, "D", 5);
  EXPECT_EQ(requests_.IfDrive(0, r.bytes.data(), 13, nullptr), 0);
  EXPECT_EQ(r.Value(), 5);
  Move other(7, {{"X", 1.0}});
  EXPECT_EQ(If(1, other), 0);
}

TEST_F(AxisRequestsTest, AnEntryCountBeyondTheRecordReadsOnlyWhatItHolds) {
  ModuleAxisRecord& x = Add("X");
  Move m(5, {{"X", 5.0}});
  // The declared 114 bytes have room for (114 - 82) / 16 = 2 entries, the second one empty. The
  // reading stops there whatever the count says, and the empty entry does not spoil the move of X.
  StoreFieldAt<int16_t>(m.bytes.data(), 14, 30000);
  EXPECT_EQ(If(3, m), 1);
  EXPECT_EQ(x.job.load(), kJobStartPositioning);
  Move cut(5, {{"X", 5.0}}, 0, 90);  // the entry does not fit the length
  x.job = kJobIdle;
  EXPECT_EQ(If(4, cut), 0);
  EXPECT_EQ(x.job.load(), kJobIdle);
}

TEST_F(AxisRequestsTest, ManualMovesPrepareButStartNoJob) {
  ModuleAxisRecord& x = Add("X");
  Move m(5, {{"X", 12.0}});
  // Token 0 is the manual move: the target is kept on the axis, but no job starts and no group is
  // made.
  EXPECT_EQ(If(0, m), 1);
  EXPECT_EQ(x.job.load(), kJobIdle);
  EXPECT_EQ(x.lastRequestedTarget, 12.0);
  EXPECT_EQ(x.group, nullptr);
}

TEST_F(AxisRequestsTest, RelativeTargetsAndRegisters) {
  ModuleAxisRecord& x = Add("X");
  Move first(5, {{"X", 10.0}});
  EXPECT_EQ(If(1, first), 1);
  // Writing 128 to register 0 makes targets relative and -128 makes them absolute again. The next
  // move of 5 therefore goes from 10 to 15, and the one after it to 5.
  Write(0, "X", 128.0);
  // No bus cycle runs in these tests, so the test sets the job idle itself, as if the move had
  // finished.
  x.job = kJobIdle;
  Move second(5, {{"X", 5.0}});
  EXPECT_EQ(If(1, second), 1);
  EXPECT_DOUBLE_EQ(x.jobTarget, 15.0 / 0.001);
  Write(0, "X", -128.0);
  x.job = kJobIdle;
  Move third(5, {{"X", 5.0}});
  EXPECT_EQ(If(1, third), 1);
  EXPECT_DOUBLE_EQ(x.jobTarget, 5.0 / 0.001);

  // A write to register 39 changes the working limit, while a read returns the configured 6000.
  // Register 10 reads back what was written.
  Write(39, "X", 10.0);
  EXPECT_EQ(Read(39, "X"), 6000.0);  // the configured value
  EXPECT_EQ(x.limits.velMax, 10.0);
  Write(10, "X", 50.0);
  EXPECT_EQ(Read(10, "X"), 50.0);
  x.actualPosition = 2000;  // counts
  // Register 9 shifts the reported position: 2000 counts are 2.0, so register 1 reads 1.5 while
  // register 6 still reads 2.0. In register 14, the distance left to the target of 5, the shift
  // cancels out and 3.0 remains.
  Write(9, "X", 0.5);
  EXPECT_DOUBLE_EQ(Read(1, "X"), 2.0 - 0.5);
  EXPECT_DOUBLE_EQ(Read(6, "X"), 2.0);
  EXPECT_DOUBLE_EQ(Read(14, "X"), (5.0 - 0.5) - (2.0 - 0.5));
  EXPECT_EQ(Read(25, "X"), 0.001);
  EXPECT_EQ(Read(200, "X"), -12345);  // not a register: left
  EXPECT_EQ(Read(4, "X"), -12345);    // a bus register of a bus without any
}

TEST_F(AxisRequestsTest, OverridesAtZeroLeaveATinySpeedAndTheRamps) {
  ModuleAxisRecord& x = Add("X");
  // Holds three percentages as doubles, for speed at byte 36, acceleration at 44 and deceleration
  // at 52, which fills the 60 bytes exactly. All are 0 at first.
  std::vector<uint8_t> rates(60, 0);
  StoreFieldAt<uint16_t>(rates.data(), request_record::kLength, 60);
  EXPECT_EQ(requests_.HandlerDrive(1, rates.data(), 2), 0);
  Move m(5, {{"X", 1.0}}, 600);
  EXPECT_EQ(If(1, m), 1);
  EXPECT_EQ(x.job.load(), kJobStartPositioning);
  // A speed override of 0 acts as a factor of 0.00001, giving 0.1 instead of 10000, so the speed
  // never becomes 0. Ramp overrides of 0 leave the configured 500 and 400 in force.
  EXPECT_DOUBLE_EQ(x.speed, 600 * 0.00001 / 0.001 / 60);
  EXPECT_EQ(x.acceleration, 500);
  EXPECT_EQ(x.deceleration, 400);
  StoreFieldAt(rates.data(), 36, 50.0);
  StoreFieldAt(rates.data(), 44, 50.0);
  StoreFieldAt(rates.data(), 52, 25.0);
  EXPECT_EQ(requests_.HandlerDrive(1, rates.data(), -20), 0);
  x.job = kJobIdle;
  Move again(5, {{"X", 2.0}}, 600);
  EXPECT_EQ(If(1, again), 1);
  EXPECT_DOUBLE_EQ(x.speed, 300 / 0.001 / 60);
  EXPECT_EQ(x.acceleration, 250);
  EXPECT_EQ(x.deceleration, 100);
}

TEST_F(AxisRequestsTest, GroupsCompleteWhenAllAxesAreIdleAndReleaseOnTypeZero) {
  ModuleAxisRecord& x = Add("X");
  ModuleAxisRecord& y = Add("Y");
  Move m(5, {{"X", 1.0}, {"Y", 2.0}});
  EXPECT_EQ(If(7, m), 1);
  CommandGroup* group = requests_.FindCommandGroup(7);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->axisCount, 2);
  EXPECT_EQ(x.group, group);
  x.job = kJobIdle;
  requests_.CompleteCommandGroup(x);
  EXPECT_TRUE(g_done.empty());  // Y still works
  y.job = kJobIdle;
  // Y was the last axis at work, so this call reports token 7. The call after it finds the group
  // already reported and must not report it twice.
  requests_.CompleteCommandGroup(y);
  requests_.CompleteCommandGroup(x);
  EXPECT_EQ(g_done, std::vector<int>{7});

  // Alters a working limit so that the release can be seen to restore the configured 6000. A
  // second release of the same token finds no group and returns 1.
  x.limits.velMax = 1;
  EXPECT_EQ(requests_.HandlerDrive(7, nullptr, 0), 0);
  EXPECT_EQ(x.group, nullptr);
  EXPECT_EQ(x.limits.velMax, 6000);
  EXPECT_EQ(requests_.FindCommandGroup(7), nullptr);
  EXPECT_EQ(requests_.HandlerDrive(7, nullptr, 0), 1);
  EXPECT_EQ(requests_.HandlerDrive(7, nullptr, 12), 1);
  EXPECT_EQ(requests_.HandlerDrive(7, nullptr, 3), 1);
}

TEST_F(AxisRequestsTest, AGroupHandedBackIsReleasedByTheNextCommandOnItsAxis) {
  ModuleAxisRecord& x = Add("X");
  Move m(5, {{"X", 1.0}});
  EXPECT_EQ(If(1, m), 1);
  x.limits.positiveOverTravel = 2;  // a working limit the old command set
  x.job = kJobIdle;
  requests_.CompleteCommandGroup(x);
  ASSERT_EQ(g_done, std::vector<int>{1});
  Move next(5, {{"X", 50.0}});
  // Command 1 was reported done but never released with type 0. The new command releases it first
  // and so restores the limits; otherwise 50 would be checked against 2.
  EXPECT_EQ(If(2, next), 1);
  EXPECT_EQ(next.Status(), 0);  // the old limit of 2 is gone
  EXPECT_EQ(x.group, requests_.FindCommandGroup(2));
  EXPECT_EQ(requests_.FindCommandGroup(1), nullptr);

  // A group still working is another command's: 9, reported.
  Add("Y");
  Move busy(5, {{"X", 3.0}});
  // An idle job alone does not free the axis. Command 2 was not handed back through
  // CompleteCommandGroup, so command 3 is refused.
  x.job = kJobIdle;
  EXPECT_EQ(If(3, busy), 1);
  EXPECT_EQ(busy.Status(), kOtherGroup);
  ASSERT_FALSE(g_errors.empty());
  EXPECT_EQ(g_errors.back(), std::make_pair(std::string("X"), static_cast<int>(kOtherGroup)));
}

// The checks up to the last one use token 1, so the axis stays with its own command and each
// refusal comes from the state just set, not from the group.
TEST_F(AxisRequestsTest, JobStartChecks) {
  ModuleAxisRecord& x = Add("X");
  x.poweredOff = 1;
  Move off(5, {{"X", 1.0}});
  EXPECT_EQ(If(1, off), 1);
  EXPECT_EQ(off.Status(), kPoweredOff);
  x.poweredOff = 0;
  x.motion = 1;
  Move moving(5, {{"X", 1.0}});
  EXPECT_EQ(If(1, moving), 1);
  EXPECT_EQ(moving.Status(), kMotionActive);
  x.motion = 0;
  x.job = kJobPositioningRunning;
  Move busy(5, {{"X", 1.0}});
  EXPECT_EQ(If(1, busy), 1);
  EXPECT_EQ(busy.Status(), kAxisBusy);
  Move homing(19, {{"X", 0.0}});
  EXPECT_EQ(If(1, homing), 1);
  EXPECT_EQ(homing.Status(), kAxisBusy);
  x.job = kJobIdle;
  Move home(19, {{"X", 0.0}});
  EXPECT_EQ(If(1, home), 1);
  EXPECT_EQ(x.job.load(), kJobStartHoming);
  EXPECT_EQ(x.homingInProgress, 1);
  Move other(19, {{"X", 0.0}});
  x.job = kJobIdle;
  EXPECT_EQ(If(2, other), 1);  // X works for command 1
  EXPECT_EQ(other.Status(), kOtherGroup);
}

TEST_F(AxisRequestsTest, HomingSubCodeThreeSetsTheHomeOffsetAtOnce) {
  ModuleAxisRecord& x = Add("X", {}, false);
  x.actualPosition = 4000;
  Move m(19, {{"X", 0.0}});
  // The word at byte 12 is the homing sub-code. With 3 nothing moves: the present 4000 counts,
  // 4.0, become the home offset, the axis counts as homed, and register 1 then reads 0.
  StoreFieldAt<int16_t>(m.bytes.data(), 12, 3);
  StoreFieldAt<int16_t>(m.bytes.data(), request_record::kPending, 1);
  int16_t answer = 0;
  EXPECT_EQ(If(5, m, &answer), 1);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(x.homed, 1);
  EXPECT_DOUBLE_EQ(x.homeOffset, 4.0);
  EXPECT_EQ(x.job.load(), kJobIdle);
  EXPECT_EQ(FieldAt<int16_t>(m.bytes.data(), request_record::kPending), 0);
  EXPECT_DOUBLE_EQ(Read(1, "X"), 0.0);
}

TEST_F(AxisRequestsTest, StatusQueryAndStops) {
  ModuleAxisRecord& x = Add("X");
  // Filled with 0xAA so that the zeros found later at bytes 14 and 26 prove that the module wrote
  // them.
  std::vector<uint8_t> query(30, 0xAA);
  StoreFieldAt<int16_t>(query.data(), 0, -21);
  StoreFieldAt<uint16_t>(query.data(), request_record::kLength, 30);
  EXPECT_EQ(requests_.HandlerDrive(0, query.data(), -21), 1);
  EXPECT_EQ(FieldAt<int16_t>(query.data(), 0), kNoCommandCode);
  // The first word still holds kNoCommandCode from the call before, so the type is taken from the
  // argument. Token 4 had no group either; the query makes one.
  EXPECT_EQ(requests_.HandlerDrive(4, query.data(), -21), 0);
  EXPECT_EQ(FieldAt<int32_t>(query.data(), 14), 0);
  EXPECT_EQ(FieldAt<float>(query.data(), 26), 0.0f);
  ASSERT_NE(requests_.FindCommandGroup(4), nullptr);

  Move m(5, {{"X", 1.0}});
  EXPECT_EQ(If(4, m), 1);
  std::vector<uint8_t> pending(14, 0);
  StoreFieldAt<uint16_t>(pending.data(), request_record::kLength, 14);
  // A word of 1 at byte 12 leaves the axis untouched; only 0 raises the stop request.
  StoreFieldAt<int16_t>(pending.data(), 12, 1);
  EXPECT_EQ(requests_.HandlerDrive(4, pending.data(), 29), 0);
  EXPECT_EQ(x.stopRequest.load(), 0);
  StoreFieldAt<int16_t>(pending.data(), 12, 0);
  EXPECT_EQ(requests_.HandlerDrive(4, pending.data(), 29), 0);
  EXPECT_EQ(x.stopRequest.load(), kStopRequested);
}

TEST_F(AxisRequestsTest, PowerAndResetCommands) {
  ModuleAxisRecord& x = Add("X");
  ModuleAxisRecord& y = Add("Y");
  y.job = kJobPositioningRunning;
  const double on = 1.0;
  EXPECT_EQ(requests_.SendCommand("X", "PWR", 1, &on), 0);
  EXPECT_EQ(x.job.load(), kJobPowerOn);
  EXPECT_EQ(y.job.load(), kJobPowerOn);  // every axis, whatever its job
  x.job = kJobIdle;
  y.job = kJobPositioningRunning;
  const double off = 0.0;
  requests_.SendCommand("Q", "PWR", 1, &off);  // not an axis of the module
  EXPECT_EQ(x.job.load(), kJobIdle);
  // Power-off leaves the running Y alone, whereas power-on replaced the job of a running axis.
  requests_.SendCommand("X", "PWR", 1, &off);
  EXPECT_EQ(x.job.load(), kJobPowerOff);
  EXPECT_EQ(y.job.load(), kJobPositioningRunning);

  y.actualPosition = 3000;
  y.limits.accMax = 1;
  // A reset replaces even a running job. It takes the present position, 3000 counts or 3.0, as the
  // last requested target and restores the configured limits.
  requests_.SendCommand("Y", "RST", 0, nullptr);
  EXPECT_EQ(y.job.load(), kJobReset);
  EXPECT_DOUBLE_EQ(y.lastRequestedTarget, 3.0);
  EXPECT_EQ(y.limits.accMax, 500);
}

TEST_F(AxisRequestsTest, PowerOffCanHandBackTheCommandsOfRunningAxes) {
  BusPolicy policy;
  policy.powerOffCompletesRunning = true;
  // A second request handler on the same frame, since the fixture's own one was built with the
  // default policy.
  AxisRequests controller(frame_, policy);
  controller.Open();
  ModuleAxisRecord& x = Add("X");
  Move m(5, {{"X", 1.0}});
  int16_t answer = 0;
  EXPECT_EQ(controller.IfDrive(8, m.bytes.data(), 5, &answer), 1);
  x.job = kJobPositioningRunning;
  x.actualPosition = 500;
  const double off = 0.0;
  controller.SendCommand("X", "PWR", 1, &off);
  EXPECT_EQ(x.job.load(), kJobPositioningRunning);  // the job stays
  // The target is set to where the axis stands, 500 counts or 0.5, although the move was for 1.0.
  EXPECT_DOUBLE_EQ(x.lastRequestedTarget, 0.5);
  EXPECT_TRUE(g_done.empty());  // the group completes only once X is idle
  x.job = kJobIdle;
  controller.SendCommand("X", "PWR", 1, &off);
  EXPECT_EQ(x.job.load(), kJobPowerOff);
  controller.Close();
}

TEST(TickReached, ComparesAcrossTheWrap) {
  EXPECT_TRUE(TickReached(10, 10));
  EXPECT_FALSE(TickReached(9, 10));
  // A plain unsigned comparison would call this end reached, as 0xFFFFFFF0 is greater than 5.
  EXPECT_FALSE(TickReached(0xFFFFFFF0u, 5));  // 21 ms before an end past the wrap
  // The reverse case: modulo 2^32, 6 - 0xFFFFFFF0 is 22, so the end lies 22 ms back although its
  // number is larger.
  EXPECT_TRUE(TickReached(6, 0xFFFFFFF0u));
}

}  // namespace
}  // namespace modules
