#pragma once
// Real-time threads: the policy a cycle thread asks for (SCHED_FIFO at a priority, the
// process's memory locked) and what it got, and a thread that wakes at absolute deadlines of
// CLOCK_MONOTONIC, the clock the kernel's interrupt time runs on on the system clock.
//
// RealTimeThread, as a picture:
//
//   idle ──SetDeadline(t)──► armed ──t reached──► routine(t) ──► idle, or armed again when
//     ▲                        │                                 the routine set a deadline
//     └──────Cancel()──────────┘
//
// A deadline further away than kFinalStretchNs is waited for on a condition variable until
// that stretch before it, so a new deadline, a cancel or a stop is seen at once; the last
// stretch is one clock_nanosleep with TIMER_ABSTIME to the exact time, as cyclictest sleeps.
// A cancel or stop during the last stretch is honoured when the sleep ends (the routine does
// not run); a deadline moved earlier during it is served when the sleep ends.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wdm {

// The priority the machine cycle runs at: above the kernel's interrupt threads (50) and the
// server's highest threads (40), as cyclictest is usually run.
inline constexpr int kCycleThreadPriority = 80;

struct RealTimeGrant {
  bool fifo = false;          // SCHED_FIFO granted
  int priority = 0;           // its priority, 0 when the thread runs at normal priority
  bool memoryLocked = false;  // the process's memory is locked
  std::string refused;        // what was refused and why; empty when all was granted
};

// Asks for SCHED_FIFO at priority (clamped to 1..99) for the calling thread and locks the
// process's memory (once per process). Memory is locked only where that has no cap that later
// allocations could hit (RLIMIT_MEMLOCK unlimited, or CAP_IPC_LOCK), with MCL_ONFAULT, and
// never in a sanitizer build (its shadow memory is huge). What is refused is written as one
// line to the host trace, naming who asked.
RealTimeGrant ApplyRealTimePolicy(int priority, const std::string& who);

int64_t MonotonicNs();  // CLOCK_MONOTONIC in ns
// clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME) to deadlineNs, resumed after a signal.
void SleepUntilMonotonicNs(int64_t deadlineNs);

class RealTimeThread {
 public:
  static constexpr int64_t kFinalStretchNs = 2'000'000;  // the last 2 ms are one nanosleep

  using Routine = std::function<void(int64_t deadlineNs)>;

  // Starts the thread; it applies the policy (priority 0: none, normal priority) and waits.
  RealTimeThread(std::string name, int priority, Routine routine);
  ~RealTimeThread();  // Stop(); never from inside the routine
  RealTimeThread(const RealTimeThread&) = delete;
  RealTimeThread& operator=(const RealTimeThread&) = delete;

  // The routine runs once at deadlineNs (CLOCK_MONOTONIC); a pending deadline is replaced.
  // true when one was pending. Callable from the routine (the next expiry of a chain).
  bool SetDeadline(int64_t deadlineNs);
  bool Cancel();  // true when a deadline was pending
  bool Pending() const;
  int64_t PendingDeadline() const;  // 0 when none
  // Returns once the routine does not run (at once from inside it).
  void WaitWhileRunning();
  // Ends the thread: from outside it returns once the thread has ended; from inside the
  // routine the thread ends when the routine returns.
  void Stop();

  bool OnThisThread() const;   // the caller is this thread
  RealTimeGrant Grant();       // what the thread got; waits until it has started
  int64_t LastWakeNs() const;  // when the sleep of the last served expiry ended

 private:
  void Body(int priority);

  std::string name_;
  Routine routine_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  bool pending_ = false;
  bool running_ = false;
  int64_t deadline_ = 0;
  int64_t lastWake_ = 0;
  RealTimeGrant grant_;
  std::thread thread_;
};

namespace detail {
// The two system calls of the policy, replaceable by a test (null restores them). Each
// returns 0 or an errno value. With replaced calls the lock result is not kept per process.
struct RealTimeCalls {
  int (*setFifo)(int priority);  // for the calling thread
  int (*lockMemory)();
};
void SetRealTimeCallsForTest(const RealTimeCalls* calls);
}  // namespace detail

}  // namespace wdm
