// The program-control family: jumps, CAL and RET, TSK, FOR, END and the headers; single
// instructions on a task's context for the results, programs run by the process-step
// thread where the flow matters.
#include "server/language/program_control.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "server/config/global_variables.h"
#include "server/executive/program_limits.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/program_store.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"

namespace {

// LBL stands at instruction 2; SUB is a section of it.
constexpr const char* kJumps =
    "-NEX\r\n"              // 1
    "LBL -NEX\r\n"          // 2
    "-END\r\n"              // 3
    "PartProgram[SUB]\r\n"  // 4
    "-NEX\r\n"              // 5
    "-RET\r\n";             // 6

class ProgramControlTest : public language_testing::TaskTest {
 protected:
  // Each test starts with JUMPS.PP in place. The tests rely on its instruction numbers: 2 for LBL,
  // 4 for the header of SUB.
  ProgramControlTest() { Write("JUMPS.PP", kJumps); }

  // Runs line on a fresh task of JUMPS.PP whose L1..L3 are 2, NaN and 12.
  int16_t Run(const char* line, int32_t* pc = nullptr) {
    CommandRecord* task = NewTask(line, "JUMPS.PP");
    ExecutionContext& context = *task->programContext;
    context.locals[0] = 2.0;
    context.locals[1] = std::numeric_limits<double>::quiet_NaN();
    context.locals[2] = 12.0;
    const int16_t result = Exec(task, ExecProgramControlInstruction);
    // Read through the task again and not through the reference above, since an instruction may
    // give the task another context, as CAL does.
    if (pc != nullptr) *pc = task->programContext->programCounter;
    return result;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ProgramControlTest, JumpsGoToTheirLabelWhenTheirConditionHolds) {
  struct Case {
    const char* line;
    int16_t result;
    bool jumps;
  };
  // The first argument is the value, the last one the label, and what lies between is compared
  // with it. L1 is 2, so JEQ with 1,2,3 finds it and jumps, while JNE jumps only if no listed
  // value matches. The range of JRN includes its ends: 5 lies in 1 to 5.
  const Case cases[] = {
      {"-JEQ/L1,1,2,3,LBL", 0, true},
      {"-JEQ/L1,1,3,LBL", 0, false},
      {"-JNE/L1,1,3,LBL", 0, true},
      {"-JNE/L1,1,2,LBL", 0, false},
      {"-JEQ/L1,LBL", -103, false},  // no value
      {"-JEQ/L1,(1/,LBL", -103, false},
      {"-JGE/5,3", -103, false},  // the label left out
      {"-JGE/5,3,LBL,X", -108, false},
      {"-JGE/5,3,LBL", 0, true},
      {"-JGT/3,5,LBL", 0, false},
      {"-JLE/5,5,LBL", 0, true},
      {"-JRN/5,1,5,LBL", 0, true},
      {"-JNR/5,1,5,LBL", 0, false},
      {"-JAS/5,7,LBL", 0, true},  // 5 AND 7 = 5
      {"-JAC/5,2,LBL", 0, true},
      {"-JOS/0,0,LBL", 0, false},
      {"-JOC/7,5,LBL", 0, false},  // 7 OR 5 = 7
      {"-JOC/5,2,LBL", 0, true},
      {"-JLT/L2,1,LBL", 0, true},  // NaN: JLT and JLE jump, JGE and JGT do not
      {"-JLE/1,L2,LBL", 0, true},
      {"-JGE/L2,1,LBL", 0, false},
      {"-JGT/1,L2,LBL", 0, false},
      {"-JGT/5,3,NONE", -101, false},
      {"-JMP/LBL", 0, true},
      {"-JMP/L3", 0, false},  // label 12 does not exist: a computed jump goes on
      {"-JMP/12", -101, false},
      {"-JMP/LBL,X", -108, false},
      {"-JMP/SUB", -101, false},  // a section is no label
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts at -1, which matches neither expected position, so a counter that was never written
    // fails the check.
    int32_t pc = -1;
    EXPECT_EQ(Run(c.line, &pc), c.result);
    // A jump leaves the counter on the label's own instruction, 2. A condition that fails or an
    // error leaves it at 0, where a fresh context starts.
    EXPECT_EQ(pc, c.jumps ? 2 : 0);
  }
}

TEST_F(ProgramControlTest, AJumpOnARecordWithoutContextGivesMinus8888) {
  CommandRecord* task = NewTask("-JMP/LBL", nullptr);
  EXPECT_EQ(Exec(task, ExecProgramControlInstruction), -8888);
  // 5 >= 3 holds, so this jump would be taken; it too needs a context to move in.
  task = NewTask("-JGE/5,3,LBL", nullptr);
  EXPECT_EQ(Exec(task, ExecProgramControlInstruction), -8888);
}

TEST_F(ProgramControlTest, ALabelFoundOnlyAfterADuplicateEndsTheTaskLoggedOnce) {
  // The two A labels stand between the jump and LBL, so the search for LBL meets the duplicate
  // first. Start still gives 0: the duplicate shows up when the jump runs, not when the program is
  // loaded.
  Write("DUPJMP.PP", "-JMP/LBL\r\nA -NEX\r\nA -NEX\r\nLBL -END\r\n");
  ASSERT_EQ(Start("DUPJMP.PP"), 0);
  ASSERT_TRUE(RunToEnd());
  const std::string log = env.Log();
  EXPECT_EQ(Count(log, "Label duplicata:"), 1u) << log;
  EXPECT_EQ(Count(log, "Errore"), 0u) << "-116 is reported by the scan alone: " << log;
}

TEST_F(ProgramControlTest, ForChecksItsArgumentsAndTheHeadersAnswerAsRunningNeeds) {
  struct Case {
    const char* line;
    int16_t result;
  };
  // RET and a section header give the same 9999, so a task that runs on into the next section gets
  // the answer it would get at a RET. END has its own value, 6666. Further arguments after the
  // step of a FOR do no harm.
  const Case cases[] = {
      {"-FOR/L1,1,10", 0},
      {"-FOR/G1,1,10,2,ignored", 0},
      {"-FOR/5,1", -102},
      {"-FOR/L1,(1/", -103},
      {"-NEX", 0},
      {"-END", 6666},
      {"-RET", 9999},
      {"-", 0},
      {"PartProgram[X]", 9999},
      {"-TKM/1", -105},  // an operation without its target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line), c.result);
  }
}

TEST_F(ProgramControlTest, TheLinesBetweenForAndNexRunOnce) {
  ResetStopwatches();
  Write("LOOP.PP", "-FOR/L1,1,10\r\n-SWA/1\r\n-TIM/100\r\n-NEX\r\n-END\r\n");
  ASSERT_EQ(Start("LOOP.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  // TIM counts in units of 10 ms, so TIM/100 is over after 1000 ms. Time is moved on once: a
  // second round would leave the task waiting at TIM again and RunToEnd could not finish.
  env.Tick(1000);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(FirstOf(TimedWaitList), nullptr) << "no second round";
  EXPECT_EQ(env.Log(), "");
}

}  // namespace

namespace {

// ---- CAL and RET ----

constexpr const char* kCaller =
    "-SWA/1\r\n"              // 1
    "-CAL/SUB : L5 : L9\r\n"  // 2
    "-TIM/100\r\n"            // 3
    "-END\r\n"                // 4
    "PartProgram[SUB]\r\n"    // 5
    "-TIM/100\r\n"            // 6
    "-RWA/L1,1\r\n"           // 7
    "-RET\r\n";               // 8

TEST_F(ProgramControlTest, ARangeCallShowsTheCallersLocalsAsItsOwnAndReturnsThemAtRet) {
  ResetStopwatches();
  Write("CALLER.PP", kCaller);
  ASSERT_EQ(Start("CALLER.PP"), 0);
  CommandRecord* task = FirstOf(ProcessStepList);
  // Set before the first pass, while the task still stands in front of its first instruction. Each
  // local holds its own number, so a value that ends up in the wrong place shows where it came
  // from.
  for (int n = 5; n <= 9; ++n) task->programContext->locals[n - 1] = n;
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  const ExecutionContext* callee = task->programContext;
  ASSERT_EQ(callee->nestingLevel, 1);
  ASSERT_EQ(callee->localCount, 32);
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    // The range L5 to L9 becomes L1 to L5 of the callee, so its L1 holds 5 and its L5 holds 9.
    // callerLocalIndex counts from 1 while the array counts from 0, hence the k - 1 beside k + 4.
    EXPECT_EQ(callee->locals[k - 1], k + 4);
    EXPECT_EQ(callee->callerLocalIndex[k - 1], k + 4);
    EXPECT_EQ(callee->localKind[k - 1], 'L');
  }
  env.Tick(1000);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));  // RWA, RET, the caller's TIM
  // Fetched anew, because RET has put the caller's context back on the task and the callee pointer
  // above must not be used any more.
  const ExecutionContext* caller = task->programContext;
  ASSERT_EQ(caller->nestingLevel, 0);
  // RWA stored the stopwatch, 1.0 s after the tick of 1000 ms, in the callee's L1. RET copied it
  // to the caller's L5; L6 went through the call unchanged.
  EXPECT_DOUBLE_EQ(caller->locals[4], 1.0) << "the callee's L1 is the caller's L5";
  EXPECT_DOUBLE_EQ(caller->locals[5], 6.0);
  env.Tick(1000);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(env.Log(), "");
}

// A subprogram that calls itself without end: the call below the deepest level allowed ends the
// task with 154 at the CAL's line, every level unwound; each level counted once in G1.
TEST_F(ProgramControlTest, ACallWithoutEndEndsTheTaskAtTheDeepestLevelAllowed) {
  constexpr int kLevels = 5;
  Limits().gpCallNesting = kLevels;
  GlobalVariables[1] = 0.0;
  Write("ENDLESS.PP", "-CAL/SUB\r\n-END\r\nPartProgram[SUB]\r\n-ADD/G1,1\r\n-CAL/SUB\r\n-RET\r\n");
  ASSERT_EQ(Start("ENDLESS.PP"), 0);
  // The result is kept and checked after the limit is reset. An ASSERT that failed before the
  // reset would return with the limit still at 5 and upset later tests.
  const bool ended = RunToEnd();
  ResetProgramLimits();
  ASSERT_TRUE(ended);
  // The main program's CAL enters level 1 and the fifth ADD runs at level 5. The CAL on that level
  // is the one refused, so G1 stops at 5.
  EXPECT_EQ(GlobalVariables[1], kLevels);
  const std::string log = env.Log();
  // One message for the whole task, although five levels are unwound.
  EXPECT_EQ(Count(log, "Errore nell'esecuzione dell'istruzione"), 1u) << log;
  EXPECT_NE(log.find("ENDLESS.PP"), std::string::npos) << log;
  EXPECT_NE(log.find("-CAL/SUB"), std::string::npos) << log;
}

// An assignment whose value reads global variables, in the main program and in a subprogram
// (each evaluated anew at its turn), as the server evaluates them: nothing is logged.
TEST_F(ProgramControlTest, AssignmentsReadGlobalVariablesAtEveryLevel) {
  GlobalVariables[1] = 3.0;
  GlobalVariables[2] = 0.0;
  Write("LETSUB.PP",
        "-LET/G1,G1+1\r\n-CAL/SUB\r\n-END\r\nPartProgram[SUB]\r\n-LET/G1,G1+1,G2,G1*2\r\n"
        "-ADD/G2,G1-1\r\n-RET\r\n");
  ASSERT_EQ(Start("LETSUB.PP"), 0);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(env.Log(), "");
  // G1 goes 3, 4 in the main program and 5 in SUB. The pairs of a LET are worked out from left to
  // right, so G1*2 already sees the new 5 and gives 10; adding G1-1 = 4 makes 14. With the old G1
  // it would be 8 + 4 = 12.
  EXPECT_EQ(GlobalVariables[1], 5.0);
  EXPECT_EQ(GlobalVariables[2], 14.0);
}

TEST_F(ProgramControlTest, AListCallPassesValuesByValueAndVariablesByReference) {
  CommandRecord* task = NewTask("-CAL/SUB : 7, L1, G4, 2+3", "JUMPS.PP");
  ExecutionContext* caller = task->programContext;
  caller->locals[0] = 2.5;
  GlobalVariables[4] = 4.5;
  ASSERT_EQ(Exec(task, ExecProgramControlInstruction), 0);
  const ExecutionContext* callee = task->programContext;
  ASSERT_NE(callee, caller);
  EXPECT_EQ(callee->caller, caller);
  EXPECT_EQ(callee->programCounter, 4) << "at the header: the next fetch runs its first line";
  const double values[] = {7.0, 2.5, 4.5, 5.0};
  // Index 0 and kind 0 mark a plain value or expression, such as 7 or 2+3, which has no variable
  // to go back to. L1 and G4 keep their number and their letter.
  const int16_t indexes[] = {0, 1, 4, 0};
  const char kinds[] = {0, 'L', 'G', 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(callee->locals[i], values[i]);
    EXPECT_EQ(callee->callerLocalIndex[i], indexes[i]);
    EXPECT_EQ(callee->localKind[i], kinds[i]);
  }
}

TEST_F(ProgramControlTest, ACallOfAnotherProgramRejoinsItsDriveLetter) {
  Write("OTHER.PP", "-NEX\r\nPartProgram[SUB]\r\n-RET\r\n");
  // The colon also separates the parts of a CAL, so the one in C: splits the path and has to be
  // joined up again before the program is looked for. The name is given without .PP, which the
  // program's stored name carries.
  CommandRecord* task = NewTask("-CAL/SUB, C:\\GP\\OTHER : 1,2", "JUMPS.PP");
  ASSERT_EQ(Exec(task, ExecProgramControlInstruction), 0);
  const ExecutionContext* callee = task->programContext;
  EXPECT_STREQ(callee->program->name, "C:\\GP\\OTHER.PP");
  EXPECT_EQ(callee->programCounter, 2);
  EXPECT_EQ(callee->locals[0], 1.0);
  EXPECT_EQ(callee->locals[1], 2.0);
}

TEST_F(ProgramControlTest, ABadCallChangesNothingAndLeavesNoContext) {
  // Forty values are more than the 32 locals of a context.
  std::string forty = "-CAL/SUB : 1";
  for (int i = 2; i <= 40; ++i) forty += ",1";
  struct Case {
    std::string line;
    int16_t result;
  };
  const Case cases[] = {
      {"-CAL/SUB : L9 : L5", -103},
      {"-CAL/SUB : L30 : L40", -103},  // L40 is beyond the 32 locals
      {"-CAL/SUB : L1 : L2 : L3", -103},
      {"-CAL/SUB : (1/", -103},
      {"-CAL/NONE", -116},
      {"-CAL/SUB, MISSING", -106},
      {"-CAL/SUB, G5", -8888},  // a variable program name without its ':'
      {forty, -105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandRecord* task = NewTask(c.line.c_str(), "JUMPS.PP");
    const ExecutionContext* before = task->programContext;
    EXPECT_EQ(Exec(task, ExecProgramControlInstruction), c.result);
    // The same context as before shows that a call that fails, even after its section or program
    // was looked up, leaves no callee on the task.
    EXPECT_EQ(task->programContext, before);
    EXPECT_EQ(before->nestingLevel, 0);
  }
  EXPECT_NE(env.Log().find("Part Pogram non trovato:NONE"), std::string::npos) << env.Log();
}

TEST_F(ProgramControlTest, ACallWithoutContextNeedsAProgramAndEntersAtItsStart) {
  // Without a context there is no current program to search, so a section alone gives -110. Naming
  // a section together with a program is refused as well, with -107; only a program entered at its
  // start is accepted.
  CommandRecord* task = NewTask("-CAL/SUB", nullptr);
  EXPECT_EQ(Exec(task, ExecProgramControlInstruction), -110);
  task = NewTask("-CAL/SUB, JUMPS", nullptr);
  EXPECT_EQ(Exec(task, ExecProgramControlInstruction), -107);
  EXPECT_EQ(task->programContext, nullptr);
  task = NewTask("-CAL/, JUMPS", nullptr);
  ASSERT_EQ(Exec(task, ExecProgramControlInstruction), 0);
  ASSERT_NE(task->programContext, nullptr);
  // Level 1, although there is no calling context below it.
  EXPECT_EQ(task->programContext->nestingLevel, 1);
  EXPECT_EQ(task->programContext->programCounter, 0);
  EXPECT_EQ(task->instruction, nullptr) << "the single instruction is freed";
}

// ---- TSK ----

TEST_F(ProgramControlTest, AStartedTaskGetsItsParametersAndHandsItsLocalsBackAtItsEnd) {
  ResetStopwatches();
  // The starter sets stopwatch 1 going and the child reads the same one, so stopwatches are shared
  // between tasks. The starter waits 1000 ms at its TIM, long enough for the child to finish
  // first.
  Write("STARTER.PP", "-SWA/1\r\n-TSK/WORKER, CHILD : 4, L2, 6\r\n-TIM/100\r\n-END\r\n");
  Write("CHILD.PP",
        "-XYZ/never\r\nPartProgram[WORKER]\r\n-NEX\r\n-TIM/50\r\n-RWA/L2,1\r\n-END\r\n");
  ASSERT_EQ(Start("STARTER.PP"), 0);
  CommandRecord* starter = FirstOf(ProcessStepList);
  ASSERT_TRUE(PassUntil([] { return ProcessStepList->list.count == 2; }));
  CommandRecord* child = nullptr;
  // Position 2 of a list of two: positions count from 1, and the new task stands behind its
  // starter. The list is read under the lock.
  env.Locked([&] { child = CommandPool.ListGetAt(ProcessStepList, 2); });
  const ExecutionContext& context = *child->programContext;
  EXPECT_EQ(child->ownerKind, kOwnerGpTask);
  EXPECT_GE(child->handle, 151);
  EXPECT_STREQ(context.taskName, "WORKER");
  EXPECT_EQ(context.starter, starter->programContext);
  // Position 2 is the header of WORKER, so the first line of CHILD.PP is passed over.
  EXPECT_EQ(context.startPosition, 2);
  // 4 and 6 are given in the TSK; the 2 is the starter's L2, which nothing in this test sets.
  const double values[] = {4.0, 2.0, 6.0};
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(context.locals[i], values[i]);
  EXPECT_EQ(context.localKind[1], 'L');
  // Both tasks must be waiting before time moves, so that both waits start from the same tick: the
  // child's ends after 500 ms, the starter's after 1000 ms.
  ASSERT_TRUE(PassUntil([] { return TimedWaitList->list.count == 2; }));
  env.Tick(500);
  ASSERT_TRUE(PassUntil([] { return ProcessStepList->list.count == 0; }));  // the child ends
  EXPECT_DOUBLE_EQ(starter->programContext->locals[1], 0.5) << "the child's L2 came back";
  env.Tick(500);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(env.Log(), "");
}

TEST_F(ProgramControlTest, TaskModesDecideWhetherARunningProgramStartsAgain) {
  CommandRecord* running = NewTask("-TSK/, JUMPS", "JUMPS.PP");
  const auto steppers = [] { return ProcessStepList->list.count; };
  ASSERT_EQ(Exec(running, ExecProgramControlInstruction), 0);
  ASSERT_EQ(Exec(running, ExecProgramControlInstruction), 0);
  // The task that runs the instruction is itself on this list, so two starts make three.
  EXPECT_EQ(steppers(), 3) << "mode 0 starts every time";
  struct Case {
    const char* line;
    int16_t result;
    int started;
  };
  // These cases build on the tasks of JUMPS.PP left from above. With the program running, mode 1
  // starts nothing and reports no error, while mode 2 gives -111. Mode 2 with SUB does start,
  // because no task of the program was started at that section.
  const Case cases[] = {
      {"-TSK/, JUMPS : : 1", 0, 0},    {"-TSK/, JUMPS : : 2", -111, 0},
      {"-TSK/SUB, JUMPS : : 2", 0, 1},  // not running at that section
      {"-TSK/NONE, JUMPS", -116, 0},   {"-TSK/, MISSING", -106, 0},
      {"-TSK/, JUMPS : (1/", -103, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int before = steppers();
    CommandRecord* task = NewTask(c.line, "JUMPS.PP");
    EXPECT_EQ(Exec(task, ExecProgramControlInstruction), c.result);
    // before is taken ahead of NewTask, which puts its own task on the list; that is the + 1.
    EXPECT_EQ(steppers(), before + 1 + c.started);
  }
}

TEST_F(ProgramControlTest, ModeFourCompilesAfreshAndStartsInStepMode) {
  Write("OTHER.PP", "-NEX\r\n");
  CommandRecord* task = NewTask("-TSK/, OTHER : 1,2,3 : 4", "JUMPS.PP");
  ExecutionContext* held = nullptr;
  // This context keeps the first compiled copy in use, so the fresh compilation must stand beside
  // it and the count goes from 1 to 2. It is freed once the count has been checked.
  env.Locked([&] { held = OpenGpProgram("C:\\GP\\OTHER.PP", "OTHER.PP"); });
  ASSERT_EQ(StoredProgramCount("C:\\GP\\OTHER.PP"), 1);
  ASSERT_EQ(Exec(task, ExecProgramControlInstruction), 0);
  EXPECT_EQ(StoredProgramCount("C:\\GP\\OTHER.PP"), 2);
  env.Locked([&] { FreeExecutionContext(held); });
  CommandRecord* started = nullptr;
  // Position 1 is the task that ran the TSK, position 2 the one it started.
  env.Locked([&] { started = CommandPool.ListGetAt(ProcessStepList, 2); });
  EXPECT_EQ(started->stepMode, 1);
  EXPECT_DOUBLE_EQ(started->programContext->locals[2], 3.0);
}

TEST_F(ProgramControlTest, MoreParametersThanLocalsStartNothing) {
  std::string forty = "-TSK/, JUMPS : 1";
  for (int i = 2; i <= 40; ++i) forty += ",1";
  CommandRecord* task = NewTask(forty.c_str(), "JUMPS.PP");
  EXPECT_EQ(Exec(task, ExecProgramControlInstruction), -105);
  // The one task left on the list is the one that ran the instruction; the 40 values, too many for
  // 32 locals, started no other.
  EXPECT_EQ(ProcessStepList->list.count, 1);
}

}  // namespace
