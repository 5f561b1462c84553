// The per-axis steps of the motion command, called directly on a build the test sets up:
// targets and distances, the checks of the moved axes, the block's axis entries, the servo
// checks and the undo of the axes. R = 10^6; X, Y, Z (travel -10..500), W, and the virtual
// pair A/O on X and Y.
#include "driver/core/motion/rt_motion_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_frame_builder.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::AxisNamed;
using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::FrameBuilder;
using core_testing::PairRecord;
using core_testing::PairValues;

// The same resolution twice: as a double for distances and centres, as an integer for positions,
// so that expected counts stay exact.
constexpr double kR = 1e6;
constexpr int64_t kUnit = 1000000;

// The tests call the steps in the order of the motion command: resolve the targets, check the
// moved axes, take a block, fill its entries, run the servo checks. One frame, one build and one
// current block are members, so a test can look at what each step left and hand the same build to
// the undo.
class RtMotionTargets : public core_testing::SystemCoreTest {
 protected:
  RtMotionTargets() : SystemCoreTest(6) {}

  // The order matters: the axes must be declared before the pair can be laid on X and Y, and the
  // handle must exist before a build can point to it.
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    AxisValues w;
    w.name = "W";
    w.commandChannel = 4;
    DeclareAxis(w);
    CommandRecord pair = PairRecord(PairValues{});
    pair.Send();
    ASSERT_EQ(pair.Status(), 0) << "-13";
    RtHandleDefinition d;
    for (double& o : d.overrides) o = 100;
    RtDefineMotionHandle(Core(), d);
    ASSERT_EQ(d.status, RtHandleStatus::kOk);
    handle_ = RtFindMotionHandle(Core(), d.handle);
    ASSERT_NE(handle_, nullptr);
    // One block counted that is never freed: freeing the tests' blocks keeps the handle.
    handle_->queuedBlocks = 1;
    // Every axis in servo, standing at 0.
    for (RtAxis* a : {&X(), &Y(), &Z(), &W()}) a->stateFlags |= kRtStateServoOn;
    Config().flags1 |= kRtOverrunCounting;  // the servo-on finished
  }

  RtAxis& W() { return AxisNamed(Core(), "W"); }

  // There is only one build: each call clears it and returns the same object, so a reference from
  // an earlier call shows the new command afterwards. The frame is a member too, because the build
  // keeps a pointer to it and resolving may change its kind.
  RtMotionBuild& Build(FrameBuilder& f) {
    frame_ = f.Frame();
    build_ = RtMotionBuild{};
    build_.core = &Core();
    build_.frame = &frame_;
    build_.interpreterEntry = true;
    build_.handle = handle_;
    return build_;
  }
  int16_t Resolve(FrameBuilder f) { return RtResolveMotionTargets(Build(f)); }
  // Targets, checks and the block's entries, on a block of the handle.
  int16_t Through(FrameBuilder f) {
    // Stops at the first status that is not 0, as a later step relies on what the earlier ones
    // wrote into the build. The answer -1 means that the block pool is empty.
    RtMotionBuild& b = Build(f);
    int16_t s = RtResolveMotionTargets(b);
    if (s == 0) s = RtCheckMovedAxes(b);
    if (s != 0) return s;
    b.block = Take();
    if (b.block == nullptr) return -1;
    // Kept before the entries are filled, so a block whose filling or servo check fails can still
    // be freed by the test or by TearDown.
    block_ = b.block;
    s = RtFillBlockAxes(b);
    if (s == 0) s = RtServoCheckBlock(b);
    return s;
  }
  // A clean block on the handle, as the command appends it.
  RtMotionBlock* Take() {
    RtMotionBlock* block = RtTakeMotionBlock(Core(), *handle_);
    if (block == nullptr) return nullptr;
    // The links and the header belong to the pool and the handle's queue. They are saved around
    // the reset, because wiping them would cut the block out of its list.
    RtMotionBlock* next = block->next;
    RtMotionBlock* previous = block->previous;
    const RtObjectHeader header = block->header;
    *block = RtMotionBlock{};
    block->header = header;
    block->next = next;
    block->previous = previous;
    block->handle = handle_;
    // Counted like a block of the real command, since its free is counted as well; the extra one
    // from SetUp keeps the total above 0.
    ++handle_->queuedBlocks;
    return block;
  }
  void TearDown() override {
    // Must come before the base class takes the core down. Tests that free the block themselves
    // set the pointer to null to avoid a second free.
    if (block_ != nullptr) RtFreeMotionBlock(Core(), *block_);
    SystemCoreTest::TearDown();
  }
  double Distance(int k) const { return build_.axes[k].distance; }
  int64_t Target(int k) const { return build_.axes[k].target; }

  RtMotionHandle* handle_ = nullptr;
  RtMotionFrame frame_;
  RtMotionBuild build_;
  RtMotionBlock* block_ = nullptr;
};

// ---- targets ------------------------------------------------------------------------------

