#include "driver/core/axes/rt_position_loop.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_output.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_pair_transform.h"
#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_numeric.h"

double gRtShapingExponent = 0.5;

namespace {

template <typename T>
T Load(const uint8_t* block, int offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}
template <typename T>
void Store(uint8_t* block, int offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

double Sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

uint16_t SubCycleIndex(const RtAxis& axis) {
  return axis.timing != nullptr && axis.timing->subCycleIndex > 0 ? axis.timing->subCycleIndex : 1;
}
uint16_t SubCycles(const RtAxis& axis) {
  return axis.timing != nullptr && axis.timing->subCycles > 0 ? axis.timing->subCycles : 1;
}

// The sub-cycle of this pass, read once for all the stages of the loop.
struct SubCycle {
  uint16_t index;
  uint16_t n;
  bool major() const { return index == 1; }
};
SubCycle SubCycleOf(const RtAxis& axis) { return SubCycle{SubCycleIndex(axis), SubCycles(axis)}; }

// The gantry partner while the pair is coupled (marker flag 5 clear).
RtAxis* CoupledPartner(const RtAxis& axis) {
  return (axis.markerFlags & kRtMarkerPartnerDecoupled) == 0 ? axis.gantryPartner : nullptr;
}

// The partner of a coupled pair whose band applies: both servo on and mark found, the
// partner linked back, a positive band on the partner.
RtAxis* BandPartner(const RtAxis& axis) {
  RtAxis* partner = axis.gantryPartner;
  if (partner == nullptr || partner->gantryPartner == nullptr) return nullptr;
  const auto ready = [](const RtAxis& a) {
    return (a.stateFlags & kRtStateServoOn) != 0 && (a.startFlags & kRtStartMarkFound) != 0;
  };
  if (!ready(axis) || !ready(*partner) || !(partner->gantryOutput > 0.0f)) return nullptr;
  return partner;
}

float CouplingValue(const RtAxis& axis) {
  const uint8_t* image = axis.command.block2;
  return image != nullptr ? Load<float>(image, kRtDriveCouplingValue) : 0.0f;
}

// kPlain (here and below): the plain pass (PlainLoop), whose axis has no gantry partner, is
// not homing, not in velocity mode, has no resynchronisation, reset, offset phasing, step
// residue, error shaping, open limit, pulse output or drive loop, and runs the major sub-cycle
// of a period without sub-cycles: the tests of those are left away at compile time, the
// formulas are the same source for both passes.

template <bool kPlain = false>
[[gnu::always_inline]] inline void RetireStep(RtAxis& axis) {
  RtAxisPosition& p = *axis.position;
  p.lastStep = p.step;
  if (kPlain || (axis.startFlags & kRtStartVelocityMode) == 0) p.step = 0;
  // The plain loop has kept a non-zero step as the last non-zero one already.
  if (!kPlain && p.lastStep != 0) p.lastNonZeroStep = p.lastStep;
}

// x == 0 (either zero) by the bits: one integer test, where the float comparison takes a
// parity test for NaN as well. NaN and every non-zero value, denormals too, give false, as
// the comparison does in the default floating-point environment the core runs in.
[[gnu::always_inline]] inline bool IsZero(float x) {
  return (std::bit_cast<uint32_t>(x) << 1) == 0;
}

// ---- preparation ----------------------------------------------------------------------------

// plain: the plain pass's axis, which is not homing.
[[gnu::always_inline]] inline void ReversalFlag(RtAxis& axis, bool plain) {
  RtAxisPosition& p = *axis.position;
  if (!plain && (axis.stateFlags & kRtStateHoming) != 0) {
    p.positionFlags &= static_cast<uint16_t>(~kRtPositionReversal);
    return;
  }
  if (axis.backlash == 0 || p.step == 0) return;
  if ((p.step > 0) != (axis.backlash > 0)) {
    p.positionFlags |= kRtPositionReversal;
  } else {
    p.positionFlags &= static_cast<uint16_t>(~kRtPositionReversal);
  }
}

// The set-point ramps from the actual position to the command position after a reset.
// The counter counts first; the cycle it reaches 1 starts the ramp from the actual position.
[[gnu::noinline]] void Resynchronise(RtAxis& axis) {
  RtAxisPosition& p = *axis.position;
  if ((axis.modeA & kRtModeARampResync) == 0) {
    axis.startFlags &= static_cast<uint16_t>(~kRtStartResync);
    return;
  }
  if ((axis.startFlags & kRtStartBrakeSequences) != 0) return;
  if (p.resyncCounter < INT16_MAX) ++p.resyncCounter;
  if (p.resyncCounter <= 0) return;
  if (p.resyncCounter == 1) {
    axis.commandedPosition = p.setPoint;
    p.setPoint = p.actualCopy;
  }
  if (p.resyncCounter >= p.resyncCycles) {
    p.setPoint = axis.commandedPosition;
    axis.startFlags &= static_cast<uint16_t>(~kRtStartResync);
    return;
  }
  const double d = static_cast<double>(axis.commandedPosition - p.setPoint);
  const double deceleration = axis.limits[2];
  if (p.resyncCounter == 1 || std::fabs(d) > deceleration) {
    double v = std::sqrt(2.0 * std::fabs(d) * std::max(deceleration, 0.0));
    if (p.rampSpeedCap > 0.0f) v = std::min(v, static_cast<double>(p.rampSpeedCap));
    v = std::min(v, static_cast<double>(p.resyncCounter) * axis.limits[1]);
    v = std::min(v, std::fabs(d));
    p.setPoint += RtRoundToInteger<int64_t>(Sign(d) * v);
  } else {
    p.setPoint = axis.commandedPosition;
    axis.startFlags &= static_cast<uint16_t>(~kRtStartResync);
  }
}

template <bool kPlain>
[[gnu::always_inline]] inline void Prepare(RtAxis& axis) {
  RtAxisPosition& p = *axis.position;
  if constexpr (!kPlain) {
    if ((axis.groupFlags & kRtGroupResetRequested) != 0) {
      axis.groupFlags &= static_cast<uint16_t>(~kRtGroupResetRequested);
      RtAxisDriveReset(axis);
    } else if ((p.setPointOffsetFlags & kRtSetPointOffsetPhasing) != 0) {
      RtOffsetPhasingStep(axis);
    }
  }
  axis.latchFlags &= static_cast<uint16_t>(~kRtLatchCycleFlag);
  // The per-cycle words (the gear level's accumulators and velocities): no gear pass reads them.
  if (!kPlain && p.residueScale != 0.0f) RtStepResidue(axis);

  const RtAxis* partner = kPlain ? nullptr : CoupledPartner(axis);
  const bool moving = (axis.stateFlags & kRtStateMotion) != 0 ||
                      (partner != nullptr && (partner->stateFlags & kRtStateMotion) != 0);
  if (moving) {
    p.modeWord |= kRtSuperviseEachCycle;
    ReversalFlag(axis, kPlain);
  } else {
    p.modeWord &= ~kRtSuperviseEachCycle;
  }
  if (!kPlain && (axis.startFlags & kRtStartResync) != 0) Resynchronise(axis);
}

// ---- supervision ---------------------------------------------------------------------------

bool Bound(const RtSwitch& s) { return s.logic <= 1 && s.point != 0; }
double Window(int32_t w) { return static_cast<double>(w); }

// The block a limit of this axis holds: its own, else its coupled partner's.
RtMotionBlock* LimitBlock(const RtAxis& axis) {
  if (axis.interpolationBlock != nullptr) return axis.interpolationBlock;
  if (axis.gantryPartner != nullptr && (axis.markerFlags & kRtMarkerPartnerDecoupled) == 0) {
    return axis.gantryPartner->interpolationBlock;
  }
  return nullptr;
}

// A limit of an axis that may hold its block: true when the error is withheld.
[[gnu::noinline]] bool HoldBlockForLimit(RtCoreDescriptor& core, const RtAxis& axis,
                                         RtMotionBlock* block) {
  if ((axis.modeB & kRtModeBLimitHoldsBlock) == 0) return false;
  if (block == nullptr || (block->flags[0] & kRtBlockHeld) != 0) return true;
  if ((block->flags[5] & kRtBlockStopOnLimit) != 0) {
    RtStopAxisBlock(core, *block);
    return true;
  }
  return false;
}

// ---- supervision parts ----------------------------------------------------------------

// timing: the axis's timing record. plain: the plain pass's axis, which is not homing.
[[gnu::always_inline]] inline uint16_t SwitchesAndDrive(RtCoreDescriptor& core, RtAxis& axis,
                                                        RtOvertravelAnswers& switches,
                                                        const RtTimingRecord* timing, bool plain) {
  RtAxisPosition& p = *axis.position;
  const bool supervised = timing == nullptr || timing->supervisionOff == 0;
  if (!supervised && p.faultDebounce <= 0) return 0;
  const bool homing = !plain && (axis.stateFlags & kRtStateHoming) != 0;
  uint16_t pending = 0;
  if (p.step > 0 && switches.Positive() &&
      !(homing && axis.positiveOvertravel.point == axis.homingSwitch.point)) {
    pending |= kRtErrPositiveLimit;
  }
  if (p.step < 0 && switches.Negative() &&
      !(homing && axis.negativeOvertravel.point == axis.homingSwitch.point)) {
    pending |= kRtErrNegativeLimit;
  }
  if ((p.modeWord & (kRtSuperviseDriveReady | kRtSuperviseDriveReadyWait)) != 0 &&
      Bound(axis.driveOkSwitch)) {
    if (switches.Reader().Active(axis.driveOkSwitch)) {
      p.modeWord &= ~kRtSuperviseDriveReadyWait;
      axis.optionWord = static_cast<uint16_t>(axis.optionWord & ~kRtSuperviseDriveReadyWait);
    } else {
      pending |= kRtErrDriveNotReady;
    }
  }
  if (pending == 0) {
    p.faultDebounce = 0;
    return 0;
  }
  if (p.faultDebounce < INT32_MAX) ++p.faultDebounce;
  const bool limit = (pending & (kRtErrPositiveLimit | kRtErrNegativeLimit)) != 0;
  const int32_t bound = limit ? kRtLimitDebounceCycles : std::max(axis.driveOkTimeout, 1);
  if (p.faultDebounce < bound) return 0;
  if ((pending & kRtErrDriveNotReady) != 0) {
    p.modeWord &= ~kRtSuperviseDriveReadyWait;
    axis.optionWord = static_cast<uint16_t>(axis.optionWord & ~kRtSuperviseDriveReadyWait);
  }
  if (limit && HoldBlockForLimit(core, axis, LimitBlock(axis))) {
    pending &= static_cast<uint16_t>(~(kRtErrPositiveLimit | kRtErrNegativeLimit));
  }
  return pending;
}

// plain (here and below): the plain pass's axis (no partner, open limit, homing or velocity
// mode), for which the tests of those are left away.
[[gnu::always_inline]] inline uint16_t Saturation(RtAxis& axis, bool plain) {
  RtAxisPosition& p = *axis.position;
  const bool bothOpen = !plain && (p.optionFlags & (kRtLoopOpenLimit | kRtLoopFixedOutput)) ==
                                      (kRtLoopOpenLimit | kRtLoopFixedOutput);
  if ((p.modeWord & kRtSuperviseSaturation) == 0 || (p.positionFlags & kRtPositionSlow) == 0 ||
      bothOpen) {
    p.saturationCounter = 0;
    return 0;
  }
  if (std::abs(static_cast<int64_t>(axis.integerOutput)) < p.outputLimit) {
    p.saturationCounter = 0;
    return 0;
  }
  if (p.saturationCounter < UINT16_MAX) ++p.saturationCounter;
  return p.saturationCounter >= p.saturationCycles ? kRtErrSaturation : 0;
}

// lag: |set-point - actual| / 1024; block: the axis's interpolation block.
[[gnu::always_inline]] inline uint16_t FollowingWindows(RtAxis& axis, bool plain, double lag,
                                                        RtMotionBlock* block) {
  RtAxisPosition& p = *axis.position;
  uint16_t bits = 0;
  const RtAxis* partner =
      !plain && (axis.markerFlags & kRtMarkerPartnerDecoupled) == 0 ? axis.gantryPartner : nullptr;
  const bool resyncRamp = (axis.startFlags & kRtStartResync) != 0;
  const auto gantryOff = [&] {
    const double d = static_cast<double>(partner->actualPosition) - partner->gantryOffset -
                     static_cast<double>(axis.actualPosition);
    return std::fabs(d) / 1024.0 > Window(p.errorWindows[0]);
  };
  if ((p.modeWord & kRtSuperviseSpeedWindow) != 0) {
    if (partner != nullptr) {
      if (!resyncRamp && gantryOff()) bits |= kRtErrFollowing;
    } else if (lag > Window(p.errorWindows[1]) &&
               lag > Window(p.errorWindows[1]) + std::fabs(p.lastStep * p.lagFactor)) {
      bits |= kRtErrSpeedWindow;
    }
  }
  if (!plain && (axis.startFlags & kRtStartVelocityMode) != 0) return bits;
  if (block == nullptr) {
    if ((p.modeWord & kRtSuperviseFollowing) != 0 && !(partner != nullptr && resyncRamp) &&
        lag > Window(p.errorWindows[0])) {
      bits |= kRtErrFollowing;
    }
    return bits;
  }
  if ((block->flags[0] & kRtBlockSettling) == 0) return bits;
  bool check = false;
  double window = 0;
  if ((p.modeWord & kRtSuperviseGroupWindow) != 0) {
    check = true;
    const bool wide = (!plain && (axis.stateFlags & kRtStateHoming) != 0) ||
                      (block->flags[0] & kRtBlockStopRequested) != 0;
    window = Window(p.errorWindows[wide ? 1 : 2]);
  } else if ((p.modeWord & kRtSuperviseFollowing) != 0) {
    check = true;
    window = Window(p.errorWindows[1]);
  }
  if (check && lag > window) {
    block->flags[0] |= kRtBlockNotInPosition;
    if (block->positioningCountdown == 0) bits |= kRtErrPositioning;
  }
  return bits;
}

// A joint of a virtual pair within its own limits: each of the pair's coordinates, with the
// joints' steps of this cycle, within its travel. Its block is the joint's own, else the block of
// the pair's first, second or fourth joint.
[[gnu::noinline]] uint16_t PairSoftLimit(RtCoreDescriptor& core, const RtAxis& axis) {
  RtAxis* pair = RtPairAxisOfSlot(core, *axis.owner, 0);
  if (pair == nullptr) return 0;
  RtPairTransform(core, *pair, RtPairTransformMode::kSetPointsWithSteps);
  const double margin = core.config->resolution.minimumStep;
  uint16_t bits = 0;
  for (int slot = 0; slot < 2 && bits == 0; ++slot) {
    // The abscissa is the pair itself: only the ordinate is looked up.
    const RtAxis* c = slot == 0 ? pair : RtPairAxisOfSlot(core, *pair, 1);
    if (c == nullptr || c->position == nullptr || c->position->step == 0) continue;
    const double position = static_cast<double>(c->commandedPosition) - c->offsets[1];
    const int16_t result = RtClampTravel(core, *c, position, -margin).result;
    const bool upper = (result & kRtUpperLimitHighByte) != 0;
    if (result != 0 && upper == (c->position->step > 0)) {
      bits = upper ? kRtErrPositiveLimit : kRtErrNegativeLimit;
    }
  }
  if (bits == 0) return 0;
  RtMotionBlock* block = axis.interpolationBlock;
  for (int slot : {0, 1, 3}) {
    if (block == nullptr && pair->physical[slot] != nullptr) {
      block = pair->physical[slot]->interpolationBlock;
    }
  }
  return HoldBlockForLimit(core, axis, block) ? uint16_t{0} : bits;
}

// Here, not beside the rest of level 9, so that the loop's pass compiles into one routine.
// The soft limits as RtCheckTravel judges them (outside velocity mode), asking for an
// overtravel switch only where its answer can change the result: the switch against the
// motion, which the travel check asks for when the commanded position lies behind the target,
// can only withhold a soft limit ahead of the motion, so it is read only when the clamp finds
// one.
template <bool kPlain>
[[gnu::always_inline]] inline uint16_t SoftLimits(RtCoreDescriptor& core, RtAxis& axis,
                                                  RtOvertravelAnswers& switches) {
  const RtAxisPosition& p = *axis.position;
  if ((axis.modeB & kRtModeBSoftLimits) == 0 || p.step == 0) return 0;
  if (!kPlain && (axis.startFlags & kRtStartVelocityMode) != 0) return 0;
  const double position = static_cast<double>(p.setPoint) - axis.offsets[1];
  const bool forward = p.step > 0;
  const auto clamp = [&] {
    return RtClampTravel(core, axis, position, -core.config->resolution.minimumStep).result;
  };
  int16_t result = 0;  // as RtCheckTravel answers
  if ((axis.compositeFlags & rt_axis_services_internal::kCompositeVirtual) != 0) {
    result = clamp();
  } else {
    const double commanded = static_cast<double>(axis.commandedPosition);
    const double target = position + axis.offsets[0];
    if (commanded == target) {
      result = 0;
    } else if (forward ? commanded > target : commanded < target) {
      result = clamp();
      const bool ahead = (result & kRtUpperLimitHighByte) != 0 ? forward : result != 0 && !forward;
      if (!ahead || (forward ? switches.Negative() : switches.Positive())) result = 0;
    } else if (forward ? commanded < target && switches.Positive()
                       : commanded > target && switches.Negative()) {
      result = static_cast<int16_t>(forward ? RtTravelResult::kPositiveOvertravel
                                            : RtTravelResult::kNegativeOvertravel);
    } else {
      result = clamp();
    }
  }
  const bool upper = (result & kRtUpperLimitHighByte) != 0 ||
                     result == static_cast<int16_t>(RtTravelResult::kPositiveOvertravel);
  if (result == 0 || upper != forward) {
    return axis.owner != nullptr ? PairSoftLimit(core, axis) : uint16_t{0};
  }
  if (HoldBlockForLimit(core, axis, LimitBlock(axis))) return 0;
  return upper ? kRtErrPositiveLimit : kRtErrNegativeLimit;
}

// What the pass reads of the axis's links once: its interpolation block and timing record
// (nothing in the pass changes either).
struct PassLinks {
  RtMotionBlock* block;
  const RtTimingRecord* timing;
};
PassLinks LinksOf(const RtAxis& axis) { return PassLinks{axis.interpolationBlock, axis.timing}; }

// raw: the set-point minus the actual position, as the pass has it.
template <bool kPlain>
[[gnu::always_inline]] inline uint16_t Supervise(RtCoreDescriptor& core, RtAxis& axis,
                                                 const PassLinks& links, double raw,
                                                 RtSwitchReader reader = RtSwitchReader()) {
  RtAxisPosition& p = *axis.position;
  RtOvertravelAnswers switches(axis, reader);  // the same inputs for both looks of this pass
  uint16_t bits = SoftLimits<kPlain>(core, axis, switches);
  bits |= SwitchesAndDrive(core, axis, switches, links.timing, kPlain);
  bits |= Saturation(axis, kPlain);
  bits |= FollowingWindows(axis, kPlain, std::fabs(raw) / 1024.0, links.block);
  if ((axis.markerFlags & kRtMarkerSpacingError) != 0) bits |= kRtErrMarkerSpacing;
  if ((axis.handshakeFlags & kRtHandshakeDriveFault) != 0) bits |= kRtErrDriveFault;
  if ((p.optionFlags & ((kPlain ? 0 : kRtLoopOpenLimit) | kRtLoopFixedOutput)) != 0) {
    bits &= kRtErrSaturation;
  }
  if ((p.optionFlags & kRtLoopFixedOutput) != 0) {
    axis.integerOutput = p.fixedOutput;
    axis.startFlags |= kRtStartOutputWritten;
  }
  return bits;
}

// ---- velocity mode ------------------------------------------------------------------------

[[gnu::noinline]] void VelocityMode(RtAxis& axis) {
  RtAxisPosition& p = *axis.position;
  p.integrator = 0;
  const int64_t lag = static_cast<int64_t>(p.step) - axis.speed;
  RtShiftErrorHistory(p);
  p.followingErrors[0] = RtRoundToInteger<int32_t>(static_cast<double>(lag));
  p.setPoint = p.actualCopy + lag;
  axis.commandedPosition = p.setPoint;
  const double scale = p.outputScale;
  const int32_t v = RtRoundToInteger<int32_t>(p.step * scale);
  const int32_t output = axis.integerOutput;
  int64_t next = v;
  if (std::abs(static_cast<int64_t>(v) - output) > 1) {
    const bool growing = std::abs(static_cast<int64_t>(v)) > std::abs(static_cast<int64_t>(output));
    const double rate = growing ? axis.limits[1] : axis.limits[2];
    const int64_t change = std::max<int64_t>(RtRoundToInteger<int64_t>(std::fabs(rate * scale)), 1);
    next = std::clamp<int64_t>(v, static_cast<int64_t>(output) - change,
                               static_cast<int64_t>(output) + change);
  }
  p.lastStep = p.step;
  if (p.lastStep != 0) p.lastNonZeroStep = p.lastStep;
  axis.integerOutput = static_cast<int32_t>(next);
  RtFinalClampAndWrite(axis);
}

// ---- error -----------------------------------------------------------------------------

bool DriveTakesPosition(const RtAxis& axis) {
  switch (axis.command.type) {
    case 200:
    case 210:
    case 220:
      return true;
    case 300:
      return axis.command.block1 != nullptr &&
             Load<uint16_t>(axis.command.block1, kRtDrive300SubType) == kRtDrive300PositionForm;
    default:
      return false;
  }
}

// The loop's error: raw (set-point - actual), extrapolated over the drive's delay.
template <bool kPlain>
[[gnu::always_inline]] inline double LoopError(const RtAxis& axis, double raw) {
  const RtAxisPosition& p = *axis.position;
  double e = raw;
  if (kPlain || (!DriveTakesPosition(axis) && (axis.stateFlags & kRtStateHoming) == 0)) {
    const double g = p.delayCompensation;
    const double d1 = static_cast<double>(p.actualCopy - p.history1);
    const double d2 = d1 - static_cast<double>(p.history1 - p.history2);
    e -= g * (d1 + 0.5 * g * d2);
  }
  if (!kPlain && CoupledPartner(axis) != nullptr) e += p.gantryOffset;
  if (std::fabs(e) < p.errorDeadBand) e = 0;
  return e;
}

// A group-error window of 0, or one that is not finite (its factor would be NaN), is no
// window. By the bits, as IsZero: twice the pattern less 1, taken unsigned, is at least
// 0xFEFFFFFF exactly for a zero (0 - 1 wraps) and for an exponent of all ones.
[[gnu::always_inline]] inline bool NoWindow(float c) {
  return (std::bit_cast<uint32_t>(c) << 1) - 1u >= 0xFEFFFFFFu;
}

// block: the axis's interpolation block.
[[gnu::always_inline]] inline void GroupSlowDown(RtAxis& axis, RtMotionBlock* block, double error) {
  const float c = axis.position->groupErrorWindow;
  if (block == nullptr || NoWindow(c)) return;
  if (block->handle == nullptr) return;
  const double k = std::clamp(1.0 + (c - std::fabs(error)) / c, 0.0, 1.0);
  RtMotionHandle& handle = *block->handle;
  if ((handle.flagsA & kRtHandleFactorFresh) != 0) {
    handle.flagsA &= static_cast<uint16_t>(~kRtHandleFactorFresh);
    handle.cycleSpeedFactor = static_cast<float>(k);
  } else if (k < handle.cycleSpeedFactor) {
    handle.cycleSpeedFactor = static_cast<float>(k);
  }
}

// The error of the cycle into the history, and the group slow-down; the newest entry back.
template <bool kPlain>
[[gnu::always_inline]] inline int32_t RecordError(RtAxis& axis, const PassLinks& links,
                                                  double raw) {
  RtAxisPosition& p = *axis.position;
  const double e = LoopError<kPlain>(axis, raw);
  RtShiftErrorHistory(p);
  const int32_t newest = RtRoundToInteger<int32_t>(e);
  p.followingErrors[0] = newest;
  GroupSlowDown(axis, links.block, raw);
  return newest;
}

// ---- drive position commands --------------------------------------------------------------

// The change of the step since the last cycle: two steps of opposite sign near the ends of
// their range differ by more than 32 bits hold.
[[gnu::always_inline]] inline double StepChange(const RtAxisPosition& p) {
  return static_cast<double>(p.step) - static_cast<double>(p.lastStep);
}

// set-point += step (a coupled axis adds its gantry offset to both); the position to command.
double IntegrateForDrive(RtAxis& axis) {
  RtAxisPosition& p = *axis.position;
  int64_t step = p.step;
  p.setPoint += step;
  double position = static_cast<double>(p.setPoint);
  if (CoupledPartner(axis) != nullptr) {
    step += p.gantryOffset;
    position += p.gantryOffset;
  }
  p.step = static_cast<int32_t>(std::clamp<int64_t>(step, INT32_MIN, INT32_MAX));
  return position;
}

// A scale of 0 (STEP 0), or one that is not finite, converts no position into drive counts:
// the drive gets no command and its image keeps the last one.
bool CommandableScale(const RtAxis& axis) { return axis.scale != 0.0 && std::isfinite(axis.scale); }

// The position in drive counts (a commandable scale).
double DriveCounts(const RtAxis& axis, double position) {
  const RtAxisPosition& p = *axis.position;
  return RtRoundHalfEven(position / axis.scale - p.correction + p.driveOffset);
}

double BandAdjusted(const RtAxis& axis, double command) {
  const RtAxis* partner = BandPartner(axis);
  if (partner == nullptr) return command;
  const double band = partner->gantryOutput;
  const double b = CouplingValue(axis);
  const double other = CouplingValue(*partner);
  double bound = b;
  if (b > other + band) bound = other + band;
  if (b < other - band) bound = other - band;
  if (b == 0.0 || bound == b) return command;
  return command - (axis.position->step / b) * (bound - b) / axis.scale;
}

void SetBit(uint8_t* image, int offset, uint32_t bit, bool on) {
  uint32_t word = Load<uint32_t>(image, offset);
  word = on ? (word | bit) : (word & ~bit);
  Store(image, offset, word);
}

// Type 100 with the drive held: the stop handshake; true when the writer may run.
bool Drive100StopHandshake(uint8_t* image) {
  const uint8_t state = image[kRtDrive100State];
  if (state != 7 && state != 8) {
    image[kRtDrive100State] = 7;
    SetBit(image, kRtDrive100Control, 1, false);
    return false;
  }
  if (state == 7) {
    SetBit(image, kRtDrive100Control, 1, true);
    image[kRtDrive100State] = 8;
  }
  return true;
}

[[gnu::noinline]] void Drive100Command(RtAxis& axis, uint8_t* image) {
  RtAxisPosition& p = *axis.position;
  const double position = IntegrateForDrive(axis);
  if (CommandableScale(axis)) {
    Store(image, kRtDrive100Position,
          static_cast<float>(BandAdjusted(axis, DriveCounts(axis, position))));
    float velocity = 0.0f;
    float acceleration = 0.0f;
    if ((axis.stateFlags & kRtStateMotion) != 0 && (p.step != 0 || p.lastStep != 0)) {
      const double c = static_cast<double>(Load<float>(image, kRtDrive100Velocity)) +
                       Load<float>(image, kRtDrive100Acceleration);
      velocity = static_cast<float>(c);
      acceleration = static_cast<float>(2.0 * p.step / axis.scale - 3.0 * c);
    }
    Store(image, kRtDrive100Velocity, velocity);
    Store(image, kRtDrive100Acceleration, acceleration);
  }
  if ((axis.handshakeFlags & kRtHandshakeDriveStateWritten) == 0) image[kRtDrive100State] = 3;
}

// Types 200, 210, 220 and 300 (position form): a 32-bit position command.
[[gnu::noinline]] void DriveWordCommand(RtAxis& axis, uint8_t* image) {
  RtAxisPosition& p = *axis.position;
  const uint16_t type = axis.command.type;
  const bool moving = p.step != 0 || p.lastStep != 0;
  int commandOffset = kRtDrive220Command;
  switch (type) {
    case 220:
      SetBit(image, 0, kRtTebStatusMoving, moving);
      axis.integerOutput = RtRoundToInteger<int32_t>(std::fabs(p.outputScale) * p.step);
      break;
    case 210:
      SetBit(image, kRtDrive210Status, kRtDrive210Moving, moving);
      commandOffset = kRtDrive210Command;
      break;
    case 200:
      SetBit(image, kRtDrive200Status, kRtDrive200Moving, moving);
      commandOffset = kRtDrive200Command;
      break;
    default:  // 300
      SetBit(image, kRtDrive300Status, kRtDrive300Moving, moving);
      commandOffset = kRtDrive300Command;
      break;
  }
  const double position = IntegrateForDrive(axis);
  if (!CommandableScale(axis)) return;
  double command = DriveCounts(axis, position);
  if (type == 220) command -= Load<int32_t>(image, kRtDrive220Offset);
  if (type != 210) command = BandAdjusted(axis, command);
  Store(image, commandOffset, RtRoundToInteger<int32_t>(command));
  if (type == 300) {
    const double acceleration = axis.alternativeLimits[1];
    double term = acceleration != 0 ? StepChange(p) / acceleration * 32767.0 * p.kd2 : 0.0;
    term = std::clamp(term, -32767.0, 32767.0);
    Store(image, kRtDrive300AccelerationFeedForward, RtRoundToInteger<int16_t>(term));
  }
}

// A drive that closes its own loop: true when the type is one (the pass then ends here).
[[gnu::always_inline]] inline bool DriveCommand(RtAxis& axis, bool major) {
  uint8_t* image = axis.command.block1;
  const uint16_t type = axis.command.type;
  if (type == 100) {
    if ((axis.stateFlags & kRtStateDriveHeld) != 0) {
      if (image == nullptr || !Drive100StopHandshake(image)) return true;
      if (major) RetireStep(axis);
      RtFinalClampAndWrite(axis);
      return true;
    }
    if (major && image != nullptr) Drive100Command(axis, image);
  } else if (DriveTakesPosition(axis)) {
    if (type == 220 && ((axis.stateFlags & kRtStateDriveHeld) != 0 || image == nullptr ||
                        (Load<uint32_t>(image, 0) & kRtTebStatusFollowing) != 0)) {
      return true;
    }
    if (major && image != nullptr) DriveWordCommand(axis, image);
  } else {
    return false;
  }
  if (major) RetireStep(axis);
  return true;
}

// ---- output -----------------------------------------------------------------------------

// The friction term of a non-zero step: ks with the step's sign (as sign(step) x ks, without
// the multiplication).
[[gnu::always_inline]] inline double FrictionTerm(int32_t step, float ks) {
  const double k = ks;
  return step > 0 ? k : -k;
}

// output: the axis's output as it stands (integerOutput), handed over where the caller has it
// at hand. plain: no open limit and no pulse output (the plain pass).
[[gnu::always_inline]] inline void FinalClampAndWriteOutput(const RtStateBlock* state, RtAxis& axis,
                                                            int32_t output, bool plain) {
  RtAxisPosition& p = *axis.position;
  int64_t limit = std::abs(static_cast<int64_t>(p.maximumOutput));
  if (!plain && (p.optionFlags & kRtLoopOpenLimit) != 0) {
    limit = std::min(limit, std::abs(static_cast<int64_t>(p.fixedOutput) + axis.outputOffset));
  }
  int64_t value = static_cast<int64_t>(output) + axis.outputOffset;
  // Outside -limit..limit exactly when value + limit, taken unsigned, exceeds 2 limit (limit is
  // at most 2^31 and value within 2^32 of 0: no sum overflows).
  if (static_cast<uint64_t>(value + limit) > static_cast<uint64_t>(2 * limit)) {
    value = value < 0 ? -limit : limit;
    axis.integerOutput = static_cast<int32_t>(value - axis.outputOffset);
  }
  if (state == nullptr) return;  // no live core: nothing to write to
  RtWriteAxisOutputWide(*state, axis, value, plain);
}

[[gnu::always_inline]] inline void FinalClampAndWrite(const RtStateBlock* state, RtAxis& axis) {
  FinalClampAndWriteOutput(state, axis, axis.integerOutput, false);
}

// The gantry clamp, then the final clamp and the writer. output: the axis's output as it stands.
template <bool kPlain>
[[gnu::always_inline]] inline void WriteHeldOutput(const RtStateBlock* state, RtAxis& axis,
                                                   int32_t output) {
  if constexpr (!kPlain) {
    if (const RtAxis* partner = BandPartner(axis); partner != nullptr &&
                                                   partner->position != nullptr &&
                                                   partner->position->outputScale != 0.0f) {
      const double x = static_cast<double>(partner->integerOutput) /
                       partner->position->outputScale * axis.position->outputScale;
      const double band = partner->gantryOutput;
      output =
          RtRoundToInteger<int32_t>(std::clamp(static_cast<double>(output), x - band, x + band));
      axis.integerOutput = output;
    }
  }
  FinalClampAndWriteOutput(state, axis, output, kPlain);
}

const RtStateBlock* RootState() {
  const RtCoreDescriptor* core = RtCoreRoot();
  return core != nullptr ? core->state : nullptr;
}

// ---- analog loop ------------------------------------------------------------------------

double Shape(double x) {
  const double resolution =
      RtCoreRoot() != nullptr ? RtCoreRoot()->config->resolution.countsPerUnit : 1.0;
  return RtShapeError(x, resolution);
}

// The derivative term, from the error history or the change since the last cycle.
// newest: the history's newest entry (followingErrors[0]), as the caller has it.
[[gnu::always_inline]] inline double DerivativeTerm(RtAxisPosition& p, double error,
                                                    uint16_t options, int32_t newest) {
  double d;
  if ((options & kRtLoopHistoryDerivative) != 0) {
    d = (static_cast<double>(newest) - p.followingErrors[4]) * 0.25;
  } else {
    d = error - p.previousError;
    p.previousError = static_cast<float>(error);
  }
  const double term = p.kd * d + (d - p.previousDerivative) * p.kd2;
  p.previousDerivative = static_cast<float>(d);
  return term;
}

// links: the axis's block and timing as the pass read them; newest: the error history's newest
// entry (followingErrors[0]), as the caller has it.
template <bool kPlain>
[[gnu::always_inline]] inline void AnalogLoop(const RtStateBlock* state, RtAxis& axis,
                                              SubCycle cycle, const PassLinks& links,
                                              int32_t newest) {
  RtAxisPosition& p = *axis.position;
  const uint16_t index = cycle.index;
  const uint16_t n = cycle.n;
  const bool major = cycle.major();
  const bool pulses = !kPlain && (axis.modeB & kRtModeBPulseOutput) != 0;
  const bool driveLoop = pulses && (axis.modeB & kRtModeBDriveLoop) != 0;
  if (major && !driveLoop) p.setPoint += p.step;
  if ((axis.startFlags & kRtStartOutputWritten) != 0) {
    WriteHeldOutput<kPlain>(state, axis, axis.integerOutput);
    return;
  }
  // The step of this cycle: at minor sub-cycles it has been retired to the last step.
  const int32_t cycleStep = major ? p.step : p.lastStep;
  double loopStep = 0;
  if (n <= 1) {
    p.error = static_cast<float>(newest);
    loopStep = p.step;
    p.feedForwardTerm = static_cast<float>(StepChange(p) * p.accelerationFeedForward);
    if (p.step != 0) p.lastNonZeroStep = p.step;
  } else {
    if (major) {
      const double delta = StepChange(p);
      p.remainingStep = p.step;
      p.subCycleSlope = static_cast<float>(delta / (static_cast<double>(n) * n));
      p.subCycleSpeed = static_cast<float>((p.lastStep + 0.5 * delta) / n);
      p.countAtCycleStart = static_cast<uint32_t>(p.count);
      p.feedForwardTerm = static_cast<float>(p.subCycleSlope * n * p.accelerationFeedForward);
      if (p.step != 0) p.lastNonZeroStep = p.step;
    }
    const int32_t part = RtRoundToInteger<int32_t>(0.5 * p.subCycleSlope + p.subCycleSpeed);
    loopStep = part;
    p.remainingStep -= part;
    p.subCycleSpeed += p.subCycleSlope;
    if (index >= n) p.remainingStep = 0;
    const int32_t moved =
        static_cast<int32_t>(static_cast<uint32_t>(p.count) - p.countAtCycleStart);
    const double actual = static_cast<double>(p.actualCopy) + moved * axis.scale;
    p.error = static_cast<float>(static_cast<double>(p.setPoint - p.remainingStep) - actual);
  }

  // The feed-forward term stays the acceleration part of the cycle; u adds the speed part.
  double u = loopStep * p.velocityFeedForward + p.feedForwardTerm;
  const RtMotionBlock* block = links.block;
  const bool flyingStart = block != nullptr && (block->flags[2] & kRtBlockFlyingStart) != 0;
  bool skipLoop = false;
  if (flyingStart) {
    u += loopStep;
  } else if (!kPlain && block != nullptr && (axis.modeB & kRtModeBDriveLoop) != 0 && !pulses) {
    skipLoop = true;
  }
  const double feedForward = u;
  double out = 0;
  const double error = p.error;
  const uint16_t options = p.optionFlags;
  if (skipLoop) {
    out = loopStep * p.outputScale;
  } else {
    if (driveLoop) {
      if ((axis.startFlags & kRtStartVelocityMode) == 0 &&
          ((p.positionFlags & kRtPositionDriveLoopP) != 0 || block == nullptr)) {
        double proportional = error * p.proportionalGain;
        if (p.kd != 0.0f)
          proportional = std::clamp<double>(proportional, -std::fabs(p.kd), std::fabs(p.kd));
        u = proportional;
      }
    } else {
      const double e = !kPlain && (options & kRtLoopShapeError) != 0 ? Shape(error) : error;
      u += e * p.proportionalGain;
      // Pulse outputs have no D term.
      if (!pulses && (options & kRtLoopDerivative) != 0) {
        u += DerivativeTerm(p, error, options, newest);
      }
    }
    // Nor an I term: the integrator neither runs nor adds to the output.
    const bool integral = (options & kRtLoopIntegral) != 0 && !pulses;
    if (integral && (kPlain || (options & kRtLoopOpenLimit) == 0) &&
        ((options & kRtLoopIntegrateMoving) != 0 || p.lastStep == 0)) {
      double i = error;
      if ((axis.modeA & kRtModeANoIntegralLag) == 0 && p.lastStep == 0 &&
          p.proportionalGain != 0.0f) {
        i -= (static_cast<double>(p.actualCopy - p.history1) - feedForward) / p.proportionalGain;
      }
      if (!kPlain && (options & kRtLoopShapeIntegral) != 0) i = Shape(i);
      const double limit = std::fabs(p.integralLimit);
      p.integrator =
          std::clamp(p.integralBias + i * p.ki * p.outputScale * n + p.integrator, -limit, limit);
    }
    out = u * p.outputScale * n;
    if (integral) out += p.integrator;
  }
  if (cycleStep != 0) out += FrictionTerm(cycleStep, p.ks);
  const int32_t output = RtRoundToInteger<int32_t>(out);
  axis.integerOutput = output;
  if (major) RetireStep<kPlain>(axis);
  WriteHeldOutput<kPlain>(state, axis, output);
}

template <bool kPlain>
[[gnu::always_inline]] inline void OutputStage(const RtStateBlock* state, RtAxis& axis,
                                               SubCycle cycle, const PassLinks& links,
                                               int32_t newest) {
  if constexpr (!kPlain) {
    if (DriveCommand(axis, cycle.major())) return;
  }
  AnalogLoop<kPlain>(state, axis, cycle, links, newest);
}

// ---- the plain pass --------------------------------------------------------------------

// Off only in tests, which compare the plain pass with the full one.
bool gPlainPassOn = true;

// An axis as nearly every axis is nearly every cycle: the major sub-cycle of a period without
// sub-cycles, an output through the writer (no drive that takes a position, no pulses, no
// drive loop), no gantry partner, homing, velocity mode, resynchronisation, reset, offset
// phasing or step residue, no error shaping and no open limit.
constexpr rt_axis_servo_internal::FlagWordMasks kPlainLoopFlags{
    kRtGroupResetRequested, kRtStartResync | kRtStartVelocityMode, 0, kRtStateHoming,
    kRtModeBPulseOutput | kRtModeBDriveLoop};

// The tests of the plain loop beyond the axis's flag words.
[[gnu::always_inline]] inline bool PlainLoopRest(const RtAxis& axis) {
  const RtTimingRecord* timing = axis.timing;
  // N and the sub-cycle index side by side, read as one word: both at most 1 exactly when no
  // bit but their lowest is set.
  static_assert(offsetof(RtTimingRecord, subCycleIndex) ==
                offsetof(RtTimingRecord, subCycles) + sizeof timing->subCycles);
  if (timing != nullptr) {
    uint32_t both;
    std::memcpy(
        &both, reinterpret_cast<const unsigned char*>(timing) + offsetof(RtTimingRecord, subCycles),
        sizeof both);
    if ((both & 0xFFFEFFFEu) != 0) return false;
  }
  // The drives that take a position are all of type 100 or above; a DAC axis tests once.
  const uint16_t type = axis.command.type;
  if (type >= 100 && (type == 100 || type == 200 || type == 210 || type == 220 || type == 300)) {
    return false;
  }
  const RtAxisPosition& p = *axis.position;
  return gPlainPassOn && axis.gantryPartner == nullptr &&
         (p.setPointOffsetFlags & kRtSetPointOffsetPhasing) == 0 && IsZero(p.residueScale) &&
         (p.optionFlags & (kRtLoopShapeError | kRtLoopShapeIntegral | kRtLoopOpenLimit)) == 0;
}

bool PlainLoop(const RtAxis& axis) {
  return PlainLoopRest(axis) && rt_axis_servo_internal::FlagWordsClear(axis, kPlainLoopFlags);
}

// The loop's pass: preparation, error and supervision (major sub-cycle), then, without an
// error, the output stage. state: the live core's state block (the writer's), null for none;
// switches: the reader of the pass (its set-up perhaps done once for the level's run).
template <bool kPlain>
[[gnu::always_inline]] inline RtLoopOutcome LoopPass(RtCoreDescriptor& core,
                                                     const RtStateBlock* state, RtAxis& axis,
                                                     RtSwitchReader switches = RtSwitchReader()) {
  RtLoopOutcome outcome;
  RtAxisPosition& p = *axis.position;
  const SubCycle cycle = kPlain ? SubCycle{1, 1} : SubCycleOf(axis);
  const PassLinks links = LinksOf(axis);
  int32_t newest;
  if (cycle.major()) {
    Prepare<kPlain>(axis);
    if (!kPlain && (axis.startFlags & kRtStartVelocityMode) != 0 &&
        (axis.markerFlags & kRtMarkerVelocityMode) != 0 && p.lastStep != 0) {
      VelocityMode(axis);
      outcome.ranOutput = true;
      return outcome;
    }
    const double raw = static_cast<double>(p.setPoint - p.actualCopy);
    newest = RecordError<kPlain>(axis, links, raw);
    outcome.errorBits = Supervise<kPlain>(core, axis, links, raw, switches);
    if (outcome.errorBits != 0) return outcome;
  } else {
    newest = p.followingErrors[0];
  }
  OutputStage<kPlain>(state, axis, cycle, links, newest);
  outcome.ranOutput = true;
  return outcome;
}

}  // namespace

double RtShapeError(double x, double resolution) {
  const double p = gRtShapingExponent;
  if (p == 0.0 || x == 0.0 || !(resolution > 0.0)) return x;
  if (p == 0.5) return Sign(x) * std::sqrt(std::fabs(x) * resolution);
  return Sign(x) * resolution * std::pow(std::fabs(x) / resolution, p);
}

void RtFinalClampAndWrite(RtAxis& axis) { FinalClampAndWrite(RootState(), axis); }

void RtWriteHeldOutput(RtAxis& axis) {
  WriteHeldOutput<false>(RootState(), axis, axis.integerOutput);
}

void RtAxisOutputStage(RtCoreDescriptor& /*core*/, RtAxis& axis) {
  if (axis.position == nullptr) return;
  OutputStage<false>(RootState(), axis, SubCycleOf(axis), LinksOf(axis),
                     axis.position->followingErrors[0]);
}

bool RtPlainServoPass(bool on) {
  const bool was = gPlainPassOn;
  gPlainPassOn = on;
  return was;
}

uint16_t RtSuperviseAxis(RtCoreDescriptor& core, RtAxis& axis, double /*error*/) {
  const RtAxisPosition& p = *axis.position;
  return Supervise<false>(core, axis, LinksOf(axis),
                          static_cast<double>(p.setPoint - p.actualCopy));
}

// Not inline into the level routine below, which takes it rarely.
[[gnu::noinline]] RtLoopOutcome RtAxisPositionLoop(RtCoreDescriptor& core, RtAxis& axis,
                                                   int /*errorStatus*/) {
  if (axis.position == nullptr) return RtLoopOutcome{};
  // The core the pass runs for is the live one (the level takes it from the root).
  if (PlainLoop(axis)) return LoopPass<true>(core, RootState(), axis);
  return LoopPass<false>(core, RootState(), axis);
}

// ---- the level ---------------------------------------------------------------------------

namespace {

// Plain servo and a plain loop, as one test of each word (pure; the caller clears the plain
// servo's flags), and no stored set-point.
[[gnu::always_inline]] inline bool PlainCycle(const RtCoreDescriptor& core, const RtAxis& axis) {
  namespace servo = rt_axis_servo_internal;
  constexpr servo::FlagWordMasks kFlags = servo::kPlainServoFlags | kPlainLoopFlags |
                                          servo::FlagWordMasks{0, 0, kRtMarkerStoredSetPoint};
  return servo::ReportedAndFlagWordsClear(axis, kFlags) && servo::PlainServoRest(core, axis) &&
         PlainLoopRest(axis);
}

// One pass of level 9 for one axis; state is the live core's state block. An axis in plain
// servo (without a stored set-point) goes to the loop with status 0 and no stop of its own;
// with a plain loop too, its whole pass runs here.
[[gnu::always_inline]] inline void ServoTask(RtCoreDescriptor& core, const RtStateBlock* state,
                                             RtAxis& axis,
                                             RtSwitchReader switches = RtSwitchReader()) {
  namespace servo = rt_axis_servo_internal;
  if (axis.position == nullptr) return;
  // The plain test reads none of the bits cleared here, and reads them before any store.
  const bool plain = PlainCycle(core, axis);
  axis.startFlags = static_cast<uint16_t>(axis.startFlags & ~kRtStartOutputWritten);
  uint16_t errors = 0;
  // Likely: else the compiler, seeing some twenty tests before it, takes the plain pass for a
  // cold path and leaves its small calls out of line.
  if (__builtin_expect(plain, 1)) {
    servo::ClearPlainServoFlags(axis);
    errors = LoopPass<true>(core, state, axis, switches).errorBits;
  } else {
    const bool stored = (axis.markerFlags & kRtMarkerStoredSetPoint) != 0;
    if (stored || !servo::PlainServoState(core, axis)) {
      servo::FullServoTask(core, axis, stored);
      return;
    }
    servo::ClearPlainServoFlags(axis);
    errors = RtAxisPositionLoop(core, axis, 0).errorBits;
  }
  if (errors != 0) servo::PlainErrorStop(core, axis, errors);
}

}  // namespace

void RtAxisServoTask(RtCoreDescriptor& core, RtAxis& axis) { ServoTask(core, RootState(), axis); }

namespace {
// How the plain passes of this run of the level read mask-form switches: looked at by the
// first context of each run (the tick runs the contexts in order, the first first), taken by
// the others. Nothing a run of level 9 does installs a switch test or point services, hands
// out a core's first byte target or replaces the core.
RtSwitchReader::Resolution gRunSwitches = RtSwitchReader::Resolution::kUnresolved;
}  // namespace

void RtAxisServoLevel(void* context, RtTaskRecord* task) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (context == nullptr || core == nullptr) return;
  if (task == nullptr || task->contexts == nullptr || context == task->contexts[0]) {
    gRunSwitches = RtSwitchReader::Resolve();
  }
  // The tick resets the FPU before each context; no second reset here. The core is the root,
  // so its state block is the writer's.
  ServoTask(*core, core->state, *static_cast<RtAxis*>(context), RtSwitchReader(gRunSwitches));
}

double RtDrive100Speed(const RtAxis& axis) {
  const uint8_t* image = axis.command.block1;
  if (axis.command.type != 100 || image == nullptr) return 0.0;
  if ((Load<uint32_t>(image, kRtDrive100Control) & 1u) == 0) return 0.0;
  return Load<float>(image, kRtDrive100Speed);
}
