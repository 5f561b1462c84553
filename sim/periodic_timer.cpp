/*
 * Repeats a step on the kernel clock: the deferred routine runs it, asks for the period again and
 * sets the timer anew. armed_ decides whether the cycle goes on, and Stop clears it before
 * cancelling the timer and any queued routine.
 */
#include "sim/periodic_timer.h"

#include <utility>

#include "platform/wdm/kernel.h"

namespace sim {

PeriodicTimer::PeriodicTimer(std::function<void()> step, std::function<int64_t()> period)
    : step_(std::move(step)), period_(std::move(period)) {
  wdm::KeInitializeTimer(&timer_);
  wdm::KeInitializeDpc(&dpc_, &Entry, this);
}

void PeriodicTimer::Start() {
  if (wdm::CurrentKernelOrNull() == nullptr) return;
  const int64_t period = period_();
  // The period is tested first, so that a refused start leaves armed_ false.
  if (period <= 0 || armed_.exchange(true)) return;
  // A negative due time is relative: 250 us is passed as -2500.
  wdm::KeSetTimer(&timer_, -period, &dpc_);
}

void PeriodicTimer::Restart() { Arm(); }

void PeriodicTimer::Stop() {
  if (armed_.exchange(false) && wdm::CurrentKernelOrNull() != nullptr) {
    wdm::KeCancelTimer(&timer_);
    wdm::KeRemoveQueueDpc(&dpc_);
  }
}

void PeriodicTimer::Arm() {
  // Restart relies on its caller for a current kernel and a positive period.
  armed_.store(true);
  wdm::KeSetTimer(&timer_, -period_(), &dpc_);
}

void PeriodicTimer::Entry(wdm::KDpc*, void* context, void*, void*) {
  auto* timer = static_cast<PeriodicTimer*>(context);
  if (!timer->armed_.load()) return;
  timer->step_();
  // A stop during the step keeps the timer stopped.
  if (timer->armed_.load()) wdm::KeSetTimer(&timer->timer_, -timer->period_(), &timer->dpc_);
}

}  // namespace sim
