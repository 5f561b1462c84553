/*
 * Keeps doubly linked lists whose links sit at the front of each node and record, so one set of
 * helpers serves both. A ListNodePool hands out nodes and takes them back into a free list; a
 * RecordListPool takes its lists from such a pool and gathers used records in a list of its own.
 * Init has to come before NewRecordList, which returns null until then. A record pool calls the
 * node pool while holding its own lock and never the other way round, so the two locks are taken
 * in one order.
 */
#include "modules/support/list_pools.h"

#include <cstring>
#include <new>

namespace modules {
namespace {

// The cursor needs no care here, since adding at the tail changes no element's position.
void Append(ListHeader& header, ListLink* link) {
  link->previous = header.last;
  link->next = nullptr;
  link->owner = &header;
  if (header.last != nullptr) {
    header.last->next = link;
  } else {
    header.first = link;
  }
  header.last = link;
  ++header.count;
}

// Leaves the cursor alone, so callers drop or move it first; otherwise it could point at an
// element that is gone.
void Unlink(ListHeader& header, ListLink* link) {
  if (link->previous != nullptr) {
    link->previous->next = link->next;
  } else {
    header.first = link->next;
  }
  if (link->next != nullptr) {
    link->next->previous = link->previous;
  } else {
    header.last = link->previous;
  }
  link->previous = link->next = nullptr;
  link->owner = nullptr;
  --header.count;
}

void DropCursor(ListHeader& header) {
  header.cursor = nullptr;
  header.cursorIndex = 0;
}

// Unlinks the first element, keeping the cursor on its element where one is left.
ListLink* TakeFirst(ListHeader& header) {
  ListLink* first = header.first;
  if (first == nullptr) return nullptr;
  if (header.count <= 2) {
    DropCursor(header);
  } else if (header.cursorIndex == 1) {
    // The next element becomes number 1, so the index stays and only the pointer moves on.
    header.cursor = first->next;
  } else if (header.cursorIndex > 1) {
    --header.cursorIndex;
  }
  Unlink(header, first);
  return first;
}

// Walks from the cursor to position, forward or back, and leaves it there: from 3 to 5 takes two
// steps. A position outside 1..count gives null and does not move the cursor.
ListLink* At(ListHeader& header, int32_t position) {
  if (header.count <= 0 || position < 1 || header.count < position) return nullptr;
  if (header.cursor == nullptr) {
    header.cursor = header.first;
    header.cursorIndex = 1;
  }
  while (header.cursorIndex < position) {
    header.cursor = header.cursor->next;
    ++header.cursorIndex;
  }
  while (header.cursorIndex > position) {
    header.cursor = header.cursor->previous;
    --header.cursorIndex;
  }
  return header.cursor;
}

// Works because link is RecordList's first member, so both share one address; it is not for
// records.
RecordList* AsList(ListLink* link) { return reinterpret_cast<RecordList*>(link); }

std::byte* PayloadOf(ListLink* link) {
  return reinterpret_cast<std::byte*>(link) + sizeof(ListLink);
}
ListLink* LinkOf(void* payload) {
  return reinterpret_cast<ListLink*>(static_cast<std::byte*>(payload) - sizeof(ListLink));
}

// Memory from plain operator new, which must go back through FreeRecord, while nodes are made with
// new and freed with delete.
ListLink* NewZeroedRecord(size_t payloadBytes) {
  void* memory = ::operator new(sizeof(ListLink) + payloadBytes);
  std::memset(memory, 0, sizeof(ListLink) + payloadBytes);
  return new (memory) ListLink{};
}
void FreeRecord(ListLink* link) { ::operator delete(link); }

}  // namespace

void ListNodePool::Init() {
  std::lock_guard<std::mutex> hold(lock_);
  free_ = ListHeader{};
}

void ListNodePool::Destroy() {
  std::lock_guard<std::mutex> hold(lock_);
  while (ListLink* link = TakeFirst(free_)) delete AsList(link);
}

void ListNodePool::ResetListHeader(ListHeader& header) {
  std::lock_guard<std::mutex> hold(lock_);
  header = ListHeader{};
}

int32_t ListNodePool::AppendNewNode(ListHeader& header, RecordList*& node) {
  std::lock_guard<std::mutex> hold(lock_);
  ListLink* link = TakeFirst(free_);
  node = link != nullptr ? AsList(link) : new RecordList{};
  node->records = ListHeader{};
  Append(header, &node->link);
  return header.count;
}

// Does nothing to a node of another header. The node's records header is cleared without freeing
// anything, so the records have to be gone first, as DeleteRecordList sees to.
int32_t ListNodePool::ReleaseNode(ListHeader& header, RecordList* node) {
  std::lock_guard<std::mutex> hold(lock_);
  if (node == nullptr || node->link.owner != &header) return header.count;
  // Where the node stands relative to the cursor is not known, so the index cannot be corrected.
  DropCursor(header);
  Unlink(header, &node->link);
  node->records = ListHeader{};
  Append(free_, &node->link);
  return header.count;
}

int32_t ListNodePool::DeleteFirstNode(ListHeader& header) {
  std::lock_guard<std::mutex> hold(lock_);
  if (ListLink* link = TakeFirst(header)) delete AsList(link);
  return header.count;
}

int32_t ListNodePool::NodeAt(ListHeader& header, RecordList*& node, int32_t position) {
  std::lock_guard<std::mutex> hold(lock_);
  ListLink* link = At(header, position);
  node = link != nullptr ? AsList(link) : nullptr;
  return link != nullptr ? header.cursorIndex : 0;
}

int32_t ListNodePool::FreeCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return free_.count;
}

