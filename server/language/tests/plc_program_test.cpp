/*
 * Checks how loaded PLC programs are searched, stepped through, shared and freed. Loading a text
 * yields an execution context on a pooled program; label and routine searches fill caches that
 * hang on the context, and a fetch moves its position. An executor that only counts and answers
 * takes the place of the server's, so dispatch is tested without PLC logic. Contexts can share a
 * program, and an unloaded program goes with its last context.
 */
#include "server/language/plc_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/lock.h"
#include "server/language/plc_compiler.h"
#include "server/language/plc_executor.h"
#include "server/language/program_store.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

// Counts the instructions the executor is handed.
class CountingExecutor final : public AwlExecutor {
 public:
  // last borrows the command's pointer and owns nothing, so it is good only while the program
  // stays loaded.
  int16_t ExecAwlInstruction(CommandRecord* command) override {
    ++executed;
    last = command->plcInstruction;
    return answer;
  }
  void ResetRunState() override { ++resets; }
  int executed = 0;
  int resets = 0;
  int16_t answer = 0;
  const PlcInstruction* last = nullptr;
};

// The tests expect these line numbers as positions, counted from 1. Searches join keyword and
// number with an underscore, so LBL 1 is looked up as LBL_1.
constexpr char kRoutines[] =
    "LD I0.0\r\n"  // 1
    "LBL 1\r\n"    // 2
    "LBL 2\r\n"    // 3
    "= Q0.0\r\n"   // 4
    "MEND\r\n"     // 5
    "SBR 0\r\n"    // 6
    "LD M0.1\r\n"  // 7
    "RET\r\n"      // 8
    "INT 3\r\n"    // 9
    "RETI\r\n";    // 10

class PlcProgramTest : public LanguageTest {
 protected:
  PlcProgramTest() { SetAwlExecutor(&executor); }
  // The executor is a member of this fixture, so the global pointer must let go of it before it is
  // destroyed.
  ~PlcProgramTest() override { SetAwlExecutor(nullptr); }

  ExecutionContext* Load(const char* name, const std::string& text) {
    return LoadPlcProgram(WritePlcProgram(name, text).c_str());
  }

  CountingExecutor executor;
  // Held from before the test body until after the destructor body, so a test must not wait for
  // another thread that needs this lock.
  win32::Guard executive{ExecutiveLock()};
};

TEST_F(PlcProgramTest, TwoLabelsOnConsecutiveLinesAreBothFoundWhicheverComesFirst) {
  for (const char* first : {"LBL_1", "LBL_2"}) {
    SCOPED_TRACE(first);
    ExecutionContext* context = Load("LABELS.AWL", kRoutines);
    ASSERT_NE(context, nullptr);
    const char* second = std::strcmp(first, "LBL_1") == 0 ? "LBL_2" : "LBL_1";
    // LBL 1 stands at 2 and LBL 2 at 3, and a jump goes one past the label, giving 3 and 4. They
    // add up to 7, so 7 - firstTarget is the other one.
    const int32_t firstTarget = std::strcmp(first, "LBL_1") == 0 ? 3 : 4;
    ASSERT_EQ(FindPlcLabel(context, first), 1);
    EXPECT_EQ(context->programCounter, firstTarget);
    // Step 0 makes the next fetch take the instruction at the counter itself; a step of 1 would
    // move on first and skip it.
    EXPECT_EQ(context->step, 0);
    context->programCounter = 0;
    ASSERT_EQ(FindPlcLabel(context, second), 1);
    EXPECT_EQ(context->programCounter, 7 - firstTarget);
    EXPECT_EQ(FindPlcLabel(context, "LBL_9"), 0);
    // The jump lands on the instruction after the label.
    const PlcInstruction* next = FetchPlcInstruction(context, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(context->programCounter, 7 - firstTarget);
    FreeExecutionContext(context);
  }
}

TEST_F(PlcProgramTest,
       RoutinesAreFoundThroughTheSectionCacheAndAScanAfterTheResetAllocatesNothing) {
  ExecutionContext* context = Load("ROUTINES.AWL", kRoutines);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(executor.resets, 1) << "the load resets the executor's run state";
  EXPECT_EQ(context->lineAtCreation, 0);
  const LabelCacheNode* routine = FindPlcSubroutine(context, "INT_3");
  ASSERT_NE(routine, nullptr);
  EXPECT_EQ(routine->index, 9);
  routine = FindPlcSubroutine(context, "SBR_0");  // registered on the way
  ASSERT_NE(routine, nullptr);
  EXPECT_EQ(routine->index, 6);
  EXPECT_EQ(FindPlcSubroutine(context, "SBR_7"), nullptr);
  ASSERT_EQ(FindPlcLabel(context, "LBL_2"), 1);

  // The first pass reuses the nodes allocated by the searches above, the second those handed back
  // from the first, so neither reset may lose a node.
  for (int scan = 0; scan < 2; ++scan) {
    context->programCounter = 5;
    context->step = 3;
    ResetPlcContextForScan(context);
    EXPECT_EQ(context->programCounter, 0);
    EXPECT_EQ(context->step, 1);
    EXPECT_EQ(context->firstLabel, nullptr);
    EXPECT_EQ(context->labelScan, -1);
    EXPECT_EQ(context->firstSection, nullptr);
    // Counted after the reset, so a node newly allocated by one of the three searches below would
    // raise it.
    const int64_t blocks = LiveBlockCount();
    EXPECT_EQ(FindPlcLabel(context, "LBL_2"), 1);
    EXPECT_EQ(FindPlcLabel(context, "LBL_1"), 1);
    EXPECT_NE(FindPlcSubroutine(context, "INT_3"), nullptr);
    EXPECT_EQ(LiveBlockCount(), blocks) << "scan " << scan << ": the nodes are reused";
  }
  FreeExecutionContext(context);
}

TEST_F(PlcProgramTest, OnlyLmInstructionsReachTheExecutorAndAContinuationLineRunsAsNothing) {
  // XYZ has no earlier instruction to extend, so it goes. Q0.1 adds its operand to the = before
  // it, yet keeps a place of its own, which makes 3.
  ExecutionContext* context = Load("CONT.AWL", "XYZ 1\r\n= Q0.0\r\nQ0.1\r\nLD I0.0\r\n");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program->instructionCount, 3) << "a leading unknown line is dropped";
  CommandRecord command{};
  command.programContext = context;
  command.plcInstruction = FetchPlcInstruction(context, nullptr);
  ASSERT_NE(command.plcInstruction, nullptr);
  EXPECT_EQ(command.plcInstruction->operandCount, 2) << "the next line's operand added";
  EXPECT_EQ(command.plcInstruction->value[1], 0);
  EXPECT_EQ(command.plcInstruction->bit[1], 1);
  EXPECT_EQ(ExecutePlcInstruction(&command), 0);
  EXPECT_EQ(executor.executed, 1);
  command.plcInstruction = FetchPlcInstruction(context, nullptr);
  ASSERT_NE(command.plcInstruction, nullptr);
  EXPECT_STREQ(PlcInstructionText(command.plcInstruction), "Q0.1");
  EXPECT_EQ(ExecutePlcInstruction(&command), 0);
  EXPECT_EQ(executor.executed, 1) << "the continuation line is a no-op";
  executor.answer = -5;
  command.plcInstruction = FetchPlcInstruction(context, nullptr);
  EXPECT_EQ(ExecutePlcInstruction(&command), -5);
  SetAwlExecutor(nullptr);
  EXPECT_EQ(&Awl(), &ThePlcExecutor()) << "null restores the server's executor";
  SetAwlExecutor(&executor);
  FreeExecutionContext(context);
}

