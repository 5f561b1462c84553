// One field-bus tick (FieldBusTimerCallback: TwinCAT copies of 1024 bytes each way, a fake
// CANopen refresh under ExecutiveLock, the Modbus exchange with 64 scaled analog points)
// against a plain loop doing the same copies, calls and conversions, in the same run. The
// set-up is FieldBusBenchRig, which a test runs too. Also counts heap allocations per tick
// through a replaced operator new. The last line is the ratio, tick over plain loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/bench/allocation_counter.h"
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

// Keeps the console output and notes the time per tick of each benchmark.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_FieldBusTick", 0) == 0) tickNs = ns;
      if (name.rfind("BM_PlainLoop", 0) == 0) plainNs = ns;
    }
  }
  double tickNs = 0.0;   // ns per tick
  double plainNs = 0.0;  // ns per plain pass
};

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
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("allocations per tick: %.2f\n", AllocationsPerTick());
  const double ratio = reporter.plainNs > 0.0 ? reporter.tickNs / reporter.plainNs : 0.0;
  std::printf("fieldbus: %.1f ns/tick vs %.1f ns/tick = ratio %.2f\n", reporter.tickNs,
              reporter.plainNs, ratio);
  return 0;
}