TEST_F(RtMotionTargets, TargetIsValueTimesResolutionPlusTheOffsetInUse) {
  // Two different offsets show which one was used: 2.5 becomes 2500000 counts, plus 1234 normally
  // and plus 777 in the machine frame.
  X().offset = 1234;     // the double offset
  X().offsets[0] = 777;  // the first offset float: the machine frame
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 2.5)), 0);
  EXPECT_EQ(Target(0), 2500000 + 1234);
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 2.5).Options(kRtMotionMachineFrame)), 0);
  EXPECT_EQ(Target(0), 2500000 + 777);
  // A distance takes no offset: it runs from where the axis stands.
  X().commandedPosition = 40;
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 2.5).Kind(kRtMotionDistances)), 0);
  EXPECT_EQ(Target(0), 40 + 2500000);
  EXPECT_DOUBLE_EQ(Distance(0), 2500000);
}

TEST_F(RtMotionTargets, StartIsTheCommandedPositionInServoElseTheActualOne) {
  // Three different positions make the source of the start recognisable: 300 commanded, 310 actual
  // and 5000000 as the second commanded position.
  X().commandedPosition = 300;
  X().actualPosition = 310;
  X().heldCommandPosition = 5 * kUnit;
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 1).Kind(kRtMotionDistances)), 0);
  EXPECT_EQ(build_.axes[0].start, 300);
  X().stateFlags &= static_cast<uint16_t>(~kRtStateServoOn);
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 1).Kind(kRtMotionDistances)), 0);
  EXPECT_EQ(build_.axes[0].start, 310);
  // Queued with no block ahead that moves X: where X stands, as unqueued (the second commanded
  // position is what an earlier path left).
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 1).Kind(kRtMotionDistances | kRtMotionQueued)), 0);
  EXPECT_EQ(build_.axes[0].start, 310);
  // Queued behind a block that moves X: where that block ends.
  block_ = Take();
  ASSERT_NE(block_, nullptr);
  // The mask alone makes this empty block count as one that moves X. The start then changes from
  // 310 to the second commanded position, and one unit further gives 6000000.
  block_->axisMask = RtAxisBit(X());
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 1).Kind(kRtMotionDistances | kRtMotionQueued)), 0);
  EXPECT_EQ(build_.axes[0].start, 5 * kUnit);
  EXPECT_EQ(Target(0), 6 * kUnit);
}

TEST_F(RtMotionTargets, RotaryIncrementalTakesTheShorterWay) {
  // Bit 11 makes X a rotary axis with a revolution of 360 units. The difference between target and
  // wrapped start is brought within half a turn: 10 - 350 is -340, and one revolution more gives
  // +20.
  X().modeB |= 1u << 11;
  X().revolution = 360 * kUnit;
  struct Case {
    const char* what;
    int64_t start;
    uint32_t kind;
    double value;
    double distance;
  } cases[] = {
      {"350 from 0 as a target: -10", 0, kRtMotionIncremental, 350, -10 * kR},
      {"350 as a distance stays 350", 0, kRtMotionDistances, 350, 350 * kR},
      {"10 from 350: +20", 350 * kUnit, kRtMotionIncremental, 10, 20 * kR},
      {"turns of the start are wrapped away", 720 * kUnit + 5, kRtMotionIncremental, 10,
       10 * kR - 5},
      {"exactly half a turn keeps its sign", 0, kRtMotionIncremental, 180, 180 * kR},
  };
  for (const Case& c : cases) {
    X().commandedPosition = c.start;
    ASSERT_EQ(Resolve(FrameBuilder().Axis("X", c.value).Kind(c.kind)), 0) << c.what;
    EXPECT_DOUBLE_EQ(Distance(0), c.distance) << c.what;
    // The target is not wrapped: from 350 it runs on to 370 units, so start plus distance holds in
    // each case.
    EXPECT_EQ(Target(0), c.start + static_cast<int64_t>(c.distance)) << c.what;
    // Resolving rewrites the kind in the frame itself, so the later steps treat the move as one
    // given by distances.
    EXPECT_NE(frame_.kind & kRtMotionDistances, 0u) << c.what << ": marked as distances";
  }
  // Kind bit 22 on a rotary axis whose revolution is 0: the plain difference, no division.
  X().revolution = 0;
  X().commandedPosition = 0;
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 350).Kind(kRtMotionIncremental)), 0);
  EXPECT_DOUBLE_EQ(Distance(0), 350 * kR);
}

TEST_F(RtMotionTargets, AbsoluteTargetsAgainstTravelAndSwitches) {
  // Travel limits are tested only on a referenced axis, so without this bit the refusals below
  // would not occur.
  X().stateFlags |= kRtStateReferenced;
  // Targets may pass a limit by one minimum step, the edge included: 500000100 counts are accepted
  // and 500000101 answer 19. The lower limit works the same way.
  const double step = Config().resolution.minimumStep;  // 100 counts
  ASSERT_EQ(step, 100);
  struct Case {
    double counts;
    int16_t status;
  } cases[] = {
      {500 * kR + step, 0},
      {500 * kR + step + 1, 19},
      {-10 * kR - step, 0},
      {-10 * kR - step - 1, 19},
  };
  for (const Case& c : cases) {
    // The frame takes units, so the count wanted is divided by R and resolving multiplies it back.
    EXPECT_EQ(Resolve(FrameBuilder().Axis("X", c.counts / kR)), c.status) << c.counts;
  }
  // Not referenced: no travel limits; state 10 (the return move): not tested.
  X().stateFlags &= static_cast<uint16_t>(~kRtStateReferenced);
  EXPECT_EQ(Resolve(FrameBuilder().Axis("X", 900)), 0);
  X().stateFlags |= kRtStateReferenced;
  Config().systemState = 10;
  EXPECT_EQ(Resolve(FrameBuilder().Axis("X", 900)), 0);
  Config().systemState = 0;
  // An active positive overtravel switch refuses a move toward it (61 inside the test).
  X().positiveOvertravel = RtSwitch{5, 0, 1};
  // The test of a switch is a process-wide function. The one installed here reports only point 5
  // as active, and the former one has to be put back for the tests that follow.
  RtSwitchTest previous = RtInstallSwitchTest([](const RtSwitch& s) { return s.point == 5; });
  EXPECT_EQ(Resolve(FrameBuilder().Axis("X", 1)), 19);
  EXPECT_EQ(Resolve(FrameBuilder().Axis("X", -1)), 0) << "away from the switch";
  RtInstallSwitchTest(previous);
}

