#include "platform/win32/event.h"

#include <thread>

namespace win32 {

Event::Event(bool manualReset, bool initialState)
    : manual_(manualReset), signalled_(initialState) {}

Event::~Event() {
  while (notifying_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (waiters_.empty()) {
      signalled_ = true;  // nobody blocks: nothing to notify (a manual event stays set)
      return;
    }
    if (manual_) {
      signalled_ = true;
      for (Waiter* w : waiters_) w->released = true;
      waiters_.clear();
    } else {
      waiters_.front()->released = true;  // the event stays reset
      waiters_.pop_front();
    }
    // Counted while the lock is held: a waiter this set releases returns only after taking
    // the lock again, so whoever then destroys the event waits for the notify below.
    notifying_.fetch_add(1, std::memory_order_relaxed);
  }
  // Notified after the unlock, so that the woken waiter does not block again on mutex_.
  cv_.notify_all();  // the released waiter knows itself by its flag
  notifying_.fetch_sub(1, std::memory_order_release);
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
