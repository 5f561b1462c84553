// The block's geometry and dynamic limits, on blocks built by hand the way the motion
// command hands them over: entries with target, start and distance, a circle's extra record.
#include "driver/core/motion/rt_block_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <string_view>

#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_command.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_frame_builder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {
namespace {

// Feeds prepared blocks to RtBlockGeometry and checks what it returns and writes: arc centre and
// angles, path length, direction cosines, speed, ramps and stop conditions. The first fixture
// takes blocks from the core's pools, fills them with a handful of moves and runs the function on
// a shared build record, so a test that wants something unusual changes the block or the record
// between Prepare and Run. Expected limits are mostly worked out from the axes' own limits, which
// tests raise or lower so that the rule in question decides the result. The second fixture sends
// whole frames through RtMotionCommandEntry under the request lock, to show that a refused circle
// leaves axes and pools as they were.
constexpr double kR = 1e6;
constexpr double kPi = std::numbers::pi;
constexpr double kSqrt2 = std::numbers::sqrt2;

struct Move {
  const char* axis;
  double start, target;  // units
};

// Keeps one motion handle and one build record for a test. Prepare replaces the build record and
// takes another block on the same handle, so the cases of a loop don't share a block, while
// changes to the handle, the axes or the configuration carry over into later cases.
class RtBlockGeometryTest : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    RtHandleDefinition d;
    for (double& v : d.limits) v = -1;
    for (double& v : d.overrides) v = -1;
    RtDefineMotionHandle(Core(), d);
    ASSERT_EQ(d.status, RtHandleStatus::kOk);
    handle_ = RtFindMotionHandle(Core(), d.handle);
    ASSERT_NE(handle_, nullptr);
    // Limits this large keep the handle from deciding a result. What remains is the axes, the
    // system configuration and the request; tests about the handle's own limit lower speedLimit
    // again.
    handle_->speedLimit = handle_->accelerationLimit = handle_->decelerationLimit = 1e30f;
  }

  // A block of the moves on the handle, with an extra record for a circle; the centre in
  // units (ignored in radius form).
  RtMotionBlock& Prepare(RtMotionFrame& frame, std::initializer_list<Move> moves, double cx = 0,
                         double cy = 0) {
    frame_ = &frame;
    // Starts from an empty record, so axisCount, radiusForm and notCommanding don't leak from the
    // previous case. For the same reason a test must set such fields after Prepare, not before.
    build_ = RtMotionBuild{};
    build_.core = &Core();
    build_.frame = &frame;
    build_.interpreterEntry = true;
    build_.handle = handle_;
    RtMotionBlock* block = RtTakeMotionBlock(Core(), *handle_);
    // EXPECT is used here because gtest's fatal ASSERT macros need a function returning void, and
    // this one returns a reference.
    EXPECT_NE(block, nullptr);
    block->handle = handle_;
    build_.block = block;
    RtBlockAxisChunk* chunk = nullptr;
    uint16_t k = 0;
    for (const Move& m : moves) {
      // A chunk holds three entries, so the first move and then every third one takes another
      // chunk from the pool. Its entries are cleared here because the test relies on nothing left
      // in them.
      if (k % 3 == 0) {
        chunk = RtTakeAxisChunk(Core(), *block);
        EXPECT_NE(chunk, nullptr);
        chunk->used = 0;
        for (RtBlockAxisEntry& e : chunk->entries) e = RtBlockAxisEntry{};
        ++block->chunkCount;
      }
      RtBlockAxisEntry& e = chunk->entries[chunk->used++];
      e.axis = &AxisNamed(Core(), m.axis);
      // Units become whole counts at kR per unit, rounded to the nearest: 2.02 units give 2020000
      // counts.
      e.start = static_cast<int64_t>(std::llround(m.start * kR));
      e.target = static_cast<int64_t>(std::llround(m.target * kR));
      // Before the run the cosine field carries the signed distance in counts. RtBlockGeometry
      // replaces it with the direction cosine when it succeeds, and the refusal test relies on it
      // staying a distance when it does not.
      e.cosine = static_cast<double>(e.target - e.start);
      // The build record repeats the axis, start, target and distance of the block entry at the
      // same index, so the two lists must stay in the same order.
      RtMotionBuildAxis& a = build_.axes[build_.axisCount++];
      a.axis = e.axis;
      a.start = e.start;
      a.target = e.target;
      a.distance = e.cosine;
      ++k;
    }
    block->entryCount = static_cast<uint8_t>(k);
    if ((frame.kind & kRtMotionCircular) != 0) {
      // Starts at 1 so that the check for 0 proves the call reported success rather than left the
      // variable alone.
      uint8_t result = 1;
      RtTakeBlockExtra(Core(), &result, *block);
      EXPECT_EQ(result, 0);
      // Entry 0 is the X axis, so entry 1 is X's companion value: the radius or the first centre
      // coordinate. This depends on the order in which CircleFrame adds its entries.
      build_.radiusForm = std::string_view(frame.entries[1].name) == "RADIUS";
      if (build_.radiusForm) build_.radius = frame.entries[1].value * kR;
      build_.centre[0] = cx * kR;
      build_.centre[1] = cy * kR;
    }
    return *block;
  }
  int16_t Run() { return RtBlockGeometry(build_); }
  // Reads the first chunk alone, so k must be 0, 1 or 2, in the order of the moves given to
  // Prepare.
  RtBlockAxisEntry& Entry(int k) { return build_.block->firstChunk->entries[k]; }

  // A circle frame: X, its centre (or the radius), Y, its centre.
  static FrameBuilder CircleFrame(bool increasing, double second, bool radius) {
    // The axis targets in this frame stay 0 even when the move goes elsewhere: the geometry works
    // on the targets Prepare puts into the block. With radius set, the second companion slot
    // carries kRtRadiusForm instead of a coordinate.
    FrameBuilder f;
    f.Kind(kRtMotionCircular);
    if (increasing) f.Options(kRtMotionCounterClockwise);
    f.Axis("X", 0);
    if (radius)
      f.Radius(second);
    else
      f.Centre(second);
    f.Axis("Y", 0).Centre(radius ? kRtRadiusForm : 0);
    return f;
  }

  RtMotionHandle* handle_ = nullptr;
  RtMotionFrame* frame_ = nullptr;
  // Holds a pointer to the test's frame, so the FrameBuilder must outlive the call to Run.
  RtMotionBuild build_;
};

