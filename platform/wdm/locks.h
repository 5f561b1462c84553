#pragma once
// Interrupt levels, spin locks and the core mutex.
//
// There is one core mutex, recursive. Everything that runs "with interrupts off" holds it:
// every interrupt service routine, code between DisableProcessorInterrupts and
// EnableProcessorInterrupts, code raised above DISPATCH_LEVEL, and every spin lock of rank
// Core (CoreRequestLock and the request locks held around a core entry). So a tick never
// interleaves with a request inside the core.
//
// Other spin locks are ordinary: not recursive, each with a rank; a thread may only take a
// lock ranked above every ordinary lock it holds, and the core only while it holds no
// ordinary lock. Debug builds abort, naming both locks, when the order is broken or a thread
// takes a spin lock it holds.
//
// The calling thread's interrupt level is tracked: a spin lock raises it to DISPATCH_LEVEL,
// interrupt routines run at DEVICE_LEVEL. When it drops back below DISPATCH_LEVEL the
// kernel runs the DPCs queued meanwhile (dpc.h), as Windows does.
//
// Every lock, the core mutex included, is one atomic word: taken by a compare-and-swap when
// free, else by spinning on reads with a pause (test and test-and-set), and after a bounded
// spin by sleeping on the word. The sleep matters here: these are threads, not processors,
// and a real-time thread spinning on a lock held by a preempted thread of lower priority on
// the same processor would spin for ever.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/wdm/irql.h"

namespace wdm {

KIRQL KeGetCurrentIrql();
// Raising above DISPATCH_LEVEL enters the core mutex; lowering below leaves it.
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

namespace detail {

// The word of one lock: 0 free, 1 held, 2 held and a thread may be asleep on it.
class SpinWord {
 public:
  void Lock() {
    uint32_t free = 0;
    if (!word_.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      LockContended();
    }
  }
  void Unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

 private:
  void LockContended();
  void WakeOne();

  std::atomic<uint32_t> word_{0};
};

}  // namespace detail

enum class SpinLockRank : int {
  Core = 0,           // the core mutex itself: recursive, always the outermost
  Device = 10,        // a device's own lock (user-event slots at create and cleanup)
  EcatCycle = 15,     // the kernel master's cycle lock: the core's cycle runs inside it
  Ecat = 15,          // the EtherCAT cycle lock: its steps run the core's cycle, which pumps
                      // the service queue and signals the user events
  Event = 20,         // event locks: user-event slots
  ServiceQueue = 30,  // ServiceQueueLock, taken inside a request lock
  Leaf = 90,          // locks that take nothing
};

// KSPIN_LOCK. Initialise before use; a lock must not be held when it goes away.
class KSpinLock {
 public:
  KSpinLock() = default;
  KSpinLock(const KSpinLock&) = delete;
  KSpinLock& operator=(const KSpinLock&) = delete;

  SpinLockRank Rank() const { return rank_; }
  const char* Name() const { return name_; }
  bool HeldByCurrentThread() const;

 private:
  friend void KeInitializeSpinLock(KSpinLock*, SpinLockRank, const char*);
  friend void AcquireSpinLockRaw(KSpinLock*);
  friend void ReleaseSpinLockRaw(KSpinLock*);

  SpinLockRank rank_ = SpinLockRank::Leaf;
  const char* name_ = "spin lock";
  detail::SpinWord word_;                    // ordinary locks; the core's is shared
  std::atomic<const void*> owner_{nullptr};  // the holding thread's marker (ordinary locks)
};

void KeInitializeSpinLock(KSpinLock* lock, SpinLockRank rank = SpinLockRank::Leaf,
                          const char* name = "spin lock");
// Raise to DISPATCH_LEVEL (when lower) and take the lock; oldIrql is what to lower back to.
void KeAcquireSpinLock(KSpinLock* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSpinLock* lock, KIRQL oldIrql);
// For callers already at DISPATCH_LEVEL or above.
void KeAcquireSpinLockAtDpcLevel(KSpinLock* lock);
void KeReleaseSpinLockFromDpcLevel(KSpinLock* lock);

// Scoped KeAcquireSpinLock / KeReleaseSpinLock.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(KSpinLock& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &old_); }
  ~SpinLockGuard() { KeReleaseSpinLock(&lock_, old_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  KSpinLock& lock_;
  KIRQL old_ = PASSIVE_LEVEL;
};

// The core mutex directly (the host's interrupt dispatch uses these).
void EnterCoreMutex();
void LeaveCoreMutex();
bool CoreMutexHeldByCurrentThread();

// cli and sti: a per-thread flag, not a count. Disabling when already disabled, or enabling
// when enabled, does nothing; so code that disables twice and enables once ends enabled.
void DisableProcessorInterrupts();
void EnableProcessorInterrupts();
bool ProcessorInterruptsDisabled();  // on the calling thread

}  // namespace wdm
