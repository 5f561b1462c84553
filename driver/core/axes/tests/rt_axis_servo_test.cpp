/*
 * Runs the servo work of an axis pass by pass on hand-built axes and checks supervision, error
 * stop, gearing and power-down at rest. Supervision returns error bits, RtErrorCodeOfBits reduces
 * them to one code, and the servo pass records it in the axis and in the emergency words of the
 * shared config record, where other axes see it within the same pass. Switches answer from
 * gActivePoints through an installed test function. An error stop needs NextTick between passes,
 * because the pass that raises an error does not yet remove the axis.
 */
#include "driver/core/axes/rt_axis_servo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/testing/tick_harness.h"

namespace {

// The switch test is a free function without access to the fixture, so its active points are kept
// at namespace scope. The fixture's constructor empties the set for each test.
std::set<uint32_t> gActivePoints;
bool PointActive(const RtSwitch& input) { return gActivePoints.count(input.point) != 0; }

RtSwitch Input(uint32_t point) { return RtSwitch{point, 0, 1}; }
RtSwitch Unbound() { return RtSwitch{0, 0, kRtSwitchUnused}; }

bool EnableOnOf(const RtAxis& axis) { return (axis.handshakeFlags & kRtHandshakeEnableOn) != 0; }

// An entry must match in both level and context, because one axis can be waiting for several
// levels at once; its place in the queue does not matter.
bool Queued(const RtTaskQueue& queue, RtLevel level, const void* context) {
  for (uint16_t i = 0; i < queue.count; ++i) {
    if (queue.entries[i].level == LevelNumber(level) && queue.entries[i].context == context)
      return true;
  }
  return false;
}

// Axes switched on and enabled on analog channels of a running core.
class Servo : public ::testing::Test {
 protected:
  // The axes are put straight into the state of a running servo, with no start or servo-on
  // operation before it, so a test can call the servo task at once.
  Servo() {
    RtInstallSwitchTest(PointActive);
    gActivePoints.clear();
    harness_.State().flags |= kRtFullCycle;
    timing_.subCycles = 1;
    timing_.subCycleIndex = 1;
    for (size_t i = 0; i < axes_.size(); ++i) {
      RtAxis& a = axes_[i];
      // Axis numbers count from 1, which is why masterAxis = 1 in the gearing test means axes_[0].
      a.header.index = static_cast<uint16_t>(i + 1);
      a.timing = &timing_;
      a.position = &positions_[i];
      positions_[i].axis = &a;
      positions_[i].maximumOutput = 32767;
      positions_[i].outputScale = 1.0f;
      a.scale = 1.0;
      a.stateFlags = kRtStateServoOn;
      a.handshakeFlags = kRtHandshakeReported | kRtHandshakeEnableOn;
      a.command.type = 20;
      a.command.channel = 1;
      a.command.block1 = images_[i].data();
      // The fill pattern makes a written output visible: a later 0 in the block can only come from
      // the servo pass.
      images_[i].fill(0xAA);
      // Every switch is marked unused explicitly, so a test is affected only by the switches it
      // binds itself.
      for (RtSwitch* s : {&a.servoSwitch, &a.driveOkSwitch, &a.phaseSwitch, &a.brakeSwitch,
                          &a.positiveOvertravel, &a.negativeOvertravel, &a.homingSwitch}) {
        *s = Unbound();
      }
    }
    RtCoreDescriptor& core = harness_.Core();
    savedAxes_ = core.axes;
    savedCount_ = core.counts.axes;
    core.axes = axes_.data();
    core.counts.axes = static_cast<uint32_t>(axes_.size());
  }
  // The core gets its own axis array back before the members are destroyed. harness_ is declared
  // first and so goes last, when axes_ no longer exists.
  ~Servo() override {
    RtCoreDescriptor& core = harness_.Core();
    core.axes = savedAxes_;
    core.counts.axes = savedCount_;
    RtInstallSwitchTest(nullptr);
  }
  RtCoreDescriptor& Core() { return harness_.Core(); }
  RtConfigRecord& Config() { return harness_.Config(); }
  void Pass(RtAxis& axis) { RtAxisServoTask(Core(), axis); }
  // The start of the next tick pass.
  void NextTick() { harness_.State().flags &= static_cast<uint16_t>(~kRtTickScratchFlag); }
  uint32_t Output(size_t i) const {
    // The output is a 32-bit value at byte 16 of the channel's block, copied out because a byte
    // array promises no alignment for a direct read.
    uint32_t v;
    std::memcpy(&v, images_[i].data() + 16, sizeof v);
    return v;
  }
  // A following error beyond the standstill window.
  void BreakFollowing(RtAxis& axis) {
    axis.position->modeWord |= kRtSuperviseFollowing;
    axis.position->errorWindows[0] = 1;
    // The actual position stays at 0, so the whole 5000 is following error, enough to exceed a
    // window of 1.
    axis.position->setPoint = 5000;
  }