// ---- circle --------------------------------------------------------------------------------

TEST_F(RtBlockGeometryTest, RadiusFormFindsTheCentreOnTheSideOfItsSense) {
  // Both rows go from (0,0) to (2,0) with radius sqrt 2, which leaves two possible centres, (1,1)
  // and (1,-1). Toward increasing angle the quarter turn needs (1,1): the start lies at (-1,-1)
  // from it, angle 5 pi/4, and the end at (1,-1), angle 7 pi/4. The other sense mirrors this about
  // X.
  struct Case {
    bool increasing;
    double cy, startAngle, endAngle, tangentStart[2], tangentEnd[2];
  } cases[] = {
      {true, 1, 5 * kPi / 4, 7 * kPi / 4, {kSqrt2 / 2, -kSqrt2 / 2}, {kSqrt2 / 2, kSqrt2 / 2}},
      {false, -1, 3 * kPi / 4, kPi / 4, {kSqrt2 / 2, kSqrt2 / 2}, {kSqrt2 / 2, -kSqrt2 / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.increasing ? "toward increasing angle" : "toward decreasing angle");
    FrameBuilder f = CircleFrame(c.increasing, kSqrt2, true);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 2}, {"Y", 0, 0}});
    ASSERT_EQ(Run(), 0);
    const RtBlockExtra& x = *b.extra;
    EXPECT_NEAR(x.centre[0], 1 * kR, 1e-6);
    EXPECT_NEAR(x.centre[1], c.cy * kR, 1e-6);
    EXPECT_NEAR(x.startRadius, kSqrt2 * kR, 1e-6);
    EXPECT_NEAR(x.endRadius, kSqrt2 * kR, 1e-6);
    EXPECT_NEAR(x.startAngle, c.startAngle, 1e-12);
    // Compared within one turn, since an end angle may lie a full turn beyond the table's value
    // and still be the same point.
    EXPECT_NEAR(std::fmod(x.endAngle, 2 * kPi), c.endAngle, 1e-12);
    EXPECT_NEAR(b.plannedLength, kSqrt2 * kPi / 2 * kR, 1e-3);
    // The rate is angle per count of path and carries the sense as its sign, so rate times length
    // gives back the signed sweep, here a quarter turn.
    EXPECT_NEAR(x.angleRate * b.plannedLength, (c.increasing ? 1 : -1) * kPi / 2, 1e-12);
    EXPECT_EQ(b.pathKind, 0);
    EXPECT_NEAR(Entry(0).relative[0], -kR, 1e-6);
    EXPECT_NEAR(Entry(0).relative[1], kR, 1e-6);
    EXPECT_NEAR(Entry(1).relative[0], -c.cy * kR, 1e-6);
    EXPECT_NEAR(Entry(1).relative[1], -c.cy * kR, 1e-6);
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(Entry(k).cosine, c.tangentStart[k], 1e-12);
      EXPECT_NEAR(Entry(k).secondCosine, c.tangentEnd[k], 1e-12);
      EXPECT_NEAR(Entry(k).tangents[0], c.tangentStart[k], 1e-6);
      EXPECT_NEAR(Entry(k).tangents[1], c.tangentEnd[k], 1e-6);
    }
  }
}

