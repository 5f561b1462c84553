#pragma once
// The oscilloscope trace: the record level 16 samples, kept at the start of the core's spare
// area (after its 32-bit size word, which counts the whole area), then its ring of float
// samples. Code 14 sub-codes 0x32 (channels), 0x33 (start or stop) and 0x34 (trigger)
// configure it, -19 reads it.
//
// Flags: bit 0 running, bit 1 finished (the sampler ends at its next full cycle and the
// samples stay for -19), bit 2 clear the area when finished. Sampling starts at 0x32, or
// once a trigger set by 0x34 fires. A sample is stored whole or not at all.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/levels/rt_axis_registers.h"

inline constexpr uint32_t kRtTraceRecordBytes = 160;  // the record's room in the area

struct RtTraceChannel {
  char name[8];        // the axis's name, zero-terminated when shorter
  uint16_t axisIndex;  // 1-based axis number; 0 not configured
  uint16_t kind;       // signal code
};

// Offsets of the ring are from the start of the spare area's data, so that the record keeps
// its size whatever the pointer width.
struct RtTrace {
  RtTraceChannel channels[kRtTraceChannels];
  uint16_t triggerKind;       // 0: no trigger pending (sampling)
  int16_t triggerDirection;   // >= 0: fire at or above the level; < 0: at or below it
  uint16_t triggerAxisIndex;  // 1-based
  float triggerLevel;         // user units, as the trigger's value
  uint16_t flags;             // RtTraceFlag
  uint16_t channelCount;
  uint32_t bufferStart, bufferEnd, writeOffset, readOffset;
  int32_t capacity;       // whole samples the ring holds
  int32_t samplesTaken;   // register 50
  int32_t samplesLeft;    // register 51
  int32_t samplesStored;  // taken and not yet read
  int32_t samplesLost;
};
static_assert(sizeof(RtTrace) <= kRtTraceRecordBytes, "the record fits its room in the area");

enum RtTraceFlag : uint16_t {
  kRtTraceRunning = 0x1,
  kRtTraceFinished = 0x2,
  kRtTraceClearArea = 0x4,
};

inline constexpr int16_t kRtTraceBusy = 1;  // running and waiting for its trigger
inline constexpr int16_t kRtTraceNoAxis = 2;
inline constexpr int16_t kRtTraceBadCount = 22;
inline constexpr int16_t kRtTraceBadCode = 43;  // signal code (or no room for a trace)
inline constexpr int16_t kRtTraceNothing = 54;  // -19: no trace and no samples

// The trace record of the core, or null when the spare area has no room for it.
RtTrace* RtTraceOf(const RtCoreDescriptor& core);

// Code 14 sub-codes 0x32, 0x34 and 0x33 on the request's entries; the status.
int16_t RtTraceChannels(RtCoreDescriptor& core, const RtRegisterFrame& frame);
int16_t RtTraceTrigger(RtCoreDescriptor& core, const RtRegisterFrame& frame);
int16_t RtTraceStartStop(RtCoreDescriptor& core, const RtRegisterFrame& frame);
// -19.
void RtCommandTraceRead(RtCommand& command);

void RtInstallTraceLevel(RtStateBlock& state);
// The machine stop's full stop: the trace's flags word.
void RtClearTraceFlags(RtCoreDescriptor& core);
