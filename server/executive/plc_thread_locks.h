#pragma once
// The PLC threads' own locks as a client's call takes them: the signal, cycle and interrupt
// threads' (those that exist: they live while the workers run), in that order, each within
// one bound. A scan holds the signal lock from its start to its end, so a call that needs
// the PLC lists (a PLC start, kill or listing) waits at most the scan's bound
// (Limits().plcScanBoundMs, which also stops a scan that runs longer) and then answers busy
// instead of waiting with the scan.
//
// Polled (TryEnter, then short sleeps) against the server's clock: the bound is the clock's,
// so a test on the manual clock ends the wait by advancing it.
#include <cstdint>

#include "platform/win32/lock.h"

enum class PlcLockSet {
  All,         // signal, cycle, interrupt
  SignalOnly,  // the scan's lock alone
};

class PlcThreadLocks {
 public:
  explicit PlcThreadLocks(PlcLockSet set = PlcLockSet::All);
  PlcThreadLocks(PlcLockSet set, uint32_t boundMs);
  ~PlcThreadLocks();
  PlcThreadLocks(const PlcThreadLocks&) = delete;
  PlcThreadLocks& operator=(const PlcThreadLocks&) = delete;

  // False: a lock stayed taken past the bound, and none is held.
  bool Held() const { return held_; }

 private:
  win32::CriticalSection* taken_[3] = {};
  int count_ = 0;
  bool held_ = false;
};
