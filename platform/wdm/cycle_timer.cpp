/*
 * Calls a routine as a DPC when a due time arrives, in one of two modes fixed at construction.
 * Under a manual clock a kernel timer queues the DPC; otherwise a real-time thread waits for a
 * monotonic deadline and queues it itself. Set stores the routine and context under mutex_ before
 * arming, and both modes end in Trampoline, which calls the routine with the lock released.
 * Setting the timer again from its routine counts from the deadline being served, so lateness does
 * not add up. Timers on real threads are also registered, so that they can be counted and disarmed
 * together.
 */
#include "platform/wdm/cycle_timer.h"

#include <set>

#include "platform/wdm/kernel_state.h"

namespace wdm {

namespace {

constexpr int64_t kNsPerUnit = 100;

struct CycleTimerRegistry {
  std::mutex mutex;
  std::set<CycleTimer*> timers;  // those on real threads
};

CycleTimerRegistry& Registry() {
  static CycleTimerRegistry registry;
  return registry;
}

// A DPC takes two pointer-sized arguments, so the 64-bit time travels in halves: 0x200000003 gives
// low 3 and high 2.
void SplitSystemTime(int64_t systemTime, void** low, void** high) {
  *low = reinterpret_cast<void*>(static_cast<uintptr_t>(systemTime & 0xFFFFFFFF));
  *high = reinterpret_cast<void*>(static_cast<uintptr_t>(systemTime >> 32));
}

}  // namespace

CycleTimer::CycleTimer(std::string name, int priority) : name_(std::move(name)) {
  // From here on a null thread_ marks manual mode, and the other methods choose their path by it.
  if (detail::K().clock->IsManual()) {
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, ManualTrampoline, this);
    return;
  }
  KeInitializeDpc(&dpc_, Trampoline, this);
  thread_ = std::make_unique<RealTimeThread>(name_, priority,
                                             [this](int64_t deadline) { Expire(deadline); });
  CycleTimerRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  registry.timers.insert(this);
}

CycleTimer::~CycleTimer() {
  if (thread_ != nullptr) {
    {
      // Leaves the registry first, so that the loops over all timers cannot reach one being torn
      // down. The lock is released before the wait for the thread.
      CycleTimerRegistry& registry = Registry();
      std::lock_guard<std::mutex> lk(registry.mutex);
      registry.timers.erase(this);
    }
    thread_->Stop();  // waits for an expiry the thread is serving
  } else if (detail::KOrNull() != nullptr) {
    KeCancelTimer(&timer_);
  }
  // The kernel may be gone before the timer, and then there is no DPC queue to clear.
  if (detail::KOrNull() != nullptr) {
    KeRemoveQueueDpc(&dpc_);
    KeFlushQueuedDpcs();  // a DPC another thread was draining has run
  }
  WaitForRoutine();
}

bool CycleTimer::Set(int64_t dueTime, PKDEFERRED_ROUTINE routine, void* context) {
  if (thread_ == nullptr) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      routine_ = routine;
      context_ = context;
    }
    return KeSetTimer(&timer_, dueTime, &dpc_);
  }
  int64_t deadline;
  {
    // The deadline is worked out under the same lock because it reads inRoutine_ and
    // servingDeadlineNs_ and may add to skipped_.
    std::lock_guard<std::mutex> lk(mutex_);
    routine_ = routine;
    context_ = context;
    deadline = RealDeadlineNs(dueTime);
  }
  return thread_->SetDeadline(deadline);
}

// Caller holds mutex_.
int64_t CycleTimer::RealDeadlineNs(int64_t dueTime) {
  const int64_t now = MonotonicNs();
  if (dueTime == 0) return now;
  if (dueTime > 0) {  // absolute system time
    const KernelClock& clock = *detail::K().clock;
    // An absolute time is moved to the interrupt clock by taking off the current offset between
    // the two clocks. A moment already past becomes now.
    const int64_t interrupt = dueTime - (clock.SystemTime() - clock.InterruptTime());
    return std::max(now, interrupt * kNsPerUnit);
  }
  // INT64_MIN cannot be negated, so it stands for a very long wait, halved to leave room for
  // adding the current time.
  const int64_t interval = dueTime == INT64_MIN ? INT64_MAX / 2 : -dueTime * kNsPerUnit;
  if (!inRoutine_) return now + interval;
  int64_t deadline = servingDeadlineNs_ + interval;
  if (deadline <= now) {  // fallen a whole period behind: the next point of the grid ahead
    // With a served deadline of 1000, an interval of 1000 and now at 3500, the next deadline 2000
    // is past: 1500 / 1000 + 1 = 2 points are skipped and the timer is set for 4000. A deadline
    // equal to now also moves on by one.
    const int64_t missed = (now - deadline) / interval + 1;
    deadline += missed * interval;
    skipped_ += static_cast<uint64_t>(missed);
  }
  return deadline;
}

