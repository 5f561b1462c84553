#include "server/records/pool_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "server/records/server_globals.h"

namespace {
std::atomic<int64_t> g_liveBlocks{0};
}

void* AllocateBlock(size_t bytes) {
  win32::Guard allocator(AllocatorLock());
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) std::abort();  // the server needs memory for every record it queues
  ++g_liveBlocks;
  return block;
}

void ReleaseBlock(void* block) {
  if (block == nullptr) return;
  win32::Guard allocator(AllocatorLock());
  std::free(block);
  --g_liveBlocks;
}

void* ResizeBlock(void* block, size_t oldBytes, size_t newBytes) {
  if (block == nullptr) return AllocateBlock(newBytes);
  win32::Guard allocator(AllocatorLock());
  void* grown = std::realloc(block, newBytes == 0 ? 1 : newBytes);
  if (grown == nullptr) std::abort();
  if (newBytes > oldBytes) {
    std::memset(static_cast<unsigned char*>(grown) + oldBytes, 0, newBytes - oldBytes);
  }
  return grown;
}

int64_t LiveBlockCount() { return g_liveBlocks.load(); }
