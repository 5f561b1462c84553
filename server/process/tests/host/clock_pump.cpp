#include "server/process/tests/host/clock_pump.h"

#include <gtest/gtest.h>

#include <chrono>

namespace server_host_testing {

ClockPump::ClockPump(wdm::ManualKernelClock& clock, int64_t step, int64_t limit)
    : clock_(clock), step_(step), limit_(limit), thread_([this] { Run(); }) {}

ClockPump::~ClockPump() {
  stop_ = true;
  thread_.join();
}

void ClockPump::Run() {
  while (!stop_.load()) {
    if (!clock_.WaitersSettled()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // nothing waits yet
      continue;
    }
    if (advanced_.load() >= limit_ && !reported_) {
      reported_ = true;
      ADD_FAILURE() << "the waits under test took more than " << limit_ / wdm::kUnitsPerMs
                    << " ms of the manual clock";
    }
    // Counted before the move: a wait it wakes may read Advanced() at once.
    advanced_ += step_;
    clock_.Advance(step_);
  }
}

}  // namespace server_host_testing
