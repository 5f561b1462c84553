#include "driver/core/frame/rt_cycle_info.h"

#include <cmath>

#include "driver/core/frame/rt_numeric.h"

namespace {

// The rate the last interval implies, in whole MHz: interval ticks per microsecond of the
// nominal tick interval (the period divided among its N sub-cycles).
uint64_t MeasuredMhz(uint64_t intervalTicks, const RtTimingRecord& timing) {
  const double tickUs = static_cast<double>(timing.periodMs) * 1000.0 /
                        static_cast<double>(timing.subCycles > 0 ? timing.subCycles : 1);
  if (!(tickUs > 0)) return 0;
  return RtRoundToInteger<uint64_t>(static_cast<double>(intervalTicks) / tickUs);
}

void CheckTscRate(RtStateBlock& state, uint64_t intervalTicks, const RtTimingRecord& timing) {
  const uint64_t measuredMhz = MeasuredMhz(intervalTicks, timing);
  if (measuredMhz == 0) return;  // nothing measured: keep the rate
  const double measured = static_cast<double>(measuredMhz) * 1e6;
  const double stored = static_cast<double>(state.tscTicksPerSecond);
  if (std::fabs(stored / measured - 1.0) > kRtTscRateTolerance) {
    state.tscTicksPerSecond = measuredMhz * 1000000;
    state.expectedInterval = 0;  // the next tick recomputes it
  } else {
    state.flags |= kRtTscConfirmed;
  }
}

}  // namespace

RtCycleInfo RtReadCycleInfo(RtCoreDescriptor& core) {
  RtStateBlock& state = *core.state;
  const double usPerTick =
      state.tscTicksPerSecond != 0 ? 1e6 / static_cast<double>(state.tscTicksPerSecond) : 0.0;
  const uint64_t interval = state.thisTickStart > state.previousTickStart
                                ? state.thisTickStart - state.previousTickStart
                                : 0;
  if (!(state.flags & kRtTscConfirmed)) CheckTscRate(state, interval, *core.timing);

  RtCycleInfo info;
  info.intervalUs = static_cast<double>(interval) * usPerTick;
  info.busyUs = static_cast<double>(state.busyTicksLastFull) * usPerTick;
  info.overruns = state.overrunCount;
  return info;
}
