/*
 * Defines axes from received records: one command creates a physical axis, the other two or three
 * virtual axes over existing physical ones. Each reads its record into a plain struct, refuses it
 * with a status if a check fails, and only then enters the names, hands out the next axis records
 * and sets the configuration masks. The physical path works out the axis in a separate plan and
 * copies it into the table at the end. The virtual path resolves its physical axes first, then
 * links both sides and configures the new records in place. Names live in a directory of fixed
 * entries that lead to an axis by its 1-based index, and the ramp routines derive jerk and reduced
 * limits from the configured ones.
 */
#include "driver/core/axes/rt_axis_define.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/points/rt_soft_timers.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kNameEntryBytes = 12;  // 8-character name, 32-bit axis index

// ---- reading a record ---------------------------------------------------------------------

// Reads typed fields of a record; any double that is not finite spoils the record.
class Fields {
 public:
  // Holds the command by reference, so the command must outlive the reader.
  Fields(const RtCommand& command) : command_(command) {}
  uint32_t Length() const { return command_.length; }
  // The argument is the offset just past the last byte wanted: Has(0x1CD) asks for bytes 0 to
  // 0x1CC.
  bool Has(uint32_t end) const { return command_.length >= end; }
  template <typename T>
  T Get(uint32_t offset) const {
    // Tests no length itself. The commands compare the length with their record minimum before the
    // first read, and the trailing groups are guarded by Has.
    return command_.Read<T>(offset);
  }
  // The bad value is still returned and reading goes on; the flag stays down once cleared, so a
  // caller reads the whole record and asks Finite() once before using any value.
  double Double(uint32_t offset) {
    const double v = command_.Read<double>(offset);
    if (!std::isfinite(v)) finite_ = false;
    return v;
  }
  double OptionalDouble(uint32_t offset, uint32_t groupEnd) {
    return Has(groupEnd) ? Double(offset) : 0.0;
  }
  // Copies eight raw bytes and adds no zero byte, so the result may be unterminated until
  // RtValidName has accepted it.
  void Name(uint32_t offset, char out[8]) const { std::memcpy(out, command_.record + offset, 8); }
  // A switch takes three bytes, a 16-bit point and then the logic byte, which is why the one at
  // 0x116 is followed by the next at 0x119. The middle member, the bit, stays 0 for a configured
  // point.
  RtSwitch Switch(uint32_t offset) const {
    return RtSwitch{Get<uint16_t>(offset), 0, Get<uint8_t>(offset + 2)};
  }
  bool Finite() const { return finite_; }
  // For values read through Get, which does not look at finiteness.
  void Spoil() { finite_ = false; }

 private:
  const RtCommand& command_;
  bool finite_ = true;
};

RtSwitch NoSwitch() { return RtSwitch{0, 0, kRtSwitchUnused}; }

// A switch as configured: a point valid in its direction keeps its logic, else not used.
RtSwitch BindSwitch(const RtSwitch& configured, uint16_t direction) {
  // A bad point does not refuse the record: point 0, a logic above 1 or a failed check for the
  // direction all end as an unused switch. The point stored is the one the check returns, not the
  // configured number.
  if (configured.point == 0 || configured.logic > 1) return NoSwitch();
  const RtPointCheck check =
      RtCheckDigitalPoint(direction, static_cast<uint16_t>(configured.point));
  if (check.status != RtPointStatus::kOk || check.point == 0) return NoSwitch();
  return RtSwitch{check.point, 0, configured.logic};
}

// The shift binds tighter than the mask, so this reads (word >> bit) & 1. The bit must lie in 0 to
// 31.
bool Bit(uint32_t word, int bit) { return (word >> bit & 1u) != 0; }

bool IsUnitImageType(uint16_t type) {
  return type == 1000 || type == 1002 || type == 1003 || type == 1100;
}

