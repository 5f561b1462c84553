// Level 11, the path interpolation: one pass per started block and cycle.
//
// What a block keeps from cycle to cycle (speeds in counts per cycle, lengths in counts,
// rates in counts per cycle squared):
//
//   path speed
//     vt |        _____________________                v   the path speed; p its value at
//        |       /:                    :\                  the start of the cycle
//        |      / :                    : \             vt  the target speed; ve the speed
//        |     /  :                    :  \                at the end (the next block's entry)
//     ve |    /   :                    :   +  end      a,d the acceleration, deceleration
//        |   /    :                    :                   (the transition shapes rewrite them)
//      0 +--/-----:--------------------:------> path   L   the length left; B the braking
//         start   at vt    braking point: L - s < B        distance; s the step of a cycle
//
//   first flag word: profile valid (cleared = plan again), stop requested, at its end, last
//   block, settling; fifth: accelerating, decelerating; second: past the braking point,
//   braking to the end, constant speed up to the braking point; sixth: the shapes, error stop,
//   held by a hold request. The shape state counts the steps of a sine or jerk-limited
//   transition. The core's scratch carries p, the block that handed over in this pass and the
//   step carried across a hand-over.
//
// The pass (RtInterpolationPass), in order:
//   1. clear the scratch; error stop: an emergency of the block's machine groups brings it
//      to rest within the cycle
//   2. a block held by a hold request does nothing; the stop-distance watch; an output-only
//      block writes its output
//   3. start conditions (start synchronisation, trigger, axis claim, movement-ready): the pass
//      ends while one waits; the first two start the pass over once met
//   4. feed hold by mask stops and guard inputs (the block then plans speed 0)
//   5. a block at its end stands (s = 0); any other: configuration hold and error stop, the
//      cycle's speed factor, planning when the profile is not valid, then the profile step:
//        compare v with vt (accelerate / decelerate / hold the speed; a creeping block with
//        more than a count left stands) -> normal step s = (p + v) / 2, braking from the
//        braking point -> deceleration -> L -= s -> end test: at its end, creeping at v = 1,
//        or an overshoot that blends, handing the rest of the cycle to the next block
//      and the curve step of a curve block
//   6. the distribution of the path to the axes (after a hand-over the next block's too)
//   7. the completion of a block at its end
#include "driver/core/motion/rt_interpolation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/motion/rt_anticollision.h"
#include "driver/core/motion/rt_block_end.h"
#include "driver/core/motion/rt_block_services.h"
#include "driver/core/motion/rt_curve_step.h"
#include "driver/core/motion/rt_group_motion.h"
#include "driver/core/motion/rt_path_distribution.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr int32_t kCurveMinimumStep = 100;
constexpr int kMaxRestarts = 3;

int32_t CapSpeed(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
int64_t FloorHalf(int64_t x) { return x >= 0 ? x / 2 : -((1 - x) / 2); }

void RequestStop(RtMotionBlock& b) {
  Clear(b.flags[0], kRtBlockProfileValid);
  Clear(b.flags[1], kRtBlock2BrakingToEnd);
  b.flags[0] |= kRtBlockStopRequested;
}

// A block seen for the first time in level 11: its profile starts on the whole length.
void FirstSight(RtMotionBlock& b) {
  if (Has(b.flags[3], kRtBlock4PlannedAtStart)) return;
  b.flags[3] |= kRtBlock4PlannedAtStart;
  b.entriesLeft = 0;
  b.chordResidue = 0;
  b.shapePhase = 0;
  b.shapeCounter = 0;
  b.shapeSteps = 0;
  std::fill(std::begin(b.shapeValues), std::end(b.shapeValues), 0.0f);
  b.remainingLength =
      b.roundedLength != 0 ? b.roundedLength : RtRoundToInteger<int64_t>(b.plannedLength);
  b.brakingPoint = 0;
  b.cruiseRemainder = 0;
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) { e.current = e.start; });
}

// ---- steps of the pass ---------------------------------------------------------------------

void ErrorStop(RtCoreDescriptor& core, RtMotionBlock& b) {
  if (Has(b.flags[5], kRtBlock6ErrorStop) || core.config == nullptr) return;
  RtConfigRecord& config = *core.config;
  bool hit = config.partialEmergencyMask == 0 && Has(config.flags2, kRtConfig2GeneralEmergency);
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    const uint16_t group = e.axis != nullptr ? e.axis->machineGroup : 0;
    if (group >= 1 && group <= 64 && (config.partialEmergencyMask >> (group - 1)) & 1) hit = true;
  });
  if (!hit) return;
  b.flags[5] |= kRtBlock6ErrorStop;
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    const uint16_t group = e.axis != nullptr ? e.axis->machineGroup : 0;
    if (group >= 1 && group <= 64) {
      config.partialEmergencyMask |= uint64_t{1} << (group - 1);
    } else {
      config.partialEmergencyMask = 0;
      Clear(config.flags2, kRtPartialEmergency);
      config.flags2 |= kRtConfig2GeneralEmergency;
    }
  });
}

