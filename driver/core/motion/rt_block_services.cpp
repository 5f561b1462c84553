/*
 * Plans the speed profile of a motion block and decides when the block may start, move and give
 * its axes back. A plan gathers overrides and limits as doubles in one working record, shapes the
 * accelerations, then writes integer speeds, accelerations and a braking point into the block. The
 * other functions clear a wait bit once a trigger, an axis claim, an input or the block ahead
 * allows it. They share state through the block's flag words, the handle's claim masks and its
 * ready grant, so a bit left set by one call holds the block until a later call clears it. A stop
 * request or a configuration error takes its own path through most of them, so that a waiting
 * block can still end.
 */
#include "driver/core/motion/rt_block_services.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Block flag bits: the shared names where rt_block_flags.h has one, local ones otherwise.

// Handle flags A and option flags.
constexpr uint16_t kHaReplanAtTarget = Bit(2);
constexpr uint16_t kHaFeedHoldSeen = Bit(4);
// While this is set, the execution inputs are not asked again; RtReleaseMovementReady takes it
// back.
constexpr uint16_t kHaReadyGranted = Bit(8);
constexpr uint16_t kHoOptionsGiven = Bit(2);
constexpr uint16_t kHoBlendingOff4 = Bit(4);
constexpr uint16_t kHoSpeedHeld = Bit(5);
constexpr uint16_t kHoEndAtRest = Bit(10);

// Configuration switches.
constexpr uint16_t kC1ErrorState = Bit(2);
constexpr uint16_t kC1LimitByHandle = Bit(12);
constexpr uint16_t kC1OverrideEvent = Bit(15);
constexpr uint16_t kC2ErrorState = Bit(0);
// With this switch set, RtSyncBlockStart adds no claims and sends a started block back to waiting.
constexpr uint16_t kC2ClaimsKept = Bit(1);
constexpr uint16_t kC3ReadyInputsIgnored = Bit(1);

// Axis bits.

// An entry committed at least once in its block (entries are zeroed when a block is filled).

constexpr double kHighestSpeed = 2147483647.0;  // 2^31 fits no int32
constexpr double kPi = 3.14159265358979323846;

// A missing configuration counts as no error.
bool ErrorStates(const RtCoreDescriptor& core) {
  return core.config != nullptr &&
         (Has(core.config->flags1, kC1ErrorState) || Has(core.config->flags2, kC2ErrorState));
}

// Every float-to-integer conversion of the plan truncates; the caller's mode comes back.
class TruncatingMode {
 public:
  // The destructor restores the mode on every return path of the plan, the early ones included. A
  // copy would restore it a second time, so copying is ruled out.
  TruncatingMode() : saved_(std::fegetround()) { std::fesetround(FE_TOWARDZERO); }
  ~TruncatingMode() { std::fesetround(saved_); }
  TruncatingMode(const TruncatingMode&) = delete;
  TruncatingMode& operator=(const TruncatingMode&) = delete;

 private:
  int saved_;
};

// Replaces NaN and infinity before they reach a min, a clamp or a comparison, where a NaN would
// slip through unnoticed.
double Finite(double x, double fallback = 0.0) { return std::isfinite(x) ? x : fallback; }
int32_t Int32(double x) { return RtTruncateToInteger<int32_t>(x); }
int64_t Int64(double x) { return RtTruncateToInteger<int64_t>(x); }
// An acceleration as the profile keeps it: lowest bit cleared, at least 2.
int32_t Even(double x) {
  // 1001.7 becomes 1001 and then 1000; 1.9 and negative values become 2. The floor of 2 keeps the
  // later divisions by twice the deceleration away from zero.
  const int32_t v = Int32(x) & ~int32_t{1};
  return v < 2 ? 2 : v;
}

bool Bound(const RtSwitch& s) { return s.logic <= 1; }
bool InputActive(const RtSwitch& s) { return RtTestBit(s.logic, s.bit, s.point) == 1; }

// A handle holds its speed at 0 with option bit 5 alone: blending off sets bits 4 and 5.
bool SpeedHeld(const RtMotionHandle& h) {
  return Has(h.optionFlags, kHoSpeedHeld) && !Has(h.optionFlags, kHoBlendingOff4);
}

// A corner's acceleration limit from the jerk term over a speed change x > 0.
double ShapeCorner(double acceleration, double x, double jerk) {
  // With acceleration 1000, x 10000 and jerk 100 the ratio is 0.1 and the radicand about 4.85, so
  // the limit drops to about 454. A radicand below 1 would raise the value, which the min
  // prevents.
  if (acceleration / x < 0.25) {
    const double radicand = std::sin(kPi * acceleration / x) * acceleration * kPi * 0.5 / jerk;
    if (!(radicand > 0.0) || !std::isfinite(radicand)) return acceleration;
    return std::min(acceleration, acceleration / std::sqrt(radicand));
  }
  return jerk;
}

