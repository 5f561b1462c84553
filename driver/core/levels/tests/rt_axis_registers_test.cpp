// The axis register read of code 13, sent through the interpreter on a core with type-0 X, Y
// and Z: positions after a real move, the offsets and turns the conversion takes off, the
// status words and device values, "SYSTEM", and the refusals that leave every entry as sent.
#include "driver/core/levels/rt_axis_registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;

// Sends register reads as command records and checks the converted values, mostly after setting
// the axis fields by hand. The fixture declares the axes and offers Read to build a request,
// ReadOne to send one and expect success, and StatusOf to fetch the status query's answer for
// comparison. Entries are preset to -7, which lets the refusal test prove that nothing was written
// back. The last test calls the conversion functions directly on plain records, without a running
// core.
constexpr int16_t kId = 9;
// Counts per unit: 1,500 counts are 0.0015 unit.
constexpr double R = 1e6;

// Gives each test a core with the linear axes declared and one tick run, but not brought up; tests
// that need the servo on call BringUp themselves.
class AxisRegisters : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
  }

  // Code 13 with the register code and one entry per name (values preset to -7).
  static CommandRecord Read(uint8_t code, const std::vector<std::string>& names) {
    CommandRecord r(13, kId, 15 + 16 * static_cast<uint32_t>(names.size()));
    r.Set<uint16_t>(12, static_cast<uint16_t>(names.size())).Set<uint8_t>(14, code);
    for (size_t i = 0; i < names.size(); ++i) r.Entry(static_cast<int>(i), names[i], -7.0);
    return r;
  }
  // The value of one entry; the test fails when the read does not answer 0.
  double ReadOne(uint8_t code, const std::string& name) {
    CommandRecord r = Read(code, {name});
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0) << "register " << int(code) << " of " << name;
    return r.EntryValue(0);
  }
  // Calls the status function directly and not through a record, so it has to take the request
  // lock itself. The name is copied with its terminating null and must fit the frame's name field.
  RtAxisStatusFrame StatusOf(const char* name) {
    RtAxisStatusFrame f;
    std::memcpy(f.name, name, std::strlen(name) + 1);
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtAxisStatus(Core(), f);
    return f;
  }
};

// Set-point, actual position and following error are read after one real move, which shows that
// the three codes have separate sources: 50, 0 and 50.
TEST_F(AxisRegisters, XMovedTo50ReadsItsSetPointAndPositionIn50AndYStaysAt0) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord line = core_testing::MotionRecord(5, kId, 6000, {{"X", 50.0}});
  RunToEnd(line, 20000);
  ASSERT_EQ(line.Pending(), 0);
  ASSERT_EQ(line.Status(), 0);
  EXPECT_NEAR(ReadOne(2, "X"), 50.0, 1e-6);
  // No model moves the type-0 counts here: the actual position stayed at 0 and the whole
  // move is following error.
  EXPECT_NEAR(ReadOne(1, "X"), 0.0, 1e-6);
  EXPECT_NEAR(ReadOne(14, "X"), 50.0, 1e-6);

  X().actualPosition = X().setPointCopy;  // as level 5 publishes a settled axis
  // Two axes in one request must each get their own value, in the order sent.
  CommandRecord r = Read(1, {"X", "Y"});
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  EXPECT_NEAR(r.EntryValue(0), 50.0, 1e-6);
  EXPECT_NEAR(r.EntryValue(1), 0.0, 1e-6);
}

// The offset and the coupled offset are subtracted and the step is added before the conversion to
// units. Only the actual position of a rotary axis is then folded into one turn; the set-point
// keeps its full value, so 370 degrees read as 10 and as 370.
TEST_F(AxisRegisters, PositionsTakeOffTheOffsetAndARotaryAxisReadsWithinOneTurn) {
  struct Case {
    const char* what;
    double offset;      // counts
    double offsetStep;  // counts
    float coupled;      // counts
    uint32_t modeB;
    int64_t revolution;
    int64_t actual;    // counts
    int64_t setPoint;  // counts
    double actualReads, setPointReads;
  } cases[] = {
      {"linear at rest", 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0},
      {"offset taken off", 2.5 * R, 0, 0, 0, 0, int64_t(10 * R), int64_t(12 * R), 7.5, 9.5},
      {"offset step added", 0, 0.5 * R, 0, 0, 0, int64_t(10 * R), int64_t(12 * R), 10.5, 12.5},
      {"coupled offset taken off", 0, 0, 0.25f * R, 0, 0, int64_t(10 * R), int64_t(12 * R), 9.75,
       11.75},
      {"negative position", 0, 0, 0, 0, 0, int64_t(-3.25 * R), int64_t(-3 * R), -3.25, -3.0},
      {"rotary beyond a turn", 0, 0, 0, kRtModeBRotary, int64_t(360 * R), int64_t(370 * R),
       int64_t(370 * R), 10.0, 370.0},
      {"rotary below zero", 0, 0, 0, kRtModeBRotary, int64_t(360 * R), int64_t(-30 * R), 0, 330.0,
       0.0},
      {"rotary: the step is added before the turn", 0, 20 * R, 0, kRtModeBRotary, int64_t(360 * R),
       int64_t(350 * R), 0, 10.0, 20.0},
  };
  // Each pass writes all the fields that take part, so no case inherits a value from the one
  // before.
  for (const Case& c : cases) {
    X().offset = c.offset;
    X().offsetStep = c.offsetStep;
    X().coupledOffset = c.coupled;
    X().modeB = c.modeB;
    X().revolution = c.revolution;
    X().actualPosition = c.actual;
    X().setPointCopy = c.setPoint;
    EXPECT_NEAR(ReadOne(1, "X"), c.actualReads, 1e-9) << c.what;
    EXPECT_NEAR(ReadOne(2, "X"), c.setPointReads, 1e-9) << c.what;
  }
}

