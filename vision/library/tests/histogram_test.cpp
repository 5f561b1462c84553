/*
 * Checks the grey-level statistics and the background limits taken from a rectangle of an open
 * picture, against levels counted by hand, OpenCV's histogram and seeded random fields. The
 * synthetic tests open a picture, set its pixels, then pass the rectangle's corner through X and Y
 * to the export and compare what comes back. The statistics skip an outer band of the rectangle,
 * so their expected values come from the inner pixels. Scalar outputs start at −1, which tells one
 * left unwritten from a real 0.
 */
#include <opencv2/imgproc.hpp>
#include <random>

#include "vision/library/pixora.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"

namespace pixora {
namespace {

class HistogramTest : public testing::PictureTest {
 protected:
  struct Statistics {
    int mean = -1, upperMode = -1, upperMean = -1, maximum = -1, lowerMode = -1, lowerMean = -1,
        minimum = -1;
    int histogram[256] = {};
  };
  // The region whose inner rectangle is columns 12-31 and rows 12-21 (200 pixels).
  static int Load(Statistics& s) {
    // The region covers columns 10-32 and rows 10-22. Two pixels fall away at the left and top and
    // one at the right and bottom, which leaves 20 by 10.
    return LoadIstogramRegion(X(10), Y(10), 23, 13, &s.mean, &s.upperMode, &s.upperMean, &s.maximum,
                              &s.lowerMode, &s.lowerMean, &s.minimum, s.histogram, 0);
  }
};

TEST_F(HistogramTest, TwoLevelStatistics) {
  Open(64, 48, 0);
  for (int r = 12; r < 22; ++r) {
    for (int c = 12; c < 32; ++c) At(c, r) = c < 22 ? 10 : 200;
  }
  Statistics s;
  ASSERT_EQ(Load(s), 1);
  // 100 pixels of 10 and 100 of 200 average to 21000 / 200 = 105. One level lies on each side of
  // that, so mean and mode agree in both halves.
  EXPECT_EQ(s.mean, 105);
  EXPECT_EQ(s.minimum, 10);
  EXPECT_EQ(s.maximum, 200);
  EXPECT_EQ(s.lowerMean, 10);
  EXPECT_EQ(s.lowerMode, 10);
  EXPECT_EQ(s.upperMean, 200);
  EXPECT_EQ(s.upperMode, 200);
  EXPECT_EQ(s.histogram[10], 100);
  EXPECT_EQ(s.histogram[200], 100);
  EXPECT_EQ(s.histogram[0], 0);  // the rectangle's outer band is not counted
}

TEST_F(HistogramTest, OneLevelOrBlackGivesZeroWithTheHistogram) {
  for (int level : {50, 0}) {
    Open(64, 48, static_cast<uint8_t>(level));
    Statistics s;
    EXPECT_EQ(Load(s), 0) << level;
    EXPECT_EQ(s.histogram[level], 200);
    EXPECT_EQ(s.mean, -1);
    // The call after the loop needs the library closed.
    CloseCPixora(0);
  }
  EXPECT_EQ(LoadIstogramRegion(0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, 0),
            0);  // closed
}

TEST_F(HistogramTest, EqualsOpenCvCalcHistOnCoins) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  ASSERT_TRUE(OpenPicture(path));
  Statistics s;
  ASSERT_EQ(LoadIstogramRegion(X(30), Y(20), 200, 150, &s.mean, &s.upperMode, &s.upperMean,
                               &s.maximum, &s.lowerMode, &s.lowerMean, &s.minimum, s.histogram, 0),
            1);
  // 200 by 150 less three pixels each way is 197 by 147, starting two in from (30, 20).
  const cv::Mat inner = AsMat()(cv::Rect(32, 22, 197, 147)).clone();
  cv::Mat counts;
  const int channels[] = {0};
  const int sizes[] = {256};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  cv::calcHist(&inner, 1, channels, cv::Mat(), counts, 1, sizes, ranges);
  for (int v = 0; v < 256; ++v)
    EXPECT_EQ(s.histogram[v], static_cast<int>(counts.at<float>(v))) << v;
  double low = 0, high = 0;
  cv::minMaxLoc(inner, &low, &high);
  EXPECT_EQ(s.minimum, low);
  EXPECT_EQ(s.maximum, high);
  // Integer division cuts the mean to a whole number; it is not rounded.
  EXPECT_EQ(s.mean, static_cast<int>(cv::sum(inner)[0]) / static_cast<int>(inner.total()));
}

TEST_F(HistogramTest, BackgroundLimitsOfABrightFieldWithADarkObject) {
  Open(128, 96);
  std::mt19937 random(4);
  std::normal_distribution<double> bright(180.0, 6.0), dark(50.0, 4.0);
  int darkest = 255;
  for (int r = 0; r < 96; ++r) {
    for (int c = 0; c < 128; ++c) {
      const bool object = r >= 40 && r < 60 && c >= 50 && c < 75;
      At(c, r) = static_cast<uint8_t>(
          std::clamp(std::lround(object ? dark(random) : bright(random)), 1L, 254L));
      // The darkest level is taken from the measured 120 by 90 region, not the whole picture.
      if (c < 120 && r < 90) darkest = std::min<int>(darkest, At(c, r));
    }
  }
  int farFirst = -1, farLast = -1, first = -1, last = -1;
  ASSERT_EQ(GetBackGroundLimits(X(0), Y(0), 120, 90, &farFirst, &farLast, &first, &last, 0), 1);
  // The bright hill at 180 has a deviation of 6, so 165 and 195 lie 2.5 deviations out and the
  // limits must enclose nearly all of it.
  EXPECT_LT(first, 165);
  EXPECT_GT(last, 195);
  EXPECT_GT(first, 80);  // the dark object's hill is not the background's
  EXPECT_EQ(farLast, first);
  // Two smoothing passes of five levels below: the first occupied smoothed level.
  EXPECT_EQ(farFirst, darkest - 8);
}

TEST_F(HistogramTest, OneHillLeavesTheLimitsAtZero) {
  Open(64, 48, 0);
  std::mt19937 random(9);
  std::normal_distribution<double> level(120.0, 5.0);
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) At(c, r) = static_cast<uint8_t>(std::lround(level(random)));
  }
  int limits[4] = {-1, -1, -1, -1};
  EXPECT_EQ(
      GetBackGroundLimits(X(0), Y(0), 64, 48, &limits[0], &limits[1], &limits[2], &limits[3], 0),
      1);
  // With a single hill the call still returns 1 and writes zeros over the −1s, so the result alone
  // does not tell that limits were found.
  for (int limit : limits) EXPECT_EQ(limit, 0);
  EXPECT_EQ(
      GetBackGroundLimits(X(0), Y(0), -3, 48, &limits[0], &limits[1], &limits[2], &limits[3], 0),
      0);
}

}  // namespace
}  // namespace pixora