// Working values of one planning call. They stay doubles until PlanNormal or PlanPointTable writes
// the integers; block and f refer to the same block, so a write through one is seen through the
// other.
struct Plan {
  RtCoreDescriptor& core;
  RtMotionBlock& block;
  RtMotionBlock& f;  // the block's profile fields
  RtMotionHandle* h;
  bool stopping;
  bool error;
  double E = 0.0;  // the block's end speed
  int32_t endInteger = 0;
  // O is the speed override in force, A and D the acceleration and deceleration, V the speed aimed
  // at.
  double O = 1.0, A = 2.0, D = 2.0, V = 0.0;
  double shapedDeceleration = 0.0;  // 0: none
  // Set once a sine corner has changed an acceleration; the replan test then compares the speed
  // alone.
  bool shaped = false;
};

// The effective value wins when it is positive; zero, negative or non-finite falls back to the
// block's limit.
double BlockAcceleration(const RtMotionBlock& b) {
  const double a = Finite(b.effectiveAcceleration);
  return a > 0.0 ? a : Finite(b.accelerationLimit);
}
double BlockDeceleration(const RtMotionBlock& b) {
  const double d = Finite(b.effectiveDeceleration);
  return d > 0.0 ? d : Finite(b.decelerationLimit);
}

// Works out O, A, D and V for a block that is not stopping. The order matters: holds come before
// the full override, limits before the planned factor, and the virtual cap last, so nothing raises
// the speed above that cap again.
void TargetSpeed(Plan& p) {
  RtMotionBlock& b = p.block;
  const RtConfigRecord* config = p.core.config;
  bool feedHold = false, fullOverride = false;
  RtBlockAxisCursor cursor;
  while (RtBlockAxisEntry* e = RtNextBlockAxis(b, cursor)) {
    if (e->axis == nullptr) continue;
    // One axis in feed hold holds the whole block, and one axis with full override lifts it for
    // the whole block.
    feedHold = feedHold || Has(e->axis->startFlags, kRtStartFeedHold);
    fullOverride = fullOverride || Has(e->axis->latchFlags, kRtLatchFullOverride);
  }
  const double core = config != nullptr ? Finite(config->scales[0], 1.0) : 1.0;
  const double handle = p.h != nullptr ? Finite(p.h->speedOverride, 1.0) : 1.0;
  if (!feedHold) {
    if (p.h != nullptr) Clear(p.h->flagsA, kHaReplanAtTarget | kHaFeedHoldSeen);
    // The smaller override counts, not the product: 0.8 and 0.5 give 0.5.
    p.O = std::min(core, handle);
  } else {
    p.O = 0.0;
    if (p.h != nullptr) Set(p.h->flagsA, kHaFeedHoldSeen);
  }
  if (p.h != nullptr && SpeedHeld(*p.h)) p.O = 0.0;
  // Overrides of 0.01 or less stay as they are, so a feed hold or a held speed still stops the
  // block, while 0.3 becomes 1.0.
  if (fullOverride && p.O > 0.01) p.O = 1.0;
  const double accelerationOverride = p.h != nullptr ? Finite(p.h->accelerationOverride, 1.0) : 1.0;
  const double decelerationOverride = p.h != nullptr ? Finite(p.h->decelerationOverride, 1.0) : 1.0;
  p.D = decelerationOverride * BlockDeceleration(b);
  p.A = accelerationOverride * BlockAcceleration(b);
  const double target = Finite(b.speed);
  p.V = p.O * target;
  if (config != nullptr && Has(config->flags1, kC1LimitByHandle) && p.h != nullptr &&
      p.h->speedLimit < 1e30f) {
    // Here the override scales the handle's limit, not the block's speed: limit 1000, override 0.8
    // and speed 600 give min(800, 600) = 600, where the plain product would be 480.
    p.V = std::min(Finite(p.h->speedLimit) * p.O, target);
  }
  // A point table whose followers cannot keep up limits the path.
  if (Has(b.flags[1], kRtBlock2TableSpeed)) p.V = std::min(p.V, Finite(b.tableSpeed) * p.O);
  const double rise = p.V - static_cast<double>(b.pathSpeed);
  // The acceleration is kept no larger than the speed still to gain: from 500 to 800 an
  // acceleration of 1000 becomes 300. A rise that rounds to 1 or less leaves it alone.
  if (rise > 0.0 && RtRoundHalfEven(rise) > 1.0) p.A = std::min(p.A, rise);
  double factor = p.h != nullptr ? Finite(p.h->plannedSpeedFactor) : 1.0;
  if (!(factor > 0.0)) factor = 1.0;  // the factor is not yet 1.0 at the handle's definition
  p.V *= factor;
  if (!(p.V > 0.0)) {
    // 1.0 stands for standstill here: PlanNormal turns a planned speed below 2 into a target of 0.
    p.V = 1.0;
    p.f.planState = static_cast<uint8_t>(p.f.planState & ~kRtPlanActive);
  } else {
    p.V = std::clamp(p.V, 2.0, kHighestSpeed);
  }
  // An interpolated virtual move keeps to the speed its joints allow.
  if (Has(b.blockKind, kRtBlockKindVirtualMove) && b.virtualSpeedCap > 0) {
    p.V = std::min(p.V, static_cast<double>(b.virtualSpeedCap));
  }
}

