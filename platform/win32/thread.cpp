/*
 * Runs a body on a std::thread and adds a numeric id, a timed join and priorities mapped to Linux
 * scheduling policies. The Thread object and the running lambda share one State, so the body can
 * outlive the object. The lambda records its id before the body and sets ended after it; Start
 * waits for the first, Join for the second. The mutex guards only State, so calls that change the
 * Thread's own members must not overlap with other calls on it.
 */
#include "platform/win32/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace win32 {

struct Thread::State {
  std::mutex mutex;
  std::condition_variable_any cv;  // notified when tid is known and when the body returns
  uint32_t tid = 0;                // guarded by mutex
  bool ended = false;              // guarded by mutex
};

namespace {
// Below the kernel's own threads (which sit at 50 and up), above every normal thread.
constexpr int kHighestFifoPriority = 40;

std::atomic<bool> g_fifoRefusalLogged{false};

void LogFifoRefusedOnce(int error) {
  // The exchange lets exactly one caller through, even when several threads are refused at the
  // same moment.
  if (g_fifoRefusalLogged.exchange(true)) return;
  std::fprintf(stderr,
               "threads: SCHED_FIFO not allowed (%s); highest-priority threads run at normal "
               "priority\n",
               std::strerror(error));
}

// Returns true only if the requested policy took hold. Idle and Normal need a sched_priority of 0,
// which the zeroed param already has.
bool ApplyPriority(pthread_t thread, ThreadPriority priority) {
  sched_param param{};
  int policy = SCHED_OTHER;
  switch (priority) {
    case ThreadPriority::Idle:
      policy = SCHED_IDLE;
      break;
    case ThreadPriority::Normal:
      policy = SCHED_OTHER;
      break;
    case ThreadPriority::Highest:
      policy = SCHED_FIFO;
      param.sched_priority = kHighestFifoPriority;
      break;
  }
  const int rc = pthread_setschedparam(thread, policy, &param);
  if (rc == 0) return true;
  if (priority == ThreadPriority::Highest && rc == EPERM) {
    LogFifoRefusedOnce(rc);
    // The thread may have been idle before, so it is set to normal explicitly; the caller still
    // gets false.
    const sched_param normal{};
    pthread_setschedparam(thread, SCHED_OTHER, &normal);
  }
  return false;
}

void NameCurrentThread(const std::string& name) {
  if (name.empty()) return;
  char shortName[16] = {};  // the kernel keeps 15 characters
  // Copying at most 15 bytes leaves the final zero in place; pthread_setname_np fails on longer
  // names.
  std::strncpy(shortName, name.c_str(), sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
}
}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

bool SetCurrentThreadPriority(ThreadPriority priority) {
  return ApplyPriority(pthread_self(), priority);
}

Thread::Thread() = default;

Thread::~Thread() {
  // Destroying a joinable std::thread ends the process, so past this point it must be joined or
  // detached.
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::lock_guard<std::mutex> lk(state_->mutex);
    ended = state_->ended;
  }
  // A thread cannot join itself, so an object destroyed from its own body takes the detach path
  // even if ended were set.
  if (ended && !IsCurrent()) {
    thread_.join();
  } else {
    thread_.detach();  // still running, or we are it: it ends by itself, holding its state
  }
}

bool Thread::Start(std::function<void()> body, const std::string& name) {
  // After a Join this passes again, and the new run gets a fresh State.
  if (thread_.joinable()) return false;
  auto state = std::make_shared<State>();
  const ThreadPriority priority = priority_;
  try {
    // Captures copies and not this, because the Thread object may be gone while the body still
    // runs.
    thread_ = std::thread([state, priority, name, body = std::move(body)] {
      NameCurrentThread(name);
      // The result is dropped: if the priority is refused, the body runs all the same.
      if (priority != ThreadPriority::Normal) SetCurrentThreadPriority(priority);
      {
        std::lock_guard<std::mutex> lk(state->mutex);
        state->tid = CurrentThreadId();
      }
      state->cv.notify_all();
      body();
      {
        std::lock_guard<std::mutex> lk(state->mutex);
        state->ended = true;
      }
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // Nothing was assigned yet, so the object is as it was before the call.
    return false;
  }
  state_ = state;
  std::unique_lock<std::mutex> lk(state_->mutex);
  // Zero means not yet known; waiting here guarantees that Id() is valid once Start returns true.
  state_->cv.wait(lk, [this] { return state_->tid != 0; });
  return true;
}

bool Thread::SetPriority(ThreadPriority priority) {
  if (!thread_.joinable()) {
    if (state_) return false;  // started and joined: nothing to set
    priority_ = priority;
    return true;
  }
  return ApplyPriority(thread_.native_handle(), priority);
}

bool Thread::Join(uint32_t timeoutMs) {
  if (!thread_.joinable()) return true;
  // Waiting for its own end would never finish.
  if (IsCurrent()) return false;
  {
    std::unique_lock<std::mutex> lk(state_->mutex);
    auto ended = [this] { return state_->ended; };
    if (timeoutMs == kInfinite) {
      state_->cv.wait(lk, ended);
    } else {
      Clock& clock = CurrentClock();
      // On a time-out the std::thread stays joinable, so Join can be tried again.
      if (!clock.WaitUntil(state_->cv, lk, clock.MonotonicMs() + timeoutMs, ended)) return false;
    }
  }
  thread_.join();  // the body has returned; only the thread's exit is left
  return true;
}

bool Thread::IsRunning() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->mutex);
  return !state_->ended;
}

bool Thread::IsCurrent() const {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

// State is kept after Join, so the id stays readable until the next Start.
uint32_t Thread::Id() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lk(state_->mutex);
  return state_->tid;
}

}  // namespace win32
