/*
 * Turns the per-axis distances of one motion block into a path length, direction cosines and
 * limits in counts per control cycle. Control runs straight through RtBlockGeometry: the entries
 * are collected and checked, a circle is solved, the length is formed, the geometry is written,
 * and then one Limits record is narrowed source by source. The order matters, because the
 * distances arrive in the cosine fields that the geometry step overwrites, and the axis and gear
 * limits need the finished cosines. The helpers above it write only to the records handed to them,
 * so the block and the frame change in the main function alone.
 */
#include "driver/core/motion/rt_block_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kNoExtra = 14;
constexpr int16_t kBadRequest = 16;
constexpr int16_t kOffCircle = 20;

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The test is on the angle, not on distance: at a radius of 100000 counts, end points less than 10
// counts apart already give a full turn.
constexpr double kFullCircleBelow = 1e-4;  // a sweep this small is a full circle
constexpr double kRotaryZeroBelow = 1e-4;  // radians: a rotary distance this small is none
// Just under the largest finite float, so a clamped value stays finite when it is narrowed.
constexpr double kFloatLargest = 3.0e38;

// Ramp kind bits, collected over the axes.
constexpr uint8_t kRampAccelerationJerk = 1u << 0;
constexpr uint8_t kRampDecelerationJerk = 1u << 1;
constexpr uint8_t kRampAccelerationAuto = 1u << 2;
constexpr uint8_t kRampDecelerationAuto = 1u << 3;
constexpr uint8_t kRampAccelerationSine = 1u << 4;
constexpr uint8_t kRampDecelerationSine = 1u << 5;

constexpr uint16_t kConditionAxisOutput = 1u << 7;
// Contains the axis-output bit (0x80). The homing step writes it after the limits are done, so it
// does not limit the speed in the same run.
constexpr uint16_t kConditionPreset = 0x82;

constexpr uint16_t kFewestRampCycles = 10;
constexpr uint16_t kMostRampCycles = 32767;
constexpr uint16_t kCodes26Values = 3;  // two distances and a speed after the axes

bool Finite(double v) { return std::isfinite(v); }

// NaN passes through the clamp unchanged, so values have to be checked for finiteness before they
// get here.
float ToFloat(double v) { return static_cast<float>(std::clamp(v, -kFloatLargest, kFloatLargest)); }

// Fractions are cut off and both ends are held: 12.9 gives 12, 3 gives 10 and 40000 gives 32767.
uint16_t RampCycles(double cycles) {
  if (!(cycles >= kFewestRampCycles)) return kFewestRampCycles;  // also NaN
  if (cycles >= kMostRampCycles) return kMostRampCycles;
  return static_cast<uint16_t>(cycles);
}

// The angle of a vector in [0, 2 pi).
double AngleOf(double x, double y) {
  double a = std::atan2(y, x);
  // atan2 answers from -pi to pi, so the lower half plane is moved up one turn: (0, -1) gives
  // -pi/2 and becomes 3 pi/2.
  if (a < 0) a += kTwoPi;
  return a < kTwoPi ? a : 0.0;  // -tiny + 2 pi rounds to 2 pi
}

// Borrowed pointers into the block's chunks, valid as long as the chain is. Slots from count on
// are not initialised.
struct EntryList {
  RtBlockAxisEntry* at[kRtMotionFrameEntries];
  uint16_t count = 0;
};

// The block's entries in order; false for a chain longer than a frame can give.
bool CollectEntries(RtMotionBlock& block, EntryList& list) {
  list.count = 0;
  uint16_t chunks = 0;
  for (RtBlockAxisChunk* chunk = block.firstChunk; chunk != nullptr; chunk = chunk->next) {
    // Counting chunks as well as entries ends the walk even on a looped chain of empty chunks,
    // which would never raise the entry count.
    if (++chunks > kRtMotionFrameEntries) return false;
    for (uint8_t i = 0; i < chunk->used && i < 3; ++i) {
      if (list.count >= kRtMotionFrameEntries) return false;
      list.at[list.count++] = &chunk->entries[i];
    }
  }
  return true;
}

