/*
 * Connects routines to interrupt vectors, raises the vectors by hand and reads from a log in what
 * order, at which IRQL and with or without the core mutex the routine and its DPC ran. The
 * interrupt tests create a ManualKernel first, so it outlives the handlers and locks declared
 * after it. A raise that finds interrupts off stays pending and is delivered once they are back
 * on. The later tests check that a raised IRQL reaches the same core mutex as the interrupt path
 * and that spin locks enforce their ranks.
 */
#include "platform/wdm/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdm/dpc.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"
#include "platform/win32/tests/eventually.h"

namespace wdm {
namespace {

using testing::ManualKernel;

// A board's interrupt routine and its DPC, recording what each saw.
struct Handler {
  // When false, Isr queues no DPC and reports the interrupt as not its own.
  bool claim = true;
  // Has no lock: the tests using it raise on their own thread and read it after the raise or the
  // delivery has returned.
  std::vector<std::string> log;
  KDpc dpc;
  KInterrupt* interrupt = nullptr;

  static bool Isr(KInterrupt*, void* context) {
    auto* self = static_cast<Handler*>(context);
    self->log.push_back(std::string("isr core=") + (CoreMutexHeldByCurrentThread() ? "1" : "0") +
                        " irql=" + std::to_string(KeGetCurrentIrql()));
    // This only queues: the DPC must run after the routine has returned and the core mutex is
    // free, which the "dpc core=0" entries check.
    if (self->claim) KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
    DisableProcessorInterrupts();  // left disabled: the return from the interrupt restores it
    return self->claim;
  }
  static void Dpc(KDpc*, void* context, void*, void*) {
    auto* self = static_cast<Handler*>(context);
    self->log.push_back(std::string("dpc core=") + (CoreMutexHeldByCurrentThread() ? "1" : "0") +
                        " irql=" + std::to_string(KeGetCurrentIrql()));
  }
  // The DPC is initialized before the connect because from then on a raise may run Isr, which
  // queues it. Both registrations keep the address of this object, so it must not move while
  // connected.
  explicit Handler(uint32_t vector) {
    KeInitializeDpc(&dpc, Dpc, this);
    EXPECT_EQ(IoConnectInterrupt(&interrupt, Isr, this, vector), STATUS_SUCCESS);
  }
  // The body runs before the members are destroyed, so the routine is disconnected while log and
  // dpc still exist.
  ~Handler() { IoDisconnectInterrupt(interrupt); }
};

TEST(Interrupts, TheRoutineRunsUnderTheCoreMutexThenItsDpc) {
  ManualKernel k;
  Handler handler(7);
  InterruptLine line(7);
  EXPECT_TRUE(line.Raise());
  // Both entries are there when Raise returns, so the DPC was drained before the return: the
  // routine at level 5, then the DPC at level 2, which is DISPATCH_LEVEL.
  EXPECT_EQ(handler.log, (std::vector<std::string>{"isr core=1 irql=5", "dpc core=0 irql=2"}));
  // Isr ended with interrupts disabled, so this holds only if the raise restored the earlier
  // state.
  EXPECT_FALSE(ProcessorInterruptsDisabled());
  EXPECT_FALSE(CoreMutexHeldByCurrentThread());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Interrupts, SharedLinesGoToTheFirstClaimerAndUnclaimedOnesAreCounted) {
  ManualKernel k;
  Handler first(9), second(9);
  first.claim = false;
  EXPECT_TRUE(RaiseInterrupt(9));
  // One entry: the routine was asked and declined, so no DPC followed.
  EXPECT_EQ(first.log.size(), 1u);
  EXPECT_EQ(second.log.size(), 2u);  // routine and DPC
  EXPECT_EQ(ConnectedInterruptCount(), 2u);

  second.claim = false;
  EXPECT_FALSE(RaiseInterrupt(9));
  EXPECT_FALSE(RaiseInterrupt(10));  // nothing connected there
  // One for vector 9, where both routines declined, and one for the empty vector 10; the claimed
  // raise before them adds nothing.
  EXPECT_EQ(UnclaimedInterruptCount(), 2u);
}

TEST(Interrupts, ADisconnectedRoutineNoLongerRuns) {
  ManualKernel k;
  auto handler = std::make_unique<Handler>(3);
  handler.reset();
  EXPECT_EQ(ConnectedInterruptCount(), 0u);
  EXPECT_FALSE(RaiseInterrupt(3));
  k.TheKernel().FailNext(KernelCall::ConnectInterrupt);
  KInterrupt* interrupt = nullptr;
  // The null context does no harm because the connect fails and Isr, which would dereference it,
  // never runs.
  EXPECT_EQ(IoConnectInterrupt(&interrupt, Handler::Isr, nullptr, 3),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(interrupt, nullptr);
  EXPECT_EQ(IoConnectInterrupt(&interrupt, nullptr, nullptr, 3), STATUS_INVALID_PARAMETER);
}

TEST(Interrupts, RaisedWithInterruptsOffItWaitsForTheirReturn) {
  ManualKernel k;
  Handler handler(4);
  // A register write inside a request (under the core mutex) makes the board interrupt.
  KSpinLock coreRequestLock;
  // The Core rank makes this lock the core mutex itself, so holding it keeps interrupts off.
  KeInitializeSpinLock(&coreRequestLock, SpinLockRank::Core, "CoreRequestLock");
  {
    SpinLockGuard guard(coreRequestLock);
    // False here means that the routine has not run yet, not that it declined.
    EXPECT_FALSE(RaiseInterrupt(4));
    EXPECT_FALSE(RaiseInterrupt(4));  // one pending per line
    EXPECT_TRUE(handler.log.empty());
  }
  // Two raises gave one run: the guard's release delivered the single pending interrupt, and its
  // DPC after it.
  EXPECT_EQ(handler.log, (std::vector<std::string>{"isr core=1 irql=5", "dpc core=0 irql=2"}));

  DisableProcessorInterrupts();
  DisableProcessorInterrupts();  // cli twice, sti once: enabled
  RaiseInterrupt(4);
  // Still the two entries from before; the raise is pending until the single enable below adds one
  // routine and one DPC, making four.
  EXPECT_EQ(handler.log.size(), 2u);
  EnableProcessorInterrupts();
  EXPECT_EQ(handler.log.size(), 4u);
  EXPECT_FALSE(ProcessorInterruptsDisabled());
}

// A request inside the core and a tick from a board on another thread never interleave.
TEST(Interrupts, ATickNeverInterleavesWithARequestInsideTheCore) {
  ManualKernel k;
  // Entered by both the interrupt routine and the request loop. The counters are atomic so that a
  // broken exclusion is counted instead of being a data race.
  struct Core {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ticks{0};
    void Enter() {
      // fetch_add gives the value before the addition, so anything but 0 means the other thread is
      // still inside.
      if (inside.fetch_add(1) != 0) ++overlaps;
      for (int i = 0; i < 20; ++i) std::this_thread::yield();  // the window an overlap needs
      --inside;
    }
  } core;
  KInterrupt* interrupt = nullptr;
  // Must be an ASSERT: without a connected routine ticks would stay 0 and both loops below would
  // never end.
  ASSERT_EQ(IoConnectInterrupt(
                &interrupt,
                [](KInterrupt*, void* context) {
                  auto* c = static_cast<Core*>(context);
                  c->Enter();
                  ++c->ticks;
                  return true;
                },
                &core, 11),
            STATUS_SUCCESS);
  KSpinLock coreRequestLock;
  KeInitializeSpinLock(&coreRequestLock, SpinLockRank::Core, "CoreRequestLock");
  // Each side goes on while the other has not done its share, so they run side by side.
  std::atomic<int> requests{0};
  std::thread board([&] {
    while (core.ticks < 300 || requests < 300) RaiseInterrupt(11);
  });
  while (core.ticks < 300 || requests < 300) {
    SpinLockGuard guard(coreRequestLock);
    core.Enter();
    ++requests;
  }
  // Joined before the disconnect, so no raise is under way when the routine and its context go.
  board.join();
  IoDisconnectInterrupt(interrupt);
  EXPECT_EQ(core.overlaps, 0);
}

TEST(InterruptLevels, RaisingAboveDispatchTakesTheCoreMutex) {
  ManualKernel k;
  // 99 is not the level expected back, so the check below proves that KeRaiseIrql stored the old
  // one.
  KIRQL old = 99;
  KeRaiseIrql(PROFILE_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_TRUE(CoreMutexHeldByCurrentThread());
  KeLowerIrql(old);
  EXPECT_FALSE(CoreMutexHeldByCurrentThread());

  // The boundary case: exactly DISPATCH_LEVEL does not take the core mutex, only a level above it
  // does.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_FALSE(CoreMutexHeldByCurrentThread());
  KeLowerIrql(old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

#ifndef NDEBUG
TEST(SpinLockDeathTest, OrderViolationsAndASecondAcquireAbort) {
  // The threadsafe style starts the test program anew for each death statement instead of going on
  // in a forked child, where the parent's other threads would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KSpinLock serviceQueue, event, core;
  KeInitializeSpinLock(&serviceQueue, SpinLockRank::ServiceQueue, "ServiceQueueLock");
  KeInitializeSpinLock(&event, SpinLockRank::Event, "event lock");
  KeInitializeSpinLock(&core, SpinLockRank::Core, "CoreRequestLock");
  // The statement runs and aborts in a child process, so the locks it takes are never held in this
  // one.
  EXPECT_DEATH(
      {
        SpinLockGuard a(serviceQueue);
        SpinLockGuard b(event);
      },
      "lock order violated: event lock while holding ServiceQueueLock");
  EXPECT_DEATH(
      {
        SpinLockGuard a(event);
        SpinLockGuard b(core);
      },
      "lock order violated: the core mutex while holding event lock");
  EXPECT_DEATH(
      {
        SpinLockGuard a(event);
        KeAcquireSpinLockAtDpcLevel(&event);
      },
      "spin lock taken twice");
  // The allowed order: the core outermost, then by rank; the core is recursive.
  {
    SpinLockGuard a(core);
    SpinLockGuard b(core);
    SpinLockGuard c(event);
    SpinLockGuard d(serviceQueue);
    EXPECT_TRUE(event.HeldByCurrentThread());
  }
  EXPECT_FALSE(event.HeldByCurrentThread());
}
#endif

}  // namespace
}  // namespace wdm
