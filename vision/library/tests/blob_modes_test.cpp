// GetAllBlobs' two other modes: contour chains with filled interiors, and hole filling with
// thinning (a negative area).
#include <opencv2/imgproc.hpp>
#include <set>
#include <vector>

#include "vision/library/blob_steps.h"
#include "vision/library/blobs.h"
#include "vision/library/tests/blob_fixture.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

using testing::Eroded;
using testing::ListOf;
using testing::PixelSet;
using testing::SetOf;

// Drives GetAllBlobs with contour set to 1, or with a negative area, on drawn pictures. The
// expected values come from OpenCV masks or from hand-counted pixels, so the drawing must stay at
// least two pixels inside the picture where a test does not mean the scan border to cut it.
class BlobModesTest : public testing::PictureTest {
 protected:
  // The helper takes area before contour, while GetAllBlobs takes contour first. A negative area
  // selects thinning.
  int Whole(int area, int contour, int kind = 1, int threshold = 128) {
    const VisionState& state = State();
    return GetAllBlobs(X(0), Y(0), state.width, state.height, kind, threshold, 0, contour, area, 0,
                       0, 0, 0, 0);
  }
  static const BlobRecord& Blob(int i) { return *CurrentBlobList()->Blob(i); }
  void Draw(const cv::Mat& picture) { FromMat(picture); }
};

TEST_F(BlobModesTest, ADiscsContourAndInterior) {
  Open(80, 80);
  cv::Mat picture(80, 80, CV_8U, cv::Scalar(0));
  cv::circle(picture, {40, 38}, 17, cv::Scalar(220), cv::FILLED);
  Draw(picture);
  ASSERT_EQ(Whole(1, 1), 1);
  const BlobRecord& blob = Blob(1);
  const cv::Mat mask = picture >= 128;
  // The expected contour is the set of mask pixels that erosion removes.
  const PixelSet edge = SetOf(mask & ~Eroded(mask));
  EXPECT_EQ(SetOf(blob.contour), edge);
  EXPECT_EQ(blob.contourCount, static_cast<int>(edge.size()));
  // In contour mode the area counts the interior only, so the edge pixels are subtracted from the
  // mask's count.
  EXPECT_EQ(blob.area, static_cast<uint32_t>(cv::countNonZero(mask)) - edge.size());
  EXPECT_EQ(blob.minY, 38 - 17);
  EXPECT_EQ(blob.maxY, 38 + 17);
  EXPECT_TRUE(blob.pixels.Empty());
  // The interior fill gives exactly the pixels the area counted.
  std::vector<const BlobPoint*> sorted;
  // A set ignores repeats, so the comparison below proves which pixels are filled, not that each
  // is visited once.
  PixelSet filled;
  FillInterior(
      blob, sorted, [](int, int) { return true; },
      [&](int x, int y) {
        filled.emplace(x, y);
        return true;
      });
  EXPECT_EQ(filled, SetOf(Eroded(mask)));
  EXPECT_NEAR(blob.centroidX, 40.0, 1e-9);
  EXPECT_NEAR(blob.centroidY, 38.0, 1e-9);
}

