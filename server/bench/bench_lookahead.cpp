// One line move through the look-ahead (QueueLookAheadBlock) on a zig-zag, so that every
// move sends the oldest queued one, for a CNC channel of one head on the FakeDriver, against
// one bare device call of the same 338-byte request in the same run.
//
// Each sample times a batch of moves and a batch of as many bare calls, in turn, the one
// that goes first alternating; the medians per move and per call are reported with their
// ratio. The FakeDriver's log is cleared before every timing (outside it). The allocations
// per move (heap and pool blocks) are counted once the pool is warm. For reference the move
// sender alone (the request, its motion block and the queue queries) is timed beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/device.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/executive/manual_axis_commands.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/list_header_pool.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace {

using win32::testing::FakeDriver;
using win32::testing::ScopedFakeDevice;

constexpr int16_t kHead = 0;
constexpr int kBatch = 64;
constexpr int kWarmUpSamples = 500;
constexpr int kDefaultSamples = 5000;
constexpr int kAllocationMoves = 10000;
constexpr const char* kDeviceName = "\\\\.\\BenchLookAheadDevice0";
constexpr uint32_t kMovIoControl = IoControlCode(DriverIoControl::HandlingMov);

FakeDriver* g_driver = nullptr;
win32::HANDLE g_handle = 0;
CommandRecord* g_channel = nullptr;
AxisMotionRequest g_bare{};
AxisMotionRequest g_linked{};
QueueStatusRecord g_query{};
int g_step = 0;

void Move() {
  MotionElement e{};
  e.kind = static_cast<int16_t>(MotionKind::Line);
  e.axisProgrammed[0] = e.axisProgrammed[1] = 1;
  e.end[0] = g_step + 1.0;
  e.end[1] = (g_step % 2) * 5.0;
  ++g_step;
  benchmark::DoNotOptimize(QueueLookAheadBlock(g_channel, e));
}

// A straight run: after the batch's first move every move merges and nothing is sent.
void Merges() {
  for (int i = 0; i < kBatch; ++i) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(MotionKind::Line);
    e.axisProgrammed[0] = e.axisProgrammed[1] = 1;
    e.end[0] = g_step + 1.0;
    e.end[1] = 2.5;
    ++g_step;
    benchmark::DoNotOptimize(QueueLookAheadBlock(g_channel, e));
  }
  benchmark::ClobberMemory();
}

void Moves() {
  for (int i = 0; i < kBatch; ++i) Move();
  benchmark::ClobberMemory();
}

// The move sender alone on one line (what the executor's own send costs, for reference).
void Sends() {
  static LookAheadPayload node = [] {
    LookAheadPayload p{};
    p.element.kind = static_cast<int16_t>(MotionKind::Line);
    p.element.axisProgrammed[0] = p.element.axisProgrammed[1] = 1;
    p.element.end[0] = 1.0;
    return p;
  }();
  for (int i = 0; i < kBatch; ++i) {
    // A block is queued into the motion ring once: unmarked, each send queues it as a new move.
    node.block.cnc.motionRingMark = 0;
    benchmark::DoNotOptimize(SendLookAheadNode(&node.element, g_channel, &node.block));
  }
  benchmark::ClobberMemory();
}

// A batch of bare device calls of one record, in and out.
template <class Record>
void BareBatch(Record& record) {
  for (int i = 0; i < kBatch; ++i) {
    uint32_t returned = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    benchmark::DoNotOptimize(win32::DeviceIoControl(g_handle, kMovIoControl, bytes, sizeof record,
                                                    bytes, sizeof record, &returned));
  }
  benchmark::ClobberMemory();
}

void BareCalls() { BareBatch(g_bare); }

// The floor: the -21 query bare, and the two calls a sent move must make (its line request
// and the motion queue query that queueing its motion block makes) through SendDriverCommand,
// with nothing else of the move. The FakeDriver answers zeros, so before a call through the
// link (which sends the length the record gives) its header is set again.
void BareQueries() { BareBatch(g_query); }

void LinkedCallPairs() {
  for (int i = 0; i < kBatch; ++i) {
    g_linked.header.code = kFeedMoveCode;
    g_linked.header.length = sizeof g_linked;
    SendDriverCommand(&g_linked.header);
    g_query.header.code = kQueueStatusCode;
    g_query.header.length = sizeof g_query;
    SendDriverCommand(&g_query.header);
  }
  benchmark::ClobberMemory();
}

template <class Work>
double TimedSample(Work work) {
  g_driver->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / kBatch;
}

