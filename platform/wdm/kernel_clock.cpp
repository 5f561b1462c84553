#include "platform/wdm/kernel_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <list>

#include "platform/wdm/trace.h"
#include "platform/win32/waiter_lock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace wdm {

namespace {

// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochInSystemTime = 116444736000000000;

int64_t SteadyUnits() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

// a * b / c without overflow for the rates and times used here.
int64_t ScaleCount(int64_t a, int64_t b, int64_t c) {
  return static_cast<int64_t>(static_cast<__int128>(a) * b / c);
}

}  // namespace

int64_t SystemKernelClock::InterruptTime() const { return SteadyUnits(); }

int64_t SystemKernelClock::SystemTime() const {
  using namespace std::chrono;
  const int64_t unixUnits =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return unixUnits + kUnixEpochInSystemTime;
}

int64_t SystemKernelClock::PerformanceCounter() const { return SteadyUnits(); }
int64_t SystemKernelClock::PerformanceFrequency() const { return kUnitsPerSecond; }

uint64_t SystemKernelClock::TimeStampCounter() const {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(SteadyUnits()) * 100;
#endif
}

bool SystemKernelClock::WaitUntilInterruptTime(std::condition_variable_any& cv,
                                               std::unique_lock<std::mutex>& lk, int64_t deadline,
                                               const std::function<bool()>& pred) {
  // Far deadlines are waited for in slices so the chrono arithmetic never overflows.
  constexpr int64_t kSlice = int64_t{3600} * kUnitsPerSecond;
  while (!pred()) {
    const int64_t now = SteadyUnits();
    if (now >= deadline) return pred();
    const int64_t wait = std::min(deadline - now, kSlice);
    cv.wait_for(lk, std::chrono::nanoseconds(wait * 100));
  }
  return true;
}

// The time and its waiters, as win32::ManualClock keeps them: a waiter blocks on its own cv
// with a lock that holds both its own mutex and registryMutex; a move of the time notifies
// every registered cv under registryMutex alone.
struct ManualKernelClock::State {
  std::atomic<int64_t> now{0};  // interrupt time; changed under registryMutex
  TimerSource* timers = nullptr;

  std::mutex rateMutex;
  int64_t perfFrequency = kUnitsPerSecond;
  int64_t perfBase = 0;  // counter value at perfBaseTime
  int64_t perfBaseTime = 0;
  uint64_t tscRate = 2'000'000'000;
  uint64_t tscBase = 0;
  int64_t tscBaseTime = 0;

  std::mutex registryMutex;
  std::list<std::condition_variable_any*> waiters;
  // Moves of the time, and the waiters blocked again since the last one (under
  // registryMutex): a waiter woken by a move counts once it has looked at the new time.
  uint64_t moves = 0;
  size_t settled = 0;
};

namespace {
thread_local bool t_advancing = false;  // this thread runs an Advance's timer walk

constexpr uint64_t kWin32OriginMs = 1000;  // MonotonicMs at interrupt time 0
// 2024-03-05 07:08:09 UTC as 100 ns units since 1601.
constexpr int64_t kStartSystemTime =
    (int64_t{1709622489} * kUnitsPerSecond) + kUnixEpochInSystemTime;

}  // namespace

ManualKernelClock::ManualKernelClock() : state_(new State) {}
ManualKernelClock::~ManualKernelClock() { delete state_; }

void ManualKernelClock::SetTime(int64_t now) {
  std::lock_guard<std::mutex> reg(state_->registryMutex);
  if (now > state_->now.load()) {
    state_->now.store(now);
    ++state_->moves;
    state_->settled = 0;
  }
  for (auto* cv : state_->waiters) cv->notify_all();
}

void ManualKernelClock::Advance(int64_t units) {
  if (units <= 0) return;
  const int64_t target = state_->now.load() + units;
  if (t_advancing) {  // from a DPC of this walk: the walk goes on from where it is
    SetTime(target);
    return;
  }
  t_advancing = true;
  // Bounded: a timer set again at its own expiry would otherwise keep the walk at one instant.
  constexpr int kMostExpiries = 1'000'000;
  int expiries = 0;
  for (; expiries < kMostExpiries; ++expiries) {
    TimerSource* timers = state_->timers;
    const int64_t next = timers ? timers->NextDue() : INT64_MAX;
    if (next > target) break;
    SetTime(next);
    timers->FireDue(state_->now.load());
  }
  if (expiries == kMostExpiries) {
    HostTrace().Write("manual clock: timers kept firing at one time; the walk was cut");
  }
  t_advancing = false;
  SetTime(target);
}

