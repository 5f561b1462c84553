// A blob and its measurements drawn over the shown picture: the region, pixels and contour,
// the markers, circles, ellipses and rectangles, measurements computed on the way, windows
// and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vision/library/blobs.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/recording_canvas.h"
#include "vision/library/tests/render_fixture.h"

namespace pixora {
namespace {

class BlobDrawingTest : public testing::PictureTest {
 protected:
  // An ellipse blob (semi-axes 30 and 18) in a 160 x 120 picture shown from (2, 3).
  void Ellipse(int contourMode = 0) {
    Open(160, 120);
    cv::Mat picture(120, 160, CV_8U, cv::Scalar(20));
    testing::Render(picture, 230, testing::DrawnEllipse{80.3, 60.6, 30, 18, 25});
    FromMat(picture);
    ASSERT_EQ(GetAllBlobs(X(0), Y(0), 160, 120, 1, 128, 0, contourMode, 10, 0, 0, 0, 0, 0), 1);
    State().windows[0].window = &bound_;
    State().windows[0].pens = {11, 22, 33, 44, 55};
    State().windows[0].sourceLeft = 2;
    State().windows[0].sourceTop = 3;
  }
  int Draw(int pixels, int contour, int centres, int extremes, int circles, int x, int y,
           int ellipses, int region = 0, int window = 0, int index = 1) {
    canvas_.calls.clear();
    return DrawBlob(index, pixels, 0x111111, contour, 0x222222, centres, extremes, circles, x, y,
                    &canvas_, window, region, region, region, ellipses);
  }
  static BlobRecord& Blob() { return *CurrentBlobList()->Blob(1); }
  // The pixels set, by colour.
  std::map<ColourRef, std::set<std::pair<int, int>>> Pixels() const {
    std::map<ColourRef, std::set<std::pair<int, int>>> out;
    for (const std::string& call : canvas_.calls) {
      std::istringstream in(call);
      std::string word;
      int x = 0, y = 0;
      ColourRef colour = 0;
      if (in >> word >> x >> y >> colour && word == "pixel") out[colour].emplace(x, y);
    }
    return out;
  }
  int Count(const std::string& prefix) const {
    return int(std::count_if(canvas_.calls.begin(), canvas_.calls.end(),
                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  // The 16 pixels of a marker round (u, v); with `centre`, the centre left by both colours.
  static void ExpectMarker(const std::map<ColourRef, std::set<std::pair<int, int>>>& pixels, int u,
                           int v, ColourRef ring, ColourRef arms, bool centre = false) {
    constexpr int kRing[8][2] = {{-1, 0},  {1, 0}, {0, -1}, {0, 1},
                                 {-1, -1}, {1, 1}, {1, -1}, {-1, 1}};
    constexpr int kArms[8][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2},
                                 {-3, 0}, {3, 0}, {0, -3}, {0, 3}};
    for (const auto& d : kRing)
      EXPECT_TRUE(pixels.at(ring).count({u + d[0], v + d[1]})) << u + d[0] << ", " << v + d[1];
    for (const auto& d : kArms)
      EXPECT_TRUE(pixels.at(arms).count({u + d[0], v + d[1]})) << u + d[0] << ", " << v + d[1];
    if (!centre) return;
    EXPECT_FALSE(pixels.at(ring).count({u, v}));
    EXPECT_FALSE(pixels.at(arms).count({u, v}));
  }
  WindowRef bound_{150, 110};
  testing::RecordingCanvas canvas_;
};

constexpr ColourRef kYellow = Rgb(255, 255, 0), kGreen = Rgb(0, 255, 0), kRed = Rgb(255, 0, 0);

TEST_F(BlobDrawingTest, NothingAskedNothingDrawnAndTheRegionAlone) {
  Ellipse();
  EXPECT_EQ(Draw(0, 0, 0, 0, 0, 0, 0, 0), 1);
  EXPECT_TRUE(canvas_.calls.empty());
  // Index 0: the region box as a polyline (pen 5) and the cross (pen 4), then 0. The scan
  // leaves two columns and rows at the start and one before the end.
  EXPECT_EQ(Draw(1, 1, 3, 1, 15, 1, 1, 0x6f, 1, 0, 0), 0);
  const BlobList& list = *CurrentBlobList();
  const auto& box = list.regionBox;
  std::ostringstream path;
  path << "polyline 5 " << box[0] - 2 << ' ' << box[1] - 3 << ' ' << box[0] - 2 << ' ' << box[3] - 3
       << ' ' << box[2] - 2 << ' ' << box[3] - 3 << ' ' << box[2] - 2 << ' ' << box[1] - 3 << ' '
       << box[0] - 2 << ' ' << box[1] - 3;
  ASSERT_EQ(canvas_.calls.size(), 9u);
  EXPECT_EQ(canvas_.calls[0], "pen 55");
  EXPECT_EQ(canvas_.calls[1], path.str());
  EXPECT_EQ(canvas_.calls[3], "pen 44");
  // Window 16 is window 0; no list, no canvas or a closed library give 0.
  State().currentWindow = 5;
  EXPECT_EQ(Draw(0, 1, 0, 0, 0, 0, 0, 0, 0, 16), 1);
  EXPECT_EQ(State().currentWindow, 0);
  EXPECT_EQ(DrawBlob(1, 1, 0, 1, 0, 1, 1, 1, 1, 1, nullptr, 0, 1, 1, 1, 1), 0);
  ASSERT_EQ(RemoveAllBlobs(), 1);
  EXPECT_EQ(Draw(1, 1, 1, 1, 1, 1, 1, 1, 1), 0);
  EXPECT_TRUE(canvas_.calls.empty());
}

TEST_F(BlobDrawingTest, PixelsContourAndCentroidMarkers) {
  Ellipse();
  ASSERT_EQ(Draw(1, 1, 1, 0, 0, 0, 0, 0), 1);
  const auto pixels = Pixels();
  const BlobRecord& blob = Blob();
  EXPECT_EQ(pixels.at(0x111111).size(), blob.area);
  EXPECT_EQ(pixels.at(0x222222).size(), size_t(blob.contourCount));
  ExpectMarker(pixels, RoundHalfAway(blob.centroidX) - 2, RoundHalfAway(blob.centroidY) - 3,
               kYellow, kGreen, true);
  // A contour-mode blob's pixels are filled first, as GetAllPixelsBlob then gives them.
  testing::CloseAll();
  Ellipse(1);
  ASSERT_TRUE(Blob().pixels.Empty());
  ASSERT_EQ(Draw(1, 0, 0, 0, 0, 0, 0, 0), 1);
  std::set<std::pair<int, int>> drawn;
  const auto filled = Pixels();
  for (auto [x, y] : filled.at(0x111111)) drawn.emplace(x + 2 - 80, 60 - (y + 3));
  std::vector<int> xs(5000), ys(5000);
  int count = 0;
  ASSERT_EQ(GetAllPixelsBlob(1, 5000, &count, xs.data(), ys.data()), 1);
  std::set<std::pair<int, int>> listed;
  for (int i = 0; i < count; ++i) listed.emplace(xs[size_t(i)], ys[size_t(i)]);
  EXPECT_EQ(drawn, listed);
  EXPECT_EQ(count, int(Blob().area));
}

TEST_F(BlobDrawingTest, ExtremesAndRectanglesComputedOnTheWay) {
  Ellipse();
  ASSERT_FALSE(Blob().extremesDone);
  ASSERT_EQ(Draw(0, 0, 0, 1, 0, 1, 1, 0), 1);
  const BlobRecord& blob = Blob();
  EXPECT_TRUE(blob.extremesDone);
  EXPECT_TRUE(blob.xRectangleDone);
  EXPECT_TRUE(blob.yRectangleDone);
  const auto pixels = Pixels();
  for (size_t i = 0; i < 8; i += 2) {
    ExpectMarker(pixels, RoundHalfAway(blob.extremePoints[i]) - 2,
                 RoundHalfAway(blob.extremePoints[i + 1]) - 3, kRed, kRed);
    ExpectMarker(pixels, RoundHalfAway(blob.extremeProjections[i]) - 2,
                 RoundHalfAway(blob.extremeProjections[i + 1]) - 3, kYellow, kRed);
  }
  for (size_t i = 0; i < 12; i += 2) {
    ExpectMarker(pixels, RoundHalfAway(blob.xRectangle[i]) - 2,
                 RoundHalfAway(blob.xRectangle[i + 1]) - 3, Rgb(0, 255, 255), kGreen);
    ExpectMarker(pixels, RoundHalfAway(blob.yRectangle[i]) - 2,
                 RoundHalfAway(blob.yRectangle[i + 1]) - 3, Rgb(255, 0, 255), Rgb(0, 0, 255));
  }
  // The x-rectangle's outline: top-left, bottom-left, bottom-right, top-right, top-left.
  const auto& r = blob.xRectangle;
  auto at = [&](size_t i) {
    std::ostringstream s;
    s << RoundHalfAway(r[2 * i]) - 2 << ' ' << RoundHalfAway(r[2 * i + 1]) - 3;
    return s.str();
  };
  const std::string outline =
      "polyline 5 " + at(2) + ' ' + at(0) + ' ' + at(1) + ' ' + at(3) + ' ' + at(2);
  EXPECT_EQ(std::count(canvas_.calls.begin(), canvas_.calls.end(), outline), 1);
  EXPECT_EQ(Count("polyline"), 3);

  // A blob without contour points has no extremes: no markers.
  testing::CloseAll();
  Open(64, 64);
  cv::Mat spots(64, 64, CV_8U, cv::Scalar(0));
  for (int i = 0; i < 129; ++i)
    spots(cv::Rect(3 + (i % 12) * 5, 3 + (i / 12) * 5, 2, 2)).setTo(200);
  FromMat(spots);
  ASSERT_EQ(GetAllBlobs(X(0), Y(0), 64, 64, 1, 128, 0, 0, 1, 0, 0, 0, 0, 0), 128);
  State().windows[0].window = &bound_;
  EXPECT_EQ(Draw(0, 0, 0, 1, 0, 0, 0, 0), 1);
  EXPECT_TRUE(canvas_.calls.empty());
}

TEST_F(BlobDrawingTest, CirclesOnlyWhenFitted) {
  Ellipse();
  // The tolerance circle comes from GetCircleBlob only: nothing yet.
  EXPECT_EQ(Draw(0, 0, 0, 0, 0x11, 0, 0, 0), 1);
  EXPECT_TRUE(canvas_.calls.empty());
  // The all-points circle is fitted on the way; its box round the fitted centre.
  EXPECT_EQ(Draw(0, 0, 0, 0, 0x08, 0, 0, 0), 1);
  ASSERT_TRUE(Blob().allFitDone);
  const BlobCircle& c = Blob().allCircle;
  std::ostringstream box;
  box << "ellipse " << RoundHalfAway(c.centreX - c.radius) - 2 << ' '
      << RoundHalfAway(c.centreY - c.radius) - 3 << ' ' << RoundHalfAway(c.centreX + c.radius) - 2
      << ' ' << RoundHalfAway(c.centreY + c.radius) - 3;
  const std::vector<std::string> calls = {"pen 22", "hollow 1", box.str(), "hollow 0", "pen 0"};
  EXPECT_EQ(canvas_.calls, calls);
  // After GetCircleBlob: the tolerance circle's centre pixel and its red marker, and its box.
  double radius = 0, cx = 0, cy = 0, coverage = 0;
  ASSERT_EQ(GetCircleBlob(1, 0.05, &radius, &cx, &cy, &coverage, 0, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(Draw(0, 0, 0, 0, 0x11, 0, 0, 0), 1);
  const BlobCircle& t = Blob().toleranceCircle;
  const int u = RoundHalfAway(t.centreX) - 2, v = RoundHalfAway(t.centreY) - 3;
  EXPECT_EQ(canvas_.calls.front(),
            "pixel " + std::to_string(u) + ' ' + std::to_string(v) + ' ' + std::to_string(kYellow));
  EXPECT_EQ(Pixels().at(kRed).size(), 16u);
  EXPECT_EQ(Count("ellipse"), 1);
}

TEST_F(BlobDrawingTest, EllipseOutlineAxesAndCrosses) {
  Ellipse();
  // 0x60 alone selects no fit.
  EXPECT_EQ(Draw(0, 0, 0, 0, 0, 0, 0, 0x60), 1);
  EXPECT_TRUE(canvas_.calls.empty());
  ASSERT_EQ(Draw(0, 0, 0, 0, 0, 0, 0, 0x61), 1);
  const BlobEllipseFit& fit = Blob().ellipses[0];
  ASSERT_TRUE(fit.done);
  // The outline: point count − 1 segments, then the minor axis in pen 2; the major axis and
  // two crosses of two lines each in pen 1.
  const int n = fit.pointCount;
  EXPECT_EQ(Count("line"), (n - 1) + 1 + 1 + 2 * 4);
  const std::vector<std::string> pens = {"pen 22", "pen 0", "pen 11", "pen 0"};
  std::vector<std::string> selected;
  for (const std::string& call : canvas_.calls)
    if (call.rfind("pen", 0) == 0) selected.push_back(call);
  EXPECT_EQ(selected, pens);
  // Every outline segment joins points of the fitted ellipse.
  std::istringstream first(canvas_.calls[1]);
  std::string word;
  int x = 0, y = 0;
  first >> word >> x >> y;
  ASSERT_EQ(word, "move");
  const double u = x + 2 - fit.centreX, v = y + 3 - fit.centreY;
  EXPECT_NEAR(std::hypot(u, v), 0.5 * (fit.semiMajor + fit.semiMinor),
              0.5 * (fit.semiMajor - fit.semiMinor) + 1.0);
}

}  // namespace
}  // namespace pixora
