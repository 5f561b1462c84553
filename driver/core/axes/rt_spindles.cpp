/*
 * Keeps the core's spindle table: it defines spindles, starts speed changes, reads state and
 * speeds back, and stops spindles by machine group. A spindle either has an analog output of its
 * own or, when analogOutput is 0, is driven through its linked axis, and many branches turn on
 * that. Speeds are held in turns per cycle, converted from rpm on entry and back by Rpm on
 * reading. A speed command or a stop only stores targets, rates and flags in the record and posts
 * it to the spindle level. Names lead through the directory to a one-based index, so a spindle
 * must be defined before other commands can find it.
 */
#include "driver/core/axes/rt_spindles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"

namespace {

// Entry n starts at byte 12 * n: the name in bytes 0 to 7, the one-based spindle index as 32 bits
// in bytes 8 to 11.
constexpr uint32_t kNameEntryBytes = 12;

// Each null member falls back to its own default function, so a partial set of hooks can be
// installed.
RtAnalogHooks gAnalog;

// Narrows the value to 16 bits for the point service, while an installed hook gets all 32.
int16_t DefaultWrite(uint16_t point, int32_t value) {
  return static_cast<int16_t>(RtWriteAnalogOutput(point, static_cast<int16_t>(value)));
}
// The caller's value is written whatever the status; a non-zero status is what tells it not to use
// it.
int16_t DefaultRead(uint16_t point, int32_t* value) {
  int16_t v = 0;
  const int16_t status = static_cast<int16_t>(RtReadAnalogInput(point, &v));
  *value = v;
  return status;
}
uint16_t DefaultBoardKind(uint16_t point) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || point == 0) return 0;
  const RtAnalogTable table = RtAnalogTableOf(*core);
  if (table.points == nullptr || point > table.outputs) return 0;
  // Outputs follow the inputs in one array: with 8 inputs, output 1 is points[8].
  const RtAnalogPoint& p = table.points[table.inputs + point - 1];
  // Module numbers are one-based. A point without a valid module gives kind 0, as does an unknown
  // point.
  if (p.module == 0 || p.module > table.moduleCount) return 0;
  return table.modules[p.module - 1].boardKind;
}

int16_t WriteAnalog(uint16_t point, int32_t value) {
  return (gAnalog.write != nullptr ? gAnalog.write : DefaultWrite)(point, value);
}
int16_t ReadAnalog(uint16_t point, int32_t* value) {
  return (gAnalog.read != nullptr ? gAnalog.read : DefaultRead)(point, value);
}
uint16_t BoardKind(uint16_t point) {
  return (gAnalog.boardKind != nullptr ? gAnalog.boardKind : DefaultBoardKind)(point);
}

// An unusable point or a logic above 1 yields an unused switch instead of an error, so it does not
// make the definition fail. The point stored is the one the check returns, not the one passed in.
RtSwitch Bind(uint16_t point, uint8_t logic, uint16_t direction) {
  if (point == 0 || logic > 1) return RtSwitch{0, 0, kRtSwitchUnused};
  const RtPointCheck check = RtCheckDigitalPoint(direction, point);
  if (check.status != RtPointStatus::kOk || check.point == 0) {
    return RtSwitch{0, 0, kRtSwitchUnused};
  }
  return RtSwitch{check.point, 0, logic};
}

// The -17 record, read once; trailing groups only when the record holds all their bytes.
struct SpindleDefinition {
  // In rpm per volt; when not 0 it replaces voltTurn in ConfigureSpindle.
  double kc;
  char name[8];
  uint16_t analogInput, analogOutput;
  char axisName[8];
  // The volt values are in volts, kdac in output units per volt, the turn limits in rpm and the
  // acceleration limits in turns per second squared.
  double voltMax, voltTurn, voltOffset, kdac, turnMax, accMax, decMax, turnMin;
  uint16_t points[5];
  uint8_t logics[5];
  uint32_t kind;
  // In seconds; ConfigureSpindle turns it into cycles.
  double delay;
  uint16_t machineGroup;
};

