/*
 * Turns a gear request into changes on gear records and on the two axes' flags; the motion itself
 * is left to the task that runs the records. The multi-call handler decodes names and percentages
 * into a request and passes it to the gear command, which takes one of three paths: release a
 * master's gears, change an existing pair, or build a new coupling and queue it at the gear level.
 * Acceptance only stores the caller's status word, so the handler answers "running" and the end
 * arrives later. Radius coupling is separate: it uses no gear record and writes ratio, offset and
 * limits straight into the axes.
 */
#include "driver/core/axes/rt_gears.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_numeric.h"

namespace {

// A master whose set-point copy is its command. A virtual axis has no output of its own, but
// its set-point is its joints' command (the gear publishes it every pass), so it is followed
// like an axis with one; only a master without either falls back to its actual position.
bool HasACommand(const RtCoreDescriptor& core, const RtAxis& axis) {
  return (core.config->commandAxesMask & RtAxisBit(axis)) != 0 ||
         (axis.compositeFlags & kRtCompositeVirtual) != 0;
}

// True when following gears from slave (slave -> its gears' slaves ...) reaches master.
bool LeadsTo(RtCoreDescriptor& core, const RtAxis* from, const RtAxis* master, int depth) {
  // At depth 0 this also catches an axis geared to itself.
  if (from == master) return true;
  if (depth > 64) return true;  // more links than axes: a loop already
  for (RtGearRecord* g = core.gears.firstActive; g != nullptr; g = g->next) {
    if (g->masterAxis == from && LeadsTo(core, g->slaveAxis, master, depth + 1)) return true;
  }
  return false;
}

// Needs targetRatio, and for a gradual change the current ratio, to be set beforehand. ratioRate
// gets two meanings: without the gradual option, or at rate 0, it holds the rate itself and the
// ratio jumps to its target; otherwise it holds the signed step to add to the ratio.
void ApplyRate(const RtCoreDescriptor& core, RtGearRecord& g, const RtGearRequest& r, double rate) {
  if (rate == 0 || (r.options & kRtGearGradual) == 0) {
    g.ratioRate = static_cast<float>(rate);
    g.ratio = g.targetRatio;
    return;
  }
  // Set before the equality test, so a gradual request for the ratio already reached is still
  // marked pending, with a step of zero.
  g.requestFlags |= kRtGearRequestRatioPending;
  if (g.targetRatio == g.ratio) {
    g.ratioRate = 0;
    return;
  }
  // The factor 2 matches a ratio that moves on every second pass. With rate 0.1 per second and a 1
  // ms period the step is 0.0002; 500 steps a second give 0.1 again.
  const double step = 2.0 * rate * core.timing->periodMs / 1000.0;
  g.ratioRate = static_cast<float>(g.targetRatio < g.ratio ? -step : step);
}

// Both mode bits are cleared first, so a changed gear follows the new options alone and keeps
// nothing of the previous command's.
void SetModeBits(RtGearRecord& g, uint32_t options) {
  g.state |= kRtGearStateSynchronise;
  g.state &= static_cast<uint16_t>(~(kRtGearStateGradual | kRtGearStateSetPoint));
  if ((options & kRtGearSetPoint) != 0) g.state |= kRtGearStateSetPoint;
  if ((options & kRtGearGradual) != 0) g.state |= kRtGearStateGradual;
}

// What level 7 keeps of the record's last coupling.
void ClearPass(RtGearRecord& g) {
  g.masterOrigin = g.slaveOrigin = g.lastTarget = g.masterPositionCopy = 0;
  g.slaveCommandCopy = 0;
  g.velocity = g.previousVelocity = 0;
  g.countdown = 0;
  g.accumulatorCount = 0;
  g.triggerKind = g.triggerMask = g.triggerLevel = 0;
  g.triggerSource = nullptr;
  g.triggerThreshold = 0;
  g.triggerWord = nullptr;
}

// Completes nothing yet: it records where the answer goes and, for a positive wait, starts the
// timed wait on the same word.
void Complete(RtGearRecord& g, const RtGearRequest& r) {
  g.statusWord = r.statusWord;
  if (r.waitSeconds > 0) RtStartTimedWait(r.waitSeconds, r.statusWord, &g.timedWait);
}

}  // namespace

