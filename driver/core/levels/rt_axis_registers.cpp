/*
 * Serves register reads that carry one code for up to kRtRegisterEntries names, each an axis, a
 * spindle or "SYSTEM". A request first takes a snapshot of the raw values of that code for the
 * physical axes, then resolves its entries one by one. Spindle codes are routed first, then device
 * codes, virtual axes and last the table of physical axes, whose raw counts become units, speeds
 * or volts. Raw reading and conversion are kept apart, so the snapshot has to be filled for the
 * same code before a table or virtual entry is resolved. Device, spindle, system and kinematic
 * group values bypass the snapshot and are read live.
 */
#include "driver/core/levels/rt_axis_registers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_kinematic_groups.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_virtual_pairs.h"

namespace {

constexpr uint8_t kCodeStatusA = 0;
constexpr uint8_t kCodeActual = 1;
constexpr uint8_t kCodeSetPoint = 2;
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
  // Passing here does not promise a value. Codes 111-113, for example, are accepted but have no
  // conversion, so a virtual axis answers them while a physical axis reports kNotFound.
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

// Tested before the virtual check in ReadEntry, so these codes go to ReadDevice for virtual axes
// as well. They have no entry in ConversionOf, so the snapshot plays no part in them.
bool IsDeviceCode(uint8_t code) { return code == kCodeStatusA || (code >= 100 && code <= 104); }
bool IsSpindleCode(uint8_t code) { return code >= 56 && code <= 58; }

// A position within one turn of a rotary axis; a linear axis keeps it.
double WithinTurn(const RtAxis& axis, double counts) {
  // The revolution guard also keeps fmod from dividing by zero. fmod keeps the sign of its first
  // argument, hence the correction below: with a revolution of 3600, 7300 counts give 100, while
  // -100 gives -100 and then 3500.
  if (!Has(axis.modeB, kRtModeBRotary) || axis.revolution <= 0) return counts;
  const double turn = static_cast<double>(axis.revolution);
  const double r = std::fmod(counts, turn);
  return r < 0 ? r + turn : r;
}

// The loop's following error without a gantry master's cross-coupling share.
double FollowingError(const RtAxis& axis) {
  // An axis without a position record has no loop values yet and reads an error of 0 rather than
  // failing.
  if (axis.position == nullptr) return 0.0;
  const RtAxisPosition& p = *axis.position;
  double e = p.followingErrors[0];
  if (axis.gantryGear != nullptr) e -= p.gantryOffset;
  return e;
}

// ---- device codes ---------------------------------------------------------------------------

bool MarkerBoard(uint16_t type) { return type == 30 || type == 50 || type == 60 || type == 40; }
// Type 40 is a marker board but is left out here: its code 101 comes from the position record, not
// from a counter register in the feedback block.
bool CounterChannel(uint16_t type) { return type == 30 || type == 50 || type == 60; }
constexpr uint32_t kChannelCounter = 20;      // the counter register of a counter channel
constexpr uint32_t kEthercatStatusWord = 14;  // the state word of a type-300 block
constexpr uint32_t kDriveFloat1 = 28;         // the two float values of a type-102 drive
constexpr uint32_t kDriveFloat2 = 32;

// The count register of a type-220 unit image or of a type-300 block.
constexpr uint32_t kTebCountRegister = 16;
constexpr uint32_t kEthercatCountRegister = 0;

// The status word of a drive that closes the loop itself: a type-1002 channel's word, a
// type-1100 word byte-swapped, the dword of a type-1000 drive record.
RtRegisterStatus DriveStatusWord(const RtAxis& axis, double& value) {
  // The cell is checked against the unit image it must lie in before any byte is read, so a null
  // or stray pointer yields kNotFound. Only the type-1000 record is read on a null check alone.
  const uint8_t* cell = axis.commandCell;
  switch (axis.command.type) {
    case 1100:
      if (cell == nullptr || !RtUnitImage().Holds(cell, 2)) return RtRegisterStatus::kNotFound;
      // The high byte comes first in the image: bytes 0x12, 0x34 read as 0x1234, that is 4660.
      value = static_cast<uint16_t>((cell[0] << 8) | cell[1]);
      return RtRegisterStatus::kOk;
    case 1002: {
      // address2 counts 16-bit words, so channel 3 lies at byte 6 of the cell.
      const uint32_t at = 2 * axis.command.address2;
      if (cell == nullptr || !RtUnitBoardImage(axis.command.board).Holds(cell + at, 2)) {
        return RtRegisterStatus::kNotFound;
      }
      value = RtReadAt<uint16_t>(cell, at);
      return RtRegisterStatus::kOk;
    }
    case 1000:
      if (axis.command.block1 == nullptr) return RtRegisterStatus::kNotFound;
      value = RtReadAt<uint32_t>(axis.command.block1, 0);
      return RtRegisterStatus::kOk;
    default:
      return RtRegisterStatus::kNotFound;
  }
}

// 0, 100-104 of an axis.
RtRegisterStatus ReadDevice(RtCoreDescriptor& core, RtAxis& axis, const char (&name)[8],
                            uint8_t code, double& value) {
  // The order of the tests matters. Code 104 is settled here for every feedback type,
  // board-specific sources follow, then pulse outputs, and whatever is left falls through to the
  // general status frame. A marker board therefore answers 102 and 103 from its marker record even
  // if the axis is also a pulse output.
  if (code == kCodeDevice4) {
    const uint16_t t = axis.feedback.type;
    if ((t != 220 && t != 300) || axis.feedback.block1 == nullptr) {
      return RtRegisterStatus::kNotFound;
    }
    value = RtReadAt<int32_t>(axis.feedback.block1,
                              t == 220 ? kTebCountRegister : kEthercatCountRegister);
    return RtRegisterStatus::kOk;
  }
  const uint16_t type = axis.feedback.type;
  RtAxisPosition* p = axis.position;
  if ((code == kCodeDevice2 || code == kCodeDevice3) && MarkerBoard(type)) {
    if (p == nullptr) return RtRegisterStatus::kNotFound;  // not bound: no counters yet
    value =
        code == kCodeDevice3 ? static_cast<double>(p->markCount) : static_cast<double>(p->lastMark);
    // Reading is not passive here: it sets a flag in the axis that stays set after the request,
    // which is why the axis is passed as non-const.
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
    // Only the low 16 bits are reported, so the value wraps like a 16-bit counter: a count of
    // 70000 reads 4464 and -1 reads 65535.
    value = static_cast<double>(static_cast<uint64_t>(p->count) & 0xFFFF);
    return RtRegisterStatus::kOk;
  }
  // For a pulse output, 103 is the frequency computed from the axis and 102 is the status word of
  // the drive. Code 101 still goes to the status frame below.
  if (Has(axis.modeB, kRtModeBPulseOutput) && (code == kCodeDevice2 || code == kCodeDevice3)) {
    if (code == kCodeDevice3) {
      value = RtPulseFrequency(core, axis, 0).frequency;
      return RtRegisterStatus::kOk;
    }
    return DriveStatusWord(axis, value);
  }
  RtAxisStatusFrame status;
  // The frame looks the axis up by name again, so the name of the entry has to be handed in
  // unchanged. A nonzero status ends the read without touching value.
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
      // Only 101, 102 and 103 get this far, since 0 and 100 have their own cases and 104 returned
      // at the top. The index therefore stays within 0 to 2.
      value = status.values[code - kCodeDevice1];
      break;
  }
  return RtRegisterStatus::kOk;
}

