#pragma once
// What the core benchmarks share: the TSC rate measured over a long wait, a core created with
// the level routines from a rig's parameters for that rate, and one untimed tick as a cycle
// source ticks (the core mutex, the core flag).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core/frame/rt_tsc.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace bench_core {

inline constexpr int kTscCalibrationMs = 200;  // the 100 ns counter grain is 0.5 ppm of the rate

// Ticks per second, measured against the performance counter over kTscCalibrationMs.
inline uint64_t MeasureTscRate() {
  return RtMeasureTscTicksPerSecond(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kTscCalibrationMs)); });
}

// Creates the core from params(TSC MHz) for the rate; interrupts are on again after it. Why
// not, or empty.
template <class Params>
std::string CreateCore(Params params, uint64_t tscRate) {
  const RtCreateResult created =
      RtCreateCoreWithRoutines(params(static_cast<double>(tscRate) / 1e6));
  EnableInterrupts();  // creation leaves them off, as the core expects of its callers
  if (created.status == RtCreateStatus::kOk) return {};
  return "no core (creation answered " + std::to_string(static_cast<int>(created.status)) + ")";
}

inline void TickOnce() {
  wdm::SpinLockGuard core(CoreRequestLock);
  AcquireCoreFlag();
  RtTick();
  ReleaseCoreFlag();
}

}  // namespace bench_core
