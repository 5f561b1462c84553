#include "driver/core/frame/rt_angles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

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

// The sines and cosines of angles in counts against the exact values of their degrees (the
// reduction by whole right angles done in long double) over a dense sweep of a turn each way,
// the table's steps among them, at three resolutions: within two units of 2^-53, where the
// library's sin and cos of counts x radians per count stray up to 12 (its argument's
// rounding); and within 16 units of the library's. The call's second angle, the first's
// negative, gives the mirrored values.
TEST(RtAngles, SineCosineOfCountsKeepsToTheDegreesOverATurn) {
  constexpr long double kPiLong = std::numbers::pi_v<long double>;
  for (double r : {1e6, 1000.0, 7.0}) {
    const double quarter = 90 * r, k = std::numbers::pi / (180 * r);
    double worstExact = 0, worstLibrary = 0;
    auto check = [&](double degrees) {
      const double a = degrees * r;
      const RtSineCosinePair pair = RtSinCosOfCounts(a, -a, quarter, k);
      const long double n = std::nearbyint(static_cast<long double>(a) / quarter);
      const long double t = (a - n * quarter) * (kPiLong / (180 * static_cast<long double>(r)));
      const long double s = std::sin(t), c = std::cos(t);
      const long double want[4][2] = {{s, c}, {c, -s}, {-s, -c}, {-c, s}};
      const auto& w = want[static_cast<int64_t>(n) & 3];
      worstExact = std::max({worstExact, static_cast<double>(std::fabs(pair.first.sine - w[0])),
                             static_cast<double>(std::fabs(pair.first.cosine - w[1]))});
      worstLibrary = std::max({worstLibrary, std::fabs(pair.first.sine - std::sin(a * k)),
                               std::fabs(pair.first.cosine - std::cos(a * k))});
      EXPECT_EQ(pair.second.sine, 0.0 - pair.first.sine) << degrees;
      EXPECT_EQ(pair.second.cosine, pair.first.cosine) << degrees;
    };
    for (double d = -360; d <= 360; d += 0.00371) check(d);
    for (int j = -256; j <= 256; ++j) check(j * 1.40625);
    EXPECT_LE(worstExact, 2 * 0x1p-53) << "R " << r;
    EXPECT_LE(worstLibrary, 16 * 0x1p-53) << "R " << r;
  }
}

TEST(RtAngles, RightAnglesGiveExactZerosAndOnes) {
  const double r = 1e6, quarter = 90 * r, k = std::numbers::pi / (180 * r);
  const double sines[4] = {0, 1, 0, -1};
  for (int i = -8; i <= 8; ++i) {
    const RtSineCosine sc = RtSinCosOfCounts(i * quarter, 0, quarter, k).first;
    const int q = ((i % 4) + 4) % 4;
    EXPECT_EQ(sc.sine, sines[q]) << i * 90;
    EXPECT_EQ(sc.cosine, sines[(q + 1) % 4]) << i * 90;
    EXPECT_FALSE(std::signbit(sc.sine == 0 ? sc.sine : sc.cosine)) << i * 90 << ": a zero is +0";
  }
}

// What the reduction does not fit takes the library's values as they are.
TEST(RtAngles, SineCosineOfCountsOutsideTheReductionIsTheLibrarys) {
  const double r = 1000, quarter = 90 * r, k = std::numbers::pi / (180 * r);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double angle, quarter;
  } cases[] = {
      {"beyond 2^31 steps", 1e300, quarter},
      {"a quarter turn that does not match", 30 * r, 0.0},
      {"a turn that is no number", 30 * r, nan},
  };
  for (const Case& c : cases) {
    const RtSineCosine sc = RtSinCosOfCounts(c.angle, 10 * r, c.quarter, k).first;
    EXPECT_EQ(sc.sine, std::sin(c.angle * k)) << c.what;
    EXPECT_EQ(sc.cosine, std::cos(c.angle * k)) << c.what;
  }
  const RtSineCosine sc = RtSinCosOfCounts(nan, 10 * r, quarter, k).first;
  EXPECT_TRUE(std::isnan(sc.sine) && std::isnan(sc.cosine));
}

}  // namespace
