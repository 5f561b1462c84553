/*
 * Checks how RtSetupTasks turns a dirty state block into a started core. The fixture supplies a
 * clock that moves only when told to and a kernel built on it, and each test picks its path
 * through tscTicksPerSecond alone: a non-zero rate is kept, zero leads to a measurement. The
 * outcome is read back from the state block, the config record and the processor's interrupt flag.
 */
#include "driver/core/frame/rt_setup_tasks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/core_services.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/wdm/locks.h"

namespace {

class RtSetupTasksTest : public ::testing::Test {
 protected:
  RtSetupTasksTest() : kernel_(wdm::KernelOptions{&clock_}) {
    std::memset(state_.get(), 0xA5, sizeof *state_);  // what an earlier core left behind
    EnableInterrupts();  // the core's pool calls of an earlier test may have left them off
  }
  ~RtSetupTasksTest() override { EnableInterrupts(); }
  // Stays declared ahead of kernel_: members are built in this order, and the kernel is handed the
  // clock's address.
  wdm::ManualKernelClock clock_;
  wdm::Kernel kernel_;
  std::unique_ptr<RtStateBlock> state_ = std::make_unique<RtStateBlock>();
  RtConfigRecord config_{};
};

TEST_F(RtSetupTasksTest, StartsTheCoreWithAClearStateAndTheGivenRate) {
  state_->tscTicksPerSecond = 2'400'000'000;
  bool waited = false;
  RtSetupTasks(*state_, config_, [&] { waited = true; });
  EXPECT_FALSE(waited);
  EXPECT_EQ(state_->tscTicksPerSecond, 2'400'000'000u);
  EXPECT_EQ(state_->flags, kRtRun | kRtTscConfirmed);
  // 0x3FFFF is eighteen one bits, one for each level of the task table.
  EXPECT_EQ(state_->enabledLevelMask, 0x3FFFFu);
  EXPECT_EQ(state_->overrunCount, 0u);
  EXPECT_EQ(state_->cycleCount, 0u);
  EXPECT_EQ(state_->lateness, 0);
  EXPECT_EQ(state_->expectedInterval, 0u);
  EXPECT_EQ(state_->insertionQueue.count, 0);
  EXPECT_EQ(state_->levels[LevelSlot(RtLevel::kCompletion)]->count, 0);
  EXPECT_EQ(state_->levels[LevelSlot(RtLevel::kInsertion)]->contexts[0], &state_->insertionQueue);
  EXPECT_EQ(config_.motionEventFlag, GetMotionSignalFlag());
  EXPECT_EQ(config_.tickSourceFlags, GetTickSourceFlags());
  EXPECT_EQ(config_.coreMemoryRequest, GetCoreMemoryRequest());
  EXPECT_FALSE(wdm::ProcessorInterruptsDisabled());
}

TEST_F(RtSetupTasksTest, MeasuresWhenNoRateWasGiven) {
  // Zero means no rate was given, so the wait callback must run; its 2 ms at 1.8 GHz are 3,600,000
  // ticks. A measured rate leaves kRtTscConfirmed clear.
  state_->tscTicksPerSecond = 0;
  clock_.SetTscRate(1'800'000'000);
  RtSetupTasks(*state_, config_, [&] { clock_.AdvanceMs(2); });
  EXPECT_EQ(state_->tscTicksPerSecond, 1'800'000'000u);
  EXPECT_EQ(state_->flags, kRtRun);
}

TEST_F(RtSetupTasksTest, KeepsInterruptsDisabledForACallerThatHadThemOff) {
  state_->tscTicksPerSecond = 1'000'000'000;
  DisableInterrupts();
  RtSetupTasks(*state_, config_);
  EXPECT_TRUE(wdm::ProcessorInterruptsDisabled());
  EnableInterrupts();
}

}  // namespace
