// Crossings of measuring elements and a line clipped to a rectangle, through the exports.
#include <gtest/gtest.h>

#include <cmath>

#include "vision/library/pixora.h"

namespace pixora {
namespace {

// A line is kind 1 with k, a, b, meaning b·y = a·x + k; a circle is kind 2 with its radius, then
// its centre. So {2, 10, 12, 0} has radius 10 about (12, 0).
struct Element {
  int kind;
  double p1, p2, p3;
};
constexpr Element kRow5{1, 5, 0, 1};      // y = 5
constexpr Element kColumn3{1, -3, 1, 0};  // x = 3
constexpr Element kCircle10{2, 10, 0, 0};

TEST(ElementGeometryTest, CrossingsOfTwoElements) {
  const double root75 = std::sqrt(75.0);
  struct Case {
    const char* name;
    Element one, two;
    // The result tells whether both kinds are known, the count how many points were found:
    // parallel lines give 1 and 0, with the coordinates cleared. An unknown kind gives 0 and
    // leaves the 9s set before the call.
    int result, count;
    double x1, y1, x2, y2, distance;
  };
  // A line touching a circle counts as no crossing, while two touching circles give the same point
  // twice at distance 0. Swapping line and circle keeps the order of the points.
  const Case cases[] = {
      {"lines", kRow5, kColumn3, 1, 1, 3, 5, 0, 0, 0},
      {"parallel lines", kRow5, Element{1, -2, 0, 1}, 1, 0, 0, 0, 0, 0, 0},
      {"line, circle", kRow5, kCircle10, 1, 2, -root75, 5, root75, 5, 2 * root75},
      {"circle, line", kCircle10, kRow5, 1, 2, -root75, 5, root75, 5, 2 * root75},
      {"tangent", Element{1, 10, 0, 1}, kCircle10, 1, 0, 0, 0, 0, 0, 0},
      {"circles", kCircle10, Element{2, 10, 12, 0}, 1, 2, 6, 8, 6, -8, 16},
      {"touching circles", kCircle10, Element{2, 10, 20, 0}, 1, 2, 10, 0, 10, 0, 0},
      {"concentric", kCircle10, Element{2, 5, 0, 0}, 1, 0, 0, 0, 0, 0, 0},
      {"kind 3", Element{3, 1, 1, 1}, kCircle10, 0, 9, 9, 9, 9, 9, 9},
      {"kind 0 second", kRow5, Element{0, 1, 1, 1}, 0, 9, 9, 9, 9, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int count = 9;
    double x1 = 9, y1 = 9, x2 = 9, y2 = 9, distance = 9;
    EXPECT_EQ(PointsAcross2Elements(c.one.kind, c.one.p1, c.one.p2, c.one.p3, c.two.kind, c.two.p1,
                                    c.two.p2, c.two.p3, &count, &x1, &y1, &x2, &y2, &distance),
              c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_NEAR(x1, c.x1, 1e-12);
    EXPECT_NEAR(y1, c.y1, 1e-12);
    EXPECT_NEAR(x2, c.x2, 1e-12);
    EXPECT_NEAR(y2, c.y2, 1e-12);
    EXPECT_NEAR(distance, c.distance, 1e-12);
  }

  // Parallel lines give the result 0 here, with x and y cleared, unlike the call above, which
  // returns 1 with a count of 0.
  double x = 9, y = 9;
  EXPECT_EQ(PointFromLineAcrossLine(5, 0, 1, -3, 1, 0, &x, &y), 1);
  EXPECT_DOUBLE_EQ(x, 3);
  EXPECT_DOUBLE_EQ(y, 5);
  EXPECT_EQ(PointFromLineAcrossLine(5, 0, 1, -2, 0, 1, &x, &y), 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST(ElementGeometryTest, LineClippedToARegion) {
  struct Case {
    const char* name;
    double k, a, b;
    // (x, y) is the top-left corner with y upwards, so −10, 10, 20, 20 covers −10 to 10 both ways.
    int x, y, width, height;
    int result;
    double x1, y1, x2, y2;
  };
  // The diagonal passes through two corners, each on two sides of the region, and each must appear
  // once. The line y = x + 20 meets the region at (−10, 10) alone, which counts as a miss and
  // leaves the 9s.
  const Case cases[] = {
      {"row y = 5", 5, 0, 1, -10, 10, 20, 20, 1, -10, 5, 10, 5},
      {"column x = 3", -3, 1, 0, -10, 10, 20, 20, 1, 3, 10, 3, -10},
      {"height's sign ignored", -3, 1, 0, -10, 10, 20, -20, 1, 3, 10, 3, -10},
      // y = −x/2 + 5 through the top-left corner: the corner once, then the bottom.
      {"through a corner", 5, -0.5, 1, -10, 10, 40, 10, 1, -10, 10, 10, 0},
      // y = −2x − 10, steep, from the same corner through the bottom.
      {"steep through a corner", -10, -2, 1, -10, 10, 20, 20, 1, -10, 10, 0, -10},
      {"diagonal", 0, -1, 1, -10, 10, 20, 20, 1, -10, 10, 10, -10},
      {"misses", 50, 0, 1, -10, 10, 20, 20, 0, 9, 9, 9, 9},
      {"touches a corner only", 20, 1, 1, -10, 10, 20, 20, 0, 9, 9, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double x1 = 9, y1 = 9, x2 = 9, y2 = 9;
    EXPECT_EQ(
        Points2FromLineAcrossRegion(c.k, c.a, c.b, c.x, c.y, c.width, c.height, &x1, &y1, &x2, &y2),
        c.result);
    EXPECT_NEAR(x1, c.x1, 1e-12);
    EXPECT_NEAR(y1, c.y1, 1e-12);
    EXPECT_NEAR(x2, c.x2, 1e-12);
    EXPECT_NEAR(y2, c.y2, 1e-12);
  }
}

}  // namespace
}  // namespace pixora
