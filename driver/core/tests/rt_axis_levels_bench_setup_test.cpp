// The rt benchmark's set-up on the manual clock: 64 started type-0 axes bind, each is
// corrected by a table over another axis, level 5 publishes the corrected position, the
// servo cycle closes every axis's loop on its model; first all stand, then 32 handles move
// them in blended lines round their polygons with every queue kept full, with nothing
// written where absent hardware would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "driver/core/rt_axis_define.h"
#include "driver/core/rt_core_image.h"
#include "driver/core/rt_tick.h"
#include "driver/core/tests/fakes/axis_levels_rig.h"
#include "driver/core/tests/fakes/definition_records.h"
#include "driver/core/tests/fakes/dummy_cell_check.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisLevelsRig;
using core_testing::kRigAxes;
using core_testing::kRigHandles;
using core_testing::kRigTableNodes;

constexpr double kManualClockMhz = 2000;  // the manual clock's own rate
constexpr int64_t kTickUnits = core_testing::kRigPeriodUs * 10;  // 100 ns units
constexpr int kRestTicks = 50;
constexpr int kMotionTicks = 600;

// The table's value at input x, interpolated here from the nodes, ends held.
double ExpectedCorrection(double x) {
  const auto node = core_testing::AxisLevelsTableNode;
  if (x <= node(0).node) return node(0).correction;
  for (int k = 0; k + 1 < kRigTableNodes; ++k) {
    const auto lo = node(k), hi = node(k + 1);
    if (x <= hi.node) {
      return lo.correction + (x - lo.node) * (hi.correction - lo.correction) / (hi.node - lo.node);
    }
  }
  return node(kRigTableNodes - 1).correction;
}

class AxisLevelsBenchSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    const RtCreateResult created =
        RtCreateCore(core_testing::AxisLevelsCoreParams(kManualClockMhz),
                     [this] { kernel_.Clock().AdvanceMs(2); });
    EnableInterrupts();
    ASSERT_EQ(created.status, RtCreateStatus::kOk);
    ASSERT_EQ(rig_.SetUp([this] { Tick(); }), "");
  }
  void TearDown() override {
    RtDestroyCore();
    EnableInterrupts();
  }
  void Tick() {
    kernel_.Clock().Advance(kTickUnits);
    wdm::SpinLockGuard core(CoreRequestLock);
    AcquireCoreFlag();
    RtTick();
    ReleaseCoreFlag();
  }
  // A tick, the models, then the queues, as the benchmark's loop runs them.
  void TickAndStep() {
    Tick();
    rig_.StepModels();
    if (rig_.Moving()) {
      ASSERT_EQ(rig_.TopUpQueues(), "");
    }
  }
  RtAxis& Axis(int i) { return *RtAxisByIndex(*RtCoreRoot(), static_cast<uint16_t>(i + 1)); }

  // Ticks n times; each tick, every axis's correction must be its table's value at its
  // input's count and level 5 must publish the corrected count. The first fault, or empty.
  std::string TickAndWatchCorrections(int n) {
    std::string firstWrong;
    for (int t = 0; t < n; ++t) {
      TickAndStep();
      if (HasFatalFailure()) return "a top-up failed";
      for (int i = 0; i < kRigAxes && firstWrong.empty(); ++i) {
        const RtAxis& corrected = Axis(i);
        const RtAxis& input = Axis(core_testing::AxisLevelsInputOf(i));
        const double x = static_cast<double>(input.position->count) - input.effectiveOffset;
        const double correction = corrected.position->correction;
        // Level 5 of the same tick: (count + correction) x scale - offset.
        const double published =
            (static_cast<double>(corrected.position->count) + correction) * corrected.scale -
            corrected.offset;
        if (std::fabs(correction - ExpectedCorrection(x)) >= 1e-3 ||
            std::fabs(static_cast<double>(corrected.actualPosition) - published) > 1.0) {
          firstWrong = "tick " + std::to_string(t) + ", axis " + std::to_string(i + 1) +
                       ": input " + std::to_string(x) + ", correction " +
                       std::to_string(correction) + " (expected " +
                       std::to_string(ExpectedCorrection(x)) + "), actual " +
                       std::to_string(corrected.actualPosition) + " (expected " +
                       std::to_string(published) + ")";
        }
      }
      for (int i = 0; i < kRigAxes; ++i) {
        lowestCount_[i] = std::min(lowestCount_[i], Axis(i).position->count);
        highestCount_[i] = std::max(highestCount_[i], Axis(i).position->count);
      }
    }
    return firstWrong;
  }

  driver_testing::KernelScope kernel_;
  AxisLevelsRig rig_;
  std::vector<int64_t> lowestCount_ = std::vector<int64_t>(kRigAxes, INT64_MAX);
  std::vector<int64_t> highestCount_ = std::vector<int64_t>(kRigAxes, INT64_MIN);
};

