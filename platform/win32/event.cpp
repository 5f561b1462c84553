#include "platform/win32/event.h"

namespace win32 {

Event::Event(bool manualReset, bool initialState)
    : manual_(manualReset), signalled_(initialState) {}

void Event::Set() {
  // Notified under the lock: a waiter that sees the set may destroy the event at once, so
  // nothing here may touch it after the unlock.
  std::lock_guard<std::mutex> lk(mutex_);
  if (manual_) {
    signalled_ = true;
    for (Waiter* w : waiters_) w->released = true;
    waiters_.clear();
  } else if (!waiters_.empty()) {
    waiters_.front()->released = true;  // the event stays reset
    waiters_.pop_front();
  } else {
    signalled_ = true;
  }
  cv_.notify_all();  // the released waiter knows itself by its flag
}

void Event::Reset() {
  std::lock_guard<std::mutex> lk(mutex_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return signalled_;
}

size_t Event::WaiterCount() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return waiters_.size();
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (signalled_) {
    if (!manual_) signalled_ = false;
    return true;
  }
  if (timeoutMs == 0) return false;

  Waiter self;
  const auto entry = waiters_.insert(waiters_.end(), &self);
  auto released = [&self] { return self.released; };
  if (timeoutMs == kInfinite) {
    cv_.wait(lk, released);
  } else {
    Clock& clock = CurrentClock();
    clock.WaitUntil(cv_, lk, clock.MonotonicMs() + timeoutMs, released);
  }
  if (!self.released) waiters_.erase(entry);  // timed out: a later set must not choose us
  return self.released;
}

}  // namespace win32
