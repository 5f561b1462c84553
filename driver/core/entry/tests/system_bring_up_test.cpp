// The machine brought up and down through the interpreter's system codes on the tick
// harness: axis start (-1), servo on (-2) and emergency (-3), with the levels, the
// completion dispatcher and the timed waits of a real core.
#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using core_testing::LevelReplacement;
using core_testing::SystemCoreTest;

// Adds three declared axes and a view of the timed-wait pool. Free equal to total means that no
// wait is held, which is how the tests detect a wait that was never given back.
class SystemBringUp : public SystemCoreTest {
 protected:
  // The base set-up comes first, since the axes are declared on the core it prepares.
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
  }
  RtAxis* Axes(int i) { return i == 0 ? &X() : i == 1 ? &Y() : &Z(); }
  uint16_t TimedWaitsFree() const { return RtCoreRoot()->timedWaits.freeCount; }
  uint16_t TimedWaitsTotal() const { return RtCoreRoot()->timedWaits.total; }
};

// Sending a command record again polls the operation it started. The test follows one start from
// acceptance to its end, past its original timeout, and then tries a second start.
TEST_F(SystemBringUp, AxisStartWaitsForEveryAxisThenEndsOnceAndRefusesASecondStart) {
  CommandRecord start = Operation(-1, 5.0, core_testing::kStartIdentifier);
  start.Send();
  EXPECT_EQ(start.Status(), 0);
  ASSERT_EQ(start.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateStarting);
  EXPECT_NE(Config().startWait, nullptr) << "-1 with a timeout runs a timed wait";
  start.Send();
  EXPECT_EQ(start.Pending(), 1) << "no axis has been started by level 3 yet";
  // Right after the command an axis may be on level 3 already or still wait in the insertion
  // queue, which is emptied by a tick; either is accepted.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(OnLevel(RtLevel::kFeedback, Axes(i)) ||
                RtCoreRoot()->state->insertionQueue.count > 0);

  // Fewer ticks than the limit means that the command ended by itself and RunToEnd did not give
  // up.
  const int ticks = RunToEnd(start, 50);
  EXPECT_LT(ticks, 50);
  EXPECT_EQ(start.Pending(), 0);
  EXPECT_EQ(start.Status(), 0);
  EXPECT_NE(Config().flags1 & kRtAxesStarted, 0);
  EXPECT_NE(Config().flags2 & kRtCouplingsResolved, 0);
  EXPECT_EQ(TakeEvents() & 0x1u, 0x1u);
  EXPECT_EQ(Config().startWait, nullptr);
  // The cancelled wait leaves level 14 in the next pass, and never writes the failed word.
  RtAxisHandleSlot* slot = Slot(core_testing::kStartIdentifier);
  ASSERT_NE(slot, nullptr);
  // Five seconds are 5000 cycles of 1 ms; one more takes the core past the moment when the wait
  // would have expired had it not been cancelled.
  ticks_.TickN(5001);
  EXPECT_EQ(TimedWaitsFree(), TimedWaitsTotal());
  // An expired wait writes -1 here, as the timeout test below shows, so any other value proves
  // that the cancelled one stayed silent.
  EXPECT_NE(slot->firstStatus, -1);
  start.Send();
  EXPECT_EQ(start.Status(), 0) << "the poll after the timeout still reads the end";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Axes(i)->endCode, 0) << i;
    EXPECT_NE(Axes(i)->position, nullptr) << "bound: " << i;
  }

  CommandRecord again = Operation(-1, 5.0, -34);
  RunToEnd(again, 5);
  // The refusal comes back as status 1 with nothing pending, and neither an event nor a queued
  // axis follows from it.
  EXPECT_EQ(again.Status(), 1);
  EXPECT_EQ(again.Pending(), 0);
  EXPECT_EQ(TakeEvents(), 0u);
  EXPECT_EQ(RtCoreRoot()->state->insertionQueue.count, 0) << "no axis was posted again";
}

