#pragma once
// What the view benchmarks share: the offscreen platform, median timing of frames.
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tavix_bench {

// The offscreen platform unless the caller chose one; call before making the application.
inline void Offscreen() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The median of frames runs of frame(), in nanoseconds.
inline double MedianNs(int frames, const std::function<void()>& frame) {
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    frame();
    ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(ns.begin(), ns.begin() + frames / 2, ns.end());
  return ns[static_cast<size_t>(frames / 2)];
}

}  // namespace tavix_bench
