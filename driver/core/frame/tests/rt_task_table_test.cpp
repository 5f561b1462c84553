#include "driver/core/frame/rt_task_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class RtTaskTableTest : public ::testing::Test {
 protected:
  void SetUp() override { RtBuildTaskTable(*state_); }

  // Runs a queue level on its one context, as the tick does.
  void RunLevel(int level) {
    RtTaskRecord* task = state_->levels[level - 1];
    for (int i = 0; i < task->count; ++i) task->routine(task->contexts[i], task);
  }
  void RunQueues() {
    RunLevel(1);
    RunLevel(2);
  }
  std::vector<void*> Live(int level) const {
    const RtTaskRecord* task = state_->levels[level - 1];
    return std::vector<void*>(task->contexts, task->contexts + task->count);
  }

  std::unique_ptr<RtStateBlock> state_ = std::make_unique<RtStateBlock>();
  int contexts_[300] = {};
};

TEST_F(RtTaskTableTest, TableHasTheLevelsInOrderWithTheirCapacities) {
  const int capacities[] = {1, 1, 64, 128, 64, 64, 64, 64, 64, 64, 128, 1, 64, 100, 64, 1, 16, 128};
  for (int level = 1; level <= 18; ++level) {
    const RtTaskRecord* task = state_->levels[level - 1];
    EXPECT_EQ(task->level, level);
    EXPECT_EQ(task->priority, level);
    EXPECT_EQ(task->capacity, capacities[level - 1]);
    EXPECT_EQ(task->count, 0);
    EXPECT_EQ(task->next, level < 18 ? state_->levels[level] : nullptr);
    if (level > 1) {
      EXPECT_EQ(task->contexts, state_->levels[level - 2]->contexts + capacities[level - 2]);
    }
  }
  EXPECT_EQ(state_->levels[0]->contexts[0], &state_->removalQueue);
  EXPECT_EQ(state_->levels[1]->contexts[0], &state_->insertionQueue);
  EXPECT_EQ(state_->insertionQueue.capacity, 256);
  EXPECT_EQ(state_->removalQueue.capacity, 256);
}

TEST_F(RtTaskTableTest, PostingMakesTheQueueLevelLiveAndTakesEffectAtItsRun) {
  RtPostTaskInsert(*state_, 5, &contexts_[0]);
  EXPECT_EQ(state_->levels[1]->count, 1);
  EXPECT_TRUE(Live(5).empty());
  RunQueues();
  EXPECT_EQ(Live(5), std::vector<void*>{&contexts_[0]});
  EXPECT_EQ(state_->insertionQueue.count, 0);
}

TEST_F(RtTaskTableTest, TwoInsertionsOfOneContextLeaveOneLive) {
  RtPostTaskInsert(*state_, 9, &contexts_[0]);
  RtPostTaskInsert(*state_, 9, &contexts_[0]);
  RunQueues();
  RtPostTaskInsert(*state_, 9, &contexts_[0]);
  RunQueues();
  EXPECT_EQ(Live(9), std::vector<void*>{&contexts_[0]});
}

TEST_F(RtTaskTableTest, RemovalKeepsTheOrderOfTheOthers) {
  for (int i = 0; i < 4; ++i) RtPostTaskInsert(*state_, 3, &contexts_[i]);
  RunQueues();
  RtPostTaskRemove(*state_, 3, &contexts_[1]);
  RtPostTaskRemove(*state_, 3, &contexts_[7]);  // not live: ignored
  RtPostTaskRemove(*state_, 6, &contexts_[0]);  // level empty: ignored
  RunQueues();
  EXPECT_EQ(Live(3), (std::vector<void*>{&contexts_[0], &contexts_[2], &contexts_[3]}));
}

TEST_F(RtTaskTableTest, FullLevelIgnoresFurtherInsertions) {
  for (int i = 0; i < 17; ++i) RtPostTaskInsert(*state_, 17, &contexts_[i]);
  RunQueues();
  EXPECT_EQ(Live(17).size(), 16u);
  EXPECT_EQ(Live(17).back(), &contexts_[15]);
}

TEST_F(RtTaskTableTest, The257thPostBeforeATickIsDropped) {
  for (int i = 0; i < 128; ++i) RtPostTaskInsert(*state_, 11, &contexts_[i]);
  for (int i = 128; i < 256; ++i) RtPostTaskInsert(*state_, 18, &contexts_[i]);
  RtPostTaskInsert(*state_, 14, &contexts_[256]);
  EXPECT_EQ(state_->insertionQueue.count, 256);
  RunQueues();
  EXPECT_EQ(Live(11).size(), 128u);
  EXPECT_EQ(Live(18).size(), 128u);
  EXPECT_TRUE(Live(14).empty());
  // The queue is free again after the run.
  RtPostTaskInsert(*state_, 14, &contexts_[256]);
  RunQueues();
  EXPECT_EQ(Live(14), std::vector<void*>{&contexts_[256]});
}

TEST_F(RtTaskTableTest, PostsToLevelsThatDoNotExistAreDropped) {
  RtPostTaskInsert(*state_, 0, &contexts_[0]);
  RtPostTaskInsert(*state_, 19, &contexts_[0]);
  RtPostTaskInsert(*state_, 0xFFFF, &contexts_[0]);
  EXPECT_EQ(state_->insertionQueue.count, 0);
  RtPostTaskInsert(*state_, 2, &contexts_[0]);  // a queue level keeps its queue
  RunQueues();
  EXPECT_EQ(Live(2), std::vector<void*>{&state_->insertionQueue});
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
  RtPostTaskInsert(*state_, 7, &c);
  RtPostTaskInsert(*state_, 7, &a);
  RtPostTaskInsert(*state_, 7, &b);
  RunQueues();
  EXPECT_EQ(Live(7), (std::vector<void*>{&c, &b, &a}));
}

TEST_F(RtTaskTableTest, GearCycleStillEnds) {
  RtAxis axes[2] = {};
  RtGearRecord a{}, b{};
  a.masterAxis = &axes[0];
  a.slaveAxis = &axes[1];
  b.masterAxis = &axes[1];
  b.slaveAxis = &axes[0];
  RtPostTaskInsert(*state_, 7, &a);
  RtPostTaskInsert(*state_, 7, &b);
  RunQueues();
  EXPECT_EQ(Live(7).size(), 2u);
}

}  // namespace
