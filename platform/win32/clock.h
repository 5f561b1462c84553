#pragma once
// Time as the server sees it: a 32-bit millisecond tick that wraps, a 64-bit monotonic count
// that never does, and local time. Tests replace the clock with ManualClock and advance it;
// every timed wait of the layer (events, timers, the main loop) waits on the current clock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace win32 {

struct LocalTime {
  int year = 0;   // four digits
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The calendar fields of t for the C library's conversions; tm_isdst -1 lets mktime find the
// daylight saving of that time.
std::tm CalendarOf(const LocalTime& t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t TickCount() const = 0;    // ms, wraps after 49.7 days
  virtual uint64_t MonotonicMs() const = 0;  // ms since an arbitrary origin
  virtual LocalTime Now() const = 0;

  // Blocks on cv (lk held; released while blocked, as a cv wait does) until pred() is true
  // or MonotonicMs() reaches deadline. Returns pred(), evaluated with lk held. The real clock
  // waits on steady time; ManualClock until Advance passes the deadline. Whoever changes
  // what pred() reads does so under lk and notifies cv.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                         uint64_t deadline, const std::function<bool()>& pred) = 0;
};

class SystemClock final : public Clock {
 public:
  uint32_t TickCount() const override;
  uint64_t MonotonicMs() const override;
  LocalTime Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 uint64_t deadline, const std::function<bool()>& pred) override;
};

// Time stands still until the test advances it. The tick is the monotonic count plus an
// offset, so a test can start just before the wrap.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint32_t initialTick = 0, uint64_t initialMonotonic = 1000);
  uint32_t TickCount() const override;
  uint64_t MonotonicMs() const override;
  LocalTime Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 uint64_t deadline, const std::function<bool()>& pred) override;

  // Wakes every wait on this clock at once. May be called with any lock held, a waiter's
  // included, but not from inside a WaitUntil predicate.
  void Advance(uint64_t ms);
  void SetLocalTime(const LocalTime& t);  // local time then moves with Advance
  // Waits blocked in WaitUntil on this clock now: lets a test see that a thread waits.
  size_t WaiterCount() const;

 private:
  struct State;
  State* state_;

 public:
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
};

// The process-wide clock; SystemClock unless a test installs another.
Clock& CurrentClock();
void SetCurrentClock(Clock* clock);  // nullptr restores SystemClock
// CurrentClock().TickCount(), the system clock's read without its virtual call: for a caller
// that asks the time with every block.
uint32_t CurrentTickCount();
// A tick no earlier than CurrentTickCount() now, ahead of it by no more than a bound on how far
// the system's coarse clock lags (a few of its ticks): read from that clock, the time at its
// latest tick (a few ns), without the precise read CurrentTickCount makes (tens of ns in a
// virtual machine). Under an installed clock, its tick. A caller waiting for a tick asks the
// precise one only once the ceiling has reached it.
uint32_t TickCountCeiling();

// The server's local time: the current clock's, moved by an offset that the PLC's clock
// write sets (the host's clock is never touched). Day of the week 0 = Sunday.
struct ServerTime {
  LocalTime local;
  int weekday = 0;
};
ServerTime ServerLocalTime();
// The offset becomes what makes ServerLocalTime() read t now (milliseconds 0).
void SetServerLocalTime(const LocalTime& t);
void ClearServerTimeOffset();

// Sleeps ms on the current clock (a manual clock: until the test has advanced it by ms).
void SleepOnClock(uint32_t ms);

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace win32
