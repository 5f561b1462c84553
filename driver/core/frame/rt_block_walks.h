#pragma once
// Walks over a motion block's axis entries and along its handle's queue, shared by the
// planner, the interpolation, the curve blending, the block end and the path distribution.
// Inline: the tick walks them for every block of every cycle.
//
// Both walks are bounded: a chain longer than any the core builds is a broken one, and the
// walk stops there instead of running on in the tick.
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_records.h"

inline constexpr int kRtBlockChunkWalkLimit = 256;  // entryCount is 8 bits, 3 entries a chunk
inline constexpr int kRtQueueWalkLimit = 1 << 16;   // block indexes are 16 bits

// Calls visit(RtBlockAxisEntry&) for each used entry of the block, in chunk order.
template <class Visit>
void RtForEachBlockEntry(const RtMotionBlock& block, Visit&& visit) {
  int chunks = 0;
  for (RtBlockAxisChunk* chunk = block.firstChunk;
       chunk != nullptr && chunks < kRtBlockChunkWalkLimit; chunk = chunk->next, ++chunks) {
    const int used = chunk->used < 3 ? chunk->used : 3;
    for (int i = 0; i < used; ++i) visit(chunk->entries[i]);
  }
}

// An output-only block moves no axis; the walks below pass over it.
inline bool RtBlockMovesNothing(const RtMotionBlock& block) {
  return (block.flags[3] & kRtBlock4Transparent) != 0;
}

// The nearest later block of the same queue that moves axes; null when there is none.
inline RtMotionBlock* RtNextMovingBlock(const RtMotionBlock& block) {
  RtMotionBlock* next = block.next;
  for (int hop = 0; next != nullptr && hop < kRtQueueWalkLimit; ++hop, next = next->next) {
    if (!RtBlockMovesNothing(*next)) return next;
  }
  return nullptr;
}

// The nearest earlier block of the same queue that moves axes; null when there is none.
inline RtMotionBlock* RtPreviousMovingBlock(const RtMotionBlock& block) {
  RtMotionBlock* previous = block.previous;
  for (int hop = 0; previous != nullptr && hop < kRtQueueWalkLimit;
       ++hop, previous = previous->previous) {
    if (!RtBlockMovesNothing(*previous)) return previous;
  }
  return nullptr;
}
