#pragma once
// A board's own cycle on the kernel clock: once started, the step runs once per period (the
// period asked again before each arming, so a board may change it), until stopped. The step
// runs in the timer's deferred routine. Stop cancels a pending period; a board stops its
// timer when it is detached, before its state goes, while the kernel that runs the timer is
// still there (a timer never started needs no stop).
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/wdm/dpc.h"
#include "platform/wdm/timer.h"

namespace sim {

class PeriodicTimer {
 public:
  // period: the next period in 100-ns units.
  PeriodicTimer(std::function<void()> step, std::function<int64_t()> period);
  ~PeriodicTimer() { Stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Arms the timer unless it runs; nothing without a period (0 or less) or without a kernel.
  void Start();
  void Restart();  // arms it anew: the next step one whole period from now
  void Stop();
  bool Running() const { return armed_.load(); }

 private:
  static void Entry(wdm::KDpc* dpc, void* context, void*, void*);
  void Arm();

  std::function<void()> step_;
  std::function<int64_t()> period_;
  std::atomic<bool> armed_{false};
  wdm::KTimer timer_;
  wdm::KDpc dpc_;
};

// The period of a number of microseconds, in 100-ns units.
inline int64_t PeriodOfMicroseconds(uint32_t microseconds) { return int64_t{microseconds} * 10; }

}  // namespace sim
