#pragma once
// One motion command while it builds its block: what its steps hand on to each other, and
// what a refusal takes back so that the core is left as it was.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_motion_frame.h"

// No member initialisers: a command's build leaves its 75 axis slots as they are and each slot
// is cleared (RtMotionBuildAxis{}) when an entry takes it; only axes[0..axisCount) are read.
struct RtMotionBuildAxis {
  RtAxis* axis;                     // the named axis (physical or virtual)
  const RtMotionFrameEntry* entry;  // its frame entry
  int64_t target;                   // counts, absolute
  int64_t start;                    // counts: where the axis starts the block
  double distance;                  // counts: target - start (rotary: wrapped)
  // Taken back on a refusal.
  uint16_t stateFlags, startFlags;
  int64_t heldCommandPosition;  // the second commanded position
  uint32_t entryFlags;          // an interpolated virtual move's marks of the block entry
};

struct RtMotionBuild {
  RtCoreDescriptor* core = nullptr;
  RtMotionFrame* frame = nullptr;
  bool interpreterEntry = false;  // false: the direct entry (cycle start's return move)
  RtMotionHandle* handle = nullptr;
  bool handleCreated = false;
  RtMotionBlock* block = nullptr;  // null until appended
  uint16_t axisCount = 0;          // axes resolved from the entries
  RtMotionBuildAxis axes[kRtMotionFrameEntries];
  bool notCommanding = false;  // fourth flag bit 8
  bool pulse = false;          // a pulse axis moves (second flag bit 5)
  bool coupled = false;        // a virtual axis's state flag bit 11
  bool virtualAxes = false;
  // An interpolated virtual move: per pair where it stands (x, y and the rotary coordinate,
  // counts) when the block starts.
  double virtualStart[2][3] = {};
  uint64_t physicalMask = 0;  // bit n-1: physical axis n moves
  // A circle: the centre of the first two axes (counts, absolute), or the radius form.
  bool radiusForm = false;
  double radius = 0;  // counts
  double centre[2] = {};
  // The command's own changes, taken back on a refusal.
  uint64_t ownershipAdded = 0;   // bits added to the configuration's ownership mask
  uint64_t handleMaskAdded = 0;  // bits added to the handle's axis mask
  bool speedLowered = false;
  float handleSpeed = 0;        // the handle's speed percentage before it was lowered
  bool jogCounted = false;      // the command raised the jog count
  bool latchResult12 = false;   // a servo check asked for the command to be sent again
  uint8_t groupsCompleted = 0;  // bit g-1: kinematic group g completed the request
};
