#pragma once
// The creation parameters of the core as the -11 command record carries them, and the
// counts the core is built with once defaults and bounds are applied.
//
// The record has fixed fields up to byte 119 and optional trailing fields; a trailing field
// is read only when the record holds all of its bytes, else its default holds.
#include <cstdint>

enum class RtCreateStatus : int16_t {
  kOk = 0,
  kFailed = 10,  // bad parameter, size too large or no memory: no core
};

inline constexpr uint32_t kRtCreateRecordFixedBytes = 119;  // up to the creation flags' end

// Creation flags of the -11 record.
enum RtCreationFlag : uint32_t {
  kRtCreateSharedBytes = 0x1,
  kRtCreateNoHeartbeat = 0x2,
  kRtCreate4 = 0x4,
  kRtCreate8 = 0x8,
  kRtCreate10 = 0x10,
  kRtCreate20 = 0x20,
  kRtCreate40 = 0x40,
  kRtCreate80 = 0x80,
  kRtCreate100 = 0x100,
  kRtCreate200 = 0x200,
  kRtCreateCatchUp = 0x400,
  kRtCreatePoolMemory = 0x800,
  kRtCreate1000 = 0x1000,
  kRtCreate2000 = 0x2000,
};

// The record's fields as sent (counts not yet defaulted).
struct RtCreateParams {
  uint32_t memoryMode = 0;  // 0 static area, else pool
  uint32_t imageSize = 0;   // 0 asks for the size needed
  int32_t periodUs = 0;     // cycle period P in microseconds
  int32_t subCycles = 0;    // N (sign ignored, at least 1)
  int32_t motionHandles = 0;
  int32_t axes = 0;
  int32_t positionRecords = 0;
  int32_t motionBlocks = 0;
  int32_t axisChunks = 0;
  int32_t blockExtras = 0;
  int32_t timedWaits = 0;
  int32_t gears = 0;
  int32_t coordinationRecords = 0;
  int32_t digitalModules = 0;
  int32_t digitalInputs = 0;
  int32_t digitalOutputs = 0;
  int32_t analogModules = 0;
  int32_t analogInputs = 0;
  int32_t analogOutputs = 0;
  int32_t spindles = 0;
  int32_t correctionEntries = 0;  // E per axis
  double referenceScale = 0;
  double resolutionRequest = 0;
  uint16_t alivePoint = 0;
  uint8_t alivePolarity = 0;
  uint32_t creationFlags = 0;   // RtCreationFlag
  int32_t softwareTimers = 16;  // trailing fields with their defaults
  int32_t timerPeriod = 1;
  double timeLimitsS[3] = {0, 0, 0};
  double tscMhz = 0;  // 0: measure
};

// Reads a -11 record of length bytes; false when it is shorter than its fixed fields.
bool ReadCreateParams(const uint8_t* record, uint32_t length, RtCreateParams* params);

// The counts the image is built with.
struct RtCoreCounts {
  uint32_t motionHandles, axes, positionRecords, motionBlocks, axisChunks, blockExtras, timedWaits,
      gears, coordinationRecords, digitalModules, digitalInputs, digitalOutputs, analogModules,
      analogInputs, analogOutputs, spindles, correctionEntries, softwareTimers;
  uint32_t timerPeriod;  // cycles, sign dropped
  uint16_t subCycles;    // N >= 1
  int32_t periodUs;      // P, 10000 when the record's is not positive
};

inline constexpr uint32_t kRtMaskedCountLimit = 64;   // counts held in 64-bit masks
inline constexpr uint32_t kRtByteCountLimit = 255;    // counts held in a byte capacity
inline constexpr uint32_t kRtWordCountLimit = 32767;  // 16-bit totals
inline constexpr int32_t kRtDefaultPeriodUs = 10000;

// Applies the defaults and the bounds; kFailed when a count cannot fit its field or a
// floating-point parameter is not finite.
RtCreateStatus ResolveCoreCounts(const RtCreateParams& params, RtCoreCounts* counts);
