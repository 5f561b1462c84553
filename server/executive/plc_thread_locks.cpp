/*
 * Takes the PLC locks in a fixed order against one shared deadline, and gives back those already
 * taken when one cannot be had in time. The destructor releases in reverse whatever is still held.
 */
#include "server/executive/plc_thread_locks.h"

#include <chrono>
#include <thread>

#include "platform/win32/clock.h"
#include "server/executive/program_limits.h"
#include "server/executive/worker_threads.h"

namespace {

constexpr int kYieldingPolls = 64;  // polls that only yield before each poll sleeps
constexpr std::chrono::microseconds kPollSleep(200);

// Tries the lock before looking at the clock, so a bound of 0 still makes one attempt.
bool EnterBefore(win32::CriticalSection& lock, uint64_t deadlineMs) {
  for (int polls = 0;; ++polls) {
    if (lock.TryEnter()) return true;
    if (win32::CurrentClock().MonotonicMs() >= deadlineMs) return false;
    if (polls < kYieldingPolls) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(kPollSleep);
    }
  }
}

}  // namespace

PlcThreadLocks::PlcThreadLocks(PlcLockSet set)
    : PlcThreadLocks(set, static_cast<uint32_t>(Limits().plcScanBoundMs.load())) {}

PlcThreadLocks::PlcThreadLocks(PlcLockSet set, uint32_t boundMs) {
  // With a bound of 100 ms, a first lock that took 60 leaves 40 for the others.
  const uint64_t deadline = win32::CurrentClock().MonotonicMs() + boundMs;
  constexpr WorkerId kOrder[] = {WorkerId::PlcSignal, WorkerId::PlcCycle, WorkerId::PlcInterrupt};
  const int wanted = set == PlcLockSet::All ? 3 : 1;
  for (int i = 0; i < wanted; ++i) {
    win32::CriticalSection* lock = Worker(kOrder[i]).lock.get();
    // A missing lock is skipped, so Held() can be true with fewer locks taken.
    if (lock == nullptr) continue;
    if (!EnterBefore(*lock, deadline)) {
      while (count_ > 0) taken_[--count_]->Leave();
      return;
    }
    taken_[count_++] = lock;
  }
  held_ = true;
}

PlcThreadLocks::~PlcThreadLocks() {
  while (count_ > 0) taken_[--count_]->Leave();
}