void StopDistanceWatch(RtCoreDescriptor& core, RtMotionBlock& b) {
  if (!Has(b.flags[5], kRtBlock6StopDistanceWatch)) return;
  double distance = 0.0;
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    if (e.axis == nullptr) return;
    distance += static_cast<double>(e.target - e.axis->actualPosition) * e.cosine;
  });
  if (!(distance <= b.conditionDistance)) return;
  Clear(b.flags[5], kRtBlock6StopDistanceWatch);
  b.flags[5] |= kRtBlock6StopDistanceReached;
  b.endCode = 13;
  if (core.state != nullptr) RtPostTaskInsert(*core.state, RtLevel::kCompletion, &b);
}

// The axis's movement-exec input guards its feed: bound, read (marker bit 8 clear) and not
// active.
bool GuardOpen(const RtAxis& axis) {
  const RtSwitch& input = axis.execSwitch;
  if (input.logic > 1 || Has(axis.markerFlags, kRtMarkerNoExecInput)) return false;
  return RtTestBit(input.logic, input.bit, input.point) != 1;
}

// Only while a guarded (mask) stop is counted or the configuration guards every block: an
// axis stopped by a mask request or with its guard open holds the feed, and the block plans
// speed 0 while one of its axes does.
void GuardFeedHold(RtCoreDescriptor& core, RtMotionBlock& b) {
  if (core.config == nullptr ||
      (!Has(core.config->flags3, kRtExecInputsGuardFeed) && core.config->guardedStops == 0)) {
    return;
  }
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    if (e.axis == nullptr) return;
    RtAxis& axis = *e.axis;
    const bool hold = Has(axis.groupFlags, kRtGroupMaskStopped) || GuardOpen(axis);
    if (hold == Has(axis.startFlags, kRtStartFeedHold)) return;
    if (hold) {
      axis.startFlags |= kRtStartFeedHold;
    } else {
      Clear(axis.startFlags, kRtStartFeedHold);
    }
    Clear(b.flags[0], kRtBlockProfileValid);
  });
}

void HoldAndErrorStop(RtCoreDescriptor& core, RtMotionBlock& b) {
  const bool stopping = Has(b.flags[0], kRtBlockStopRequested);
  const bool hold = core.config != nullptr && Has(core.config->flags1, kRtConfig1Hold);
  if (hold && Has(b.flags[1], kRtBlock2Pulse)) {
    if (!stopping) RequestStop(b);
  } else if (hold || Has(b.flags[5], kRtBlock6ErrorStop)) {
    Clear(b.flags[0], kRtBlockLast);
    if (!stopping) RequestStop(b);
  }
}

void TakeSpeedFactor(RtMotionBlock& b) {
  if (b.handle == nullptr) return;
  RtMotionHandle& h = *b.handle;
  if (Has(h.flagsA, kRtHandleFactorFresh)) return;
  h.flagsA |= kRtHandleFactorFresh;
  float& copy = h.plannedSpeedFactor;
  if (copy != h.cycleSpeedFactor) {
    copy = h.cycleSpeedFactor;
    Clear(b.flags[0], kRtBlockProfileValid);
  }
}

// Planning step 3 (also the re-plan of a standing block).
void PlanAtStart(RtCoreDescriptor& core, RtMotionBlock& b) {
  FirstSight(b);
  RtAnticollisionUpdate(core, b);
  // The hand-over's plan stands only while it took the block's stop state: a stop that came
  // after it (a successor started by the stop while its predecessor waited at its end) plans
  // the stop, else the block would run the plan it had before the stop.
  const bool stopSinceHandOver =
      Has(b.flags[0], kRtBlockStopRequested) && !Has(b.planState, kRtPlanStopTaken);
  if (!Has(b.flags[1], kRtBlock2PlannedAtHandOver) || stopSinceHandOver) RtPlanBlockSpeed(core, b);
  Clear(b.flags[1], kRtBlock2PlannedAtHandOver);
  b.flags[4] |= kRtBlock5PlannedInPass;
  const bool wasValid = Has(b.flags[0], kRtBlockProfileValid);
  b.flags[0] |= kRtBlockProfileValid;
  if (wasValid && !Has(b.flags[4], kRtBlock5Rejected) && Has(b.flags[5], kRtBlock6RampBits) &&
      !Has(b.flags[1], kRtBlock2BrakingToEnd)) {
    b.shapeCounter = 0;
  }
}

