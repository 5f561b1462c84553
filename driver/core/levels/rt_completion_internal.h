#pragma once
// Shared between the completion dispatcher's files: the motion-block branches and the small
// steps every branch uses.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

namespace rt_completion {

// ORs bits into the driver's motion-event word (none: nothing).
void RaiseEvent(RtCoreDescriptor& core, uint32_t bits);
// Writes -1 to the word (when there is one) and clears the pointer.
void SignalAndClear(int16_t*& word);
// Counts down only while positive; true only on the step from 1 to 0.
bool CountDown(uint8_t& count);
bool CountDown(uint16_t& count);

}  // namespace rt_completion

// End codes 3 (block done), 7 (block stopped) and 13.
void RtCompleteBlockDone(RtCoreDescriptor& core, RtMotionBlock& block);
void RtCompleteBlockStopped(RtCoreDescriptor& core, RtMotionBlock& block);
void RtCompleteBlockMarked(RtCoreDescriptor& core, RtMotionBlock& block);
