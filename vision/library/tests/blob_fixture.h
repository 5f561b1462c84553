#pragma once
// Point lists of the blob records as plain pixel lists and sets.
#include <opencv2/imgproc.hpp>
#include <set>
#include <utility>
#include <vector>

#include "vision/library/blobs.h"

namespace pixora::testing {

using Pixels = std::vector<std::pair<int, int>>;  // (column, row)
using PixelSet = std::set<std::pair<int, int>>;

inline Pixels ListOf(const PointList& list) {
  Pixels pixels;
  for (const BlobPoint* p = list.first; p; p = p->next) pixels.emplace_back(p->x, p->y);
  return pixels;
}

inline PixelSet SetOf(const PointList& list) {
  const Pixels pixels = ListOf(list);
  return PixelSet(pixels.begin(), pixels.end());
}

inline PixelSet SetOf(const cv::Mat& mask) {
  PixelSet pixels;
  for (int r = 0; r < mask.rows; ++r)
    for (int c = 0; c < mask.cols; ++c)
      if (mask.at<uint8_t>(r, c)) pixels.emplace(c, r);
  return pixels;
}

// What the 3 x 3 cross leaves of a mask.
inline cv::Mat Eroded(const cv::Mat& mask) {
  cv::Mat eroded;
  cv::erode(mask, eroded, cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)));
  return eroded;
}

}  // namespace pixora::testing