bool KnownInterfaceType(uint16_t type, bool command) {
  static constexpr uint16_t kTypes[] = {0,   1,   2,   10,   11,   20,   30,  40,  50,
                                        60,  61,  100, 101,  102,  103,  200, 201, 202,
                                        210, 220, 300, 1000, 1002, 1003, 1100};
  // Type 103 is accepted for feedback only.
  if (command && type == 103) return false;
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

int32_t Int(double v) { return RtRoundToInteger<int32_t>(v); }
uint16_t Word(double v) {
  // Rounds first and clamps afterwards, so the result fits a signed 16-bit counter as well: 40000
  // becomes 32767 and a negative time becomes 0.
  const int32_t i = RtRoundToInteger<int32_t>(v);
  return static_cast<uint16_t>(std::clamp<int32_t>(i, 0, 32767));
}

// ---- name directory -------------------------------------------------------------------------

uint8_t* NameEntry(RtCoreDescriptor& core, uint32_t i) {
  // Does no range check; i must be below the entry count, which CheckNewName establishes for a new
  // entry before CommitName writes it.
  return core.axisNames.data + kNameEntryBytes * i;
}

RtAxisStatus CheckNewName(RtCoreDescriptor& core, const char* name, uint32_t pendingNames,
                          const char (*pending)[8]) {
  // Names of the same command that passed but are not entered yet count as used. With 64 entries
  // and 62 in use, a command creating three axes passes for its first two names and gets
  // kDirectoryFull on the third (62 + 2 = 64), before anything has been written.
  const uint32_t used = core.config->axisNamesUsed + pendingNames;
  if (used >= core.axisNames.count) return RtAxisStatus::kDirectoryFull;
  if (!RtValidName(name) || RtEmptyName(name)) return RtAxisStatus::kBadName;
  if (RtFindAxisByName(core, name) != nullptr) return RtAxisStatus::kNameTaken;
  for (uint32_t i = 0; i < pendingNames; ++i) {
    // The directory cannot know the pending names, so a command that gives two of its own axes the
    // same name is caught here.
    if (std::strncmp(pending[i], name, 8) == 0) return RtAxisStatus::kNameTaken;
  }
  // Directory entries and axis records are counted separately, so both need room.
  if (core.config->axesHandedOut + pendingNames >= core.counts.axes) {
    return RtAxisStatus::kTableFull;
  }
  return RtAxisStatus::kOk;
}

// Enters a checked name and hands out the next record.
RtAxis& CommitName(RtCoreDescriptor& core, const char* name) {
  RtConfigRecord& config = *core.config;
  uint8_t* entry = NameEntry(core, config.axisNamesUsed);
  // Clearing the entry first leaves zero bytes behind a short name, so the search, which compares
  // up to and including the zero byte, finds it.
  std::memset(entry, 0, kNameEntryBytes);
  std::memcpy(entry, name, strnlen(name, 8));
  RtAxis& axis = core.axes[config.axesHandedOut];
  // The index comes from the record's own header. Whoever overwrites the record afterwards must
  // put that header back, or the directory entry and the axis no longer agree.
  const uint32_t index = axis.header.index;
  std::memcpy(entry + 8, &index, sizeof index);
  // The two counters advance together; the caller must have passed CheckNewName for this name,
  // since nothing is tested here.
  ++config.axisNamesUsed;
  ++config.axesHandedOut;
  return axis;
}

// ---- physical configuration -----------------------------------------------------------------

// The -12 record, read once.
struct PhysicalRecord {
  uint32_t kind0, kind1;
  // When not 0, it replaces voltVel in PlanPhysical.
  double kc;
  char name[8];
  RtAxisInterface feedback, command;
  uint16_t levelTch;
  // Values stand in the record's units here; PlanPhysical converts them to counts, cycles and
  // output units.
  double kp, kd, kd2, ki, voltMaxIntegrated, moltVff, moltAff, ks, voltMax, voltVel, voltOffset,
      kdac, step, backlash, revolution, velMax, accMax, decMax, errStandby, errMotion,
      positionError, cyclesPositioning, cyclesWait, offset, posTravel, negTravel, timeAcc, timeDec;
  RtSwitch servo, drvOk, phase;
  double delayPhase, voltPhase, spaceOmo, velOmo;
  RtSwitch omo;
  double velMarker;
  RtSwitch marker, direction, stepSwitch;
  double voltGantry, deltaOffsetGantry;
  char slaveName[8];
  double kFollower, delayStopCounter, voltStopCounter, velStopCounter, timeoutDriverOk;
  char antiName[2][8];
  double antiDistance[2];
  uint8_t antiKind[2];
  double kt, km, kn;
  RtSwitch boost, brake;
  double brakeLock, brakeUnlock, brakeEnable;
  RtSwitch posOvertravel, negOvertravel, ready, exec;
  uint16_t machineGroup;
  int32_t stepsEncoder, maxStepsLost;
  uint16_t markerSteps;
  double spaceMicroOff, spaceMarker, kf;
  uint16_t feedbackKindType, commandKindType;
};

RtAxisInterface ReadInterface(const Fields& f, uint32_t offset) {
  // Ten packed bytes: three 16-bit words and a 32-bit value at offset 6. The feedback at 0x20 is
  // therefore followed by the command at 0x2A and the next field at 0x34. The last member is not
  // sent and starts at 0.
  return RtAxisInterface{f.Get<uint16_t>(offset), f.Get<uint16_t>(offset + 2),
                         f.Get<uint16_t>(offset + 4), f.Get<uint32_t>(offset + 6), 0};
}

// Trailing groups count only when the record holds all their bytes.
PhysicalRecord ReadPhysical(Fields& f) {
  PhysicalRecord r{};
  r.kind0 = f.Get<uint32_t>(0x0C);
  r.kind1 = f.Get<uint32_t>(0x10);
  // Sent as a four-byte float, unlike the other real values, so it bypasses Double and its
  // finiteness is tested by hand.
  r.kc = f.Get<float>(0x14);
  if (!std::isfinite(r.kc)) f.Spoil();
  f.Name(0x18, r.name);
  r.feedback = ReadInterface(f, 0x20);
  r.command = ReadInterface(f, 0x2A);
  r.levelTch = f.Get<uint16_t>(0x34);
  // The order of this list is the layout of the record: 28 doubles from 0x36 up to 0x116, where
  // the servo switch begins. Inserting, removing or swapping an entry shifts the source of the
  // values behind it without any error.
  double* block[] = {&r.kp,
                     &r.kd,
                     &r.kd2,
                     &r.ki,
                     &r.voltMaxIntegrated,
                     &r.moltVff,
                     &r.moltAff,
                     &r.ks,
                     &r.voltMax,
                     &r.voltVel,
                     &r.voltOffset,
                     &r.kdac,
                     &r.step,
                     &r.backlash,
                     &r.revolution,
                     &r.velMax,
                     &r.accMax,
                     &r.decMax,
                     &r.errStandby,
                     &r.errMotion,
                     &r.positionError,
                     &r.cyclesPositioning,
                     &r.cyclesWait,
                     &r.offset,
                     &r.posTravel,
                     &r.negTravel,
                     &r.timeAcc,
                     &r.timeDec};
  for (size_t i = 0; i < std::size(block); ++i) *block[i] = f.Double(0x36 + 8 * uint32_t(i));
  r.servo = f.Switch(0x116);
  r.drvOk = f.Switch(0x119);
  r.phase = f.Switch(0x11C);
  r.delayPhase = f.Double(0x11F);
  r.voltPhase = f.Double(0x127);
  r.spaceOmo = f.Double(0x12F);
  r.velOmo = f.Double(0x137);
  r.omo = f.Switch(0x13F);
  r.velMarker = f.Double(0x142);
  r.marker = f.Switch(0x14A);
  r.direction = f.Switch(0x14D);
  r.stepSwitch = f.Switch(0x150);
  r.voltGantry = f.Double(0x153);
  r.deltaOffsetGantry = f.Double(0x15B);
  f.Name(0x163, r.slaveName);
  r.kFollower = f.Double(0x16B);
  r.delayStopCounter = f.Double(0x173);
  r.voltStopCounter = f.Double(0x17B);
  r.velStopCounter = f.Double(0x183);
  r.timeoutDriverOk = f.Double(0x18B);
  f.Name(0x193, r.antiName[0]);
  r.antiDistance[0] = f.Double(0x19B);
  r.antiKind[0] = f.Get<uint8_t>(0x1A3);
  f.Name(0x1A4, r.antiName[1]);
  r.antiDistance[1] = f.Double(0x1AC);
  r.antiKind[1] = f.Get<uint8_t>(0x1B4);
  // The number tested is the end of the group's last field (0x1C5 + 8 = 0x1CD). A record that
  // stops inside the group leaves all three values 0 instead of taking a part of them.
  if (f.Has(0x1CD)) {
    r.kt = f.Double(0x1B5);
    r.km = f.Double(0x1BD);
    r.kn = f.Double(0x1C5);
  }
  r.boost = f.Has(0x1D0) ? f.Switch(0x1CD) : NoSwitch();
  // Set before the length tests, so a record without these groups leaves the switches unused.
  r.brake = r.posOvertravel = r.negOvertravel = r.ready = r.exec = NoSwitch();
  if (f.Has(0x1F1)) {
    r.brake = f.Switch(0x1D0);
    r.brakeLock = f.Double(0x1D3);
    r.brakeUnlock = f.Double(0x1DB);
    r.brakeEnable = f.Double(0x1E3);
    r.posOvertravel = f.Switch(0x1EB);
    r.negOvertravel = f.Switch(0x1EE);
  }
  if (f.Has(0x1F7)) {
    r.ready = f.Switch(0x1F1);
    r.exec = f.Switch(0x1F4);
  }
  if (f.Has(0x1F9)) r.machineGroup = f.Get<uint16_t>(0x1F7);
  if (f.Has(0x201)) {
    r.stepsEncoder = f.Get<int32_t>(0x1F9);
    r.maxStepsLost = f.Get<int32_t>(0x1FD);
  }
  if (f.Has(0x203)) r.markerSteps = f.Get<uint16_t>(0x201);
  if (f.Has(0x213)) {
    r.spaceMicroOff = f.Double(0x203);
    r.spaceMarker = f.Double(0x20B);
  }
  if (f.Has(0x21B)) r.kf = f.Double(0x213);
  if (f.Has(0x21F)) {
    r.feedbackKindType = f.Get<uint16_t>(0x21B);
    r.commandKindType = f.Get<uint16_t>(0x21D);
  }
  return r;
}

// One row says which mode and option bits a single kind bit switches on.
struct OptionBit {
  uint8_t word;  // 0: KIND_AXIS_0, 1: KIND_AXIS_1
  uint8_t bit;
  uint32_t modeA, modeB;
  uint16_t optionWord;
};
// The rows are unconditional and only set bits. Kind bits that depend on the command type or on
// each other are handled in ApplyOptionBits. A row may set several bits: bit 5 of the second word
// sets bits 2 and 14 of modeA.
constexpr OptionBit kOptionBits[] = {
    {0, 1, 0, 1u << 5, 0},
    {0, 2, 0, 3u << 6, 0},
    {0, 4, 0, 1u << 8, 0},
    {0, 6, 0, 1u << 17, 0},
    {0, 8, 0, 1u << 18, 0},
    {0, 9, 0, 1u << 19, 0},
    {0, 11, 1u << 5, 0, 0},
    {0, 12, 1u << 3, 0, 0},
    {0, 13, 1u << 4, 0, 0},
    {0, 14, 1u << 26, 0, 0},
    {1, 1, 1u << 2, 0, 0},
    {1, 2, 1u << 27, 0, 0},
    {1, 5, (1u << 2) | (1u << 14), 0, 0},
    {1, 9, 1u << 24, 0, 0},
    {1, 10, 0, 1u << 16, 0},
    {1, 11, 0, 1u << 20, 0},
    {1, 16, 0, 1u << 0, 1u << 5},
    {1, 17, 0, 1u << 1, 1u << 6},
    {1, 18, 0, 1u << 2, 1u << 7},
    {1, 19, 0, 1u << 3, 1u << 8},
    {1, 20, 0, 1u << 4, 1u << 4},
    {1, 23, 1u << 18, 0, 0},
    {1, 24, 1u << 19, 0, 0},
    {1, 25, 1u << 20, 0, 0},
    {1, 26, 1u << 21, 0, 1u << 9},
    {1, 27, 1u << 23, 0, 0},
};

void ApplyOptionBits(const PhysicalRecord& r, RtAxis& a) {
  // Reads the command type from the axis, not the record, so PlanPhysical must already have zeroed
  // it for command channel 0; such an axis then gets none of the unit-image bits.
  const bool unitImage = IsUnitImageType(a.command.type);
  for (const OptionBit& o : kOptionBits) {
    if (!Bit(o.word == 0 ? r.kind0 : r.kind1, o.bit)) continue;
    a.modeA |= o.modeA;
    a.modeB |= o.modeB;
    a.optionWord |= o.optionWord;
  }
  if (Bit(r.kind0, 0) && !unitImage) a.modeA |= kRtModeANoIntegralLag;
  if (Bit(r.kind0, 7)) {
    a.modeA |= kRtModeAPowerDownAtRest;
    a.markerFlags |= kRtMarkerPowerDownAtRest;
  }
  if (Bit(r.kind1, 3)) {
    a.modeB |= 1u << 11;
    if (!Bit(r.kind1, 4)) a.modeB &= ~(1u << 12);
  }
  if (unitImage) {
    a.modeB |= kRtModeBPulseOutput | kRtModeBDriveLoop;
    if (Bit(r.kind1, 28)) a.modeB |= kRtModeBPulseEnableFollows;
  }
  // Has to follow the unit-image branch, because it tests modeB as that branch leaves it.
  if (Bit(r.kind0, 5) && !Bit(a.modeB, 9)) a.modeA |= kRtModeARampResync;
}

// What a physical definition needs besides the record: the core's units and the cells and
// switches it binds at commit.
struct PhysicalPlan {
  // Built apart from the axis table, so a refused record leaves the table as it was. It carries no
  // valid header; the command restores the one of the record handed out.
  RtAxis axis{};
  bool bindDirection = false;  // switch the direction output off at commit
  bool bindBoost = false;
  // Only notes the need: the timer is claimed after the plan has succeeded, so a malformed record
  // does not use one up.
  bool needsPulseTimer = false;
  uint8_t* clearWord = nullptr;  // type 1100: the command word cleared at commit
};

// Everything but the commit. False: the record is malformed.
bool PlanPhysical(RtCoreDescriptor& core, PhysicalRecord r, PhysicalPlan& plan) {
  RtAxis& a = plan.axis;
  // R is counts per unit and ts the cycle time in seconds. A speed per minute becomes counts per
  // cycle with R * ts / 60, an acceleration counts per cycle squared with R * ts * ts. With R =
  // 1000 and a 2 ms cycle, a speed of 6000 gives 6000 * 1000 * 0.002 / 60 = 200 counts per cycle.
  const double R = core.config->resolution.countsPerUnit;
  const double tms = core.timing->periodMs;
  const double ts = tms / 1000.0;
  a.timing = core.timing;
  a.feedback = r.feedback;
  a.command = r.command;
  // 1. speed constant
  const bool accelerationCommand = Bit(r.kind0, 0) && !IsUnitImageType(r.command.type);
  // A given kc overrides the configured voltVel: velMax 3000 with kc 300 gives 10. The raw velMax
  // is used, so 0 here yields voltVel 0, which is refused below when there is a command output.
  if (r.kc != 0) r.voltVel = (accelerationCommand ? r.accMax : r.velMax) / r.kc;
  // 2. copies
  a.touchLevel = r.levelTch;
  a.feedbackKindType = r.feedbackKindType;
  a.commandKindType = r.commandKindType;
  // A group number above 64 counts as no group.
  a.machineGroup = r.machineGroup > 64 ? 0 : r.machineGroup;
  // 3. output units per volt; a command channel 0 means no command output
  if (r.kdac == 0) r.kdac = RtCommandFullScale(a.command.type) / 10.0;
  const bool commandOutput = a.command.channel != 0;
  if (!commandOutput) a.command.type = 0;
  // 4. option bits
  ApplyOptionBits(r, a);
  const bool unitImageDrive = Bit(a.modeB, 9);
  if (unitImageDrive) {
    // Guards the division below, which picks the scale so that voltVel corresponds to 32767 output
    // units: voltVel 10 gives 3276.7 per volt.
    if (r.voltVel == 0) return false;
    r.kdac = 32767.0 / std::fabs(r.voltVel);
  }
  // This product divides the speed gain later. Without a command output 0 is accepted, and the
  // gain is then set to 0.
  if (commandOutput && r.voltVel * r.kdac == 0) return false;
  // 5. interface types
  if (!KnownInterfaceType(a.feedback.type, false)) a.feedback.type = 1;
  // A type outside the list is replaced by 1 rather than refusing the record.
  if (!KnownInterfaceType(a.command.type, true)) a.command.type = 1;
  // 6. direction output
  if (Bit(r.kind1, 6) && !unitImageDrive) {
    a.modeB |= kRtModeBSetPointFollowsPulses;
    a.directionSwitch = BindSwitch(r.direction, kRtPointOutput);
    a.startFlags &= static_cast<uint16_t>(~kRtStartDirectionSet);
    plan.bindDirection = true;
  }
  if (Bit(r.kind1, 12) && Bit(a.modeB, 13)) a.modeB |= kRtModeBPulseFromActual;
  // 7. gains
  const bool f = Bit(a.modeA, 1);
  // Bit 1 of modeA, held in f, selects between two scalings of the gains: with it they follow ts
  // squared and accMax, without it ts and velMax. For kp = 50 and a 2 ms cycle that is 0.2 against
  // 0.1. Bit 2 overrides both for kp and scales it per count instead.
  if (Bit(a.modeA, 2)) {
    a.kp = static_cast<float>(r.kp / R);
    a.modeA &= ~kRtModeAKeepOutput;
  } else {
    a.kp = static_cast<float>(f ? r.kp * ts * ts * 1000.0 : r.kp * ts);
  }
  a.kd = static_cast<float>(f ? r.kd * ts : r.kd / 1000.0);
  // This one command setup takes kd2 exactly as sent.
  if (a.command.type == 300 && a.command.address1 == 1) {
    a.kd2 = static_cast<float>(r.kd2);
  } else {
    a.kd2 = static_cast<float>(f ? r.kd2 / 1000.0 : r.kd2 / 1000.0 / ts / 1000.0);
  }
  a.ki = static_cast<float>(f ? r.ki * ts * ts * ts * 1000.0 : r.ki * ts * ts);
  a.integralLimit = static_cast<float>(r.voltMaxIntegrated * r.kdac);
  a.accelerationFeedForward = static_cast<float>(f ? r.moltAff / 100.0 : -r.moltAff / 40000.0 / ts);
  // Zero maxima are replaced by 1 so that the speed gain and the speed limit are still computed
  // from a usable number.
  const double velMax = r.velMax == 0 ? 1.0 : r.velMax;
  const double accMax = r.accMax == 0 ? 1.0 : r.accMax;
  const double gainDivisor = r.voltVel * r.kdac;
  // The speed limit in counts per cycle (or the acceleration limit, with f) over the output that
  // belongs to it: 200 counts per cycle at 10 V and 3276.7 units per volt give 200 / 32767, about
  // 0.0061. A negative voltVel makes it negative.
  a.speedGain =
      gainDivisor == 0 ? 0.0 : (f ? accMax * R * ts * ts : velMax * R * ts / 60.0) / gainDivisor;
  a.kfTerm = static_cast<float>(r.kf * r.kdac);
  // Keeps this term in step with an output whose direction is reversed by a negative voltVel.
  if (a.speedGain < 0) a.kfTerm = -a.kfTerm;
  // 8. limits, windows, times, offsets, travel limits, switches
  a.scale = r.step * R;
  a.backlash = Int(r.backlash * R);
  a.revolution = RtRoundToInteger<int64_t>(r.revolution * R);
  a.configuredLimits[0] = Int(velMax * R * ts / 60.0);
  // The floor of 2 matters because the ramp routines divide by these limits: an acceleration of 5
  // with R = 1000 and a 2 ms cycle is 0.02 and would round to 0.
  a.configuredLimits[1] = std::max(Int(r.accMax * R * ts * ts), 2);
  a.configuredLimits[2] = std::max(Int(r.decMax * R * ts * ts), 2);
  // Three copies with separate lives: ConfigureRamp may lower the accelerations in limits,
  // recomputes from configuredLimits, and AddSystemLimits takes alternativeLimits. This has to
  // precede the ramp step.
  for (int i = 0; i < 3; ++i) a.limits[i] = a.alternativeLimits[i] = a.configuredLimits[i];
  // The windows are kept in steps of 1024 counts: 10 units at R = 1000 are 10000 counts, about 9.8
  // steps before rounding.
  a.errorWindows[0] = Int(r.errStandby * R / 1024.0);
  a.errorWindows[1] = Int(r.errMotion * R / 1024.0);
  a.errorWindows[2] = Int(r.positionError * R / 1024.0);
  // The value is a time divided by the cycle time: 0.1 s at 2 ms gives 50 cycles. At least one
  // cycle is always required.
  a.positioningCycles = std::max<uint16_t>(Word(r.cyclesPositioning / ts), 1);
  a.velocityFeedForward = static_cast<float>(r.moltVff / 100.0);
  a.ks = static_cast<float>(r.ks * R);
  a.kt = static_cast<float>(r.kt / 100.0);
  a.km = static_cast<float>(r.km * R);
  a.maximumOutput = Int(r.voltMax * r.kdac);
  a.outputPerVolt = static_cast<float>(r.kdac);
  // The offset moves both ends of the travel range. The maximum and minimum below keep the lower
  // limit under the upper one even when the two travels are sent the other way round.
  const double upper = (r.posTravel + r.offset) * R;
  const double lower = (r.negTravel + r.offset) * R;
  a.upperLimit = static_cast<float>(std::max(upper, lower));
  a.lowerLimit = static_cast<float>(std::min(upper, lower));
  for (float& o : a.offsets) o = static_cast<float>(r.offset * R);
  a.offset = r.offset * R;
  RtUpdateTravelFlag(core, a);
  a.servoSwitch = BindSwitch(r.servo, kRtPointOutput);
  a.driveOkSwitch = BindSwitch(r.drvOk, kRtPointInput);
  // Without bit 24 of modeA, which bit 9 of the second kind word sets, the configured phase point
  // is ignored.
  a.phaseSwitch = Bit(a.modeA, 24) ? BindSwitch(r.phase, kRtPointOutput) : NoSwitch();
  a.phaseDelay = Word(r.delayPhase / ts);
  a.phaseOutput = Int(r.voltPhase * r.kdac);
  a.homingSpace = static_cast<float>(r.spaceOmo * R);
  a.homingSpeed = static_cast<float>(r.velOmo * R * ts / 60.0);
  a.homingSwitch = BindSwitch(r.omo, kRtPointInput);
  // A missing distance falls back to the homing space, and the sign is dropped because only the
  // length of the release counts.
  a.homingRelease[0] =
      static_cast<float>(std::fabs(r.spaceMicroOff != 0 ? r.spaceMicroOff * R : r.spaceOmo * R));
  a.homingRelease[1] =
      static_cast<float>(std::fabs(r.spaceMarker != 0 ? r.spaceMarker * R : r.spaceOmo * R));
  a.markerSpeed = static_cast<float>(r.velMarker * R * ts / 60.0);
  // Limits the sum of waiting and positioning cycles to 32767, so positioningCycles must be set
  // first. With 50 positioning cycles, at most 32717 remain for the wait.
  a.waitCycles = std::min<uint16_t>(Word(r.cyclesWait / ts),
                                    static_cast<uint16_t>(32767 - a.positioningCycles));
  a.gantryOutput = static_cast<float>(r.voltGantry * r.kdac);
  a.gantryOffset = static_cast<float>(r.deltaOffsetGantry * R);
  a.stopCounterDelay = Word(r.delayStopCounter / ts);
  a.stopCounterOutput = Int(r.voltStopCounter * r.kdac);
  a.stopCounterSpeed = Int(r.velStopCounter * R * ts / 60.0);
  a.outputOffset = Int(r.voltOffset * r.kdac);
  a.markerSwitch = BindSwitch(r.marker, kRtPointInput);
  // With bindDirection set, step 6 has already bound this switch and it must survive. Otherwise it
  // starts unused, like the step and boost switches, and step 10 may still bind it for a
  // unit-image drive.
  if (!plan.bindDirection) a.directionSwitch = NoSwitch();
  a.stepSwitch = NoSwitch();
  a.boostSwitch = NoSwitch();
  a.brakeSwitch = BindSwitch(r.brake, kRtPointOutput);
  a.brakeTimes[0] = Word(r.brakeLock / ts);
  a.brakeTimes[1] = Word(r.brakeUnlock / ts);
  a.brakeTimes[2] = Word(r.brakeEnable / ts);
  a.positiveOvertravel = BindSwitch(r.posOvertravel, kRtPointInput);
  a.negativeOvertravel = BindSwitch(r.negOvertravel, kRtPointInput);
  a.driveOkTimeout = std::max(Int(r.timeoutDriverOk / ts), 0);
  a.readySwitch = BindSwitch(r.ready, kRtPointOutput);
  a.execSwitch = BindSwitch(r.exec, kRtPointInput);
  // Without a positive number of steps, bit 19 of modeB stands in the largest 32-bit value and
  // otherwise 0 is stored. The lost-step limit takes the same value when none is sent.
  a.encoderSteps = r.stepsEncoder > 0 ? r.stepsEncoder : (Bit(a.modeB, 19) ? 2147483647 : 0);
  a.maxStepsLost = r.maxStepsLost > 0 ? r.maxStepsLost : a.encoderSteps;
  a.markerSteps = r.markerSteps;
  if (a.encoderSteps > 0 && r.stepsEncoder > 0) a.markerFlags |= kRtMarkerCheckEnabled;
  // 9. feedback cells of the unit-image types
  if (a.feedback.type == 1100) {
    const RtImageView image = RtUnitImage();
    // Computed in 64 bits so that a large address cannot wrap round and pass the size test.
    // Address 10 and channel 3 give 20 + 12 = 32, and the image must then hold at least 34 bytes
    // for the 16-bit word.
    const uint64_t offset = 2 * uint64_t{a.feedback.address1} + 4 * uint64_t{a.feedback.channel};
    if (offset + 2 > image.size) return false;
    a.feedbackCell = image.bytes + offset;
  } else if (a.feedback.type == 1002 || a.feedback.type == 1003) {
    // Type 1003 is handled as 1002 from here on, so the later tests need to name only 1002.
    a.feedback.type = 1002;
    const RtImageView board = RtUnitBoardImage(a.feedback.board);
    if (2 * uint64_t{a.feedback.channel} + 2 > board.size) return false;
    // The cell is the start of the board image; the channel, whose word was just checked, travels
    // in address2.
    a.feedbackCell = board.bytes;
    a.feedback.address2 = a.feedback.channel;
  } else if (a.feedback.type == 1000) {
    a.feedback.address1 = a.feedback.address2 = 0;
    a.feedback.channel = 1;
  }
  // 10. unit-image drives
  if (unitImageDrive) {
    if (a.feedback.type == 1000 || a.feedback.type == 1002 || a.feedback.type == 1100) {
      a.km = static_cast<float>(a.scale);
    }
    // The step factor and both derivative gains below are multiplied by km, so its final, positive
    // value has to stand before them.
    a.km = std::fabs(a.km);
    a.maximumOutput = Int(std::fabs(a.configuredLimits[0] * a.speedGain));
    a.velocityFeedForward = 1.0f;
    // Replaces what step 7 computed, so this block must stay behind the gains.
    a.ki = a.integralLimit = a.accelerationFeedForward = 0.0f;
    a.outputStepFactor = static_cast<float>(core.timers.period * 0.5 * a.km);
    a.kd = static_cast<float>(a.kd * a.km * ts);
    a.kd2 = static_cast<float>(a.kd2 * a.km * ts);
    a.outputOffset = 0;
    // Drops every other modeA bit that the kind words switched on and keeps the homing, slave and
    // reference ones.
    a.modeA &= kRtModeAHomingMode1 | kRtModeAHomingMode2 | kRtModeAHomingMode4 |
               kRtModeASlaveGantry | kRtModeASlaveGradual | kRtModeASlaveSetPoint |
               kRtModeASlavePosition | kRtModeAMustReference;
    if (a.command.type != 1100) {
      a.directionSwitch = BindSwitch(r.direction, kRtPointOutput);
      a.boostSwitch = BindSwitch(r.boost, kRtPointOutput);
      plan.bindDirection = plan.bindBoost = true;
      a.groupFlags |= kRtGroupPulseEnableOff;
      if (a.command.type == 1000) {
        a.command.address1 = a.command.address2 = 0;
        a.command.channel = 1;
        a.stepSwitch = BindSwitch(r.stepSwitch, kRtPointOutput);
        // Type 1000 is the one command type here that needs a software timer, on the step output
        // bound just above.
        plan.needsPulseTimer = true;
      } else {
        a.command.type = 1002;
        const RtImageView board = RtUnitBoardImage(a.command.board);
        if (2 * uint64_t{a.command.channel} + 2 > board.size) return false;
        a.commandCell = board.bytes;
        a.command.address2 = a.command.channel;
        // Replaces the factor based on the timer period for board drives: km = 1 and a 2 ms cycle
        // give 1e6 * 0.002 / 2 = 1000.
        a.outputStepFactor = static_cast<float>(1e6 * a.km * ts / 2.0);
      }
    } else {
      const RtImageView image = RtUnitImage();
      const uint64_t word = 2 * uint64_t{a.command.address1};
      const uint64_t offset = word + 4 * uint64_t{a.command.channel};
      // Each channel takes five bits: channel 1 has servo, direction and boost at bits 0, 1 and 2,
      // channel 2 at 5, 6 and 7, channel 3 at 10, 11 and 12. Channel 4 would start its direction
      // at bit 16 and is refused by the test below.
      const int64_t directionBit = 5 * int64_t{a.command.channel} - 4;
      // The word, and the bits of direction (and boost above it, servo below it) in the
      // byte-swapped word at the unit image + 2 x address.
      if (offset + 2 > image.size || word + 2 > image.size || directionBit < 1 ||
          directionBit + 1 > 15) {
        return false;
      }
      a.commandCell = image.bytes + offset;
      plan.clearWord = a.commandCell;
      a.outputStepFactor = static_cast<float>(1e6 * a.km * ts / 2.0);
      uint8_t* bitWord = image.bytes + word;
      auto bitOf = [&](int64_t bit) {
        // Bits 0 to 7 lie in the second byte of the word. Bit 6 becomes mask 0x40 there, while bit
        // 11 becomes mask 0x08 in the first byte.
        uint8_t* byte = bit < 8 ? bitWord + 1 : bitWord;  // byte-swapped word
        return RtSwitch{RtBitByteTarget(byte), static_cast<uint8_t>(1u << (bit & 7)), 1};
      };
      a.directionSwitch = bitOf(directionBit);
      a.boostSwitch = bitOf(directionBit + 1);
      // Overrides the servo switch bound from the record in step 8.
      a.servoSwitch = bitOf(directionBit - 1);
      plan.bindDirection = plan.bindBoost = true;
    }
    const uint32_t divider = RtPulseDivider(core, a, r.voltMax);
    // Clamped before the narrowing: a divider of 70000 would otherwise wrap to 4464, and 0 is
    // raised to 1.
    a.saturationLevel = static_cast<uint16_t>(std::clamp<uint32_t>(divider, 1, 0xFFFF));
  } else {
    a.saturationLevel = 1;
  }
  // 12. ramps
  const double rampScale = 1000.0 / tms;
  const bool noRamp = unitImageDrive || !commandOutput;
  // Ramp times are passed on in cycles: 0.1 s at 2 ms is 0.1 * 500 = 50. A negative time stays
  // negative and asks for the automatic one; 0 means constant acceleration.
  a.rampTimes[0] = static_cast<float>(noRamp ? 0.0 : r.timeAcc * rampScale);
  a.rampTimes[1] = static_cast<float>(noRamp ? 0.0 : r.timeDec * rampScale);
  RtConfigureAccelerationRamp(a, a.rampTimes[0]);
  RtConfigureDecelerationRamp(a, a.rampTimes[1]);
  // 13. slave, 14. anticollision: stored as given, resolved by the axis start
  const double ratio = Bit(a.modeA, 18) ? r.kFollower * 0.5 : r.kFollower;
  // A slave name with ratio 0 is dropped, leaving the axis without a slave entry.
  if (!RtEmptyName(r.slaveName) && ratio != 0) {
    std::memcpy(a.slaveName, r.slaveName, 8);
    a.slaveRatio = static_cast<float>(ratio);
  }
  // The two slots are independent, so the second may be filled while the first is empty.
  for (int i = 0; i < 2; ++i) {
    if (RtEmptyName(r.antiName[i])) continue;
    std::memcpy(a.anticollisionName[i], r.antiName[i], 8);
    a.anticollisionDistance[i] = static_cast<float>(r.antiDistance[i] * R);
    a.anticollisionKind[i] = r.antiKind[i];
  }
  a.groupFlags |= kRtGroupRefreshHold;
  a.handleSpeedFactor = 1.0f;
  // Copies the limits in use, so it has to follow the ramp step, which may have lowered them.
  RtSetPulseProfile(a);
  return true;
}

void AddSystemLimits(RtConfigRecord& config, const RtAxis& a) {
  for (int i = 0; i < 3; ++i) {
    const double v = a.alternativeLimits[i];
    // The system limits are the root of the sum of squares over the commanded axes: 300 and 400
    // give 500. Keeping the running sums lets a new axis be added without visiting the earlier
    // ones.
    config.axisLimitSquares[i] += v * v;
    config.limits[i] = static_cast<float>(std::sqrt(config.axisLimitSquares[i]));
  }
}

// ---- ramps ----------------------------------------------------------------------------------

void ConfigureRamp(RtAxis& a, double t, int which) {
  // The index is 0 for acceleration and 1 for deceleration, and t is in cycles. The result is
  // derived from the configured limits, not from the ones in use, so a repeated call does not
  // lower the limit step by step.
  const uint16_t autoBit = which == 0 ? 0x8 : 0x10;
  const bool linear = (a.startFlags & (which == 0 ? 0x100 : 0x200)) != 0;
  const double v = a.configuredLimits[0];
  const double acc = a.configuredLimits[which + 1];
  int32_t& inUse = a.limits[which + 1];
  float& jerk = a.rampJerk[which];
  a.markerFlags &= static_cast<uint16_t>(~autoBit);
  // An automatic time is the time v / acc of a constant acceleration, shortened by pi/2 - 1 for
  // the sine profile: 2000 / 20 = 100 cycles, or about 57.1.
  if (t < 0) {
    a.markerFlags |= autoBit;
    t = v / acc;
    if (!linear) t *= kPi / 2 - 1;
  }
  // Without a ramp time, or without a speed for the sine formula to divide by, the configured
  // acceleration applies at once and the jerk is 0.
  if (t == 0 || (!linear && v <= 0)) {
    jerk = 0.0f;
    inUse = static_cast<int32_t>(acc);
  } else if (!linear) {
    // The speed must be reached in v / acc + t cycles, and the peak of a sine is pi/2 times its
    // mean. With v = 2000, acc = 20 and t = 100 the mean is 10 and the peak about 15.7, stored as
    // 16. Shorter times would need more than acc and are capped there.
    const double a1 = std::min(v / (v / acc + t) / (2 / kPi), acc);
    inUse = Int(a1);
    jerk = static_cast<float>(a1 * (2 / kPi) * std::sin(kPi * a1 * (2 / kPi) / v) * kPi / 2);
  } else {
    jerk = static_cast<float>(acc / t);
    // A ramp this long never reaches the full acceleration, so the profile becomes a triangle.
    // With v = 2000, acc = 20 and t = 300 the total is 400 cycles, the peak 4000 / 400 = 10 and
    // the jerk 20 / 400 = 0.05; the area 10 * 400 / 2 is again 2000.
    if (t > v / acc) {
      const double a1 = 2 * v / (v / acc + t);
      inUse = Int(a1);
      jerk = static_cast<float>(2 * a1 / (v / acc + t));
    }
  }
  // Depends on the automatic flag and the lowered limit set above, so it comes last.
  a.rampCorrection[which] = RtRampCorrection(a, jerk, inUse, which == 1);
}

}  // namespace

