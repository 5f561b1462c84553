// The velocity planner: planned profiles toward a remaining distance, the offset phasing
// and the step residue.
#include "driver/core/axes/rt_velocity_planner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/core/frame/rt_numeric.h"
#include "driver/core/testing/tick_harness.h"

namespace {

constexpr uint16_t kServoOn = 0x8;
constexpr uint16_t kHold = 0x10;  // configuration flag word 1 bit 4

// An axis with servo on and the given limit set 1 (speed, acceleration, deceleration).
struct PlannedAxis {
  RtAxis axis{};
  RtAxisPosition position{};
  // axis.position points at the position member beside it, so a copy would go on planning with the
  // position of the original.
  PlannedAxis(const PlannedAxis&) = delete;
  PlannedAxis(int32_t speed, int32_t acceleration, int32_t deceleration, int32_t lastStep = 0) {
    axis.position = &position;
    axis.stateFlags = kServoOn;
    axis.limits[0] = speed;
    axis.limits[1] = acceleration;
    axis.limits[2] = deceleration;
    position.lastStep = lastStep;
  }
  // One cycle as a level that moves the axis does it: plan, round, take the step.
  int32_t Step(int64_t remaining, uint32_t options = 0) {
    // RtNextStep leaves lastStep alone. The rounded step has to be stored there, because the next
    // cycle measures its acceleration and braking from it.
    const long double planned = RtNextStep(axis, remaining, options);
    const int32_t step = RtRoundToInteger<int32_t>(static_cast<double>(planned));
    position.lastStep = step;
    return step;
  }
};

// Steps toward target (the position starts at 0) for at most cycles cycles or until the
// axis stands on the target.
std::vector<int32_t> Profile(PlannedAxis& a, int64_t target, int cycles, int64_t* reached = nullptr,
                             uint32_t options = 0) {
  std::vector<int32_t> steps;
  int64_t position = 0;
  for (int i = 0; i < cycles; ++i) {
    const int32_t step = a.Step(target - position, options);
    steps.push_back(step);
    position += step;
    // A step of 0 alone does not end the move: a reversal passes through 0, as in 20, 10, 0, -10,
    // and goes on. The final 0 is recorded before leaving.
    if (step == 0 && position == target) break;
  }
  if (reached != nullptr) *reached = position;
  return steps;
}

// Both ends are included, and the sign of by chooses the comparison; by must not be 0, as v would
// then never move.
std::vector<int32_t> Range(int32_t from, int32_t to, int32_t by) {
  std::vector<int32_t> out;
  for (int32_t v = from; by > 0 ? v <= to : v >= to; v += by) out.push_back(v);
  return out;
}

std::vector<int32_t> Concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtVelocityPlanner, ProfilesWithoutHold) {
  struct Case {
    std::string name;
    int32_t speed, acceleration, deceleration, lastStep;
    int64_t target;
    int cycles;
    std::vector<int32_t> steps;
    bool targetMovesAlong = false;  // D stays the target each cycle
  };
  // Steps of a finished move add up to its target. The trapezoid climbs to 100 (sum 550) and falls
  // from 90 to 10 (sum 450), which gives 1000; the capped one is 10 + 20 + 6 x 25 + 15 + 5 = 200.
  // The reversal is cut off after its 6 cycles, before it arrives.
  const std::vector<Case> cases = {
      {"a trapezoid from rest", 1000, 10, 10, 0, 1000, 100,
       Concat(Concat(Range(10, 100, 10), Range(90, 10, -10)), {0})},
      {"the speed limit caps the cruise",
       25,
       10,
       10,
       0,
       200,
       100,
       {10, 20, 25, 25, 25, 25, 25, 25, 15, 5, 0}},
      {"a target behind a moving axis brakes first",
       1000,
       10,
       10,
       30,
       -200,
       6,
       {20, 10, 0, -10, -20, -30}},
      {"D = 0 decelerates a moving axis", 1000, 10, 10, 30, 0, 4, {20, 10, 0, 0}, true},
      {"D = 0 at rest", 1000, 10, 10, 0, 0, 3, {0}},
      {"a rest shorter than the braking curve is one step", 1000, 15, 15, 0, 2, 5, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedAxis a(c.speed, c.acceleration, c.deceleration, c.lastStep);
    std::vector<int32_t> steps;
    // The remaining distance is given as 0 in every cycle. Profile would subtract the 20 of the
    // first step and ask for -20, and the axis would turn back.
    if (c.targetMovesAlong) {
      for (int i = 0; i < c.cycles; ++i) steps.push_back(a.Step(c.target));
    } else {
      steps = Profile(a, c.target, c.cycles);
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(RtVelocityPlanner, RandomMovesFromRestEndExactly) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int32_t> limit(1, 60);
  std::uniform_int_distribution<int32_t> speed(1, 2000);
  std::uniform_int_distribution<int64_t> distance(-200000, 200000);
  for (int move = 0; move < 10000; ++move) {
    const int32_t v = speed(random), a = limit(random), d = limit(random);
    const int64_t target = distance(random);
    PlannedAxis axis(v, a, d);
    int64_t reached = 0;
    // The cycle count only stops a profile that does not settle: the longest distance at speed 1
    // takes about 200000 cycles.
    const std::vector<int32_t> steps = Profile(axis, target, 1000000, &reached);
    ASSERT_EQ(reached, target) << "move " << move << ": v " << v << " a " << a << " d " << d;
    ASSERT_EQ(steps.back(), 0);
    for (int32_t step : steps) {
      ASSERT_LE(std::abs(step), v) << "move " << move << " exceeds its speed limit";
    }
  }
}

TEST(RtVelocityPlanner, ServoOffMovesNothingAndMayAskForReEnable) {
  PlannedAxis a(1000, 10, 10, 30);
  // With the servo off the last step of 30 is not braked down; the plan is 0 at once. Marker flag
  // 0x4 makes the same call latch 0x80, the request to enable again, unless start flag 0x4000 is
  // set.
  a.axis.stateFlags = 0;
  a.axis.markerFlags = 0x4;  // power down at rest
  EXPECT_EQ(RtNextStep(a.axis, 1000, 0), 0.0L);
  EXPECT_EQ(a.axis.latchFlags & 0x80, 0x80);

  a.axis.latchFlags = 0;
  a.axis.startFlags = 0x4000;  // the brake is being released: no request
  EXPECT_EQ(RtNextStep(a.axis, 1000, 0), 0.0L);
  EXPECT_EQ(a.axis.latchFlags, 0);
}

TEST(RtVelocityPlanner, StopOptionOnlyBrakesAReversal) {
  PlannedAxis a(1000, 10, 10, 30);
  EXPECT_EQ(RtNextStep(a.axis, 500, kRtPlanStop), 0.0L) << "toward the target: 0";
  EXPECT_EQ(RtNextStep(a.axis, -500, kRtPlanStop), 20.0L) << "against it: the braking step";
}

TEST(RtVelocityPlanner, TheStepOfTheCycleJoinsThePlannedStep) {
  PlannedAxis a(1000, 10, 10, 20);
  a.position.step = 5;  // other motion in this cycle
  // Curve sqrt(60) - 5 = 2.75, plus 5 = 7.75; from 20 the braking allows 20 - 10.5.
  EXPECT_EQ(RtNextStep(a.axis, 3, 0), 9.5L);
  a.position.lastStep = 0;
  // From rest one cycle allows no more than the acceleration of 10, so the -50 is cut to -10.
  a.position.step = -50;  // the other motion outweighs the distance: its sign wins
  EXPECT_EQ(RtNextStep(a.axis, 3, 0), -10.0L);
}

// The hold flag, the global override and the emergency flag live in the configuration record, so
// these tests need a core; the others plan on a bare axis.
class RtVelocityPlannerOnCore : public ::testing::Test {
 protected:
  RtConfigRecord& Config() { return ticks_.Config(); }
  core_testing::TickHarness ticks_;
};

TEST_F(RtVelocityPlannerOnCore, HoldBringsAnyMotionToRest) {
  Config().flags1 |= kHold;
  PlannedAxis a(1000, 10, 7, 40);
  // The far target is ignored. Each cycle takes the deceleration of 7 from the last step, and 5
  // goes to 0, not to -2. Profile runs all 10 cycles because the axis does not stand on the
  // target.
  EXPECT_EQ(Profile(a, 100000, 10), (std::vector<int32_t>{33, 26, 19, 12, 5, 0, 0, 0, 0, 0}));
}

TEST_F(RtVelocityPlannerOnCore, GlobalOverrideScalesLimitSet1Only) {
  Config().scales[0] = 0.5f;
  PlannedAxis a(40, 100, 100, 20);
  a.axis.alternativeLimits[0] = 30;
  a.axis.alternativeLimits[1] = 100;
  a.axis.alternativeLimits[2] = 100;
  EXPECT_EQ(RtNextStep(a.axis, 100000, 0), 20.0L) << "40 x 0.5";
  EXPECT_EQ(RtNextStep(a.axis, 100000, kRtPlanSecondLimits), 30.0L) << "set 2, no override";
}

// ---- offset phasing -----------------------------------------------------------------------

constexpr uint16_t kOffsetPhasing = 0x1;

// Raises both the pending bit and the moving flag, and the phasing clears both when it ends. Phase
// loops on the pending bit.
void StartPhasing(PlannedAxis& a, float target) {
  a.position.offsetTarget = target;
  a.position.offsetReached = 0;
  a.position.setPointOffsetFlags = kOffsetPhasing;
  a.axis.stateFlags |= 0x1;  // moving
}

// Runs the phasing as the position loop does (step consumed by the cycle) until it ends.
std::vector<int32_t> Phase(PlannedAxis& a, int cycles) {
  std::vector<int32_t> steps;
  for (int i = 0; i < cycles && (a.position.setPointOffsetFlags & kOffsetPhasing) != 0; ++i) {
    // The phasing adds to the step it finds, so the one of the cycle before must be gone, or it
    // would count as other motion.
    a.position.step = 0;
    RtOffsetPhasingStep(a.axis);
    a.position.lastStep = a.position.step;
    steps.push_back(a.position.step);
  }
  return steps;
}

TEST(RtOffsetPhasing, PhasesInAndEnds) {
  PlannedAxis a(1000, 10, 10);
  StartPhasing(a, 1.5f);
  // The offset of 1.5 is rounded to a step of 2, but offsetReached ends on the exact 1.5. The
  // second pass finds nothing left, gives 0 and clears the pending bit.
  EXPECT_EQ(Phase(a, 10), (std::vector<int32_t>{2, 0})) << "one step of 2, then the end";
  EXPECT_EQ(a.position.setPointOffsetFlags & kOffsetPhasing, 0);
  EXPECT_EQ(a.axis.stateFlags & 0x1, 0);
  EXPECT_EQ(a.position.offsetReached, 1.5);

  PlannedAxis b(1000, 10, 10);
  StartPhasing(b, -1000);
  const std::vector<int32_t> steps = Phase(b, 100);
  int64_t sum = 0;
  for (int32_t s : steps) sum += s;
  EXPECT_EQ(sum, -1000);
  EXPECT_EQ(steps.front(), -10);
  EXPECT_EQ(b.position.offsetReached, -1000.0);
  EXPECT_EQ(b.position.setPointOffsetFlags & kOffsetPhasing, 0);
}

TEST(RtOffsetPhasing, OtherMotionStaysInTheStep) {
  PlannedAxis a(1000, 10, 10);
  StartPhasing(a, 100);
  // By the planner's curve, 5 + sqrt(2 x 10 x 100) - 5 is about 44.7, far above the 10 that one
  // cycle of acceleration allows. The step is therefore 10, and 10 - 5 = 5 goes to the offset.
  a.position.step = 5;
  RtOffsetPhasingStep(a.axis);
  EXPECT_EQ(a.position.step, 10) << "min(5 + curve, 0 + acceleration 10)";
  EXPECT_EQ(a.position.offsetReached, 5.0) << "the offset receives only the difference";
}

TEST_F(RtVelocityPlannerOnCore, OffsetPhasingOfAnAxisInEmergencyOnlyBrakes) {
  Config().flags2 |= 0x1;  // general emergency
  PlannedAxis a(1000, 10, 10);
  StartPhasing(a, 100);
  a.position.lastStep = 30;
  RtOffsetPhasingStep(a.axis);
  EXPECT_EQ(a.position.step, 0);
  EXPECT_EQ(a.position.offsetReached, 0.0);
  EXPECT_EQ(a.position.setPointOffsetFlags & kOffsetPhasing, kOffsetPhasing) << "still pending";
}

// ---- step residue -------------------------------------------------------------------------

TEST(RtStepResidue, KeepsWhatTheSecondLimitsCannotFollow) {
  // The residue is the step plus the old residue, less what limit set 2 allows from lastStep.
  // First case: 150 is cut to 100, leaving 50. Scaled case: 20 x 0.5 = 10 from rest, so 90 of 100
  // remain. Last case: the axis can drop only from 100 to 60 where 10 is wanted, so the residue is
  // 10 - 60 = -50.
  struct Case {
    std::string name;
    int32_t step, residue, lastStep;
    float scale;
    int32_t expected;
  };
  // Limit set 2: speed 100, acceleration 20, deceleration 40.
  const std::vector<Case> cases = {
      {"above the speed limit", 150, 0, 100, 1.0f, 50},
      {"the residue is paid back at speed", 0, 50, 50, 1.0f, 0},
      {"acceleration from rest, scaled", 100, 0, 0, 0.5f, 90},
      {"negative steps", -150, -20, -100, 1.0f, -70},
      {"deceleration bounds the drop: the axis runs ahead", 10, 0, 100, 1.0f, -50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedAxis a(1000, 10, 10, c.lastStep);
    a.axis.alternativeLimits[0] = 100;
    a.axis.alternativeLimits[1] = 20;
    a.axis.alternativeLimits[2] = 40;
    a.position.residueScale = c.scale;
    a.position.stepResidue = c.residue;
    a.position.step = c.step;
    RtStepResidue(a.axis);
    EXPECT_EQ(a.position.stepResidue, c.expected);
    EXPECT_EQ(a.position.step, c.step) << "the step itself stays";
  }
}

TEST(RtStepResidue, AResidueMarksTheBlock) {
  PlannedAxis a(1000, 10, 10, 100);
  RtMotionBlock block{};
  a.axis.interpolationBlock = &block;
  a.axis.alternativeLimits[0] = 100;
  a.axis.alternativeLimits[1] = 20;
  a.axis.alternativeLimits[2] = 40;
  a.position.residueScale = 1.0f;
  // At a last step of 100 this just meets the speed limit, so nothing is left over and the block
  // stays unmarked; the 150 that follows leaves 50.
  a.position.step = 100;
  RtStepResidue(a.axis);
  EXPECT_EQ(block.optionWord & 0x4, 0) << "no residue, no mark";
  a.position.step = 150;
  RtStepResidue(a.axis);
  EXPECT_EQ(a.position.stepResidue, 50);
  EXPECT_EQ(block.optionWord & 0x4, 0x4);
}

}  // namespace
