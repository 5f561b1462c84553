#pragma once
// Win32-style events. Auto-reset: a set wakes one waiter and resets as it does; sets with
// no waiter do not accumulate. Manual-reset: stays set until Reset, wakes every waiter.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/win32/clock.h"

namespace win32 {

class Event {
 public:
  Event(bool manualReset, bool initialState);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // true when signalled, false on time-out; kInfinite waits for ever. Timed on CurrentClock().
  bool Wait(uint32_t timeoutMs = kInfinite);
  bool IsSet() const;

 private:
  const bool manual_;
  bool signalled_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
};

}  // namespace win32
