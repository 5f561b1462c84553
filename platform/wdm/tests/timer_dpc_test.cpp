/*
 * Checks timers, DPCs, system threads and clock counters on a manual clock that stands still until
 * a test advances it; the last test alone runs on the system clock. The helper structs pass their
 * own address as the DPC or thread context, and their static routines cast it back and record what
 * happened for the test to compare. Times are in 100 ns units, so 10000 is 1 ms. Where a second
 * thread sleeps or waits, the test first polls until the clock reports one waiter, since advancing
 * sooner would let that thread count its delay from the later time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/wdm/dpc.h"
#include "platform/wdm/event.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/system_thread.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"
#include "platform/wdm/timer.h"
#include "platform/win32/tests/eventually.h"

namespace wdm {
namespace {

using testing::ManualKernel;

// A cycle timer as the periodic-timer device runs it: each DPC re-arms the timer one period
// ahead and records when it ran.
struct CycleTimer {
  KTimer timer;
  KDpc dpc;
  int64_t period = 10000;  // 1 ms
  bool rearm = true;
  std::vector<int64_t> firedAt;
  std::vector<KIRQL> levels;

  static void Routine(KDpc*, void* context, void*, void*) {
    auto* self = static_cast<CycleTimer*>(context);
    self->firedAt.push_back(KeQueryInterruptTime());
    self->levels.push_back(KeGetCurrentIrql());
    // The new due time is relative to the moment the DPC runs. On the manual clock that moment is
    // the expiry itself, so no delay builds up: 10000, 20000, 30000.
    if (self->rearm) KeSetTimer(&self->timer, -self->period, &self->dpc);
  }

  void Start(int64_t firstDue) {
    KeInitializeTimer(&timer);
    // The kernel keeps plain pointers to the timer and the DPC, and the context is this object, so
    // it must stay at one address while the timer is set.
    KeInitializeDpc(&dpc, Routine, this);
    KeSetTimer(&timer, firstDue, &dpc);
  }
};

TEST(KernelTimers, ATimerReArmedFromItsDpcFiresOncePerPeriod) {
  ManualKernel k;
  CycleTimer cycle;
  cycle.Start(-10000);
  // 999 µs is 9990 units, one microsecond short of the due time, which shows that the timer does
  // not fire early.
  k.Clock().AdvanceUs(999);
  EXPECT_TRUE(cycle.firedAt.empty());
  k.Clock().AdvanceUs(1);
  ASSERT_EQ(cycle.firedAt.size(), 1u);
  // Ten periods at once: ten expiries, each at its own time, each at DISPATCH_LEVEL.
  k.Clock().AdvanceMs(10);
  ASSERT_EQ(cycle.firedAt.size(), 11u);
  for (size_t i = 0; i < cycle.firedAt.size(); ++i) {
    EXPECT_EQ(cycle.firedAt[i], static_cast<int64_t>(i + 1) * 10000) << i;
    EXPECT_EQ(cycle.levels[i], DISPATCH_LEVEL);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Stopping the chain: the armed expiry still runs, then nothing.
  cycle.rearm = false;
  // Eleven expiries have run and the twelfth is already set for 120000. Its DPC sees rearm false
  // and sets nothing, so the remaining 4 ms pass without an expiry and no timer stays set.
  k.Clock().AdvanceMs(5);
  EXPECT_EQ(cycle.firedAt.size(), 12u);
  EXPECT_EQ(k.TheKernel().SetTimerCount(), 0u);
}

TEST(KernelTimers, PeriodicOneShotCancelAndAbsoluteDueTimes) {
  ManualKernel k;
  CycleTimer periodic;
  periodic.rearm = false;
  KeInitializeTimer(&periodic.timer);
  KeInitializeDpc(&periodic.dpc, CycleTimer::Routine, &periodic);
  // The result is false because the timer was not set before. The first expiry comes at 5000 and
  // each later one 20000 after the last, so by 70000 four have run and the next is due at 85000.
  EXPECT_FALSE(KeSetTimerEx(&periodic.timer, -5000, 2, &periodic.dpc));  // 0.5 ms, then every 2 ms
  k.Clock().AdvanceMs(7);
  EXPECT_EQ(periodic.firedAt, (std::vector<int64_t>{5000, 25000, 45000, 65000}));
  EXPECT_TRUE(KeReadStateTimer(&periodic.timer));
  // A periodic timer stays set after each expiry, so the first cancel finds it queued and the
  // second does not.
  EXPECT_TRUE(KeCancelTimer(&periodic.timer));
  EXPECT_FALSE(KeCancelTimer(&periodic.timer));
  k.Clock().AdvanceMs(10);
  EXPECT_EQ(periodic.firedAt.size(), 4u);

  // Setting a set timer replaces its expiry.
  CycleTimer once;
  once.rearm = false;
  once.Start(-30000);
  // The clock is at 170000 here, so the first setting was due at 200000 and this one is due at
  // 220000. The 4 ms step to 210000 passes the old time and must fire nothing.
  EXPECT_TRUE(KeSetTimer(&once.timer, -50000, &once.dpc));
  const int64_t armedAt = KeQueryInterruptTime();
  k.Clock().AdvanceMs(4);
  EXPECT_TRUE(once.firedAt.empty());
  k.Clock().AdvanceMs(1);
  EXPECT_EQ(once.firedAt, (std::vector<int64_t>{armedAt + 50000}));

  // An absolute due time is a system time.
  int64_t systemNow = 0;
  KeQuerySystemTime(&systemNow);
  once.firedAt.clear();
  KeSetTimer(&once.timer, systemNow + 20000, &once.dpc);
  k.Clock().AdvanceMs(2);
  // The due time is 2 ms after the present system time and the clock has moved exactly 2 ms, so
  // the DPC ran at the current interrupt time.
  EXPECT_EQ(once.firedAt, (std::vector<int64_t>{KeQueryInterruptTime()}));
}

struct CountingDpc {
  KDpc dpc;
  std::vector<std::pair<void*, void*>> runs;
  std::vector<bool> coreHeld;
  static void Routine(KDpc*, void* context, void* a, void* b) {
    auto* self = static_cast<CountingDpc*>(context);
    self->runs.emplace_back(a, b);
    // Records whether the thread running the DPC holds the core mutex, so a test can tell that the
    // DPC waited for its release.
    self->coreHeld.push_back(CoreMutexHeldByCurrentThread());
  }
  CountingDpc() { KeInitializeDpc(&dpc, Routine, this); }
};

TEST(KernelDpcs, OnePendingEachAndTheyRunWhenTheLevelDrops) {
  ManualKernel k;
  CountingDpc counting;
  int a = 1, b = 2, c = 3;

  // At PASSIVE_LEVEL with no lock held a DPC runs at once.
  EXPECT_TRUE(KeInsertQueueDpc(&counting.dpc, &a, &b));
  ASSERT_EQ(counting.runs.size(), 1u);
  EXPECT_EQ(counting.runs[0], (std::pair<void*, void*>(&a, &b)));

  // Under a spin lock it waits; queueing it again meanwhile does nothing.
  KSpinLock lock;
  KeInitializeSpinLock(&lock, SpinLockRank::Event, "event lock");
  {
    SpinLockGuard guard(lock);
    EXPECT_TRUE(KeInsertQueueDpc(&counting.dpc, &b, &c));
    // The DPC is still pending, so this call returns false and its arguments are dropped; the run
    // after the guard's scope sees &b and &c.
    EXPECT_FALSE(KeInsertQueueDpc(&counting.dpc, &c, &a));
    EXPECT_EQ(k.TheKernel().QueuedDpcCount(), 1u);
    EXPECT_EQ(counting.runs.size(), 1u);
  }
  ASSERT_EQ(counting.runs.size(), 2u);
  EXPECT_EQ(counting.runs[1], (std::pair<void*, void*>(&b, &c)));  // the first arguments

  // Removed before it runs: it does not run.
  EnterCoreMutex();
  EXPECT_TRUE(KeInsertQueueDpc(&counting.dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&counting.dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&counting.dpc));
  // A removed DPC can be queued again. This is the only one left when the mutex is released, so
  // the run count goes from two to three.
  EXPECT_TRUE(KeInsertQueueDpc(&counting.dpc, nullptr, nullptr));
  LeaveCoreMutex();
  EXPECT_EQ(counting.runs.size(), 3u);
  EXPECT_FALSE(counting.coreHeld.back());
  KeFlushQueuedDpcs();
  EXPECT_EQ(k.TheKernel().QueuedDpcCount(), 0u);
}

// A system thread that sleeps a period on the kernel clock, as a cycle thread does.
struct Sleeper {
  // Both fields are atomic because the test thread and the sleeping thread share them without a
  // lock.
  std::atomic<int> wakes{0};
  std::atomic<bool> stop{false};
  static void Body(void* context) {
    auto* self = static_cast<Sleeper*>(context);
    const int64_t interval = -10000;
    while (!self->stop) {
      KeDelayExecutionThread(KProcessorMode::KernelMode, false, &interval);
      ++self->wakes;
    }
  }
};

TEST(KernelThreads, ADelayedThreadWakesWhenTheManualClockPassesItsTime) {
  ManualKernel k;
  Sleeper sleeper;
  KThread* thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, Sleeper::Body, &sleeper, "sleeper"), STATUS_SUCCESS);
  EXPECT_EQ(LiveSystemThreadCount(), 1u);
  ASSERT_TRUE(win32::testing::Eventually([&] { return k.Clock().WaiterCount() == 1; }));
  k.Clock().AdvanceUs(999);
  EXPECT_EQ(sleeper.wakes, 0);
  // Set while the thread still sleeps, so that it finds the flag on waking and leaves the loop
  // after exactly one wake. Set after the clock moves, it could come too late and the thread would
  // sleep again.
  sleeper.stop = true;
  k.Clock().AdvanceUs(1);
  EXPECT_EQ(KeWaitForThread(thread, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(sleeper.wakes, 1);
  EXPECT_EQ(KeWaitForThread(thread, nullptr), STATUS_SUCCESS);  // ended stays ended
  ObDereferenceThread(thread);
  EXPECT_TRUE(WaitForSystemThreads(5000));
  EXPECT_EQ(LiveSystemThreadCount(), 0u);
}

void WaitForEvent(void* context) {
  KeWaitForSingleObject(static_cast<KEvent*>(context), KProcessorMode::KernelMode, false, nullptr);
}

TEST(KernelThreads, InjectedFailureAndAWaitThatTimesOut) {
  ManualKernel k;
  // A non-null start value shows that the failed call itself writes null to the output.
  KThread* thread = reinterpret_cast<KThread*>(1);
  k.TheKernel().FailNext(KernelCall::CreateSystemThread);
  EXPECT_EQ(PsCreateSystemThread(&thread, WaitForEvent, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(thread, nullptr);
  // The injected failure is used up by the call before, so this one reaches the check for a null
  // thread routine.
  EXPECT_EQ(PsCreateSystemThread(&thread, nullptr, nullptr), STATUS_INVALID_PARAMETER);

  KEvent stop;
  KeInitializeEvent(&stop, EventType::Notification, false);
  ASSERT_EQ(PsCreateSystemThread(&thread, WaitForEvent, &stop), STATUS_SUCCESS);
  // A timed wait on the manual clock ends when the test moves the clock past it.
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  std::thread waiter([&] {
    const int64_t timeout = -20000;
    waited = KeWaitForThread(thread, &timeout);
  });
  ASSERT_TRUE(win32::testing::Eventually([&] { return k.Clock().WaiterCount() == 1; }));
  // The wait is 20000 units, or 2000 µs. At 1999 µs it must still be pending, and the last
  // microsecond ends it.
  k.Clock().AdvanceUs(1999);
  EXPECT_EQ(waited.load(), STATUS_PENDING);
  k.Clock().AdvanceUs(1);
  waiter.join();
  EXPECT_EQ(waited.load(), STATUS_TIMEOUT);
  EXPECT_EQ(LiveSystemThreadCount(), 1u);
  // The timeout ended only the wait, not the thread, which stays blocked until this event is set.
  KeSetEvent(&stop, 0, false);
  EXPECT_EQ(KeWaitForThread(thread, nullptr), STATUS_SUCCESS);
  ObDereferenceThread(thread);
  EXPECT_TRUE(WaitForSystemThreads(5000));
  EXPECT_EQ(LiveSystemThreadCount(), 0u);
}

TEST(KernelClockCounters, PerformanceCounterAndTscRunAtTheRatesTheTestSets) {
  ManualKernel k;
  k.Clock().SetPerformanceFrequency(3'579'545);
  k.Clock().SetTscRate(1'000'000'000);
  int64_t frequency = 0;
  const int64_t counter0 = KeQueryPerformanceCounter(&frequency);
  const uint64_t tsc0 = ReadTimeStampCounter();
  EXPECT_EQ(frequency, 3'579'545);
  // One full second makes each counter advance by exactly its rate per second, with no rounding to
  // allow for.
  k.Clock().AdvanceMs(1000);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr) - counter0, 3'579'545);
  EXPECT_EQ(ReadTimeStampCounter() - tsc0, 1'000'000'000u);
  // A new rate takes effect from now; the counter does not jump.
  k.Clock().SetTscRate(2'000'000'000);
  const uint64_t tsc1 = ReadTimeStampCounter();
  EXPECT_EQ(tsc1 - tsc0, 1'000'000'000u);
  // At 2,000,000,000 ticks per second one microsecond is 2000 ticks.
  k.Clock().AdvanceUs(1);
  EXPECT_EQ(ReadTimeStampCounter() - tsc1, 2000u);
  // The same time in milliseconds for win32 waits.
  EXPECT_EQ(win32::CurrentClock().MonotonicMs(), k.Clock().MonotonicMs());
  // The clock has moved 1000 ms and 1 µs. The expected 2000 is that second plus a starting value
  // of 1000, with the odd microsecond dropped.
  EXPECT_EQ(k.Clock().MonotonicMs(), 1000u + 1000u);
}

TEST(KernelTimers, TimerResolutionRequests) {
  ManualKernel k;
  // The request of 50 is recorded as given, while the returned resolution is held to the finest
  // one, 5000.
  EXPECT_EQ(ExSetTimerResolution(50, true), 5000u);
  EXPECT_EQ(k.TheKernel().TimerResolutionRequest(), 50u);
  EXPECT_EQ(ExSetTimerResolution(0, false), 10000u);
  EXPECT_EQ(k.TheKernel().TimerResolutionRequest(), 0u);
}

struct RealTimeChain {
  KTimer timer;
  KDpc dpc;
  // Atomic because the kernel's timer thread runs the routine while the test thread reads the
  // count and clears rearm.
  std::atomic<int> fired{0};
  std::atomic<bool> rearm{true};
  static void Routine(KDpc*, void* context, void*, void*) {
    auto* self = static_cast<RealTimeChain*>(context);
    ++self->fired;
    if (self->rearm) KeSetTimer(&self->timer, -10000, &self->dpc);
  }
};

TEST(KernelTimers, OnTheSystemClockAKernelThreadFiresThem) {
  ScopedTraceCapture trace;
  Kernel kernel;
  RealTimeChain chain;
  KeInitializeTimer(&chain.timer);
  KeInitializeDpc(&chain.dpc, RealTimeChain::Routine, &chain);
  KeSetTimer(&chain.timer, -10000, &chain.dpc);
  EXPECT_TRUE(win32::testing::Eventually([&] { return chain.fired >= 3; }));
  chain.rearm = false;
  // The chain is declared after the kernel and so destroyed before it; the timer thread has to end
  // while the chain still exists.
  kernel.DropTimersAndDpcs();  // joins the timer thread: no DPC runs after this
}

}  // namespace
}  // namespace wdm