ListNodePool& ModuleNodePool() {
  static ListNodePool pool;
  return pool;
}

void RecordListPool::Init() {
  std::lock_guard<std::mutex> hold(lock_);
  if (initialised_) return;
  nodes_.ResetListHeader(lists_);
  // The first list made, so it stays at position 1 until it is deleted and new lists follow it.
  nodes_.AppendNewNode(lists_, freeRecords_);
  initialised_ = true;
}

void RecordListPool::Destroy() {
  std::unique_lock<std::mutex> hold(lock_);
  if (!initialised_) return;
  // RecordListAt and DeleteRecordList lock for themselves, and one thread may not lock a
  // std::mutex twice.
  hold.unlock();
  while (RecordList* list = RecordListAt(1)) DeleteRecordList(list);
  hold.lock();
  freeRecords_ = nullptr;
  initialised_ = false;
}

RecordList* RecordListPool::NewRecordList() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!initialised_) return nullptr;
  RecordList* list = nullptr;
  nodes_.AppendNewNode(lists_, list);
  return list;
}

RecordList* RecordListPool::RecordListAt(int32_t position) {
  std::lock_guard<std::mutex> hold(lock_);
  RecordList* list = nullptr;
  nodes_.NodeAt(lists_, list, position);
  return list;
}

void RecordListPool::DeleteRecordList(RecordList* list) {
  if (list == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (list->link.owner != &lists_) return;
  }
  // Frees the records until none is left; the node itself goes back to the node pool and is not
  // deleted here.
  while (DeleteFirstRecord(list) > 0) {
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Without this list NewRecord allocates each record and RecycleRecord changes nothing.
  if (list == freeRecords_) freeRecords_ = nullptr;
  nodes_.ReleaseNode(lists_, list);
}

void* RecordListPool::RecordAt(RecordList* list, int32_t position) {
  std::lock_guard<std::mutex> hold(lock_);
  if (list == nullptr) return nullptr;
  ListLink* link = At(list->records, position);
  return link != nullptr ? PayloadOf(link) : nullptr;
}

void* RecordListPool::NewRecord(RecordList* list) {
  std::lock_guard<std::mutex> hold(lock_);
  if (list == nullptr) return nullptr;
  ListLink* link = freeRecords_ != nullptr ? TakeFirst(freeRecords_->records) : nullptr;
  if (link == nullptr) link = NewZeroedRecord(payloadBytes_);
  Append(list->records, link);
  // Append entered the address of list->records; OwnerOf and RecycleRecord expect the list itself.
  link->owner = list;
  std::memset(PayloadOf(link), 0, payloadBytes_);
  return PayloadOf(link);
}

int32_t RecordListPool::RecycleRecord(RecordList* list, void* payload) {
  std::lock_guard<std::mutex> hold(lock_);
  if (list == nullptr) return 0;
  if (list->records.count == 0 || payload == nullptr) return list->records.count;
  ListLink* link = LinkOf(payload);
  if (link->owner != list || freeRecords_ == nullptr || list == freeRecords_) {
    return list->records.count;
  }
  DropCursor(list->records);
  Unlink(list->records, link);
  std::memset(PayloadOf(link), 0, payloadBytes_);
  Append(freeRecords_->records, link);
  link->owner = freeRecords_;
  return list->records.count;
}

int32_t RecordListPool::DeleteFirstRecord(RecordList* list) {
  std::lock_guard<std::mutex> hold(lock_);
  if (list == nullptr) return 0;
  if (ListLink* link = TakeFirst(list->records)) FreeRecord(link);
  return list->records.count;
}

RecordList* RecordListPool::OwnerOf(void* payload) {
  return payload != nullptr ? static_cast<RecordList*>(LinkOf(payload)->owner) : nullptr;
}

}  // namespace modules