// "SYSTEM": 0, 100-104 and, alone in the request, the system dynamics 39-41.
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
    // These codes succeed with 0 instead of failing, so a request that asks "SYSTEM" among other
    // names for them is not cut short.
    case kCodeDevice2:
    case kCodeDevice3:
    case kCodeDevice4:
      value = 0;
      return RtRegisterStatus::kOk;
    case 39:
    case 40:
    case 41:
      // In a request with more than one entry the system dynamics are refused, and that refusal
      // ends the whole request.
      if (count != 1) return RtRegisterStatus::kNotFound;
      // limits holds speed at 0 and the two accelerations at 1 and 2, so code 40 takes limits[1]
      // and code 41 takes limits[2].
      value = code == 39 ? RtRegisterSpeed(core, core.config->limits[0])
                         : RtRegisterAcceleration(core, core.config->limits[code - 39]);
      return RtRegisterStatus::kOk;
    default:
      return RtRegisterStatus::kNotFound;
  }
}

// Registers 1 and 2 of an axis of an active kinematic group: its tool-tip coordinate, once
// the group's block of that side is complete (register 2 falls back on register 1's).
bool GroupPosition(const RtCoreDescriptor& core, const RtAxis& axis, uint8_t code, double& value) {
  // A false return is not an error: ReadTable then goes on with the axis's own value from the
  // snapshot. value is written only when true is returned.
  if (code != kCodeActual && code != kCodeSetPoint) return false;
  const RtKinematicGroup* g = RtActiveGroupOf(axis);
  const int k = g != nullptr ? RtGroupAxisIndex(*g, axis) : -1;
  if (k < 0) return false;
  const double r = core.config->resolution.countsPerUnit;
  if (code == kCodeSetPoint && Has(g->flags, kRtGroupSetPointComplete)) {
    double tip[kRtGroupAxes];
    // The transform writes its result over its input, so it runs on a local copy. All coordinates
    // are copied, not just the wanted one, because the transform takes the whole tip.
    std::copy_n(g->values[kRtGroupCommandedTip], kRtGroupAxes, tip);
    if (Has(g->flags, kRtGroupOtherActivation)) {
      RtGroupTransform(*g, RtGroupMode::kToFrame, tip, tip, core.config->resolution);
    }
    value = tip[k] / r;
    return true;
  }
  // Reached by register 1, and by register 2 while the set point block is incomplete. If the
  // actual block is incomplete too, the axis answers for itself.
  if (!Has(g->flags, kRtGroupActualComplete)) return false;
  value = g->values[kRtGroupActualTip][k] / r;
  return true;
}