void Planning(RtCoreDescriptor& core, RtMotionBlock& b) {
  if (Has(b.blockKind, kRtBlockKindVirtualMove)) Clear(b.flags[1], kRtBlock2PastBrakingPoint);
  if (Has(b.flags[1], kRtBlock2PastBrakingPoint))
    return;  // past its braking point: the profile goes on
  if (b.taskLevel == LevelNumber(RtLevel::kCondition) && !std::signbit(b.conditionDistance) &&
      b.handle != nullptr) {
    b.handle->optionMark |= kRtOptionMarkConditionWatch;
  }
  PlanAtStart(core, b);
}

// ---- transition shapes ---------------------------------------------------------------------

int32_t AtLeastOne(double rate) { return std::max(RtRoundToInteger<int32_t>(rate), 1); }

// The sine shape: the covered length after k of n steps from v0 to v1 at rate r is
// k (v0 + v1) / 2 -+ sin(pi k / n) (v1 - v0)^2 / (2 pi r); the rate of step k is what makes the
// step cover that length.
double SineCovered(double k, double n, double v0, double v1, double rate) {
  const double swing = (v1 - v0) * (v1 - v0) / (2.0 * std::numbers::pi * rate);
  const double sine = std::sin(std::numbers::pi * k / n) * swing;
  return k * (v0 + v1) / 2.0 + (v1 > v0 ? -sine : sine);
}

// The next rate of a sine transition (true) or of a jerk-limited one (false).
int32_t ShapeRate(RtMotionBlock& b, bool sine, double v, double goal, double rate, double jerk) {
  const double change = std::fabs(goal - v);
  if (b.shapeCounter == 0) {
    b.shapeSteps =
        static_cast<uint16_t>(std::clamp(std::trunc(change / std::max(rate, 1.0)), 1.0, 65535.0));
    b.shapeValues[0] = static_cast<float>(v);
    b.shapeValues[1] = static_cast<float>(goal);
    b.shapeValues[2] = static_cast<float>(rate);
    const double n = b.shapeSteps;
    const double fitted = change / ((n / 2.0) * (n / 2.0));
    b.shapeValues[3] = static_cast<float>(jerk > 0.0 ? std::min(jerk, fitted) : fitted);
    b.shapeValues[4] = 0.0f;
    b.shapePhase = 0;
  }
  const double n = b.shapeSteps;
  const uint16_t k =
      b.shapeCounter < 65535 ? static_cast<uint16_t>(b.shapeCounter + 1) : b.shapeCounter;
  b.shapeCounter = k;
  if (k > n || change <= 0.0) return AtLeastOne(rate);
  if (sine) {
    const double v0 = b.shapeValues[0], v1 = b.shapeValues[1], r = b.shapeValues[2];
    const double step = SineCovered(k, n, v0, v1, r) - SineCovered(k - 1, n, v0, v1, r);
    return AtLeastOne(2.0 * std::fabs(step - v));
  }
  // Jerk-limited: the rate grows by the jerk, holds at the limit, and falls early enough that
  // the speed arrives at the goal as the rate reaches 0.
  const double j = std::max<double>(b.shapeValues[3], 1e-6);
  double a = b.shapeValues[4];
  if (a * a / (2.0 * j) >= change) {
    b.shapePhase = 2;
    a = std::max(a - j, 1.0);
  } else {
    b.shapePhase = a + j >= rate ? 1 : 0;
    a = std::min(a + j, rate);
  }
  b.shapeValues[4] = static_cast<float>(a);
  return AtLeastOne(std::min(a, change));
}

void AccelerationShape(RtMotionBlock& b, int32_t v) {
  const uint16_t f6 = b.flags[5];
  if (!Has(f6, kRtBlock6AccelerationSine | kRtBlock6AccelerationJerk)) return;
  const double rate = b.effectiveAcceleration > 0 ? b.effectiveAcceleration : b.pathAcceleration;
  double jerk = b.jerk[0];
  if (Has(f6, kRtBlock6AccelerationAuto)) jerk = 0.0;
  const bool fresh = b.shapeCounter == 0;
  b.pathAcceleration =
      ShapeRate(b, Has(f6, kRtBlock6AccelerationSine), v, b.targetPathSpeed, rate, jerk);
  if (fresh && !Has(f6, kRtBlock6AccelerationSine) &&
      (Has(f6, kRtBlock6AccelerationAuto) || b.shapeValues[3] < b.jerk[0])) {
    b.jerk[0] = b.shapeValues[3];
  }
}

