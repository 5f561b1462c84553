#pragma once
// Win32-style events. Auto-reset: a set releases one waiter, or stays set for the next wait
// when none waits; sets do not accumulate. Manual-reset: stays set until Reset and releases
// every waiter. As on Windows, a set that releases a waiter leaves the event reset, so two
// sets with two waiters release both.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/win32/clock.h"

namespace win32 {

class Event {
 public:
  Event(bool manualReset, bool initialState);
  ~Event();  // waits for a Set that is still notifying
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // true when signalled, false on time-out; kInfinite waits for ever. Timed on CurrentClock().
  bool Wait(uint32_t timeoutMs = kInfinite);
  bool IsSet() const;
  size_t WaiterCount() const;  // threads blocked in Wait now (for tests)

 private:
  struct Waiter {
    bool released = false;  // a set chose this waiter
  };

  const bool manual_;
  bool signalled_;
  std::list<Waiter*> waiters_;  // blocked waits, oldest first
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::atomic<int> notifying_{0};  // Sets between leaving mutex_ and the end of their notify
};

}  // namespace win32
