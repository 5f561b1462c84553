#pragma once
// What command -14 reports of the tick: the last tick interval and the busy time of the
// last full cycle in microseconds, and the overrun count. While the TSC rate is not yet
// confirmed, each reading also checks it against the nominal tick interval (the period over
// its N sub-cycles): an interval that
// implies a rate more than 6 % away replaces the rate (the tick then recomputes its expected
// interval), one within 6 % confirms it. An interval that implies no rate at all (none
// measured yet, or shorter than half a microsecond per period microsecond) changes nothing.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

struct RtCycleInfo {
  double intervalUs = 0;  // this tick start - previous tick start
  double busyUs = 0;      // busy time of the last full cycle
  uint32_t overruns = 0;
};

inline constexpr double kRtTscRateTolerance = 0.06;

RtCycleInfo RtReadCycleInfo(RtCoreDescriptor& core);