// The fixed part is read without a length check, so the caller must first have compared the length
// with the record minimum. Groups the record does not hold stay 0, and their switches unused.
// Returns false when any floating-point value is infinite or not a number.
bool ReadDefinition(const RtCommand& c, SpindleDefinition& d) {
  d = SpindleDefinition{};
  d.kc = c.Read<float>(0x0C);
  std::memcpy(d.name, c.record + 0x10, 8);
  d.analogInput = c.Read<uint16_t>(0x18);
  d.analogOutput = c.Read<uint16_t>(0x1A);
  std::memcpy(d.axisName, c.record + 0x1C, 8);
  // The order here is the order in the record, eight doubles from 0x24 up to 0x63; reordering the
  // list changes the format read.
  double* values[] = {&d.voltMax, &d.voltTurn, &d.voltOffset, &d.kdac,
                      &d.turnMax, &d.accMax,   &d.decMax,     &d.turnMin};
  for (int i = 0; i < 8; ++i) *values[i] = c.Read<double>(0x24 + 8 * i);
  // A switch takes 3 bytes, a 16-bit point and its logic. Three end at 0x6D, five at 0x73, hence
  // the length asked for.
  const int switches = c.length >= 0x73 ? 5 : 3;
  for (int i = 0; i < 5; ++i) d.logics[i] = kRtSwitchUnused;
  for (int i = 0; i < switches; ++i) {
    d.points[i] = c.Read<uint16_t>(0x64 + 3 * i);
    d.logics[i] = c.Read<uint8_t>(0x66 + 3 * i);
  }
  if (c.length >= 0x7F) {
    d.kind = c.Read<uint32_t>(0x73);
    d.delay = c.Read<double>(0x77);
  }
  if (c.length >= 0x81) d.machineGroup = c.Read<uint16_t>(0x7F);
  bool finite = std::isfinite(d.kc) && std::isfinite(d.delay);
  // A NaN would pass the comparisons of the configuration, such as the test for a zero range, so
  // it has to be caught here.
  for (double* v : values) finite = finite && std::isfinite(*v);
  return finite;
}

