/*
 * Exercises the record pools: typed records that move between a pool's working lists and its free
 * list, with the blocks and lists that hang on them. A new record comes from the front of the free
 * list or from a fresh block, and going back there releases what it held and zeroes it, because
 * taking a record does not clear it. Wrong lists, positions or records are refused without a
 * change. Block counts before and after a step show whether memory was reused, released or kept.
 * RecycleCommand is called here with the executive lock held.
 */
#include "server/records/record_pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/lock.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_executive_services.h"

namespace {

using server_testing::ExecutivePoolsEnvironment;

// Compares raw bytes, so padding must be zero too. The leading ListNode is skipped because it
// holds the links and the owner, which are set while a record is on a list.
bool AllZeroAfterLinks(const void* record, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = sizeof(ListNode); i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

class RecordPoolsTest : public ::testing::Test {
 protected:
  // Declared before pools_, so it is built first and destroyed last: the fake services are still
  // there while the pools are taken down.
  server_testing::FakeExecutiveServices services_;
  ExecutivePoolsEnvironment pools_;
};

TEST_F(RecordPoolsTest, StartupListsFollowTheFreeListInOrder) {
  EXPECT_EQ(CommandPool.ListCount(), 1 + kStartupCommandListCount);
  EXPECT_EQ(CommandPool.GetPoolList(1), CommandPool.FreeList());
  EXPECT_EQ(CommandPool.GetPoolList(2), TransmitList);
  EXPECT_EQ(CommandPool.GetPoolList(4), ProcessStepList);
  EXPECT_EQ(CommandPool.GetPoolList(17), MotionWaitList);
  EXPECT_EQ(CommandPool.GetPoolList(29), EventWaitList);
  EXPECT_EQ(CommandPool.GetPoolList(32), ProgramControlListB);
  EXPECT_EQ(CommandPool.GetPoolList(33), CncHeadProcessList);
  EXPECT_EQ(CommandPool.GetPoolList(34), DrillMacroWaitList);
  EXPECT_EQ(CommandPool.GetPoolList(35), LatheMacroWaitList);
  EXPECT_EQ(CommandPool.GetPoolList(36), nullptr);
  EXPECT_EQ(CommandPool.GetPoolList(0), nullptr);
  // A set drops duplicates, so a size of 35 proves that no two positions share a list, which the
  // spot checks above would not show.
  std::set<CommandList*> distinct;
  for (int32_t p = 1; p <= CommandPool.ListCount(); ++p)
    distinct.insert(CommandPool.GetPoolList(p));
  EXPECT_EQ(distinct.size(), 35u);
  EXPECT_EQ(ArgumentPool.ListCount(), 5);  // free list and four lists
  EXPECT_EQ(ArgumentPool.GetPoolList(2), ArgumentList);
  EXPECT_EQ(ArgumentPool.GetPoolList(3), ServiceRequestArgumentList);
}

TEST_F(RecordPoolsTest, ARecycledRecordReturnsAsTheSameMemoryZeroedAfterItsLinks) {
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  ASSERT_NE(argument, nullptr);
  EXPECT_EQ(argument->owner, ArgumentList);
  argument->startTick = 10;
  argument->code = 99;
  // Non-zero bytes throughout the data, so that anything left behind by the recycling is visible
  // when the record is handed out again.
  std::memset(argument->data, 0xAB, sizeof(argument->data));
  const int64_t blocks = LiveBlockCount();
  EXPECT_EQ(ArgumentPool.RecycleArgument(ArgumentList, argument), 0);
  EXPECT_EQ(argument->owner, ArgumentPool.FreeList());

  ArgumentRecord* again = ArgumentPool.NewArgument(ServiceRequestArgumentList);
  EXPECT_EQ(again, argument);
  EXPECT_EQ(again->owner, ServiceRequestArgumentList);
  EXPECT_TRUE(AllZeroAfterLinks(again, sizeof(ArgumentRecord)));
  EXPECT_EQ(LiveBlockCount(), blocks) << "reuse must not allocate";

  // The same for a command through RecycleCommand.
  win32::Guard executive(ExecutiveLock());
  CommandRecord* command = CommandPool.NewCommand(ProcessStepList);
  command->commandCode = 5;
  command->stepDelayMs = 2.5;
  command->groupMeetBits = 0xFFFFFFFFu;
  RecycleCommand(CommandPool, ProcessStepList, command);
  CommandRecord* reused = CommandPool.NewCommand(MotionWaitList);
  EXPECT_EQ(reused, command);
  EXPECT_TRUE(AllZeroAfterLinks(reused, sizeof(CommandRecord)));
  EXPECT_EQ(reused->owner, MotionWaitList);
}

// A take does not clear: each way back to the free list must leave the record zeroed, also
// after a release that writes into it.
TEST_F(RecordPoolsTest, EveryWayBackToTheFreeListHandsTheRecordOutZeroed) {
  using WayBack = void (*)(ListHeader*, SubRecord*);
  const std::pair<const char*, WayBack> ways[] = {
      {"RecycleSubRecord",
       [](ListHeader* list, SubRecord* r) { SubRecordPool.RecycleSubRecord(list, r); }},
      {"RecycleRecordWith",
       [](ListHeader* list, SubRecord* r) {
         // The release callback writes into the record on its way back. The 7 must be gone
         // afterwards, so the zeroing has to come after the callback.
         SubRecordPool.RecycleRecordWith(list, r, [](SubRecord& s) { s.value = 7; });
       }},
      {"RecycleFirstRecords",
       [](ListHeader* list, SubRecord*) { SubRecordPool.RecycleFirstRecords(list, 1); }},
      {"EmptyAndReturnList",
       [](ListHeader* list, SubRecord*) { SubRecordPool.EmptyAndReturnList(list); }},
  };
  for (const auto& [name, wayBack] : ways) {
    ListHeader* list = SubRecordPool.CreatePoolList();
    SubRecord* record = SubRecordPool.NewRecord(list);
    ASSERT_NE(record, nullptr) << name;
    EXPECT_TRUE(AllZeroAfterLinks(record, sizeof(SubRecord))) << name << ": a new block";
    // Fills everything behind the links. Overwriting the links as well would break the list that
    // the way back has to unlink the record from.
    std::memset(reinterpret_cast<unsigned char*>(record) + sizeof(ListNode), 0xCD,
                sizeof(SubRecord) - sizeof(ListNode));
    wayBack(list, record);
    ListHeader* other = SubRecordPool.CreatePoolList();
    SubRecord* again = SubRecordPool.NewRecord(other);
    EXPECT_EQ(again, record) << name;
    EXPECT_TRUE(AllZeroAfterLinks(again, sizeof(SubRecord))) << name;
    SubRecordPool.DeleteSubRecordList(other);
    // EmptyAndReturnList may already have given this list up, so the pool is asked first; deleting
    // it a second time would act on a header that is no longer the pool's.
    if (SubRecordPool.HoldsList(list)) SubRecordPool.DeleteSubRecordList(list);
  }
}

TEST_F(RecordPoolsTest, NewRecordsReuseTheFrontOfTheFreeListFirst) {
  ArgumentRecord* a = ArgumentPool.NewArgument(ArgumentList);
  ArgumentRecord* b = ArgumentPool.NewArgument(ArgumentList);
  // b is returned first and therefore handed out first: the free list works as a queue.
  ArgumentPool.RecycleArgument(ArgumentList, b);
  ArgumentPool.RecycleArgument(ArgumentList, a);
  EXPECT_EQ(ArgumentPool.NewArgument(ArgumentList), b);
  EXPECT_EQ(ArgumentPool.NewArgument(ArgumentList), a);
}

TEST_F(RecordPoolsTest, ScanWhoseFirstHandlerMovesItsRecordVisitsEveryRecord) {
  CommandRecord* records[3];
  for (int i = 0; i < 3; ++i) {
    records[i] = CommandPool.NewCommand(ProcessStepList);
    records[i]->commandCode = i + 1;
  }
  std::vector<int32_t> positions;
  std::vector<int32_t> codes;
  int32_t position = 1;
  while (CommandRecord* record = CommandPool.ListGetAt(ProcessStepList, position)) {
    positions.push_back(position);
    codes.push_back(record->commandCode);
    if (record->commandCode == 1) CommandPool.MoveCommand(ProcessStepList, MotionWaitList, record);
    // The position advances only if the record is still on the list. Record 1 moves away at
    // position 1 and record 2 slides into its place, so position 1 is read twice; advancing
    // regardless would have skipped record 2.
    if (record->owner == ProcessStepList) ++position;
  }
  EXPECT_EQ(positions, (std::vector<int32_t>{1, 1, 2}));
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 2, 3}));

  // ForEachRecord walks by the same rule; this time the handler recycles every record.
  codes.clear();
  win32::Guard executive(ExecutiveLock());
  ForEachRecord(CommandPool, ProcessStepList, [&](CommandRecord* record) {
    // The code is noted before the recycling, which zeroes it. Record 2 is recycled at position 1,
    // record 3 moves up and is visited there, and it stays as the one record left.
    codes.push_back(record->commandCode);
    if (record->commandCode == 2) RecycleCommand(CommandPool, ProcessStepList, record);
  });
  EXPECT_EQ(codes, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(ProcessStepList->list.count, 1);
}

