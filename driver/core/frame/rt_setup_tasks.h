#pragma once
// The last step of creation: links the configuration record to the driver's cells, clears
// the state block, builds the task table and the queues, settles the TSC rate and starts
// the core (run flag, every level enabled). The levels' routines are the entry's to bind
// (rt_level_binding.h).
#include <functional>

#include "driver/core/frame/rt_records.h"
#include "driver/core/frame/rt_tsc.h"

// state.tscTicksPerSecond holds the rate creation was given (0: measure with wait).
void RtSetupTasks(RtStateBlock& state, RtConfigRecord& config,
                  const std::function<void()>& wait = RtCalibrationSpin);