// The definition values into the working fields; returns 0 or the refusal.
int16_t ConfigureSpindle(const RtCoreDescriptor& core, RtSpindle& s, const RtAxis* axis,
                         SpindleDefinition d) {
  // Cycle time in seconds. Speeds become turns per cycle with rpm * ts / 60: 3000 rpm at 1 ms
  // gives 0.05.
  const double ts = core.timing->periodMs / 1000.0;
  // Group masks have 64 bits, so a higher number counts as no group. A spindle without a group
  // takes that of its axis; two different non-zero groups are refused.
  uint16_t g = d.machineGroup > 64 ? 0 : d.machineGroup;
  if (axis != nullptr) {
    const uint16_t a = axis->machineGroup;
    if (g == 0)
      g = a;
    else if (a != 0 && a != g)
      return static_cast<int16_t>(RtSpindleStatus::kBadName);
  }
  s.machineGroup = g;
  // Voltage at full speed from the rpm per volt: 3000 rpm maximum, 0 minimum, kc 300 and no offset
  // give 10 V.
  if (d.kc != 0) d.voltTurn = (d.turnMax - d.turnMin) / d.kc + d.voltOffset;
  s.statusWord = nullptr;
  double stopSpeed = 0;
  s.analogOutput = d.analogOutput;
  // Without an analog output the spindle needs an axis. The minimum speed then becomes the stop
  // speed, and the dead speed and the voltage offset are 0.
  if (d.analogOutput == 0) {
    stopSpeed = d.turnMin;
    d.voltOffset = 0;
    d.turnMin = 0;
    if (axis == nullptr) return static_cast<int16_t>(RtSpindleStatus::kBadName);
    if (d.kdac == 0) d.kdac = axis->outputPerVolt;
  } else {
    // Writing 0 also proves that the output point works, its status being the refusal. This
    // happens before the range check below, so a definition refused there has already set the
    // output to 0.
    const int16_t written = WriteAnalog(d.analogOutput, 0);
    if (written != 0) return written;
    // Full scale is spread over 10 V: a full scale of 32000 gives 3200 units per volt.
    if (d.kdac == 0) d.kdac = RtAnalogFullScale(BoardKind(d.analogOutput)) / 10.0;
    s.analogInput = d.analogInput;
    if (d.analogInput != 0) {
      int32_t value = 0;
      // The value read is dropped; only the status matters, as proof that the input can be read.
      const int16_t read = ReadAnalog(d.analogInput, &value);
      if (read != 0) return read;
    }
  }
  s.modeFlags = d.kind & 0x1;
  // Whole cycles, with a negative delay taken as 0: 0.5 s at 2 ms gives 250.
  s.endDelay = std::max(RtRoundToInteger<int32_t>(d.delay / ts), 0);
  s.stopSpeed = static_cast<float>(stopSpeed * ts / 60.0);
  // RtCommandSpindle turns a speed at or below this into a stop.
  s.deadSpeed = static_cast<float>(d.turnMin * ts / 60.0);
  s.maximumSpeed = static_cast<float>(d.turnMax * ts / 60.0);
  // Per second squared to per cycle squared, so the cycle time enters twice: 10 at 1 ms becomes
  // 0.00001.
  s.maximumAcceleration = static_cast<float>(d.accMax * ts * ts);
  s.maximumDeceleration = static_cast<float>(d.decMax * ts * ts);
  s.unitsPerVolt = static_cast<float>(d.kdac);
  s.outputLimit = RtRoundToInteger<int32_t>(d.kdac * d.voltMax);
  s.outputOffset = RtRoundToInteger<int32_t>(d.voltOffset * d.kdac);
  // A speed range of 0 would divide by zero here and in the ramp: refused.
  const double range = static_cast<double>(s.maximumSpeed) - s.deadSpeed;
  if (range == 0) return static_cast<int16_t>(RtSpindleStatus::kBadName);
  // Output units per turn per cycle above the dead speed. With 10 V at full speed, no offset, 3200
  // units per volt and a range of 0.05, the scale is 32000 / 0.05 = 640000.
  s.outputScale = static_cast<float>((d.voltTurn - d.voltOffset) * d.kdac / range);
  s.override = 1.0f;
  s.speedScale = 1.0f;
  s.commandSpeedLimit = s.maximumSpeed;
  // Must match the order of the points in the record and of the assignments below: enable and
  // brake are outputs, the other three inputs.
  const uint16_t directions[5] = {kRtPointOutput, kRtPointInput, kRtPointInput, kRtPointOutput,
                                  kRtPointInput};
  RtSwitch bound[5];
  for (int i = 0; i < 5; ++i) bound[i] = Bind(d.points[i], d.logics[i], directions[i]);
  s.enable = bound[0];
  s.driveReady = bound[1];
  s.stopped = bound[2];
  s.brake = bound[3];
  s.atSpeed = bound[4];
  return 0;
}

// Inverse of the conversion in RtCommandSpindle, which divides by speedScale; it is multiplied
// back here. 0.05 turns per cycle at 1 ms and scale 1 read as 3000 rpm.
double Rpm(const RtCoreDescriptor& core, const RtSpindle& s, double perCycle) {
  const double ts = core.timing->periodMs / 1000.0;
  return perCycle * s.speedScale * 60.0 / ts;
}

// Exact zero divisors, such as an unset scale or gain, give 0 instead of an infinity that would
// reach the records.
double Quotient(double a, double b) { return b == 0 ? 0.0 : a / b; }

// -1 tells the owner of the word that its speed change is over, including one replaced by a newer
// command.
void SignalWord(int16_t* word) {
  if (word != nullptr) *word = -1;
}

}  // namespace

