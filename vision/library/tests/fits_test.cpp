// Line and circle fits and the crossings of lines and circles, against exact geometry and
// OpenCV's orthogonal line fit and least-squares solver on seeded noisy points.
#include "vision/library/fits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

namespace pixora {
namespace {

std::vector<FitPoint> Points(std::initializer_list<std::pair<double, double>> xy) {
  std::vector<FitPoint> out;
  for (auto [x, y] : xy) out.push_back({x, y, 0.0});
  return out;
}

TEST(FitLineTest, AxisParallelAndSlantedLinesAreExact) {
  struct Case {
    const char* name;
    std::vector<FitPoint> points;
    // The expected line satisfies b·y = a·x + k with a² + b² = 1. For x = 3 that reads 0 = 1·3 −
    // 3, hence k = −3. The signs count too: (−1, 0, 3) describes the same column but fails here.
    double a, b, k;
  };
  const Case cases[] = {
      {"row y = 5", Points({{-3, 5}, {0, 5}, {4, 5}, {9, 5}}), 0.0, 1.0, 5.0},
      {"column x = 3", Points({{3, -2}, {3, 0}, {3, 7}}), 1.0, 0.0, -3.0},
      {"diagonal y = x + 1", Points({{0, 1}, {1, 2}, {2, 3}, {5, 6}}), M_SQRT1_2, M_SQRT1_2,
       M_SQRT1_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    FitExtremes e;
    ASSERT_EQ(FitLineToPoints(&line, c.points.data(), int(c.points.size()), &e), FitCode::kOk);
    EXPECT_NEAR(line.a, c.a, 1e-12);
    EXPECT_NEAR(line.b, c.b, 1e-12);
    EXPECT_NEAR(line.k, c.k, 1e-12);
    EXPECT_NEAR(e.smallest, 0.0, 1e-12);
    EXPECT_NEAR(e.largest, 0.0, 1e-12);
    EXPECT_NEAR(e.range, 0.0, 1e-12);
  }
  // Every direction fits a square's corners equally: a line through the centre all the same.
  const auto square = Points({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
  Line line;
  FitExtremes e;
  ASSERT_EQ(FitLineToPoints(&line, square.data(), 4, &e), FitCode::kOk);
  EXPECT_DOUBLE_EQ(line.a, 1.0);
  EXPECT_DOUBLE_EQ(line.b, 0.0);
  EXPECT_DOUBLE_EQ(line.k, -1.0);
  // The line is x = 1, so the corners at x = 0 and x = 2 lie 1 to either side of it, a range of 2.
  EXPECT_DOUBLE_EQ(e.range, 2.0);
}

TEST(FitLineTest, NoisyLinesEqualOrthogonalRegression) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.8);
  // Angles from 0 to π cover the directions of an undirected line, upright ones included, where a
  // fit of y on x would break down.
  std::uniform_real_distribution<double> angle(0.0, M_PI), place(-300.0, 300.0);
  for (int trial = 0; trial < 20; ++trial) {
    const double t = angle(random), x0 = place(random), y0 = place(random);
    std::vector<FitPoint> points;
    std::vector<cv::Point2d> cvPoints;
    for (int i = 0; i < 60; ++i) {
      const double s = -40.0 + i * 1.5;
      const FitPoint p{x0 + s * std::cos(t) + noise(random), y0 + s * std::sin(t) + noise(random),
                       0.0};
      points.push_back(p);
      cvPoints.emplace_back(p.x, p.y);
    }
    Line line;
    FitExtremes e;
    ASSERT_EQ(FitLineToPoints(&line, points.data(), int(points.size()), &e), FitCode::kOk);
    // fitLine puts a unit direction in elements 0 and 1 and a point of the line in 2 and 3. Our
    // line runs along (b, a), so its cross product with OpenCV's direction vanishes whichever way
    // that direction points.
    cv::Vec4d oracle;
    cv::fitLine(cvPoints, oracle, cv::DIST_L2, 0, 1e-9, 1e-9);
    // Same direction (the sine between them; OpenCV works in floats) and the oracle's point
    // on our line.
    EXPECT_NEAR(line.b * oracle[1] - line.a * oracle[0], 0.0, 1e-5) << trial;
    EXPECT_NEAR(LineResidual(line, oracle[2], oracle[3]), 0.0, 1e-4) << trial;
    // The extremes are those of the residuals, first of equal values.
    double smallest = 1e30, largest = -1e30;
    for (const FitPoint& p : points) {
      smallest = std::min(smallest, LineResidual(line, p.x, p.y));
      largest = std::max(largest, LineResidual(line, p.x, p.y));
    }
    EXPECT_DOUBLE_EQ(e.smallest, smallest);
    EXPECT_DOUBLE_EQ(e.largest, largest);
    // The index is checked through the residual of the point it names.
    EXPECT_DOUBLE_EQ(
        LineResidual(line, points[size_t(e.largestIndex)].x, points[size_t(e.largestIndex)].y),
        largest);
  }
}

TEST(FitLineTest, DegenerateInputIsRefusedWithNothingWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto one = Points({{1, 1}});
  const auto same = Points({{2, 3}, {2, 3}, {2, 3}});
  // Without the NaN point the other two would still fix a line, so the fit has to refuse the list
  // and not skip the bad entry.
  const auto withNan = Points({{0, 0}, {nan, 1}, {2, 2}});
  struct Case {
    const char* name;
    const FitPoint* points;
    int n;
  };
  // The null list comes with a count of 5, so the count cannot be what refuses it. Three equal
  // points have no spread and so no direction.
  const Case cases[] = {{"null", nullptr, 5},
                        {"one point", one.data(), 1},
                        {"coincident", same.data(), 3},
                        {"NaN", withNan.data(), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Distinct non-zero values go in first, so that a write on the refusal path shows up below.
    Line line{7, 8, 9};
    FitExtremes e{1, 2, 3, 4, 5};
    EXPECT_EQ(FitLineToPoints(&line, c.points, c.n, &e), FitCode::kNoCircle);
    EXPECT_EQ(line.a, 7);
    EXPECT_EQ(line.k, 9);
    EXPECT_EQ(e.smallest, 1);
  }
}

TEST(FitCircleTest, ExactAndNoisyCirclesEqualTheLeastSquaresOracle) {
  // Exact points of a circle: its centre and radius.
  std::vector<FitPoint> exact;
  // Twelve points at steps of 0.3 reach 3.3 radians, a little over half the circle, so their mean
  // is not the centre.
  for (int i = 0; i < 12; ++i)
    exact.push_back({12.5 + 40 * std::cos(i * 0.3), -7 + 40 * std::sin(i * 0.3), 2.0});
  Circle circle;
  FitExtremes e;
  ASSERT_EQ(FitCircleToPoints(&circle, exact.data(), int(exact.size()), &e), FitCode::kOk);
  EXPECT_NEAR(circle.x, 12.5, 1e-9);
  EXPECT_NEAR(circle.y, -7, 1e-9);
  EXPECT_NEAR(circle.radius, 40, 1e-9);
  EXPECT_DOUBLE_EQ(circle.z, 2.0);
  EXPECT_NEAR(e.range, 0.0, 1e-9);

  // Noisy arcs: the algebraic fit x² + y² = 2·cx·x + 2·cy·y + c solved by OpenCV's SVD.
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> place(-400.0, 400.0), size(5.0, 300.0), start(0.0, 6.0),
      span(1.0, 6.28);
  for (int trial = 0; trial < 20; ++trial) {
    const double cx = place(random), cy = place(random), r = size(random), a0 = start(random),
                 da = span(random);
    std::vector<FitPoint> points;
    // One row per point, (2x, 2y, 1) against x² + y², with cx, cy and c as the unknowns: 80
    // equations for three values, solved by least squares.
    cv::Mat a(80, 3, CV_64F), b(80, 1, CV_64F);
    for (int i = 0; i < 80; ++i) {
      const double t = a0 + da * i / 79.0;
      const FitPoint p{cx + r * std::cos(t) + noise(random), cy + r * std::sin(t) + noise(random),
                       0.0};
      points.push_back(p);
      a.at<double>(i, 0) = 2 * p.x;
      a.at<double>(i, 1) = 2 * p.y;
      a.at<double>(i, 2) = 1;
      b.at<double>(i) = p.x * p.x + p.y * p.y;
    }
    cv::Mat solution;
    ASSERT_TRUE(cv::solve(a, b, solution, cv::DECOMP_SVD));
    const double ox = solution.at<double>(0), oy = solution.at<double>(1);
    // c stands for r² − cx² − cy², so adding the squares of the centre gives back r².
    const double oradius = std::sqrt(solution.at<double>(2) + ox * ox + oy * oy);
    ASSERT_EQ(FitCircleToPoints(&circle, points.data(), 80, &e), FitCode::kOk);
    // The comparison is with the oracle and not with the drawn cx, cy and r, because the noise
    // shifts the best circle well beyond this tolerance.
    EXPECT_NEAR(circle.x, ox, 1e-6) << trial;
    EXPECT_NEAR(circle.y, oy, 1e-6) << trial;
    EXPECT_NEAR(circle.radius, oradius, 1e-6) << trial;
    EXPECT_LE(e.smallest, 0.0);
    EXPECT_GE(e.largest, 0.0);
    EXPECT_DOUBLE_EQ(e.range, e.largest - e.smallest);
  }
}

TEST(FitCircleTest, PointsThatDetermineNoCircleGive107) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto diagonal = Points({{0, 0}, {1, 1}, {2, 2}});
  // These points lie on y = 3x, but decimals such as 0.1 and 0.3 have no exact binary form, so a
  // determinant may come out tiny instead of zero. They must be refused all the same.
  const auto fineDiagonal = Points({{0.1, 0.3}, {0.2, 0.6}, {0.7, 2.1}, {1.3, 3.9}});
  const auto two = Points({{0, 0}, {5, 1}});
  const auto withNan = Points({{0, 0}, {1, nan}, {2, 5}, {4, 1}});
  for (const auto* points : {&diagonal, &fineDiagonal, &two, &withNan}) {
    Circle circle{1, 2, 3, 4};
    EXPECT_EQ(FitCircleToPoints(&circle, points->data(), int(points->size()), nullptr),
              FitCode::kNoCircle);
    EXPECT_EQ(circle.radius, 4);
  }
  Circle circle;
  EXPECT_EQ(FitCircleToPoints(&circle, nullptr, 10, nullptr), FitCode::kNoCircle);
}

TEST(FitCircleTest, CircleOfGivenRadius) {
  std::vector<FitPoint> arc;
  for (int i = 0; i < 10; ++i)
    arc.push_back({30 + 25 * std::cos(0.2 * i), 40 + 25 * std::sin(0.2 * i), 0.0});
  Circle circle;
  FitExtremes e;
  // Two circles of radius 25 pass through any two of these points, one to each side of their
  // chord, so the centre also shows that the right side was chosen.
  ASSERT_EQ(FitCircleOfRadius(&circle, arc.data(), 10, &e, 25.0), FitCode::kOk);
  EXPECT_NEAR(circle.x, 30, 1e-9);
  EXPECT_NEAR(circle.y, 40, 1e-9);
  EXPECT_EQ(circle.radius, 25.0);
  EXPECT_NEAR(e.range, 0.0, 1e-9);
  // The arc run the other way round: the other side's centres win.
  std::vector<FitPoint> reversed(arc.rbegin(), arc.rend());
  ASSERT_EQ(FitCircleOfRadius(&circle, reversed.data(), 10, &e, 25.0), FitCode::kOk);
  EXPECT_NEAR(circle.x, 30, 1e-9);
  EXPECT_NEAR(circle.y, 40, 1e-9);

  // Three points, pairs all farther apart than 2R, a radius that is not a number: 107 zeroed.
  const auto apart = Points({{0, 0}, {100, 0}, {200, 0}, {300, 0}});
  struct Case {
    const FitPoint* points;
    int n;
    double radius;
  };
  // The first case takes three points of the arc that fitted with ten, so the count is what
  // refuses it. In the second, a circle of radius 10 spans at most 20 while neighbours are 100
  // apart.
  for (const Case& c : {Case{arc.data(), 3, 25.0}, Case{apart.data(), 4, 10.0},
                        Case{arc.data(), 10, std::numeric_limits<double>::quiet_NaN()}}) {
    // This fit has to clear its outputs when it refuses, where the two fits above leave them
    // alone. The values are set anew in each turn, since zeros left by the previous one would hide
    // a missing write.
    circle = {1, 2, 3, 4};
    e = {1, 2, 3, 4, 5};
    EXPECT_EQ(FitCircleOfRadius(&circle, c.points, c.n, &e, c.radius), FitCode::kNoCircle);
    EXPECT_EQ(circle.x, 0);
    EXPECT_EQ(circle.radius, 0);
    EXPECT_EQ(e.range, 0);
    EXPECT_EQ(e.largestIndex, 0);
  }
}

TEST(RefinementTest, ToleranceRangeAndOutliers) {
  // A row y = 5 with one point 6 above it, in the middle of the list.
  const auto withOutlier = Points({{0, 5}, {2, 5}, {4, 5}, {6, 11}, {8, 5}, {10, 5}, {12, 5}});
  struct Case {
    const char* name;
    double tolerance;
    int kept;
    bool exact;  // the outlier dropped and the row refitted
  };
  // With −1 the range after the refit, about 0, is still above the tolerance, yet the six points
  // of the row must stay.
  const Case cases[] = {{"tolerance 0: the first fit", 0.0, 7, false},
                        {"tolerance above the range: no refit", 100.0, 7, false},
                        {"the outlier dropped", 0.5, 6, true},
                        {"a negative tolerance", -1.0, 6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refining compacts the list in place and lowers n, so each case works on its own copy.
    std::vector<FitPoint> points = withOutlier;
    int n = int(points.size());
    Line line;
    FitExtremes e;
    // The outlier's x = 6 is the mean of the x values, so it lifts the line without tilting it:
    // the first fit is y = 41/7, about 5.86, and the range is 6.
    ASSERT_EQ(FitLineToPoints(&line, points.data(), n, &e), FitCode::kOk);
    const double firstRange = e.range;
    const double deviation = RefineLineFit(&line, &e, points.data(), &n, c.tolerance);
    EXPECT_EQ(n, c.kept);
    // At tolerance 0 the result is 0 although the range is 6, so a deviation of 0 does not by
    // itself mean a perfect fit.
    if (c.tolerance == 0.0) EXPECT_EQ(deviation, 0.0);
    if (c.exact) {
      EXPECT_NEAR(line.a, 0.0, 1e-12);
      EXPECT_NEAR(line.k, 5.0, 1e-12);
      EXPECT_NEAR(deviation, 0.0, 1e-12);
      EXPECT_EQ(points[3].x, 8.0);  // compacted in order
    } else {
      EXPECT_EQ(e.range, firstRange);
      EXPECT_EQ(points[3].y, 11.0);
      if (c.tolerance != 0.0) EXPECT_EQ(deviation, firstRange);
    }
  }
}

TEST(RefinementTest, CircleDropsOutliersAndStopsWithTooFewPoints) {
  std::vector<FitPoint> points;
  for (int i = 0; i < 24; ++i)
    points.push_back({10 + 20 * std::cos(i * 0.26), -4 + 20 * std::sin(i * 0.26), 0.0});
  points[5].x += 4;  // two points pushed off the circle
  points[17].y -= 3;
  int n = 24;
  Circle circle;
  FitExtremes e;
  ASSERT_EQ(FitCircleToPoints(&circle, points.data(), n, &e), FitCode::kOk);
  // The tolerance lies far above the rounding error of the exact points and far below the shift of
  // the two moved ones, so 22 of the 24 remain.
  const double deviation = RefineCircleFit(&circle, &e, points.data(), &n, 1e-6);
  EXPECT_EQ(n, 22);
  EXPECT_NEAR(circle.x, 10, 1e-9);
  EXPECT_NEAR(circle.y, -4, 1e-9);
  EXPECT_NEAR(circle.radius, 20, 1e-9);
  EXPECT_LT(deviation, 1e-6);

  // Four points whose refit would keep two: the first fit stays, deviation = tolerance.
  auto four = Points({{2, 4}, {8, 3}, {10, 4}, {3, 5}});
  n = 4;
  ASSERT_EQ(FitCircleToPoints(&circle, four.data(), n, &e), FitCode::kOk);
  const Circle first = circle;
  EXPECT_EQ(RefineCircleFit(&circle, &e, four.data(), &n, -1.0), -1.0);
  // The count shrinks although the circle stays as first fitted, so n no longer tells how many
  // points the circle rests on.
  EXPECT_LE(n, 2);
  EXPECT_EQ(circle.radius, first.radius);
}

TEST(IntersectionTest, CrossingsAndTheirRefusals) {
  const Line row5{0, 1, 5};      // y = 5
  const Line column3{1, 0, -3};  // x = 3
  Point2 p{99, 99}, q{99, 99};
  ASSERT_EQ(IntersectElementLines(&p, row5, column3), FitCode::kOk);
  EXPECT_DOUBLE_EQ(p.x, 3);
  EXPECT_DOUBLE_EQ(p.y, 5);
  EXPECT_EQ(IntersectElementLines(&p, row5, Line{0, 1, -2}), FitCode::kParallel);
  EXPECT_EQ(IntersectElementLines(&p, row5, row5), FitCode::kParallel);

  const Circle c{0, 0, 0, 10};
  // At y = 5 the crossings are x = ±√(100 − 25) = ±√75. The checks leave open which of the two
  // comes first.
  ASSERT_EQ(IntersectElementLineCircle(&p, &q, row5, c), FitCode::kOk);
  EXPECT_NEAR(p.y, 5, 1e-12);
  EXPECT_NEAR(q.y, 5, 1e-12);
  EXPECT_NEAR(std::fabs(p.x - q.x), 2 * std::sqrt(75.0), 1e-12);
  EXPECT_NEAR(p.x * p.x + p.y * p.y, 100, 1e-9);
  // The line y = 10 only touches the circle of radius 10, and a tangent counts as a miss.
  EXPECT_EQ(IntersectElementLineCircle(&p, &q, Line{0, 1, 10}, c), FitCode::kLineMissesCircle);
  EXPECT_EQ(IntersectElementLineCircle(&p, &q, Line{0, 1, 11}, c), FitCode::kLineMissesCircle);

  // Equal radii with centres 12 apart meet halfway at x = 6, where y = ±√(100 − 36) = ±8, hence 16
  // between the points.
  ASSERT_EQ(IntersectElementCircles(&p, &q, c, Circle{12, 0, 0, 10}), FitCode::kOk);
  EXPECT_NEAR(p.x, 6, 1e-12);
  EXPECT_NEAR(q.x, 6, 1e-12);
  EXPECT_NEAR(std::fabs(p.y - q.y), 16, 1e-12);
  // Touching circles: one point twice.
  ASSERT_EQ(IntersectElementCircles(&p, &q, c, Circle{20, 0, 0, 10}), FitCode::kOk);
  EXPECT_DOUBLE_EQ(p.x, 10);
  EXPECT_DOUBLE_EQ(q.x, 10);
  EXPECT_DOUBLE_EQ(p.y, q.y);
  // The touching case wrote to p, so it is set again to show that refusals leave it alone. A
  // circle inside the other and circles 30 apart with radii summing to 15 give the same code.
  p = {99, 99};
  EXPECT_EQ(IntersectElementCircles(&p, &q, c, Circle{0, 0, 0, 5}), FitCode::kCirclesApart);
  EXPECT_EQ(IntersectElementCircles(&p, &q, c, Circle{30, 0, 0, 5}), FitCode::kCirclesApart);
  EXPECT_EQ(p.x, 99);
}

}  // namespace
}  // namespace pixora
