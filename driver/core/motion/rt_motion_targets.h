#pragma once
// The motion command's per-axis steps: the targets of the entries, the checks of the moved
// axes, the block's axis entries and the servo checks. Each answers 0 or a status and
// records in the build what a refusal must take back.
#include <cstdint>

#include "driver/core/motion/rt_motion_build.h"

// Resolves every entry's axis and target (absolute or as a distance), remembering each
// axis's flags for the undo. The frame's count is every entry used: a circle's four entries
// (axis, centre or "RADIUS", axis, centre) come first, and the values of codes 26 and 27
// (three) and of the output move's axis form (one) come last; neither are axes. An axis of an
// active kinematic group takes tool-tip counts (no offset) from its group's commanded tool
// tip; in a joint-space move the pair's joints take the place of its virtual axes.
int16_t RtResolveMotionTargets(RtMotionBuild& build);
// The jog count, gantry, homing, ownership and extra-record checks of the moved axes. What
// it adds (jog count, ownership, handle mask, speed) is recorded in the build for the
// caller's undo.
int16_t RtCheckMovedAxes(RtMotionBuild& build);
// The block's axis entries in chunks, its second commanded positions and homing mode bits.
int16_t RtFillBlockAxes(RtMotionBuild& build);
// The servo checks of the block's axes (skipped for a block that does not command).
int16_t RtServoCheckBlock(RtMotionBuild& build);
// Gives every remembered axis back its flags and second commanded position.
void RtRestoreMotionAxes(RtMotionBuild& build);
// Whether a block queued on the build's handle moves the axis: only then does the axis's
// second commanded position say where the blocks ahead leave it, and a queued block starts it
// there; otherwise it starts where the axis stands.
bool RtMovedByBlocksAhead(const RtMotionBuild& build, const RtAxis& axis);