// ---- the register table ---------------------------------------------------------------------

enum class Conversion : uint8_t {
  kAsIs,
  kUnits,
  // The two position kinds differ only in the offset removed: kPosition uses the offset in force,
  // kConfiguredPosition uses offsets[0].
  kPosition,
  kConfiguredPosition,
  kSpeed,
  kAcc,
  kVolts
};

// The conversion of a table code; false for a code the table does not hold.
bool ConversionOf(uint8_t code, Conversion& c) {
  // This switch decides both whether a code belongs to the table and how it is scaled. A new code
  // needs an entry here, a case in RawValue and a place in InReadTable; without the RawValue case
  // no axis is marked present and the read ends in kNotFound. c is left alone on false, so callers
  // initialise it.
  switch (code) {
    case 1:
    case 2:
    case 5:
    case 67:
      c = Conversion::kPosition;
      return true;
    case 6:
    case 7:
    case 8:
    case 68:
      c = Conversion::kConfiguredPosition;
      return true;
    case 4:
    case 31:
    case 39:
    case 62:
      c = Conversion::kSpeed;
      return true;
    case 40:
    case 41:
      c = Conversion::kAcc;
      return true;
    case 17:
    case 18:
    case 21:
    case 22:
    case 28:
    case 30:
    case 65:
      c = Conversion::kVolts;
      return true;
    case 15:
    case 16:
    case 19:
    case 20:
    case 23:
    case 24:
    case 29:
    case 35:
    case 36:
    case 38:
    case 50:
    case 51:
    case 55:
    case 60:
    case 66:
    case 69:
    case 90:
    case 91:
      c = Conversion::kAsIs;
      return true;
    case 3:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 25:
    case 26:
    case 27:
    case 32:
    case 33:
    case 34:
    case 37:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 61:
    case 63:
    case 64:
    case 70:
    case 110:
      c = Conversion::kUnits;
      return true;
    default:
      return false;
  }
}

bool IsPositionConversion(Conversion c) {
  return c == Conversion::kPosition || c == Conversion::kConfiguredPosition;
}

// Codes that need a command interface.
bool NeedsCommandInterface(uint8_t code) {
  return code == 2 || code == 7 || code == 67 || code == 68;
}

// The raw position a position code takes (counts, before the offset step).
int64_t RawPosition(const RtAxis& axis, uint8_t code) {
  // Codes 1 and 6 share one raw count, as do 2 and 7, 5 and 8, and 67 and 68; the pairs part ways
  // only in the later offset. The default stands for 67 and 68, so this must be called with
  // position codes only.
  switch (code) {
    case 1:
    case 6:
      return axis.actualPosition;
    case 2:
    case 7:
      return axis.setPointCopy;
    case 5:
    case 8:
      return axis.latchedPosition;
    default:
      return axis.heldCommandPosition;
  }
}

