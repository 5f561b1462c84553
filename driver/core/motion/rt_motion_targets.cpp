#include "driver/core/motion/rt_motion_targets.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_group_motion.h"
#include "driver/core/motion/rt_virtual_targets.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kResend = 12;
constexpr int16_t kNoExtra = 14;
constexpr int16_t kBadRequest = 16;
constexpr int16_t kTooManyJogs = 17;
constexpr int16_t kAxisTaken = 18;
constexpr int16_t kOutsideTravel = 19;
constexpr int16_t kFirstBlockWaits = 27;
constexpr int16_t kServoNotOn = 32;
constexpr int16_t kNotReferenced = 47;
constexpr int16_t kServoOff = 72;

constexpr uint8_t kMostJogs = 10;

// The axis's request flags (its marker flags) bits 6 and 7.
constexpr uint16_t kRequestFlags6And7 = kRtMarkerBit6 | kRtMarkerStoredSetPoint;

bool IsVirtual(const RtAxis& axis) { return Has(axis.compositeFlags, kRtCompositeVirtual); }

// The axis's no-offset byte, bit 0 (a virtual axis has its own).
bool NoOffset(const RtAxis& axis) { return (axis.noOffset & 1u) != 0; }

// An axis of an active kinematic group takes tool-tip coordinates: the group's transform
// adds the offsets.
bool InCaptureGroup(const RtAxis& axis) { return RtActiveGroupOf(axis) != nullptr; }

int64_t Revolution(const RtAxis& axis) {
  return Has(axis.modeB, kRtModeBRotary) ? axis.revolution : 0;
}

// A position within one turn, 0..revolution; a turn that is not positive leaves it alone.
int64_t WithinTurn(int64_t value, int64_t revolution) {
  if (revolution <= 0) return value;
  const int64_t r = value % revolution;
  return r < 0 ? r + revolution : r;
}

// The shorter way from start to target on a rotary axis (a linear axis: the plain
// difference).
int64_t RotaryDistance(int64_t start, int64_t target, int64_t revolution) {
  if (revolution <= 0) return target - start;
  int64_t d = WithinTurn(target, revolution) - WithinTurn(start, revolution);
  if (d > 0 && d > revolution - d) d -= revolution;
  if (d < 0 && -d > revolution + d) d += revolution;
  return d;
}

// Counts of a frame value, or false when the value is not finite or too large.
bool ToCounts(double value, double& counts) {
  if (!std::isfinite(value) || std::fabs(value) > kRtLargestCounts) return false;
  counts = value;
  return true;
}

int64_t Round(double counts) { return static_cast<int64_t>(std::nearbyint(counts)); }

bool SameName(const char* a, const char* b) { return std::strncmp(a, b, 8) == 0; }

bool Incremental(const RtMotionFrame& f) {
  return Has(f.kind, kRtMotionDistances | kRtMotionIncremental) &&
         !Has(f.kind, kRtMotionCircular | kRtMotionQueued);
}

// Where the axis starts the block: a block queued behind others that move the axis starts
// where the last of them ends (the second commanded position); otherwise the commanded
// position of an axis in servo, else its actual position.
int64_t StartOf(const RtMotionBuild& build, const RtAxis& axis) {
  // A virtual axis stands where its pair's joints put it.
  if (IsVirtual(axis)) return RtVirtualStart(build, axis);
  if (Has(build.frame->kind, kRtMotionQueued) && RtMovedByBlocksAhead(build, axis)) {
    return axis.heldCommandPosition;
  }
  // An axis of a group starts from its coordinate in the commanded tool tip.
  if (double tip = 0; RtGroupCommandedTip(axis, tip)) return RtRoundToInteger<int64_t>(tip);
  return Has(axis.stateFlags, kRtStateServoOn) ? axis.commandedPosition : axis.actualPosition;
}

// The offset an absolute value of the axis is measured from.
double OffsetOf(const RtMotionFrame& frame, const RtAxis& axis) {
  if (NoOffset(axis)) return 0;
  const bool machineFrame = Has(frame.options, kRtMotionMachineFrame);
  if (machineFrame) return axis.offsets[0];
  if (InCaptureGroup(axis)) return 0;
  return axis.offset;
}

