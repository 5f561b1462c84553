#pragma once
// A channel's motion ring: the motion blocks sent to the driver and not yet passed, 128 at
// most, in one allocation (header and entries).
//
//        read            write (0 .. 2*capacity-1)
//         v                v
//   [ . . A B C D . . . . . ]      slot of an index: index, less the capacity when not below
//
// The ring is empty when read >= write and full when write - capacity >= read. When the
// read index reaches the capacity it goes back to 0 and the capacity comes off the write
// index, so the two stay comparable; a slot is found without division.
//
// No locking of their own: callers hold ExecutiveLock (the ring is allocated and freed
// under AllocatorLock by its owner). A null ring answers 0 and changes nothing.
#include <cstdint>

#include "server/executive/motion_block.h"

inline constexpr int16_t kMotionRingCapacity = 128;

// The header alone: the executive's element ring shares InitMotionRing and PopMotionBlock.
struct MotionRingHeader {
  int16_t capacity;        // kMotionRingCapacity
  int16_t count;           // queued entries
  int16_t writeIndex;      // 0 .. 2 * capacity - 1
  int16_t readIndex;       // 0 .. capacity - 1
  int16_t overflowLogged;  // the ring was found full once (logged once per ring)
};

struct MotionRing : MotionRingHeader {
  MotionBlock entries[kMotionRingCapacity];
};

// capacity 128, count, write and read 0.
void InitMotionRing(MotionRingHeader* ring);
// 0 when full; else the block is copied into the write slot, write and count + 1, 1.
int16_t PutMotionBlockCnc(const MotionBlock* block, MotionRing* ring);
// The same for the drilling and lathe form (its CNC-only value is not kept).
int16_t PutMotionBlock(const MotionBlock* block, MotionRing* ring);
// A block filled where it is queued: the write slot zeroed, or null when the ring is full
// (nothing changes). CommitMotionBlock then queues what was filled in it (write and count
// + 1), as PutMotionBlockCnc queues a copy.
MotionBlock* BeginMotionBlock(MotionRing* ring);
void CommitMotionBlock(MotionRing* ring);
// 0 when read + i >= write (or i < 0), out unchanged; else the i-th queued block into out, 1.
int16_t GetMotionBlockCnc(int16_t i, MotionBlock* out, const MotionRing* ring);
int16_t PeekMotionBlock(int16_t i, MotionBlock* out, const MotionRing* ring);
// Takes the oldest entry off (header only). An empty ring logs message 173 and is unchanged.
void PopMotionBlock(MotionRingHeader* ring);
