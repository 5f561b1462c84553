#include "platform/wdm/cycle_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/wdm/kernel.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"
#include "platform/wdm/trace.h"
#include "platform/win32/tests/eventually.h"

namespace wdm {
namespace {

using testing::ManualKernel;
using win32::testing::Eventually;

constexpr int64_t kPeriod = 10000;  // 1 ms in 100 ns units
constexpr int64_t kPeriodNs = 1'000'000;

// A cycle device's chain: each routine re-arms one period on and records what it saw.
struct Chain {
  explicit Chain(CycleTimer& t) : timer(t) {}
  CycleTimer& timer;
  std::atomic<bool> rearm{true};
  std::atomic<int> stallOnce{-1};  // this expiry sleeps 3.5 periods
  std::mutex mutex;
  std::vector<int64_t> deadlines;
  std::vector<KIRQL> levels;
  std::atomic<size_t> count{0};

  static void Routine(KDpc*, void* context, void*, void*) {
    auto* self = static_cast<Chain*>(context);
    {
      std::lock_guard<std::mutex> lk(self->mutex);
      self->deadlines.push_back(self->timer.LastDeadlineNs());
      self->levels.push_back(KeGetCurrentIrql());
    }
    if (static_cast<int>(self->count.load()) == self->stallOnce.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(3500));
    }
    if (self->rearm) self->timer.Set(-kPeriod, Routine, self);
    self->count.fetch_add(1);
  }
  std::vector<int64_t> Deadlines() {
    std::lock_guard<std::mutex> lk(mutex);
    return deadlines;
  }
};

TEST(CycleTimerOnManualClock, TheChainFiresOncePerPeriodAtDispatchLevel) {
  ManualKernel k;
  CycleTimer timer;
  EXPECT_FALSE(timer.OnRealThread());
  Chain chain(timer);
  EXPECT_FALSE(timer.Set(-kPeriod, Chain::Routine, &chain));
  EXPECT_TRUE(timer.IsSet());
  k.Clock().AdvanceUs(999);
  EXPECT_EQ(chain.count, 0u);
  k.Clock().AdvanceMs(5);  // to 5.999 ms: expiries at 1..5 ms
  ASSERT_EQ(chain.count, 5u);
  const std::vector<int64_t> deadlines = chain.Deadlines();
  for (size_t i = 0; i < deadlines.size(); ++i) {
    EXPECT_EQ(deadlines[i], static_cast<int64_t>(i + 1) * kPeriodNs) << i;
    EXPECT_EQ(chain.levels[i], DISPATCH_LEVEL);
  }

  // A new Set replaces the pending expiry; a cancel leaves none; the kernel counted it.
  EXPECT_EQ(k.TheKernel().SetTimerCount(), 1u);
  EXPECT_TRUE(timer.Set(-5 * kPeriod, Chain::Routine, &chain));
  k.Clock().AdvanceMs(4);
  EXPECT_EQ(chain.count, 5u);
  EXPECT_TRUE(timer.Cancel());
  EXPECT_FALSE(timer.Cancel());
  k.Clock().AdvanceMs(10);
  EXPECT_EQ(chain.count, 5u);
  EXPECT_EQ(k.TheKernel().SetTimerCount(), 0u);
}

TEST(CycleTimerOnManualClock, DestructionCancelsAPendingExpiry) {
  ManualKernel k;
  std::optional<CycleTimer> timer(std::in_place);
  Chain chain(*timer);
  timer->Set(-kPeriod, Chain::Routine, &chain);
  timer.reset();
  EXPECT_EQ(k.TheKernel().SetTimerCount(), 0u);
  k.Clock().AdvanceMs(3);
  EXPECT_EQ(chain.count, 0u);
}

TEST(CycleTimerOnRealThread, TheChainKeepsToItsGridAndSkipsWhatItFellBehindOn) {
  ScopedTraceCapture trace;
  Kernel kernel;
  std::optional<CycleTimer> timer(std::in_place, "test cycle");
  ASSERT_TRUE(timer->OnRealThread());
  const RealTimeGrant grant = timer->Grant();
  EXPECT_EQ(grant.fifo, grant.priority == kCycleThreadPriority);
  Chain chain(*timer);
  chain.stallOnce = 10;
  timer->Set(-kPeriod, Chain::Routine, &chain);
  ASSERT_TRUE(Eventually([&] { return chain.count >= 40; }));
  chain.rearm = false;
  ASSERT_TRUE(Eventually([&] { return !timer->IsSet(); }));
  const uint64_t skipped = timer->SkippedExpiries();
  EXPECT_GE(timer->LastWakeNs(), timer->LastDeadlineNs());
  timer.reset();  // waits for a routine that still runs

  // Every deadline lies on the grid of the first one, and each is later than the last: no
  // drift from the routine's own time, and the stall skipped at least two expiries instead of
  // running them in a burst.
  const std::vector<int64_t> deadlines = chain.Deadlines();
  ASSERT_GE(deadlines.size(), 40u);
  for (size_t i = 1; i < deadlines.size(); ++i) {
    EXPECT_EQ((deadlines[i] - deadlines[0]) % kPeriodNs, 0) << i;
    EXPECT_GT(deadlines[i], deadlines[i - 1]) << i;
    EXPECT_EQ(chain.levels[i], DISPATCH_LEVEL);
  }
  const int64_t spanned = (deadlines.back() - deadlines.front()) / kPeriodNs;
  EXPECT_GE(skipped, 2u);
  EXPECT_EQ(static_cast<uint64_t>(spanned), deadlines.size() - 1 + skipped);
}

TEST(CycleTimerOnRealThread, TheKernelCountsAndDropsASetTimer) {
  ScopedTraceCapture trace;
  Kernel kernel;
  CycleTimer timer;
  Chain chain(timer);
  timer.Set(-10 * kUnitsPerSecond, Chain::Routine, &chain);  // far away
  EXPECT_EQ(kernel.SetTimerCount(), 1u);
  EXPECT_EQ(kernel.DropTimersAndDpcs(), 1u);
  EXPECT_FALSE(timer.IsSet());
  EXPECT_EQ(kernel.SetTimerCount(), 0u);

  // Set again and cancelled: the routine never runs.
  timer.Set(-10 * kUnitsPerSecond, Chain::Routine, &chain);
  EXPECT_TRUE(timer.Cancel());
  EXPECT_EQ(chain.count, 0u);
}

int RefuseFifo(int) { return EPERM; }
int LockNothing() { return 0; }

TEST(RealTimePolicy, ARefusalIsOneTraceLineAndTheThreadRunsAtNormalPriority) {
  ScopedTraceCapture trace;
  const detail::RealTimeCalls refusing{RefuseFifo, LockNothing};
  detail::SetRealTimeCallsForTest(&refusing);
  {
    Kernel kernel;
    std::optional<CycleTimer> timer(std::in_place, "refused cycle");
    const RealTimeGrant grant = timer->Grant();
    EXPECT_FALSE(grant.fifo);
    EXPECT_EQ(grant.priority, 0);
    EXPECT_NE(grant.refused.find("SCHED_FIFO 80 refused"), std::string::npos) << grant.refused;
    EXPECT_EQ(trace->Count("refused cycle: SCHED_FIFO 80 refused"), 1u);

    // It still runs its chain.
    Chain chain(*timer);
    timer->Set(-kPeriod, Chain::Routine, &chain);
    EXPECT_TRUE(Eventually([&] { return chain.count >= 3; }));
    chain.rearm = false;
    EXPECT_TRUE(Eventually([&] { return !timer->IsSet(); }));
    timer.reset();
  }
  detail::SetRealTimeCallsForTest(nullptr);
}

TEST(RealTimeThread, ANewDeadlineReplacesAFarOneAndCancelAndStopAreSeenAtOnce) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> served{0};
  RealTimeThread thread("test thread", 0, [&](int64_t deadline) {
    served = deadline;
    runs.fetch_add(1);
  });
  EXPECT_FALSE(thread.Grant().fifo);  // priority 0 asks for nothing
  const int64_t far = MonotonicNs() + int64_t{60} * 1'000'000'000;
  EXPECT_FALSE(thread.SetDeadline(far));
  const int64_t soon = MonotonicNs() + 1'000'000;
  EXPECT_TRUE(thread.SetDeadline(soon));
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  EXPECT_EQ(served, soon);
  EXPECT_GE(thread.LastWakeNs(), soon);
  EXPECT_FALSE(thread.Pending());

  // Far enough that no preemption of this thread lets it run before the cancel.
  thread.SetDeadline(MonotonicNs() + int64_t{10} * 1'000'000'000);
  EXPECT_TRUE(thread.Cancel());
  EXPECT_FALSE(thread.Pending());
  EXPECT_FALSE(thread.Cancel());
  thread.SetDeadline(far);
  const int64_t before = MonotonicNs();
  thread.Stop();  // the far deadline does not hold it; the thread has ended
  EXPECT_LT(MonotonicNs() - before, int64_t{5} * 1'000'000'000);
  EXPECT_EQ(runs, 1);  // the cancelled deadline never ran
}

}  // namespace
}  // namespace wdm
