#pragma once
// The virtual axes of a motion command: where a virtual axis stands (from its pair's joints),
// and the joint-space move, whose virtual end point becomes the joints' end points once.
#include <cstdint>

#include "driver/core/motion/rt_motion_build.h"

// The current coordinate of virtual axis v (counts, as its targets are): the pair's forward
// transform of its joints where the block will start them.
int64_t RtVirtualStart(const RtMotionBuild& build, const RtAxis& v);

// Replaces the virtual entries of the build by their pairs' joints with the joints' targets.
// 18: an axis twice, a joint named with its pair, more than two pairs; 19: a target outside
// a virtual axis's travel or out of the arm's reach.
int16_t RtTransformVirtualTargets(RtMotionBuild& build);

// An interpolated move: the virtual entries keep their coordinates and take the marks of
// their pairs (a coordinate the move does not name is appended where it stands, and so is a
// pair's rotary axis, which keeps the tool's orientation); the pairs' starts go into the
// build. 16: a circle; 18 as above.
int16_t RtCollectVirtualPath(RtMotionBuild& build);

// Where the block starts a joint: its held command position behind a handle with options.
int64_t RtVirtualJointNow(const RtMotionBuild& build, const RtAxis& joint);
