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

// Fills header from a context of any kind (first byte its kind: axis 4, block 3, timed wait
// 5, gear 6, 30-byte 7, 48-byte 8, spindle 10, RtCompletionContext 12); false for any other
// kind (the header is then cleared, end code 0).
bool RtReadFinishedHeader(void* context, RtFinishedHeader* header);

// Runs the branch of the end code in core.lastFinished, then leaves its end code 0.
void RtDispatchCompletion(RtCoreDescriptor& core);
void RtDispatchCompletion();  // on the current core; nothing without one

// A pending end of handle answered now: its wait cancelled, its word signalled and cleared
// (the stops and the reset take over the handle's end).
void RtAnswerEndOfHandle(RtCoreDescriptor& core, RtMotionHandle& handle);

// Level 18, once per context: copy its header, dispatch, remove it from level 18.
void RtCompletionTask(void* context, RtTaskRecord* task);
// Level 13 (hold), once per held axis.
void RtHoldTask(void* context, RtTaskRecord* task);
// Gives levels 13 and 18 their routines.
void RtInstallHoldAndCompletionLevels(RtStateBlock& state);
