/*
 * Checks the pool that recycles list headers and the cursor rules of the linked lists beneath it.
 * Taking a header reuses the front of the free list or allocates a block, and returning one
 * appends it there, cleared. Positions count from 1, and a list remembers its last lookup as a
 * cursor, so a change to the links has to correct or clear that cursor. The later tests apply the
 * same rules to plain nodes, without the pool.
 */
#include "server/records/list_header_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/records/pool_memory.h"

namespace {

class ListHeaderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the pool is initialised, so the comparison in TearDown also covers whatever
    // the initialisation allocates.
    blocksAtStart_ = LiveBlockCount();
    InitListHeaderPool();
    ResetHeaderList(lists_);
  }
  void TearDown() override {
    // Position 1 is asked for each time because a return moves the next header up. Headers still
    // on lists_ must reach the free list before the pool is freed, or the block count would not
    // get back to its start.
    ListHeader* header = nullptr;
    while (GetHeaderNodeAt(lists_, header, 1) != 0) ReturnListHeader(lists_, header);
    FreeListHeaderPool();
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_);
  }

  ListHeader* Take() {
    ListHeader* header = nullptr;
    TakeListHeader(lists_, header);
    return header;
  }

  HeaderListState lists_{};
  int64_t blocksAtStart_ = 0;
};

TEST_F(ListHeaderPoolTest, EmptyFreeListAllocatesAndAReturnedHeaderIsReused) {
  const int64_t before = LiveBlockCount();
  ListHeader* first = Take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LiveBlockCount(), before + 1);
  EXPECT_EQ(first->owner, &lists_);
  EXPECT_EQ(first->list.count, 0);

  first->list.count = 7;  // pretend it headed a list
  EXPECT_EQ(ReturnListHeader(lists_, first), 0);
  EXPECT_EQ(FreeListHeaderCount(), 1);
  EXPECT_EQ(first->owner, &ListHeaderPool.freeList);
  EXPECT_EQ(first->list.count, 0);

  ListHeader* again = Take();
  EXPECT_EQ(again, first);
  EXPECT_EQ(LiveBlockCount(), before + 1) << "a recycled header must not allocate";
  EXPECT_EQ(FreeListHeaderCount(), 0);
}

TEST_F(ListHeaderPoolTest, LeastRecentlyReturnedHeaderIsReusedFirst) {
  ListHeader* a = Take();
  ListHeader* b = Take();
  // b goes back before a and comes out before a: returns join the end of the free list and takes
  // use its front.
  ReturnListHeader(lists_, b);
  ReturnListHeader(lists_, a);
  EXPECT_EQ(Take(), b);
  EXPECT_EQ(Take(), a);
}

TEST_F(ListHeaderPoolTest, LookupOutsideTheListGivesNullAndZero) {
  // A non-null marker that is never dereferenced. It proves that a failed lookup overwrites the
  // caller's pointer with null.
  ListHeader* node = reinterpret_cast<ListHeader*>(0x1);
  EXPECT_EQ(GetHeaderNodeAt(lists_, node, 1), 0) << "empty list";
  EXPECT_EQ(node, nullptr);
  Take();
  Take();
  for (int32_t position : {0, -1, 3}) {
    node = reinterpret_cast<ListHeader*>(0x1);
    EXPECT_EQ(GetHeaderNodeAt(lists_, node, position), 0) << position;
    EXPECT_EQ(node, nullptr) << position;
  }
  EXPECT_EQ(GetHeaderNodeAt(lists_, node, 2), 2);
  EXPECT_EQ(node, lists_.last);
}

TEST_F(ListHeaderPoolTest, ReturningAHeaderClearsTheCursorOfTheListItLeft) {
  std::vector<ListHeader*> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(Take());
  ListHeader* node = nullptr;
  EXPECT_EQ(GetHeaderNodeAt(lists_, node, 3), 3);
  EXPECT_EQ(lists_.cursorNode, taken[2]);

  // The result is the count left on the list, 3. The cursor stood at index 3 on taken[2], which is
  // now second, so keeping the index would pair it with the wrong header.
  EXPECT_EQ(ReturnListHeader(lists_, taken[1]), 3);
  EXPECT_EQ(lists_.cursorIndex, 0);
  EXPECT_EQ(lists_.cursorNode, nullptr);
  EXPECT_EQ(GetHeaderNodeAt(lists_, node, 2), 2);
  EXPECT_EQ(node, taken[2]) << "the lookup starts afresh from the first header";
}

TEST_F(ListHeaderPoolTest, ReturningAHeaderTheListDoesNotHoldChangesNothing) {
  HeaderListState other{};
  ListHeader* mine = Take();
  // A refused return answers the unchanged count of the list it was given: 0 for the empty one
  // here, 1 for lists_ below.
  EXPECT_EQ(ReturnListHeader(other, mine), 0);
  EXPECT_EQ(mine->owner, &lists_);
  EXPECT_EQ(lists_.count, 1);
  EXPECT_EQ(ReturnListHeader(lists_, nullptr), 1);
}

