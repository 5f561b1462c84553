#include "platform/wdm/locks.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/trace.h"

namespace wdm {

namespace {

std::recursive_mutex g_core;

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_coreDepth = 0;  // entries of the core mutex by this thread
thread_local bool t_interruptsDisabled = false;
thread_local std::vector<const KSpinLock*> t_ordinaryHeld;  // in the order taken
thread_local char t_threadMarker;                           // its address tells threads apart

#ifndef NDEBUG
[[noreturn]] void LockFault(const char* what, const char* taking, const char* held) {
  std::fprintf(stderr, "wdm: %s: %s while holding %s\n", what, taking, held);
  std::abort();
}
#endif

void CheckOrderBeforeCore() {
#ifndef NDEBUG
  if (t_coreDepth == 0 && !t_ordinaryHeld.empty()) {
    LockFault("lock order violated", "the core mutex", t_ordinaryHeld.back()->Name());
  }
#endif
}

void CheckOrderBeforeOrdinary(const KSpinLock& lock) {
#ifndef NDEBUG
  for (const KSpinLock* held : t_ordinaryHeld) {
    if (held == &lock) LockFault("spin lock taken twice", lock.Name(), held->Name());
    if (static_cast<int>(held->Rank()) >= static_cast<int>(lock.Rank())) {
      LockFault("lock order violated", lock.Name(), held->Name());
    }
  }
#else
  (void)lock;
#endif
}

// After the thread's level or locks went down: interrupts held back while it had the core
// or a spin lock arrive now, then the DPCs run once it is below DISPATCH_LEVEL.
void AfterRelease() {
  if (t_coreDepth == 0 && t_ordinaryHeld.empty()) detail::DeliverPendingInterrupts();
  if (t_irql < DISPATCH_LEVEL && t_coreDepth == 0 && t_ordinaryHeld.empty()) {
    detail::RunQueuedDpcs();
  }
}

}  // namespace

void EnterCoreMutex() {
  CheckOrderBeforeCore();
  g_core.lock();
  ++t_coreDepth;
}

void LeaveCoreMutex() {
  if (t_coreDepth == 0) {
    std::fprintf(stderr, "wdm: the core mutex left by a thread that does not hold it\n");
    std::abort();
  }
  --t_coreDepth;
  g_core.unlock();
  if (t_coreDepth == 0) AfterRelease();
}

bool CoreMutexHeldByCurrentThread() { return t_coreDepth > 0; }

void DisableProcessorInterrupts() {
  if (t_interruptsDisabled) return;
  EnterCoreMutex();
  t_interruptsDisabled = true;
}

void EnableProcessorInterrupts() {
  if (!t_interruptsDisabled) return;
  t_interruptsDisabled = false;
  LeaveCoreMutex();
}

bool ProcessorInterruptsDisabled() { return t_interruptsDisabled; }

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  const KIRQL old = t_irql;
  if (oldIrql) *oldIrql = old;
  if (newIrql <= old) return;  // raising to a lower level is a fault on Windows; keep the level
  if (newIrql > DISPATCH_LEVEL && old <= DISPATCH_LEVEL) EnterCoreMutex();
  t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  const KIRQL old = t_irql;
  if (newIrql >= old) return;
  t_irql = newIrql;
  if (old > DISPATCH_LEVEL && newIrql <= DISPATCH_LEVEL) {
    LeaveCoreMutex();  // runs what waited, when the thread is then free of locks
  } else {
    AfterRelease();
  }
}

bool KSpinLock::HeldByCurrentThread() const {
  if (rank_ == SpinLockRank::Core) return t_coreDepth > 0;
  return owner_ == &t_threadMarker;
}

void KeInitializeSpinLock(KSpinLock* lock, SpinLockRank rank, const char* name) {
  lock->rank_ = rank;
  lock->name_ = name ? name : "spin lock";
  lock->owner_ = nullptr;
}

void AcquireSpinLockRaw(KSpinLock* lock) {
  if (lock->rank_ == SpinLockRank::Core) {
    EnterCoreMutex();
    return;
  }
  CheckOrderBeforeOrdinary(*lock);
  lock->mutex_.lock();
  lock->owner_ = &t_threadMarker;
  t_ordinaryHeld.push_back(lock);
}

void ReleaseSpinLockRaw(KSpinLock* lock) {
  if (lock->rank_ == SpinLockRank::Core) {
    LeaveCoreMutex();
    return;
  }
  for (auto it = t_ordinaryHeld.rbegin(); it != t_ordinaryHeld.rend(); ++it) {
    if (*it == lock) {
      t_ordinaryHeld.erase(std::next(it).base());
      break;
    }
  }
  lock->owner_ = nullptr;
  lock->mutex_.unlock();
  AfterRelease();
}

void KeAcquireSpinLock(KSpinLock* lock, KIRQL* oldIrql) {
  const KIRQL old = t_irql;
  if (oldIrql) *oldIrql = old;
  if (t_irql < DISPATCH_LEVEL) t_irql = DISPATCH_LEVEL;
  AcquireSpinLockRaw(lock);
}

void KeReleaseSpinLock(KSpinLock* lock, KIRQL oldIrql) {
  // The level goes down first, so the release's own check sees where the thread ends up.
  if (oldIrql < t_irql && t_irql <= DISPATCH_LEVEL) t_irql = oldIrql;
  ReleaseSpinLockRaw(lock);
}

void KeAcquireSpinLockAtDpcLevel(KSpinLock* lock) { AcquireSpinLockRaw(lock); }
void KeReleaseSpinLockFromDpcLevel(KSpinLock* lock) { ReleaseSpinLockRaw(lock); }

namespace detail {

bool HoldsAnyKernelLock() { return t_coreDepth > 0 || !t_ordinaryHeld.empty(); }

void SetIrql(KIRQL irql) { t_irql = irql; }

void RunAtDispatch(const char* what, const std::function<void()>& routine) {
  const KIRQL saved = t_irql;
  const bool interruptsWereDisabled = t_interruptsDisabled;
  t_irql = DISPATCH_LEVEL;
  routine();
  if (t_interruptsDisabled && !interruptsWereDisabled) {
    HostTrace().Printf("%s returned with processor interrupts disabled", what);
    EnableProcessorInterrupts();
  }
  t_irql = saved;
}

InterruptFrame EnterInterruptFrame() {
  EnterCoreMutex();
  InterruptFrame frame{t_irql, t_interruptsDisabled};
  t_irql = DEVICE_LEVEL;
  return frame;
}
void LeaveInterruptFrame(const InterruptFrame& frame) {
  if (t_interruptsDisabled && !frame.interruptsWereDisabled) {
    t_interruptsDisabled = false;
    LeaveCoreMutex();
  }
  t_irql = frame.savedIrql;
  LeaveCoreMutex();
}

}  // namespace detail

}  // namespace wdm