// The tick does the work, but the command still has to be polled to end: one tick and one send
// finish the servo-on.
TEST_F(SystemBringUp, ServoOnEndsAtThePollAfterTheFirstTickAndRefusesASecondServoOn) {
  CommandRecord start = Operation(-1, 5.0, core_testing::kStartIdentifier);
  RunToEnd(start, 50);
  ASSERT_EQ(start.Pending(), 0);
  ticks_.TickN(1);  // the start's cancelled wait leaves level 14
  // Drops the events of the start, so that the exact comparison with 0x2 below sees those of the
  // servo-on alone.
  TakeEvents();
  EXPECT_EQ(SystemStatus(), 0x1);

  CommandRecord servo = Operation(-2, 5.0);
  servo.Send();
  ASSERT_EQ(servo.Status(), 0);
  ASSERT_EQ(servo.Pending(), 1);
  ticks_.TickN(1);
  servo.Send();
  EXPECT_EQ(servo.Pending(), 0);
  EXPECT_EQ(servo.Status(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  EXPECT_EQ(TakeEvents(), 0x2u);
  // The start left 0x1 and the servo-on adds 0x2; an emergency later takes the second bit away and
  // keeps the first.
  EXPECT_EQ(SystemStatus(), 0x3);
  EXPECT_EQ(Config().servoOnWait, nullptr);
  // Cancelling clears the pointer at once, but the wait returns to the pool in the next tick, so
  // the free count is checked after it.
  ticks_.TickN(1);
  EXPECT_EQ(TimedWaitsFree(), TimedWaitsTotal()) << "the servo-on's wait was cancelled";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(OnLevel(RtLevel::kServo, Axes(i))) << i;
    EXPECT_NE(Axes(i)->stateFlags & kRtStateServoOn, 0) << i;
  }

  CommandRecord again = Operation(-2, 5.0, -32);
  RunToEnd(again, 5);
  EXPECT_EQ(again.Status(), 1) << "every axis is already on";
  EXPECT_EQ(again.Pending(), 0);
}

TEST_F(SystemBringUp, EmergencyTakesEveryAxisOutOfTheServoLevelWithinOneCycle) {
  BringUp();
  // A set-point a little off the actual position makes the loop drive an output.
  {
    // The set-point is data that the tick also uses, so it is changed under the core lock. The
    // block ends before the next tick, so the guard is not held across it.
    wdm::SpinLockGuard lock(CoreRequestLock);
    X().position->setPoint += 100000;  // 0.1 mm
  }
  ticks_.TickN(1);
  ASSERT_TRUE(OnLevel(RtLevel::kServo, &X()));
  // A non-zero command is required first; otherwise the zero expected after the emergency would
  // prove nothing.
  ASSERT_NE(X().position->simulatedCommand, 0) << "the loop drives X";

  CommandRecord emergency = Operation(-3, 10.0);
  emergency.Send();
  ASSERT_EQ(emergency.Status(), 0);
  ASSERT_EQ(emergency.Pending(), 1);
  // One tick must be enough to clear the output, the servo flag and the level entry of all three
  // axes; the poll that ends the command comes afterwards.
  ticks_.TickN(1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Axes(i)->position->simulatedCommand, 0);
    EXPECT_EQ(Axes(i)->stateFlags & kRtStateServoOn, 0);
    EXPECT_FALSE(OnLevel(RtLevel::kServo, Axes(i)));
  }
  EXPECT_EQ(Config().systemState, kRtSystemStateEmergency);
  EXPECT_NE(Config().flags2 & kRtGeneralEmergency, 0);
  EXPECT_EQ(TakeEvents() & 0x8u, 0x8u);
  EXPECT_EQ(SystemStatus(), 0x1);
  emergency.Send();
  EXPECT_EQ(emergency.Pending(), 0);
  EXPECT_EQ(emergency.Status(), 0);
  EXPECT_EQ(Config().emergencyWait, nullptr);
  ticks_.TickN(1);
  EXPECT_EQ(TimedWaitsFree(), TimedWaitsTotal()) << "the emergency's wait was cancelled";
}

