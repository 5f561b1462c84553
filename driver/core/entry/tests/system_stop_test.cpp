// The stop (-7) on a machine brought up through -1 and -2: level 12 waits for the machine
// to be at rest, resets it and ends through level 18 with end code 6.
#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/context_fixtures.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using core_testing::ContextFixtures;
using core_testing::ContextKeeper;
using core_testing::SystemCoreTest;

constexpr int16_t kHandleIdentifier = 5;
constexpr int16_t kStopIdentifier = core_testing::kOperationIdentifier;

// Each test here starts with X, Y and Z declared and then the machine brought up. Handles are not
// part of the set-up: a test that needs one opens it, because the stop under test releases them.
class SystemStop : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
  }
  // The ASSERT leaves this helper and not the calling test, so a caller that goes on to use the
  // handle looks its slot up again and checks it.
  void OpenHandle(int16_t identifier) {
    CommandRecord define(1, identifier, 94);
    define.Set<int16_t>(60, -1);
    define.Send();
    ASSERT_EQ(define.Status(), 0);
  }
  // A slot whose identifier is 0 counts as free, so the sum is the number of handles still open to
  // the commands.
  int SlotsTaken() {
    int taken = 0;
    for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) taken += slot.identifier != 0;
    return taken;
  }
};

// Sets values that differ from what a reset leaves, holds the stop back for three ticks with a
// context on the wait level, and then checks each value once the stop has ended in the fourth.
TEST_F(SystemStop, AStopWaitsForTheWaitLevelThenResetsTheMachine) {
  ContextFixtures fixtures(Core());
  OpenHandle(kHandleIdentifier);
  OpenHandle(kRtPersistentIdentifier);
  RtAxisHandleSlot* slot = Slot(kHandleIdentifier);
  ASSERT_NE(slot, nullptr);
  RtMotionHandle* handle = RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  ASSERT_NE(handle, nullptr);
  // Read before the block is taken, so finding the same number after the stop proves that the
  // block came back.
  const uint16_t freeBlocks = fixtures.FreeBlocks();
  ASSERT_NE(fixtures.Block(*handle), nullptr);
  // What the stop puts back: the limits in use and the feed factor.
  X().limits[0] = X().configuredLimits[0] / 2;
  X().handleSpeedFactor = 0.5f;
  // These three are given nonzero values so that their zeros after the stop come from the reset
  // and not from the set-up.
  X().inWindow = 1;
  X().returnValid = 1;
  X().offsetStep = 250.0;
  // Y takes its position from the mark, which it has found: valid at the reset.
  constexpr uint16_t kWantsMark = 1u << 3, kValid = 1u << 4, kMarkFound = 1u << 5;
  // Sets bits 3 and 5 (0x28) and clears bit 4 (0x10), so a valid flag seen later was set by the
  // stop. The cast is needed because the operators widen the 16-bit flags to int.
  Y().startFlags = static_cast<uint16_t>((Y().startFlags | kWantsMark | kMarkFound) & ~kValid);
  // The counterpart of Y: Z wants its mark as well but has not found it, so the reset must leave
  // bit 4 clear.
  Z().startFlags = static_cast<uint16_t>((Z().startFlags | kWantsMark) & ~(kValid | kMarkFound));

  // Stays on its level for three ticks: still there after the first two, gone in the third.
  ContextKeeper wait(Core(), RtLevel::kHoldRequest, 3);
  CommandRecord stop = Operation(-7, 10.0, kStopIdentifier);
  stop.Send();
  ASSERT_EQ(stop.Status(), 0);
  ASSERT_EQ(stop.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateStopping);
  EXPECT_NE(SystemStatus() & kRtStatusStopping, 0);
  ticks_.TickN(2);
  // Sending the same record again polls the running stop and brings its pending state up to date;
  // it does not wait for the end.
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1) << "level 17 still has its context";
  EXPECT_TRUE(OnLevel(RtLevel::kStop, Core().timing));
  ticks_.TickN(1);  // the kept context leaves in this tick
  EXPECT_FALSE(wait.Live());
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1) << "the stop ends in the tick after the level empties";
  ticks_.TickN(1);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_FALSE(OnLevel(RtLevel::kStop, Core().timing));
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  EXPECT_EQ(TakeEvents() & 0x2000u, 0x2000u);
  EXPECT_EQ(SystemStatus() & kRtStatusStopping, 0);
  EXPECT_EQ(fixtures.FreeBlocks(), freeBlocks) << "the handle's block was freed";
  // Handles and slots part here: both motion handles are released, the persistent one's too, while
  // its slot stays.
  EXPECT_EQ(Core().motionHandleUseMask, 0u) << "every handle was released";
  EXPECT_EQ(SlotsTaken(), 1) << "only the persistent slot is left";
  EXPECT_NE(Slot(kRtPersistentIdentifier), nullptr);
  EXPECT_EQ(X().limits[0], X().configuredLimits[0]);
  EXPECT_FLOAT_EQ(X().handleSpeedFactor, 1.0f);
  EXPECT_EQ(X().inWindow, 0);
  EXPECT_EQ(X().returnValid, 0);
  EXPECT_EQ(X().offsetStep, 0.0);
  EXPECT_NE(Y().startFlags & kValid, 0);
  EXPECT_NE(Y().groupFlags & 0x1, 0) << "with a reset request";
  EXPECT_EQ(Z().startFlags & kValid, 0) << "no mark yet";
}

