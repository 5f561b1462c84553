#pragma once
// The entries of the real-time core as the driver calls them. The core sits behind one
// interface so that the device classes run against whichever core is installed: the real
// core, which the driver installs when it loads unless another is in place, or a recording
// fake in tests. With none installed, a command record is answered "core not created"
// (1003) and ticks and PLC records do nothing.
//
// The callers guarantee: a command record is length bytes long (12 <= length <= buffer); a
// PLC record's buffer is bufferLength bytes, of which inputLength came from the server.
#include <cstdint>

// A command record is answered in place, or is too short for what its code carries; a
// malformed record is left as it came and its request fails with STATUS_INVALID_PARAMETER.
enum class CoreCommandAnswer { Answered, Malformed };

class RealTimeCore {
 public:
  virtual ~RealTimeCore() = default;
  virtual CoreCommandAnswer CommandEntry(uint8_t* record, uint32_t length) = 0;
  virtual void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) = 0;
  virtual void Tick() = 0;
};

// Installs a core (none: the stand-in above); returns the one it replaces.
RealTimeCore* InstallRealTimeCore(RealTimeCore* core);
// Installs core only while none is installed; true when it did.
bool InstallRealTimeCoreIfNone(RealTimeCore* core);
// Removes core when it is the one installed (a fake installed since stays).
void RemoveRealTimeCore(RealTimeCore* core);

inline constexpr int16_t kCoreNotCreated = 1003;

CoreCommandAnswer CallCoreCommandEntry(uint8_t* record, uint32_t length);
void CallCorePlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength);
void CallCoreTick();
