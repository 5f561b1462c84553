#pragma once
// Level 7: one pass per gear context, after the actual positions of the cycle (levels 3 to
// 5) and before the servo level integrates the steps it writes.
//
// A gear makes its slave follow the master through the ratio: the origins are taken when the
// coupling (re)starts, a gradual ratio moves one step every second pass and takes the origins
// again, and a velocity profile keeps the slave within its own acceleration, deceleration and
// speed (scaled by the gear's ratio rate). A release, a stop of the slave or a general
// emergency brakes the slave to rest; a released gear then leaves level 7 for level 18.
// A gantry gear gives its slave the master's step and balances the two following errors.
//
// Whenever a pass ends with the completion requested, the gear goes to level 18, which
// answers the command that asked for it (code 16 stops pending). Runs inside the tick.
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"

void RtGearTask(void* context, RtTaskRecord* task);

void RtInstallGearLevel(RtStateBlock& state);