// ---- names ----------------------------------------------------------------------------------

bool RtValidName(const char* name8) { return std::memchr(name8, 0, 8) != nullptr; }
// Looks at the first byte only, so it may also be asked about a name that has no zero byte.
bool RtEmptyName(const char* name8) { return name8[0] == 0; }

int RtSearchNameDirectory(const uint8_t* entries, uint32_t used, const char* name8) {
  if (!RtValidName(name8)) return -1;
  // Comparing the zero byte too makes the match exact: AX does not find an entry AX1.
  const size_t n = strnlen(name8, 8) + 1;  // with its zero byte
  for (uint32_t i = 0; i < used; ++i) {
    if (std::memcmp(entries + kNameEntryBytes * i, name8, n) == 0) return static_cast<int>(i);
  }
  return -1;
}

RtAxis* RtFindAxisByName(RtCoreDescriptor& core, const char* name8) {
  const int i = RtSearchNameDirectory(core.axisNames.data, core.config->axisNamesUsed, name8);
  if (i < 0) return nullptr;
  uint32_t index = 0;
  std::memcpy(&index, core.axisNames.data + kNameEntryBytes * i + 8, sizeof index);
  // Stored indices start at 1. A value of 0 or beyond the table gives null instead of an address
  // outside it.
  return index >= 1 && index <= core.counts.axes ? &core.axes[index - 1] : nullptr;
}

