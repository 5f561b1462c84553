// Level 13 on a core of the tick harness with axes X (the lead), Y and Z: when held axes end,
// what they keep as their return position, and how the blocks of a moving axis are stopped.
#include <gtest/gtest.h>

#include <vector>

#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisValues;

constexpr uint16_t kLead = 1u << 1;
constexpr uint16_t kMotion = 1u << 0;

class HoldLevel : public core_testing::AxisCoreTest {
 protected:
  void SetUp() override {
    AxisCoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"X", "Y", "Z"}) {
      AxisValues v;
      v.name = name;
      axes_.push_back(&DeclareAxis(v));
    }
    ticks_.TickN(1);  // binds
    axes_[0]->groupFlags = static_cast<uint16_t>(axes_[0]->groupFlags | kLead);
    Config().motionEventFlag->store(0);
  }
  RtConfigRecord& Config() { return *Core().config; }
  RtAxis& Axis(int i) { return *axes_[i]; }

  void Hold(std::vector<int> which) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    Config().holdStatusWord = &holdWord_;
    for (int i : which) {
      Config().heldAxesMask |= uint64_t{1} << (Axis(i).header.index - 1);
      RtPostTaskInsert(*Core().state, RtLevel::kHold, &Axis(i));
    }
  }
  bool Held(int i) { return (Config().heldAxesMask >> (Axis(i).header.index - 1)) & 1; }
  // The tick (1-based, counted from the hold) in which each axis left the mask.
  std::vector<int> EndTicks(int maxTicks) {
    std::vector<int> ends(axes_.size(), 0);
    for (int t = 1; t <= maxTicks; ++t) {
      ticks_.TickN(1);
      for (size_t i = 0; i < axes_.size(); ++i) {
        if (ends[i] == 0 && !Held(static_cast<int>(i))) ends[i] = t;
      }
    }
    return ends;
  }

  std::vector<RtAxis*> axes_;
  int16_t holdWord_ = 77;
};

TEST_F(HoldLevel, TheOthersEndInTheSecondTickAndTheLeadInTheFifth) {
  Hold({0, 1, 2});
  const std::vector<int> ends = EndTicks(6);
  EXPECT_EQ(ends, (std::vector<int>{5, 2, 2}));
  EXPECT_NE(Config().flags1 & kRtHoldComplete, 0);
  EXPECT_EQ(Config().motionEventFlag->load(), kRtEventHoldComplete);
  EXPECT_EQ(holdWord_, -1);
  EXPECT_EQ(Core().state->levels[LevelSlot(RtLevel::kHold)]->count, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Axis(i).stateFlags & ((1u << 5) | kMotion), 0) << i;
    EXPECT_EQ(Axis(i).returnValid, 1) << i;
  }
}

TEST_F(HoldLevel, TheReturnPositionIsTheExactCommandedCountUnlessAlreadyKept) {
  constexpr int64_t kFar = 50'000'000'000;
  Axis(1).commandedPosition = kFar;
  Axis(2).commandedPosition = 123;
  Axis(2).returnPosition = -9;
  Axis(2).returnValid = 1;
  Hold({0, 1, 2});
  EndTicks(6);
  EXPECT_FALSE(Held(1));
  EXPECT_EQ(Axis(1).returnPosition, kFar);
  EXPECT_EQ(Axis(2).returnPosition, -9);
}

TEST_F(HoldLevel, AMovingAxisStopsItsQueueAndTheOthersWaitACycleWithoutMotion) {
  RtMotionHandle* handle = nullptr;
  RtMotionBlock* blocks[3] = {};
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtHandleDefinition d;
    d.limits[0] = 1000;
    d.limits[1] = d.limits[2] = 100;
    d.overrides[0] = d.overrides[1] = d.overrides[2] = 100;
    RtDefineMotionHandle(Core(), d);
    handle = RtFindMotionHandle(Core(), d.handle);
    ASSERT_NE(handle, nullptr);
    for (RtMotionBlock*& b : blocks) {
      b = RtTakeMotionBlock(Core(), *handle);
      ASSERT_NE(b, nullptr);
      b->handle = handle;
      b->flags[0] = kRtBlockProfileValid;
    }
    blocks[1]->flags[3] = 1u << 6;  // output only: left as it is
    Axis(1).interpolationBlock = blocks[0];
    Axis(1).stateFlags = static_cast<uint16_t>(Axis(1).stateFlags | kMotion);
  }
  Hold({0, 1, 2});
  ticks_.TickN(3);
  EXPECT_TRUE(Held(1));
  EXPECT_TRUE(Held(2));  // Z is at rest but Y moved in every cycle
  EXPECT_EQ(blocks[0]->flags[0], kRtBlockStopRequested);
  EXPECT_EQ(blocks[1]->flags[0], kRtBlockProfileValid);
  EXPECT_EQ(blocks[2]->flags[0], kRtBlockStopRequested);

  // Y comes to rest: once a cycle has passed without motion both end.
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    Axis(1).interpolationBlock = nullptr;
  }
  const std::vector<int> ends = EndTicks(6);
  EXPECT_EQ(ends, (std::vector<int>{5, 2, 2}));
}

}  // namespace