TEST_F(RecordPoolsTest, LookupsOutsideTheListAnswerNull) {
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 1), nullptr) << "empty list";
  CommandRecord* first = CommandPool.NewCommand(ProcessStepList);
  CommandRecord* second = CommandPool.NewCommand(ProcessStepList);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 0), nullptr);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, -3), nullptr);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 3), nullptr);
  EXPECT_EQ(CommandPool.ListGetAt(nullptr, 1), nullptr);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 2), second);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 1), first);
  EXPECT_EQ(GpLinePool.GetLineAt(nullptr, 1), nullptr);
  EXPECT_EQ(CommandPool.NewCommand(nullptr), nullptr);
  // The compiler accepts a list of another pool here, so the pool itself has to refuse it at run
  // time.
  EXPECT_EQ(CommandPool.NewCommand(ArgumentList), nullptr) << "a list of another pool";
}

TEST_F(RecordPoolsTest, RecycleOrMoveOfARecordNotOnTheGivenListChangesNothing) {
  ArgumentRecord* onService = ArgumentPool.NewArgument(ServiceRequestArgumentList);
  ArgumentPool.NewArgument(ArgumentList);
  ArgumentPool.NewArgument(ArgumentList);
  onService->code = 7;
  // A refusal is not reported as an error: the answer is the count of the list given, 2, and the
  // record keeps its owner and contents.
  EXPECT_EQ(ArgumentPool.RecycleArgument(ArgumentList, onService), 2);
  EXPECT_EQ(onService->owner, ServiceRequestArgumentList);
  EXPECT_EQ(onService->code, 7);
  EXPECT_EQ(ServiceRequestArgumentList->list.count, 1);
  EXPECT_EQ(ArgumentPool.RecycleArgument(ArgumentList, nullptr), 2);

  // Recycling from an empty list does nothing.
  ArgumentRecord* elsewhere = ArgumentPool.NewArgument(ServiceRequestArgumentList);
  // Position 4 is a startup list that this test has put nothing on.
  ListHeader* empty = ArgumentPool.GetPoolList(4);
  EXPECT_EQ(ArgumentPool.RecycleArgument(empty, elsewhere), 0);
  EXPECT_EQ(elsewhere->owner, ServiceRequestArgumentList);

  CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
  CommandPool.NewCommand(MotionWaitList);
  // MotionWaitList holds one record and EventWaitList none, so the 1 can only be the source's
  // count.
  EXPECT_EQ(CommandPool.MoveCommand(MotionWaitList, EventWaitList, task), 1)
      << "the count of the list given as source";
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(CommandPool.MoveCommand(ProcessStepList, ArgumentList, task), 1)
      << "a target of another pool is refused";
  EXPECT_EQ(CommandPool.MoveCommand(ProcessStepList, nullptr, task), 1);
  EXPECT_EQ(task->owner, ProcessStepList);

  win32::Guard executive(ExecutiveLock());
  task->commandCode = 3;
  // The code is still 3 afterwards, so the refusal comes before anything in the record is released
  // or cleared.
  EXPECT_EQ(RecycleCommand(CommandPool, MotionWaitList, task), 1);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(task->commandCode, 3);
}

