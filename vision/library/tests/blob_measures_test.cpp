// The per-blob queries on rendered shapes: circle and ellipse fits and their caching,
// extremes, point lists, the axis rectangles; blobs without contours; coins.png's blobs
// against OpenCV's fitEllipseDirect.
#include "vision/library/blob_measures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "vision/library/conic.h"
#include "vision/library/tests/blob_fixture.h"
#include "vision/library/tests/ellipse_oracle.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"
#include "vision/library/tests/render_fixture.h"

namespace pixora {
namespace {

constexpr double kUnset = -12345.0;

class BlobMeasuresTest : public testing::PictureTest {
 protected:
  // A picture of the background with shapes drawn on it, into slot 0.
  template <class... Shapes>
  void Draw(int width, int height, int background, int level, Shapes... shapes) {
    Open(width, height);
    cv::Mat picture(height, width, CV_8U, cv::Scalar(background));
    (testing::Render(picture, level, shapes), ...);
    FromMat(picture);
  }
  // Bright (kind 1) or dark (kind 2) blobs of the whole picture, minimum area 10.
  int Blobs(int kind = 1, int threshold = 128, int contourMode = 0) {
    const VisionState& state = State();
    return GetAllBlobs(X(0), Y(0), state.width, state.height, kind, threshold, 0, contourMode, 10,
                       0, 0, 0, 0, 0);
  }
  static BlobRecord& Blob(int i) { return *CurrentBlobList()->Blob(i); }

  struct Ellipse {
    std::array<double, 14> v;
    double CentreX() const { return v[0]; }
    double CentreY() const { return v[1]; }
    double MajorAngle() const { return v[2]; }
    double Major() const { return v[3]; }
    double Minor() const { return v[5]; }
  };
  static int EllipseOf(int index, int flags, Ellipse* e, double tolerance = 0.0) {
    double* v = e->v.data();
    return GetEllipseBlob(index, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7, v + 8, v + 9,
                          v + 10, v + 11, v + 12, v + 13, flags, tolerance);
  }

