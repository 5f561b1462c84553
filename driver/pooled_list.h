#pragma once
// Pooled entry list: a doubly linked list of fixed entries with a 1-based cursor. Removed
// entries are not freed but parked in a frame list of free entries, from which later appends
// take them again, so the steady state of append and remove allocates nothing.
//
//   header: count, head, tail, cursor index (0 = none), cursor entry
//   entry:  previous, next, owner (its list, or the frame list while free), five payload words
//
// Invariants: count is the number of linked entries; the head has no previous and the tail
// no next; an entry in the frame list has the frame list as owner; the cursor is unset or
// names a linked entry and its position. A walk in index order costs one step per entry.
// The lists take no lock: the caller serialises every operation on a list and its frame list.
#include <cstdint>

struct PooledListEntry;

struct PooledListHeader {
  int32_t count = 0;  // linked entries
  PooledListEntry* head = nullptr;
  PooledListEntry* tail = nullptr;
  int32_t cursorIndex = 0;  // 1-based; 0 = no cursor
  PooledListEntry* cursorEntry = nullptr;
};

struct PooledListEntry {
  PooledListEntry* previous = nullptr;
  PooledListEntry* next = nullptr;
  PooledListHeader* owner = nullptr;
  uint32_t payload[5] = {};  // the list user's fields, zeroed on append and remove
};

void ClearListHeader(PooledListHeader& header);
// Frees what the frame list held and leaves it empty.
void InitFrameList(PooledListHeader& frameList);
// Appends a zeroed entry at the tail, taken from the frame list or newly allocated ("Wdm ").
// Gives the entry back; with no free entry and no memory, entry is null and the count stays.
int32_t ListAppend(PooledListHeader& list, PooledListHeader& frameList, PooledListEntry** entry);
// Moves the cursor to the 1-based index and gives that entry; 0 and null when index is
// outside 1..count.
int32_t ListSeek(PooledListHeader& list, PooledListEntry** entry, int32_t index);
// Unlinks an entry of this list and parks it, cleared, in the frame list. An entry that is
// not the list's changes nothing. Returns the list's count.
int32_t ListRemoveCurrent(PooledListHeader& list, PooledListHeader& frameList,
                          PooledListEntry* entry);
// Unlinks the head and frees it to system memory; 0 when the list is empty.
int32_t ListRemoveHead(PooledListHeader& list);
// Frees every entry of the frame list; its five words end 0.
void DrainFrameList(PooledListHeader& frameList);
// Stands where the queue's set-up and tear-down would take a lock; does nothing.
void NullHook(void* handle);