// The chord is 2 long, so a radius of 0.999 can't reach both ends. The centre goes 0.999 from the
// start along the chord, which leaves 1.001 to the end; the difference of 0.002 is inside the
// tolerance of 0.01 units set first.
TEST_F(RtBlockGeometryTest, ARadiusShorterThanHalfTheChordPutsTheCentreOnTheChord) {
  Config().referenceScale = static_cast<float>(0.01 * kR);
  FrameBuilder f = CircleFrame(true, 0.999, true);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 2}, {"Y", 0, 0}});
  ASSERT_EQ(Run(), 0);
  EXPECT_NEAR(b.extra->centre[0], 0.999 * kR, 1e-6);
  EXPECT_NEAR(b.extra->centre[1], 0, 1e-6);
  EXPECT_NEAR(b.extra->startRadius, 0.999 * kR, 1e-6);
  EXPECT_NEAR(b.extra->endRadius, 1.001 * kR, 1e-6);
}

// Start and end coincide, which in centre form means a whole turn rather than no motion. The
// radius form can't say where the centre lies in that case and is refused with 16 in the test of
// bad circles.
TEST_F(RtBlockGeometryTest, AFullCircleSweepsTwoPiInEitherSense) {
  for (bool increasing : {true, false}) {
    SCOPED_TRACE(increasing);
    FrameBuilder f = CircleFrame(increasing, 1, false);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 0}, {"Y", 0, 0}}, 1, 0);
    ASSERT_EQ(Run(), 0);
    EXPECT_NEAR(b.plannedLength, 2 * kPi * kR, 1e-3);
    EXPECT_NEAR(std::fabs(b.extra->angleRate) * b.plannedLength, 2 * kPi, 1e-12);
    EXPECT_NEAR(b.extra->endAngle - b.extra->startAngle, (increasing ? 2 : -2) * kPi, 1e-12);
  }
}

// The centre is (1,0) and the start radius 1, so the end radius is endX - 1. An end at 2.02 or
// 1.98 is off by 0.02 and refused with 20; 2.005 is off by 0.005, inside the 0.01 allowed.
TEST_F(RtBlockGeometryTest, AnEndOffTheCircleBeyondTheToleranceIsRefusedUntouched) {
  Config().referenceScale = static_cast<float>(0.01 * kR);  // -11's reference scale 0.01
  struct Case {
    double endX;
    int16_t status;
  } cases[] = {{2.02, 20}, {2.005, 0}, {1.98, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endX);
    const int64_t commanded = X().commandedPosition, held = X().heldCommandPosition;
    FrameBuilder f = CircleFrame(true, 1, false);
    RtMotionBlock& b = Prepare(f, {{"X", 0, c.endX}, {"Y", 0, 0}}, 1, 0);
    // A copy, not a reference: the comparison after the run needs the record as it was before.
    const RtBlockExtra extraBefore = *b.extra;
    EXPECT_EQ(Run(), c.status);
    EXPECT_EQ(X().commandedPosition, commanded);
    EXPECT_EQ(X().heldCommandPosition, held);
    if (c.status != 0) {
      EXPECT_EQ(Entry(0).cosine, c.endX * kR) << "the entry keeps its distance";
      EXPECT_EQ(b.extra->centre[0], extraBefore.centre[0]);
      EXPECT_EQ(b.plannedLength, 0);
    }
  }
}

