#pragma once
// Stand-in of the servo-on command (-2) until it exists: its per-axis step, which puts each
// selected axis with a command output into the servo level. The command's answer, its count
// and its timed wait are not built; code -2 still answers 43.
//
// Per axis, in index order: skipped when already a live context of level 9; else end code 0,
// state flags kept to bits 1, 2, 4, 10..13 and group flags to bits 1, 2, 14, 15, state flag
// 15 when mode flags A bit 24 or 27, handshake bits 1, 8, 9 and latch bit 7 cleared, the
// start-up counter loaded with the phase delay, the issuing slot recorded; an axis powered
// down at rest that keeps its enable (marker flag 2, group flag 14) gets its output offset
// written and its enable output on at once; then it is posted to level 9.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

namespace core_testing {

struct ServoOnSelection {
  bool byGroup = false;      // only axes whose machine group is in the mask (0 never is)
  uint64_t groupMask = 0;    // bit g-1: machine group g
  uint16_t issuingSlot = 0;  // 1-based axis-handle slot; 0: internal
};

struct ServoOnCount {
  uint16_t axes = 0;                // axes posted to level 9
  uint16_t largestEnableDelay = 0;  // cycles (TIME_BRAKE_ENABLE)
};

// Inside the core mutex, as the command handler posts.
ServoOnCount ServoOnAsServoOnWill(RtCoreDescriptor& core, const ServoOnSelection& selection = {});
// The same for one axis (true when it was posted).
bool ServoOnAxisAsServoOnWill(RtAxis& axis, uint16_t issuingSlot = 0);

}  // namespace core_testing
