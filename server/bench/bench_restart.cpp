// The restart search of the CNC block path: the program of the iso benchmark (100000 short G1
// blocks under G41 with a tool radius of 2) with a T word every 100 blocks, started with
// LoadIsoProgramCnc in a restart search whose block is never reached, so that every block is
// read, prepared and handed to the block step's replay to the program's end (M30). The
// reference in the same run is reading and preparing the same blocks as the iso benchmark
// does, without the block step. Also counts heap allocations per searched block once warm.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/lock.h"
#include "platform/win32/registry_store.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/cnc_block_reader.h"
#include "server/iso/cnc_channel_end.h"
#include "server/iso/cnc_program_load.h"
#include "server/iso/head_block_step.h"
#include "server/iso/iso_block.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kBlocks = 100000;
constexpr int kRounds = 5;
constexpr double kToolRadius = 2.0;
constexpr double kPi = 3.14159265358979323846;

void WriteProgram(const std::string& path) {
  std::mt19937 rng(20261216u);
  std::uniform_real_distribution<double> turn(-30.0, 30.0);
  std::ofstream out(path, std::ios::binary);
  out << "G41 G1 X0 Y0 F1000\r\n";
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
  char line[96];
  for (int i = 0; i < kBlocks; ++i) {
    heading += turn(rng) * kPi / 180.0;
    x += 0.5 * std::cos(heading);
    y += 0.5 * std::sin(heading);
    if (i % 100 == 50) {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f T%d\r\n", x, y, 1 + (i / 100) % 5);
    } else if (i % 16 == 0) {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F%d\r\n", x, y,
                    800 + static_cast<int>(rng() % 800));
    } else {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\r\n", x, y);
    }
    out << line;
  }
  out << "G40 G1 X0 Y0\r\nM30\r\n";
}

// One run of the block path, searching (every block through the block step's replay) or
// not; the blocks read.
int64_t BlockPath(bool search) {
  CncProgramStart start;
  start.path = "C:\\CNC\\BENCH.PRG";
  start.name = "BENCH.PRG";
  CommandRecord* command = nullptr;
  if (LoadIsoProgramCnc(start, &command) != kLoadStarted || command == nullptr) return -1;
  int64_t blocks = 0;
  win32::Guard guard(ExecutiveLock());
  IsoChannelRecord* channel = command->cncChannel;
  if (HeadArea* area = GetHeadArea(channel->headNumber)) {
    area->preparation.toolRadius = kToolRadius;
  }
  if (search) {
    channel->restartSwitch = 1;
    channel->restartByCount = 0;
    channel->restartBlock = 2000000000;  // by N: never reached
  }
  while (ReadNextBlockCnc(command, channel->currentBlock->cnc, channel->preparedRing) == 1) {
    ++blocks;
    if (!search) continue;
    command->blockStep = 0;
    if (ExecuteCncBlock(command) == kBlockStepEnd) break;
  }
  EndIsoProcessCnc(command, 0);
  FinishCommand(command);
  return blocks;
}

template <typename Work>
double BestRate(Work work, int64_t* count) {
  double best = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    *count = work();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (*count > 0 && seconds > 0.0) best = std::max(best, static_cast<double>(*count) / seconds);
  }
  return best;
}

}  // namespace

int main() {
  char folder[] = "/tmp/velomarch_restart_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string dir = folder;
  std::ofstream(dir + "/registry.reg", std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\".\"\r\n";
  ::mkdir((dir + "/CNC").c_str(), 0755);
  WriteProgram(dir + "/CNC/BENCH.PRG");
  win32::RegistryStore registry(dir + "/registry.reg");
  win32::SetCurrentRegistry(&registry);
  Paths().PathSistema = "C:\\";
  Paths().PathPartProgramCNC = "C:\\CNC\\";
  BuildServerFileNames(Paths());

  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  PrepareHeadAreas();
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);

  auto search = [] { return BlockPath(true); };
  auto read = [] { return BlockPath(false); };
  int64_t blocks = search();  // warm: the pools, the file cache and the tool rows
  if (blocks < kBlocks) {
    std::fprintf(stderr, "restart: the search gave %lld blocks, not %d\n",
                 static_cast<long long>(blocks), kBlocks);
    return 1;
  }
  const uint64_t before = bench_support::AllocationCount();
  blocks = search();
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / static_cast<double>(blocks);

  int64_t readBlocks = 0;
  const double searchRate = BestRate(search, &blocks);
  const double readRate = BestRate(read, &readBlocks);
  std::printf("blocks searched: %lld, read: %lld, allocations per block: %.3f\n",
              static_cast<long long>(blocks), static_cast<long long>(readBlocks), allocations);
  std::printf("restart: %.0f vs %.0f = ratio %.2f\n", searchRate, readRate,
              searchRate > 0 ? readRate / searchRate : 0.0);
  return 0;
}
