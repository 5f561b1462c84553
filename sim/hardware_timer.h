#pragma once
// The hardware timer behind the root device "TIME_HW": one memory resource (a register
// window the driver maps and never writes) and one interrupt line. Nothing in it decides
// when it fires: the test fires it (Fire), or a sim thread does every period (StartPeriodic:
// a wdm::RealTimeThread, absolute clock_nanosleep, SCHED_FIFO where allowed). A period the
// thread falls behind on is skipped, not caught up in a burst.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/wdm/realtime.h"
#include "sim/board_base.h"
#include "sim/watched_window.h"

namespace sim {

class HardwareTimer final : public InterruptingBoard {
 public:
  static constexpr uint32_t kWindowBytes = 0x100;

  // autoPeriodNs > 0: the sim thread starts at that period once the board is wired.
  explicit HardwareTimer(int64_t autoPeriodNs = 0);
  ~HardwareTimer() override;

  std::vector<MemoryWindow> MemoryWindows() override { return {window_.Describe()}; }
  void Attach(const wdm::InterruptLine* line) override;
  void Detach() override;  // stops the sim thread first

  // One interrupt now; true when a routine claimed it.
  bool Fire();
  // A sim thread fires every periodNs from one period from now; false when it runs already
  // or periodNs is not positive.
  bool StartPeriodic(int64_t periodNs, int priority = wdm::kCycleThreadPriority);
  void StopPeriodic();
  wdm::RealTimeGrant PeriodicGrant();  // what the sim thread got (empty when none runs)

  uint64_t Fired() const { return fired_.load(); }
  uint64_t Claimed() const { return claimed_.load(); }
  uint64_t SkippedPeriods() const { return skipped_.load(); }

 private:
  void FireAndRearm(int64_t deadlineNs);

  WatchedWindow window_;
  int64_t autoPeriodNs_;
  int64_t periodNs_ = 0;
  std::mutex threadMutex_;  // StartPeriodic, StopPeriodic
  std::unique_ptr<wdm::RealTimeThread> thread_;
  std::atomic<wdm::RealTimeThread*> ticking_{nullptr};  // the thread's own view, until joined
  std::atomic<uint64_t> fired_{0};
  std::atomic<uint64_t> claimed_{0};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace sim