  struct Circles {
    std::array<double, 13> v;  // radius, x, y, coverage, outer, inner, all (r, x, y each)
  };
  static int CirclesOf(int index, double tolerance, Circles* c) {
    double* v = c->v.data();
    return GetCircleBlob(index, tolerance, v, v + 1, v + 2, v + 3, 1, v + 4, v + 5, v + 6, v + 7,
                         v + 8, v + 9, v + 10, v + 11, v + 12);
  }
};

TEST_F(BlobMeasuresTest, CirclesOfADiscAndTheirCache) {
  // Column 90.3, row 70.6, radius 20; the contour pixels lie half a pixel inside.
  Draw(200, 160, 20, 230, testing::DrawnDisc(90.3, 70.6, 20));
  State().images[0].xOffset = 1.5;
  State().images[0].yOffset = -0.7;
  ASSERT_EQ(Blobs(), 1);
  const double x = 90.3 - 100 - 1.5, y = -(70.6 - 80 - 0.7);
  Circles first;
  ASSERT_EQ(CirclesOf(1, 0.05, &first), 1);
  const auto& v = first.v;
  EXPECT_NEAR(v[0], 19.5, 0.6);
  EXPECT_NEAR(v[1], x, 0.2);
  EXPECT_NEAR(v[2], y, 0.2);
  EXPECT_GT(v[3], 90.0);
  // The plain circles: inside and outside the all-points one, round the same centre.
  EXPECT_NEAR(v[10], 19.5, 0.6);
  EXPECT_LT(v[7], v[10]);
  EXPECT_GT(v[4], v[10]);
  EXPECT_LT(v[4] - v[7], 1.5);
  for (int i : {5, 8, 11}) EXPECT_NEAR(v[i], x, 0.3) << i;
  for (int i : {6, 9, 12}) EXPECT_NEAR(v[i], y, 0.3) << i;

  // Kept: another tolerance, or one that could not be fitted (not a number), still gives
  // the first circle.
  Circles again;
  ASSERT_EQ(CirclesOf(1, 0.5, &again), 1);
  EXPECT_EQ(again.v, first.v);
  ASSERT_EQ(CirclesOf(1, std::nan(""), &again), 1);
  EXPECT_EQ(again.v, first.v);
  // On a new list such tolerances (or a radius too large for doubles) fit nothing: zeros,
  // and the next call fits.
  ASSERT_EQ(Blobs(), 1);
  for (const double tolerance : {std::nan(""), 1e300}) {
    ASSERT_EQ(CirclesOf(1, tolerance, &again), 1);
    EXPECT_EQ(again.v[0], 0.0);
    EXPECT_EQ(again.v[1], 0.0);
    EXPECT_EQ(again.v[3], 0.0);
  }
  ASSERT_EQ(CirclesOf(1, 0.05, &again), 1);
  EXPECT_EQ(again.v, first.v);

  // The expected radius as tolerance: a circle of that radius, then refitted.
  ASSERT_EQ(Blobs(), 1);
  Circles byRadius;
  ASSERT_EQ(CirclesOf(1, 19.5, &byRadius), 1);
  EXPECT_NEAR(byRadius.v[0], 19.5, 0.6);
  EXPECT_NEAR(byRadius.v[1], x, 0.3);
  EXPECT_NEAR(byRadius.v[2], y, 0.3);

  // The optional outputs may be null; radius, centre and coverage are zeroed on failure too.
  double r = 9, cx = 9, cy = 9, coverage = 9;
  EXPECT_EQ(GetCircleBlob(1, 0.05, &r, &cx, &cy, &coverage, 1, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(GetCircleBlob(2, 0.05, &r, &cx, &cy, &coverage, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(coverage, 0.0);
}

TEST_F(BlobMeasuresTest, EllipseVariantsOfARenderedEllipse) {
  // Semi-axes 40 and 22, the major axis 30° from the column axis (rows downward).
  const testing::DrawnEllipse drawn{100.4, 80.7, 40, 22, 30};
  Draw(220, 170, 20, 230, drawn);
  ASSERT_EQ(Blobs(), 1);
  const double x = 100.4 - 110, y = -(80.7 - 85);
  Ellipse all;
  ASSERT_EQ(EllipseOf(1, 1, &all), 1);
  EXPECT_NEAR(all.CentreX(), x, 0.2);
  EXPECT_NEAR(all.CentreY(), y, 0.2);
  EXPECT_NEAR(all.Major(), 39.5, 0.7);
  EXPECT_NEAR(all.Minor(), 21.5, 0.7);
  // Read from end 1 toward the centre in pixel terms: the negated direction.
  EXPECT_LT(testing::AxisAngleDifference(-all.MajorAngle(), 30.0), 0.5);

  // Flags 3: the all-points fit, then the outer one, whose values remain. It fits exactly
  // the contour points outside the all-points conic.
  Ellipse outer;
  ASSERT_EQ(EllipseOf(1, 3, &outer), 1);
  EXPECT_GT(outer.Major(), all.Major());
  EXPECT_GT(outer.Minor(), all.Minor());
  EXPECT_NEAR(outer.CentreX(), x, 0.3);
  const BlobRecord& blob = Blob(1);
  int outside = 0;
  for (const BlobPoint* p = blob.contour.first; p; p = p->next)
    outside += ConicValue(blob.ellipses[0].conic, p->x, p->y) > 0.0;
  EXPECT_EQ(blob.ellipses[2].pointCount, outside);
  Ellipse inner;
  ASSERT_EQ(EllipseOf(1, 4, &inner), 1);
  EXPECT_LT(inner.Major(), all.Major());
  EXPECT_LT(inner.Minor(), all.Minor());
  EXPECT_EQ(blob.ellipses[3].pointCount, blob.contourCount - outside);

  // Robust: the algebraic residuals of a unit conic of this size lie far below the 0.001
  // that every keeping bound adds, so nothing is dropped.
  Ellipse robust;
  ASSERT_EQ(EllipseOf(1, 8, &robust, 0.0), 1);
  EXPECT_EQ(blob.ellipses[1].pointCount, blob.contourCount);
  EXPECT_NEAR(robust.CentreX(), all.CentreX(), 1e-9);

  // Flags 256 alone: the all-points fit, each axis's end 1 the one farther on average from
  // the contour points.
  ASSERT_EQ(Blobs(), 1);
  Ellipse ordered;
  ASSERT_EQ(EllipseOf(1, 256, &ordered), 1);
  for (int i : {0, 1, 3, 5}) EXPECT_NEAR(ordered.v[size_t(i)], all.v[size_t(i)], 1e-9) << i;
  std::vector<int> xs(1000), ys(1000);
  int n = 0;
  ASSERT_EQ(GetEdgeBlob(1, 1000, &n, xs.data(), ys.data()), 1);
  ASSERT_EQ(n, Blob(1).contourCount);
  auto meanSquared = [&](double ex, double ey) {
    double sum = 0;
    for (int i = 0; i < n; ++i)
      sum += std::pow(xs[size_t(i)] - ex, 2) + std::pow(ys[size_t(i)] - ey, 2);
    return sum / n;
  };
  EXPECT_GE(meanSquared(ordered.v[6], ordered.v[7]), meanSquared(ordered.v[8], ordered.v[9]));
  EXPECT_GE(meanSquared(ordered.v[10], ordered.v[11]), meanSquared(ordered.v[12], ordered.v[13]));
}

TEST_F(BlobMeasuresTest, RobustEllipseDropsOutliersNearThePicturesCorner) {
  // Near pixel (0, 0) the unit conic's residuals reach past 0.001; a spur on the outline
  // gives the outliers. The refits end once the range is below the tolerance.
  Draw(80, 60, 20, 230, testing::DrawnEllipse{24.3, 20.6, 15, 9, 10});
  cv::Mat picture = AsMat();
  picture(cv::Rect(38, 19, 6, 2)).setTo(230);
  FromMat(picture);
  ASSERT_EQ(Blobs(), 1);
  Ellipse all, robust;
  ASSERT_EQ(EllipseOf(1, 1, &all), 1);
  ASSERT_EQ(EllipseOf(1, 8, &robust, 0.01), 1);
  const BlobRecord& blob = Blob(1);
  EXPECT_LT(blob.ellipses[1].pointCount, blob.contourCount);
  EXPECT_GE(blob.ellipses[1].pointCount, 7);
  // Without the spur the centre and the major axis come back to the drawn ones.
  EXPECT_NEAR(robust.CentreX(), 24.3 - 40, 0.3);
  EXPECT_NEAR(robust.CentreY(), 30 - 20.6, 0.3);
  EXPECT_LT(std::fabs(robust.CentreX() - (24.3 - 40)), std::fabs(all.CentreX() - (24.3 - 40)));
  EXPECT_NEAR(robust.Major(), 14.5, 1.0);
}

TEST_F(BlobMeasuresTest, NoisyDiscsGivePositiveOutsideConics) {
  std::mt19937 random(127);
  std::uniform_real_distribution<double> column(40, 280), row(40, 200), radius(12, 35);
  std::normal_distribution<double> noise(0.0, 12.0);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Open(320, 240);
    cv::Mat picture(240, 320, CV_8U, cv::Scalar(40));
    testing::Render(picture, 210, testing::DrawnDisc(column(random), row(random), radius(random)));
    for (int r = 0; r < 240; ++r)
      for (int c = 0; c < 320; ++c)
        picture.at<uint8_t>(r, c) =
            cv::saturate_cast<uint8_t>(picture.at<uint8_t>(r, c) + noise(random));
    FromMat(picture);
    ASSERT_EQ(Blobs(), 1);
    Ellipse outer;
    ASSERT_EQ(EllipseOf(1, 2, &outer), 1);
    const BlobRecord& blob = Blob(1);
    ASSERT_TRUE(blob.ellipses[0].done);
    const Conic& all = blob.ellipses[0].conic;
    EXPECT_GT(all[0] + all[2], 0.0);
    // Every contour point the outer fit used lies outside: a conic whose sign were
    // arbitrary would fit the inner points as often.
    int outside = 0;
    for (const BlobPoint* p = blob.contour.first; p; p = p->next)
      outside += ConicValue(all, p->x, p->y) > 0.0;
    EXPECT_EQ(blob.ellipses[2].pointCount, outside);
    EXPECT_GT(outer.Major(), blob.ellipses[0].semiMajor);
  }
}

TEST_F(BlobMeasuresTest, ExtremesAndTheirProjections) {
  Draw(200, 160, 20, 230, testing::DrawnDisc(90.3, 70.6, 20));
  ASSERT_EQ(Blobs(), 1);
  std::array<double, 16> v;
  v.fill(kUnset);
  double* o = v.data();
  ASSERT_EQ(GetDimensionBlob(1, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 8, o + 9,
                             o + 10, o + 11, o + 12, o + 13, o + 14, o + 15),
            1);
  const BlobRecord& blob = Blob(1);
  const double cx = blob.centroidX - 100, cy = 80 - blob.centroidY;
  // The edges of the drawn disc: top row 50.6, bottom 90.6, right column 110.3, left 70.3.
  // The sub-pixel search places an edge between its strongest sample and the one before it
  // on the scan, up to a pixel inside.
  EXPECT_NEAR(v[1], 80 - 50.6, 1.2);
  EXPECT_NEAR(v[3], 80 - 90.6, 1.2);
  EXPECT_NEAR(v[4], 110.3 - 100, 1.2);
  EXPECT_NEAR(v[6], 70.3 - 100, 1.2);
  EXPECT_LT(v[1], 80 - 50.6);
  EXPECT_GT(v[6], 70.3 - 100);
  // The projections on the centroid's column keep the refined rows; those on its row the
  // whole-pixel columns of the extreme points.
  EXPECT_EQ(v[8], cx);
  EXPECT_EQ(v[9], v[1]);
  EXPECT_EQ(v[10], cx);
  EXPECT_EQ(v[11], v[3]);
  EXPECT_EQ(v[12], blob.maxX - 100);
  EXPECT_EQ(v[13], cy);
  EXPECT_EQ(v[14], blob.minX - 100);
  EXPECT_EQ(v[15], cy);
  EXPECT_TRUE(blob.extremesDone);
}

TEST_F(BlobMeasuresTest, PixelAndContourLists) {
  Open(80, 80);
  cv::Mat picture(80, 80, CV_8U, cv::Scalar(0));
  cv::circle(picture, {40, 38}, 17, cv::Scalar(220), cv::FILLED);
  FromMat(picture);
  State().images[0].xOffset = 2.6;  // integer positions take it rounded: 3
  const cv::Mat mask = picture >= 128;
  auto centred = [](const testing::PixelSet& pixels) {
    testing::PixelSet out;
    for (auto [c, r] : pixels) out.emplace(c - 40 - 3, 40 - r);
    return out;
  };
  auto listed = [](int (*query)(int, int, int*, int*, int*), int n) {
    std::vector<int> xs(size_t(std::max(n, 1))), ys(xs.size());
    int count = -1;
    EXPECT_EQ(query(1, n, &count, xs.data(), ys.data()), 1);
    testing::PixelSet out;
    for (int i = 0; i < count; ++i) out.emplace(xs[size_t(i)], ys[size_t(i)]);
    EXPECT_EQ(out.size(), size_t(count));
    return out;
  };
  // Pixel mode: the whole disc and its edge.
  ASSERT_EQ(Blobs(), 1);
  EXPECT_EQ(listed(GetAllPixelsBlob, 5000), centred(testing::SetOf(mask)));
  EXPECT_EQ(listed(GetEdgeBlob, 5000), centred(testing::SetOf(mask & ~testing::Eroded(mask))));
  EXPECT_EQ(listed(GetAllPixelsBlob, 7).size(), 7u);
  int count = -1, xy = 0;
  EXPECT_EQ(GetAllPixelsBlob(1, 0, &count, &xy, &xy), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(GetAllPixelsBlob(1, 5, &count, nullptr, nullptr), 0);
  // Contour mode: the pixel list is the interior fill, exactly the pixels the area counted.
  ASSERT_EQ(Blobs(1, 128, 1), 1);
  ASSERT_TRUE(Blob(1).pixels.Empty());
  const testing::PixelSet interior = listed(GetAllPixelsBlob, 5000);
  EXPECT_EQ(interior, centred(testing::SetOf(testing::Eroded(mask))));
  EXPECT_EQ(interior.size(), Blob(1).area);
  EXPECT_EQ(listed(GetAllPixelsBlob, 5000), interior);  // filled once
  EXPECT_EQ(listed(GetEdgeBlob, 5000), centred(testing::SetOf(mask & ~testing::Eroded(mask))));
}

TEST_F(BlobMeasuresTest, QueriesOfBlobsWithoutContoursOrList) {
  // 129 blobs: the labelling stops, and the 128 kept have no contours.
  Open(64, 64);
  cv::Mat picture(64, 64, CV_8U, cv::Scalar(0));
  for (int i = 0; i < 129; ++i)
    picture(cv::Rect(3 + (i % 12) * 5, 3 + (i / 12) * 5, 2, 2)).setTo(200);
  FromMat(picture);
  ASSERT_EQ(GetAllBlobs(X(0), Y(0), 64, 64, 1, 128, 0, 0, 1, 0, 0, 0, 0, 0), 128);
  ASSERT_EQ(Blob(1).contourCount, 0);
  Ellipse e;
  e.v.fill(kUnset);
  EXPECT_EQ(EllipseOf(1, 15, &e), 1);
  for (double v : e.v) EXPECT_EQ(v, 0.0);
  Circles c;
  c.v.fill(kUnset);
  EXPECT_EQ(CirclesOf(1, 0.05, &c), 1);
  for (double v : c.v) EXPECT_EQ(v, 0.0);
  double d[16];
  EXPECT_EQ(GetDimensionBlob(1, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d), 0);
  int count = -1, xy[4];
  EXPECT_EQ(GetEdgeBlob(1, 4, &count, xy, xy), 1);
  EXPECT_EQ(count, 0);

  // Without a list, or past the count, every query gives 0.
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "index 129");
    const int index = removed ? 1 : 129;
    if (removed) {
      ASSERT_EQ(RemoveAllBlobs(), 1);
    }
    count = -1;
    EXPECT_EQ(EllipseOf(index, 1, &e), 0);
    EXPECT_EQ(CirclesOf(index, 0.05, &c), 0);
    EXPECT_EQ(GetDimensionBlob(index, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d), 0);
    EXPECT_EQ(GetAllPixelsBlob(index, 4, &count, xy, xy), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetEdgeBlob(index, 4, &count, xy, xy), 0);
    EXPECT_EQ(GetXAxesRectBlob(index, 0.05, d, d, d, d, d, d, d, d, d, d, d, d, d), 0);
    EXPECT_EQ(GetYAxesRectBlob(index, 0.05, d, d, d, d, d, d, d, d, d, d, d, d, d), 0);
  }
}

TEST_F(BlobMeasuresTest, ListFromSlotThreeKeepsSlotThreesOffsets) {
  uint8_t* buffers[4] = {};
  for (int slot = 0; slot < 4; ++slot)
    ASSERT_EQ(OpenCPixora(200, 160, &buffers[slot], slot, nullptr), 1);
  cv::Mat picture(160, 200, CV_8U, cv::Scalar(20));
  testing::Render(picture, 230, testing::DrawnDisc(90.3, 70.6, 20));
  for (int r = 0; r < 160; ++r) std::copy_n(picture.ptr(r), 200, buffers[3] + (159 - r) * 200);
  ASSERT_EQ(SetOffsetCenterImage(4.25, -1.5, 3), 1);
  ASSERT_EQ(SetOffsetCenterImage(-30, 30, 0), 1);
  ASSERT_EQ(GetAllBlobs(-100, 80, 200, 160, 1, 128, 0, 0, 10, 0, 0, 0, 0, 3), 1);
  GetPixelValue(0, 0, 0);
  ASSERT_EQ(State().currentImage, buffers[0]);  // slot 0 is current now
  Circles c;
  ASSERT_EQ(CirclesOf(1, 0.05, &c), 1);
  EXPECT_NEAR(c.v[1], 90.3 - 100 - 4.25, 0.2);
  EXPECT_NEAR(c.v[2], -(70.6 - 80 - 1.5), 0.2);
  double d[16];
  ASSERT_EQ(GetDimensionBlob(1, d, d + 1, d + 2, d + 3, d + 4, d + 5, d + 6, d + 7, d + 8, d + 9,
                             d + 10, d + 11, d + 12, d + 13, d + 14, d + 15),
            1);
  // The right edge found in slot 3's picture, converted with its offsets.
  EXPECT_NEAR(d[4], 110.3 - 100 - 4.25, 1.2);
}

// ---- Axis rectangles ----

class AxisRectangleTest : public BlobMeasuresTest {
 protected:
  static int XRectangle(int index, std::array<double, 13>* v) {
    double* o = v->data();
    return GetXAxesRectBlob(index, 0.05, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 8,
                            o + 9, o + 10, o + 11, o + 12);
  }
  static int YRectangle(int index, std::array<double, 13>* v) {
    double* o = v->data();
    return GetYAxesRectBlob(index, 0.05, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 8,
                            o + 9, o + 10, o + 11, o + 12);
  }
  static std::array<double, 13> Unset() {
    std::array<double, 13> v;
    v.fill(kUnset);
    return v;
  }
};

TEST_F(AxisRectangleTest, ABlurredRectangleThresholdedInsideItsEdges) {
  // A dark 100 x 80 rectangle, edges at columns 100.3 and 200.3 and rows 80.6 and 160.6,
  // blurred (σ 3) and thresholded where the blur has come 2 pixels inside the edges.
  Open(300, 240);
  cv::Mat picture(240, 300, CV_8U, cv::Scalar(220));
  testing::Render(picture, 30, testing::DrawnRectangle{100.3, 80.6, 200.3, 160.6});
  cv::GaussianBlur(picture.clone(), picture, cv::Size(0, 0), 3.0);
  FromMat(picture);
  const double phi = 0.5 * std::erfc(-2.0 / 3.0 / std::sqrt(2.0));
  ASSERT_EQ(Blobs(2, int(220 - 190 * phi)), 1);
  const BlobRecord& blob = Blob(1);
  const double cx = blob.centroidX - 150, cy = 120 - blob.centroidY;
  std::array<double, 13> x = Unset(), y = Unset();
  ASSERT_EQ(XRectangle(1, &x), 1);
  EXPECT_NEAR(x[12], 80.0, 1.5);
  // Corners bottom-left, bottom-right, top-left, top-right; mid-points right, left.
  EXPECT_NEAR(x[1], 120 - 160.6, 1.5);
  EXPECT_NEAR(x[5], 120 - 80.6, 1.5);
  EXPECT_EQ(x[1], x[3]);
  EXPECT_EQ(x[5], x[7]);
  EXPECT_EQ(x[0], x[4]);
  EXPECT_EQ(x[2], x[6]);
  EXPECT_EQ(x[8], x[2]);
  EXPECT_EQ(x[9], cy);
  EXPECT_EQ(x[10], x[0]);
  EXPECT_EQ(x[11], cy);
  EXPECT_NEAR(x[12], x[5] - x[1], 1e-9);
  ASSERT_EQ(YRectangle(1, &y), 1);
  EXPECT_NEAR(y[12], 100.0, 1.5);
  // Corners top-right, bottom-right, top-left, bottom-left; mid-points bottom, top.
  EXPECT_NEAR(y[0], 200.3 - 150, 1.5);
  EXPECT_NEAR(y[4], 100.3 - 150, 1.5);
  EXPECT_EQ(y[0], y[2]);
  EXPECT_EQ(y[4], y[6]);
  EXPECT_EQ(y[8], cx);
  EXPECT_EQ(y[10], cx);
  EXPECT_EQ(y[9], y[3]);
  EXPECT_EQ(y[11], y[1]);
  EXPECT_TRUE(blob.xRectangleDone);
  EXPECT_TRUE(blob.yRectangleDone);
  EXPECT_EQ(blob.xRectangle[12], x[12]);
}

TEST_F(AxisRectangleTest, WithoutAGreyEdgeTheFittedLinesStay) {
  // Contrast 3 gives edge strengths of 6 at most, contrast 4 gives 8: above 7.
  for (const int contrast : {3, 4}) {
    SCOPED_TRACE(contrast);
    Draw(200, 160, 100, 100 + contrast, testing::DrawnRectangle{49.5, 39.5, 149.5, 99.5});
    ASSERT_EQ(Blobs(1, 102), 1);
    std::array<double, 13> x = Unset();
    ASSERT_EQ(XRectangle(1, &x), 1);
    // Contour rows 40 and 99.
    if (contrast == 3)
      EXPECT_EQ(x[12], 59.0);
    else
      EXPECT_NE(x[12], 59.0);
  }
}

TEST(ExtremeContourPointTest, EqualColumnsTakeTheRowInTurn) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> contour;  // (column, row) in list order
    Point2 largest;                            // by column
  };
  const Case cases[] = {
      {"two on the extreme column, neither first: the second",
       {{10, 5}, {20, 7}, {20, 9}},
       {20, 9}},
      {"a third takes nothing", {{10, 5}, {20, 7}, {20, 9}, {20, 11}}, {20, 9}},
      {"a fourth takes its row again", {{10, 5}, {20, 7}, {20, 9}, {20, 11}, {20, 13}}, {20, 13}},
      {"the first on it and one more: the first", {{20, 3}, {10, 5}, {20, 8}}, {20, 3}},
      {"a larger column starts again", {{20, 3}, {20, 8}, {21, 4}}, {21, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobList list;
    BlobRecord blob;
    for (auto [x, y] : c.contour) blob.contour.Append(list.arena.New(x, y));
    const Point2 p = ExtremeContourPoint(blob, true, true);
    EXPECT_EQ(p.x, c.largest.x);
    EXPECT_EQ(p.y, c.largest.y);
    // By row the same rule runs on the columns: the transposed contour gives the same.
    BlobRecord transposed;
    for (auto [x, y] : c.contour) transposed.contour.Append(list.arena.New(y, x));
    const Point2 q = ExtremeContourPoint(transposed, false, true);
    EXPECT_EQ(q.x, c.largest.y);
    EXPECT_EQ(q.y, c.largest.x);
  }
}

TEST_F(AxisRectangleTest, TheYRectangleAreaHoldsTheLastMeasurement) {
  Draw(200, 160, 20, 230, testing::DrawnEllipse{100, 80, 40, 25, 0});
  ASSERT_EQ(Blobs(), 1);
  std::array<double, 28> xy;
  xy.fill(kUnset);
  double* o = xy.data();
  ASSERT_EQ(
      GetXYAxesRectBlob(1, 0.05, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 8, o + 9,
                        o + 10, o + 11, o + 12, o + 13, o + 14, o + 15, o + 16, o + 17, o + 18,
                        o + 19, o + 20, o + 21, o + 22, o + 23, o + 24, o + 25, o + 26, o + 27),
      1);
  for (size_t i = 8; i < 28; ++i) EXPECT_EQ(xy[i], kUnset) << i;
  const BlobRecord& blob = Blob(1);
  ASSERT_TRUE(blob.yRectangleDone);
  EXPECT_EQ(blob.yRectangle[0] - 100, xy[0]);
  EXPECT_EQ(80 - blob.yRectangle[3], xy[3]);
  const double width = blob.yRectangle[12];
  EXPECT_NEAR(width, 80, 3.0);
  // A wider ellipse drawn over it: the next measurement reads the new edges and wins.
  cv::Mat picture = AsMat();
  testing::Render(picture, 230, testing::DrawnEllipse{100, 80, 44, 25, 0});
  FromMat(picture);
  std::array<double, 13> y = Unset();
  ASSERT_EQ(YRectangle(1, &y), 1);
  EXPECT_GT(blob.yRectangle[12], width + 4);
  EXPECT_EQ(blob.yRectangle[12], y[12]);
}

TEST_F(AxisRectangleTest, HalvesTooSmallOrTooLargeLeaveEverything) {
  struct Case {
    const char* name;
    int width, height;
    cv::Rect bar;
  };
  const Case cases[] = {{"one row: no half", 200, 40, {50, 20, 100, 1}},
                        {"2600 columns: a full half", 2700, 20, {50, 5, 2600, 6}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.width, c.height);
    cv::Mat picture(c.height, c.width, CV_8U, cv::Scalar(0));
    picture(c.bar).setTo(200);
    FromMat(picture);
    ASSERT_EQ(Blobs(), 1);
    std::array<double, 13> v = Unset();
    EXPECT_EQ(XRectangle(1, &v), 1);
    for (double value : v) EXPECT_EQ(value, kUnset);
    EXPECT_FALSE(Blob(1).xRectangleDone);
    testing::CloseAll();
  }
}

// ---- coins.png against OpenCV ----

TEST_F(BlobMeasuresTest, CoinEllipsesEqualOpenCvsDirectFit) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  ASSERT_TRUE(OpenPicture(path));
  const VisionState& state = State();
  const int blobs =
      GetAllBlobs(X(0), Y(0), state.width, state.height, 77, 1, 3, 0, 30, 0, 0, 0, 0, 0);
  ASSERT_GT(blobs, 10);
  int equal = 0;
  for (int i = 1; i <= blobs; ++i) {
    SCOPED_TRACE(i);
    const BlobRecord& blob = Blob(i);
    std::vector<cv::Point2f> points;
    std::vector<FitPoint> fitted;
    for (const BlobPoint* p = blob.contour.first; p && points.size() < 2560; p = p->next) {
      points.emplace_back(float(p->x), float(p->y));
      fitted.push_back({double(p->x), double(p->y), 0.0});
    }
    if (points.size() < 7) continue;
    Ellipse e;
    ASSERT_EQ(EllipseOf(i, 1, &e), 1);
    const BlobEllipseFit& fit = blob.ellipses[0];
    ASSERT_TRUE(fit.done);
    const testing::OracleEllipse oracle = testing::FromRotatedRect(cv::fitEllipseDirect(points));
    // Ours is the direct fit's minimiser.
    EXPECT_LE(testing::DirectObjective(fit.conic, fitted),
              testing::DirectObjective(testing::ConicOf(oracle.cx, oracle.cy, oracle.major,
                                                        oracle.minor, oracle.degrees),
                                       fitted) *
                  (1.0L + 1e-9L));
    // Where holes' outlines among the contour points lie far from one ellipse, OpenCV's
    // result is not the minimiser (its objective is larger by a fifth and more) and differs;
    // where it is, the two are the same ellipse.
    const long double ours = testing::DirectObjective(fit.conic, fitted);
    const long double theirs = testing::DirectObjective(
        testing::ConicOf(oracle.cx, oracle.cy, oracle.major, oracle.minor, oracle.degrees), fitted);
    if (theirs > ours * (1.0L + 1e-6L)) continue;
    EXPECT_NEAR(e.CentreX(), oracle.cx - state.halfWidth, 1e-3);
    EXPECT_NEAR(e.CentreY(), state.halfHeight - oracle.cy, 1e-3);
    // Semi-axes within 1 %: OpenCV's come out slightly larger than the minimiser's.
    EXPECT_NEAR(e.Major(), oracle.major, 1e-2 * oracle.major);
    EXPECT_NEAR(e.Minor(), oracle.minor, 1e-2 * oracle.minor);
    if (oracle.major > 1.02 * oracle.minor) {
      EXPECT_LT(testing::AxisAngleDifference(-e.MajorAngle(), oracle.degrees), 0.01);
    }
    ++equal;
  }
  EXPECT_GT(equal, 15);
}

}  // namespace
}  // namespace pixora
