// The direct ellipse fit against OpenCV's fitEllipseDirect on seeded noisy points, exact and
// degenerate point sets, the geometry of axis-parallel conics, the ends' order, outline
// samples and the matrix routines against OpenCV.
#include "vision/library/conic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "vision/library/tests/ellipse_oracle.h"

namespace pixora {
namespace {

struct TrueEllipse {
  double cx, cy, major, minor, angle;  // semi-axes; angle of the major axis in radians
  Point2 At(double t) const {
    const double ex = major * std::cos(t), ey = minor * std::sin(t);
    return {cx + ex * std::cos(angle) - ey * std::sin(angle),
            cy + ex * std::sin(angle) + ey * std::cos(angle)};
  }
};

double ConicAt(const Conic& c, double x, double y) {
  return c[0] * x * x + c[1] * x * y + c[2] * y * y + c[3] * x + c[4] * y + c[5];
}

using testing::ConicOf;
using testing::DirectObjective;

TEST(ConicFitTest, EqualsOpenCvDirectFitOnNoisyEllipses) {
  std::mt19937 random(127);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> across(0.0, 1024.0), down(0.0, 768.0), axis(5.0, 300.0),
      angle(0.0, M_PI), unit(0.0, 1.0);
  std::uniform_int_distribution<int> count(50, kFitPointCapacity);
  for (int trial = 0; trial < 30; ++trial) {
    double a1 = axis(random), a2 = axis(random);
    if (a1 < a2) std::swap(a1, a2);
    TrueEllipse truth{across(random), down(random), a1, a2, angle(random)};
    // A small ellipse far from the origin: the raw scatter matrix's worst case.
    const bool small = trial == 1;
    if (small) truth = {1000.0, 740.0, 6.0, 4.0, 0.4};
    const int n = trial == 0 ? kFitPointCapacity : count(random);
    std::vector<FitPoint> points;
    std::vector<cv::Point2f> cvPoints;
    for (int i = 0; i < n; ++i) {
      const Point2 p = truth.At(2 * M_PI * unit(random));
      // Both fits get the same float-exact points.
      const cv::Point2f f(float(p.x + noise(random)), float(p.y + noise(random)));
      cvPoints.push_back(f);
      points.push_back({f.x, f.y, 0.0});
    }
    Conic conic;
    ASSERT_EQ(FitConicDirect(&conic, n, points.data()), FitCode::kOk) << trial;
    EXPECT_GT(conic[0] + conic[2], 0.0);
    EllipseGeometry g;
    ASSERT_TRUE(ConicToEllipse(conic, nullptr, 0, 0.0, 0.0, &g)) << trial;
    const cv::RotatedRect oracle = cv::fitEllipseDirect(cvPoints);
    const double oracleMajor = 0.5 * std::fmax(oracle.size.width, oracle.size.height);
    const double oracleMinor = 0.5 * std::fmin(oracle.size.width, oracle.size.height);
    const double oracleAngle =
        oracle.size.width >= oracle.size.height ? oracle.angle : oracle.angle + 90.0;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " n " << n << " axes " << truth.major
                                      << ", " << truth.minor);
    EXPECT_NEAR(g.centreX, oracle.center.x, 1e-3);
    EXPECT_NEAR(g.centreY, oracle.center.y, 1e-3);
    // OpenCV's semi-axes come out larger by 0.05 % to 0.5 % (its conic's objective is the
    // larger one; numpy's generalised eigenproblem gives ours): the semi-axes agree within
    // 1 % (5 % and 0.2° for the small one, noise an eighth of its size) and ours is the
    // minimiser.
    const double axes = small ? 5e-2 : 1e-2;
    EXPECT_NEAR(g.majorHalf, oracleMajor, axes * oracleMajor);
    EXPECT_NEAR(g.minorHalf, oracleMinor, axes * oracleMinor);
    EXPECT_LE(DirectObjective(conic, points),
              DirectObjective(
                  ConicOf(oracle.center.x, oracle.center.y, oracleMajor, oracleMinor, oracleAngle),
                  points) *
                  (1.0L + 1e-9L));
    // Our angle is read from the end toward the centre with y upward: the negated direction.
    EXPECT_LT(testing::AxisAngleDifference(-g.majorAngle, oracleAngle), small ? 0.2 : 0.01);
    // The ends lie on the conic, each axis through the centre.
    for (Point2 end : {g.major1, g.major2, g.minor1, g.minor2})
      EXPECT_NEAR(ConicAt(conic, end.x, end.y), 0.0, 1e-9);
    EXPECT_NEAR(0.5 * (g.major1.x + g.major2.x), g.centreX, 1e-6);
    EXPECT_NEAR(0.5 * (g.minor1.y + g.minor2.y), g.centreY, 1e-6);
  }
}

TEST(ConicFitTest, SixPointsOfAnEllipseGiveTheConicThroughThem) {
  const TrueEllipse truth{412.0, 377.0, 40.0, 15.0, 0.6};
  std::vector<FitPoint> points;
  for (int i = 0; i < 6; ++i) {
    const Point2 p = truth.At(i * 1.05);
    points.push_back({p.x, p.y, 0.0});
  }
  Conic conic;
  FitExtremes e;
  ASSERT_EQ(FitConicDirectWithResiduals(&conic, 6, points.data(), &e), FitCode::kOk);
  EXPECT_NEAR(e.range, 0.0, 1e-9);
  EllipseGeometry g;
  ASSERT_TRUE(ConicToEllipse(conic, nullptr, 0, 0.0, 0.0, &g));
  EXPECT_NEAR(g.centreX, 412.0, 1e-6);
  EXPECT_NEAR(g.centreY, 377.0, 1e-6);
  EXPECT_NEAR(g.majorHalf, 40.0, 1e-6);
  EXPECT_NEAR(g.minorHalf, 15.0, 1e-6);
}

TEST(ConicFitTest, PointsThatDetermineNoEllipseGive109) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<FitPoint> line, five, withNan, same;
  for (int i = 0; i < 40; ++i) {
    line.push_back({3.0 + i, 2.0 * i - 7.0, 0.0});
    same.push_back({5.0, 5.0, 0.0});
    withNan.push_back({20 * std::cos(i * 0.3), 10 * std::sin(i * 0.3), 0.0});
  }
  withNan[7].y = nan;
  for (int i = 0; i < 5; ++i) five.push_back({10 * std::cos(i), 10 * std::sin(i), 0.0});
  struct Case {
    const char* name;
    const FitPoint* points;
    int n;
  };
  const Case cases[] = {{"collinear", line.data(), 40},
                        {"five points", five.data(), 5},
                        {"one position", same.data(), 40},
                        {"NaN", withNan.data(), 40},
                        {"null list", nullptr, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conic conic{1, 2, 3, 4, 5, 6};
    FitExtremes e{9, 9, 9, 9, 9};
    EXPECT_EQ(FitConicDirectWithResiduals(&conic, c.n, c.points, &e), FitCode::kNoConic);
    EXPECT_EQ(conic[0], 1);
    EXPECT_EQ(e.range, 9);
  }
}

TEST(ConicGeometryTest, AxisParallelConicsHaveFiniteEndsOnTheCoordinateAxes) {
  // (x − 3)²/100 + (y + 2)²/25 = 1, and the circle of radius 5 round (−4, 6): b = 0 exactly.
  const Conic ellipse{1.0 / 100, 0.0, 1.0 / 25, -6.0 / 100, 4.0 / 25, 9.0 / 100 + 4.0 / 25 - 1};
  EllipseGeometry g;
  ASSERT_TRUE(ConicToEllipse(ellipse, nullptr, 0, 3.5, -2.5, &g));
  EXPECT_DOUBLE_EQ(g.centreX, 3);
  EXPECT_DOUBLE_EQ(g.centreY, -2);
  EXPECT_NEAR(g.majorHalf, 10, 1e-12);
  EXPECT_NEAR(g.minorHalf, 5, 1e-12);
  // Root order (the reference is within √1.41 of the centre): the larger root first.
  EXPECT_NEAR(g.major1.x, 13, 1e-12);
  EXPECT_NEAR(g.major2.x, -7, 1e-12);
  EXPECT_DOUBLE_EQ(g.major1.y, -2);
  EXPECT_DOUBLE_EQ(g.minor1.x, 3);
  EXPECT_NEAR(g.minor1.y, 3, 1e-12);
  EXPECT_NEAR(g.minor2.y, -7, 1e-12);
  // The angle is read from end 1 toward the centre, negated.
  EXPECT_NEAR(g.majorAngle, 180, 1e-12);
  EXPECT_NEAR(g.minorAngle, 90, 1e-12);

  const Conic circle{1, 0, 1, 8, -12, 16 + 36 - 25};
  ASSERT_TRUE(ConicToEllipse(circle, nullptr, 0, 0, 0, &g));
  EXPECT_NEAR(g.majorHalf, 5, 1e-12);
  EXPECT_NEAR(g.minorHalf, 5, 1e-12);
  for (Point2 end : {g.major1, g.major2, g.minor1, g.minor2})
    EXPECT_NEAR(ConicAt(circle, end.x, end.y), 0.0, 1e-12);
  EXPECT_NEAR(std::fabs(g.major1.x - g.major2.x) + std::fabs(g.minor1.y - g.minor2.y), 20, 1e-12);

  // Not an ellipse: refused.
  EXPECT_FALSE(ConicToEllipse(Conic{1, 0, -1, 0, 0, -1}, nullptr, 0, 0, 0, &g));
}

TEST(ConicGeometryTest, EndsOrderedByReferenceOrByThePointList) {
  const Conic ellipse{1.0 / 100, 0.0, 1.0 / 25, -6.0 / 100, 4.0 / 25, 9.0 / 100 + 4.0 / 25 - 1};
  EllipseGeometry g;
  // A reference to the lower left: the far ends (right, top) become end 1.
  ASSERT_TRUE(ConicToEllipse(ellipse, nullptr, 0, -50, -40, &g));
  EXPECT_NEAR(g.major1.x, 13, 1e-12);
  EXPECT_NEAR(g.minor1.y, 3, 1e-12);
  ASSERT_TRUE(ConicToEllipse(ellipse, nullptr, 0, 60, 40, &g));
  EXPECT_NEAR(g.major1.x, -7, 1e-12);
  EXPECT_NEAR(g.minor1.y, -7, 1e-12);
  EXPECT_NEAR(g.majorAngle, 0, 1e-12);
  EXPECT_NEAR(g.minorAngle, 270, 1e-12);
  // Points clustered at the right end: with the option the list decides, the far end first.
  BlobPoint b{13, -2, 0, nullptr}, a{12, -3, 0, &b};
  ASSERT_TRUE(ConicToEllipse(ellipse, &a, kOrderByPoints, -50, -40, &g));
  EXPECT_NEAR(g.major1.x, -7, 1e-12);
}

TEST(ConicGeometryTest, OutlineSamplesLieOnTheConic) {
  const TrueEllipse truth{-120.0, 64.0, 80.0, 30.0, 2.2};
  std::vector<FitPoint> points;
  for (int i = 0; i < 200; ++i) {
    const Point2 p = truth.At(i * 0.0314);
    points.push_back({p.x, p.y, 0.0});
  }
  Conic conic;
  ASSERT_EQ(FitConicDirect(&conic, 200, points.data()), FitCode::kOk);
  std::vector<double> xs(201, 1e9), ys(201, 1e9);
  SampleConicOutline(conic, 201, xs.data(), ys.data());
  EXPECT_EQ(xs[200], 1e9);  // 2·floor(201 / 2) samples
  for (int i = 0; i < 200; ++i) {
    EXPECT_NEAR(ConicAt(conic, xs[size_t(i)], ys[size_t(i)]), 0.0, 1e-12) << i;
    // Sample j and m + j are opposite through the centre.
    if (i < 100) {
      EXPECT_NEAR(0.5 * (xs[size_t(i)] + xs[size_t(i + 100)]), -120.0, 1e-6);
      EXPECT_NEAR(0.5 * (ys[size_t(i)] + ys[size_t(i + 100)]), 64.0, 1e-6);
    }
  }
}

TEST(MatrixTest, EigenInverseAndCholeskyAgainstOpenCv) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  for (int n : {2, 3, 6}) {
    SCOPED_TRACE(n);
    cv::Mat b(n, n, CV_64F);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b.at<double>(i, j) = value(random);
    const cv::Mat symmetric = b * b.t() + cv::Mat::eye(n, n, CV_64F);
    double** a = AllocMatrix(n, n);
    double** vectors = AllocMatrix(n, n);
    double** lower = AllocMatrix(n, n);
    double** inverse = AllocMatrix(n, n);
    double** product = AllocMatrix(n, n);
    auto load = [&] {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[i][j] = symmetric.at<double>(i, j);
    };
    load();
    std::vector<double> values(static_cast<size_t>(n));
    ASSERT_TRUE(JacobiEigen(a, n, values.data(), vectors));
    cv::Mat oracleValues;
    cv::eigen(symmetric, oracleValues);  // descending
    std::vector<double> sorted = values;
    std::sort(sorted.rbegin(), sorted.rend());
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(sorted[size_t(i)], oracleValues.at<double>(i), 1e-9 * oracleValues.at<double>(0));
    // Each column an eigenvector of its value.
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i) {
        double av = 0.0;
        for (int j = 0; j < n; ++j) av += symmetric.at<double>(i, j) * vectors[j][k];
        EXPECT_NEAR(av, values[size_t(k)] * vectors[i][k], 1e-8);
      }

