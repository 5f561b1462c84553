// Sequential scan of a command list by position: ListGetAt with the list's cursor (one link
// step per lookup) against the same scan walking from the first record for every lookup,
// as a list without a cursor would. The last line compares nanoseconds per lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/win32/lock.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"

namespace {

constexpr int32_t kRecords = 1000;

void BM_CursorScan(benchmark::State& state) {
  for (auto _ : state) {
    for (int32_t p = 1; p <= kRecords; ++p) {
      benchmark::DoNotOptimize(CommandPool.ListGetAt(ProcessStepList, p));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ReferenceScan(benchmark::State& state) {
  for (auto _ : state) {
    for (int32_t p = 1; p <= kRecords; ++p) {
      win32::Guard guard(CommandPool.Lock());  // the same lock ListGetAt takes
      benchmark::DoNotOptimize(NodeAtFromFirst(ProcessStepList->list, p));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_CursorScan);
BENCHMARK(BM_ReferenceScan);

// Keeps the console output and notes the time per scan of each benchmark.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double nsPerScan = run.GetAdjustedRealTime() *
                               benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                               benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_CursorScan", 0) == 0) cursorNs = nsPerScan / kRecords;
      if (name.rfind("BM_ReferenceScan", 0) == 0) referenceNs = nsPerScan / kRecords;
    }
  }
  double cursorNs = 0.0;     // ns per lookup
  double referenceNs = 0.0;  // ns per lookup
};

}  // namespace

int main(int argc, char** argv) {
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  for (int32_t i = 0; i < kRecords; ++i) CommandPool.NewCommand(ProcessStepList);

  benchmark::Initialize(&argc, argv);
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  DeleteRecordPools();
  FreeListHeaderPool();
  const double ratio = reporter.cursorNs > 0.0 ? reporter.referenceNs / reporter.cursorNs : 0.0;
  std::printf("pools: %.2f ns/lookup vs %.2f ns/lookup = ratio %.1f\n", reporter.cursorNs,
              reporter.referenceNs, ratio);
  return 0;
}