// Plans toward speed 0 without the overrides. The stop-taken bit lets RtPlanBlockSpeed return
// early on the next calls. In an error state the block's speed serves as the deceleration, in
// place of its own deceleration.
void StopSpeed(Plan& p) {
  p.f.planState = static_cast<uint8_t>((p.f.planState & ~kRtPlanActive) | kRtPlanStopTaken);
  p.A = BlockAcceleration(p.block);
  p.D = p.error ? Finite(p.block.speed) : BlockDeceleration(p.block);
  p.V = 0.0;
  p.f.cruiseRemainder = 0;
}

// Applies the jerk term to the corners marked as sine and not automatic. The acceleration is
// changed in A at once, so the reachable speed is computed with it; the deceleration is kept apart
// and PlanNormal puts it in after the path has been worked out with D.
void ShapeCorners(Plan& p) {
  const RtMotionBlock& b = p.block;
  const uint16_t s6 = b.flags[5];
  const double x = p.V - static_cast<double>(b.pathSpeed);
  const double j0 = Finite(b.jerk[0]), j1 = Finite(b.jerk[1]);
  if (x > 0.0 && Has(s6, kRtBlock6AccelerationSine) && !Has(s6, kRtBlock6AccelerationAuto) &&
      j0 > 0.0) {
    p.A = ShapeCorner(p.A, x, j0);
    p.shaped = true;
  }
  const bool decelerationShape =
      Has(s6, kRtBlock6DecelerationSine) && !Has(s6, kRtBlock6DecelerationAuto) && j1 > 0.0;
  if (x < 0.0 && decelerationShape) {
    p.shapedDeceleration = ShapeCorner(p.D, -x, j1);
    p.shaped = true;
  }
  // Comes second on purpose of order: when the block both slows to V and brakes on to E, the value
  // for the final braking replaces the one from above.
  if (p.V - p.E > 1.0 && decelerationShape) {
    p.shapedDeceleration = ShapeCorner(p.D, p.V - p.E, j1);
    p.shaped = true;
  }
}

// The speed the block can reach and still slow to E' within r (c not above E').
void Reachable(Plan& p, double c, double r, double endSpeed) {
  // The speed reached by accelerating over the whole rest: c 100, r 1000 and A 20 give sqrt(10000
  // + 40000), about 223.
  const double reach = std::sqrt(std::max(c * c + 2.0 * r * p.A, 0.0));
  p.V = std::min(p.V, reach);
  // At or below the end speed there is no braking to plan, so the reachable speed stands.
  if (!(endSpeed < p.V)) return;
  const double sum = c + endSpeed;
  // 2r / sum is the time the rest takes at the mean of both speeds. When it is at most 2, there is
  // no room for a peak and the higher of the two speeds is kept.
  if (sum > 0.0 && r / sum <= 1.0) {
    p.V = std::max(c, endSpeed);
    return;
  }
  auto peak = [&] {
    // Solves (q² - c²) / 2A + (q² - E'²) / 2D = r for the peak q. With r 1000, A and D 10 and both
    // speeds 0, q is 100: 500 to speed up and 500 to brake.
    double q = std::sqrt(std::max(
        (2.0 * r * p.A * p.D + c * c * p.D + endSpeed * endSpeed * p.A) / (p.A + p.D), 0.0));
    if (q < c) q = c;
    if (q < endSpeed) q = endSpeed;
    return q;
  };
  double q = peak();
  // While the gain fits into one A and half the acceleration distance is still longer than c, a
  // quarter of A is tried, which gives a gentler rise to a lower peak. The reduced A stays in the
  // plan; the count bounds the loop.
  for (int i = 0; i < 64 && q - c <= p.A && 0.25 * (q * q - c * c) / p.A > c; ++i) {
    p.A *= 0.25;
    q = peak();
  }
  const uint16_t tolerance = p.h != nullptr ? p.h->lookAheadTolerance : 0;
  if (tolerance > 0) {
    const double t = (q - endSpeed) / p.D + (q - c) / p.A;
    // Skips a peak that saves too little time. With c and E' 100, r 1000 and A and D 10, the peak
    // of 141 takes 8.28 against 10 at constant speed, 20.7 percent more: a tolerance of 25 keeps
    // 100, one of 20 takes the peak.
    if (sum > 0.0 && t > 0.0 && (2.0 * r / sum - t) / t * 100.0 <= tolerance) {
      p.V = std::max(c, endSpeed);
      return;
    }
  }
  p.V = std::min(p.V, q);
}

