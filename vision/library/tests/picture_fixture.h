#pragma once
// A test with one open slot: its pixels by column and picture row, centred coordinates of a
// pixel, the slot as an OpenCV picture (top-down) and back.
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>

#include "vision/library/state.h"
#include "vision/library/tests/library_fixture.h"

namespace pixora::testing {

class PictureTest : public LibraryTest {
 protected:
  uint8_t* Open(int width, int height, uint8_t fill = 0) {
    uint8_t* buffer = nullptr;
    EXPECT_EQ(OpenCPixora(width, height, &buffer, 0, nullptr), 1);
    if (buffer) std::fill_n(buffer, static_cast<size_t>(width) * height, fill);
    return buffer;
  }
  static uint8_t& At(int column, int row) {
    return State().images[0].pixels[State().IndexOf(column, row)];
  }
  // The centred point of a pixel (zero offsets).
  static int X(int column) { return column - State().halfWidth; }
  static int Y(int row) { return State().halfHeight - row; }

  static cv::Mat AsMat() {
    const VisionState& state = State();
    cv::Mat picture(state.height, state.width, CV_8U);
    for (int r = 0; r < state.height; ++r) {
      for (int c = 0; c < state.width; ++c) picture.at<uint8_t>(r, c) = At(c, r);
    }
    return picture;
  }
  static void FromMat(const cv::Mat& picture) {
    for (int r = 0; r < picture.rows; ++r) {
      for (int c = 0; c < picture.cols; ++c) At(c, r) = picture.at<uint8_t>(r, c);
    }
  }
  void OpenRandom(int width, int height, unsigned seed) {
    Open(width, height);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 255);
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) At(c, r) = static_cast<uint8_t>(level(random));
    }
  }
  // A grey picture file opened at its own size into slot 0; false when it cannot be read.
  bool OpenPicture(const std::string& path) {
    const cv::Mat picture = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (picture.empty()) return false;
    Open(picture.cols, picture.rows);
    FromMat(picture);
    return true;
  }
};

}  // namespace pixora::testing
