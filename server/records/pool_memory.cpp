/*
 * Wraps the C heap under one allocator lock and counts the blocks handed out and not yet given
 * back.
 */
#include "server/records/pool_memory.h"

#include <atomic>
#include <cstdlib>

#include "server/records/server_globals.h"

namespace {
std::atomic<int64_t> g_liveBlocks{0};
}

void* AllocateBlock(size_t bytes) {
  win32::Guard allocator(AllocatorLock());
  // Zero bytes are asked for as 1, because calloc may answer null for 0 and the next line would
  // take that for exhaustion.
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) std::abort();  // the server needs memory for every record it queues
  ++g_liveBlocks;
  return block;
}

void* AllocateUnzeroedBlock(size_t bytes) {
  win32::Guard allocator(AllocatorLock());
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) std::abort();
  ++g_liveBlocks;
  return block;
}

void ReleaseBlock(void* block) {
  if (block == nullptr) return;
  win32::Guard allocator(AllocatorLock());
  std::free(block);
  --g_liveBlocks;
}

int64_t LiveBlockCount() { return g_liveBlocks.load(); }
