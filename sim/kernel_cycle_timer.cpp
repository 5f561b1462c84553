/*
 * Repeats a step function by arming a kernel timer whose deferred routine arms it again after the
 * step. Start sets armed_ and Stop clears it. Entry reads that flag on both sides of the step.
 */
#include "sim/kernel_cycle_timer.h"

#include "platform/wdm/kernel.h"

namespace sim {

KernelCycleTimer::KernelCycleTimer(uint32_t periodUs, Step step, void* context)
    : periodUs_(periodUs), step_(step), context_(context) {
  wdm::KeInitializeTimer(&timer_);
  wdm::KeInitializeDpc(&dpc_, &Entry, this);
}

void KernelCycleTimer::Start() {
  if (periodUs_ == 0 || wdm::CurrentKernelOrNull() == nullptr) return;
  if (armed_.exchange(true)) return;
  Arm();
}

void KernelCycleTimer::Stop() {
  if (armed_.exchange(false) && wdm::CurrentKernelOrNull() != nullptr) {
    wdm::KeCancelTimer(&timer_);
    wdm::KeRemoveQueueDpc(&dpc_);
  }
}

void KernelCycleTimer::Arm() {
  // Relative due time in 100-ns units.
  wdm::KeSetTimer(&timer_, -static_cast<int64_t>(periodUs_) * 10, &dpc_);
}

void KernelCycleTimer::Entry(wdm::KDpc*, void* context, void*, void*) {
  auto* timer = static_cast<KernelCycleTimer*>(context);
  if (!timer->armed_.load()) return;
  timer->step_(timer->context_);
  // Read again because the step itself may call Stop. The due time is relative, so the next period
  // counts from here.
  if (timer->armed_.load()) timer->Arm();
}

}  // namespace sim
