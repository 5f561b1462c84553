#pragma once
// Level 12, the machine stop: its one context is the timing record, which the stop command
// (-7) inserts. Each pass first checks whether the machine is at rest; while it is not the
// context stays and the pass ends (a full stop meanwhile asks every table of level 8 to
// stop). At rest a full stop (no machine-group mask) empties the motion levels, gives back
// the gears and frees the hold memories; then every axis of the stop is brought back to its
// configured state, and the context ends on level 18 with end code 6.
//
// A partial stop (the configuration's machine-group mask not 0) waits only for the axes
// and spindles of its groups, resets only their axes and empties no level.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

inline constexpr uint16_t kRtMachineStopEndCode = 6;

void RtStopTask(void* context, RtTaskRecord* task);
void RtInstallStopLevel(RtStateBlock& state);

// Sets the level's live count to 0 and clears all its context slots.
void RtClearTaskLevel(RtStateBlock& state, RtLevel level);
