#include "driver/core/axes/rt_gear_level.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/axes/rt_pair_transform.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_levels.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"

namespace {

constexpr uint16_t kAxisHoldAcknowledged = kRtStateHoldAcknowledged;  // axis state bit 5
constexpr uint16_t kAxisHeld = kRtStateHoming;                        // axis state bit 13
constexpr uint32_t kFollowingWindows = kRtSuperviseFollowing | kRtSuperviseGroupWindow;
constexpr uint16_t kNoCountdownAfterFinish =
    kRtGearStateRelease | kRtGearStateGradual | kRtGearStatePositionCoupled | kRtGearStateTriggered;
constexpr int16_t kEmergencyCountdown = 127;
constexpr int16_t kFinishCountdown = 20;
constexpr uint8_t kConditionTaskLevel = 10;  // condition moves and homing run there too
constexpr uint16_t kSlaveHeldEndCode = 5;
constexpr int64_t kLargestStep = 2147483647;

struct Pass {
  RtCoreDescriptor& core;
  RtGearRecord& gear;
  RtAxis& master;
  RtAxis& slave;
  RtAxisPosition& p;  // the slave's position record
  int64_t acceleration = 1;
  int64_t deceleration = 1;
  int64_t speedLimit = 0;
  bool stepped = false;  // the pass wrote the slave's step
  bool positionCoupled() const { return Has(gear.state, kRtGearStatePositionCoupled); }
  uint16_t systemState() const { return core.config->systemState; }
};

bool Ready(const RtAxis& axis) { return Has(axis.stateFlags, kRtStateServoOn); }

bool IsVirtual(const RtAxis& a) { return Has(a.compositeFlags, kRtCompositeVirtual); }

// A virtual axis is ready when all its joints are.
bool JointsReady(const RtAxis& v) {
  if (v.physical[0] == nullptr || v.physical[1] == nullptr) return false;
  for (const RtAxis* j : v.physical) {
    if (j != nullptr && !Ready(*j)) return false;
  }
  return true;
}

// A virtual master's set-point and command are its joints': it is ready as they are.
bool MasterReady(const RtAxis& m) { return IsVirtual(m) ? JointsReady(m) : Ready(m); }

int64_t Magnitude(int64_t v) { return v < 0 ? -v : v; }
int64_t WithSignOf(int64_t magnitude, int64_t v) { return v < 0 ? -magnitude : magnitude; }
// "x has the sign of v": both negative or both not.
bool SameSign(int64_t x, int64_t v) { return (x < 0) == (v < 0); }
int32_t Saturated(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The new velocity gives the cycle's step as the mean of the old and the new one.
void Take(Pass& q, int64_t next) {
  const int64_t v = q.gear.velocity;
  q.p.step = Saturated((v + next) >> 1);
  q.gear.velocity = Saturated(next);
}

void Decelerated(Pass& q) {
  const int64_t v = q.gear.velocity;
  Take(q, WithSignOf(std::max<int64_t>(Magnitude(v) - q.deceleration, 0), v));
}

void Finish(Pass& q);

// A released gear leaves level 7; level 18 then ends it.
void LeaveLevel(RtCoreDescriptor& core, RtGearRecord& g) {
  RtPostTaskRemove(*core.state, RtLevel::kGear, &g);
  Set(g.requestFlags, kRtGearRequestCompletion);
}

void Complete(RtCoreDescriptor& core, RtGearRecord& g) {
  if (!Has(g.requestFlags, kRtGearRequestCompletion)) return;
  Clear(g.requestFlags, kRtGearRequestCompletion);
  RtPostTaskInsert(*core.state, RtLevel::kCompletion, &g);
}

// Entered by the release, the stop of the slave and the emergency: a slave already at rest
// finishes the coupling instead.
void Brake(Pass& q) {
  q.stepped = true;
  if (q.gear.velocity == 0) {
    Finish(q);
    return;
  }
  Decelerated(q);
}

// d: the desired step; a: the speed the master gives the target.
void Profile(Pass& q, int64_t d, double a) {
  RtGearRecord& g = q.gear;
  const int64_t v = g.velocity;
  if (d == 0) {
    g.velocity = 0;
    q.p.step = 0;
    return;
  }
  const int64_t accel = WithSignOf(q.acceleration, v);
  const int64_t decel = WithSignOf(q.deceleration, v);
  if (!SameSign(d - (v - decel / 2), v)) {
    if (v == 0) {
      Take(q, -q.acceleration);
    } else {
      Decelerated(q);
    }
    return;
  }
  if (SameSign(v + accel / 2 - d, v)) {
    const int64_t next = 2 * d - v;
    if (Magnitude(next) > q.speedLimit) {
      Take(q, WithSignOf(q.speedLimit, next));
    } else {
      q.p.step = Saturated(d);
      g.velocity = Saturated(next);
    }
    return;
  }
  const double D = static_cast<double>(q.deceleration);
  const double reach = std::sqrt(D * D + 2.0 * D * static_cast<double>(Magnitude(d)) + a * a) - D;
  const int64_t vb = WithSignOf(std::min(RtRoundToInteger<int64_t>(reach), q.speedLimit), d);
  const int64_t dir = d < 0 ? -1 : 1;
  if ((v + accel) * dir <= vb * dir) {
    Take(q, v + accel);
  } else if ((v - vb) * dir <= q.deceleration) {
    Take(q, vb);
  } else {
    Decelerated(q);
  }
}

void Finish(Pass& q) {
  RtGearRecord& g = q.gear;
  RtAxis& s = q.slave;
  const uint16_t system = q.systemState();
  const bool releasing = Has(g.state, kRtGearStateRelease);
  Clear(g.state, kRtGearStateStopCountdown);
  if (system != kRtSystemStateEmergency) g.countdown = 0;
  if (!q.positionCoupled() || releasing || system == 5 || system == kRtSystemStateEmergency ||
      Has(g.state, kRtGearStateMasterWithoutOutput)) {
    Set(g.state, kRtGearStateFinished);
    q.p.modeWord = (q.p.modeWord & ~kFollowingWindows) | (s.optionWord & kFollowingWindows);
    if (system != kRtSystemStateEmergency && !Has(g.state, kNoCountdownAfterFinish)) {
      g.countdown = kFinishCountdown;
    }
  }
  s.endCode = 0;
  if (!q.positionCoupled()) q.p.step = 0;
  if (releasing || !q.positionCoupled()) {
    s.coupledOffset = 0;
    s.commandedPosition = q.p.setPoint;
    s.heldCommandPosition = q.p.setPoint;
  } else {
    g.slaveCommandCopy = s.commandedPosition;
  }
  if (releasing) {
    s.commandedPosition = q.p.setPoint;
    LeaveLevel(q.core, g);
  }
}

// The start trigger: true once it is met (state bit 12 cleared, its word 2).
void TestTrigger(RtGearRecord& g) {
  bool met = false;
  if (g.triggerKind < 5) {
    const auto* byte = static_cast<const uint8_t*>(g.triggerSource);
    met = byte != nullptr && (*byte & g.triggerMask) == g.triggerLevel;
  } else if (const auto* axis = static_cast<const RtAxis*>(g.triggerSource)) {
    double position = static_cast<double>(axis->actualPosition);
    if (Has(axis->stateFlags, kRtStateSubtractReversal)) position -= axis->backlash;
    met = g.triggerKind == 5 ? position >= g.triggerThreshold : position <= g.triggerThreshold;
  }
  if (!met) return;
  Clear(g.state, kRtGearStateWaitTrigger);
  if (g.triggerWord != nullptr) *g.triggerWord = 2;
}

// The master's set-point: a master that is itself the slave of a gear (which level 2 has
// run first) is where that gear steps it this cycle, so that a chain follows in one cycle.
int64_t MasterSetPoint(const RtCoreDescriptor& core, const RtAxis& m) {
  for (const RtGearRecord* g = core.gears.firstActive; g != nullptr; g = g->next) {
    if (g->slaveAxis == &m && !Has(g->state, kRtGearStateGantry | kRtGearStateFinished)) {
      return m.commandedPosition;
    }
  }
  return m.setPointCopy;
}

void TakeOrigins(Pass& q) {
  RtGearRecord& g = q.gear;
  RtAxis& m = q.master;
  RtAxis& s = q.slave;
  g.countdown = static_cast<int16_t>(q.core.timing->gearCountdownBase / 16);
  Clear(g.state, kRtGearStateSynchronise);
  const bool masterReady = MasterReady(m);
  int64_t origin = m.actualPosition;
  if (Has(g.state, kRtGearStateSetPoint | kRtGearStateTriggered) && masterReady) {
    origin = MasterSetPoint(q.core, m);
  } else {
    g.masterPositionCopy = origin;
  }
  if (q.positionCoupled()) {
    const double own = static_cast<double>(s.commandedPosition - s.setPointCopy);
    const double shift = g.ratio != 0.0f ? own / g.ratio : 0.0;
    const int64_t pm = masterReady ? m.commandedPosition : m.actualPosition;
    origin = RtRoundToInteger<int64_t>(shift + static_cast<double>(pm));
    s.coupledOffset = 0;
  }
  g.masterOrigin = origin;
  int64_t slaveOrigin = Ready(s) ? s.setPointCopy : s.actualPosition;
  if (!q.positionCoupled()) {
    // The step the slave last took, which the profile's velocity only averages to: taken
    // with the velocity, every new origin would jump the slave by their difference.
    g.velocity = q.p.lastStep;
    slaveOrigin += g.velocity;
  }
  g.slaveOrigin = slaveOrigin;
  g.lastTarget = slaveOrigin;
}

// The error the slave's step makes good this cycle; a: the speed of the target.
double GearError(Pass& q, double& a) {
  RtGearRecord& g = q.gear;
  RtAxis& m = q.master;
  const bool setPoint =
      Has(g.state, kRtGearStateSetPoint) && !Has(g.state, kRtGearStateMasterWithoutOutput);
  const int64_t pm = setPoint ? MasterSetPoint(q.core, m) : m.actualPosition;
  const double target = static_cast<double>(g.slaveOrigin) +
                        static_cast<double>(pm - g.masterOrigin) * static_cast<double>(g.ratio);
  const double increment = target - static_cast<double>(g.lastTarget);
  g.lastTarget = RtRoundToInteger<int64_t>(target);
  q.p.incrementAccumulator += static_cast<float>(increment);
  q.p.errorAccumulator += static_cast<float>(target - static_cast<double>(q.p.setPoint));
  // Whole values from this pass; the float sums only average the passes that took none.
  double e = target - static_cast<double>(q.p.setPoint);
  a = increment;
  if (g.accumulatorCount > 1) {
    a = q.p.incrementAccumulator / g.accumulatorCount;
    e = q.p.errorAccumulator / g.accumulatorCount;
  }
  q.p.incrementAccumulator = 0;
  q.p.errorAccumulator = 0;
  g.accumulatorCount = 0;
  return e;
}

double CoupledError(Pass& q) {
  RtGearRecord& g = q.gear;
  RtAxis& m = q.master;
  RtAxis& s = q.slave;
  const double ratio = g.ratio;
  if (Has(m.latchFlags, kRtLatchShiftPending)) {
    const int64_t shift =
        RtRoundToInteger<int64_t>(s.coupledOffset + static_cast<double>(m.coupledOffset) * ratio);
    s.setPointCopy -= shift;
    q.p.setPoint -= shift;
    Clear(m.latchFlags, kRtLatchShiftPending);
  }
  const int64_t pm = MasterReady(m) ? m.commandedPosition : m.actualPosition;
  const double v = static_cast<double>(pm - g.masterOrigin) * ratio;
  s.coupledOffset = static_cast<float>(v);
  return static_cast<double>(s.commandedPosition) + v - static_cast<double>(s.setPointCopy);
}

// A slave moving by a block of its own, other than a condition move or homing.
bool SlaveBusy(const RtAxis& s) {
  return s.interpolationBlock != nullptr && s.interpolationBlock->taskLevel != kConditionTaskLevel;
}

bool RatioStep(RtGearRecord& g) {
  if (!Has(g.requestFlags, kRtGearRequestRatioPending)) return false;
  g.requestFlags ^= kRtGearRequestRatioPhase;
  if (Has(g.requestFlags, kRtGearRequestRatioPhase)) return false;
  const float next = g.ratio + g.ratioRate;
  const bool reached = g.ratioRate > 0 ? next >= g.targetRatio : next <= g.targetRatio;
  g.ratio = reached ? g.targetRatio : next;
  if (reached) Clear(g.requestFlags, kRtGearRequestRatioPending | kRtGearRequestRatioPhase);
  Set(g.state, kRtGearStateSynchronise);
  return true;
}

void Limits(Pass& q) {
  const RtGearRecord& g = q.gear;
  double r = std::fabs(static_cast<double>(g.ratioRate));
  // A gradual gear's rate is its ratio step per two cycles, no scale of the limits.
  if (Has(g.state, kRtGearStateGradual) || r > 1.0 || !(r > 0.0)) r = 1.0;
  q.acceleration = std::max<int64_t>(1, RtRoundToInteger<int64_t>(q.slave.limits[1] * r));
  q.deceleration = std::max<int64_t>(1, RtRoundToInteger<int64_t>(q.slave.limits[2] * r));
  q.speedLimit = std::max<int64_t>(0, q.slave.limits[0]);
}

// Step 12 on: the travel limits, then the stop, the lock or the profile.
void Step(Pass& q, double e, double a) {
  RtGearRecord& g = q.gear;
  RtAxis& s = q.slave;
  const double offset = s.offsets[0];
  const double base = static_cast<double>(q.p.setPoint) - offset;
  const RtTravelCheck check = RtCheckTravel(q.core, s, base + e);
  // The target is rounded, not the step: the set-point lands on the rounded target.
  const int64_t d = std::clamp(RtRoundToInteger<int64_t>(check.position + offset) - q.p.setPoint,
                               -kLargestStep, kLargestStep);
  q.p.step = static_cast<int32_t>(d);
  q.stepped = true;
  if (Has(g.state, kRtGearStateStopSlave)) {
    s.endCode = kSlaveHeldEndCode;
    if (!q.positionCoupled() && g.velocity == 0) {
      Finish(q);
      return;
    }
    if (!Has(g.state, kRtGearStateStopCountdown)) {
      Set(g.state, kRtGearStateStopCountdown);
      g.countdown = static_cast<int16_t>(q.core.timing->gearCountdownBase);
    }
    --g.countdown;
    if (g.countdown <= 0) {
      g.countdown = 0;
      Brake(q);
      return;
    }
    Profile(q, d, a);
    return;
  }
  if (Has(g.state, kRtGearStateGradual)) {
    if (!q.positionCoupled()) --g.countdown;
    if (q.positionCoupled() || g.countdown <= 0) {
      g.countdown = 0;
      g.velocity = static_cast<int32_t>(d);
      return;
    }
  }
  Profile(q, d, a);
}

// A hold of the master or the slave waits; a referenced axis drops it and resynchronises.
bool HeldAxisWaits(RtGearRecord& g, RtAxis& axis) {
  if (!Has(axis.stateFlags, kAxisHeld)) return false;
  if (!Has(axis.stateFlags, kRtStateReferenced)) return true;
  Clear(axis.stateFlags, kAxisHeld);
  Set(g.state, kRtGearStateWaitSlave);
  return false;
}

void GearingPass(Pass& q) {
  RtGearRecord& g = q.gear;
  RtAxis& m = q.master;
  RtAxis& s = q.slave;
  Limits(q);
  if (!Ready(s)) {
    if (Has(g.state, kRtGearStateRelease)) {
      s.commandedPosition = q.p.setPoint;
      LeaveLevel(q.core, g);
    } else {
      Set(g.requestFlags, kRtGearRequestSlaveNotReady);
    }
    return;
  }
  if (Has(g.requestFlags, kRtGearRequestSlaveNotReady)) {
    Clear(g.requestFlags, kRtGearRequestSlaveNotReady);
    // A release asked for meanwhile stands: its command waits for it.
    Clear(g.state, kRtGearStateFinished | kRtGearStateStopSlave | kRtGearStateWaitSlave |
                       kRtGearStateStopCountdown);
    Set(g.state, kRtGearStateSynchronise);
  }
  RatioStep(g);
  if (Has(g.state, kRtGearStateFinished)) {
    g.masterPositionCopy = m.actualPosition;
    return;
  }
  if (Has(m.stateFlags | s.stateFlags, kAxisHoldAcknowledged)) {
    Set(g.state, kRtGearStateHoldCopy);
  } else {
    Clear(g.state, kRtGearStateHoldCopy);
  }
  g.previousVelocity = g.velocity;
  if (g.accumulatorCount < UINT16_MAX) ++g.accumulatorCount;
  q.p.modeWord &= ~kFollowingWindows;
  if (Has(g.state, kRtGearStateRelease)) {
    Brake(q);
    return;
  }
  if (HeldAxisWaits(g, m) || HeldAxisWaits(g, s)) return;
  if (!Has(g.state, kRtGearStateSynchronise)) {
    if (!q.positionCoupled() && SlaveBusy(s)) {
      Set(g.state, kRtGearStateWaitSlave);
      return;
    }
    if (Has(g.state, kRtGearStateWaitSlave)) {
      Clear(g.state, kRtGearStateWaitSlave);
      Set(g.state, kRtGearStateSynchronise);
      if (Has(g.state, kRtGearStateHoldCopy)) s.endCode = kSlaveHeldEndCode;
      g.velocity = 0;
      return;
    }
  } else {
    if (Has(g.state, kRtGearStateTriggered) && !Has(g.state, kRtGearStateStopSlave)) {
      TestTrigger(g);
      if (Has(g.state, kRtGearStateWaitTrigger)) return;
    }
    TakeOrigins(q);
  }
  if (q.systemState() == kRtSystemStateEmergency) {
    // The slave brakes from its velocity by D; the step of the cycle is the brake's.
    q.p.step = 0;
    g.countdown = kEmergencyCountdown;
    Brake(q);
    return;
  }
  double a = 0;
  const double e = q.positionCoupled() ? CoupledError(q) : GearError(q, a);
  Step(q, e, a);
}

// The slave's drive answers in a mode of its own while it resynchronises: it keeps its own
// set-point and the pair is not balanced in that pass.
bool SlaveDriveOwnMode(const RtAxis& s) {
  return Has(s.startFlags, kRtStartResync) && Has(s.modeA, kRtModeARampResync);
}

void GantryPass(Pass& q) {
  RtGearRecord& g = q.gear;
  RtAxis& m = q.master;
  RtAxis& s = q.slave;
  if (Has(g.state, kRtGearStateRelease)) {
    q.p.gantryOffset = 0;
    if (m.position != nullptr) m.position->gantryOffset = 0;
    m.crossCouplingOutput = 0;
    s.crossCouplingOutput = 0;
    LeaveLevel(q.core, g);
    return;
  }
  RtAxisPosition* mp = m.position;
  if (mp == nullptr || Has(m.markerFlags, kRtMarkerPartnerDecoupled) || !Ready(m) ||
      Has(m.stateFlags, kAxisHeld) || !Ready(s) || Has(s.stateFlags, kAxisHeld)) {
    return;
  }
  const int64_t mset = mp->setPoint;
  const int64_t mact = m.actualPosition;
  bool balancing = Has(g.state, kRtGearStateGradual);
  int64_t source = mset - RtRoundToInteger<int64_t>(m.gantryOffset);
  if (SlaveDriveOwnMode(s)) {
    source = q.p.setPoint;
    balancing = false;
  }
  q.p.step = mp->step;
  if (balancing && Has(m.startFlags & s.startFlags, kRtStartMarkFound)) q.p.setPoint = source;
  const double gain = g.ratio;
  const double diff =
      (static_cast<double>(q.p.setPoint - s.actualPosition) - static_cast<double>(mset - mact)) *
      gain;
  const bool setPointMode = Has(g.state, kRtGearStateSetPoint);
  if (!balancing && !setPointMode) {
    q.p.setPoint -= RtRoundToInteger<int64_t>(diff);
    q.p.gantryOffset = 0;
  } else {
    q.p.gantryOffset = setPointMode ? 0 : RtRoundToInteger<int32_t>(diff);
  }
  mp->gantryOffset = RtRoundToInteger<int32_t>(-diff);
  double x = q.p.integrator - mp->integrator;
  const double band = m.gantryOutput;
  if (balancing && band > 0) x = std::copysign(std::max(std::fabs(x) - band, 0.0), x);
  m.crossCouplingOutput = static_cast<float>(x * gain);
  s.crossCouplingOutput = static_cast<float>(-x * gain);
}

// The coordinates of a virtual master, and of a virtual slave that takes its origins, from
// their joints: where they stand and where they are commanded.
void PublishPair(RtCoreDescriptor& core, RtAxis& v) {
  RtPairTransform(core, v, RtPairTransformMode::kActual);
  RtPairTransform(core, v, RtPairTransformMode::kSetPoints);
}

// Before the gearing pass of a virtual slave: it is ready when all its joints are, and only
// the limited step after the pass moves its pair's coordinates and joints this cycle.
void PrepareVirtualSlave(Pass& q) {
  RtAxis& s = q.slave;
  // A gear on the pair's other coordinate may have stepped the joints already this cycle: its
  // coordinate's set-point holds that step, so the joints keep theirs, and a limited step after
  // this pass works out the joints' steps to both coordinates.
  RtAxis* const coordinates[2] = {RtPairAxisOfSlot(q.core, s, 0), RtPairAxisOfSlot(q.core, s, 1)};
  const RtAxis* abscissa = coordinates[0];
  const bool jointsStepped =
      abscissa != nullptr && Has(abscissa->markerFlags, kRtMarkerPairStepped);
  if (Has(q.gear.state, kRtGearStateSynchronise)) {
    // Taken from the joints' set-points, the coordinates would lose that step.
    if (jointsStepped) {
      RtPairTransform(q.core, s, RtPairTransformMode::kActual);
    } else {
      PublishPair(q.core, s);
    }
  }
  q.p.incrementAccumulator = 0;
  q.p.errorAccumulator = 0;
  q.gear.accumulatorCount = 0;
  q.gear.previousVelocity = q.gear.velocity;
  if (JointsReady(s)) {
    Set(s.stateFlags, kRtStateServoOn);
  } else {
    Clear(s.stateFlags, kRtStateServoOn);
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (!jointsStepped && s.physical[slot] != nullptr && s.physical[slot]->position != nullptr) {
      s.physical[slot]->position->step = 0;
    }
    // A step the servo level's transform left on a coordinate is in its set-point already.
    RtAxis* c = coordinates[slot];
    if (c != nullptr && c->position != nullptr) c->position->step = 0;
  }
}

}  // namespace

void RtGearTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  auto* gear = static_cast<RtGearRecord*>(context);
  if (core == nullptr || core->config == nullptr || gear == nullptr) return;
  if (gear->masterAxis == nullptr || gear->slaveAxis == nullptr) return;
  if (gear->slaveAxis->position == nullptr) {
    // Not bound yet: not ready.
    if (Has(gear->state, kRtGearStateRelease)) {
      LeaveLevel(*core, *gear);
    } else {
      Set(gear->requestFlags, kRtGearRequestSlaveNotReady);
    }
    Complete(*core, *gear);
    return;
  }
  Pass q{*core, *gear, *gear->masterAxis, *gear->slaveAxis, *gear->slaveAxis->position};
  if (Has(gear->state, kRtGearStateGantry)) {
    GantryPass(q);
  } else {
    const bool virtualSlave = IsVirtual(q.slave);
    if (IsVirtual(q.master)) PublishPair(*core, q.master);
    if (virtualSlave) PrepareVirtualSlave(q);
    GearingPass(q);
    // The slave's commanded position is where this cycle's step takes it.
    if (q.stepped && !q.positionCoupled()) {
      q.slave.commandedPosition = q.p.setPoint + q.p.step;
    }
    // A virtual slave's pair moves only as far as its joints can follow; a pass that did not
    // step it leaves it at rest (its coordinates' last steps 0).
    if (virtualSlave) RtPairLimitedStep(*core, q.slave);
  }
  Complete(*core, *gear);
}

void RtInstallGearLevel(RtStateBlock& state) {
  state.levels[LevelSlot(RtLevel::kGear)]->routine = RtGearTask;
}
