#include "platform/win32/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <list>

#include "platform/win32/waiter_lock.h"

namespace win32 {

std::tm CalendarOf(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return tm;
}

namespace {
LocalTime FromTm(const std::tm& tm) {
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  return lt;
}

// A clock's milliseconds, its nanoseconds cut to them.
uint64_t ClockMs(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// steady_clock's own clock read directly: the same milliseconds without the library's call and
// the nanosecond count.
uint64_t SteadyMs() { return ClockMs(CLOCK_MONOTONIC); }
}  // namespace

uint32_t SystemClock::TickCount() const { return static_cast<uint32_t>(SteadyMs()); }
uint64_t SystemClock::MonotonicMs() const { return SteadyMs(); }

LocalTime SystemClock::Now() const {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt = FromTm(tm);
  lt.millisecond =
      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return lt;
}

bool SystemClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                            uint64_t deadline, const std::function<bool()>& pred) {
  // A far deadline (an "infinite" one) is waited for in slices, so the chrono arithmetic
  // never overflows.
  constexpr uint64_t kSliceMs = 3600u * 1000u;
  while (!pred()) {
    const uint64_t now = SteadyMs();
    if (now >= deadline) return pred();
    const uint64_t wait = std::min(deadline - now, kSliceMs);
    cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
  }
  return true;
}

// Manual time and its waiters. A waiter blocks on its own cv with a lock that holds both its
// own mutex and registryMutex; Advance moves the time and notifies every registered cv under
// registryMutex alone. So a waiter either sees the new time before it blocks or is already
// blocked when the notify comes, Advance never needs a waiter's mutex (a caller of Advance
// may hold one), and a waiter's cv cannot go away while Advance notifies it.
struct ManualClock::State {
  std::atomic<uint64_t> monotonic;   // ms; changed only under registryMutex
  uint32_t tickOffset;               // tick = monotonic + offset (mod 2^32)
  std::atomic<int64_t> localBaseMs;  // ms since epoch (UTC fields) at monotonic origin
  uint64_t origin;                   // monotonic value at construction

  std::mutex registryMutex;                         // taken after a waiter's own mutex
  std::list<std::condition_variable_any*> waiters;  // one entry per blocked WaitUntil
};

ManualClock::ManualClock(uint32_t initialTick, uint64_t initialMonotonic) : state_(new State) {
  state_->monotonic = initialMonotonic;
  state_->tickOffset = initialTick - static_cast<uint32_t>(initialMonotonic);
  state_->origin = initialMonotonic;
  // 05/03/2024 07:08:09 until a test sets another time.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  state_->localBaseMs = static_cast<int64_t>(timegm(&tm)) * 1000;
}

ManualClock::~ManualClock() { delete state_; }

uint32_t ManualClock::TickCount() const {
  return static_cast<uint32_t>(state_->monotonic.load()) + state_->tickOffset;
}

uint64_t ManualClock::MonotonicMs() const { return state_->monotonic.load(); }

LocalTime ManualClock::Now() const {
  const int64_t elapsed = static_cast<int64_t>(state_->monotonic.load() - state_->origin);
  const int64_t localMs = state_->localBaseMs.load() + elapsed;
  const std::time_t t = static_cast<std::time_t>(localMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  LocalTime lt = FromTm(tm);
  lt.millisecond = static_cast<int>(localMs % 1000);
  return lt;
}

void ManualClock::SetLocalTime(const LocalTime& t) {
  std::tm tm = CalendarOf(t);
  const int64_t elapsed = static_cast<int64_t>(state_->monotonic.load() - state_->origin);
  state_->localBaseMs = static_cast<int64_t>(timegm(&tm)) * 1000 + t.millisecond - elapsed;
}

void ManualClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> reg(state_->registryMutex);
  state_->monotonic.fetch_add(ms);
  for (std::condition_variable_any* cv : state_->waiters) cv->notify_all();
}

size_t ManualClock::WaiterCount() const {
  std::lock_guard<std::mutex> reg(state_->registryMutex);
  return state_->waiters.size();
}

bool ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                            uint64_t deadline, const std::function<bool()>& pred) {
  if (pred()) return true;
  std::unique_lock<std::mutex> reg(state_->registryMutex);
  const auto entry = state_->waiters.insert(state_->waiters.end(), &cv);
  reg.unlock();
  WaiterLock both(lk, reg);
  while (!pred()) {
    reg.lock();
    if (state_->monotonic.load() >= deadline) {
      reg.unlock();
      break;
    }
    cv.wait(both);  // releases both locks atomically with blocking
    reg.unlock();
  }
  reg.lock();
  state_->waiters.erase(entry);
  reg.unlock();
  return pred();
}

