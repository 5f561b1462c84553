// The service-signal thread: answers complete only their own commands, an answer with an
// error ends its task with the report, and the thread's event and registration.
#include "server/executive/service_signal_thread.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/tests/eventually.h"
#include "platform/win32/win32_api.h"
#include "server/devicelink/device_services.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace {

using server_testing::AutomationTaskEnvironment;

// A driver whose service channel has the answers the test gives, by request handle.
class ServiceDriver final : public DriverLink {
 public:
  // The fake is the current link from construction to destruction, so code under test reaches it
  // only while a test's driver is in scope. A test that closes that scope early goes on with the
  // link used when none is set.
  ServiceDriver() { SetCurrentDriverLink(this); }
  ~ServiceDriver() override { SetCurrentDriverLink(nullptr); }

  void SendDriverCommand(VosDrvCommandRecord*) override {}
  void SendServiceCommand(VosDrvServiceRecord* record) override {
    // In the thread test the signal thread calls in here while the test thread stores answers and
    // reads the logs, so the lock covers both the log and the answer map.
    std::lock_guard<std::mutex> lk(mutex_);
    const int16_t operation = record->operation;
    const int16_t handle = record->handle;
    asked_.emplace_back(operation, handle);
    // Requests other than a fetch are logged but left unfilled. For a fetch the flag says whether
    // an answer exists and the result carries its error: Answer(h, 0) gives flag 1 and result 0,
    // an unknown handle gives 0 and 0, so the flag alone tells success from no answer yet.
    if (record->operation != static_cast<int16_t>(ServiceOperation::FetchAnswer)) return;
    const auto answer = answers_.find(record->handle);
    record->answerFlag = answer != answers_.end() ? 1 : 0;
    record->result = answer != answers_.end() ? answer->second : 0;
  }
  bool SendEventRegistration(VosDrvEventRegistration* record) override {
    std::lock_guard<std::mutex> lk(mutex_);
    const int16_t kind = record->kind;  // copies: the record is packed
    const uint32_t event = record->event;
    registrations_.emplace_back(kind, event);
    return true;
  }
  bool HasMainDevice() const override { return true; }

  // An answer stays in the map after it is fetched, and a second call for the same handle replaces
  // its error.
  void Answer(int16_t handle, int16_t error) {
    std::lock_guard<std::mutex> lk(mutex_);
    answers_[handle] = error;
  }
  std::vector<std::pair<int16_t, int16_t>> Asked() {
    std::lock_guard<std::mutex> lk(mutex_);
    return asked_;
  }
  std::vector<std::pair<int16_t, uint32_t>> Registrations() {
    std::lock_guard<std::mutex> lk(mutex_);
    return registrations_;
  }

 private:
  std::mutex mutex_;
  std::map<int16_t, int16_t> answers_;
  std::vector<std::pair<int16_t, int16_t>> asked_;  // operation, handle
  std::vector<std::pair<int16_t, uint32_t>> registrations_;
};

// The tail of an error report. It matches the program added by the fixture and the program counter
// 1 set in Queue, so a change to either must be made here too.
const std::string kLocation = "\rPart Pogram:TMM.PP\rLinea: 1\rCodice: TMM 1";

class ServiceSignalThreadTest : public ::testing::Test {
 protected:
  ServiceSignalThreadTest() {
    Settings().TimeBeforeSendErrorToGUI = 0;  // reports reach the clients as Evento 5
    env_.clock.Advance(1);
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("TMM.PP"), {{"", 1, "TMM 1"}},
                             "TMM.PP");
  }

  // A task's service request parked on the service-wait list.
  CommandRecord* Queue(int32_t code = kServiceWaitCode) {
    // The command is on the wait list from NewCommand on, so the lock is held until its request is
    // written too; in the last test a walking thread is already running by then.
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(ServiceWaitList);
    c->commandCode = code;
    c->handle = AllocHandle(HandleKind::Task);
    // Completion puts the command on this list, which is how the tests recognise a command that
    // went back to its task.
    c->returnList = ProcessStepList;
    c->programContext =
        env_.language.OpenGpProgram(AutomationTaskEnvironment::PathOf("TMM.PP").c_str(), "TMM.PP");
    c->programContext->programCounter = 1;
    c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    VosDrvServiceRecord record{};
    record.operation = static_cast<int16_t>(ServiceOperation::QueueRequest);
    // The request carries the command's own handle, the key under which the tests store the
    // driver's answer.
    record.handle = c->handle;
    record.count = 1;
    WriteServiceRecord(*c->requestArgument, record);
    return c;
  }

  // Keeps the text and value of the kind 5 "Evento" events and drops the other events, so tests
  // can compare the whole list of reports.
  std::vector<std::pair<std::string, double>> Reports() {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& e : env_.Events()) {
      if (e.name == "Evento" && e.kind == 5) out.emplace_back(e.text, e.value);
    }
    return out;
  }

  AutomationTaskEnvironment env_;
};

