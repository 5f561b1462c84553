// Tool-radius compensation per block: a zig-zag of 0.5 mm lines under G41 with a ring of
// 2048 blocks and the loop check on, read through the CNC block reader, so that every block
// delivered reads one line ahead, prepares it and checks its offset against the whole ring.
// The blocks are timed once the ring is full. The reference, in the same run: a plain loop
// that intersects one offset segment with 2048 stored offset segments of the same zig-zag.
// Also counts heap allocations per block.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "platform/bench/timing_reporter.h"
#include "platform/win32/lock.h"
#include "platform/win32/registry_store.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_state.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kHead = 3;
constexpr int kDepth = 2048;
constexpr int kTimedBlocks = 8192;                  // delivered per program once the ring is full
constexpr int kLines = kDepth + kTimedBlocks + 64;  // the G40 is never read while timed
constexpr double kStep = 0.35355339059327373;       // 0.5 mm along each 45-degree line
constexpr double kRadius = 0.1;

std::string g_program;  // Windows path of the zig-zag
IsoChannelRecord* g_channel = nullptr;
CommandRecord* g_command = nullptr;
PreparedBlockRing* g_ring = nullptr;
IsoBlock g_block{};
int g_delivered = 0;
bool g_failed = false;

std::string ProgramText() {
  std::string text = "G90 G0 X0 Y0\r\n";
  char line[96];
  for (int i = 1; i <= kLines; ++i) {
    std::snprintf(line, sizeof line, "%sG1 X%.6f Y%.6f\r\n", i == 1 ? "G41 K2048 " : "", i * kStep,
                  (i % 2) * kStep);
    text += line;
  }
  return text + "G40\r\nM30\r\n";
}

void CloseProgram() {
  FreeIsoContextCnc(g_command->lookAheadContext);
  g_command->lookAheadContext = nullptr;
  FreeIsoContextCnc(g_command->programContext);
  g_command->programContext = nullptr;
}

int16_t ReadBlock() {
  const int16_t result = ReadNextBlockCnc(g_command, g_block, g_ring);
  if (result != 1 || g_block.prepared.cutOutMark != 0 ||
      !std::isfinite(g_block.prepared.target[0])) {
    g_failed = true;
  }
  return result;
}

// The program from its start, read until the ring is full: the steady state of a long
// compensated contour.
void Restart() {
  win32::Guard guard(ExecutiveLock());
  CloseProgram();
  SetModalDefaultsCnc(kHead);
  *CncLookAhead(kHead) = {};
  GetHeadArea(kHead)->preparation.toolRadius = kRadius;
  g_ring->count = 0;
  g_ring->readIndex = 0;
  g_ring->writeIndex = 0;
  g_command->programContext = OpenIsoProgramContext(-1, g_program.c_str(), "ZIGZAG.PRG");
  if (g_command->programContext == nullptr) {
    g_failed = true;
    return;
  }
  for (int i = 0; i < 16 && g_ring->count < g_ring->capacity - 2; ++i) {
    if (ReadNextBlockCnc(g_command, g_block, g_ring) != 1) break;
  }
  if (g_ring->count < g_ring->capacity - 2 || g_ring->loopCheckOff != 0) g_failed = true;
  g_delivered = 0;
}