TEST_F(RtBlockGeometryTest, BadCirclesAnswerAStatusAndNoNumberIsLeftNaN) {
  struct Case {
    const char* what;
    double radius, endX;
    int16_t status;
  } cases[] = {
      {"radius 0", 0, 2, 16},
      {"negative radius", -1, 2, 16},
      {"start equal to end", 1, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameBuilder f = CircleFrame(true, c.radius, true);
    RtMotionBlock& b = Prepare(f, {{"X", 0, c.endX}, {"Y", 0, 0}});
    EXPECT_EQ(Run(), c.status);
    EXPECT_FALSE(std::isnan(b.extra->centre[0]));
    EXPECT_FALSE(std::isnan(b.speed));
  }
  // A circle without its extra record.
  FrameBuilder f = CircleFrame(true, 1, false);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 2}, {"Y", 0, 0}}, 1, 0);
  // The extra goes back to its pool before the run, so the block is marked circular by its frame
  // but has no place for the centre. That is answered with 14, distinct from the 16 for bad
  // numbers.
  RtReturnBlockExtra(Core(), b);
  EXPECT_EQ(Run(), 14);
}

TEST_F(RtBlockGeometryTest, AHelixTangentIsAUnitVector) {
  // Quarter turn of radius 1 while Z rises 1: the plane tangent is arc / L of the path.
  FrameBuilder f = CircleFrame(true, 1, false);
  f.Axis("Z", 1);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 1}, {"Y", 0, -1}, {"Z", 0, 1}}, 1, 0);
  ASSERT_EQ(Run(), 0);
  const double arc = kPi / 2 * kR;
  // The arc is pi/2 and the rise 1, so the path is about 1.862 units long. Z's cosine is then
  // 0.537 and the plane's share 0.844, whose squares add up to 1.
  EXPECT_NEAR(b.plannedLength, std::hypot(arc, kR), 1e-3);
  double norm = 0;
  for (int k = 0; k < 3; ++k) norm += Entry(k).cosine * Entry(k).cosine;
  EXPECT_NEAR(norm, 1.0, 1e-12);
  EXPECT_NEAR(Entry(2).cosine, kR / b.plannedLength, 1e-12);
}

// Z is set up with a revolution of 360 degrees, and marker bit 14 chooses between the two rules.
// Without it the distance is reduced to the shorter way, 350 becoming -10. With it Z turns in the
// circle's sense, so 10 on a decreasing circle becomes -350.
TEST_F(RtBlockGeometryTest, ARotaryAxisOnACircleFollowsItsSense) {
  RtAxis& z = Z();
  z.modeB |= 1u << 11;
  z.revolution = static_cast<int64_t>(360 * kR);
  z.latchFlags |= 1u << 12;
  struct Case {
    bool increasing, senseMarker;
    double distance, expected;  // degrees
  } cases[] = {
      {true, false, 350, -10},                           // the shorter way
      {true, false, 730, 10},                            // within one turn
      {true, true, 0, 360},                              // increasing: 0 becomes a turn
      {false, true, 0, -360},                            // counter-increasing likewise down
      {false, true, 10, -350}, {true, true, 1e-5, 360},  // below 1e-4 rad counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    z.markerFlags = static_cast<uint16_t>(c.senseMarker ? (1u << 14) : 0);
    FrameBuilder f = CircleFrame(c.increasing, 1, false);
    f.Axis("Z", c.distance);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 0}, {"Y", 0, 0}, {"Z", 0, c.distance}}, 1, 0);
    ASSERT_EQ(Run(), 0);
    // Cosine times path length gives back the signed distance the geometry settled on for Z,
    // whatever the length of the circle itself.
    EXPECT_NEAR(Entry(2).cosine * b.plannedLength, c.expected * kR, 1e-3);
  }
}

// ---- length, cosines and limits --------------------------------------------------------------

