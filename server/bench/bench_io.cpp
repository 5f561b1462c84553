// ReadInputBits of 16 driver points against one bare device call with the same 74-byte
// record, in the same run: what the I/O layer adds to a batch (routing, DriverLock, the
// saved answer). Two devices:
//   - a fake that answers in place, as the driver's PLC entry does;
//   - the real driver in the driver host (built with VELOMARCH_BENCH_IO_ON_DRIVER_HOST, which
//     links the driver): the timer device's core created and 16 inputs of board kind 0
//     declared, the manual kernel clock standing still so that no cycle competes.
// One line per device gives the read against its bare call; the last repeats the weaker.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bench/timing_reporter.h"
#include "platform/win32/device.h"
#include "platform/win32/win32_api.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/io_points.h"

#ifdef VELOMARCH_BENCH_IO_ON_DRIVER_HOST
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"

// The driver's framework entry (driver/velomarch_driver.h). Declared here: the driver's
// headers name some request records as the server's do, so the two never meet in one file.
wdm::NTSTATUS VelomarchFrameworkEntry(wdm::DriverObject* driver, const std::string& registryPath);
#endif

namespace {

constexpr const char* kDeviceName = "\\\\.\\VelomarchTimerDevice0";

// Answers a read with the point numbers' low bits, the record otherwise as sent.
class AnsweringDevice final : public win32::DeviceEndpoint {
 public:
  bool IoControl(uint32_t, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength,
                 uint32_t& returned) override {
    const uint32_t n = inLength < outLength ? inLength : outLength;
    if (n > 0) std::memcpy(out, in, n);
    for (uint32_t at = 10; at + 4 <= n; at += 4) out[at + 2] = in[at] & 1;
    returned = n;
    return true;
  }
};

struct OpenDevice {
  OpenDevice() {
    win32::Devices().Register(kDeviceName, std::make_shared<AnsweringDevice>());
    DriverDevice().main = win32::CreateFile(kDeviceName);
  }
  ~OpenDevice() {
    CloseDriverDevice();
    win32::Devices().Unregister(kDeviceName);
  }
};

VosDrvPlcRecord SixteenPoints(int* slots) {
  VosDrvPlcRecord batch;
  batch.count = 16;
  for (int i = 0; i < 16; ++i) {
    batch.entries[i].point = static_cast<int16_t>(i + 1);
    slots[i] = i;
  }
  return batch;
}

void BM_ReadInputBits16(benchmark::State& state) {
  OpenDevice device;
  int slots[16];
  VosDrvPlcRecord batch = SixteenPoints(slots);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadInputBits(&batch, slots));
    benchmark::DoNotOptimize(batch.entries[15].value);
  }
}
BENCHMARK(BM_ReadInputBits16);

void BM_BareDeviceCall74(benchmark::State& state) {
  OpenDevice device;
  int slots[16];
  VosDrvPlcRecord batch = SixteenPoints(slots);
  batch.code = static_cast<int16_t>(PlcCode::ReadDigitalInputs);
  batch.inputLength = batch.outputLength = PlcRecordBytes(16);
  const win32::HANDLE handle = DriverDevice().main;
  for (auto _ : state) {
    uint32_t returned = 0;
    benchmark::DoNotOptimize(
        win32::DeviceIoControl(handle, IoControlCode(DriverIoControl::HandlingPlc), &batch,
                               sizeof batch, &batch, sizeof batch, &returned));
    benchmark::DoNotOptimize(batch.entries[15].value);
  }
}
BENCHMARK(BM_BareDeviceCall74);

#ifdef VELOMARCH_BENCH_IO_ON_DRIVER_HOST

