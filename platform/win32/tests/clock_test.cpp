#include "platform/win32/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/test_environment.h"

namespace win32 {
namespace {

using testing::Eventually;

TEST(ManualClockTest, TickWrapsWhileMonotonicCountGoesOn) {
  ManualClock clock(0xFFFFFFF0u, 5000);
  EXPECT_EQ(clock.TickCount(), 0xFFFFFFF0u);
  clock.Advance(0x20);
  EXPECT_EQ(clock.TickCount(), 0x10u);
  EXPECT_EQ(clock.MonotonicMs(), 5000u + 0x20);
}

TEST(ManualClockTest, LocalTimeMovesWithAdvanceAcrossTheYear) {
  ManualClock clock;
  clock.Advance(1234);  // the time set counts from the set, not from the clock's origin
  clock.SetLocalTime(LocalTime{2024, 12, 31, 23, 59, 59, 0});
  clock.Advance(1500);
  const LocalTime t = clock.Now();
  EXPECT_EQ(t.year, 2025);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 0);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(t.millisecond, 500);
}

// A thread blocked in WaitUntil on its own mutex and cv.
struct ClockWaiter {
  Clock& clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool flag = false;  // guarded by mutex
  std::future<bool> result;

  ClockWaiter(Clock& c, uint64_t deadline) : clock(c) {
    result = std::async(std::launch::async, [this, deadline] {
      std::unique_lock<std::mutex> lk(mutex);
      return clock.WaitUntil(cv, lk, deadline, [this] { return flag; });
    });
  }
  bool Ended() { return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

TEST(ManualClockTest, AdvanceWakesAWaiterOnlyWhenItPassesTheDeadline) {
  ManualClock clock(0, 1000);
  ClockWaiter w(clock, 1050);
  ASSERT_TRUE(Eventually([&] { return clock.WaiterCount() == 1; }));
  clock.Advance(49);
  EXPECT_EQ(w.result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(1);
  ASSERT_TRUE(w.Ended());
  EXPECT_FALSE(w.result.get());
  EXPECT_EQ(clock.WaiterCount(), 0u);
}

TEST(ManualClockTest, AdvanceWithTheWaitersMutexHeldDoesNotDeadlock) {
  ManualClock clock(0, 1000);
  ClockWaiter w(clock, 1010);
  ASSERT_TRUE(Eventually([&] { return clock.WaiterCount() == 1; }));
  {
    std::lock_guard<std::mutex> lk(w.mutex);
    clock.Advance(10);
  }
  ASSERT_TRUE(w.Ended());
  EXPECT_FALSE(w.result.get());
}

TEST(ManualClockTest, ANotifiedPredicateEndsTheWaitBeforeTheDeadline) {
  ManualClock clock(0, 1000);
  ClockWaiter w(clock, 999999);
  ASSERT_TRUE(Eventually([&] { return clock.WaiterCount() == 1; }));
  {
    std::lock_guard<std::mutex> lk(w.mutex);
    w.flag = true;
  }
  w.cv.notify_all();
  ASSERT_TRUE(w.Ended());
  EXPECT_TRUE(w.result.get());
}

TEST(ManualClockTest, APassedDeadlineOrATruePredicateReturnsAtOnce) {
  ManualClock clock(0, 1000);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  EXPECT_FALSE(clock.WaitUntil(cv, lk, 1000, [] { return false; }));
  EXPECT_TRUE(clock.WaitUntil(cv, lk, 5000, [] { return true; }));
  EXPECT_TRUE(lk.owns_lock());
}

TEST(SystemClockTest, FarDeadlineWaitsWithoutOverflowUntilNotified) {
  SystemClock clock;
  ClockWaiter w(clock, UINT64_MAX);
  {
    std::lock_guard<std::mutex> lk(w.mutex);
    w.flag = true;
  }
  w.cv.notify_all();
  ASSERT_TRUE(w.Ended());
  EXPECT_TRUE(w.result.get());
}

TEST(SystemClockTest, ShortDeadlinePassesOnRealTime) {
  SystemClock clock;
  const uint64_t start = clock.MonotonicMs();
  ClockWaiter w(clock, start + 20);
  ASSERT_TRUE(w.Ended());
  EXPECT_FALSE(w.result.get());
  EXPECT_GE(clock.MonotonicMs(), start + 20);
}

TEST(CurrentClockTest, ScopedManualClockReplacesAndRestoresTheSystemClock) {
  {
    win32::testing::ScopedManualClock clock(7, 1000);
    EXPECT_EQ(&CurrentClock(), &*clock);
    EXPECT_EQ(CurrentClock().TickCount(), 7u);
  }
  EXPECT_NE(dynamic_cast<SystemClock*>(&CurrentClock()), nullptr);
}

// The one-call tick: the installed clock's, else the system clock's, which counts steady_clock's
// milliseconds.
TEST(CurrentClockTest, TheCurrentTickIsTheCurrentClocksTick) {
  {
    win32::testing::ScopedManualClock clock(0xFFFFFFF0u, 1000);
    EXPECT_EQ(CurrentTickCount(), 0xFFFFFFF0u);
    clock->Advance(0x20);
    EXPECT_EQ(CurrentTickCount(), 0x10u) << "wrapped";
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto steadyMs = [] {
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  SystemClock system;
  for (int i = 0; i < 100; ++i) {
    const uint32_t before = steadyMs();
    const uint32_t tick = CurrentTickCount();
    const uint32_t systemTick = system.TickCount();
    const uint32_t after = steadyMs();
    // Read in order on one clock: none before the one read ahead of it (unsigned, across a wrap).
    EXPECT_LE(tick - before, after - before);
    EXPECT_LE(systemTick - tick, after - tick);
    EXPECT_LE(after - systemTick, after - before);
  }
}

// The ceiling is never short of the tick CurrentTickCount() read just before, whichever point of
// the coarse clock's tick the reads fall on: short of it, it would read as more than half the
// tick's range ahead (unsigned, across a wrap). Under an installed clock it is the tick.
TEST(CurrentClockTest, TheTickCeilingIsNeverShortOfTheTick) {
  for (int i = 0; i < 20000; ++i) {
    const uint32_t before = CurrentTickCount();
    const uint32_t ceiling = TickCountCeiling();
    ASSERT_LT(ceiling - before, 0x80000000u) << "tick " << before << ", ceiling " << ceiling;
  }
  testing::ScopedManualClock clock(0xFFFFFFF0u, 1000);
  EXPECT_EQ(TickCountCeiling(), 0xFFFFFFF0u);
  clock->Advance(0x20);
  EXPECT_EQ(TickCountCeiling(), 0x10u);
}

}  // namespace
}  // namespace win32
