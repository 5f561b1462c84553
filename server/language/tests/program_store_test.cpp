/*
 * Checks how compiled GP programs are stored, shared and given back. Opening a path yields an
 * execution context that points at a stored program, while the program counter and the locals
 * belong to the context. The tests write a source through the fixture, open or compile it, then
 * fetch, jump or grow locals, and compare the store's entry count or the pools' block counts
 * afterwards. A stored program outlives its contexts until an unload is asked for, and an unload
 * takes effect only once no context holds the program.
 */
#include "server/language/program_store.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/lock.h"
#include "server/language/labels.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

class ProgramStoreTest : public LanguageTest {
 protected:
  // Being a member, the guard is taken after the base fixture is built and released before the
  // base is torn down, so every test body runs under ExecutiveLock.
  win32::Guard executive{ExecutiveLock()};
};

TEST_F(ProgramStoreTest, OnePathOpenedTwiceCompilesOnceWithTwoCountersAndTwoSetsOfLocals) {
  // Set before the first open, because a context takes its number of locals from this setting when
  // it is made.
  Settings().NumeroLocali = 40;
  const std::string path = WriteProgram("TWICE.PP", "-MOV/X,1\r\n-MOV/X,2\r\n");
  ExecutionContext* first = OpenGpProgram(path.c_str(), "TWICE.PP");
  ExecutionContext* second = OpenGpProgram(path.c_str(), "TWICE.PP");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->program, second->program);
  EXPECT_EQ(StoredProgramCount(path.c_str()), 1);
  EXPECT_EQ(first->program->holderCount, 2);
  EXPECT_STREQ(first->program->displayName, "TWICE.PP");
  EXPECT_EQ(first->localCount, 40);
  EXPECT_NE(first->locals, second->locals);
  // A write through one context must not show in the other, which would happen if the two shared
  // one array.
  first->locals[0] = 7.0;
  EXPECT_EQ(second->locals[0], 0.0);
  EXPECT_NE(FetchGpInstruction(first, nullptr), nullptr);
  EXPECT_EQ(first->programCounter, 1);
  EXPECT_EQ(second->programCounter, 0);
  FreeExecutionContext(first);
  FreeExecutionContext(second);
  EXPECT_EQ(StoredProgramCount(path.c_str()), 1) << "kept for the next start";
}

TEST_F(ProgramStoreTest, CompileGpProgramAddsAnEntryAndAnUnloadByNameFreesBothOnceUnheld) {
  const std::string path = WriteProgram("SHARED.PP", "-MOV/X,1\r\n");
  ExecutionContext* opened = OpenGpProgram(path.c_str(), "SHARED.PP");
  // Unlike an open, a compile does not reuse the stored entry, so the same path now stands in the
  // store twice.
  ExecutionContext* compiled = CompileGpProgram(path.c_str(), "SHARED.PP");
  ASSERT_NE(opened, nullptr);
  ASSERT_NE(compiled, nullptr);
  EXPECT_NE(opened->program, compiled->program);
  EXPECT_EQ(StoredProgramCount(path.c_str()), 2);

  // The name is given in lower case and in a writable buffer, since the unload upper-cases it in
  // place before it matches the stored path.
  std::string name = "c:\\gp\\shared.pp";
  UnloadGpProgramByName(name.data());
  EXPECT_EQ(name, path);  // upper-cased in place
  EXPECT_EQ(StoredProgramCount(path.c_str()), 2) << "held by their contexts";
  ExecutionContext* third = OpenGpProgram(path.c_str(), "SHARED.PP");
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third->program, opened->program) << "a program on its way out is not reused";
  // Both old entries were only waiting for their holders. Freeing the two contexts removes them
  // and leaves the one that the third open compiled.
  FreeExecutionContext(opened);
  FreeExecutionContext(compiled);
  EXPECT_EQ(StoredProgramCount(path.c_str()), 1);
  FreeExecutionContext(third);
  // Nobody holds the last entry now, so this unload removes it at once.
  UnloadGpProgramByName(name.data());
  EXPECT_EQ(StoredProgramCount(path.c_str()), 0);
}

TEST_F(ProgramStoreTest, FetchStepsThroughTheProgramAndStandsOnePastItsEnd) {
  const std::string path =
      WriteProgram("FETCH.PP", "; note\r\n-MOV/X,1\r\nTARGET -MOV/X,2\r\n-MOV/X,3\r\n");
  ExecutionContext* context = OpenGpProgram(path.c_str(), "FETCH.PP");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->lineAtCreation, -1);
  EXPECT_EQ(GetCurrentLineNumber(context), -1);
  // A value other than 0, so that the check below proves the fetch writes the error on success
  // too.
  int16_t error = 5;
  GpInstruction* first = FetchGpInstruction(context, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_STREQ(first->argumentText, "X,1");
  EXPECT_EQ(context->programCounter, 1);
  EXPECT_EQ(GetCurrentLineNumber(context), 2);
  EXPECT_EQ(context->program->currentSourceLine, 2);
  // 16 is the eight characters of the note line with its CR and LF, plus the eight of -MOV/X,1.
  EXPECT_EQ(context->program->characterPosition, 16);

  ASSERT_EQ(JumpToLabel(context, "TARGET"), 1);
  GpInstruction* target = FetchGpInstruction(context, &error);
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target->label, "TARGET");
  EXPECT_EQ(context->lastFetchedLine, 3);
  EXPECT_NE(FetchGpInstruction(context, &error), nullptr);
  EXPECT_EQ(FetchGpInstruction(context, &error), nullptr);
  // The counter numbers the instruction last fetched, from one. The third fetch left it at 3, and
  // the one that finds nothing still moves it, to 4.
  EXPECT_EQ(context->programCounter, 4);
  EXPECT_EQ(context->highestLine, 4);
  FreeExecutionContext(context);
}

