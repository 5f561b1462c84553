#pragma once
// The motion side of the kinematic groups: a request naming some axes of an active group is
// completed with the others, a group block's step obeys the group's limits (level 11), and
// the axes of a group hand their targets to the group, which commits the axis positions
// once all five have reported (the distribution).
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_motion_build.h"

struct RtBlockAxisEntry;

// Completes the frame: every axis of an active group the request names takes its programmed
// coordinate, and the group's other axes are appended with their transformed coordinates.
// The group keeps the new coordinates only when the block is queued (RtTakeGroupRequests).
// 16: a value that is not finite or no room for the appended entries.
int16_t RtCompleteGroupRequests(RtMotionBuild& build);
void RtTakeGroupRequests(RtMotionBuild& build);

// The axis's coordinate in its active group's commanded tool tip, or false.
bool RtGroupCommandedTip(const RtAxis& axis, double& tip);

// Level 11's step of a group block: s and L after the step, v the speed, p the speed at the
// cycle's start. Nothing for a block outside a group.
void RtLimitGroupStep(const RtMotionBlock& block, int64_t& s, int64_t& L, int64_t& v, int64_t p);

// The set-point report: true when the entry's target went to its axis's group.
bool RtGroupSetPointReport(RtCoreDescriptor& core, RtMotionBlock& block, RtBlockAxisEntry& entry,
                           int64_t target);
