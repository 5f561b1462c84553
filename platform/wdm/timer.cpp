/*
 * Keeps the set timers in a map ordered by due time and then by setting order, and turns each
 * expiry into a queued DPC. Setting a timer converts its due time to interrupt time and inserts
 * it; FireDue later takes out what is due, called by the timer thread when the system clock runs.
 * The map, the timers' fields and the resolution request are guarded by timerMutex, which is
 * released before a DPC is queued so that its routine can set timers again. The remaining
 * functions read the kernel's clock or wait on it.
 */
#include "platform/wdm/timer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"

namespace wdm {

namespace {

// The interrupt time of a due time (negative relative, positive absolute system time, 0 now).
int64_t DueInterruptTime(const KernelClock& clock, int64_t dueTime) {
  const int64_t now = clock.InterruptTime();
  if (dueTime < 0) {
    // INT64_MIN has no positive counterpart, so it is not negated and becomes the latest possible
    // time.
    return dueTime == INT64_MIN ? INT64_MAX : now - dueTime;
  }
  if (dueTime == 0) return now;
  const int64_t offset = clock.SystemTime() - now;  // system time at interrupt time 0
  // With system time 1000000 at interrupt time 400000 the offset is 600000, so a due time of
  // 1050000 becomes 450000. A time already past becomes now.
  return std::max(now, dueTime - offset);
}

void TimerThreadBody(Kernel::State* k) {
  std::unique_lock<std::mutex> lk(k->timerMutex);
  while (!k->timerThreadStop) {
    if (k->timers.empty()) {
      k->timerCv.wait(lk);
      continue;
    }
    const int64_t due = k->timers.begin()->first.first;
    const int64_t now = k->clock->InterruptTime();
    if (due > now) {
      // The one-hour cap keeps the multiplication by 100 from overflowing when a timer is due at
      // INT64_MAX. Waking early is harmless, as the loop looks at the first timer again.
      const int64_t wait = std::min<int64_t>(due - now, int64_t{3600} * kUnitsPerSecond);
      k->timerCv.wait_for(lk, std::chrono::nanoseconds(wait * 100));
      continue;
    }
    // FireDue locks timerMutex itself, and so do the DPCs it lets run when they set a timer;
    // holding it here would deadlock.
    lk.unlock();
    k->FireDue(k->clock->InterruptTime());
    lk.lock();
  }
}

// On the system clock a kernel thread fires the timers; it starts with the first timer set.
// Caller holds timerMutex.
void EnsureTimerThread(Kernel::State& k) {
  // A joinable thread has already been started. Under timerMutex two callers cannot both start
  // one.
  if (k.clock->IsManual() || k.timerThread.joinable()) return;
  k.timerThread = std::thread(TimerThreadBody, &k);
}

}  // namespace

int64_t Kernel::State::NextDue() {
  std::lock_guard<std::mutex> lk(timerMutex);
  return timers.empty() ? INT64_MAX : timers.begin()->first.first;
}

void Kernel::State::FireDue(int64_t now) {
  // The expiries of one instant run at DISPATCH_LEVEL together; their DPCs then run as the
  // level drops, before the clock looks for the next expiry.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const int64_t systemTime = clock->SystemTime();
  void* const low = reinterpret_cast<void*>(static_cast<uintptr_t>(systemTime & 0xFFFFFFFF));
  void* const high = reinterpret_cast<void*>(static_cast<uintptr_t>(systemTime >> 32));
  for (;;) {
    KDpc* dpc = nullptr;
    {
      std::lock_guard<std::mutex> lk(timerMutex);
      if (timers.empty() || timers.begin()->first.first > now) break;
      KTimer* timer = timers.begin()->second;
      timers.erase(timers.begin());
      timer->signalled = true;
      dpc = timer->dpc;
      if (timer->period > 0) {
        // Counting from the due time and not from now keeps the period free of drift. If the new
        // time has also passed, the loop takes the timer again: due 5000, period 20000 and now
        // 50000 leave it set for 65000.
        timer->due += timer->period;
        timer->sequence = ++timerSequence;
        timers[{timer->due, timer->sequence}] = timer;
      } else {
        timer->set = false;
      }
    }
    if (dpc != nullptr) KeInsertQueueDpc(dpc, low, high);
  }
  KeLowerIrql(old);
}

// Must not be used on a set timer: it clears the due time and sequence by which the map entry is
// found.
void KeInitializeTimer(KTimer* timer) { *timer = KTimer{}; }

bool KeSetTimer(KTimer* timer, int64_t dueTime, KDpc* dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

bool KeSetTimerEx(KTimer* timer, int64_t dueTime, int32_t periodMs, KDpc* dpc) {
  Kernel::State& k = detail::K();
  const int64_t due = DueInterruptTime(*k.clock, dueTime);
  bool wasSet;
  {
    std::lock_guard<std::mutex> lk(k.timerMutex);
    wasSet = timer->set;
    // The old entry has to go before due and sequence change, since together they are its key.
    if (wasSet) k.timers.erase({timer->due, timer->sequence});
    timer->due = due;
    timer->period = periodMs > 0 ? int64_t{periodMs} * kUnitsPerMs : 0;
    timer->dpc = dpc;
    timer->signalled = false;
    timer->set = true;
    timer->sequence = ++k.timerSequence;
    k.timers[{timer->due, timer->sequence}] = timer;
    EnsureTimerThread(k);
  }
  // The timer thread may be sleeping until a later expiry, or with no timer at all, and must look
  // at the new first one.
  k.timerCv.notify_all();
  return wasSet;
}

bool KeCancelTimer(KTimer* timer) {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.timerMutex);
  if (!timer->set) return false;
  k.timers.erase({timer->due, timer->sequence});
  // The signalled state is left as it was, so a timer that expired before still reads as
  // signalled.
  timer->set = false;
  return true;
}

bool KeReadStateTimer(KTimer* timer) {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.timerMutex);
  return timer->signalled;
}