// 1500 counts read as 0.0015. Once the axis holds a gantry record, its gantry offset of 500 is
// taken off, which leaves 1000 counts or 0.001.
TEST_F(AxisRegisters, TheFollowingErrorIsInUnitsWithoutAGantryMastersShare) {
  BringUp();
  if (HasFatalFailure()) return;
  X().position->followingErrors[0] = 1500;
  EXPECT_DOUBLE_EQ(ReadOne(14, "X"), 0.0015);
  RtGearRecord gantry{};
  X().gantryGear = &gantry;
  X().position->gantryOffset = 500;
  EXPECT_DOUBLE_EQ(ReadOne(14, "X"), 0.001);
  // The record lives on this test's stack, so the pointer must be cleared before the test returns.
  X().gantryGear = nullptr;
}

// Compares the registers with the status query instead of with fixed numbers: the two paths have
// to agree for the same axis state.
TEST_F(AxisRegisters, StatusWordsAndInterfaceValuesAreThoseOfTheStatusQuery) {
  BringUp();
  if (HasFatalFailure()) return;
  const RtAxisStatusFrame f = StatusOf("X");
  ASSERT_EQ(f.status, 0);
  // Without this, two zero words would compare equal and prove nothing.
  ASSERT_NE(f.wordA, 0u) << "servo on shows in word A";
  EXPECT_EQ(ReadOne(0, "X"), double(f.wordA));
  EXPECT_EQ(ReadOne(100, "X"), double(f.wordB));
  for (uint8_t code : {101, 102, 103}) {
    EXPECT_EQ(ReadOne(code, "X"), double(f.values[code - 101])) << int(code);
  }
}

// Code 103 reads the mark count, 102 the last mark and 101 the running counter. The counter comes
// from byte 20 of the board's block, except for type 40, which takes the low 16 bits of the loop's
// own count.
TEST_F(AxisRegisters, MarkerBoardsAnswerTheirCountersAndMarkTheMarksRead) {
  BringUp();
  if (HasFatalFailure()) return;
  RtAxisPosition& p = *X().position;
  p.markCount = 4;
  p.lastMark = 123456;
  // Wider than 16 bits on purpose: the low word of 0x12345 is 0x2345, so a read that forgot to cut
  // it would differ.
  p.count = 0x12345;
  uint8_t channel[40] = {};
  const uint32_t counter = 0xBEEF;
  std::memcpy(channel + 20, &counter, sizeof counter);
  // Saved because the block pointer is about to refer to a local buffer; it is restored at the end
  // of the test.
  const RtAxisInterface saved = X().feedback;
  X().feedback.block1 = channel;
  for (uint16_t type : {30, 50, 60, 40}) {
    X().feedback.type = type;
    // Cleared for each type, so the flag checked after the read of 103 was set by that read.
    X().markerFlags = 0;
    EXPECT_EQ(ReadOne(103, "X"), 4.0) << type;
    EXPECT_NE(X().markerFlags & (1u << 13), 0) << type << ": marks read";
    EXPECT_EQ(ReadOne(102, "X"), 123456.0) << type;
    EXPECT_EQ(ReadOne(101, "X"), type == 40 ? double(0x2345) : double(counter)) << type;
  }
  X().feedback = saved;
}

