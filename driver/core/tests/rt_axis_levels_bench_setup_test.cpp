// The rt benchmark's set-up on the manual clock: 64 started type-0 axes bind, each is
// corrected by a table over another axis, level 5 publishes the corrected position, the
// servo cycle closes every axis's loop on its model, half of them moving and half standing,
// with nothing written where absent hardware would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/core/rt_core_image.h"
#include "driver/core/rt_axis_define.h"
#include "driver/core/rt_tick.h"
#include "driver/core/tests/fakes/axis_levels_rig.h"
#include "driver/core/tests/fakes/dummy_cell_check.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisLevelsRig;
using core_testing::kRigAxes;
using core_testing::kRigTableNodes;

constexpr double kManualClockMhz = 2000;  // the manual clock's own rate
constexpr int64_t kTickUnits = core_testing::kRigPeriodUs * 10;  // 100 ns units
constexpr int kTicks = 1000;  // a second: every swing passes its turning point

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
  // A tick, then the models, as the benchmark's cycle source runs them.
  void TickAndStep() {
    Tick();
    rig_.StepModels();
  }
  RtAxis& Axis(int i) { return *RtAxisByIndex(*RtCoreRoot(), static_cast<uint16_t>(i + 1)); }

  driver_testing::KernelScope kernel_;
  AxisLevelsRig rig_;
};

TEST_F(AxisLevelsBenchSetUp, EveryAxisServosOnItsModelAndIsCorrectedOverItsInputEachTick) {
  ASSERT_EQ(rig_.SetUp([this] { Tick(); }), "");

  // Counts each input passed through, to show the tables interpolate across nodes.
  std::vector<int64_t> lowest(kRigAxes, 0), highest(kRigAxes, 0);
  int wrong = 0;
  std::string firstWrong;
  for (int t = 0; t < kTicks; ++t) {
    TickAndStep();
    for (int i = 0; i < kRigAxes; ++i) {
      const RtAxis& corrected = Axis(i);
      const RtAxis& input = Axis(core_testing::AxisLevelsInputOf(i));
      ASSERT_NE(corrected.position, nullptr);
      const double x = static_cast<double>(input.position->count) - input.effectiveOffset;
      const double correction = corrected.position->correction;
      // Level 5 of the same tick: (count + correction) x scale - offset.
      const double published =
          (static_cast<double>(corrected.position->count) + correction) * corrected.scale -
          corrected.offset;
      const bool right = std::fabs(correction - ExpectedCorrection(x)) < 1e-3 &&
                         std::fabs(static_cast<double>(corrected.actualPosition) - published) <= 1.0;
      if (!right && wrong++ == 0) {
        firstWrong = "tick " + std::to_string(t) + ", axis " + std::to_string(i + 1) +
                     ": input " + std::to_string(x) + ", correction " +
                     std::to_string(correction) + " (expected " +
                     std::to_string(ExpectedCorrection(x)) + "), actual " +
                     std::to_string(corrected.actualPosition) + " (expected " +
                     std::to_string(published) + ")";
      }
      lowest[i] = std::min(lowest[i], input.position->count);
      highest[i] = std::max(highest[i], input.position->count);
    }
  }
  EXPECT_EQ(wrong, 0) << firstWrong;
  const double spacing = core_testing::AxisLevelsTableNode(1).node -
                         core_testing::AxisLevelsTableNode(0).node;
  for (int i = 0; i < kRigAxes; ++i) {
    const int input = core_testing::AxisLevelsInputOf(i);
    if (core_testing::AxisLevelsMoves(input)) {
      EXPECT_GT(static_cast<double>(highest[i] - lowest[i]), 10 * spacing)
          << "the input of axis " << i + 1 << " stayed within a few nodes";
    }
    // The moving half swings through at least its amplitude; the standing half holds.
    const double travel = rig_.HighestActual(i) - rig_.LowestActual(i);
    if (core_testing::AxisLevelsMoves(i)) {
      EXPECT_GT(travel, rig_.MoverOf(i).amplitude) << "axis " << i + 1;
    } else {
      EXPECT_LT(travel, 0.01) << "axis " << i + 1;
    }
  }
  EXPECT_EQ(rig_.Check(kTicks), "");
  EXPECT_TRUE(core_testing::DummyCellIsClear());
}

}  // namespace
