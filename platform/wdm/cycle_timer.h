#pragma once
// The one-shot timer and DPC that a cycle device arms once per period: Set arms it with a due
// time as KeSetTimer takes one (100 ns units; negative relative, positive absolute system
// time) and the deferred routine to run at the expiry; Cancel disarms it; destruction cancels
// it and waits for a routine that runs.
//
//   manual clock  a KTimer and its KDpc in the kernel's timer queue: the test's Advance fires
//                 it, the routine runs on the test's thread at DISPATCH_LEVEL
//   system clock  a real thread of its own (realtime.h: clock_nanosleep on absolute time,
//                 SCHED_FIFO and locked memory where allowed, one trace line when not)
//                 sleeps to the expiry and queues the DPC, which runs on that thread at
//                 DISPATCH_LEVEL
//
// A relative due time set while the timer's routine runs counts from the deadline of the
// expiry being served, not from the moment of the call: a chain that re-arms itself each
// cycle keeps to its period without drift, and its lateness is measured against that
// deadline. A chain that has fallen a whole period behind goes on at the next deadline of its
// grid that is still ahead; the expiries passed over are counted, not run in a burst.
//
// The kernel counts a set cycle timer among its set timers and disarms it when it drops its
// timers (an unload that leaves one set is reported). Destroying the timer from inside its
// own routine is not allowed.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wdm/dpc.h"
#include "platform/wdm/realtime.h"
#include "platform/wdm/timer.h"

namespace wdm {

class CycleTimer {
 public:
  explicit CycleTimer(std::string name = "cycle timer", int priority = kCycleThreadPriority);
  ~CycleTimer();
  CycleTimer(const CycleTimer&) = delete;
  CycleTimer& operator=(const CycleTimer&) = delete;

  // Arms the timer (a pending expiry is replaced); true when it was set already. The routine
  // gets (dpc, context, low and high 32 bits of the system time at the expiry).
  bool Set(int64_t dueTime, PKDEFERRED_ROUTINE routine, void* context);
  bool Cancel();  // true when it was set
  bool IsSet() const;

  bool OnRealThread() const { return thread_ != nullptr; }
  // What the real thread got (waits for its start); on a manual clock nothing is asked.
  RealTimeGrant Grant();
  // Of the expiry served last: its deadline (CLOCK_MONOTONIC ns on the system clock, the
  // interrupt time in ns on a manual one) and when the thread's sleep ended (0 on a manual
  // clock).
  int64_t LastDeadlineNs() const;
  int64_t LastWakeNs() const;
  uint64_t SkippedExpiries() const;  // passed over because the chain fell behind

  // The kernel's drop: disarms and waits for a running routine (unless called from it).
  void DisarmForKernel();

 private:
  static void Trampoline(KDpc* dpc, void* context, void* arg1, void* arg2);
  static void ManualTrampoline(KDpc* dpc, void* context, void* arg1, void* arg2);
  void Expire(int64_t deadlineNs);  // the real thread's routine
  int64_t RealDeadlineNs(int64_t dueTime);
  void WaitForRoutine();

  std::string name_;
  KTimer timer_{};                          // manual clock
  KDpc dpc_{};                              // queued at expiry, runs Trampoline
  std::unique_ptr<RealTimeThread> thread_;  // system clock

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  PKDEFERRED_ROUTINE routine_ = nullptr;
  void* context_ = nullptr;
  bool inRoutine_ = false;
  int64_t servingDeadlineNs_ = 0;  // the expiry whose routine runs or ran last
  int64_t lastWakeNs_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace wdm
