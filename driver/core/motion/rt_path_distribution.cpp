/*
 * Turns one block's path state for a cycle into a target for its axes and, once the block has
 * reached its end, waits for them to settle and lets them go. RtDistributeBlock builds a
 * Distribution for a single call, whose Run walks the axis entries: each is routed, claimed, given
 * its target and committed before it may settle. Settle judges one entry, and FinishSettling then
 * judges the block from what the walk gathered, so it has to come after the walk. Progress that
 * must outlast a call lives in the block's flags, settle word and countdowns and in the axis
 * records. The arc, straight and pulse formulas at the end are free functions that keep no state.
 */
#include "driver/core/motion/rt_path_distribution.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/motion/rt_block_services.h"
#include "driver/core/motion/rt_group_motion.h"
#include "driver/core/motion/rt_virtual_paths.h"

namespace {

// ---- bits this routine alone names ----------------------------------------------------------
constexpr uint16_t kConditionPress = 1u << 7;  // condition flags: a press condition
constexpr uint16_t kLoopPressBits =
    kRtLoopPressActive | kRtLoopFixedOutput;   // loop flags the press keeps
constexpr uint16_t kHandleFeedHeld = 1u << 4;  // handle flags A: an axis holds the feed
constexpr uint8_t kCircularPath = 0;

// ---- the walk ---------------------------------------------------------------------------------

bool IsCurveBlock(const RtMotionBlock& b) { return b.blendKind >= 1 && b.blendKind <= 3; }
bool Stopping(const RtMotionBlock& b) { return Has(b.flags[0], kRtBlockStopRequested); }
bool ErrorStop(const RtMotionBlock& b) { return Has(b.flags[5], kRtBlock6ErrorStop); }
bool IsPulseAxis(const RtAxis& a) { return Has(a.modeB, kRtModeBDriveLoop); }

bool HasEntryFor(const RtMotionBlock& b, const RtAxis* axis) {
  RtBlockAxisCursor c;
  while (const RtBlockAxisEntry* e = RtNextBlockAxis(b, c)) {
    if (e->axis == axis) return true;
  }
  return false;
}

// Lives for one call of RtDistributeBlock. Its counters therefore start at zero each time, and a
// block completes only when one single walk finds all its entries either released or passed over.
class Distribution {
 public:
  Distribution(RtCoreDescriptor& core, RtMotionBlock& block, RtDistributionPass& pass)
      : core_(core),
        b_(block),
        pass_(pass),
        remaining_(static_cast<double>(block.remainingLength)),
        step_(block.cycleStep) {}

  void Run();

 private:
  // kTarget commits the point for the current remaining length, kEndTarget the entry's end, and
  // kSettle commits nothing. kSkip leaves the entry unclaimed and untouched, and counts it as
  // passed over.
  enum class Route : uint8_t { kSkip, kTarget, kEndTarget, kSettle };
  Route RouteOf(const RtBlockAxisEntry& e, bool& toSettling) const;
  int64_t TargetOf(const RtBlockAxisEntry& e, int index) const;
  void Claim(RtAxis& axis) const;
  void Rebase(RtBlockAxisEntry& e) const;
  void Commit(RtBlockAxisEntry& e, int64_t target);
  void PulseStep(RtBlockAxisEntry& e, int64_t target);
  // Settling of one entry; true when the entry is released.
  bool Settle(RtBlockAxisEntry& e, bool first);
  void FinishSettling();
  void Release(RtAxis& axis) const;

