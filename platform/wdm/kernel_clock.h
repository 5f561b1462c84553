#pragma once
// Kernel time: the interrupt time (100 ns units since boot, monotonic), the system time
// (100 ns units since 1601-01-01 UTC), the performance counter and the processor's time
// stamp counter.
//
// SystemKernelClock reads the machine. ManualKernelClock stands still until a test advances
// it: each Advance walks through the kernel timers that fall due on the way, in due order,
// setting the time to each expiry and firing it (its DPC runs inline before the next expiry
// is looked at), so a timer that its DPC re-arms fires once per period. A manual clock is
// also a win32::Clock (milliseconds of the same time), which the kernel installs as
// win32::CurrentClock(), so event waits in both worlds run on one time.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/win32/clock.h"

namespace wdm {

inline constexpr int64_t kUnitsPerSecond = 10'000'000;  // 100 ns units
inline constexpr int64_t kUnitsPerMs = 10'000;

// What a manual clock drives as it advances: the kernel's timer queue.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // The interrupt time of the earliest set timer, or INT64_MAX.
  virtual int64_t NextDue() = 0;
  // Fires every timer due at or before now (queues their DPCs and runs them).
  virtual void FireDue(int64_t now) = 0;
};

class KernelClock {
 public:
  virtual ~KernelClock() = default;
  virtual int64_t InterruptTime() const = 0;
  virtual int64_t SystemTime() const = 0;
  virtual int64_t PerformanceCounter() const = 0;
  virtual int64_t PerformanceFrequency() const = 0;  // counts per second
  virtual uint64_t TimeStampCounter() const = 0;
  virtual bool IsManual() const = 0;

  // Blocks on cv (lk held; released while blocked) until pred() or InterruptTime() reaches
  // deadline; returns pred(). Whoever changes what pred reads does so under lk and notifies.
  virtual bool WaitUntilInterruptTime(std::condition_variable_any& cv,
                                      std::unique_lock<std::mutex>& lk, int64_t deadline,
                                      const std::function<bool()>& pred) = 0;
};

class SystemKernelClock final : public KernelClock {
 public:
  int64_t InterruptTime() const override;
  int64_t SystemTime() const override;
  int64_t PerformanceCounter() const override;    // the interrupt time
  int64_t PerformanceFrequency() const override;  // 10 MHz
  uint64_t TimeStampCounter() const override;     // rdtsc where there is one
  bool IsManual() const override { return false; }
  bool WaitUntilInterruptTime(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                              int64_t deadline, const std::function<bool()>& pred) override;
};

class ManualKernelClock final : public KernelClock, public win32::Clock {
 public:
  // Starts at interrupt time 0, on 2024-03-05 07:08:09 UTC (local time equals UTC).
  ManualKernelClock();
  ~ManualKernelClock() override;
  ManualKernelClock(const ManualKernelClock&) = delete;
  ManualKernelClock& operator=(const ManualKernelClock&) = delete;

  // Moves the time on by units (100 ns), firing timers on the way (above), and wakes every
  // wait on this clock. From inside a DPC or timer routine that Advance runs it only moves
  // the time (no nested firing). Negative units do nothing.
  void Advance(int64_t units);
  void AdvanceUs(int64_t microseconds) { Advance(microseconds * 10); }
  void AdvanceMs(int64_t milliseconds) { Advance(milliseconds * kUnitsPerMs); }

  // The counters' rates; each counter keeps its value at the change and goes on at the new
  // rate. Defaults: performance counter 10 MHz, time stamp counter 2 GHz.
  void SetPerformanceFrequency(int64_t countsPerSecond);
  void SetTscRate(uint64_t countsPerSecond);

  void SetTimerSource(TimerSource* source);  // the kernel, while it lives
  size_t WaiterCount() const;  // waits blocked on this clock now (kernel and win32 ones)
  // True when some wait is blocked and every one has looked at the time since it last moved:
  // a move now is one that nobody has seen yet.
  bool WaitersSettled() const;

  // KernelClock
  int64_t InterruptTime() const override;
  int64_t SystemTime() const override;
  int64_t PerformanceCounter() const override;
  int64_t PerformanceFrequency() const override;
  uint64_t TimeStampCounter() const override;
  bool IsManual() const override { return true; }
  bool WaitUntilInterruptTime(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                              int64_t deadline, const std::function<bool()>& pred) override;

  // win32::Clock: milliseconds of the interrupt time (origin 1000 ms, as win32::ManualClock).
  uint32_t TickCount() const override;
  uint64_t MonotonicMs() const override;
  win32::LocalTime Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 uint64_t deadlineMs, const std::function<bool()>& pred) override;

 private:
  struct State;
  void SetTime(int64_t now);  // moves the time and wakes the waits
  State* state_;
};

}  // namespace wdm
