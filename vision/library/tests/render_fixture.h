#pragma once
// Convex shapes drawn with 16 x 16 samples per pixel, grey by coverage, so their true
// geometry is known. Positions are in pixel terms: pixel (c, r) covers [c − 0.5, c + 0.5) x
// [r − 0.5, r + 0.5), rows downward.
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>

namespace pixora::testing {

// Draws on picture: pixels wholly inside get `in`, partly covered ones a mix with what was
// there. A pixel whose corners and edge middles all lie on one side is taken as wholly
// there (true for convex shapes whose outline bends less than once per few pixels).
template <class Inside>
void Render(cv::Mat& picture, int in, Inside inside) {
  for (int r = 0; r < picture.rows; ++r)
    for (int c = 0; c < picture.cols; ++c) {
      int probes = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) probes += inside(c - 0.5 + 0.5 * i, r - 0.5 + 0.5 * j);
      if (probes == 0) continue;
      uint8_t& pixel = picture.at<uint8_t>(r, c);
      if (probes == 9) {
        pixel = static_cast<uint8_t>(in);
        continue;
      }
      int covered = 0;
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
          covered += inside(c - 0.5 + (i + 0.5) / 16, r - 0.5 + (j + 0.5) / 16);
      pixel = static_cast<uint8_t>(pixel + (in - pixel) * covered / 256);
    }
}

struct DrawnEllipse {
  double column, row;   // centre
  double major, minor;  // semi-axes
  double degrees;       // of the major axis from the column axis, rows downward
  bool operator()(double c, double r) const {
    const double t = degrees * M_PI / 180.0, dc = c - column, dr = r - row;
    const double u = dc * std::cos(t) + dr * std::sin(t), v = -dc * std::sin(t) + dr * std::cos(t);
    return u * u / (major * major) + v * v / (minor * minor) <= 1.0;
  }
};

inline DrawnEllipse DrawnDisc(double column, double row, double radius) {
  return {column, row, radius, radius, 0.0};
}

struct DrawnRectangle {
  double left, top, right, bottom;  // edges
  bool operator()(double c, double r) const {
    return c >= left && c < right && r >= top && r < bottom;
  }
};

}  // namespace pixora::testing