// Turns the working values into the block's integer profile: first the speed that fits the rest of
// the path, then the accelerations, then the braking point, which needs the final speeds and
// deceleration.
void PlanNormal(Plan& p) {
  RtMotionBlock& b = p.block;
  RtMotionBlock& f = p.f;
  // The length kept before the end (the anticollision margin) is the plan's distance done.
  const double done = Finite(f.endMargin);
  // The margin is left out of the distance to plan with but stays in the remaining length, so it
  // is added again to the braking point below.
  const double r = static_cast<double>(f.remainingLength) - done;
  const double minimumStep =
      p.core.config != nullptr ? Finite(p.core.config->resolution.hundredThousandthUnit) : 0.0;
  if (r < minimumStep || !(r > 0.0)) {
    const bool creep = done != 0.0 && !p.stopping;
    f.targetPathSpeed = creep ? 1 : 0;
    f.endPathSpeed = 0;
    f.pathAcceleration = f.pathDeceleration = 1000;
    // A block creeping at its margin keeps its length: the distribution places the axes at
    // the target less L, and a length of 11 would drive them to the end, into the partner.
    if (!creep) f.remainingLength = 0;
    f.brakingPoint = 0;
    return;
  }
  const double c = static_cast<double>(b.pathSpeed);
  const double endSpeed = std::min(p.V, p.E);
  bool decelerationFixed = false;
  // Not above the end speed, the block may speed up. Above it, the speed left after braking with D
  // over the whole rest decides: if that gets down to the end speed there is room to spare,
  // otherwise braking starts now.
  if (c <= endSpeed) {
    Reachable(p, c, r, endSpeed);
  } else {
    const double braked = std::sqrt(std::max(c * c - 2.0 * r * p.D, 0.0));
    if (braked <= endSpeed) {
      Reachable(p, c, r, endSpeed);
    } else {
      p.V = braked;
      if (p.E < braked) {
        p.V = p.E;
        // Raises the deceleration so that E is met exactly at the end of the rest: c 100, r 400
        // and D 10 would leave about 44, so for E 0 the deceleration becomes 10000 / 800 = 12.5.
        p.D = (c * c - p.E * p.E) / (2.0 * r);
        decelerationFixed = true;
      }
    }
  }
  int32_t a = Even(p.A), d = Even(p.D);
  const int32_t planned = Int32(p.V);
  // The end speed read here was stored by RtPlanBlockSpeed before the call; the sum is taken in 64
  // bits so that two high speeds cannot overflow.
  if (p.h != nullptr && Has(p.h->optionFlags, kHoOptionsGiven) &&
      int64_t{b.pathSpeed} + f.endPathSpeed != 0) {
    const double reference = p.V < c ? p.A : p.V;
    if (static_cast<double>(f.remainingLength) < 100.0 * reference)
      Set(b.flags[4], kRtBlock5NoShape);
    // Fitting the deceleration to the rest of the path is for a plan toward the end speed:
    // a stop would then brake to the end of the block instead of within its own distance.
    if (!p.stopping &&
        static_cast<double>(std::min(p.endInteger, planned)) == static_cast<double>(planned)) {
      // The constant deceleration that takes c to V over the rest, negative when speeding up: c
      // 100, V 60 and r 800 give 6400 / 1600 = 4. Between -2 and 2 the planned values stay.
      const double x = (c * c - p.V * p.V) / (2.0 * r);
      if (x >= 2.0) d = Even(x);
      if (x <= -2.0) a = Even(-x);
    }
  }
  f.pathAcceleration = a;
  f.pathDeceleration = d;
  f.endPathSpeed = std::min(p.endInteger, planned);
  f.targetPathSpeed = planned < 2 ? 0 : planned;
  // A deceleration fitted to the rest must not be replaced by the shaped one, or the end speed
  // would no longer be met at the end.
  if (p.shapedDeceleration > 0.0 && !decelerationFixed)
    f.pathDeceleration = Even(p.shapedDeceleration);
  const double ve = f.endPathSpeed;
  const double twoD = 2.0 * f.pathDeceleration;
  // Happens when the planned speed is 1: the target has become 0 while the end speed is still 1.
  // The braking is then measured from the current speed, and the rest before it is kept as a
  // remainder if it is no longer than c.
  if (f.targetPathSpeed < f.endPathSpeed) {
    const double braking = (c * c - ve * ve) / twoD;
    const int64_t point = braking >= 0.0 ? Int64(braking + done) : 0;
    const int64_t rest = f.remainingLength - point;
    if (braking >= 0.0 && rest <= Int64(c)) {
      f.brakingPoint = point;
      f.cruiseRemainder = Int32(static_cast<double>(rest));
    } else {
      f.brakingPoint = 0;
    }
  } else {
    const double vt = f.targetPathSpeed;
    // The remaining length at which braking starts: from 100 to 0 with deceleration 10 it is 10000
    // / 20 = 500, plus the margin. RtSyncBlockStart compares against it for a corner overlap.
    f.brakingPoint = Int64((vt * vt - ve * ve) / twoD + done);
  }
}

