#include "driver/core/levels/rt_axis_registers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_kinematic_groups.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/motion/rt_motion_dispatch.h"

namespace {

constexpr uint8_t kCodeStatusA = 0;
constexpr uint8_t kCodeActual = 1;
constexpr uint8_t kCodeSetPoint = 2;
constexpr uint8_t kCodeFollowingError = 14;
constexpr uint8_t kCodeStatusB = 100;
constexpr uint8_t kCodeDevice1 = 101;
constexpr uint8_t kCodeDevice2 = 102;
constexpr uint8_t kCodeDevice3 = 103;
constexpr uint8_t kCodeDevice4 = 104;

bool IsVirtual(const RtAxis& axis) { return Has(axis.compositeFlags, kRtCompositeVirtual); }

bool HasCommandInterface(const RtCoreDescriptor& core, const RtAxis& axis) {
  return Has(core.config->commandAxesMask, RtAxisBit(axis));
}

// The codes of the read table, served or not; anything else is not a register.
bool InReadTable(uint8_t code) {
  if (code <= 47) return true;
  switch (code) {
    case 50:
    case 51:
    case 55:
    case 56:
    case 57:
    case 58:
    case 60:
    case 61:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 90:
    case 91:
    case 100:
    case 101:
    case 102:
    case 103:
    case 104:
    case 110:
    case 111:
    case 112:
    case 113:
      return true;
    default:
      return false;
  }
}

bool IsDeviceCode(uint8_t code) { return code == kCodeStatusA || (code >= 100 && code <= 104); }
bool IsSpindleCode(uint8_t code) { return code >= 56 && code <= 58; }

// A position within one turn of a rotary axis; a linear axis keeps it.
double WithinTurn(const RtAxis& axis, double counts) {
  if (!Has(axis.modeB, kRtModeBRotary) || axis.revolution <= 0) return counts;
  const double turn = static_cast<double>(axis.revolution);
  const double r = std::fmod(counts, turn);
  return r < 0 ? r + turn : r;
}

// The loop's following error without a gantry master's cross-coupling share.
double FollowingError(const RtAxis& axis) {
  if (axis.position == nullptr) return 0.0;
  const RtAxisPosition& p = *axis.position;
  double e = p.followingErrors[0];
  if (axis.gantryGear != nullptr) e -= p.gantryOffset;
  return e;
}

// ---- device codes ---------------------------------------------------------------------------

bool MarkerBoard(uint16_t type) { return type == 30 || type == 50 || type == 60 || type == 40; }
bool CounterChannel(uint16_t type) { return type == 30 || type == 50 || type == 60; }
constexpr uint32_t kChannelCounter = 20;  // the counter register of a counter channel

// 0, 100-103 of an axis (104 is still to come).
RtRegisterStatus ReadDevice(RtCoreDescriptor& core, RtAxis& axis, const char (&name)[8],
                            uint8_t code, double& value) {
  if (code == kCodeDevice4) return RtRegisterStatus::kNotBuilt;
  const uint16_t type = axis.feedback.type;
  RtAxisPosition* p = axis.position;
  if ((code == kCodeDevice2 || code == kCodeDevice3) && MarkerBoard(type)) {
    if (p == nullptr) return RtRegisterStatus::kNotFound;  // not bound: no counters yet
    value =
        code == kCodeDevice3 ? static_cast<double>(p->markCount) : static_cast<double>(p->lastMark);
    axis.markerFlags |= kRtMarkerCheckAlways;
    return RtRegisterStatus::kOk;
  }
  if (code == kCodeDevice1 && CounterChannel(type)) {
    if (axis.feedback.block1 == nullptr) return RtRegisterStatus::kNotFound;
    value = RtReadAt<uint32_t>(axis.feedback.block1, kChannelCounter);
    return RtRegisterStatus::kOk;
  }
  if (code == kCodeDevice1 && type == 40) {
    if (p == nullptr) return RtRegisterStatus::kNotFound;
    value = static_cast<double>(static_cast<uint64_t>(p->count) & 0xFFFF);
    return RtRegisterStatus::kOk;
  }
  if (Has(axis.modeB, kRtModeBPulseOutput) && (code == kCodeDevice2 || code == kCodeDevice3)) {
    if (code == kCodeDevice3) {
      value = RtPulseFrequency(core, axis, 0).frequency;
      return RtRegisterStatus::kOk;
    }
    // The drive's status word: of a type-1100 channel its word, byte-swapped; the other
    // pulse channels' words are still to come.
    if (axis.command.type != 1100) return RtRegisterStatus::kNotBuilt;
    const uint8_t* cell = axis.commandCell;
    if (cell == nullptr || !RtUnitImage().Holds(cell, 2)) return RtRegisterStatus::kNotFound;
    value = static_cast<uint16_t>((cell[0] << 8) | cell[1]);
    return RtRegisterStatus::kOk;
  }
  RtAxisStatusFrame status;
  std::memcpy(status.name, name, sizeof status.name);
  RtAxisStatus(core, status);
  if (status.status != 0) return RtRegisterStatus::kNotFound;
  switch (code) {
    case kCodeStatusA:
      value = status.wordA;
      break;
    case kCodeStatusB:
      value = status.wordB;
      break;
    default:
      value = status.values[code - kCodeDevice1];
      break;
  }
  return RtRegisterStatus::kOk;
}

// "SYSTEM": 0 and 100-104 (39-41, the system dynamics, are still to come).
RtRegisterStatus ReadSystem(RtCoreDescriptor& core, uint8_t code, uint16_t count, double& value) {
  switch (code) {
    case kCodeStatusA:
      value = RtSystemStatusWord(core);
      return RtRegisterStatus::kOk;
    case kCodeStatusB:
      value = static_cast<uint32_t>(core.config->partialEmergencyMask);
      return RtRegisterStatus::kOk;
    case kCodeDevice1:
      value = kRtCoreVersion;
      return RtRegisterStatus::kOk;
    case kCodeDevice2:
    case kCodeDevice3:
    case kCodeDevice4:
      value = 0;
      return RtRegisterStatus::kOk;
    case 39:
    case 40:
    case 41:
      return count == 1 ? RtRegisterStatus::kNotBuilt : RtRegisterStatus::kNotFound;
    default:
      return RtRegisterStatus::kNotFound;
  }
}

// Registers 1 and 2 of an axis of an active kinematic group: its tool-tip coordinate, once
// the group's block of that side is complete (register 2 falls back on register 1's).
bool GroupPosition(const RtCoreDescriptor& core, const RtAxis& axis, uint8_t code, double& value) {
  if (code != kCodeActual && code != kCodeSetPoint) return false;
  const RtKinematicGroup* g = RtActiveGroupOf(axis);
  const int k = g != nullptr ? RtGroupAxisIndex(*g, axis) : -1;
  if (k < 0) return false;
  const double r = core.config->resolution.countsPerUnit;
  if (code == kCodeSetPoint && Has(g->flags, kRtGroupSetPointComplete)) {
    double tip[kRtGroupAxes];
    std::copy_n(g->values[kRtGroupCommandedTip], kRtGroupAxes, tip);
    if (Has(g->flags, kRtGroupOtherActivation)) {
      RtGroupTransform(*g, RtGroupMode::kToFrame, tip, tip,
                       core.config->resolution.radiansPerCount);
    }
    value = tip[k] / r;
    return true;
  }
  if (!Has(g->flags, kRtGroupActualComplete)) return false;
  value = g->values[kRtGroupActualTip][k] / r;
  return true;
}

// A register of the table for a physical axis.
RtRegisterStatus ReadTable(const RtCoreDescriptor& core, const RtAxis& axis,
                           const RtAxisSnapshot& snapshot, uint8_t code, double& value) {
  if (!snapshot.valid) return RtRegisterStatus::kNotBuilt;
  if (code == kCodeSetPoint && !HasCommandInterface(core, axis)) {
    return RtRegisterStatus::kNotFound;
  }
  const int index = axis.header.index - 1;
  if (index < 0 || index >= kRtSnapshotAxes) return RtRegisterStatus::kNotFound;
  if (GroupPosition(core, axis, code, value)) return RtRegisterStatus::kOk;
  const double raw = snapshot.values[index];
  value = Has(snapshot.flags, kRtSnapshotPosition)
              ? RtRegisterPosition(core, axis, raw, snapshot.flags)
              : RtRegisterUnits(core, raw);
  return RtRegisterStatus::kOk;
}

RtRegisterStatus ReadEntry(RtCoreDescriptor& core, const RtAxisSnapshot& snapshot, uint8_t code,
                           uint16_t count, RtRegisterEntry& entry) {
  char name[8];
  std::memcpy(name, entry.name, sizeof name);
  if (IsSpindleCode(code)) return RtRegisterStatus::kNotBuilt;
  RtAxis* axis = RtFindAxisByName(core, name);
  if (axis == nullptr) {
    if (std::strncmp(name, "SYSTEM", sizeof name) == 0) {
      return ReadSystem(core, code, count, entry.value);
    }
    return RtRegisterStatus::kNotFound;
  }
  if (IsDeviceCode(code)) return ReadDevice(core, *axis, name, code, entry.value);
  if (IsVirtual(*axis)) {
    // Only the position and a few others, through the pair's kinematics: still to come.
    switch (code) {
      case 9:
      case 55:
      case 62:
      case 44:
      case 45:
      case 111:
      case 112:
      case 113:
      case 1:
      case 2:
      case 5:
      case 6:
      case 7:
      case 8:
      case 67:
      case 68:
        return RtRegisterStatus::kNotBuilt;
      default:
        return RtRegisterStatus::kNotFound;
    }
  }
  return ReadTable(core, *axis, snapshot, code, entry.value);
}

}  // namespace

