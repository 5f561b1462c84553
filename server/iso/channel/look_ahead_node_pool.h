#pragma once
// Look-ahead queue nodes and their pool. A node holds a copy of one queued move: the block,
// its motion element and the channel command that queued it; nodes are only ever filled and
// read by copying the whole payload, never by pointing into a live block.
//
//   queue (per CNC head) ──pop/remove──► tail of the pool ──append──► queue
//
// A new node comes from the head of the pool; only an empty pool allocates (zero-filled).
// Nodes are freed only at teardown (FreeLookAheadNodePool). No lock of their own: callers
// hold ExecutiveLock. Positions are 0-based.
#include <cstddef>
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"

struct CommandRecord;

struct LookAheadPayload {
  IsoBlockBuffer block;  // a CNC block: its cnc member
  MotionElement element;
  CommandRecord* channel;
};

struct LookAheadNode {
  LookAheadNode* previous;
  LookAheadNode* next;
  LookAheadPayload payload;
};

struct LookAheadNodeList {
  int16_t count;
  LookAheadNode* first;
  LookAheadNode* last;
};
using LookAheadQueue = LookAheadNodeList;

extern LookAheadNodeList LookAheadNodePool;

// Start-up: empties the pool header without freeing anything.
void InitLookAheadNodePool();
// Teardown: deletes every node of the pool.
void FreeLookAheadNodePool();

// Count 0, no nodes; the nodes are not touched. Answers the queue.
LookAheadQueue* ClearLookAheadQueue(LookAheadQueue* queue);
// Frees the first node; answers the count left (0 when the queue was or becomes empty).
int16_t DeleteFirstLookAheadNode(LookAheadQueue* queue);
// A node from the pool (a new one when the pool is empty) takes a copy of payload and
// becomes the queue's last; answers the new count, 0 when no node could be had (the queue is
// unchanged).
int16_t AppendLookAheadNode(LookAheadQueue* queue, const LookAheadPayload& payload);
// As AppendLookAheadNode, the node's payload handed out to be filled in place (zero in a new
// node, the previous move's in a reused one: the caller writes the block, element and channel);
// null when no node could be had.
LookAheadPayload* AppendLookAheadSlot(LookAheadQueue* queue);
// Node i's payload in place (null when there is none): for reading a queued move, or
// sending it, without a copy. Valid until the node is popped or removed.
LookAheadPayload* LookAheadNodeAt(int i, const LookAheadQueue* queue);
// The first node goes to the tail of the pool; answers the count left, 0 on an empty queue.
int16_t PopLookAheadNode(LookAheadQueue* queue);
// Copies node i out or in; answers the count, 0 when the queue has no node i.
int16_t GetLookAheadNode(int i, const LookAheadQueue* queue, LookAheadPayload* out);
int16_t SetLookAheadNode(int i, LookAheadQueue* queue, const LookAheadPayload& payload);
// Unlinks node i to the tail of the pool; answers the count left, 0 when there is no node i.
int16_t RemoveLookAheadNode(int i, LookAheadQueue* queue);

// Where new nodes come from (tests refuse with one that answers null); nullptr restores
// the default, a zeroed block of the allocator.
using LookAheadNodeAllocator = void* (*)(size_t bytes);
void SetLookAheadNodeAllocator(LookAheadNodeAllocator allocate);