// Returns the previous set so that the caller can put it back.
RtAnalogHooks RtInstallAnalogHooks(const RtAnalogHooks& hooks) {
  const RtAnalogHooks replaced = gAnalog;
  gAnalog = hooks;
  return replaced;
}

int16_t RtSpindleWriteAnalog(uint16_t point, int32_t value) { return WriteAnalog(point, value); }

// The header lies at the start of the spindle data; the records follow after
// kRtSpindleHeaderBytes.
RtSpindleTableHeader& RtSpindleTable(RtCoreDescriptor& core) {
  return *reinterpret_cast<RtSpindleTableHeader*>(core.spindles.data);
}

// Index 0 gives null, which lets the 0 of a failed name search pass straight through. The bound is
// the table's size, not the number in use, because the definition command needs the next free
// slot.
RtSpindle* RtSpindleByIndex(RtCoreDescriptor& core, uint32_t index) {
  if (index < 1 || index > core.spindles.count) return nullptr;
  return reinterpret_cast<RtSpindle*>(core.spindles.data + kRtSpindleHeaderBytes +
                                      kRtSpindleBytes * (index - 1));
}

uint32_t RtFindNamedObject(RtCoreDescriptor& core, const char* name8) {
  const int i = RtSearchNameDirectory(core.spindleNames.data, RtSpindleTable(core).used, name8);
  if (i < 0) return 0;
  uint32_t value = 0;
  std::memcpy(&value, core.spindleNames.data + kNameEntryBytes * i + 8, sizeof value);
  return value;
}

// Scans for the entry carrying the spindle's index. An 8-character name is copied without a
// terminator, and on false the name is left untouched.
bool RtSpindleNameOf(RtCoreDescriptor& core, const RtSpindle& spindle, char (&name)[8]) {
  const uint32_t used = RtSpindleTable(core).used;
  for (uint32_t i = 0; i < used && i < core.spindleNames.count; ++i) {
    const uint8_t* entry = core.spindleNames.data + kNameEntryBytes * i;
    uint32_t value = 0;
    std::memcpy(&value, entry + 8, sizeof value);
    if (value != spindle.index) continue;
    std::memcpy(name, entry, sizeof name);
    return true;
  }
  return false;
}

// Null for a spindle without an axis (index 0) or with an index above the axes handed out.
RtAxis* RtSpindleAxis(RtCoreDescriptor& core, const RtSpindle& spindle) {
  const uint16_t index = spindle.axisIndex;
  return index >= 1 && index <= core.config->axesHandedOut ? &core.axes[index - 1] : nullptr;
}

RtSpindle* RtFindSpindleByName(RtCoreDescriptor& core, const char* name8) {
  return RtSpindleByIndex(core, RtFindNamedObject(core, name8));
}

// ---- -17 ------------------------------------------------------------------------------------

