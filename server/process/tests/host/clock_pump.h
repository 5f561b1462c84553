#pragma once
// Moves a manual kernel clock on while the test thread is inside a call that waits on it
// (the start-up's kernel wait, a method that polls the driver): whenever the waits on the
// clock are blocked and each has seen the last move, the pump advances it by one step, so
// time passes only while something waits, a wait woken by a step is never stepped past
// before it has looked, and the driver's timers tick the core as they fall due. Stops when
// destroyed.
#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/wdm/kernel_clock.h"

namespace server_host_testing {

class ClockPump {
 public:
  // step: 100 ns units per advance (1 ms by default); limit: units after which the test
  // fails (once, naming the limit) while the pump goes on, so that the bounded waits under
  // test end and the test reports instead of hanging.
  explicit ClockPump(wdm::ManualKernelClock& clock, int64_t step = wdm::kUnitsPerMs,
                     int64_t limit = 60 * 1000 * wdm::kUnitsPerMs);
  ~ClockPump();
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

  int64_t Advanced() const { return advanced_.load(); }  // 100 ns units moved so far
  bool ReachedLimit() const { return Advanced() >= limit_; }

 private:
  void Run();

  wdm::ManualKernelClock& clock_;
  int64_t step_;
  int64_t limit_;
  std::atomic<bool> stop_{false};
  bool reported_ = false;  // the pump thread's own
  std::atomic<int64_t> advanced_{0};
  std::thread thread_;
};

}  // namespace server_host_testing