TEST_F(RtMotionTargets, IncrementalDistancesAreClampedToTravel) {
  // As with absolute targets, travel counts only on referenced axes, but a distance that leaves it
  // is shortened instead of refused.
  for (RtAxis* a : {&X(), &Y()}) a->stateFlags |= kRtStateReferenced;
  // The end is clamped and the distance taken anew. From 505, +1 ends at 506, clamped to 500,
  // which would be -5 against the wanted direction, so it becomes 0. From 505, -1 ends at 504,
  // also clamped to 500, and the -5 agrees in direction and stands.
  struct Case {
    const char* what;
    int64_t start;
    double value;
    double distance;
  } cases[] = {
      {"inside", 100 * kUnit, 20, 20 * kR},
      {"past the upper limit: to it", 490 * kUnit, 20, 10 * kR},
      {"past the lower limit: to it", 0, -30, -10 * kR},
      {"beyond the limit, onward: the clamp turns it, 0", 505 * kUnit, 1, 0},
      {"beyond the limit, back: clamped the same way", 505 * kUnit, -1, -5 * kR},
  };
  for (const Case& c : cases) {
    X().commandedPosition = c.start;
    ASSERT_EQ(Resolve(FrameBuilder().Axis("X", c.value).Kind(kRtMotionDistances)), 0) << c.what;
    EXPECT_DOUBLE_EQ(Distance(0), c.distance) << c.what;
    EXPECT_EQ(Target(0), c.start + static_cast<int64_t>(c.distance)) << c.what;
  }
}

TEST_F(RtMotionTargets, SeveralEntriesShareOneDistance) {
  X().commandedPosition = 0;
  Y().commandedPosition = 7;
  // The sign of the first value decides between smallest and largest. In both runs this picks the
  // shorter way, 3 out of 5 and 3 or -3 out of -5 and -3, and every axis gets it from its own
  // start.
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", 5).Axis("Y", 3).Kind(kRtMotionDistances)), 0);
  EXPECT_DOUBLE_EQ(Distance(0), 3 * kR) << "first value not negative: the smallest";
  EXPECT_DOUBLE_EQ(Distance(1), 3 * kR);
  EXPECT_EQ(Target(1), 7 + 3 * kUnit);
  ASSERT_EQ(Resolve(FrameBuilder().Axis("X", -5).Axis("Y", -3).Kind(kRtMotionDistances)), 0);
  EXPECT_DOUBLE_EQ(Distance(0), -3 * kR) << "first value negative: the largest";
  EXPECT_DOUBLE_EQ(Distance(1), -3 * kR);
}

TEST_F(RtMotionTargets, CircleCentreAndRadius) {
  X().offset = 1000;
  // Each circle axis is followed by its centre entry, so four entries make two axes. X's offset is
  // added to its centre too, giving 1001000; Y has none.
  ASSERT_EQ(
      Resolve(
          FrameBuilder().Kind(kRtMotionCircular).Axis("X", 2).Centre(1).Axis("Y", 0).Centre(-1)),
      0);
  EXPECT_EQ(build_.axisCount, 2);
  EXPECT_FALSE(build_.radiusForm);
  EXPECT_DOUBLE_EQ(build_.centre[0], 1 * kR + 1000) << "converted like a target";
  EXPECT_DOUBLE_EQ(build_.centre[1], -1 * kR);
  // In the radius form the radius takes the place of the first centre, and a marker value in the
  // second centre's place tells the two forms apart. A radius is a length, so it is scaled by R
  // but gets no offset: X's 1000 is absent from it.
  ASSERT_EQ(Resolve(FrameBuilder()
                        .Kind(kRtMotionCircular)
                        .Axis("X", 2)
                        .Radius(std::sqrt(2.0))
                        .Axis("Y", 0)
                        .Centre(kRtRadiusForm)
                        .Axis("Z", 4)),
            0);
  EXPECT_TRUE(build_.radiusForm);
  EXPECT_DOUBLE_EQ(build_.radius, std::sqrt(2.0) * kR);
  EXPECT_EQ(build_.axisCount, 3) << "an axis after the circle's four entries";
  EXPECT_EQ(build_.axes[2].axis, &Z());
}

