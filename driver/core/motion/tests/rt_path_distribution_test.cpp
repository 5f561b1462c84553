// The distribution of a block's cycle to its axes, called directly on blocks the motion
// command builds (no tick runs): targets of lines, arcs, helices and spirals, the pulse
// profile, the settling of a last block and the release of its axes.
#include "driver/core/motion/rt_path_distribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/motion/rt_interpolation.h"
#include "driver/core/motion/rt_motion_command.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_frame_builder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {
namespace {

constexpr double kR = 1e6;

class PathDistributionTest : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
    wdm::SpinLockGuard lock(CoreRequestLock);
    // A handle with options, so that blocks queue behind each other; limits unchanged, full
    // overrides.
    RtHandleDefinition d;
    for (double& v : d.limits) v = -1;
    for (double& v : d.overrides) v = 100;
    d.optionCode = 5;
    const double values[4] = {1, -1, -1, -1};
    for (int i = 0; i < 4; ++i) d.optionValues[i] = values[i];
    RtDefineMotionHandle(Core(), d);
    ASSERT_EQ(d.status, RtHandleStatus::kOk);
    handle_ = d.handle;
  }

  // Enters the frame on the test's handle; the block it queued (null when refused).
  // Queued: more may follow; otherwise the block closes the queue (a last block).
  RtMotionBlock* Enter(FrameBuilder& f, bool queued = true) {
    f.Handle(handle_);
    if (queued) f.Kind(kRtMotionQueued);
    wdm::SpinLockGuard lock(CoreRequestLock);
    const int16_t status = RtMotionCommandEntry(Core(), f);
    EXPECT_EQ(status, 0);
    if (status != 0) return nullptr;
    return RtFindMotionHandle(Core(), handle_)->lastBlock;
  }

  // The servo level's share of a cycle: the set-point takes the step, the commit may run again.
  static void Follow(RtAxis& a) {
    RtAxisPosition& p = *a.position;
    p.setPoint = p.setPoint + p.step;
    p.step = 0;
    a.latchFlags = static_cast<uint16_t>(a.latchFlags & ~kRtLatchCycleFlag);
  }

  // One distribution at remaining length L with step s; the servo follows.
  RtDistributionPass Walk(RtMotionBlock& b, double remaining, int32_t step) {
    b.remainingLength = static_cast<int64_t>(std::llround(remaining));
    b.cycleStep = step;
    b.pathSpeed = step;
    RtDistributionPass pass;
    RtDistributeBlock(Core(), b, pass);
    for (RtAxis* a : {&X(), &Y(), &Z()}) Follow(*a);
    return pass;
  }

  static RtBlockAxisEntry& EntryOf(RtMotionBlock& b, int k) { return b.firstChunk->entries[k]; }

  // Sets X's commanded position and set-point (counts), as after an earlier move.
  void PlaceX(int64_t counts) {
    X().commandedPosition = counts;
    X().heldCommandPosition = counts;
    X().position->setPoint = counts;
  }

  uint16_t handle_ = 0;
};

// ---- line -----------------------------------------------------------------------------------