TEST_F(RecordPoolsTest, MoveKeepsTheRecordAndClearsTheSourceCursorOnly) {
  CommandRecord* a = CommandPool.NewCommand(ProcessStepList);
  CommandRecord* b = CommandPool.NewCommand(ProcessStepList);
  CommandPool.NewCommand(MotionWaitList);
  // Both lists get a cursor first, so that the checks below can tell the one that is cleared from
  // the one that is kept.
  CommandPool.ListGetAt(MotionWaitList, 1);
  CommandPool.ListGetAt(ProcessStepList, 2);
  b->commandCode = 42;
  // A successful move answers the target's count, 1 + 1 = 2, while a refused one answers the
  // source's.
  EXPECT_EQ(CommandPool.MoveCommand(ProcessStepList, MotionWaitList, b), 2);
  EXPECT_EQ(b->owner, MotionWaitList);
  EXPECT_EQ(b->commandCode, 42);
  EXPECT_EQ(ProcessStepList->list.cursorIndex, 0);
  EXPECT_EQ(MotionWaitList->list.cursorIndex, 1) << "appending keeps the target's cursor";
  EXPECT_EQ(CommandPool.ListGetAt(MotionWaitList, 2), b);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 1), a);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 2), nullptr);
}

TEST_F(RecordPoolsTest, NewRecordTakesTheFreeListFrontByTheFirstNodeRule) {
  CommandRecord* r[3];
  win32::Guard executive(ExecutiveLock());
  for (auto*& record : r) record = CommandPool.NewCommand(ProcessStepList);
  // Recycled in order, so the free list reads r[0], r[1], r[2] from its front.
  for (auto* record : r) RecycleCommand(CommandPool, ProcessStepList, record);
  ListHeader* freeList = CommandPool.FreeList();
  EXPECT_EQ(CommandPool.ListGetAt(freeList, 3), r[2]);
  EXPECT_EQ(CommandPool.NewCommand(ProcessStepList), r[0]);
  // The cursor was at index 3 on r[2]. Taking the front keeps the node and lowers the index to 2,
  // unlike a removal elsewhere in the list, which clears the cursor.
  EXPECT_EQ(freeList->list.cursorIndex, 2);
  EXPECT_EQ(freeList->list.cursorNode, r[2]);
}