TEST_F(AxisLevelsBenchSetUp, AxesStandCorrectedThenMoveBlendedWithEveryQueueKeptFull) {
  EXPECT_EQ(TickAndWatchCorrections(kRestTicks), "");
  EXPECT_EQ(rig_.Check(kRestTicks), "") << "at rest";

  ASSERT_EQ(rig_.StartMotion(), "");
  for (int k = 0; k < kRigHandles; ++k) {
    ASSERT_EQ(rig_.QueuedBlocks(k), rig_.PathOf(k).depth) << "handle " << k + 1;
    ASSERT_GE(rig_.PathOf(k).depth, 2);
  }
  lowestCount_.assign(kRigAxes, INT64_MAX);
  highestCount_.assign(kRigAxes, INT64_MIN);
  EXPECT_EQ(TickAndWatchCorrections(kMotionTicks), "");
  EXPECT_EQ(rig_.Check(kMotionTicks), "") << "moving";

  // Every input crossed several of its table's nodes, so the tables interpolated.
  const double spacing = core_testing::AxisLevelsTableNode(1).node -
                         core_testing::AxisLevelsTableNode(0).node;
  for (int i = 0; i < kRigAxes; ++i) {
    EXPECT_GT(static_cast<double>(highestCount_[i] - lowestCount_[i]), 3 * spacing)
        << "axis " << i + 1;
  }
  // Blocks of tens of cycles: the queues really turned over, each handle blending its
  // corners (no cycle without motion) while keeping its look-ahead full.
  EXPECT_GE(rig_.CompletedBlocks(), static_cast<uint64_t>(2 * kRigHandles));
  for (int k = 0; k < kRigHandles; ++k) {
    const AxisLevelsRig::Path& p = rig_.PathOf(k);
    EXPECT_TRUE(p.started) << "handle " << k + 1;
    EXPECT_EQ(p.stalls, 0u) << "handle " << k + 1;
    EXPECT_EQ(p.fewestToppedUp, p.depth) << "handle " << k + 1;
    EXPECT_GE(p.fewestQueued + 1, p.depth) << "handle " << k + 1;
  }
  EXPECT_TRUE(core_testing::DummyCellIsClear());
}

TEST_F(AxisLevelsBenchSetUp, AnErrorStopShowsAsStandingHandlesInTheCheck) {
  ASSERT_EQ(rig_.StartMotion(), "");
  for (int t = 0; t < kMotionTicks; ++t) {
    TickAndStep();
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_EQ(rig_.Check(kMotionTicks), "");
  core_testing::CommandRecord stop(-3, -31, 20);
  stop.Set<double>(12, 5.0);
  stop.Send();
  // The queues keep their blocks (a top-up would be refused): only tick and step.
  for (int t = 0; t < 20; ++t) {
    Tick();
    rig_.StepModels();
  }
  EXPECT_NE(rig_.Check(kMotionTicks + 20), "");
  for (int k = 0; k < kRigHandles; ++k) {
    EXPECT_GT(rig_.PathOf(k).stalls, 0u) << "handle " << k + 1;
  }
}

}  // namespace
