#pragma once
// The direct entry of the motion command: the cycle start's return move hands its frame
// here. The motion command itself is still to come, so the intake answers 43 (not served)
// and queues nothing; tests install an intake of their own.
#include <cstdint>

#include "driver/core/rt_core_image.h"

inline constexpr uint16_t kRtMotionFrameEntries = 64;

// Kind bits of a motion frame.
enum RtMotionKind : uint32_t {
  kRtMotionCircular = 0x1,
  kRtMotionDistances = 0x2,
  kRtMotionInterpolated = 0x4,  // interpolated move (the cycle start's return move)
};

struct RtMotionFrameEntry {
  char name[8];   // the axis name, zero-terminated when shorter
  double value;   // user units: a target, or a distance with kRtMotionDistances
};

// The motion parameter frame, as far as the direct entry uses it.
struct RtMotionFrame {
  uint32_t kind = 0;            // RtMotionKind bits
  uint32_t options = 0;
  int16_t* statusWord = nullptr;  // the block's word, signalled at its end; null none
  int16_t status = 0;           // out
  uint16_t handle = 0;          // in: 0 allocate; out: the handle
  uint16_t count = 0;           // entries used
  double speed = 0;             // units per minute; 0 the handle's
  double acceleration = 0;      // units per second squared; 0 the handle's
  double deceleration = 0;
  RtMotionFrameEntry entries[kRtMotionFrameEntries] = {};
};

inline constexpr int16_t kRtMotionNotServed = 43;

using RtMotionIntake = int16_t (*)(RtCoreDescriptor& core, RtMotionFrame& frame);

// Runs the installed intake; writes its status into the frame and returns it.
int16_t RtMotionCommand(RtCoreDescriptor& core, RtMotionFrame& frame);

// Test hook: installs intake (null: the default) and returns the one it replaced.
RtMotionIntake RtInstallMotionIntake(RtMotionIntake intake);