// The whole machine's reset frees every queue, which is the end a pending end of handle waits
// for: its word is answered, and its wait cancelled before the stop frees the slot it would
// fail when its time ran out.
TEST_F(SystemStop, TheResetAnswersAPendingEndOfHandleAndCancelsItsWait) {
  ContextFixtures fixtures(Core());
  OpenHandle(kHandleIdentifier);
  RtAxisHandleSlot* slot = Slot(kHandleIdentifier);
  ASSERT_NE(slot, nullptr);
  RtMotionHandle* handle = RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(fixtures.Block(*handle), nullptr);
  int16_t endWord = 0, failedWord = 0;
  {
    // The word and the wait are set within one hold of the lock, so code that takes it cannot find
    // the one without the other.
    wdm::SpinLockGuard lock(CoreRequestLock);
    handle->endWord = &endWord;
    ASSERT_EQ(RtStartTimedWait(Core(), 0.05, &failedWord, &handle->endWait), 0);
  }
  // Read with the wait already taken, hence the one more that is expected at the end, when the
  // cancelled wait's context is back.
  const uint16_t freeWaits = fixtures.FreeTimedWaits();
  CommandRecord stop = Operation(-7, 0.0, kStopIdentifier);
  RunToEnd(stop, 10);
  ASSERT_EQ(stop.Pending(), 0);
  ASSERT_EQ(stop.Status(), 0);
  EXPECT_EQ(Core().motionHandleUseMask, 0u);
  EXPECT_EQ(endWord, -1);
  // A wait of 0.05 runs for 50 cycles. Had it survived the stop, it would have expired by now and
  // written -1 to failedWord.
  ticks_.TickN(60);  // past the wait's 50 cycles
  EXPECT_EQ(failedWord, 0) << "the cancelled wait fails nothing";
  EXPECT_EQ(fixtures.FreeTimedWaits(), freeWaits + 1);
}

TEST_F(SystemStop, AStopAfterAnEmergencyBringsTheStateBackTo3) {
  CommandRecord emergency = Operation(-3, 10.0);
  RunToEnd(emergency, 10);
  ASSERT_EQ(Config().systemState, kRtSystemStateEmergency);
  CommandRecord stop = Operation(-7, 10.0, kStopIdentifier);
  // Sent without a tick, so the state is seen while the stop is under way. From the running state
  // the same command would show the stopping state here.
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
  block->flags[0] |= kRtBlock1StartSync;  // waits for its start partners
  // The move stays for six ticks, longer than the five ticked below. The motion level is therefore
  // still occupied when the quiet hold ends, and the stop has to be pending.
  ContextKeeper move(Core(), RtLevel::kInterpolation, 6, block);

  CommandRecord stop = Operation(-7, 10.0, kStopIdentifier);
  stop.Send();
  ASSERT_EQ(stop.Pending(), 1);
  // Compared with the whole mask, since both bits, 0x100 and 0x20, must be set; a test for nonzero
  // would pass with one of them.
  EXPECT_EQ(Config().flags1 & 0x120, 0x120) << "a quiet hold runs first";
  // With no word to signal, the hold's end cannot be taken for the answer to a command.
  EXPECT_EQ(Config().holdStatusWord, nullptr);
  ticks_.TickN(1);
  EXPECT_EQ(block->flags[0] & kRtBlock1StartSync, 0) << "the stop lets the waiting block start";
  ticks_.TickN(4);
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
    // The numbers are the groups of X, Y and Z in that order. Group 2 is bit 1 of a group mask, so
    // the tests below stop Y with 0x2.
    DeclareXyz({1, 2, 1});
    BringUp();
  }
};