// A virtual entry takes the virtual limits, has no say in the ramp shape, and its distance is left
// out of the physical path that the requested speed refers to.
bool IsVirtualEntry(const RtBlockAxisEntry& e) {
  return Has(e.flags, kRtEntryVirtualPhysical) || Has(e.axis->compositeFlags, kRtCompositeVirtual);
}

const int32_t* LimitsOf(const RtBlockAxisEntry& e) {
  return IsVirtualEntry(e) ? e.axis->virtualLimits : e.axis->limits;
}

// All lengths are in counts and all angles in radians. endAngle may leave [0, 2 pi), so that
// endAngle - startAngle keeps the sign and the full size of the sweep.
struct Circle {
  double s = 1;  // +1 with option bit 4: toward increasing angle
  double centre[2] = {};
  double startRadius = 0, endRadius = 0;
  double startAngle = 0, endAngle = 0;  // the end as swept: start + s |sweep|
  double sweep = 0;                     // |sweep|
  double arc = 0;
};

// The circle through the plane entries: its centre (given, or from the radius), radii,
// angles and sweep.
int16_t SolveCircle(const RtMotionBuild& build, const RtBlockAxisEntry& ex,
                    const RtBlockAxisEntry& ey, Circle& c) {
  const RtConfigRecord& config = *build.core->config;
  c.s = Has(build.frame->options, kRtMotionCounterClockwise) ? 1.0 : -1.0;
  const double sx = static_cast<double>(ex.start), sy = static_cast<double>(ey.start);
  const double ex2 = static_cast<double>(ex.target), ey2 = static_cast<double>(ey.target);
  if (build.radiusForm) {
    const double r = build.radius;
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // radii.
    if (!(r > 0) || !Finite(r)) return kBadRequest;
    const double dx = sx - ex2, dy = sy - ey2;
    const double d2 = dx * dx + dy * dy;
    if (!(d2 > 0)) return kBadRequest;
    // The square of the centre's height above the chord, as a fraction of the chord. For r = 5 and
    // a chord of 6, q is 25/36 - 1/4 = 0.444, so h is 0.667 and the height is 4. A half circle
    // gives 0.
    const double q = r * r / d2 - 0.25;
    if (!Finite(q)) return kBadRequest;
    if (q < 0) {
      // Shorter than the chord: the centre on the chord, r from the start.
      const double d = std::sqrt(d2);
      // The end radius becomes d - r here, so the tolerance test below sees a difference of d -
      // 2r: a chord of 10 with r = 4.999 is off by 0.002.
      c.centre[0] = sx + (ex2 - sx) * r / d;
      c.centre[1] = sy + (ey2 - sy) * r / d;
    } else {
      double h = std::sqrt(q);
      // r is positive here, so the sense alone picks the side, and the sweep comes out at no more
      // than half a turn. From (0,0) to (6,0) with r = 5, s = +1 puts the centre at (3, 4) and s =
      // -1 at (3, -4).
      if (r * c.s < 0) h = -h;
      c.centre[0] = ex2 + dx / 2 + dy * h;
      c.centre[1] = ey2 + dy / 2 - dx * h;
    }
  } else {
    c.centre[0] = build.centre[0];
    c.centre[1] = build.centre[1];
  }
  if (!Finite(c.centre[0]) || !Finite(c.centre[1])) return kBadRequest;

  c.startRadius = std::hypot(sx - c.centre[0], sy - c.centre[1]);
  // A start lying on the centre would make the arc zero; one user unit stands in as the radius.
  if (c.startRadius == 0) c.startRadius = config.resolution.countsPerUnit;
  c.startAngle = AngleOf(sx - c.centre[0], sy - c.centre[1]);
  c.endRadius = std::hypot(ex2 - c.centre[0], ey2 - c.centre[1]);
  const double endAngle = AngleOf(ex2 - c.centre[0], ey2 - c.centre[1]);
  if (!Finite(c.startRadius) || !Finite(c.endRadius)) return kBadRequest;
  // Both radii are in counts, so the tolerance is too; a difference equal to it still passes.
  if (std::fabs(c.endRadius - c.startRadius) > static_cast<double>(config.referenceScale)) {
    return kOffCircle;
  }

  double delta = endAngle - c.startAngle;
  // A difference that runs against the sense is replaced by the rest of the turn: from 350 to 10
  // degrees with s = +1, delta is -340 and the sweep becomes 20.
  if (delta != 0 && (delta > 0) != (c.s > 0)) delta = kTwoPi - std::fabs(delta);
  c.sweep = std::fabs(delta);
  if (c.sweep < kFullCircleBelow) c.sweep = kTwoPi;
  c.endAngle = c.startAngle + c.s * c.sweep;
  c.arc = c.sweep * c.startRadius;
  return Finite(c.arc) ? kOk : kBadRequest;
}

