// The restart search of the CNC block path: the program of the iso benchmark (100000 short G1
// blocks under G41 with a tool radius of 2) with a T word every 100 blocks, started with
// LoadIsoProgramCnc in a restart search whose block is never reached, so that every block is
// read, prepared and handed to the block step's replay to the program's end (M30). The
// reference in the same run is reading and preparing the same blocks as the iso benchmark
// does, without the block step, its rounds interleaved with the search's (best of seven). Also
// counts heap allocations per searched block once warm: over the whole run, and from the block
// on which every tool has been called once.
#include <cstdint>
#include <cstdio>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/lock.h"
#include "server/bench/iso_bench_program.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kToolRadius = 2.0;
constexpr int kToolWordEvery = 100;
constexpr int kRounds = 7;

// Blocks after which every tool of the program has been called once: a program start reads its
// tables, and each tool's row once, on its first call; what follows is the search proper.
constexpr int64_t kSteadyFrom = 1000;

// One run of the block path, searching (every block through the block step's replay) or
// not; the blocks read. steady: the allocations from block kSteadyFrom to the end.
int64_t BlockPath(bool search, uint64_t* steady = nullptr) {
  CommandRecord* command = bench_support::StartIsoBenchProgram(kToolRadius);
  if (command == nullptr) return -1;
  int64_t blocks = 0;
  win32::Guard guard(ExecutiveLock());
  IsoChannelRecord* channel = command->cncChannel;
  if (search) {
    // As a start with the restart flag: a search saves no restart block of its own.
    channel->storeRestartBlock = 0;
    channel->restartSwitch = 1;
    channel->restartByCount = 0;
    channel->restartBlock = 2000000000;  // by N: never reached
  }
  uint64_t steadyStart = 0;
  while (ReadNextBlockCnc(command, channel->currentBlock->cnc, channel->preparedRing) == 1) {
    if (++blocks == kSteadyFrom) steadyStart = bench_support::AllocationCount();
    if (!search) continue;
    command->blockStep = 0;
    if (ExecuteCncBlock(command) == kBlockStepEnd) break;
  }
  if (steady != nullptr) *steady = bench_support::AllocationCount() - steadyStart;
  EndIsoProcessCnc(command, 0);
  FinishCommand(command);
  return blocks;
}

}  // namespace

int main() {
  win32::RegistryStore* registry = nullptr;
  if (!bench_support::SetUpIsoBenchMachine("/tmp/velomarch_restart_XXXXXX", kToolWordEvery,
                                           &registry)) {
    return 1;
  }
  auto search = [] { return BlockPath(true); };
  auto read = [] { return BlockPath(false); };
  int64_t blocks = search();  // warm: the pools, the file cache and the tool rows
  if (blocks < bench_support::kIsoBenchBlocks) {
    std::fprintf(stderr, "restart: the search gave %lld blocks, not %d\n",
                 static_cast<long long>(blocks), bench_support::kIsoBenchBlocks);
    return 1;
  }
  const uint64_t before = bench_support::AllocationCount();
  uint64_t steady = 0;
  blocks = BlockPath(true, &steady);
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / static_cast<double>(blocks);
  const double steadyAllocations =
      static_cast<double>(steady) / static_cast<double>(blocks - kSteadyFrom);

  int64_t readBlocks = 0;
  const bench_support::RatesInTurn rates =
      bench_support::BestRatesInTurn(kRounds, search, &blocks, read, &readBlocks);
  const double searchRate = rates.a;
  const double readRate = rates.b;
  std::printf(
      "blocks searched: %lld, read: %lld, allocations per block: %.3f (the start's table and "
      "tool rows included), %.4f from block %lld on\n",
      static_cast<long long>(blocks), static_cast<long long>(readBlocks), allocations,
      steadyAllocations, static_cast<long long>(kSteadyFrom));
  std::printf("restart: %.0f vs %.0f = ratio %.2f\n", searchRate, readRate,
              searchRate > 0 ? readRate / searchRate : 0.0);
  win32::SetCurrentRegistry(nullptr);
  delete registry;
  return 0;
}