TEST_F(BlobModesTest, ContourCasesOfTheChains) {
  // One drawing with its minimum area and the number of blobs expected from it.
  struct Case {
    const char* name;
    void (*draw)(cv::Mat&);
    int area;
    int count;
    bool holeFilled;  // the hole's contour is discarded: the interior runs across the hole
  };
  // The same line appears twice: its interior has area 0, so a minimum of 1 drops it and a minimum
  // of 0 keeps it as one blob.
  const std::vector<Case> cases = {
      {"a line has no interior",
       [](cv::Mat& m) {
         cv::line(m, {10, 20}, {50, 20}, 255);
       },
       1, 0, false},
      {"a line kept at minimum 0",
       [](cv::Mat& m) {
         cv::line(m, {10, 20}, {50, 20}, 255);
       },
       0, 1, false},
      {"a ring's hole is discarded",
       [](cv::Mat& m) {
         cv::circle(m, {32, 32}, 16, 255, 6);
       },
       0, 1, true},
      {"two squares",
       [](cv::Mat& m) {
         m(cv::Rect(8, 8, 10, 10)) = 255;
         m(cv::Rect(30, 30, 10, 10)) = 255;
       },
       1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(64, 64);
    cv::Mat picture(64, 64, CV_8U, cv::Scalar(0));
    c.draw(picture);
    Draw(picture);
    ASSERT_EQ(Whole(c.area, 1), c.count);
    cv::Mat outline = picture.clone();
    // Column 32, row 32 lies in the ring's hole. Filling from there turns the ring into a solid
    // disc, which is what remains once the hole's contour is dropped.
    if (c.holeFilled) cv::floodFill(outline, cv::Point(32, 32), 255);
    uint32_t areas = 0;
    for (int i = 1; i <= c.count; ++i) areas += Blob(i).area;
    // Areas are summed so that the order of the blobs does not matter. Two 10 x 10 squares each
    // keep an 8 x 8 interior, 128 in all.
    EXPECT_EQ(areas, static_cast<uint32_t>(cv::countNonZero(Eroded(outline))));
    testing::CloseAll();
  }
}

TEST_F(BlobModesTest, ContoursInACircularRegion) {
  Open(80, 80);
  cv::Mat picture(80, 80, CV_8U, cv::Scalar(0));
  cv::circle(picture, {40, 40}, 10, cv::Scalar(255), cv::FILLED);
  Draw(picture);
  // With a second size of 0 the region is a circle: the point is its centre and 30 its radius,
  // which leaves the disc of radius 10 wholly inside.
  ASSERT_EQ(GetAllBlobs(X(40), Y(40), 30, 0, 1, 128, 0, 1, 1, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(Blob(1).area, static_cast<uint32_t>(cv::countNonZero(Eroded(picture))));
  // A circle's chord ends and its first row are never scanned: a disc covering the whole
  // region has no edge pixel, so no chain and no blob.
  EXPECT_EQ(GetAllBlobs(X(40), Y(40), 8, 0, 1, 128, 0, 1, 1, 0, 0, 0, 0, 0), 0);
  // A circle of radius 8 holds about 200 pixels, so a count above 150 shows that the region was
  // scanned and that the 0 above does not come from an empty region.
  EXPECT_GT(CurrentBlobList()->regionPixelCount, 150);
}

TEST_F(BlobModesTest, ABlobCutByTheRectangleIsClosedAlongTheScannedBorder) {
  Open(64, 64);
  for (int r = 10; r < 30; ++r)
    for (int c = 30; c < 64; ++c) At(c, r) = 255;
  // Region columns 5 ... 45: the scan ends at column 43.
  ASSERT_EQ(GetAllBlobs(X(5), Y(5), 40, 40, 1, 128, 0, 1, 1, 0, 0, 0, 0, 0), 1);
  const BlobRecord& blob = Blob(1);
  EXPECT_EQ(blob.maxX, 43);
  const PixelSet contour = SetOf(blob.contour);
  // The blob really runs on to column 63, so these pixels are no edge in the picture. The chain
  // still has to follow column 43 to close the shape.
  for (int r = 10; r < 30; ++r) EXPECT_TRUE(contour.count({43, r})) << r;
  // Columns 31 to 42 and rows 11 to 28 are interior: 12 x 18 = 216.
  EXPECT_EQ(blob.area, (43 - 30 - 1) * (30 - 10 - 2));
}

TEST_F(BlobModesTest, ACombOf20TeethStartsOnly16Chains) {
  Open(128, 64);
  // Teeth of 3 columns every 5, from row 10; the bar joins them at rows 40-42.
  for (int t = 0; t < 20; ++t)
    for (int r = 10; r < 43; ++r)
      for (int c = 5 + 5 * t; c < 8 + 5 * t; ++c) At(c, r) = 255;
  for (int r = 40; r < 43; ++r)
    for (int c = 5; c < 103; ++c) At(c, r) = 255;
  // The return value is left unchecked, because the test fixes only which teeth are traced, not
  // how many blobs result. A minimum of 0 keeps chains that enclose nothing.
  Whole(0, 1);
  const BlobList& list = *CurrentBlobList();
  ASSERT_GE(list.count, 1);
  for (int i = 1; i <= list.count; ++i) {
    for (const BlobPoint* p = Blob(i).contour.first; p; p = p->next) {
      if (p->y < 40) {
        // Tooth 16, counted from 0, starts at column 5 + 5 * 16 = 85. Above the bar, no contour
        // pixel may lie there or further right.
        EXPECT_LT(p->x, 5 + 5 * 16) << p->x << "," << p->y;
      }
    }
  }
  // The first 16 teeth reached their chains.
  PixelSet all;
  // The teeth's pixels may be spread over several blobs, so all contours are pooled before the top
  // left pixel of each tooth is looked up.
  for (int i = 1; i <= list.count; ++i) all.merge(SetOf(Blob(i).contour));
  for (int t = 0; t < 16; ++t) EXPECT_TRUE(all.count({5 + 5 * t, 10})) << t;
}

// Thinning.

PixelSet Shifted(const PixelSet& pixels, int dx, int dy) {
  PixelSet out;
  for (auto [x, y] : pixels) out.emplace(x + dx, y + dy);
  return out;
}

// Counts the 8-connected groups of a pixel set. OpenCV's count includes the background label,
// hence the minus 1; an empty set gives 0. Each pixel must lie inside width x height.
int Components8(const PixelSet& pixels, int width, int height) {
  cv::Mat mask(height, width, CV_8U, cv::Scalar(0));
  for (auto [x, y] : pixels) mask.at<uint8_t>(y, x) = 255;
  cv::Mat labels;
  return cv::connectedComponents(mask, labels, 8) - 1;
}

TEST_F(BlobModesTest, ASquareThinsToAConnectedSkeleton) {
  Open(40, 40);
  for (int r = 10; r < 20; ++r)
    for (int c = 10; c < 20; ++c) At(c, r) = 255;
  ASSERT_EQ(Whole(-1, 0), 1);
  const BlobRecord& blob = Blob(1);
  const PixelSet skeleton = SetOf(blob.pixels);
  EXPECT_EQ(blob.area, skeleton.size());
  EXPECT_GT(blob.area, 0U);
  // The square has 100 pixels, so fewer than 20 means it was really thinned.
  EXPECT_LT(blob.area, 20U);
  EXPECT_EQ(Components8(skeleton, 40, 40), 1);
  // Lists are compared here, not sets: after thinning, contour and pixels must agree in order as
  // well.
  EXPECT_EQ(ListOf(blob.contour), ListOf(blob.pixels));
  EXPECT_EQ(blob.contourCount, static_cast<int>(blob.area));

  // A single hole is filled first: the same skeleton as without it.
  At(15, 15) = 0;
  ASSERT_EQ(Whole(-1, 0), 1);
  EXPECT_EQ(SetOf(Blob(1).pixels), skeleton);

  // On the region box's last column it thins as an inner one: the frame counts as set.
  testing::CloseAll();
  Open(40, 40);
  for (int r = 10; r < 20; ++r)
    for (int c = 28; c < 38; ++c) At(c, r) = 255;  // columns up to the last scanned, 37
  ASSERT_EQ(Whole(-1, 0), 1);
  // The frame holds the border pixels: the skeleton runs out to the last column.
  const PixelSet border = SetOf(Blob(1).pixels);
  // This square starts at column 28 instead of 10, so a shift of 18 would map one skeleton onto
  // the other if the border had no effect.
  EXPECT_NE(border, Shifted(skeleton, 18, 0));
  EXPECT_TRUE(border.count({37, 14}));
  EXPECT_EQ(Components8(border, 40, 40), 1);
}

TEST_F(BlobModesTest, ALargeBlobThinsToOneLine) {
  Open(300, 200);
  for (int r = 20; r < 180; ++r)
    for (int c = 20; c < 280; ++c) At(c, r) = 255;
  ASSERT_EQ(Whole(-1, 0), 1);
  const PixelSet skeleton = SetOf(Blob(1).pixels);
  EXPECT_EQ(Blob(1).area, skeleton.size());
  EXPECT_GT(skeleton.size(), 0U);
  // The block has 260 x 160 = 41600 pixels. The bound of 600 leaves room for branches but rules
  // out a solid remainder.
  EXPECT_LT(skeleton.size(), 2U * 300);
  EXPECT_EQ(Components8(skeleton, 300, 200), 1);
}

TEST_F(BlobModesTest, ALineEndGrowsOnePixelPerBridgingPass) {
  Open(40, 40);
  At(20, 20) = At(20, 21) = 255;
  ASSERT_EQ(Whole(-1, 0), 1);
  PixelSet grown;
  // Rows 20 and 21 become rows 17 to 24: three pixels are gained at each end, so the result is
  // larger than the shape drawn.
  for (int r = 17; r <= 24; ++r) grown.emplace(20, r);
  EXPECT_EQ(SetOf(Blob(1).pixels), grown);
}

TEST_F(BlobModesTest, TheThinnedHorseIsOneConnectedSet) {
  PIXORA_NEED_PICTURE(path, "horse.png");
  ASSERT_TRUE(OpenPicture(path));
  const VisionState& state = State();
  // Kind 2 selects pixels at or below the threshold, so the dark horse is the foreground here.
  ASSERT_GE(Whole(-1000, 0, 2, 128), 1);
  const BlobRecord& horse = Blob(1);
  const PixelSet skeleton = SetOf(horse.pixels);
  EXPECT_EQ(horse.area, skeleton.size());
  EXPECT_GT(horse.area, 200U);
  EXPECT_EQ(Components8(skeleton, state.width, state.height), 1);
}

}  // namespace
}  // namespace pixora
