#pragma once
// A device that answers when the test lets it, or never: each call waits for one answer at
// most kLongestWaitMs of the server's clock (the manual clock of the test), as a board's node
// transaction does. A call made while its thread holds ExecutiveLock is noted and answered at
// once, so that a wait taken under the lock fails the test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/records/server_globals.h"

namespace server_testing {

class LateAnswers {
 public:
  static constexpr uint64_t kLongestWaitMs = 2000;

  // true when answered, false after the time-out.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ExecutiveLock().HeldByCurrentThread()) {
      ++underLock_;
      return true;
    }
    ++asked_;
    wake_.notify_all();
    const uint64_t deadline = win32::CurrentClock().MonotonicMs() + kLongestWaitMs;
    const bool answered =
        win32::CurrentClock().WaitUntil(wake_, lock, deadline, [this] { return answers_ > 0; });
    if (answered) --answers_;
    ++ended_;
    wake_.notify_all();
    return answered;
  }
  void Answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_;
    wake_.notify_all();
  }
  // Whether n calls are waiting or have waited (within a generous bound of real time): once
  // true, each of them has its deadline and waits on the clock.
  bool Asked(int n) { return Reached(asked_, n); }
  bool Ended(int n) { return Reached(ended_, n); }
  int UnderLock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return underLock_;
  }

 private:
  bool Reached(const int& count, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  int asked_ = 0;
  int ended_ = 0;
  int answers_ = 0;
  int underLock_ = 0;
};

}  // namespace server_testing
