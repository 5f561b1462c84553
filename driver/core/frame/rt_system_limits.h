#pragma once
// -20: the system speed, acceleration and deceleration limits and their overrides.
#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"

// Speed (units/min), acceleration, deceleration (units/s²), and the speed, acceleration and
// deceleration override percentages.
struct RtSystemLimits {
  double values[6] = {};
};
void RtSetSystemLimits(RtCoreDescriptor& core, const RtSystemLimits& limits);

void RtCommandSystemLimits(RtCommand& command);