TEST_F(GroupedStop, AStopOfOneMachineGroupResetsOnlyItsAxesAndEmptiesNoLevel) {
  for (RtAxis* axis : {&X(), &Y(), &Z()}) axis->handleSpeedFactor = 0.5f;
  // Kept for 100 ticks, far more than the five at most that follow, so it does not run out by
  // itself during the test.
  ContextKeeper other(Core(), RtLevel::kTrace, 100);
  int16_t done = 0;
  RtSystemOperation operation;
  operation.doneWord = &done;
  operation.groupMask = 0x2;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // Called directly and under the request lock, because the operation carries a group mask. Its
    // done word is written in a later tick, so the variable has to outlive the loop below.
    RtStop(Core(), operation);
  }
  EXPECT_EQ(operation.status, 0);
  // Ends as soon as the word is written; the bound of five turns a stop that never ends into a
  // failed check instead of an endless loop.
  for (int i = 0; i < 5 && done != -1; ++i) ticks_.TickN(1);
  EXPECT_EQ(done, -1);
  EXPECT_FLOAT_EQ(Y().handleSpeedFactor, 1.0f);
  EXPECT_FLOAT_EQ(X().handleSpeedFactor, 0.5f);
  EXPECT_FLOAT_EQ(Z().handleSpeedFactor, 0.5f);
  EXPECT_TRUE(other.Live()) << "a partial stop empties no level";
}

// A handle waiting for its queue to drain (end of handle: its word and wait behind the option
// mark) is answered by a stop of its axis's group: the stop takes the handle's end over, and
// a cleared word would never be signalled. A handle of another group keeps both.
TEST_F(GroupedStop, AStopOfOneGroupAnswersItsHandlesPendingEndAndCancelsTheWait) {
  ContextFixtures fixtures(Core());
  // The core keeps the addresses of both words, so these objects must live until the last tick.
  // Initialising with an axis alone leaves the other members at their defaults.
  struct Waiting {
    RtAxis* axis;
    RtMotionHandle* handle = nullptr;
    RtMotionBlock* block = nullptr;
    int16_t endWord = 0;
    int16_t failedWord = 0;
  } stopped{&Y()}, kept{&X()};
  for (Waiting* w : {&stopped, &kept}) {
    w->handle = fixtures.Handle();
    ASSERT_NE(w->handle, nullptr);
    w->block = fixtures.Block(*w->handle);
    ASSERT_NE(w->block, nullptr);
    // The limit and the value in use differ, so a stop that brakes the block at its limit shows as
    // 7 in place of 1.
    w->block->decelerationLimit = 7.0f;
    w->block->effectiveDeceleration = 1.0f;
    // Handle and block were made without naming an axis; this pointer ties them to the axis and so
    // to its machine group.
    w->axis->interpolationBlock = w->block;
    wdm::SpinLockGuard lock(CoreRequestLock);
    w->handle->optionFlags |= kRtBlendingOff5;
    w->handle->endWord = &w->endWord;
    ASSERT_EQ(RtStartTimedWait(Core(), 0.05, &w->failedWord, &w->handle->endWait), 0);
  }
  const uint16_t freeWaits = fixtures.FreeTimedWaits();
  int16_t done = 0;
  RtSystemOperation operation;
  operation.doneWord = &done;
  operation.groupMask = 0x2;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtStop(Core(), operation);
  }
  ASSERT_EQ(operation.status, 0);
  // Checked before any tick: the stop answers the handle and cancels its wait within the call,
  // while its own done word follows later.
  EXPECT_EQ(stopped.endWord, -1) << "the end of handle is answered";
  EXPECT_EQ(stopped.handle->endWord, nullptr);
  EXPECT_EQ(stopped.handle->endWait, nullptr);
  EXPECT_EQ(stopped.handle->optionFlags & kRtBlendingOff5, 0);
  EXPECT_FLOAT_EQ(stopped.block->effectiveDeceleration, 7.0f);

  EXPECT_EQ(kept.endWord, 0);
  EXPECT_EQ(kept.handle->endWord, &kept.endWord);
  EXPECT_NE(kept.handle->endWait, nullptr);
  EXPECT_NE(kept.handle->optionFlags & kRtBlendingOff5, 0);
  EXPECT_FLOAT_EQ(kept.block->effectiveDeceleration, 1.0f);

  ticks_.TickN(60);  // past both waits' 50 cycles
  EXPECT_EQ(done, -1);
  EXPECT_EQ(stopped.failedWord, 0) << "the cancelled wait fails nothing";
  EXPECT_EQ(kept.failedWord, -1) << "the other handle's wait ran on";
  // Both waits were already taken when the count was read. One context came back by the cancel,
  // the other when its wait ran out.
  EXPECT_EQ(fixtures.FreeTimedWaits(), freeWaits + 2) << "both contexts went back";
  // The blocks were lent for this test, so the axes let go of them before it ends.
  for (Waiting* w : {&stopped, &kept}) w->axis->interpolationBlock = nullptr;
}

}  // namespace
