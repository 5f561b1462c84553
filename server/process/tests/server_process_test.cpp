// The server process's switches and its shutdown monitor.
#include "server/process/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server/com/server_module.h"

namespace {

TEST(ServerSwitch, TheWholeRestOfTheLineIsComparedWithoutCase) {
  struct Case {
    const char* line;
    ServerSwitch expected;
  };
  for (const Case& c : {
           Case{"-RegServer", ServerSwitch::RegServer},
           Case{"/regserver", ServerSwitch::RegServer},
           Case{"-REGSERVER", ServerSwitch::RegServer},
           Case{"-UnregServer", ServerSwitch::UnregServer},
           Case{"/unregserver", ServerSwitch::UnregServer},
           Case{"-Embedding -RegServer", ServerSwitch::RegServer},  // a later delimiter
           Case{"-RegServer now", ServerSwitch::None},              // more text: starts
           Case{"RegServer", ServerSwitch::None},
           Case{"", ServerSwitch::None},
           Case{"-", ServerSwitch::None},
           Case{"-ShowConfiguration", ServerSwitch::ShowConfiguration},
       }) {
    EXPECT_EQ(ParseServerSwitch(c.line), c.expected) << c.line;
  }
}

TEST(FindCommandLineToken, PositionJustAfterTheDelimiter) {
  EXPECT_EQ(FindCommandLineToken("ab-cd/e", 0, "-/"), 3u);
  EXPECT_EQ(FindCommandLineToken("ab-cd/e", 3, "-/"), 6u);
  EXPECT_EQ(FindCommandLineToken("abc", 0, "-/"), std::string_view::npos);
}

// The monitor with a short idle period; quit is observed through a condition.
class MonitorTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kIdleMs = 200;

  void Start() {
    ASSERT_TRUE(module_.StartMonitor({.suspendClassObjects = [this] { suspends_++; },
                                      .resumeClassObjects = {},
                                      .quit =
                                          [this] {
                                            std::lock_guard<std::mutex> lk(mutex_);
                                            quitAt_ = Clock::now();
                                            quit_ = true;
                                            changed_.notify_all();
                                          }}));
  }
  bool WaitForQuit(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, bound, [this] { return quit_; });
  }

  using Clock = std::chrono::steady_clock;
  ServerModule module_{kIdleMs};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  Clock::time_point quitAt_;
  int suspends_ = 0;
};

TEST_F(MonitorTest, EndsOneIdlePeriodAfterTheLastObjectAndNotBefore) {
  Start();
  module_.Lock();
  module_.Lock();
  EXPECT_EQ(module_.Unlock(), 1);
  EXPECT_FALSE(WaitForQuit(std::chrono::milliseconds(3 * kIdleMs)));  // one object still lives
  const auto released = Clock::now();
  EXPECT_EQ(module_.Unlock(), 0);
  ASSERT_TRUE(WaitForQuit(std::chrono::seconds(10)));
  EXPECT_GE(quitAt_ - released, std::chrono::milliseconds(kIdleMs));
  EXPECT_TRUE(module_.ClassObjectsSuspended());
  EXPECT_EQ(suspends_, 1);
}

TEST_F(MonitorTest, AnObjectCreatedWithinThePeriodKeepsTheServer) {
  Start();
  module_.Lock();
  module_.Unlock();
  module_.Lock();  // a new client at once
  EXPECT_FALSE(WaitForQuit(std::chrono::milliseconds(4 * kIdleMs)));
  EXPECT_FALSE(module_.ClassObjectsSuspended());
  module_.Unlock();
  EXPECT_TRUE(WaitForQuit(std::chrono::seconds(10)));
}

TEST_F(MonitorTest, StopEndsTheMonitorWithoutQuitting) {
  Start();
  module_.StopMonitor();
  module_.Lock();
  module_.Unlock();
  EXPECT_FALSE(WaitForQuit(std::chrono::milliseconds(2 * kIdleMs)));
}

}  // namespace
