/*
 * Checks the arithmetic that turns a data range into readable axis limits, interval counts and
 * label decimals, using tables of worked cases. RoundInterval and RoundLimits rewrite the limits
 * through pointers, so the loops pass copies and keep the row for the messages. RoundInterval also
 * returns 1 when it has rounded and 0 when it refuses, in which case the limits must stay as they
 * were.
 */
#include "chart/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace diagrex {
namespace {

struct RoundCase {
  double lo, hi;
  int max;
  double wantLo, wantHi;
};

TEST(RoundInterval, RoundsToReadableLimitsWithZeroOnABoundary) {
  const RoundCase cases[] = {
      {3, 97, 10, 0, 100},     // reaches to zero, unit 20
      {-3, 97, 10, -20, 100},  // the shorter side ends on the step 20
      {-97, 3, 10, -100, 20},  // the same mirrored
      {0.013, 0.148, 10, 0, 0.16}, {-10, 10, 10, -10, 10},
  };
  for (const RoundCase& c : cases) {
    double lo = c.lo, hi = c.hi;
    EXPECT_EQ(RoundInterval(&lo, &hi, c.max), 1) << c.lo << ".." << c.hi;
    EXPECT_NEAR(lo, c.wantLo, 1e-12) << c.lo << ".." << c.hi;
    EXPECT_NEAR(hi, c.wantHi, 1e-12) << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(FindNumIntervals(0, 100, 10), 5);
  EXPECT_EQ(FindNumIntervals(-20, 100, 10), 5);
}

TEST(RoundInterval, WidensANarrowRangeAndRefusesBadOnes) {
  // A span of 1e-8 is still accepted, but both limits move outwards until they are more than 1e-5
  // apart.
  double lo = 5, hi = 5 + 1e-8;
  ASSERT_EQ(RoundInterval(&lo, &hi, 10), 1);
  EXPECT_LT(lo, 5);
  EXPECT_GT(hi, 5 + 1e-8);
  EXPECT_GT(hi - lo, 1e-5);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1 + 1e-31 is exactly 1 in a double, so the first row is an empty range like the second.
  // Reversed, NaN and infinite limits and those of 2e30 are refused too.
  const double refused[][2] = {{1, 1 + 1e-31}, {2, 2},   {3, 1},     {nan, 1}, {0, nan},
                               {-inf, 0},      {0, inf}, {-2e30, 0}, {0, 2e30}};
  for (const auto& r : refused) {
    double l = r[0], h = r[1];
    EXPECT_EQ(RoundInterval(&l, &h, 10), 0) << r[0] << ".." << r[1];
    // NaN never equals itself, so an untouched NaN has to be tested with isnan.
    EXPECT_TRUE(std::isnan(r[0]) ? std::isnan(l) : l == r[0]);
    EXPECT_TRUE(std::isnan(r[1]) ? std::isnan(h) : h == r[1]);
  }
}

TEST(RoundLimits, RoundsOutwardsToTheUnitOfTheSpan) {
  const double cases[][4] = {
      {0.013, 0.148, 0, 0.16},  // span 0.135: mantissa 13, unit 0.02
      {1, 38, 0, 40},           // span 37: unit 5
      {120, 970, 0, 1000},      // span 850: unit 200
      {2.3, 2.9, 2.3, 2.9},     // span 0.6: unit 0.1
  };
  for (const auto& c : cases) {
    double lo = c[0], hi = c[1];
    RoundLimits(&lo, &hi);
    EXPECT_NEAR(lo, c[2], 1e-12) << c[0] << ".." << c[1];
    EXPECT_NEAR(hi, c[3], 1e-12) << c[0] << ".." << c[1];
  }
  double lo = 4, hi = 4;  // no span: nothing to round to
  RoundLimits(&lo, &hi);
  EXPECT_EQ(lo, 4);
  EXPECT_EQ(hi, 4);
}

TEST(ChooseIntervals, FirstRuleThatHoldsDecides) {
  const int cases[][3] = {
      {70, 10, 7}, {60, 5, 4},  {14, 3, 2},  {14, 1, 1}, {60, 10, 6},
      {50, 10, 5}, {40, 10, 4}, {10, 10, 5}, {9, 10, 5}, {100, 10, 5},
      {21, 10, 7}, {33, 3, 3},  {11, 10, 5}, {11, 4, 2}, {18, 4, 4},
  };
  // The second column caps the result: 60 gives 6 intervals when 10 are allowed but 4 when only 5
  // are.
  for (const auto& c : cases) EXPECT_EQ(ChooseIntervals(c[0], c[1]), c[2]) << c[0] << "," << c[1];
}

TEST(RoundingUnit, ByLeadingDigits) {
  const int cases[][2] = {{9, 2},   {10, 2},  {19, 2},  {20, 5},   {39, 5}, {40, 10},
                          {79, 10}, {80, 20}, {99, 20}, {100, 20}, {5, 1}};
  // The rows stand on both sides of each change of unit, such as 19 and 20, 39 and 40, 79 and 80.
  for (const auto& c : cases) EXPECT_EQ(RoundingUnit(c[0]), c[1]) << c[0];
}

TEST(FindStepDecimals, DecimalsAStepNeeds) {
  const struct {
    double step;
    int digits, want;
  } cases[] = {
      {0.25, 3, 2},
      {2.5, 2, 1},
      {0.001234, 2, 4},
      {150, 3, 0},
      {0.0000005, 3, 6},
      {0, 3, 0},
      {-0.5, 3, 1},
      {20, 3, 0},
      {1, 3, 0},
      {12.5, 3, 1},
      {std::numeric_limits<double>::quiet_NaN(), 3, 0},
  };
  // The digits limit how much of the step counts: 0.001234 at two digits is 0.0012 and needs 4
  // decimals. The result stops at 6, the sign is ignored, and zero and NaN give 0.
  for (const auto& c : cases)
    EXPECT_EQ(FindStepDecimals(c.step, c.digits), c.want) << c.step << "," << c.digits;
}

}  // namespace
}  // namespace diagrex
