// FitConicDirect + ConicToEllipse on 2560 seeded noisy points of an ellipse against OpenCV's
// fitEllipseDirect on the same points, OpenCV on one thread. Rounds alternate; the medians
// are compared. Ours makes one normalising pass and one moment pass, then fixed 6 x 6 and
// 2 x 2 algebra on the stack.
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "vision/library/bench/rounds.h"
#include "vision/library/conic.h"

// Times both fits on points whose true ellipse is known: centre (512, 384), semi-axes 180 and 70,
// turned by 0.5 radians, with normal noise of standard deviation 0.5 on each coordinate. The fixed
// seed fills one point list per library with the same values; our fit then runs twice for the
// allocation count before the timed rounds begin. The last result of both fits is printed beside
// the ratio, so accuracy can be read together with speed.
int main() {
  constexpr int kPoints = pixora::kFitPointCapacity, kRounds = 201;
  cv::setNumThreads(1);
  std::mt19937 random(127);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
  std::vector<pixora::FitPoint> points;
  std::vector<cv::Point2f> cvPoints;
  for (int i = 0; i < kPoints; ++i) {
    const double t = angle(random), ex = 180 * std::cos(t), ey = 70 * std::sin(t);
    // Both lists take their coordinates from this float point, so our doubles carry no more
    // precision than OpenCV's input.
    const cv::Point2f p(float(512 + ex * std::cos(0.5) - ey * std::sin(0.5) + noise(random)),
                        float(384 + ex * std::sin(0.5) + ey * std::cos(0.5) + noise(random)));
    cvPoints.push_back(p);
    points.push_back({p.x, p.y, 0.0});
  }
  pixora::Conic conic{};
  pixora::EllipseGeometry geometry;
  cv::RotatedRect box;
  bool fitted = true;
  auto ours = [&] {
    // The old value is tested last: the fit still runs after a failure, and one failure in any
    // round keeps the flag false.
    fitted = pixora::FitConicDirect(&conic, kPoints, points.data()) == pixora::FitCode::kOk &&
             pixora::ConicToEllipse(conic, nullptr, 0, 0.0, 0.0, &geometry) && fitted;
  };
  auto theirs = [&] { box = cv::fitEllipseDirect(cvPoints); };
  const uint64_t allocations =
      pixora::bench::AllocationsOfOneCall(ours, bench_support::AllocationCount);
  const pixora::bench::Medians medians =
      pixora::bench::AlternatingRounds(kRounds, ours, theirs, [] {});
  if (!fitted) return 1;
  std::printf(
      "ellipsefit: FitConicDirect + ConicToEllipse on %d noisy points against "
      "cv::fitEllipseDirect, one thread (target at least 0.5)\n",
      kPoints);
  // OpenCV's box holds full side lengths in either order, so they are halved and sorted to match
  // majorHalf and minorHalf.
  std::printf(
      "ellipsefit: centre (%.4f, %.4f) vs (%.4f, %.4f), semi-axes %.4f, %.4f vs %.4f, %.4f\n",
      geometry.centreX, geometry.centreY, box.center.x, box.center.y, geometry.majorHalf,
      geometry.minorHalf, 0.5 * std::fmax(box.size.width, box.size.height),
      0.5 * std::fmin(box.size.width, box.size.height));
  std::printf("ellipsefit: %llu allocation(s) per fit\n",
              static_cast<unsigned long long>(allocations));
  std::printf("ellipsefit: %.0f vs %.0f = ratio %.3f\n", medians.ours, medians.theirs,
              medians.theirs / medians.ours);
  return 0;
}
