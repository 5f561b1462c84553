// The region tools through the shared library as the vision page loads it: coins.png saved
// as a bitmap, loaded by LoadBmpImage, then thresholds, a filter, an edge image and a
// spectrum filter, each against OpenCV or the same calls on the linked core.
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/pictures.h"
#include "vision/library/tests/shared_library.h"

namespace pixora {
namespace {

using testing::Picture;
using testing::SharedLibrary;

#define BIND(name) PIXORA_BIND(library, name)

class RegionToolsEndToEnd : public testing::PictureTest {};

TEST_F(RegionToolsEndToEnd, CoinsThroughTheSharedLibrary) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  const cv::Mat coins = cv::imread(path, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(coins.empty());
  const std::filesystem::path bitmap = std::filesystem::temp_directory_path() /
                                       ("pixora_coins_" + std::to_string(::getpid()) + ".bmp");
  ASSERT_TRUE(cv::imwrite(bitmap.string(), coins));
  SharedLibrary library;
  ASSERT_TRUE(library.Loaded()) << dlerror();
  BIND(OpenCPixora);
  BIND(CloseCPixora);
  BIND(LoadBmpImage);
  BIND(GetThreshold);
  BIND(SetThreshold);
  BIND(SetFilterOnRegion);
  BIND(EdgeDetection);
  BIND(FFT2);
  BIND(HigthLowPassFilter_iFFT2);
  BIND(iFFT2);
  BIND(closeFFT2);
  const int width = coins.cols, height = coins.rows;
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora_(width, height, &buffer, 0, nullptr), 1);
  ASSERT_EQ(LoadBmpImage_(bitmap.c_str(), 0), 1);
  std::filesystem::remove(bitmap);
  ASSERT_EQ(cv::norm(Picture(buffer, width, height), coins, cv::NORM_INF), 0.0);
  // The same picture in the linked core, for the tools without an outside oracle.
  ASSERT_TRUE(OpenPicture(path));
  auto X = [&](int column) { return column - width / 2; };
  auto Y = [&](int row) { return height / 2 - row; };

  const cv::Rect rect(40, 30, 280, 220);
  cv::Mat binary;
  const double otsu =
      cv::threshold(coins(rect), binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  EXPECT_EQ(GetThreshold_(X(rect.x), Y(rect.y), rect.width, rect.height, 3, 0, 0), otsu);
  ASSERT_EQ(SetThreshold_(X(rect.x), Y(rect.y), rect.width, rect.height, 3, 0, 0), otsu);
  cv::Mat expected = coins.clone();
  cv::threshold(coins(rect), binary, otsu - 1, 255, cv::THRESH_BINARY);  // at least T: white
  binary.copyTo(expected(rect));
  EXPECT_EQ(cv::norm(Picture(buffer, width, height), expected, cv::NORM_INF), 0.0);

  ASSERT_EQ(LoadBmpImage_(bitmap.c_str(), 0), 0);  // removed: the slot stays
  const cv::Mat thresholded = Picture(buffer, width, height);
  cv::Mat sums;
  cv::boxFilter(thresholded, sums, CV_32S, cv::Size(3, 3), cv::Point(-1, -1), false,
                cv::BORDER_REPLICATE);
  ASSERT_EQ(SetFilterOnRegion_(X(0), Y(0), width, height, 2, 0, 0), 1);
  const cv::Mat filtered = Picture(buffer, width, height);
  int wrong = 0;
  for (int r = 2; r < height - 2; ++r) {
    for (int c = 2; c < width - 2; ++c)
      wrong += filtered.at<uint8_t>(r, c) != sums.at<int>(r, c) / 9;
  }
  EXPECT_EQ(wrong, 0);

  // The edge image and a low-pass spectrum: the shared library and the core agree.
  FromMat(filtered);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(EdgeDetection_(X(20), Y(20), 300, 250, 0, 1.0, 0, -1, 0), 1);
  ASSERT_EQ(EdgeDetection(X(20), Y(20), 300, 250, 0, 1.0, 0, -1, 0), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cv::norm(Picture(buffer, width, height), AsMat(), cv::NORM_INF), 0.0);
  int handle = 0, ours = 0;
  ASSERT_EQ(FFT2_(X(60), Y(40), 128, 128, &handle, 0), 1);
  ASSERT_EQ(FFT2(X(60), Y(40), 128, 128, &ours, 0), 1);
  ASSERT_EQ(HigthLowPassFilter_iFFT2_(handle, 0.0, 20.0, 0, 0, 1), 1);
  ASSERT_EQ(HigthLowPassFilter_iFFT2(ours, 0.0, 20.0, 0, 0, 1), 1);
  ASSERT_EQ(iFFT2_(handle), 1);
  ASSERT_EQ(iFFT2(ours), 1);
  EXPECT_EQ(cv::norm(Picture(buffer, width, height), AsMat(), cv::NORM_INF), 0.0);
  EXPECT_EQ(closeFFT2_(handle), 1);
  EXPECT_EQ(CloseCPixora_(0), 1);
  EXPECT_EQ(CloseCPixora_(0), 0);
}

}  // namespace
}  // namespace pixora