// A rotary axis riding along a circle: its distance within one turn, the shorter way, and
// with the sense marker in the circle's sense.
double CircleRotaryDistance(const RtConfigRecord& config, const RtAxis& axis, double d, double s) {
  if (!Has(axis.modeB, kRtModeBRotary) || !Has(axis.latchFlags, kRtLatchFollowCircle)) return d;
  const double turn = static_cast<double>(axis.revolution);
  if (!(turn > 0)) return d;  // no turn: a linear axis
  d = std::fmod(d, turn);
  // fmod keeps the sign, so d lies within one turn either way here. With a turn of 3600, 2700
  // becomes -900, while exactly half a turn stays as it is.
  if (2 * std::fabs(d) > turn) d -= std::copysign(turn, d);
  if (!Has(axis.markerFlags, kRtMarkerCircleSense)) return d;
  // Rounding residue of either sign must count as zero, which the next step turns into a whole
  // turn. Otherwise a tiny distance in the circle's sense would stay tiny while one against it
  // became almost a turn.
  if (std::fabs(d) * config.resolution.radiansPerCount < kRotaryZeroBelow) d = 0;
  if (s > 0) {
    if (d <= 0) d += turn;
  } else if (d >= 0) {
    d -= turn;
  }
  return d;
}

// Speeds are in counts per cycle, accelerations in counts per cycle squared. The automatic ramp
// bits start set and one physical axis without the marker clears them; the jerk and sine bits
// start clear and one axis is enough to set them.
struct Limits {
  double speed, acceleration, deceleration;
  double jerk[2];  // acceleration, deceleration jerk limits
  uint8_t ramp = kRampAccelerationAuto | kRampDecelerationAuto;
};

// A NaN bound compares false and leaves the value as it was.
void Lower(double& value, double bound) {
  if (bound < value) value = bound;
}

