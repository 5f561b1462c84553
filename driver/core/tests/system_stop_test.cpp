// The stop (-7) on a machine brought up through -1 and -2: level 12 waits for the machine
// to be at rest, resets it and ends through level 18 with end code 6.
#include <gtest/gtest.h>

#include "driver/core/rt_axis_handles.h"
#include "driver/core/rt_motion_handles.h"
#include "driver/core/rt_system_commands.h"
#include "driver/core/tests/fakes/context_fixtures.h"
#include "driver/core/tests/fakes/level_probes.h"
#include "driver/core/tests/fakes/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using core_testing::ContextFixtures;
using core_testing::ContextKeeper;
using core_testing::SystemCoreTest;

constexpr int16_t kHandleIdentifier = 5;
constexpr int16_t kStopIdentifier = core_testing::kOperationIdentifier;
constexpr int kStopLevelNumber = 12;

class SystemStop : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
  }
  // Opens a motion handle by sending a define command. An ASSERT that fails in here leaves this
  // helper and not the test, which is why the first test checks the slot for null afterwards.
  void OpenHandle(int16_t identifier) {
    CommandRecord define(1, identifier, 94);
    define.Set<int16_t>(60, -1);
    define.Send();
    ASSERT_EQ(define.Status(), 0);
  }
  int SlotsTaken() {
    int taken = 0;
    // An identifier of 0 marks a free slot, so the comparison adds 1 for a taken slot and 0 for a
    // free one.
    for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) taken += slot.identifier != 0;
    return taken;
  }
};

TEST_F(SystemStop, AStopWaitsForTheWaitLevelThenResetsTheMachine) {
  ContextFixtures fixtures(Core());
  OpenHandle(kHandleIdentifier);
  OpenHandle(kRtPersistentIdentifier);
  RtAxisHandleSlot* slot = Slot(kHandleIdentifier);
  ASSERT_NE(slot, nullptr);
  RtMotionHandle* handle = RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  ASSERT_NE(handle, nullptr);
  // The count is read before the handle is given its block below, so finding the same number at
  // the end shows that the block came back.
  const uint16_t freeBlocks = fixtures.FreeBlocks();
  ASSERT_NE(fixtures.Block(*handle), nullptr);
  // What the stop puts back: the limits in use and the feed factor.
  X().limits[0] = X().configuredLimits[0] / 2;
  X().handleSpeedFactor = 0.5f;

  // Occupies level 17 for three ticks, which keeps the stop waiting: it is still there after
  // TickN(2) and leaves in the third tick.
  ContextKeeper wait(Core(), 17, 3);
  CommandRecord stop = Operation(-7, 10.0, kStopIdentifier);
  stop.Send();
  ASSERT_EQ(stop.Status(), 0);
  ASSERT_EQ(stop.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateStopping);
  EXPECT_NE(SystemStatus() & kRtStatusStopping, 0);
  ticks_.TickN(2);
  // The same record is sent again to bring its pending and status words up to date; this does not
  // start a second stop.
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1) << "level 17 still has its context";
  EXPECT_TRUE(OnLevel(kStopLevelNumber, Core().timing));
  ticks_.TickN(1);  // the kept context leaves in this tick
  EXPECT_FALSE(wait.Live());
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1) << "the stop ends in the tick after the level empties";
  // This is the fourth tick: three for the kept context to leave, and one more for level 12 to see
  // the level empty and finish.
  ticks_.TickN(1);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_FALSE(OnLevel(kStopLevelNumber, Core().timing));
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  EXPECT_EQ(TakeEvents() & 0x2000u, 0x2000u);
  EXPECT_EQ(SystemStatus() & kRtStatusStopping, 0);
  EXPECT_EQ(fixtures.FreeBlocks(), freeBlocks) << "the handle's block was freed";
  EXPECT_EQ(Core().motionHandleUseMask, 0u) << "every handle was released";
  // Two handles were opened. Both lose their motion handle, as the zero use mask shows, but the
  // persistent identifier keeps its slot, so the count goes from 2 to 1.
  EXPECT_EQ(SlotsTaken(), 1) << "only the persistent slot is left";
  EXPECT_NE(Slot(kRtPersistentIdentifier), nullptr);
  EXPECT_EQ(X().limits[0], X().configuredLimits[0]);
  EXPECT_FLOAT_EQ(X().handleSpeedFactor, 1.0f);
}

