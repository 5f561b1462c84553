#pragma once
// A waiter's own lock and a clock's registry lock, taken and released as one: a manual
// clock can then wake its waiters without a lost wake-up between check and sleep.
#include <mutex>

namespace win32 {

class WaiterLock {
 public:
  WaiterLock(std::unique_lock<std::mutex>& own, std::unique_lock<std::mutex>& registry)
      : own_(own), registry_(registry) {}
  void lock() {
    own_.lock();
    registry_.lock();
  }
  void unlock() {
    registry_.unlock();
    own_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& own_;
  std::unique_lock<std::mutex>& registry_;
};

}  // namespace win32