void RtCommandDefineSpindle(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  SpindleDefinition d;
  if (command.length < kRtSpindleRecordMinimum || !ReadDefinition(command, d)) {
    RtRefuseMalformed(command);
    return;
  }
  RtSpindleTableHeader& table = RtSpindleTable(core);
  auto refuse = [&](RtSpindleStatus s) { command.SetStatus(static_cast<int16_t>(s)); };
  // The order of these checks decides which status is reported when several apply. None of them
  // has changed the table yet.
  if (table.used >= core.spindleNames.count) return refuse(RtSpindleStatus::kDirectoryFull);
  if (!RtValidName(d.name) || RtEmptyName(d.name)) return refuse(RtSpindleStatus::kBadName);
  if (RtFindNamedObject(core, d.name) != 0) return refuse(RtSpindleStatus::kNameTaken);
  if (table.used >= core.spindles.count) return refuse(RtSpindleStatus::kTableFull);
  RtAxis* axis = nullptr;
  // Only a valid empty name means no axis; anything else has to name an existing one.
  if (!RtEmptyName(d.axisName) || !RtValidName(d.axisName)) {
    axis = RtFindAxisByName(core, d.axisName);
    if (axis == nullptr) return refuse(RtSpindleStatus::kBadName);
  }
  RtSpindle* slot = RtSpindleByIndex(core, table.used + 1u);
  // A working copy, since ConfigureSpindle may refuse after filling some fields. The slot stays as
  // it was until the commit below.
  RtSpindle s = *slot;
  s.kind = 10;
  s.index = static_cast<uint16_t>(table.used + 1u);
  s.axisIndex = axis != nullptr ? axis->header.index : 0;
  const int16_t status = ConfigureSpindle(core, s, axis, d);
  if (status != 0) {
    command.SetStatus(status);
    return;
  }
  // An axis-driven spindle uses none of the five switches, so points given in the record are
  // dropped.
  if (s.analogOutput == 0) {
    const RtSwitch unused{0, 0, kRtSwitchUnused};
    s.enable = s.driveReady = s.stopped = s.brake = s.atSpeed = unused;
  }
  // Commit: the name entry, the record, the defined bit and the axis link.
  uint8_t* entry = core.spindleNames.data + kNameEntryBytes * table.used;
  // Clearing first and copying only up to the terminator pads short names with zeros and keeps
  // stray bytes after it out of the directory.
  std::memset(entry, 0, kNameEntryBytes);
  std::memcpy(entry, d.name, strnlen(d.name, 8));
  const uint32_t index = s.index;
  std::memcpy(entry + 8, &index, sizeof index);
  std::memcpy(static_cast<void*>(slot), &s, sizeof s);
  // Raised only after entry and record are written, because name searches are bounded by it and
  // must not meet a half-filled entry.
  ++table.used;
  table.capacity = static_cast<uint8_t>(core.spindles.count);
  // Index 1 is bit 0; RtStopSpindles walks the same range of 64.
  if (index <= 64) table.definedMask |= uint64_t{1} << (index - 1);
  if (axis != nullptr) axis->spindle = slot;
}

// ---- code 24 --------------------------------------------------------------------------------

