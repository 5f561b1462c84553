// Intersected shapes: bars, a serpentine and a ring on drawn pictures, coins against the
// boundary pixels of its thresholded picture.
#include "vision/library/shapes.h"

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "vision/library/tests/blob_fixture.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

class ShapesTest : public testing::PictureTest {
 protected:
  void Picture(int width, int height, void (*draw)(cv::Mat&)) {
    Open(width, height);
    cv::Mat picture(height, width, CV_8U, cv::Scalar(200));
    draw(picture);
    FromMat(picture);
  }
  // Kind 1 (a fixed threshold of 100) on a rectangle from its top-left pixel.
  int Rectangle(int left, int top, int width, int height, int slot = 0) {
    return GetAllIntersectedShapes(X(left), Y(top), width, height, 1, 100, 0, 0, 0, 0, slot);
  }
  static const IntersectedShape& Shape(int i) { return *CurrentShapeList()->Shape(i); }
};

TEST_F(ShapesTest, AUniformRegionHasNone) {
  Picture(100, 60, [](cv::Mat&) {});
  EXPECT_EQ(Rectangle(10, 10, 60, 40), 0);
  ASSERT_NE(CurrentShapeList(), nullptr);
  EXPECT_EQ(CurrentShapeList()->Count(), 0);
}

TEST_F(ShapesTest, ABarGivesItsTwoOutlinesOnceEachFromRightToLeft) {
  Picture(100, 60, [](cv::Mat& m) { m(cv::Rect(0, 25, 100, 5)) = 0; });
  ASSERT_EQ(Rectangle(10, 10, 60, 40), 2);
  for (int i : {1, 2}) {
    const IntersectedShape& shape = Shape(i);
    EXPECT_EQ(shape.points.front().x, 70) << i;  // the right column x1 = 10 + 60
    EXPECT_EQ(shape.points.back().x, 10) << i;
  }
  EXPECT_EQ(Shape(1).points.size(), 62U);  // the white start above the bar, then row 25
  EXPECT_EQ(Shape(1).points[1], (ShapePoint{70, 25}));
  EXPECT_EQ(Shape(2).points.size(), 61U);  // row 29, starting on the dark pixel
  EXPECT_EQ(Shape(2).points.front(), (ShapePoint{70, 29}));

  double points = 0, tx = 0, ty = 0, bx = 0, by = 0, rx = 0, ry = 0, lx = 0, ly = 0;
  ASSERT_EQ(GetDimensionIntersectedShape(1, &points, &tx, &ty, &bx, &by, &rx, &ry, &lx, &ly), 1);
  EXPECT_EQ(points, 62.0);
  EXPECT_NEAR(rx, X(70), 1.0);
  EXPECT_NEAR(lx, X(10), 1.0);
  EXPECT_GT(ty, by);  // top is the larger centred y
  std::vector<int> xs(100, 9999), ys(100, 9999);
  int count = 0;
  ASSERT_EQ(GetEdgeIntersectedShape(2, 100, &count, xs.data(), ys.data()), 1);
  EXPECT_EQ(count, 61);
  EXPECT_EQ(xs[0], X(70));
  EXPECT_EQ(ys[0], Y(29));
  EXPECT_EQ(xs[61], 9999);
  ASSERT_EQ(GetEdgeIntersectedShape(2, 0, &count, xs.data(), ys.data()), 1);
  EXPECT_EQ(count, 0);
  for (int bad : {0, -1, 3}) {
    EXPECT_EQ(GetEdgeIntersectedShape(bad, 10, &count, xs.data(), ys.data()), 0);
    EXPECT_EQ(GetDimensionIntersectedShape(bad, &points, &tx, &ty, &bx, &by, &rx, &ry, &lx, &ly),
              0);
  }
  // A bad slot keeps the list; removing it leaves nothing to query.
  EXPECT_EQ(Rectangle(10, 10, 60, 40, 16), 0);
  EXPECT_EQ(GetEdgeIntersectedShape(1, 10, &count, xs.data(), ys.data()), 1);
  EXPECT_EQ(RemoveAllIntersectedShapes(), 1);
  EXPECT_EQ(GetEdgeIntersectedShape(1, 10, &count, xs.data(), ys.data()), 0);
}

TEST_F(ShapesTest, ShortOutlinesAreDroppedAndEqualOnesKeepTheirOrder) {
  Picture(100, 80, [](cv::Mat& m) {
    m(cv::Rect(0, 20, 100, 4)) = 0;
    m(cv::Rect(0, 50, 100, 4)) = 0;
  });
  EXPECT_EQ(Rectangle(10, 10, 20, 60), 0);  // 21 columns: outlines of 22 points or fewer
  ASSERT_EQ(Rectangle(10, 10, 60, 60), 4);
  // Found from the top of the right column down: bar 1 top, bar 1 bottom, bar 2 top, ...
  EXPECT_EQ(Shape(1).points.size(), Shape(2).points.size());
  EXPECT_LT(Shape(1).points[1].y, Shape(2).points[1].y);
  EXPECT_EQ(Shape(3).points.size(), Shape(4).points.size());
  EXPECT_LT(Shape(3).points[0].y, Shape(4).points[0].y);
}