void ManualKernelClock::SetPerformanceFrequency(int64_t countsPerSecond) {
  if (countsPerSecond <= 0) return;
  const int64_t counter = PerformanceCounter();
  std::lock_guard<std::mutex> lk(state_->rateMutex);
  state_->perfBase = counter;
  state_->perfBaseTime = state_->now.load();
  state_->perfFrequency = countsPerSecond;
}

void ManualKernelClock::SetTscRate(uint64_t countsPerSecond) {
  if (countsPerSecond == 0) return;
  const uint64_t counter = TimeStampCounter();
  std::lock_guard<std::mutex> lk(state_->rateMutex);
  state_->tscBase = counter;
  state_->tscBaseTime = state_->now.load();
  state_->tscRate = countsPerSecond;
}

void ManualKernelClock::SetTimerSource(TimerSource* source) { state_->timers = source; }

size_t ManualKernelClock::WaiterCount() const {
  std::lock_guard<std::mutex> reg(state_->registryMutex);
  return state_->waiters.size();
}

bool ManualKernelClock::WaitersSettled() const {
  std::lock_guard<std::mutex> reg(state_->registryMutex);
  return !state_->waiters.empty() && state_->settled == state_->waiters.size();
}

int64_t ManualKernelClock::InterruptTime() const { return state_->now.load(); }
int64_t ManualKernelClock::SystemTime() const { return kStartSystemTime + state_->now.load(); }

int64_t ManualKernelClock::PerformanceCounter() const {
  std::lock_guard<std::mutex> lk(state_->rateMutex);
  const int64_t elapsed = state_->now.load() - state_->perfBaseTime;
  return state_->perfBase + ScaleCount(elapsed, state_->perfFrequency, kUnitsPerSecond);
}

int64_t ManualKernelClock::PerformanceFrequency() const {
  std::lock_guard<std::mutex> lk(state_->rateMutex);
  return state_->perfFrequency;
}

uint64_t ManualKernelClock::TimeStampCounter() const {
  std::lock_guard<std::mutex> lk(state_->rateMutex);
  const int64_t elapsed = state_->now.load() - state_->tscBaseTime;
  return state_->tscBase + static_cast<uint64_t>(ScaleCount(
                               elapsed, static_cast<int64_t>(state_->tscRate), kUnitsPerSecond));
}

bool ManualKernelClock::WaitUntilInterruptTime(std::condition_variable_any& cv,
                                               std::unique_lock<std::mutex>& lk, int64_t deadline,
                                               const std::function<bool()>& pred) {
  if (pred()) return true;
  std::unique_lock<std::mutex> reg(state_->registryMutex);
  const auto entry = state_->waiters.insert(state_->waiters.end(), &cv);
  reg.unlock();
  win32::WaiterLock both(lk, reg);
  while (!pred()) {
    reg.lock();
    if (state_->now.load() >= deadline) {
      reg.unlock();
      break;
    }
    const uint64_t seen = state_->moves;
    ++state_->settled;
    cv.wait(both);
    if (state_->moves == seen && state_->settled > 0) --state_->settled;
    reg.unlock();
  }
  reg.lock();
  state_->waiters.erase(entry);
  reg.unlock();
  return pred();
}

uint32_t ManualKernelClock::TickCount() const { return static_cast<uint32_t>(MonotonicMs()); }

uint64_t ManualKernelClock::MonotonicMs() const {
  return kWin32OriginMs + static_cast<uint64_t>(state_->now.load() / kUnitsPerMs);
}

win32::LocalTime ManualKernelClock::Now() const {
  const int64_t unixUnits = SystemTime() - kUnixEpochInSystemTime;
  const std::time_t t = static_cast<std::time_t>(unixUnits / kUnitsPerSecond);
  std::tm tm{};
  gmtime_r(&t, &tm);
  win32::LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>((unixUnits / kUnitsPerMs) % 1000);
  return lt;
}

bool ManualKernelClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                                  uint64_t deadlineMs, const std::function<bool()>& pred) {
  int64_t deadline = INT64_MAX;
  if (deadlineMs < kWin32OriginMs) {
    deadline = 0;
  } else if (deadlineMs - kWin32OriginMs < static_cast<uint64_t>(INT64_MAX / kUnitsPerMs)) {
    deadline = static_cast<int64_t>(deadlineMs - kWin32OriginMs) * kUnitsPerMs;
  }
  return WaitUntilInterruptTime(cv, lk, deadline, pred);
}

}  // namespace wdm
