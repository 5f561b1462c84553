// The server process's switches and its shutdown monitor.
#include "server/process/server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/tests/eventually.h"
#include "server/com/server_module.h"

namespace {

TEST(ServerSwitch, TheWholeRestOfTheLineIsComparedWithoutCase) {
  struct Case {
    const char* line;
    ServerSwitch expected;
  };
  for (const Case& c : {
           Case{"-RegServer", ServerSwitch::RegServer}, Case{"/regserver", ServerSwitch::RegServer},
           Case{"-REGSERVER", ServerSwitch::RegServer},
           Case{"-UnregServer", ServerSwitch::UnregServer},
           Case{"/unregserver", ServerSwitch::UnregServer},
           Case{"-Embedding -RegServer", ServerSwitch::RegServer},  // a later delimiter
           Case{"-RegServer now", ServerSwitch::Unknown},           // more text: no switch
           Case{"RegServer", ServerSwitch::Unknown}, Case{"serve", ServerSwitch::Unknown},
           Case{"-", ServerSwitch::Unknown}, Case{"", ServerSwitch::None},
           Case{"  ", ServerSwitch::None},
           Case{"-ShowConfiguration", ServerSwitch::ShowConfiguration},
           Case{"--help", ServerSwitch::Help}, Case{"-H", ServerSwitch::Help},
           Case{"/?", ServerSwitch::Help},
           Case{"--help -RegServer", ServerSwitch::RegServer},  // a later delimiter
       }) {
    EXPECT_EQ(ParseServerSwitch(c.line), c.expected) << c.line;
  }
}

TEST(FindCommandLineToken, PositionJustAfterTheDelimiter) {
  EXPECT_EQ(FindCommandLineToken("ab-cd/e", 0, "-/"), 3u);
  EXPECT_EQ(FindCommandLineToken("ab-cd/e", 3, "-/"), 6u);
  EXPECT_EQ(FindCommandLineToken("abc", 0, "-/"), std::string_view::npos);
}

// Once shut down the server leaves the bus at once when no object is left (the idle end);
// with objects still there (a signal, the bus gone) their calls get a second to settle.
TEST(ServerEnd, OnlyLiveObjectsDelayLeavingTheBus) {
  EXPECT_EQ(SettleBeforeLeavingBusMs(0), 0u);
  EXPECT_EQ(SettleBeforeLeavingBusMs(1), 1000u);
  EXPECT_EQ(SettleBeforeLeavingBusMs(64), 1000u);
}

// The monitor on a clock the test moves; quit is observed through a condition. A check that
// the monitor has not quit waits a little real time, so a monitor that quits too early may
// pass unseen on a slow machine but never fails a sound one.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() { win32::SetCurrentClock(&clock_); }
  ~MonitorTest() override {
    module_.StopMonitor();
    win32::SetCurrentClock(nullptr);
  }

  void Start() {
    ASSERT_TRUE(module_.StartMonitor({.suspendClassObjects = [this] { suspends_++; },
                                      .resumeClassObjects = {},
                                      .quit =
                                          [this] {
                                            std::lock_guard<std::mutex> lk(mutex_);
                                            quitAtMs_ = clock_.MonotonicMs();
                                            quit_ = true;
                                            changed_.notify_all();
                                          }}));
  }
  // The monitor counts the idle period down on the clock, or waits for the count to fall.
  bool MonitorWaitsOnTheClock() {
    return win32::testing::Eventually([this] { return clock_.WaiterCount() == 1; });
  }
  bool MonitorWaitsForTheCount() {
    return win32::testing::Eventually([this] { return clock_.WaiterCount() == 0; });
  }
  bool WaitForQuit(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, bound, [this] { return quit_; });
  }
  bool QuitsSoon() { return WaitForQuit(std::chrono::seconds(10)); }
  bool StaysUp() { return !WaitForQuit(std::chrono::milliseconds(100)); }

  win32::ManualClock clock_;
  ServerModule module_;  // the real idle period
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  uint64_t quitAtMs_ = 0;
  std::atomic<int> suspends_{0};
};

TEST_F(MonitorTest, QuitsTheIdlePeriodAfterTheLastObjectToTheMillisecond) {
  EXPECT_EQ(ServerModule::kIdleBeforeShutdownMs, 5000u);
  Start();
  module_.Lock();
  module_.Lock();
  EXPECT_EQ(module_.Unlock(), 1);
  clock_.Advance(60000);
  EXPECT_TRUE(StaysUp());  // one object still lives
  const uint64_t released = clock_.MonotonicMs();
  EXPECT_EQ(module_.Unlock(), 0);
  ASSERT_TRUE(MonitorWaitsOnTheClock());
  clock_.Advance(4999);
  EXPECT_TRUE(StaysUp());
  EXPECT_FALSE(module_.ClassObjectsSuspended());
  clock_.Advance(1);
  ASSERT_TRUE(QuitsSoon());
  EXPECT_EQ(quitAtMs_ - released, 5000u);
  EXPECT_TRUE(module_.ClassObjectsSuspended());
  EXPECT_EQ(suspends_, 1);
}

TEST_F(MonitorTest, AnObjectCreatedWithinThePeriodKeepsTheServer) {
  Start();
  module_.Lock();
  module_.Unlock();
  ASSERT_TRUE(MonitorWaitsOnTheClock());
  clock_.Advance(4000);
  module_.Lock();  // a new client within the period
  clock_.Advance(20000);
  ASSERT_TRUE(MonitorWaitsForTheCount());
  EXPECT_TRUE(StaysUp());
  EXPECT_FALSE(module_.ClassObjectsSuspended());
  const uint64_t released = clock_.MonotonicMs();
  module_.Unlock();
  ASSERT_TRUE(MonitorWaitsOnTheClock());
  clock_.Advance(5000);
  ASSERT_TRUE(QuitsSoon());
  EXPECT_EQ(quitAtMs_ - released, 5000u);
}

TEST_F(MonitorTest, StopEndsTheMonitorWithoutQuitting) {
  Start();
  module_.StopMonitor();
  module_.Lock();
  module_.Unlock();
  clock_.Advance(10000);
  EXPECT_TRUE(StaysUp());
}

}  // namespace