int64_t KeQueryInterruptTime() { return detail::K().clock->InterruptTime(); }

void KeQuerySystemTime(int64_t* systemTime) {
  if (systemTime) *systemTime = detail::K().clock->SystemTime();
}

int64_t KeQueryPerformanceCounter(int64_t* frequency) {
  const KernelClock& clock = *detail::K().clock;
  if (frequency) *frequency = clock.PerformanceFrequency();
  return clock.PerformanceCounter();
}

uint64_t ReadTimeStampCounter() { return detail::K().clock->TimeStampCounter(); }

void KeStallExecutionProcessor(uint32_t microseconds) {
  const KernelClock& clock = *detail::K().clock;
  if (clock.IsManual()) return;
  const int64_t until = clock.InterruptTime() + int64_t{microseconds} * 10;
  while (clock.InterruptTime() < until) {
  }
}

NTSTATUS KeDelayExecutionThread(KProcessorMode, bool, const int64_t* interval) {
  KernelClock& clock = *detail::K().clock;
  const int64_t deadline = DueInterruptTime(clock, interval ? *interval : 0);
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(mutex);
  // The condition is never true, so only the deadline ends the wait. A null interval counts as 0
  // and gives a deadline of now.
  clock.WaitUntilInterruptTime(cv, lk, deadline, [] { return false; });
  return STATUS_SUCCESS;
}

uint32_t ExSetTimerResolution(uint32_t desiredTime, bool setResolution) {
  constexpr uint32_t kDefault = 10000;  // 1 ms
  constexpr uint32_t kFinest = 5000;    // 0.5 ms
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.timerMutex);
  if (!setResolution) {
    k.timerResolution = 0;
    return kDefault;
  }
  k.timerResolution = desiredTime;
  // The stored request keeps the caller's value; only the result is limited, so 50 gives 5000 and
  // 20000 gives 10000.
  return std::clamp(desiredTime, kFinest, kDefault);
}

}  // namespace wdm