void PlanPointTable(Plan& p) {
  RtMotionBlock& b = p.block;
  // The first plan settles the deceleration; later plans of the block keep it.
  if (!Has(b.flags[1], kRtBlock2DecelerationFixed)) {
    p.f.pathDeceleration = Even(p.D);
    Set(b.flags[1], kRtBlock2DecelerationFixed);
  }
  const double r = p.core.config != nullptr ? Finite(p.core.config->resolution.countsPerUnit) : 0.0;
  // One ten-thousandth of the counts per unit, at least 2: 1000000 counts give 100. Without a
  // configuration it is 2.
  p.f.pathAcceleration = std::max(Int32(0.0001 * r), 2);
  p.f.targetPathSpeed = Int32(Finite(b.speed));
}

}  // namespace

// Plans the block or leaves its profile as it is when nothing relevant has changed, so it can be
// called repeatedly. It chooses between motion and stop, shapes the corners, and rewrites the
// profile if the replan test asks for it.
void RtPlanBlockSpeed(RtCoreDescriptor& core, RtMotionBlock& block) {
  TruncatingMode truncating;
  RtMotionBlock& f = block;
  Plan p{
      core, block, f, block.handle, Has(block.flags[0], kRtBlockStopRequested), ErrorStates(core)};
  const bool frozen = Has(f.planState, kRtPlanFrozen);
  if (p.stopping) {
    // The first call after a stop plans the stop; later ones keep it unless frozen.
    if (Has(f.planState, kRtPlanStopTaken) && !frozen && !p.error) {
      // The stop is already planned, so this call changes nothing but the mark.
      Set(block.flags[4], kRtBlock5Rejected);
      return;
    }
  } else {
    f.planState = static_cast<uint8_t>((f.planState | kRtPlanActive) & ~kRtPlanStopTaken);
    Clear(block.flags[4], kRtBlock5Rejected);
  }
  const bool endAtRest = frozen || (p.h != nullptr && Has(p.h->optionFlags, kHoEndAtRest));
  p.E = endAtRest ? 0.0 : std::clamp(Finite(block.exitSpeed), 0.0, kHighestSpeed);
  p.endInteger = Int32(p.E);
  if (!p.stopping) {
    if (frozen && f.endMargin != 0.0f) return;  // a frozen plan keeps its values
    TargetSpeed(p);
  } else {
    StopSpeed(p);
  }
  // Both are divisors later on, and an override of 0 would make them 0.
  p.A = std::max(p.A, 2.0);
  p.D = std::max(p.D, 2.0);
  ShapeCorners(p);
  // The bit set means that a plan exists; clearing it forces a new one. Differences below 1 are
  // ignored because the stored values are integers. A shaped plan stores other accelerations than
  // the working ones, so they are not compared.
  const bool replan =
      !Has(block.flags[1], kRtBlock2Replan) || std::fabs(f.targetPathSpeed - p.V) >= 1.0 ||
      (!p.shaped &&
       (std::fabs(f.pathDeceleration - p.D) >= 1.0 || std::fabs(f.pathAcceleration - p.A) >= 1.0));
  if (replan) {
    Clear(block.flags[1], kRtBlock2Replan);
    if (!Has(block.flags[4], kRtBlock5FirstPlanMade)) {
      Set(block.flags[4], kRtBlock5FirstPlanMade);
    } else {
      Set(block.flags[4], kRtBlock5Replanned);
      // A changed override during ramps turns shaping off for the block. The override is compared
      // as a float because it is stored as one.
      if (Has(block.flags[5], kRtBlock6RampBits) && core.config != nullptr &&
          Has(core.config->flags1, kC1OverrideEvent) && static_cast<float>(p.O) != f.lastOverride) {
        Set(block.flags[4], kRtBlock5NoShape);
      }
    }
    f.lastOverride = static_cast<float>(p.O);
    f.targetPathSpeed = Int32(p.V);
    Set(block.flags[0], kRtBlockProfileValid);
    Set(block.flags[1], kRtBlock2Replan);
    // Must be set before PlanNormal, which reads it.
    f.endPathSpeed = p.endInteger;
    if (Has(block.flags[2], kRtBlock3TableDriven)) {
      PlanPointTable(p);
    } else {
      PlanNormal(p);
    }
  }
  // Also runs when no new plan was made, and lowers the end speed of a plan whose target became 0.
  if (f.endPathSpeed > f.targetPathSpeed) f.endPathSpeed = f.targetPathSpeed;
}

