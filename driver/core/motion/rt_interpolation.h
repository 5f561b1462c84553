#pragma once
// Level 11: the path interpolation of the started motion blocks. Each pass advances one
// block by one cycle: start conditions, planning, the speed profile (trapezoid with a
// braking point, optional sine or jerk-limited transitions), the end test, the hand-over of
// the cycle's rest to the next block, the curve step of a curve block, the hand-off to the
// distribution and the completion of a block at its end.
//
// Speeds are counts per cycle, accelerations counts per cycle squared, lengths counts.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

// The level's scratch: cleared (handed-over block, flags, carried step) at the start of
// every block's pass.
RtInterpolationScratch& RtInterpolationScratchOf(RtCoreDescriptor& core);

// One pass of level 11 for one block.
void RtInterpolationPass(RtCoreDescriptor& core, RtMotionBlock& block);

// The level routine (context: a block).
void RtInterpolationTask(void* context, RtTaskRecord* task);
// Gives level 11 its routine.
void RtInstallInterpolationLevel(RtStateBlock& state);

// The speed profile of one cycle (steps 1-6 of the profile and the end test): s, v and L of
// the block; true when the block reaches its end in this cycle (a hand-over is done when
// blending is allowed and the block overshoots). Exposed for the tests of the profile.
bool RtPathProfileStep(RtCoreDescriptor& core, RtMotionBlock& block);

// The largest path speed: 2^31 - 1 (2^31 fits no int32).
inline constexpr double kRtPathSpeedCap = 2147483647.0;
