/*
 * Gives tests handles and blocks by two routes. Build sends the collected frame through the motion
 * command and compares the handle's last block before and after to tell a new block from a merged
 * one. TakeBareBlock and AddBareEntry go past the command and clear records taken from the core,
 * leaving the fields to the test. DefineTestHandle and Build take CoreRequestLock themselves; the
 * other helpers take no lock.
 */
#include "driver/core/testing/block_builder.h"

#include <gtest/gtest.h>

#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_command.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

uint16_t DefineTestHandle(RtCoreDescriptor& core, int16_t optionCode,
                          std::vector<double> optionValues) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtHandleDefinition d;
  d.optionCode = optionCode;
  d.overrides[0] = d.overrides[1] = d.overrides[2] = 100.0;  // percent: 0 would stand still
  // Values past the fourth are dropped, and with fewer than four the rest keep the definition's
  // defaults.
  for (size_t i = 0; i < optionValues.size() && i < 4; ++i) d.optionValues[i] = optionValues[i];
  RtDefineMotionHandle(core, d);
  return d.status == RtHandleStatus::kOk ? d.handle : 0;
}

RtMotionHandle* DefineDefaultHandle(RtCoreDescriptor& core) {
  RtHandleDefinition d;
  RtDefineMotionHandle(core, d);
  return RtFindMotionHandle(core, d.handle);
}

RtMotionBlock& TakeBareBlock(RtCoreDescriptor& core, RtMotionHandle& handle) {
  RtMotionBlock* b = RtTakeMotionBlock(core, handle);
  EXPECT_NE(b, nullptr) << "no free block";
  // Saved because the assignment below clears the whole record, which would cut the block out of
  // its handle's queue.
  const RtObjectHeader header = b->header;
  RtMotionBlock* next = b->next;
  RtMotionBlock* previous = b->previous;
  *b = RtMotionBlock{};
  b->header = header;
  b->next = next;
  b->previous = previous;
  b->handle = &handle;
  return *b;
}

RtBlockAxisEntry& AddBareEntry(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtBlockAxisChunk* chunk = block.lastChunk;
  // A chunk holds three entries, so on a bare block the first, fourth and seventh calls each take
  // a new one.
  if (chunk == nullptr || chunk->used == 3) {
    chunk = RtTakeAxisChunk(core, block);
    EXPECT_NE(chunk, nullptr) << "no free chunk";
    chunk->used = 0;
    ++block.chunkCount;
  }
  RtBlockAxisEntry& e = chunk->entries[chunk->used++];
  e = RtBlockAxisEntry{};
  return e;
}

RtMotionHandle* BlockBuilder::HandleRecord() const {
  return handle_ == 0 ? nullptr : RtFindMotionHandle(core_, handle_);
}

RtMotionBlock* BlockBuilder::Build() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtMotionFrame& frame = frame_.Frame();
  RtMotionHandle* before = frame.handle == 0 ? nullptr : RtFindMotionHandle(core_, frame.handle);
  const RtMotionBlock* lastBefore = before != nullptr ? before->lastBlock : nullptr;
  status_ = RtMotionCommandEntry(core_, frame);
  // Read after the command, so that a handle number it stored in the frame is the one HandleRecord
  // looks up.
  handle_ = frame.handle;
  merged_ = false;
  if (status_ != 0) return nullptr;
  RtMotionHandle* h = RtFindMotionHandle(core_, handle_);
  RtMotionBlock* last = h != nullptr ? h->lastBlock : nullptr;
  // An unchanged or empty tail means the command accepted the frame but left no new block at the
  // end of the queue. A refusal has already returned null above, with merged_ still false.
  if (last == nullptr || last == lastBefore) {
    merged_ = true;
    return nullptr;
  }
  return last;
}

}  // namespace core_testing
