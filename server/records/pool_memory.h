#pragma once
// Zeroed heap blocks for pooled records, list headers and the blocks records own. Taken and
// released under AllocatorLock, so that records travel between threads without a heap lock
// of their own.
#include <cstddef>
#include <cstdint>

void* AllocateBlock(size_t bytes);  // zeroed; aborts when memory is exhausted
void ReleaseBlock(void* block);     // null is ignored
// Blocks allocated and not yet released (tests: every path frees what it was given).
int64_t LiveBlockCount();
