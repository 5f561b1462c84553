#pragma once
// The motion command: one positioning request becomes one validated, planned and queued
// block, or it is refused with the core exactly as it was.
//
//   validation, resources, handle -> targets -> checks of the moved axes -> block header
//   (RtAppendMotionBlock) -> axis entries -> geometry and limits -> servo checks -> plan
//
// Any refusal after the handle is defined takes back the axes' flags and held positions,
// the ownership and handle-mask bits the command added, the handle's lowered speed
// percentage, the jog count, the block, and a handle the command created.
#include <cstdint>

#include "driver/core/motion/rt_motion_build.h"

// The interpreter's entry; the status is also left in the frame.
int16_t RtMotionCommandEntry(RtCoreDescriptor& core, RtMotionFrame& frame);
// The direct entry (the cycle start's return move), the default motion intake.
int16_t RtMotionCommandDirect(RtCoreDescriptor& core, RtMotionFrame& frame);

// Takes a free block onto the build's handle queue (build.block) and fills its header and
// condition fields; null, with the error in the configuration's error word (2 a reference
// axis missing or virtual, 13 no block, 14 no extra record, 16 a bad value, 36/37 a point
// refused), when it cannot. A block it returns is counted in the handle's queue.
RtMotionBlock* RtAppendMotionBlock(RtMotionBuild& build);