TEST_F(ShapesTest, ALongOutlineStopsAt2561Points) {
  Picture(300, 200, [](cv::Mat& m) {
    for (int k = 0; k < 10; ++k) {
      m(cv::Rect(30, 20 + 15 * k, k == 0 ? 270 : 220, 3)) = 0;
      if (k < 9) m(cv::Rect(k % 2 == 0 ? 30 : 247, 20 + 15 * k, 3, 18)) = 0;
    }
  });
  ASSERT_GE(Rectangle(10, 10, 260, 170), 1);
  EXPECT_EQ(Shape(1).points.size(), static_cast<size_t>(kMaxTraceSteps + 1));
}

TEST_F(ShapesTest, CirclesStopAtTheirHoleAndKeepInsideThePicture) {
  Picture(160, 130, [](cv::Mat& m) { m(cv::Rect(0, 63, 160, 5)) = 0; });
  const int cx = 80, cy = 65, radius = 60, hole = 15;
  ASSERT_GE(GetAllIntersectedShapes(X(cx), Y(cy), radius, -hole, 1, 100, 0, 0, 0, 0, 0), 1);
  const IntersectedShapeList& list = *CurrentShapeList();
  EXPECT_TRUE(list.ring);
  for (int i = 1; i <= list.Count(); ++i) {
    const ShapePoint end = Shape(i).points.back();
    const double d = std::hypot(end.x - cx, end.y - cy);
    EXPECT_NEAR(d, hole, 2.0) << i;  // the next straight step would enter the hole
    for (const ShapePoint& p : Shape(i).points)
      EXPECT_GE(std::hypot(p.x - cx, p.y - cy), hole - 1.0);
  }
  // Past the right and bottom edges: shrunk onto the last column or row.
  ASSERT_GE(GetAllIntersectedShapes(X(130), Y(60), 50, 0, 1, 100, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(CurrentShapeList()->scanBox[2], 159);
  EXPECT_EQ(CurrentShapeList()->radius, 29);
  // The bar leaves through the picture's right edge: every point stays on the picture.
  for (int i = 1; i <= CurrentShapeList()->Count(); ++i) {
    for (const ShapePoint& p : Shape(i).points) {
      EXPECT_TRUE(p.x >= 0 && p.x < 160 && p.y >= 0 && p.y < 130) << p.x << "," << p.y;
    }
  }
  GetAllIntersectedShapes(X(70), Y(100), 50, 0, 1, 100, 0, 0, 0, 0, 0);
  EXPECT_EQ(CurrentShapeList()->scanBox[3], 129);
  // A huge circle near the top-left corner stays inside the picture too.
  GetAllIntersectedShapes(X(2), Y(2), 500, 0, 1, 100, 0, 0, 0, 0, 0);
  const auto& box = CurrentShapeList()->scanBox;
  EXPECT_GE(box[0], 0);
  EXPECT_GE(box[1], 0);
  EXPECT_LE(box[2], 159);
  EXPECT_LE(box[3], 129);
}

TEST_F(ShapesTest, CoinsOutlinesFollowTheBoundaryPixels) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  ASSERT_TRUE(OpenPicture(path));
  const cv::Mat coins = AsMat();
  const cv::Rect region(30, 40, 300, 120);
  const int count = GetAllIntersectedShapes(X(region.x), Y(region.y), region.width, region.height,
                                            77, 1, 3, 0, 0, 0, 0);
  ASSERT_GT(count, 0);
  const cv::Mat dark = coins < CurrentShapeList()->threshold;
  const cv::Mat boundary = dark & ~testing::Eroded(dark);
  for (int i = 1; i <= count; ++i) {
    const std::vector<ShapePoint>& points = Shape(i).points;
    ASSERT_GE(points.size(), kMinShapePoints);
    if (i > 1) {
      EXPECT_LE(points.size(), Shape(i - 1).points.size());
    }
    for (size_t k = 1; k < points.size(); ++k) {
      EXPECT_TRUE(boundary.at<uint8_t>(points[k].y, points[k].x)) << i << ":" << k;
      EXPECT_LE(std::abs(points[k].x - points[k - 1].x), 1);
      EXPECT_LE(std::abs(points[k].y - points[k - 1].y), 1);
    }
  }
}

TEST_F(ShapesTest, ClosedAndBadCalls) {
  EXPECT_EQ(GetAllIntersectedShapes(0, 0, 10, 10, 1, 100, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(RemoveAllIntersectedShapes(), 0);
  int count = 0;
  EXPECT_EQ(GetEdgeIntersectedShape(1, 1, &count, nullptr, nullptr), 0);
  Picture(100, 60, [](cv::Mat& m) { m(cv::Rect(0, 25, 100, 5)) = 0; });
  for (auto [x, y, a, b] : {std::array{100000, 100000, 10, 10}, std::array{0, 0, -40, 30},
                            std::array{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN}})
    EXPECT_GE(GetAllIntersectedShapes(x, y, a, b, 1, 100, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(Rectangle(10, 10, 60, 40), 2);
  EXPECT_EQ(GetEdgeIntersectedShape(1, 5, &count, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace pixora