namespace {
SystemClock g_system;
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& CurrentClock() {
  Clock* c = g_clock.load();
  return c ? *c : g_system;
}

uint32_t CurrentTickCount() {
  const Clock* c = g_clock.load();
  return c != nullptr ? c->TickCount() : static_cast<uint32_t>(SteadyMs());
}

namespace {
// How far CLOCK_MONOTONIC_COARSE may lag CLOCK_MONOTONIC, in ms: it is the monotonic time at the
// latest tick, and a tick that the timekeeping CPU is late to take is taken over by another
// after a few. Eight ticks, and a millisecond for the two reads' truncation to milliseconds.
uint64_t CoarseLagBoundMs() {
  timespec tick{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &tick) != 0) return 1000;
  const uint64_t tickNs =
      static_cast<uint64_t>(tick.tv_sec) * 1000000000u + static_cast<uint64_t>(tick.tv_nsec);
  return 8 * ((tickNs + 999999u) / 1000000u) + 1;
}

// The bound, worked out at the first ask (never 0): a plain load with every block after it, in
// place of a guarded local's.
std::atomic<uint64_t> g_coarseLagBoundMs{0};
// The ceiling of a coarse time read before the bound was worked out.
[[gnu::noinline]] uint32_t FirstCeiling(uint64_t coarse) {
  const uint64_t bound = CoarseLagBoundMs();
  g_coarseLagBoundMs.store(bound, std::memory_order_relaxed);
  return static_cast<uint32_t>(coarse + bound);
}
}  // namespace

uint32_t TickCountCeiling() {
  const Clock* c = g_clock.load();
  if (c != nullptr) return c->TickCount();
  // The coarse time is never past what SteadyMs() reads now, and the lag bound makes up the rest.
  const uint64_t coarse = ClockMs(CLOCK_MONOTONIC_COARSE);
  const uint64_t lagBound = g_coarseLagBoundMs.load(std::memory_order_relaxed);
  return lagBound != 0 ? static_cast<uint32_t>(coarse + lagBound) : FirstCeiling(coarse);
}

void SetCurrentClock(Clock* clock) { g_clock.store(clock); }

namespace {
std::atomic<int64_t> g_localOffsetMs{0};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}
int64_t MsOf(const LocalTime& t) {
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000 + t.millisecond;
}
}  // namespace

ServerTime ServerLocalTime() {
  const int64_t ms = MsOf(CurrentClock().Now()) + g_localOffsetMs.load();
  const int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  const int64_t inDay = ms - days * 86400000;
  ServerTime out;
  CivilFromDays(days, out.local.year, out.local.month, out.local.day);
  out.local.hour = static_cast<int>(inDay / 3600000);
  out.local.minute = static_cast<int>(inDay / 60000 % 60);
  out.local.second = static_cast<int>(inDay / 1000 % 60);
  out.local.millisecond = static_cast<int>(inDay % 1000);
  out.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return out;
}

void SetServerLocalTime(const LocalTime& t) {
  g_localOffsetMs.store(MsOf(t) - MsOf(CurrentClock().Now()));
}

void ClearServerTimeOffset() { g_localOffsetMs.store(0); }

void SleepOnClock(uint32_t ms) {
  Clock& clock = CurrentClock();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  clock.WaitUntil(wake, lock, clock.MonotonicMs() + ms, [] { return false; });
}

}  // namespace win32
