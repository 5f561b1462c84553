/*
 * Checks the automatic thresholds on small drawn pictures, whose expected levels can be worked out
 * by hand, and on sample pictures, where results are compared with OpenCV or tested for range. A
 * test opens a picture into the shared library state, calls the library with pixel positions
 * turned into its centred coordinates by X and Y, and then reads the return value or the changed
 * pixels. Loops that open several pictures close slot 0 after each pass, since a later open would
 * keep the first size.
 */
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <set>

#include "vision/library/pixora.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

class ThresholdTest : public testing::PictureTest {
 protected:
  // A 40 x 20 rectangle at pixel (10, 10), left half 40, right half 200, in a grey of 90.
  void OpenTwoLevels() {
    Open(64, 48, 90);
    for (int r = 10; r < 30; ++r) {
      for (int c = 10; c < 50; ++c) At(c, r) = c < 30 ? 40 : 200;
    }
  }
  // Measures exactly the rectangle of OpenTwoLevels, so the grey of 90 around it stays out of the
  // histogram: 400 pixels at 40 and 400 at 200.
  static int Get(int method, int correction = 0) {
    return GetThreshold(X(10), Y(10), 40, 20, method, correction, 0);
  }
};

TEST_F(ThresholdTest, TwoLevelRectangle) {
  OpenTwoLevels();
  // The mean is 120, and the means on either side of it, 40 and 200, give 120 again, so method 2
  // stops in its first pass.
  EXPECT_EQ(Get(2), 120);
  EXPECT_EQ(Get(8), 120);
  EXPECT_EQ(Get(10), 40);
  // Every level from 40 to 199 separates the two equally well: ours takes the last.
  EXPECT_EQ(Get(3), 199);
  cv::Mat region = AsMat()(cv::Rect(10, 10, 40, 20)).clone(), binary;
  EXPECT_EQ(cv::threshold(region, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU), 40.0)
      << "OpenCV takes the first of equal maxima";
  // Two peaks: the first empty level after the larger peak; no level between the two is a
  // candidate of Johannsen-Bille; no split's entropy beats level 0's.
  EXPECT_EQ(Get(6), 41);
  EXPECT_EQ(Get(4), -1);
  // Without a correction the -1 is passed through; any other correction ends in a clamp to 0-255,
  // which turns it into 0.
  EXPECT_EQ(Get(4, 10), 0);
  EXPECT_EQ(Get(5), 0);
  EXPECT_EQ(Get(11), 0);
  EXPECT_EQ(Get(-1), 0);
}

TEST_F(ThresholdTest, CorrectionIsLimitedToTheLevels) {
  Open(64, 48, 200);
  EXPECT_EQ(GetThreshold(X(10), Y(10), 20, 20, 10, 50, 0), 255);
  EXPECT_EQ(GetThreshold(X(10), Y(10), 20, 20, 10, -50, 0), 100);
  EXPECT_EQ(GetThreshold(X(10), Y(10), 20, 20, 10, 0, 0), 200);
  EXPECT_EQ(GetThreshold(X(10), Y(10), 20, 20, 10, INT_MIN, 0), 0);
}

TEST_F(ThresholdTest, SingleLevelAndEmptyRegions) {
  Open(64, 48, 77);
  // With one grey level no split has pixels on both sides, so methods 0 and 1 fall back to the
  // lowest level present.
  for (int method : {0, 1, 8, 10})
    EXPECT_EQ(GetThreshold(X(10), Y(10), 20, 20, method, 0, 0), 77) << method;
  for (int method = 0; method <= 10; ++method)
    EXPECT_EQ(GetThreshold(X(10), Y(10), 0, 20, method, 0, 0), 0) << method;
}

TEST_F(ThresholdTest, SetThresholdBinarisesTheRingAndKeepsTheHole) {
  // A hole of 5 keeps its grey of 100; a hole larger than the radius is dropped, so the centre is
  // binarised with the rest.
  for (const auto& [hole, holeValue] : {std::pair{-5, 100}, std::pair{-30, 255}}) {
    Open(64, 48, 100);
    ASSERT_EQ(SetThreshold(X(32), Y(24), 20, hole, 10, 0, 0), 100);
    EXPECT_EQ(At(32, 24), holeValue) << hole;
    EXPECT_EQ(At(32 + 12, 24), 255);
    EXPECT_EQ(At(32, 2), 100);  // outside the circle
    CloseCPixora(0);
  }
}

TEST_F(ThresholdTest, UndefinedMethodsChangeNothing) {
  OpenTwoLevels();
  const cv::Mat before = AsMat();
  for (int method : {11, -1, 14, 99})
    EXPECT_EQ(SetThreshold(X(10), Y(10), 40, 20, method, 0, 0), 0) << method;
  // An s2 of 0 makes the region a circle, which both local methods refuse.
  for (int method : {12, 13})
    EXPECT_EQ(SetThreshold(X(32), Y(24), 10, 0, method, 0, 0), 0) << method;
  // Methods other than 23, and 23 on a circle, report success without touching a pixel; a bad slot
  // is refused before that and gives 0.
  EXPECT_EQ(ConvertMultiThreshold(X(10), Y(10), 40, 20, 22, 0), 1);
  EXPECT_EQ(ConvertMultiThreshold(X(32), Y(24), 10, 0, 23, 0), 1);
  EXPECT_EQ(cv::norm(before, AsMat(), cv::NORM_INF), 0.0);
  EXPECT_EQ(ConvertMultiThreshold(X(10), Y(10), 40, 20, 23, 16), 0);
}