// Counts of a circle's centre coordinate on the axis.
bool CentreCounts(const RtMotionBuild& build, const RtMotionBuildAxis& plane, double value,
                  double& centre) {
  const RtMotionFrame& frame = *build.frame;
  double counts = 0;
  if (!ToCounts(value * build.core->config->resolution.countsPerUnit, counts)) return false;
  if (Has(frame.kind, kRtMotionDistances) || NoOffset(*plane.axis)) {
    counts += static_cast<double>(plane.start);
  } else {
    counts += OffsetOf(frame, *plane.axis);
  }
  return ToCounts(counts, centre);
}

// The travel clamp of an incremental distance; a clamp that turns the move around gives 0.
int64_t ClampDistance(const RtCoreDescriptor& core, const RtAxis& axis, int64_t start,
                      int64_t distance) {
  const double offset = axis.offsets[0];
  const double p = static_cast<double>(start) + static_cast<double>(distance) - offset;
  const RtTravelCheck check =
      RtClampTravel(core, axis, p, -static_cast<double>(core.config->resolution.minimumStep));
  if (check.result == 0) return distance;
  const int64_t clamped = Round(check.position + offset) - start;
  if ((distance > 0 && clamped < 0) || (distance < 0 && clamped > 0)) return 0;
  return clamped;
}

// Step 6 of the targets: the entries of an incremental move as clamped distances.
void MakeDistances(RtMotionBuild& build) {
  RtMotionFrame& frame = *build.frame;
  const bool alreadyDistances = Has(frame.kind, kRtMotionDistances);
  for (uint16_t k = 0; k < build.axisCount; ++k) {
    RtMotionBuildAxis& a = build.axes[k];
    int64_t d = Round(a.distance);
    if (!alreadyDistances && !NoOffset(*a.axis)) {
      d = RotaryDistance(a.start, a.target, Revolution(*a.axis));
    }
    a.distance = static_cast<double>(ClampDistance(*build.core, *a.axis, a.start, d));
  }
  frame.kind |= kRtMotionDistances;
  if (build.axisCount > 1) {
    const bool forward = build.axes[0].entry->value >= 0;
    double common = build.axes[0].distance;
    for (uint16_t k = 1; k < build.axisCount; ++k) {
      const double d = build.axes[k].distance;
      common = forward ? std::fmin(common, d) : std::fmax(common, d);
    }
    for (uint16_t k = 0; k < build.axisCount; ++k) build.axes[k].distance = common;
  }
  for (uint16_t k = 0; k < build.axisCount; ++k) {
    RtMotionBuildAxis& a = build.axes[k];
    a.target = a.start + Round(a.distance);
  }
}

// The slot (1..3) of a virtual axis's physical axis.
int VirtualSlot(const RtAxis& axis) {
  if (Has(axis.compositeFlags, 1u << 1)) return 1;
  if (Has(axis.compositeFlags, 1u << 2)) return 2;
  if (Has(axis.compositeFlags, 1u << 3)) return 3;
  return 0;
}

bool HasCommandOutput(const RtCoreDescriptor& core, const RtAxis& axis) {
  return Has(core.config->commandAxesMask, RtAxisBit(axis));
}

// The start-flag-12 rule of the servo checks: a first block that waits is 27, otherwise the
// axis is to be re-enabled and the command sent again.
int16_t WaitOrResend(RtMotionBuild& build, RtAxis& axis) {
  const RtMotionBlock* first = build.handle != nullptr ? build.handle->firstBlock : nullptr;
  if (first != nullptr && first->waitField != 0) return kFirstBlockWaits;
  axis.latchFlags |= kRtLatchReenable;
  build.latchResult12 = true;
  return kOk;
}

bool RampResync(const RtAxis* axis) {
  return axis != nullptr && Has(axis->modeA, kRtModeARampResync) &&
         Has(axis->startFlags, kRtStartResync);
}

}  // namespace

// Without a block ahead that moves it, the second commanded position is what an earlier path
// left (a positioning move since does not keep it), and a path's first block started there
// would drive the axis back to that path's end.
bool RtMovedByBlocksAhead(const RtMotionBuild& build, const RtAxis& axis) {
  if (build.handle == nullptr) return false;
  const uint64_t bit = RtAxisBit(axis);
  for (const RtMotionBlock* b = build.handle->firstBlock; b != nullptr; b = b->next) {
    if ((b->axisMask & bit) != 0) return true;
  }
  return false;
}

