// Event signals set, cleared and consumed by waiting commands, their read-back, and the
// service answers with their destinations and the display-request turn.
#include "server/com/event_signal_methods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"

namespace server_testing {
namespace {

// The signal words behind EventSignals() outlive a test, so the fixture empties them before and
// after each one. Waiter and Request put commands on the lists that env_ provides; a test then
// calls a method and looks at which list holds the command, since moving it to ProcessStepList is
// how a wait ends.
class EventSignalMethodsTest : public ::testing::Test {
 protected:
  EventSignalMethodsTest() { EventSignals() = {}; }
  ~EventSignalMethodsTest() override { EventSignals() = {}; }

  int Set(std::vector<double> numbers, int setOrClear = 1, int subSystem = 1,
          const char* name = "Event") {
    // With -1 stored first, a 0 found in error_ afterwards was written by the method and not left
    // by an earlier call.
    error_ = -1;
    return SendOrClearSubSystemEventSignalMethod(subSystem, name, setOrClear, 0, numbers, &error_);
  }
  // A negative parameter number asks for one signal: -33 reads signal 33 and answers 1.0 in the
  // first element. The call also writes error_, so check the code of an earlier call before using
  // this helper.
  bool Signal(int n) {
    double elements[32] = {};
    EXPECT_EQ(GetSystemParametersMethod(-n, elements, &error_), 0);
    return elements[0] == 1.0;
  }
  // A task waiting on the event-wait list for the signals, back to the process-step list.
  CommandRecord* Waiter(std::vector<int> signals, int16_t owner = kOwnerGpTask) {
    CommandRecord* command = nullptr;
    env_.Locked([&] {
      command = CommandPool.NewCommand(EventWaitList);
      command->ownerKind = owner;
      command->returnList = ProcessStepList;
      // Signals count from 1, with 32 to a word: 41 gives word 40 / 32 = 1 and bit 40 % 32 = 8. An
      // empty list leaves the wait words as NewCommand made them.
      for (int n : signals) command->eventWaitWords[(n - 1) / 32] |= 1u << ((n - 1) % 32);
    });
    return command;
  }
  // A service request of key waiting for a client's answer.
  CommandRecord* Request(int32_t key, int16_t kind, int32_t first, int32_t expected,
                         const char* message = "", double v1 = 0, double v2 = 0) {
    CommandRecord* command = nullptr;
    env_.Locked([&] {
      command = CommandPool.NewCommand(ServiceRequestWaitList);
      command->commandCode = key;
      command->returnList = ProcessStepList;
      command->requestArgument = ArgumentPool.NewArgument(ArgumentList);
      ServiceArgumentRecord request{};
      request.destinationKind = kind;
      request.firstNumber = first;
      request.expectedCount = expected;
      // Matters for the kDestinationHeadP requests, whose answers are looked for in
      // GetHeadArea(3).
      request.headIndex = 3;
      // Copies at most size - 1 characters; the zeroed record supplies the terminator for a longer
      // message.
      std::strncpy(request.message, message, sizeof request.message - 1);
      request.values[0] = v1;
      request.values[1] = v2;
      std::memcpy(command->requestArgument->data, &request, sizeof request);
    });
    return command;
  }
  static int32_t Count(CommandList* list) { return list->list.count; }

