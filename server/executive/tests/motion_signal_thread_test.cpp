// The motion-signal thread: its event by the kind of driver handle, the registration and
// its release, the failure state, and the walk on every signal.
#include "server/executive/motion_signal_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/event_handles.h"
#include "platform/win32/lock.h"
#include "platform/win32/win32_api.h"
#include "server/devicelink/device_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/eventually.h"
#include "server/testing/executive_pools_environment.h"

namespace {

// A driver that finishes every request and records the event registrations.
class RegistrationLink final : public DriverLink {
 public:
  // Becomes the current driver link for its own lifetime, so a test builds it before the thread
  // starts. mainHandle is what HasMainDevice answers, and that answer decides whether the thread
  // registers an event of its own or opens the driver's.
  explicit RegistrationLink(bool mainHandle) : main_(mainHandle) { SetCurrentDriverLink(this); }
  ~RegistrationLink() override { SetCurrentDriverLink(nullptr); }

  // Finishes the request before returning: with pending and status both 0, a single walk is enough
  // to complete a queued command.
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    record->pending = 0;
    record->status = 0;
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  // Called from the signal thread while the test thread may read the list, hence the mutex.
  bool SendEventRegistration(VosDrvEventRegistration* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int16_t kind = record->kind;  // packed fields: copied, never bound
    const uint32_t event = record->event;
    registrations_.emplace_back(kind, event);
    return true;
  }
  bool HasMainDevice() const override { return main_; }

  // Returns a copy made under the mutex, so the caller can compare it while the thread still runs.
  std::vector<std::pair<int16_t, uint32_t>> Registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }

 private:
  const bool main_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int16_t, uint32_t>> registrations_;
};

int32_t Waiting() {
  win32::Guard guard(ExecutiveLock());
  return MotionWaitList->list.count;
}

// Puts one command on the wait list with a request that is zero except for its length. The header
// is copied as bytes to the start of the argument's data, where the walk reads it.
void QueueStc() {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* c = CommandPool.NewCommand(MotionWaitList);
  c->commandCode = 2;
  c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  VosDrvCommandRecord header{};
  header.length = 20;
  std::memcpy(c->requestArgument->data, &header, sizeof header);
}

class MotionSignalThreadTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body before Stop, and destroying a std::thread that is still
  // joinable ends the process, so the thread is stopped and joined here. Commands left waiting are
  // then finished one by one from the head, while pools_ still exists.
  ~MotionSignalThreadTest() override {
    if (thread_.joinable()) {
      RequestSignalThreadStop(control_);
      thread_.join();
    }
    win32::Guard guard(ExecutiveLock());
    while (CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, 1)) FinishCommand(c);
  }

  // Sets the run flag and the handle mark before the thread exists, then waits for a nonzero
  // event, which shows that the thread has got past its setup and can be signalled.
  void Start() {
    control_.runFlag = 1;
    control_.threadHandle = true;
    thread_ = std::thread([this] { result_ = MotionSignalThread(control_); });
    ASSERT_TRUE(Eventually([this] { return control_.event.load() != 0; }));
  }

  // result_ is a plain int written by the thread; the join is what makes reading it here sound.
  int Stop() {
    RequestSignalThreadStop(control_);
    thread_.join();
    return result_;
  }

  // Declared first and so destroyed last, after the control and the thread that use the pools.
  server_testing::ExecutivePoolsEnvironment pools_;
  MotionSignalControl control_;
  std::thread thread_;
  int result_ = 0;
};

TEST_F(MotionSignalThreadTest, WithTheMainHandleItRegistersItsEventAndWalksOnEverySignal) {
  RegistrationLink link(true);
  const size_t handlesBefore = win32::EventHandleCount();
  Start();
  const uint32_t event = control_.event.load();
  EXPECT_EQ(link.Registrations(), (std::vector<std::pair<int16_t, uint32_t>>{{1, event}}));
  EXPECT_NE(win32::FindNamedEvent(kMotionEventName), nullptr);

  // Queued before the signal, so the walk that the signal starts finds it.
  QueueStc();
  ASSERT_TRUE(win32::SetEvent(event));
  ASSERT_TRUE(Eventually([] { return Waiting() == 0; })) << "the signal completed the command";
  // The list can be empty before the pass is counted, so the counter needs its own wait.
  ASSERT_TRUE(Eventually([this] { return control_.passes.load() == 1; }));

  QueueStc();  // the stop's wake-up walks nothing
  EXPECT_EQ(Stop(), 1);
  EXPECT_EQ(Waiting(), 1);
  EXPECT_EQ(control_.passes.load(), 1);
  // The stop adds the pair {0, 0}, which withdraws the registration made as {1, event}.
  EXPECT_EQ(link.Registrations(), (std::vector<std::pair<int16_t, uint32_t>>{{1, event}, {0, 0}}));
  EXPECT_EQ(win32::EventHandleCount(), handlesBefore) << "the event is closed";
  EXPECT_EQ(control_.event.load(), 0u);
}

TEST_F(MotionSignalThreadTest, WithThePresenceHandleItOpensTheDriversEventAndRegistersNothing) {
  RegistrationLink link(false);
  // The event must exist under its name before Start, because without the main handle the thread
  // only opens it.
  const win32::HANDLE driverEvent = win32::CreateEvent(false, false, kDriverMotionEventName);
  ASSERT_NE(driverEvent, 0u);
  Start();
  QueueStc();
  ASSERT_TRUE(win32::SetEvent(driverEvent));  // the driver's cycle sets it
  ASSERT_TRUE(Eventually([] { return Waiting() == 0; }));
  EXPECT_EQ(Stop(), 1);
  EXPECT_TRUE(link.Registrations().empty());
  win32::CloseHandle(driverEvent);
}

TEST_F(MotionSignalThreadTest, AnEventThatCannotBeOpenedLeavesTheFailureState) {
  RegistrationLink link(false);  // no driver made its event
  control_.runFlag = 1;
  control_.threadHandle = true;
  // Runs on the test's own thread, since a failed open returns at once. The result is 1, as after
  // a normal stop, so only the state tells the two apart.
  EXPECT_EQ(MotionSignalThread(control_), 1);
  EXPECT_EQ(control_.runFlag.load(), 0);
  EXPECT_FALSE(control_.threadHandle.load());
  EXPECT_EQ(control_.state.load(), kMotionThreadFailedState);
  EXPECT_TRUE(link.Registrations().empty());
}

}  // namespace