// The index must be 1 to the number of axes; it is used as given.
RtAxis* RtAxisByIndex(RtCoreDescriptor& core, uint16_t index) { return &core.axes[index - 1]; }

void RtAxisNameOf(const RtCoreDescriptor& core, const RtAxis& axis, char (&name)[8]) {
  // An axis that has no directory entry gets eight zero bytes, which RtEmptyName reports as empty.
  std::memset(name, 0, sizeof name);
  for (uint32_t i = 0; i < core.config->axisNamesUsed && i < core.axisNames.count; ++i) {
    const uint8_t* entry = core.axisNames.data + kNameEntryBytes * i;
    uint32_t index = 0;
    std::memcpy(&index, entry + 8, sizeof index);
    if (index == axis.header.index) {
      std::memcpy(name, entry, sizeof name);
      return;
    }
  }
}

uint64_t RtAxisBit(const RtAxis& axis) {
  const uint16_t i = axis.header.index;
  // Index 1 is bit 0 and index 64 is bit 63. Other indices give 0, so combining the result into a
  // mask changes nothing.
  return i >= 1 && i <= 64 ? uint64_t{1} << (i - 1) : 0;
}

// Times are in cycles, and a negative one selects the automatic ramp. These two do not refresh the
// pulse profile, so RtSetPulseProfile has to follow when it should match.
void RtConfigureAccelerationRamp(RtAxis& axis, double t) { ConfigureRamp(axis, t, 0); }
void RtConfigureDecelerationRamp(RtAxis& axis, double t) { ConfigureRamp(axis, t, 1); }

