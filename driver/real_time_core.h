#pragma once
// The entries of the real-time core as the driver calls them. The core sits behind one
// interface so that the device classes run against whichever core is installed: the real
// core once it is built, a recording fake in tests. With none installed, a command record
// is answered "core not created" (1003) and ticks and PLC records do nothing.
//
// The callers guarantee: a command record is length bytes long (12 <= length <= buffer); a
// PLC record's buffer is bufferLength bytes, of which inputLength came from the server.
#include <cstdint>

class RealTimeCore {
 public:
  virtual ~RealTimeCore() = default;
  virtual void CommandEntry(uint8_t* record, uint32_t length) = 0;
  virtual void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) = 0;
  virtual void Tick() = 0;
};

// Installs a core (none: the stand-in above); returns the one it replaces.
RealTimeCore* InstallRealTimeCore(RealTimeCore* core);

inline constexpr int16_t kCoreNotCreated = 1003;

void RtCommandEntry(uint8_t* record, uint32_t length);
void RtPlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength);
void RtTick();
