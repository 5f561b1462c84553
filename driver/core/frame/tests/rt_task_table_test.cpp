/*
 * Exercises the task table: its layout, and the two queues through which contexts enter and leave
 * a level. Posting writes only to a queue; the change reaches the target level when the queue's
 * own level runs, which the tests trigger by hand through RunQueues in place of a tick. The cases
 * cover duplicates, full levels, a full queue, unknown levels and the ordering of gears.
 */
#include "driver/core/frame/rt_task_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class RtTaskTableTest : public ::testing::Test {
 protected:
  void SetUp() override { RtBuildTaskTable(*state_); }

  // Runs a queue level on its one context, as the tick does.
  void RunLevel(RtLevel level) {
    RtTaskRecord* task = state_->levels[LevelSlot(level)];
    // The routine gets its own record as second argument, and count is read again on each pass, so
    // a routine that changes it affects the loop at once.
    for (int i = 0; i < task->count; ++i) task->routine(task->contexts[i], task);
  }
  // Removals go first, so a context posted for both in one tick ends up live. The other way round,
  // the insertion would be dropped as a duplicate and the removal would then take the context out.
  void RunQueues() {
    RunLevel(RtLevel::kRemoval);
    RunLevel(RtLevel::kInsertion);
  }
  std::vector<void*> Live(RtLevel level) const {
    const RtTaskRecord* task = state_->levels[LevelSlot(level)];
    return std::vector<void*>(task->contexts, task->contexts + task->count);
  }

  std::unique_ptr<RtStateBlock> state_ = std::make_unique<RtStateBlock>();
  // Only the addresses serve as contexts; index 256, for the post that overflows the queue, is the
  // highest in use.
  int contexts_[300] = {};
};

TEST_F(RtTaskTableTest, TableHasTheLevelsInOrderWithTheirCapacities) {
  // The context slots of all levels lie in one run, 1080 pointers in total. Level 4 therefore
  // begins 64 slots after level 3, and a changed capacity shifts each level behind it.
  const int capacities[] = {1, 1, 64, 128, 64, 64, 64, 64, 64, 64, 128, 1, 64, 100, 64, 1, 16, 128};
  for (int level = 1; level <= 18; ++level) {
    const RtTaskRecord* task = state_->levels[level - 1];
    EXPECT_EQ(task->level, level);
    EXPECT_EQ(task->priority, level);
    EXPECT_EQ(task->capacity, capacities[level - 1]);
    EXPECT_EQ(task->count, 0);
    // Level n sits at index n - 1, so index n is already its successor; level 18 ends the chain
    // with null.
    EXPECT_EQ(task->next, level < 18 ? state_->levels[level] : nullptr);
    if (level > 1) {
      EXPECT_EQ(task->contexts, state_->levels[level - 2]->contexts + capacities[level - 2]);
    }
  }
  // The queue pointers stand in their slots although count is still 0, so a post only has to make
  // the level live.
  EXPECT_EQ(state_->levels[0]->contexts[0], &state_->removalQueue);
  EXPECT_EQ(state_->levels[1]->contexts[0], &state_->insertionQueue);
  EXPECT_EQ(state_->insertionQueue.capacity, 256);
  EXPECT_EQ(state_->removalQueue.capacity, 256);
}

TEST_F(RtTaskTableTest, PostingMakesTheQueueLevelLiveAndTakesEffectAtItsRun) {
  RtPostTaskInsert(*state_, RtLevel::kActualPosition, &contexts_[0]);
  EXPECT_EQ(state_->levels[1]->count, 1);
  EXPECT_TRUE(Live(RtLevel::kActualPosition).empty());
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kActualPosition), std::vector<void*>{&contexts_[0]});
  EXPECT_EQ(state_->insertionQueue.count, 0);
}

// Covers both kinds of duplicate: two posts handled in the same run, then one post for a context
// that is already live.
TEST_F(RtTaskTableTest, TwoInsertionsOfOneContextLeaveOneLive) {
  RtPostTaskInsert(*state_, RtLevel::kServo, &contexts_[0]);
  RtPostTaskInsert(*state_, RtLevel::kServo, &contexts_[0]);
  RunQueues();
  RtPostTaskInsert(*state_, RtLevel::kServo, &contexts_[0]);
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kServo), std::vector<void*>{&contexts_[0]});
}