// The servo terms in use: the position record's copy once bound, the configured ones before.
struct ServoTerms {
  // TermsOf fills this by position in the list, so the field order here and the order of its
  // initialiser must change together. windows holds the limit at rest at index 0 and the moving
  // one at index 1.
  float kp, vff, kd, kd2, ki, integralLimit, aff, ks, kt, kf;
  int32_t windows[3];
  int32_t maximumOutput, stopOutput, stopSpeed;
  uint16_t stopDelay;
};
ServoTerms TermsOf(const RtAxis& a) {
  ServoTerms t{a.kp,
               a.velocityFeedForward,
               a.kd,
               a.kd2,
               a.ki,
               a.integralLimit,
               a.accelerationFeedForward,
               a.ks,
               a.kt,
               a.kfTerm,
               {},
               a.maximumOutput,
               a.stopCounterOutput,
               a.stopCounterSpeed,
               a.stopCounterDelay};
  for (int i = 0; i < 3; ++i) t.windows[i] = a.errorWindows[i];
  const RtAxisPosition* p = a.position;
  // Once a position record exists every field is replaced, so a configured gain is never mixed
  // with one from the running loop.
  if (p == nullptr) return t;
  t.kp = p->proportionalGain;
  t.vff = p->velocityFeedForward;
  t.kd = p->kd;
  t.kd2 = p->kd2;
  t.ki = p->ki;
  t.integralLimit = p->integralLimit;
  t.aff = p->accelerationFeedForward;
  t.ks = p->ks;
  t.kt = p->kt;
  t.kf = p->kfTerm;
  for (int i = 0; i < 3; ++i) t.windows[i] = p->errorWindows[i];
  t.maximumOutput = p->maximumOutput;
  t.stopOutput = p->stopCounterOutput;
  t.stopSpeed = p->stopCounterSpeed;
  t.stopDelay = p->stopCounterDelay;
  return t;
}

// The axis entry of the axis's block, or null.
const RtBlockAxisEntry* EntryOf(const RtMotionBlock* block, const RtAxis& axis) {
  if (block == nullptr) return nullptr;
  for (const RtBlockAxisChunk* c = block->firstChunk; c != nullptr; c = c->next) {
    // used is capped at 3 as well, the number of slots searched in a chunk, so a larger count
    // cannot lead past the entries.
    for (uint8_t i = 0; i < c->used && i < 3; ++i) {
      if (c->entries[i].axis == &axis) return &c->entries[i];
    }
    // The walk ends at the block's last chunk even if that chunk still has a next pointer; chunks
    // linked behind it do not belong to the block.
    if (c == block->lastChunk) break;
  }
  return nullptr;
}

bool Referenced(const RtAxis& a) { return Has(a.stateFlags, kRtStateReferenced); }

