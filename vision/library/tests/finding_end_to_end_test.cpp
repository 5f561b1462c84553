// Blobs, edges along a line and intersected shapes through the shared library: coins.png
// loaded by LoadBmpImage into a slot with offsets, against OpenCV's connected components and
// against the same calls on the linked core.
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "vision/library/shapes.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"
#include "vision/library/tests/shared_library.h"

namespace pixora {
namespace {

// Counts the 8-connected regions of at least the given area, starting at 1 because label 0 is the
// background. The statistics stay with the caller, with their positions relative to the mask and
// row 0 still the background.
int Components(const cv::Mat& mask, int minimumArea, cv::Mat* stats) {
  cv::Mat labels, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, *stats, centroids, 8, CV_32S);
  int count = 0;
  for (int i = 1; i < n; ++i) count += stats->at<int>(i, cv::CC_STAT_AREA) >= minimumArea;
  return count;
}

class FindingEndToEnd : public testing::PictureTest {};

TEST_F(FindingEndToEnd, CoinsThroughTheSharedLibrary) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  const cv::Mat coins = cv::imread(path, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(coins.empty());
  const testing::TemporaryBitmap bitmap(coins, "finding");
  ASSERT_TRUE(bitmap.Written());
  // Names ending in an underscore call the loaded library, those without it call the core linked
  // into the test. Each has its own slots, so both must be given the same picture and offsets.
  testing::SharedLibrary library;
  ASSERT_TRUE(library.Loaded()) << dlerror();
  PIXORA_BIND(library, OpenCPixora);
  PIXORA_BIND(library, CloseCPixora);
  PIXORA_BIND(library, LoadBmpImage);
  PIXORA_BIND(library, SetOffsetCenterImage);
  PIXORA_BIND(library, GetThreshold);
  PIXORA_BIND(library, LoadIstogramRegion);
  PIXORA_BIND(library, GetAllBlobs);
  PIXORA_BIND(library, LineEdgeLocator);
  PIXORA_BIND(library, GetEdgeBySize);
  PIXORA_BIND(library, GetAllIntersectedShapes);
  PIXORA_BIND(library, GetEdgeIntersectedShape);
  const int width = coins.cols, height = coins.rows;
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora_(width, height, &buffer, 0, nullptr), 1);
  ASSERT_EQ(LoadBmpImage_(bitmap.Path(), 0), 1);
  // The picture is compared before the offsets are set, so a later difference cannot come from the
  // loading.
  ASSERT_EQ(cv::norm(testing::Picture(buffer, width, height), coins, cv::NORM_INF), 0.0);
  ASSERT_EQ(SetOffsetCenterImage_(3.0, -2.0, 0), 1);
  ASSERT_TRUE(OpenPicture(path));
  ASSERT_EQ(SetOffsetCenterImage(3.0, -2.0, 0), 1);
  // Centred coordinates of a pixel with those offsets.
  auto cx = [&](int column) { return column - width / 2 - 3; };
  auto cy = [&](int row) { return height / 2 - row + 2; };

  // Blobs of the whole picture: the scan leaves two columns and rows out at the start and
  // one before the end.
  const cv::Rect scan(2, 2, width - 3, height - 3);
  const int t = GetThreshold_(cx(0), cy(0), width, height, 3, 0, 0);
  ASSERT_GT(t, 0);
  cv::Mat stats;
  const int bright = Components(coins(scan) >= t, 30, &stats);
  // Equal counts would mean little on an almost empty mask, so there must be more than ten
  // components.
  EXPECT_GT(bright, 10);
  EXPECT_EQ(GetAllBlobs_(cx(0), cy(0), width, height, 77, 1, 3, 0, 30, 0, 0, 0, 0, 0), bright);
  int mean = 0, u1 = 0, u2 = 0, u3 = 0, u4 = 0, u5 = 0, u6 = 0;
  std::vector<int> histogram(256);
  ASSERT_EQ(LoadIstogramRegion_(cx(0), cy(0), width, height, &mean, &u1, &u2, &u3, &u4, &u5, &u6,
                                histogram.data(), 0),
            1);
  // This call is matched against a mask at the region's mean level, read from the histogram just
  // before. It overwrites the statistics.
  EXPECT_EQ(GetAllBlobs_(cx(0), cy(0), width, height, 99, 5, 0, 0, 30, 0, 0, 0, 0, 0),
            Components(coins(scan) >= mean, 30, &stats));

