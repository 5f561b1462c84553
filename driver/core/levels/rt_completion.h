#pragma once
// Level 18 and the completion dispatcher. A level routine that ends an activity writes an end
// code into its context, removes the context from its level and posts it to level 18. Level
// 18 copies the context's header into the core's last-finished block and runs the
// dispatcher, which does the bookkeeping of that end code: it updates the owners, counts
// down the operations that wait for several axes, cancels their timed waits, writes -1 into
// the status words the interpreter polls and raises motion-event bits.
#include <cstdint>

#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_core_image.h"

// End codes a context carries to level 18; codes above 14 act as kNone.
enum class RtEndCode : uint16_t {
  kNone = 0,
  kAxisStarted = 1,
  kServoOn = 2,
  kBlockDone = 3,
  kServoOff = 4,
  kAxisHeld = 5,
  kReset = 6,
  kBlockStopped = 7,
  kServoRequestEnded = 8,
  kTimedWaitExpired = 9,
  kGearEnded = 10,
  kCoordinationEnded = 11,
  kSpindleRampEnded = 12,
  kBlockMarked = 13,
  kHoldRequestEnded = 14,
};
inline constexpr uint16_t kRtLastEndCode = 14;

// Bits the dispatcher ORs into the driver's motion-event word.
enum RtMotionEvent : uint32_t {
  kRtEventAxesStarted = 0x1,
  kRtEventServoOn = 0x2,
  kRtEventBlockDone = 0x4,
  kRtEventEmergencyDone = 0x8,
  kRtEventServoRequestEnded = 0x10,
  kRtEventTimedWaitExpired = 0x20,
  kRtEventBlockStopped = 0x40,
  kRtEventGearEnded = 0x80,
  kRtEventCoordinationEnded = 0x800,
  kRtEventHoldComplete = 0x1000,
  kRtEventResetDone = 0x2000,
  kRtEventSpindleRampEnded = 0x4000,
  kRtEventSpindleStopDone = 0x8000,
  kRtEventBlockEndOutput = 0x20000,
  kRtEventBlockMarked = 0x40000,
  kRtEventHoldRequestEnded = 0x80000,
};

// Fills header from a context of any kind (first byte its kind: axis 4, block 3, timed wait
// 5, gear 6, 30-byte 7, 48-byte 8, spindle 10, RtCompletionContext 12); false for any other
// kind (the header is then cleared, end code 0).
bool RtReadFinishedHeader(void* context, RtFinishedHeader* header);

// Runs the branch of the end code in core.lastFinished, then leaves its end code 0.
void RtDispatchCompletion(RtCoreDescriptor& core);
void RtDispatchCompletion();  // on the current core; nothing without one

// The end of an emergency: with level 9 empty the machine is in general emergency with its
// servo off; event bit 3, the emergency's wait cancelled and its done word signalled.
void RtFinishEmergency(RtCoreDescriptor& core);
// A pending end of handle answered now: its wait cancelled, its word signalled and cleared
// (the stops and the reset take over the handle's end).
void RtAnswerEndOfHandle(RtCoreDescriptor& core, RtMotionHandle& handle);

// Level 18, once per context: copy its header, dispatch, remove it from level 18.
void RtCompletionTask(void* context, RtTaskRecord* task);
// Level 13 (hold), once per held axis.
void RtHoldTask(void* context, RtTaskRecord* task);
// Gives levels 13 and 18 their routines.
void RtInstallHoldAndCompletionLevels(RtStateBlock& state);

// Writes -1 to *word when word is not null.
inline void RtSignalWord(int16_t* word) {
  if (word != nullptr) *word = -1;
}
