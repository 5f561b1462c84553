/*
 * Owns the life of the one Kernel in the process and the state that the other kernel calls reach
 * through K() or KOrNull(). Construction publishes the kernel and ties a manual clock to its
 * timers; destruction stops the timers, unties the clock and only then withdraws the pointer.
 * Injected failures, timers and DPCs are guarded by separate mutexes.
 */
#include "platform/wdm/kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/wdm/kernel_state.h"

namespace wdm {

namespace {
std::atomic<Kernel*> g_kernel{nullptr};
}  // namespace

Kernel::State::State(const KernelOptions& o) : options(o) {
  clock = o.clock ? o.clock : &systemClock;
}

// Uses up one injected failure per call: after FailNext(call, 2) the next two calls return true
// and the third returns false, its entry having been erased.
bool Kernel::State::ShouldFail(KernelCall call) {
  std::lock_guard<std::mutex> lk(failMutex);
  auto it = failNext.find(call);
  if (it == failNext.end() || it->second == 0) return false;
  if (--it->second == 0) failNext.erase(it);
  return true;
}

Kernel::Kernel(KernelOptions options) : state_(std::make_unique<State>(options)) {
  Kernel* expected = nullptr;
  if (!g_kernel.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "wdm: a second Kernel while one exists\n");
    std::abort();
  }
  if (state_->clock->IsManual()) {
    // The cast relies on IsManual() being true only for a ManualKernelClock or a class derived
    // from it.
    auto* manual = static_cast<ManualKernelClock*>(state_->clock);
    manual->SetTimerSource(state_.get());
    if (options.installManualClockForWin32) win32::SetCurrentClock(manual);
  }
}

Kernel::~Kernel() {
  // Done while the kernel can still be found, since a DPC that is still running may call
  // CurrentKernel, which aborts without one.
  DropTimersAndDpcs();
  if (state_->clock->IsManual()) {
    auto* manual = static_cast<ManualKernelClock*>(state_->clock);
    // A clock passed in the options can outlive this kernel, so it must not keep a pointer to the
    // state.
    manual->SetTimerSource(nullptr);
    if (state_->options.installManualClockForWin32) win32::SetCurrentClock(nullptr);
  }
  g_kernel.store(nullptr);
}

KernelClock& Kernel::Clock() { return *state_->clock; }
const KernelOptions& Kernel::Options() const { return state_->options; }

void Kernel::FailNext(KernelCall call, uint32_t count) {
  std::lock_guard<std::mutex> lk(state_->failMutex);
  if (count == 0) {
    state_->failNext.erase(call);
  } else {
    // Replaces a count still outstanding; it does not add to it.
    state_->failNext[call] = count;
  }
}

void Kernel::ClearFailures() {
  std::lock_guard<std::mutex> lk(state_->failMutex);
  state_->failNext.clear();
}

// Changes nothing: counts the timers now set, cycle timers included.
size_t Kernel::SetTimerCount() const {
  std::lock_guard<std::mutex> lk(state_->timerMutex);
  return state_->timers.size() + detail::SetCycleTimerCount();
}

size_t Kernel::QueuedDpcCount() const {
  std::lock_guard<std::mutex> lk(state_->dpcMutex);
  return state_->dpcQueue.size();
}

size_t Kernel::DropTimersAndDpcs() {
  // The timer thread ends first, so no expiry it is running can set a timer again after the
  // queues are cleared.
  {
    std::lock_guard<std::mutex> lk(state_->timerMutex);
    state_->timerThreadStop = true;
  }
  state_->timerCv.notify_all();
  if (state_->timerThread.joinable()) {
    // A thread cannot join itself.
    if (state_->timerThread.get_id() == std::this_thread::get_id()) {
      state_->timerThread.detach();  // called from a timer's DPC: it ends by itself
    } else {
      state_->timerThread.join();
    }
  }
  // The result sums three kinds: 2 cycle timers, 3 timers and 1 queued DPC return 6.
  size_t dropped = detail::DisarmCycleTimers();
  {
    std::lock_guard<std::mutex> lk(state_->timerMutex);
    dropped += state_->timers.size();
    state_->timers.clear();
    state_->timerThreadStop = false;
    state_->timerResolution = 0;
  }
  {
    std::lock_guard<std::mutex> lk(state_->dpcMutex);
    dropped += state_->dpcQueue.size();
    state_->dpcQueue.clear();
  }
  return dropped;
}

uint32_t Kernel::TimerResolutionRequest() const {
  std::lock_guard<std::mutex> lk(state_->timerMutex);
  return state_->timerResolution;
}

Kernel* CurrentKernelOrNull() { return g_kernel.load(); }

Kernel& CurrentKernel() {
  Kernel* kernel = g_kernel.load();
  if (kernel == nullptr) {
    std::fprintf(stderr, "wdm: a kernel call while no Kernel exists\n");
    std::abort();
  }
  return *kernel;
}

namespace detail {
Kernel::State& K() { return CurrentKernel().Internal(); }
// For callers that must also work with no kernel, where K() would abort.
Kernel::State* KOrNull() {
  Kernel* kernel = g_kernel.load();
  return kernel ? &kernel->Internal() : nullptr;
}
}  // namespace detail

}  // namespace wdm
