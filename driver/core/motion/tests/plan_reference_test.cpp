// The reference planner of the plan benchmark on hand-checked corners, and the core's
// look-ahead against it: the first 1000 blocks of the benchmark's stream through the
// interpreter's motion entry on one handle with options (blend kind 0, J above every speed,
// depth 16), the oldest block ended by the completion dispatcher whenever 15 are queued.
// Each block's junction limit and exit speed, read as it leaves the window, must be the
// reference's backward-pass values within float rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/plan_stream.h"
#include "driver/core/testing/queue_inspector.h"
#include "driver/core/testing/reference_planner.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using plan_reference::Block;
using plan_reference::Limits;
using plan_reference::MakeLine;
using plan_reference::Planner;

Limits EqualAxes(double speed, double acceleration, double deceleration) {
  Limits l;
  for (auto& a : l.axes) a = plan_reference::AxisLimits{speed, acceleration, deceleration, false};
  return l;
}

Block Line(const Limits& l, double x, double y, double z, double request = 0) {
  const double d[3] = {x, y, z};
  return MakeLine(l, d, request);
}

// ---- the reference on its own ---------------------------------------------------------------

TEST(PlanReference, ARightAngleIntoAShortBlockIsHeldByTheCornerThenByTheStop) {
  const Limits l = EqualAxes(1e6, 10, 2);
  Planner p(l);
  ASSERT_TRUE(p.Push(Line(l, 100, 0, 0)));
  ASSERT_TRUE(p.Push(Line(l, 0, 10, 0)));
  // |delta| = 1 on X and on Y: 10 / 1; the 10-count block stops from sqrt(2 x 2 x 10).
  EXPECT_DOUBLE_EQ(p.At(0).junction, 10.0);
  EXPECT_DOUBLE_EQ(p.At(0).backwardExit, std::sqrt(40.0));
  EXPECT_DOUBLE_EQ(p.At(1).backwardExit, 0.0);
  ASSERT_TRUE(p.Push(Line(l, 0, 1000, 0)));  // a long block after it: the corner rules
  EXPECT_DOUBLE_EQ(p.At(0).backwardExit, 10.0);
  EXPECT_DOUBLE_EQ(p.At(1).junction, 10.0) << "min(v of both): the 10-count block's own speed";
  EXPECT_DOUBLE_EQ(p.At(1).backwardExit, 10.0);
}

TEST(PlanReference, CollinearBlocksAreHeldOnlyByTheSlowerSpeed) {
  const Limits l = EqualAxes(1e6, 10, 2);
  Planner p(l);
  ASSERT_TRUE(p.Push(Line(l, 1e8, 0, 0, 1e6)));  // 100 units at 60000 units/min
  ASSERT_TRUE(p.Push(Line(l, 1e8, 0, 0, 1e4)));  // then at 600
  EXPECT_DOUBLE_EQ(p.At(0).junction, 1e4);
  EXPECT_DOUBLE_EQ(p.At(0).backwardExit, 1e4) << "sqrt(2 x 2 x 1e8) = 2e4 is not the limit";
  // A change of direction within the floor limits nothing either.
  Planner q(l);
  ASSERT_TRUE(q.Push(Line(l, 1e6, 0, 0)));
  ASSERT_TRUE(q.Push(Line(l, 1e6, 999, 0)));  // delta on Y just below 0.001
  EXPECT_DOUBLE_EQ(q.At(0).junction, std::min(q.At(0).speed, q.At(1).speed));
}

TEST(PlanReference, APulseAxisAndALowCornerLimit) {
  Limits l = EqualAxes(1e6, 1, 100);
  Planner p(l);
  ASSERT_TRUE(p.Push(Line(l, 100, 0, 0)));
  ASSERT_TRUE(p.Push(Line(l, 0, 100, 0)));
  EXPECT_EQ(p.At(0).junction, 0.0) << "1 / 1 is below 2.0";
  l.axes[0].pulse = l.axes[1].pulse = true;
  Planner q(l);
  ASSERT_TRUE(q.Push(Line(l, 100, 0, 0)));
  ASSERT_TRUE(q.Push(Line(l, 0, 100, 0)));
  EXPECT_DOUBLE_EQ(q.At(0).junction, 100.0) << "pulse axes leave min(v) = L";
}

TEST(PlanReference, TheForwardPassLimitsWhatTheStartCannotReach) {
  const Limits l = EqualAxes(1e6, 1, 1000);
  Planner p(l);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.Push(Line(l, 100, 0, 0)));
  // Backward: the last ends at rest, each earlier one can leave at sqrt(2 x 1000 x 100) or
  // more, capped by min(v) = 100; forward from rest: sqrt(2 x 1 x 100), then sqrt(400).
  EXPECT_DOUBLE_EQ(p.At(0).backwardExit, 100.0);
  EXPECT_DOUBLE_EQ(p.At(0).exit, std::sqrt(200.0));
  EXPECT_DOUBLE_EQ(p.At(1).exit, 20.0);
  EXPECT_DOUBLE_EQ(p.At(2).exit, 0.0);
  const Block oldest = p.PopOldest();
  EXPECT_DOUBLE_EQ(oldest.exit, std::sqrt(200.0));
  ASSERT_TRUE(p.Push(Line(l, 100, 0, 0)));  // the window is entered at the popped exit
  EXPECT_DOUBLE_EQ(p.At(0).exit, 20.0);
  EXPECT_DOUBLE_EQ(p.At(1).exit, std::sqrt(600.0));
}

