#pragma once
// The real-time core behind the driver's core-entry interface: command records go to the
// command interpreter, PLC records to RtPlcEntry, ticks to RtTick.
#include "driver/real_time_core.h"

// The one instance the driver installs when it loads.
RealTimeCore& RtCoreEntries();