TEST_F(RecordPoolsTest, DeletingThePoolsReleasesEveryRecordAlsoOnWorkingLists) {
  const int64_t beforeRecords = pools_.BlocksSinceStart();
  for (int i = 0; i < 10; ++i) {
    CommandRecord* command = CommandPool.NewCommand(i % 2 ? ProcessStepList : EventWaitList);
    // Each command gets an argument, a raw block and a list of its own with one record, so the
    // teardown has to release what hangs on commands as well as the commands themselves.
    command->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    command->ownedBlock3 = AllocateBlock(100);
    command->subRecordList = SubRecordPool.CreatePoolList();
    command->subRecordFlag = 1;
    SubRecordPool.NewRecord(command->subRecordList);
  }
  ListHeader* lineIndex = GpLinePool.CreatePoolList();
  GpLineRecord* line = GpLinePool.NewLine(lineIndex);
  line->instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
  ProgramRecord* program = GpProgramPool.NewProgram(GpProgramStore);
  // The program refers to the line index, the index holds the line and the line holds its
  // instruction block: a chain across two pools that must be released without a leak or a double
  // release.
  program->lineIndex = lineIndex;
  BreakPointPool.NewBreakPoint(BreakPointList);
  EXPECT_GT(pools_.BlocksSinceStart(), beforeRecords);
  pools_.Teardown();  // checks that every block went back
  EXPECT_EQ(FreeListHeaderCount(), 0);
}

TEST_F(RecordPoolsTest, DeletingAListReturnsItsHeaderAndItsRecords) {
  ListHeader* lineIndex = GpLinePool.CreatePoolList();
  // Counted after the list exists, so its header is included. Deleting the list moves that header
  // to the free headers instead of releasing its block, which is why the count ends up here again.
  const int64_t before = LiveBlockCount();
  for (int i = 0; i < 3; ++i) {
    GpLineRecord* line = GpLinePool.NewLine(lineIndex);
    line->instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
  }
  EXPECT_EQ(GpLinePool.DeleteFirstLine(lineIndex), 2);
  const int32_t lists = GpLinePool.ListCount();
  const int32_t freeHeaders = FreeListHeaderCount();
  GpLinePool.DeleteLineList(lineIndex);
  EXPECT_EQ(GpLinePool.ListCount(), lists - 1);
  EXPECT_EQ(FreeListHeaderCount(), freeHeaders + 1);
  EXPECT_EQ(LiveBlockCount(), before) << "lines and their instructions released";
  EXPECT_FALSE(GpLinePool.HoldsList(lineIndex));
}

TEST_F(RecordPoolsTest, RecycleLineReleasesItsInstructionAndRecycleProgramItsName) {
  ListHeader* lineIndex = GpLinePool.CreatePoolList();
  GpLineRecord* line = GpLinePool.NewLine(lineIndex);
  // Counted with the line but without its instruction. Recycling keeps the line's block for reuse
  // and releases the instruction's, so the count returns to this value.
  const int64_t withLine = LiveBlockCount();
  line->instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
  line->sourceLine = 12;
  EXPECT_EQ(GpLinePool.RecycleLine(lineIndex, line), 0);
  EXPECT_EQ(LiveBlockCount(), withLine);
  EXPECT_EQ(line->instruction, nullptr);

  ProgramRecord* program = GpProgramPool.NewProgram(GpProgramStore);
  std::strcpy(program->name, "C:\\PROG\\MAIN.GP");
  program->lineCount = 40;
  GpProgramPool.RecycleProgram(GpProgramStore, program);
  EXPECT_EQ(program->name[0], '\0');
  EXPECT_EQ(program->lineCount, 0);
  EXPECT_EQ(GpProgramPool.GetProgramAt(GpProgramStore, 1), nullptr);
}

