/*
 * Checks how jumps and section lookups find their target line in a program, and how locals travel
 * back when a subprogram or a started task ends. Lookups scan the program text and keep what they
 * pass in two lists on the execution context, one for labels and one for sections, so later
 * lookups can be answered without scanning again. Returns copy by-reference locals into the
 * calling or starting context through a one-based index. The tests hold the executive lock
 * throughout and free the contexts they open.
 */
#include "server/language/labels.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/lock.h"
#include "server/executive/command_lifecycle.h"
#include "server/language/program_store.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

int Nodes(const LabelCacheNode* node) {
  int n = 0;
  for (; node != nullptr; node = node->next) ++n;
  return n;
}

// Two sections after a main part; LOOP stands in the main part, INNER in SUB.
constexpr const char* kProgram =
    "-MOV/X,1\r\n"          // 1
    "LOOP -MOV/X,2\r\n"     // 2
    "-MOV/X,3\r\n"          // 3
    "PartProgram[SUB]\r\n"  // 4
    "INNER -MOV/X,4\r\n"    // 5
    "PartProgram[TWO]\r\n"  // 6
    "-MOV/X,5\r\n";         // 7

class LabelsTest : public LanguageTest {
 protected:
  // Writes the program file anew and opens a fresh context on it. Contexts opened on the same file
  // share one program, which counts its holders, so each context needs its own
  // FreeExecutionContext or a return that frees it.
  ExecutionContext* Open(const char* bytes = kProgram, const char* name = "LABELS.PP") {
    const std::string path = WriteProgram(name, bytes);
    return OpenGpProgram(path.c_str(), name);
  }
  // As a member it is held for the whole test body, so the tests call the executive's functions
  // directly.
  win32::Guard executive{ExecutiveLock()};
};

// JumpToLabel gives 1 for a label found, 0 for one not found and 2 for a duplicate met on the way.
// The program counter it sets is the one-based line, 2 for LOOP.
TEST_F(LabelsTest, AForwardJumpScansOnceAndTheNextJumpUsesTheCache) {
  ExecutionContext* context = Open();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(JumpToLabel(context, "LOOP"), 1);
  EXPECT_EQ(context->programCounter, 2);
  EXPECT_EQ(context->step, 0);
  EXPECT_EQ(context->labelScan, kScanComplete);
  EXPECT_EQ(Nodes(context->firstLabel), 1);
  EXPECT_EQ(Nodes(context->firstSection), 1) << "the header that ended the scan";
  context->programCounter = 3;
  ASSERT_EQ(JumpToLabel(context, "LOOP"), 1);
  EXPECT_EQ(context->programCounter, 2);
  EXPECT_EQ(Nodes(context->firstLabel), 1);
  // A label of the next section is not found: the scan stopped at its header.
  EXPECT_EQ(JumpToLabel(context, "INNER"), 0);
  FreeExecutionContext(context);
}

TEST_F(LabelsTest, ADuplicateLabelIsReportedAtItsSecondOccurrenceWithTheRunningLine) {
  ExecutionContext* context =
      Open("-MOV/X,1\r\nA -MOV/X,2\r\n-MOV/X,3\r\nA -MOV/X,4\r\n", "DUP.PP");
  ASSERT_NE(context, nullptr);
  ASSERT_NE(FetchGpInstruction(context, nullptr), nullptr);
  EXPECT_EQ(JumpToLabel(context, "B"), 2);
  const std::string log = Log();
  EXPECT_NE(log.find("Label duplicata:A\rPart Pogram:DUP.PP\rLinea: 1\rCodice: -MOV/X,1"),
            std::string::npos)
      << log;
  // Registration at run time finds it the same way.
  EXPECT_EQ(RegisterLabel(context, "NEW", 9), 1);
  EXPECT_EQ(RegisterLabel(context, "NEW", 10), 0);
  EXPECT_EQ(RegisterLabel(context, "OTHER", 9), 1) << "at or below the scan: nothing to do";
  EXPECT_EQ(context->lastLabel->index, 9);
  FreeExecutionContext(context);
}

TEST_F(LabelsTest, ASectionLookupAtPcZeroRegistersEveryHeaderOnceAndReportsAMissingOne) {
  ExecutionContext* context = Open();
  ASSERT_NE(context, nullptr);
  // The scan for TWO passes the header of SUB and registers it as well, so the later lookup of SUB
  // finds it with the section count still at 2.
  const LabelCacheNode* two = FindSubprogram(context, context, "TWO");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->index, 6);
  EXPECT_EQ(Nodes(context->firstSection), 2);
  EXPECT_EQ(context->sectionScan, kScanComplete);
  EXPECT_EQ(FindSubprogram(context, context, "SUB")->index, 4);
  EXPECT_EQ(Nodes(context->firstSection), 2);
  EXPECT_EQ(FindSubprogram(context, context, "NONE"), nullptr);
  EXPECT_NE(Log().find("Part Pogram non trovato:NONE"), std::string::npos) << Log();
  FreeExecutionContext(context);

  // A duplicate header is reported when the scan meets it.
  context = Open("PartProgram[S]\r\n-MOV/X,1\r\nPartProgram[S]\r\n", "TWICE.PP");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(FindSubprogram(context, context, "S"), nullptr);
  EXPECT_NE(Log().find("Part Program duplicato:S"), std::string::npos) << Log();
  FreeExecutionContext(context);
}