void DecelerationShape(RtMotionBlock& b, int32_t v) {
  const uint16_t f6 = b.flags[5];
  if (!Has(f6, kRtBlock6DecelerationSine | kRtBlock6DecelerationJerk)) return;
  const double distance = static_cast<double>(b.brakingPoint) - b.endMargin;
  const double ve = b.endPathSpeed;
  double rate = distance > 0 ? (static_cast<double>(v) * v - ve * ve) / (2.0 * distance)
                             : static_cast<double>(b.effectiveDeceleration);
  if (!(rate > 0)) rate = std::max<double>(b.pathDeceleration, 1.0);
  double jerk = b.jerk[1];
  if (Has(f6, kRtBlock6DecelerationAuto)) jerk = 0.0;
  const bool fresh = b.shapeCounter == 0;
  b.pathDeceleration = ShapeRate(b, Has(f6, kRtBlock6DecelerationSine), v, ve, rate, jerk);
  if (fresh && !Has(f6, kRtBlock6DecelerationSine) &&
      (Has(f6, kRtBlock6DecelerationAuto) || b.shapeValues[3] < b.jerk[1])) {
    b.jerk[1] = b.shapeValues[3];
  }
}

// ---- hand-over -----------------------------------------------------------------------------

// The rest of the cycle goes to the next block. q is this block's share of the cycle's path.
void HandOver(RtCoreDescriptor& core, RtMotionBlock& b, RtMotionBlock& next, double q) {
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(core);
  const int64_t p = scratch.entrySpeed;
  const int64_t ve = b.endPathSpeed;

  FirstSight(next);
  next.pathSpeed = b.endPathSpeed;
  RtPlanBlockSpeed(core, next);
  next.flags[1] |= kRtBlock2PlannedAtHandOver;
  Clear(next.flags[0], kRtBlockProfileValid);

  q = std::max(q, 0.0);
  const int64_t share = RtRoundToInteger<int64_t>(q);
  double f = p + ve > 0 ? 2.0 * q / static_cast<double>(p + ve) : 1.0;
  f = std::clamp(f, 0.0, 1.0);

  double nv = next.pathSpeed;
  const double goal = next.targetPathSpeed;
  if (nv < goal) {
    nv = std::min(nv + (1.0 - f) * next.pathAcceleration, goal);
  } else if (nv > goal) {
    nv = std::max(nv - (1.0 - f) * next.pathDeceleration, goal);
  }
  const int32_t vNext = RtRoundToInteger<int32_t>(std::min(nv, kRtPathSpeedCap));
  next.pathSpeed = vNext;

  const double whole = (static_cast<double>(vNext) + static_cast<double>(p)) / 2.0;
  scratch.carriedStep = RtRoundToInteger<int32_t>(whole);
  b.cycleStep = scratch.carriedStep;
  const double rest = std::clamp(whole - static_cast<double>(share), 0.0,
                                 static_cast<double>(std::max<int64_t>(next.remainingLength, 0)));
  const int64_t nextStep = RtRoundToInteger<int64_t>(rest);
  next.cycleStep = CapSpeed(nextStep);
  next.remainingLength -= nextStep;
  next.entriesLeft = next.entryCount;

  b.remainingLength = 0;
  b.flags[0] |= kRtBlockAtEnd;
  scratch.handedOver = &b;
}

// ---- curve step ----------------------------------------------------------------------------

bool CurveBlock(const RtMotionBlock& b) { return b.blendKind >= 1 && b.blendKind <= 3; }

// The chord step of a curve block; true when it passed the block's end.
bool CurveStep(RtCoreDescriptor& core, RtMotionBlock& b, bool continuing, double* excess) {
  const RtMotionBlock* reference = continuing ? RtPreviousMovingBlock(b) : &b;
  if (reference == nullptr) reference = &b;

  RtCurveBlock path = RtCurvePathOf(b);
  const int32_t chord = continuing ? reference->cycleStep : b.cycleStep;
  const RtCurveStepResult r =
      RtBlockCurveStep(b, reference, path, chord, static_cast<float>(b.cycleStep),
                       continuing ? kRtCurveContinue : 0u);
  RtTakeCurvePath(b, path);
  RtInterpolationScratchOf(core).curveResult = static_cast<float>(r.excess);
  *excess = r.excess;
  return r.endPassed;
}

