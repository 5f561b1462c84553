// One motion-signal pass (HandleMotionEvent) over 64 MOV commands whose 338-byte move
// requests the device keeps answering as pending, against 64 bare device calls of the same
// records in the same run. The walk adds ExecutiveLock, the list and the rows to the device
// calls it must make anyway; 64 sends through the driver link (DriverLock per call) show
// how much of that is the link's, and what is left over them is the walk's own. The last
// line gives the ratio and the allocations of a pass beside those of the 64 bare calls.
//
// The device is a stand-in registered under its own name: it copies the request back with
// pending 1 and allocates nothing, so that its own cost stays out of both sides.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/device.h"
#include "platform/win32/win32_api.h"
#include "server/bench/allocation_counter.h"
#include "server/command_lists.h"
#include "server/command_record.h"
#include "server/device_services.h"
#include "server/driver_link.h"
#include "server/driver_protocol.h"
#include "server/list_header_pool.h"
#include "server/motion_signal_rows.h"
#include "server/record_pools.h"

namespace {

constexpr int kRecords = 64;
constexpr uint16_t kMoveRequestBytes = 338;
constexpr int16_t kMoveCode = 6;
constexpr int16_t kMoveModeWord = 0x4000;
constexpr size_t kEntriesAt = 82;
constexpr const char* kDeviceName = "\\\\.\\BenchMotionDevice0";

// Every request answered as still pending: the output is the input, pending word 1.
class PendingDevice final : public win32::DeviceEndpoint {
 public:
  bool IoControl(uint32_t, const uint8_t* in, uint32_t inLength, uint8_t* out,
                 uint32_t outLength, uint32_t& returned) override {
    const uint32_t n = inLength < outLength ? inLength : outLength;
    if (n > 0 && in != out) std::memmove(out, in, n);
    if (n >= sizeof(VosDrvCommandRecord)) {
      auto* record = reinterpret_cast<VosDrvCommandRecord*>(out);
      record->pending = 1;
      record->status = 0;
    }
    returned = n;
    ++calls;
    return true;
  }
  uint64_t calls = 0;
};

PendingDevice* g_device = nullptr;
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

void BM_MotionSignalPass(benchmark::State& state) {
  for (auto _ : state) {
    HandleMotionEvent();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BareDeviceCalls() {
  const uint32_t code = IoControlCode(DriverIoControl::HandlingMov);
  for (uint8_t* record : g_records) {
    uint32_t returned = 0;
    benchmark::DoNotOptimize(win32::DeviceIoControl(g_handle, code, record, kMoveRequestBytes,
                                                    record, kMoveRequestBytes, &returned));
  }
  benchmark::ClobberMemory();
}

void BM_BareDeviceCalls(benchmark::State& state) {
  for (auto _ : state) BareDeviceCalls();
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_LinkSends(benchmark::State& state) {
  for (auto _ : state) {
    for (uint8_t* record : g_records) SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(record));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_MotionSignalPass);
BENCHMARK(BM_BareDeviceCalls);
BENCHMARK(BM_LinkSends);

// Keeps the console output and notes the time per pass of each benchmark (the median when
// it runs repeated).
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_MotionSignalPass", 0) == 0) passNs = ns;
      if (name.rfind("BM_BareDeviceCalls", 0) == 0) bareNs = ns;
      if (name.rfind("BM_LinkSends", 0) == 0) linkNs = ns;
    }
  }
  double passNs = 0.0;  // ns per pass of 64 records
  double bareNs = 0.0;  // ns per 64 calls
  double linkNs = 0.0;  // ns per 64 sends through the link
};

// Allocations per run of work, outside the timing (one run first to warm up).
template <class Work>
double AllocationsPerRun(Work work, int runs) {
  work();
  const uint64_t before = bench_support::AllocationCount();
  for (int i = 0; i < runs; ++i) work();
  return static_cast<double>(bench_support::AllocationCount() - before) / runs;
}

}  // namespace

int main(int argc, char** argv) {
  auto device = std::make_shared<PendingDevice>();
  g_device = device.get();
  win32::Devices().Register(kDeviceName, device);
  g_handle = win32::CreateFile(kDeviceName);
  if (g_handle == 0) {
    std::fprintf(stderr, "motion: the bench device did not open\n");
    return 1;
  }
  DriverDevice().main = g_handle;
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  QueueMovCommands();

  const uint64_t callsBefore = g_device->calls;
  HandleMotionEvent();
  const uint64_t callsPerPass = g_device->calls - callsBefore;
  const int32_t waiting = WaitingCommands();
  if (callsPerPass != kRecords || waiting != kRecords) {
    std::fprintf(stderr, "motion: a pass made %llu calls and left %d of %d commands waiting\n",
                 static_cast<unsigned long long>(callsPerPass), waiting, kRecords);
    return 1;
  }
  const double passAllocations = AllocationsPerRun([] { HandleMotionEvent(); }, 1000);
  const double bareAllocations = AllocationsPerRun(BareDeviceCalls, 1000);
  benchmark::Initialize(&argc, argv);
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  DriverDevice().main = kNoHandle;
  win32::CloseHandle(g_handle);
  win32::Devices().Unregister(kDeviceName);
  DeleteRecordPools();
  FreeListHeaderPool();

  const double ratio = reporter.bareNs > 0.0 ? reporter.passNs / reporter.bareNs : 0.0;
  std::printf("motion: link sends %.0f ns per %d, %.1f ns per record over the bare call; "
              "the walk's own %.1f ns per record over the link sends\n",
              reporter.linkNs, kRecords, (reporter.linkNs - reporter.bareNs) / kRecords,
              (reporter.passNs - reporter.linkNs) / kRecords);
  std::printf("motion: pass %.0f ns vs %d bare calls %.0f ns = ratio %.2f (target <= 1.25); "
              "allocations per pass %.2f, per %d bare calls %.2f, the pass's own %.2f\n",
              reporter.passNs, kRecords, reporter.bareNs, ratio, passAllocations, kRecords,
              bareAllocations, passAllocations - bareAllocations);
  return 0;
}