TEST_F(RtBlockGeometryTest, LengthCosinesAndAxisShares) {
  const double v = X().limits[0];
  ASSERT_EQ(Y().limits[0], v);
  // The system speed limit must lie above the highest expected speed, otherwise it would cap the
  // 45-degree case and hide the axes' share.
  ASSERT_GT(Config().limits[0], v * kSqrt2);
  struct Case {
    const char* what;
    double x, y, speed;
  } cases[] = {
      {"X alone", 3, 0, v},
      {"45 degrees", 1, 1, v * kSqrt2},
      {"3-4-5", 3, 4, v * 5 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameBuilder f;
    f.Axis("X", c.x).Axis("Y", c.y);
    RtMotionBlock& b = Prepare(f, {{"X", 0, c.x}, {"Y", 0, c.y}});
    ASSERT_EQ(Run(), 0);
    const double length = std::hypot(c.x, c.y) * kR;
    EXPECT_DOUBLE_EQ(b.plannedLength, length);
    EXPECT_DOUBLE_EQ(Entry(0).cosine, c.x * kR / length);
    // On a straight line the direction is the same at both ends, so the second cosine equals the
    // first.
    EXPECT_DOUBLE_EQ(Entry(1).secondCosine, c.y * kR / length);
    EXPECT_FLOAT_EQ(Entry(1).tangents[0], static_cast<float>(c.y * kR / length));
    EXPECT_EQ(Entry(0).floatTarget, static_cast<float>(c.x * kR));
    EXPECT_NEAR(b.speed, c.speed, c.speed * 1e-6);
    EXPECT_EQ(b.pathKind, 11);
    EXPECT_EQ(b.accelerationLimit, b.effectiveAcceleration);
    EXPECT_EQ(b.decelerationLimit, b.effectiveDeceleration);
  }
}

TEST_F(RtBlockGeometryTest, RequestValuesLowerOnlyAndZeroKeepsTheHandles) {
  handle_->speedLimit = 1000;  // counts per cycle
  struct Case {
    double request, speed;  // units per minute; counts per cycle
  } cases[] = {{0, 1000}, {30, 500}, {600, 1000}};
  // 30 units per minute are 500000 counts per second, or 500 per cycle at 1000 cycles per second.
  // 600 would be 10000 per cycle and is held at the handle's 1000; 0 counts as no request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FrameBuilder f;
    f.Axis("X", 1).Speed(c.request);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
    ASSERT_EQ(Run(), 0);
    EXPECT_FLOAT_EQ(b.speed, static_cast<float>(c.speed));
  }
  // Acceleration 100 units/s² is 100 counts per cycle squared here, below X's.
  FrameBuilder f;
  f.Axis("X", 1).Acceleration(100).Deceleration(0);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
  ASSERT_EQ(Run(), 0);
  EXPECT_FLOAT_EQ(b.accelerationLimit, 100);
  // A requested deceleration of 0 leaves X's own limit in force.
  EXPECT_FLOAT_EQ(b.decelerationLimit, static_cast<float>(X().limits[2]));
}

TEST_F(RtBlockGeometryTest, TheRequestSpeedHoldsOnThePhysicalPartOfThePath) {
  // Y's entry belongs to a virtual axis: of the 5-unit path, 3 are physical.
  for (int i = 0; i < 3; ++i) Y().virtualLimits[i] = Y().limits[i];
  FrameBuilder f;
  f.Axis("X", 3).Axis("Y", 4).Speed(30);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 3}, {"Y", 0, 4}});
  // Set after Prepare, which clears the entries. The requested 500 counts per cycle then apply to
  // the 3 physical units, so the 5-unit path runs at 833.3.
  Entry(1).flags |= 1u;
  ASSERT_EQ(Run(), 0);
  EXPECT_FLOAT_EQ(b.speed, static_cast<float>(500.0 * 5 / 3));
}

TEST_F(RtBlockGeometryTest, SystemLimitsAndFactors) {
  // Three different mechanisms in one run: a cap on speed, a factor of one half on X's
  // acceleration and a cap on deceleration. Index 0 is speed, 1 acceleration and 2 deceleration.
  Config().limits[0] = 1234;
  Config().scales[1] = 0.5f;
  Config().limits[2] = 7;
  FrameBuilder f;
  f.Axis("X", 1);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
  ASSERT_EQ(Run(), 0);
  EXPECT_FLOAT_EQ(b.speed, 1234);
  EXPECT_FLOAT_EQ(b.accelerationLimit, static_cast<float>(X().limits[1] * 0.5));
  EXPECT_FLOAT_EQ(b.decelerationLimit, 7);
}

