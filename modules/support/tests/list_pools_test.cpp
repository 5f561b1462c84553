// The record lists: positional access with its cursor, and the recycling of records.
#include "modules/support/list_pools.h"

#include <gtest/gtest.h>

#include <cstring>

namespace modules {
namespace {

// The contents of one record. The pool is given only its size and hands out untyped pointers,
// hence the casts in the tests.
struct Payload {
  int32_t id;
  double value;
};

// The list pool draws its nodes from nodes_, so nodes_ is declared and initialised before pool_.
// Each test starts with one empty list.
class RecordListPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nodes_.Init();
    pool_.Init();
    list_ = pool_.NewRecordList();
    ASSERT_NE(list_, nullptr);
  }
  // Appends a record, so the first one added is at position 1.
  Payload* Add(int32_t id) {
    auto* p = static_cast<Payload*>(pool_.NewRecord(list_));
    p->id = id;
    return p;
  }

  ListNodePool nodes_;
  RecordListPool pool_{sizeof(Payload), nodes_};
  RecordList* list_ = nullptr;
};

TEST_F(RecordListPoolTest, PositionsWalkTheCursorAndPastTheEndKeepsIt) {
  for (int i = 1; i <= 4; ++i) Add(i * 10);
  // The order makes the cursor start at the front, jump ahead, step back and jump ahead again.
  for (int position : {1, 3, 2, 4}) {
    auto* p = static_cast<Payload*>(pool_.RecordAt(list_, position));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, position * 10);
    EXPECT_EQ(list_->records.cursorIndex, position);
  }
  // Positions count from 1, so 0 is as invalid as 5 in a list of four. Neither lookup may move the
  // cursor from 4.
  EXPECT_EQ(pool_.RecordAt(list_, 5), nullptr);
  EXPECT_EQ(pool_.RecordAt(list_, 0), nullptr);
  EXPECT_EQ(list_->records.cursorIndex, 4);
  EXPECT_EQ(static_cast<Payload*>(pool_.RecordAt(list_, 4))->id, 40);
}

TEST_F(RecordListPoolTest, DeletingTheFirstKeepsTheCursorOnItsRecord) {
  for (int i = 1; i <= 4; ++i) Add(i);
  ASSERT_NE(pool_.RecordAt(list_, 3), nullptr);
  // The result is the number of records left. The cursor stood on record 3 at position 3; with the
  // first record gone the same record is at position 2, so the index has to drop with it.
  EXPECT_EQ(pool_.DeleteFirstRecord(list_), 3);
  EXPECT_EQ(list_->records.cursorIndex, 2);
  EXPECT_EQ(static_cast<Payload*>(pool_.RecordAt(list_, 2))->id, 3);
  ASSERT_NE(pool_.RecordAt(list_, 1), nullptr);
  // Records 2, 3 and 4 become 3 and 4, which puts record 3 at position 1.
  EXPECT_EQ(pool_.DeleteFirstRecord(list_), 2);
  EXPECT_EQ(list_->records.cursorIndex, 1);
  EXPECT_EQ(static_cast<Payload*>(pool_.RecordAt(list_, 1))->id, 3);
  // This time the deleted record is the one under the cursor, and the index falls to 0, which is
  // no position.
  EXPECT_EQ(pool_.DeleteFirstRecord(list_), 1);
  EXPECT_EQ(list_->records.cursorIndex, 0);
  EXPECT_EQ(pool_.DeleteFirstRecord(list_), 0);
  // An empty list also answers 0, so the result does not tell whether a record was deleted.
  EXPECT_EQ(pool_.DeleteFirstRecord(list_), 0);
}

TEST_F(RecordListPoolTest, RecycledRecordsComeBackOldestFirstAndCleared) {
  Payload* a = Add(1);
  Payload* b = Add(2);
  a->value = 5.5;
  EXPECT_EQ(pool_.RecycleRecord(list_, a), 1);
  EXPECT_EQ(pool_.RecycleRecord(list_, b), 0);
  EXPECT_EQ(pool_.RecycleRecord(list_, b), 0);  // empty list: nothing
  // Still 2 after the repeated call for b: a record must not enter the free list twice, or it
  // would be handed out twice.
  EXPECT_EQ(pool_.FreeRecords()->records.count, 2);
  auto* first = static_cast<Payload*>(pool_.NewRecord(list_));
  auto* second = static_cast<Payload*>(pool_.NewRecord(list_));
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
  // The old contents, 1 and 5.5, must not show through in the reused record.
  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(first->value, 0.0);
  EXPECT_EQ(RecordListPool::OwnerOf(first), list_);
  EXPECT_EQ(pool_.FreeRecords()->records.count, 0);
  EXPECT_NE(pool_.NewRecord(list_), nullptr);  // a new one once none is free
  EXPECT_EQ(list_->records.count, 3);
}

TEST_F(RecordListPoolTest, ADeletedListsNodeIsReusedAndARecordOfAnotherListIsNotTaken) {
  RecordList* other = pool_.NewRecordList();
  auto* foreign = static_cast<Payload*>(pool_.NewRecord(other));
  Add(1);
  // The result is list_'s unchanged count of 1, not a success flag; the next line shows that the
  // other list kept its record.
  EXPECT_EQ(pool_.RecycleRecord(list_, foreign), 1);  // not list_'s record
  EXPECT_EQ(other->records.count, 1);
  // The pool holds one list besides the two made here, so this one is at position 3 and Destroy
  // gives back three nodes at the end.
  EXPECT_EQ(pool_.RecordListAt(3), other);
  pool_.DeleteRecordList(other);
  EXPECT_EQ(pool_.RecordListAt(3), nullptr);
  EXPECT_EQ(nodes_.FreeCount(), 1);
  // The new list has the address of the deleted one, so a pointer kept from before the deletion
  // cannot be told from a valid one.
  EXPECT_EQ(pool_.NewRecordList(), other);
  EXPECT_EQ(nodes_.FreeCount(), 0);
  pool_.Destroy();
  EXPECT_EQ(pool_.RecordListAt(1), nullptr);
  EXPECT_EQ(nodes_.FreeCount(), 3);
}

}  // namespace
}  // namespace modules
