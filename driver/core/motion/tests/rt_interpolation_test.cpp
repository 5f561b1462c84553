// Level 11: the speed profile of a block (trapezoid, braking point, shapes, end test), the
// stop request and the error stop, the creeping and standing cases, the curve step's
// threshold, the stop-distance watch and the hand-over into the next block. Blocks are taken
// from the core's pools and filled the way the motion command and the planner leave them;
// most tests run passes directly, the last ones run the level on the ticking core.
#include "driver/core/motion/rt_interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/core/testing/test_inputs.h"

namespace {

constexpr uint16_t kF1Valid = 0x1;
constexpr uint16_t kF1Stop = 0x4;
constexpr uint16_t kF1AtEnd = 0x100;
constexpr uint16_t kF1Last = 0x400;
constexpr uint16_t kF1Blends = 0x2000;
constexpr uint16_t kF1Started = 0x8000;
constexpr uint16_t kF1Planned = 0x4000;
constexpr uint16_t kF2Braking = 0x4;
constexpr uint16_t kF2PastBrake = 0x1000;
constexpr uint16_t kF2PlannedAtHandOver = 0x8000;
constexpr uint16_t kF6ErrorStop = 0x1000;
constexpr uint16_t kF6Watch = 0x4000;
constexpr uint16_t kF6WatchReached = 0x8000;

struct Move {
  RtAxis* axis;
  int64_t distance;  // counts
};

// The profile a plan leaves on a block.
struct Plan {
  int32_t vt, ve, a, d;
  int64_t brakingPoint;
};

class Interpolation : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    RtHandleDefinition d;
    d.limits[0] = d.limits[1] = d.limits[2] = -1;
    d.overrides[0] = d.overrides[1] = d.overrides[2] = -1;
    RtDefineMotionHandle(Core(), d);
    ASSERT_EQ(d.status, RtHandleStatus::kOk);
    handle_ = RtFindMotionHandle(Core(), d.handle);
    ASSERT_NE(handle_, nullptr);
  }

  // A started straight block over the moves, as the planner starts it.
  RtMotionBlock& Line(std::initializer_list<Move> moves, float speed = 100.0f) {
    RtMotionBlock* b = &core_testing::TakeBareBlock(Core(), *handle_);
    b->flags[0] = kF1Started | kF1Planned | kF1Last;
    b->pathKind = 11;
    double sum = 0;
    for (const Move& m : moves) sum += static_cast<double>(m.distance) * m.distance;
    b->plannedLength = std::sqrt(sum);
    b->roundedLength = std::llround(b->plannedLength);
    for (const Move& m : moves) {
      RtBlockAxisEntry& e = core_testing::AddBareEntry(Core(), *b);
      e.axis = m.axis;
      e.start = m.axis->commandedPosition;
      e.target = e.start + m.distance;
      e.cosine = e.secondCosine = static_cast<double>(m.distance) / b->plannedLength;
      e.tangents[0] = e.tangents[1] = static_cast<float>(e.cosine);  // as the geometry leaves them
      ++b->entryCount;
    }
    b->speed = speed;
    blocks_.push_back(b);
    return *b;
  }

  static void Accelerations(RtMotionBlock& b, float a, float d) {
    b.accelerationLimit = b.effectiveAcceleration = a;
    b.decelerationLimit = b.effectiveDeceleration = d;
    b.exitSpeed = 0.0f;
  }

  // Seeds the block's profile as a plan leaves it; the first pass then does not plan again.
  static void Seed(RtMotionBlock& b, const Plan& plan) {
    b.flags[3] |= 0x1000;  // seen by level 11: the length is already the block's
    b.remainingLength = b.roundedLength;
    b.targetPathSpeed = plan.vt;
    b.endPathSpeed = plan.ve;
    b.pathAcceleration = plan.a;
    b.pathDeceleration = plan.d;
    b.brakingPoint = plan.brakingPoint;
    b.cruiseRemainder = 0;
    b.planState = kRtPlanActive;
    b.flags[1] |= kF2PlannedAtHandOver;
  }

  // Passes until the block is at its end (at most limit); the steps of the cycles.
  std::vector<int32_t> Run(RtMotionBlock& b, int limit = 100) {
    std::vector<int32_t> steps;
    for (int i = 0; i < limit && (b.flags[0] & kF1AtEnd) == 0; ++i) {
      RtInterpolationPass(Core(), b);
      steps.push_back(b.cycleStep);
    }
    return steps;
  }

  RtMotionHandle* handle_ = nullptr;
  std::vector<RtMotionBlock*> blocks_;
};

