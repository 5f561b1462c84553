/*
 * Forwards each motion frame through one replaceable function pointer, which starts at a stub that
 * refuses it.
 */
#include "driver/core/rt_motion_intake.h"

namespace {

int16_t NotServed(RtCoreDescriptor& /*core*/, RtMotionFrame& /*frame*/) {
  return kRtMotionNotServed;
}

RtMotionIntake gIntake = NotServed;

}  // namespace

int16_t RtMotionCommand(RtCoreDescriptor& core, RtMotionFrame& frame) {
  frame.status = 0;
  frame.status = gIntake(core, frame);
  return frame.status;
}

RtMotionIntake RtInstallMotionIntake(RtMotionIntake intake) {
  RtMotionIntake previous = gIntake;
  gIntake = intake != nullptr ? intake : NotServed;
  // The stub is reported as null, so reinstalling the result restores the earlier state.
  return previous == NotServed ? nullptr : previous;
}
