/*
 * Hands out list headers and takes them back under the pool's one lock, moving each header between
 * a caller's list of lists and the shared free list. Taking reuses the header returned longest ago
 * before it allocates, and the owner link records which list holds the header now. Memory is
 * released only when the free list is drained.
 */
#include "server/records/list_header_pool.h"

#include "server/records/pool_memory.h"

ListHeaderPoolState ListHeaderPool;

namespace {

ListHeader* AllocateHeader() { return static_cast<ListHeader*>(AllocateBlock(sizeof(ListHeader))); }

void ReleaseHeader(ListHeader* header) { ReleaseBlock(header); }

}  // namespace

void InitListHeaderPool() {
  win32::Guard guard(ListHeaderPool.lock);
  ResetList(ListHeaderPool.freeList);
}

void FreeListHeaderPool() {
  win32::Guard guard(ListHeaderPool.lock);
  // DeleteFirstHeaderNode takes the same lock again on this thread, so the lock has to be
  // recursive. With three headers it answers 2, 1, 0 and the loop ends.
  while (DeleteFirstHeaderNode(ListHeaderPool.freeList) > 0) {
  }
}

void ResetHeaderList(HeaderListState& list) { ResetList(list); }
void ResetHeaderList(RecordListState& list) { ResetList(list); }

int32_t DeleteFirstHeaderNode(HeaderListState& freeList) {
  win32::Guard guard(ListHeaderPool.lock);
  ListHeader* header = RemoveFirstNode(freeList);
  if (header != nullptr) ReleaseHeader(header);
  return freeList.count;
}

int32_t TakeListHeader(HeaderListState& listOfLists, ListHeader*& header) {
  win32::Guard guard(ListHeaderPool.lock);
  header = RemoveFirstNode(ListHeaderPool.freeList);
  if (header == nullptr) header = AllocateHeader();
  AppendNode(listOfLists, header);
  header->owner = &listOfLists;
  ResetList(header->list);
  return listOfLists.count;
}

int32_t ReturnListHeader(HeaderListState& listOfLists, ListHeader* header) {
  win32::Guard guard(ListHeaderPool.lock);
  // A header still on the free list has that list as owner, so a second return stops here.
  if (header == nullptr || header->owner != &listOfLists) return listOfLists.count;
  UnlinkNode(listOfLists, header);
  ResetList(header->list);
  AppendNode(ListHeaderPool.freeList, header);
  header->owner = &ListHeaderPool.freeList;
  return listOfLists.count;
}

int32_t GetHeaderNodeAt(HeaderListState& list, ListHeader*& node, int32_t position) {
  win32::Guard guard(ListHeaderPool.lock);
  node = NodeAt(list, position);
  return node != nullptr ? list.cursorIndex : 0;
}

int32_t FreeListHeaderCount() {
  win32::Guard guard(ListHeaderPool.lock);
  return ListHeaderPool.freeList.count;
}