TEST_F(RtMotionTargets, RefusedTargets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  FrameBuilder tooMany;
  // Only the count is raised above what a frame holds. It has to be refused before the entries are
  // read, or reading would run past the array.
  tooMany.Count(kRtMotionFrameEntries + 1);
  // One defect per frame, so each 16 belongs to one rule. 5e12 units are 5e18 counts: above 2^62,
  // about 4.6e18, though they would still fit a signed 64-bit integer.
  struct Case {
    const char* what;
    FrameBuilder frame;
    int16_t status;
  } cases[] = {
      {"no entry", FrameBuilder(), 16},
      {"more entries than the frame holds", tooMany, 16},
      {"unknown name", FrameBuilder().Axis("Q", 1), 16},
      {"repeated axis", FrameBuilder().Axis("X", 1).Axis("Y", 1).Axis("X", 2), 16},
      {"NaN", FrameBuilder().Axis("X", nan), 16},
      {"infinite distance", FrameBuilder().Axis("X", inf).Kind(kRtMotionDistances), 16},
      {"beyond 2^62 counts", FrameBuilder().Axis("X", 5e12), 16},
      {"NaN centre",
       FrameBuilder().Kind(kRtMotionCircular).Axis("X", 1).Centre(nan).Axis("Y", 1).Centre(0), 16},
      {"circle with one entry", FrameBuilder().Kind(kRtMotionCircular).Axis("X", 1), 16},
      {"homing with two entries", FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0).Axis("Y", 0),
       16},
      {"virtual axis in a jog", FrameBuilder().Kind(kRtMotionJog).Axis("A", 1), 16},
      {"an interpolated virtual circle (the direct entry only)",
       FrameBuilder()
           .Kind(kRtMotionCircular | kRtMotionInterpolated)
           .Axis("A", 1)
           .Centre(0)
           .Axis("O", 1)
           .Centre(0),
       16},
      {"NaN speed", FrameBuilder().Axis("X", 1).Speed(nan), 16},
      {"NaN value 3", FrameBuilder().Axis("X", 1).Value3(nan), 16},
      {"codes 26/27 without an axis before their three values",
       FrameBuilder().Kind(kRtMotionCodes26And27).Value(1).Value(1).Value(1), 16},
      {"NaN among the values after the axes",
       FrameBuilder().Kind(kRtMotionCodes26And27).Axis("X", 1).Value(1).Value(nan).Value(1), 16},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Resolve(c.frame), c.status) << c.what;
  }
  // Y alone changes here: the circle with it is refused, while a straight move is accepted and
  // marked as a pulse move.
  Y().modeB |= kRtModeBDriveLoop;  // a pulse axis
  EXPECT_EQ(
      Resolve(FrameBuilder().Kind(kRtMotionCircular).Axis("X", 1).Centre(0).Axis("Y", 1).Centre(0)),
      16)
      << "pulse axis on a circle";
  EXPECT_EQ(Resolve(FrameBuilder().Axis("Y", 1)), 0);
  EXPECT_TRUE(build_.pulse);
}

TEST_F(RtMotionTargets, ValuesAfterTheAxesAreNoAxes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last three entries carry plain values without an axis name, so five entries count as two
  // axes.
  ASSERT_EQ(Resolve(FrameBuilder()
                        .Kind(kRtMotionCodes26And27)
                        .Axis("X", 1)
                        .Axis("Y", 2)
                        .Value(0.5)
                        .Value(0.25)
                        .Value(600)),
            0);
  EXPECT_EQ(build_.axisCount, 2);
  ASSERT_EQ(Resolve(FrameBuilder().Kind(kRtMotionOutputAxisForm).Axis("X", 1).Value(3)), 0);
  EXPECT_EQ(build_.axisCount, 1) << "the output's value is no axis";
  // Being no axis does not exempt the value from the test for finite numbers.
  EXPECT_EQ(Resolve(FrameBuilder().Kind(kRtMotionOutputAxisForm).Axis("X", 1).Value(nan)), 16);
}

TEST_F(RtMotionTargets, HomingSearch) {
  // The search distance comes from the axis and not from the frame, whose value is 0. From 100
  // counts the negative space leads to -2999900; with the positive bit the same space leads up to
  // 3000100.
  X().homingSpace = -3 * kR;
  X().commandedPosition = 100;
  ASSERT_EQ(Resolve(FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0)), 0);
  EXPECT_EQ(Target(0), 100 - 3 * kUnit) << "the homing space from where the axis stands";
  ASSERT_EQ(Resolve(FrameBuilder().Kind(kRtMotionHoming | kRtMotionHomingPositive).Axis("X", 0)),
            0);
  EXPECT_EQ(Target(0), 100 + 3 * kUnit);
  EXPECT_FALSE(build_.notCommanding);
  // A coupled gantry partner must be ready unless both mode bits 11 and 12 are given.
  X().gantryPartner = &Y();
  // Y has not reported ready, which is handshake bit 13. Below, each of the three ways past this
  // refusal is tried on its own: both mode bits, the ready bit, the decoupled marker.
  EXPECT_EQ(Resolve(FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0)), 16);
  EXPECT_EQ(Resolve(FrameBuilder()
                        .Kind(kRtMotionHoming | kRtMotionHomingMode1 | kRtMotionHomingMode2)
                        .Axis("X", 0)),
            0);
  Y().handshakeFlags |= 1u << 13;
  EXPECT_EQ(Resolve(FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0)), 0);
  // Taken back so that the next pass can be due only to the decoupled marker.
  Y().handshakeFlags = 0;
  X().markerFlags |= kRtMarkerPartnerDecoupled;
  EXPECT_EQ(Resolve(FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0)), 0) << "decoupled";
  // An axis that follows another, or has no command output, does not command the move.
  X().stateFlags |= 1u << 8;
  ASSERT_EQ(Resolve(FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0)), 0);
  EXPECT_TRUE(build_.notCommanding);
}

