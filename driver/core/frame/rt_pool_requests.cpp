/*
 * Moves blocks between the request cells and the slots by polling: a call that finds its cell idle
 * posts a request, and a repeated call takes the result once it is served. Allocation and release
 * have separate state cells with room for one request each. The posted size and the block being
 * released are remembered between calls.
 */
#include "driver/core/frame/rt_pool_requests.h"

#include <algorithm>

namespace {

constexpr uint32_t kIdle = 0;
constexpr uint32_t kRequested = 1;
constexpr uint32_t kServed = 2;

void** FindSlot(const RtPoolBuffers& buffers, const void* content) {
  for (void*& slot : buffers.slots) {
    if (slot == content) return &slot;
  }
  return nullptr;
}

// A served release is settled: the slot of the block it named is cleared.
void SettleServedRelease(const RtPoolBuffers& buffers, CoreMemoryRequestCells& request) {
  if (request.releaseState.load() != kServed) return;
  if (buffers.state.releasing != nullptr) {
    if (void** slot = FindSlot(buffers, buffers.state.releasing)) *slot = nullptr;
    buffers.state.releasing = nullptr;
  }
  request.releaseState.store(kIdle);
}

bool PostRelease(const RtPoolBuffers& buffers, CoreMemoryRequestCells& request, void* block) {
  if (request.releaseState.load() != kIdle) return false;
  buffers.state.releasing = block;
  request.releasePointer.store(reinterpret_cast<uintptr_t>(block));
  // Stored last: the pointer has to be in place once the state says requested.
  request.releaseState.store(kRequested);
  return true;
}

}  // namespace

RtPoolAnswer RtRequestPoolBlock(const RtPoolBuffers& buffers, CoreMemoryRequestCells& request,
                                uint32_t size, void** block) {
  *block = nullptr;
  size = std::max(size, kRtPoolMinimumBytes);
  // Looked up before the cell is touched: without a free slot a served block stays in the cell for
  // a later call.
  void** slot = FindSlot(buffers, nullptr);
  if (slot == nullptr) return RtPoolAnswer::kFailed;

  switch (request.allocationState.load()) {
    case kServed: {
      void* served = reinterpret_cast<void*>(request.allocation.load());
      const uint32_t servedSize = buffers.state.postedSize;
      if (served == nullptr) {  // pool exhausted
        request.allocationState.store(kIdle);
        buffers.state.postedSize = 0;
        return RtPoolAnswer::kFailed;
      }
      if (servedSize < size) {
        // Posted for a smaller request: hand it back rather than overrun it. It waits in
        // the cell until the release is free.
        if (buffers.state.releasing == nullptr) SettleServedRelease(buffers, request);
        if (PostRelease(buffers, request, served)) {
          buffers.state.releasing = nullptr;  // never in a slot
          request.allocationState.store(kIdle);
          buffers.state.postedSize = 0;
        }
        return RtPoolAnswer::kNotReady;
      }
      *slot = served;
      *block = served;
      request.allocation.store(0);
      request.allocationState.store(kIdle);
      buffers.state.postedSize = 0;
      return RtPoolAnswer::kDone;
    }
    case kIdle:
      // Kept because the cell that takes the size brings back the address. If 600 was posted and a
      // call wants 2000, the served block is handed back and a later call posts 2000.
      buffers.state.postedSize = size;
      request.allocation.store(size);
      request.allocationState.store(kRequested);
      return RtPoolAnswer::kNotReady;
    default:
      return RtPoolAnswer::kNotReady;
  }
}

RtPoolAnswer RtReleasePoolBlock(const RtPoolBuffers& buffers, CoreMemoryRequestCells& request,
                                void* block) {
  if (block == nullptr) return RtPoolAnswer::kFailed;
  // Read before settling clears it: it tells a finished release from a block that is in no slot.
  const bool wasReleasing = buffers.state.releasing == block;
  SettleServedRelease(buffers, request);
  if (FindSlot(buffers, block) == nullptr) {
    return wasReleasing ? RtPoolAnswer::kDone : RtPoolAnswer::kFailed;
  }
  if (buffers.state.releasing == block) return RtPoolAnswer::kNotReady;  // in progress
  // Does nothing while another release occupies the cell; the caller's next call tries again.
  PostRelease(buffers, request, block);
  return RtPoolAnswer::kNotReady;
}
