#pragma once
// What the language's tests share: a machine folder (C: in a scratch folder) with the sample
// machine's TabIstr.txt loaded, the executive's pools, the automation runtime installed, and
// program files written into C:\GP\.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/executive/language_runtime.h"
#include "server/executive/process_step_thread.h"
#include "server/language/automation_runtime.h"
#include "server/language/gp_compiler.h"
#include "server/language/program_store.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/machine_folder.h"

namespace language_testing {

// The sample machine's TabIstr.txt and TabIsplc.txt loaded from the machine's system folder,
// and its C:\GP\ and C:\AWL\.
inline void PrepareMachine(const server_testing::ScopedMachineFolder& machine) {
  const auto sample = std::filesystem::path(SERVER_TEST_DATA) / ".." / ".." / ".." / "machine";
  std::filesystem::copy_file(sample / "TabIstr.txt", machine.SystemFile("TabIstr.txt"));
  std::filesystem::copy_file(sample / "TabIsplc.txt", machine.SystemFile("TabIsplc.txt"));
  GpInstructionTable.Load("C:\\SISTEMA\\TabIstr.txt");
  PlcInstructionTable.Load("C:\\SISTEMA\\TabIsplc.txt");
  std::filesystem::create_directories(machine.Folder().File("c/GP"));
  std::filesystem::create_directories(machine.Folder().File("c/AWL"));
}

class LanguageTest : public ::testing::Test {
 protected:
  LanguageTest() {
    PrepareMachine(machine);
    SetLanguageRuntime(&TheAutomationRuntime());
  }
  ~LanguageTest() override {
    SetLanguageRuntime(nullptr);
    GpInstructionTable.Clear();
    PlcInstructionTable.Clear();
  }

  // Writes C:\GP\<name> and answers its Windows path (upper case, as callers pass it).
  std::string WriteProgram(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(machine.Folder().File("c/GP/" + name), bytes);
    return "C:\\GP\\" + name;
  }
  // Writes C:\AWL\<name> and answers its Windows path.
  std::string WritePlcProgram(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(machine.Folder().File("c/AWL/" + name), bytes);
    return "C:\\AWL\\" + name;
  }
  std::string Log() const {
    const std::string path = EventLogPath();
    return server_testing::FileExists(path) ? server_testing::ReadWholeFile(path) : std::string();
  }

  server_testing::ScopedMachineFolder machine;
  server_testing::ExecutivePoolsEnvironment pools;
};

}  // namespace language_testing

namespace language_testing {

// Tasks run by the process-step thread with the real language on the environment's manual
// clock; programs live in C:\GP\.
class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    PrepareMachine(machine);
    Paths().PathPartProgramGP = "C:\\GP\\";
    SetLanguageRuntime(&TheAutomationRuntime());  // in place of the environment's fake
  }
  ~TaskTest() override {
    env.Locked([this] {
      for (CommandRecord* task : made_) {
        ReleaseUnderAllocator(task->instruction);
        task->instruction = nullptr;
      }
      // Every task left, the ones the tests' instructions started or parked included.
      for (CommandList* list : {ProcessStepList, TimedWaitList, MotionWaitList}) {
        while (CommandRecord* task = CommandPool.ListGetAt(list, 1)) EndGpTask(task);
      }
    });
    GpInstructionTable.Clear();
  }

  // A task on the process-step list whose instruction is line, compiled on its own; with a
  // context of C:\GP\<program> (written before; ONE.PP is "-NEX"), none for null. Ended by
  // the fixture.
  CommandRecord* NewTask(const char* line, const char* program = "ONE.PP") {
    if (program != nullptr && std::string(program) == "ONE.PP") Write("ONE.PP", "-NEX\r\n");
    CommandRecord* task = nullptr;
    env.Locked([&] {
      task = CommandPool.NewCommand(ProcessStepList);
      task->ownerKind = kOwnerGpTask;
      if (program != nullptr) {
        const std::string path = std::string("C:\\GP\\") + program;
        task->programContext = OpenGpProgram(path.c_str(), program);
      }
      task->instruction = ::CompileGpLine(line);
    });
    made_.push_back(task);
    return task;
  }
  // Runs the task's instruction under ExecutiveLock.
  int16_t Exec(CommandRecord* task, int16_t (*executor)(CommandRecord&)) {
    int16_t result = 0;
    env.Locked([&] { result = executor(*task); });
    return result;
  }

  void Write(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(machine.Folder().File("c/GP/" + name), bytes);
  }
  int16_t Start(const std::string& name, const char* section = "", int16_t mode = 0) {
    std::string program = name;
    int16_t result = 0;
    env.Locked([&] { result = StartGpTask(program.data(), section, mode, 1.0, 2.0, 3.0); });
    return result;
  }
  // Passes until the process-step list is empty (at most limit).
  bool RunToEnd(int limit = 50) {
    for (int i = 0; i < limit; ++i) {
      if (ProcessStepList->list.count == 0) return true;
      env.Pass();
    }
    return ProcessStepList->list.count == 0;
  }
  // Passes until done() holds (at most limit); answers whether it does.
  bool PassUntil(const std::function<bool()>& done, int limit = 50) {
    for (int i = 0; i < limit && !done(); ++i) env.Pass();
    return done();
  }
  // Passes until a task waits on list.
  bool PassUntilWaiting(CommandList* list) {
    return PassUntil([list] { return list->list.count != 0; });
  }
  // The first task of a list, or null.
  static CommandRecord* FirstOf(CommandList* list) {
    CommandRecord* task = nullptr;
    win32::Guard guard(ExecutiveLock());
    task = CommandPool.ListGetAt(list, 1);
    return task;
  }
  // Local n (1-based) of a task's context.
  static double Local(const CommandRecord* task, int n) {
    return task->programContext->locals[n - 1];
  }

  server_testing::ScopedMachineFolder machine;
  server_testing::AutomationTaskEnvironment env;

 private:
  static void ReleaseUnderAllocator(void* block) {
    win32::Guard guard(AllocatorLock());
    ReleaseBlock(block);
  }
  std::vector<CommandRecord*> made_;
};

}  // namespace language_testing