TEST_F(RtBlockGeometryTest, CentripetalRuleOnThePlaneAxes) {
  // Radius 0.001 units: sqrt(r a) is far below the axes' speed; with a ramp, the cube root
  // rule of the quarter circle is lower still.
  const double r = 0.001 * kR, a = X().limits[1];
  FrameBuilder f = CircleFrame(true, 0.001, false);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 0}, {"Y", 0, 0}}, 0.001, 0);
  ASSERT_EQ(Run(), 0);
  EXPECT_NEAR(b.speed, std::sqrt(r * a), 1e-3);
  // Set after the first run, so that one shows the square root rule without a ramp. With jerk 1
  // and r = 1000 counts the second gives the cube root of 1570796, about 116 counts per cycle.
  X().rampJerk[0] = 1;
  FrameBuilder g = CircleFrame(true, 0.001, false);
  RtMotionBlock& c = Prepare(g, {{"X", 0, 0}, {"Y", 0, 0}}, 0.001, 0);
  ASSERT_EQ(Run(), 0);
  EXPECT_NEAR(c.speed, std::cbrt(kPi / 2 * 1 * r * r), 1e-2);
}

// The low bits of the word tell the ramp's form: start flags 0x300 give 0x01, 0x200 give 0x04, and
// marker 0x8 adds 0x10. Without a jerk value no bit is set, whatever the start flags say.
TEST_F(RtBlockGeometryTest, RampBitsOfTheSixthFlagWord) {
  struct Case {
    const char* what;
    float jerk;
    uint16_t marker, start, bits;
    float jerkTerm;  // on the 45-degree block, jerk / cos
  } cases[] = {
      {"no jerk term", 0, 0, 0x300, 0x00, 0},
      {"linear ramp", 10, 0, 0x300, 0x01, static_cast<float>(10 * kSqrt2)},
      {"sine ramp", 10, 0, 0x200, 0x04, static_cast<float>(10 * kSqrt2)},
      {"automatic linear", 10, 0x8, 0x300, 0x11, static_cast<float>(10 * kSqrt2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (RtAxis* axis : {&X(), &Y()}) {
      axis->rampJerk[0] = c.jerk;
      axis->rampJerk[1] = 0;
      axis->markerFlags = c.marker;
      axis->startFlags = c.start;
    }
    FrameBuilder f;
    f.Axis("X", 1).Axis("Y", 1);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 1}, {"Y", 0, 1}});
    // Written after Prepare and before the run, so the check shows that the ramp bits are added to
    // the word and don't replace it.
    b.flags[5] = 0x4000;  // code 28 stays
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(b.flags[5], 0x4000 | c.bits);
    EXPECT_FLOAT_EQ(b.jerk[0], c.jerkTerm);
    EXPECT_EQ(b.jerk[1], 0);
  }
}

// X's speed is carried to Z times the ratio, so Z's limit of 1000 allows X 1000 / 4 = 250. This
// holds with state bit 10 alone; with bit 11 set as well, or neither, the gear sets no limit.
TEST_F(RtBlockGeometryTest, APositionCoupledGearLimitsByTheSlavesShare) {
  RtGearRecord* gear = RtTakeGear(Core());
  ASSERT_NE(gear, nullptr);
  gear->masterAxis = &X();
  gear->slaveAxis = &Z();
  gear->ratio = 4;
  Z().limits[0] = 1000;
  struct Case {
    uint16_t state;
    float speed;
  } cases[] = {{1u << 10, 250}, {(1u << 10) | (1u << 11), 1e30f}, {0, 1e30f}};
  handle_->speedLimit = 1e30f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    gear->state = c.state;
    // The system, handle and X limits are raised out of the way, so 250 can come from the gear
    // alone, and without it X's own limit is the answer.
    Config().limits[0] = 1e30f;
    X().limits[0] = std::numeric_limits<int32_t>::max();
    FrameBuilder f;
    f.Axis("X", 1);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
    ASSERT_EQ(Run(), 0);
    EXPECT_FLOAT_EQ(b.speed, std::min(c.speed, static_cast<float>(X().limits[0])));
  }
}

// ---- special moves ---------------------------------------------------------------------------

