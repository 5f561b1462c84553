/*
 * Exercises the thread wrapper from start to join: ids, a second start, timed and self joins,
 * destruction while the body runs, and priorities. Most bodies block on an event, so the test
 * decides when a thread may end or sample its own scheduling policy. The timed join runs against a
 * manual clock. The refused priority runs in a child process, because that process gives up its
 * real-time right.
 */
#include "platform/win32/thread.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>

#include "platform/win32/event.h"
#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/test_environment.h"

namespace win32 {
namespace {

using testing::Eventually;

// Reads the calling thread's policy, so it has to run inside the body under test.
int CurrentPolicy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

TEST(ThreadTest, RunsTheBodyAndKnowsItsId) {
  Thread t;
  std::atomic<uint32_t> seenId{0};
  ASSERT_TRUE(t.Start([&] { seenId = CurrentThreadId(); }, "worker"));
  EXPECT_NE(t.Id(), 0u);
  ASSERT_TRUE(t.Join(kInfinite));
  EXPECT_EQ(seenId.load(), t.Id());
  EXPECT_NE(t.Id(), CurrentThreadId());
  EXPECT_FALSE(t.IsRunning());
}

TEST(ThreadTest, StartTwiceFails) {
  Event release(true, false);
  Thread t;
  ASSERT_TRUE(t.Start([&] { release.Wait(); }));
  EXPECT_FALSE(t.Start([] {}));
  release.Set();
  EXPECT_TRUE(t.Join(kInfinite));
}

TEST(ThreadTest, TimedJoinGivesUpOnTheClockAndSucceedsOnceTheBodyEnds) {
  win32::testing::ScopedManualClock clock;
  Event release(true, false);
  Thread t;
  ASSERT_TRUE(t.Start([&] { release.Wait(); }));
  EXPECT_FALSE(t.Join(0));
  auto join = std::async(std::launch::async, [&] { return t.Join(60000); });
  // The join takes its deadline from the clock when it is called, so the clock may move only once
  // the join is waiting; an earlier advance would push the deadline past 60000.
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
  clock->Advance(59999);
  EXPECT_EQ(join.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->Advance(1);
  ASSERT_EQ(join.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(join.get());
  EXPECT_TRUE(t.IsRunning());
  release.Set();
  EXPECT_TRUE(t.Join(60000));  // ends without the clock moving
}

TEST(ThreadTest, JoinFromTheThreadItselfFailsAtOnce) {
  Thread t;
  std::promise<bool> joined;
  Event started(true, false);
  ASSERT_TRUE(t.Start([&] {
    // Holds the body back until Start has returned, because Start is still assigning the members
    // of t while the new thread already runs.
    started.Wait();
    joined.set_value(t.Join(kInfinite));
  }));
  started.Set();
  EXPECT_FALSE(joined.get_future().get());
  EXPECT_TRUE(t.Join(kInfinite));
}

TEST(ThreadTest, ABodyStillRunningOutlivesItsThreadObject) {
  auto release = std::make_shared<Event>(true, false);
  auto done = std::make_shared<Event>(true, false);
  {
    Thread t;
    // The body holds its own shares of both events, so it may still be inside done->Set() when the
    // test returns and drops its shares.
    ASSERT_TRUE(t.Start([release, done] {
      release->Wait();
      done->Set();
    }));
  }
  // The destructor detached the waiting thread, so there is nothing left to join and done is the
  // only sign that the body finished.
  release->Set();
  EXPECT_TRUE(done->Wait(kInfinite));
}

TEST(ThreadTest, HighestIsFifoWhereAllowedElseNormal) {
  for (bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "set before start" : "set while running");
    Event go(true, false);
    std::atomic<int> policy{-1};
    Thread t;
    bool applied = false;
    if (beforeStart) t.SetPriority(ThreadPriority::Highest);
    ASSERT_TRUE(t.Start([&] {
      go.Wait();
      policy = CurrentPolicy();
    }));
    if (!beforeStart) applied = t.SetPriority(ThreadPriority::Highest);
    go.Set();
    ASSERT_TRUE(t.Join(kInfinite));
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_OTHER) << policy;
    if (!beforeStart) {
      // Only a call on a started thread reports the outcome. Before Start the priority is just
      // stored, and the new thread applies it itself.
      EXPECT_EQ(applied, policy == SCHED_FIFO);
    }
  }
}

// Takes real-time scheduling away from this process, as on a machine without the right.
void DropRealTimeRight() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &header, data);
  // Version 3 keeps each capability set in two 32-bit words; CAP_SYS_NICE is 23, which gives word
  // 0, bit 23.
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  syscall(SYS_capset, &header, data);
  const rlimit none{0, 0};
  // Without the capability, this limit could still permit real-time priorities up to its value, so
  // it goes to zero too.
  setrlimit(RLIMIT_RTPRIO, &none);
}

// In a child process: exits 0 when three refusals were reported as refused, the threads kept
// the normal priority and one line was logged.
[[noreturn]] void RefuseHighestThreeTimes() {
  // Has to come before the threads start: capabilities belong to a thread and are inherited by
  // those it creates.
  DropRealTimeRight();
  ::testing::internal::CaptureStderr();
  bool allRefused = true;
  bool allNormal = true;
  for (int i = 0; i < 3; ++i) {
    Event go(true, false);
    std::atomic<int> policy{-1};
    Thread t;
    if (!t.Start([&] {
          go.Wait();
          policy = CurrentPolicy();
        })) {
      _exit(2);
    }
    allRefused = allRefused && !t.SetPriority(ThreadPriority::Highest);
    go.Set();
    t.Join(kInfinite);
    allNormal = allNormal && policy == SCHED_OTHER;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Each refusal message holds the policy name once, so occurrences count messages.
  for (size_t at = log.find("SCHED_FIFO"); at != std::string::npos;
       at = log.find("SCHED_FIFO", at + 1)) {
    ++lines;
  }
  // Capturing has ended, so this line reaches the real stderr, where EXPECT_EXIT looks for it.
  std::fprintf(stderr, "refused %d normal %d logged %zu\n", allRefused, allNormal, lines);
  _exit(allRefused && allNormal && lines == 1 ? 0 : 1);
}

TEST(ThreadDeathTest, ARefusedHighestPriorityKeepsNormalAndIsLoggedOnce) {
  // This style runs the test binary afresh for the child, so the flag that limits logging to one
  // line starts unset even if an earlier test was refused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RefuseHighestThreeTimes(), ::testing::ExitedWithCode(0),
              "refused 1 normal 1 logged 1");
}

TEST(ThreadTest, IdlePriorityIsApplied) {
  Event go(true, false);
  std::atomic<int> policy{-1};
  Thread t;
  ASSERT_TRUE(t.Start([&] {
    go.Wait();
    policy = CurrentPolicy();
  }));
  // Moving from normal to idle needs no privilege, so success is expected on every machine, unlike
  // Highest.
  EXPECT_TRUE(t.SetPriority(ThreadPriority::Idle));
  go.Set();
  ASSERT_TRUE(t.Join(kInfinite));
  EXPECT_EQ(policy.load(), SCHED_IDLE);
}

}  // namespace
}  // namespace win32