// A uniform 100: black along the serpentine until the running average, from 127, falls
// below 100 / 0.85; white after; the walk's last pixel keeps its value.
TEST_F(ThresholdTest, MovingAverageOnUniformGrey) {
  Open(64, 48, 100);
  ASSERT_EQ(SetThreshold(X(2), Y(4), 60, 6, 12, 0, 0), 1);
  std::vector<int> walk;
  for (int r = 4; r < 10; ++r) {
    for (int i = 0; i < 60; ++i) walk.push_back(At((r - 4) % 2 == 0 ? 2 + i : 61 - i, r));
  }
  EXPECT_EQ(walk.back(), 100);
  walk.pop_back();
  const auto firstWhite = std::find(walk.begin(), walk.end(), 255) - walk.begin();
  for (size_t i = 0; i < walk.size(); ++i)
    EXPECT_EQ(walk[i], i < size_t(firstWhite) ? 0 : 255) << i;
  // l(n) - 100 = 27 (1 - 1/s)^n with s = 60 / 8: white from the first n with 100 >= 0.85 l(n).
  int expected = 0;
  while (0.85 * (100.0 + 27.0 * std::pow(1.0 - 1.0 / 7.5, expected + 1)) > 100.0) ++expected;
  // The loop ends at 2: the average runs 123.4, 120.3, 117.6, and 0.85 * 117.6 is the first
  // product under 100.
  EXPECT_GT(expected, 0);
  EXPECT_EQ(firstWhite, expected);
  EXPECT_EQ(At(1, 4), 100);
}

TEST_F(ThresholdTest, OtsuEqualsOpenCvOnSamplePictures) {
  struct Case {
    const char* name;
    cv::Rect rect;
  };
  for (const Case& c :
       {Case{"coins.png", {40, 30, 200, 150}}, Case{"camera.png", {100, 60, 300, 250}},
        Case{"camera.png", {200, 250, 250, 200}}}) {
    PIXORA_NEED_PICTURE(path, c.name);
    ASSERT_TRUE(OpenPicture(path));
    const cv::Mat region = AsMat()(c.rect).clone();
    double low = 0;
    cv::minMaxLoc(region, &low);
    ASSERT_GT(low, 0.0) << c.name << ": level 0 is left out of our sums";
    cv::Mat binary;
    const double expected =
        cv::threshold(region, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    EXPECT_EQ(GetThreshold(X(c.rect.x), Y(c.rect.y), c.rect.width, c.rect.height, 3, 0, 0),
              expected)
        << c.name;
    // Every method finds a level inside the region's range.
    double high = 0;
    cv::minMaxLoc(region, &low, &high);
    for (int method = 0; method <= 10; ++method) {
      const int t =
          GetThreshold(X(c.rect.x), Y(c.rect.y), c.rect.width, c.rect.height, method, 0, 0);
      // This also rules out the -1 that Otsu and Johannsen-Bille return when they have no
      // candidate.
      EXPECT_TRUE(t >= low && t <= high) << c.name << " method " << method << ": " << t;
    }
    CloseCPixora(0);
  }
}

TEST_F(ThresholdTest, LocalMapsOnAPageLeaveTwoLevels) {
  PIXORA_NEED_PICTURE(path, "page.png");
  for (int method : {13, 23}) {
    ASSERT_TRUE(OpenPicture(path));
    const int width = State().width, height = State().height;
    // The rectangle ends 40 columns and 30 rows before the picture's edges, so shift clamping
    // leaves it in place and the comparison below looks at the right pixels.
    const cv::Rect rect(20, 20, width - 60, height - 50);
    const cv::Mat before = AsMat();
    const int result =
        method == 13 ? SetThreshold(X(rect.x), Y(rect.y), rect.width, rect.height, 13, 0, 0)
                     : ConvertMultiThreshold(X(rect.x), Y(rect.y), rect.width, rect.height, 23, 0);
    ASSERT_EQ(result, 1);
    const cv::Mat after = AsMat();
    std::set<int> levels;
    int changedOutside = 0;
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        if (rect.contains({c, r}))
          levels.insert(after.at<uint8_t>(r, c));
        else if (after.at<uint8_t>(r, c) != before.at<uint8_t>(r, c))
          ++changedOutside;
      }
    }
    EXPECT_EQ(levels, (std::set<int>{0, 255})) << method;
    EXPECT_EQ(changedOutside, 0) << method;
    if (method == 13) {
      // The unmapped band of about ten pixels turns white.
      for (int c = rect.x; c < rect.x + rect.width; ++c) {
        // Row 5 lies in the first 10 rows and the other one in the last 11, where the map stays 0
        // and no pixel is below it.
        EXPECT_EQ(after.at<uint8_t>(rect.y + 5, c), 255) << c;
        EXPECT_EQ(after.at<uint8_t>(rect.y + rect.height - 5, c), 255) << c;
      }
    }
    CloseCPixora(0);
  }
}

}  // namespace
}  // namespace pixora
