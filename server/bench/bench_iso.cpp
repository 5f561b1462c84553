// The CNC block path: a program of 100000 short G1 blocks (fixed seed; 0.5 mm steps turning
// by up to 30 degrees, some F) under G41 with a tool radius of 2, so that every block passes
// the tool-radius compensation, started with LoadIsoProgramCnc and read with
// ReadNextBlockCnc until the program ends: each block read, parsed, prepared and compensated,
// restart-block writing on, as the CNC thread reads them. The reference in the same run is
// the bare read of the same file through the same program-file layer, split at its line ends
// into a fixed buffer. Also counts heap allocations per block once warm.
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
#include "platform/win32/program_file.h"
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
    if (i % 16 == 0) {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f F%d\r\n", x, y,
                    800 + static_cast<int>(rng() % 800));
    } else {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f\r\n", x, y);
    }
    out << line;
  }
  out << "G40 G1 X0 Y0\r\nM30\r\n";
}

// One run of the block path; the blocks read.
int64_t BlockPath() {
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
  while (ReadNextBlockCnc(command, channel->currentBlock->cnc, channel->preparedRing) == 1) {
    ++blocks;
  }
  EndIsoProcessCnc(command, 0);
  FinishCommand(command);
  return blocks;
}

// The reference: the same file's lines through the program-file layer into a fixed buffer.
int64_t BareSplit() {
  const int32_t file = win32::OpenProgramFile("C:\\CNC\\BENCH.PRG");
  if (file == win32::kNoProgramFile) return -1;
  char chunk[4096];
  char line[kIsoLineChars];
  int length = 0;
  int64_t lines = 0;
  int64_t offset = 0;
  for (;;) {
    const int32_t n = win32::ReadProgramFile(file, offset, chunk, sizeof chunk);
    if (n <= 0) break;
    offset += n;
    for (int32_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        line[length] = '\0';
        ++lines;
        length = 0;
      } else if (c != '\r' && length < kIsoLineChars - 1) {
        line[length++] = c;
      }
    }
    asm volatile("" : : "r"(line) : "memory");
  }
  (void)win32::CloseProgramFile(file);
  return lines;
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
  char folder[] = "/tmp/velomarch_iso_XXXXXX";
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

  int64_t blocks = BlockPath();  // warm: the pools and the file cache
  if (blocks < kBlocks) {
    std::fprintf(stderr, "iso: the program gave %lld blocks, not %d\n",
                 static_cast<long long>(blocks), kBlocks);
    return 1;
  }
  const uint64_t before = bench_support::AllocationCount();
  blocks = BlockPath();
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / static_cast<double>(blocks);

  int64_t lines = 0;
  const double blockRate = BestRate(BlockPath, &blocks);
  const double lineRate = BestRate(BareSplit, &lines);
  std::printf("blocks: %lld, lines: %lld, allocations per block: %.3f\n",
              static_cast<long long>(blocks), static_cast<long long>(lines), allocations);
  std::printf("iso: %.0f vs %.0f = ratio %.2f\n", blockRate, lineRate,
              blockRate > 0 ? lineRate / blockRate : 0.0);
  return 0;
}