// The real driver with the sample machine's device list, its core created and 16 digital
// inputs declared (board kind 0, bits 1-16, points 1-16). error is empty when all went well.
class HostedCore {
 public:
  HostedCore() : kernel_(Options(&clock_)), host_(kernel_) {
    const wdm::LoadReport report =
        host_.LoadWithDeviceList(&VelomarchFrameworkEntry, "TIME_MS10000\n");
    if (report.devicesStarted != 1) {
      error = "the timer device did not start";
      return;
    }
    DriverDevice().main = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
    if (DriverDevice().main == kNoHandle || DriverDevice().main == kFreeHandle) {
      DriverDevice().main = kNoHandle;
      error = "the timer device does not open";
      return;
    }
    std::vector<uint8_t> creation = BuildCoreCreationRecord();
    auto* command = reinterpret_cast<VosDrvCommandRecord*>(creation.data());
    SendDriverCommand(command);
    if (command->status != 0) {
      error = "the core was not created: status " + std::to_string(command->status);
      return;
    }
    for (int16_t point = 1; point <= 16; ++point) {
      IoPointDeclaration declaration;
      declaration.point = point;
      declaration.direction = static_cast<int16_t>(PointDirection::Input);
      declaration.physicalNumber = point;
      const int16_t status = DeclareDigitalPoint(declaration);
      if (status != 0) {
        error = "input " + std::to_string(point) + " refused: status " + std::to_string(status);
        return;
      }
    }
  }
  ~HostedCore() {
    CloseDriverDevice();
    host_.Unload();
  }

  std::string error;

 private:
  static wdm::KernelOptions Options(wdm::ManualKernelClock* clock) {
    wdm::KernelOptions options;
    options.clock = clock;
    return options;
  }
  wdm::ManualKernelClock clock_;
  wdm::Kernel kernel_;
  wdm::DriverHost host_;
};

void BM_ReadInputBits16OnDriver(benchmark::State& state) {
  HostedCore core;
  if (!core.error.empty()) {
    state.SkipWithError(core.error.c_str());
    return;
  }
  int slots[16];
  VosDrvPlcRecord batch = SixteenPoints(slots);
  if (ReadInputBits(&batch, slots) != 0) {
    state.SkipWithError("the driver refused the batch");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReadInputBits(&batch, slots));
    benchmark::DoNotOptimize(batch.entries[15].value);
  }
}
BENCHMARK(BM_ReadInputBits16OnDriver);

void BM_BareDriverCall74(benchmark::State& state) {
  HostedCore core;
  if (!core.error.empty()) {
    state.SkipWithError(core.error.c_str());
    return;
  }
  int slots[16];
  VosDrvPlcRecord batch = SixteenPoints(slots);
  batch.code = static_cast<int16_t>(PlcCode::ReadDigitalInputs);
  batch.inputLength = batch.outputLength = PlcRecordBytes(16);
  const win32::HANDLE handle = DriverDevice().main;
  for (auto _ : state) {
    uint32_t returned = 0;
    benchmark::DoNotOptimize(
        win32::DeviceIoControl(handle, IoControlCode(DriverIoControl::HandlingPlc), &batch,
                               sizeof batch, &batch, sizeof batch, &returned));
    benchmark::DoNotOptimize(batch.entries[15].value);
  }
  if (batch.status != 0) state.SkipWithError("the driver refused the bare call");
}
BENCHMARK(BM_BareDriverCall74);

#endif  // VELOMARCH_BENCH_IO_ON_DRIVER_HOST

// One device's read through the I/O layer against its bare call.
struct Pair {
  const char* device;
  double readNs;
  double bareNs;
  double Ratio() const { return bareNs > 0.0 ? readNs / bareNs : 0.0; }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::vector<Pair> pairs{
      {"fake device", reporter.Ns("BM_ReadInputBits16"), reporter.Ns("BM_BareDeviceCall74")}};
#ifdef VELOMARCH_BENCH_IO_ON_DRIVER_HOST
  pairs.push_back({"driver host", reporter.Ns("BM_ReadInputBits16OnDriver"),
                   reporter.Ns("BM_BareDriverCall74")});
#endif
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                             [](const Pair& p) { return p.readNs <= 0.0 || p.bareNs <= 0.0; }),
              pairs.end());
  if (pairs.empty()) {
    std::printf("io: no figure (every benchmark failed)\n");
    return 1;
  }
  // The weaker device (the larger ratio) last.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.Ratio() < b.Ratio(); });
  for (const Pair& p : pairs) {
    std::printf("io (%s): 16-point read %.0f ns vs one bare call %.0f ns = ratio %.2f\n", p.device,
                p.readNs, p.bareNs, p.Ratio());
  }
  const Pair& weaker = pairs.back();
  std::printf("io: %.0f ns vs %.0f ns = ratio %.2f\n", weaker.readNs, weaker.bareNs,
              weaker.Ratio());
  return 0;
}
