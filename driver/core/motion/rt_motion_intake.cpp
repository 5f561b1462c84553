/*
 * Passes a motion frame to the handler in gIntake, which starts as RtMotionCommandDirect and can
 * be replaced, and records the handler's status in the frame.
 */
#include "driver/core/motion/rt_motion_intake.h"

#include "driver/core/motion/rt_motion_command.h"

namespace {

RtMotionIntake gIntake = RtMotionCommandDirect;

}  // namespace

int16_t RtMotionCommand(RtCoreDescriptor& core, RtMotionFrame& frame) {
  frame.status = 0;
  frame.status = gIntake(core, frame);
  return frame.status;
}

RtMotionIntake RtInstallMotionIntake(RtMotionIntake intake) {
  RtMotionIntake previous = gIntake;
  gIntake = intake != nullptr ? intake : RtMotionCommandDirect;
  return previous == RtMotionCommandDirect ? nullptr : previous;
}
