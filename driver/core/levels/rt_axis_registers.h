#pragma once
// The axis register read of code 13: up to eight entries, each an 8-character name and a
// double, filled with the named register of the named axis in user units, or of the system
// for "SYSTEM". The values of one request come from one snapshot of the axes, taken before
// the first entry, so that entries of different axes belong to the same cycle.
//
// Every register of the table: the axis status words and device values (0, 100-104), the
// table codes of a physical axis, the coordinates and arms of a virtual axis, "SYSTEM" 0,
// 39-41 and 100-104, and the spindle codes 56-58 of a named spindle. A code outside the
// table, an unknown name or a register the axis does not have answers 16, and the entries
// after it are not read.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

inline constexpr uint16_t kRtRegisterEntries = 8;

struct RtRegisterEntry {
  char name[8];  // zero-terminated when shorter
  double value;
};

struct RtRegisterFrame {
  uint8_t code = 0;
  int16_t status = 0;  // out: RtRegisterStatus
  uint16_t count = 0;  // entries in use, at most kRtRegisterEntries
  RtRegisterEntry entries[kRtRegisterEntries] = {};
};

enum class RtRegisterStatus : int16_t {
  kOk = 0,
  kNotFound = 16,  // name, register or code
};

// Flags of a snapshot.
enum RtSnapshotFlag : uint8_t {
  kRtSnapshotPosition = 0x1,          // the value is a position (offsets apply)
  kRtSnapshotConfiguredOffset = 0x4,  // relative to OFFSET_AXIS, not the current offset
};

inline constexpr int kRtSnapshotAxes = 64;

// One value per physical axis (index = axis number - 1): counts, or the value as read for
// the registers the table gives without conversion.
struct RtAxisSnapshot {
  bool valid = false;    // the code is a register of the table
  uint8_t flags = 0;     // RtSnapshotFlag
  uint64_t present = 0;  // bit i: axis i + 1 has the register
  double values[kRtSnapshotAxes] = {};
  int64_t positions[kRtSnapshotAxes] = {};  // position codes: the raw position (virtual axes)
};

void RtSnapshotAxes(RtCoreDescriptor& core, uint8_t code, RtAxisSnapshot& snapshot);

void RtReadAxisRegisters(RtCoreDescriptor& core, RtRegisterFrame& frame);

// Code 14's register write. The code byte's bit 7 (persist) also writes the configured copy
// that the machine stop's reset restores. Phase 1 checks and converts every entry (16 at the
// first that fails: nothing changes); phase 2 applies them in order, each axis entry
// followed by the axis's lag factor. A value that is not finite fails its check.
void RtWriteAxisRegisters(RtCoreDescriptor& core, RtRegisterFrame& frame);

// The version number "SYSTEM" 101 reads.
inline constexpr double kRtCoreVersion = 12041202.0;

// ---- unit conversions (R the resolution, P the cycle period in ms) -------------------------

// A position of the axis in user units: (value - offset - coupled offset) / R, the offset
// being OFFSET_AXIS with kRtSnapshotConfiguredOffset and the current one otherwise.
double RtRegisterPosition(const RtCoreDescriptor& core, const RtAxis& axis, double counts,
                          uint8_t flags);
double RtRegisterUnits(const RtCoreDescriptor& core, double counts);                  // / R
double RtRegisterSpeed(const RtCoreDescriptor& core, double countsPerCycle);          // per minute
double RtRegisterAcceleration(const RtCoreDescriptor& core, double countsPerCycle2);  // per s²
double RtRegisterVolts(const RtAxis& axis, double outputUnits);  // / K_DAC_1VOLT
