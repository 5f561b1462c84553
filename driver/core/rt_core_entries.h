#pragma once
// The real-time core behind the driver's core-entry interface: command records go to the
// command interpreter, ticks to RtTick. The PLC entry is not part of this core yet; like
// the frame's stand-in it leaves PLC records as they came.
#include "driver/real_time_core.h"

// The one instance the driver installs when it loads.
RealTimeCore& RtCoreEntries();