TEST_F(RtBlockGeometryTest, ConditionMoveStopsWithinItsDistance) {
  // X's own speed is far above what a stop within half the block would allow.
  const double a = X().limits[2], v = X().limits[0];
  // Makes sure the stopping rule for half the block would give less than v. The first row
  // expecting v therefore shows that the rule is not applied at half the distance, rather than
  // being too weak to matter.
  ASSERT_LT(std::sqrt((kR + a) * a) - a, v);
  struct Case {
    double stop;  // units, of a 1-unit move
    double speed;
  } cases[] = {
      {0.5, v},
      {0.8, v},
      {0.0001, std::sqrt((2 * 100 + a) * a) - a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    FrameBuilder f;
    f.Kind(kRtMotionWaitsCondition).Axis("X", 1).Value3(c.stop);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
    ASSERT_EQ(Run(), 0);
    EXPECT_NEAR(b.speed, c.speed, 1e-3);
    EXPECT_FLOAT_EQ(b.conditionDistance, static_cast<float>(c.stop * kR));
    EXPECT_NE(b.flags[2] & (1u << 12), 0);
  }
  // A block that does not command: distance -1 and speed 1, no condition mark.
  FrameBuilder f;
  f.Kind(kRtMotionWaitsCondition).Axis("X", 1).Value3(0.5);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
  // Must follow Prepare, which resets the build record.
  build_.notCommanding = true;
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(b.conditionDistance, -1);
  EXPECT_EQ(b.speed, 1);
  EXPECT_EQ(b.flags[2] & (1u << 12), 0);
  // The axis form of the output move: value 3 is a time, the distance the whole block.
  FrameBuilder g;
  g.Kind(kRtMotionWaitsCondition | kRtMotionOutputAxisForm).Axis("X", 1).Value3(0.5);
  RtMotionBlock& o = Prepare(g, {{"X", 0, 1}});
  ASSERT_EQ(Run(), 0);
  // 0.5 seconds at 1000 cycles per second.
  EXPECT_EQ(o.outputRampCycles, 500);
  EXPECT_FLOAT_EQ(o.conditionDistance, static_cast<float>(kR));
}

// The three values after the axis are two lengths and a speed. Value 3 starts as 9, a number the
// 2-unit move can't produce, so it shows whether the frame was written: 2.0 after success, still 9
// after a refusal. A negative second length is refused when the first is 0 but accepted beside a
// first of 0.1.
TEST_F(RtBlockGeometryTest, Codes26And27WriteTheLengthBack) {
  handle_->speedLimit = 1000;
  const double dec = X().limits[2];
  struct Case {
    double first, second, speed;  // units, units, units per minute
    int16_t status;
    double blend;
  } cases[] = {
      {0.1, 0, 30, 0, 500},                        // the reduced speed
      {0.1, 0, 0, 0, 1000},                        // not positive: the speed
      {0.1, 1e-6, 30, 0, std::sqrt(2 * 1 * dec)},  // stops within the second
      {0, -0.1, 30, 16, 0},                        // negative second, first 0
      {0.1, -0.1, 30, 0, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    FrameBuilder f;
    f.Kind(kRtMotionCodes26And27).Axis("X", 2).Value3(9);
    f.Value(c.first).Value(c.second).Value(c.speed);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 2}});
    ASSERT_EQ(Run(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(f.Frame().value3, 9) << "the frame is left as it was";
      continue;
    }
    EXPECT_DOUBLE_EQ(f.Frame().value3, 2.0);
    // The smaller of the row's value and the handle's 1000 is expected, because the square root in
    // the third row depends on X's configured deceleration and may exceed it.
    EXPECT_NEAR(b.blendParameters[2], std::min(c.blend, 1000.0), 1e-3);
  }
  // Values that would lie beyond the frame's room.
  FrameBuilder f;
  // The count leaves two places in the frame, while this kind of move reads three values.
  f.Kind(kRtMotionCodes26And27).Axis("X", 2).Count(kRtMotionFrameEntries - 2);
  Prepare(f, {{"X", 0, 2}});
  EXPECT_EQ(Run(), 16);
}

