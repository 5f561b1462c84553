#pragma once
// The constants creation derives once from the -11 parameters: the resolution row, the cycle
// counts of fixed durations, the timing record, the time limits in cycles and the flag words
// of the configuration record. Counts saturate at the width of the field that holds them.
#include <cstdint>

#include "driver/core/frame/rt_create_params.h"
#include "driver/core/frame/rt_records.h"

// The resolution row for R counts per user unit (R finite and positive).
RtResolution RtDeriveResolution(double countsPerUnit);

// Cycles in the given seconds at periodUs (positive), rounded, saturated at limit.
uint64_t RtCyclesIn(double seconds, int32_t periodUs, uint64_t limit);

// N, 1/N, the cycles in 2 s, 10 ms and 0.5 s and the alive mask.
RtCycleConstants RtDeriveCycleConstants(int32_t periodUs, uint16_t subCycles);

// The timing record: kind 1 index 1, period in ms, N, index 1, both 100-ms dividers.
RtTimingRecord RtBuildTimingRecord(int32_t periodUs, uint16_t subCycles);

// The three flag words from the creation flags.
void RtApplyCreationFlags(uint32_t creationFlags, RtConfigRecord* config);

// The three time limits (seconds) in cycles, capped at 32767, 0x7FFFFFFF and 0x7FFFFFFF.
void RtApplyTimeLimits(const double limitsS[3], int32_t periodUs, RtConfigRecord* config);
