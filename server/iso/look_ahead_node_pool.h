#pragma once
// The pool of look-ahead queue nodes: nodes taken out of a head's queue go to its tail, new
// nodes come from its head, and nodes are freed only at shutdown.
//
// For now the pool itself: the queues that take and return nodes come with the look-ahead.
#include <cstdint>

struct LookAheadNode {
  LookAheadNode* previous;
  LookAheadNode* next;
};

struct LookAheadNodeList {
  int16_t count;
  LookAheadNode* first;
  LookAheadNode* last;
};

extern LookAheadNodeList LookAheadNodePool;

// Start-up: empties the pool header without freeing anything.
void InitLookAheadNodePool();
// Teardown: deletes every node of the pool.
void FreeLookAheadNodePool();
