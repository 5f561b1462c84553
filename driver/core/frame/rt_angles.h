#pragma once
// Arithmetic of rotary axes and small angle services. Angles of the core are counts, 360 R
// counts to the turn (R the position resolution); a turn that is not positive leaves every
// value as it is, so no tick ever divides by zero.
#include <cstdint>

struct RtSineCosine {
  double sine;
  double cosine;
};

// An angle whose magnitude exceeds one turn, reduced by the remainder (sign kept).
int64_t RtWrapAngle(int64_t angle, int64_t resolution);

// The target plus whole turns that lies within half a turn of the current position, as a
// position on the current position's unwrapped scale.
int64_t RtNearestEquivalent(int64_t current, int64_t target, int64_t resolution);

// 0 when the wrapped angle modulo a turn lies in 0..180 R, otherwise -1.
int RtAngleDirection(int64_t angle, int64_t resolution);

// What an axis contributes to its modulo position.
struct RtModuloAxis {
  uint32_t modeFlagsA;       // kRtRotaryModulo bits mark a rotary modulo axis
  int64_t positionOffset;    // counts
  int64_t revolutionOffset;  // counts
  int64_t revolution;        // counts per turn
  bool forwardOnly;          // the axis turns one way only
};
inline constexpr uint32_t kRtRotaryModulo = 0x1800;

// A modulo axis's position in 0..revolution (a turn added for a negative direction request
// on a forward-only axis); any other axis, or a revolution <= 0, gives the value unchanged.
int64_t RtModuloPosition(const RtModuloAxis& axis, int64_t value, bool negativeDirection);

RtSineCosine RtSinCos(double radians);
// atan2(y, x) mapped into 0..2 pi.
double RtFullCircleAngle(double y, double x);