int16_t RtResolveMotionTargets(RtMotionBuild& build) {
  RtMotionFrame& frame = *build.frame;
  RtCoreDescriptor& core = *build.core;
  const RtConfigRecord& config = *core.config;
  const double r = config.resolution.countsPerUnit;
  const bool circle = Has(frame.kind, kRtMotionCircular);
  const bool homing = Has(frame.kind, kRtMotionHoming);
  const bool jog = Has(frame.kind, kRtMotionJog);
  const uint16_t n = frame.count;
  build.axisCount = 0;
  build.notCommanding = build.pulse = build.virtualAxes = build.radiusForm = false;
  build.radius = 0;
  build.centre[0] = build.centre[1] = 0;
  // n counts the axes. The entries hold them (a circle: axis, centre or "RADIUS" r, axis,
  // centre, then any further axes), then the values of codes 26 and 27 (three) and of the
  // output move's axis form (one), which are no axes.
  if (n < 1 || (circle && n < 2)) return kBadRequest;
  const uint16_t values = static_cast<uint16_t>((Has(frame.kind, kRtMotionCodes26And27) ? 3 : 0) +
                                                (Has(frame.kind, kRtMotionOutputAxisForm) ? 1 : 0));
  const uint32_t axisEntries = n + (circle ? 2u : 0u);
  const uint32_t used = axisEntries + values;
  if (used > kRtMotionFrameEntries) return kBadRequest;
  const bool referenced = Has(frame.options, kRtMotionReference5 | kRtMotionReference6);
  for (double v : {frame.speed, frame.acceleration, frame.deceleration, frame.value3, frame.value4,
                   referenced ? frame.reference.value : 0.0}) {
    if (!std::isfinite(v)) return kBadRequest;
  }
  for (uint32_t i = axisEntries; i < used; ++i) {
    if (!std::isfinite(frame.entries[i].value)) return kBadRequest;
  }
  if (homing && n != 1) return kBadRequest;
  build.radiusForm = circle && SameName(frame.entries[1].name, "RADIUS");

  for (uint32_t i = 0; i < axisEntries; ++i) {
    const bool centreEntry = circle && (i == 1 || i == 3);
    const RtMotionFrameEntry& e = frame.entries[i];
    if (centreEntry && build.radiusForm && i == 3) continue;  // holds the radius-form mark
    if (!std::isfinite(e.value)) return kBadRequest;
    if (centreEntry) continue;  // converted once its axis is known
    RtAxis* axis = RtFindAxisByName(core, e.name);
    if (axis == nullptr) return kBadRequest;
    for (uint16_t k = 0; k < build.axisCount; ++k) {
      if (build.axes[k].axis == axis) return kBadRequest;
    }
    RtMotionBuildAxis& a = build.axes[build.axisCount++];
    a = RtMotionBuildAxis{};
    a.axis = axis;
    a.entry = &e;
    a.stateFlags = axis->stateFlags;
    a.startFlags = axis->startFlags;
    a.heldCommandPosition = axis->heldCommandPosition;
    a.start = StartOf(build, *axis);

    if (IsVirtual(*axis)) {
      if (jog) return kBadRequest;
      build.virtualAxes = true;
    }
    if (Has(axis->modeB, kRtModeBDriveLoop)) {
      if (circle) return kBadRequest;
      build.pulse = true;
    }

    double counts = 0;
    if (homing) {
      if (axis->gantryPartner != nullptr && !Has(axis->markerFlags, kRtMarkerPartnerDecoupled) &&
          !Has(axis->gantryPartner->handshakeFlags, kRtHandshakePartnerReady) &&
          !(Has(frame.kind, kRtMotionHomingMode1) && Has(frame.kind, kRtMotionHomingMode2))) {
        return kBadRequest;
      }
      if (Has(axis->stateFlags, kRtStateSpecialPhases) || !HasCommandOutput(core, *axis)) {
        build.notCommanding = true;
      }
      double space = axis->homingSpace;
      if (Has(frame.kind, kRtMotionHomingPositive)) space = std::fabs(space);
      if (Has(frame.kind, kRtMotionHomingNegative)) space = -std::fabs(space);
      // The search runs the homing space from where the axis stands.
      if (!ToCounts(static_cast<double>(a.start) + space, counts)) return kBadRequest;
      a.target = Round(counts);
      a.distance = static_cast<double>(a.target - a.start);
      continue;
    }

    const bool relative = Has(frame.kind, kRtMotionDistances) || NoOffset(*axis);
    if (!ToCounts(e.value * r, counts)) return kBadRequest;
    if (relative) {
      a.distance = std::nearbyint(counts);
      if (!ToCounts(static_cast<double>(a.start) + a.distance, counts)) return kBadRequest;
    } else {
      if (!ToCounts(counts + OffsetOf(frame, *axis), counts)) return kBadRequest;
    }
    a.target = Round(counts);
    if (!relative) a.distance = static_cast<double>(a.target - a.start);

    if (circle && build.axisCount <= 2) {
      const int plane = build.axisCount - 1;
      const RtMotionFrameEntry& c = frame.entries[plane == 0 ? 1 : 3];
      if (build.radiusForm) {
        // The radius stands in the first centre entry; the centre is the geometry's.
        if (plane == 0 && !ToCounts(c.value * r, build.radius)) return kBadRequest;
      } else if (!CentreCounts(build, a, c.value, build.centre[plane])) {
        return kBadRequest;
      }
    }
  }

  if (homing) return kOk;
  if (Incremental(frame)) {
    MakeDistances(build);
  } else if (!Has(frame.kind, kRtMotionDistances) && config.systemState != 10) {
    for (uint16_t k = 0; k < build.axisCount; ++k) {
      const RtMotionBuildAxis& a = build.axes[k];
      const RtTravelCheck check =
          RtCheckTravel(core, *a.axis, static_cast<double>(a.target) - a.axis->offsets[0]);
      if (check.result != 0) return kOutsideTravel;
    }
  }
  // A joint-space move: the virtual end point becomes the joints' end points here.
  if (build.virtualAxes) {
    return Has(frame.kind, kRtMotionInterpolated) ? RtCollectVirtualPath(build)
                                                  : RtTransformVirtualTargets(build);
  }
  return kOk;
}

