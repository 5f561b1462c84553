#pragma once
// The velocity planner: the step an axis may take this cycle toward a remaining distance
// under a trapezoidal speed profile, and two per-cycle services of the position loop that
// use it (phasing in a set-point offset, and the step residue of a scaled axis).
//
// Units: distances in position units, speeds as steps (position units per cycle),
// accelerations in position units per cycle squared.
//
// Picture of one planned step, for a remaining distance D and the current speed v (the axis's
// last step):
//   - a servo that is off moves nothing (and may ask the servo cycle to re-enable);
//   - moving against D (or D = 0) first brakes by the deceleration d, never past 0;
//   - the braking curve T = sqrt(2 |D| d) - d / 2 bounds the speed so the axis still stops on
//     the target; near the end (T < 1) the whole rest is one step, so every move ends;
//   - the speed limit (0 while held, else times the global override) caps the step;
//   - from v the step grows by at most the acceleration, or shrinks toward the cap by at
//     most 1.05 d.
#include <cstdint>

#include "driver/core/frame/rt_records.h"

// Option bits of RtNextStep.
inline constexpr uint32_t kRtPlanStop = 0x1;          // brake only: 0 once past the reversal part
inline constexpr uint32_t kRtPlanSecondLimits = 0x2;  // limit set 2, no speed override

// The step for this cycle (callers round it to an integer step). Reads the core root's hold
// flag and global speed override; without a core neither applies.
long double RtNextStep(RtAxis& axis, long double remaining, uint32_t options);

// One cycle of phasing in the offset target (while set-point offset flag bit 0 is set).
void RtOffsetPhasingStep(RtAxis& axis);

// One cycle of the step residue bookkeeping (while the axis's residue scale is non-zero).
void RtStepResidue(RtAxis& axis);
