/*
 * Keeps look-ahead payloads in doubly linked queues and recycles their nodes through one shared
 * free list. Appending takes the pool's first node, or allocates when the pool is empty; removing
 * puts the node at the pool's end. Deleting the first node instead gives its memory back. A node
 * is in one list at a time, so it is unlinked before it is appended elsewhere. Nothing here takes
 * a lock for the lists.
 */
#include "server/iso/channel/look_ahead_node_pool.h"

#include <cstring>

#include "server/records/pool_memory.h"

LookAheadNodeList LookAheadNodePool = {0, nullptr, nullptr};

namespace {

LookAheadNodeAllocator g_allocate = nullptr;

LookAheadNode* NewNode() {
  // Whatever allocator is set, nodes are freed with ReleaseBlock, so its blocks must be ones
  // ReleaseBlock accepts.
  void* block = g_allocate != nullptr ? g_allocate(sizeof(LookAheadNode))
                                      : AllocateBlock(sizeof(LookAheadNode));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(LookAheadNode));
  return static_cast<LookAheadNode*>(block);
}

// Unlinks node from list; first, last and the neighbours stay consistent.
void Unlink(LookAheadNodeList& list, LookAheadNode* node) {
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
  // An emptied list gets null ends, which AppendTo relies on to set first again.
  if (list.count <= 0) list = {0, nullptr, nullptr};
}

void AppendTo(LookAheadNodeList& list, LookAheadNode* node) {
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

LookAheadNode* NodeAt(const LookAheadQueue* queue, int i) {
  // Indices start at 0; with a count of 3, index 3 is refused. The walk is linear from the front.
  if (queue == nullptr || i < 0 || i >= queue->count) return nullptr;
  LookAheadNode* node = queue->first;
  for (int k = 0; node != nullptr && k < i; ++k) node = node->next;
  return node;
}

}  // namespace

void InitLookAheadNodePool() { LookAheadNodePool = {0, nullptr, nullptr}; }

void FreeLookAheadNodePool() {
  LookAheadNode* node = LookAheadNodePool.first;
  // Bounded by the count, so a damaged link cannot make the walk run forever.
  for (int16_t i = 0; node != nullptr && i < LookAheadNodePool.count; ++i) {
    // Read before the release, after which the node's links are gone.
    LookAheadNode* next = node->next;
    ReleaseBlock(node);
    node = next;
  }
  InitLookAheadNodePool();
}

LookAheadQueue* ClearLookAheadQueue(LookAheadQueue* queue) {
  // Resets the header alone: nodes still linked go neither to the pool nor to the allocator, so a
  // filled queue has to be emptied first.
  if (queue != nullptr) *queue = {0, nullptr, nullptr};
  return queue;
}

// Returns the count left, so 0 means either that nothing was there or that the last node went.
int16_t DeleteFirstLookAheadNode(LookAheadQueue* queue) {
  if (queue == nullptr || queue->first == nullptr) return 0;
  LookAheadNode* node = queue->first;
  Unlink(*queue, node);
  ReleaseBlock(node);
  return queue->count;
}

LookAheadPayload* AppendLookAheadSlot(LookAheadQueue* queue) {
  // The count is 16 bits wide; the limit is tested before a node is taken, so a refusal leaves
  // pool and queue unchanged.
  if (queue == nullptr || queue->count == INT16_MAX) return nullptr;
  LookAheadNode* node = LookAheadNodePool.first;
  if (node != nullptr) {
    // A recycled node keeps its old payload, whereas a new one is zeroed. Whoever fills the slot
    // must write every field it later reads.
    Unlink(LookAheadNodePool, node);
  } else {
    node = NewNode();
    if (node == nullptr) return nullptr;
  }
  AppendTo(*queue, node);
  return &node->payload;
}

int16_t AppendLookAheadNode(LookAheadQueue* queue, const LookAheadPayload& payload) {
  LookAheadPayload* slot = AppendLookAheadSlot(queue);
  if (slot == nullptr) return 0;
  std::memcpy(slot, &payload, sizeof payload);
  return queue->count;
}

LookAheadPayload* LookAheadNodeAt(int i, const LookAheadQueue* queue) {
  LookAheadNode* node = NodeAt(queue, i);
  return node != nullptr ? &node->payload : nullptr;
}

int16_t PopLookAheadNode(LookAheadQueue* queue) { return RemoveLookAheadNode(0, queue); }

int16_t GetLookAheadNode(int i, const LookAheadQueue* queue, LookAheadPayload* out) {
  const LookAheadNode* node = NodeAt(queue, i);
  if (node == nullptr || out == nullptr) return 0;
  std::memcpy(out, &node->payload, sizeof *out);
  // At least 1 here, since the node found is counted, so 0 clearly means failure.
  return queue->count;
}

int16_t SetLookAheadNode(int i, LookAheadQueue* queue, const LookAheadPayload& payload) {
  LookAheadNode* node = NodeAt(queue, i);
  if (node == nullptr) return 0;
  // A caller may pass the node's own payload back; memcpy does not allow overlapping ranges.
  if (&node->payload != &payload) std::memcpy(&node->payload, &payload, sizeof payload);
  return queue->count;
}

int16_t RemoveLookAheadNode(int i, LookAheadQueue* queue) {
  LookAheadNode* node = NodeAt(queue, i);
  if (node == nullptr) return 0;
  Unlink(*queue, node);
  AppendTo(LookAheadNodePool, node);
  return queue->count;
}

// Null restores AllocateBlock for later nodes.
void SetLookAheadNodeAllocator(LookAheadNodeAllocator allocate) { g_allocate = allocate; }