TEST_F(AxisRegisters, SystemReadsItsStatusVersionAndPartialEmergencyGroups) {
  // Bit 32 is set as well as the low bits, so the expected 5 shows that the upper half is dropped.
  Config().partialEmergencyMask = 0x100000005ull;
  uint16_t status = 0;
  {
    // The braces end the lock's scope before the reads below are sent.
    wdm::SpinLockGuard lock(CoreRequestLock);
    status = RtSystemStatusWord(Core());
  }
  EXPECT_EQ(ReadOne(0, "SYSTEM"), double(status));
  EXPECT_EQ(ReadOne(100, "SYSTEM"), 5.0) << "the low 32 bits of the mask";
  EXPECT_EQ(ReadOne(101, "SYSTEM"), kRtCoreVersion);
  EXPECT_EQ(ReadOne(103, "SYSTEM"), 0.0);
  EXPECT_EQ(ReadOne(104, "SYSTEM"), 0.0);
  // 102 (0x66) with one "SYSTEM" entry is the interpreter's handle-flags read; with two
  // entries it is the register.
  CommandRecord two = Read(102, {"SYSTEM", "SYSTEM"});
  two.Send();
  EXPECT_EQ(two.Status(), 0);
  EXPECT_EQ(two.EntryValue(0), 0.0);
  EXPECT_EQ(two.EntryValue(1), 0.0);
}

// Good names stand before the bad one in two of the cases, so an answer filled in entry by entry
// would overwrite a -7 before the refusal.
TEST_F(AxisRegisters, RefusalsAnswerTheirStatusAndLeaveEveryEntryAsSent) {
  BringUp();
  if (HasFatalFailure()) return;
  const uint64_t xBit = RtAxisBit(X());
  struct Case {
    const char* what;
    uint8_t code;
    std::vector<std::string> names;
    int16_t status;
  } cases[] = {
      {"unknown name after a good one", 1, {"X", "Q", "Y"}, 16},
      {"a name of 8 characters", 1, {"ABCDEFGH"}, 16},
      {"code outside the table", 200, {"X"}, 16},
      {"SYSTEM with an axis register", 1, {"SYSTEM"}, 16},
      {"a virtual-axis register of a physical axis", 111, {"X"}, 16},
      {"kinematic group read of a name that is no axis", 0x60, {"X", "Q"}, 2},
      {"set-point without a command interface", 2, {"X"}, 16},
  };
  for (const Case& c : cases) {
    // Only the set-point case needs the axis to have no command interface. The bit is put back
    // after each case, so the next one starts from the full mask.
    if (c.code == 2) Config().commandAxesMask &= ~xBit;
    CommandRecord r = Read(c.code, c.names);
    r.Send();
    EXPECT_EQ(r.Status(), c.status) << c.what;
    EXPECT_EQ(r.Pending(), 0) << c.what;
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(r.EntryValue(static_cast<int>(i)), -7.0) << c.what << ": entry " << i;
    }
    Config().commandAxesMask |= xBit;
  }
}

// The conversions need only the resolution and the period, so the descriptor is given just those
// two records. A period other than 1 ms shows whether speed divides by it once and acceleration
// twice.
TEST(AxisRegisterConversions, SpeedAccelerationAndVoltsFollowTheCycleAndTheResolution) {
  RtConfigRecord config{};
  config.resolution.countsPerUnit = 1000.0;
  RtTimingRecord timing{};
  timing.periodMs = 2.0f;
  RtCoreDescriptor core{};
  core.config = &config;
  core.timing = &timing;
  // 10 counts per 2 ms cycle: 0.01 units per 2 ms = 300 units per minute, either direction.
  EXPECT_DOUBLE_EQ(RtRegisterSpeed(core, 10.0), 300.0);
  EXPECT_DOUBLE_EQ(RtRegisterSpeed(core, -10.0), 300.0);
  // 8 counts per cycle squared at 2 ms: 0.008 units / 4e-6 s² = 2000 units per s².
  EXPECT_DOUBLE_EQ(RtRegisterAcceleration(core, 8.0), 2000.0);
  EXPECT_DOUBLE_EQ(RtRegisterUnits(core, 2500.0), 2.5);
  RtAxis axis{};
  axis.outputPerVolt = 4096.0f;
  EXPECT_DOUBLE_EQ(RtRegisterVolts(axis, -8192.0), -2.0);
  axis.outputPerVolt = 0.0f;
  EXPECT_EQ(RtRegisterVolts(axis, 100.0), 0.0) << "no K_DAC_1VOLT: 0, never infinite";
  axis.offset = 500.0;
  axis.offsets[0] = 200.0f;
  // The plain position takes off the current offset: (1500 - 500) / 1000 = 1.0. With the
  // configured-offset flag, offsets[0] is taken off instead: (1500 - 200) / 1000 = 1.3.
  EXPECT_DOUBLE_EQ(RtRegisterPosition(core, axis, 1500.0, kRtSnapshotPosition), 1.0);
  EXPECT_DOUBLE_EQ(
      RtRegisterPosition(core, axis, 1500.0, kRtSnapshotPosition | kRtSnapshotConfiguredOffset),
      1.3);
}

}  // namespace
