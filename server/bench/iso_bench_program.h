#pragma once
// What the iso and restart benchmarks share: their CNC program (100000 short G1 blocks from a
// fixed seed, 0.5 mm steps turning by up to 10 degrees within 30 degrees of the X axis, so that
// the path never comes back near itself and bends no tighter than the tool, some F, under G41),
// the scratch machine
// it lies in (drive C: mapped to a fresh folder under /tmp, the program in C:\CNC\), the
// server's start-up as far as a CNC program needs it, and the best rates of two works in turn.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/registry_store.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace bench_support {

inline constexpr int kIsoBenchBlocks = 100000;
inline constexpr const char* kIsoBenchProgram = "C:\\CNC\\BENCH.PRG";

// toolWordEvery: a T word (T1-T5 in turn) on every that many blocks; 0 none.
inline void WriteIsoBenchProgram(const std::string& path, int toolWordEvery) {
  constexpr double kPi = 3.14159265358979323846;
  std::mt19937 rng(20261216u);
  std::uniform_real_distribution<double> turn(-10.0, 10.0);
  std::ofstream out(path, std::ios::binary);
  out << "G41 G1 X0 Y0 F1000\r\n";
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
  char line[96];
  for (int i = 0; i < kIsoBenchBlocks; ++i) {
    heading += turn(rng) * kPi / 180.0;
    constexpr double kWithin = 30.0 * kPi / 180.0;  // reflected back into the band
    if (heading > kWithin) heading = 2 * kWithin - heading;
    if (heading < -kWithin) heading = -2 * kWithin - heading;
    x += 0.5 * std::cos(heading);
    y += 0.5 * std::sin(heading);
    if (toolWordEvery > 0 && i % toolWordEvery == toolWordEvery / 2) {
      std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f T%d\r\n", x, y, 1 + (i / toolWordEvery) % 5);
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

// The scratch machine with the program written into it, and the server's pools, lists and
// head areas as the start-up leaves them. The registry must outlive the benchmark. False when
// the folder cannot be made; *made, when given, the folder.
inline bool SetUpIsoBenchMachine(const char* pattern, int toolWordEvery,
                                 win32::RegistryStore** registry, std::string* made = nullptr) {
  std::string folder = pattern;
  if (::mkdtemp(folder.data()) == nullptr) return false;
  if (made != nullptr) *made = folder;
  std::ofstream(folder + "/registry.reg", std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\".\"\r\n";
  ::mkdir((folder + "/CNC").c_str(), 0755);
  WriteIsoBenchProgram(folder + "/CNC/BENCH.PRG", toolWordEvery);
  if (toolWordEvery > 0) {
    // The tools the program calls, as a machine that runs it has them: radius 2, the
    // compensation's own.
    std::ofstream tools(folder + "/tool.dat", std::ios::binary);
    tools << "[ParametriGeneraliTool]\r\nNumeroTool=5\r\n";
    for (int t = 1; t <= 5; ++t) {
      tools << "[T" << t << "]\r\nDescrizione=Mill " << t << "\r\nDiametro=4\r\nRT=2\r\n"
            << "MaxLife=0\r\nRealLife=0\r\n";
    }
  }
  *registry = new win32::RegistryStore(folder + "/registry.reg");
  win32::SetCurrentRegistry(*registry);
  Paths().PathSistema = "C:\\";
  Paths().PathPartProgramCNC = "C:\\CNC\\";
  BuildServerFileNames(Paths());
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  PrepareHeadAreas();
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  return true;
}

// The bench program started on a CNC channel, its head's tool radius set as a T word sets it
// (the compensation's radius); null when it did not start.
inline CommandRecord* StartIsoBenchProgram(double toolRadius) {
  CncProgramStart start;
  start.path = kIsoBenchProgram;
  start.name = "BENCH.PRG";
  CommandRecord* command = nullptr;
  if (LoadIsoProgramCnc(start, &command) != kLoadStarted || command == nullptr) return nullptr;
  win32::Guard guard(ExecutiveLock());
  if (HeadArea* area = GetHeadArea(command->cncChannel->headNumber)) {
    area->preparation.toolRadius = toolRadius;
  }
  return command;
}

// The block path: the bench program read with ReadNextBlockCnc until it ends (each block read,
// parsed, prepared and compensated, as the CNC thread reads them), then ended; the blocks read,
// -1 when it did not start.
inline int64_t RunIsoBlockPath(double toolRadius) {
  CommandRecord* command = StartIsoBenchProgram(toolRadius);
  if (command == nullptr) return -1;
  int64_t blocks = 0;
  win32::Guard guard(ExecutiveLock());
  IsoChannelRecord* channel = command->cncChannel;
  while (ReadNextBlockCnc(command, channel->currentBlock->cnc, channel->preparedRing) == 1) {
    ++blocks;
  }
  EndIsoProcessCnc(command, 0);
  FinishCommand(command);
  return blocks;
}

// The rate (counts per second) of one run of work, 0 when it counted nothing; *count its count.
template <typename Work>
double BestRateOfOne(Work work, int64_t* count) {
  const auto begin = std::chrono::steady_clock::now();
  *count = work();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return *count > 0 && seconds > 0.0 ? static_cast<double>(*count) / seconds : 0.0;
}

// The best rates of rounds runs each of two works, taken in turn (a, b, a, b ...); *countA and
// *countB the last runs' counts. A shared host's load comes and goes over seconds: rounds of one
// work taken all before the other's can fall on a slow spell while the other's fall on a quick
// one, which skews the ratio of the two; taken in turn, both meet the same spells.
struct RatesInTurn {
  double a = 0.0;  // counts per second
  double b = 0.0;
};
template <typename WorkA, typename WorkB>
RatesInTurn BestRatesInTurn(int rounds, WorkA a, int64_t* countA, WorkB b, int64_t* countB) {
  RatesInTurn best;
  for (int round = 0; round < rounds; ++round) {
    best.a = std::max(best.a, BestRateOfOne(a, countA));
    best.b = std::max(best.b, BestRateOfOne(b, countB));
  }
  return best;
}

}  // namespace bench_support
