// The debugger's task registers on the language fake: the focus that PROGRAMCOUNTER sets,
// the locals and relay-logic registers it reads, the local writes, the end and restart.
#include "server/com/task_register_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "server/com/plc_sample_method.h"
#include "server/com/process_methods.h"
#include "server/executive/task_registry.h"
#include "server/language/logic_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace {

using server_testing::FakeLine;
using server_testing::MoveToList;

constexpr int32_t kTimedWaitCode = 5;

// The two fake programs both end parked on the timed-wait list. Read and Parameter share var_,
// count_ and error_, so an assertion sees the outputs of the latest call only.
class TaskRegisterMethodsTest : public ::testing::Test {
 protected:
  TaskRegisterMethodsTest() {
    // The focus line is global, so it is cleared here and again in the destructor; otherwise one
    // test's focus would choose the task in the next.
    DebugFocusLine() = kNoDebugFocus;
    // Eight locals set the upper bound that the refused ranges 8..9 and 7..9 run past.
    env_.language.localCount = 8;
    // Line 11 (10 from 0) parks the task on the timed-wait list.
    FakeLine wait{"", 1, "WAIT 10", MoveToList("timed-wait", kTimedWaitCode), 11};
    env_.language.AddProgram("C:\\PP\\TASK.PP", {wait});
    FakeLine later{"", 1, "WAIT 20", MoveToList("timed-wait", kTimedWaitCode), 21};
    env_.language.AddProgram("C:\\PP\\OTHER.PP", {{"", 1, "NOP"}, later});
  }
  ~TaskRegisterMethodsTest() override {
    for (const char* name : {"C:\\PP\\TASK.PP", "C:\\PP\\OTHER.PP"}) {
      // A test may start the same program twice, so the kill repeats until it returns 0. The call
      // takes a writable buffer, hence the fresh copy of the name each time.
      std::string text = name;
      while (KillTaskByProgram(text.data()) != 0) text = name;
    }
    DebugFocusLine() = kNoDebugFocus;
  }

  // A task of the program, run until it waits.
  CommandRecord* Start(const std::string& name, int mode = 0) {
    int error = 0;
    EXPECT_EQ(ExecSubSystemProcessMethod(1, "C:\\PP\\", name, mode, {}, 0, &error, -1), 0);
    // Ten passes at most, so a task that never parks cannot hang the test. ListGetAt counts from
    // 1, so the list's count addresses its last entry, taken as the task just started.
    for (int i = 0; i < 10 && ProcessStepList->list.count != 0; ++i) env_.Pass();
    return CommandPool.ListGetAt(TimedWaitList, TimedWaitList->list.count);
  }
  int Read(const char* registry, int first, int last) {
    values_.clear();
    count_ = -1;
    // The 42 and the count of -1 are markers: a call that leaves its outputs alone shows up in the
    // assertions. The lower-case path and program name check that matching ignores case.
    var_ = com::VARIANT::Int16(42);
    const int result = GetSubSystemProcessRegistryMethod(1, "c:\\pp\\", "task.pp", registry, first,
                                                         last, &count_, &var_, &error_);
    // values_ stays empty after a refusal or a result that is no array, so both compare equal to
    // an empty list.
    if (result == 0 && var_.IsArray()) values_ = *var_.ArrayValue()->Doubles();
    return result;
  }
  ProcessParametersOutcome Parameter(const char* name, const char* program = "TASK.PP") {
    count_ = -1;
    return GetSubSystemProcessParametersMethod(1, "C:\\PP\\", program, name, 1, 1, &count_, &var_,
                                               &error_);
  }

  server_testing::AutomationTaskEnvironment env_;
  com::VARIANT var_;
  std::vector<double> values_;
  int count_ = 0;
  int error_ = 0;
};