TEST(PlanReference, TheStreamStaysInItsBoxWithItsLengthsTurnsAndFeeds) {
  plan_stream::LineStream s(1e6);
  int straight = 0, right = 0;
  double previous[3] = {};
  bool feeds[6] = {};
  for (int i = 0; i < 100000; ++i) {
    const plan_stream::StreamBlock b = s.Next();
    double n = 0, dot = 0, pn = 0;
    for (int k = 0; k < 3; ++k) {
      n += double(b.distance[k]) * double(b.distance[k]);
      dot += double(b.distance[k]) * previous[k];
      pn += previous[k] * previous[k];
      ASSERT_GE(s.Position()[k], plan_stream::kBoxLow - 0.5) << i;
      ASSERT_LE(s.Position()[k], plan_stream::kBoxHigh + 0.5) << i;
    }
    ASSERT_GE(std::sqrt(n), 0.05e6 - 2) << i;
    ASSERT_LE(std::sqrt(n), 0.5e6 + 2) << i;
    if (i > 0) {
      const double degrees =
          std::acos(std::clamp(dot / std::sqrt(n * pn), -1.0, 1.0)) * 180 / std::numbers::pi;
      ASSERT_LE(degrees, 90.01) << i;
      if (degrees < 0.01) ++straight;
      if (degrees > 80) ++right;
    }
    for (int k = 0; k < 6; ++k) feeds[k] |= b.feed == plan_stream::kFeeds[k];
    for (int k = 0; k < 3; ++k) previous[k] = double(b.distance[k]);
  }
  EXPECT_GT(straight, 5000);
  EXPECT_GT(right, 5000);
  for (bool f : feeds) EXPECT_TRUE(f);
}

// ---- the core against it ----------------------------------------------------------------------

class PlanReferenceAgreement : public core_testing::SystemCoreTest {};

bool Near(double core, double reference) {
  return std::fabs(core - reference) <=
         1e-6 * std::max(std::fabs(core), std::fabs(reference)) + 1e-6;
}

TEST_F(PlanReferenceAgreement, TheFirst1000BlocksOfTheStreamLeaveWithTheReferencesSpeeds) {
  DeclareXyz();
  BringUp();
  ASSERT_FALSE(HasFatalFailure());
  RtCoreDescriptor& core = Core();
  const double r = Config().resolution.countsPerUnit;
  const double ts = core.timing->periodMs / 1000.0;
  const uint16_t number = plan_stream::DefineStreamHandle(core);
  ASSERT_NE(number, 0);
  RtMotionHandle* handle = RtFindMotionHandle(core, number);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->lookAheadDepth, 16) << "the core has too few blocks for the window";
  const RtAxis* axes[3] = {&X(), &Y(), &Z()};
  const Limits limits = plan_stream::ReferenceLimits(axes, *handle);
  Planner reference(limits);
  plan_stream::LineStream stream(r);
  RtMotionFrame frame;

  int compared = 0, cornerHeld = 0, stopHeld = 0, failures = 0;
  for (int k = 0; k < 1000; ++k) {
    const plan_stream::StreamBlock sb = stream.Next();
    plan_stream::FillFrame(frame, sb, number, r);
    const int16_t status = plan_stream::SendBlock(core, frame);
    ASSERT_EQ(status, 0) << "block " << k << "\n" << core_testing::DescribeQueue(*handle, &core);
    ASSERT_NE(handle->lastBlock, nullptr);
    const Block in = plan_stream::ReferenceBlock(limits, sb, r, ts);
    {
      // What the planning starts from: the same L, v and deceleration.
      const RtMotionBlock& b = *handle->lastBlock;
      ASSERT_TRUE(Near(b.plannedLength, in.length) && Near(b.speed, in.speed) &&
                  Near(b.decelerationLimit, in.deceleration))
          << "block " << k << ": reference L " << in.length << " v " << in.speed << " d "
          << in.deceleration << "\n"
          << core_testing::Describe(core_testing::InspectBlock(b, &core));
    }
    ASSERT_TRUE(reference.Push(in));
    if (handle->queuedBlocks < plan_stream::kWindow) continue;
    ASSERT_EQ(reference.Size(), plan_stream::kWindow);
    const RtMotionBlock& oldest = *handle->firstBlock;
    const Block expected = reference.PopOldest();
    const bool agree = Near(oldest.junctionLimit, expected.junction) &&
                       Near(oldest.exitSpeed, expected.backwardExit);
    if (!agree && ++failures <= 3) {
      ADD_FAILURE() << "block " << expected.id << " leaves with vj " << oldest.junctionLimit
                    << " ve " << oldest.exitSpeed << "; the reference: vj " << expected.junction
                    << " ve " << expected.backwardExit << "\n"
                    << core_testing::DescribeQueue(*handle, &core);
    }
    ++compared;
    if (expected.junction < std::min(expected.speed, reference.At(0).speed) * 0.999) ++cornerHeld;
    if (expected.backwardExit < expected.junction * 0.999) ++stopHeld;
    ASSERT_TRUE(plan_stream::EndOldestBlock(core, *handle, [this] { ticks_.TickN(1); }));
    ASSERT_EQ(handle->queuedBlocks, plan_stream::kWindow - 1) << "the dispatcher freed it";
    ASSERT_NE(handle->firstBlock, &oldest);
  }
  EXPECT_EQ(failures, 0) << "of " << compared << " blocks";
  EXPECT_EQ(compared, 1000 - (plan_stream::kWindow - 1));
  // Both limits must be at work, or agreement says little.
  EXPECT_GT(cornerHeld, 100);
  EXPECT_GT(stopHeld, 100);
}

}  // namespace
