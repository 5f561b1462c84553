/*
 * Runs the edge detector on pictures held in the library's slot 0 and checks the grey values it
 * leaves there. Detection overwrites its region in place, with 0 for an edge pixel and 255 for the
 * rest, so a test opens and fills the picture, runs the detector, then reads the same pixels back.
 * Expected results come from flat greys, drawn shapes of known geometry and OpenCV's Canny. The
 * Canny runs print to stdout, which the tests capture around the calls.
 */
#include "vision/library/edges.h"

#include <opencv2/imgproc.hpp>
#include <random>

#include "vision/library/pixora.h"
#include "vision/library/tests/picture_fixture.h"

namespace pixora {
namespace {

// Both helpers take the grey that marks an edge, because the two maps compared are inverted: 0
// here, 255 from OpenCV.
class EdgesTest : public testing::PictureTest {
 protected:
  // Edge pixels (0) of the picture in a rectangle.
  static std::vector<cv::Point> EdgesOf(const cv::Mat& picture, const cv::Rect& rect, int edge) {
    std::vector<cv::Point> points;
    for (int r = rect.y; r < rect.y + rect.height; ++r) {
      for (int c = rect.x; c < rect.x + rect.width; ++c) {
        if (picture.at<uint8_t>(r, c) == edge) points.emplace_back(c, r);
      }
    }
    return points;
  }
  // The share of points with a point of the other set within 1 pixel.
  static double Near(const std::vector<cv::Point>& points, const cv::Mat& other, int edge) {
    int near = 0;
    for (const cv::Point& p : points) {
      bool found = false;
      // The 3 x 3 search does no bounds check, so points must lie at least one pixel inside the
      // other map. It stops at the first hit, so a point counts once.
      for (int dy = -1; dy <= 1 && !found; ++dy) {
        for (int dx = -1; dx <= 1 && !found; ++dx)
          found = other.at<uint8_t>(p.y + dy, p.x + dx) == edge;
      }
      near += found ? 1 : 0;
    }
    // An empty set scores 0, so a detector that finds nothing fails the agreement check.
    return points.empty() ? 0.0 : static_cast<double>(near) / static_cast<double>(points.size());
  }
};

// The expected gau values equal the Gaussian averaged over i - 0.5, i and i + 0.5, divided by 2
// pi: for i = 0, (0.8825 + 1 + 0.8825) / 3 / 6.2832 = 0.14669. The dgau value is -x exp(-x * x /
// 2) at x = 1, without that divisor.
TEST(PixoraEdges, GaussianTapsOfSigmaOne) {
  double gau[20], dgau[20];
  ASSERT_EQ(GaussianTaps(1.0, gau, dgau), 3);
  EXPECT_NEAR(gau[0], 0.14669, 5e-6);
  EXPECT_NEAR(gau[1], 0.09622, 5e-6);
  EXPECT_NEAR(gau[2], 0.02673, 5e-6);
  EXPECT_NEAR(gau[3], 0.00304, 5e-6);
  EXPECT_NEAR(dgau[1], -std::exp(-0.5), 1e-12);
  EXPECT_EQ(GaussianTaps(0.0, gau, dgau), 0);
  EXPECT_EQ(GaussianTaps(6.0, gau, dgau), 0);
  EXPECT_EQ(GaussianTaps(0.1, gau, dgau), 1);
}

// A uniform region: no magnitude anywhere. Given thresholds of 1 find nothing; estimated
// ones (high below low) come out 0 and trace every pixel, inside the border bands.
TEST_F(EdgesTest, UniformRegionUnderCanny) {
  struct Case {
    double sigma;
    int band;  // m: the top, bottom and left bands; the right one is m + 1
    int width;
  };
  // The printed width is twice the tap count plus one: sigma 1 gives 3 taps and 7, while 0 and 6
  // give no taps and 1.
  for (const Case& c : {Case{1.0, 1, 7}, Case{0.0, 0, 1}, Case{6.0, 0, 1}}) {
    Open(64, 48, 120);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(EdgeDetection(X(10), Y(10), 30, 20, 0, c.sigma, 1, 1, 0), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Smoothing with a Gaussian (width = " + std::to_string(c.width) + ") ...\n");
    for (int r = 10; r < 30; ++r) {
      for (int col = 10; col < 40; ++col) ASSERT_EQ(At(col, r), 255) << c.sigma;
    }
    ::testing::internal::CaptureStdout();
    // The region now holds the 255s of the first run, which is again uniform, so the picture needs
    // no refill.
    ASSERT_EQ(EdgeDetection(X(10), Y(10), 30, 20, 0, c.sigma, 0, -1, 0), 1);
    ::testing::internal::GetCapturedStdout();
    for (int r = 0; r < 48; ++r) {
      for (int col = 0; col < 64; ++col) {
        const bool inRegion = r >= 10 && r < 30 && col >= 10 && col < 40;
        const bool band =
            r < 10 + c.band || r >= 30 - c.band || col < 10 + c.band || col >= 40 - c.band - 1;
        ASSERT_EQ(At(col, r), !inRegion ? 120
                              : band    ? 255
                                        : 0)
            << c.sigma << ": " << col << "," << r;
      }
    }
    CloseCPixora(0);
  }
}

TEST_F(EdgesTest, OtherMethodsAndBadSlots) {
  EXPECT_EQ(EdgeDetection(0, 0, 10, 10, 0, 1.0, 0, -1, 0), 0);  // closed
  Open(64, 48, 120);
  // A lone dark pixel inside the region shows any write: method 1 returns 1 yet must leave both it
  // and its neighbour as they were.
  At(20, 20) = 0;
  EXPECT_EQ(EdgeDetection(X(10), Y(10), 30, 20, 1, 1.0, 0, -1, 0), 1);
  EXPECT_EQ(EdgeDetection(X(10), Y(10), 30, 20, 0, 1.0, 0, -1, 16), 0);
  EXPECT_EQ(EdgeDetection(X(10), Y(10), 30, 20, 0, 1.0, 0, -1, 5), 0);
  EXPECT_EQ(At(20, 20), 0);
  EXPECT_EQ(At(21, 20), 120);
}

cv::Mat ShapesPicture(int width, int height) {
  cv::Mat picture(height, width, CV_8U, cv::Scalar(50));
  cv::rectangle(picture, cv::Rect(30, 30, 80, 60), cv::Scalar(150), cv::FILLED);
  cv::rectangle(picture, cv::Rect(140, 40, 70, 120), cv::Scalar(250), cv::FILLED);
  cv::circle(picture, cv::Point(80, 170), 40, cv::Scalar(150), cv::FILLED);
  // The product and remainder go left to right, 200 % 300 = 200, so this disc has grey 250.
  cv::circle(picture, cv::Point(190, 200), 25, cv::Scalar(50 + 100 * 2 % 300), cv::FILLED);
  std::mt19937 random(17);
  std::normal_distribution<double> noise(0.0, 2.0);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // Noise can push grey 250 past 255, so the sum is rounded and clamped instead of wrapping to
      // a dark value.
      picture.at<uint8_t>(r, c) =
          cv::saturate_cast<uint8_t>(picture.at<uint8_t>(r, c) + noise(random));
    }
  }
  return picture;
}

TEST_F(EdgesTest, CannyAgreesWithOpenCv) {
  Open(256, 256);
  const cv::Mat picture = ShapesPicture(256, 256);
  FromMat(picture);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(EdgeDetection(X(0), Y(0), 256, 256, 0, 1.0, 40, 100, 0), 1);
  ::testing::internal::GetCapturedStdout();
  const cv::Mat ours = AsMat();
  cv::Mat blurred, theirs;
  cv::GaussianBlur(picture, blurred, cv::Size(0, 0), 1.0);
  cv::Canny(blurred, theirs, 100, 200, 3, true);
  // The margin of 10 leaves out the white border bands and keeps the neighbour search inside both
  // maps.
  const cv::Rect inside(10, 10, 236, 236);
  const std::vector<cv::Point> ourEdges = EdgesOf(ours, inside, 0);
  const std::vector<cv::Point> theirEdges = EdgesOf(theirs, inside, 255);
  // The four outlines total roughly 1000 pixels, so this makes sure the reference found most of
  // them before shares are compared.
  ASSERT_GT(theirEdges.size(), 800u);
  // This direction catches spurious edges, the next one missing edges.
  EXPECT_GE(Near(ourEdges, theirs, 255), 0.95) << ourEdges.size();
  EXPECT_GE(Near(theirEdges, ours, 0), 0.95) << theirEdges.size();
}

// Traces as long as the picture: a noise picture with thresholds 1 and 2, and a uniform one
// with estimated thresholds, where one trace walks every pixel.
TEST_F(EdgesTest, FullPictureTracesComplete) {
  OpenRandom(768, 575, 21);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(EdgeDetection(X(0), Y(0), 768, 575, 0, 1.0, 1, 2, 0), 1);
  int edges = 0;
  for (int r = 0; r < 575; ++r) {
    for (int c = 0; c < 768; ++c) edges += At(c, r) == 0 ? 1 : 0;
  }
  EXPECT_GT(edges, 768 * 575 / 10);
  std::fill_n(State().images[0].pixels.get(), State().PixelCount(), uint8_t{90});
  ASSERT_EQ(EdgeDetection(X(0), Y(0), 768, 575, 0, 1.0, 0, -1, 0), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(At(1, 1), 0);
  EXPECT_EQ(At(700, 500), 0);
  EXPECT_EQ(At(766, 573), 255);  // the right band is two columns wide
}

TEST_F(EdgesTest, MarrHildrethKeepsTheCoarseBorderWhite) {
  Open(128, 96);
  cv::Mat picture(96, 128, CV_8U, cv::Scalar(60));
  cv::circle(picture, cv::Point(64, 48), 25, cv::Scalar(180), cv::FILLED);
  FromMat(picture);
  ASSERT_EQ(EdgeDetection(X(4), Y(4), 120, 88, 2, 2.0, 0, 0, 0), 1);
  // sigma + 0.8 = 2.8: d = 9, bands of 10.
  int edges = 0;
  for (int r = 4; r < 92; ++r) {
    for (int c = 4; c < 124; ++c) {
      // The region ends before row 92 and column 124, so bands of 10 begin at row 82 and column
      // 114.
      const bool band = r < 14 || r >= 82 || c < 14 || c >= 114;
      if (band) {
        ASSERT_EQ(At(c, r), 255) << c << "," << r;
      }
      if (At(c, r) != 0) continue;
      ++edges;
      const double distance = std::hypot(c - 64.0, r - 48.0);
      EXPECT_NEAR(distance, 25.0, 2.5) << c << "," << r;
    }
  }
  EXPECT_GT(edges, 100);
  EXPECT_EQ(At(2, 2), 60);
  // Scale 0 at sigma 0.8, and a scale whose bands cover the region: no edges.
  for (double sigma : {0.8, 1e6, 1e300}) {
    // The previous run left its edge map in the region, so each sigma needs the disc restored.
    FromMat(picture);
    ASSERT_EQ(EdgeDetection(X(4), Y(4), 120, 88, 2, sigma, 0, 0, 0), 1);
    for (int r = 4; r < 92; ++r) {
      for (int c = 4; c < 124; ++c) ASSERT_EQ(At(c, r), 255) << sigma;
    }
  }
}

TEST_F(EdgesTest, CircleWritesOnlyItsRing) {
  Open(128, 96);
  const cv::Mat picture = ShapesPicture(128, 96);
  FromMat(picture);
  ::testing::internal::CaptureStdout();
  // A negative height selects a ring: outer radius 30, inner radius 10, centred on the given
  // point.
  ASSERT_EQ(EdgeDetection(X(64), Y(48), 30, -10, 0, 1.0, 0, -1, 0), 1);
  ::testing::internal::GetCapturedStdout();
  int written = 0;
  for (int r = 0; r < 96; ++r) {
    for (int c = 0; c < 128; ++c) {
      const double d = std::hypot(c - 64.0, r - 48.0);
      if (d > 31.0 || d < 9.0) {
        EXPECT_EQ(At(c, r), picture.at<uint8_t>(r, c)) << c << "," << r;
      }
      // Distances from 9 to 11 and from 28 to 31 go unchecked, leaving room for rounding and
      // border pixels at the rims. The input greys lie near 50 and 150, so a 0 or 255 here must
      // have been written.
      if (d < 28.0 && d > 11.0) {
        EXPECT_TRUE(At(c, r) == 0 || At(c, r) == 255);
        ++written;
      }
    }
  }
  EXPECT_GT(written, 1000);
}

}  // namespace
}  // namespace pixora