// Both commands are asked about in list order, but the walk moves just the one whose answer is
// there. The second walk then finds the other's answer and completes it.
TEST_F(ServiceSignalThreadTest, AnAnswerCompletesOnlyItsOwnCommand) {
  ServiceDriver driver;
  CommandRecord* answered = Queue();
  CommandRecord* pending = Queue();
  const int16_t handle = answered->handle;
  driver.Answer(handle, 0);
  WalkServiceWaitList();
  EXPECT_EQ(answered->owner, ProcessStepList) << "back to its task";
  EXPECT_EQ(answered->handle, handle) << "the task keeps its handle";
  EXPECT_EQ(pending->owner, ServiceWaitList);
  const std::vector<std::pair<int16_t, int16_t>> asked = {{4, handle}, {4, pending->handle}};
  EXPECT_EQ(driver.Asked(), asked);
  EXPECT_TRUE(Reports().empty());

  driver.Answer(pending->handle, 0);
  WalkServiceWaitList();
  EXPECT_EQ(pending->owner, ProcessStepList);
}

TEST_F(ServiceSignalThreadTest, AnAnswerWithAnErrorEndsTheTaskWithTheReport) {
  ServiceDriver driver;
  CommandRecord* failed = Queue();
  // Copied before the walk, which ends the task and drops its handle; the expected driver log
  // still needs the value.
  const int16_t handle = failed->handle;
  driver.Answer(handle, 7);
  WalkServiceWaitList();
  EXPECT_NE(failed->owner, ServiceWaitList);
  EXPECT_NE(failed->owner, ProcessStepList) << "it does not return to its task";
  const std::vector<std::pair<std::string, double>> reports = {
      {"Errore in attesa TMM:7" + kLocation, 7.0}};
  EXPECT_EQ(Reports(), reports);
  const std::vector<std::pair<int16_t, int16_t>> asked = {{4, handle}, {5, handle}};
  EXPECT_EQ(driver.Asked(), asked) << "its handle's requests are dropped with the handle";
}

TEST_F(ServiceSignalThreadTest, CommandsWithoutARequestStayAndWithoutADriverAllComplete) {
  CommandRecord* other = nullptr;
  CommandRecord* bare = nullptr;
  {
    ServiceDriver driver;
    other = Queue(6);
    bare = Queue();
    // Both handles get an answer, so a command that stays on the list stays for its code or its
    // lack of a request, and the empty log shows the driver was not even asked.
    driver.Answer(other->handle, 0);
    driver.Answer(bare->handle, 0);
    {
      win32::Guard guard(ExecutiveLock());
      // The argument goes back to its pool before the pointer is cleared, otherwise the record
      // would stay on ArgumentList with no command pointing to it.
      ArgumentPool.RecycleArgument(ArgumentList, bare->requestArgument);
      bare->requestArgument = nullptr;
    }
    WalkServiceWaitList();
    EXPECT_EQ(other->owner, ServiceWaitList);
    EXPECT_EQ(bare->owner, ServiceWaitList);
    EXPECT_TRUE(driver.Asked().empty());
  }
  // The real link with no driver device: nothing will ever answer.
  WalkServiceWaitList();
  EXPECT_EQ(other->owner, ProcessStepList);
  EXPECT_EQ(bare->owner, ProcessStepList);
}

TEST_F(ServiceSignalThreadTest, TheThreadRegistersItsEventWalksOnEachSignalAndReleasesAtTheEnd) {
  ServiceDriver driver;
  ServiceSignalControl control;
  control.runFlag = 1;
  control.threadHandle = true;
  int result = 0;
  std::thread thread([&] { result = ServiceSignalThread(control); });
  // A nonzero event shows that the thread has started and made its event, which must exist before
  // it can be opened by name.
  ASSERT_TRUE(win32::testing::Eventually([&] { return control.event.load() != 0; }));
  CommandRecord* request = Queue();
  driver.Answer(request->handle, 0);

  const win32::HANDLE byName = win32::OpenEvent(win32::EVENT_MODIFY_STATE, kServiceEventName);
  ASSERT_NE(byName, 0u) << "the driver finds the event by its name";
  ASSERT_TRUE(win32::SetEvent(byName));
  EXPECT_TRUE(win32::testing::Eventually([&] {
    win32::Guard guard(ExecutiveLock());
    return request->owner == ProcessStepList;
  }));
  // Read before the stop, because the thread sets the field back to 0 when it ends and the
  // registration check needs the old value.
  const uint32_t event = control.event.load();
  RequestSignalThreadStop(control);
  // The join makes result readable here, as the thread writes it without a lock.
  thread.join();
  win32::CloseHandle(byName);

  EXPECT_EQ(result, 1);
  // One signal gives one counted walk; the wake-up for the stop adds none.
  EXPECT_EQ(control.passes.load(), 1);
  EXPECT_EQ(control.event.load(), 0u);
  // The first record registers the event at the start, the second one, all zeros, withdraws it at
  // the end.
  const std::vector<std::pair<int16_t, uint32_t>> registrations = {{4, event}, {0, 0}};
  EXPECT_EQ(driver.Registrations(), registrations);
}

}  // namespace