int16_t RtCheckMovedAxes(RtMotionBuild& build) {
  RtMotionFrame& frame = *build.frame;
  RtCoreDescriptor& core = *build.core;
  RtConfigRecord& config = *core.config;
  const bool homing = Has(frame.kind, kRtMotionHoming);
  const bool jog = Has(frame.kind, kRtMotionJog);
  const bool absolute = !Has(frame.kind, kRtMotionDistances);

  if (jog) {
    if (!build.jogCounted) {
      if (config.jogCount < 0xFF) ++config.jogCount;
      build.jogCounted = true;
    }
    if (config.jogCount > kMostJogs) return kTooManyJogs;
  }

  if (absolute && !homing && config.systemState != 10 && !jog && !build.notCommanding) {
    for (uint16_t k = 0; k < build.axisCount; ++k) {
      const RtAxis& axis = *build.axes[k].axis;
      if (!Has(axis.stateFlags, kRtStateGearSlave) ||
          Has(axis.stateFlags, kRtStateSubtractReversal)) {
        continue;
      }
      const RtAxis* partner = axis.gantryPartner;
      const bool free =
          partner != nullptr && (Has(axis.markerFlags, kRtMarkerPartnerDecoupled) ||
                                 Has(partner->handshakeFlags, kRtHandshakePartnerReady));
      if (!free) return kBadRequest;
    }
  }

  if (homing && !Has(frame.kind, kRtMotionHomingNoReversal)) {
    for (uint16_t k = 0; k < build.axisCount; ++k) {
      RtAxis& axis = *build.axes[k].axis;
      axis.stateFlags =
          static_cast<uint16_t>((axis.stateFlags | kRtStateHoming) & ~kRtStateReferenced);
      axis.startFlags = static_cast<uint16_t>(axis.startFlags & ~kRtStartHomingMarks);
    }
  }

  // The physical axes of the move; a virtual axis stands for its physical axis of the slot.
  build.physicalMask = 0;
  for (uint16_t k = 0; k < build.axisCount; ++k) {
    const RtAxis& axis = *build.axes[k].axis;
    if (IsVirtual(axis)) {
      if (Has(axis.stateFlags, kRtStateGearMaster)) build.coupled = true;
      const int slot = VirtualSlot(axis);
      if (slot > 0 && axis.physical[slot - 1] != nullptr) {
        build.physicalMask |= RtAxisBit(*axis.physical[slot - 1]);
      }
      continue;
    }
    build.physicalMask |= RtAxisBit(axis);
  }

  RtMotionHandle* handle = build.handle;
  const bool incrementalIn7 = !absolute && config.systemState == 7;
  if (build.interpreterEntry && handle != nullptr && Has(handle->flagsA, kRtHandleOwnsAxes) &&
      !incrementalIn7) {
    for (uint32_t n = 1; n <= core.counts.axes && n <= 64; ++n) {
      const uint64_t bit = uint64_t{1} << (n - 1);
      if (!Has(build.physicalMask, bit) || Has(handle->axisMask, bit)) continue;
      const RtAxis& axis = core.axes[n - 1];
      if (Has(axis.startFlags, kRtStartVelocityMode) ||
          Has(axis.groupFlags, kRtGroupMotionAtRest) || Has(config.handleOwnedAxesMask, bit)) {
        return kAxisTaken;
      }
      if (Has(handle->endCode, 1u)) continue;
      if (handle->speedOverride > axis.handleSpeedFactor) {
        if (!build.speedLowered) {
          build.speedLowered = true;
          build.handleSpeed = handle->speedOverride;
        }
        handle->speedOverride = axis.handleSpeedFactor;
      }
      config.handleOwnedAxesMask |= bit;
      build.ownershipAdded |= bit;
      handle->axisMask |= bit;
      build.handleMaskAdded |= bit;
    }
  }

  const bool circle = Has(frame.kind, kRtMotionCircular);
  if ((circle || build.virtualAxes) && core.blockExtras.freeCount < 2) return kNoExtra;
  const uint32_t joint = kRtMotionFirstJointPlus | kRtMotionFirstJointMinus;
  if ((frame.options & joint) == joint) return kBadRequest;
  if (Has(frame.options, joint) && !build.virtualAxes) return kBadRequest;
  return kOk;
}

