#include "platform/win32/periodic_timer.h"

// The thread loops: wait on the clock until the due time (or a kill), call the callback with
// no lock held, then move the due time to the first point of the grid start + k * period that
// lies after now. A call that came late therefore never brings a burst of catch-up calls.
#include <condition_variable>
#include <utility>

#include "platform/win32/thread.h"

namespace win32 {

struct PeriodicTimer::State {
  State(Clock& c, uint32_t period, Callback cb)
      : clock(c), periodMs(period), callback(std::move(cb)) {}

  Clock& clock;
  const uint32_t periodMs;
  const Callback callback;
  std::mutex mutex;
  std::condition_variable_any cv;  // notified on a kill
  bool killed = false;             // guarded by mutex
  uint64_t nextDue = 0;            // monotonic ms of the next call; guarded by mutex
};

PeriodicTimer::PeriodicTimer(Clock& clock) : clock_(clock) {}

PeriodicTimer::~PeriodicTimer() { Kill(); }

bool PeriodicTimer::Start(uint32_t periodMs, Callback callback) {
  if (periodMs == 0 || !callback) return false;
  std::lock_guard<std::mutex> lk(control_);
  if (state_) return false;
  auto state = std::make_shared<State>(clock_, periodMs, std::move(callback));
  state->nextDue = clock_.MonotonicMs() + periodMs;
  auto thread = std::make_unique<Thread>();
  thread->SetPriority(ThreadPriority::Highest);
  if (!thread->Start([state] { RunTimer(state); }, "periodic timer")) return false;
  state_ = std::move(state);
  thread_ = std::move(thread);
  return true;
}

void PeriodicTimer::Kill() {
  std::shared_ptr<State> state;
  std::unique_ptr<Thread> thread;
  {
    std::lock_guard<std::mutex> lk(control_);
    state = std::move(state_);
    thread = std::move(thread_);
  }
  if (!state) return;
  {
    std::lock_guard<std::mutex> lk(state->mutex);
    state->killed = true;
  }
  state->cv.notify_all();
  // From the callback the thread cannot wait for itself: Thread's destructor leaves it to end.
  if (!thread->IsCurrent()) thread->Join(kInfinite);
}

bool PeriodicTimer::IsRunning() const {
  std::lock_guard<std::mutex> lk(control_);
  return state_ != nullptr;
}

uint64_t PeriodicTimer::NextDueMs() const {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> lk(control_);
    state = state_;
  }
  if (!state) return 0;
  std::lock_guard<std::mutex> lk(state->mutex);
  return state->nextDue;
}

void PeriodicTimer::RunTimer(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lk(s->mutex);
  auto killed = [&s] { return s->killed; };
  for (;;) {
    const uint64_t due = s->nextDue;
    if (s->clock.WaitUntil(s->cv, lk, due, killed)) return;
    const uint64_t now = s->clock.MonotonicMs();
    if (now < due) continue;  // woke early
    lk.unlock();
    s->callback();
    lk.lock();
    if (s->killed) return;
    const uint64_t later = s->clock.MonotonicMs();
    s->nextDue = due + ((later - due) / s->periodMs + 1) * s->periodMs;
  }
}

}  // namespace win32