void RtSetPulseProfile(RtAxis& axis) {
  axis.pulseSpeedFactor = static_cast<float>(axis.limits[0]);
  axis.pulseAcceleration = static_cast<float>(axis.limits[1]);
  axis.pulseDeceleration = static_cast<float>(axis.limits[2]);
}

// The extra cycles a jerk-limited ramp takes to reach the speed limit beyond the time of
// a constant acceleration (-1.0 for an automatic ramp time, 0.0 without a usable jerk).
float RtRampCorrection(const RtAxis& axis, double jerk, double limit, bool deceleration) {
  if ((axis.markerFlags & (deceleration ? 0x10 : 0x8)) != 0) return -1.0f;
  // Written as negations so that a jerk that is not a number also ends here. A jerk at or above
  // the limit reaches the acceleration within one cycle and needs no correction.
  if (!(jerk > 0) || !(jerk < limit)) return 0.0f;
  const double v = axis.configuredLimits[0];
  const bool linear = (axis.startFlags & (deceleration ? 0x200 : 0x100)) != 0;
  if (linear) {
    const double rise = limit / jerk;  // cycles to reach the acceleration
    // Building the acceleration up and down again gains jerk * rise * rise of speed. If that
    // exceeds v, the limit is not reached and the whole ramp takes 2 * sqrt(v / jerk) cycles, of
    // which v / limit are subtracted. With v = 2000, limit 20 and jerk 0.4 the rise is 50, the
    // gain 1000, and the correction simply 50.
    if (jerk * rise * rise > v) return static_cast<float>(2 * std::sqrt(v / jerk) - v / limit);
    return static_cast<float>(rise);
  }
  // Sine profile: the phase x at which the ramp reaches the speed, by fixed-point steps.
  double x = kPi / 4;
  for (int i = 0; i < 30; ++i) {
    // The clamp keeps the arcsine defined when an intermediate x pushes its argument past 1.
    const double next =
        std::asin(std::clamp(jerk * x / limit, -1.0, 1.0)) + (limit - jerk) / limit * std::cos(x);
    // Stops once a step changes the result by no more than one cycle. A phase beyond a quarter
    // period, like no convergence within 30 steps, returns -1.0, the value also used for an
    // automatic time.
    if (std::fabs(next - x) * v / limit <= 1.0) {
      return next > kPi / 2 ? -1.0f : static_cast<float>(next * v / limit);
    }
    x = next;
  }
  return -1.0f;
}