// Bit 2 of the fifth flag word chooses what ends the search. With it the axis itself is the source
// and the value is the size of phaseOutput, 123 for -123; without it the source is the homing
// switch and the value its 4. The speed is the homing speed in both cases.
TEST_F(RtBlockGeometryTest, HomingSearchConditionSourceAndSpeed) {
  X().homingSpeed = 77;
  X().phaseOutput = -123;
  X().phaseDelay = 3;
  X().homingSwitch = RtSwitch{42, 0x4, 1};
  struct Case {
    uint16_t fifth;
    const void* source;
    uint16_t flags;
    int16_t value;
    uint16_t cycles;
  } cases[] = {
      {1u << 2, &X(), 0x82, 123, 10},
      {0, &X().homingSwitch, 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifth);
    FrameBuilder f;
    f.Kind(kRtMotionHoming).Axis("X", 0);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 5}});
    b.flags[4] = c.fifth;
    ASSERT_EQ(Run(), 0);
    EXPECT_FLOAT_EQ(b.speed, 77);
    EXPECT_EQ(b.conditionSource, c.source);
    EXPECT_EQ(b.conditionFlags, c.flags);
    EXPECT_EQ(b.conditionValue, c.value);
    EXPECT_EQ(b.outputRampCycles, c.cycles);
  }
}

TEST_F(RtBlockGeometryTest, OutputValueMoveScalesTheAlternativeLimits) {
  X().maximumOutput = 1000;
  X().alternativeLimits[0] = 800;
  FrameBuilder f;
  f.Axis("X", 1);
  RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
  // The condition is put on the block by hand, after Prepare. An output value of 250 out of 1000
  // is a quarter, and a quarter of the alternative limit 800 is 200; the sign of the value doesn't
  // matter.
  b.conditionSource = &X();
  b.conditionFlags = 0x80;
  b.conditionValue = -250;
  ASSERT_EQ(Run(), 0);
  EXPECT_FLOAT_EQ(b.speed, 200);
}

// NaN compares false with everything, so a plain minimum could pass it on or drop it unnoticed.
// The request and the handle are tried separately, since the speed takes a limit from both.
TEST_F(RtBlockGeometryTest, NonFiniteInputsEndInAStatus) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {
    FrameBuilder f;
    f.Axis("X", 1).Speed(nan);
    Prepare(f, {{"X", 0, 1}});
    EXPECT_EQ(Run(), 16);
  }
  {
    handle_->speedLimit = std::numeric_limits<float>::quiet_NaN();
    FrameBuilder f;
    f.Axis("X", 1);
    RtMotionBlock& b = Prepare(f, {{"X", 0, 1}});
    EXPECT_EQ(Run(), 16);
    EXPECT_FALSE(std::isnan(b.speed));
  }
}

// ---- through the motion command -------------------------------------------------------------

class RtBlockGeometryOnCommand : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
  }
  int16_t Entry(RtMotionFrame& frame) {
    // The guard holds CoreRequestLock for the whole command and releases it on return, so the
    // checks that follow run without the lock.
    wdm::SpinLockGuard lock(CoreRequestLock);
    return RtMotionCommandEntry(Core(), frame);
  }
};

TEST_F(RtBlockGeometryOnCommand, ACircleOffItsToleranceIsRefusedWithTheAxesAsTheyWere) {
  Config().referenceScale = static_cast<float>(0.01 * kR);
  const int64_t commanded[2] = {X().commandedPosition, Y().commandedPosition};
  const int64_t held[2] = {X().heldCommandPosition, Y().heldCommandPosition};
  // Counted before the command, so a block or extra record that the refused circle took and didn't
  // give back would show as a lower count.
  const uint16_t freeBlocks = Core().motionBlocks.freeCount;
  const uint16_t freeExtras = Core().blockExtras.freeCount;
  FrameBuilder off;
  off.Kind(kRtMotionCircular).Axis("X", 2.02).Centre(1).Axis("Y", 0).Centre(0);
  EXPECT_EQ(Entry(off), 20);
  EXPECT_EQ(off.Frame().status, 20);
  EXPECT_EQ(X().commandedPosition, commanded[0]);
  EXPECT_EQ(Y().commandedPosition, commanded[1]);
  EXPECT_EQ(X().heldCommandPosition, held[0]);
  EXPECT_EQ(Y().heldCommandPosition, held[1]);
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBlocks);
  EXPECT_EQ(Core().blockExtras.freeCount, freeExtras);

  FrameBuilder near;
  // The same circle with its end 0.005 off instead of 0.02 is accepted, which shows that the
  // tolerance caused the refusal and that the refused command doesn't block the next.
  near.Kind(kRtMotionCircular).Axis("X", 2.005).Centre(1).Axis("Y", 0).Centre(0);
  EXPECT_EQ(Entry(near), 0);
}

}  // namespace
}  // namespace core_testing
