/*
 * Keeps one atomic pointer to the core in use and forwards commands, PLC records and ticks to it;
 * replacing or removing a core never deletes it, so its lifetime stays with whoever installed it.
 */
#include "driver/real_time_core.h"

#include <atomic>
#include <cstring>

#include "driver/request_protocol.h"

namespace {

std::atomic<RealTimeCore*> installed{nullptr};

}  // namespace

RealTimeCore* InstallRealTimeCore(RealTimeCore* core) { return installed.exchange(core); }

bool InstallRealTimeCoreIfNone(RealTimeCore* core) {
  RealTimeCore* none = nullptr;
  return installed.compare_exchange_strong(none, core);
}

void RemoveRealTimeCore(RealTimeCore* core) {
  RealTimeCore* expected = core;
  installed.compare_exchange_strong(expected, nullptr);
}

CoreCommandAnswer CallCoreCommandEntry(uint8_t* record, uint32_t length) {
  if (RealTimeCore* core = installed.load()) return core->CommandEntry(record, length);
  if (length < kCommandHeaderBytes) return CoreCommandAnswer::Malformed;
  // Only the status word changes. The result is still Answered, so HandleCommand completes with
  // success and the caller learns of the absent core from 1003.
  const int16_t status = kCoreNotCreated;
  std::memcpy(record + offsetof(CommandRecordHeader, status), &status, sizeof status);
  return CoreCommandAnswer::Answered;
}

void CallCorePlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) {
  if (RealTimeCore* core = installed.load()) core->PlcEntry(record, inputLength, bufferLength);
}

void CallCoreTick() {
  if (RealTimeCore* core = installed.load()) core->Tick();
}
