/*
 * Paints known pixels into slot 0, runs a region call and compares the pixels or the returned
 * number with a value worked out by hand, by a plain loop or by OpenCV. Regions are given in
 * centred coordinates through X and Y, while At reads and writes by column and picture row. The
 * calls change the slot in place, so a test that needs the former pixels sums or copies them
 * first. Means are expected as integer divisions that drop the fraction.
 */
#include <climits>
#include <opencv2/imgproc.hpp>

#include "vision/library/pixora.h"
#include "vision/library/tests/picture_fixture.h"

namespace pixora {
namespace {

using testing::PictureTest;

class RegionOpsTest : public PictureTest {};

// A rectangle with its top-left pixel at (10, 10), 20 x 16: the inner rectangle is columns
// 12-28 and rows 12-24.
constexpr int kLeft = 10, kTop = 10, kWidth = 20, kHeight = 16;
// The full rectangle is columns 10-29 and rows 10-25, so the inner one gives up two pixels at the
// left and top but one at the right and bottom. That leaves 17 x 13 = 221 pixels.
bool InInner(int c, int r) { return c >= 12 && c <= 28 && r >= 12 && r <= 24; }

TEST_F(RegionOpsTest, BrightnessSaturatesTheInnerRectangleOnly) {
  // From 100, the offsets lead to 400, -200 and 105; the first two must clamp to 255 and 0 rather
  // than wrap in a byte.
  for (const auto& [offset, expected] :
       {std::pair{300, 255}, std::pair{-300, 0}, std::pair{5, 105}}) {
    Open(64, 48, 100);
    ASSERT_EQ(SetBrightnessOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, offset, 0), 1);
    for (int r = 0; r < 48; ++r) {
      for (int c = 0; c < 64; ++c)
        ASSERT_EQ(At(c, r), InInner(c, r) ? expected : 100) << c << "," << r;
    }
    CloseCPixora(0);
  }
}

TEST_F(RegionOpsTest, FiltersTheInnerRectangleFromTheUnchangedPicture) {
  Open(64, 48, 0);
  At(20, 20) = 255;
  ASSERT_EQ(SetFilterOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, 2, 0, 0), 1);
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      // The nine pixels whose 3 x 3 window holds the bright one get 255 / 9 = 28. Feeding results
      // back into later windows would change these values and spread grey further.
      const bool near = std::abs(c - 20) <= 1 && std::abs(r - 20) <= 1;
      ASSERT_EQ(At(c, r), near ? 28 : 0) << c << "," << r;
    }
  }
  // The sigma filter keeps a pixel whose neighbours all lie beyond its tolerance.
  Open(64, 48, 200);
  At(20, 20) = 100;
  // The neighbours differ from the centre by 100, far over the tolerance of 10.
  ASSERT_EQ(SetFilterOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, 3, 10, 0), 1);
  EXPECT_EQ(At(20, 20), 100);
  // A type without a kernel leaves the pixels; so does an empty region, which fails.
  EXPECT_EQ(SetFilterOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, 12, 0, 0), 1);
  EXPECT_EQ(At(20, 20), 100);
  EXPECT_EQ(SetFilterOnRegion(X(kLeft), Y(kTop), -5, kHeight, 2, 0, 0), 0);
  EXPECT_EQ(At(20, 20), 100);
}

// A ring is filtered row by row from the top: each row's kernels see the rows above it
// already filtered, its own row and those below as they were.
TEST_F(RegionOpsTest, RingRowsSeeTheFilteredRowsAbove) {
  Open(64, 48, 0);
  At(32, 24) = 255;
  // With a height of 0 the position is the region's centre, not its top-left corner, so row 23
  // above it is filtered too.
  ASSERT_EQ(SetFilterOnRegion(X(32), Y(24), 10, 0, 2, 0, 0), 1);
  EXPECT_EQ(At(32, 23), 255 / 9);
  EXPECT_EQ(At(30, 23), 0);
  // Three filtered 28s above plus the untouched 255 make 339 / 9 = 37. Had the left neighbour
  // already been replaced by its 34, the result would be 41.
  EXPECT_EQ(At(32, 24), (3 * 28 + 255) / 9);
  EXPECT_EQ(At(31, 24), (2 * 28 + 255) / 9);
  EXPECT_EQ(At(32, 25), (34 + 37 + 34) / 9);
  EXPECT_EQ(At(32, 40), 0);
}