bool CycleTimer::Cancel() {
  if (thread_ != nullptr) return thread_->Cancel();
  return KeCancelTimer(&timer_);
}

bool CycleTimer::IsSet() const {
  if (thread_ != nullptr) return thread_->Pending();
  Kernel::State& k = detail::K();
  // In manual mode the set flag belongs to the kernel's timer and is guarded by the kernel's lock,
  // not by mutex_.
  std::lock_guard<std::mutex> lk(k.timerMutex);
  return timer_.set;
}

RealTimeGrant CycleTimer::Grant() {
  return thread_ != nullptr ? thread_->Grant() : RealTimeGrant{};
}

int64_t CycleTimer::LastDeadlineNs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return servingDeadlineNs_;
}

int64_t CycleTimer::LastWakeNs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return lastWakeNs_;
}

uint64_t CycleTimer::SkippedExpiries() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return skipped_;
}

void CycleTimer::DisarmForKernel() {
  if (thread_ == nullptr) return;
  // Cancels before waiting, so that a pending deadline cannot start another run once the current
  // one is over.
  thread_->Cancel();
  thread_->WaitWhileRunning();
}

void CycleTimer::Expire(int64_t deadlineNs) {
  {
    // Stored before the DPC is queued, because the routine may call Set, which counts from this
    // deadline.
    std::lock_guard<std::mutex> lk(mutex_);
    servingDeadlineNs_ = deadlineNs;
    lastWakeNs_ = thread_->LastWakeNs();
  }
  Kernel::State* k = detail::KOrNull();
  if (k == nullptr) return;
  void* low;
  void* high;
  SplitSystemTime(k->clock->SystemTime(), &low, &high);
  KeInsertQueueDpc(&dpc_, low, high);  // from PASSIVE_LEVEL: runs here, now
}

void CycleTimer::Trampoline(KDpc* dpc, void* context, void* arg1, void* arg2) {
  auto* self = static_cast<CycleTimer*>(context);
  PKDEFERRED_ROUTINE routine;
  void* routineContext;
  {
    std::lock_guard<std::mutex> lk(self->mutex_);
    // The flag makes Set keep to the grid and WaitForRoutine hold back. Routine and context are
    // copied so that the call runs without the lock, which Set would otherwise block on.
    self->inRoutine_ = true;
    routine = self->routine_;
    routineContext = self->context_;
  }
  if (routine != nullptr) routine(dpc, routineContext, arg1, arg2);
  {
    std::lock_guard<std::mutex> lk(self->mutex_);
    self->inRoutine_ = false;
  }
  self->cv_.notify_all();
}

void CycleTimer::ManualTrampoline(KDpc* dpc, void* context, void* arg1, void* arg2) {
  auto* self = static_cast<CycleTimer*>(context);
  {
    std::lock_guard<std::mutex> lk(self->mutex_);
    // Manual mode has no thread deadline, so the interrupt time, turned into nanoseconds, stands
    // in for LastDeadlineNs.
    self->servingDeadlineNs_ = detail::K().clock->InterruptTime() * kNsPerUnit;
  }
  Trampoline(dpc, context, arg1, arg2);
}

// Must not be reached from the routine itself: the flag clears only after the routine returns, so
// the wait would never end.
void CycleTimer::WaitForRoutine() {
  std::unique_lock<std::mutex> lk(mutex_);
  cv_.wait(lk, [this] { return !inRoutine_; });
}

namespace detail {

size_t SetCycleTimerCount() {
  CycleTimerRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  size_t count = 0;
  for (CycleTimer* timer : registry.timers) count += timer->IsSet() ? 1 : 0;
  return count;
}

size_t DisarmCycleTimers() {
  CycleTimerRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  size_t count = 0;
  for (CycleTimer* timer : registry.timers) {
    // Counted before disarming, since the cancel takes away the pending deadline that IsSet looks
    // at.
    count += timer->IsSet() ? 1 : 0;
    timer->DisarmForKernel();
  }
  return count;
}

}  // namespace detail

}  // namespace wdm
