/*
 * Moves records between the free, active and owner chains of the core image by rewriting their
 * next and previous links; a taken record keeps its other fields as its last use left them. A take
 * unlinks the head of a free chain and, depending on the record kind, appends it to an active
 * chain or to a handle's or block's own chain. A give-back ends at the free chain's tail. Nothing
 * here takes a lock, so callers must keep two changes of one chain from overlapping.
 */
#include "driver/core/frame/rt_core_pools.h"

namespace {

// Doubly linked chains through next/previous, with first and last ends.
template <typename T>
void Append(T*& first, T*& last, T* record) {
  // The record must be in no chain on entry: both links are overwritten, which would cut through a
  // chain it still belonged to.
  record->next = nullptr;
  record->previous = last;
  if (last != nullptr)
    last->next = record;
  else
    first = record;
  last = record;
}

template <typename T>
void Unlink(T*& first, T*& last, T* record) {
  // A missing neighbour marks an end of the chain, so that end moves instead; removing the only
  // record leaves both ends null. The record must belong to the chain whose ends are passed.
  if (record->previous != nullptr)
    record->previous->next = record->next;
  else
    first = record->next;
  if (record->next != nullptr)
    record->next->previous = record->previous;
  else
    last = record->previous;
  record->next = record->previous = nullptr;
}

template <typename T>
T* TakeFree(RtRecordList<T>& list) {
  T* record = list.firstFree;
  if (record == nullptr) return nullptr;
  Unlink(list.firstFree, list.lastFree, record);
  // An empty list has returned already, so the count drops only for a record really taken.
  --list.freeCount;
  return record;
}

template <typename T>
void GiveBackFree(RtRecordList<T>& list, T* record) {
  Append(list.firstFree, list.lastFree, record);
  ++list.freeCount;
}

template <typename T>
T* TakeActive(RtRecordList<T>& list) {
  T* record = TakeFree(list);
  if (record != nullptr) Append(list.firstActive, list.lastActive, record);
  return record;
}

template <typename T>
void GiveBackActive(RtRecordList<T>& list, T* record) {
  if (record == nullptr) return;
  Unlink(list.firstActive, list.lastActive, record);
  GiveBackFree(list, record);
}

}  // namespace

RtMotionBlock* RtTakeMotionBlock(RtCoreDescriptor& core, RtMotionHandle& handle) {
  RtMotionBlock* block = TakeFree(core.motionBlocks);
  if (block != nullptr) Append(handle.firstBlock, handle.lastBlock, block);
  return block;
}

RtBlockAxisChunk* RtTakeAxisChunk(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtBlockAxisChunk* chunk = TakeFree(core.axisChunks);
  if (chunk != nullptr) Append(block.firstChunk, block.lastChunk, chunk);
  return chunk;
}

void RtGiveBackAxisChunks(RtCoreDescriptor& core, RtMotionBlock& block) {
  // Unlink advances firstChunk on each pass, so the loop ends with both ends null.
  while (block.firstChunk != nullptr) {
    RtBlockAxisChunk* chunk = block.firstChunk;
    Unlink(block.firstChunk, block.lastChunk, chunk);
    GiveBackFree(core.axisChunks, chunk);
  }
}

RtGearRecord* RtTakeGear(RtCoreDescriptor& core) { return TakeActive(core.gears); }

void RtGiveBackGear(RtCoreDescriptor& core, RtGearRecord* gear) {
  GiveBackActive(core.gears, gear);
}

RtTimedWait* RtTakeTimedWait(RtCoreDescriptor& core) { return TakeActive(core.timedWaits); }

void RtGiveBackTimedWait(RtCoreDescriptor& core, RtTimedWait* wait) {
  GiveBackActive(core.timedWaits, wait);
}

void RtGiveBackCoordinationRecord(RtCoreDescriptor& core, RtCoordinationRecord* record) {
  // No active chain is searched here, unlike for gears and timed waits: the record must already be
  // unlinked.
  if (record != nullptr) GiveBackFree(core.coordination, record);
}

RtHoldRequest* RtTakeHoldRequest(RtCoreDescriptor& core) { return TakeFree(core.holdRequests); }

void RtGiveBackHoldRequest(RtCoreDescriptor& core, RtHoldRequest* request) {
  if (request != nullptr) GiveBackFree(core.holdRequests, request);
}