// The axis's limits scaled by its share c of the motion; the ramp bits it brings.
void ApplyEntry(const RtBlockAxisEntry& e, double c, bool plane, const Circle& circle, Limits& l) {
  const RtAxis& axis = *e.axis;
  const int32_t* lim = LimitsOf(e);
  double speed = lim[0];
  const double acceleration = lim[1], deceleration = lim[2];
  if (plane) {
    // Centripetal: the axis's acceleration holds the circle; with a ramp, the rise of
    // that acceleration fits a quarter circle.
    Lower(speed, std::sqrt(std::max(circle.startRadius * acceleration, 0.0)));
    const double jerk = axis.rampJerk[0];
    if (jerk > 0) {
      // Follows from v * v / r = jerk * t with t = (pi r / 2) / v, the time for a quarter circle.
      // A jerk of 0.02 and a radius of 1000 give the cube root of 31416, about 31.6 counts per
      // cycle.
      Lower(speed,
            RtSignedPower(kPi / 2 * jerk * circle.startRadius * circle.startRadius, 1.0 / 3.0));
    }
  }
  // An axis that covers the share c of the path reaches its own limit at limit / c: a limit of
  // 1000 at a share of 0.5 allows 2000 along the path.
  Lower(l.speed, speed / c);
  Lower(l.acceleration, acceleration / c);
  Lower(l.deceleration, deceleration / c);
  // With virtual entries only, the automatic bits stay set but no jerk bit appears, so RampBits
  // does not take its automatic branch.
  if (IsVirtualEntry(e)) return;
  if (!Has(axis.markerFlags, kRtMarkerAutoAcceleration)) l.ramp &= ~kRampAccelerationAuto;
  if (!Has(axis.markerFlags, kRtMarkerAutoDeceleration)) l.ramp &= ~kRampDecelerationAuto;
  if (axis.rampJerk[0] != 0) {
    l.ramp |= kRampAccelerationJerk;
    Lower(l.jerk[0], axis.rampJerk[0] / c);
  }
  if (axis.rampJerk[1] != 0) {
    l.ramp |= kRampDecelerationJerk;
    Lower(l.jerk[1], axis.rampJerk[1] / c);
  }
  if (!Has(axis.startFlags, kRtStartLinearAcceleration)) l.ramp |= kRampAccelerationSine;
  if (!Has(axis.startFlags, kRtStartLinearDeceleration)) l.ramp |= kRampDecelerationSine;
}

// The sixth flag word's bits of one ramp and its jerk term (0 without a ramp).
double RampBits(const Limits& l, int which, uint16_t& sixth) {
  const uint8_t jerkBit = which == 0 ? kRampAccelerationJerk : kRampDecelerationJerk;
  const uint8_t autoBit = which == 0 ? kRampAccelerationAuto : kRampDecelerationAuto;
  const uint8_t sineBit = which == 0 ? kRampAccelerationSine : kRampDecelerationSine;
  const double rate = which == 0 ? l.acceleration : l.deceleration;
  const bool sine = Has(l.ramp, sineBit);
  const uint16_t shaped = which == 0
                              ? (sine ? kRtBlock6AccelerationSine : kRtBlock6AccelerationJerk)
                              : (sine ? kRtBlock6DecelerationSine : kRtBlock6DecelerationJerk);
  // In the automatic case the ramp is used even when its jerk term is not below the acceleration.
  if (Has(l.ramp, jerkBit) && Has(l.ramp, autoBit)) {
    sixth |= which == 0 ? kRtBlock6AccelerationAuto : kRtBlock6DecelerationAuto;
    sixth |= shaped;
    return l.jerk[which];
  }
  // The jerk term starts at the acceleration in force before the axes are applied, and the axes
  // can only lower that acceleration. It is therefore smaller here only if some axis's ramp
  // lowered it.
  if (l.jerk[which] < rate) {
    sixth |= shaped;
    return l.jerk[which];
  }
  return 0;
}

// Position-coupled gears whose master moves: the slave's share of the motion limits it.
void ApplyGears(RtCoreDescriptor& core, RtMotionBlock& block, const EntryList& entries, Limits& l) {
  uint16_t seen = 0;
  for (const RtGearRecord* gear = core.gears.firstActive;
       gear != nullptr && seen < core.gears.total; gear = gear->next, ++seen) {
    // The running count in the loop head ends the walk after as many records as the list claims to
    // hold, even if its links loop.
    if (!Has(gear->state, kRtGearStatePositionCoupled) ||
        Has(gear->state, kRtGearStateMasterWithoutOutput))
      continue;
    if (gear->masterAxis == nullptr || gear->slaveAxis == nullptr) continue;
    bool masterMoves = false;
    double own = 0;
    for (uint16_t k = 0; k < entries.count; ++k) {
      if (entries.at[k]->axis == gear->masterAxis) masterMoves = true;
      // Stays 0 for a slave that is not in the block; the gear alone then moves it.
      if (entries.at[k]->axis == gear->slaveAxis) own = entries.at[k]->cosine;
    }
    if (!masterMoves) continue;
    double geared = 0;
    RtGearedCosine(&geared, block, *gear);
    // The slave's own motion and the geared motion add with their signs. With 0.2 and 0.5 the
    // share is 0.7, so a slave limit of 700 allows 1000 on the path; opposite shares that cancel
    // set no limit.
    const double share = std::fabs(own + geared);
    if (!(share > 0) || !Finite(share)) continue;
    const RtAxis& slave = *gear->slaveAxis;
    Lower(l.speed, slave.limits[0] / share);
    Lower(l.acceleration, slave.limits[1] / share);
    Lower(l.deceleration, slave.limits[2] / share);
  }
}