// The value of a table code of a physical axis, before its conversion (counts, or the value
// as read for kAsIs). False: the axis does not have the register.
bool RawValue(const RtCoreDescriptor& core, const RtAxis& a, uint8_t code, double& v) {
  // Gains and limits are held per control cycle, so many cases divide by the period in
  // milliseconds to reach values per second.
  const double P = core.timing->periodMs;
  const bool a1 = Has(a.modeA, kRtModeANoIntegralLag);
  const bool b9 = Has(a.modeB, kRtModeBPulseOutput);
  const ServoTerms t = TermsOf(a);
  const RtAxisPosition* p = a.position;
  switch (code) {
    case 1:
      // Only register 1 is folded into one turn. Register 6 starts from the same count but keeps
      // the full number of turns.
      v = WithinTurn(a, static_cast<double>(a.actualPosition) + a.offsetStep);
      return true;
    case 2:
    case 5:
    case 6:
    case 7:
    case 8:
    case 67:
    case 68:
      // The held command positions 67 and 68 are reported without the offset step; the other
      // positions include it.
      v = static_cast<double>(RawPosition(a, code)) + (code == 67 || code == 68 ? 0 : a.offsetStep);
      return true;
    case 3:
      v = a.latchedHomingValue;
      return true;
    case 4:
      v = a.speed;
      return true;
    case 9:
      v = a.offset - a.offsets[0];
      return true;
    case 10:
    case 11:
    case 12:
    case 13: {
      // Limits are stored in absolute counts and reported relative to an offset: 10 and 11 use the
      // one in force, 12 and 13 the configured one. With an upper limit of 10000 and an offset of
      // 2000, code 10 yields 8000. Before the axis is referenced the limits read 0.
      const double limit = code == 10 || code == 12 ? a.upperLimit : a.lowerLimit;
      const double offset = code <= 11 ? a.offset : static_cast<double>(a.offsets[0]);
      v = Referenced(a) ? limit - offset : 0.0;
      return true;
    }
    case 14:
      v = FollowingError(a);
      return true;
    case 15:
      // From per cycle to per second: a kp of 0.02 at a 2 ms period reads 10, or 5 when the mode
      // bit asks for a further division by the period.
      v = t.kp / P * 1000.0;
      if (a1) v /= P;
      return true;
    case 16:
      v = t.vff * 100.0;
      return true;
    case 17:
    case 18:
      // A type-100 drive that is not held takes a position: its own speed stands for the output.
      if (a.command.type == 100 && !Has(a.stateFlags, kRtStateDriveHeld)) {
        v = RtDrive100Speed(a);
      } else {
        v = static_cast<double>(a.integerOutput) + (code == 18 ? a.outputOffset : 0);
      }
      return true;
    case 19:
      v = t.kd * 1000.0;
      if (b9) {
        // A zero km reads 0 instead of dividing by zero; code 23 does the same.
        v = a.km != 0.0f ? v / a.km / P : 0.0;
      } else if (a1) {
        v /= P;
      }
      return true;
    case 20:
      // The integral gain is scaled by the cycle time twice: 0.000004 at 2 ms becomes 0.002 and
      // then 1.
      v = t.ki / P * 1000.0 / P * 1000.0;
      if (a1) v /= P;
      return true;
    case 21:
      v = t.integralLimit;
      return true;
    case 22:
      v = a.outputOffset;
      return true;
    case 23:
      if (a.command.type == 300 && a.command.address1 == 1) {
        v = t.kd2;
      } else {
        v = t.kd2 * 1000.0;
        if (b9) {
          v = a.km != 0.0f ? v / a.km / P : 0.0;
        } else if (!a1) {
          v *= P;
        }
      }
      return true;
    case 24:
      v = a1 ? t.aff * 100.0 : t.aff * (-40.0 * P);
      return true;
    case 25:
      // The factor is a double, so a large 32-bit window does not overflow in the product.
      v = t.windows[1] * 1024.0;  // moving
      return true;
    case 26:
      v = t.windows[0] * 1024.0;  // at rest
      return true;
    case 27:
      v = t.windows[2] * 1024.0;
      return true;
    case 28:
      v = t.maximumOutput;
      return true;
    case 29:
      v = t.stopDelay * P / 1000.0;
      // The delay is counted in cycles and reported in seconds: 250 cycles of 2 ms read 0.5.
      return true;
    case 30:
      v = t.stopOutput;
      return true;
    case 31:
      v = t.stopSpeed;
      return true;
    case 32:
      v = t.ks;
      return true;
    case 33:
    case 34: {
      const double term = a.rampJerk[code - 33];
      // Stored per cycle squared and reported per second squared: 0.004 at 2 ms is divided by
      // 0.000004 and gives 1000. A term of zero or less reads 0.
      v = term > 0 ? term / ((P / 1000.0) * (P / 1000.0)) : 0.0;
      return true;
    }
    case 35:
    case 36: {
      const int i = code - 35;
      const double c = RtRampCorrection(a, a.rampJerk[i], a.configuredLimits[i + 1], i == 1);
      // Only a positive correction is a time in cycles to be turned into seconds; zero or a
      // negative result is passed on unscaled.
      v = c > 0 ? c * P / 1000.0 : c;
      return true;
    }
    case 37:
      v = p != nullptr ? p->correction * a.scale : 0.0;
      return true;
    case 38:
      v = t.kt * 100.0;
      return true;
    case 39:
    case 40:
    case 41:
      v = a.configuredLimits[code - 39];
      return true;
    case 42:
      v = static_cast<double>(a.actualPosition);
      return true;
    case 43:
      v = p != nullptr ? static_cast<double>(p->count) * a.scale : 0.0;
      return true;
    case 44:
    case 45: {
      const RtBlockAxisEntry* e = EntryOf(a.interpolationBlock, a);
      const int64_t from = code == 44 ? a.actualPosition : a.setPointCopy;
      // Without an entry for this axis in the running block there is no target, and the distance
      // left reads 0.
      v = e != nullptr ? static_cast<double>(e->target - from) : 0.0;
      return true;
    }
    case 46:
      v = a.speedLimitRegister;
      return true;
    case 47:
      v = p != nullptr ? p->markError * a.scale : 0.0;
      return true;
    case 50:
    case 51: {
      const RtTrace* trace = RtTraceOf(core);
      const int32_t taken = trace != nullptr ? trace->samplesTaken : 0;
      const int32_t left = trace != nullptr ? trace->samplesLeft : 0;
      // Register 51 reads -1 when nothing was taken and nothing is left, which includes having no
      // trace at all. A finished trace has samples taken and reads 0, so the two can be told
      // apart.
      v = code == 50 ? taken : (taken == 0 && left == 0 ? -1.0 : left);
      return true;
    }
    case 55:
      v = a.factorRegister * 100.0;
      return true;
    case 60:
      v = a.scale;
      return true;
    case 61:
      v = a.superimposedProgress;
      return true;
    case 62: {
      const double step = p != nullptr ? std::fabs(static_cast<double>(p->lastStep)) : 0.0;
      // The last step is capped at the configured speed limit, so a single larger step does not
      // show up as a speed above it.
      v = std::min(step, static_cast<double>(a.configuredLimits[0]));
      return true;
    }
    case 63:
      v = a.offsetStep;
      return true;
    case 64:
      v = a.effectiveOffset;
      return true;
    case 65:
      v = a.speedGain < 0 ? -t.kf : t.kf;
      return true;
    case 66:
      v = a.floatRegister;
      return true;
    case 69:
      // False leaves the axis out of the snapshot, which its entry later reports as kNotFound.
      // Codes 90 and 91 work the same way.
      if (a.feedback.type != 300 || a.feedback.block1 == nullptr) return false;
      v = RtReadAt<uint16_t>(a.feedback.block1, kEthercatStatusWord);
      return true;
    case 70:
      v = static_cast<double>(a.offsets[0]) - a.offsets[1];
      return true;
    case 90:
    case 91:
      if (a.feedback.type != 102 || a.feedback.block1 == nullptr) return false;
      v = RtReadAt<float>(a.feedback.block1, code == 90 ? kDriveFloat1 : kDriveFloat2);
      return true;
    case 110:
      v = static_cast<double>(a.offsets[2]) - a.offsets[0];
      return true;
    default:
      return false;
  }
}

