#pragma once
// A block's geometry (path length, circle, direction cosines) and its dynamic limits per
// cycle: the smallest of the handle's, the request's, the axes' scaled by their share of
// the motion, the gears', the system's and the special moves' rules.
//
// Runs on a block whose axis entries are filled (target, start, the distance in the cosine
// field). No axis is touched, and the frame only on success (codes 26/27 get the length
// back in value 3); a refused block is left for the command to free.
#include <cstdint>

#include "driver/core/motion/rt_motion_build.h"

// Answers 0; 14 for a circle without its extra record; 16 for a bad circle (radius not
// positive, start equal to end in radius form, fewer than two plane axes), bad values after
// the axes of codes 26/27, or any value that would leave a non-finite number in the block;
// 20 for a circle end point off the circle by more than the configured tolerance.
int16_t RtBlockGeometry(RtMotionBuild& build);