// ---- -12 ------------------------------------------------------------------------------------

void RtCommandDefineAxis(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  RtConfigRecord& config = *core.config;
  // The answer's identifier word loses bits 0-5.
  command.header.identifier = static_cast<int16_t>(command.header.identifier & ~0x3F);
  // Has to come before ReadPhysical, which reads the fixed part without testing the length.
  if (command.length < kRtAxisRecordMinimum) {
    RtRefuseMalformed(command);
    return;
  }
  Fields fields(command);
  const PhysicalRecord record = ReadPhysical(fields);
  if (!fields.Finite()) {
    RtRefuseMalformed(command);
    return;
  }
  // These seven bits select the kind of a virtual group (see KindBits) and must all be clear for a
  // physical axis.
  if ((record.kind0 & 0x7F0000) != 0) {
    command.SetStatus(static_cast<int16_t>(RtAxisStatus::kBadKindBits));
    return;
  }
  const RtAxisStatus name = CheckNewName(core, record.name, 0, nullptr);
  if (name != RtAxisStatus::kOk) {
    command.SetStatus(static_cast<int16_t>(name));
    return;
  }
  PhysicalPlan plan;
  if (!PlanPhysical(core, record, plan)) {
    RtRefuseMalformed(command);
    return;
  }
  RtTimerAllocation timer;
  if (plan.needsPulseTimer) {
    timer.outputPoint = static_cast<uint16_t>(plan.axis.stepSwitch.point);
    timer.polarity = plan.axis.stepSwitch.logic == 0 ? 0 : 1;
    // The last step that can refuse the command. Placed here, a timer once claimed always ends up
    // with an axis.
    RtAllocateSoftTimer(core, &timer);
    if (timer.status != RtTimerStatus::kOk) {
      command.SetStatus(static_cast<int16_t>(RtAxisStatus::kNoSoftwareTimer));
      return;
    }
  }
  // Commit.
  RtAxis& axis = CommitName(core, record.name);
  // The plan has no header of its own, so the one belonging to the table slot is saved across the
  // copy; RtAxisBit below needs its index.
  const RtObjectHeader header = axis.header;
  axis = plan.axis;
  axis.header = header;
  axis.pulseTimer = timer.timer;
  const uint64_t bit = RtAxisBit(axis);
  config.allAxesMask |= bit;
  config.physicalAxesMask |= bit;
  if (axis.command.channel != 0 || record.command.channel != 0) {
    // The first axis with a command output becomes the lead, so the mask must be tested before
    // this axis is added to it.
    if (config.commandAxesMask == 0) axis.groupFlags |= kRtGroupLead;
    config.commandAxesMask |= bit;
    AddSystemLimits(config, axis);
  }
  // Output words and bits are changed only now, after the axis stands in the table, so a refused
  // record leaves them as they were.
  if (plan.clearWord != nullptr) std::memset(plan.clearWord, 0, 2);
  if (plan.bindDirection)
    RtClearBit(axis.directionSwitch.logic, axis.directionSwitch.bit, axis.directionSwitch.point);
  if (plan.bindBoost)
    RtClearBit(axis.boostSwitch.logic, axis.boostSwitch.bit, axis.boostSwitch.point);
}

