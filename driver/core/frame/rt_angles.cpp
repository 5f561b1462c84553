#include "driver/core/frame/rt_angles.h"

#include <cmath>
#include <numbers>

namespace {

// One turn in counts, or 0 when the resolution gives none (or would overflow).
int64_t TurnOf(int64_t resolution) {
  if (resolution <= 0 || resolution > INT64_MAX / 360) return 0;
  return 360 * resolution;
}

// Into 0..turn-1.
int64_t FloorModulo(int64_t value, int64_t turn) {
  const int64_t remainder = value % turn;
  return remainder < 0 ? remainder + turn : remainder;
}

}  // namespace

int64_t RtWrapAngle(int64_t angle, int64_t resolution) {
  const int64_t turn = TurnOf(resolution);
  if (turn == 0) return angle;
  if (angle > turn || angle < -turn) return angle % turn;
  return angle;
}

int64_t RtNearestEquivalent(int64_t current, int64_t target, int64_t resolution) {
  const int64_t turn = TurnOf(resolution);
  if (turn == 0) return target;
  const int64_t half = turn / 2;
  // Both wrapped lie within one turn, so their difference lies within two.
  int64_t difference = RtWrapAngle(target, resolution) - RtWrapAngle(current, resolution);
  while (difference > half) difference -= turn;
  while (difference < -half) difference += turn;
  return current + difference;
}

int RtAngleDirection(int64_t angle, int64_t resolution) {
  const int64_t turn = TurnOf(resolution);
  if (turn == 0) return 0;
  return FloorModulo(RtWrapAngle(angle, resolution), turn) <= turn / 2 ? 0 : -1;
}

int64_t RtModuloPosition(const RtModuloAxis& axis, int64_t value, bool negativeDirection) {
  if ((axis.modeFlagsA & kRtRotaryModulo) != kRtRotaryModulo) return value;
  if (axis.revolution <= 0) return value;
  // Offsets are positions: their difference stays well inside 64 bits; wrap on overflow
  // rather than trap.
  const int64_t relative = static_cast<int64_t>(static_cast<uint64_t>(value) -
                                                static_cast<uint64_t>(axis.positionOffset) -
                                                static_cast<uint64_t>(axis.revolutionOffset));
  int64_t position = FloorModulo(relative, axis.revolution);
  if (negativeDirection && axis.forwardOnly) position += axis.revolution;
  return position;
}

RtSineCosine RtSinCos(double radians) { return {std::sin(radians), std::cos(radians)}; }

double RtFullCircleAngle(double y, double x) {
  const double angle = std::atan2(y, x);
  return angle < 0.0 ? angle + 2.0 * std::numbers::pi : angle;
}
