// The call pool and the client's serial executor release what a call holds outside their
// lock: a bus message released there takes its connection's lock, and the bus thread
// holding that lock may be submitting the next call at that moment.
#include "platform/com/call_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/bus_client.h"

namespace com::bus {
namespace {

using namespace std::chrono_literals;

// What a probe saw when the call holding it was released.
struct ReleaseReport {
  std::mutex mutex;
  std::condition_variable changed;
  bool submitted = false;        // the other thread's submission got through
  bool released = false;         // the probe's destructor has ended
  bool submittedInTime = false;  // ... and it got through while the probe waited
  std::thread other;             // joined by the test
};

// Held by a call; on release it submits from another thread and waits (bounded) for that
// submission, which cannot get through while the releasing thread holds the queue's lock.
class ReleaseProbe {
 public:
  ReleaseProbe(std::shared_ptr<ReleaseReport> report, std::function<void()> submit)
      : report_(std::move(report)), submit_(std::move(submit)) {}
  ~ReleaseProbe() {
    auto report = report_;
    report->other = std::thread([report, submit = submit_] {
      submit();
      std::lock_guard lock(report->mutex);
      report->submitted = true;
      report->changed.notify_all();
    });
    std::unique_lock lock(report->mutex);
    report->submittedInTime = report->changed.wait_for(lock, 5s, [&] { return report->submitted; });
    report->released = true;
    report->changed.notify_all();
  }

 private:
  std::shared_ptr<ReleaseReport> report_;
  std::function<void()> submit_;
};

// Submits a call holding a probe, waits for its release and tells whether the other
// thread's submission got through meanwhile.
bool SubmissionGetsThroughWhileCallIsReleased(
    const std::function<void(std::function<void()>)>& submit) {
  auto report = std::make_shared<ReleaseReport>();
  auto probe = std::make_shared<ReleaseProbe>(report, [submit] { submit([] {}); });
  submit([probe = std::move(probe)] {});
  {
    std::unique_lock lock(report->mutex);
    if (!report->changed.wait_for(lock, 20s, [&] { return report->released; })) return false;
  }
  report->other.join();
  return report->submittedInTime;
}

TEST(WorkQueues, ReleaseWhatACallHoldsOutsideTheirLock) {
  {
    CallPool pool(2);
    EXPECT_TRUE(SubmissionGetsThroughWhileCallIsReleased([&](std::function<void()> c) {
      pool.Submit(std::move(c));
    })) << "call pool";
  }
  {
    SerialExecutor executor;
    EXPECT_TRUE(SubmissionGetsThroughWhileCallIsReleased([&](std::function<void()> w) {
      executor.Post(std::move(w));
    })) << "serial executor";
  }
}

}  // namespace
}  // namespace com::bus
