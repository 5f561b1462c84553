#pragma once
// A board's own cycle on the kernel clock: once started, Step runs once per period from a
// timer's deferred routine, which re-arms itself until Stop. Stop must run while the kernel
// that runs the timer is still there (a board's Detach); a timer never started needs none.
#include <atomic>
#include <cstdint>

#include "platform/wdm/dpc.h"
#include "platform/wdm/timer.h"

namespace sim {

class KernelCycleTimer {
 public:
  using Step = void (*)(void* context);

  KernelCycleTimer(uint32_t periodUs, Step step, void* context);
  KernelCycleTimer(const KernelCycleTimer&) = delete;
  KernelCycleTimer& operator=(const KernelCycleTimer&) = delete;

  uint32_t PeriodUs() const { return periodUs_; }
  bool Running() const { return armed_.load(); }
  // Starts the cycle once: nothing without a period, when running, or without a kernel.
  void Start();
  void Stop();

 private:
  static void Entry(wdm::KDpc* dpc, void* context, void*, void*);
  void Arm();

  uint32_t periodUs_;
  Step step_;
  void* context_;
  wdm::KTimer timer_;
  wdm::KDpc dpc_;
  std::atomic<bool> armed_{false};
};

}  // namespace sim