TEST_F(PlcProgramTest, AHeldProgramIsReusedAndFreedByItsLastHolderAfterAnUnload) {
  const std::string path = WritePlcProgram("SHARED.AWL", "LD I0.0\r\n= Q0.0\r\n");
  ExecutionContext* first = LoadPlcProgram(path.c_str());
  ExecutionContext* second = LoadPlcProgram(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->program, second->program);
  EXPECT_EQ(first->program->holderCount, 2);
  // The lower-case name must still be found, and the call rewrites it in place with the stored
  // spelling, so it needs a writable buffer.
  std::string name = "c:\\awl\\shared.awl";
  EXPECT_EQ(UnloadPlcProgram(name.data()), first->program);
  EXPECT_EQ(name, path);
  EXPECT_NE(PlcProgramPool.GetProgramAt(PlcProgramList, 1), nullptr) << "still held";
  FreeExecutionContext(first);
  FreeExecutionContext(second);
  EXPECT_EQ(PlcProgramPool.GetProgramAt(PlcProgramList, 1), nullptr) << "freed by the last";
  EXPECT_EQ(LoadPlcProgram("C:\\AWL\\MISSING.AWL"), nullptr);
}

TEST_F(PlcProgramTest, AReturnHandsBackLocalsAndCachesAndClearsStarterLinksToTheCallee) {
  Settings().NumeroLocali = 8;
  ExecutionContext* main = Load("CALL.AWL", kRoutines);
  ASSERT_NE(main, nullptr);
  ExecutionContext* callee = NewProgramContext(main->program);
  callee->caller = main;
  callee->nestingLevel = 1;
  // Binds local 1 to a local of the caller, which receives its value on return. callerLocalIndex
  // counts from 1, so 5 means main->locals[4].
  callee->localKind[1] = 'L';
  callee->callerLocalIndex[1] = 5;
  callee->locals[1] = 4.5;
  callee->localKind[2] = 'L';
  callee->callerLocalIndex[2] = static_cast<int16_t>(main->localCount + 1);  // skipped
  callee->locals[2] = 9.0;
  ASSERT_EQ(FindPlcLabel(callee, "LBL_1"), 1);  // the callee's cache grows

  // A task started from the callee keeps a starter link to it.
  CommandRecord* started = CommandPool.NewCommand(ProcessStepList);
  ExecutionContext* startedContext = NewProgramContext(main->program);
  // The link is a plain pointer, and the callee is given none back. The return has to clear it, or
  // it would outlive the callee.
  startedContext->starter = callee;
  started->programContext = startedContext;

  CommandRecord command{};
  command.programContext = callee;
  ReturnFromPlcSubroutine(&command);
  EXPECT_EQ(command.programContext, main);
  EXPECT_EQ(main->locals[4], 4.5);
  EXPECT_NE(main->firstLabel, nullptr) << "the callee's cache stays in use";
  EXPECT_STREQ(main->firstLabel->name, "LBL_1");
  EXPECT_EQ(startedContext->starter, nullptr);

  command.programContext = main;
  ReturnFromPlcSubroutine(&command);  // no caller: the context goes
  EXPECT_EQ(command.programContext, nullptr);
  // The context is freed by hand next, so the command lets go of it first and keeps no pointer to
  // freed memory.
  started->programContext = nullptr;
  FreeExecutionContext(startedContext);
  CommandPool.DeleteFirstCommand(ProcessStepList);
}

}  // namespace