double Convert(const RtCoreDescriptor& core, const RtAxis& axis, Conversion c, double raw) {
  switch (c) {
    case Conversion::kPosition:
      return RtRegisterPosition(core, axis, raw, kRtSnapshotPosition);
    case Conversion::kConfiguredPosition:
      return RtRegisterPosition(core, axis, raw, kRtSnapshotPosition | kRtSnapshotConfiguredOffset);
    case Conversion::kUnits:
      return RtRegisterUnits(core, raw);
    case Conversion::kSpeed:
      return RtRegisterSpeed(core, raw);
    case Conversion::kAcc:
      return RtRegisterAcceleration(core, raw);
    case Conversion::kVolts:
      return RtRegisterVolts(axis, raw);
    default:
      return raw;
  }
}

// A register of the table for a physical axis.
RtRegisterStatus ReadTable(const RtCoreDescriptor& core, const RtAxis& axis,
                           const RtAxisSnapshot& snapshot, uint8_t code, double& value) {
  // valid is false for codes outside ConversionOf, such as 111, so the values array is never read
  // for them.
  if (!snapshot.valid) return RtRegisterStatus::kNotFound;
  if (NeedsCommandInterface(code) && !HasCommandInterface(core, axis)) {
    return RtRegisterStatus::kNotFound;
  }
  // Axis indices count from 1 and snapshot bits from 0, so axis 1 is bit 0. The range test has to
  // come before the shift, because shifting by a negative amount is undefined.
  const int index = axis.header.index - 1;
  if (index < 0 || index >= kRtSnapshotAxes || !Has(snapshot.present, uint64_t{1} << index)) {
    return RtRegisterStatus::kNotFound;
  }
  // The group's tool-tip coordinate takes precedence over the axis's own value, but only after the
  // axis has proved to be present in the snapshot.
  if (GroupPosition(core, axis, code, value)) return RtRegisterStatus::kOk;
  Conversion c = Conversion::kAsIs;
  // The result can be ignored: a valid snapshot was taken for this same code, so the table holds
  // it.
  ConversionOf(code, c);
  value = Convert(core, axis, c, snapshot.values[index]);
  return RtRegisterStatus::kOk;
}