std::vector<int32_t> Trapezoid() {
  std::vector<int32_t> steps;
  for (int32_t s = 5; s <= 95; s += 10) steps.push_back(s);
  for (int32_t s = 95; s >= 5; s -= 10) steps.push_back(s);
  return steps;
}

TEST_F(Interpolation, ALineOf1000AcceleratesBrakesAtItsBrakingPointAndEndsExactly) {
  RtMotionBlock& b = Line({{&X(), 1000}});
  Seed(b, {100, 0, 10, 10, 500});
  const std::vector<int32_t> steps = Run(b);
  EXPECT_EQ(steps, Trapezoid());
  EXPECT_EQ(b.remainingLength, 0);
  EXPECT_EQ(b.pathSpeed, 0);
  EXPECT_NE(b.flags[1] & kF2PastBrake, 0) << "the braking point was passed";
  EXPECT_NE(b.flags[1] & kF2Braking, 0);
}

// The same line planned by the speed plan of the block services in its first pass.
TEST_F(Interpolation, ThePlannedLineOf1000GivesTheTrapezoid) {
  RtMotionBlock& b = Line({{&X(), 1000}});
  Accelerations(b, 10, 10);
  const std::vector<int32_t> steps = Run(b);
  EXPECT_EQ(steps, Trapezoid());
  EXPECT_EQ(b.brakingPoint, 500);
  EXPECT_EQ(b.targetPathSpeed, 0) << "braking toward the end speed";
  EXPECT_EQ(b.remainingLength, 0);
}

