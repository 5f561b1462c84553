// Level 8: the followers of a running point table move with its leading axis.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_homing_level.h"
#include "driver/core/levels/rt_point_tables.h"

namespace {

constexpr double kNeverThreshold = 1e30;
constexpr double kStepLimit = 2147483647.0;
constexpr uint16_t kTypeDriveLoop = 220;
constexpr uint32_t kHostTableBit = 0x100;

bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

RtAxisPosition* PositionOf(RtAxis& axis) { return axis.position; }

double SetPoint(const RtAxis& axis) {
  return axis.position != nullptr ? static_cast<double>(axis.position->setPoint)
                                  : static_cast<double>(axis.actualPosition);
}

int32_t LastStep(const RtAxis& axis) {
  return axis.position != nullptr ? axis.position->lastStep : 0;
}

int32_t PendingStep(const RtAxis& axis) {
  return axis.position != nullptr ? axis.position->step : 0;
}

void SetStep(RtAxis& axis, int32_t step) {
  if (axis.position != nullptr) axis.position->step = step;
}

bool Ready(const RtAxis& axis) { return Has(axis.stateFlags, kRtStateServoOn); }

bool Rotary(const RtAxis& axis) { return Has(axis.modeB, kRtModeBRotary) && axis.revolution > 0; }

double Coordinate(const RtPointTable& t, const double* point, uint16_t k) {
  return RtTableCoordinate(t, point, k);
}

double* PointAt(const RtPointTable& t, uint32_t i) {
  return t.firstPoint + uint64_t{i} * t.axisCount;
}

void RaiseHost(RtCoreDescriptor& core) {
  if (core.config->motionEventFlag != nullptr)
    core.config->motionEventFlag->fetch_or(kHostTableBit);
}

// Step 1: the start check.
void StartCheck(RtPointTable& t) {
  if (!Has(t.stateFlags, kRtTableStartCheck)) return;
  if (!Has(t.stateFlags, kRtTableStartPhase)) {
    for (uint16_t k = 0; k < t.axisCount; ++k) {
      const RtAxis& axis = *t.axes[k].axis;
      if (axis.tableStartThreshold >= kNeverThreshold || axis.position == nullptr) continue;
      double error = static_cast<double>(axis.position->setPoint - axis.actualPosition);
      if (axis.command.type == kTypeDriveLoop) error *= axis.scale;
      if (std::fabs(error) >= axis.tableStartThreshold) {
        t.stateFlags |= kRtTableStartPhase;
        break;
      }
    }
  }
  const RtAxisPosition* lead = t.axes[0].axis->position;
  if (Has(t.stateFlags, kRtTableStartPhase) && !Has(t.stateFlags, kRtTableStartMatched) &&
      (lead == nullptr || lead->step == 0) && t.matchedMask == t.requiredMask) {
    t.stateFlags |= kRtTableStartMatched;
  }
}

struct Pass {
  RtCoreDescriptor& core;
  RtPointTable& t;
  RtAxis& lead;
  RtMotionBlock* block = nullptr;
  RtSpindle* spindle = nullptr;  // the lead's spindle, when the table is bound to it
  double k = 1.0;                // lead units per path unit
  double deceleration = 0;       // of the path
  double leadSpeed = 0;          // the lead's step of the last cycle
  bool stopMarks = false;        // a follower is not ready
  double limit = 1e30;           // the path limit this pass puts on the block
};

// Step 5: the origins of the axes' coordinates.
void TakeOrigins(Pass& p) {
  RtPointTable& t = p.t;
  // The approach row starts as the first point; run-up points worked out stay in it.
  if (t.pointsStored > 0) {
    const bool keep = Has(t.stateFlags, kRtTableRunUpPoints);
    std::memcpy(t.approachRow, t.firstPoint, keep ? sizeof(double) : t.pointStride);
  }
  const bool reverse = Has(t.runFlags, kRtRunReverse);
  for (uint16_t k = 0; k < t.axisCount; ++k) {
    RtAxis& axis = *t.axes[k].axis;
    const double o = axis.offset + static_cast<double>(axis.coupledOffset);
    if (!Rotary(axis)) {
      t.origins[k] = o;
      continue;
    }
    const double rev = static_cast<double>(axis.revolution);
    double x = o + SetPoint(axis);
    if (k == 0) {
      if (!Ready(axis)) x = o + static_cast<double>(axis.actualPosition);
      x += reverse ? t.runUp : -t.runUp;
    }
    const double m = x - std::floor(x / rev) * rev;
    if (k == 0 && !Has(t.stateFlags, kRtTableShorterWay)) {
      t.origins[k] = x - m + (reverse ? rev : 0.0);
      continue;
    }
    double origin = x - m;
    const double first = t.pointsStored > 0 ? t.firstPoint[k] : 0.0;
    if (2 * (first - m) > rev) origin -= rev;
    if (2 * (first - m) < -rev) origin += rev;
    t.origins[k] = origin;
  }
  if (!Has(t.runFlags, kRtRunStreamed)) t.stateFlags |= kRtTableOriginsTaken;
}

double Lead(const Pass& p) {
  const RtPointTable& t = p.t;
  const RtAxis& a = p.lead;
  double l = Ready(a) && !Has(t.runFlags, kRtRunLeadActual) ? SetPoint(a)
                                                            : static_cast<double>(a.actualPosition);
  if (Has(t.runFlags, kRtRunExtrapolate)) l += LastStep(a);
  return l - t.origins[0];
}

// The span of the table per axis: its coordinate in the last written point minus the first.
double Span(const RtPointTable& t, uint16_t k) {
  return t.pointsStored > 0 ? t.lastWritten[k] - t.firstPoint[k] : 0.0;
}

// The span shift: sense +1 forward (the table goes on past its end), -1 back. Axes with
// follow bits 3 or 4 are re-framed; with others the origins move when asked.
void ShiftBySpan(Pass& p, double sense, bool origins, double& lead) {
  RtPointTable& t = p.t;
  for (uint16_t k = 0; k < t.axisCount; ++k) {
    RtAxis& axis = *t.axes[k].axis;
    const double s = Span(t, k) * sense;
    const uint32_t follow = t.axes[k].followFlags;
    if (Has(follow, kRtFollowShiftOffset)) {
      axis.offset += s;
    } else if (Has(follow, kRtFollowShiftFrame)) {
      const int64_t shift = RtRoundToInteger<int64_t>(-s);
      if (RtAxisPosition* position = PositionOf(axis)) position->setPoint += shift;
      axis.commandedPosition += shift;
      axis.holdPosition += shift;
      axis.actualPosition += shift;
      RtRestartAxisCount(axis);
    } else if (origins) {
      t.origins[k] += s;
      if (k == 0) lead -= s;
    }
  }
}

// Before the first point: the approach row's leading slot follows the lead and its follower
// slots the followers' set-points, so that the followers hold where they stand.
double* BeforeFirst(Pass& p, double lead) {
  RtPointTable& t = p.t;
  t.segmentCounter = 0;
  t.currentPoint = t.firstPoint;
  t.runFlags |= kRtRunBeforeFirst;
  if (Has(t.stateFlags, kRtTableRunUp)) return t.approachRow;  // the run-up blends from it
  t.approachRow[0] = lead;
  for (uint16_t k = 1; k < t.axisCount; ++k) {
    t.approachRow[k] = SetPoint(*t.axes[k].axis) - t.origins[k];
  }
  return t.approachRow;
}

// A streamed table slides its unread points to the start of the storage.
void Slide(Pass& p) {
  RtPointTable& t = p.t;
  if (!Has(t.runFlags, kRtRunStreamed) || t.segmentCounter < t.halfWindow) return;
  const uint32_t done = t.segmentCounter;
  std::memmove(t.firstPoint, PointAt(t, done), uint64_t{t.pointsStored - done} * t.pointStride);
  t.pointsStored -= done;
  t.pointsDone += done;
  t.segmentCounter = 0;
  t.currentPoint = t.firstPoint;
  t.lastWritten = PointAt(t, t.pointsStored - 1);
  if (t.shiftOriginPoint != nullptr) {  // the shift origin moves with its point, or is gone
    const bool kept = t.shiftOriginCounter >= done;
    t.shiftOriginCounter = kept ? t.shiftOriginCounter - done : 0;
    t.shiftOriginPoint = kept ? PointAt(t, t.shiftOriginCounter) : nullptr;
  }
  RaiseHost(p.core);
}

enum class Search { kFound, kWait, kEnd };

// Step 8: the segment of the lead; *start the segment's first point.
Search FindSegment(Pass& p, double& lead, double** start) {
  RtPointTable& t = p.t;
  const double s = Has(t.runFlags, kRtRunReverse) ? -1.0 : 1.0;
  t.runFlags &= ~kRtRunBeforeFirst;
  if (t.pointsStored < 2) {  // no segment yet: a streamed table waits for its points
    *start = BeforeFirst(p, lead);
    const bool waits = Has(t.runFlags, kRtRunStreamed) && !Has(t.runFlags, kRtRunClosed);
    return waits ? Search::kWait : Search::kEnd;
  }
  const bool stopping = Has(t.runFlags, kRtRunStopping);
  for (uint32_t guard = 0; guard < 2 * t.pointsStored + 4; ++guard) {
    uint32_t& i = t.segmentCounter;
    if (i + 1 >= t.pointsStored) i = t.pointsStored - 2;
    t.currentPoint = PointAt(t, i);
    if (s * lead < s * Coordinate(t, t.currentPoint, 0)) {
      if (i > 0) {
        --i;
        continue;
      }
      if (Has(t.runFlags, kRtRunCyclic) && Has(t.stateFlags, kRtTableSegmentFound) && !stopping) {
        ShiftBySpan(p, -1.0, true, lead);
        i = t.pointsStored - 2;
        continue;
      }
      *start = BeforeFirst(p, lead);
      return Search::kFound;
    }
    if (s * lead > s * Coordinate(t, PointAt(t, i + 1), 0)) {
      if (i + 2 < t.pointsStored) {
        ++i;
        t.runFlags &= ~kRtRunWrapped;
        Slide(p);
        continue;
      }
      // Beyond the last written point. A table that goes on by origin shift reads its last
      // point as the wrap point one turn back and goes on from its shift origin.
      if (Has(t.runFlags, kRtRunOriginShift) && !Has(t.runFlags, kRtRunClosed) &&
          t.shiftOriginPoint != nullptr && p.lead.revolution > 0 && !stopping &&
          !Has(t.runFlags, kRtRunWrapped)) {
        const double turn = static_cast<double>(p.lead.revolution) * s;
        t.wrapPoint = t.lastWritten;
        t.runFlags |= kRtRunWrapped;
        t.origins[0] += turn;
        lead -= turn;
        i = t.shiftOriginCounter;
        t.currentPoint = t.shiftOriginPoint;
        continue;
      }
      const bool streamedOpen = Has(t.runFlags, kRtRunStreamed) && !Has(t.runFlags, kRtRunClosed);
      if (!stopping && !(streamedOpen && t.shiftedWhileWaiting)) {
        const bool cyclic = Has(t.runFlags, kRtRunCyclic);
        ShiftBySpan(p, 1.0, cyclic, lead);
        if (cyclic) {
          i = 0;
          continue;
        }
        t.shiftedWhileWaiting = streamedOpen;
      }
      *start = PointAt(t, i);
      if (streamedOpen) return Search::kWait;
      t.runFlags |= kRtRunStopping;
      return Search::kEnd;
    }
    t.stateFlags |= kRtTableSegmentFound;
    t.shiftedWhileWaiting = false;
    *start = t.currentPoint;
    return Search::kFound;
  }
  *start = t.currentPoint;
  return Search::kFound;
}

// The follower's step toward d under its limits; the residual keeps what is not commanded.
void FollowerStep(Pass& p, uint16_t k, double d) {
  RtPointTable& t = p.t;
  RtAxis& axis = *t.axes[k].axis;
  const uint32_t follow = t.axes[k].followFlags;
  if (Has(follow, kRtFollowLimitsPath) && d != 0) {
    const double r = static_cast<double>(axis.limits[0]) * std::fabs(p.leadSpeed) / std::fabs(d);
    if (r > 0 && (t.pathRatio == 0 || r < t.pathRatio)) t.pathRatio = static_cast<float>(r);
  }
  double v = d;
  if (!Has(follow, kRtFollowUnlimited)) {
    const double vmax = static_cast<double>(axis.limits[0]);
    v = std::clamp(v, -vmax, vmax);
    const double last = LastStep(axis);
    const double change = v - last;
    const bool raises = std::fabs(v) > std::fabs(last) && (v >= 0) == (last >= 0);
    const double limit = static_cast<double>(raises ? axis.limits[1] : axis.limits[2]);
    if (limit > 0) v = last + std::clamp(change, -limit, limit);
  }
  const bool saturated = std::fabs(v) > kStepLimit;
  v = std::clamp(v, -kStepLimit, kStepLimit);
  t.residuals[k] = d - v;
  const double commanded = Has(follow, kRtFollowUnlimited) && !saturated ? d : v;
  SetStep(axis, RtRoundToInteger<int32_t>(commanded));
}

// Step 9's end: the followers brake to rest; true once none moves.
bool BrakeFollowers(Pass& p) {
  RtPointTable& t = p.t;
  bool moving = false;
  for (uint16_t k = 1; k < t.axisCount; ++k) {
    RtAxis& axis = *t.axes[k].axis;
    const int32_t last = LastStep(axis);
    if (last == 0) continue;
    const int32_t d = std::max<int32_t>(axis.limits[2], 1);
    const int32_t step =
        t.stopAtOnce ? 0 : (last > 0 ? std::max(last - d, 0) : std::min(last + d, 0));
    SetStep(axis, step);
    if (step != 0) {
      moving = true;
      axis.stateFlags |= kRtStateMotion;
    }
  }
  if (moving) {
    t.runFlags |= kRtRunFollowerMoving;
  } else {
    t.runFlags &= ~kRtRunFollowerMoving;
  }
  return !moving;
}

// Step 10: the axes that must reach their start positions.
void StartPositions(Pass& p) {
  RtPointTable& t = p.t;
  p.limit = 0;
  for (uint16_t k = 0; k < t.axisCount; ++k) {
    RtAxis& axis = *t.axes[k].axis;
    const uint64_t bit = RtAxisBit(axis);
    if ((t.requiredMask & bit) == 0) continue;
    SetStep(axis, 0);  // the start step takes the place of the table's
    const long double rest = axis.tableStartPosition - SetPoint(axis);
    const int32_t step =
        RtRoundToInteger<int32_t>(static_cast<double>(RtNextStep(axis, rest, kRtPlanSecondLimits)));
    SetStep(axis, step);
    if (step == 0 && LastStep(axis) == 0) t.matchedMask |= bit;
  }
}

// The block of the lead keeps to the limit: its plan is redone.
void LimitBlock(RtMotionBlock& b, float limit) {
  if (Has(b.flags[1], kRtBlock2TableSpeed) && b.tableSpeed == limit) return;
  b.tableSpeed = limit;
  b.flags[1] |= kRtBlock2TableSpeed;
  b.flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
  b.flags[1] &= static_cast<uint16_t>(~(kRtBlock2BrakingToEnd | kRtBlock2PastBrakingPoint));
}

// Step 11 for a table bound to the lead's spindle: the follower's ratio becomes the spindle's
// speed target, and the spindle ramps to it on level 15.
void SpindleRatio(Pass& p, bool limited) {
  RtPointTable& t = p.t;
  RtSpindle& s = *p.spindle;
  if (!limited || !(p.k > 0)) return;
  const double ratio = std::round(
      std::min(static_cast<double>(t.pathRatio), static_cast<double>(t.tableSpeedLimit)));
  if (static_cast<float>(ratio) == t.pathLimit) return;
  t.pathLimit = static_cast<float>(ratio);
  s.targetSpeed = static_cast<float>(ratio / p.k);
  constexpr uint16_t kBusy = kRtSpindleRamping | kRtSpindleCommandPending;
  if ((s.stateFlags & kBusy) != 0) return;
  s.stateFlags |= kRtSpindleFinishedByAxis;
  s.endCode = 0;
  s.counter = 2000;
  RtPostTaskInsert(*p.core.state, RtLevel::kSpindle, &s);
}

// Step 11: the path limit fed back to the block: the follower's ratio (smoothed by the lead's
// acceleration and deceleration) and what the pass asked for.
void PathRatio(Pass& p, bool limited) {
  RtPointTable& t = p.t;
  RtMotionBlock* b = p.block;
  if (p.spindle != nullptr) {
    SpindleRatio(p, limited);
    return;
  }
  if (limited) {
    const double current = t.pathLimit < 1e29f ? t.pathLimit : std::fabs(p.leadSpeed);
    const double up = 0.25 * p.lead.limits[1], down = 0.25 * p.lead.limits[2];
    double next = std::clamp(static_cast<double>(t.pathRatio), current - down, current + up);
    next = std::min(next, static_cast<double>(t.tableSpeedLimit));
    t.pathLimit = static_cast<float>(std::round(std::max(next, 0.0)));
    p.limit = std::min(p.limit, static_cast<double>(t.pathLimit));
  } else {
    t.pathLimit = 1e30f;
  }
  if (b == nullptr) return;
  if (p.limit < 1e29) {
    LimitBlock(*b, static_cast<float>(std::round(p.limit)));
  } else if (Has(b->flags[1], kRtBlock2TableSpeed)) {
    b->flags[1] &= static_cast<uint16_t>(~kRtBlock2TableSpeed);  // free again: planned anew
    b->flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
    b->flags[1] &= static_cast<uint16_t>(~(kRtBlock2BrakingToEnd | kRtBlock2PastBrakingPoint));
  }
}

// Step 12: the table ends and leaves the level.
void EndTable(Pass& p) {
  RtPointTable& t = p.t;
  RtConfigRecord& config = *p.core.config;
  t.requiredMask = 0;
  config.tableAxesMask &= ~(t.axisMask | RtAxisBit(p.lead));
  for (uint16_t k = 0; k < t.axisCount; ++k) {
    RtAxis& axis = *t.axes[k].axis;
    axis.tableStartThreshold = kNeverThreshold;
    if (k == 0) continue;
    const int64_t setPoint =
        axis.position != nullptr ? axis.position->setPoint : axis.actualPosition;
    axis.commandedPosition = setPoint;
    axis.heldCommandPosition = setPoint;
    axis.stateFlags &= static_cast<uint16_t>(~kRtStateMotion);
  }
  if (p.block != nullptr) p.block->flags[1] &= static_cast<uint16_t>(~kRtBlock2TableSpeed);
  t.pointsDone += t.segmentCounter;
  t.segmentCounter = 0;
  t.currentPoint = t.firstPoint;
  t.runFlags |= kRtRunFinished;
  t.runFlags &= ~(kRtRunStopping | kRtRunFollowerMoving | kRtRunSuspended | kRtRunRunning |
                  kRtRunBit25 | kRtRunBit26 | kRtRunBeforeFirst);
  t.stateFlags &=
      ~(kRtTableStartCheck | kRtTableStartPhase | kRtTableOriginsTaken | kRtTableSegmentFound);
  RtPostTaskRemove(*p.core.state, RtLevel::kPointTable, &t);
  RaiseHost(p.core);
}

void RunPass(Pass& p) {
  RtPointTable& t = p.t;
  t.runFlags |= kRtRunRunning;
  t.pathRatio = 0;
  StartCheck(t);
  // Step 2: the path source.
  p.block = p.lead.interpolationBlock;
  if (p.block != nullptr) {
    t.runFlags |= kRtRunBoundToBlock;
    p.deceleration = p.block->decelerationLimit;
    t.tableSpeedLimit = std::max(p.block->speed, 1.0f);  // the block's own speed
  } else {
    t.runFlags &= ~kRtRunBoundToBlock;
    if (RtSpindle* s = p.lead.spindle) {
      // The spindle's revolutions a cycle into the lead's counts a cycle.
      p.spindle = s;
      p.k = p.lead.speedGain != 0 ? s->speedScale / p.lead.speedGain : 0.0;
      if (!std::isfinite(p.k)) p.k = 0;
      p.deceleration = s->acceleration * p.k;
      t.tableSpeedLimit = static_cast<float>(s->currentSpeed * s->override * p.k);
      t.pathLimit = t.tableSpeedLimit;
    }
  }
  p.leadSpeed = LastStep(p.lead);
  // Step 3: a stop request.
  if (Has(t.runFlags, kRtRunStopRequest)) {
    t.runFlags &= ~(kRtRunCyclic | kRtRunFollowerMoving);
    p.limit = 0;
    if (p.block != nullptr) {
      LimitBlock(*p.block, 0);
      // The planner never plans a moving block below one count a cycle: that is at rest.
      if (p.block->pathSpeed <= 1 && p.block->targetPathSpeed <= 1) t.runFlags |= kRtRunStopping;
    } else if (p.spindle != nullptr) {
      if (!(p.spindle->currentSpeed * p.k > 0)) t.runFlags |= kRtRunStopping;
    } else {
      t.runFlags |= kRtRunStopping;
    }
  }
  if (Has(t.runFlags, kRtRunSuspended)) return;
  if (Has(t.runFlags, kRtRunStopping) && Has(t.runFlags, kRtRunStopRequest)) {
    if (BrakeFollowers(p)) EndTable(p);
    return;
  }
  // Step 5: the origins.
  if (!Has(t.stateFlags, kRtTableOriginsTaken)) TakeOrigins(p);
  double targets[kRtTableAxesMax] = {};
  if (Has(t.stateFlags, kRtTableApproach)) {
    RtSegmentTargets(p.core, t, t.firstPoint, 0, targets);
    return;
  }
  double lead = Lead(p);
  // Step 7: braking at the end of a streamed table.
  bool skipToStart = false;
  if (Has(t.runFlags, kRtRunStreamed) && !Has(t.runFlags, kRtRunClosed | kRtRunStopRequest) &&
      (p.block != nullptr || p.spindle != nullptr) && t.pointsStored > 0) {
    // The path stands a step ahead of the lead's set-point already: the step the block gave
    // the lead in the last cycle, which the servo level takes only after this one.
    const double ahead = lead + static_cast<double>(PendingStep(p.lead));
    const double d = Has(t.stateFlags, kRtTableSegmentFound) ? t.lastWritten[0] - ahead
                                                             : t.lastWritten[0] - t.firstPoint[0];
    const double a = p.deceleration;
    // What is left ahead of the lead along the table (none once past the point), less half a
    // deceleration: the block's step is the mean of two cycles' speeds, so braking moves the
    // lead that much further than its speed.
    const double sense = Has(t.runFlags, kRtRunReverse) ? -1.0 : 1.0;
    const double left = std::max(sense * d * p.k - 0.5 * a, 0.0);
    double v = a > 0 ? std::sqrt((2 * left + a) * a) - a : 0.0;
    if (!(v > 0)) v = 0;
    p.limit = std::min(p.limit, v);
    if (!Has(t.stateFlags, kRtTableOriginsTaken) && p.limit < std::fabs(p.leadSpeed)) {
      skipToStart = true;
    } else {
      t.stateFlags |= kRtTableOriginsTaken;
    }
  }
  bool limited = false;
  if (!skipToStart) {
    double* start = nullptr;
    const Search found = FindSegment(p, lead, &start);
    if (found == Search::kWait) {
      p.limit = 0;
      for (uint16_t k = 1; k < t.axisCount; ++k) SetStep(*t.axes[k].axis, 0);
    } else if (found == Search::kEnd && !Has(t.runFlags, kRtRunCoast)) {
      if (BrakeFollowers(p)) EndTable(p);
      return;
    } else {
      if (!RtSegmentTargets(p.core, t, start, lead, targets)) return;
      if (Has(t.stateFlags, kRtTableRunUp) && !Has(t.stateFlags, kRtTableSegmentFound) &&
          t.runUp == 0) {
        return;
      }
      for (uint16_t k = 1; k < t.axisCount; ++k) {
        RtAxis& axis = *t.axes[k].axis;
        if (!Ready(axis)) p.stopMarks = true;
        axis.stateFlags |= kRtStateMotion;
        t.targets[k] = targets[k] + t.origins[k];
        FollowerStep(p, k, t.targets[k] - SetPoint(axis));
      }
      if (p.stopMarks) {
        t.runFlags |= kRtRunStopRequest | kRtRunStopping;
        t.pathRatio = 0;
      }
      // Coasting out past the end: the table ends once no follower is given a step.
      if (found == Search::kEnd) {
        bool moving = false;
        for (uint16_t k = 1; k < t.axisCount; ++k) {
          moving = moving ||
                   (t.axes[k].axis->position != nullptr && t.axes[k].axis->position->step != 0);
        }
        if (!moving) {
          EndTable(p);
          return;
        }
      }
      limited = t.pathRatio > 0;
    }
  }
  if (Has(t.stateFlags, kRtTableStartPhase)) StartPositions(p);
  PathRatio(p, limited);
}

}  // namespace

void RtPointTablePass(RtCoreDescriptor& core, RtPointTable& table) {
  if (table.axisCount == 0 || table.axes[0].axis == nullptr) return;
  Pass p{core, table, *table.axes[0].axis};
  RunPass(p);
}

void RtPointTableTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  auto* table = static_cast<RtPointTable*>(context);
  if (core == nullptr || table == nullptr) return;
  RtPointTablePass(*core, *table);
}

void RtInstallPointTableLevel(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kPointTable)].routine = RtPointTableTask;
}