  AutomationTaskEnvironment env_;
  int error_ = -1;
};

TEST_F(EventSignalMethodsTest, SetClearAndReadBack) {
  // Signal 3 sits in bit 2, hence the 4.0 below, and giving it twice changes nothing. Numbers
  // outside 1 to 128, -4 among them, are skipped without failing the call.
  EXPECT_EQ(Set({3, 3, 0, 129, 33.9, -4}), 0);
  EXPECT_EQ(error_, 0);
  double elements[32];
  std::fill(std::begin(elements), std::end(elements), -1.0);
  // The top bit of the second word would read back as -2147483648 if it passed through a signed
  // int. The first word is 0, so the 7 expected in element 4 can come only from PendingDoneBits.
  IsoWaitWords() = {0u, 0x80000000u};
  PendingDoneBits = 7u;  // the PLC-done bits of heads 0-2
  EXPECT_EQ(GetSystemParametersMethod(1, elements, &error_), 0);
  PendingDoneBits = 0;
  EXPECT_EQ(elements[0], 4.0) << "signal 3 once; 0 and 129 ignored";
  EXPECT_EQ(elements[1], 1.0) << "33.9 is signal 33, bit 0 of the second word";
  EXPECT_EQ(elements[2], 0.0);
  EXPECT_EQ(elements[4], 7.0);
  EXPECT_EQ(elements[5], 2147483648.0) << "unsigned";
  EXPECT_EQ(elements[6], -1.0) << "the rest untouched";
  IsoWaitWords() = {};
  EXPECT_TRUE(Signal(33));
  EXPECT_FALSE(Signal(34));

  // Clearing touches just the listed signals: 33 goes, while 3 from the first call stays set.
  EXPECT_EQ(Set({33}, 0), 0);
  EXPECT_FALSE(Signal(33));
  EXPECT_TRUE(Signal(3));

  // Other sub-systems and class names act on nothing; outside 1-5 is refused.
  EXPECT_EQ(Set({5}, 1, 2), 0);
  EXPECT_EQ(Set({5}, 1, 1, "OTHER"), 0);
  EXPECT_FALSE(Signal(5));
  // The class name is compared without regard to case, whereas an unknown name is accepted with
  // result 0 and has no effect.
  EXPECT_EQ(Set({5}, 1, 1, "event"), 0);
  EXPECT_TRUE(Signal(5));
  EXPECT_EQ(Set({5}, 1, 6), 1);
  EXPECT_EQ(error_, 1);

  // Signals end at 128, so -129 is the first single-signal number to be refused.
  EXPECT_EQ(GetSystemParametersMethod(-129, elements, &error_), 1);
  EXPECT_EQ(error_, 1);
  elements[0] = -5.0;
  // Parameter number 2 succeeds but writes nothing, so the -5.0 placed beforehand must survive.
  EXPECT_EQ(GetSystemParametersMethod(2, elements, &error_), 0);
  EXPECT_EQ(elements[0], -5.0);
}

TEST_F(EventSignalMethodsTest, AWaiterConsumesWhatItWaitsForAndEndsWhenNothingIsLeft) {
  // A command with no signal bits must not be taken for one whose last signal has just arrived; it
  // stays on the wait list to the end of the test.
  CommandRecord* groupWait = Waiter({});
  CommandRecord* head = Waiter({40}, kOwnerCncHead);
  CommandRecord* task = Waiter({40, 41});

  // 40 and 41 are bits 7 and 8 of word 1. The call takes bit 7 out of the task's word and leaves
  // bit 8, so the task cannot go on yet.
  EXPECT_EQ(Set({40}), 0);
  EXPECT_EQ(Count(EventWaitList), 3) << "the task still waits for 41";
  EXPECT_EQ(task->eventWaitWords[1], 1u << (41 - 33));
  EXPECT_FALSE(Signal(40)) << "consumed by the task, not by the head command";
  EXPECT_EQ(head->eventWaitWords[1], 1u << (40 - 33));

  // 41 is the task's last bit, so the task moves to its returnList. The head command and the empty
  // waiter remain, which makes the count 2.
  EXPECT_EQ(Set({41, 90}), 0);
  EXPECT_EQ(Count(EventWaitList), 2);
  EXPECT_EQ(Count(ProcessStepList), 1);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 1), task);
  EXPECT_FALSE(Signal(41));
  EXPECT_TRUE(Signal(90)) << "nobody waited for it";
  EXPECT_EQ(CommandPool.ListGetAt(EventWaitList, 1), groupWait);

