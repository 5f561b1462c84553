#include "driver/core/frame/rt_angles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int64_t kR = 1000;  // counts per degree
constexpr int64_t Deg(int64_t d) { return d * kR; }
constexpr double kPi = 3.14159265358979323846;

TEST(RtAngles, WrapKeepsTheSignAndLeavesOneTurnAlone) {
  EXPECT_EQ(RtWrapAngle(Deg(370), kR), Deg(10));
  EXPECT_EQ(RtWrapAngle(Deg(-370), kR), Deg(-10));
  EXPECT_EQ(RtWrapAngle(Deg(360), kR), Deg(360));
  EXPECT_EQ(RtWrapAngle(Deg(-200), kR), Deg(-200));
  EXPECT_EQ(RtWrapAngle(Deg(1090), kR), Deg(10));
  EXPECT_EQ(RtWrapAngle(Deg(1090), 0), Deg(1090));  // no turn: unchanged
}

TEST(RtAngles, NearestEquivalentLiesWithinHalfATurn) {
  struct Case {
    int64_t current, target, expected;
  };
  const Case cases[] = {
      {Deg(10), Deg(350), Deg(-10)},    {Deg(350), Deg(10), Deg(370)},
      {Deg(730), Deg(20), Deg(740)},  // on the current position's unwrapped scale
      {Deg(-100), Deg(100), Deg(-260)}, {Deg(0), Deg(180), Deg(180)},
      {Deg(5), Deg(725), Deg(5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtNearestEquivalent(c.current, c.target, kR), c.expected)
        << c.current << " -> " << c.target;
  }
}

TEST(RtAngles, DirectionOfTheWrappedAngle) {
  EXPECT_EQ(RtAngleDirection(Deg(0), kR), 0);
  EXPECT_EQ(RtAngleDirection(Deg(180), kR), 0);
  EXPECT_EQ(RtAngleDirection(Deg(181), kR), -1);
  EXPECT_EQ(RtAngleDirection(Deg(-10), kR), -1);
  EXPECT_EQ(RtAngleDirection(Deg(-190), kR), 0);
  EXPECT_EQ(RtAngleDirection(Deg(400), kR), 0);
}

TEST(RtAngles, ModuloPositionOfARotaryModuloAxis) {
  RtModuloAxis axis{kRtRotaryModulo, Deg(5), Deg(3), Deg(360), false};
  EXPECT_EQ(RtModuloPosition(axis, Deg(728), false), Deg(0));
  EXPECT_EQ(RtModuloPosition(axis, Deg(18), false), Deg(10));
  EXPECT_EQ(RtModuloPosition(axis, Deg(-2), false), Deg(350));
  axis.forwardOnly = true;
  EXPECT_EQ(RtModuloPosition(axis, Deg(18), true), Deg(370));
  EXPECT_EQ(RtModuloPosition(axis, Deg(18), false), Deg(10));

  RtModuloAxis linear = axis;
  linear.modeFlagsA = 0x0800;  // one of the two bits: not a modulo axis
  EXPECT_EQ(RtModuloPosition(linear, Deg(728), false), Deg(728));
  RtModuloAxis noTurn = axis;
  for (int64_t revolution : {int64_t{0}, int64_t{-5}}) {
    noTurn.revolution = revolution;
    EXPECT_EQ(RtModuloPosition(noTurn, Deg(728), false), Deg(728));
  }
}

TEST(RtAngles, SineCosineAndFullCircle) {
  const RtSineCosine sc = RtSinCos(kPi / 6);
  EXPECT_NEAR(sc.sine, 0.5, 1e-15);
  EXPECT_NEAR(sc.cosine, std::sqrt(3.0) / 2, 1e-15);
  EXPECT_NEAR(RtFullCircleAngle(1.0, 1.0), kPi / 4, 1e-15);
  EXPECT_NEAR(RtFullCircleAngle(-1.0, 0.0), 1.5 * kPi, 1e-15);
  EXPECT_NEAR(RtFullCircleAngle(-1e-9, 1.0), 2 * kPi - 1e-9, 1e-15);
  EXPECT_EQ(RtFullCircleAngle(0.0, 1.0), 0.0);
}

}  // namespace