// ---- checks of the moved axes ---------------------------------------------------------------

TEST_F(RtMotionTargets, JogCountIsRaisedOncePerCommand) {
  // Ten jogs are allowed, so this command is the last to pass. The build remembers that it has
  // been counted, which keeps a repeated check from counting it twice.
  Config().jogCount = 9;
  RtMotionBuild& b = Build(FrameBuilder().Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 1));
  ASSERT_EQ(RtResolveMotionTargets(b), 0);
  EXPECT_EQ(RtCheckMovedAxes(b), 0);
  EXPECT_TRUE(b.jogCounted);
  EXPECT_EQ(RtCheckMovedAxes(b), 0) << "a second pass raises nothing";
  EXPECT_EQ(Config().jogCount, 10);
  // The rebuilt command has its counted mark cleared and counts anew. The count is raised first
  // and tested afterwards, so a refused command leaves 11 behind, and the mark tells the caller to
  // take one off.
  RtMotionBuild& c = Build(FrameBuilder().Kind(kRtMotionJog | kRtMotionDistances).Axis("X", 1));
  ASSERT_EQ(RtResolveMotionTargets(c), 0);
  EXPECT_EQ(RtCheckMovedAxes(c), 17) << "the 11th";
  EXPECT_TRUE(c.jogCounted) << "raised: the caller gives it back";
  EXPECT_EQ(Config().jogCount, 11);
  // Put back by hand, because nothing here undoes the two counted commands.
  Config().jogCount = 0;
}

TEST_F(RtMotionTargets, OwnershipJoinsTheHandleAndLowersItsSpeed) {
  // Without this flag the handle would not claim its axes. With it, the moved axes enter both the
  // handle's mask and the mask shared by all handles, and the handle takes the lowest speed factor
  // among them: 0.5 from Y instead of its own 1.
  handle_->flagsA |= kRtHandleOwnsAxes;
  handle_->speedOverride = 1.0f;
  Y().handleSpeedFactor = 0.5f;
  const uint64_t before = Config().handleOwnedAxesMask;
  RtMotionBuild& b = Build(FrameBuilder().Axis("X", 1).Axis("Y", 1));
  ASSERT_EQ(RtResolveMotionTargets(b), 0);
  ASSERT_EQ(RtCheckMovedAxes(b), 0);
  const uint64_t xy = RtAxisBit(X()) | RtAxisBit(Y());
  EXPECT_EQ(b.physicalMask, xy);
  // The build notes only what this command added, next to the former speed of 1, so an undo can
  // take back its own part without touching axes claimed earlier.
  EXPECT_EQ(b.ownershipAdded, xy);
  EXPECT_EQ(b.handleMaskAdded, xy);
  EXPECT_EQ(Config().handleOwnedAxesMask, before | xy);
  EXPECT_EQ(handle_->axisMask & xy, xy);
  EXPECT_FLOAT_EQ(handle_->speedOverride, 0.5f);
  EXPECT_TRUE(b.speedLowered);
  EXPECT_FLOAT_EQ(b.handleSpeed, 1.0f);
  // Axes already in the handle's mask are not added again.
  RtMotionBuild& again = Build(FrameBuilder().Axis("X", 1));
  ASSERT_EQ(RtResolveMotionTargets(again), 0);
  ASSERT_EQ(RtCheckMovedAxes(again), 0);
  EXPECT_EQ(again.ownershipAdded, 0u);
  // Z owned elsewhere, or in velocity mode: 18.
  Config().handleOwnedAxesMask |= RtAxisBit(Z());
  RtMotionBuild& taken = Build(FrameBuilder().Axis("Z", 1));
  ASSERT_EQ(RtResolveMotionTargets(taken), 0);
  EXPECT_EQ(RtCheckMovedAxes(taken), 18);
  Config().handleOwnedAxesMask &= ~RtAxisBit(Z());
  W().startFlags |= kRtStartVelocityMode;
  RtMotionBuild& velocity = Build(FrameBuilder().Axis("W", 1));
  ASSERT_EQ(RtResolveMotionTargets(velocity), 0);
  EXPECT_EQ(RtCheckMovedAxes(velocity), 18);
}

