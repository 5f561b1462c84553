#pragma once
// Runs a worker thread's body on a worker record of its own, on the manual clock. The end
// advances the clock until the body has left a sleep and seen its run flag cleared.
#include <atomic>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "server/executive/worker_threads.h"

namespace server_testing {

class WorkerThreadRun {
 public:
  WorkerThreadRun(int (*body)(WorkerControl&), win32::ManualClock& clock) : clock_(clock) {
    control_.event = &event_;
    control_.runFlag = 1;
    thread_ = std::thread([this, body] {
      (void)body(control_);
      done_ = true;
    });
  }
  ~WorkerThreadRun() {
    control_.runFlag = 0;
    event_.Set();
    while (!done_) {
      clock_.Advance(10);
      event_.Set();
      std::this_thread::yield();
    }
    thread_.join();
  }
  WorkerThreadRun(const WorkerThreadRun&) = delete;
  WorkerThreadRun& operator=(const WorkerThreadRun&) = delete;
  win32::Event& Event() { return event_; }

 private:
  win32::ManualClock& clock_;
  win32::Event event_{false, false};
  WorkerControl control_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace server_testing
