/*
 * Checks a doubly linked list whose entries come from the driver's tagged pool. ListAppend takes
 * an entry from a second list, the frame list, when one waits there, and allocates otherwise;
 * ListRemoveCurrent hands an entry over to the frame list, while ListRemoveHead frees it and
 * returns how many remain. Each header also holds a cursor, the position and entry of the last
 * seek, which the removals have to keep in step. The fixture compares the pool's block count at
 * the end of each test, so an entry that is neither freed nor drained fails it.
 */
#include "driver/pooled_list.h"

#include <gtest/gtest.h>

#include "driver/driver_utilities.h"
#include "platform/wdm/pool.h"

namespace {

class PooledList : public ::testing::Test {
 protected:
  void TearDown() override {
    // The answer is 0 both after the last entry and on an empty list, so the loop ends in either
    // case.
    while (ListRemoveHead(list) > 0) {
    }
    DrainFrameList(frame);
    EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore);
  }

  PooledListEntry* Append() {
    PooledListEntry* entry = nullptr;
    ListAppend(list, frame, &entry);
    return entry;
  }

  // Read anew whenever gtest builds the fixture for a test, so blocks already held under the same
  // tag do not disturb the comparison.
  size_t blocksBefore = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  PooledListHeader list;
  PooledListHeader frame;
};

TEST_F(PooledList, AppendLinksAtTheTail) {
  PooledListEntry* first = Append();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(list.head, first);
  EXPECT_EQ(list.tail, first);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(first->owner, &list);
  PooledListEntry* second = nullptr;
  EXPECT_EQ(ListAppend(list, frame, &second), 2);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->previous, first);
  EXPECT_EQ(list.tail, second);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore + 2);
}

TEST_F(PooledList, RemovedEntryReturnsClearedToTheNextAppend) {
  PooledListEntry* entry = Append();
  // The payload is soiled first, so that the zeros read after the reuse prove that it was cleared.
  entry->payload[0] = 0xDEAD;
  entry->payload[4] = 0xBEEF;
  EXPECT_EQ(ListRemoveCurrent(list, frame, entry), 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(frame.count, 1);
  EXPECT_EQ(entry->owner, &frame);
  PooledListHeader other;
  PooledListEntry* again = nullptr;
  EXPECT_EQ(ListAppend(other, frame, &again), 1);
  EXPECT_EQ(again, entry);  // reused, not allocated
  EXPECT_EQ(again->payload[0], 0u);
  EXPECT_EQ(again->payload[4], 0u);
  EXPECT_EQ(again->owner, &other);
  EXPECT_EQ(frame.count, 0);
  // TearDown() empties only the fixture's two lists, so a local list must be emptied before its
  // header goes out of scope.
  while (ListRemoveHead(other) > 0) {
  }
}

// Positions count from 1. Going from 3 back to 2 makes the seek move against the list's direction;
// a position past the end gives 0 and a null entry.
TEST_F(PooledList, SeekWalksFromTheCursor) {
  PooledListEntry* e[4];
  for (auto& entry : e) entry = Append();
  PooledListEntry* found = nullptr;
  EXPECT_EQ(ListSeek(list, &found, 1), 1);
  EXPECT_EQ(found, e[0]);
  EXPECT_EQ(ListSeek(list, &found, 3), 3);
  EXPECT_EQ(found, e[2]);
  EXPECT_EQ(ListSeek(list, &found, 2), 2);
  EXPECT_EQ(found, e[1]);
  EXPECT_EQ(ListSeek(list, &found, 5), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(ListSeek(list, &found, 0), 0);  // below 1: refused, no walk off the head
  EXPECT_EQ(found, nullptr);
}

TEST_F(PooledList, RemovingTheCursorEntryRestartsTheWalkFromTheHead) {
  PooledListEntry* e[3];
  for (auto& entry : e) entry = Append();
  PooledListEntry* found = nullptr;
  ListSeek(list, &found, 2);
  ListRemoveCurrent(list, frame, e[1]);
  // The cursor stood at position 2 on the removed entry. Left there, the next seek would start
  // from an entry that now belongs to the frame list.
  EXPECT_EQ(list.cursorIndex, 0);
  EXPECT_EQ(ListSeek(list, &found, 1), 1);
  EXPECT_EQ(found, e[0]);
  EXPECT_EQ(ListSeek(list, &found, 2), 2);
  // The third entry has moved up to position 2.
  EXPECT_EQ(found, e[2]);
}

TEST_F(PooledList, RemoveHeadKeepsTheCursorOnItsEntry) {
  PooledListEntry* e[3];
  for (auto& entry : e) entry = Append();
  PooledListEntry* found = nullptr;
  ListSeek(list, &found, 3);
  EXPECT_EQ(ListRemoveHead(list), 2);
  // The cursor's entry is unchanged, but its position falls from 3 to 2 because the entry before
  // it has gone.
  EXPECT_EQ(list.cursorIndex, 2);
  EXPECT_EQ(list.cursorEntry, e[2]);
  EXPECT_EQ(list.head->previous, nullptr);
  EXPECT_EQ(ListRemoveHead(list), 1);  // one left: it is head and tail, no cursor
  EXPECT_EQ(list.head, e[2]);
  EXPECT_EQ(list.tail, e[2]);
  EXPECT_EQ(list.cursorIndex, 0);
  EXPECT_EQ(ListRemoveHead(list), 0);
  EXPECT_EQ(ListRemoveHead(list), 0);  // empty
}

TEST_F(PooledList, AnEntryOfAnotherListChangesNothing) {
  Append();
  PooledListHeader other;
  PooledListEntry* foreign = nullptr;
  ListAppend(other, frame, &foreign);
  // 1 means refused, for an entry owned by another list as well as for null; a removal that was
  // done answers 0.
  EXPECT_EQ(ListRemoveCurrent(list, frame, foreign), 1);
  EXPECT_EQ(other.count, 1);
  EXPECT_EQ(ListRemoveCurrent(list, frame, nullptr), 1);
  while (ListRemoveHead(other) > 0) {
  }
}

TEST_F(PooledList, DrainFreesTheFrameListAndNoMemoryGivesNoEntry) {
  PooledListEntry* e[3];
  for (auto& entry : e) entry = Append();
  for (auto* entry : e) ListRemoveCurrent(list, frame, entry);
  EXPECT_EQ(frame.count, 3);
  DrainFrameList(frame);
  EXPECT_EQ(frame.count, 0);
  EXPECT_EQ(frame.head, nullptr);
  EXPECT_EQ(frame.tail, nullptr);
  EXPECT_EQ(frame.cursorIndex, 0);
  EXPECT_EQ(frame.cursorEntry, nullptr);
  // The frame list has to be empty by now, or the append would reuse an entry and never reach the
  // failing allocation.
  wdm::FailNextPoolAllocations(kDriverPoolTag, 1);
  // Starts as a non-null value, so the null below shows that the failed append wrote it.
  PooledListEntry* entry = reinterpret_cast<PooledListEntry*>(1);
  EXPECT_EQ(ListAppend(list, frame, &entry), 0);
  EXPECT_EQ(entry, nullptr);
  wdm::ClearPoolFailures();
}

TEST_F(PooledList, InitOnAFrameListThatHoldsEntriesFreesThem) {
  PooledListEntry* e[2];
  for (auto& entry : e) entry = Append();
  for (auto* entry : e) ListRemoveCurrent(list, frame, entry);
  ASSERT_EQ(frame.count, 2);
  InitFrameList(frame);  // a second start of the queue
  EXPECT_EQ(frame.count, 0);
  EXPECT_EQ(frame.head, nullptr);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore);
}

}  // namespace
