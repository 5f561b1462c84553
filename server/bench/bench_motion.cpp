// One motion-signal pass (HandleMotionEvent) over 64 MOV commands whose 338-byte move
// requests the FakeDriver keeps answering as pending, against 64 bare device calls of the
// same records on the same FakeDriver in the same run.
//
// Every sample times one pass, one run of the 64 bare calls and 64 lone sends through the
// driver link (one DriverLock hold each, to show what the lock costs per record; the walk
// polls a run of records under one hold), in turn, the one that goes first rotating; over
// many samples the median and the minimum of each are reported, and the ratio of the
// medians is the figure. The FakeDriver logs every request: its log is cleared before every
// timing (outside it), so each logs its 64 requests into the same reused entries and no side
// pays for a growing log. The allocations of a pass are shown beside those of the 64 bare
// calls; the last line gives both medians and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/device.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/motion_signal_rows.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"

namespace {

using win32::testing::FakeDriver;
using win32::testing::ScopedFakeDevice;

constexpr int kRecords = 64;
constexpr uint16_t kMoveRequestBytes = 338;
constexpr int16_t kMoveCode = 6;
constexpr int16_t kMoveModeWord = 0x4000;
constexpr size_t kEntriesAt = 82;
constexpr const char* kDeviceName = "\\\\.\\BenchMotionDevice0";
constexpr uint32_t kMovIoControl = IoControlCode(DriverIoControl::HandlingMov);

constexpr int kWarmUpSamples = 2000;
constexpr int kSamples = 30000;  // per side
constexpr int kAllocationRuns = 1000;

FakeDriver* g_driver = nullptr;
win32::HANDLE g_handle = 0;
uint8_t* g_records[kRecords] = {};  // the requests in the commands' arguments

void FillMoveRequest(uint8_t* bytes, int16_t handle, const char* axis, double target) {
  std::memset(bytes, 0, kMoveRequestBytes);
  VosDrvCommandRecord header{};
  header.code = kMoveCode;
  header.id = handle;
  header.length = kMoveRequestBytes;
  std::memcpy(bytes, &header, sizeof header);
  std::memcpy(bytes + 12, &kMoveModeWord, sizeof kMoveModeWord);
  const int16_t count = 1;
  std::memcpy(bytes + 14, &count, sizeof count);
  std::memcpy(bytes + kEntriesAt, axis, std::strlen(axis));
  std::memcpy(bytes + kEntriesAt + 8, &target, sizeof target);
}

// 64 MOV commands on the motion-wait list, each with its move request.
void QueueMovCommands() {
  for (int i = 0; i < kRecords; ++i) {
    CommandRecord* command = CommandPool.NewCommand(MotionWaitList);
    ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
    const std::string axis = "A" + std::to_string(i);
    FillMoveRequest(argument->data, static_cast<int16_t>(151 + i), axis.c_str(), 10.0 * i);
    argument->length = kMoveRequestBytes;
    command->requestArgument = argument;
    command->commandCode = static_cast<int32_t>(MotionCode::Mov);
    command->handle = static_cast<int16_t>(151 + i);
    g_records[i] = argument->data;
  }
}

int32_t WaitingCommands() {
  int32_t n = 0;
  while (CommandPool.ListGetAt(MotionWaitList, n + 1) != nullptr) ++n;
  return n;
}

void Pass() {
  HandleMotionEvent();
  benchmark::ClobberMemory();
}

void BareDeviceCalls() {
  for (uint8_t* record : g_records) {
    uint32_t returned = 0;
    benchmark::DoNotOptimize(win32::DeviceIoControl(
        g_handle, kMovIoControl, record, kMoveRequestBytes, record, kMoveRequestBytes, &returned));
  }
  benchmark::ClobberMemory();
}

void LinkSends() {
  for (uint8_t* record : g_records) {
    SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(record));
  }
  benchmark::ClobberMemory();
}