void RtSnapshotAxes(RtCoreDescriptor& core, uint8_t code, RtAxisSnapshot& snapshot) {
  snapshot.valid = true;
  snapshot.flags = 0;
  switch (code) {
    case kCodeActual:
    case kCodeSetPoint:
      snapshot.flags = kRtSnapshotPosition;
      break;
    case kCodeFollowingError:
      break;
    default:
      snapshot.valid = false;
      return;
  }
  const uint64_t physical = core.config->physicalAxesMask;
  const uint32_t axes = core.counts.axes < kRtSnapshotAxes ? core.counts.axes : kRtSnapshotAxes;
  for (uint32_t i = 0; i < axes; ++i) {
    if (!Has(physical, uint64_t{1} << i)) continue;
    const RtAxis& axis = core.axes[i];
    double& value = snapshot.values[i];
    switch (code) {
      case kCodeActual:
        value = WithinTurn(axis, static_cast<double>(axis.actualPosition) + axis.offsetStep);
        break;
      case kCodeSetPoint:
        value = static_cast<double>(axis.setPointCopy) + axis.offsetStep;
        break;
      default:
        value = FollowingError(axis);
        break;
    }
  }
}

void RtReadAxisRegisters(RtCoreDescriptor& core, RtRegisterFrame& frame) {
  frame.status = 0;
  if (!InReadTable(frame.code) || frame.count > kRtRegisterEntries) {
    frame.status = static_cast<int16_t>(RtRegisterStatus::kNotFound);
    return;
  }
  RtAxisSnapshot snapshot;
  RtSnapshotAxes(core, frame.code, snapshot);
  for (uint16_t i = 0; i < frame.count; ++i) {
    const RtRegisterStatus status =
        ReadEntry(core, snapshot, frame.code, frame.count, frame.entries[i]);
    if (status != RtRegisterStatus::kOk) {
      frame.status = static_cast<int16_t>(status);
      return;
    }
  }
}