// ---- -13 ------------------------------------------------------------------------------------

namespace {

struct VirtualRecord {
  uint32_t kind0, kind1;
  char names[3][8];  // abscissa, ordinate, rotary
  char physical[4][8];
  double arms[3];
  // Index 0 is the abscissa and 1 the ordinate; the rotary axis has no values of its own and takes
  // those of the third physical axis.
  double absOffset[2], velMax[2], accMax[2], decMax[2];
  double posTravel[2], negTravel[2];
  double shifts[4];
};

VirtualRecord ReadVirtual(Fields& f) {
  VirtualRecord r{};
  r.kind0 = f.Get<uint32_t>(0x0C);
  r.kind1 = f.Get<uint32_t>(0x10);
  f.Name(0x14, r.names[0]);
  f.Name(0x1C, r.names[1]);
  for (int i = 0; i < 4; ++i) f.Name(0x24 + 8 * i, r.physical[i]);
  r.arms[0] = f.Double(0x44);
  r.arms[1] = f.Double(0x4C);
  for (int axis = 0; axis < 2; ++axis) {
    const uint32_t base = axis == 0 ? 0x54 : 0x74;
    r.absOffset[axis] = f.Double(base);
    r.velMax[axis] = f.Double(base + 8);
    r.accMax[axis] = f.Double(base + 16);
    r.decMax[axis] = f.Double(base + 24);
  }
  // If this group is incomplete, the rotary name stays empty, so only two axes are created, and
  // the travels are 0.
  if (f.Has(0xC4)) {
    f.Name(0x94, r.names[2]);
    r.arms[2] = f.Double(0x9C);
    r.posTravel[0] = f.Double(0xA4);
    r.negTravel[0] = f.Double(0xAC);
    r.posTravel[1] = f.Double(0xB4);
    r.negTravel[1] = f.Double(0xBC);
  }
  if (f.Has(0xE4)) {
    for (int i = 0; i < 4; ++i) r.shifts[i] = f.Double(0xC4 + 8 * i);
  }
  return r;
}

// Kind bits from bits 16-22 of KIND_AXIS_0; 0 when not exactly one is set.
uint32_t KindBits(uint32_t kind0) {
  // Setting two of these bits, such as 0x30000, matches no case and is refused as well. Bits 17,
  // 18 and 22 share one kind word and are told apart later by the kinematic sign.
  switch (kind0 & 0x7F0000) {
    case 1u << 16:
      return 0x1;
    case 1u << 17:
    case 1u << 18:
    case 1u << 22:
      return 0x3;
    case 1u << 19:
      return 0x4;
    case 1u << 20:
      return 0x8;
    case 1u << 21:
      return 0x10;
    default:
      return 0;
  }
}

RtAxisPosition* FreePositionRecord(RtCoreDescriptor& core) {
  for (uint32_t i = 0; i < core.positions.count; ++i) {
    auto* record =
        reinterpret_cast<RtAxisPosition*>(core.positions.data + kRtPositionRecordBytes * i);
    // A record is free while it has no axis. Nothing is reserved here: the caller must enter its
    // axis before the next search, or the same record comes back.
    if (record->axis == nullptr) return record;
  }
  return nullptr;
}

void ConfigureVirtual(RtCoreDescriptor& core, const VirtualRecord& r, RtAxis& v, int which,
                      RtAxis* const physical[4], uint32_t kind) {
  const double R = core.config->resolution.countsPerUnit;
  const double ts = core.timing->periodMs / 1000.0;
  v.timing = core.timing;
  v.kindWord = kind;
  // The last term marks the role: 0x2 for the abscissa, 0x4 for the ordinate, 0x8 for the rotary
  // axis.
  v.compositeFlags = 0x1 | (Bit(r.kind1, 0) ? 0x10 : 0) | (0x2u << which);
  // Each virtual axis gets the same list; the third and fourth entries may be null.
  for (int i = 0; i < 4; ++i) v.physical[i] = physical[i];
  v.kinematicSign = 0.0f;
  if ((kind & 0x2) != 0) {
    v.kinematicSign = Bit(r.kind0, 17)   ? 1.0f
                      : Bit(r.kind0, 18) ? -1.0f
                      : Bit(r.kind0, 22) ? 2.0f
                                         : 0.0f;
  }
  for (int i = 0; i < 3; ++i) v.arms[i] = static_cast<float>(r.arms[i] * R);
  if ((kind & 0x10) != 0) {
    // Copied first because the sums overwrite arms[0] and arms[1]. Arms of 100, 30 and 20 become
    // 150 and 90.
    const float a1 = v.arms[0], a2 = v.arms[1], a3 = v.arms[2];
    v.arms[0] = a1 + a3 + a2;
    v.arms[1] = a1 + a3 - a2;
    v.kinematicSign = (a3 == 0 && a2 != 0) ? -1.0f : 1.0f;
  }
  if (which == 2) {
    // Not null here: the command resolves the third physical axis whenever a rotary axis is
    // created. Its offsets must already include the shift, as they are copied below.
    const RtAxis& p3 = *physical[2];
    for (int i = 0; i < 3; ++i) {
      v.limits[i] = p3.limits[i];
      v.configuredLimits[i] = p3.configuredLimits[i];
      v.virtualLimits[i] = p3.configuredLimits[i];
      v.offsets[i] = p3.offsets[i];
    }
    v.offset = p3.offset;
    v.upperLimit = p3.upperLimit;
    v.lowerLimit = p3.lowerLimit;
  } else {
    // Unlike a physical axis, the speed limit has the floor of 2 too.
    const int32_t limits[3] = {std::max(Int(r.velMax[which] * R * ts / 60.0), 2),
                               std::max(Int(r.accMax[which] * R * ts * ts), 2),
                               std::max(Int(r.decMax[which] * R * ts * ts), 2)};
    for (int i = 0; i < 3; ++i) {
      v.limits[i] = v.configuredLimits[i] = v.virtualLimits[i] = v.alternativeLimits[i] = limits[i];
    }
    v.offset = r.absOffset[which] * R;
    for (float& o : v.offsets) o = static_cast<float>(v.offset);
    const double upper = r.posTravel[which] * R + v.offset;
    const double lower = r.negTravel[which] * R + v.offset;
    v.upperLimit = static_cast<float>(std::max(upper, lower));
    v.lowerLimit = static_cast<float>(std::min(upper, lower));
  }
  v.handleSpeedFactor = 1.0f;
  RtUpdateTravelFlag(core, v);
  // With no free record left, the axis stays without a position and the command still completes.
  if (RtAxisPosition* record = FreePositionRecord(core)) {
    record->axis = &v;
    v.position = record;
  }
}

}  // namespace

