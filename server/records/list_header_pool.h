#pragma once
// Doubly linked lists with a cursor, and the shared pool of their list headers.
//
// Every guarded list of the server is a ListState: count, first, last and a cursor (the last
// position looked up and its node). Records start with three links (previous, next, owning
// header); list headers have the same three links, owned by a list of headers.
//
//   pool's list of lists:  [header]<->[header]<->[header]      (ListState<ListHeader>)
//                             |
//                             +-- its list:  [record]<->[record]  (ListState<ListNode>)
//
// Cursor rule: a lookup of position p walks from the cursor (or from the first node when
// there is none) one link per step, backwards while above p, forwards while below, and
// leaves the cursor on the node found; a sequential scan 1, 2, 3 ... costs one step each.
// Appending at the end keeps the cursor. Removing the first node keeps the cursor on its
// node with the index lowered by one (a cursor on the removed node moves to the new first
// node; an empty list has none). Every other removal clears the cursor.
//
// Headers come from ListHeaderPool, which recycles them through a free list (taken at the
// front, returned at the back), so lists created at run time stop allocating once warm.
#include <cstdint>

#include "platform/win32/lock.h"

struct ListHeader;

// The three links that begin every record of a guarded list.
struct ListNode {
  ListNode* previous;  // null at the front
  ListNode* next;      // null at the back
  ListHeader* owner;   // the header of the list that holds the record
};

template <class Node>
struct ListState {
  int32_t count;        // nodes in the list
  Node* first;          // null when empty
  Node* last;           // null when empty
  int32_t cursorIndex;  // 1-based position of cursorNode; 0 when there is no cursor
  Node* cursorNode;     // node at cursorIndex, or null
};

using RecordListState = ListState<ListNode>;
using HeaderListState = ListState<ListHeader>;

// One list header: linked into a pool's list of lists (or the free list of
// ListHeaderPool) and heading a list of records.
struct ListHeader {
  ListHeader* previous;
  ListHeader* next;
  HeaderListState* owner;  // the list of headers that holds this header
  RecordListState list;    // the list this header heads
};

// ---- list algorithms shared by every list of the scheme (nodes with previous/next) ----

template <class Node>
void ResetList(ListState<Node>& list) {
  list.count = 0;
  list.first = nullptr;
  list.last = nullptr;
  list.cursorIndex = 0;
  list.cursorNode = nullptr;
}

template <class Node>
void ClearCursor(ListState<Node>& list) {
  list.cursorIndex = 0;
  list.cursorNode = nullptr;
}

// Appends at the end; the cursor stays. The caller sets the node's owner.
template <class Node>
void AppendNode(ListState<Node>& list, Node* node) {
  node->next = nullptr;
  node->previous = list.last;
  if (list.last != nullptr) {
    list.last->next = node;
  } else {
    list.first = node;
  }
  list.last = node;
  ++list.count;
}

// Unlinks a node of the list from wherever it stands; clears the cursor.
template <class Node>
void UnlinkNode(ListState<Node>& list, Node* node) {
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    list.first = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    list.last = node->previous;
  }
  node->previous = nullptr;
  node->next = nullptr;
  --list.count;
  ClearCursor(list);
}

// Removes the first node by the first-node rule; null when the list is empty.
template <class Node>
Node* RemoveFirstNode(ListState<Node>& list) {
  Node* node = list.first;
  if (node == nullptr) return nullptr;
  list.first = node->next;
  if (list.first != nullptr) {
    list.first->previous = nullptr;
  } else {
    list.last = nullptr;
  }
  node->next = nullptr;
  node->previous = nullptr;
  --list.count;
  if (list.count == 0) {
    ClearCursor(list);
  } else if (list.cursorIndex != 0) {
    if (list.cursorNode == node) {
      list.cursorNode = list.first;  // index 1 stays 1
    } else {
      --list.cursorIndex;
    }
  }
  return node;
}

// The node at a 1-based position by the cursor rule; null for positions outside 1..count.
// A walk that runs off the list (links inconsistent with the count) clears the cursor and
// answers null rather than following a null link.
template <class Node>
Node* NodeAt(ListState<Node>& list, int32_t position) {
  if (position < 1 || position > list.count || list.first == nullptr) return nullptr;
  if (list.cursorIndex == 0 || list.cursorNode == nullptr) {
    list.cursorIndex = 1;
    list.cursorNode = list.first;
  }
  Node* node = list.cursorNode;
  int32_t index = list.cursorIndex;
  // From the first node when it is nearer than the cursor: the node found and the cursor left
  // are the same, but a walk from position 1 no longer steps back over the whole list.
  if (position - 1 < (index > position ? index - position : position - index)) {
    node = list.first;
    index = 1;
  }
  while (index > position && node != nullptr) {
    node = node->previous;
    --index;
  }
  while (index < position && node != nullptr) {
    node = node->next;
    ++index;
  }
  if (node == nullptr) {
    ClearCursor(list);
    return nullptr;
  }
  list.cursorIndex = index;
  list.cursorNode = node;
  return node;
}

// The reference walk without a cursor: from the first node every time (benchmarks, checks).
template <class Node>
Node* NodeAtFromFirst(const ListState<Node>& list, int32_t position) {
  if (position < 1 || position > list.count) return nullptr;
  Node* node = list.first;
  for (int32_t index = 1; index < position && node != nullptr; ++index) node = node->next;
  return node;
}

// ---- ListHeaderPool ----

struct ListHeaderPoolState {
  win32::CriticalSection lock{"ListHeaderPool", win32::LockRank::ListHeaderPool};
  HeaderListState freeList{};  // recycled headers, oldest returned first
};

extern ListHeaderPoolState ListHeaderPool;

// Clears the free list (the lock exists from start).
void InitListHeaderPool();
// Releases every header of the free list.
void FreeListHeaderPool();
// Sets all five fields of a list state to zero.
void ResetHeaderList(HeaderListState& list);
void ResetHeaderList(RecordListState& list);
// Removes the first header of the free list and releases it; returns the headers left.
int32_t DeleteFirstHeaderNode(HeaderListState& freeList);
// Takes a header (reused, or allocated zeroed when the free list is empty), appends it to
// listOfLists with that list as owner and an empty list state; returns listOfLists' count.
int32_t TakeListHeader(HeaderListState& listOfLists, ListHeader*& header);
// Unlinks header from listOfLists (clearing its cursor), clears the header's list state and
// appends it to the free list; returns listOfLists' count. A header that listOfLists does
// not hold changes nothing.
int32_t ReturnListHeader(HeaderListState& listOfLists, ListHeader* header);
// The header at a 1-based position by the cursor rule: the cursor index reached, or 0 and a
// null node when the position lies outside 1..count.
int32_t GetHeaderNodeAt(HeaderListState& list, ListHeader*& node, int32_t position);
// Headers now on the free list (for tests and checks).
int32_t FreeListHeaderCount();
