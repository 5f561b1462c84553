/*
 * Gives threads real-time scheduling and locked memory where the system allows it, and runs a
 * routine at absolute monotonic deadlines. RealTimeThread holds at most one pending deadline;
 * callers set, move or cancel it under the mutex, and the condition variable tells the thread to
 * look again. The thread waits on that variable until shortly before the deadline, sleeps the rest
 * on the clock, and calls the routine with the mutex released. A refused privilege is reported in
 * the grant and traced, and the thread runs on without it.
 */
#include "platform/wdm/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/wdm/trace.h"

namespace wdm {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

constexpr int kCapIpcLock = 14;

// Parses the hexadecimal mask after the 7 characters of "CapEff:" and tests one bit; capability 14
// is mask 0x4000. An unreadable file or a missing line counts as not having it.
bool HasEffectiveCapability(int capability) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> capability) & 1u;
  }
  return false;
}

// 0, or why the memory stays unlocked.
int SystemLockMemory() {
  rlimit limit{};
  const bool unlimited = getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  // With a cap, MCL_FUTURE would make allocations fail once the locked memory reaches it.
  if (!unlimited && !HasEffectiveCapability(kCapIpcLock)) return EPERM;
  // MCL_ONFAULT locks pages as they are first touched instead of loading them all now, so a page
  // not yet used can still fault later.
  return mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 ? 0 : errno;
}

int SystemSetFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Returns the error number directly and does not set errno.
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

constexpr detail::RealTimeCalls kSystemCalls{SystemSetFifo, SystemLockMemory};
std::atomic<const detail::RealTimeCalls*> g_calls{&kSystemCalls};

struct MemoryLockOutcome {
  std::once_flag once;
  int error = 0;
};

int LockMemoryOnce(const detail::RealTimeCalls& calls) {
  // The lock covers the whole process, so the system call is made once and later threads get its
  // stored result. A replacement table is called each time and leaves that result untouched.
  if (&calls != &kSystemCalls) return calls.lockMemory();
  static MemoryLockOutcome outcome;
  std::call_once(outcome.once, [&] { outcome.error = calls.lockMemory(); });
  return outcome.error;
}

// Touches a stretch of the stack so its pages are present before the first deadline.
void PrefaultStack() {
  constexpr size_t kBytes = 32 * 1024;
  // volatile keeps the compiler from dropping writes that nothing reads; one write per 4096 bytes
  // makes 8 over the 32 KiB.
  volatile uint8_t stack[kBytes];
  for (size_t i = 0; i < kBytes; i += 4096) stack[i] = 0;
  [[maybe_unused]] const uint8_t touched = stack[0];
}

}  // namespace