  // A clear wakes nobody.
  EXPECT_EQ(Set({40}, 0), 0);
  EXPECT_EQ(Count(EventWaitList), 2);

  // Checked at the boundary: 64 is the last signal of the second word and stays clear, 65 is the
  // first of the third.
  SetEventSignalsForStop();
  EXPECT_FALSE(Signal(64));
  EXPECT_TRUE(Signal(65));
  EXPECT_TRUE(Signal(128));
}

TEST_F(EventSignalMethodsTest, ServiceAnswersStopAtTheEndOfTheirDestination) {
  GlobalVariables[32766] = GlobalVariables[32767] = 0.0;
  // Five values are expected from global 32766 on, but 32767 is the last one, so only 1 and 2 find
  // a place and the request still completes.
  Request(55, kDestinationGlobals, 32766, 5);
  const double five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(WriteServiceParameterAndContinueMethod(1, 54, five, &error_), 0);
  EXPECT_EQ(Count(ServiceRequestWaitList), 1) << "no request of key 54";
  EXPECT_EQ(WriteServiceParameterAndContinueMethod(1, 55, five, &error_), 0);
  EXPECT_EQ(GlobalVariables[32766], 1.0);
  EXPECT_EQ(GlobalVariables[32767], 2.0);
  EXPECT_EQ(Count(ServiceRequestWaitList), 0);
  EXPECT_EQ(Count(ProcessStepList), 1) << "the task goes on";

  // E parameters of the request's head, counted from 0; two of three values expected.
  HeadArea& head = *GetHeadArea(3);
  ClearHeadArea(head, 3, false);
  // The expected count limits the copy too: of 7, 8 and 9 the third is dropped and Parameters[2]
  // keeps its 0.
  Request(56, kDestinationHeadP, 0, 2);
  const double three[] = {7, 8, 9};
  EXPECT_EQ(WriteServiceElementAndContinueMethod(1, 56, 3, three, &error_), 0);
  EXPECT_EQ(head.Parameters[0], 7.0);
  EXPECT_EQ(head.Parameters[1], 8.0);
  EXPECT_EQ(head.Parameters[2], 0.0);
  // From E(first + 1) on, never past the head's ParameterCount.
  head.ParameterCount = 31;
  // With 31 parameters the indices end at 30. Starting at 29, there is room for 7 and 8, and the 9
  // is dropped although three values were expected.
  Request(70, kDestinationHeadP, 29, 3);
  EXPECT_EQ(WriteServiceElementAndContinueMethod(1, 70, 3, three, &error_), 0);
  EXPECT_EQ(head.Parameters[29], 7.0);
  EXPECT_EQ(head.Parameters[30], 8.0);
  EXPECT_EQ(head.Parameters[31], 0.0) << "E32 lies past the count";

  // Locals of the waiting task, cut at its count; an answer without doubles still completes.
  CommandRecord* withLocals = Request(57, kDestinationLocals, 15, 4);
  double locals[16] = {};
  ExecutionContext context{};
  context.localCount = 16;
  context.locals = locals;
  withLocals->programContext = &context;
  // Locals are numbered from 1, unlike the head parameters: first number 15 is locals[14]. With 16
  // locals just two of the four expected values fit.
  EXPECT_EQ(WriteServiceParameterAndContinueMethod(1, 57, five, &error_), 0);
  EXPECT_EQ(locals[14], 1.0);
  EXPECT_EQ(locals[15], 2.0);
  // The context and its locals live on this test's stack while the command stays on a list, so the
  // pointer is taken back before they go out of scope.
  env_.Locked([&] { withLocals->programContext = nullptr; });
  Request(58, kDestinationGlobals, 1, 1);
  EXPECT_EQ(WriteServiceParameterAndContinueMethod(1, 58, {}, &error_), 0);
  EXPECT_EQ(Count(ServiceRequestWaitList), 0);

  // Only sub-system 1 takes parameter answers; 3 takes no element answers.
  Request(59, kDestinationGlobals, 1, 1);
  // Both calls return 0 and yet leave the request waiting, so the result alone does not tell a
  // client that its answer was taken. Sub-system 0 is refused outright with error 1.
  EXPECT_EQ(WriteServiceParameterAndContinueMethod(2, 59, five, &error_), 0);
  EXPECT_EQ(WriteServiceElementAndContinueMethod(3, 59, 1, five, &error_), 0);
  EXPECT_EQ(Count(ServiceRequestWaitList), 1);
  EXPECT_EQ(WriteServiceParameterAndContinueMethod(0, 59, five, &error_), 1);
  EXPECT_EQ(error_, 1);
}