TEST_F(TaskRegisterMethodsTest, ProgramCounterFocusesTheTaskThatTheReadsThenRead) {
  CommandRecord* first = Start("TASK.PP");
  // With this mode a second task of the program starts while the first is still parked, giving two
  // tasks that only their line tells apart.
  CommandRecord* second = Start("TASK.PP", kStartEvenIfRunning);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, first);
  first->programContext->locals[0] = 1.0;
  second->programContext->locals[0] = 2.0;
  EXPECT_EQ(Read("LOCAL", 1, 1), 1) << "no line in focus";
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(var_.AsInt16(), 0);

  // The second task stands one line further.
  second->programContext->lastFetchedLine = 12;
  ASSERT_EQ(Parameter("PROGRAMCOUNTER"), ProcessParametersOutcome::Done);
  EXPECT_EQ(*var_.ArrayValue()->Doubles(), std::vector<double>{10.0});
  EXPECT_EQ(DebugFocusLine().load(), 10);
  // Registers count from 1: the range 1..2 reads locals[0] and locals[1].
  ASSERT_EQ(Read("local", 1, 2), 0);
  EXPECT_EQ(values_, (std::vector<double>{1.0, 0.0}));
  DebugFocusLine() = 11;
  ASSERT_EQ(Read("LOCAL", 1, 1), 0);
  EXPECT_EQ(values_, std::vector<double>{2.0}) << "the task the debugger looked at";

  ASSERT_EQ(Parameter("INSTRUCTIONINPROGRESS"), ProcessParametersOutcome::Done);
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(var_.ArrayValue()->Texts()->at(0).ToCp1252(), "WAIT 10");
  EXPECT_EQ(Parameter("PROGRAMCOUNTER", "NONE.PP"), ProcessParametersOutcome::Refused);
  EXPECT_EQ(error_, 5);
  // An unknown parameter name is accepted, while an unknown program is refused.
  EXPECT_EQ(Parameter("ANYTHING"), ProcessParametersOutcome::Done);
}

TEST_F(TaskRegisterMethodsTest, RegistersHaveTheirBounds) {
  CommandRecord* task = Start("TASK.PP");
  ASSERT_NE(task, nullptr);
  DebugFocusLine() = 10;
  // No relay logic yet: zeros of the count asked.
  ASSERT_EQ(Read("TIMER", 1, 128), 0);
  EXPECT_EQ(values_, std::vector<double>(128, 0.0));
  // Only some fields are filled below; the zeros expected for history[1] to history[3] need the
  // block to arrive zeroed.
  task->plTaskState = static_cast<PlTaskState*>(AllocateBlock(sizeof(PlTaskState)));
  task->plTaskState->network = 7;
  // History entries read as their low byte: 0x1FF is 511 and comes back as 255.
  task->plTaskState->history[0] = 0x1FF;
  task->plTaskState->history[4] = 3;
  // This exceeds the signed 32-bit range, so the timer must be read as unsigned; likewise the
  // counter's -1 comes back as 4294967295.
  task->plTaskState->timers[127].elapsed = 4000000000u;
  task->plTaskState->counters[31].count = -1;
  struct Case {
    const char* registry;
    int first, last, result;
    std::vector<double> values;
  };
  // AWL_STACK 0 yields the network alone, whatever the last index; from 1 on it reads the history.
  // A range partly outside its bounds is refused whole, as LOCAL 8..9 is although local 8 exists.
  // An unknown registry succeeds with no values.
  const Case cases[] = {
      {"AWL_STACK", 0, 5, 0, {7.0}},  {"AWL_STACK", 1, 5, 0, {255.0, 0.0, 0.0, 0.0, 3.0}},
      {"AWL_STACK", 128, 129, 1, {}}, {"TIMER", 128, 128, 0, {4000000000.0}},
      {"TIMER", 0, 1, 1, {}},         {"COUNTER", 32, 32, 0, {4294967295.0}},
      {"COUNTER", 1, 33, 1, {}},      {"LOCAL", 8, 9, 1, {}},
      {"LOCAL", 0, 1, 1, {}},         {"LOCAL", 2, 1, 1, {}},
      {"OTHER", 1, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.registry) + " " + std::to_string(c.first));
    EXPECT_EQ(Read(c.registry, c.first, c.last), c.result);
    EXPECT_EQ(values_, c.values);
    if (c.result == 0) {
      EXPECT_EQ(count_, static_cast<int>(c.values.size()));
    }
  }
  // The first argument is checked too: 5 is refused with error 1, while 2 is accepted below.
  EXPECT_EQ(GetSubSystemProcessRegistryMethod(5, "C:\\PP\\", "TASK.PP", "LOCAL", 1, 1, &count_,
                                              &var_, &error_),
            1);
  EXPECT_EQ(error_, 1);
  EXPECT_EQ(GetSubSystemProcessRegistryMethod(2, "C:\\PP\\", "TASK.PP", "LOCAL", 1, 1, &count_,
                                              &var_, &error_),
            0);
}

