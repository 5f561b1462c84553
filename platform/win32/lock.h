#pragma once
// Re-entrant critical sections with a rank. Ranks follow the server's lock order: a thread
// may only take a lock whose rank is above every lock it already holds (re-entry excepted).
// Debug builds abort, naming both locks, when the order is broken.
//
// A section may carry a release hook: the thread that ends its outermost hold calls it once
// the section is free (so the hook may take the section again, or wait for a thread that
// does). Work that must not run under the lock is queued by the holder and run there.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace win32 {

enum class LockRank : int {
  PlcSignal = 10,
  PlcCycle = 11,
  PlcState = 12,  // the PLC executor's state, inside either PLC thread's lock
  PlcInterrupt = 13,
  Executive = 20,
  ServiceRequest = 30,  // ServiceRequestLock or DriverLock: never nested in each other
  Driver = 30,
  CommandPool = 40,  // a guarded pool; CommandPool recycles into the argument and sub-record pools
  RecordPool = 41,   // every other guarded pool
  ListHeaderPool = 50,
  Allocator = 60,
  Expression = 70,  // taken on top of any of the above, takes no other
  Leaf = 100,       // the layer's own locks: they call nothing that locks
};

class CriticalSection {
 public:
  CriticalSection(const char* name, LockRank rank);
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  void Leave();
  bool TryEnter();
  bool HeldByCurrentThread() const;

  // The hook run on the releasing thread after each outermost Leave; null for none.
  using ReleaseHook = void (*)();
  void SetReleaseHook(ReleaseHook hook) { releaseHook_.store(hook, std::memory_order_release); }

  const char* Name() const { return name_; }
  LockRank Rank() const { return rank_; }

 private:
  const char* name_;
  LockRank rank_;
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // re-entry count, touched only by the owner
  std::atomic<ReleaseHook> releaseHook_{nullptr};
};

// Scoped Enter/Leave.
class Guard {
 public:
  explicit Guard(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~Guard() { cs_.Leave(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  CriticalSection& cs_;
};

}  // namespace win32
