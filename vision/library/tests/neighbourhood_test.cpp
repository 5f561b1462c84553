#include "vision/library/neighbourhood.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "vision/library/tests/picture_fixture.h"

namespace pixora {
namespace {

using testing::PictureTest;

void Select(int type, int value = 0) {
  State().filterType = static_cast<int16_t>(type);
  State().filterValue = static_cast<int16_t>(value);
}

TEST_F(PictureTest, KernelsOnALoneBrightPixel) {
  Open(32, 32);
  At(10, 10) = 255;
  struct Case {
    int type, value, expected;
  };
  for (const Case& c : {Case{0, 0, 255}, Case{10, 0, 255}, Case{-3, 0, 255}, Case{1, 0, 0},
                        Case{2, 0, 28}, Case{3, 0, 255}, Case{5, 0, 10}, Case{9, 0, 3}}) {
    Select(c.type, c.value);
    EXPECT_EQ(NeighbourhoodFilter(State(), 10, 10), c.expected) << "type " << c.type;
  }
  // The sigma filter takes the neighbours closer than its tolerance.
  At(11, 10) = 250;
  Select(3, 10);
  EXPECT_EQ(NeighbourhoodFilter(State(), 10, 10), (255 + 250) / 2);
}

// The box kernels equal OpenCV's unnormalised box filter with a replicated border, less the
// centre where the type leaves it out, divided by the count: at every pixel, edges included.
TEST_F(PictureTest, KernelsEqualOpenCvBoxSumsEverywhere) {
  OpenRandom(256, 256, 125);
  const cv::Mat picture = AsMat();
  for (int type : {1, 2, 4, 5, 6, 7, 8, 9}) {
    const int side = 2 * FilterRadius(type) + 1;
    const bool withoutCentre = type == 1 || type == 4 || type == 6 || type == 8;
    const int count = side * side - (withoutCentre ? 1 : 0);
    cv::Mat sums;
    cv::boxFilter(picture, sums, CV_32S, cv::Size(side, side), cv::Point(-1, -1), false,
                  cv::BORDER_REPLICATE);
    Select(type);
    Region whole = CutRectangle(State(), 0, 0, 256, 256);
    std::vector<uint8_t> fast(256 * 256);
    std::vector<int> columnSums(256 + kFilterSumsMargin);
    FilterRectangle(State(), whole, fast.data(), columnSums.data());
    int wrong = 0;
    for (int r = 0; r < 256; ++r) {
      for (int c = 0; c < 256; ++c) {
        const int centre = withoutCentre ? picture.at<uint8_t>(r, c) : 0;
        const int expected = (sums.at<int>(r, c) - centre) / count;
        if (NeighbourhoodFilter(State(), c, r) != expected || fast[r * 256 + c] != expected)
          ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "type " << type;
  }
}

TEST_F(PictureTest, IterativeThresholdSettlesOrStops) {
  Open(40, 40);
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 40; ++c) At(c, r) = c < 20 ? 10 : 200;
  }
  EXPECT_EQ(IterativeThreshold(State(), 0, 0, 40, 40), 105);
  // A uniform region: nothing above the mean, then nothing at or below it, for ever; the
  // passes stop and the last value is one of the two.
  Histogram uniform{};
  uniform[100] = 50;
  const int alternating = IntermeansOfHistogram(uniform, false);
  EXPECT_TRUE(alternating == 100 || alternating == 99) << alternating;
  EXPECT_EQ(IntermeansOfHistogram(Histogram{}, false), 0);
  Histogram top{};
  top[254] = 5;
  EXPECT_EQ(IntermeansOfHistogram(top, true), 254);
  // The local window reaches past the corners and reads the nearest pixels; the percent's low
  // byte raises it, modulo 256.
  EXPECT_EQ(LocalThreshold(State(), 0, 0, 0), 105);
  EXPECT_EQ(LocalThreshold(State(), 39, 39, 100), 210);
  EXPECT_EQ(LocalThreshold(State(), 39, 39, 256 + 200), (105 + 210) % 256);
}

TEST_F(PictureTest, RelaxationBinarisesOnlyTheRegion) {
  OpenRandom(64, 64, 7);
  // A dark square in a bright field, both noisy, inside a region of 40 x 40.
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c)
      At(c, r) =
          static_cast<uint8_t>((r >= 20 && r < 40 && c >= 20 && c < 40 ? 30 : 200) + At(c, r) % 16);
  }
  const cv::Mat before = AsMat();
  Select(2);
  ASSERT_TRUE(RelaxationBinarise(State(), 10, 10, 40, 40));
  int dark = 0;
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      const bool inside = r >= 10 && r < 50 && c >= 10 && c < 50;
      if (!inside) {
        ASSERT_EQ(At(c, r), before.at<uint8_t>(r, c)) << c << "," << r;
        continue;
      }
      ASSERT_TRUE(At(c, r) == 0 || At(c, r) == 255);
      if (r >= 22 && r < 38 && c >= 22 && c < 38) {
        EXPECT_EQ(At(c, r), 0) << c << "," << r;
        ++dark;
      }
    }
  }
  EXPECT_EQ(dark, 16 * 16);
}

// A uniform bright field beside a dark band: the uniform windows' probabilities are 0.5, not
// 0 / 0, so nothing undefined spreads into the dark pixels through their neighbours.
TEST_F(PictureTest, RelaxationOnAUniformWindowStaysDefined) {
  Open(80, 40, 200);
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 8; ++c) At(c, r) = 0;
  }
  Select(0);
  ASSERT_TRUE(RelaxationBinarise(State(), 0, 0, 80, 40));
  for (int r = 1; r < 39; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(At(c, r), 0) << c << "," << r;
    for (int c = 40; c < 79; ++c) EXPECT_EQ(At(c, r), 255) << c << "," << r;
  }
}

TEST(PixoraMatrix, AllocatesZeroedRowsAndRefusesNegativeSizes) {
  double** matrix = AllocMatrix(3, 4);
  ASSERT_NE(matrix, nullptr);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(matrix[r][c], 0.0);
  }
  FreeMatrix(matrix, 3);
  EXPECT_EQ(AllocMatrix(-1, 4), nullptr);
}

}  // namespace
}  // namespace pixora