// The wide kernels near the picture's edge read the nearest pixel inside: OpenCV's
// replicated border over the inner rectangle of the whole picture.
TEST_F(RegionOpsTest, WideFiltersAtThePictureEdgeEqualOpenCv) {
  for (int type : {4, 5, 6, 7, 8, 9}) {
    OpenRandom(64, 48, 3);
    const cv::Mat before = AsMat();
    // Types go in pairs by window side, and the even one of a pair leaves out the centre: type 4
    // divides by 24, type 5 by 25.
    const int side = type <= 5 ? 5 : type <= 7 ? 7 : 9;
    const bool withoutCentre = type % 2 == 0;
    cv::Mat sums;
    // Unnormalised 32-bit sums keep OpenCV from rounding or saturating, so the division below can
    // truncate as the library does.
    cv::boxFilter(before, sums, CV_32S, cv::Size(side, side), cv::Point(-1, -1), false,
                  cv::BORDER_REPLICATE);
    ASSERT_EQ(SetFilterOnRegion(X(0), Y(0), 64, 48, type, 0, 0), 1);
    int wrong = 0;
    for (int r = 0; r < 48; ++r) {
      for (int c = 0; c < 64; ++c) {
        // Over the whole picture the untouched rim is two pixels wide on all four sides, unlike
        // the one pixel at the right and bottom in InInner.
        const bool inner = c >= 2 && c <= 61 && r >= 2 && r <= 45;
        const int centre = withoutCentre ? before.at<uint8_t>(r, c) : 0;
        const int expected =
            inner ? (sums.at<int>(r, c) - centre) / (side * side - (withoutCentre ? 1 : 0))
                  : before.at<uint8_t>(r, c);
        if (At(c, r) != expected) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "type " << type;
    CloseCPixora(0);
  }
}

TEST_F(RegionOpsTest, ContrastZeroFillsTheRegionWithItsMean) {
  OpenRandom(64, 48, 11);
  int64_t sum = 0, count = 0;
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      if (InInner(c, r)) sum += At(c, r), ++count;
    }
  }
  const cv::Mat before = AsMat();
  ASSERT_EQ(SetContrastOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, 0, 0), 1);
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c)
      ASSERT_EQ(At(c, r), InInner(c, r) ? sum / count : before.at<uint8_t>(r, c));
  }
  // 100 percent leaves it; a huge percent saturates without overflow.
  ASSERT_EQ(SetContrastOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, 100, 0), 1);
  EXPECT_EQ(At(20, 20), sum / count);
  // A pixel below the mean is pushed far under 0 by the largest percent and must clamp to 0. A
  // difference of 2 or more times INT_MAX no longer fits 32 bits.
  At(20, 20) = 0;
  ASSERT_EQ(SetContrastOnRegion(X(kLeft), Y(kTop), kWidth, kHeight, INT_MAX, 0), 1);
  EXPECT_EQ(At(20, 20), 0);
}

TEST_F(RegionOpsTest, IntegrationAveragesTheRegionOverFourGrabs) {
  uint8_t* pixels = Open(64, 48, 7);
  EXPECT_EQ(IntegrationOfRegion(X(kLeft), Y(kTop), kWidth, kHeight, 2, 0), 0);  // no start
  // The sum is 101, and 101 / 4 gives 25.
  const int values[] = {10, 20, 30, 41};
  // Step 1 starts a run, 2 adds a grab and 99 adds the last one and writes the mean.
  const int steps[] = {1, 2, 2, 99};
  for (int grab = 0; grab < 4; ++grab) {
    // Later grabs put 99 outside the region, yet the end expects 7 there: the last step brings
    // back the first grab's surroundings.
    if (grab > 0) std::fill_n(pixels, 64 * 48, 99);
    for (int r = kTop; r < kTop + kHeight; ++r) {
      for (int c = kLeft; c < kLeft + kWidth; ++c) At(c, r) = static_cast<uint8_t>(values[grab]);
    }
    ASSERT_EQ(IntegrationOfRegion(X(kLeft), Y(kTop), kWidth, kHeight, steps[grab], 0), 1);
  }
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) {
      // Integration covers the full 20 x 16 rectangle, not the inner one.
      const bool inside = c >= kLeft && c < kLeft + kWidth && r >= kTop && r < kTop + kHeight;
      ASSERT_EQ(At(c, r), inside ? 25 : 7) << c << "," << r;
    }
  }
  EXPECT_EQ(State().integration, nullptr);
  // With the run over, steps 2 and 99 fail again for want of a start; 0 and 100 are refused as
  // well.
  for (int step : {0, 100, 2, 99}) EXPECT_EQ(IntegrationOfRegion(0, 0, 5, 5, step, 0), 0) << step;
}