// Acts on the calling thread. Scheduling and memory locking are tried independently, and refused
// collects the reason for each that failed, joined by "; ".
RealTimeGrant ApplyRealTimePolicy(int priority, const std::string& who) {
  const detail::RealTimeCalls& calls = *g_calls.load();
  RealTimeGrant grant;
  // Keeps the value in the range 1 to 99: 0 becomes 1 and 120 becomes 99.
  priority = std::clamp(priority, 1, 99);
  if (const int error = calls.setFifo(priority); error == 0) {
    grant.fifo = true;
    grant.priority = priority;
  } else {
    grant.refused = "SCHED_FIFO " + std::to_string(priority) + " refused (" + std::strerror(error) +
                    "), normal priority";
  }
  if (kSanitizerBuild) {
    grant.refused +=
        std::string(grant.refused.empty() ? "" : "; ") + "memory not locked (sanitizer build)";
  } else if (const int error = LockMemoryOnce(calls); error == 0) {
    grant.memoryLocked = true;
  } else {
    grant.refused += std::string(grant.refused.empty() ? "" : "; ") + "memory not locked (" +
                     std::strerror(error) + ")";
  }
  if (!grant.refused.empty()) HostTrace().Printf("%s: %s", who.c_str(), grant.refused.c_str());
  return grant;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilMonotonicNs(int64_t deadlineNs) {
  if (deadlineNs < 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait. Any
  // other result ends the loop.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

RealTimeThread::RealTimeThread(std::string name, int priority, Routine routine)
    : name_(std::move(name)), routine_(std::move(routine)) {
  // Started in the constructor body, when every member is already initialised, because Body uses
  // them at once.
  thread_ = std::thread([this, priority] { Body(priority); });
}

RealTimeThread::~RealTimeThread() { Stop(); }

void RealTimeThread::Body(int priority) {
  char shortName[16] = {};  // the kernel keeps 15 characters
  std::strncpy(shortName, name_.c_str(), sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
  RealTimeGrant grant;
  // A priority of 0 or less leaves the scheduling and memory alone and reports an empty grant.
  if (priority > 0) grant = ApplyRealTimePolicy(priority, name_);
  PrefaultStack();

  std::unique_lock<std::mutex> lk(mutex_);
  grant_ = grant;
  started_ = true;
  cv_.notify_all();
  while (!stop_) {
    if (!pending_) {
      cv_.wait(lk);
      continue;
    }
    const int64_t target = deadline_;
    const int64_t ahead = target - MonotonicNs();
    if (ahead > kFinalStretchNs) {
      // This wait releases the mutex and ends early on a notify, so a deadline moved or cancelled
      // here takes effect at once. In the final sleep below, a change is noticed only after
      // waking.
      cv_.wait_for(lk, std::chrono::nanoseconds(ahead - kFinalStretchNs));
      continue;
    }
    lk.unlock();
    SleepUntilMonotonicNs(target);
    const int64_t woke = MonotonicNs();
    lk.lock();
    if (stop_ || !pending_ || deadline_ > woke) continue;  // stopped, cancelled or moved later
    // Read again after the sleep, since the deadline may have been replaced; the routine gets the
    // current value, not the one slept for.
    const int64_t served = deadline_;
    // Cleared before the routine runs, so a deadline the routine sets for its next run is kept.
    pending_ = false;
    running_ = true;
    lastWake_ = woke;
    // The routine may call SetDeadline or Cancel, which take this non-recursive mutex.
    lk.unlock();
    routine_(served);
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }
}

bool RealTimeThread::SetDeadline(int64_t deadlineNs) {
  std::lock_guard<std::mutex> lk(mutex_);
  const bool was = pending_;
  pending_ = true;
  deadline_ = deadlineNs;
  cv_.notify_all();
  return was;
}

// Does not interrupt a routine already running; follow with WaitWhileRunning when it must have
// finished.
bool RealTimeThread::Cancel() {
  std::lock_guard<std::mutex> lk(mutex_);
  const bool was = pending_;
  pending_ = false;
  cv_.notify_all();
  return was;
}

bool RealTimeThread::Pending() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return pending_;
}

int64_t RealTimeThread::PendingDeadline() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return pending_ ? deadline_ : 0;
}

void RealTimeThread::WaitWhileRunning() {
  // From the routine itself the wait would never end, as running_ stays true until the routine
  // returns.
  if (OnThisThread()) return;
  std::unique_lock<std::mutex> lk(mutex_);
  cv_.wait(lk, [this] { return !running_; });
}

void RealTimeThread::Stop() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stop_ = true;
    pending_ = false;
    cv_.notify_all();
  }
  // A thread already joined or detached is not joinable, so a repeated Stop, such as the
  // destructor's, ends here.
  if (!thread_.joinable()) return;
  if (OnThisThread()) {
    thread_.detach();  // from the routine: the body ends when it returns
  } else {
    thread_.join();
  }
}

bool RealTimeThread::OnThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }

RealTimeGrant RealTimeThread::Grant() {
  std::unique_lock<std::mutex> lk(mutex_);
  // Blocks until the thread has tried for its policy; stop_ also ends the wait, and the grant may
  // then still be the empty default.
  cv_.wait(lk, [this] { return started_ || stop_; });
  return grant_;
}

int64_t RealTimeThread::LastWakeNs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return lastWake_;
}

namespace detail {
void SetRealTimeCallsForTest(const RealTimeCalls* calls) {
  // Only the pointer is kept, so the caller's table must outlive its use; null restores the system
  // calls.
  g_calls.store(calls != nullptr ? calls : &kSystemCalls);
}
}  // namespace detail

}  // namespace wdm
