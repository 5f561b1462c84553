// PMFind over camera.png scaled to 768 x 575 at angle 0 with the default plan and a 64 x 64
// template cut from it, against OpenCV's matchTemplate (TM_CCOEFF_NORMED) of the template over
// the whole picture with minMaxLoc, OpenCV on one thread. Rounds alternate; the medians are
// compared. The line before the last gives level 1 alone: its direct correlation is the
// floor, where OpenCV correlates through the DFT.
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/library/bench/rounds.h"
#include "vision/library/pattern_match.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

int main() {
  const std::string path = (std::filesystem::path(PIXORA_PICTURES) / "camera.png").string();
  const cv::Mat camera = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (camera.empty()) {
    std::fprintf(stderr, "pmfind: %s missing (python3-skimage)\n", path.c_str());
    return 1;
  }
  cv::setNumThreads(1);
  constexpr int kWidth = 768, kHeight = 575, kSide = 64;
  cv::Mat scene;
  cv::resize(camera, scene, cv::Size(kWidth, kHeight));
  uint8_t* buffer = nullptr;
  if (OpenCPixora(kWidth, kHeight, &buffer, 0, nullptr) != 1) return 1;
  for (int r = 0; r < kHeight; ++r)
    std::copy_n(scene.ptr(r), kWidth, buffer + (kHeight - 1 - r) * kWidth);
  // The camera man's head: picture column 320, row 130 at its top-left.
  const int hw = kWidth / 2, hh = kHeight / 2;
  if (PMCreateTemplate(320 - hw, hh - 130, kSide, kSide, 0) != 1) return 1;
  const cv::Mat templ = scene(cv::Rect(320, 130, kSide, kSide)).clone();
  int found = 0;
  cv::Point best;
  auto ours = [&] { found = PMFind(-hw, hh, kWidth, kHeight, 0, 0, 0.8, nullptr, 0); };
  auto theirs = [&] {
    cv::Mat scores;
    cv::matchTemplate(scene, templ, scores, cv::TM_CCOEFF_NORMED);
    double low = 0, high = 0;
    cv::Point lowAt;
    cv::minMaxLoc(scores, &low, &high, &lowAt, &best);
  };
  const pixora::bench::Medians medians = pixora::bench::AlternatingRounds(21, ours, theirs, [] {});
  const pixora::MatchRecord* m = pixora::PatternMatch().MatchAt(0);
  if (found < 1 || !m) return 1;
  std::printf(
      "pmfind: PMFind (default plan, angle 0) of a %d x %d template over %d x %d against "
      "cv::matchTemplate + cv::minMaxLoc, one thread (target at least 0.5)\n",
      kSide, kSide, kWidth, kHeight);
  std::printf("pmfind: %d match(es), the best at (%d, %d) score %.4f; OpenCV's best at (%d, %d)\n",
              found, m->left * m->level, m->top * m->level, m->score, best.x, best.y);
  // Level 1 alone, without a target.
  for (int n : {1, 2, 3, 4}) PMSetParameter(n, 0);
  const pixora::bench::Medians direct = pixora::bench::AlternatingRounds(3, ours, theirs, [] {});
  std::printf("pmfind: level 1 alone %.0f vs %.0f = ratio %.3f (no target)\n", direct.ours,
              direct.theirs, direct.theirs / direct.ours);
  std::printf("pmfind: %.0f vs %.0f = ratio %.3f\n", medians.ours, medians.theirs,
              medians.theirs / medians.ours);
  CloseCPixora(0);
  return 0;
}
