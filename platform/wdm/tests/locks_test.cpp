#include "platform/wdm/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/wdm/dpc.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"

namespace wdm {
namespace {

using testing::ManualKernel;

constexpr int kThreads = 4;
constexpr int kRoundsPerThread = 3000;

// Several threads take the lock at once; every 50th holder keeps it long enough that the
// others run out of spins and sleep on it, so both ways of waiting are taken. A lost wake-up
// would hang here; a broken exclusion shows as an overlap or a lost increment.
template <class Take, class Give>
void ContendFor(Take take, Give give) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // written only under the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRoundsPerThread; ++i) {
        take();
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        if (i % 50 == 0) {
          for (int y = 0; y < 20; ++y) std::this_thread::yield();
        }
        inside.fetch_sub(1);
        give();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRoundsPerThread);
}

TEST(SpinLocks, AnOrdinaryLockExcludesUnderContention) {
  ManualKernel k;
  KSpinLock lock;
  KeInitializeSpinLock(&lock, SpinLockRank::Event, "event lock");
  ContendFor([&] { KeAcquireSpinLockAtDpcLevel(&lock); },
             [&] { KeReleaseSpinLockFromDpcLevel(&lock); });
  EXPECT_FALSE(lock.HeldByCurrentThread());
}

// Every way into the core is the same lock: a request lock of the core's rank, the interrupt
// flag and a raise above DISPATCH_LEVEL, each nested inside another on some threads.
TEST(SpinLocks, EveryWayIntoTheCoreExcludesEveryOther) {
  ManualKernel k;
  KSpinLock requestLock;
  KeInitializeSpinLock(&requestLock, SpinLockRank::Core, "request lock");
  std::atomic<int> turn{0};
  ContendFor(
      [&] {
        switch (turn.fetch_add(1) % 3) {
          case 0: {
            KIRQL old;
            KeAcquireSpinLock(&requestLock, &old);
            EXPECT_EQ(old, PASSIVE_LEVEL);
            EnterCoreMutex();  // recursive
            break;
          }
          case 1:
            DisableProcessorInterrupts();
            EnterCoreMutex();
            break;
          default: {
            KIRQL old;
            KeRaiseIrql(PROFILE_LEVEL, &old);
            EnterCoreMutex();
          }
        }
      },
      [&] {
        // Whatever way it came in, the thread leaves by the same way.
        LeaveCoreMutex();
        if (ProcessorInterruptsDisabled()) {
          EnableProcessorInterrupts();
        } else if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
          KeLowerIrql(PASSIVE_LEVEL);
        } else {
          KeReleaseSpinLock(&requestLock, PASSIVE_LEVEL);
        }
        EXPECT_FALSE(CoreMutexHeldByCurrentThread());
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      });
}

struct CountingDpc {
  KDpc dpc;
  int runs = 0;
  static void Routine(KDpc*, void* context, void*, void*) {
    ++static_cast<CountingDpc*>(context)->runs;
  }
  CountingDpc() { KeInitializeDpc(&dpc, Routine, this); }
};

// Locks let go in another order than taken: the thread still knows what it holds, and the
// DPCs queued meanwhile wait for the last release.
TEST(SpinLocks, ReleasedOutOfOrderTheRestStayHeld) {
  ManualKernel k;
  CountingDpc counting;
  KSpinLock device, event, serviceQueue;
  KeInitializeSpinLock(&device, SpinLockRank::Device, "device lock");
  KeInitializeSpinLock(&event, SpinLockRank::Event, "event lock");
  KeInitializeSpinLock(&serviceQueue, SpinLockRank::ServiceQueue, "ServiceQueueLock");
  KIRQL old;
  KeAcquireSpinLock(&device, &old);
  KeAcquireSpinLockAtDpcLevel(&event);
  KeInsertQueueDpc(&counting.dpc, nullptr, nullptr);
  KeReleaseSpinLockFromDpcLevel(&device);
  EXPECT_FALSE(device.HeldByCurrentThread());
  EXPECT_TRUE(event.HeldByCurrentThread());
  EXPECT_EQ(counting.runs, 0);
  {
    SpinLockGuard inner(serviceQueue);  // ranked above the lock still held: allowed
  }
  EXPECT_EQ(counting.runs, 0);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&event, old);
  EXPECT_EQ(counting.runs, 1);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

#ifndef NDEBUG
TEST(SpinLockDeathTest, AfterAnOutOfOrderReleaseTheOrderIsStillChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KSpinLock device, event;
  KeInitializeSpinLock(&device, SpinLockRank::Device, "device lock");
  KeInitializeSpinLock(&event, SpinLockRank::Event, "event lock");
  EXPECT_DEATH(
      {
        KIRQL old;
        KeAcquireSpinLock(&device, &old);
        KeAcquireSpinLockAtDpcLevel(&event);
        KeReleaseSpinLockFromDpcLevel(&device);
        KeAcquireSpinLockAtDpcLevel(&device);  // ranked below the event lock still held
      },
      "lock order violated: device lock while holding event lock");
}
#endif

}  // namespace
}  // namespace wdm
