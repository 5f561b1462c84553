#include "server/iso/look_ahead_node_pool.h"

#include "server/records/pool_memory.h"

LookAheadNodeList LookAheadNodePool = {0, nullptr, nullptr};

void InitLookAheadNodePool() { LookAheadNodePool = {0, nullptr, nullptr}; }

void FreeLookAheadNodePool() {
  LookAheadNode* node = LookAheadNodePool.first;
  // Bounded by the count, so a damaged link cannot make the walk run forever.
  for (int16_t i = 0; node != nullptr && i < LookAheadNodePool.count; ++i) {
    LookAheadNode* next = node->next;
    ReleaseBlock(node);
    node = next;
  }
  InitLookAheadNodePool();
}