// Clears the block's trigger wait once the condition holds. Kinds below 5 test an input, 5 and 6
// an axis position with the threshold included; another kind, or a missing axis, leaves the block
// waiting.
void RtTestBlockTrigger(RtCoreDescriptor& core, RtMotionBlock& block,
                        const RtBlockTrigger& trigger) {
  if (ErrorStates(core) || Has(block.flags[0], kRtBlockStopRequested)) {
    // The block is sent to its end without moving. Its wait is dropped too, unless an output still
    // depends on the trigger.
    Set(block.flags[0], kRtBlockStopRequested | kRtBlockAtEnd);
    Clear(block.flags[0], kRtBlockLast);
    if (!Has(block.flags[3], kRtBlock4OutputWaitsTrigger))
      Clear(block.flags[2], kRtBlock3WaitTrigger);
    return;
  }
  bool met = false;
  if (trigger.kind < 5) {
    // An unbound input does not hold the block.
    met = trigger.inputByte == nullptr ||
          ((*trigger.inputByte & trigger.mask) != 0) == (trigger.level != 0);
  } else if (trigger.axis != nullptr && (trigger.kind == 5 || trigger.kind == 6)) {
    const double position = static_cast<double>(trigger.axis->actualPosition);
    met = trigger.kind == 5 ? position >= trigger.threshold : position <= trigger.threshold;
  }
  if (met) Clear(block.flags[2], kRtBlock3WaitTrigger);
}

void RtClaimBlockAxes(RtCoreDescriptor& core, RtMotionBlock& block) {
  if (ErrorStates(core)) {
    Set(block.flags[0], kRtBlockStopRequested);
  } else {
    // An axis that is powered and resynchronising cannot be taken, and a gantry partner in that
    // state counts as well; the loop ends at the first such axis.
    auto busy = [](const RtAxis* a) {
      return a != nullptr && Has(a->stateFlags, kRtStateServoOn) &&
             Has(a->startFlags, kRtStartResync);
    };
    RtBlockAxisCursor cursor;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(block, cursor)) {
      RtAxis* axis = e->axis;
      if (axis == nullptr) continue;
      if (busy(axis) || busy(axis->gantryPartner)) break;
      axis->interpolationBlock = &block;
      Set(axis->stateFlags, kRtStateMotion);
    }
  }
  // Also in the error states: a claim left pending would hold the block before its stop.
  Clear(block.flags[5], kRtBlock6ClaimPending);
}