// The axis a press (output-value) condition drives, when it is one of the core's axes.
const RtAxis* ConditionAxis(const RtCoreDescriptor& core, const RtMotionBlock& block) {
  // The source field is untyped, and homing also stores a switch in it, so the caller tests the
  // axis-output flag before asking here.
  const auto* axis = static_cast<const RtAxis*>(block.conditionSource);
  if (axis == nullptr || core.axes == nullptr) return nullptr;
  if (axis < core.axes || axis >= core.axes + core.counts.axes) return nullptr;
  return axis;
}

int16_t ClampInt16(double v) {
  if (!(v >= -32768.0)) return v > 0 ? 32767 : -32768;  // NaN reads as the low bound
  if (v > 32767.0) return 32767;
  return static_cast<int16_t>(v);
}

}  // namespace

int16_t RtBlockGeometry(RtMotionBuild& build) {
  // The core's config and timing are read without a test, so the caller must have set both.
  if (build.core == nullptr || build.frame == nullptr || build.block == nullptr) {
    return kBadRequest;
  }
  RtCoreDescriptor& core = *build.core;
  const RtConfigRecord& config = *core.config;
  RtMotionFrame& frame = *build.frame;
  RtMotionBlock& block = *build.block;
  const double resolution = config.resolution.countsPerUnit;
  const double ts = core.timing->periodMs / 1000.0;
  const bool circle = Has(frame.kind, kRtMotionCircular);
  const bool homing = Has(frame.kind, kRtMotionHoming) || Has(block.flags[0], kRtBlock1Homing);
  const bool codes26 =
      Has(frame.kind, kRtMotionCodes26And27) || Has(block.flags[4], kRtBlock5Codes26And27);

  // ---- everything that can refuse, before the first write ----
  EntryList entries;
  if (!CollectEntries(block, entries)) return kBadRequest;
  for (uint16_t k = 0; k < entries.count; ++k) {
    if (entries.at[k]->axis == nullptr || !Finite(entries.at[k]->cosine)) return kBadRequest;
  }
  if (!Finite(frame.speed) || !Finite(frame.acceleration) || !Finite(frame.deceleration) ||
      !Finite(frame.value3)) {
    return kBadRequest;
  }
  double afterAxes[kCodes26Values] = {};
  if (codes26) {
    // The values follow the axes (and a circle's two centre entries).
    const uint16_t first = static_cast<uint16_t>(frame.count + (circle ? 2 : 0));
    // With three axes and a circle the values start at entry 5 and take entries 5 to 7; all three
    // must fit into the frame.
    if (first > kRtMotionFrameEntries - kCodes26Values) return kBadRequest;
    for (uint16_t i = 0; i < kCodes26Values; ++i) {
      afterAxes[i] = frame.entries[first + i].value;
      if (!Finite(afterAxes[i])) return kBadRequest;
    }
    // A negative second distance is accepted only along with a positive first one.
    if (afterAxes[1] < 0 && !(afterAxes[0] > 0)) return kBadRequest;
  }

  Circle c;
  if (circle) {
    if (entries.count < 2) return kBadRequest;
    if (block.extra == nullptr) return kNoExtra;
    if (int16_t status = SolveCircle(build, *entries.at[0], *entries.at[1], c); status != kOk) {
      return status;
    }
  }

  // Distances; for a circle the plane axes travel the arc.
  double distance[kRtMotionFrameEntries];  // [0, entries.count) is written here
  // The arc counts as one more perpendicular distance: an arc of 300 with a third axis moving 400
  // gives a path of 500.
  double sum = circle ? c.arc * c.arc : 0.0;
  double virtualSum = 0;
  for (uint16_t k = 0; k < entries.count; ++k) {
    if (circle && k < 2) {
      distance[k] = 0;  // the plane axes travel the arc
      continue;
    }
    const RtBlockAxisEntry& e = *entries.at[k];
    double d = e.cosine;
    if (circle) d = CircleRotaryDistance(config, *e.axis, d, c.s);
    distance[k] = d;
    sum += d * d;
    if (IsVirtualEntry(e)) virtualSum += d * d;
  }
  const double length = std::sqrt(sum);
  // A straight block of length zero is let through, as the planner has its own handling for blocks
  // below the minimum step.
  if (!Finite(length)) return kBadRequest;
  if (circle && !(length > 0)) return kBadRequest;

  // ---- geometry into the block ----
  for (uint16_t k = 0; k < entries.count; ++k) {
    RtBlockAxisEntry& e = *entries.at[k];
    double start = 0, end = 0;
    if (circle && k < 2) {
      // The tangent in the sense of travel, as the share of the whole path (a helix's
      // plane tangent is arc / L of it).
      const double share = c.arc / length;
      // A quarter turn in the sense of travel makes the radius direction a tangent: at angle 0
      // with s = +1 the direction is (0, 1).
      const double a0 = c.startAngle + c.s * kPi / 2, a1 = c.endAngle + c.s * kPi / 2;
      start = (k == 0 ? std::cos(a0) : std::sin(a0)) * share;
      end = (k == 0 ? std::cos(a1) : std::sin(a1)) * share;
    } else {
      // The undivided distances of a zero-length path are all 0, which avoids 0 / 0.
      start = end = length > 0 ? distance[k] / length : distance[k];
    }
    // From here the field holds a cosine. A second run on the same block would read it as a
    // distance unless the field is filled again. The planner compares secondCosine with the next
    // block's cosine to find the corner speed.
    e.cosine = start;
    e.secondCosine = end;
    e.tangents[0] = ToFloat(start);
    e.tangents[1] = ToFloat(end);
    e.floatTarget = static_cast<float>(e.target);
  }
  if (circle) {
    RtBlockExtra& x = *block.extra;
    x.centre[0] = c.centre[0];
    x.centre[1] = c.centre[1];
    x.startRadius = c.startRadius;
    x.endRadius = c.endRadius;
    x.startAngle = c.startAngle;
    x.endAngle = c.endAngle;
    // Change per count of path, negative for decreasing angles. The radius gets a rate as well, so
    // a permitted difference between the two radii is spread evenly over the whole path.
    x.angleRate = (c.endAngle - c.startAngle) / length;
    x.radiusRate = (c.endRadius - c.startRadius) / length;
    for (int k = 0; k < 2; ++k) {
      RtBlockAxisEntry& e = *entries.at[k];
      e.relative[0] = static_cast<double>(e.start) - c.centre[k];
      e.relative[1] = static_cast<double>(e.target) - c.centre[k];
    }
  }

  // ---- limits ----
  const RtMotionHandle* handle = build.handle != nullptr ? build.handle : block.handle;
  Limits l{};
  l.speed = handle != nullptr ? handle->speedLimit : 1e30;
  l.acceleration = handle != nullptr ? handle->accelerationLimit : 1e30;
  l.deceleration = handle != nullptr ? handle->decelerationLimit : 1e30;
  if (homing && entries.count > 0) Lower(l.speed, entries.at[0]->axis->homingSpeed);

  if (frame.speed > 0) {
    // From units per minute to counts per cycle: 600 at 1000 counts per unit and a 4 ms period
    // gives 600 * 1000 * 0.004 / 60 = 40.
    double requested = frame.speed * resolution * ts / 60.0;
    // Squares of lengths: a path of 500 with a virtual part of 400 has a physical part of 300, so
    // a request of 30 becomes 50 along the whole path.
    const double physical = length * length - virtualSum;
    // The request's speed holds on the physical part of the path.
    if (virtualSum > 0 && physical > 0) requested *= length / std::sqrt(physical);
    Lower(l.speed, requested);
  }
  if (frame.acceleration > 0) Lower(l.acceleration, frame.acceleration * resolution * ts * ts);
  if (frame.deceleration > 0) Lower(l.deceleration, frame.deceleration * resolution * ts * ts);
  // Must come after the request's limits and before the axes, because RampBits relies on this
  // starting value.
  l.jerk[0] = l.acceleration;
  l.jerk[1] = l.deceleration;

  for (uint16_t k = 0; k < entries.count; ++k) {
    const bool plane = circle && k < 2;
    // A plane axis gets the full share because its cosine holds only at the start point, may be 0
    // there, and changes along the arc.
    const double share = plane ? 1.0 : std::fabs(entries.at[k]->cosine);
    // An axis that does not move would divide by zero; it brings neither limits nor ramp bits.
    if (!(share > 0)) continue;
    ApplyEntry(*entries.at[k], share, plane, c, l);
  }

  uint16_t sixth = static_cast<uint16_t>(block.flags[5] & ~kRtBlock6AllRampBits);
  // The ramps are chosen from the handle, request and axis limits only; gears, output conditions
  // and system limits that lower the acceleration further down do not change the choice.
  const double accelerationJerk = RampBits(l, 0, sixth);
  const double decelerationJerk = RampBits(l, 1, sixth);

  if (config.systemState != 10 && config.systemState != 8 && !homing) {
    ApplyGears(core, block, entries, l);
  }

  if (Has(block.conditionFlags, kConditionAxisOutput) && block.conditionValue != 0) {
    const RtAxis* axis = ConditionAxis(core, block);
    if (axis != nullptr && axis->maximumOutput != 0) {
      // The alternative limits shrink in proportion to the output: 5000 out of a maximum of 20000
      // leaves a quarter of each.
      const double ratio = std::fabs(static_cast<double>(block.conditionValue)) /
                           std::fabs(static_cast<double>(axis->maximumOutput));
      Lower(l.speed, axis->alternativeLimits[0] * ratio);
      Lower(l.acceleration, axis->alternativeLimits[1] * ratio);
      Lower(l.deceleration, axis->alternativeLimits[2] * ratio);
    }
  }

  if (config.limits[0] > 0) Lower(l.speed, config.limits[0]);
  // A factor above 1 raises the value again, so the system limit has to follow it to hold.
  if (config.scales[1] > 0) l.acceleration *= config.scales[1];
  if (config.limits[1] > 0) Lower(l.acceleration, config.limits[1]);
  if (config.scales[2] > 0) l.deceleration *= config.scales[2];
  if (config.limits[2] > 0) Lower(l.deceleration, config.limits[2]);

  double value3 = frame.value3;
  double blendSpeed = 0;
  if (codes26) {
    value3 = length / resolution;
    const double secondDistance = afterAxes[1] * resolution;
    const double reduced =
        std::clamp(afterAxes[2] * resolution * core.timing->periodMs / 60000.0, 0.0, 1e30);
    // Without a positive speed value the block's own speed is used.
    blendSpeed = reduced > 0 ? reduced : l.speed;
    if (secondDistance > 0) {
      // The highest speed that can be braked to rest within the second distance: 800 counts at a
      // deceleration of 1 give 40 counts per cycle.
      Lower(blendSpeed, std::sqrt(2 * secondDistance * std::max(l.deceleration, 0.0)));
      Lower(blendSpeed, l.speed);
    }
  }

  double conditionDistance = block.conditionDistance;
  uint16_t rampCycles = block.outputRampCycles;
  bool conditionBlock = false;
  if (Has(frame.kind, kRtMotionWaitsCondition)) {
    double d = value3 * resolution;
    if (Has(frame.kind, kRtMotionOutputAxisForm)) {
      // In this form value 3 is a time in seconds: 0.5 at a 4 ms period makes 125 cycles, and the
      // whole path becomes the condition distance.
      rampCycles = RampCycles(value3 / ts);
      d = length;
    }
    if (build.notCommanding || Has(block.flags[3], kRtBlock4NoOutput)) {
      // A negative distance skips the stopping rule and the condition-move flag below, and the
      // planner tests the stored distance for being above zero.
      d = -1;
      l.speed = 1;
    }
    conditionDistance = d;
    if (d > 0) {
      // Stop within d once the condition is met.
      const double a = std::max(l.deceleration, 0.0);
      // Solves v + v * v / (2a) = d, one cycle at full speed plus the braking distance. With d =
      // 120 and a = 2, v is sqrt(242 * 2) - 2 = 20, and 20 + 400 / 4 = 120. It applies only when
      // the path is longer than twice d.
      if (2 * d < length) Lower(l.speed, std::sqrt((2 * d + a) * a) - a);
      conditionBlock = true;
    }
  }

  const double results[] = {l.speed,          l.acceleration, l.deceleration,   accelerationJerk,
                            decelerationJerk, blendSpeed,     conditionDistance};
  // The last refusal. The geometry is already in the block by now, but the limits, the flags and
  // the frame are still untouched.
  for (double v : results) {
    if (!Finite(v)) return kBadRequest;
  }

  // ---- limits into the block ----
  block.pathKind = circle ? 0 : 11;
  block.plannedLength = length;
  block.speed = ToFloat(l.speed);
  // Both pairs start equal; the planner works out the effective values again when ramp bits are
  // set.
  block.accelerationLimit = block.effectiveAcceleration = ToFloat(l.acceleration);
  block.decelerationLimit = block.effectiveDeceleration = ToFloat(l.deceleration);
  block.jerk[0] = ToFloat(accelerationJerk);
  block.jerk[1] = ToFloat(decelerationJerk);
  block.flags[5] = sixth;
  block.conditionDistance = ToFloat(conditionDistance);
  block.outputRampCycles = rampCycles;
  if (conditionBlock) block.flags[2] |= kRtBlock3ConditionMove;
  if (codes26) {
    block.blendParameters[0] = ToFloat(afterAxes[0] * resolution);
    block.blendParameters[1] = ToFloat(afterAxes[1] * resolution);
    block.blendParameters[2] = ToFloat(blendSpeed);
    frame.value3 = value3;  // the server reads the block's length back
  }

  // Comes last because these fields replace the condition that the output limit above has read.
  if (homing && entries.count > 0) {
    RtAxis& axis = *entries.at[0]->axis;
    if (Has(block.flags[4], kRtBlock5HomingPreset)) {
      block.conditionSource = &axis;
      block.conditionValue = ClampInt16(std::fabs(static_cast<double>(axis.phaseOutput)));
      block.outputRampCycles = RampCycles(axis.phaseDelay);
      block.conditionFlags = kConditionPreset;
    } else {
      // Points into the axis record instead of copying the switch, so the axis must outlive the
      // block.
      block.conditionSource = &axis.homingSwitch;
      block.conditionPoint = axis.homingSwitch.point;
      block.conditionValue = axis.homingSwitch.bit;
      block.conditionFlags = axis.homingSwitch.logic == 1 ? 1 : 0;
    }
  }
  return kOk;
}
