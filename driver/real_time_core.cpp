#include "driver/real_time_core.h"

#include <atomic>
#include <cstring>

#include "driver/request_protocol.h"

namespace {

std::atomic<RealTimeCore*> installed{nullptr};

}  // namespace

RealTimeCore* InstallRealTimeCore(RealTimeCore* core) { return installed.exchange(core); }

void RtCommandEntry(uint8_t* record, uint32_t length) {
  if (RealTimeCore* core = installed.load()) {
    core->CommandEntry(record, length);
    return;
  }
  if (length < kCommandHeaderBytes) return;
  const int16_t status = kCoreNotCreated;
  std::memcpy(record + offsetof(CommandRecordHeader, status), &status, sizeof status);
}

void RtPlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) {
  if (RealTimeCore* core = installed.load()) core->PlcEntry(record, inputLength, bufferLength);
}

void RtTick() {
  if (RealTimeCore* core = installed.load()) core->Tick();
}