TEST_F(ListHeaderPoolTest, FreeingThePoolReleasesEveryRecycledHeader) {
  for (int i = 0; i < 5; ++i) Take();
  ListHeader* header = nullptr;
  while (GetHeaderNodeAt(lists_, header, 1) != 0) ReturnListHeader(lists_, header);
  EXPECT_EQ(FreeListHeaderCount(), 5);
  FreeListHeaderPool();
  EXPECT_EQ(FreeListHeaderCount(), 0);
  EXPECT_EQ(LiveBlockCount(), blocksAtStart_);
}

// The cursor rule and the first-node rule, on a plain list of nodes.
struct Node {
  Node* previous = nullptr;
  Node* next = nullptr;
  int id = 0;
};

// The nodes sit in the fixture's own array, with ids equal to their starting positions 1 to 5, so
// an id tells where a node began.
class CursorRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetList(list_);
    for (int i = 0; i < 5; ++i) {
      nodes_[i].id = i + 1;
      AppendNode(list_, &nodes_[i]);
    }
  }
  Node nodes_[5];
  ListState<Node> list_{};
};

TEST_F(CursorRuleTest, LookupsWalkFromTheCursorInBothDirections) {
  // Each lookup leaves the cursor from which the next one starts; the sequence steps forwards,
  // backwards and from end to end.
  for (int32_t position : {1, 2, 3, 5, 4, 1, 5}) {
    Node* node = NodeAt(list_, position);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->id, position);
    EXPECT_EQ(list_.cursorIndex, position);
    EXPECT_EQ(list_.cursorNode, node);
  }
  EXPECT_EQ(NodeAt(list_, 6), nullptr);
  EXPECT_EQ(list_.cursorIndex, 5) << "a refused lookup leaves the cursor";
}

TEST_F(CursorRuleTest, AppendKeepsTheCursor) {
  NodeAt(list_, 3);
  Node extra;
  extra.id = 6;
  AppendNode(list_, &extra);
  EXPECT_EQ(list_.cursorIndex, 3);
  EXPECT_EQ(NodeAt(list_, 6), &extra);
}

TEST_F(CursorRuleTest, RemovingTheFirstNodeFollowsTheFirstNodeRule) {
  // Cursor elsewhere: same node, index one lower.
  NodeAt(list_, 3);
  EXPECT_EQ(RemoveFirstNode(list_), &nodes_[0]);
  EXPECT_EQ(list_.cursorIndex, 2);
  EXPECT_EQ(list_.cursorNode, &nodes_[2]);
  // This lookup also puts the cursor on the first node, which sets up the next case.
  EXPECT_EQ(NodeAt(list_, 1), &nodes_[1]);
  // Cursor on the removed node: it moves to the new first node.
  EXPECT_EQ(RemoveFirstNode(list_), &nodes_[1]);
  EXPECT_EQ(list_.cursorIndex, 1);
  EXPECT_EQ(list_.cursorNode, &nodes_[2]);
  // No cursor: none afterwards.
  ClearCursor(list_);
  RemoveFirstNode(list_);
  EXPECT_EQ(list_.cursorIndex, 0);
  // Left empty: no cursor.
  NodeAt(list_, 2);
  RemoveFirstNode(list_);
  RemoveFirstNode(list_);
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(list_.cursorIndex, 0);
  EXPECT_EQ(list_.first, nullptr);
  EXPECT_EQ(list_.last, nullptr);
  EXPECT_EQ(RemoveFirstNode(list_), nullptr);
}

TEST_F(CursorRuleTest, UnlinkAnywhereClearsTheCursorAndKeepsTheLinks) {
  NodeAt(list_, 4);
  UnlinkNode(list_, &nodes_[4]);  // the last
  UnlinkNode(list_, &nodes_[2]);  // a middle one
  EXPECT_EQ(list_.cursorIndex, 0);
  EXPECT_EQ(list_.count, 3);
  std::vector<int> ids;
  for (int32_t p = 1; p <= list_.count; ++p) ids.push_back(NodeAt(list_, p)->id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(list_.last, &nodes_[3]);
  EXPECT_EQ(nodes_[3].next, nullptr);
}

TEST_F(CursorRuleTest, AWalkThatRunsOffTheListAnswersNull) {
  // Position 7 now passes the check against the count, but only five nodes are linked. The walk
  // meets a null link, gives up and clears the cursor, so the lookup of 5 afterwards still works.
  list_.count = 9;  // links shorter than the count claims
  EXPECT_EQ(NodeAt(list_, 7), nullptr);
  EXPECT_EQ(list_.cursorIndex, 0);
  EXPECT_EQ(NodeAt(list_, 5), &nodes_[4]);
}

}  // namespace
