// GetAllBlobs kind 1 over a 1024 x 768 picture of 100 seeded blobs against OpenCV's
// threshold and 8-connected components with statistics on the same rectangle, OpenCV on one
// thread (its parallel labelling would race a single pass). Rounds alternate; the medians
// are compared. Ours also keeps every pixel in its blob's list, finds the contour and sums
// 64-bit grey moments, work the peer does not do.
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "platform/bench/allocation_counter.h"
#include "vision/library/bench/rounds.h"
#include "vision/library/pixora.h"

int main() {
  constexpr int kWidth = 1024, kHeight = 768, kRounds = 101, kThreshold = 128;
  cv::setNumThreads(1);
  uint8_t* buffer = nullptr;
  if (OpenCPixora(kWidth, kHeight, &buffer, 0, nullptr) != 1) return 1;
  cv::Mat picture(kHeight, kWidth, CV_8U);
  cv::randu(picture, 0, 90);
  std::mt19937 random(126);
  std::uniform_int_distribution<int> cx(20, kWidth - 21), cy(20, kHeight - 21), radius(10, 22),
      level(150, 255);
  for (int i = 0; i < 100; ++i)
    cv::circle(picture, {cx(random), cy(random)}, radius(random), cv::Scalar(level(random)),
               cv::FILLED);
  // The slot's rows run bottom-up.
  for (int r = 0; r < kHeight; ++r)
    std::copy_n(picture.ptr(r), kWidth, buffer + static_cast<size_t>(kHeight - 1 - r) * kWidth);
  // Ours scans the whole picture's rectangle less two columns and rows at the start and one
  // before the clamped end.
  const cv::Rect scan(2, 2, kWidth - 4, kHeight - 4);
  cv::Mat binary, labels, stats, centroids;
  int ourCount = 0, theirCount = 0;
  auto ours = [&] {
    ourCount = GetAllBlobs(-kWidth / 2, kHeight / 2, kWidth, kHeight, 1, kThreshold, 0, 0, 10, 0, 0,
                           0, 0, 0);
  };
  auto theirs = [&] {
    cv::threshold(picture(scan), binary, kThreshold - 1, 255, cv::THRESH_BINARY);
    theirCount = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
  };
  const uint64_t allocations =
      pixora::bench::AllocationsOfOneCall(ours, bench_support::AllocationCount);
  const pixora::bench::Medians medians =
      pixora::bench::AlternatingRounds(kRounds, ours, theirs, [] {});
  const double foreground = cv::countNonZero(picture(scan) >= kThreshold) * 100.0 / scan.area();
  CloseCPixora(0);
  std::printf(
      "blobs: GetAllBlobs kind 1 on 1024 x 768, %d blobs (%.1f %% foreground), against "
      "cv::threshold + cv::connectedComponentsWithStats (%d components), one thread (target at "
      "least 0.7)\n",
      ourCount, foreground, theirCount - 1);
  std::printf("blobs: %llu allocation(s) per call\n", static_cast<unsigned long long>(allocations));
  std::printf("blobs: %.0f vs %.0f = ratio %.3f\n", medians.ours, medians.theirs,
              medians.theirs / medians.ours);
  return 0;
}
