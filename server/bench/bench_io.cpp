// ReadInputBits of 16 driver points against one bare device call with the same 74-byte
// record, in the same run: what the I/O layer adds to a batch (routing, DriverLock, the
// saved answer). The device answers in place, as the driver's PLC entry does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "platform/win32/device.h"
#include "platform/win32/win32_api.h"
#include "server/driver_link.h"
#include "server/io_points.h"

namespace {

constexpr const char* kDeviceName = "\\\\.\\VelomarchTimerDevice0";

// Answers a read with the point numbers' low bits, the record otherwise as sent.
class AnsweringDevice final : public win32::DeviceEndpoint {
 public:
  bool IoControl(uint32_t, const uint8_t* in, uint32_t inLength, uint8_t* out,
                 uint32_t outLength, uint32_t& returned) override {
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
    benchmark::DoNotOptimize(win32::DeviceIoControl(handle, IoControlCode(DriverIoControl::HandlingPlc),
                                                    &batch, sizeof batch, &batch, sizeof batch,
                                                    &returned));
    benchmark::DoNotOptimize(batch.entries[15].value);
  }
}
BENCHMARK(BM_BareDeviceCall74);

}  // namespace

BENCHMARK_MAIN();