// Runs the curve step when it is due; the hand-over of a curve block happens here.
void MaybeCurveStep(RtCoreDescriptor& core, RtMotionBlock& b) {
  if (!CurveBlock(b) || Has(b.flags[0], kRtBlockSettling)) return;
  if (Has(b.flags[0], kRtBlockAtEnd) &&
      (b.pathSpeed != 0 || !Has(b.flags[0], kRtBlockStopRequested)))
    return;
  if (b.cycleStep < kCurveMinimumStep) return;  // the entries keep their targets
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(core);
  double excess = 0.0;
  const bool continuing = Has(scratch.flags, kRtScratchCurveContinues) &&
                          scratch.handedOver != &b && scratch.handedOver != nullptr;
  if (!CurveStep(core, b, continuing, &excess)) return;
  b.flags[0] |= kRtBlockAtEnd;
  if (b.pathSpeed == 0) return;
  RtMotionBlock* next = RtNextMovingBlock(b);
  if (next == nullptr) {
    b.pathSpeed = 0;
    return;
  }
  if (Has(scratch.flags, kRtScratchCurveHandedOver)) return;
  scratch.flags |= kRtScratchCurveHandedOver | kRtScratchCurveContinues;
  HandOver(core, b, *next, static_cast<double>(b.cycleStep) + excess);
}

// ---- the speed profile of a cycle ------------------------------------------------------------

// The profile's working values of one cycle; they go back into the block at the end test.
struct ProfileCycle {
  int64_t p = 0;      // path speed at the start of the cycle, counts per cycle
  int64_t v = 0;      // path speed at its end
  int64_t L = 0;      // remaining length, counts
  int64_t s = 0;      // step of the cycle, counts
  bool stop = false;  // the block has a stop request
  bool hold = false;  // the configuration's hold
};

// What the comparison of the path speed with the target speed leaves to do.
enum class SpeedCase {
  kStep,          // the normal step (accelerated, at speed, or creeping to its end)
  kDecelerate,    // above the target speed
  kStands,        // creeping or standing with more than a count left: no step
  kPlannedAgain,  // standing at its anticollision margin, it was planned again
};

ProfileCycle StartCycle(RtCoreDescriptor& core, const RtMotionBlock& b, bool stop, bool hold) {
  RtInterpolationScratchOf(core).entrySpeed = b.pathSpeed;
  ProfileCycle c;
  c.p = c.v = b.pathSpeed;
  c.L = b.remainingLength;
  c.stop = stop;
  c.hold = hold;
  return c;
}

// Profile step 3: at the target speed. A block creeping at 1 (or standing at 0 after a stop
// with a corner overlap) with more than a count left stands in this cycle; at its
// anticollision margin it is planned again (mayPlanAgain, once a cycle), or, held there, once
// per 100-ms countdown.
SpeedCase AtTargetSpeed(RtCoreDescriptor& core, RtMotionBlock& b, ProfileCycle& c,
                        bool mayPlanAgain) {
  if (b.handle != nullptr && Has(b.handle->flagsA, kRtHandleReplanAtSpeed)) {
    Clear(b.flags[0], kRtBlockProfileValid);
  }
  Clear(b.flags[4], kRtBlock5Accelerating | kRtBlock5Decelerating | kRtBlock5NoShape);
  const bool creeping = c.v == 1 || (c.v == 0 && Has(b.flags[2], kRtBlock3CornerOverlap) && c.stop);
  if (!creeping) return SpeedCase::kStep;
  if (c.L <= 1) {
    c.v = 0;
    return SpeedCase::kStep;
  }
  const bool margin = Has(b.flags[1], kRtBlock2MarginInForce);
  if (margin && !Has(b.flags[1], kRtBlock2HeldAtMargin) && mayPlanAgain) {
    PlanAtStart(core, b);
    return SpeedCase::kPlannedAgain;
  }
  if (margin && core.timing != nullptr && core.timing->countdown2 == 0) {
    Clear(b.flags[0], kRtBlockProfileValid);
  }
  return SpeedCase::kStands;
}

