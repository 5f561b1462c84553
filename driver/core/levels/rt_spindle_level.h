#pragma once
// Level 15, the spindle ramp: one context per spindle that has something to do. A pass
// switches the spindle on (brake released, enable set, drive ready awaited), ramps its speed
// toward the commanded speed, reverses through zero, and switches it off (brake set, stopped
// input awaited, end delay). An analog spindle writes its analog output; an axis spindle
// steps its axis in velocity mode. When the ramp is done the spindle leaves the level with
// end code 12 and, unless a hold owns it, goes to level 18, which signals its command.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

inline constexpr uint16_t kRtSpindleRampEndCode = 12;
// Cycles of the at-speed, stopped-input and brake waits.
inline constexpr int32_t kRtSpindleWaitCycles = 2000;

// One pass for the spindle in context (an RtSpindle).
void RtSpindleTask(void* context, RtTaskRecord* task);
void RtInstallSpindleLevel(RtStateBlock& state);
