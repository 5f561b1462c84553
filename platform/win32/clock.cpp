#include "platform/win32/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace win32 {

namespace {
uint64_t SteadyMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

uint32_t SystemClock::TickCount() const { return static_cast<uint32_t>(SteadyMs()); }
uint64_t SystemClock::MonotonicMs() const { return SteadyMs(); }

LocalTime SystemClock::Now() const {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return lt;
}

bool SystemClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                            uint64_t deadline, const std::function<bool()>& pred) {
  const uint64_t now = SteadyMs();
  if (deadline <= now) return pred();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline - now);
  return cv.wait_until(lk, until, pred);
}

struct ManualClock::State {
  std::atomic<uint64_t> monotonic;
  uint32_t tickOffset;  // tick = monotonic + offset (mod 2^32)
  std::atomic<int64_t> localBase;  // seconds since epoch (UTC fields) at monotonic origin
  uint64_t origin;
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
  state_->localBase = static_cast<int64_t>(timegm(&tm));
}

ManualClock::~ManualClock() { delete state_; }

uint32_t ManualClock::TickCount() const {
  return static_cast<uint32_t>(state_->monotonic.load()) + state_->tickOffset;
}

uint64_t ManualClock::MonotonicMs() const { return state_->monotonic.load(); }

LocalTime ManualClock::Now() const {
  const uint64_t elapsed = state_->monotonic.load() - state_->origin;
  const std::time_t t = static_cast<std::time_t>(state_->localBase.load() + static_cast<int64_t>(elapsed / 1000));
  std::tm tm{};
  gmtime_r(&t, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = static_cast<int>(elapsed % 1000);
  return lt;
}

void ManualClock::SetLocalTime(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  const uint64_t elapsedSec = (state_->monotonic.load() - state_->origin) / 1000;
  state_->localBase = static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(elapsedSec);
}

void ManualClock::Advance(uint64_t ms) { state_->monotonic.fetch_add(ms); }

bool ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                            uint64_t deadline, const std::function<bool()>& pred) {
  // Advance cannot reach every waiter's mutex safely, so a waiter looks at the manual time
  // between short real waits; a notify still wakes it at once.
  while (!pred()) {
    if (state_->monotonic.load() >= deadline) return pred();
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  return true;
}

namespace {
SystemClock g_system;
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& CurrentClock() {
  Clock* c = g_clock.load();
  return c ? *c : g_system;
}

void SetCurrentClock(Clock* clock) { g_clock.store(clock); }

}  // namespace win32