// Profile steps 1 to 3: accelerate toward the target speed, decelerate from above it, or
// hold it. A creep at 1 toward 0 without a stop or a hold counts as at speed.
SpeedCase CompareSpeeds(RtCoreDescriptor& core, RtMotionBlock& b, ProfileCycle& c,
                        bool mayPlanAgain) {
  if (c.v < b.targetPathSpeed) {
    b.flags[4] |= kRtBlock5Accelerating;
    if (!Has(b.flags[4], kRtBlock5NoShape)) AccelerationShape(b, static_cast<int32_t>(c.v));
    c.v = std::min<int64_t>(c.v + b.pathAcceleration, b.targetPathSpeed);
    return SpeedCase::kStep;
  }
  const bool creepToZero = c.v == 1 && b.targetPathSpeed == 0 && !c.stop && !c.hold;
  if (c.v > b.targetPathSpeed && !creepToZero) {
    b.flags[4] |= kRtBlock5Decelerating;
    return SpeedCase::kDecelerate;
  }
  return AtTargetSpeed(core, b, c, mayPlanAgain);
}

// The first cycle past the braking point: the deceleration that brings p down to the end
// speed over the length left before the end margin, and the braking distance it gives.
void PlanBraking(RtMotionBlock& b, ProfileCycle& c) {
  b.flags[1] |= kRtBlock2PastBrakingPoint;
  const int64_t p = c.p;
  const double pp = static_cast<double>(p) * static_cast<double>(p);
  const double ve = b.endPathSpeed;
  const double span = static_cast<double>(c.L) - b.endMargin;
  int64_t d = span > 0 ? RtRoundToInteger<int64_t>((pp - ve * ve) / (2.0 * span)) & ~int64_t{1}
                       : std::max<int64_t>(p, 2);
  d = std::clamp<int64_t>(d, 2, INT32_MAX - 1);
  b.pathDeceleration = static_cast<int32_t>(d);
  b.endPathSpeed = static_cast<int32_t>(std::min<int64_t>(b.endPathSpeed, p));
  const double ve2 = static_cast<double>(b.endPathSpeed) * b.endPathSpeed;
  b.brakingPoint =
      RtRoundToInteger<int64_t>((pp - ve2) / (2.0 * static_cast<double>(d)) + b.endMargin);
  b.targetPathSpeed = b.endPathSpeed;
  c.v = p;
  b.cruiseRemainder = CapSpeed(c.L - b.brakingPoint);
  b.flags[1] |= kRtBlock2BrakingToEnd;
}

// Profile step 4: the normal step s = (p + v) / 2; true when it would pass the braking point,
// from where the block decelerates.
bool StepOrBrakingPoint(RtMotionBlock& b, ProfileCycle& c) {
  c.s = FloorHalf(c.p + c.v);
  const int64_t left = c.L - c.s;
  if (left < 0 || left >= b.brakingPoint) return false;
  if (!Has(b.flags[1], kRtBlock2PastBrakingPoint)) PlanBraking(b, c);
  if (Has(b.flags[5], kRtBlock6DecelerationJerk | kRtBlock6DecelerationSine)) b.shapeCounter = 0;
  return true;
}

// Profile step 5: the deceleration of the cycle (to rest at once under an error stop).
void Decelerate(RtMotionBlock& b, ProfileCycle& c) {
  if (Has(b.flags[5], kRtBlock6ErrorStop)) {
    b.pathDeceleration = CapSpeed(std::max<int64_t>(c.v, 0));
    b.targetPathSpeed = 0;
    b.endPathSpeed = 0;
  } else if (!Has(b.flags[4], kRtBlock5NoShape) && !Has(b.flags[1], kRtBlock2ConstantToBrake)) {
    DecelerationShape(b, static_cast<int32_t>(c.v));
  }
  Clear(b.flags[1], kRtBlock2ConstantToBrake);
  const int64_t d = b.pathDeceleration;
  const int64_t p = c.p;
  if (c.v <= d && !c.stop && !Has(b.flags[1], kRtBlock2BrakingToEnd) &&
      !Has(b.blockKind, kRtBlockKindVirtualMove) && b.targetPathSpeed == 0) {
    c.v = 0;
    c.s = FloorHalf(p);
    return;
  }
  c.v -= d;
  if (c.v <= b.targetPathSpeed) {
    c.v = b.targetPathSpeed;
    int64_t from = p;
    if (c.v == p && c.v != 0 && c.v < c.L) {
      // The rest is covered in this step.
      const int32_t rest = CapSpeed(c.L);
      c.v = from = rest;
      b.targetPathSpeed = b.endPathSpeed = rest;
    }
    c.s = FloorHalf(from + c.v);
  } else if (b.cruiseRemainder > p) {
    c.v = p;
    c.s = p;
    b.cruiseRemainder = CapSpeed(b.cruiseRemainder - p);
    b.flags[1] |= kRtBlock2ConstantToBrake;
  } else {
    c.s = FloorHalf(p + c.v);
  }
}