// The log cleared first, so that every sample logs into the same entries.
template <class Work>
double TimedSample(Work work) {
  g_driver->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

struct Figures {
  double median = 0.0;
  double min = 0.0;
};

Figures Summarise(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
  return Figures{median, samples.front()};
}

// Allocations per run of work, outside the timing, the log cleared before each run as in
// the timed samples (after one run to warm up).
template <class Work>
double AllocationsPerRun(Work work) {
  g_driver->ClearRequests();
  work();
  const uint64_t before = bench_support::AllocationCount();
  for (int i = 0; i < kAllocationRuns; ++i) {
    g_driver->ClearRequests();
    work();
  }
  return static_cast<double>(bench_support::AllocationCount() - before) / kAllocationRuns;
}

// A pass must poll every record once, each a 338-byte move request, and leave them all
// waiting: otherwise the figure would not be the one it claims to be.
bool PassIsAsIntended() {
  g_driver->ClearRequests();
  HandleMotionEvent();
  const auto requests = g_driver->Requests();
  const int32_t waiting = WaitingCommands();
  bool movesOnly = true;
  for (const auto& request : requests) {
    movesOnly =
        movesOnly && request.code == kMovIoControl && request.input.size() == kMoveRequestBytes;
  }
  if (requests.size() != static_cast<size_t>(kRecords) || !movesOnly || waiting != kRecords) {
    std::fprintf(stderr,
                 "motion: a pass made %zu calls (338-byte moves only: %s) and left %d of %d "
                 "commands waiting\n",
                 requests.size(), movesOnly ? "yes" : "no", waiting, kRecords);
    return false;
  }
  return true;
}

}  // namespace

int main() {
  ScopedFakeDevice device(kDeviceName);
  g_driver = &*device;
  const std::vector<uint8_t> pendingWord{1, 0};
  const std::vector<uint8_t> statusWord{0, 0};
  device->Script(kMovIoControl,
                 {win32::testing::FakePatch{offsetof(VosDrvCommandRecord, pending), pendingWord},
                  win32::testing::FakePatch{offsetof(VosDrvCommandRecord, status), statusWord}});
  g_handle = win32::CreateFile(kDeviceName);
  if (g_handle == 0) {
    std::fprintf(stderr, "motion: the FakeDriver did not open\n");
    return 1;
  }
  DriverDevice().main = g_handle;
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  QueueMovCommands();
  if (!PassIsAsIntended()) return 1;

  const double passAllocations = AllocationsPerRun(Pass);
  const double bareAllocations = AllocationsPerRun(BareDeviceCalls);

  std::vector<double> pass;
  std::vector<double> bare;
  std::vector<double> link;
  pass.reserve(kSamples);
  bare.reserve(kSamples);
  link.reserve(kSamples);
  for (int i = 0; i < kWarmUpSamples + kSamples; ++i) {
    // The three in turn, each one first every third sample.
    double p = 0.0;
    double b = 0.0;
    double l = 0.0;
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0:
          p = TimedSample(Pass);
          break;
        case 1:
          b = TimedSample(BareDeviceCalls);
          break;
        default:
          l = TimedSample(LinkSends);
          break;
      }
    }
    if (i < kWarmUpSamples) continue;
    pass.push_back(p);
    bare.push_back(b);
    link.push_back(l);
  }
  const bool stillWaiting = WaitingCommands() == kRecords;

  DriverDevice().main = kNoHandle;
  win32::CloseHandle(g_handle);
  DeleteRecordPools();
  FreeListHeaderPool();
  if (!stillWaiting) {
    std::fprintf(stderr, "motion: commands left the motion-wait list while timed\n");
    return 1;
  }

  const Figures passNs = Summarise(pass);
  const Figures bareNs = Summarise(bare);
  const Figures linkNs = Summarise(link);
  const double ratio = bareNs.median > 0.0 ? passNs.median / bareNs.median : 0.0;
  const double minRatio = bareNs.min > 0.0 ? passNs.min / bareNs.min : 0.0;
  std::printf(
      "motion: %d samples a side, interleaved; per sample one pass, %d bare calls, "
      "%d link sends (FakeDriver, log cleared before each)\n",
      kSamples, kRecords, kRecords);
  std::printf(
      "motion: pass median %.0f ns min %.0f ns; bare calls median %.0f ns min %.0f ns; "
      "link sends median %.0f ns min %.0f ns; ratio of the mins %.2f\n",
      passNs.median, passNs.min, bareNs.median, bareNs.min, linkNs.median, linkNs.min, minRatio);
  std::printf(
      "motion: per record over the bare call (medians): the pass %.1f ns; a link send, "
      "one DriverLock hold each, %.1f ns\n",
      (passNs.median - bareNs.median) / kRecords, (linkNs.median - bareNs.median) / kRecords);
  std::printf("motion: allocations per pass %.2f, per %d bare calls %.2f, the pass's own %.2f\n",
              passAllocations, kRecords, bareAllocations, passAllocations - bareAllocations);
  std::printf("motion: the pass's median against %d bare calls' (target <= 1.25)\n", kRecords);
  std::printf("motion: %.0f ns vs %.0f ns = ratio %.2f\n", passNs.median, bareNs.median, ratio);
  return 0;
}