// A register of a virtual axis: its coordinate in the pair from the snapshot positions of
// its physical axes, and the few values of its own.
RtRegisterStatus ReadVirtual(const RtCoreDescriptor& core, const RtAxis& v,
                             const RtAxisSnapshot& snapshot, uint8_t code, double& value) {
  const double r = core.config->resolution.countsPerUnit;
  switch (code) {
    case 9:
      value = (v.offset - v.offsets[0]) / r;
      return RtRegisterStatus::kOk;
    case 55:
      // The factor belongs to the first physical axis, so a virtual axis without one has no such
      // register.
      if (v.physical[0] == nullptr) return RtRegisterStatus::kNotFound;
      value = v.physical[0]->factorRegister * 100.0;
      return RtRegisterStatus::kOk;
    case 62:
      value = RtRegisterSpeed(core, std::min(std::fabs(static_cast<double>(v.lastStep)),
                                             static_cast<double>(v.configuredLimits[0])));
      return RtRegisterStatus::kOk;
    case 111:
    case 112:
    case 113:
      value = v.arms[code - 111] / r;
      return RtRegisterStatus::kOk;
    default:
      break;
  }
  Conversion c = Conversion::kAsIs;
  // ConversionOf must run first, since it sets the c that the second test looks at.
  const bool position = ConversionOf(code, c) && IsPositionConversion(c);
  const bool distance = code == 44 || code == 45;
  if (!position && !distance) return RtRegisterStatus::kNotFound;
  int64_t joints[4] = {};
  for (int i = 0; i < 4; ++i) {
    const RtAxis* p = v.physical[i];
    // A slot without a physical axis keeps joint 0, whereas an axis that exists but is missing
    // from the snapshot fails the whole read.
    if (p == nullptr) continue;
    const int index = p->header.index - 1;
    if (index < 0 || index >= kRtSnapshotAxes || !Has(snapshot.present, uint64_t{1} << index)) {
      return RtRegisterStatus::kNotFound;
    }
    joints[i] = snapshot.positions[index];
  }
  const RtPairPosition pair = RtVirtualAxisPosition(core, v, joints);
  const double coordinate = Has(v.compositeFlags, kRtCompositeOrdinate) ? pair.y : pair.x;
  if (distance) {
    const RtAxis* lead = v.physical[0];
    const RtBlockAxisEntry* e = EntryOf(lead != nullptr ? lead->interpolationBlock : nullptr, v);
    value = e != nullptr ? (static_cast<double>(e->target) - coordinate) / r : 0.0;
    return RtRegisterStatus::kOk;
  }
  // The virtual axis's own offsets apply here, not those of its physical axes. A coordinate of
  // 12000 with an offset of 2000 at 1000 counts per unit reads 10.
  const double offset =
      c == Conversion::kConfiguredPosition ? static_cast<double>(v.offsets[0]) : v.offset;
  value = (coordinate - offset) / r;
  return RtRegisterStatus::kOk;
}

// 56-58 of a named spindle.
RtRegisterStatus ReadSpindle(RtCoreDescriptor& core, const char (&name)[8], uint8_t code,
                             double& value) {
  RtSpindle* s = RtFindSpindleByName(core, name);
  if (s == nullptr) return RtRegisterStatus::kNotFound;
  if (code == 56) {
    value = s->override * 100.0;
  } else if (code == 57) {
    value = s->speedScale;
  } else {
    // From per cycle to per minute, with 60000 ms in a minute: 0.05 per 2 ms cycle reads 1500.
    value = s->commandSpeedLimit / core.timing->periodMs * 60000.0;
  }
  return RtRegisterStatus::kOk;
}

RtRegisterStatus ReadEntry(RtCoreDescriptor& core, const RtAxisSnapshot& snapshot, uint8_t code,
                           uint16_t count, RtRegisterEntry& entry) {
  char name[8];
  std::memcpy(name, entry.name, sizeof name);
  // Spindle codes are settled before the axis lookup, so the name is sought among spindles only
  // and an axis of that name is not tried.
  if (IsSpindleCode(code)) return ReadSpindle(core, name, code, entry.value);
  RtAxis* axis = RtFindAxisByName(core, name);
  if (axis == nullptr) {
    // Reached only if no axis has this name. The comparison includes the terminator, so the name
    // must be zero-padded after "SYSTEM"; trailing spaces would not match.
    if (std::strncmp(name, "SYSTEM", sizeof name) == 0) {
      return ReadSystem(core, code, count, entry.value);
    }
    return RtRegisterStatus::kNotFound;
  }
  if (IsDeviceCode(code)) return ReadDevice(core, *axis, name, code, entry.value);
  if (IsVirtual(*axis)) return ReadVirtual(core, *axis, snapshot, code, entry.value);
  return ReadTable(core, *axis, snapshot, code, entry.value);
}

}  // namespace

