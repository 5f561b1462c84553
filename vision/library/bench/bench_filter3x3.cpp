// SetFilterOnRegion type 2 over a 1024 x 768 picture against OpenCV's 3 x 3 blur with a
// replicated border on the same rectangle, OpenCV on one thread like ours. Rounds alternate;
// the medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "vision/library/bench/rounds.h"
#include "vision/library/pixora.h"

int main() {
  constexpr int kWidth = 1024, kHeight = 768, kRounds = 201;
  cv::setNumThreads(1);
  uint8_t* buffer = nullptr;
  if (OpenCPixora(kWidth, kHeight, &buffer, 0, nullptr) != 1) return 1;
  cv::Mat picture(kHeight, kWidth, CV_8U), blurred;
  cv::randu(picture, 0, 256);
  // The same rectangle as ours: the inner rectangle of the whole picture.
  const cv::Rect inner(2, 2, kWidth - 4, kHeight - 4);
  auto ours = [&] { SetFilterOnRegion(-kWidth / 2, kHeight / 2, kWidth, kHeight, 2, 0, 0); };
  auto theirs = [&] {
    cv::blur(picture(inner), blurred, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
  };
  std::copy_n(picture.data, kWidth * kHeight, buffer);
  const uint64_t before = bench_support::AllocationCount();
  ours();
  const uint64_t allocations = bench_support::AllocationCount() - before;
  // A fresh picture before each round, outside the timing.
  const pixora::bench::Medians medians = pixora::bench::AlternatingRounds(
      kRounds, ours, theirs, [&] { std::copy_n(picture.data, kWidth * kHeight, buffer); });
  CloseCPixora(0);
  const double a = medians.ours, b = medians.theirs;
  std::printf(
      "filter3x3: SetFilterOnRegion type 2 on 1024 x 768 against cv::blur 3 x 3, one thread "
      "(target at least 0.5)\n");
  std::printf("filter3x3: %llu allocation(s) per call\n",
              static_cast<unsigned long long>(allocations));
  std::printf("filter3x3: %.0f vs %.0f = ratio %.3f\n", a, b, b / a);
  return 0;
}