TEST_F(ProgramStoreTest, AFileThatCannotBeOpenedOrHasNoInstructionLeavesNothingStored) {
  EXPECT_EQ(OpenGpProgram("C:\\GP\\NONE.PP", "NONE.PP"), nullptr);
  // The comment opened on the second line is not closed, so it swallows the -MOV and the file
  // yields no instruction.
  const std::string empty = WriteProgram("EMPTY.PP", "; nothing\r\n/* all\r\n-MOV/X,1\r\n");
  EXPECT_EQ(OpenGpProgram(empty.c_str(), "EMPTY.PP"), nullptr);
  EXPECT_EQ(StoredProgramCount(empty.c_str()), 0);
  EXPECT_EQ(GpProgramStore->list.count, 0);
}

// A task's programs let go one by one (a kill) leave the contexts without a program: the
// chain still goes whole, callers included.
TEST_F(ProgramStoreTest, AChainWhoseProgramsWereLetGoIsFreedWhole) {
  const std::string path = WriteProgram("CHAIN.PP", "-MOV/X,1\r\n");
  ExecutionContext* caller = OpenGpProgram(path.c_str(), "CHAIN.PP");
  ExecutionContext* callee = OpenGpProgram(path.c_str(), "CHAIN.PP");
  ASSERT_NE(callee, nullptr);
  callee->caller = caller;
  callee->next = caller;
  const int64_t blocks = pools.BlocksSinceStart();
  for (ExecutionContext* c = callee; c != nullptr; c = c->next) {
    UnloadGpProgram(c->program);
    // Cleared after the unload, so that freeing the context does not let go of the same program a
    // second time.
    c->program = nullptr;
  }
  EXPECT_EQ(StoredProgramCount(path.c_str()), 0) << "the last holder freed it";
  // The count falls as blocks are given back, so the earlier value minus the present one is what
  // the program itself released.
  const int64_t programBlocks = blocks - pools.BlocksSinceStart();
  FreeExecutionContext(callee);
  // Only the callee was passed in; two contexts with three arrays make the 6, so the caller went
  // with it.
  EXPECT_EQ(blocks - pools.BlocksSinceStart() - programBlocks, 6) << "three arrays of each context";
}

TEST_F(ProgramStoreTest, GrowLocalsKeepsTheValuesAndTheirReferenceMarks) {
  const std::string path = WriteProgram("GROW.PP", "-MOV/X,1\r\n");
  ExecutionContext* context = OpenGpProgram(path.c_str(), "GROW.PP");
  ASSERT_NE(context, nullptr);
  const int16_t before = context->localCount;
  // The last old slot is the one a copy that is one element short would lose.
  context->locals[before - 1] = 3.5;
  context->localKind[before - 1] = 'L';
  context->callerLocalIndex[before - 1] = 4;
  // Asking for the size it already has is refused and changes nothing.
  EXPECT_FALSE(GrowLocals(context, before));
  ASSERT_TRUE(GrowLocals(context, static_cast<int16_t>(before + 10)));
  EXPECT_EQ(context->localCount, before + 10);
  EXPECT_EQ(context->locals[before - 1], 3.5);
  EXPECT_EQ(context->localKind[before - 1], 'L');
  EXPECT_EQ(context->callerLocalIndex[before - 1], 4);
  // The last new slot: with before + 10 locals the highest index is before + 9, and the added part
  // starts at zero.
  EXPECT_EQ(context->locals[before + 9], 0.0);
  FreeExecutionContext(context);
}

// The instructions of a file share blocks: every line still reads its own record, and the
// unload gives back every block whichever line held it (ASan reports a double or a missed
// release).
TEST_F(ProgramStoreTest, ALongProgramKeepsEachLineItsRecordAndItsUnloadFreesEveryBlock) {
  std::string text;
  for (int i = 1; i <= 500; ++i) {
    text += i % 7 == 0 ? "; note\r\n" : "-MOV/X," + std::to_string(i) + "\r\n";
  }
  text += "; the last line yields nothing\r\n";
  const std::string path = WriteProgram("LONG.PP", text);
  // The first round leaves the line nodes, list and record on the pools' free lists; the
  // second must give back everything it takes.
  int64_t blocksBefore = 0;
  for (int round = 0; round < 2; ++round) {
    // Taken again in each round, so the comparison after the loop covers the second round alone.
    blocksBefore = LiveBlockCount();
    ExecutionContext* context = OpenGpProgram(path.c_str(), "LONG.PP");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->program->instructionCount, 500 - 500 / 7);
    int32_t fetched = 0;
    while (GpInstruction* instruction = FetchGpInstruction(context, nullptr)) {
      ++fetched;
      // The fetch sets this line, so it must be read after it. The number in the text then tells
      // whether the record belongs to that line.
      const int source = context->program->currentSourceLine;
      ASSERT_EQ(std::string(instruction->sourceText), "-MOV/X," + std::to_string(source))
          << "instruction " << fetched;
      ASSERT_STREQ(instruction->argumentText, ("X," + std::to_string(source)).c_str());
    }
    EXPECT_EQ(fetched, context->program->instructionCount);
    FreeExecutionContext(context);
    UnloadAllGpPrograms();
  }
  EXPECT_EQ(LiveBlockCount(), blocksBefore);
}

}  // namespace
