/*
 * Settles the TSC rate, either by taking the given one or by timing a wait with two counters and
 * rounding the quotient to whole MHz.
 */
#include "driver/core/frame/rt_tsc.h"

#include "driver/core/frame/rt_numeric.h"
#include "platform/wdm/timer.h"

void RtCalibrationSpin() {
  // The empty barrier keeps the compiler from removing the loop.
  for (uint32_t i = 0; i < kRtCalibrationSpins; ++i) asm volatile("" ::: "memory");
}

uint64_t RtMeasureTscTicksPerSecond(const std::function<void()>& wait) {
  int64_t counterFrequency = 0;
  const int64_t counterStart = wdm::KeQueryPerformanceCounter(&counterFrequency);
  // Both pairs are read in the same order, so the delay between the two reads largely cancels out
  // of the differences.
  const uint64_t tscStart = wdm::ReadTimeStampCounter();
  wait();
  const int64_t counterEnd = wdm::KeQueryPerformanceCounter(nullptr);
  const uint64_t tscEnd = wdm::ReadTimeStampCounter();

  const int64_t counterTicks = counterEnd - counterStart;
  if (counterTicks <= 0 || counterFrequency <= 0 || tscEnd <= tscStart) {
    return kRtFallbackTscMhz * 1000000;
  }
  const double seconds = static_cast<double>(counterTicks) / static_cast<double>(counterFrequency);
  const double mhz = static_cast<double>(tscEnd - tscStart) / seconds / 1e6;
  // For example, 20000 counter ticks at 10 MHz are 0.002 s; 6000400 TSC ticks over that give
  // 3000.2, rounded to 3000 MHz.
  const uint64_t rounded = RtRoundToInteger<uint64_t>(mhz);
  return (rounded <= kRtLowestTrustedTscMhz ? kRtFallbackTscMhz : rounded) * 1000000;
}

uint64_t RtTscTicksFromMhz(double mhz) {
  // The negated test also sends NaN to 0.
  if (!(mhz > 0)) return 0;
  return RtRoundToInteger<uint64_t>(mhz * 1e6);
}

void RtCalibrateTsc(RtStateBlock& state, uint64_t givenTicksPerSecond,
                    const std::function<void()>& wait) {
  if (givenTicksPerSecond != 0) {
    state.tscTicksPerSecond = givenTicksPerSecond;
    state.flags |= kRtTscConfirmed;
    return;
  }
  state.tscTicksPerSecond = RtMeasureTscTicksPerSecond(wait);
}
