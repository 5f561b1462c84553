#pragma once
// Planning a block against its neighbours in the handle's queue: merging blocks too short
// to move, junction speeds, blends, the backward pass and the start of the blocks that may
// run. Errors go into the configuration's error word; an error leaves every earlier block
// and the handle as they were (the planner keeps a bounded journal of what it and the corner
// smoothing write, and puts it back).
//
// A block that is not run (blending off) or is merged into its predecessor (shorter than the
// handle's minimum step) is freed here with status 0: its handle pointer is null afterwards.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

void RtPlanMotionBlock(RtCoreDescriptor& core, RtMotionBlock& block);

// Plans a queued block again (its limits, blend set-up, junction, corners and the backward
// pass), without merging or starting it. A started block only loses its profile bit.
void RtReplanMotionBlock(RtCoreDescriptor& core, RtMotionBlock& block);

// A block is planned again: a queued block through the planner (RtReplanMotionBlock), a
// started one only loses its profile bit; then the installed hook (tests) sees it.
using RtBlockHook = void (*)(RtMotionBlock* block);
RtBlockHook RtInstallReplanHook(RtBlockHook hook);
void RtReplanBlock(RtMotionBlock* block);

// Starts the handle's queued blocks that may run now, as a plan does after queuing a block.
// For the queue's closing: a condition block waits there until it is the last block.
void RtStartQueuedBlocks(RtMotionHandle& handle);

// Services of the planner and the corner curves.
// The junction speed through a corner of one axis whose cosine changes by delta: the speed
// unchanged for a pulse axis or delta <= 0.001, else at most the axis's acceleration (its
// acceleration jerk term when it has one) over delta; a limit below 2.0 becomes 0. entry may
// be null.
float RtAxisCornerSpeed(const RtAxis& axis, const RtBlockAxisEntry* entry, double delta,
                        float speed);
// Lowers the block's speed, exit speed and junction limit to the axis's speed limit / factor,
// its acceleration (limit and effective) to the axis's acceleration / factor and its
// deceleration likewise: factor is how much faster than the path the axis moves. Nothing for
// a factor that is not positive and finite. The axis is not changed.
void RtApplyAxisLimits(RtMotionBlock& block, const RtAxis& axis, double factor);
// A blend parameter, or the default when it is at or above 1e30.
float RtPickParameter(float value, float fallback);
