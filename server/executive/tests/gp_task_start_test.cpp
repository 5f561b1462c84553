// Starting automation tasks by name (StartGpTask) and from I/O points (RunIoPointTask).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/process_step_thread.h"
#include "server/records/command_lists.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"

namespace {

using server_testing::AutomationTaskEnvironment;
using server_testing::FakeLine;
using server_testing::Section;

// Fixture for starting tasks of one small program, TASK.PP, in both ways under test. Start and
// RunPoint make their calls inside env_.Locked, LastTask and its program context then show what
// was started, and env_.Pass lets the started task run on.
class GpTaskStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Main part, then section ON.
    env_.language.AddProgram(
        AutomationTaskEnvironment::PathOf("TASK.PP"),
        {{"", 1, "MAIN 1"}, {"", 1, "MAIN 2"}, Section("ON"), {"", 1, "IN ON"}}, "TASK.PP");
  }

  // The name is copied into name_ because StartGpTask takes a writable buffer and upper-cases it
  // in place; a test can read the changed text there afterwards.
  int16_t Start(std::string name, const std::string& section, int16_t mode, double a = 0,
                double b = 0, double c = 0) {
    name_ = name;
    int16_t result = 0;
    env_.Locked([&] { result = StartGpTask(name_.data(), section.c_str(), mode, a, b, c); });
    return result;
  }

  // The same point_ is handed over on every call, so what one call records in it, such as
  // taskChangeValue, is what the next call compares with.
  int16_t RunPoint(uint8_t value) {
    int16_t result = 0;
    env_.Locked([&] { result = RunIoPointTask(&point_, value); });
    return result;
  }

  // Fills in only the program and section run for value 1. The remaining fields stay zero, so a
  // call with value 0 finds no program to start.
  static IoPointDefinition PointFor(const char* program, const char* section) {
    IoPointDefinition point{};
    point.number = 17;
    point.taskSet = 1;
    std::strcpy(point.taskOnePp, program);
    std::strcpy(point.taskOneName, section);
    return point;
  }

  // List positions count from 1, so the count is also the position of the last command. LastTask
  // therefore has a meaning only after a start has succeeded.
  static int32_t Tasks() { return ProcessStepList->list.count; }
  static CommandRecord* LastTask() { return CommandPool.ListGetAt(ProcessStepList, Tasks()); }

  AutomationTaskEnvironment env_;
  std::string name_;
  IoPointDefinition point_ = PointFor("TASK", "ON");
};

TEST_F(GpTaskStartTest, StartGpTaskByModeAndOutcome) {
  EXPECT_EQ(Start("task", "", 0, 1.5, -2.0, 3.25), 0);
  EXPECT_EQ(name_, "TASK") << "upper-cased in place";
  ASSERT_EQ(Tasks(), 1);
  const ExecutionContext* context = LastTask()->programContext;
  EXPECT_EQ(std::string(context->program->name), "C:\\PP\\TASK.PP") << "\".PP\" retried";
  // The three numbers passed to the start become the program's first three locals, in order.
  EXPECT_EQ(context->locals[0], 1.5);
  EXPECT_EQ(context->locals[1], -2.0);
  EXPECT_EQ(context->locals[2], 3.25);
  EXPECT_EQ(LastTask()->ownerKind, kOwnerGpTask);
  EXPECT_GE(LastTask()->handle, kFirstPooledHandle);

  // The same name is started three times and only the mode differs. Modes 0 and 1 both return 0,
  // so the task count is what tells a new task from a declined one.
  EXPECT_EQ(Start("TASK", "", 0), 0);
  EXPECT_EQ(Tasks(), 2) << "mode 0 starts a second task";
  EXPECT_EQ(Start("TASK", "", 1), 0);
  EXPECT_EQ(Tasks(), 2) << "mode 1 starts nothing while it runs";
  EXPECT_EQ(Start("TASK", "", 2), static_cast<int16_t>(GpStartResult::AlreadyRunning));
  EXPECT_EQ(Tasks(), 2);
  // One context for each of the two tasks: the declined starts in modes 1 and 2 have left none
  // behind.
  EXPECT_EQ(env_.language.LiveContextCount(), 2);
}

TEST_F(GpTaskStartTest, StartGpTaskFailuresLeaveNothingBehind) {
  // An empty name counts as success, yet starts no task.
  EXPECT_EQ(Start("", "", 0), 0);
  EXPECT_EQ(Start("MISSING", "", 0), static_cast<int16_t>(GpStartResult::CannotOpen));
  EXPECT_EQ(Start("TASK", "NOWHERE", 0), static_cast<int16_t>(GpStartResult::SectionNotFound));
  // A name of 300 characters gives the same result as a program that does not exist.
  EXPECT_EQ(Start(std::string(300, 'A'), "", 0), static_cast<int16_t>(GpStartResult::CannotOpen));
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(env_.language.LiveContextCount(), 0) << "the context of the missing section is freed";
}