TEST_F(RtMotionTargets, CheckedAxesStatuses) {
  struct Case {
    const char* what;
    FrameBuilder frame;
    int16_t status;
  } cases[] = {
      {"plain move", FrameBuilder().Axis("X", 1), 0},
      {"both direction bits",
       FrameBuilder().Axis("X", 1).Options(kRtMotionFirstJointPlus | kRtMotionFirstJointMinus), 16},
      {"a direction bit without virtual axes",
       FrameBuilder().Axis("X", 1).Options(kRtMotionFirstJointMinus), 16},
      {"an interpolated virtual move",
       FrameBuilder().Axis("A", 1).Axis("O", 1).Kind(kRtMotionInterpolated), 0},
  };
  for (Case& c : cases) {
    RtMotionBuild& b = Build(c.frame);
    // All four frames must resolve, so the status that follows belongs to the check of the axes.
    ASSERT_EQ(RtResolveMotionTargets(b), 0) << c.what;
    EXPECT_EQ(RtCheckMovedAxes(b), c.status) << c.what;
  }
  // In an interpolated move a virtual axis stands for its physical axis of the slot; the
  // pair's other coordinate comes along where it stands, so both joints move.
  RtMotionBuild& v = Build(FrameBuilder().Axis("O", 1).Kind(kRtMotionInterpolated));
  ASSERT_EQ(RtResolveMotionTargets(v), 0);
  RtCheckMovedAxes(v);
  EXPECT_EQ(v.physicalMask, RtAxisBit(X()) | RtAxisBit(Y()));
  ASSERT_EQ(v.axisCount, 2);
  EXPECT_EQ(v.axes[1].distance, 0.0) << "the abscissa stays";
  // A circle needs two free extra records.
  const uint16_t free = Core().blockExtras.freeCount;
  // The count is lowered by hand to imitate a nearly empty pool. The records are still there, so
  // the old count has to be written back before anything takes or frees one.
  Core().blockExtras.freeCount = 1;
  RtMotionBuild& c =
      Build(FrameBuilder().Kind(kRtMotionCircular).Axis("X", 1).Centre(0).Axis("Y", 1).Centre(0));
  ASSERT_EQ(RtResolveMotionTargets(c), 0);
  EXPECT_EQ(RtCheckMovedAxes(c), 14);
  Core().blockExtras.freeCount = free;
  // A gear slave moved absolutely needs a free gantry partner.
  X().stateFlags |= 1u << 12;
  RtMotionBuild& g = Build(FrameBuilder().Axis("X", 1));
  ASSERT_EQ(RtResolveMotionTargets(g), 0);
  EXPECT_EQ(RtCheckMovedAxes(g), 16);
  X().gantryPartner = &Y();
  Y().handshakeFlags |= 1u << 13;
  EXPECT_EQ(RtCheckMovedAxes(g), 0);
  RtMotionBuild& d = Build(FrameBuilder().Axis("X", 1).Kind(kRtMotionDistances));
  Y().handshakeFlags = 0;
  ASSERT_EQ(RtResolveMotionTargets(d), 0);
  EXPECT_EQ(RtCheckMovedAxes(d), 0) << "a distance move is not checked";
}

// The check clears the referenced state when homing begins, as the old reference no longer holds.
// If the command then fails, the axis must look as if it had not been sent, so the build carries
// the former values.
TEST_F(RtMotionTargets, HomingMarksItsAxisAndTheUndoTakesItBack) {
  X().stateFlags |= kRtStateReferenced;
  X().startFlags |= 0x30;
  X().heldCommandPosition = 42;
  const uint16_t state = X().stateFlags, start = X().startFlags;
  RtMotionBuild& b = Build(FrameBuilder().Kind(kRtMotionHoming).Axis("X", 0));
  ASSERT_EQ(RtResolveMotionTargets(b), 0);
  ASSERT_EQ(RtCheckMovedAxes(b), 0);
  EXPECT_NE(X().stateFlags & kRtStateHoming, 0);
  EXPECT_EQ(X().stateFlags & kRtStateReferenced, 0);
  EXPECT_EQ(X().startFlags & 0x30, 0);
  // Changed by hand, as filling a block would do, to show that the undo writes the saved 42 back.
  X().heldCommandPosition = 7;
  RtRestoreMotionAxes(b);
  EXPECT_EQ(X().stateFlags, state);
  EXPECT_EQ(X().startFlags, start);
  EXPECT_EQ(X().heldCommandPosition, 42);
}

// ---- the block's entries ------------------------------------------------------------------

TEST_F(RtMotionTargets, EntriesInChunksOfThree) {
  // A start other than 0 lets the entries show start and target apart: 10 and 1000010.
  for (RtAxis* a : {&X(), &Y(), &Z(), &W()}) a->commandedPosition = 10;
  ASSERT_EQ(Through(FrameBuilder()
                        .Kind(kRtMotionDistances)
                        .Axis("X", 1)
                        .Axis("Y", 1)
                        .Axis("Z", 1)
                        .Axis("W", 1)),
            0);
  // A chunk holds three entries, so the fourth axis opens a second chunk and is the first entry
  // there.
  EXPECT_EQ(block_->chunkCount, 2);
  EXPECT_EQ(block_->entryCount, 4);
  EXPECT_EQ(block_->axisMask, RtAxisBit(X()) | RtAxisBit(Y()) | RtAxisBit(Z()) | RtAxisBit(W()));
  ASSERT_NE(block_->firstChunk, nullptr);
  ASSERT_NE(block_->firstChunk->next, nullptr);
  EXPECT_EQ(block_->firstChunk->used, 3);
  EXPECT_EQ(block_->lastChunk->used, 1);
  const RtBlockAxisEntry& w = block_->lastChunk->entries[0];
  EXPECT_EQ(w.axis, &W());
  EXPECT_EQ(w.start, 10);
  EXPECT_EQ(w.target, 10 + kUnit);
  // At this stage the field still holds the distance in counts and not yet a cosine.
  EXPECT_DOUBLE_EQ(w.cosine, kR) << "the distance until the limits";
  EXPECT_EQ(W().heldCommandPosition, 10 + kUnit) << "the second commanded position follows";
}

