#pragma once
// The direct entry of the motion command: the cycle start's return move hands its frame
// here. The default intake is the motion command's direct entry (RtMotionCommandDirect);
// tests install an intake of their own.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_motion_frame.h"

// The status of an intake that does not serve the request (nothing queued).
inline constexpr int16_t kRtMotionNotServed = 43;

using RtMotionIntake = int16_t (*)(RtCoreDescriptor& core, RtMotionFrame& frame);

// Runs the installed intake; writes its status into the frame and returns it.
int16_t RtMotionCommand(RtCoreDescriptor& core, RtMotionFrame& frame);

// Test hook: installs intake (null: the default) and returns the one it replaced (null for
// the default).
RtMotionIntake RtInstallMotionIntake(RtMotionIntake intake);