void BM_CompensatedBlock(benchmark::State& state) {
  for (auto _ : state) {
    if (g_delivered == kTimedBlocks) {
      state.PauseTiming();
      Restart();
      state.ResumeTiming();
    }
    {
      win32::Guard guard(ExecutiveLock());
      ReadBlock();
    }
    ++g_delivered;
    if (g_failed) {
      state.SkipWithError("a block was not compensated");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompensatedBlock)->Unit(benchmark::kMicrosecond);

// The reference: one offset segment against 2048 stored ones, the crossing of each pair of
// lines and whether it lies inside both segments.
struct Segment {
  double ax, ay, bx, by;
};
std::vector<Segment> g_segments;
Segment g_probe{};

std::vector<Segment> OffsetZigZag(int count) {
  std::vector<Segment> out;
  for (int i = 0; i < count; ++i) {
    const double ax = i * kStep;
    const double ay = (i % 2) * kStep;
    const double bx = (i + 1) * kStep;
    const double by = ((i + 1) % 2) * kStep;
    const double length = std::hypot(bx - ax, by - ay);
    const double nx = -(by - ay) / length * kRadius;
    const double ny = (bx - ax) / length * kRadius;
    out.push_back({ax + nx, ay + ny, bx + nx, by + ny});
  }
  return out;
}

int CrossingsRound() {
  int found = 0;
  const double px = g_probe.bx - g_probe.ax;
  const double py = g_probe.by - g_probe.ay;
  for (const Segment& s : g_segments) {
    const double qx = s.bx - s.ax;
    const double qy = s.by - s.ay;
    const double d = px * qy - py * qx;
    if (std::fabs(d) < 1e-12) continue;
    const double rx = s.ax - g_probe.ax;
    const double ry = s.ay - g_probe.ay;
    const double t = (rx * qy - ry * qx) / d;
    const double u = (rx * py - ry * px) / d;
    if (t >= 0.0 && t <= 1.0 && u >= 0.0 && u <= 1.0) ++found;
  }
  return found;
}

void BM_PlainLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CrossingsRound());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/velomarch_compensation_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string dir = folder;
  std::ofstream(dir + "/registry.reg", std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\".\"\r\n";
  std::ofstream(dir + "/ZIGZAG.PRG", std::ios::binary) << ProgramText();
  g_program = "C:\\ZIGZAG.PRG";
  int status = 0;
  {
    win32::RegistryStore registry(dir + "/registry.reg");
    win32::SetCurrentRegistry(&registry);
    InitListHeaderPool();
    InitRecordPools();
    CreateCommandLists();
    PrepareHeadAreas();
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    // The path notifications draw the program on the station (one event each block); they
    // are not the compensation's work.
    Settings().GraficaCNC = 0;
    HeadArea& area = *GetHeadArea(kHead);
    area.InterpreterMode = 1;
    area.axisIndexMap[0] = 1;
    area.axisIndexMap[1] = 2;
    IsoExecutiveServices services;
    SetExecutiveServices(&services);
    {
      win32::Guard guard(ExecutiveLock());
      g_channel = AllocIsoChannelRecord();
      g_channel->headNumber = kHead;
      g_command = CommandPool.NewCommand(CncChannelList);
      g_command->ownerKind = kOwnerCncHead;
      g_command->cncChannel = g_channel;
      g_ring = NewPreparedBlockRing();
      g_channel->preparedRing = g_ring;
    }
    g_segments = OffsetZigZag(kDepth);
    g_probe = OffsetZigZag(kDepth + 2).back();

    // Allocations of the steady state, outside the timed runs.
    Restart();
    const uint64_t before = bench_support::AllocationCount();
    for (int i = 0; i < 1000; ++i) {
      win32::Guard guard(ExecutiveLock());
      ReadBlock();
    }
    const double allocations =
        static_cast<double>(bench_support::AllocationCount() - before) / 1000.0;
    Restart();

    benchmark::Initialize(&argc, argv);
    bench_support::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    {
      win32::Guard guard(ExecutiveLock());
      CloseProgram();
      g_command->cncChannel = nullptr;
      g_channel->preparedRing = nullptr;
      ReleaseIsoChannelRecord(g_channel);
      FreePreparedBlockRing(g_ring);
    }
    SetExecutiveServices(nullptr);
    DeleteRecordPools();
    FreeListHeaderPool();
    win32::SetCurrentRegistry(nullptr);

    if (g_failed) {
      std::fprintf(stderr, "compensation: a block was not compensated as the zig-zag asks\n");
      status = 1;
    }
    const double blockNs = reporter.Ns("BM_CompensatedBlock");
    const double roundNs = reporter.Ns("BM_PlainLoop");
    const double blocksPerSecond = blockNs > 0.0 ? 1e9 / blockNs : 0.0;
    const double roundsPerSecond = roundNs > 0.0 ? 1e9 / roundNs : 0.0;
    std::printf(
        "ring depth: %d, blocks per second: %.0f (1 kHz programs need 1000), "
        "allocations per block: %.2f\n",
        kDepth, blocksPerSecond, allocations);
    std::printf("compensation: %.0f vs %.0f = ratio %.2f\n", blocksPerSecond, roundsPerSecond,
                blocksPerSecond > 0.0 ? roundsPerSecond / blocksPerSecond : 0.0);
  }
  std::remove((dir + "/ZIGZAG.PRG").c_str());
  std::remove((dir + "/registry.reg").c_str());
  ::rmdir(folder);
  return status;
}
