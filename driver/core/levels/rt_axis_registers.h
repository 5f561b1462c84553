#pragma once
// The axis register read of code 13: up to eight entries, each an 8-character name and a
// double, filled with the named register of the named axis in user units, or of the system
// for "SYSTEM". The values of one request come from one snapshot of the axes, taken before
// the first entry, so that entries of different axes belong to the same cycle.
//
// Served registers: the axis status words and interface values (0, 100-103), the actual
// position (1), the set-point (2), the following error (14); "SYSTEM" 0 and 100-104. The
// other registers of the read table answer 43 until their handling lands; a code outside
// the table, an unknown name or a register the axis does not have answers 16, and the
// entries after it are not read.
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
  kNotBuilt = 43,  // a register of the table whose handling is still to come
};

// Flags of a snapshot.
enum RtSnapshotFlag : uint8_t {
  kRtSnapshotPosition = 0x1,          // the value is a position (offsets apply)
  kRtSnapshotConfiguredOffset = 0x4,  // relative to OFFSET_AXIS, not the current offset
};

inline constexpr int kRtSnapshotAxes = 64;

// One value per physical axis (index = axis number - 1), in counts.
struct RtAxisSnapshot {
  bool valid = false;  // the code names a field the snapshot knows
  uint8_t flags = 0;   // RtSnapshotFlag
  double values[kRtSnapshotAxes] = {};
};

void RtSnapshotAxes(RtCoreDescriptor& core, uint8_t code, RtAxisSnapshot& snapshot);

void RtReadAxisRegisters(RtCoreDescriptor& core, RtRegisterFrame& frame);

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
