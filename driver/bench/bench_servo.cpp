// Benchmark servo: what level 9 costs per axis and cycle, against a bare loop doing the same
// arithmetic on the same inputs in the same run.
//
// The set-up is ServoBenchRig (a CI test runs it on the manual clock): a core of 1 ms, N = 1
// and 64 type-20 axes on sim channel images with axis models behind them, every supervision
// on, the loop with every term the bare loop has; the velocity planner's 100 mm move at
// 6000 mm/min recorded once and replayed there and back. Each replayed cycle ticks the core
// (levels 3, 5 and 9 live) on the system clock as fast as it goes; level 9 is timed where the
// tick runs it, from its first axis's call to the end of its last (the tick's per-call FPU
// reset included), and the bare loop right after the tick on the inputs level 9 saw. Both
// sums lose the steady clock's own cost per reading pair. The last line is
//   servo: <level 9 ns> vs <bare ns> = ratio <r>
// per axis per cycle; the target is a ratio within 3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/bench/bench_core.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/recorded_move.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/port_boards.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/locks.h"

namespace {

constexpr int kWarmUpTrips = 1;
constexpr int kMeasuredTrips = 5;  // each there and back: about 2 x 1200 cycles
constexpr double kTarget = 3.0;

using bench_core::TickOnce;

// What a pair of steady-clock readings costs by itself: the least of many, in ns.
double ClockPairNs() {
  double least = 1e9;
  for (int i = 0; i < 10000; ++i) {
    const auto a = std::chrono::steady_clock::now();
    const auto b = std::chrono::steady_clock::now();
    least = std::min(least, std::chrono::duration<double, std::nano>(b - a).count());
  }
  return least;
}

struct Result {
  std::string why;  // empty when it ran
  core_testing::ServoBenchRig::Timing timing;
  uint64_t mismatches = 0;
  size_t moveCycles = 0;
};

std::string Trips(core_testing::ServoBenchRig& rig, int trips) {
  for (int t = 0; t < trips; ++t) {
    if (std::string why = rig.Replay(+1); !why.empty()) return why;
    if (std::string why = rig.Replay(-1); !why.empty()) return why;
  }
  return {};
}

Result Measure() {
  Result result;
  result.why =
      bench_core::CreateCore(core_testing::ServoRigCoreParams, bench_core::MeasureTscRate());
  if (!result.why.empty()) return result;
  auto rig = std::make_unique<core_testing::ServoBenchRig>(TickOnce);
  std::string why = rig->SetUp();
  if (why.empty()) why = Trips(*rig, kWarmUpTrips);
  const core_testing::ServoBenchRig::Timing before = rig->Timings();
  if (why.empty()) why = Trips(*rig, kMeasuredTrips);
  if (why.empty()) why = rig->Check();
  const core_testing::ServoBenchRig::Timing after = rig->Timings();
  result.timing.cycles = after.cycles - before.cycles;
  result.timing.servoNs = after.servoNs - before.servoNs;
  result.timing.bareNs = after.bareNs - before.bareNs;
  result.mismatches = rig->OutputMismatches();
  result.moveCycles = rig->Move().steps.size();
  rig.reset();
  RtDestroyCore();
  EnableInterrupts();
  result.why = why;
  return result;
}

}  // namespace

int main() {
  wdm::Kernel kernel;  // on the system clock
  InitializeDriverLocks();
  ClearDriverCells();
  ClearAuxiliaryCards();
  const int axes = core_testing::kServoRigAxes;
  std::printf(
      "servo: level 9 per axis per cycle, %d type-20 axes on sim images with every "
      "check on, 1 ms, N = 1, one recorded move (100 mm at 6000 mm/min) replayed "
      "there and back %d times after %d warm-up trip(s)\n",
      axes, kMeasuredTrips, kWarmUpTrips);
  const double clockPair = ClockPairNs();
  const Result r = Measure();
  if (!r.why.empty()) {
    std::printf("servo: did not run: %s\n", r.why.c_str());
    return 1;
  }
  const double cycles = static_cast<double>(r.timing.cycles);
  const double servo = std::max(0.0, r.timing.servoNs - cycles * clockPair) / (cycles * axes);
  const double bare = std::max(0.0, r.timing.bareNs - cycles * clockPair) / (cycles * axes);
  std::printf(
      "servo: %.0f cycles timed (move of %zu cycles plus settling); clock pair %.1f ns "
      "taken off each side per cycle; bare outputs off level 9's by more than 1 in %llu "
      "cycles\n",
      cycles, r.moveCycles, clockPair, static_cast<unsigned long long>(r.mismatches));
  std::printf(
      "servo: level 9 %.1f ns, bare loop %.1f ns per axis per cycle (target: within "
      "%.0fx)\n",
      servo, bare, kTarget);
  std::printf("servo: %.1f vs %.1f = ratio %.2f\n", servo, bare, bare > 0 ? servo / bare : 0.0);
  return 0;
}
