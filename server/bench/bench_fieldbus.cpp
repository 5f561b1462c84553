// One field-bus tick (FieldBusTimerCallback: TwinCAT copies of 1024 bytes each way, a fake
// CANopen refresh under ExecutiveLock, the Modbus exchange with 64 scaled analog points)
// against a plain loop doing the same copies, calls and conversions, in the same run. The
// set-up is FieldBusBenchRig, which a test runs too. Also counts heap allocations per tick
// through a replaced operator new. The last line is the ratio, tick over plain loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/bench/allocation_counter.h"
#include "platform/bench/timing_reporter.h"
#include "server/testing/fieldbus_bench_rig.h"

namespace {

using server_testing::FieldBusBenchRig;

void BM_FieldBusTick(benchmark::State& state) {
  FieldBusBenchRig rig;
  for (auto _ : state) {
    rig.Tick();
    benchmark::DoNotOptimize(rig.Area().inputs[0]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FieldBusTick);

void BM_PlainLoop(benchmark::State& state) {
  FieldBusBenchRig rig;
  for (auto _ : state) {
    rig.PlainTick();
    benchmark::DoNotOptimize(rig.Area().inputs[0]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainLoop);

double AllocationsPerTick() {
  constexpr int kTicks = 1000;
  FieldBusBenchRig rig;
  rig.Tick();  // the first tick prepares nothing more, but keep it out of the count anyway
  const uint64_t before = bench_support::AllocationCount();
  for (int i = 0; i < kTicks; ++i) rig.Tick();
  return static_cast<double>(bench_support::AllocationCount() - before) / kTicks;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("allocations per tick: %.2f\n", AllocationsPerTick());
  const double tickNs = reporter.Ns("BM_FieldBusTick");
  const double plainNs = reporter.Ns("BM_PlainLoop");
  const double ratio = plainNs > 0.0 ? tickNs / plainNs : 0.0;
  std::printf("fieldbus: %.1f ns/tick vs %.1f ns/tick = ratio %.2f\n", tickNs, plainNs, ratio);
  return 0;
}