  RtCoreDescriptor& core_;
  RtMotionBlock& b_;
  RtDistributionPass& pass_;
  const double remaining_;     // L
  const int32_t step_;         // s
  bool settlingSeen_ = false;  // an entry reached the settling in this call
  bool beginning_ = false;     // a last block began its settling bookkeeping in this call
  // Holds the answer for the last entry that began settling, since each one overwrites it.
  bool lastWasPulse_ = false;
  uint16_t released_ = 0;
  uint16_t entries_ = 0;
};

void Distribution::Run() {
  pass_.entriesServed = 0;
  pass_.entriesPassedOver = 0;
  pass_.released = false;
  pass_.restartPass = false;

  const bool atEnd = Has(b_.flags[0], kRtBlockAtEnd);
  const bool settling = Has(b_.flags[0], kRtBlockSettling);
  // The arc point is worked out once, before the walk, because TargetOf reads it for both plane
  // axes. It is left alone while settling, when nothing is committed, and at the end with speed
  // left, when entries take their end target or are skipped.
  if (b_.pathKind == kCircularPath && b_.extra != nullptr && !settling &&
      !(atEnd && b_.pathSpeed != 0)) {
    const RtArcPoint arc = RtArcCoordinates(b_, remaining_);
    b_.extra->arcAngle = arc.angle;
    b_.extra->arcPoint[0] = arc.first;
    b_.extra->arcPoint[1] = arc.second;
  }
  if (settling) {
    // A new cycle of the settling: the elapsed count grows, the positioning countdown falls,
    // and an axis out of its window (the servo level's mark) restarts the count.
    if (b_.settleWord < UINT16_MAX) ++b_.settleWord;
    if (b_.positioningCountdown != 0) --b_.positioningCountdown;
    if (Has(b_.flags[0], kRtBlockNotInPosition)) b_.settleWord = 0;
  }

  RtBlockAxisCursor cursor;
  int index = 0;
  bool first = true;
  while (RtBlockAxisEntry* e = RtNextBlockAxis(b_, cursor)) {
    // The index advances for entries without an axis too, so the first two positions stay the
    // plane of an arc whichever entries are empty.
    const int k = index++;
    if (e->axis == nullptr) continue;
    ++entries_;
    bool toSettling = false;
    const Route route = RouteOf(*e, toSettling);
    if (route == Route::kSkip) {
      ++pass_.entriesPassedOver;
      continue;
    }
    ++pass_.entriesServed;
    RtAxis& axis = *e->axis;
    Claim(axis);
    const bool virtualMove = Has(b_.blockKind, kRtBlockKindVirtualMove);
    const bool joint = virtualMove && Has(e->flags, kRtEntryVirtualPhysical);
    // A joint's target and share are of different axes (the joint's end, its coordinate's
    // share): a rebase from them would throw the joint off. Its coordinates carry the path.
    if (Has(b_.flags[2], kRtBlock3Rebase) && !joint) Rebase(*e);
    if (atEnd && b_.pathSpeed == 0) axis.groupFlags |= kRtGroupRefreshHold;
    if (route != Route::kSettle) {
      int64_t target = 0;
      if (joint) {
        // A joint of the pair: its coordinate stays the entry's current target.
        target = route == Route::kEndTarget ? RtVirtualJointEndTarget(core_, b_, *e)
                                            : RtVirtualJointTarget(core_, b_, *e, pass_.handedOver);
      } else {
        target = route == Route::kEndTarget ? e->target : TargetOf(*e, k);
        // The entry keeps the target as it was before the third joint's conversion below; only the
        // axis receives the converted value.
        e->current = target;
        if (virtualMove && Has(e->flags, kRtEntryThirdJoint)) {
          target = RtVirtualThirdJointTarget(core_, b_, *e, target, route == Route::kEndTarget);
        }
      }
      Commit(*e, target);
    }
    // The commit has to come first: an entry of a block that is not the last is normally released
    // in this same visit, and its end target must have been handed on by then.
    if (toSettling || route == Route::kSettle) {
      if (Settle(*e, first)) ++released_;
      first = false;
    }
  }
  // Cleared only after the walk, so that every served entry sees the request and the next cycle
  // does not rebase again.
  b_.flags[2] = static_cast<uint16_t>(b_.flags[2] & ~kRtBlock3Rebase);
  if (settlingSeen_) FinishSettling();
}

// Before the end every entry simply follows the path. At the end with speed 0, a stopping block
// keeps the target of its remaining length, since it may have stopped short; otherwise the end
// target is committed again each cycle until the settling flag is set, and from then on nothing
// is.
Distribution::Route Distribution::RouteOf(const RtBlockAxisEntry& e, bool& toSettling) const {
  if (!Has(b_.flags[0], kRtBlockAtEnd)) return Route::kTarget;
  if (b_.pathSpeed == 0) {
    if (Stopping(b_)) {
      toSettling = true;
      return Route::kTarget;
    }
    if (Has(b_.flags[0], kRtBlockSettling)) return Route::kSettle;
    toSettling = true;
    return Route::kEndTarget;
  }
  // At its end and still moving: it handed over in this pass. A pair's joints go on with
  // the block that took over.
  if (Has(e.flags, kRtEntryVirtualPhysical) && Has(b_.blockKind, kRtBlockKindVirtualMove)) {
    return Route::kSkip;
  }
  const RtMotionBlock* next = b_.next;
  const bool curveIntoCurve = IsCurveBlock(b_) && Has(b_.flags[0], kRtBlock1BlendsIntoNext) &&
                              next != nullptr && IsCurveBlock(*next);
  // A straight block's tangents hold its cosines: its axes always take their end here; on a
  // curve running into a curve only an axis without a start tangent does.
  if (!curveIntoCurve || e.tangents[0] == 0.0f) {
    toSettling = true;
    return Route::kEndTarget;
  }
  return Route::kSkip;
}

// Gives the target for the current remaining length. Curve blocks compute nothing here: the
// entry's current target must already hold this cycle's point when the walk arrives.
int64_t Distribution::TargetOf(const RtBlockAxisEntry& e, int index) const {
  if (IsCurveBlock(b_)) return e.current;
  if (b_.pathKind == kCircularPath && index < 2 && b_.extra != nullptr) {
    return RtRoundToInteger<int64_t>(b_.extra->arcPoint[index]);
  }
  const int32_t s = step_;
  const bool homing = Has(b_.flags[0], kRtBlock1Homing);
  // With no step and no hand-over the sum below is the commanded position itself, so the axis
  // stays where it is. Homing adds each step to the commanded position instead of measuring back
  // from the end: at 1000 with a step of 50 and cosine 0.6 the target is 1030.
  const bool incremental =
      ((s == 0 && !pass_.handedOver) || (s != 0 && homing)) && !Has(e.flags, kRtEntryThirdJoint) &&
      !Has(b_.optionWord, kRtBlockOptionNoGroup) && e.axis->kinematicGroup == nullptr;
  if (incremental) {
    return e.axis->commandedPosition + RtRoundToInteger<int64_t>(static_cast<double>(s) * e.cosine);
  }
  return RtStraightTarget(e, remaining_);
}

void Distribution::Claim(RtAxis& axis) const {
  axis.interpolationBlock = &b_;
  axis.stateFlags |= kRtStateMotion;
  axis.latchFlags = static_cast<uint16_t>(axis.latchFlags & ~kRtLatchReenable);
  if (!Has(b_.conditionFlags, kConditionPress) && axis.position != nullptr) {
    axis.position->optionFlags =
        static_cast<uint16_t>(axis.position->optionFlags & ~kLoopPressBits);
  }
}

// Moves the axis's coordinates onto the block's line at the point before this cycle's step. With
// end 2000, cosine 0.5, 900 remaining and a step of 100, that point is 2000 - 500 = 1500. An axis
// commanded at 1510 is set to 1500, and its set-point drops by the same 10, so the gap between the
// two is unchanged and the shift causes no motion. The straight target is then 1550, a step of 50.
void Distribution::Rebase(RtBlockAxisEntry& e) const {
  RtAxis& axis = *e.axis;
  const double back = (remaining_ + static_cast<double>(step_)) * e.cosine;
  const int64_t target = e.target - RtRoundToInteger<int64_t>(back);
  const int64_t difference = axis.commandedPosition - target;
  axis.commandedPosition = target;
  // In this state the set-point is not touched now; the difference is added to any shift still
  // pending and latched for later.
  if (Has(axis.stateFlags, kRtStateSubtractReversal)) {
    axis.pendingShift += static_cast<float>(difference);
    axis.latchFlags |= kRtLatchShiftPending;
  } else {
    axis.setPointCopy -= difference;
    if (axis.position != nullptr) axis.position->setPoint = axis.position->setPoint - difference;
  }
}

// A target taken over by the group report ends here. Pulse stepping needs a position record and a
// path that is not circular; all other axes take the target directly.
void Distribution::Commit(RtBlockAxisEntry& e, int64_t target) {
  if (RtGroupSetPointReport(core_, b_, e, target)) return;
  if (!IsPulseAxis(*e.axis) || b_.pathKind == kCircularPath || e.axis->position == nullptr) {
    RtCommitAxisTarget(core_, b_, e, target);
    return;
  }
  PulseStep(e, target);
}

// A pulse axis follows its target with its own profile: from where its set-point stands (the
// servo level has added the last step; or its actual position) the new step heads for the
// target, and the commanded position is the set-point plus that step.
void Distribution::PulseStep(RtBlockAxisEntry& e, int64_t target) {
  RtAxis& axis = *e.axis;
  RtAxisPosition& p = *axis.position;
  // The ordinary commit runs first, and its set-point, step and commanded position are then
  // overwritten. Moving it below these lines would undo the pulse profile's own step.
  RtCommitAxisTarget(core_, b_, e, target);
  const int64_t here = Has(axis.modeB, kRtModeBPulseFromActual) ? axis.actualPosition : p.setPoint;
  p.setPoint = here;
  axis.commandedPosition = here;
  p.step = 0;
  // The axis holds in this state: the step is already 0 and the commanded position equals its
  // starting point.
  if (Has(axis.stateFlags, kRtStateSpecialPhases)) return;

  const RtConfigRecord& config = *core_.config;
  const RtMotionHandle* h = b_.handle;
  double limit = config.scales[0];
  if (h != nullptr && h->speedOverride < limit) limit = h->speedOverride;
  limit *= axis.pulseSpeedFactor;
  const bool stopping = Stopping(b_);
  if (stopping || (h != nullptr &&
                   (Has(h->flagsA, kHandleFeedHeld) || Has(h->optionFlags, kRtHandleSpeedHeld)))) {
    // This zero acts on a held feed, where the new speed becomes 0 at once. A stopping block
    // ignores the limit in RtPulseAxisStep and brakes by the deceleration instead.
    limit = 0;
  }
  RtPulseStepInput in{};
  in.speedLimit = limit;
  in.acceleration = axis.pulseAcceleration;
  in.deceleration = axis.pulseDeceleration;
  in.pulse = std::fabs(axis.scale);
  in.stopping = stopping;
  in.fromRest = p.lastStep == 0 && !Has(p.positionFlags, kRtPositionMoved);
  const RtPulseStepResult r =
      RtPulseAxisStep(in, axis.pulseSpeed, static_cast<double>(target - here));
  p.step = r.step;
  axis.commandedPosition = here + r.step;
  axis.pulseSpeed = static_cast<float>(r.speed);
  if (r.step != 0) p.positionFlags = static_cast<uint16_t>(p.positionFlags | kRtPositionMoved);
  if (r.atTarget) {
    p.positionFlags =
        static_cast<uint16_t>(p.positionFlags | kRtPositionAtTarget | kRtPositionTargetReached);
  }
}

bool Distribution::Settle(RtBlockAxisEntry& e, bool first) {
  RtAxis& axis = *e.axis;
  const bool last = Has(b_.flags[0], kRtBlockLast);
  bool settling = Has(b_.flags[0], kRtBlockSettling);
  // A press condition ends its settling when the handle lets it.
  if (settling && Has(b_.conditionFlags, kConditionPress) && b_.handle != nullptr &&
      !Has(b_.handle->optionFlags, kRtBlendingOff4) && !Stopping(b_)) {
    b_.flags[0] = static_cast<uint16_t>(b_.flags[0] & ~kRtBlockSettling);
    return false;
  }
  // The first entry that meets the marker uses it up and stays unreleased, which by itself keeps
  // the block from completing in this call.
  if (Has(b_.optionWord, kRtBlockLagMarker)) {
    b_.optionWord = static_cast<uint16_t>(b_.optionWord & ~kRtBlockLagMarker);
    return false;
  }
  settlingSeen_ = true;
  // A last block comes through here every cycle until its settling flag is set, gathering the busy
  // and needed bits and the countdowns afresh each time.
  if (last && !settling) {
    b_.flags[1] |= kRtBlock2SettlingBegun;
    beginning_ = true;
    RtAxisPosition* p = axis.position;
    const bool pulse = IsPulseAxis(axis) && p != nullptr;
    lastWasPulse_ = pulse;
    if (pulse && !Has(p->positionFlags, kRtPositionPulseDone) &&
        Has(p->positionFlags, kRtPositionAtTarget)) {
      p->positionFlags = static_cast<uint16_t>(p->positionFlags | kRtPositionPulseDone);
      if (Stopping(b_)) {
        // A stopped pulse axis takes its actual position as its set-point, so no distance is left
        // to travel.
        p->setPoint = axis.actualPosition;
        axis.commandedPosition = axis.actualPosition;
      } else {
        p->step = 0;
      }
    }
    // Only the first entry clears these, because the later ones raise them to the largest value:
    // axes asking for 30 and 50 positioning cycles give the block 50.
    if (first) {
      b_.positioningCountdown = 0;
      b_.waitCountdown = 0;
      b_.settleWord = 0;
    }
    if (pulse && !Has(p->positionFlags, kRtPositionPulseDone)) {
      b_.settleWord |= kRtSettleBusy | kRtSettleNeeded;
      return false;
    }
    if (p != nullptr && p->step != 0) {
      b_.settleWord |= kRtSettleBusy;
      return false;
    }
    const uint32_t supervision = p != nullptr ? p->modeWord : 0;
    if (Has(supervision, kRtSuperviseFollowing | kRtSuperviseGroupWindow)) {
      if (axis.positioningCycles > b_.positioningCountdown) {
        b_.positioningCountdown = axis.positioningCycles;
      }
      b_.settleWord |= kRtSettleNeeded;
      if (Has(supervision, kRtSuperviseGroupWindow) && axis.waitCycles > b_.waitCountdown) {
        b_.waitCountdown = axis.waitCycles;
      }
    }
    return false;
  }
  if (settling) {
    // The settle word is now a cycle count shared by the block. With a wait of 20, entries are
    // held until it reaches 20, and a mark for leaving the window sets it back to 0.
    if (b_.settleWord < b_.waitCountdown) return false;
  }
  Release(axis);
  return true;
}

void Distribution::FinishSettling() {
  if (beginning_) {
    // An axis still stepping was not asked about its window: the block waits for it first.
    // (Clearing the last-block bit for want of a supervised axis here would end every
    // settling, since the commit of the end cycle always leaves a step.)
    if (!Has(b_.settleWord, kRtSettleBusy | kRtSettleNeeded)) {
      b_.flags[0] = static_cast<uint16_t>(b_.flags[0] & ~kRtBlockLast);
    }
    if (Stopping(b_) && !ErrorStop(b_) && !lastWasPulse_) {
      const float period = core_.timing != nullptr ? core_.timing->periodMs : 0.0f;
      // The number of cycles in one second: a period of 4 ms gives 250. Without a usable period
      // 1000 is taken. This is a minimum; a longer countdown asked for by an axis stays.
      const uint16_t second =
          period > 0 ? RtRoundToInteger<uint16_t>(1000.0 / static_cast<double>(period)) : 1000;
      if (b_.positioningCountdown < second) b_.positioningCountdown = second;
    }
    if (!Has(b_.settleWord, kRtSettleBusy) && Has(b_.flags[0], kRtBlockLast)) {
      b_.flags[0] |= kRtBlockSettling;
      // The word changes meaning here from bits to a count. A needed bit left in it would count as
      // two cycles already waited.
      b_.settleWord = 0;
    }
    return;
  }
  if (Has(b_.flags[0], kRtBlockSettling)) {
    // The mark is used up each cycle, so an axis that is still outside its window has to be marked
    // again to restart the count.
    b_.flags[0] = static_cast<uint16_t>(b_.flags[0] & ~kRtBlockNotInPosition);
  }
  // With four entries, two passed over and two released complete the block's settling, but the
  // pass reports it as released only when none was passed over.
  if (released_ == 0 || released_ + pass_.entriesPassedOver < entries_) return;
  const bool wasLast = Has(b_.flags[0], kRtBlockLast);
  b_.flags[0] = static_cast<uint16_t>(b_.flags[0] & ~(kRtBlockLast | kRtBlockSettling));
  b_.flags[1] = static_cast<uint16_t>(b_.flags[1] & ~kRtBlock2SettlingBegun);
  pass_.released = pass_.entriesPassedOver == 0;
  pass_.restartPass = wasLast && !ErrorStop(b_);
}

void Distribution::Release(RtAxis& axis) const {
  // Such an axis keeps its claim and its motion state when the next moving block also uses it.
  // Settle still counts the entry as released, so the block can complete.
  if (Has(axis.markerFlags, kRtMarkerPowerDownAtRest) && !Stopping(b_) &&
      !Has(core_.config->flags1, kRtConfig1Hold)) {
    const RtMotionBlock* next = RtNextMovingBlock(b_);
    if (next != nullptr && HasEntryFor(*next, &axis)) return;
  }
  // An axis a successor has already claimed stays with it.
  if (axis.interpolationBlock != &b_ && axis.interpolationBlock != nullptr) return;
  axis.interpolationBlock = nullptr;
  axis.stateFlags = static_cast<uint16_t>(axis.stateFlags & ~kRtStateMotion);
}

}  // namespace