// Gives back the axes that the next planned block does not use, so that others can claim them.
// Returns 1 when it did, and 0 without a handle, unless exactly two blocks are started, or while a
// stopping block still has more than four times its deceleration to go.
int RtReleaseBlockAxes(RtCoreDescriptor& /*core*/, RtMotionBlock& block) {
  if (block.handle == nullptr) return 0;
  RtMotionHandle& claims = *block.handle;
  const RtMotionBlock& f = block;
  const bool stopping = Has(block.flags[0], kRtBlockStopRequested);
  const bool short_ = f.remainingLength < 0 || f.remainingLength <= 4 * int64_t{f.pathDeceleration};
  if (claims.startedBlocks != 2 || (stopping && !short_)) return 0;
  RtMotionBlock* next = block.next;
  while (next != nullptr && !Has(next->flags[0], kRtBlockPlanned)) next = next->next;
  const uint64_t keep = next != nullptr ? next->axisMask : 0;
  RtBlockAxisCursor cursor;
  while (RtBlockAxisEntry* e = RtNextBlockAxis(block, cursor)) {
    RtAxis* axis = e->axis;
    // The index counts from 1 and maps to bit index - 1, so anything outside 1 to 64 has no bit in
    // the mask.
    if (axis == nullptr || axis->header.index == 0 || axis->header.index > 64) continue;
    if ((keep & (uint64_t{1} << (axis->header.index - 1))) != 0) continue;
    // Another block may have taken the axis meanwhile; its entry must stay.
    if (axis->interpolationBlock == &block) axis->interpolationBlock = nullptr;
    Clear(axis->stateFlags, kRtStateMotion);
  }
  // Axes shared with the next block stay claimed: block 0111, next 0100 and claims 0111 leave
  // 0100.
  claims.claimMasks[0] &= ~block.axisMask | keep;
  return 1;
}

// Switches on the ready outputs of the block's axes and gantry partners and checks their execution
// inputs. If one is inactive the pending bit is set again and no grant is given; if none objects,
// the handle is granted and later blocks skip the inputs.
void RtRequestMovementReady(RtCoreDescriptor& core, RtMotionBlock& block) {
  if (ErrorStates(core)) {
    Set(block.flags[0], kRtBlockStopRequested | kRtBlockAtEnd);
    Clear(block.flags[5], kRtBlock6MovementReadyPending);
    return;
  }
  Clear(block.flags[5], kRtBlock6MovementReadyPending);
  Set(block.flags[5], kRtBlock6MovementReady);
  RtMotionHandle* h = block.handle;
  const bool ignored = core.config != nullptr && Has(core.config->flags3, kC3ReadyInputsIgnored);
  bool failed = false;
  auto serve = [&](const RtAxis* axis) {
    if (axis == nullptr) return;
    if (Bound(axis->readySwitch)) {
      RtSetBit(axis->readySwitch.logic, axis->readySwitch.bit, axis->readySwitch.point);
    }
    const bool granted = h != nullptr && Has(h->flagsA, kHaReadyGranted);
    // After the first inactive input no more are read, but the ready outputs of the remaining axes
    // are still set above.
    if (granted || failed || ignored || !Bound(axis->execSwitch) ||
        Has(axis->markerFlags, kRtMarkerNoExecInput)) {
      return;
    }
    if (!InputActive(axis->execSwitch)) {
      failed = true;
      Set(block.flags[5], kRtBlock6MovementReadyPending);
    }
  };
  RtBlockAxisCursor cursor;
  while (RtBlockAxisEntry* e = RtNextBlockAxis(block, cursor)) {
    serve(e->axis);
    if (e->axis != nullptr) serve(e->axis->gantryPartner);
  }
  if (!failed && h != nullptr) Set(h->flagsA, kHaReadyGranted);
}

// Withdraws the ready outputs of the axis and its gantry partner, then grants the handle if the
// axis's execution input is active. The outputs go first because they must drop even when a return
// below skips the input.
void RtCheckMovementExec(RtCoreDescriptor& core, RtAxis& axis, RtMotionHandle& handle,
                         RtMotionBlock* block) {
  for (const RtAxis* a :
       {static_cast<const RtAxis*>(&axis), static_cast<const RtAxis*>(axis.gantryPartner)}) {
    if (a != nullptr && Bound(a->readySwitch)) {
      RtClearBit(a->readySwitch.logic, a->readySwitch.bit, a->readySwitch.point);
    }
  }
  if (Has(handle.flagsA, kHaReadyGranted)) return;
  const bool ignored = core.config != nullptr && Has(core.config->flags3, kC3ReadyInputsIgnored);
  const bool stopping = block != nullptr && Has(block->flags[0], kRtBlockStopRequested);
  if (!Bound(axis.execSwitch) || Has(axis.markerFlags, kRtMarkerNoExecInput) || ignored ||
      SpeedHeld(handle) || ErrorStates(core) || stopping) {
    return;
  }
  if (InputActive(axis.execSwitch)) {
    Set(handle.flagsA, kHaReadyGranted);
    if (block != nullptr) Set(block->flags[5], kRtBlock6MovementReady);
  }
}

void RtReleaseMovementReady(RtCoreDescriptor& core, RtMotionHandle& handle) {
  // Must come before the loop, since RtCheckMovementExec does not read the input of a handle that
  // is still granted. An input that is active now grants it again at once.
  Clear(handle.flagsA, kHaReadyGranted);
  if (core.axes == nullptr) return;
  const uint32_t count = std::min<uint32_t>(core.counts.axes, 64);
  for (uint32_t i = 0; i < count; ++i) {
    if ((handle.axisMask & (uint64_t{1} << i)) == 0) continue;
    RtAxis& axis = core.axes[i];
    RtCheckMovementExec(core, axis, handle, axis.interpolationBlock);
  }
}

