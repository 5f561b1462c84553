#pragma once
// The core's time base: the processor's time stamp counter, whose rate creation takes from
// the -11 record or measures against the performance counter.
//
// Measuring: read both counters, wait (a fixed spin), read both again; the rate in MHz is
// the nearest integer to TSC difference / elapsed seconds / 1e6. A measurement that cannot
// be trusted (no counter movement, a rate of 10 MHz or less) gives 4000 MHz.
#include <cstdint>
#include <functional>

#include "driver/core/frame/rt_records.h"

inline constexpr uint64_t kRtFallbackTscMhz = 4000;
inline constexpr uint64_t kRtLowestTrustedTscMhz = 10;  // a result at or below is a failure
inline constexpr uint32_t kRtCalibrationSpins = 0xFFFFF;

// The default wait of a measurement: kRtCalibrationSpins empty iterations.
void RtCalibrationSpin();

// Measures the TSC rate in ticks per second (always a whole number of MHz).
uint64_t RtMeasureTscTicksPerSecond(const std::function<void()>& wait = RtCalibrationSpin);

// Ticks per second from the record's MHz value; 0 (measure) for a value that is not
// positive. Large values saturate.
uint64_t RtTscTicksFromMhz(double mhz);

// Keeps a given rate (non-zero) and marks it confirmed, or measures one.
void RtCalibrateTsc(RtStateBlock& state, uint64_t givenTicksPerSecond,
                    const std::function<void()>& wait = RtCalibrationSpin);