TEST_F(PathDistributionTest, ALineGivesEveryAxisStartPlusCosineTimesTheDistanceDone) {
  FrameBuilder f;
  f.Axis("X", 0.6).Axis("Y", 0.8);
  RtMotionBlock* b = Enter(f);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->pathKind, 11);
  const double length = b->plannedLength;
  ASSERT_NEAR(length, kR, 1e-6);
  RtBlockAxisEntry& ex = EntryOf(*b, 0);
  RtBlockAxisEntry& ey = EntryOf(*b, 1);
  for (double done = 0; done <= length; done += 37'000) {
    const RtDistributionPass pass = Walk(*b, length - done, 37'000);
    EXPECT_EQ(pass.entriesServed, 2);
    EXPECT_NEAR(static_cast<double>(ex.current), 0.6 * done, 0.5) << done;
    EXPECT_NEAR(static_cast<double>(ey.current), 0.8 * done, 0.5) << done;
    EXPECT_EQ(X().commandedPosition, ex.current);
    EXPECT_EQ(X().interpolationBlock, b);
    EXPECT_NE(X().stateFlags & kRtStateMotion, 0);
  }
  Walk(*b, 0, 15'000);
  EXPECT_EQ(ex.current, 600'000);
  EXPECT_EQ(ey.current, 800'000);
  EXPECT_EQ(X().position->setPoint, 600'000);
  EXPECT_EQ(Y().position->setPoint, 800'000);
}

TEST_F(PathDistributionTest, AStandingBlockHoldsTheCommandPositionAndAHomingSearchStepsOnIt) {
  FrameBuilder f;
  f.Axis("X", 0.6).Axis("Y", 0.8);
  RtMotionBlock* b = Enter(f);
  ASSERT_NE(b, nullptr);
  Walk(*b, 500'000, 1000);
  const int64_t x = X().commandedPosition;
  // s = 0 and no hand-over: the incremental form, however far L says the block is.
  Walk(*b, 100'000, 0);
  EXPECT_EQ(X().commandedPosition, x);
  // A homing search advances from the command position by s x c.
  b->flags[0] |= kRtBlock1Homing;
  Walk(*b, 100'000, 1000);
  EXPECT_EQ(X().commandedPosition, x + 600);
}

// A rebase puts the command position back on the path where the cycle starts; the difference
// leaves the set-point (or waits as the pending shift while state flag 10 is set).
class PathDistributionRebase : public PathDistributionTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(PathDistributionRebase, MovesTheCommandPositionOntoThePath) {
  const bool pending = GetParam();
  FrameBuilder f;
  f.Axis("X", 0.6).Axis("Y", 0.8);
  RtMotionBlock* b = Enter(f);
  ASSERT_NE(b, nullptr);
  const double length = b->plannedLength;
  const int64_t start = EntryOf(*b, 0).start;
  X().commandedPosition = start + 1234;
  X().setPointCopy = 5000;
  X().position->setPoint = start + 1234;
  X().pendingShift = 0;
  if (pending) X().stateFlags |= kRtStateSubtractReversal;
  b->flags[2] |= 1u << 14;
  Walk(*b, length - 1000, 1000);
  EXPECT_EQ(b->flags[2] & (1u << 14), 0);
  EXPECT_EQ(EntryOf(*b, 0).current, start + 600);
  if (pending) {
    EXPECT_EQ(X().setPointCopy, 5000);
    EXPECT_FLOAT_EQ(X().pendingShift, 1234);
    EXPECT_NE(X().latchFlags & (1u << 11), 0);
  } else {
    EXPECT_EQ(X().setPointCopy, 5000 - 1234);
    EXPECT_EQ(X().position->setPoint, start + 600);  // rebased to the path, then stepped
  }
}

INSTANTIATE_TEST_SUITE_P(SetPointOrPendingShift, PathDistributionRebase, ::testing::Bool());

// ---- arcs -------------------------------------------------------------------------------------

struct ArcCase {
  const char* name;
  double endY;  // units; the end is (0, endY) about the centre (0, 0)
  double z;     // units of Z in the block (helix), 0 none
};

class PathDistributionArcs : public PathDistributionTest,
                             public ::testing::WithParamInterface<ArcCase> {};

// From (1000, 0) counter-clockwise about (0, 0) to (0, r1): every point lies on the radius the
// spiral law gives, the angle rises, Z moves linearly in the path, and the end is exact.
TEST_P(PathDistributionArcs, EveryPointLiesOnTheArcAndTheEndIsExact) {
  const ArcCase& c = GetParam();
  Config().referenceScale = static_cast<float>(0.001 * kR);  // the spiral's end is off the circle
  PlaceX(1000);
  FrameBuilder f;
  f.Kind(kRtMotionCircular).Options(kRtMotionCounterClockwise);
  f.Axis("X", 0).Centre(0).Axis("Y", c.endY).Centre(0);
  if (c.z != 0) f.Axis("Z", c.z);
  RtMotionBlock* b = Enter(f);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->pathKind, 0);
  ASSERT_NE(b->extra, nullptr);
  const double r0 = 1000, r1 = c.endY * kR;
  const double length = b->plannedLength;
  RtBlockAxisEntry& ex = EntryOf(*b, 0);
  RtBlockAxisEntry& ey = EntryOf(*b, 1);
  double lastAngle = -1;
  for (double done = 0; done < length; done += 13) {
    const double remaining = length - done;
    Walk(*b, remaining, 13);
    const double x = static_cast<double>(ex.current), y = static_cast<double>(ey.current);
    const double expectedRadius = r0 + (r1 - r0) * (done / length);
    EXPECT_NEAR(std::hypot(x, y), expectedRadius, 1.0) << c.name << " at " << done;
    const double angle = b->extra->arcAngle;
    EXPECT_GT(angle, lastAngle - 1e-12) << c.name << " at " << done;
    lastAngle = angle;
    if (c.z != 0) {
      const double zDone = length - static_cast<double>(b->remainingLength);
      EXPECT_NEAR(static_cast<double>(EntryOf(*b, 2).current), c.z * kR * (zDone / length), 0.5)
          << c.name << " at " << done;
      EXPECT_EQ(Z().commandedPosition, EntryOf(*b, 2).current);
    }
  }
  Walk(*b, 0, 13);
  EXPECT_EQ(ex.current, 0) << c.name;
  EXPECT_EQ(ey.current, std::llround(r1)) << c.name;
  EXPECT_EQ(X().commandedPosition, 0);
  EXPECT_EQ(Y().commandedPosition, std::llround(r1));
  if (c.z != 0) {
    EXPECT_EQ(EntryOf(*b, 2).current, std::llround(c.z * kR));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PathDistributionArcs,
                         ::testing::Values(ArcCase{"circle", 0.001, 0},
                                           ArcCase{"helix", 0.001, 0.0005},
                                           ArcCase{"spiral", 0.0012, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathDistributionTest, ArcCoordinatesFollowTheRadialRate) {
  FrameBuilder f;
  PlaceX(1000);
  f.Kind(kRtMotionCircular).Options(kRtMotionCounterClockwise);
  f.Axis("X", 0).Centre(0).Axis("Y", 0.001).Centre(0);
  RtMotionBlock* b = Enter(f);
  ASSERT_NE(b, nullptr);
  RtBlockExtra& x = *b->extra;
  EXPECT_DOUBLE_EQ(x.radiusRate, 0.0);
  EXPECT_NEAR(b->plannedLength, 1000 * std::numbers::pi / 2, 1e-6);
  // A radial rate moves the radius by L x rate from the end radius, the angle likewise.
  x.radiusRate = 0.1;
  const RtArcPoint p = RtArcCoordinates(*b, 500);
  EXPECT_DOUBLE_EQ(p.radius, 1000 - 50);
  EXPECT_DOUBLE_EQ(p.angle, x.endAngle - 500 * x.angleRate);
  EXPECT_DOUBLE_EQ(p.first, 950 * std::cos(p.angle));
  EXPECT_DOUBLE_EQ(p.second, 950 * std::sin(p.angle));
}

// ---- settling ---------------------------------------------------------------------------------

class PathDistributionSettling : public PathDistributionTest {
 protected:
  // A line run to its end, marked the last block at its end and standing.
  RtMotionBlock* AtEnd() {
    FrameBuilder f;
    f.Axis("X", 0.6).Axis("Y", 0.8);
    RtMotionBlock* b = Enter(f);
    if (b == nullptr) return nullptr;
    Walk(*b, 0, 1000);
    b->flags[0] |= kRtBlockAtEnd | kRtBlockLast;
    return b;
  }
  static void Supervise(RtAxis& a, uint16_t positioning, uint16_t wait) {
    a.position->modeWord |= kRtSuperviseGroupWindow;
    a.positioningCycles = positioning;
    a.waitCycles = wait;
  }
};

TEST_F(PathDistributionSettling, ALastBlockSettlesForTheLargestWaitThenReleasesItsAxes) {
  Supervise(X(), 40, 3);
  Supervise(Y(), 70, 5);
  RtMotionBlock* b = AtEnd();
  ASSERT_NE(b, nullptr);
  RtDistributionPass pass = Walk(*b, 0, 0);
  ASSERT_NE(b->flags[0] & kRtBlockSettling, 0);
  EXPECT_NE(b->flags[1] & kRtBlock2SettlingBegun, 0);
  EXPECT_EQ(b->positioningCountdown, 70);
  EXPECT_EQ(b->waitCountdown, 5);
  EXPECT_NE(X().groupFlags & kRtGroupRefreshHold, 0);
  int passes = 0;
  while (!pass.released && passes < 20) {
    EXPECT_EQ(X().interpolationBlock, b);
    pass = Walk(*b, 0, 0);
    ++passes;
  }
  EXPECT_EQ(passes, 5);
  EXPECT_TRUE(pass.restartPass);
  EXPECT_EQ(b->positioningCountdown, 65);
  EXPECT_EQ(X().interpolationBlock, nullptr);
  EXPECT_EQ(Y().interpolationBlock, nullptr);
  EXPECT_EQ(X().stateFlags & kRtStateMotion, 0);
  EXPECT_EQ(b->flags[0] & (kRtBlockLast | kRtBlockSettling), 0);
  EXPECT_EQ(b->flags[1] & kRtBlock2SettlingBegun, 0);
}

TEST_F(PathDistributionSettling, LeavingTheWindowRestartsTheCount) {
  Supervise(X(), 10, 4);
  Supervise(Y(), 10, 4);
  RtMotionBlock* b = AtEnd();
  ASSERT_NE(b, nullptr);
  RtDistributionPass pass = Walk(*b, 0, 0);
  ASSERT_NE(b->flags[0] & kRtBlockSettling, 0);
  for (int k = 0; k < 3; ++k) pass = Walk(*b, 0, 0);
  ASSERT_FALSE(pass.released);
  b->flags[0] |= kRtBlockNotInPosition;  // the servo level saw an axis out of its window
  pass = Walk(*b, 0, 0);
  EXPECT_EQ(b->flags[0] & kRtBlockNotInPosition, 0);
  EXPECT_EQ(b->settleWord, 0);
  int passes = 0;
  while (!pass.released && passes < 20) {
    pass = Walk(*b, 0, 0);
    ++passes;
  }
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(X().interpolationBlock, nullptr);
}

TEST_F(PathDistributionSettling, AnAxisStillSteppingHoldsTheSettlingBack) {
  Supervise(X(), 10, 2);
  RtMotionBlock* b = AtEnd();
  ASSERT_NE(b, nullptr);
  // The end position differs from the set-point: the commit leaves a step.
  Y().position->setPoint = Y().position->setPoint - 5;
  RtDistributionPass pass;
  b->remainingLength = 0;
  b->cycleStep = 0;
  b->pathSpeed = 0;
  RtDistributeBlock(Core(), *b, pass);
  EXPECT_EQ(b->flags[0] & kRtBlockSettling, 0);
  EXPECT_NE(b->flags[0] & kRtBlockLast, 0);
  EXPECT_EQ(Y().interpolationBlock, b);
  for (RtAxis* a : {&X(), &Y()}) Follow(*a);
  pass = Walk(*b, 0, 0);
  EXPECT_NE(b->flags[0] & kRtBlockSettling, 0);
}

TEST_F(PathDistributionSettling, WithoutSupervisedAxesTheBlockReleasesOnTheNextPass) {
  X().position->modeWord &= ~(kRtSuperviseFollowing | kRtSuperviseGroupWindow);
  Y().position->modeWord &= ~(kRtSuperviseFollowing | kRtSuperviseGroupWindow);
  RtMotionBlock* b = AtEnd();
  ASSERT_NE(b, nullptr);
  RtDistributionPass pass = Walk(*b, 0, 0);
  EXPECT_EQ(b->flags[0] & (kRtBlockLast | kRtBlockSettling), 0);
  pass = Walk(*b, 0, 0);
  EXPECT_TRUE(pass.released);
  EXPECT_FALSE(pass.restartPass);
  EXPECT_EQ(X().interpolationBlock, nullptr);
}

TEST_F(PathDistributionSettling, AnAxisPoweringDownAtRestStaysWithASuccessorThatUsesIt) {
  RtMotionBlock* b = AtEnd();
  ASSERT_NE(b, nullptr);
  b->flags[0] = static_cast<uint16_t>(b->flags[0] & ~kRtBlockLast);
  X().markerFlags |= kRtMarkerPowerDownAtRest;
  Y().markerFlags |= kRtMarkerPowerDownAtRest;
  FrameBuilder next;
  next.Axis("X", 0.1);
  ASSERT_NE(Enter(next), nullptr);
  ASSERT_EQ(b->next, RtFindMotionHandle(Core(), handle_)->lastBlock);
  const RtDistributionPass pass = Walk(*b, 0, 0);
  EXPECT_EQ(X().interpolationBlock, b);  // kept for the successor
  EXPECT_EQ(Y().interpolationBlock, nullptr);
  EXPECT_FALSE(pass.restartPass);
}

// ---- on the running core ------------------------------------------------------------------

// A line through the motion command, level 11 and the servo level: the axes end exactly on
// the target, the block settles in the models' windows and releases its axes.
TEST_F(PathDistributionSettling, OnTheRunningCoreALineEndsSettlesAndReleasesItsAxes) {
  RtInstallInterpolationLevel(*Core().state);
  int16_t word = 0;
  FrameBuilder f;
  f.Axis("X", 0.0006).Axis("Y", 0.0008).Speed(6).Acceleration(10).Deceleration(10).Word(&word);
  RtMotionBlock* b = Enter(f, false);
  ASSERT_NE(b, nullptr);
  for (RtAxis* a : {&X(), &Y()}) {
    Supervise(*a, 500, 5);
    a->position->errorWindows[2] = 2 * 1024;  // 2 counts
  }
  int claimed = 0, settling = 0;
  for (int i = 0; i < 3000 && !(claimed > 0 && X().interpolationBlock == nullptr); ++i) {
    ticks_.TickN(1);
    if (X().interpolationBlock == nullptr) continue;
    ++claimed;
    if ((X().interpolationBlock->flags[0] & kRtBlockSettling) != 0) ++settling;
  }
  EXPECT_GT(claimed, 0);
  EXPECT_GE(settling, 5) << "the last block waited in the windows";
  EXPECT_EQ(word, -1) << "the block completed";
  EXPECT_EQ(X().interpolationBlock, nullptr);
  EXPECT_EQ(Y().interpolationBlock, nullptr);
  EXPECT_EQ(X().commandedPosition, 600);
  EXPECT_EQ(Y().commandedPosition, 800);
  EXPECT_EQ(X().position->setPoint, 600);
  EXPECT_EQ(Y().position->setPoint, 800);
  EXPECT_EQ(X().stateFlags & kRtStateMotion, 0);
}

// ---- pulse axes -------------------------------------------------------------------------------

TEST(PulseStopSpeed, TheRadicandAndTheResultNeverGoNegative) {
  EXPECT_EQ(RtPulseStopSpeed(2, 10, 0), 0.0);  // 4 - 8 x 10 < 0
  EXPECT_EQ(RtPulseStopSpeed(2, 0, 0), 0.0);   // sqrt(4) - 2 = 0
  EXPECT_EQ(RtPulseStopSpeed(2, 1e300, 1), 0.0);
  EXPECT_EQ(RtPulseStopSpeed(2, std::nan(""), 1), 0.0);
  // a = 2, v = 0, d = 12: (sqrt(4 + 192) - 2) / 2 = 6.
  EXPECT_DOUBLE_EQ(RtPulseStopSpeed(2, 0, 12), 6.0);
  EXPECT_DOUBLE_EQ(RtPulseStopSpeed(2, 0, -12), 6.0);
}

// The profile climbs at the acceleration, keeps the limit and stops on the target exactly.
TEST(PulseAxisStep, ReachesItsTargetExactlyWithinItsLimits) {
  for (double distance : {1000.0, -1000.0, 7.0, 123457.0}) {
    RtPulseStepInput in{};
    in.speedLimit = 40;
    in.acceleration = 4;
    in.deceleration = 4;
    in.pulse = 1;
    in.fromRest = true;
    double speed = 0, left = distance;
    int cycles = 0;
    bool at = false;
    while (!at && cycles < 10'000) {
      const RtPulseStepResult r = RtPulseAxisStep(in, speed, left);
      ASSERT_LE(std::fabs(r.step), 40.0) << distance;
      ASSERT_LE(r.speed, 40.0);
      ASSERT_LE(r.speed - speed, 4.0 + 1e-9);
      ASSERT_FALSE(std::signbit(r.step * distance) && r.step != 0) << distance;
      left -= r.step;
      speed = r.speed;
      at = r.atTarget;
      in.fromRest = false;
      ++cycles;
    }
    EXPECT_TRUE(at) << distance;
    EXPECT_EQ(left, 0.0) << distance;
    EXPECT_EQ(speed, 0.0) << distance;
  }
}

TEST(PulseAxisStep, AStoppingAxisDeceleratesToRestAndAZeroLimitNeverStarts) {
  RtPulseStepInput in{};
  in.speedLimit = 0;
  in.acceleration = 4;
  in.deceleration = 3;
  in.pulse = 1;
  in.stopping = true;
  RtPulseStepResult r = RtPulseAxisStep(in, 10, 1e6);
  EXPECT_DOUBLE_EQ(r.speed, 7);
  EXPECT_EQ(r.step, 8);  // round((10 + 7) / 2), halves to even
  r = RtPulseAxisStep(in, 2, 1e6);
  EXPECT_DOUBLE_EQ(r.speed, 0);
  EXPECT_EQ(r.step, 1);
  in.stopping = false;
  r = RtPulseAxisStep(in, 0, 1e6);
  EXPECT_EQ(r.step, 0);
  EXPECT_FALSE(r.atTarget);
}

}  // namespace
}  // namespace core_testing