RtMultiCallStart RtCommandSpindle(RtCommand& command, RtMultiCallWords words) {
  // Refusals come first and leave the spindle unchanged. The command then ends as running, or as a
  // restart while the spindle is held.
  RtCoreDescriptor& core = *command.core;
  char name[8];
  std::memcpy(name, command.record + 12, 8);
  const double rpm = command.Read<double>(20);
  const double factors[2] = {command.Read<double>(28), command.Read<double>(36)};
  if (!std::isfinite(rpm) || !std::isfinite(factors[0]) || !std::isfinite(factors[1])) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  auto finish = [&](RtSpindleStatus s) {
    command.SetStatus(static_cast<int16_t>(s));
    return RtMultiCallStart::kFinished;
  };
  RtSpindle* found = RtFindSpindleByName(core, name);
  if (found == nullptr) return finish(RtSpindleStatus::kBadName);
  RtSpindle& s = *found;
  // The 44-byte record carries no override: the current one is kept.
  const RtAxis* drivingAxis = RtSpindleAxis(core, s);
  if (const RtAxis* axis = drivingAxis) {
    // An axis without servo refuses the command, unless the configuration flag tested next lifts
    // the demand.
    if ((axis->stateFlags & kRtStateServoOn) == 0 &&
        (core.config->flags1 & kRtOverrunCounting) == 0) {
      return finish(RtSpindleStatus::kNoServo);
    }
    // Only a spindle driven by the axis itself collides with a motion of that axis; one with an
    // analog output may start during it.
    if (s.analogOutput == 0 && (axis->stateFlags & kRtStateMotion) != 0) {
      return finish(RtSpindleStatus::kBusy);
    }
    if ((axis->stateFlags & kRtStateEnablePending) != 0 &&
        (axis->markerFlags & kRtMarkerServoOffReached) == 0) {
      return finish(RtSpindleStatus::kEnablePending);
    }
  }
  // 1500 rpm at a 2 ms period gives 0.05 turns per cycle. The command limit applies before the
  // speed scale and maximumSpeed after it: 0.05 at a scale of 0.5 becomes 0.1, which is then cut
  // to the maximum.
  double speed = rpm * core.timing->periodMs / 1000.0 / 60.0;
  speed = std::clamp(speed, -static_cast<double>(s.commandSpeedLimit),
                     static_cast<double>(s.commandSpeedLimit));
  speed = Quotient(speed, s.speedScale);
  s.stateFlags &= static_cast<uint16_t>(~kRtSpindleReverseRequested);
  if (speed < 0) {
    s.stateFlags |= kRtSpindleReverseRequested;
    // At standstill the running direction can switch at once; while the spindle turns, only the
    // request is noted.
    if (s.currentSpeed == 0) s.stateFlags |= kRtSpindleRunningReversed;
    speed = -speed;
  }
  // A speed within the dead range becomes a stop, which has no direction, so the reverse request
  // is dropped again.
  if (speed <= s.deadSpeed) {
    speed = 0;
    s.stateFlags &= static_cast<uint16_t>(~kRtSpindleReverseRequested);
  }
  speed = std::min(speed, static_cast<double>(s.maximumSpeed));
  const float limits[2] = {s.maximumAcceleration, s.maximumDeceleration};
  float rates[2];
  // A rate that is not positive (a stop, whose speed is 0, or a negative factor) would
  // never reach the target or run away from it: the maximum is taken instead.
  for (int i = 0; i < 2; ++i) {
    // Scaling with the speed squared fixes the ramp length in turns: at a constant rate f * v * v
    // the speed v is reached after 1 / (2f) turns, so a factor of 0.1 means 5 turns at any speed,
    // unless the limit cuts the rate.
    const double rate = factors[i] * speed * speed;
    rates[i] = !(rate > 0) || rate > limits[i] ? limits[i] : static_cast<float>(rate);
  }
  // A ramp still running is replaced. Its owner has to be signalled before statusWord is
  // overwritten with the new one below.
  if ((s.stateFlags & kRtSpindleRamping) != 0) {
    RtRaiseMotionEvent(*core.config, kRtSpindleEndedEvent);
    SignalWord(s.statusWord);
  }
  // The target is kept without the override, so that code 25 can report it unaffected;
  // commandedSpeed includes it.
  s.targetSpeed = static_cast<float>(speed);
  s.commandedSpeed = s.targetSpeed * s.override;
  s.acceleration = rates[0];
  s.deceleration = rates[1];
  s.statusWord = words.second;
  s.endCode = 0;
  RtSpindleTableHeader& table = RtSpindleTable(core);
  // Makes the spindle a candidate for RtStopSpindles, which skips spindles without this bit.
  if (s.index >= 1 && s.index <= 64) table.stopMask |= uint64_t{1} << (s.index - 1);
  s.counter = 2000;
  s.stateFlags |= kRtSpindleCommandPending;
  s.stateFlags &= static_cast<uint16_t>(~kRtSpindleFinishedByAxis);
  command.slot->spindle = found;
  // Target, rates and status word are already stored at this point, but a held spindle is not
  // posted to the spindle level.
  if ((s.stateFlags & kRtSpindleHeldByRequest) != 0) {
    command.SetStatus(static_cast<int16_t>(RtSpindleStatus::kHeld));
    return RtMultiCallStart::kRestart;
  }
  s.stateFlags &= static_cast<uint16_t>(~kRtSpindleStartedByRequest);
  // A ramping spindle is taken to be at the spindle level already and picks up the new values
  // there; posting it again would insert it twice.
  if ((s.stateFlags & kRtSpindleRamping) == 0) RtPostTaskInsert(RtLevel::kSpindle, found);
  if (const RtAxis* axis = drivingAxis; axis != nullptr &&
                                        (axis->stateFlags & kRtStateEnablePending) != 0 &&
                                        (axis->markerFlags & kRtMarkerPowerDownAtRest) == 0) {
    // The axis is still enabling and does not power down at rest: the command counts as finished
    // at once, so its owner is signalled here.
    s.stateFlags |= kRtSpindleFinishedByAxis;
    s.stateFlags &= static_cast<uint16_t>(~kRtSpindleCommandPending);
    SignalWord(s.statusWord);
    RtRaiseMotionEvent(*core.config, kRtSpindleEndedEvent);
  }
  return RtMultiCallStart::kRunning;
}