// ---- conversions ----------------------------------------------------------------------------

double RtRegisterPosition(const RtCoreDescriptor& core, const RtAxis& axis, double counts,
                          uint8_t flags) {
  const double offset =
      Has(flags, kRtSnapshotConfiguredOffset) ? static_cast<double>(axis.offsets[0]) : axis.offset;
  return RtRegisterUnits(core, counts - offset - static_cast<double>(axis.coupledOffset));
}

double RtRegisterUnits(const RtCoreDescriptor& core, double counts) {
  return counts / core.config->resolution.countsPerUnit;
}

double RtRegisterSpeed(const RtCoreDescriptor& core, double countsPerCycle) {
  return std::fabs(countsPerCycle) / core.timing->periodMs * 60000.0 /
         core.config->resolution.countsPerUnit;
}

double RtRegisterAcceleration(const RtCoreDescriptor& core, double countsPerCycle2) {
  const double p = core.timing->periodMs;
  return countsPerCycle2 / p / p * 1000000.0 / core.config->resolution.countsPerUnit;
}

// An axis without K_DAC_1VOLT reads 0 volts rather than an infinity.
double RtRegisterVolts(const RtAxis& axis, double outputUnits) {
  return axis.outputPerVolt != 0.0f ? outputUnits / axis.outputPerVolt : 0.0;
}