TEST_F(GpTaskStartTest, AStartAtASectionBeginsAfterItsHeader) {
  EXPECT_EQ(Start("TASK", "ON", 0), 0);
  ExecutionContext* context = LastTask()->programContext;
  EXPECT_STREQ(context->taskName, "ON");
  EXPECT_EQ(context->programCounter, 3);
  EXPECT_EQ(context->startPosition, 3);
  env_.Pass();
  EXPECT_EQ(context->lastFetchedLine, 4);
}

TEST_F(GpTaskStartTest, RunIoPointTaskStartsTheSectionWithThePointAndValue) {
  EXPECT_EQ(RunPoint(1), 0);
  ASSERT_EQ(Tasks(), 1);
  const ExecutionContext* context = LastTask()->programContext;
  // The point's number, 17, arrives as the first local and the value that triggered the start as
  // the second.
  EXPECT_EQ(context->locals[0], 17.0);
  EXPECT_EQ(context->locals[1], 1.0);
  EXPECT_STREQ(context->taskName, "ON");
  EXPECT_EQ(point_.taskChangeValue, 1) << "the value is recorded";
}

TEST_F(GpTaskStartTest, RunIoPointTaskWithAnUnchangedValueOnAChangeFrontStartsNothing) {
  // The recorded value already equals the 1 that comes in, so there is no change to act on. The 0
  // that follows is a change and is recorded, although it starts nothing.
  point_.taskChangeFront = 1;
  point_.taskChangeValue = 1;
  EXPECT_EQ(RunPoint(1), 0);
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(RunPoint(0), 0) << "value 0 takes the zero program, which is not given";
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(point_.taskChangeValue, 0);
}

TEST_F(GpTaskStartTest, RunIoPointTaskOnARunningTaskMarksItToRestartAtItsEnd) {
  point_.taskModeRun = 2;
  ASSERT_EQ(RunPoint(1), 0);
  CommandRecord* task = LastTask();
  // Value 0 has no program of its own, so this call leaves the running task alone. Only the
  // repeated 1 finds the task still running and marks it.
  EXPECT_EQ(RunPoint(0), 0);
  EXPECT_EQ(RunPoint(1), static_cast<int16_t>(IoTaskResult::RunningOrNoSection));
  EXPECT_EQ(Tasks(), 1);
  EXPECT_EQ(task->restartAtEnd, 1);

  env_.Pass();  // IN ON
  env_.Pass();  // the end: back to the section's start, then IN ON again
  EXPECT_EQ(task->owner, ProcessStepList);
  // The mark serves for one restart. It is cleared when the task goes back to its start, so the
  // next end is final.
  EXPECT_EQ(task->restartAtEnd, 0);
  // IN ON has been dispatched once in each run, which makes two.
  EXPECT_EQ(env_.language.dispatches, 2);
  env_.Pass();
  EXPECT_EQ(task->owner, CommandPool.FreeList()) << "the second end ends it";
}

TEST_F(GpTaskStartTest, RunIoPointTaskFailures) {
  point_ = PointFor("ABSENT", "");
  EXPECT_EQ(RunPoint(1), static_cast<int16_t>(IoTaskResult::ProgramNotFound));
  point_ = PointFor("TASK", "NOWHERE");
  EXPECT_EQ(RunPoint(1), static_cast<int16_t>(IoTaskResult::RunningOrNoSection));
  // 200 characters of folder and 63 of program name make 263 before any separator or extension is
  // added.
  point_ = PointFor(std::string(63, 'B').c_str(), "");
  Paths().PathPartProgramGP = std::string(200, 'F');
  EXPECT_EQ(RunPoint(1), static_cast<int16_t>(IoTaskResult::ProgramNotFound))
      << "a path beyond the buffer is not opened";
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(env_.language.LiveContextCount(), 0);
  // A null point is answered with 0 and not with one of the failure codes.
  EXPECT_EQ(RunIoPointTask(nullptr, 1), 0);
}

TEST_F(GpTaskStartTest, AnAxisErrorStartsTheAxisErrorTaskOnACopyOfItsFields) {
  AxisDefinition axis{};
  // Lower case matters here: StartGpTask upper-cases the buffer it is given, so passing the
  // table's field itself would turn it into "TASK" and fail the check below.
  std::strcpy(axis.taskErrorPp, "task");
  std::strcpy(axis.taskErrorName, "ON");
  axis.taskErrorModeRun = 0;
  // Puts the default hooks in place first, so that the call below goes through to a real task
  // start.
  RestoreDefaultModuleCallbackHooks();
  env_.Locked([&] { ModuleCallbackNeighbours().StartAxisErrorTask(axis, 7, 3); });
  ASSERT_EQ(Tasks(), 1);
  EXPECT_STREQ(axis.taskErrorPp, "task") << "the table's field is not changed";
  const ExecutionContext* context = LastTask()->programContext;
  EXPECT_EQ(context->locals[0], 7.0);
  EXPECT_EQ(context->locals[1], 3.0);
  EXPECT_EQ(context->locals[2], 0.0);
}

}  // namespace