double Median(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

// An optional argument sets the samples a side (a short run under callgrind).
int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultSamples;
  const int warmUpSamples = argc > 1 ? 0 : kWarmUpSamples;
  ScopedFakeDevice device(kDeviceName);
  g_driver = &*device;
  g_handle = win32::CreateFile(kDeviceName);
  if (g_handle == 0) {
    std::fprintf(stderr, "lookahead: the FakeDriver did not open\n");
    return 1;
  }
  DriverDevice().main = g_handle;
  InstallLayerHooks();
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  InitLookAheadNodePool();
  PrepareHeadAreas();

  AxisDefinition axes[2]{};
  std::strcpy(axes[0].name, "X");
  std::strcpy(axes[1].name, "Y");
  AxisTable[0] = &axes[0];
  AxisTable[1] = &axes[1];
  HeadArea& area = *GetHeadArea(kHead);
  for (int i = 0; i < kHeadAreaAxes; ++i) area.axisIndexMap[i] = static_cast<int16_t>(i + 1);
  area.feed = 1000.0;
  area.feedCommand = 1;
  area.lookAheadEnable = 1;
  GetLookAheadHeadWords(kHead)->wantedChordError = 0.01;
  GetHeadCycleWords(kHead)->motionQueued = 1;
  CncMotionWords& words = *GetCncMotionWords(kHead);
  words.registersSent = 1;
  words.pathModeInhibit = 1;
  area.offsetsSent = 1;

  ExecutionContext context{};
  g_channel = CommandPool.NewCommand(CncChannelList);
  g_channel->ownerKind = kOwnerCncHead;
  g_channel->programContext = &context;
  IsoChannelRecord* record = AllocIsoChannelRecord();
  record->headNumber = kHead;
  record->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
  g_channel->cncChannel = record;
  CommandRecord* node = CommandPool.NewCommand(ProcessStepList);
  node->ownerKind = kOwnerCncHead;
  node->handle = 40;
  ChannelHeadRecord* head = AddChannelHead(record, g_channel, node, 1u);
  head->slots[0] = {1, 1, 0};
  head->slots[1] = {1, 1, 1};
  node->cncHeadLink = head;

  // The bare call: the request the look-ahead sends, as it sends it.
  g_bare.header.code = kFeedMoveCode;
  g_bare.header.id = 40;
  g_bare.header.length = sizeof g_bare;
  g_bare.entryCount = 2;
  g_bare.velocity = 1000.0;
  std::strcpy(g_bare.entries[0].name, "X");
  std::strcpy(g_bare.entries[1].name, "Y");
  g_linked = g_bare;
  g_query.header.code = kQueueStatusCode;
  g_query.header.id = 40;
  g_query.header.length = sizeof g_query;

  // Each move past the second sends exactly one line request.
  for (int i = 0; i < 8; ++i) Move();
  g_driver->ClearRequests();
  Move();
  int lines = 0;
  for (const auto& r : g_driver->Requests()) {
    if (r.input.size() == sizeof(AxisMotionRequest)) ++lines;
  }
  const size_t perMove = g_driver->Requests().size();
  if (lines != 1) {
    std::fprintf(stderr, "lookahead: a move sent %d line requests\n", lines);
    return 1;
  }

  // One batch first, so that the FakeDriver's log has its entries before the count.
  g_driver->ClearRequests();
  Moves();
  g_driver->ClearRequests();
  const uint64_t before = bench_support::AllocationCount();
  const int64_t blocks = LiveBlockCount();
  for (int i = 0; i < kAllocationMoves; ++i) {
    if (i % kBatch == 0) g_driver->ClearRequests();
    Move();
  }
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / kAllocationMoves;
  const int64_t blocksLeft = LiveBlockCount() - blocks;

  std::vector<double> moves;
  std::vector<double> bare;
  std::vector<double> sends;
  std::vector<double> merges;
  std::vector<double> queries;
  std::vector<double> pairs;
  for (int i = 0; i < warmUpSamples + samples; ++i) {
    double m = 0.0;
    double b = 0.0;
    double s = 0.0;
    if (i % 2 == 0) {
      m = TimedSample(Moves);
      b = TimedSample(BareCalls);
      s = TimedSample(Sends);
    } else {
      s = TimedSample(Sends);
      b = TimedSample(BareCalls);
      m = TimedSample(Moves);
    }
    const double g = TimedSample(Merges);
    const double q = TimedSample(BareQueries);
    const double l = TimedSample(LinkedCallPairs);
    if (i < warmUpSamples) continue;
    queries.push_back(q);
    pairs.push_back(l);
    merges.push_back(g);
    moves.push_back(m);
    bare.push_back(b);
    sends.push_back(s);
  }
  const double moveNs = Median(moves);
  const double bareNs = Median(bare);
  const double sendNs = Median(sends);
  const double mergeNs = Median(merges);
  const double queryNs = Median(queries);
  const double pairNs = Median(pairs);

  FlushMotionRingCnc(node);
  DiscardCncLookAhead(g_channel);
  FreeLookAheadNodePool();
  DriverDevice().main = kNoHandle;
  win32::CloseHandle(g_handle);
  DeleteRecordPools();
  FreeListHeaderPool();

  std::printf("lookahead: %d samples a side of %d moves or bare calls, interleaved (FakeDriver)\n",
              samples, kBatch);
  std::printf("lookahead: device calls per move %zu (the line request, the motion queue queries)\n",
              perMove);
  std::printf("lookahead: allocations per move %.3f, pool blocks left after %d moves %lld\n",
              allocations, kAllocationMoves, static_cast<long long>(blocksLeft));
  std::printf("lookahead: the move sender alone %.0f ns per line (request, motion ring, queries)\n",
              sendNs);
  std::printf("lookahead: a merged move on a straight run %.0f ns\n", mergeNs);
  // A sent move makes the line request and the motion queue query that queueing its motion
  // block starts: the figure per device call beside the one per move.
  const double perCallNs = perMove > 0 ? moveNs / static_cast<double>(perMove) : 0.0;
  std::printf("lookahead: a move per device call %.0f ns (%zu calls) vs %.0f = ratio %.2f\n",
              perCallNs, perMove, bareNs, bareNs > 0.0 ? perCallNs / bareNs : 0.0);
  std::printf(
      "lookahead: floor: a bare -21 query %.0f ns; bare line request and query %.0f vs %.0f "
      "= ratio %.2f\n",
      queryNs, bareNs + queryNs, bareNs, bareNs > 0.0 ? (bareNs + queryNs) / bareNs : 0.0);
  std::printf(
      "lookahead: floor: the two calls through SendDriverCommand %.0f vs %.0f = ratio %.2f\n",
      pairNs, bareNs, bareNs > 0.0 ? pairNs / bareNs : 0.0);
  std::printf("lookahead: target <= 1.5\n");
  std::printf("lookahead: %.0f vs %.0f = ratio %.2f\n", moveNs, bareNs,
              bareNs > 0.0 ? moveNs / bareNs : 0.0);
  return 0;
}
