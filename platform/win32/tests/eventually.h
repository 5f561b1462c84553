#pragma once
// Waits for a condition that another thread makes true, with a generous bound, so a slow
// machine does not fail a test and a broken one does not hang it.
#include <chrono>
#include <functional>
#include <thread>

namespace win32::testing {

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace win32::testing
