/*
 * Checks the arm kinematics in both directions: joints to a point, against trigonometry written
 * out by hand, and a point back to joints, for reachable, stretched and unreachable targets. Arms
 * and Target build the inputs, so a test names only what differs from the usual case. Rotary
 * joints are in counts, while links, points and linear joints are plain lengths. The inverse
 * answers with a status and a separate hasJoints, and both are checked because an out-of-reach
 * answer may still carry joints.
 */
#include "driver/core/frame/rt_kinematics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kR = 1000.0;  // counts per degree
constexpr double kPi = 3.14159265358979323846;

double Degrees(double d) { return d * kR; }
// Takes counts, not degrees: 30000 counts give 30 * pi / 180 = 0.5236.
double Rad(double counts) { return counts * kPi / (180.0 * kR); }

// The default links reach 200 when stretched, the limit that the reach tests work against.
RtPairArms Arms(RtArmKind kind, double l1 = 100.0, double l2 = 100.0) { return {l1, l2, kind, kR}; }

// A test that needs a crank offset sets it on the returned request.
RtPairInverseRequest Target(double x, double y, uint32_t options = 0, bool strict = false) {
  return {{x, y}, options, strict, 0.0};
}

TEST(RtKinematicsForward, TwoRotaryLinksAtZeroAndNinetyDegrees) {
  // The first link ends at (100, 0) and the second stands upright on it, so the tip is at (100,
  // 100). A fourth argument of 7 is added to y alone.
  const RtPairPosition p = RtPairForward(Arms(RtArmKind::kTwoRotary), 0.0, Degrees(90));
  EXPECT_NEAR(p.x, 100.0, 1e-9);
  EXPECT_NEAR(p.y, 100.0, 1e-9);
  const RtPairPosition withFourth =
      RtPairForward(Arms(RtArmKind::kTwoRotary), 0.0, Degrees(90), 7.0);
  EXPECT_NEAR(withFourth.y, 107.0, 1e-9);
}

TEST(RtKinematicsForward, OtherArmKindsAgainstTheirOwnGeometry) {
  const double j1 = Degrees(30);
  const double c = std::cos(Rad(j1));
  const double s = std::sin(Rad(j1));
  // The second joint is a length for these kinds, so 20 is passed without Degrees. Here it extends
  // the link to 50 + 20 = 70; on the carriage it shifts x only, and on the crank y only.
  RtPairPosition p = RtPairForward(Arms(RtArmKind::kRotaryLinear, 10.0, 50.0), j1, 20.0);
  EXPECT_NEAR(p.x, 70.0 * c - 10.0 * s, 1e-9);
  EXPECT_NEAR(p.y, 70.0 * s + 10.0 * c, 1e-9);
  p = RtPairForward(Arms(RtArmKind::kRotaryOnCarriage, 10.0, 50.0), j1, 20.0);
  EXPECT_NEAR(p.x, 50.0 * c - 10.0 * s + 20.0, 1e-9);
  EXPECT_NEAR(p.y, 50.0 * s + 10.0 * c, 1e-9);
  p = RtPairForward(Arms(RtArmKind::kCrank, 10.0, 50.0), j1, 20.0);
  EXPECT_NEAR(p.x, 10.0 * c, 1e-9);
  EXPECT_NEAR(p.y, 50.0 * s + 20.0, 1e-9);
}

TEST(RtKinematicsInverse, StretchedArmGivesNoElbow) {
  // The target lies exactly at 100 + 100, where the elbow's height over the base-to-target line is
  // 0. The limit itself still counts as reachable.
  const RtPairInverseResult r = RtPairInverse(Arms(RtArmKind::kTwoRotary), Target(200.0, 0.0));
  EXPECT_EQ(r.status, RtKinematicsStatus::kOk);
  ASSERT_TRUE(r.hasJoints);
  EXPECT_NEAR(r.h, 0.0, 1e-6);
  EXPECT_NEAR(r.j1, 0.0, 1e-6);
  EXPECT_NEAR(r.j2, 0.0, 1e-6);
}

TEST(RtKinematicsInverse, OutOfReachStretchesUnlessStrictAndFar) {
  // Slightly beyond: 19, with the joints of the arm stretched toward the target.
  const double a = 40.0 * kPi / 180.0;
  // Aiming along 40 degrees shows that the stretched arm keeps the target's direction; a target on
  // the x axis could not tell that from a joint left at 0.
  RtPairInverseResult r =
      RtPairInverse(Arms(RtArmKind::kTwoRotary), Target(201.0 * std::cos(a), 201.0 * std::sin(a)));
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  ASSERT_TRUE(r.hasJoints);
  EXPECT_NEAR(r.j1, Degrees(40), 1e-3);
  EXPECT_NEAR(r.j2, 0.0, 1e-3);
  // Slightly beyond and strict: the miss is small, the joints still come.
  r = RtPairInverse(Arms(RtArmKind::kTwoRotary), Target(201.0, 0.0, 0, true));
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_TRUE(r.hasJoints);
  // Far out of reach and strict: none.
  const RtPairArms big = Arms(RtArmKind::kTwoRotary, 1e6, 1e6);
  // The reach is 2e6 and the target 3e6. The next call differs only in strict, so strict alone
  // decides whether joints come.
  r = RtPairInverse(big, Target(3e6, 0.0, 0, true));
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_FALSE(r.hasJoints);
  r = RtPairInverse(big, Target(3e6, 0.0, 0, false));
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_TRUE(r.hasJoints);
}

