/*
 * Forwards each entry to the inner core when one is set, and runs the follower after a tick even
 * without one.
 */
#include "driver/entry/axis_model_core.h"

#include <cstring>

#include "driver/request_protocol.h"

namespace sim {

CoreCommandAnswer TickFollowingCore::CommandEntry(uint8_t* record, uint32_t length) {
  // A single load serves the test and the call, so SetInner cannot change the pointer between
  // them.
  if (RealTimeCore* inner = inner_.load()) return inner->CommandEntry(record, length);
  if (length < kCommandHeaderBytes) return CoreCommandAnswer::Malformed;
  const int16_t status = kCoreNotCreated;  // as with no core installed
  std::memcpy(record + offsetof(CommandRecordHeader, status), &status, sizeof status);
  return CoreCommandAnswer::Answered;
}

void TickFollowingCore::PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) {
  if (RealTimeCore* inner = inner_.load()) inner->PlcEntry(record, inputLength, bufferLength);
}

void TickFollowingCore::Tick() {
  if (RealTimeCore* inner = inner_.load()) inner->Tick();
  if (afterTick_) afterTick_();
}

}  // namespace sim