// One pass registers both kinds of entry. Only LOOP is counted, because INNER stands after the
// first header, and the label scan is then complete, so the jump below needs no scan of its own.
TEST_F(LabelsTest, ASectionLookupAfterLabelsRegistersTheLabelsBeforeTheFirstHeader) {
  ExecutionContext* context = Open();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(FindSubprogramAfterLabels(context, "SUB"), nullptr);
  EXPECT_EQ(Nodes(context->firstLabel), 1);
  EXPECT_EQ(context->labelScan, kScanComplete);
  ASSERT_EQ(JumpToLabel(context, "LOOP"), 1);
  EXPECT_EQ(context->programCounter, 2);
  FreeExecutionContext(context);
}

// A callee of the same program as its caller, by-reference locals set as a call sets them.
struct Call {
  CommandRecord* command;
  ExecutionContext* caller;
  ExecutionContext* callee;
};

class ReturnsTest : public LabelsTest {
 protected:
  // The callee is tied to its caller through both caller and next and is made the command's
  // current context, so that a return can put the caller back in its place.
  Call MakeCall() {
    Call call{};
    call.caller = Open();
    call.callee = Open();
    call.callee->caller = call.caller;
    call.callee->next = call.caller;
    call.callee->nestingLevel = 1;
    call.command = CommandPool.NewCommand(ProcessStepList);
    call.command->programContext = call.callee;
    return call;
  }
  // The context is freed and unlinked before the record goes back to the pool. The pointer may
  // already be null, as it is after the last return.
  void End(CommandRecord* command) {
    FreeExecutionContext(command->programContext);
    command->programContext = nullptr;
    RecycleCommand(CommandPool, ProcessStepList, command);
  }
};

// An 'L' kind marks a local passed by reference, and its index counts from 1: index 5 writes the
// 42.0 into the caller's locals[4].
TEST_F(ReturnsTest, AReturnWritesTheCallersByReferenceLocalsWithinItsCount) {
  Call call = MakeCall();
  call.callee->localKind[1] = 'L';
  call.callee->callerLocalIndex[1] = 5;
  call.callee->locals[1] = 42.0;
  call.callee->localKind[2] = 'L';
  // One past the caller's last local. The 9.0 must be dropped, not written beyond the count.
  call.callee->callerLocalIndex[2] = static_cast<int16_t>(call.caller->localCount + 1);
  call.callee->locals[2] = 9.0;
  call.callee->locals[3] = 8.0;  // by value: stays
  ReturnFromGpSubprogram(call.command);
  ASSERT_EQ(call.command->programContext, call.caller);
  EXPECT_EQ(call.caller->locals[4], 42.0);
  // All other locals must still be 0, which shows that neither the 9.0 nor the by-value 8.0
  // reached the caller.
  for (int16_t i = 0; i < call.caller->localCount; ++i) {
    if (i != 4) {
      EXPECT_EQ(call.caller->locals[i], 0.0) << "L" << i + 1;
    }
  }
  EXPECT_EQ(call.caller->program->holderCount, 1) << "the callee let go of the program";
  // The last return leaves the command without a context.
  ReturnFromGpSubprogram(call.command);
  EXPECT_EQ(call.command->programContext, nullptr);
  End(call.command);
}

// Index 3 puts the 5.0 into the starter's locals[2] when the setting is 1, and nothing when it is
// 0. The starter link is cleared in both cases.
TEST_F(ReturnsTest, AnEndingTaskHandsItsLocalsToItsStarterUnlessReturnsAreOff) {
  for (int16_t setting : {1, 0}) {
    Settings().ReturnLocalFromEndTask = setting;
    ExecutionContext* starter = Open();
    CommandRecord* starterTask = CommandPool.NewCommand(ProcessStepList);
    starterTask->programContext = starter;
    ExecutionContext* started = Open();
    started->starter = starter;
    started->localKind[0] = 'L';
    started->callerLocalIndex[0] = 3;
    started->locals[0] = 5.0;
    CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
    task->programContext = started;
    ReturnParametersToStarter(task);
    EXPECT_EQ(starter->locals[2], setting != 0 ? 5.0 : 0.0) << "ReturnLocalFromEndTask " << setting;
    EXPECT_EQ(started->starter, nullptr);
    End(task);
    End(starterTask);
  }
}

// The started task's starter is a subprogram activation that returns before the task ends:
// the return frees it, and the task's end must not write into it.
TEST_F(ReturnsTest, ATaskStartedFromASubprogramThatReturnsFirstEndsCleanly) {
  Call call = MakeCall();
  ExecutionContext* started = Open();
  started->starter = call.callee;
  started->localKind[0] = 'L';
  started->callerLocalIndex[0] = 1;
  started->locals[0] = 1.0;
  CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
  task->programContext = started;
  // This frees the callee, which started still names as its starter, so the return has to clear
  // that link. The task's end then finds no starter and writes nothing, and the value is not
  // passed on to the caller either.
  ReturnFromGpSubprogram(call.command);
  EXPECT_EQ(started->starter, nullptr);
  ReturnParametersToStarter(task);
  EXPECT_EQ(call.caller->locals[0], 0.0);
  End(task);
  End(call.command);
}

}  // namespace