void StoreCycle(RtMotionBlock& b, const ProfileCycle& c) {
  b.pathSpeed = CapSpeed(c.v);
  b.cycleStep = CapSpeed(c.s);
  b.remainingLength = c.L;
}

// Profile step 8, the end test: true when the block reaches its end in this cycle, or
// overshoots and hands the rest of the cycle to the next block.
bool EndTest(RtCoreDescriptor& core, RtMotionBlock& b, ProfileCycle& c) {
  bool atEnd = false;
  if (c.L >= 0) {
    if (c.v <= 0) {
      // Only a plan that lets the block move ends it short of its length: a plan held at
      // speed 0 (feed hold, override 0) would otherwise jump the axes to the end. A block
      // with nothing left (a path below the minimum step is planned to length 0, and its
      // speed may be 0) ends all the same, or it would creep for ever.
      const bool planMoves = Has(b.planState, kRtPlanActive) || c.L == 0;
      if (c.stop || (planMoves && static_cast<double>(c.L) <= b.speed && b.endMargin == 0.0f)) {
        atEnd = true;
        c.v = 0;
      } else {
        c.v = 1;
      }
    }
  } else {
    RtMotionBlock* following = RtNextMovingBlock(b);
    const bool blending = !Has(b.flags[2], kRtBlock3CornerOverlap) && following != nullptr &&
                          Has(b.flags[0], kRtBlock1BlendsIntoNext);
    if (!blending) {
      c.v = 0;
      c.s += c.L;
      c.L = 0;
      atEnd = true;
    } else if (!CurveBlock(b)) {
      StoreCycle(b, c);
      HandOver(core, b, *following, static_cast<double>(c.s + c.L));
      return true;
    }
  }
  StoreCycle(b, c);
  if (atEnd) b.flags[0] |= kRtBlockAtEnd;
  return atEnd;
}

// ---- the distribution and the end ------------------------------------------------------------

// Serves the block's entries; true when the pass starts again from step 3.
bool Distribute(RtCoreDescriptor& core, RtMotionBlock& b) {
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(core);
  RtDistributionPass pass;
  pass.handedOver = scratch.handedOver != nullptr;
  RtDistributeBlock(core, b, pass);
  b.entriesLeft = pass.entriesServed > 0 && pass.entriesServed < b.entriesLeft
                      ? static_cast<uint8_t>(b.entriesLeft - pass.entriesServed)
                      : 0;
  if (scratch.handedOver == &b) {
    if (RtMotionBlock* next = RtNextMovingBlock(b); next != nullptr) {
      // The successor's share of this cycle: its curve step continues on this block's curves.
      if (CurveBlock(*next) && Has(scratch.flags, kRtScratchCurveContinues)) {
        MaybeCurveStep(core, *next);
      }
      RtDistributionPass nextPass;
      nextPass.handedOver = true;
      RtDistributeBlock(core, *next, nextPass);
      next->entriesLeft = 0;
    }
  }
  return pass.restartPass;
}

// The start trigger of a block: its reference axis crossing the reference position (kinds 5
// and 6); the command binds no input for the other kinds, and an unbound input does not hold.
RtBlockTrigger TriggerOf(const RtMotionBlock& b) {
  RtBlockTrigger trigger;
  if ((b.referenceKind == 5 || b.referenceKind == 6) && b.referenceAxis != nullptr) {
    trigger.kind = b.referenceKind;
    trigger.axis = b.referenceAxis;
    trigger.threshold = b.referencePosition;
  }
  return trigger;
}

enum class Flow { kEnd, kRestart };