TEST_F(RtMotionTargets, SecondCommandedPositionIsKeptWhereTheRulesSaySo) {
  struct Case {
    const char* what;
    uint16_t state;
    uint32_t kind;
    uint16_t handleOptions;
    bool updated;
  } cases[] = {
      {"distance", 0, kRtMotionDistances, 0, true},
      {"absolute, handle without options", 0, 0, 0, false},
      {"absolute on a handle with options", 0, 0, kRtOptionsGiven, true},
      {"state 7", 7, kRtMotionDistances, 0, false},
      {"state 8", 8, kRtMotionDistances, 0, false},
      {"handle option bit 4", 0, kRtMotionDistances, kRtBlendingOff4, false},
  };
  for (const Case& c : cases) {
    // -5 cannot result from this move, which ends at 2000000, so finding it afterwards proves that
    // the field was left alone.
    X().heldCommandPosition = -5;
    Config().systemState = c.state;
    handle_->optionFlags = c.handleOptions;
    ASSERT_EQ(Through(FrameBuilder().Kind(c.kind).Axis("X", 2)), 0) << c.what;
    EXPECT_EQ(X().heldCommandPosition, c.updated ? 2 * kUnit : -5) << c.what;
    // The block is returned after each case, since the next run overwrites the pointer and would
    // lose it.
    RtFreeMotionBlock(Core(), *block_);
    block_ = nullptr;
  }
  Config().systemState = 0;
  handle_->optionFlags = 0;
}

TEST_F(RtMotionTargets, NoChunkLeftIsSentAgain) {
  RtMotionBlock* hog = Take();
  ASSERT_NE(hog, nullptr);
  // Takes chunks until none is left, so the fill step fails after the block itself was taken.
  // Status 12 asks for the command to be sent again, as chunks come free when other blocks end.
  while (RtTakeAxisChunk(Core(), *hog) != nullptr) {
  }
  X().heldCommandPosition = 3;
  EXPECT_EQ(Through(FrameBuilder().Kind(kRtMotionDistances).Axis("X", 1)), 12);
  RtRestoreMotionAxes(build_);
  EXPECT_EQ(X().heldCommandPosition, 3);
  // The chunks go back first, while the block that holds them still exists.
  RtGiveBackAxisChunks(Core(), *hog);
  RtFreeMotionBlock(Core(), *hog);
}

TEST_F(RtMotionTargets, HomingModeBits) {
  X().homingSpace = kR;
  // The axis's own mode bits count only if the frame gives none. In the third case the axis asks
  // for 4 and the frame for 1, and the result is 1, not 5. A search without reversal is allowed
  // with mode 1 alone.
  struct Case {
    const char* what;
    uint32_t modeA;
    uint32_t kind;
    int16_t status;
    uint16_t fifth;
  } cases[] = {
      {"from the axis: bit 5 -> 4, bit 3 -> 1", (1u << 5) | (1u << 3), 0, 0, 4 | 1},
      {"from the axis: bit 4 -> 2", 1u << 4, 0, 0, 2},
      {"the frame's bits win", 1u << 5, kRtMotionHomingMode1, 0, 1},
      {"the frame: bit 10 -> 4, bit 12 -> 2", 0, kRtMotionHomingMode4 | kRtMotionHomingMode2, 0,
       4 | 2},
      {"no reversal, mode 1: bit 5", 1u << 3, kRtMotionHomingNoReversal, 0, 1 | 0x20},
      {"no reversal with mode 2", 1u << 4, kRtMotionHomingNoReversal, 16, 0},
      {"no reversal with mode 4", 0, kRtMotionHomingNoReversal | kRtMotionHomingMode4, 16, 0},
  };
  for (const Case& c : cases) {
    X().modeA = c.modeA;
    ASSERT_EQ(Through(FrameBuilder().Kind(kRtMotionHoming | c.kind).Axis("X", 0)), c.status)
        << c.what;
    if (c.status == 0) {
      // The mask 0x27 covers the three mode bits and the no-reversal bit 5; other bits of the word
      // are not judged here.
      EXPECT_EQ(block_->flags[4] & 0x27, c.fifth) << c.what;
    }
    // Homing marks the axis, so it is restored before the next case. The refused cases fail while
    // the block is being filled, so there is a block to free in them as well.
    RtRestoreMotionAxes(build_);
    RtFreeMotionBlock(Core(), *block_);
    block_ = nullptr;
  }
}

// ---- servo checks ---------------------------------------------------------------------------

