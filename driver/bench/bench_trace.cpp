// Benchmark trace: level 16's pass with eight channels against the bare loop computing the
// same eight floats into a ring, in the same run.
//
// The set-up is AxisLevelsRig moving (a CI test checks it on the manual clock): 64 axes, 32
// handles going round their polygons, every queue kept full, the spindles ramping. Level 16
// samples the channels of core_testing::kTraceBenchChannelList, signals 1, 2, 14, 17, 37,
// 48, 92 and 93 on eight axes of the line handles, so every pass stores a whole sample. After
// each tick (untimed, as are the models and the top-ups) level 16's routine runs kPasses times
// on the state that tick left, then the bare loop as often on the same fields; each side is
// one steady-clock interval per tick, so the clock's own cost is spread over the passes. The
// figure is the best round of several, which keeps the machine's other load out of it as far
// as one run can. Allocations are counted over the whole ticks and the passes (target 0).
// The last line is
//   trace: <ns per pass> vs <bare ns per pass> = ratio <r>
// and the target is a ratio of at most 2.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "driver/bench/bench_core.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/testing/axis_levels_rig.h"
#include "driver/core/testing/trace_bench.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/port_boards.h"
#include "platform/bench/allocation_counter.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/locks.h"

namespace {

constexpr int kWarmUpTicks = 200;
constexpr int kTicksPerRound = 2000;
constexpr int kRounds = 5;
constexpr int kPasses = 32;  // level-16 passes (and bare samples) per tick
constexpr double kTarget = 2.0;
using Clock = std::chrono::steady_clock;

using bench_core::TickOnce;

struct Round {
  double traceNs = 0, bareNs = 0;  // summed over the round's passes
};

struct Result {
  std::string why;  // empty when it ran
  double traceNsPerPass = std::numeric_limits<double>::infinity();
  double bareNsPerPass = std::numeric_limits<double>::infinity();
  uint64_t allocations = 0;
  uint64_t ticks = 0;
  uint64_t samples = 0;
};

// One tick of the moving rig and what follows it, untimed.
std::string Advance(core_testing::AxisLevelsRig& rig) {
  TickOnce();
  rig.StepModels();
  return rig.TopUpQueues();
}

std::string RunRound(core_testing::AxisLevelsRig& rig, core_testing::BareTrace& bare, Round* round,
                     uint64_t* allocations) {
  RtCoreDescriptor& core = *RtCoreRoot();
  RtTrace& trace = *RtTraceOf(core);
  for (int t = 0; t < kTicksPerRound; ++t) {
    const uint64_t before = bench_support::AllocationCount();
    TickOnce();
    // Never finished: a finished trace leaves level 16.
    trace.samplesLeft = std::numeric_limits<int32_t>::max() / 2;
    const int32_t taken = trace.samplesTaken;
    const auto a = Clock::now();
    for (int p = 0; p < kPasses; ++p) core_testing::RunTraceLevelOnce(core);
    const auto b = Clock::now();
    bool sampled = true;
    for (int p = 0; p < kPasses; ++p) sampled = bare.Sample() && sampled;
    const auto c = Clock::now();
    *allocations += bench_support::AllocationCount() - before;
    if (trace.samplesTaken != taken + kPasses) return "level 16 skipped a sample";
    if (!sampled) return "the bare loop found no block";
    round->traceNs += std::chrono::duration<double, std::nano>(b - a).count();
    round->bareNs += std::chrono::duration<double, std::nano>(c - b).count();
    rig.StepModels();
    if (std::string why = rig.TopUpQueues(); !why.empty()) return why;
  }
  return {};
}

std::string Run(core_testing::AxisLevelsRig& rig, Result* result) {
  if (std::string why = rig.StartMotion(); !why.empty()) return why;
  for (int t = 0; t < kWarmUpTicks; ++t) {
    if (std::string why = Advance(rig); !why.empty()) return why;
  }
  RtCoreDescriptor& core = *RtCoreRoot();
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    if (const int16_t status = core_testing::StartBenchTrace(core); status != 0) {
      return "the trace's channels answered " + std::to_string(status);
    }
  }
  if (std::string why = Advance(rig); !why.empty()) return why;
  const RtTrace* trace = RtTraceOf(core);
  core_testing::BareTrace bare(core, static_cast<uint32_t>(trace->capacity));
  if (!bare.Resolved()) return "the channels' axes are not there";
  const double passes = static_cast<double>(kTicksPerRound) * kPasses;
  for (int r = 0; r < kRounds; ++r) {
    Round round;
    if (std::string why = RunRound(rig, bare, &round, &result->allocations); !why.empty()) {
      return why;
    }
    result->traceNsPerPass = std::min(result->traceNsPerPass, round.traceNs / passes);
    result->bareNsPerPass = std::min(result->bareNsPerPass, round.bareNs / passes);
    result->ticks += kTicksPerRound;
  }
  result->samples = static_cast<uint64_t>(trace->samplesTaken);
  return rig.Check(kWarmUpTicks + 1 + kRounds * kTicksPerRound);
}

Result Measure() {
  Result result;
  result.why =
      bench_core::CreateCore(core_testing::AxisLevelsCoreParams, bench_core::MeasureTscRate());
  if (!result.why.empty()) return result;
  auto rig = std::make_unique<core_testing::AxisLevelsRig>();
  std::string why = rig->SetUp([] { TickOnce(); });
  if (why.empty()) why = Run(*rig, &result);
  RtDestroyCore();
  EnableInterrupts();
  rig.reset();
  result.why = why;
  return result;
}

}  // namespace

int main() {
  wdm::Kernel kernel;  // on the system clock
  InitializeDriverLocks();
  ClearDriverCells();
  ClearAuxiliaryCards();
  std::printf(
      "trace: level 16 with %d channels (signals 1, 2, 14, 17, 37, 48, 92, 93) on the moving "
      "64-axis rig, %d passes after each tick, best of %d rounds of %d ticks\n",
      core_testing::kTraceBenchChannels, kPasses, kRounds, kTicksPerRound);
  const Result r = Measure();
  if (!r.why.empty()) {
    std::printf("trace: did not run: %s\n", r.why.c_str());
    return 1;
  }
  std::printf("trace: %llu samples stored; %.3f allocations per tick (target 0)\n",
              static_cast<unsigned long long>(r.samples),
              static_cast<double>(r.allocations) / static_cast<double>(r.ticks));
  std::printf("trace: level 16 %.1f ns, bare loop %.1f ns per pass (target: within %.0fx)\n",
              r.traceNsPerPass, r.bareNsPerPass, kTarget);
  std::printf("trace: %.1f ns vs %.1f ns = ratio %.2f\n", r.traceNsPerPass, r.bareNsPerPass,
              r.bareNsPerPass > 0 ? r.traceNsPerPass / r.bareNsPerPass : 0.0);
  return 0;
}