// Works back from the end, so a remaining length of 0 gives exactly the end angle and radius. With
// centre 0, end angle 0, radius 1000, angle rate 0.001 and 500 remaining, the angle is -0.5 and
// the first coordinate about 878. A radius rate other than 0 makes a spiral. Without the extra
// record all values are 0.
RtArcPoint RtArcCoordinates(const RtMotionBlock& block, double remaining) {
  RtArcPoint p{0.0, 0.0, 0.0, 0.0};
  const RtBlockExtra* x = block.extra;
  if (x == nullptr) return p;
  p.angle = x->endAngle - remaining * x->angleRate;
  p.radius = x->endRadius - remaining * x->radiusRate;
  p.first = x->centre[0] + p.radius * std::cos(p.angle);
  p.second = x->centre[1] + p.radius * std::sin(p.angle);
  return p;
}

// Measuring from the end keeps rounding from building up over the cycles, and a remaining length
// of 0 gives the exact end. With end 10000, cosine 0.6 and 500 remaining the result is 9700.
int64_t RtStraightTarget(const RtBlockAxisEntry& entry, double remaining) {
  return entry.target - RtRoundToInteger<int64_t>(remaining * entry.cosine);
}

void RtDistributeBlock(RtCoreDescriptor& core, RtMotionBlock& block, RtDistributionPass& pass) {
  Distribution(core, block, pass).Run();
}

