// The timed-wait timer: windows compared unsigned, completed commands returned to their task.
#include "server/executive/timed_wait_timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "platform/win32/clock.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/executive_pools_environment.h"

namespace {

struct WindowCase {
  const char* what;
  uint32_t start;
  uint32_t end;
  uint32_t now;
  bool expires;
};

// A manual clock that lets a test run something on the reading thread right after a read
// has taken its tick (once): what another thread may do between the read and its use.
class AfterReadClock final : public win32::Clock {
 public:
  uint32_t TickCount() const override {
    const uint32_t tick = clock.TickCount();
    if (afterRead) std::exchange(afterRead, nullptr)();
    return tick;
  }
  uint64_t MonotonicMs() const override { return clock.MonotonicMs(); }
  win32::LocalTime Now() const override { return clock.Now(); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                 uint64_t deadline, const std::function<bool()>& pred) override {
    return clock.WaitUntil(cv, lk, deadline, pred);
  }

  win32::ManualClock clock{1000, 1000};
  mutable std::function<void()> afterRead;
};

class TimedWaitTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { win32::SetCurrentClock(&clock_); }
  void TearDown() override { win32::SetCurrentClock(nullptr); }

  CommandRecord* Waiting(uint32_t start, uint32_t end) {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(TimedWaitList);
    c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    c->requestArgument->startTick = start;
    c->requestArgument->endTick = end;
    c->returnList = ProcessStepList;
    return c;
  }

  // The clock's tick set to now (it only moves forward: a fresh clock per case).
  void SetTick(uint32_t now) { clock_.Advance(static_cast<uint32_t>(now - clock_.TickCount())); }

  win32::ManualClock clock_{0, 1000};
  server_testing::ExecutivePoolsEnvironment pools_;
};

TEST_F(TimedWaitTimerTest, ACommandWaitsExactlyWhileNowLiesInItsWindowMeasuredFromTheStart) {
  const WindowCase cases[] = {
      {"inside", 100, 200, 150, false},
      {"at the start", 100, 200, 100, false},
      {"at the end", 100, 200, 200, true},
      {"past the end", 100, 200, 250, true},
      {"an empty window (a yield)", 300, 300, 300, true},
      {"past an end before the wrap", 0xFFFFFFF0u, 0xFFFFFFFFu, 0x10u, true},
      {"an end past the wrap, before the wrap", 0xFFFFFFF0u, 0x10u, 0xFFFFFFF8u, false},
      {"an end past the wrap, after the wrap", 0xFFFFFFF0u, 0x10u, 0x8u, false},
      {"an end past the wrap, reached", 0xFFFFFFF0u, 0x10u, 0x10u, true},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRecord* command = Waiting(c.start, c.end);
    SetTick(c.now);
    TimedWaitTimerProc();
    EXPECT_EQ(command->owner, c.expires ? ProcessStepList : TimedWaitList);
    if (c.expires) {
      EXPECT_EQ(command->requestArgument, nullptr) << "its window is given back";
    }
    win32::Guard guard(ExecutiveLock());
    while (CommandPool.ListGetAt(TimedWaitList, 1) != nullptr)
      CommandPool.DeleteFirstCommand(TimedWaitList);
    while (CommandPool.ListGetAt(ProcessStepList, 1) != nullptr)
      CommandPool.DeleteFirstCommand(ProcessStepList);
  }
}

TEST_F(TimedWaitTimerTest, OneTickWalksTheWholeListAndKeepsCommandsWithoutAWindow) {
  SetTick(1000);
  CommandRecord* expired1 = Waiting(0, 10);
  CommandRecord* bare = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    bare = CommandPool.NewCommand(TimedWaitList);
    bare->returnList = ProcessStepList;
  }
  CommandRecord* expired2 = Waiting(1000, 1000);
  CommandRecord* waiting = Waiting(900, 2000);
  TimedWaitTimerProc();
  EXPECT_EQ(expired1->owner, ProcessStepList);
  EXPECT_EQ(expired2->owner, ProcessStepList) << "the record after a completed one is not skipped";
  EXPECT_EQ(bare->owner, TimedWaitList);
  EXPECT_EQ(waiting->owner, TimedWaitList);
}

// A task parks its wait (a TIM) while the timer is on its way to the list: the timer's tick
// is older than the wait's start, and taken as "now" it put the wait long past its end, so a
// TIM of minutes went on at once under load.
TEST_F(TimedWaitTimerTest, AWaitParkedWhileTheTimerReadsItsTickLastsItsWholeWindow) {
  AfterReadClock clock;
  win32::SetCurrentClock(&clock);
  CommandRecord* parked = nullptr;
  auto park = [&] {
    clock.clock.Advance(5);
    const uint32_t now = clock.clock.TickCount();
    parked = Waiting(now, now + 60000);
  };
  // The task's thread parks as soon as the lock is free: at once, unless the timer holds it.
  clock.afterRead = [&] {
    std::thread task([&] {
      if (!ExecutiveLock().TryEnter()) return;
      park();
      ExecutiveLock().Leave();
    });
    task.join();
  };
  TimedWaitTimerProc();
  if (parked == nullptr) {  // it waited for the timer's pass; the next pass sees it
    park();
    TimedWaitTimerProc();
  }
  ASSERT_NE(parked, nullptr);
  EXPECT_EQ(parked->owner, TimedWaitList) << "a wait of 60 s ended 5 ms after its start";
}

}  // namespace
