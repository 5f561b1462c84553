#pragma once
// Zeroed heap blocks for pooled records, list headers and the blocks records own. Taken and
// released under AllocatorLock, so that records travel between threads without a heap lock
// of their own.
#include <cstddef>
#include <cstdint>

void* AllocateBlock(size_t bytes);  // zeroed; aborts when memory is exhausted
// The same without the zeroing, for a caller that writes each part before it hands it out
// (a block of records zeroed one by one as they are filled, while they are in the cache).
void* AllocateUnzeroedBlock(size_t bytes);
void ReleaseBlock(void* block);  // null is ignored
// Blocks allocated and not yet released (tests: every path frees what it was given).
int64_t LiveBlockCount();
