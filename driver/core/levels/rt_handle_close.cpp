#include "driver/core/levels/rt_handle_close.h"

#include <cmath>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_multi_call.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/motion/rt_motion_handles.h"

void RtEndHandle(RtCoreDescriptor& core, RtEndOfHandle& request) {
  request.status = 0;
  RtMotionHandle* h = RtFindMotionHandle(core, request.handle);
  if (h == nullptr || (h->flagsA & kRtHandleReleased) != 0) {
    request.status = static_cast<int16_t>(RtHandleStatus::kInvalid);
    return;
  }
  if (h->queuedBlocks == 0 && h->firstBlock == nullptr) {
    if (request.flag == 0) {
      h->optionFlags &= static_cast<uint16_t>(~kRtOptionsGiven);
      RtAutoReleaseMotionHandle(core, request.handle);
    }
    if (request.statusWord != nullptr) *request.statusWord = -1;
    return;
  }
  h->endWord = request.statusWord;
  h->optionFlags &= static_cast<uint16_t>(~kRtBlendingOff5);
  // Released at the drain: the last freed block releases a handle without options.
  if (request.flag == 0) h->optionFlags &= static_cast<uint16_t>(~kRtOptionsGiven);
  RtStopHandleBlocks(core, h);
  if (request.waitSeconds > 0) {
    RtStartTimedWait(request.waitSeconds, request.statusWord, &h->endWait);
  }
}

// A slot this very lookup took is only freed again. A slot whose hold memory serves an
// attachment of kind 3 or 5, or that a code 29 is still attached to, stays until that has
// ended. Otherwise a positive core handle ends (no status word, no wait) and the slot is
// freed, giving back a hold memory it kept for a resume that can no longer come (taking the
// slot anew forgets the pointer, and the memory would stay in use for good).
void RtCommandCloseHandle(RtCommand& command) {
  RtAxisHandleSlot& slot = *command.slot;
  RtConfigRecord& config = *command.core->config;
  if (command.slotTakenByLookup) {
    RtFreeAxisHandle(slot, false, config);
    return;
  }
  const uint16_t attachment = slot.kindFlags & kRtAttachmentKindMask;
  // A code 29 still running on this slot holds its handle and slot: freed under it, level 17
  // would go on acting on whatever takes them next.
  if ((slot.handleFlags & kRtHandleAttached) != 0 ||
      ((slot.kindFlags & kRtHoldMemoryAttached) != 0 && (attachment == 3 || attachment == 5))) {
    command.header.flags |= kRtCommandStarted;
    command.header.pending = kRtNotFinished;
    return;
  }
  command.header.pending = kRtFinished;
  if (slot.coreHandle > 0) {
    RtEndOfHandle end;
    end.handle = static_cast<uint16_t>(slot.coreHandle);
    RtEndHandle(*command.core, end);  // a handle no longer valid has nothing left to close
    slot.coreHandle = 0;
  }
  RtDropHoldMemory(slot);
  RtFreeAxisHandle(slot, slot.identifier > 0, config);
}

namespace {

constexpr uint32_t kEndWaitOffset = 12;

RtMultiCallStart StartEndOfHandle(RtCommand& command, RtMultiCallWords words) {
  const double wait = command.Read<double>(kEndWaitOffset);
  if (!std::isfinite(wait)) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  const RtAxisHandleSlot& slot = *command.slot;
  RtEndOfHandle end;
  end.statusWord = words.second;
  end.waitSeconds = wait;
  end.handle = slot.coreHandle > 0 ? static_cast<uint16_t>(slot.coreHandle) : 0;
  RtEndHandle(*command.core, end);
  // A handle already gone (a jog whose block ended released it, or none was made) leaves
  // nothing to end: the stop of an axis at rest is done, not refused.
  if (end.status == static_cast<int16_t>(RtHandleStatus::kInvalid)) {
    return RtMultiCallStart::kFinished;
  }
  if (end.status != 0) {
    command.SetStatus(end.status);
    return RtMultiCallStart::kFinished;
  }
  return *words.second == -1 ? RtMultiCallStart::kFinished : RtMultiCallStart::kRunning;
}

}  // namespace

void RtCommandEndOfHandle(RtCommand& command) {
  // A poll that finds its slot new: a close freed the slot the end ran on, and its end with
  // it (a jog's end closes the identifier a stop of the same axis still polls). The close
  // ended the handle, so nothing is left to wait for; polled on the new slot, whose words
  // nothing ever writes, the end would stay pending for good.
  if ((command.header.flags & kRtCommandStarted) != 0 && command.slotTakenByLookup) {
    RtGiveBackLookupSlot(command);
    command.header.pending = kRtFinished;
    return;
  }
  RtRunMultiCall(command, StartEndOfHandle);
  if (command.malformed) return;
  if (command.header.pending != kRtFinished && command.header.status == 0) return;
  RtAxisHandleSlot& slot = *command.slot;
  if (slot.coreHandle > 0) slot.coreHandle = static_cast<int16_t>(-slot.coreHandle);
  slot.handleFlags &= static_cast<uint16_t>(~(kRtHandleMotionStarted | kRtHandleStopWhileIdle));
}
