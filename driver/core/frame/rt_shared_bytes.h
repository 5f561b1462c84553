#pragma once
// The two bytes the core keeps in the driver's shared area for the server: the running byte
// (the running value while the core is started, 0 after shutdown) and the heartbeat byte
// (advanced by every tick, 1..255). They are reached through the area's accessor at each
// use and exist only while an area of at least 0x40 bytes is mapped, so a released or
// re-created area is never written through an old address.
#include <cstdint>

#include "driver/core/frame/rt_records.h"

inline constexpr uint32_t kRtSharedAreaMinBytes = 0x40;
inline constexpr uint32_t kRtHeartbeatByteOffset = 0x3E;
inline constexpr uint32_t kRtRunningByteOffset = 0x3F;

// Creation: keeps a heartbeat for creation flag 0x1 without 0x2; with 0x1 it clears the
// heartbeat byte of the area mapped now.
void RtConfigureSharedBytes(uint32_t creationFlags, RtConfigRecord* config);

// The byte, or null when the core keeps none or no large enough area is mapped.
uint8_t* RtSharedRunningByte(const RtConfigRecord& config);
uint8_t* RtSharedHeartbeatByte(const RtConfigRecord& config);

// The heartbeat step: 254, 255, 1, 2 (a wrap skips 0).
void RtAdvanceHeartbeat(const RtConfigRecord& config);
