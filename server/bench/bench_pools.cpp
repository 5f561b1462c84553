// Sequential scan of a command list by position: ListGetAt with the list's cursor (one link
// step per lookup) against the same scan walking from the first record for every lookup,
// as a list without a cursor would. The last line compares nanoseconds per lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/bench/timing_reporter.h"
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

}  // namespace

int main(int argc, char** argv) {
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  for (int32_t i = 0; i < kRecords; ++i) CommandPool.NewCommand(ProcessStepList);

  benchmark::Initialize(&argc, argv);
  bench_support::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  DeleteRecordPools();
  FreeListHeaderPool();
  const double cursorNs = reporter.Ns("BM_CursorScan") / kRecords;  // per lookup
  const double referenceNs = reporter.Ns("BM_ReferenceScan") / kRecords;
  const double ratio = cursorNs > 0.0 ? referenceNs / cursorNs : 0.0;
  std::printf("pools: %.2f ns/lookup vs %.2f ns/lookup = ratio %.1f\n", cursorNs, referenceNs,
              ratio);
  return 0;
}
