// Cycle start (-5) through the real motion intake: after a hold, the return move becomes one
// block on a handle of its own at 25 % overrides, planned, started and posted to level 11,
// and -5 stays pending until that block ends. A return move the motion command refuses
// leaves the machine held.
#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {
namespace {

constexpr int16_t kHandleIdentifier = 5;
constexpr int16_t kHoldIdentifier = -129;
constexpr int16_t kReturnIdentifier = -131;
constexpr uint16_t kFirstPlanned = 1u << 14;
constexpr uint16_t kFirstStarted = 1u << 15;
constexpr uint16_t kFourthDirectEntry = 1u << 14;
constexpr int64_t kHeldAt = 2'000'000;  // X is held 2 units out

class MotionCycleStart : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
    CommandRecord define(1, kHandleIdentifier, 94);
    define.Set<int16_t>(60, -1);
    define.Send();
    ASSERT_EQ(define.Status(), 0);
    openHandles_ = Core().motionHandleUseMask;
  }
  // Holds the machine with X commanded at kHeldAt; X is then put back at 0, so that the
  // return move has a way to go.
  void Hold() {
    X().commandedPosition = kHeldAt;
    CommandRecord hold = Operation(-4, 5.0, kHoldIdentifier);
    RunToEnd(hold, 50);
    ASSERT_EQ(hold.Pending(), 0);
    ASSERT_EQ(hold.Status(), 0);
    ASSERT_EQ(X().returnPosition, kHeldAt);
    wdm::SpinLockGuard lock(CoreRequestLock);
    X().commandedPosition = 0;
  }
  RtMotionHandle* ReturnHandle() {
    for (uint32_t i = 0; i < Core().counts.motionHandles && i < 64; ++i) {
      if ((Core().motionHandleUseMask & ~openHandles_ & (uint64_t{1} << i)) != 0) {
        return &Core().motionHandles[i];
      }
    }
    return nullptr;
  }
  uint64_t openHandles_ = 0;
};

TEST_F(MotionCycleStart, TheReturnMoveIsOneStartedBlockOnAHandleOfItsOwn) {
  Hold();
  CommandRecord cycleStart = Operation(-5, 5.0, kReturnIdentifier);
  cycleStart.Send();
  ASSERT_EQ(cycleStart.Status(), 0) << "(runs through targets, geometry, planner)";
  EXPECT_EQ(cycleStart.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateReturning);

  RtMotionHandle* handle = ReturnHandle();
  ASSERT_NE(handle, nullptr) << "a new handle";
  EXPECT_FLOAT_EQ(handle->speedOverride, 0.25f);
  EXPECT_FLOAT_EQ(handle->accelerationOverride, 0.25f);
  EXPECT_FLOAT_EQ(handle->decelerationOverride, 0.25f);
  RtMotionBlock* block = handle->firstBlock;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block, handle->lastBlock) << "one block";
  EXPECT_EQ(handle->queuedBlocks, 1);
  EXPECT_EQ(block->flags[0] & (kFirstPlanned | kFirstStarted), kFirstPlanned | kFirstStarted);
  EXPECT_NE(block->flags[3] & kFourthDirectEntry, 0u);
  EXPECT_EQ(block->flags[1] & 1u, 0u) << "physical axes: not an interpolated virtual move";
  ASSERT_NE(block->statusWord, nullptr);

  RtAxis* axes[] = {&X(), &Y(), &Z()};
  int found = 0;
  for (RtBlockAxisChunk* c = block->firstChunk; c != nullptr; c = c->next) {
    for (uint8_t i = 0; i < c->used && i < 3; ++i, ++found) {
      ASSERT_LT(found, 3);
      EXPECT_EQ(c->entries[i].axis, axes[found]);
      EXPECT_EQ(c->entries[i].target, axes[found]->returnPosition) << found;
    }
  }
  EXPECT_EQ(found, 3);
  EXPECT_DOUBLE_EQ(block->plannedLength, static_cast<double>(kHeldAt));

  ticks_.TickN(1);
  EXPECT_TRUE(OnLevel(RtLevel::kInterpolation, block)) << "posted to level 11, which waits";
  cycleStart.Send();
  EXPECT_EQ(cycleStart.Pending(), 1) << "the return move has not ended";
}

TEST_F(MotionCycleStart, ARefusedReturnMoveLeavesTheMachineHeldWithoutItsHandle) {
  Hold();
  // No motion block left: the motion command refuses before it changes anything.
  RtMotionHandle& open = Core().motionHandles[__builtin_ctzll(openHandles_)];
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    while (Core().motionBlocks.freeCount > 0) {
      RtMotionBlock* b = RtTakeMotionBlock(Core(), open);
      ASSERT_NE(b, nullptr);
      b->handle = &open;
      ++open.queuedBlocks;
    }
  }
  const uint16_t freeChunks = Core().axisChunks.freeCount;
  CommandRecord cycleStart = Operation(-5, 5.0, kReturnIdentifier);
  cycleStart.Send();
  EXPECT_EQ(cycleStart.Status(), 13);
  EXPECT_EQ(cycleStart.Pending(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateHolding);
  EXPECT_EQ(Core().motionHandleUseMask, openHandles_) << "the return handle is released";
  EXPECT_EQ(Core().axisChunks.freeCount, freeChunks);
  EXPECT_EQ(X().commandedPosition, 0);
  EXPECT_EQ(Config().cycleStartWait, nullptr);
}

}  // namespace
}  // namespace core_testing