Flow PassFromHold(RtCoreDescriptor& core, RtMotionBlock& b) {
  if (Has(b.flags[5], kRtBlock6Held)) return Flow::kEnd;
  StopDistanceWatch(core, b);
  if (RtBlockMovesNothing(b)) {
    RtRunOutputBlock(core, b);
    return Flow::kEnd;
  }
  bool profile = true;
  if (b.entriesLeft > 0) {
    profile = false;
  } else {
    if (Has(b.flags[0], kRtBlock1StartSync)) {
      RtSyncBlockStart(core, b);
      return Has(b.flags[0], kRtBlock1StartSync) ? Flow::kEnd : Flow::kRestart;
    }
    if (Has(b.flags[2], kRtBlock3WaitTrigger)) {
      RtTestBlockTrigger(core, b, TriggerOf(b));
      return Has(b.flags[2], kRtBlock3WaitTrigger) ? Flow::kEnd : Flow::kRestart;
    }
    if (Has(b.flags[5], kRtBlock6ClaimPending)) {
      RtClaimBlockAxes(core, b);
      if (Has(b.flags[5], kRtBlock6ClaimPending)) return Flow::kEnd;
    }
    if (Has(b.flags[5], kRtBlock6MovementReadyPending)) {
      RtRequestMovementReady(core, b);
      if (Has(b.flags[5], kRtBlock6MovementReadyPending)) return Flow::kEnd;
    }
    GuardFeedHold(core, b);
    b.blockKind &= kRtBlockKindVirtualMove;
    b.entriesLeft = b.entryCount;
  }

  if (profile && Has(b.flags[0], kRtBlockAtEnd)) {
    b.cycleStep = 0;
    // An error stop brings a block to rest within the cycle, one standing at its end too:
    // it keeps no speed of its hand-over.
    if (Has(b.flags[5], kRtBlock6ErrorStop)) {
      b.pathSpeed = 0;
      b.targetPathSpeed = 0;
      b.endPathSpeed = 0;
    }
    // Stopped and standing at its end, the block holds back the successor it handed over
    // to and that has not run yet: that one's axes stand too, so it starts from rest.
    if (Has(b.flags[0], kRtBlockStopRequested)) {
      RtMotionBlock* next = RtNextMovingBlock(b);
      if (next != nullptr && Has(next->flags[1], kRtBlock2PlannedAtHandOver)) {
        next->pathSpeed = 0;
        next->cycleStep = 0;
      }
    }
    const bool pressKept =
        Has(b.flags[0], kRtBlockStopRequested) && Has(b.flags[1], kRtBlock2Pulse);
    if (Has(b.flags[5], kRtBlock6ErrorStop) ||
        (Has(b.conditionFlags, kRtConditionPress) && !pressKept)) {
      Clear(b.flags[0], kRtBlockLast);
    }
  } else if (profile) {
    FirstSight(b);
    HoldAndErrorStop(core, b);
    TakeSpeedFactor(b);
    if (!Has(b.flags[0], kRtBlockProfileValid)) Planning(core, b);
    RtPathProfileStep(core, b);
    MaybeCurveStep(core, b);
  }

  if (Distribute(core, b)) return Flow::kRestart;
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(core);
  if (Has(b.flags[0], kRtBlockAtEnd) || scratch.handedOver == &b) RtCompleteBlockAtEnd(core, b);
  return Flow::kEnd;
}

}  // namespace

RtInterpolationScratch& RtInterpolationScratchOf(RtCoreDescriptor& core) {
  return core.interpolation;
}

bool RtPathProfileStep(RtCoreDescriptor& core, RtMotionBlock& b) {
  const bool stop = Has(b.flags[0], kRtBlockStopRequested);
  const bool hold = core.config != nullptr && Has(core.config->flags1, kRtConfig1Hold);
  ProfileCycle c = StartCycle(core, b, stop, hold);
  SpeedCase speed = CompareSpeeds(core, b, c, true);
  if (speed == SpeedCase::kPlannedAgain) {
    // Planned again at its margin: the cycle's profile starts over on the new plan, once.
    c = StartCycle(core, b, stop, hold);
    speed = CompareSpeeds(core, b, c, false);
  }
  if (speed == SpeedCase::kStands) {
    b.cycleStep = 0;
    return false;
  }
  if (speed == SpeedCase::kStep && StepOrBrakingPoint(b, c)) speed = SpeedCase::kDecelerate;
  if (speed == SpeedCase::kDecelerate) Decelerate(b, c);
  c.L -= c.s;
  RtLimitGroupStep(b, c.s, c.L, c.v, c.p);
  return EndTest(core, b, c);
}

void RtInterpolationPass(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(core);
  scratch.handedOver = nullptr;
  scratch.flags = 0;
  scratch.carriedStep = 0;
  ErrorStop(core, block);
  for (int restart = 0; restart < kMaxRestarts; ++restart) {
    if (PassFromHold(core, block) == Flow::kEnd) break;
  }
  Clear(block.flags[4], kRtBlock5PlannedInPass);
  if (scratch.carriedStep != 0) {
    block.cycleStep = scratch.carriedStep;
    if (RtMotionBlock* next = RtNextMovingBlock(block); next != nullptr)
      next->cycleStep = scratch.carriedStep;
  }
}

void RtInterpolationTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (context == nullptr || core == nullptr) return;
  RtInterpolationPass(*core, *static_cast<RtMotionBlock*>(context));
}

void RtInstallInterpolationLevel(RtStateBlock& state) {
  state.levels[LevelSlot(RtLevel::kInterpolation)]->routine = RtInterpolationTask;
}
