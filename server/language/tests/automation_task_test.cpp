// Automation tasks run by the executive's process-step thread with the real language: the
// program compiled from a file of C:\GP\, its lines fetched, labels registered and each
// instruction dispatched, until its end or its first error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/com/process_methods.h"
#include "server/config/instruction_table.h"
#include "server/executive/process_step_thread.h"
#include "server/language/automation_runtime.h"
#include "server/language/program_store.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

using AutomationTaskTest = language_testing::TaskTest;

TEST_F(AutomationTaskTest, AMisspelledMnemonicEndsItsTaskWithMessage156AtItsOwnLine) {
  Write("MISS.PP", "; a task\r\n-NEX\r\n  -\r\nLOOP -XYZ/1\r\n-END\r\n");
  ASSERT_EQ(Start("MISS.PP"), 0);
  ASSERT_TRUE(RunToEnd());
  const std::string log = env.Log();
  EXPECT_NE(log.find("Errore nell'interpretazione dell'istruzione\rPart Pogram:MISS.PP\r"
                     "Linea: 4\rCodice: LOOP -XYZ/1"),
            std::string::npos)
      << log;
  EXPECT_EQ(StoredProgramCount("C:\\GP\\MISS.PP"), 1) << "compiled once, kept for the next start";
}

TEST_F(AutomationTaskTest, TwoTasksOfOneProgramShareItsCompilationAndEndWithoutAMessage) {
  Write("TWO.PP", "-NEX\r\n-END\r\n-XYZ/never\r\n");
  ASSERT_EQ(Start("TWO.PP"), 0);
  ASSERT_EQ(Start("TWO"), 0);  // found with ".PP"
  EXPECT_EQ(ProcessStepList->list.count, 2);
  EXPECT_EQ(StoredProgramCount("C:\\GP\\TWO.PP"), 1);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(env.Log(), "");
}

TEST_F(AutomationTaskTest, ADuplicateLabelMetWhileRunningEndsTheTaskWithMessage152) {
  Write("DUP.PP", "A -NEX\r\n-NEX\r\nA -NEX\r\n-END\r\n");
  ASSERT_EQ(Start("DUP.PP"), 0);
  ASSERT_TRUE(RunToEnd());
  const std::string log = env.Log();
  EXPECT_NE(log.find("Label duplicata:A\rPart Pogram:DUP.PP\rLinea: 3\rCodice: A -NEX"),
            std::string::npos)
      << log;
}

TEST_F(AutomationTaskTest, ATaskAtASectionRunsItUpToTheNextHeaderAndAMissingOneIsReported) {
  Write("SECT.PP",
        "-XYZ/not run\r\nPartProgram[ SUB ]\r\n-NEX\r\nPartProgram[OTHER]\r\n-XYZ/not run\r\n");
  ASSERT_EQ(Start("SECT.PP", "SUB"), 0);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(env.Log(), "");
  EXPECT_EQ(Start("SECT.PP", "NONE"), static_cast<int16_t>(GpStartResult::SectionNotFound));
  EXPECT_EQ(ProcessStepList->list.count, 0);
  EXPECT_NE(env.Log().find("Part Pogram non trovato:NONE"), std::string::npos) << env.Log();
  // A section header running into the next ends the task: nothing after OTHER ran.
  EXPECT_EQ(env.Log().find("Errore"), std::string::npos) << env.Log();
}

// END in a subprogram of a task marked for restart: the activation becomes the task's top
// and runs again; the callers it leaves are freed with it (no block or context left behind).
TEST_F(AutomationTaskTest, ASubprogramThatRestartsAsTheTopFreesTheCallersItLeaves) {
  Write("AGAIN.PP", "-END\r\n");
  env.Locked([] {
    ExecutionContext* caller = OpenGpProgram("C:\\GP\\AGAIN.PP", "AGAIN.PP");
    ExecutionContext* callee = OpenGpProgram("C:\\GP\\AGAIN.PP", "AGAIN.PP");
    callee->caller = caller;
    callee->next = caller;
    callee->nestingLevel = 1;
    CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
    task->ownerKind = kOwnerGpTask;
    task->programContext = callee;
    task->restartAtEnd = 1;
  });
  ASSERT_TRUE(RunToEnd());  // END, the restart as the top, END again
  EXPECT_EQ(env.Log(), "");
  const CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, 1);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->holderCount, 0) << "a caller left behind still holds the program";
}

TEST_F(AutomationTaskTest, AFileWithoutAnInstructionIsNotStoredAndTheStartAnswersError3) {
  Write("EMPTY.PP", "; nothing here\r\n/* nor\r\n-NEX\r\n");
  int error = -1;
  EXPECT_EQ(ExecSubSystemProcessMethod(1, "C:\\GP\\", "EMPTY.PP", 0, {}, 0, &error, -1), 1);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(StoredProgramCount("C:\\GP\\EMPTY.PP"), 0);
  EXPECT_EQ(ProcessStepList->list.count, 0);
}

}  // namespace