void RtGearCommand(RtCoreDescriptor& core, RtGearRequest& r) {
  r.status = RtGearStatus::kOk;
  if (r.statusWord != nullptr) *r.statusWord = 0;
  if (r.master == nullptr) {
    r.status = RtGearStatus::kNotAnAxis;
    return;
  }
  // A null slave counts as a release of all the master's gears, so callers must reject an unknown
  // slave name before coming here.
  if ((r.options & kRtGearReleaseAll) != 0 || r.slave == nullptr) {
    RtGearRecord* last = nullptr;
    for (RtGearRecord* g = core.gears.firstActive; g != nullptr; g = g->next) {
      if (g->masterAxis != r.master) continue;
      g->state |= kRtGearStateRelease;
      // Every released gear is marked, then the mark is taken off the last one found, which alone
      // carries the caller's status word. With three gears, two stay marked and the third answers.
      g->requestFlags |= kRtGearRequestReleaseMark;
      g->requestFlags &= static_cast<uint16_t>(~kRtGearRequestCompletion);
      last = g;
    }
    if (last == nullptr) {
      r.status = RtGearStatus::kNoRelease;
      return;
    }
    last->requestFlags &= static_cast<uint16_t>(~kRtGearRequestReleaseMark);
    Complete(*last, r);
    return;
  }
  // A negative rate becomes 0, which makes the ratio change at once.
  const double rate = r.rate > 0 ? r.rate : 0.0;
  if (RtGearRecord* g = RtFindGear(core, r.slave, r.master)) {
    if ((g->state & (kRtGearStatePositionCoupled | kRtGearStateTriggered)) != 0) {
      r.status = RtGearStatus::kRefused;
      return;
    }
    // Assigned rather than merged, which drops requests left by an earlier command. It must come
    // before ApplyRate, which may add the pending bit.
    g->requestFlags = kRtGearRequestCompletion;
    g->targetRatio = static_cast<float>(r.ratio);
    ApplyRate(core, *g, r, rate);
    SetModeBits(*g, r.options);
    // Changing an existing gear to ratio 0 is a release of that single pair.
    if (g->targetRatio == 0) {
      g->state |= kRtGearStateRelease;
      g->requestFlags &= static_cast<uint16_t>(~kRtGearRequestCompletion);
    }
    Complete(*g, r);
    return;
  }
  const bool gantry = (r.options & kRtGearGantry) != 0;
  // A new gear with ratio 0 would never move its slave; a gantry pair is exempt because its slave
  // takes the master's step.
  if ((r.ratio == 0 && !gantry) || LeadsTo(core, r.slave, r.master, 0)) {
    r.status = RtGearStatus::kRefused;
    return;
  }
  // Taken after the checks above, so a refusal has no record to give back.
  RtGearRecord* g = RtTakeGear(core);
  if (g == nullptr) {
    r.status = RtGearStatus::kNoGearRecord;
    return;
  }
  RtAxis& master = *r.master;
  RtAxis& slave = *r.slave;
  g->masterAxis = &master;
  g->state = HasACommand(core, master) ? 0 : kRtGearStateMasterWithoutOutput;
  master.stateFlags |= kRtStateGearMaster;
  g->slaveAxis = &slave;
  g->requestFlags = kRtGearRequestCompletion;
  g->flagWord = 0;
  ClearPass(*g);
  // A new coupling starts from 0, so a gradual one ramps up from standstill ratio to the target.
  g->ratio = 0;
  g->targetRatio = static_cast<float>(r.ratio);
  ApplyRate(core, *g, r, rate);
  SetModeBits(*g, r.options);
  if ((r.options & kRtGearPositionCoupled) != 0) g->state |= kRtGearStatePositionCoupled;
  if (!gantry) {
    master.gear = g;
    master.stateFlags &= static_cast<uint16_t>(~kRtStateGearSlave);
    master.stateFlags |= kRtStateGearMaster;
    slave.stateFlags |= kRtStateGearMaster | kRtStateGearSlave;
  } else {
    master.gantryGear = g;
    g->state |= kRtGearStateGantry;
    master.gantryPartner = &slave;
    slave.gantryPartner = &master;
    slave.gantryOutput = master.gantryOutput;
    // The pair's offsets mirror each other: 5 on the master becomes -5 on the slave.
    slave.gantryOffset = -master.gantryOffset;
  }
  RtPostTaskInsert(RtLevel::kGear, g);
  g->endCode = kRtGearEndCode;
  Complete(*g, r);
}

