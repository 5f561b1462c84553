/*
 * Drives a PeriodicTimer with a clock moved by hand, so the test decides when a period has passed.
 * Most tests start the timer, wait until its thread has settled, advance the clock, settle again
 * and only then compare call counts and due times. The settling is needed because callbacks run on
 * the timer's thread and would otherwise race with the checks. The last test uses the real clock
 * and therefore asks only for a minimum number of calls.
 */
#include "platform/win32/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "platform/win32/event.h"
#include "platform/win32/tests/eventually.h"

namespace win32 {
namespace {

using testing::Eventually;

class PeriodicTimerTest : public ::testing::Test {
 protected:
  // The thread has made every call due and waits on the clock again.
  bool Settled(const PeriodicTimer& timer) {
    // Both conditions are needed. Just after an advance the thread may still be counted as waiting
    // while a call is owed; the due time shows that, since it is not yet later than now.
    return Eventually(
        [&] { return timer.NextDueMs() > clock_.MonotonicMs() && clock_.WaiterCount() == 1; });
  }

  // Monotonic time starts at 1000, so a period of 10 is first due at 1010.
  ManualClock clock_{0, 1000};
  std::atomic<int> calls_{0};
};

TEST_F(PeriodicTimerTest, CallsOncePerPeriod) {
  PeriodicTimer timer(clock_);
  ASSERT_TRUE(timer.Start(10, [this] { ++calls_; }));
  ASSERT_TRUE(Settled(timer));
  EXPECT_EQ(calls_, 0);
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(10);
    ASSERT_TRUE(Settled(timer));
    EXPECT_EQ(calls_, i);
    EXPECT_EQ(timer.NextDueMs(), 1010u + 10u * i);
  }
}

TEST_F(PeriodicTimerTest, ALateTickBringsNoCatchUpBurst) {
  PeriodicTimer timer(clock_);
  ASSERT_TRUE(timer.Start(10, [this] { ++calls_; }));
  ASSERT_TRUE(Settled(timer));
  // Time is now 1055 and the dues 1010 to 1050 have passed. They give one call, and the next is
  // 1060, not 1065, so an advance of 5 is enough to reach it.
  clock_.Advance(55);  // due five times
  ASSERT_TRUE(Settled(timer));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(timer.NextDueMs(), 1060u);  // back on the period's grid
  clock_.Advance(5);
  ASSERT_TRUE(Settled(timer));
  EXPECT_EQ(calls_, 2);
}

TEST_F(PeriodicTimerTest, ACallbackThatOverrunsItsPeriodIsNotCalledAgainAtOnce) {
  PeriodicTimer timer(clock_);
  ASSERT_TRUE(timer.Start(10, [this] {
    ++calls_;
    // The callback starts at 1010 and ends at 1045. The dues 1020, 1030 and 1040 are skipped and
    // the next is 1050.
    clock_.Advance(35);  // the call itself takes three and a half periods
  }));
  ASSERT_TRUE(Settled(timer));
  clock_.Advance(10);
  ASSERT_TRUE(Settled(timer));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(timer.NextDueMs(), 1050u);
}

TEST_F(PeriodicTimerTest, KillFromItsOwnCallbackReturnsAndEndsTheCalls) {
  PeriodicTimer timer(clock_);
  Event killReturned(true, false);
  ASSERT_TRUE(timer.Start(10, [&] {
    ++calls_;
    // This runs on the timer's own thread: a Kill that waited for the running callback would wait
    // for itself, and killReturned would stay unset.
    timer.Kill();
    killReturned.Set();
  }));
  ASSERT_TRUE(Settled(timer));
  clock_.Advance(10);
  ASSERT_TRUE(Eventually([&] { return killReturned.IsSet(); }));
  EXPECT_FALSE(timer.IsRunning());
  ASSERT_TRUE(Eventually([&] { return clock_.WaiterCount() == 0; }));  // its thread is gone
  clock_.Advance(100);
  EXPECT_EQ(calls_, 1);
}

TEST_F(PeriodicTimerTest, DestroyingTheTimerFromItsCallbackIsSafe) {
  auto timer = std::make_unique<PeriodicTimer>(clock_);
  Event destroyed(true, false);
  ASSERT_TRUE(timer->Start(10, [&] {
    // The lambda still uses its captures after this line, so the stored callable has to outlive
    // the timer object.
    timer.reset();
    destroyed.Set();
  }));
  ASSERT_TRUE(Eventually([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(10);
  ASSERT_TRUE(Eventually([&] { return destroyed.IsSet(); }));
  ASSERT_TRUE(Eventually([&] { return clock_.WaiterCount() == 0; }));
}

TEST_F(PeriodicTimerTest, KillFromAnotherThreadWaitsForARunningCallback) {
  PeriodicTimer timer(clock_);
  // The first event tells that the callback has begun; the second holds it there, so Kill is sure
  // to meet a running call.
  Event inside(true, false), release(true, false);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(timer.Start(10, [&] {
    inside.Set();
    release.Wait();
    finished = true;
  }));
  ASSERT_TRUE(Settled(timer));
  clock_.Advance(10);
  ASSERT_TRUE(inside.Wait(kInfinite));
  auto kill = std::async(std::launch::async, [&] {
    timer.Kill();
    // Read straight after Kill returns, so the future's value tells whether the callback had
    // finished by then.
    return finished.load();
  });
  EXPECT_EQ(kill.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release.Set();
  ASSERT_EQ(kill.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(kill.get());
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(PeriodicTimerTest, RefusesAZeroPeriodAndASecondStart) {
  PeriodicTimer timer(clock_);
  // A refused start leaves the timer idle, so the valid start that follows succeeds.
  EXPECT_FALSE(timer.Start(0, [] {}));
  EXPECT_TRUE(timer.Start(10, [] {}));
  EXPECT_FALSE(timer.Start(10, [] {}));
  timer.Kill();
  EXPECT_TRUE(timer.Start(10, [] {}));  // a killed timer can be started again
}

TEST(PeriodicTimerRealTimeTest, TicksOnTheSystemClock) {
  SystemClock clock;
  PeriodicTimer timer(clock);
  std::atomic<int> calls{0};
  ASSERT_TRUE(timer.Start(2, [&] { ++calls; }));
  EXPECT_TRUE(Eventually([&] { return calls >= 5; }));
  timer.Kill();
  const int after = calls;
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(calls, after);  // Kill returned: no call is running or begins
}

}  // namespace
}  // namespace win32
