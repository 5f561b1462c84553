#include "driver/core/axes/rt_velocity_planner.h"

#include <algorithm>
#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"

namespace {

constexpr int kSpeedOverride = 0;  // the configuration's global speed override
constexpr int kSpeed = 0;
constexpr int kAcceleration = 1;
constexpr int kDeceleration = 2;

template <typename T>
int SignOf(T value) {
  return (value > 0) - (value < 0);
}

int64_t AbsOf(int64_t value) { return value < 0 ? -value : value; }

const int32_t* LimitsOf(const RtAxis& axis, uint32_t options) {
  return (options & kRtPlanSecondLimits) != 0 ? axis.alternativeLimits : axis.limits;
}

// The speed cap of step 7: 0 while held, else the speed limit, scaled by the global override
// unless the caller asked for the second limit set.
long double SpeedCap(int32_t speedLimit, uint32_t options) {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->config == nullptr) return speedLimit;
  if ((core->config->flags1 & kRtConfig1Hold) != 0) return 0;
  if ((options & kRtPlanSecondLimits) != 0) return speedLimit;
  return static_cast<long double>(speedLimit) * core->config->scales[kSpeedOverride];
}

// The braking curve's step for a remaining distance: below one unit the whole rest.
long double BrakingStep(long double distance, int32_t deceleration) {
  const long double d = deceleration;
  const long double curve = std::sqrt(2.0L * distance * d) - 0.5L * d;
  if (!(curve >= 1.0L)) return distance;  // also NaN (a negative deceleration)
  return std::min(curve, distance);
}

// The axis error status of the servo cycle: 1 general emergency, 2 the axis's machine group
// is in partial emergency, else 0.
int AxisErrorStatus(const RtAxis& axis) {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->config == nullptr) return 0;
  const RtConfigRecord& config = *core->config;
  if ((config.flags2 & kRtConfig2GeneralEmergency) != 0) return 1;
  const uint16_t group = axis.machineGroup;
  if (config.partialEmergencyMask != 0 && group >= 1 && group <= 64 &&
      (config.partialEmergencyMask >> (group - 1) & 1) != 0) {
    return 2;
  }
  return 0;
}

}  // namespace

long double RtNextStep(RtAxis& axis, long double remaining, uint32_t options) {
  if ((axis.stateFlags & kRtStateServoOn) == 0) {
    if ((axis.startFlags & kRtStartBrakeReleasing) == 0 &&
        (axis.markerFlags & kRtMarkerPowerDownAtRest) != 0) {
      axis.latchFlags |= kRtLatchReenable;
    }
    return 0;
  }
  if (axis.position == nullptr) return 0;
  const int s = SignOf(remaining);
  const long double distance = std::fabs(remaining);
  const int32_t* limits = LimitsOf(axis, options);
  const int32_t v = axis.position->lastStep;
  if (s == 0 && v == 0) return 0;

  const long double speed = std::fabs(static_cast<long double>(v));
  const long double deceleration = limits[kDeceleration];
  if (v != 0 && s != SignOf(v)) {
    return SignOf(v) * (speed - std::min(deceleration, speed));
  }

  const long double target = s * BrakingStep(distance, limits[kDeceleration]) +
                             static_cast<long double>(axis.position->step);
  const int s2 = SignOf(target);
  long double m = std::fabs(target);
  if ((options & kRtPlanStop) != 0) return 0;

  m = std::min(m, SpeedCap(limits[kSpeed], options));
  long double result = m;
  if (speed > m) {
    result = std::max(m, speed - 1.05L * deceleration);
  } else if (speed < m) {
    result = std::min(m, speed + static_cast<long double>(limits[kAcceleration]));
  }
  return s2 * result;
}

void RtOffsetPhasingStep(RtAxis& axis) {
  if (axis.position == nullptr) return;
  RtAxisPosition& p = *axis.position;
  const double d = static_cast<double>(p.offsetTarget) - static_cast<double>(p.offsetReached);
  // A fractional rest never becomes a step (0.5 rounds to 0): the offset counts as reached.
  if (!(std::fabs(d) > 0.5)) {
    p.offsetReached = p.offsetTarget;
    p.setPointOffsetFlags &= static_cast<uint16_t>(~kRtSetPointOffsetPhasing);
    axis.stateFlags &= static_cast<uint16_t>(~kRtStateMotion);
    return;
  }
  const uint32_t options = AxisErrorStatus(axis) != 0 ? kRtPlanStop : 0;
  const int32_t r = RtRoundToInteger<int32_t>(static_cast<double>(RtNextStep(axis, d, options)));
  p.offsetReached = static_cast<float>(static_cast<double>(p.offsetReached) + r - p.step);
  p.step = r;
}

void RtStepResidue(RtAxis& axis) {
  if (axis.position == nullptr) return;
  RtAxisPosition& p = *axis.position;
  const int32_t* limits = axis.alternativeLimits;
  const double scale = p.residueScale;
  // A negative speed limit is no limit one could follow: nothing is taken then.
  const int64_t speed = std::max<int64_t>(limits[kSpeed], 0);
  const int64_t acceleration = RtRoundToInteger<int32_t>(limits[kAcceleration] * scale);
  const int64_t deceleration = RtRoundToInteger<int32_t>(limits[kDeceleration] * scale);

  const int64_t x = int64_t{p.step} + p.stepResidue;
  const int64_t last = AbsOf(int64_t{p.lastStep});
  int64_t m = std::min(AbsOf(x), speed);
  if (last > m) {
    m = std::max(m, last - deceleration);
  } else if (last < m) {
    m = std::min(m, last + acceleration);
  }
  const int64_t residue = x - SignOf(x) * m;
  p.stepResidue = static_cast<int32_t>(std::clamp<int64_t>(residue, INT32_MIN, INT32_MAX));
  if (p.stepResidue != 0 && axis.interpolationBlock != nullptr) {
    axis.interpolationBlock->optionWord |= kRtBlockLagMarker;
  }
}