int16_t RtRadiusCoupling(RtCoreDescriptor& core, RtAxis* master, double radius, RtAxis& slave) {
  constexpr int16_t kNoAxis = 2, kBadValue = 16;
  if (!std::isfinite(radius)) return kBadValue;
  // Handled before the master checks and before radius is used as a divisor.
  if (radius == 0) {
    slave.masterAxis = 0;
    slave.slaveRatio = 0;
    slave.gearOffset = 0;
    RtAxisDriveReset(slave);
    return 0;
  }
  if (master == nullptr) return kNoAxis;
  if (master == &slave || master->position == nullptr || slave.position == nullptr) {
    return kBadValue;
  }
  if (slave.masterAxis != 0) return kNoAxis;
  const double r = core.config->resolution.countsPerUnit;
  // The resolution cancels out: radius 10 gives 57.2958 / 10 = 5.72958. A resolution of 0 yields
  // NaN, which the next check refuses.
  const double ratio = (180.0 * r / std::numbers::pi) / (radius * r);
  if (!std::isfinite(ratio) || ratio == 0) return kBadValue;
  // The base puts the slave where it stands: coupling moves nothing.
  const double base = static_cast<double>(slave.position->setPoint) -
                      static_cast<double>(master->position->setPoint) * ratio;
  slave.gearOffset = static_cast<float>(base);
  slave.slaveRatio = static_cast<float>(ratio);
  // Stored as index plus one, since 0 means uncoupled; master must therefore point into core.axes.
  slave.masterAxis = static_cast<uint16_t>(master - core.axes + 1);
  // The master moves no faster than the slave can follow; a negative radius turns the
  // slave the other way under the same limits.
  const double scale = 1.0 / std::fabs(ratio);
  for (int i = 0; i < 3; ++i) {
    // With ratio 5.72958, a slave limit of 57296 gives the master 10000.
    master->limits[i] = RtRoundToInteger<int32_t>(slave.limits[i] * scale);
    master->configuredLimits[i] = RtRoundToInteger<int32_t>(slave.configuredLimits[i] * scale);
  }
  for (int i = 0; i < 2; ++i) master->rampJerk[i] = static_cast<float>(slave.rampJerk[i] * scale);
  return 0;
}

// Code 16: options at 12, master at 16, slave at 24, ratio % at 32, rate % at 40, wait at 48.
RtMultiCallStart RtCommandGear(RtCommand& command, RtMultiCallWords words) {
  RtCoreDescriptor& core = *command.core;
  const double ratio = command.Read<double>(32);
  const double rate = command.Read<double>(40);
  const double wait = command.Read<double>(48);
  // Checked before any lookup, so a value that is not finite never reaches the ratio or the timed
  // wait.
  if (!std::isfinite(ratio) || !std::isfinite(rate) || !std::isfinite(wait)) {
    RtRefuseMalformed(command);
    return RtMultiCallStart::kFinished;
  }
  char master[8], slave[8];
  std::memcpy(master, command.record + 16, 8);
  std::memcpy(slave, command.record + 24, 8);
  RtGearRequest request;
  request.statusWord = words.second;
  request.waitSeconds = wait;
  request.options = command.Read<uint32_t>(12);
  request.master = RtFindAxisByName(core, master);
  // Percent to fraction: 150 becomes ratio 1.5, and a rate of 5 becomes 0.05 per second.
  request.ratio = ratio / 100.0;
  request.rate = rate / 100.0;
  const bool release = (request.options & kRtGearReleaseAll) != 0 || RtEmptyName(slave);
  if (request.master != nullptr && !release) {
    request.slave = RtFindAxisByName(core, slave);
    // Without this return the null slave would read as a release of all the master's gears.
    if (request.slave == nullptr) {
      command.SetStatus(static_cast<int16_t>(RtGearStatus::kNotAnAxis));
      return RtMultiCallStart::kFinished;
    }
  }
  RtGearCommand(core, request);
  // Having nothing to release ends the command without setting a status, so the internal -1 is not
  // passed on.
  if (request.status == RtGearStatus::kNoRelease) return RtMultiCallStart::kFinished;
  command.SetStatus(static_cast<int16_t>(request.status));
  return request.status == RtGearStatus::kOk ? RtMultiCallStart::kRunning
                                             : RtMultiCallStart::kFinished;
}