// ---- code 25 --------------------------------------------------------------------------------

void RtCommandReadSpindle(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  const uint16_t count = command.Read<uint16_t>(kRtNameCountOffset);
  const uint8_t sub = command.Read<uint8_t>(kRtNameSubCodeOffset);
  if (count > kRtMaxNameEntries) {
    command.SetStatus(RtCommandStatus::kTooManyEntries);
    return;
  }
  if (sub > 5) {
    command.SetStatus(RtCommandStatus::kBadCode);
    return;
  }
  for (uint16_t i = 0; i < count; ++i) {
    // Each entry is a name of 8 bytes followed by a double, into which the answer is written in
    // place.
    const uint32_t offset = kRtNameEntriesOffset + kRtNamedValueBytes * i;
    char name[8];
    std::memcpy(name, command.record + offset, 8);
    const RtSpindle* found = RtFindSpindleByName(core, name);
    if (found == nullptr) {
      // An unknown name sets the status but does not end the loop; the other entries are still
      // answered.
      command.SetStatus(static_cast<int16_t>(RtSpindleStatus::kBadName));
      continue;
    }
    const RtSpindle& s = *found;
    const RtAxis* axis = RtSpindleAxis(core, s);
    const bool axisDriven = s.analogOutput == 0;
    const bool axisUsable = axis != nullptr && (axis->startFlags & kRtStartVelocityMode) != 0;
    // These two values come from the axis, which must exist and be in velocity mode. The entry is
    // left as it came, without an error status, and the dereferences of axis below rely on this
    // test.
    if (axisDriven && !axisUsable && (sub == 1 || sub == 3)) continue;
    double value = 0;
    switch (sub) {
      case 0:
        // Adds 1 for started and 2 for not ramping, so 3 means started with the ramp done.
        value = ((s.stateFlags & kRtSpindleStarted) != 0 ? 1 : 0) +
                ((s.stateFlags & kRtSpindleRamping) == 0 ? 2 : 0);
        break;
      case 1:
        if (axisDriven) {
          // Speed from the axis's mean step. With the mode flag it is the share of the axis limit:
          // a step of 50 at a limit of 100 and a maximum of 0.05 gives 0.025 turns per cycle.
          // Otherwise speed gain and output scale are divided out.
          const double step = axis->position != nullptr ? axis->position->meanStep : 0.0;
          const double perCycle =
              (axis->modeA & kRtModeASpeedLimitSteps) != 0
                  ? step * Quotient(s.maximumSpeed, axis->limits[0])
                  : step * Quotient(Quotient(1.0, axis->speedGain), s.outputScale);
          // The absolute value is taken, so the direction of the axis does not show in the answer.
          value = Rpm(core, s, std::fabs(perCycle));
        } else {
          value = Rpm(core, s, s.currentSpeed);
        }
        break;
      case 2:
        value = Rpm(core, s, s.currentSpeed);
        break;
      case 3:
        value = axisDriven ? Quotient(axis->integerOutput, axis->outputPerVolt)
                           : Quotient(s.lastOutput, s.outputScale);
        break;
      case 4:
        value = Rpm(core, s, s.targetSpeed);
        break;
      default:
        value = s.override * 100.0;
        break;
    }
    command.Write<double>(offset + 8, value);
  }
}

