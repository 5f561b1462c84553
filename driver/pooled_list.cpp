/*
 * Moves fixed-size entries between a working list and a frame list of spares, going to the pool
 * only when no spare is left or a head is freed. Append takes the frame list's head and removal
 * parks at its tail, so spares are reused in first-in, first-out order. Each header remembers the
 * last position sought; an operation that unlinks an entry has to repair or drop that cursor,
 * which could otherwise name a freed or foreign entry.
 */
#include "driver/pooled_list.h"

#include <cstring>
#include <new>

#include "driver/driver_utilities.h"

namespace {

void ClearPayload(PooledListEntry& entry) { std::memset(entry.payload, 0, sizeof entry.payload); }

// The cursor needs no change, as an entry added at the tail shifts no earlier position.
void LinkAtTail(PooledListHeader& list, PooledListEntry& entry) {
  entry.previous = list.tail;
  entry.next = nullptr;
  if (list.tail != nullptr) list.tail->next = &entry;
  list.tail = &entry;
  if (list.head == nullptr) list.head = &entry;
  ++list.count;
  entry.owner = &list;
}

// Takes the head of the frame list, keeping its cursor on the same entry.
PooledListEntry* TakeFreeEntry(PooledListHeader& frameList) {
  PooledListEntry* entry = frameList.head;
  if (entry == nullptr) return nullptr;
  frameList.head = entry->next;
  if (frameList.head != nullptr) {
    frameList.head->previous = nullptr;
  } else {
    frameList.tail = nullptr;
  }
  --frameList.count;
  // Losing the head moves the remaining entries down one position: a cursor at 3 becomes 2 on the
  // same entry, while a cursor at 1 passes to the new head or, with none left, to 0.
  if (frameList.cursorIndex > 1) {
    --frameList.cursorIndex;
  } else if (frameList.cursorIndex == 1) {
    frameList.cursorEntry = frameList.head;
    if (frameList.head == nullptr) frameList.cursorIndex = 0;
  }
  entry->previous = entry->next = nullptr;
  return entry;
}

}  // namespace

void ClearListHeader(PooledListHeader& header) { header = PooledListHeader{}; }

// The queue is set up at every device start: what a previous run left here goes back to
// the system first, or it would be lost.
void InitFrameList(PooledListHeader& frameList) { DrainFrameList(frameList); }

int32_t ListAppend(PooledListHeader& list, PooledListHeader& frameList, PooledListEntry** entry) {
  PooledListEntry* taken = TakeFreeEntry(frameList);
  if (taken == nullptr) {
    void* block = AllocPool(sizeof(PooledListEntry));
    if (block != nullptr) taken = new (block) PooledListEntry{};
  }
  if (entry != nullptr) *entry = taken;
  if (taken == nullptr) return list.count;
  LinkAtTail(list, *taken);
  ClearPayload(*taken);
  return list.count;
}

int32_t ListSeek(PooledListHeader& list, PooledListEntry** entry, int32_t index) {
  if (entry != nullptr) *entry = nullptr;
  // Index 0 or below would walk off the head: refused like an index past the count.
  if (list.count <= 0 || index < 1 || index > list.count) return 0;
  // The walk starts from the remembered position: from cursor 2 to index 4 takes two next steps.
  // Without a cursor it starts at the head.
  if (list.cursorIndex == 0 || list.cursorEntry == nullptr) {
    list.cursorIndex = 1;
    list.cursorEntry = list.head;
  }
  while (list.cursorIndex > index) {
    list.cursorEntry = list.cursorEntry->previous;
    --list.cursorIndex;
  }
  while (list.cursorIndex < index) {
    list.cursorEntry = list.cursorEntry->next;
    ++list.cursorIndex;
  }
  if (entry != nullptr) *entry = list.cursorEntry;
  return list.cursorIndex;
}

int32_t ListRemoveCurrent(PooledListHeader& list, PooledListHeader& frameList,
                          PooledListEntry* entry) {
  // The owner test makes a second removal of the same entry change nothing, because the first one
  // handed it to the frame list.
  if (entry == nullptr || list.count <= 0 || entry->owner != &list) return list.count;
  // Dropped even when it stands on another entry, so the next seek walks from the head again.
  list.cursorIndex = 0;
  list.cursorEntry = nullptr;
  ClearPayload(*entry);
  if (entry->previous != nullptr) {
    entry->previous->next = entry->next;
  } else {
    list.head = entry->next;
  }
  if (entry->next != nullptr) {
    entry->next->previous = entry->previous;
  } else {
    list.tail = entry->previous;
  }
  --list.count;
  LinkAtTail(frameList, *entry);
  return list.count;
}

int32_t ListRemoveHead(PooledListHeader& list) {
  if (list.count <= 0 || list.head == nullptr) return 0;
  PooledListEntry* taken = list.head;
  list.head = taken->next;
  const bool cursorOnTaken = list.cursorEntry == taken;
  // The next pointer and the cursor comparison are taken before this, since the block is gone
  // after FreePool.
  taken->~PooledListEntry();
  FreePool(taken);
  if (list.head != nullptr) {
    list.head->previous = nullptr;
    if (list.head->next != nullptr) {
      if (cursorOnTaken) {
        list.cursorEntry = list.head;  // position 1 again
      } else if (list.cursorIndex > 1) {
        --list.cursorIndex;
      }
    } else {
      list.tail = list.head;
      list.cursorIndex = 0;
      list.cursorEntry = nullptr;
    }
  } else {
    list.tail = nullptr;
    list.cursorIndex = 0;
    list.cursorEntry = nullptr;
  }
  --list.count;
  return list.count;
}

void DrainFrameList(PooledListHeader& frameList) {
  while (ListRemoveHead(frameList) > 0) {
  }
  ClearListHeader(frameList);
}

void NullHook(void*) {}
