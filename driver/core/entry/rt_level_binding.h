#pragma once
// Which routine runs on each level: the task table lays the levels out and serves its two
// queue levels itself; every other level runs the routine of the folder that owns it, bound
// here. -11 creates its core bound so.
#include <functional>

#include "driver/core/frame/rt_core_image.h"

// Gives each level its owner's routine: the axis levels (feedback 3, corrections 4, actual
// position 5, servo 9), homing 6, conditions 10, interpolation 11, stop 12, hold 13, timed
// waits and dwells 14, spindles 15, hold requests 17 and completion 18.
void RtBindLevelRoutines(RtStateBlock& state);

// The creation of -11: RtCreateCore, then the new core's levels bound. A size query or a
// creation that fails binds nothing.
RtCreateResult RtCreateCoreWithRoutines(const RtCreateParams& params,
                                        const std::function<void()>& wait = RtCalibrationSpin);