// ---- stop -----------------------------------------------------------------------------------

void RtStopSpindles(RtCoreDescriptor& core, RtSpindleStop& request) {
  // Mode 0 sets only the commanded speed to 0 and keeps target and stop bit, unless a stop command
  // or general emergency clears the target too. Mode 1 also clears the target. Every non-zero mode
  // takes away the stop bit, so a later stop skips the spindle until its next speed command.
  RtConfigRecord& config = *core.config;
  request.status = 0;
  if (request.statusWord != nullptr) *request.statusWord = 0;
  // A stop already under way refuses another one with status -1, except when the stop command flag
  // is set.
  if ((config.flags1 & kRtConfigSpindleStop) != 0 && (config.flags1 & kRtConfigStopCommand) == 0) {
    request.status = -1;
    return;
  }
  config.spindleTransition = 0;
  config.stoppedSpindles = 0;
  config.spindleStopWord = request.statusWord;
  const uint64_t groups = request.mode == 2 ? config.stopGroupMask : config.partialEmergencyMask;
  const bool stopCommand = (config.flags1 & kRtConfigStopCommand) != 0;
  // A general emergency leaves no partial-emergency groups; selecting by them would keep
  // every analog spindle turning through it.
  const bool generalEmergency =
      request.mode != 2 && groups == 0 && (config.flags2 & kRtConfig2GeneralEmergency) != 0;
  RtSpindleTableHeader& table = RtSpindleTable(core);
  for (uint32_t i = 1; i <= table.used && i <= 64; ++i) {
    const uint64_t bit = uint64_t{1} << (i - 1);
    if ((table.definedMask & bit) == 0) continue;
    RtSpindle& s = *RtSpindleByIndex(core, i);
    // Applies to every defined spindle in a non-zero mode, before the selection, so also to those
    // this request does not stop.
    if (request.mode != 0) s.stateFlags &= static_cast<uint16_t>(~kRtSpindleStopClears);
    if ((table.stopMask & bit) == 0) continue;
    // With groups given, only spindles in one of them are taken: group 3 tests bit 2, and a
    // spindle without a group is passed over. Without groups, a stop command or general emergency
    // takes all, any other request only those linked to an axis.
    const bool selected = groups != 0 ? s.machineGroup != 0 && s.machineGroup <= 64 &&
                                            (groups & (uint64_t{1} << (s.machineGroup - 1))) != 0
                                      : stopCommand || generalEmergency || s.axisIndex != 0;
    if (!selected) continue;
    if (request.mode != 0) table.stopMask &= ~bit;
    ++config.stoppedSpindles;
    s.commandedSpeed = 0;
    if (request.mode == 1 || stopCommand || generalEmergency) s.targetSpeed = 0;
    // Replaces the rate of the last speed command, which may have been gentler.
    s.deceleration = s.maximumDeceleration;
    // Copied after the bit was cleared above, so in a non-zero mode it no longer contains this
    // spindle.
    config.stoppingSpindleMask = table.stopMask;
    config.flags1 |= kRtConfigSpindleStop | 0x200;
    // Leaves 0x200 set after a mode 0 stop only.
    if (request.mode != 0) config.flags1 &= static_cast<uint16_t>(~0x200);
    s.stateFlags |= kRtSpindleStopRequested;
    // A ramping spindle keeps its status word and slows down from where it is. An idle one has to
    // be posted, and its old word is dropped so that this stop does not signal it.
    if ((s.stateFlags & kRtSpindleRamping) == 0) {
      s.statusWord = nullptr;
      RtPostTaskInsert(RtLevel::kSpindle, &s);
    }
  }
  // The flag may also stem from an earlier stop, so the wait can start even when this request
  // selected no spindle.
  if ((config.flags1 & kRtConfigSpindleStop) != 0 && request.waitSeconds > 0) {
    RtStartTimedWait(request.waitSeconds, request.statusWord, &config.spindleStopWait);
  }
}