  // Across the largest single coin (a squarish component) through its centre row.
  Components(coins(scan) >= t, 30, &stats);
  int largest = 0;
  for (int i = 1; i < stats.rows; ++i) {
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    // Wide components and those whose sides differ by more than 6 pixels are passed over, as they
    // may be coins run together.
    if (w > 100 || std::abs(w - h) > 6) continue;
    if (!largest || stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA))
      largest = i;
  }
  ASSERT_GT(largest, 0);
  // Positions are relative to the scan rectangle, so its start of 2 is added to get picture
  // columns and rows.
  const int left = stats.at<int>(largest, cv::CC_STAT_LEFT) + scan.x;
  const int right = left + stats.at<int>(largest, cv::CC_STAT_WIDTH) - 1;
  const int row = stats.at<int>(largest, cv::CC_STAT_TOP) + scan.y +
                  stats.at<int>(largest, cv::CC_STAT_HEIGHT) / 2;
  // Eight pixels on either side give the line some background before and after the coin, cut off
  // at the picture's edge.
  const int from = std::max(left - 8, 0), to = std::min(right + 8, width - 1);
  int count = 0, threshold = 0, ourCount = 0, ourThreshold = 0;
  ASSERT_EQ(LineEdgeLocator_(cx(from), cy(row), to - from, 0, 0, 1, 2, &count, &threshold, 0),
            to - from);
  ASSERT_EQ(LineEdgeLocator(cx(from), cy(row), to - from, 0, 0, 1, 2, &ourCount, &ourThreshold, 0),
            to - from);
  EXPECT_EQ(count, ourCount);
  EXPECT_EQ(threshold, ourThreshold);
  // A coin needs an edge on each side, and the loop over the edges would pass unnoticed with a
  // count of 0.
  ASSERT_GE(count, 2);
  std::vector<int> xs;
  for (int n = 1; n <= count; ++n) {
    int grey = 0, x = 0, y = 0, strength = 0, ourX = 0, ourY = 0;
    double position = 0, ours = 0;
    // Edges are numbered from 1. Position is compared exactly, because both sides run the same
    // steps on the same pixels.
    ASSERT_EQ(GetEdgeBySize_(n, &grey, &x, &y, &strength, &position, 0), 1);
    ASSERT_EQ(GetEdgeBySize(n, &grey, &ourX, &ourY, &strength, &ours, 0), 1);
    EXPECT_EQ(x, ourX);
    EXPECT_EQ(position, ours);
    EXPECT_EQ(y, cy(row));
    xs.push_back(x);
  }
  // The coin's two sides are among the edges.
  auto near = [&](int column) {
    // Two pixels of play allow for the edge lying beside the boundary that the threshold draws.
    return std::any_of(xs.begin(), xs.end(), [&](int x) { return std::abs(x - cx(column)) <= 2; });
  };
  EXPECT_TRUE(near(left)) << cx(left);
  EXPECT_TRUE(near(right)) << cx(right);

  // Dark outlines crossing a rectangle through the coins: as the core finds them.
  const cv::Rect crossing(30, 40, 300, 120);
  const int shapes = GetAllIntersectedShapes_(cx(crossing.x), cy(crossing.y), crossing.width,
                                              crossing.height, 77, 1, 3, 0, 0, 0, 0);
  // Besides comparing the count, this call fills the core's shape list, which the loop below reads
  // as the expected result.
  ASSERT_EQ(GetAllIntersectedShapes(cx(crossing.x), cy(crossing.y), crossing.width, crossing.height,
                                    77, 1, 3, 0, 0, 0, 0),
            shapes);
  ASSERT_GT(shapes, 0);
  for (int i = 1; i <= shapes; ++i) {
    const std::vector<ShapePoint>& points = CurrentShapeList()->Shape(i)->points;
    // The arrays have room for one point more than expected, so a shape with too many points is
    // noticed rather than cut to the right length.
    std::vector<int> sx(points.size() + 1), sy(points.size() + 1);
    int copied = 0;
    ASSERT_EQ(GetEdgeIntersectedShape_(i, int(sx.size()), &copied, sx.data(), sy.data()), 1);
    ASSERT_EQ(copied, static_cast<int>(points.size()));
    for (size_t k = 0; k < points.size(); ++k) {
      // The list holds picture columns and rows, while the call returns centred coordinates, so
      // the points are converted with the same offsets.
      EXPECT_EQ(sx[k], cx(points[k].x));
      EXPECT_EQ(sy[k], cy(points[k].y));
    }
  }
  EXPECT_EQ(CloseCPixora_(0), 1);
}

}  // namespace
}  // namespace pixora
