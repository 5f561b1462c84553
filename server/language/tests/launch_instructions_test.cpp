// SHL: allowed programs only, started without a shell, waited for parked (off the executive
// lock) and reaped.
#include "server/language/launch_instructions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/win32/process.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/variable_instructions.h"
#include "server/records/command_lists.h"
#include "server/testing/eventually.h"

namespace {

// Runs SHL lines through ExecMachineInstruction against real shell scripts, so parking and waking
// a task are checked with a live child process. The mark.sh script loops while a file named hold
// exists and then writes done.txt. A test creates hold, starts the line, checks where the task is,
// removes hold and polls for the outcome, because the program's end is noticed asynchronously. The
// allow list and GlobalVariables[3] are process-wide, so the destructor resets both.
class ShellTest : public language_testing::TaskTest {
 protected:
  ShellTest() {
    std::filesystem::create_directories(machine.Folder().File("c/TOOLS"));
    Paths().ShellAllow = {"C:\\TOOLS\\MARK.SH"};
    // Waits for the gate file, then writes its first argument into done.txt beside it.
    Script("mark.sh",
           "d=$(dirname \"$0\")\n"
           "while [ -e \"$d/hold\" ]; do sleep 0.01; done\n"
           "echo \"$1\" > \"$d/done.txt\"");
  }
  ~ShellTest() override {
    Paths().ShellAllow.clear();
    GlobalVariables[3] = 0.0;
  }
  // The program is started without a shell, so the script needs its interpreter line and the
  // execute permission to run.
  void Script(const std::string& name, const std::string& body) {
    const std::string path = machine.Folder().File("c/TOOLS/" + name);
    server_testing::WriteWholeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string Tool(const std::string& name) const {
    return machine.Folder().File("c/TOOLS/" + name);
  }
  // The owner is read under ExecutiveLock because the task is moved back asynchronously. The lock
  // is taken afresh for each poll, which leaves gaps for the move to happen.
  bool Back(CommandRecord* task) {
    return Eventually([&] {
      win32::Guard guard(ExecutiveLock());
      return task->owner == ProcessStepList;
    });
  }
};

TEST_F(ShellTest, AWaitingShlParksTheTaskUntilTheProgramEndsAndRunsAgainOnItsReturn) {
  server_testing::WriteWholeFile(Tool("hold"), "");
  // The path is in lower case while the allow list holds it in upper case, so the match must
  // ignore case.
  CommandRecord* task = NewTask("-SHL/C:\\tools\\mark.sh ciao");
  ASSERT_EQ(Exec(task, ExecMachineInstruction), 0);
  ASSERT_EQ(task->owner, ServiceRequestWaitList);
  EXPECT_EQ(task->commandCode, kShellWaitCode);
  EXPECT_EQ(task->requestArgument->endTick, 0u);  // no window the real-time timer acts on
  EXPECT_EQ(task->programContext->step, 0);
  // Another task steps while the program runs.
  ASSERT_EQ(Exec(NewTask("-LET/G3,1"), ExecVariableInstruction), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 1.0);
  std::filesystem::remove(Tool("hold"));
  ASSERT_TRUE(Back(task));
  EXPECT_EQ(server_testing::ReadWholeFile(Tool("done.txt")), "ciao\n");
  // The same line again: done, nothing started a second time.
  std::filesystem::remove(Tool("done.txt"));
  EXPECT_EQ(Exec(task, ExecMachineInstruction), 0);
  EXPECT_EQ(task->ownedBlock1, nullptr);
  EXPECT_EQ(task->owner, ProcessStepList);
  // Waiting for an empty watch list first gives a wrongly started second program time to end, so
  // the missing done.txt below proves something.
  EXPECT_TRUE(Eventually([] { return win32::ProgramWaiter().Watched() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(Tool("done.txt")));
}

TEST_F(ShellTest, ZeroBeforeTheCommandLineReturnsAtOnce) {
  // With hold in place the program cannot have ended, so a task still on ProcessStepList shows
  // that SHL did not wait.
  server_testing::WriteWholeFile(Tool("hold"), "");
  CommandRecord* task = NewTask("-SHL/0:C:\\TOOLS\\MARK.SH subito");
  ASSERT_EQ(Exec(task, ExecMachineInstruction), 0);
  EXPECT_EQ(task->owner, ProcessStepList);
  std::filesystem::remove(Tool("hold"));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(Tool("done.txt")); }));
  // Reaped by the waiter: no zombie is left.
  EXPECT_TRUE(Eventually([] { return win32::ProgramWaiter().Watched() == 0; }));
}

TEST_F(ShellTest, ProgramsOffTheListAndBadLinesAreRefusedAndLogged) {
  Script("other.sh", "touch \"$(dirname \"$0\")/ran\"");
  struct Case {
    const char* line;
    int16_t result;
  };
  const Case cases[] = {
      {"-SHL/C:\\TOOLS\\OTHER.SH", -105},
      {"-SHL/C:\\TOOLS\\MARK.SH\" x", -105},  // an open quote does not split
      {"-SHL/C:\\TOOLS\\NONE.SH", -105},
      {"-SHL/C:\\TOOLS\\MARK.SH,(1+", -103},  // the show flag does not evaluate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exec(NewTask(c.line), ExecMachineInstruction), c.result) << c.line;
  }
  EXPECT_NE(env.Log().find("C:\\TOOLS\\OTHER.SH"), std::string::npos);
  (void)env.Events();
  // Nothing signals that a program did not start, so a fixed pause gives OTHER.SH time to leave
  // its ran file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(Tool("ran")));
  EXPECT_EQ(Exec(NewTask("-SHL"), ExecMachineInstruction), 0);
}

TEST_F(ShellTest, AKilledWaitLeavesTheProgramRunningAndTheEndFindsNobody) {
  server_testing::WriteWholeFile(Tool("hold"), "");
  CommandRecord* task = NewTask("-SHL/C:\\TOOLS\\MARK.SH fine");
  ASSERT_EQ(Exec(task, ExecMachineInstruction), 0);
  // Imitates the kill by hand. The hold file still exists here, so the program cannot end between
  // the two locked steps.
  env.Locked([&] { CommandPool.MoveCommand(ServiceRequestWaitList, ProcessStepList, task); });
  env.Locked([&] { task->commandCode = 0; });  // no longer the wait the waiter looks for
  std::filesystem::remove(Tool("hold"));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(Tool("done.txt")); }));
  EXPECT_TRUE(Eventually([] { return win32::ProgramWaiter().Watched() == 0; }));
  // Checked only after the watch list is empty, when the program's end has been handled and could
  // have moved the task.
  EXPECT_EQ(task->owner, ProcessStepList);
}

}  // namespace