TEST_F(RegionOpsTest, PixelValuesAndMeans) {
  Open(64, 48, 0);
  At(0, 0) = 1, At(63, 0) = 2, At(0, 47) = 3, At(63, 47) = 4;
  // Far-off points clamp to the nearest corner. Centred y grows upward, so INT_MAX means row 0.
  EXPECT_EQ(GetPixelValue(INT_MIN, INT_MAX, 0), 1);
  EXPECT_EQ(GetPixelValue(INT_MAX, INT_MAX, 0), 2);
  EXPECT_EQ(GetPixelValue(INT_MIN, INT_MIN, 0), 3);
  EXPECT_EQ(GetPixelValue(INT_MAX, INT_MIN, 0), 4);
  // Radius 1 counts the centre, the pixel to its left and the one above it.
  At(20, 20) = 30, At(19, 20) = 60, At(20, 19) = 90, At(21, 20) = 200, At(20, 21) = 200;
  // (30 + 60 + 90) / 3 = 60; counting the two 200s as well would give 116.
  EXPECT_EQ(GetAveragePixelsCircleRegion(X(20), Y(20), 1, 0), 60);
  EXPECT_EQ(GetAveragePixelsCircleRegion(X(20), Y(20), 0, 0), 0);
  // The nominal area divides, also where the picture cut the rectangle; no area gives 0.
  Open(64, 48, 100);
  EXPECT_EQ(GetAveragePixelsOfRegion(X(10), Y(10), 10, 10, 0), 100);
  // Three columns of 100 count towards a nominal width of ten, giving 30.
  EXPECT_EQ(GetAveragePixelsOfRegion(X(60), Y(10), 10, 10, 0), 100 * 3 / 10);
  EXPECT_EQ(GetAveragePixelsOfRegion(X(10), Y(10), -4, 10, 0), 0);
  EXPECT_EQ(GetAveragePixelsOfRegion(X(10), Y(10), 0, 10, 0), 0);
  // INT_MIN is the one width whose negation overflows an int.
  EXPECT_EQ(GetAveragePixelsOfRegion(X(10), Y(10), INT_MIN, 10, 0), 0);
}

// Box means of the summed-area tables against OpenCV's integral picture.
TEST_F(RegionOpsTest, RectangleAndBrightestMeansEqualOpenCvIntegral) {
  OpenRandom(64, 48, 5);
  cv::Mat integral;
  cv::integral(AsMat(), integral, CV_64F);
  auto mean = [&](int left, int top, int right, int bottom) {  // inclusive bounds
    // OpenCV's table has an extra row and column of zeros in front, so the inclusive right and
    // bottom bounds need the + 1.
    const double sum = integral.at<double>(bottom + 1, right + 1) -
                       integral.at<double>(top, right + 1) - integral.at<double>(bottom + 1, left) +
                       integral.at<double>(top, left);
    return static_cast<int>(sum / ((right - left + 1) * (bottom - top + 1)));
  };
  EXPECT_EQ(GetAveragePixelsRectRegion(X(30), Y(20), 5, 3, 0), mean(25, 17, 34, 22));
  // Columns -4 to 5 and rows 43 to 48 are cut to 0-5 and 43-47, and here the cut area of 30 pixels
  // divides, not the nominal 60.
  EXPECT_EQ(GetAveragePixelsRectRegion(X(1), Y(46), 5, 3, 0), mean(0, 43, 5, 47));
  EXPECT_EQ(GetAveragePixelsRectRegion(X(30), Y(20), 0, 3, 0), 0);

  int best = -1, bestColumn = -1, bestRow = -1;
  for (int c = 8; c < 8 + 30; ++c) {
    for (int r = 4; r < 4 + 20; ++r) {
      const int local = mean(std::max(c - 3, 0), std::max(r - 2, 0), c + 2, r + 1);
      // On a tie the later position wins, so the scan order, column by column and downward within
      // each, is part of the expected result.
      if (local >= best) best = local, bestColumn = c, bestRow = r;
    }
  }
  int x = -1, y = -1;
  EXPECT_EQ(GetPixelMaxLuxRegion(X(8), Y(4), 30, 20, 7, 5, &x, &y, 0), best);
  EXPECT_EQ(x, X(bestColumn));
  EXPECT_EQ(y, Y(bestRow));
}

TEST_F(RegionOpsTest, ClosedLibraryOrBadSlotGivesZero) {
  int x = 5, y = 5;
  // Slot 0 is tried before anything is open; slots 16 and 3 are tried while slot 0 is open.
  for (int slot : {0, 16, 3}) {
    if (slot == 16) Open(64, 48, 100);
    EXPECT_EQ(SetFilterOnRegion(0, 0, 10, 10, 2, 0, slot), 0);
    EXPECT_EQ(SetBrightnessOnRegion(0, 0, 10, 10, 5, slot), 0);
    EXPECT_EQ(SetContrastOnRegion(0, 0, 10, 10, 5, slot), 0);
    EXPECT_EQ(IntegrationOfRegion(0, 0, 10, 10, 1, slot), 0);
    EXPECT_EQ(GetPixelValue(0, 0, slot), 0);
    EXPECT_EQ(GetAveragePixelsOfRegion(0, 0, 10, 10, slot), 0);
    EXPECT_EQ(GetAveragePixelsCircleRegion(0, 0, 5, slot), 0);
    EXPECT_EQ(GetAveragePixelsRectRegion(0, 0, 5, 5, slot), 0);
    EXPECT_EQ(GetPixelMaxLuxRegion(0, 0, 10, 10, 3, 3, &x, &y, slot), 0);
    // The 5 set above is overwritten, so a failing call still writes its output.
    EXPECT_EQ(x, 0);
    EXPECT_EQ(GetPixelMaxLuxRegion(0, 0, 10, 10, 3, 3, nullptr, nullptr, slot), 0);
  }
  // The refused calls left the open slot's pixel as it was.
  EXPECT_EQ(At(32, 24), 100);
}

}  // namespace
}  // namespace pixora
