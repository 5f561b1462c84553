#include "platform/win32/main_loop.h"

// The loop keeps, under one mutex:
//   queue   posted messages, oldest first (at most kMaxPostedMessages)
//   timers  by id: period and the monotonic time of the next tick
//   quit    once posted, posts fail and the loop ends when the queue is empty
// Each step takes one item of work in the Windows order -- the oldest posted message, else
// the quit, else the tick of the timer due first -- and runs it with the mutex released, so
// a message handler or timer proc may post, quit and set or kill timers, its own included.
// Taking a tick moves the timer's next tick to the first point of its grid after now, so a
// timer that fell due many times while the loop was busy ticks once. When nothing is ready,
// Run waits on the clock until the earliest tick or until something changes.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace win32 {

namespace {
struct Timer {
  uint32_t periodMs = 0;
  uint64_t nextDue = 0;                       // monotonic ms of the next tick
  std::shared_ptr<MainLoop::TimerProc> proc;  // null: the tick is dispatched as kWmTimer
};

enum class WorkKind { Message, Tick, Quit, Idle };

struct Work {
  WorkKind kind = WorkKind::Idle;
  ThreadMessage message;                      // Message
  uint32_t timerId = 0;                       // Tick
  std::shared_ptr<MainLoop::TimerProc> proc;  // Tick
};

uint32_t ClampPeriod(uint32_t periodMs) {
  if (periodMs < kMinTimerPeriodMs) return kMinTimerPeriodMs;
  if (periodMs > kMaxTimerPeriodMs) return kMaxTimerPeriodMs;
  return periodMs;
}

// The first point of the grid due + k * period that lies after now.
uint64_t NextGridPointAfter(uint64_t due, uint32_t periodMs, uint64_t now) {
  if (due > now) return due;
  return due + ((now - due) / periodMs + 1) * periodMs;
}
}  // namespace

struct MainLoop::Impl {
  explicit Impl(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mutex;
  std::condition_variable_any cv;  // wakes Run on a post, the quit and timer changes
  std::deque<ThreadMessage> queue;
  std::map<uint32_t, Timer> timers;
  uint64_t changes = 0;  // counts posts, quits and timer changes; Run re-plans its wait
  bool quitPosted = false;
  int exitCode = 0;
  Dispatch drop;

  // Lock held. skip: timers that may not tick now (RunPending's, already ticked).
  Work TakeWork(const std::set<uint32_t>* skip, bool ticksOnly = false) {
    Work work;
    if (!queue.empty() && !ticksOnly) {
      work.kind = WorkKind::Message;
      work.message = queue.front();
      queue.pop_front();
      return work;
    }
    if (quitPosted) {
      if (ticksOnly) return work;
      work.kind = WorkKind::Quit;
      return work;
    }
    const uint64_t now = clock.MonotonicMs();
    Timer* due = nullptr;
    for (auto& [id, timer] : timers) {
      if (timer.nextDue > now || (skip && skip->count(id))) continue;
      if (!due || timer.nextDue < due->nextDue) {
        due = &timer;
        work.timerId = id;
      }
    }
    if (!due) return work;
    due->nextDue = NextGridPointAfter(due->nextDue, due->periodMs, now);
    work.kind = WorkKind::Tick;
    work.proc = due->proc;
    return work;
  }

  // Lock held; runs the work with it released.
  void Perform(std::unique_lock<std::mutex>& lk, const Work& work, const Dispatch& dispatch) {
    lk.unlock();
    if (work.kind == WorkKind::Message) {
      if (dispatch) dispatch(work.message);
    } else if (work.proc && *work.proc) {
      (*work.proc)(work.timerId);
    } else if (dispatch) {
      dispatch(ThreadMessage{kWmTimer, work.timerId, 0});
    }
    lk.lock();
  }

  // Lock held. Blocks until the earliest tick is due or something changes.
  void WaitForWork(std::unique_lock<std::mutex>& lk) {
    const uint64_t seen = changes;
    auto changed = [this, seen] { return changes != seen; };
    if (timers.empty()) {
      cv.wait(lk, changed);
      return;
    }
    uint64_t earliest = UINT64_MAX;
    for (const auto& entry : timers) earliest = std::min(earliest, entry.second.nextDue);
    clock.WaitUntil(cv, lk, earliest, changed);
  }

  // Lock held on entry and exit: hands what is still queued to the drop handler.
  void DropQueued(std::unique_lock<std::mutex>& lk) {
    if (queue.empty()) return;
    std::deque<ThreadMessage> left;
    left.swap(queue);
    Dispatch handler = drop;
    lk.unlock();
    if (handler) {
      for (const ThreadMessage& m : left) handler(m);
    }
    lk.lock();
  }
};

MainLoop::MainLoop(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

MainLoop::~MainLoop() {
  std::unique_lock<std::mutex> lk(impl_->mutex);
  impl_->quitPosted = true;  // nothing may join the queue while it is dropped
  impl_->DropQueued(lk);
}

bool MainLoop::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    if (impl_->quitPosted || impl_->queue.size() >= kMaxPostedMessages) return false;
    impl_->queue.push_back(ThreadMessage{message, wParam, lParam});
    ++impl_->changes;
  }
  impl_->cv.notify_all();
  return true;
}

