#include "platform/wdm/locks.h"

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/trace.h"

namespace wdm {

namespace detail {

namespace {

// About as long as a short core entry; past that the holder is likely off its processor.
constexpr int kSpinsBeforeSleep = 128;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void SpinWord::LockContended() {
  for (int i = 0; i < kSpinsBeforeSleep; ++i) {
    CpuRelax();
    if (word_.load(std::memory_order_relaxed) != 0) continue;
    uint32_t free = 0;
    if (word_.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  // Marked 2 from here on, so the holder's release wakes a sleeper; whoever wins this way
  // keeps the mark, at the price of one wake that finds nobody.
  while (word_.exchange(2, std::memory_order_acquire) != 0) {
    word_.wait(2, std::memory_order_relaxed);
  }
}

void SpinWord::WakeOne() { word_.notify_one(); }

}  // namespace detail

namespace {

// The most ordinary locks one thread holds at once: ranks strictly rise, so at most one
// per rank.
constexpr int kMaxOrdinaryHeld = 16;

detail::SpinWord g_core;

// Plain thread-local values only (no constructors), so each access is one load.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_coreDepth = 0;  // entries of the core mutex by this thread
thread_local bool t_interruptsDisabled = false;
thread_local const KSpinLock* t_ordinaryHeld[kMaxOrdinaryHeld];  // in the order taken
thread_local int t_ordinaryCount = 0;
thread_local char t_threadMarker;  // its address tells threads apart

#ifndef NDEBUG
[[noreturn]] void LockFault(const char* what, const char* taking, const char* held) {
  std::fprintf(stderr, "wdm: %s: %s while holding %s\n", what, taking, held);
  std::abort();
}
#endif

void CheckOrderBeforeCore() {
#ifndef NDEBUG
  if (t_coreDepth == 0 && t_ordinaryCount > 0) {
    const KSpinLock* last = t_ordinaryHeld[t_ordinaryCount - 1];
    LockFault("lock order violated", "the core mutex", last->Name());
  }
#endif
}

void CheckOrderBeforeOrdinary(const KSpinLock& lock) {
#ifndef NDEBUG
  for (int i = 0; i < t_ordinaryCount; ++i) {
    const KSpinLock* held = t_ordinaryHeld[i];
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
  if (t_coreDepth != 0 || t_ordinaryCount != 0) return;
  detail::DeliverPendingInterrupts();
  if (t_irql < DISPATCH_LEVEL) detail::RunQueuedDpcs();
}

void NoteOrdinaryHeld(const KSpinLock* lock) {
  if (t_ordinaryCount == kMaxOrdinaryHeld) {
    std::fprintf(stderr, "wdm: more than %d spin locks held at once, taking %s\n", kMaxOrdinaryHeld,
                 lock->Name());
    std::abort();
  }
  t_ordinaryHeld[t_ordinaryCount++] = lock;
}

// Locks are usually released in the reverse order, so the search starts at the last.
void ForgetOrdinaryHeld(const KSpinLock* lock) {
  for (int i = t_ordinaryCount - 1; i >= 0; --i) {
    if (t_ordinaryHeld[i] != lock) continue;
    for (int j = i; j + 1 < t_ordinaryCount; ++j) t_ordinaryHeld[j] = t_ordinaryHeld[j + 1];
    --t_ordinaryCount;
    return;
  }
}

}  // namespace

void EnterCoreMutex() {
  CheckOrderBeforeCore();
  if (t_coreDepth == 0) g_core.Lock();  // recursive: only the outermost entry takes the word
  ++t_coreDepth;
}

void LeaveCoreMutex() {
  if (t_coreDepth == 0) {
    std::fprintf(stderr, "wdm: the core mutex left by a thread that does not hold it\n");
    std::abort();
  }
  if (--t_coreDepth != 0) return;
  g_core.Unlock();
  AfterRelease();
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
  return owner_.load(std::memory_order_relaxed) == &t_threadMarker;
}

void KeInitializeSpinLock(KSpinLock* lock, SpinLockRank rank, const char* name) {
  lock->rank_ = rank;
  lock->name_ = name ? name : "spin lock";
  lock->owner_.store(nullptr, std::memory_order_relaxed);
}

void AcquireSpinLockRaw(KSpinLock* lock) {
  if (lock->rank_ == SpinLockRank::Core) {
    EnterCoreMutex();
    return;
  }
  CheckOrderBeforeOrdinary(*lock);
  lock->word_.Lock();
  lock->owner_.store(&t_threadMarker, std::memory_order_relaxed);
  NoteOrdinaryHeld(lock);
}

void ReleaseSpinLockRaw(KSpinLock* lock) {
  if (lock->rank_ == SpinLockRank::Core) {
    LeaveCoreMutex();
    return;
  }
  ForgetOrdinaryHeld(lock);
  lock->owner_.store(nullptr, std::memory_order_relaxed);
  lock->word_.Unlock();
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

bool HoldsAnyKernelLock() { return t_coreDepth > 0 || t_ordinaryCount > 0; }

void SetIrql(KIRQL irql) { t_irql = irql; }

void RunAtDispatch(const char* what, void (*routine)(void* argument), void* argument) {
  const KIRQL saved = t_irql;
  const bool interruptsWereDisabled = t_interruptsDisabled;
  t_irql = DISPATCH_LEVEL;
  routine(argument);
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
