#pragma once
// A periodic timer in place of the multimedia timers: a thread of its own, at the highest
// priority, calls the callback every period on the given clock (real time, or a ManualClock
// that a test advances).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/win32/clock.h"

namespace win32 {

class Thread;

class PeriodicTimer {
 public:
  using Callback = std::function<void()>;

  explicit PeriodicTimer(Clock& clock = CurrentClock());
  ~PeriodicTimer();  // kills the timer
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // The first call comes periodMs after the start. A call that comes late is not followed
  // by a burst of catch-up calls: the next one keeps to the period's grid after now.
  // false when the timer runs already, periodMs is 0 or no thread can be started.
  bool Start(uint32_t periodMs, Callback callback);

  // No call begins after Kill. From another thread Kill returns once a running call has
  // returned; from inside the callback it returns at once and the thread ends when the
  // callback returns. Killing a timer that does not run does nothing.
  void Kill();

  bool IsRunning() const;
  // Monotonic ms of the next call, 0 when not running. A test that sees it beyond the
  // clock's time knows the thread has finished the calls due and waits again.
  uint64_t NextDueMs() const;

 private:
  struct State;
  static void RunTimer(const std::shared_ptr<State>& state);  // the thread's body

  Clock& clock_;
  mutable std::mutex control_;    // guards state_ and thread_ against Start/Kill races
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a Kill
  std::unique_ptr<Thread> thread_;
};

}  // namespace win32
