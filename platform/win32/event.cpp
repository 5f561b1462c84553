#include "platform/win32/event.h"

namespace win32 {

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    signalled_ = true;
  }
  if (manual_) cv_.notify_all(); else cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lk(mutex_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return signalled_;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  auto ready = [this] { return signalled_; };
  bool got;
  if (timeoutMs == kInfinite) {
    cv_.wait(lk, ready);
    got = true;
  } else {
    Clock& clock = CurrentClock();
    got = clock.WaitUntil(cv_, lk, clock.MonotonicMs() + timeoutMs, ready);
  }
  if (got && !manual_) signalled_ = false;  // an auto-reset event releases one waiter
  return got;
}

}  // namespace win32