// Clears the start-sync bit when the block may start. Without parameter overlap the nearest
// relevant block ahead decides; with it, the handle's claim masks do, and the block waits while it
// shares an axis with a claim.
void RtSyncBlockStart(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtMotionHandle* h = block.handle;
  const bool stopping = Has(block.flags[0], kRtBlockStopRequested);
  if (!Has(block.flags[2], kRtBlock3ParameterOverlap)) {
    RtMotionBlock* ahead = block.previous;
    // Transparent blocks, and blocks neither planned nor stopped, are no obstacle and are passed
    // over.
    while (ahead != nullptr && (Has(ahead->flags[3], kRtBlock4Transparent) ||
                                !Has(ahead->flags[0], kRtBlockStopRequested | kRtBlockPlanned))) {
      ahead = ahead->previous;
    }
    if (ahead == nullptr) {
      if (stopping) {
        Set(block.flags[0], kRtBlockAtEnd);
        Set(block.flags[3], kRtBlock4StopWaitAtEnd);
      }
      Clear(block.flags[0], kRtBlock1StartSync);
      return;
    }
    const bool moving = !Has(ahead->flags[0], kRtBlockAtEnd) || ahead->pathSpeed != 0;
    if (Has(ahead->flags[0], kRtBlockStopRequested) && stopping) {
      // A stopped block waits until the one ahead stands too.
      if (ahead->pathSpeed == 0) Clear(block.flags[0], kRtBlock1StartSync);
      return;
    }
    if (Has(ahead->flags[2], kRtBlock3CornerOverlap) && moving) {
      // A corner overlap starts once the block ahead brakes.
      const RtMotionBlock& g = *ahead;
      if (g.remainingLength <= g.brakingPoint) Clear(block.flags[0], kRtBlock1StartSync);
      return;
    }
    Clear(block.flags[0], kRtBlock1StartSync);
    return;
  }
  if (h == nullptr) return;
  RtMotionHandle& claims = *h;
  const uint64_t tick = core.state != nullptr ? core.state->cycleCount : 0;
  // The second mask gathers the axes of blocks that had to wait and starts empty in each tick; the
  // first keeps its claims across ticks until RtReleaseBlockAxes gives them back.
  if (claims.claimCycle != tick) {
    claims.claimCycle = tick;
    claims.claimMasks[1] = 0;
  }
  // Claims 0011 and a block on 0110 share one axis, so the block waits.
  if ((block.axisMask & claims.claimMasks[0]) != 0) {
    claims.claimMasks[1] |= block.axisMask;
    return;  // waits for the block that claimed a shared axis
  }
  if (core.config == nullptr || !Has(core.config->flags2, kC2ClaimsKept)) {
    if (stopping && block.remainingLength <= 0) Set(block.flags[3], kRtBlock4StopWaitAtEnd);
    claims.claimMasks[0] |= block.axisMask;
    Clear(block.flags[0], kRtBlock1StartSync);
  } else if (Has(block.flags[0], kRtBlockPlanned)) {
    // Claims kept for the tick: a started block gives its start back and waits.
    if (core.state != nullptr) RtPostTaskRemove(*core.state, RtLevel::kInterpolation, &block);
    // The task, the count and the planned bit are undone together; the count is tested first so
    // that it cannot fall below zero.
    if (claims.startedBlocks > 0) --claims.startedBlocks;
    Clear(block.flags[0], kRtBlockPlanned);
    Set(block.flags[0], kRtBlock1StartSync);
  }
}

// Walks the block's chunks of up to three entries; the cursor must be fresh for each walk. Entries
// without an axis are returned too, so callers test for null. After the end it keeps returning
// null.
RtBlockAxisEntry* RtNextBlockAxis(const RtMotionBlock& block, RtBlockAxisCursor& cursor) {
  if (!cursor.started) {
    cursor.started = true;
    cursor.chunk = block.firstChunk;
    cursor.index = 0;
  }
  while (cursor.chunk != nullptr) {
    // The limit of 3 keeps the index inside the chunk even if its used count is larger.
    if (cursor.index < cursor.chunk->used && cursor.index < 3) {
      return &cursor.chunk->entries[cursor.index++];
    }
    cursor.chunk = cursor.chunk->next;
    cursor.index = 0;
  }
  return nullptr;
}