// Fills one slot per physical axis and sets its bit in present. A slot holds meaningful data only
// where the bit is set, since skipped axes leave theirs unwritten. An unknown code clears valid
// and present and returns early, which is normal for device and spindle codes.
void RtSnapshotAxes(RtCoreDescriptor& core, uint8_t code, RtAxisSnapshot& snapshot) {
  snapshot.present = 0;
  Conversion c = Conversion::kAsIs;
  snapshot.valid = ConversionOf(code, c);
  snapshot.flags = 0;
  if (!snapshot.valid) return;
  if (IsPositionConversion(c)) snapshot.flags |= kRtSnapshotPosition;
  if (c == Conversion::kConfiguredPosition) snapshot.flags |= kRtSnapshotConfiguredOffset;
  const uint64_t physical = core.config->physicalAxesMask;
  // An axis beyond the snapshot's size is left out rather than written past the arrays; reading it
  // gives kNotFound.
  const uint32_t axes = core.counts.axes < kRtSnapshotAxes ? core.counts.axes : kRtSnapshotAxes;
  for (uint32_t i = 0; i < axes; ++i) {
    if (!Has(physical, uint64_t{1} << i)) continue;
    const RtAxis& axis = core.axes[i];
    if (!RawValue(core, axis, code, snapshot.values[i])) continue;
    snapshot.present |= uint64_t{1} << i;
    // values already includes the offset step where it applies, while positions keeps the bare
    // count that ReadVirtual feeds into the pair calculation.
    snapshot.positions[i] = IsPositionConversion(c) ? RawPosition(axis, code) : 0;
  }
}

// Entries are served in order and the first failure ends the request: with a bad name in third
// place, the first two entries hold their values and the rest are left as they came in. A code
// outside the table or too large a count is refused before anything is read.
void RtReadAxisRegisters(RtCoreDescriptor& core, RtRegisterFrame& frame) {
  frame.status = 0;
  if (!InReadTable(frame.code) || frame.count > kRtRegisterEntries) {
    frame.status = static_cast<int16_t>(RtRegisterStatus::kNotFound);
    return;
  }
  RtAxisSnapshot snapshot;
  // One snapshot serves all entries, so the table values of different axes are gathered in a
  // single pass instead of entry by entry.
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
  // The coupled offset comes off for both kinds of position. With 15000 counts, an offset of 3000,
  // a coupled offset of 2000 and 1000 counts per unit, the result is 10.
  return RtRegisterUnits(core, counts - offset - static_cast<double>(axis.coupledOffset));
}

double RtRegisterUnits(const RtCoreDescriptor& core, double counts) {
  return counts / core.config->resolution.countsPerUnit;
}

double RtRegisterSpeed(const RtCoreDescriptor& core, double countsPerCycle) {
  // The sign is dropped, so a speed reads the same in both directions. At 2 ms and 1000 counts per
  // unit, 4 counts per cycle give 120 units per minute.
  return std::fabs(countsPerCycle) / core.timing->periodMs * 60000.0 /
         core.config->resolution.countsPerUnit;
}

double RtRegisterAcceleration(const RtCoreDescriptor& core, double countsPerCycle2) {
  const double p = core.timing->periodMs;
  // The period divides twice, then ms² become s²: 0.01 counts per cycle² at 2 ms and 1000 counts
  // per unit give 2.5 units per s². Unlike a speed, the value keeps its sign.
  return countsPerCycle2 / p / p * 1000000.0 / core.config->resolution.countsPerUnit;
}

// An axis without K_DAC_1VOLT reads 0 volts rather than an infinity.
double RtRegisterVolts(const RtAxis& axis, double outputUnits) {
  return axis.outputPerVolt != 0.0f ? outputUnits / axis.outputPerVolt : 0.0;
}