TEST(RtKinematicsInverse, TargetAtTheBaseOrAZeroLinkGivesNoJoints) {
  // At the base the target has no direction to aim along, so no joints come even though two equal
  // links could fold back onto it.
  const RtPairInverseResult atBase = RtPairInverse(Arms(RtArmKind::kTwoRotary), Target(0.0, 0.0));
  EXPECT_EQ(atBase.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_FALSE(atBase.hasJoints);
  const RtPairInverseResult zeroLink =
      RtPairInverse(Arms(RtArmKind::kTwoRotary, 100.0, 0.0), Target(100.0, 0.0));
  EXPECT_EQ(zeroLink.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_FALSE(zeroLink.hasJoints);
  // A zero link must be caught before anything is divided by its length; a NaN joint must not come
  // out even beside a failed status.
  EXPECT_FALSE(std::isnan(zeroLink.j1));
}

// Every kind: the inverse of a reachable point, fed forward again, gives the point.
TEST(RtKinematicsInverse, RoundTripsThroughTheForwardKinematics) {
  struct Case {
    RtArmKind kind;
    double l1, l2;
    double x, y;
    uint32_t options;
    double crankOffset;
  };
  // Both elbow choices must lead back to the same point. The crank row solves 50 sin(j1) + 20 =
  // 45, so j1 is 30 degrees.
  const Case cases[] = {
      {RtArmKind::kTwoRotary, 100, 100, 100, 100, 0, 0},
      {RtArmKind::kTwoRotary, 100, 100, 100, 100, kRtElbowOther, 0},
      {RtArmKind::kTwoRotary, 120, 70, -80, 95, 0, 0},
      {RtArmKind::kTwoRotary, 120, 70, -80, -95, kRtElbowOther, 0},
      {RtArmKind::kRotaryLinear, 10, 50, 30, 60, 0, 0},
      {RtArmKind::kRotaryOnCarriage, 10, 50, 90, 20, 0, 0},
      {RtArmKind::kRotaryOnCarriage, 10, 50, 90, 20, kRtElbowOther, 0},
      {RtArmKind::kCrank, 10, 50, 0, 45, 0, 20},
  };
  for (const Case& c : cases) {
    const RtPairArms arms = Arms(c.kind, c.l1, c.l2);
    RtPairInverseRequest request = Target(c.x, c.y, c.options);
    request.crankOffset = c.crankOffset;
    const RtPairInverseResult r = RtPairInverse(arms, request);
    ASSERT_EQ(r.status, RtKinematicsStatus::kOk) << static_cast<int>(c.kind);
    ASSERT_TRUE(r.hasJoints);
    const RtPairPosition p = RtPairForward(arms, r.j1, r.j2);
    EXPECT_NEAR(p.y, c.y, 1e-6) << static_cast<int>(c.kind) << " options " << c.options;
    // The crank has one turning joint to meet y with, so x follows from it: here 10 cos(30) =
    // 8.66, not the 0 asked for.
    if (c.kind != RtArmKind::kCrank) {
      EXPECT_NEAR(p.x, c.x, 1e-6) << static_cast<int>(c.kind);
    }
  }
}

TEST(RtKinematicsInverse, ReversedCrankMirrorsTheJoint) {
  RtPairInverseRequest request = Target(0, 45);
  request.crankOffset = 20;
  const RtPairInverseResult plain = RtPairInverse(Arms(RtArmKind::kCrank, 10, 50), request);
  request.options = kRtCrankReverse;
  const RtPairInverseResult reversed = RtPairInverse(Arms(RtArmKind::kCrank, 10, 50), request);
  EXPECT_NEAR(plain.j1, 30.0 * kR, 1e-6);  // sin(j1) = (45 - 20) / 50
  EXPECT_NEAR(reversed.j1, -30.0 * kR, 1e-6);
  EXPECT_EQ(reversed.j2, 20.0);
}

TEST(RtKinematicsInverse, OtherKindsOutOfReach) {
  // Rotary with a linear link cannot come nearer than L1 to its base.
  RtPairInverseResult r =
      RtPairInverse(Arms(RtArmKind::kRotaryLinear, 10, 50), Target(3, 4, 0, true));
  // The target is 5 from the base and L1 is 10, so the length along the link would need the root
  // of 25 - 100.
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_FALSE(r.hasJoints);
  // The carriage arm reaches no y beyond |(L2, L1)|.
  r = RtPairInverse(Arms(RtArmKind::kRotaryOnCarriage, 30, 40), Target(0, 60));
  // The arm's length is 50 and y is 60; without strict the joints still come.
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_TRUE(r.hasJoints);
  // The crank reaches no y beyond offset + L2.
  RtPairInverseRequest crank = Target(0, 80, 0, true);
  crank.crankOffset = 20;
  // The highest y is 20 + 50 = 70, short of the 80 asked for.
  r = RtPairInverse(Arms(RtArmKind::kCrank, 10, 50), crank);
  EXPECT_EQ(r.status, RtKinematicsStatus::kOutOfReach);
  EXPECT_FALSE(r.hasJoints);
}

}  // namespace