void RtCommandDefineVirtualAxes(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  RtConfigRecord& config = *core.config;
  if (command.length < kRtVirtualRecordMinimum) {
    RtRefuseMalformed(command);
    return;
  }
  Fields fields(command);
  const VirtualRecord r = ReadVirtual(fields);
  if (!fields.Finite()) {
    RtRefuseMalformed(command);
    return;
  }
  auto refuse = [&](RtAxisStatus status) { command.SetStatus(static_cast<int16_t>(status)); };
  const uint32_t kind = KindBits(r.kind0);
  if (kind == 0) return refuse(RtAxisStatus::kBadKindBits);
  // Eight characters without a zero byte count as a given name, so CheckNewName refuses them
  // instead of the rotary axis being left out silently.
  const bool rotary = !RtEmptyName(r.names[2]) || !RtValidName(r.names[2]);
  const int created = rotary ? 3 : 2;
  for (int i = 0; i < created; ++i) {
    // Passes the names already accepted in this command as pending, so room and duplicates are
    // judged for the whole group before the first one is entered.
    const RtAxisStatus s = CheckNewName(core, r.names[i], static_cast<uint32_t>(i), r.names);
    if (s != RtAxisStatus::kOk) return refuse(s);
  }
  RtAxis* physical[4] = {};
  for (int i = 0; i < 4; ++i) {
    // The first two physical axes are mandatory, the third is needed when named or when a rotary
    // axis is created, and the fourth only when named.
    const bool wanted = i < 2 || !RtEmptyName(r.physical[i]) || (i == 2 && rotary);
    if (!wanted) continue;
    RtAxis* p = RtFindAxisByName(core, r.physical[i]);
    if (p == nullptr || (p->compositeFlags & kRtCompositeVirtual) != 0)
      return refuse(RtAxisStatus::kNoSuchAxis);
    // A physical axis can belong to one group only, and the loop below keeps it from filling two
    // slots of the same one. Nothing is written to the physical axes until all four slots have
    // passed.
    if (p->owner != nullptr) return refuse(RtAxisStatus::kNameTaken);
    for (int j = 0; j < i; ++j) {
      if (physical[j] == p) return refuse(RtAxisStatus::kNameTaken);
    }
    physical[i] = p;
  }
  // Commit.
  RtAxis* created_[3] = {};
  // All records are handed out before any linking, because the physical axes need the addresses of
  // their owners.
  for (int i = 0; i < created; ++i) {
    RtAxis& v = CommitName(core, r.names[i]);
    const RtObjectHeader header = v.header;
    // Resets whatever the slot held, while its header, and with it the index in the directory, is
    // kept.
    v = RtAxis{};
    v.header = header;
    created_[i] = &v;
  }
  const double R = config.resolution.countsPerUnit;
  for (int i = 0; i < 4; ++i) {
    if (physical[i] == nullptr) continue;
    physical[i]->owner = created_[0];
    physical[i]->compositeSlot = static_cast<uint8_t>(i + 1);
    // Based on offsets[0], which stays unchanged, so the shift is added to the plain axis offset.
    physical[i]->offsets[2] = static_cast<float>(r.shifts[i] * R + physical[i]->offsets[0]);
  }
  if (!rotary && physical[2] != nullptr) physical[2]->modeA |= kRtModeAThirdWithoutRotary;
  // Overrides the owner set in the loop: the second physical axis belongs to the last virtual axis
  // created, the others to the first.
  physical[1]->owner = created_[rotary ? 2 : 1];
  // Runs after the physical axes are linked and shifted, since the rotary axis copies its offsets
  // from the third of them.
  for (int i = 0; i < created; ++i) {
    ConfigureVirtual(core, r, *created_[i], i, physical, kind);
    const uint64_t bit = RtAxisBit(*created_[i]);
    config.allAxesMask |= bit;
    config.virtualAxesMask |= bit;
  }
}