void MainLoop::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    if (impl_->quitPosted) return;
    impl_->quitPosted = true;
    impl_->exitCode = exitCode;
    ++impl_->changes;
  }
  impl_->cv.notify_all();
}

void MainLoop::SetTimer(uint32_t id, uint32_t periodMs, TimerProc proc) {
  {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    Timer timer;
    timer.periodMs = ClampPeriod(periodMs);
    timer.nextDue = impl_->clock.MonotonicMs() + timer.periodMs;
    if (proc) timer.proc = std::make_shared<TimerProc>(std::move(proc));
    impl_->timers[id] = std::move(timer);
    ++impl_->changes;
  }
  impl_->cv.notify_all();
}

bool MainLoop::KillTimer(uint32_t id) {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  if (impl_->timers.erase(id) == 0) return false;
  ++impl_->changes;  // Run's planned wake-up may now be for nothing; harmless either way
  return true;
}

namespace {
thread_local MainLoop* callingThreadLoop = nullptr;

// The loop of the calling thread while it runs; the one it ran in before, after.
class Running {
 public:
  explicit Running(MainLoop* loop) : before_(callingThreadLoop) { callingThreadLoop = loop; }
  ~Running() { callingThreadLoop = before_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  MainLoop* before_;
};
}  // namespace

MainLoop* MainLoop::OfCallingThread() { return callingThreadLoop; }

bool MainLoop::RunOneTick(const Dispatch& dispatch) {
  std::unique_lock<std::mutex> lk(impl_->mutex);
  const Work work = impl_->TakeWork(nullptr, true);
  if (work.kind != WorkKind::Tick) return false;
  impl_->Perform(lk, work, dispatch);
  return true;
}

int MainLoop::Run(const Dispatch& dispatch) {
  const Running running(this);
  std::unique_lock<std::mutex> lk(impl_->mutex);
  for (;;) {
    const Work work = impl_->TakeWork(nullptr);
    switch (work.kind) {
      case WorkKind::Message:
      case WorkKind::Tick:
        impl_->Perform(lk, work, dispatch);
        break;
      case WorkKind::Quit:
        impl_->DropQueued(lk);
        return impl_->exitCode;
      case WorkKind::Idle:
        impl_->WaitForWork(lk);
        break;
    }
  }
}

bool MainLoop::RunPending(const Dispatch& dispatch) {
  const Running running(this);
  std::set<uint32_t> ticked;
  std::unique_lock<std::mutex> lk(impl_->mutex);
  for (;;) {
    const Work work = impl_->TakeWork(&ticked);
    switch (work.kind) {
      case WorkKind::Message:
        impl_->Perform(lk, work, dispatch);
        break;
      case WorkKind::Tick:
        ticked.insert(work.timerId);
        impl_->Perform(lk, work, dispatch);
        break;
      case WorkKind::Quit:
        impl_->DropQueued(lk);
        return false;
      case WorkKind::Idle:
        return true;
    }
  }
}

void MainLoop::SetDropHandler(Dispatch drop) {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  impl_->drop = std::move(drop);
}

bool MainLoop::HasQuit() const {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  return impl_->quitPosted;
}

}  // namespace win32
