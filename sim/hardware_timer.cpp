/*
 * Raises the board's interrupt line on a direct call or from a real-time thread, and counts the
 * interrupts raised, those claimed and the periods skipped. The thread's callback fires and then
 * sets its own next deadline, so the cycle goes on until StopPeriodic destroys the thread.
 * threadMutex_ guards starting and stopping; the callback reaches the thread through ticking_
 * without that lock.
 */
#include "sim/hardware_timer.h"

namespace sim {

HardwareTimer::HardwareTimer(int64_t autoPeriodNs)
    : window_(-1, kWindowBytes, nullptr), autoPeriodNs_(autoPeriodNs) {}

void HardwareTimer::Attach(const wdm::InterruptLine* line) {
  InterruptingBoard::Attach(line);
  if (autoPeriodNs_ > 0) StartPeriodic(autoPeriodNs_);
}

HardwareTimer::~HardwareTimer() { StopPeriodic(); }

void HardwareTimer::Detach() {
  StopPeriodic();
  InterruptingBoard::Detach();
}

bool HardwareTimer::Fire() {
  fired_.fetch_add(1);
  const bool claimed = RaiseLine();
  if (claimed) claimed_.fetch_add(1);
  return claimed;
}

bool HardwareTimer::StartPeriodic(int64_t periodNs, int priority) {
  std::lock_guard<std::mutex> lk(threadMutex_);
  if (thread_ != nullptr || periodNs <= 0) return false;
  periodNs_ = periodNs;
  thread_ = std::make_unique<wdm::RealTimeThread>(
      "hardware timer", priority, [this](int64_t deadline) { FireAndRearm(deadline); });
  // Stored before the first deadline is set, since the callback re-arms through this pointer.
  ticking_.store(thread_.get());
  thread_->SetDeadline(wdm::MonotonicNs() + periodNs);
  return true;
}

void HardwareTimer::StopPeriodic() {
  std::unique_ptr<wdm::RealTimeThread> thread;
  {
    std::lock_guard<std::mutex> lk(threadMutex_);
    thread.swap(thread_);
  }
  thread.reset();  // joins: no interrupt is raised after this
  ticking_.store(nullptr);
}

wdm::RealTimeGrant HardwareTimer::PeriodicGrant() {
  std::lock_guard<std::mutex> lk(threadMutex_);
  return thread_ != nullptr ? thread_->Grant() : wdm::RealTimeGrant{};
}

void HardwareTimer::FireAndRearm(int64_t deadlineNs) {
  Fire();
  int64_t next = deadlineNs + periodNs_;
  const int64_t now = wdm::MonotonicNs();
  if (next <= now) {
    // With a period of 100, next at 1000 and now at 1250, missed is 250 / 100 + 1 = 3 and next
    // becomes 1300: still on the old grid and later than now.
    const int64_t missed = (now - next) / periodNs_ + 1;
    next += missed * periodNs_;
    skipped_.fetch_add(static_cast<uint64_t>(missed));
  }
  ticking_.load()->SetDeadline(next);
}

}  // namespace sim