TEST_F(Interpolation, TheFirstPlanCapsAndTruncatesTheSpeedAndEndsAShortBlockAtOnce) {
  struct Case {
    const char* what;
    float speed;
    int64_t length;
    int32_t planned;  // vt after the first pass
    bool atEnd;
  };
  const Case cases[] = {
      {"3e9 fits no int32", 3e9f, 2'000'000'000'000'000'000, 2147483647, false},
      {"100.9 truncates", 100.9f, 100000, 100, false},
      {"below the minimum step", 100.0f, 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtMotionBlock& b = Line({{&X(), c.length}}, c.speed);
    Accelerations(b, 10, 10);
    RtInterpolationPass(Core(), b);
    EXPECT_EQ(b.targetPathSpeed, c.planned);
    EXPECT_EQ((b.flags[0] & kF1AtEnd) != 0, c.atEnd);
    if (c.atEnd) {
      EXPECT_EQ(b.pathSpeed, 0);
    }
  }
}

TEST_F(Interpolation, AnOvershootingLastStepIsShortenedToTheEnd) {
  // 997 counts: the trapezoid's last step would pass the end by 3.
  RtMotionBlock& b = Line({{&X(), 997}});
  Seed(b, {100, 0, 10, 10, 500});
  const std::vector<int32_t> steps = Run(b);
  ASSERT_FALSE(steps.empty());
  int64_t sum = 0;
  for (int32_t s : steps) sum += s;
  EXPECT_EQ(sum, 997);
  EXPECT_EQ(b.remainingLength, 0);
  EXPECT_NE(b.flags[0] & kF1AtEnd, 0);
}

TEST_F(Interpolation, TheProfileCases) {
  struct Case {
    const char* what;
    int32_t v;  // path speed at the pass
    Plan plan;
    int64_t length;
    bool stop;
    int32_t step;   // the cycle's step
    int32_t speed;  // v after the pass
    bool atEnd;
  };
  const Case cases[] = {
      // Toward 0 with v <= d and no braking point: the last step is half the entry speed.
      {"v <= d toward 0", 6, {0, 0, 10, 10, 0}, 50, false, 3, 0, true},
      // A stopped block at v = 0 is at its end at once.
      {"stopped, standing", 0, {0, 0, 10, 10, 0}, 1000, true, 0, 0, true},
      // A block at speed 0 whose rest is within its speed ends.
      {"rest within the speed", 0, {0, 0, 10, 10, 0}, 40, false, 0, 0, true},
      // One farther away creeps at 1.
      {"creep", 0, {0, 0, 10, 10, 0}, 400, false, 0, 1, false},
      // Constant speed below the braking point.
      {"cruise", 50, {50, 0, 10, 10, 100}, 1000, false, 50, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtMotionBlock& b = Line({{&X(), c.length}});
    Seed(b, c.plan);
    b.pathSpeed = c.v;
    if (c.stop) b.flags[0] |= kF1Stop;
    RtInterpolationPass(Core(), b);
    EXPECT_EQ(b.cycleStep, c.step);
    EXPECT_EQ(b.pathSpeed, c.speed);
    EXPECT_EQ((b.flags[0] & kF1AtEnd) != 0, c.atEnd);
  }
}

TEST_F(Interpolation, ACreepingBlockWithMoreThanOneCountLeftStands) {
  RtMotionBlock& b = Line({{&X(), 1000}});
  Seed(b, {1, 0, 10, 10, 0});
  b.pathSpeed = 1;
  RtInterpolationPass(Core(), b);
  EXPECT_EQ(b.cycleStep, 0);
  EXPECT_EQ(b.remainingLength, 1000);
  EXPECT_EQ(b.flags[0] & kF1AtEnd, 0);
}

TEST_F(Interpolation, AnErrorStopBringsThePathSpeedTo0InOneCycle) {
  RtMotionBlock& b = Line({{&X(), 100000}}, 100.0f);
  Accelerations(b, 10, 10);
  for (int i = 0; i < 5; ++i) RtInterpolationPass(Core(), b);
  ASSERT_EQ(b.pathSpeed, 50);
  b.flags[5] |= kF6ErrorStop;
  RtInterpolationPass(Core(), b);
  EXPECT_NE(b.flags[0] & kF1Stop, 0);
  EXPECT_EQ(b.flags[0] & kF1Last, 0) << "an error-stopped block does not settle";
  EXPECT_EQ(b.pathSpeed, 0) << "d := v";
  EXPECT_EQ(b.cycleStep, 25) << "(p + 0) / 2";
  EXPECT_NE(b.flags[0] & kF1AtEnd, 0);
}

TEST_F(Interpolation, AGeneralEmergencyStopsTheBlockAndPutsItsGroupInTheMask) {
  X().machineGroup = 3;
  Config().flags2 |= 0x1;
  Config().partialEmergencyMask = 0;
  RtMotionBlock& b = Line({{&X(), 100000}}, 1000.0f);
  Seed(b, {0, 0, 10, 10, 50000});
  b.pathSpeed = 40;
  RtInterpolationPass(Core(), b);
  EXPECT_NE(b.flags[5] & kF6ErrorStop, 0);
  EXPECT_EQ(Config().partialEmergencyMask, uint64_t{1} << 2);
  EXPECT_EQ(b.pathSpeed, 0);
}

// "A stop is always planned": the first pass after the stop request plans the stop (target
// speed 0 at the block's deceleration); the block then stands at its end short of the target.
TEST_F(Interpolation, AStopRequestIsPlannedAndTheBlockStandsAtItsEnd) {
  RtMotionBlock& b = Line({{&X(), 100000}}, 100.0f);
  Accelerations(b, 10, 10);
  for (int i = 0; i < 5; ++i) RtInterpolationPass(Core(), b);
  ASSERT_EQ(b.pathSpeed, 50);
  ASSERT_EQ(b.targetPathSpeed, 100);
  // A configuration hold gives a moving block a stop request.
  Config().flags1 |= 0x10;
  RtInterpolationPass(Core(), b);
  Config().flags1 &= static_cast<uint16_t>(~0x10);
  EXPECT_NE(b.flags[0] & kF1Stop, 0);
  EXPECT_NE(b.flags[0] & kF1Valid, 0) << "planned again in the same pass";
  EXPECT_EQ(b.targetPathSpeed, 0);
  EXPECT_EQ(b.pathSpeed, 40) << "decelerating at 10";
  const std::vector<int32_t> steps = Run(b);
  EXPECT_EQ(steps, (std::vector<int32_t>{35, 25, 15, 5}));
  EXPECT_EQ(b.pathSpeed, 0);
  EXPECT_NE(b.flags[0] & kF1AtEnd, 0) << "a stopped block standing is at its end";
  EXPECT_EQ(b.remainingLength, 100000 - 125 - 45 - 80);
}

TEST_F(Interpolation, TheStopDistanceWatchReportsOnceThroughLevel18) {
  X().actualPosition = 0;
  RtMotionBlock& b = Line({{&X(), 1000}});
  Seed(b, {100, 0, 10, 10, 500});
  b.flags[5] |= kF6Watch;
  b.conditionDistance = 900.0f;
  RtInterpolationPass(Core(), b);
  EXPECT_EQ(b.flags[5] & kF6WatchReached, 0) << "D = 1000 is above 900";
  X().actualPosition = 100;
  const uint16_t posted = Core().state->insertionQueue.count;
  RtInterpolationPass(Core(), b);
  EXPECT_EQ(b.flags[5] & kF6Watch, 0);
  EXPECT_NE(b.flags[5] & kF6WatchReached, 0);
  EXPECT_EQ(b.endCode, 13);
  ASSERT_EQ(Core().state->insertionQueue.count, posted + 1);
  const RtTaskQueueEntry& entry = Core().state->insertionQueue.entries[posted];
  EXPECT_EQ(entry.level, LevelNumber(RtLevel::kCompletion));
  EXPECT_EQ(entry.context, &b);
  EXPECT_NE(b.cycleStep, 0) << "the block keeps running";
}

TEST_F(Interpolation, ACurveBlockBelowAStepOf100KeepsItsTargets) {
  RtMotionBlock& b = Line({{&X(), 1000}, {&Y(), 1000}}, 200.0f);
  b.blendKind = 1;
  for (RtBlockAxisEntry* e : {&b.firstChunk->entries[0], &b.firstChunk->entries[1]}) {
    e->curve[0] = 0.7071f;  // a straight "curve": x(s) = start + s / sqrt 2
  }
  b.parameterFactor = 1.0f;
  Seed(b, {200, 0, 50, 50, 400});
  for (RtBlockAxisEntry* e : {&b.firstChunk->entries[0], &b.firstChunk->entries[1]}) {
    e->current = e->start;
  }
  RtInterpolationPass(Core(), b);  // s = 25
  ASSERT_EQ(b.cycleStep, 25);
  EXPECT_EQ(b.firstChunk->entries[0].current, b.firstChunk->entries[0].start);
  for (int i = 0; i < 2; ++i) RtInterpolationPass(Core(), b);  // s = 75, 125
  ASSERT_EQ(b.cycleStep, 125);
  // A chord of 125 counts (within the handle's tolerance of 1/20) from the start: the steps
  // of 25 and 75 did not move the targets.
  const RtBlockAxisEntry& x = b.firstChunk->entries[0];
  const RtBlockAxisEntry& y = b.firstChunk->entries[1];
  const double dx = static_cast<double>(x.current - x.start);
  const double dy = static_cast<double>(y.current - y.start);
  EXPECT_NEAR(std::hypot(dx, dy), 125.0, 125.0 / 20 + 1);
  EXPECT_NEAR(dx, dy, 1.0);
}

TEST_F(Interpolation, ABlendedBlockHandsTheRestOfTheCycleToTheNext) {
  RtMotionBlock& first = Line({{&X(), 500}}, 100.0f);
  RtMotionBlock& second = Line({{&Y(), 500}}, 100.0f);
  first.flags[0] = static_cast<uint16_t>((first.flags[0] & ~kF1Last) | kF1Blends);
  second.flags[0] = 0x4000;  // planned, not started
  // 480 counts covered at the junction speed 20.
  Seed(first, {20, 20, 20, 20, 0});
  first.pathSpeed = 20;
  first.remainingLength = 30;
  Seed(second, {100, 0, 20, 20, 250});
  Accelerations(second, 20, 20);       // the hand-over plans it: target 100 at a = 20
  RtInterpolationPass(Core(), first);  // L = 10 after this pass
  ASSERT_EQ(first.remainingLength, 10);
  RtInterpolationPass(Core(), first);  // s = 20 passes the end by 10
  EXPECT_NE(first.flags[0] & kF1AtEnd, 0);
  // Half the cycle was used (f = 2 x 10 / 40): the second block gains half its acceleration.
  EXPECT_EQ(second.pathSpeed, 30);
  EXPECT_EQ(first.cycleStep, 25) << "the carried step: (30 + 20) / 2";
  EXPECT_EQ(second.remainingLength, 500 - 15) << "25 less the 10 of the first";
  EXPECT_EQ(second.flags[0] & kF1Valid, 0);
  EXPECT_NE(second.flags[1] & kF2PlannedAtHandOver, 0);
}

TEST_F(Interpolation, ACreepingBlockHeldAtItsMarginReplansOncePer100Ms) {
  RtMotionBlock& b = Line({{&X(), 1000}});
  Seed(b, {1, 0, 10, 10, 0});
  b.pathSpeed = 1;
  b.flags[1] |= 0x100 | 0x800;     // margin in force, held at it
  RtInterpolationPass(Core(), b);  // the first pass plans (the seed's plan stands)
  ASSERT_NE(b.flags[0] & kF1Valid, 0);
  Core().timing->countdown2 = 40;
  for (int i = 0; i < 3; ++i) {
    RtInterpolationPass(Core(), b);
    EXPECT_EQ(b.cycleStep, 0);
    EXPECT_NE(b.flags[0] & kF1Valid, 0) << "no re-plan while the 100-ms countdown runs";
  }
  Core().timing->countdown2 = 0;
  RtInterpolationPass(Core(), b);
  EXPECT_EQ(b.cycleStep, 0) << "it still stands";
  EXPECT_EQ(b.flags[0] & kF1Valid, 0) << "planned again in the next pass";
  EXPECT_EQ(b.remainingLength, 1000);
}

// The speeds of the passes until the target speed is reached (at most limit passes).
std::vector<int32_t> SpeedsToTarget(RtCoreDescriptor& core, RtMotionBlock& b, int limit) {
  std::vector<int32_t> speeds;
  for (int i = 0; i < limit && b.pathSpeed < b.targetPathSpeed; ++i) {
    RtInterpolationPass(core, b);
    speeds.push_back(b.pathSpeed);
  }
  return speeds;
}

TEST_F(Interpolation, TheShapedAccelerationsRiseAndFallAndReachTheTarget) {
  struct Case {
    const char* what;
    uint16_t shape;
    float jerk;
  };
  const Case cases[] = {{"sine", 0x4, 0.0f}, {"jerk-limited", 0x1, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtMotionBlock& b = Line({{&X(), 1'000'000}}, 100.0f);
    Seed(b, {100, 0, 10, 10, 1000});
    b.effectiveAcceleration = 10.0f;
    b.jerk[0] = c.jerk;
    b.flags[5] |= c.shape;
    const std::vector<int32_t> speeds = SpeedsToTarget(Core(), b, 60);
    ASSERT_FALSE(speeds.empty());
    EXPECT_EQ(speeds.back(), 100);
    int32_t previous = 0, largest = 0;
    for (int32_t v : speeds) {
      EXPECT_GE(v, previous) << "the speed never falls while accelerating";
      largest = std::max(largest, v - previous);
      previous = v;
    }
    EXPECT_LT(speeds.front(), 10) << "the first step is gentler than the plain acceleration";
    if (c.jerk > 0) {
      int32_t a = 0;
      previous = 0;
      for (int32_t v : speeds) {
        if (v == 100) break;
        EXPECT_LE((v - previous) - a, 3) << "the acceleration grows by about the jerk";
        a = v - previous;
        previous = v;
      }
    } else {
      EXPECT_GT(largest, 10) << "the sine's middle is steeper than the plain acceleration";
    }
  }
}

// Level 11 on the running core: a line of X, started as the planner starts it, runs through
// the ticks and the servo level; the block ends with X commanded exactly onto its target.
TEST_F(Interpolation, OnTheRunningCoreALineEndsOnItsTarget) {
  BringUp();
  RtInstallInterpolationLevel(*Core().state);
  RtMotionBlock& b = Line({{&X(), 1000}});
  Accelerations(b, 10, 10);
  b.axisMask = 1;
  handle_->startedBlocks = 1;
  const int64_t target = b.firstChunk->entries[0].target;
  RtScheduleBlock(&b);
  std::vector<int32_t> steps;
  for (int i = 0; i < 60 && (b.flags[0] & kF1AtEnd) == 0; ++i) {
    ticks_.TickN(1);
    if (b.cycleStep != 0 || !steps.empty()) steps.push_back(b.cycleStep);
  }
  EXPECT_EQ(steps, Trapezoid());
  EXPECT_EQ(X().commandedPosition, target);
  ticks_.TickN(400);
  EXPECT_EQ(X().position->setPoint, target);
  EXPECT_EQ(X().interpolationBlock, nullptr) << "released after the settling";
}

// Two blended blocks on the running core: X 0 -> 500, then Y 0 -> 500 through a junction at
// speed 20. The first block hands the rest of its last cycle to the second.
TEST_F(Interpolation, OnTheRunningCoreABlendedPairHandsOverInsideACycle) {
  BringUp();
  RtInstallInterpolationLevel(*Core().state);
  RtMotionBlock& first = Line({{&X(), 500}}, 100.0f);
  RtMotionBlock& second = Line({{&Y(), 500}}, 100.0f);
  Accelerations(first, 20, 20);
  Accelerations(second, 20, 20);
  first.exitSpeed = 20.0f;
  first.axisMask = 1;
  second.axisMask = 2;
  first.flags[0] = static_cast<uint16_t>((first.flags[0] & ~kF1Last) | kF1Blends);
  second.flags[0] = kF1Planned | kF1Last;
  handle_->startedBlocks = 1;
  const int64_t x0 = X().commandedPosition, y0 = Y().commandedPosition;
  RtScheduleBlock(&first);

  struct Cycle {
    int64_t dx, dy;
    int32_t step;
    int64_t yDone;  // Y's distance covered after the cycle
  };
  std::vector<Cycle> cycles;
  int64_t x = x0, y = y0;
  int handOver = -1;
  for (int i = 0; i < 80; ++i) {
    const bool firstRunning = (first.flags[0] & kF1AtEnd) == 0;
    ticks_.TickN(1);
    cycles.push_back({X().commandedPosition - x, Y().commandedPosition - y, first.cycleStep,
                      Y().commandedPosition - y0});
    x = X().commandedPosition;
    y = Y().commandedPosition;
    if (firstRunning && (first.flags[0] & kF1AtEnd) != 0) handOver = i;
    if (y - y0 == 500 && i > handOver + 2) break;
  }
  ASSERT_GE(handOver, 0) << "the first block reached its end";
  const Cycle& h = cycles[static_cast<size_t>(handOver)];
  EXPECT_EQ(x - x0, 500) << "X ends exactly on its target";
  EXPECT_GT(h.dx, 0);
  EXPECT_GT(h.dy, 0) << "Y moves in the hand-over cycle";
  EXPECT_NEAR(static_cast<double>(h.dx + h.dy), h.step, 1.0) << "the two shares add up";
  // From the first motion until Y arrives, every cycle moves an axis.
  size_t start = 0;
  while (start < cycles.size() && cycles[start].dx == 0) ++start;
  for (size_t i = start; i < cycles.size() && cycles[i].yDone < 500; ++i) {
    EXPECT_TRUE(cycles[i].dx != 0 || cycles[i].dy != 0) << "no motion in cycle " << i;
  }
  EXPECT_EQ(y - y0, 500) << "Y ends on its target";
}

// A plan that holds the block at speed 0 (override 0) must not end it: the rest of its length
// is within its speed, and ending it would jump X there in one cycle. Once the override is
// back and the block is planned again it moves.
TEST_F(Interpolation, ABlockHeldAtSpeed0StandsInsteadOfEnding) {
  handle_->speedOverride = 0.0f;
  RtMotionBlock& b = Line({{&X(), 50000}}, 50000.0f);
  Accelerations(b, 1000, 1000);
  const int64_t start = X().commandedPosition;
  for (int i = 0; i < 3; ++i) RtInterpolationPass(Core(), b);
  EXPECT_EQ(b.flags[0] & kF1AtEnd, 0);
  EXPECT_LE(b.pathSpeed, 1);
  EXPECT_EQ(b.remainingLength, 50000);
  EXPECT_EQ(X().commandedPosition, start);
  handle_->speedOverride = 1.0f;
  b.flags[0] &= static_cast<uint16_t>(~kF1Valid);
  RtInterpolationPass(Core(), b);
  EXPECT_GT(b.pathSpeed, 1);
  EXPECT_EQ(b.flags[0] & kF1AtEnd, 0);
}

TEST_F(Interpolation, AShapedBrakingFallsSmoothlyAndEndsOnTheLength) {
  struct Case {
    const char* what;
    uint16_t shape;
    float jerk;
  };
  const Case cases[] = {{"sine", 0x8, 0.0f}, {"jerk-limited", 0x2, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtMotionBlock& b = Line({{&X(), 1000}});
    Seed(b, {100, 0, 10, 10, 500});
    b.effectiveDeceleration = 10.0f;
    b.jerk[1] = c.jerk;
    b.flags[5] |= c.shape;
    std::vector<int32_t> speeds;
    int64_t covered = 0;
    for (int i = 0; i < 200 && (b.flags[0] & kF1AtEnd) == 0; ++i) {
      RtInterpolationPass(Core(), b);
      covered += b.cycleStep;
      if ((b.flags[1] & kF2PastBrake) != 0) speeds.push_back(b.pathSpeed);
    }
    EXPECT_NE(b.flags[0] & kF1AtEnd, 0);
    // At rest with at most one deceleration step left (the distribution takes the end).
    EXPECT_EQ(covered + b.remainingLength, 1000);
    EXPECT_LE(b.remainingLength, 10);
    EXPECT_EQ(b.pathSpeed, 0);
    ASSERT_GT(speeds.size(), 3u);
    for (size_t i = 1; i < speeds.size(); ++i) EXPECT_LE(speeds[i], speeds[i - 1]) << i;
    EXPECT_GT(speeds[0], 90) << "the braking starts gently";
  }
}

// The feed hold of level 11 on one axis of a moving block: the axis holds its feed on a mask
// stop, or on its movement-exec input bound, inactive and read (marker bit 8 clear), and only
// while a guarded stop is counted or the configuration guards every block. A held feed plans
// the block's target speed to 0.
struct GuardCase {
  const char* what;
  bool counted, everyBlock, bound, active, unread, maskStopped;
  bool holds;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.what; }

class FeedHold : public Interpolation, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(FeedHold, HoldsOnAMaskStopOrAnOpenGuardInput) {
  const GuardCase& c = GetParam();
  core_testing::TestInputs inputs;
  constexpr uint32_t kGuard = core_testing::TestInputs::kFirst;
  X().execSwitch = {kGuard, 0, kRtSwitchUnused};
  RtMotionBlock& b = Line({{&X(), 100000}}, 100.0f);
  Accelerations(b, 10, 10);
  for (int i = 0; i < 5; ++i) RtInterpolationPass(Core(), b);
  ASSERT_EQ(b.targetPathSpeed, 100);

  if (c.bound) X().execSwitch.logic = 1;
  inputs.inputs[kGuard] = c.active;
  if (c.unread) X().markerFlags |= kRtMarkerNoExecInput;
  if (c.maskStopped) X().groupFlags |= kRtGroupMaskStopped;
  Config().guardedStops = c.counted ? 1 : 0;
  Config().flags3 &= static_cast<uint16_t>(~kRtExecInputsGuardFeed);
  if (c.everyBlock) Config().flags3 |= kRtExecInputsGuardFeed;
  RtInterpolationPass(Core(), b);
  EXPECT_EQ((X().startFlags & kRtStartFeedHold) != 0, c.holds);
  EXPECT_EQ(b.targetPathSpeed, c.holds ? 0 : 100) << "planned again on the change";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedHold,
    ::testing::Values(
        GuardCase{"GuardOpenWithAGuardedStop", true, false, true, false, false, false, true},
        GuardCase{"GuardOpenWithEveryBlockGuarded", false, true, true, false, false, false, true},
        GuardCase{"GuardActive", true, true, true, true, false, false, false},
        GuardCase{"GuardOpenButNotRead", true, true, true, false, true, false, false},
        GuardCase{"NoGuardInput", true, true, false, false, false, false, false},
        GuardCase{"GuardOpenButNothingGuarded", false, false, true, false, false, false, false},
        GuardCase{"StoppedByAMaskRequest", true, false, false, false, false, true, true}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.what); });

// A guard input that opens while the block runs brings it to rest short of its end; once it
// closes again the feed is released and the block goes on.
TEST_F(Interpolation, AnOpenGuardStopsTheBlockAndItsClosingLetsItGoOn) {
  core_testing::TestInputs inputs;
  constexpr uint32_t kGuard = core_testing::TestInputs::kFirst;
  X().execSwitch = {kGuard, 0, 1};
  inputs.inputs[kGuard] = true;
  Config().guardedStops = 1;
  RtMotionBlock& b = Line({{&X(), 100000}}, 100.0f);
  Accelerations(b, 10, 10);
  for (int i = 0; i < 10; ++i) RtInterpolationPass(Core(), b);
  ASSERT_EQ(b.pathSpeed, 100);
  inputs.inputs[kGuard] = false;
  for (int i = 0; i < 30; ++i) RtInterpolationPass(Core(), b);
  EXPECT_LE(b.pathSpeed, 1) << "at rest, or creeping as a block held at speed 0 does";
  EXPECT_EQ(b.flags[0] & kF1AtEnd, 0) << "it stands short of its end";
  const int64_t left = b.remainingLength;
  for (int i = 0; i < 5; ++i) RtInterpolationPass(Core(), b);
  EXPECT_LE(left - b.remainingLength, 5) << "no more than a creep while the guard is open";
  inputs.inputs[kGuard] = true;
  for (int i = 0; i < 10; ++i) RtInterpolationPass(Core(), b);
  EXPECT_EQ(X().startFlags & kRtStartFeedHold, 0);
  EXPECT_EQ(b.pathSpeed, 100) << "back at its speed";
}

}  // namespace
