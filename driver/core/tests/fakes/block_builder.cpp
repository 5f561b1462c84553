/*
 * Puts one prepared frame through the core's motion command entry and works out from the handle's
 * queue whether a new block came of it. DefineTestHandle supplies a handle for such frames, and
 * Build keeps the status and handle that HandleRecord later looks up by. Both changes to the core
 * run under CoreRequestLock; HandleRecord takes no lock itself.
 */
#include "driver/core/tests/fakes/block_builder.h"

#include "driver/core/rt_motion_command.h"
#include "driver/core/rt_motion_handles.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

uint16_t DefineTestHandle(RtCoreDescriptor& core, int16_t optionCode,
                          std::vector<double> optionValues) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtHandleDefinition d;
  d.optionCode = optionCode;
  d.overrides[0] = d.overrides[1] = d.overrides[2] = 100.0;  // percent: 0 would stand still
  // Values past the fourth are dropped; missing ones keep the definition's defaults.
  for (size_t i = 0; i < optionValues.size() && i < 4; ++i) d.optionValues[i] = optionValues[i];
  RtDefineMotionHandle(core, d);
  return d.status == RtHandleStatus::kOk ? d.handle : 0;
}

RtMotionHandle* BlockBuilder::HandleRecord() const {
  return handle_ == 0 ? nullptr : RtFindMotionHandle(core_, handle_);
}

RtMotionBlock* BlockBuilder::Build() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtMotionFrame& frame = frame_.Frame();
  RtMotionHandle* before = frame.handle == 0 ? nullptr : RtFindMotionHandle(core_, frame.handle);
  // Noted before the entry runs, because an accepted command that leaves the same last block added
  // none and counts as merged.
  const RtMotionBlock* lastBefore = before != nullptr ? before->lastBlock : nullptr;
  status_ = RtMotionCommandEntry(core_, frame);
  handle_ = frame.handle;
  merged_ = false;
  if (status_ != 0) return nullptr;
  RtMotionHandle* h = RtFindMotionHandle(core_, handle_);
  RtMotionBlock* last = h != nullptr ? h->lastBlock : nullptr;
  if (last == nullptr || last == lastBefore) {
    merged_ = true;
    return nullptr;
  }
  return last;
}

}  // namespace core_testing