int16_t RtFillBlockAxes(RtMotionBuild& build) {
  RtMotionBlock* block = build.block;
  if (block == nullptr) return kResend;
  RtMotionFrame& frame = *build.frame;
  RtCoreDescriptor& core = *build.core;
  const uint16_t state = core.config->systemState;
  const bool homing = Has(frame.kind, kRtMotionHoming);
  // The second commanded position follows the block's target where the levels do not keep
  // it themselves (an interpolated virtual move's path check keeps its joints'); the blocks of
  // a handle with blending off run, and each starts where the one before it ends. A joint move
  // of a pair's coordinates is its joints' move.
  const bool updateHeld =
      state != 10 && state != 7 && state != 8 &&
      !(build.virtualAxes && Has(frame.kind, kRtMotionInterpolated)) &&
      (build.handle == nullptr || !RtBlocksAfterConditionDropped(build.handle->optionFlags)) &&
      (Has(frame.kind, kRtMotionDistances) ||
       (build.handle != nullptr && Has(build.handle->optionFlags, kRtOptionsGiven)));

  RtBlockAxisChunk* chunk = nullptr;
  for (uint16_t k = 0; k < build.axisCount; ++k) {
    RtMotionBuildAxis& a = build.axes[k];
    if (k % 3 == 0) {
      chunk = RtTakeAxisChunk(core, *block);
      if (chunk == nullptr) return kResend;
      chunk->used = 0;
      for (RtBlockAxisEntry& e : chunk->entries) e = RtBlockAxisEntry{};
      ++block->chunkCount;
    }
    RtBlockAxisEntry& e = chunk->entries[chunk->used++];
    e.target = a.target;
    e.cosine = a.distance;
    e.axis = a.axis;
    e.start = a.start;
    e.flags = a.entryFlags;
    if (updateHeld && !IsVirtual(*a.axis)) a.axis->heldCommandPosition = a.target;
  }
  block->entryCount = static_cast<uint8_t>(build.axisCount);
  block->axisMask = build.physicalMask;

  if (homing && build.axisCount > 0) {
    const RtAxis& axis = *build.axes[0].axis;
    uint16_t mode = 0;
    if (Has(frame.kind, kRtMotionHomingMode4 | kRtMotionHomingMode1 | kRtMotionHomingMode2)) {
      if (Has(frame.kind, kRtMotionHomingMode4)) mode |= kRtBlock5HomingPreset;
      if (Has(frame.kind, kRtMotionHomingMode1)) mode |= kRtBlock5HomingMode1;
      if (Has(frame.kind, kRtMotionHomingMode2)) mode |= kRtBlock5HomingMode2;
    } else {
      if (Has(axis.modeA, kRtModeAHomingMode4)) mode |= kRtBlock5HomingPreset;
      if (Has(axis.modeA, kRtModeAHomingMode1)) mode |= kRtBlock5HomingMode1;
      if (Has(axis.modeA, kRtModeAHomingMode2)) mode |= kRtBlock5HomingMode2;
    }
    if (Has(frame.kind, kRtMotionHomingNoReversal)) {
      if (Has(mode, kRtBlock5HomingMode2 | kRtBlock5HomingPreset)) return kBadRequest;
      mode |= kRtBlock5NoReversal;
    }
    block->flags[4] = static_cast<uint16_t>((block->flags[4] & ~kRtBlock5HomingMode) | mode);
  }
  return kOk;
}