// No focus line is set here, yet the writes reach the task; the reads need one.
TEST_F(TaskRegisterMethodsTest, LocalWritesStopAtTheRange) {
  CommandRecord* task = Start("TASK.PP");
  ASSERT_NE(task, nullptr);
  double* locals = task->programContext->locals;
  // Five values are offered for the range 1..3, so the last two must be dropped and locals[3] and
  // locals[4] stay 0.
  const com::VARIANT five = com::VARIANT::Array(com::SafeArray::FromDoubles({1, 2, 3, 4, 5}));
  int error = -1;
  ASSERT_EQ(
      SetSubSystemProcessRegistryMethod(1, "C:\\PP\\", "TASK.PP", "LOCAL", 1, 3, &five, &error), 0);
  EXPECT_EQ(std::vector<double>(locals, locals + 5), (std::vector<double>{1, 2, 3, 0, 0}));
  EXPECT_EQ(
      SetSubSystemProcessRegistryMethod(1, "C:\\PP\\", "TASK.PP", "LOCAL", 7, 9, &five, &error), 1);
  EXPECT_EQ(error, 5);
  EXPECT_EQ(
      SetSubSystemProcessRegistryMethod(1, "C:\\PP\\", "TASK.PP", "LOCAL", 1, 1, nullptr, &error),
      1);
  EXPECT_EQ(error, 1);
  const com::VARIANT word = com::VARIANT::Int16(9);
  EXPECT_EQ(
      SetSubSystemProcessRegistryMethod(1, "C:\\PP\\", "TASK.PP", "LOCAL", 4, 4, &word, &error), 0);
  EXPECT_EQ(locals[3], 0.0) << "another type writes nothing";
  // A write to a program with no task reports success.
  EXPECT_EQ(
      SetSubSystemProcessRegistryMethod(1, "C:\\PP\\", "NONE.PP", "LOCAL", 1, 1, &five, &error), 0);
}

TEST_F(TaskRegisterMethodsTest, CloseAndRestart) {
  int error = -1;
  EXPECT_EQ(
      SetSubSystemProcessParametersMethod(1, "C:\\PP\\", "TASK.PP", "CLOSEPROGRAM", 1, 1, &error),
      0)
      << "nothing runs";
  EXPECT_EQ(error, 0);
  ASSERT_NE(Start("TASK.PP", kHiddenTaskMode), nullptr);
  // The command name matches in lower case as well.
  ASSERT_EQ(SetSubSystemProcessParametersMethod(1, "C:\\PP\\", "TASK.PP", "close_start_program", 1,
                                                1, &error),
            0);
  EXPECT_EQ(TimedWaitList->list.count, 0) << "the old task ended";
  // No pass has run since the restart, so the new task is still on the step list and not yet
  // parked.
  ASSERT_EQ(ProcessStepList->list.count, 1);
  CommandRecord* restarted = CommandPool.ListGetAt(ProcessStepList, 1);
  EXPECT_EQ(restarted->resident, 1) << "hidden as before";
  EXPECT_EQ(restarted->completionKind, kCompletionProgramRun);
  // Restarting a program that was never added fails with error 3, whereas closing one that does
  // not run succeeds.
  EXPECT_EQ(SetSubSystemProcessParametersMethod(1, "C:\\PP\\", "NONE.PP", "CLOSE_START_PROGRAM", 1,
                                                1, &error),
            1);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(
      SetSubSystemProcessParametersMethod(1, "C:\\PP\\", "TASK.PP", "CLOSEPROGRAM", 2, 1, &error),
      1);
  EXPECT_EQ(error, 4);
  EXPECT_EQ(
      SetSubSystemProcessParametersMethod(6, "C:\\PP\\", "TASK.PP", "CLOSEPROGRAM", 1, 1, &error),
      1);
  EXPECT_EQ(error, 1);
  // Closing also ends a task that has had no pass yet.
  EXPECT_EQ(
      SetSubSystemProcessParametersMethod(1, "C:\\PP\\", "TASK.PP", "CLOSEPROGRAM", 1, 1, &error),
      0);
  EXPECT_EQ(ProcessStepList->list.count, 0);
}

}  // namespace