TEST_F(EventSignalMethodsTest, ChannelAnswersStopOrContinue) {
  CommandRecord* lathe = Request(60, kDestinationGlobals, 1, 1);
  const double stop[] = {-1.0};
  // The request must stay on its list after a -1, because the later answer with the same key 60
  // still has to find it.
  EXPECT_EQ(WriteServiceElementAndContinueMethod(4, 60, 1, stop, &error_), 0);
  EXPECT_EQ(Count(ServiceRequestWaitList), 1) << "the channel is stopped, not continued";
  EXPECT_EQ(CommandPool.ListGetAt(ServiceRequestWaitList, 1), lathe);
  // Zeroed so that a copied 3.0 would show.
  GlobalVariables[1] = 0.0;
  const double go[] = {3.0};
  EXPECT_EQ(WriteServiceElementAndContinueMethod(2, 60, 1, go, &error_), 0);
  EXPECT_EQ(Count(ServiceRequestWaitList), 0);
  EXPECT_EQ(GlobalVariables[1], 0.0) << "channel answers copy nothing";
}

TEST_F(EventSignalMethodsTest, AnsweringTheShownDisplayRequestShowsTheNext) {
  Request(kDisplayRequestShown, kDestinationGlobals, 1, 0, "shown");
  CommandRecord* doppio = Request(-9617, kDestinationGlobals, 1, 0, "second", 1.0, 2.0);
  CommandRecord* evento = Request(-9697, kDestinationGlobals, 1, 0, "next", 4.5);
  size_t seen = env_.Events().size();
  // The events fired since the last look (the recording keeps them all).
  const auto fresh = [&] {
    auto all = env_.Events();
    std::vector<FiredEvent> added(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return added;
  };

  EXPECT_EQ(WriteServiceParameterAndContinueMethod(1, kDisplayRequestShown, {}, &error_), 0);
  // Taking the turn means that the request's own key is replaced by kDisplayRequestShown, which is
  // how the next answer finds it. The request of key -9697 goes before that of -9617 although it
  // was made later.
  EXPECT_EQ(evento->commandCode, kDisplayRequestShown);
  EXPECT_EQ(doppio->commandCode, -9617);
  auto events = fresh();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Evento");
  EXPECT_EQ(events[0].kind, 6);
  EXPECT_EQ(events[0].text, "next");
  EXPECT_EQ(events[0].value, 4.5);

  // A null pointer with a count of 0 is a complete answer here, and the element method passes the
  // turn on just as the parameter method does.
  EXPECT_EQ(WriteServiceElementAndContinueMethod(1, kDisplayRequestShown, 0, nullptr, &error_), 0);
  events = fresh();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "EventoDoppio");
  EXPECT_EQ(events[0].kind, 10);
  EXPECT_EQ(events[0].text, "second");
  EXPECT_EQ(events[0].secondValue, 2.0);

  EXPECT_EQ(WriteServiceParameterAndContinueMethod(1, kDisplayRequestShown, {}, &error_), 0);
  EXPECT_TRUE(fresh().empty()) << "none waiting: nothing shown";
  EXPECT_EQ(Count(ServiceRequestWaitList), 0);
}

}  // namespace
}  // namespace server_testing