// The server sends servo on, emergency and stop on one identifier: an emergency that comes
// while the servo on still runs takes the axes down all the same, and a servo on after it
// switches them on again.
TEST_F(SystemBringUp, AnEmergencyDuringServoOnStillStopsEveryAxisAndServoOnWorksAgain) {
  CommandRecord start = Operation(-1, 5.0, core_testing::kStartIdentifier);
  RunToEnd(start, 50);
  ASSERT_EQ(start.Pending(), 0);
  CommandRecord servo = Operation(-2, 5.0);
  servo.Send();
  ASSERT_EQ(servo.Pending(), 1);
  CommandRecord emergency = Operation(-3, 10.0);
  // No tick has run since the servo-on was sent, so the emergency meets it while it is still
  // pending.
  emergency.Send();
  ASSERT_EQ(emergency.Status(), 0);
  RunToEnd(emergency, 20);
  EXPECT_EQ(emergency.Pending(), 0);
  EXPECT_EQ(emergency.Status(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(OnLevel(RtLevel::kServo, Axes(i))) << i;
  EXPECT_EQ(Config().systemState, kRtSystemStateEmergency);

  // The servo-on is accepted here instead of being refused with status 1, because the emergency
  // has switched the axes off.
  CommandRecord again = Operation(-2, 5.0);
  RunToEnd(again, 20);
  EXPECT_EQ(again.Pending(), 0);
  EXPECT_EQ(again.Status(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(OnLevel(RtLevel::kServo, Axes(i))) << i;
}

TEST_F(SystemBringUp, AnAxisStartThatNeverEndsFailsWith44AtItsTimeout) {
  // The replacement takes the place of the level's routine and does no axis work, so the axes
  // reach level 3 but never finish their start.
  LevelReplacement stuck(Core(), RtLevel::kFeedback);
  CommandRecord start = Operation(-1, 0.01, core_testing::kStartIdentifier);  // 10 cycles
  start.Send();
  ASSERT_EQ(start.Pending(), 1);
  RtAxisHandleSlot* slot = Slot(core_testing::kStartIdentifier);
  ASSERT_NE(slot, nullptr);
  // At 1 ms a cycle 0.01 s is 10 ticks: after 9 the slot is untouched and the poll still reports
  // pending, and the tenth writes -1.
  ticks_.TickN(9);
  EXPECT_NE(slot->firstStatus, -1) << "not in the 9th tick";
  start.Send();
  EXPECT_EQ(start.Pending(), 1);
  ticks_.TickN(1);
  EXPECT_EQ(slot->firstStatus, -1) << "in the 10th";
  EXPECT_GT(stuck.Calls(), 0) << "the axes reached the replaced level";
  // The expired wait marks the slot; the next poll turns that into status 44 and ends the command.
  start.Send();
  EXPECT_EQ(start.Status(), 44);
  EXPECT_EQ(start.Pending(), 0);
  EXPECT_EQ(Config().flags1 & kRtAxesStarted, 0);
  EXPECT_EQ(TakeEvents() & 0x1u, 0u);
}

TEST_F(SystemBringUp, AServoOnThatNeverEndsFailsWith44AndLeavesTheMachineInEmergency) {
  CommandRecord start = Operation(-1, 5.0, core_testing::kStartIdentifier);
  RunToEnd(start, 50);
  ASSERT_EQ(start.Pending(), 0);
  // Put in after the axis start has ended, so just the servo-on is held up.
  LevelReplacement stuck(Core(), RtLevel::kServo);
  // The wait is at least Ts x the largest brake-enable time + 1 s: 1000 cycles here.
  CommandRecord servo = Operation(-2, 0.1);
  servo.Send();
  ASSERT_EQ(servo.Pending(), 1);
  // The requested 0.1 s would have expired after 100 cycles; still pending after 999 shows that
  // the minimum was applied.
  ticks_.TickN(999);
  servo.Send();
  EXPECT_EQ(servo.Pending(), 1) << "0.1 s stretched to 1 s";
  ticks_.TickN(1);
  servo.Send();
  EXPECT_EQ(servo.Status(), 44);
  EXPECT_EQ(servo.Pending(), 0);
  // Unlike a failed axis start, which leaves the started flag clear, a failed servo-on also puts
  // the whole machine into the emergency state.
  EXPECT_EQ(Config().systemState, kRtSystemStateEmergency);
  EXPECT_NE(Config().flags2 & kRtGeneralEmergency, 0);
}

// A timeout of zero takes no wait from the pool, and the start still ends normally through its
// polls.
TEST_F(SystemBringUp, AnOperationWithoutATimeoutRunsNoTimedWait) {
  CommandRecord start = Operation(-1, 0.0, core_testing::kStartIdentifier);
  start.Send();
  ASSERT_EQ(start.Pending(), 1);
  EXPECT_EQ(Config().startWait, nullptr);
  EXPECT_EQ(TimedWaitsFree(), TimedWaitsTotal());
  RunToEnd(start, 50);
  EXPECT_EQ(start.Pending(), 0);
  EXPECT_EQ(start.Status(), 0);
}

// Y in machine group 2, X and Z in group 1.
class GroupedBringUp : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    // The groups are given in the order X, Y, Z.
    DeclareXyz({1, 2, 1});
  }
};

TEST_F(GroupedBringUp, AnEmergencyOfOneMachineGroupStopsOnlyItsAxesAndKeepsTheState) {
  BringUp();
  // The address is handed over with the operation and written by a later tick, so the word must
  // outlive the call.
  int16_t done = 0;
  RtSystemOperation operation;
  operation.doneWord = &done;
  // Group n is bit n - 1, so group 2 is 0x2.
  operation.groupMask = 0x2;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // The stop is called directly, under the core lock, to pass a group mask with it. Status 0
    // means accepted; the axes leave the level in the tick that follows.
    RtEmergencyStop(Core(), operation);
  }
  EXPECT_EQ(operation.status, 0);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kServo, &Y()));
  EXPECT_TRUE(OnLevel(RtLevel::kServo, &X()));
  EXPECT_TRUE(OnLevel(RtLevel::kServo, &Z()));
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  EXPECT_EQ(Config().flags2 & kRtGeneralEmergency, 0);
  // A partial stop is recorded in its own mask, while the system state and the general emergency
  // flag stay as they were.
  EXPECT_EQ(Config().partialEmergencyMask, 0x2u);
  EXPECT_EQ(done, -1);
}

}  // namespace