  core_testing::TickHarness harness_;
  RtTimingRecord timing_{};
  std::array<RtAxis, 3> axes_{};
  std::array<RtAxisPosition, 3> positions_{};
  std::array<std::array<uint8_t, 64>, 3> images_{};
  RtAxis* savedAxes_ = nullptr;
  uint32_t savedCount_ = 0;
};

// Several bits can be set in one cycle, but an axis reports one code. The marker bit wins over the
// rest, and after it the lower bit wins: a drive fault together with a following error reports the
// following error.
TEST(ServoErrorCode, FirstBitInTheOrderMarkerThenZeroToSeven) {
  struct Case {
    uint16_t bits;
    RtAxisError code;
  };
  const Case cases[] = {
      {0, RtAxisError::kNone},
      {kRtErrMarkerSpacing | kRtErrFollowing, RtAxisError::kMarkerSpacing},
      {kRtErrDriveFault | kRtErrFollowing, RtAxisError::kFollowing},
      {kRtErrSpeedWindow | kRtErrSaturation, RtAxisError::kFollowingSpeedWindow},
      {kRtErrSaturation | kRtErrNegativeLimit, RtAxisError::kSaturation},
      {kRtErrNegativeLimit, RtAxisError::kNegativeLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(RtErrorCodeOfBits(c.bits), c.code) << c.bits;
}

// Group n owns bit n - 1 of the mask, so group 3 ignores bit 1 and reacts to bit 2 with status 2.
// Group 0 has no bit and is never stopped by the mask; the general emergency bit gives it status
// 1.
TEST_F(Servo, ErrorStatusFromEmergencyAndGroupMask) {
  RtAxis& a = axes_[0];
  a.machineGroup = 3;
  EXPECT_EQ(RtAxisErrorStatus(Core(), a), 0);
  Config().partialEmergencyMask = 1ull << 1;
  EXPECT_EQ(RtAxisErrorStatus(Core(), a), 0);
  Config().partialEmergencyMask |= 1ull << 2;
  EXPECT_EQ(RtAxisErrorStatus(Core(), a), 2);
  a.machineGroup = 0;
  EXPECT_EQ(RtAxisErrorStatus(Core(), a), 0);
  Config().flags2 |= 0x1;
  EXPECT_EQ(RtAxisErrorStatus(Core(), a), 1);
}

// A switch counts only while the axis moves toward it. The first 49 cycles must stay clean and the
// 50th reports, so a short contact bounce raises no error.
TEST_F(Servo, LimitSwitchesDebounceFiftyCyclesOfMotionTowardThem) {
  struct Case {
    int32_t step;
    bool positiveSwitch;
    RtAxisError expected;  // at the 50th cycle
  };
  const Case cases[] = {
      {5, true, RtAxisError::kPositiveLimit},
      {-5, false, RtAxisError::kNegativeLimit},
      {-5, true, RtAxisError::kNone},  // away from the active switch
      {5, false, RtAxisError::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RtAxis& a = axes_[0];
    a.positiveOvertravel = Input(11);
    a.negativeOvertravel = Input(12);
    gActivePoints = {c.positiveSwitch ? 11u : 12u};
    // All cases share one axis, so the count left by the previous case has to be cleared.
    a.position->faultDebounce = 0;
    for (int cycle = 1; cycle < 50; ++cycle) {
      a.position->step = c.step;
      ASSERT_EQ(RtSuperviseAxis(Core(), a, 0), 0) << cycle;
    }
    a.position->step = c.step;
    EXPECT_EQ(RtErrorCodeOfBits(RtSuperviseAxis(Core(), a, 0)), c.expected);
  }
}

// How the level reads mask-form switches is looked at again by each run of it: a switch test
// installed between two runs answers for the first axis of the next run and the later ones.
TEST_F(Servo, EachRunOfTheLevelReadsSwitchesTheWayTheyStandThen) {
  uint8_t ready = 0x01;  // the drive-ready byte: ready
  // With no test installed, a mask-form switch is read from the byte itself, which proves that the
  // byte resolves before the level relies on it.
  RtInstallSwitchTest(nullptr);
  const RtSwitch readyBit{RtBitByteTarget(&ready), 0x01, 1};
  ASSERT_TRUE(RtSwitchActive(readyBit)) << "the byte resolves in the fixture's core";
  void* contexts[] = {&axes_[0], &axes_[1]};
  RtTaskRecord task{};
  task.level = LevelNumber(RtLevel::kServo);
  task.priority = LevelNumber(RtLevel::kServo);
  task.routine = RtAxisServoLevel;
  task.capacity = 2;
  task.count = 2;
  task.contexts = contexts;
  for (size_t i = 0; i < 2; ++i) {
    axes_[i].machineGroup = static_cast<uint8_t>(i + 1);  // apart: no stop of the other
    axes_[i].driveOkSwitch = readyBit;
    // One cycle of tolerance lets the second run report the missing ready signal at once.
    axes_[i].driveOkTimeout = 1;
    axes_[i].position->modeWord |= kRtSuperviseDriveReady;
  }
  // The routine is called slot by slot, as a level is run, because slot 0 is where a run settles
  // how switches are read.
  const auto run = [&] {
    NextTick();
    for (uint8_t slot = 0; slot < task.count; ++slot) task.routine(task.contexts[slot], &task);
  };
  run();  // read from the byte: ready
  EXPECT_EQ(axes_[0].errorCode, 0);
  EXPECT_EQ(axes_[1].errorCode, 0);

  gActivePoints.clear();
  // The byte still says ready, so an error in the next run can come only from the newly installed
  // test.
  RtInstallSwitchTest(PointActive);  // now the test answers, and says not ready
  run();
  EXPECT_EQ(axes_[0].errorCode, static_cast<uint8_t>(RtAxisError::kDriveNotReady));
  EXPECT_EQ(axes_[1].errorCode, static_cast<uint8_t>(RtAxisError::kDriveNotReady));
}

TEST_F(Servo, SupervisionFlagsAndSaturation) {
  RtAxis& a = axes_[0];
  a.markerFlags |= 1u << 12;
  a.handshakeFlags |= 1u << 10;
  EXPECT_EQ(RtErrorCodeOfBits(RtSuperviseAxis(Core(), a, 0)), RtAxisError::kMarkerSpacing);
  // The marker error outranks saturation and would hide it in the rest of the test.
  a.markerFlags = 0;
  a.handshakeFlags &= static_cast<uint16_t>(~(1u << 10));

  RtAxisPosition& p = *a.position;
  p.modeWord |= kRtSuperviseSaturation;
  p.positionFlags |= 1u << 2;
  p.outputLimit = 100;
  p.saturationCycles = 3;
  // The magnitude is compared, so -150 exceeds the limit of 100. Two calls only count, and the
  // third reaches saturationCycles and reports.
  a.integerOutput = -150;
  EXPECT_EQ(RtSuperviseAxis(Core(), a, 0), 0);
  EXPECT_EQ(RtSuperviseAxis(Core(), a, 0), 0);
  EXPECT_EQ(RtErrorCodeOfBits(RtSuperviseAxis(Core(), a, 0)), RtAxisError::kSaturation);
  a.integerOutput = 99;  // below the level: the count starts again
  EXPECT_EQ(RtSuperviseAxis(Core(), a, 0), 0);
  EXPECT_EQ(p.saturationCounter, 0);
}

// The error pass sets the group's emergency bit and zeroes the output, and the next pass takes
// both axes of the group off the level. The second axis never gets an error code of its own; it
// stops because of the shared mask.
TEST_F(Servo, ErrorStopsTheAxisAndItsMachineGroup) {
  RtAxis& first = axes_[0];
  RtAxis& second = axes_[1];
  first.machineGroup = 3;
  second.machineGroup = 3;
  Config().errorStopDelay = 0;
  BreakFollowing(first);

  Pass(first);
  EXPECT_EQ(first.errorCode, static_cast<uint8_t>(RtAxisError::kFollowing));
  EXPECT_EQ(Config().partialEmergencyMask, 1ull << 2);
  EXPECT_EQ(Output(0), 0u);
  // The error was raised in this pass: removal waits for the next one.
  EXPECT_FALSE(Queued(harness_.State().removalQueue, RtLevel::kServo, &first));
  EXPECT_NE(first.endCode, kRtEndErrorStop);

  Pass(second);  // same pass: its group is in emergency (R = 2)
  EXPECT_EQ(second.errorCode, 0);
  EXPECT_EQ(Output(1), 0u);

  NextTick();
  Pass(first);
  Pass(second);
  for (RtAxis* a : {&first, &second}) {
    EXPECT_EQ(a->endCode, kRtEndErrorStop);
    EXPECT_EQ(a->stateFlags & kRtStateServoOn, 0);
    EXPECT_TRUE(Queued(harness_.State().removalQueue, RtLevel::kServo, a));
    EXPECT_TRUE(Queued(harness_.State().insertionQueue, RtLevel::kCompletion, a));
  }
  // An axis with a group reports through the group mask, so the general error word stays
  // untouched.
  EXPECT_EQ(Config().generalErrorCode, 0);
  EXPECT_EQ(Config().internalServoEnds, 2);
}

// With group 0 there is no mask bit to set, so the error becomes a general emergency. It reaches
// axes_[2] too, although that axis has not been passed at all.
TEST_F(Servo, ErrorOfAnAxisWithoutGroupSetsTheGeneralErrorWord) {
  RtAxis& a = axes_[0];
  BreakFollowing(a);
  Pass(a);
  EXPECT_EQ(Config().generalErrorCode, 8);
  EXPECT_NE(Config().flags2 & 0x1, 0);
  EXPECT_EQ(RtAxisErrorStatus(Core(), axes_[2]), 1);
}

TEST_F(Servo, ErrorStopDelayKeepsTheAxisForItsCycles) {
  RtAxis& a = axes_[0];
  a.machineGroup = 1;
  Config().errorStopDelay = 3;
  a.brakeTimes[0] = 2;  // the count starts at 3 - 2: the brake delay is waited
  BreakFollowing(a);
  int passes = 0;
  // The limit of 20 ends the loop if the axis is never removed. Each pass gets its own tick, since
  // removal cannot happen in the pass that raised the error.
  while (a.endCode != kRtEndErrorStop && passes < 20) {
    NextTick();
    Pass(a);
    ++passes;
  }
  EXPECT_EQ(passes, 3);  // counts 2 and 3 wait; the third pass removes the axis
  EXPECT_EQ(Config().flags2 & (1u << 9), 0);
}

// The slave's target is 1001 * 0.5 + 10 = 510.5. It starts at 0, so its first step equals the
// whole position.
TEST_F(Servo, SlaveFollowsItsMasterByRatioAndOffset) {
  RtAxis& master = axes_[0];
  RtAxis& slave = axes_[1];
  master.position->setPoint = 1001;
  slave.masterAxis = 1;
  slave.slaveRatio = 0.5f;
  slave.gearOffset = 10.0f;
  Pass(slave);
  EXPECT_EQ(slave.position->lastStep, 510);  // 510.5, ties to even
  EXPECT_EQ(slave.position->setPoint, 510);
  EXPECT_EQ(slave.commandedPosition, 510);
}

// Once the axis has rested for the delay, the enable drops. A drift beyond the window of 1024
// counts then brings it back in two passes: the first moves the set point onto the actual
// position, the second enables. In this order the drive comes on without a following error to jump
// by.
TEST_F(Servo, PowerDownAtRestEngagesTheBrakeAndADriftEnablesAgain) {
  RtAxis& a = axes_[0];
  RtAxisPosition& p = *a.position;
  a.markerFlags |= 1u << 2;  // power down at rest
  a.groupFlags |= 1u << 9;   // drift re-enable allowed
  a.brakeSwitch = RtSwitch{20 | 0x8000, 0, 1};
  a.brakeTimes[0] = 0;
  Config().restDelay = 3;
  p.errorWindows[2] = 1;  // positioning window: 1024 counts
  int passes = 0;
  while (EnableOnOf(a) && passes < 20) {
    Pass(a);
    ++passes;
  }
  EXPECT_FALSE(EnableOnOf(a));
  EXPECT_GE(passes, 4);                    // not before the rest delay has run
  EXPECT_NE(a.groupFlags & (1u << 4), 0);  // at rest, powered down

  Pass(a);  // no drift: stays off
  EXPECT_FALSE(EnableOnOf(a));
  p.actualCopy = 5000;
  Pass(a);
  EXPECT_EQ(p.setPoint, 5000);
  EXPECT_EQ(a.commandedPosition, 5000);
  Pass(a);
  EXPECT_TRUE(EnableOnOf(a));
}

}  // namespace