TEST_F(RtMotionTargets, ServoChecks) {
  // Each case disturbs Y, the second axis of the block, so a check that stopped at X would miss
  // it. Status 12 goes with the re-enable latch: the axis is to be switched on and the command
  // sent again. The other statuses refuse the move and leave the latch alone.
  struct Case {
    const char* what;
    void (*arrange)(RtAxis& y, RtConfigRecord& config, RtMotionHandle& handle);
    uint32_t kind;
    int16_t status;
    bool latch;
  } cases[] = {
      {"passing", [](RtAxis&, RtConfigRecord&, RtMotionHandle&) {}, 0, 0, false},
      {"servo-on not finished",
       [](RtAxis&, RtConfigRecord& c, RtMotionHandle&) { c.flags1 &= ~kRtOverrunCounting; }, 0, 32,
       false},
      {"servo off by mode",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.modeB |= 1u << 16; }, 0, 72, false},
      {"follows another axis",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.stateFlags |= 1u << 7; }, 0, 32, false},
      {"brake engaging: sent again",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.startFlags |= 1u << 13; }, 0, 12, true},
      {"brake engaged, first block waits",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle& h) {
         y.startFlags |= 1u << 12;
         // The waiting block is the earlier one, taken before the arrangement runs. With it the
         // engaged brake gives 27 instead of the 12 of the next case.
         h.firstBlock->waitField = 1;
       },
       0, 27, false},
      {"brake engaged: sent again",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.startFlags |= 1u << 12; }, 0, 12, true},
      {"not in servo",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.stateFlags &= ~kRtStateServoOn; }, 0, 32,
       false},
      {"not in servo, powered down at rest: sent again",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) {
         y.stateFlags &= ~kRtStateServoOn;
         // This marker alone turns the 32 of the case before into 12: an axis powered down at rest
         // is expected to come back.
         y.markerFlags |= kRtMarkerPowerDownAtRest;
       },
       0, 12, true},
      {"not referenced, must be, absolute",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.modeA |= 1u << 26; }, 0, 47, false},
      {"not referenced, must be, distance",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) { y.modeA |= 1u << 26; }, kRtMotionDistances,
       0, false},
      {"must be referenced, is homing",
       [](RtAxis& y, RtConfigRecord&, RtMotionHandle&) {
         // Bit 26 demands a reference, but only absolute targets depend on one. A distance is
         // accepted without it, and so is an axis that is just homing, since it could otherwise
         // not obtain its reference.
         y.modeA |= 1u << 26;
         y.stateFlags |= kRtStateHoming;
       },
       0, 0, false},
  };
  for (const Case& c : cases) {
    // The handle's first block is the earlier one: the test's block comes second.
    RtMotionBlock* earlier = Take();
    ASSERT_NE(earlier, nullptr);
    RtAxis& y = Y();
    // A copy of the whole axis, because the cases touch different fields and the check itself may
    // set the latch. It is written back after the undo and so has the last word.
    const RtAxis saved = y;
    const uint16_t flags1 = Config().flags1;
    c.arrange(y, Config(), *handle_);
    EXPECT_EQ(Through(FrameBuilder().Kind(c.kind).Axis("X", 1).Axis("Y", 1)), c.status) << c.what;
    EXPECT_EQ((y.latchFlags & kRtLatchReenable) != 0, c.latch) << c.what;
    RtRestoreMotionAxes(build_);
    y = saved;
    Config().flags1 = flags1;
    RtFreeMotionBlock(Core(), *block_);
    block_ = nullptr;
    RtFreeMotionBlock(Core(), *earlier);
  }
}

TEST_F(RtMotionTargets, ServoCheckTurnsAConditionMoveIntoOneWithoutOutput) {
  // Y out of servo would normally give 32. A move that stops on a condition is accepted instead,
  // and its block is marked as having no output.
  Y().stateFlags &= static_cast<uint16_t>(~kRtStateServoOn);
  ASSERT_EQ(Through(FrameBuilder().Kind(kRtMotionStopOnCondition).Axis("X", 1).Axis("Y", 1)), 0);
  EXPECT_EQ(block_->flags[3] & 0x1C0, 0xC0) << "fourth bits 6 and 7";
  // Y is still out of servo, so only the mark on the block explains the 0.
  EXPECT_EQ(RtServoCheckBlock(build_), 0) << "a block without output is not checked";
  RtFreeMotionBlock(Core(), *block_);
  block_ = nullptr;
  // Not commanding (a homing of an axis without command output): bits 6 and 8.
  Config().commandAxesMask &= ~RtAxisBit(Y());
  Y().homingSpace = kR;
  ASSERT_EQ(Through(FrameBuilder().Kind(kRtMotionHoming).Axis("Y", 0)), 0);
  EXPECT_EQ(block_->flags[3] & 0x1C0, 0x140);
  Config().commandAxesMask |= RtAxisBit(Y());
}

TEST_F(RtMotionTargets, ServoCheckMarksBoostAndAnticollision) {
  // X carries one condition and Y the other, so both marks appear only if the check looks at each
  // axis of the block.
  X().modeA |= kRtModeARampResync;
  X().startFlags |= kRtStartResync;
  Y().resolvedPartner[0] = &Z();
  ASSERT_EQ(Through(FrameBuilder().Axis("X", 1).Axis("Y", 1)), 0);
  EXPECT_NE(block_->flags[5] & (1u << 8), 0);
  EXPECT_NE(block_->flags[1] & (1u << 1), 0);
  // The partner is a plain pointer into the core and is taken off before teardown.
  Y().resolvedPartner[0] = nullptr;
}

TEST_F(RtMotionTargets, StopWhileIdleUndoClearsTheReenableLatch) {
  // An engaging brake answers 12 and sets the latch. After the undo the latch must be gone, while
  // the brake bit stays, because it was there before the command.
  Y().startFlags |= 1u << 13;
  ASSERT_EQ(Through(FrameBuilder().Axis("X", 1).Axis("Y", 1).Options(kRtMotionStopWhileIdle)), 12);
  ASSERT_NE(Y().latchFlags & kRtLatchReenable, 0);
  RtRestoreMotionAxes(build_);
  EXPECT_EQ(Y().latchFlags & kRtLatchReenable, 0);
  EXPECT_EQ(Y().startFlags, 1u << 13);
}

}  // namespace