// Unlike a stop from the running state, this one does not show the stopping state on its way; the
// emergency state stays until the stop's end replaces it.
TEST_F(SystemStop, AStopAfterAnEmergencyBringsTheStateBackTo3) {
  CommandRecord emergency = Operation(-3, 10.0);
  RunToEnd(emergency, 10);
  ASSERT_EQ(Config().systemState, kRtSystemStateEmergency);
  CommandRecord stop = Operation(-7, 10.0, kStopIdentifier);
  stop.Send();
  EXPECT_EQ(Config().systemState, kRtSystemStateEmergency) << "the stop keeps 8 while it runs";
  RunToEnd(stop, 10);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
}

TEST_F(SystemStop, WithAMoveOnTheMotionLevelTheStopFirstRunsAQuietHoldThatDoesNotEndIt) {
  OpenHandle(kHandleIdentifier);
  ContextFixtures fixtures(Core());
  RtAxisHandleSlot* slot = Slot(kHandleIdentifier);
  RtMotionHandle* handle = RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  ASSERT_NE(handle, nullptr);
  RtMotionBlock* block = fixtures.Block(*handle);
  ASSERT_NE(block, nullptr);
  // Stands in for a move: the handle's own block is kept on level 11 for 6 ticks, so the stop
  // finds motion to hold first.
  ContextKeeper move(Core(), 11, 6, block);

  CommandRecord stop = Operation(-7, 10.0, kStopIdentifier);
  stop.Send();
  ASSERT_EQ(stop.Pending(), 1);
  // Both bits, 0x100 and 0x20, must be set; comparing with the full mask rejects a value that has
  // just one of them.
  EXPECT_EQ(Config().flags1 & 0x120, 0x120) << "a quiet hold runs first";
  // With no status word attached, the end of the hold has no command to report to, so the stop's
  // record stays pending.
  EXPECT_EQ(Config().holdStatusWord, nullptr);
  ticks_.TickN(5);
  EXPECT_EQ(Config().heldAxesMask, 0u) << "the quiet hold has ended";
  EXPECT_EQ(TakeEvents() & 0x1000u, 0u) << "without the hold's event";
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1) << "the hold's end is not the stop's";
  RunToEnd(stop, 10);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
}

// Y in machine group 2, X and Z in group 1.
class GroupedStop : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz({1, 2, 1});
    BringUp();
  }
};

TEST_F(GroupedStop, AStopOfOneMachineGroupResetsOnlyItsAxesAndEmptiesNoLevel) {
  for (RtAxis* axis : {&X(), &Y(), &Z()}) axis->handleSpeedFactor = 0.5f;
  // A count of 100 far outlasts the five ticks below, so if this context were gone at the end, the
  // stop would have removed it.
  ContextKeeper other(Core(), 16, 100);
  int16_t done = 0;
  RtSystemOperation operation;
  operation.doneWord = &done;
  // Group n is bit n-1 of the mask: 0x2 is bit 1, group 2, which holds Y alone.
  operation.groupMask = 0x2;
  {
    // RtStop is called directly here, not through a command record, so the test takes the core
    // lock itself and lets it go before ticking.
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtStop(Core(), operation);
  }
  EXPECT_EQ(operation.status, 0);
  // The stop writes -1 to the done word when it ends; the loop leaves at that point or gives up
  // after five ticks.
  for (int i = 0; i < 5 && done != -1; ++i) ticks_.TickN(1);
  EXPECT_EQ(done, -1);
  EXPECT_FLOAT_EQ(Y().handleSpeedFactor, 1.0f);
  EXPECT_FLOAT_EQ(X().handleSpeedFactor, 0.5f);
  EXPECT_FLOAT_EQ(Z().handleSpeedFactor, 0.5f);
  EXPECT_TRUE(other.Live()) << "a partial stop empties no level";
}

}  // namespace
