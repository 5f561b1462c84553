#include "platform/win32/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/test_environment.h"

namespace win32 {
namespace {

using testing::Eventually;

// Threads that each wait once on an event and count their wake-ups.
class Waiters {
 public:
  Waiters(Event& e, int n, uint32_t timeoutMs = kInfinite) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&e, this, timeoutMs] {
        if (e.Wait(timeoutMs))
          ++woken_;
        else
          ++timedOut_;
      });
    }
  }
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }
  int Woken() const { return woken_.load(); }
  int TimedOut() const { return timedOut_.load(); }

 private:
  std::atomic<int> woken_{0};
  std::atomic<int> timedOut_{0};
  std::vector<std::thread> threads_;
};

TEST(EventTest, TwoSetsBeforeAWaitWakeItOnce) {
  Event e(false, false);
  e.Set();
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event e(true, true);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, OneSetWakesOneOfTwoWaiters) {
  Event e(false, false);
  Waiters w(e, 2);
  ASSERT_TRUE(Eventually([&] { return e.WaiterCount() == 2; }));
  e.Set();
  ASSERT_TRUE(Eventually([&] { return w.Woken() == 1; }));
  EXPECT_EQ(e.WaiterCount(), 1u);  // the other still waits, and the set was used up
  EXPECT_FALSE(e.IsSet());
  e.Set();
  ASSERT_TRUE(Eventually([&] { return w.Woken() == 2; }));
}

TEST(EventTest, TwoQuickSetsReleaseTwoWaiters) {
  // A set that releases a waiter leaves the event reset, so the second set is not lost.
  Event e(false, false);
  Waiters w(e, 2);
  ASSERT_TRUE(Eventually([&] { return e.WaiterCount() == 2; }));
  e.Set();
  e.Set();
  ASSERT_TRUE(Eventually([&] { return w.Woken() == 2; }));
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, ManualResetReleasesEveryWaiterEvenIfResetAtOnce) {
  Event e(true, false);
  Waiters w(e, 3);
  ASSERT_TRUE(Eventually([&] { return e.WaiterCount() == 3; }));
  e.Set();
  e.Reset();
  ASSERT_TRUE(Eventually([&] { return w.Woken() == 3; }));
}

TEST(EventTest, TimedWaitEndsWhenTheManualClockPassesItAndLeavesNoTrace) {
  win32::testing::ScopedManualClock clock;
  Event e(false, false);
  {
    Waiters w(e, 1, 100);
    ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
    clock->Advance(99);
    EXPECT_EQ(w.TimedOut(), 0);
    clock->Advance(1);
    ASSERT_TRUE(Eventually([&] { return w.TimedOut() == 1; }));
  }
  EXPECT_EQ(e.WaiterCount(), 0u);
  // The timed-out waiter is gone: this set must stay for the next wait, not go to it.
  e.Set();
  EXPECT_TRUE(e.Wait(0));
}

TEST(EventTest, SetWakesATimedWaitBeforeItsTime) {
  win32::testing::ScopedManualClock clock;
  Event e(false, false);
  auto waited = std::async(std::launch::async, [&] { return e.Wait(5000); });
  ASSERT_TRUE(Eventually([&] { return e.WaiterCount() == 1; }));
  e.Set();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

// A set notifies its waiter after leaving the event's lock; the waiter it released may
// destroy the event the moment its wait returns (ASan sees a set that touches it after).
TEST(EventTest, AWaiterMayDestroyTheEventAsSoonAsASetReleasesIt) {
  for (int round = 0; round < 200; ++round) {
    auto* e = new Event(round % 2 == 0, false);
    std::thread waiter([e] {
      EXPECT_TRUE(e->Wait());
      delete e;
    });
    ASSERT_TRUE(Eventually([e] { return e->WaiterCount() == 1; }));
    e->Set();
    waiter.join();
  }
}

}  // namespace
}  // namespace win32