// Solves (v + s) / 2 + s * s / (2a) = |d| for s: this cycle's mean step plus the braking distance
// from the new speed. With a = 2, v = 10 and d = 35 the radicand is 484 and the speed 10, which
// checks as 10 + 25 = 35.
double RtPulseStopSpeed(double a, double v, double d) {
  const double radicand = a * a - 4.0 * a * (v - 2.0 * std::fabs(d));
  // Written as a negated comparison so that a radicand that is not a number also gives 0.
  if (!(radicand >= 0.0)) return 0.0;
  const double speed = (std::sqrt(radicand) - a) / 2.0;
  return speed > 0.0 ? speed : 0.0;
}

RtPulseStepResult RtPulseAxisStep(const RtPulseStepInput& in, double currentSpeed,
                                  double distance) {
  RtPulseStepResult r{0, currentSpeed, false};
  double speed = 0;
  if (in.stopping) {
    speed = currentSpeed - in.deceleration;
    if (!(speed > 0)) speed = 0;
  } else {
    speed = in.fromRest ? in.acceleration : currentSpeed + in.acceleration;
    if (speed > in.speedLimit) speed = in.speedLimit;
    if (!(speed > 0)) speed = 0;
  }
  const double stop = RtPulseStopSpeed(in.deceleration, currentSpeed, distance);
  // The cap also brings the speed to 0 once half the current speed covers the distance. At speed
  // 6, distance -3 and pulse 4 the stop speed is 0, so the branch below takes the exact step of -3
  // and reports the target reached.
  if (speed > stop) speed = stop;
  if (speed == 0 && std::fabs(distance) <= in.pulse) {
    r.step = RtRoundToInteger<int32_t>(distance);
    r.speed = 0;
    r.atTarget = true;
    return r;
  }
  // The step is the mean of the old and new speed, matching the stop speed's formula. Starting
  // from 0 with an acceleration of 2, the first step is 1.
  const int32_t magnitude = RtRoundToInteger<int32_t>((currentSpeed + speed) / 2.0);
  r.step = distance < 0 ? -magnitude : magnitude;
  r.speed = speed;
  return r;
}