int16_t RtServoCheckBlock(RtMotionBuild& build) {
  RtMotionBlock* block = build.block;
  if (block == nullptr) return kOk;
  if (Has(block->flags[3], kRtBlock4Transparent | kRtBlock4NoOutput)) return kOk;
  const RtMotionFrame& frame = *build.frame;
  const RtConfigRecord& config = *build.core->config;
  const bool servoOnDone = Has(config.flags1, kRtOverrunCounting);
  const bool absolute = !Has(frame.kind, kRtMotionDistances);
  const bool conditionMove =
      Has(frame.kind, kRtMotionStopOnCondition) && !Has(frame.kind, kRtMotionCodes26And27);

  for (RtBlockAxisChunk* chunk = block->firstChunk; chunk != nullptr; chunk = chunk->next) {
    for (uint8_t i = 0; i < chunk->used && i < 3; ++i) {
      RtAxis* axis = chunk->entries[i].axis;
      if (axis == nullptr) continue;
      if (!servoOnDone) return kServoNotOn;
      if (Has(axis->modeB, kRtModeBServoOff)) return kServoOff;
      if (Has(axis->stateFlags, kRtStateSpecialPhases)) return kServoNotOn;
      bool passes = false;
      if (Has(axis->stateFlags, kRtStateServoOn)) {
        if (Has(axis->startFlags, kRtStartBrakeEngaging | kRtStartBrakeReleasing)) {
          axis->latchFlags |= kRtLatchReenable;
          build.latchResult12 = true;
        } else if (Has(axis->startFlags, kRtStartBrakeEngaged)) {
          if (int16_t status = WaitOrResend(build, *axis); status != kOk) return status;
        } else {
          passes = true;
        }
      } else if (Has(axis->markerFlags, kRtMarkerPowerDownAtRest)) {
        axis->latchFlags |= kRtLatchReenable;
        if (int16_t status = WaitOrResend(build, *axis); status != kOk) return status;
      } else if (conditionMove || build.notCommanding) {
        // The block runs without command output: nothing of the servo matters.
        block->flags[3] |= kRtBlock4Transparent;
        block->flags[3] |=
            Has(frame.kind, kRtMotionStopOnCondition) ? kRtBlock4JogLike : kRtBlock4NoOutput;
        return kOk;
      } else {
        return kServoNotOn;
      }
      if (!passes) continue;
      if (RampResync(axis) || RampResync(axis->gantryPartner)) block->flags[5] |= kRtBlock6Boost;
      if (build.interpreterEntry && absolute && Has(axis->modeA, kRtModeAMustReference) &&
          !Has(axis->markerFlags, kRequestFlags6And7) &&
          !Has(axis->stateFlags, kRtStateReferenced | kRtStateHoming)) {
        return kNotReferenced;
      }
      if (axis->resolvedPartner[0] != nullptr || axis->resolvedPartner[1] != nullptr) {
        block->flags[1] |= kRtBlock2Anticollision;
      }
    }
  }
  return build.latchResult12 ? kResend : kOk;
}

void RtRestoreMotionAxes(RtMotionBuild& build) {
  const bool stopWhileIdle = Has(build.frame->options, kRtMotionStopWhileIdle);
  for (uint16_t k = 0; k < build.axisCount && k < kRtMotionFrameEntries; ++k) {
    RtMotionBuildAxis& a = build.axes[k];
    if (a.axis == nullptr) continue;
    a.axis->stateFlags = a.stateFlags;
    a.axis->startFlags = a.startFlags;
    a.axis->heldCommandPosition = a.heldCommandPosition;
    if (stopWhileIdle) a.axis->latchFlags &= static_cast<uint16_t>(~kRtLatchReenable);
  }
}