TEST_F(RtTaskTableTest, RemovalKeepsTheOrderOfTheOthers) {
  for (int i = 0; i < 4; ++i) RtPostTaskInsert(*state_, RtLevel::kFeedback, &contexts_[i]);
  RunQueues();
  RtPostTaskRemove(*state_, RtLevel::kFeedback, &contexts_[1]);
  RtPostTaskRemove(*state_, RtLevel::kFeedback, &contexts_[7]);  // not live: ignored
  RtPostTaskRemove(*state_, RtLevel::kHoming, &contexts_[0]);    // level empty: ignored
  RunQueues();
  // The contexts behind the gap move up by one. Filling the gap with the last context would give
  // 0, 3, 2 instead.
  EXPECT_EQ(Live(RtLevel::kFeedback),
            (std::vector<void*>{&contexts_[0], &contexts_[2], &contexts_[3]}));
}

TEST_F(RtTaskTableTest, FullLevelIgnoresFurtherInsertions) {
  // The level holds 16, so contexts 0 to 15 get in and the seventeenth, contexts_[16], is left
  // out.
  for (int i = 0; i < 17; ++i) RtPostTaskInsert(*state_, RtLevel::kHoldRequest, &contexts_[i]);
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kHoldRequest).size(), 16u);
  EXPECT_EQ(Live(RtLevel::kHoldRequest).back(), &contexts_[15]);
}

TEST_F(RtTaskTableTest, The257thPostBeforeATickIsDropped) {
  // Two levels of 128 take exactly the 256 posts the queue holds, so neither overflows, and the
  // missing 257th can only be due to the queue.
  for (int i = 0; i < 128; ++i) RtPostTaskInsert(*state_, RtLevel::kInterpolation, &contexts_[i]);
  for (int i = 128; i < 256; ++i) RtPostTaskInsert(*state_, RtLevel::kCompletion, &contexts_[i]);
  RtPostTaskInsert(*state_, RtLevel::kTimedWait, &contexts_[256]);
  EXPECT_EQ(state_->insertionQueue.count, 256);
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kInterpolation).size(), 128u);
  EXPECT_EQ(Live(RtLevel::kCompletion).size(), 128u);
  EXPECT_TRUE(Live(RtLevel::kTimedWait).empty());
  // The queue is free again after the run.
  RtPostTaskInsert(*state_, RtLevel::kTimedWait, &contexts_[256]);
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kTimedWait), std::vector<void*>{&contexts_[256]});
}

TEST_F(RtTaskTableTest, PostsToLevelsThatDoNotExistAreDropped) {
  // 0 and 19 are the direct neighbours of the valid range 1 to 18.
  RtPostTaskInsert(*state_, static_cast<RtLevel>(0), &contexts_[0]);
  RtPostTaskInsert(*state_, static_cast<RtLevel>(19), &contexts_[0]);
  RtPostTaskInsert(*state_, static_cast<RtLevel>(0xFFFF), &contexts_[0]);
  EXPECT_EQ(state_->insertionQueue.count, 0);
  RtPostTaskInsert(*state_, RtLevel::kInsertion, &contexts_[0]);  // a queue level keeps its queue
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kInsertion), std::vector<void*>{&state_->insertionQueue});
}

TEST_F(RtTaskTableTest, GearThatDrivesAMasterRunsFirst) {
  RtAxis axes[8] = {};
  RtGearRecord a{}, b{}, c{};
  a.masterAxis = &axes[5];
  a.slaveAxis = &axes[1];
  b.masterAxis = &axes[2];
  b.slaveAxis = &axes[5];  // B produces A's master
  c.masterAxis = &axes[6];
  c.slaveAxis = &axes[7];
  RtPostTaskInsert(*state_, RtLevel::kGear, &c);
  RtPostTaskInsert(*state_, RtLevel::kGear, &a);
  RtPostTaskInsert(*state_, RtLevel::kGear, &b);
  // C and A are appended in turn. B is posted last but drives axis 5, which A follows, so it goes
  // in front of A; C has no tie to either and keeps its place.
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kGear), (std::vector<void*>{&c, &b, &a}));
}

// Each gear drives the other's master, so no order satisfies both. The test asks only that the run
// ends with both live and leaves their order open.
TEST_F(RtTaskTableTest, GearCycleStillEnds) {
  RtAxis axes[2] = {};
  RtGearRecord a{}, b{};
  a.masterAxis = &axes[0];
  a.slaveAxis = &axes[1];
  b.masterAxis = &axes[1];
  b.slaveAxis = &axes[0];
  RtPostTaskInsert(*state_, RtLevel::kGear, &a);
  RtPostTaskInsert(*state_, RtLevel::kGear, &b);
  RunQueues();
  EXPECT_EQ(Live(RtLevel::kGear).size(), 2u);
}

}  // namespace