    load();
    ASSERT_TRUE(CholeskyLower(a, n, lower));
    MultiplyTransposedRight(lower, lower, product, n, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        EXPECT_NEAR(product[i][j], symmetric.at<double>(i, j), 1e-9);
        if (j > i) EXPECT_EQ(lower[i][j], 0.0);
      }
    ASSERT_EQ(InvertMatrix(a, inverse, n), 0);
    const cv::Mat oracleInverse = symmetric.inv(cv::DECOMP_SVD);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(inverse[i][j], oracleInverse.at<double>(i, j), 1e-9);
    MultiplyMatrices(a, inverse, product, n, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(product[i][j], i == j ? 1.0 : 0.0, 1e-9);
    MultiplyTransposedLeft(inverse, a, product, n, n, n);  // (A⁻¹)ᵀ·A = I for symmetric A
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(product[i][j], i == j ? 1.0 : 0.0, 1e-9);

    // Singular and indefinite matrices are refused.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i][j] = (i + 1) * (j + 1);
    EXPECT_EQ(InvertMatrix(a, inverse, n), -1);
    a[0][0] = -1.0;
    EXPECT_FALSE(CholeskyLower(a, n, lower));
    for (double** m : {a, vectors, lower, inverse, product}) FreeMatrix(m, n);
  }
}

}  // namespace
}  // namespace pixora