// A compiled file's lines are made and recycled in runs: the same records, order and release
// as one NewLine or RecycleLine each.
TEST_F(RecordPoolsTest, LinesMadeAndRecycledInRunsActAsOneByOne) {
  ListHeader* lineIndex = GpLinePool.CreatePoolList();
  // Puts one used record on the free list, so the run below must begin with a recycled record and
  // go on with others.
  GpLineRecord* spare = GpLinePool.NewLine(lineIndex);
  spare->sourceLine = 7;
  ASSERT_EQ(GpLinePool.RecycleLine(lineIndex, spare), 0);

  GpLineRecord* run[3] = {};
  ASSERT_EQ(GpLinePool.NewLines(lineIndex, run, 3), 3);
  EXPECT_EQ(run[0], spare) << "the free list's front first";
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(GpLinePool.GetLineAt(lineIndex, k + 1), run[k]);
    EXPECT_EQ(run[k]->owner, lineIndex);
    EXPECT_TRUE(AllZeroAfterLinks(run[k], sizeof(GpLineRecord)));
    run[k]->sourceLine = 10 + k;
  }
  // One instruction block shared by the three lines, held by the first.
  const int64_t before = LiveBlockCount();
  run[0]->instruction = static_cast<GpInstruction*>(AllocateBlock(3 * sizeof(GpInstruction)));
  // Points into the block that run[0] holds. sharesBlock marks such a line so that its recycling
  // does not try to release an address in the middle of a block.
  run[1]->instruction = run[0]->instruction + 1;
  run[1]->sharesBlock = 1;
  run[2]->instruction = run[0]->instruction + 2;
  run[2]->sharesBlock = 1;

  // Recycles run[0], which releases the block, and run[1], which releases nothing; one line is
  // left.
  EXPECT_EQ(GpLinePool.RecycleFirstLines(lineIndex, 2), 1);
  EXPECT_EQ(GpLinePool.GetLineAt(lineIndex, 1), run[2]);
  EXPECT_EQ(LiveBlockCount(), before) << "the block went with its first line";
  // The number is an upper limit: asking for 256 with one line left recycles that line and answers
  // 0.
  EXPECT_EQ(GpLinePool.RecycleFirstLines(lineIndex, 256), 0);
  EXPECT_EQ(GpLinePool.RecycleFirstLines(lineIndex, 256), 0) << "an empty list stays empty";
  for (GpLineRecord* line : run) {
    EXPECT_EQ(line->owner, GpLinePool.FreeList());
    EXPECT_TRUE(AllZeroAfterLinks(line, sizeof(GpLineRecord)));
  }
  EXPECT_EQ(GpLinePool.NewLines(nullptr, run, 3), 0);
  EXPECT_EQ(GpLinePool.RecycleFirstLines(nullptr, 3), 0);
  GpLinePool.DeleteLineList(lineIndex);
}

// Threads append and recycle while another scans: under the pool's lock no lookup sees a
// record half linked (the sanitizers watch the links).
TEST_F(RecordPoolsTest, ScansStaySoundWhileOtherThreadsAppendAndRecycle) {
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 3000; ++i) {
      ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
      // Even turns recycle their record again, so 1500 of the 3000 stay on the list, as the final
      // count expects.
      if (i % 2 == 0) ArgumentPool.RecycleArgument(ArgumentList, record);
    }
    done = true;
  });
  int misplaced = 0;
  while (!done) {
    for (int32_t p = 1;; ++p) {
      // Held over the lookup and the read of the owner, since the producer could recycle the
      // record between the two. It is released after each position so that the producer can get
      // on, which means a scan is not a snapshot of the list.
      win32::Guard guard(ArgumentPool.Lock());
      ArgumentRecord* record = ArgumentPool.ListGetAt(ArgumentList, p);
      if (record == nullptr) break;
      if (record->owner != ArgumentList) ++misplaced;
    }
  }
  // Joined before the count is read, because that read takes no lock.
  producer.join();
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(ArgumentList->list.count, 1500);
}

}  // namespace
