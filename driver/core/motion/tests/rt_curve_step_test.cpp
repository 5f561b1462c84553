/*
 * Drives RtCurveStep over straight-line axes, whose chord grows in proportion to the path
 * parameter s, so the expected results can be worked out by hand. The tests build axes and a block
 * at its start, run one step through the Step helper and read back both the returned result and
 * the axes and block changed in place. They cover convergence, the cases that skip or exhaust the
 * iteration, passing the block's end, and the two mode flags.
 */
#include "driver/core/motion/rt_curve_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A straight line p(s) = slope s on one axis, and a block at its start.
RtCurveAxis Line(float slope, int64_t reference = 0) {
  // The target starts at -1, which no expected position equals, so a step that leaves it unwritten
  // can be recognised.
  return {0.0f, slope, 0.0f, 0.0f, reference, -1};
}

RtCurveBlock BlockAtStart(double length, float factor = 1.0f) {
  RtCurveBlock block{};
  block.pathLength = length;
  block.remaining = static_cast<int64_t>(length);  // r = max(Lp - Lr - D, 0) = 0
  block.factor = factor;
  return block;
}

RtCurveStepResult Step(RtCurveBlock& block, std::vector<RtCurveAxis>& axes, int32_t t, float d,
                       uint32_t mode = 0) {
  return RtCurveStep(block, axes, t, d, mode, kRtCurveIterationLimit, kRtCurveTolerance);
}

TEST(RtCurveStepTest, FirstEvaluationWithinToleranceEndsAtOnce) {
  std::vector<RtCurveAxis> axes{Line(1.0f)};
  RtCurveBlock block = BlockAtStart(1000.0);
  const RtCurveStepResult result = Step(block, axes, 100, 100.0f);
  EXPECT_EQ(result.iterations, 1);
  EXPECT_FALSE(result.endPassed);
  EXPECT_DOUBLE_EQ(result.excess, 900.0);
  EXPECT_EQ(axes[0].target, 100);
  EXPECT_EQ(block.step, 100);
  EXPECT_EQ(block.remaining, 900);
  EXPECT_EQ(block.chordResidue, 0);
  EXPECT_FLOAT_EQ(block.factor, 1.0f);
}

// Starting at s = 100 with factor 1 gives a chord of 500, five times too long, so more than one
// evaluation is needed. At s = 20 the factor becomes 20 / 100 = 0.2 and the residue 100 - 20 = 80.
TEST(RtCurveStepTest, NewtonFindsTheParameterOfTheChord) {
  // Two axes, p = (3 s, 4 s): the chord grows 5 per unit of s, so T = 100 needs s = 20.
  std::vector<RtCurveAxis> axes{Line(3.0f), Line(4.0f)};
  RtCurveBlock block = BlockAtStart(1000.0);
  const RtCurveStepResult result = Step(block, axes, 100, 100.0f);
  EXPECT_GT(result.iterations, 1);
  EXPECT_LT(result.iterations, kRtCurveIterationLimit);
  EXPECT_NEAR(block.step, 100, 5);
  // The excess is path length minus s, so s is recovered from it.
  const double s = 1000.0 - result.excess;
  EXPECT_NEAR(s, 20.0, 1.0);
  EXPECT_NEAR(axes[0].target, 60, 3);
  EXPECT_NEAR(axes[1].target, 80, 4);
  EXPECT_NEAR(block.factor, s / block.step, 1e-3);
  EXPECT_EQ(block.chordResidue, static_cast<int32_t>(std::lround(100.0 - s)));
}

TEST(RtCurveStepTest, SlowingBlockTakesTheFirstEvaluation) {
  std::vector<RtCurveAxis> axes{Line(3.0f), Line(4.0f)};
  RtCurveBlock block = BlockAtStart(1000.0, 2.0f);
  block.pathSpeed = 50.0;
  block.targetSpeed = 10.0;
  const RtCurveStepResult result = Step(block, axes, 100, 100.0f);
  EXPECT_EQ(result.iterations, 151);  // final at once, with the factor reset to 1
  // The factor of 2 would have given s = 200 and a chord of 1000.
  EXPECT_EQ(block.step, 500);         // s = 100: far from T, but not iterated
}

TEST(RtCurveStepTest, ZeroChordLeavesTheFactorAndEndsAtTheLimit) {
  std::vector<RtCurveAxis> axes{Line(0.0f, 0)};
  axes[0].a0 = 0.0f;
  RtCurveBlock block = BlockAtStart(1000.0, 0.75f);
  const RtCurveStepResult result = Step(block, axes, 100, 100.0f);
  EXPECT_EQ(result.iterations, kRtCurveIterationLimit);
  EXPECT_EQ(block.step, 0);
  // With a chord of 0 the quotient s / step has no finite value, so the old factor must survive.
  EXPECT_FLOAT_EQ(block.factor, 0.75f);
  EXPECT_FALSE(std::isnan(block.factor));
}

TEST(RtCurveStepTest, PassingTheEndHandsTheTargetsBack) {
  std::vector<RtCurveAxis> axes{Line(1.0f, 950)};
  axes[0].a0 = 950.0f;  // p(s) = 950 + s from the reference 950
  RtCurveBlock block = BlockAtStart(50.0);
  const RtCurveStepResult result = Step(block, axes, 100, 100.0f);
  EXPECT_TRUE(result.endPassed);
  // s = 100 on a length of 50 overruns by 50, and the sign carries that.
  EXPECT_NEAR(result.excess, -50.0, 1e-9);
  EXPECT_EQ(axes[0].target, 950);  // back at its reference: the successor takes the step
  EXPECT_EQ(block.remaining, -50);
}

TEST(RtCurveStepTest, EvaluateOnlyWritesOnlyTheFactor) {
  std::vector<RtCurveAxis> axes{Line(2.0f)};
  RtCurveBlock block = BlockAtStart(400.0, 0.5f);
  // Marker values unlike anything this step would compute, so a write to either field shows.
  block.remaining = 123;
  block.chordResidue = 7;
  const RtCurveStepResult result = Step(block, axes, 400, 400.0f, kRtCurveEvaluateOnly);
  EXPECT_EQ(result.iterations, 1);  // s = 200, p = 400 = T
  EXPECT_EQ(axes[0].target, -1);
  EXPECT_EQ(block.remaining, 123);
  EXPECT_EQ(block.chordResidue, 7);
  EXPECT_FLOAT_EQ(block.factor, 0.5f);  // s / l = 200 / 400
}

TEST(RtCurveStepTest, ContinuingStepKeepsResidueAndFactor) {
  std::vector<RtCurveAxis> axes{Line(1.0f, 0)};
  RtCurveBlock block = BlockAtStart(1000.0, 1.0f);
  block.chordResidue = 3;
  const RtCurveStepResult result = Step(block, axes, 80, 80.0f, kRtCurveContinue);
  EXPECT_EQ(result.iterations, 1);
  EXPECT_EQ(axes[0].target, 80);
  EXPECT_EQ(block.remaining, 920);
  // Here s equals T, a difference of 0, yet the earlier residue of 3 stays.
  EXPECT_EQ(block.chordResidue, 3);
}

}  // namespace
