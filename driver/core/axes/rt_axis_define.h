#pragma once
// Axis definition: -12 declares a physical axis, -13 a pair (or trio) of virtual axes on
// physical ones. Each record is read once into typed values and checked whole (lengths,
// names, non-finite values, cells outside their image); then the axis is configured on a
// copy, and only a definition that passed every check is committed: the name entry, the
// record, the masks and the system limits. A refused record leaves the core as it was.
//
// Units: R counts per user unit, Ts the cycle period in seconds. Speeds are stored in counts
// per cycle (units/min x R x Ts / 60), accelerations in counts per cycle squared
// (units/s² x R x Ts²), times in cycles (s / Ts).
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

enum class RtAxisStatus : int16_t {
  kOk = 0,
  kNameTaken = 1,  // also: a physical axis already used by a virtual axis, or repeated
  kBadName = 2,
  kDirectoryFull = 3,
  kTableFull = 4,
  kBadKindBits = 5,
  kNoSuchAxis = 6,  // also: a named axis that is virtual
  kNoSoftwareTimer = 55,
};

inline constexpr uint32_t kRtAxisRecordMinimum = 437;     // -12 up to KT
inline constexpr uint32_t kRtVirtualRecordMinimum = 148;  // -13 up to the rotary name

// Names: 8 bytes holding a zero byte; the 8 bytes are all that is read.
bool RtValidName(const char* name8);
bool RtEmptyName(const char* name8);

RtAxis* RtFindAxisByName(RtCoreDescriptor& core, const char* name8);
RtAxis* RtAxisByIndex(RtCoreDescriptor& core, uint16_t index);
// The name the axis was declared with (8 bytes, zero-filled), from the name directory.
void RtAxisNameOf(const RtCoreDescriptor& core, const RtAxis& axis, char (&name)[8]);
uint64_t RtAxisBit(const RtAxis& axis);

// The entry search of a name directory: index of the match among used entries, or -1.
int RtSearchNameDirectory(const uint8_t* entries, uint32_t used, const char* name8);

// The ramps of an axis from its configured speed and acceleration (t in cycles; < 0 chooses
// the time), and the correction term stored after each.
void RtConfigureAccelerationRamp(RtAxis& axis, double t);
void RtConfigureDecelerationRamp(RtAxis& axis, double t);
float RtRampCorrection(const RtAxis& axis, double jerk, double limit, bool deceleration);

// A pulse axis's own profile follows the limits in use: its speed factor is the speed limit
// (the overrides scale it), its acceleration and deceleration those in use. Set at the
// definition, by the limit writes of code 14 and by the machine stop's reset of the limits.
void RtSetPulseProfile(RtAxis& axis);

// -12 and -13.
void RtCommandDefineAxis(RtCommand& command);
void RtCommandDefineVirtualAxes(RtCommand& command);
