#pragma once
// Deferred pool requests of the core. A tick may not call the pool, so it posts a request
// in the driver's CoreMemoryRequest cells and the cycle source serves it after the tick
// (ServiceCoreMemoryRequest); a later call takes the result:
//
//   allocation state 0 --post size--> 1 --driver--> 2 --taken into a slot--> 0
//   release state    0 --post block--> 1 --driver--> 2 --slot cleared-----> 0
//
// Every block the core holds sits in one of the 100 pool-buffer slots, released at
// shutdown.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/core/frame/rt_records.h"
#include "driver/driver_cells.h"

inline constexpr uint32_t kRtPoolMinimumBytes = 512;

// The pool-buffer slots of RtConfigRecord: blocks held by the core, null = free slot.
using RtPoolSlots = std::span<void*, static_cast<size_t>(kRtPoolBufferSlots)>;

// The core's side of its pool requests (the state is RtConfigRecord::poolRequests for the
// core's own requests).
struct RtPoolBuffers {
  RtPoolSlots slots;
  RtPoolRequestState& state;
};

enum class RtPoolAnswer : uint8_t {
  kDone,      // allocation: the block is in *block; release: the slot is cleared
  kNotReady,  // posted or in progress: call again after a tick
  kFailed,    // no free slot, pool exhausted, or not a block of the core
};

// Asks for a block of at least `size` bytes (512 at least).
RtPoolAnswer RtRequestPoolBlock(const RtPoolBuffers& buffers, CoreMemoryRequestCells& request,
                                uint32_t size, void** block);

// Gives a block of the core back to the pool.
RtPoolAnswer RtReleasePoolBlock(const RtPoolBuffers& buffers, CoreMemoryRequestCells& request,
                                void* block);
