/*
 * Creation decides in the configuration record whether a heartbeat is kept. Later calls test the
 * record first, then look the area up afresh, and give null or do nothing when either fails.
 */
#include "driver/core/frame/rt_shared_bytes.h"

#include "driver/core/frame/rt_create_params.h"
#include "driver/core_services.h"

namespace {

uint8_t* SharedByte(uint32_t offset) {
  const SharedAreaView area = GetDriverSharedArea();
  if (area.bytes == nullptr || area.size < kRtSharedAreaMinBytes) return nullptr;
  return area.bytes + offset;
}

}  // namespace

void RtConfigureSharedBytes(uint32_t creationFlags, RtConfigRecord* config) {
  // Creation flags 0x3 keep no heartbeat, though the byte is still cleared below.
  config->sharedHeartbeat =
      (creationFlags & kRtCreateSharedBytes) && !(creationFlags & kRtCreateNoHeartbeat);
  if (!(creationFlags & kRtCreateSharedBytes)) return;
  if (uint8_t* beat = SharedByte(kRtHeartbeatByteOffset)) *beat = 0;
}

uint8_t* RtSharedRunningByte(const RtConfigRecord& config) {
  if (!(config.flags2 & kRtSharedRunningByte)) return nullptr;
  return SharedByte(kRtRunningByteOffset);
}

uint8_t* RtSharedHeartbeatByte(const RtConfigRecord& config) {
  if (!config.sharedHeartbeat) return nullptr;
  return SharedByte(kRtHeartbeatByteOffset);
}

void RtAdvanceHeartbeat(const RtConfigRecord& config) {
  uint8_t* beat = RtSharedHeartbeatByte(config);
  if (beat == nullptr) return;
  // 255 + 1 cast to a byte is 0, which is stored as 1, so an advance never leaves 0 behind.
  const auto next = static_cast<uint8_t>(*beat + 1);
  *beat = next == 0 ? 1 : next;
}
