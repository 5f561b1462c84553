#pragma once
// Arithmetic of rotary axes and small angle services. Angles of the core are counts, 360 R
// counts to the turn (R the position resolution); a turn that is not positive leaves every
// value as it is, so no tick ever divides by zero.
#include <bit>
#include <cmath>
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

namespace rt_angles_detail {

// Two doubles in one register (SSE2 on x86-64): two angles, or a sine's series beside its
// cosine's.
using Pair = double __attribute__((vector_size(16)));

// {sin, cos} of j turns / 256, j = 0..255.
struct TurnStep {
  double sine, cosine;
};
struct TurnTable {
  TurnStep steps[256];
};
extern const TurnTable kTurnTable;

// sin u = u + u z S(z) and cos u - 1 = z C(z), z = u^2, |u| <= pi / 256 + 0.0003: the Taylor
// series to u^7 and u^6, whose next terms lie below 2^-65 there, side by side and in two
// halves, so that the latency is two steps, not three.
inline constexpr Pair kSmall0 = {-1.0 / 6, -1.0 / 2}, kSmall1 = {1.0 / 120, 1.0 / 24},
                      kSmall2 = {-1.0 / 5040, -1.0 / 720};

// The sine and cosine of step j (mod 256) turned on by u radians.
[[gnu::always_inline]] inline RtSineCosine Stepped(double u, uint64_t j) {
  const double z = u * u;
  const Pair zz = {z, z}, zz2 = zz * zz;
  const Pair p = (kSmall0 + zz * kSmall1) + zz2 * kSmall2;
  const double su = u + u * z * p[0];  // sin u
  const double cm = z * p[1];          // cos u - 1
  const TurnStep& step = kTurnTable.steps[j & 255];
  const double s = step.sine, c = step.cosine;
  // The step's value plus a small correction: a step of a right angle stays exact (and +0).
  return {s + (s * cm + c * su), c + (c * cm - s * su)};
}

}  // namespace rt_angles_detail

struct RtSineCosinePair {
  RtSineCosine first, second;
};

// The library's sines and cosines of two angles in radians. Out of line: the angles the
// reduction below takes never call it.
[[gnu::cold]] RtSineCosinePair RtLibrarySinCos(double a, double b);

// The sines and cosines of two angles in counts: quarterTurn counts (90 R) to a right angle,
// radiansPerCount = pi / (180 R). Each angle is reduced by whole steps of 1.40625 degrees in
// counts, exactly for a resolution of few digits, so 90, 180 and 270 degrees give 0 and 1
// exactly and many turns keep the precision of a small angle; the step's tabled values and
// short series for the rest agree with the library's sin and cos of angle x radiansPerCount
// within a few units of 2^-53 over a turn. Angles beyond 2^31 steps, ones not finite, a
// rounding mode other than to nearest or a quarter turn that does not match radiansPerCount
// take the library's. Inline: each group transform of every cycle turns by two angles.
[[gnu::always_inline]] inline RtSineCosinePair RtSinCosOfCounts(double a, double b,
                                                                double quarterTurn,
                                                                double radiansPerCount) {
  using rt_angles_detail::Pair;
  constexpr double kStepsPerRadian = 40.743665431525205956;  // 128 / pi
  constexpr double kWhole = 0x1.8p52;  // adding it rounds to a whole number, kept in its low bits
  const Pair angle = {a, b};
  const Pair steps = angle * (radiansPerCount * kStepsPerRadian);
  const Pair whole = steps + kWhole;
  const Pair u = (angle - (whole - kWhole) * (quarterTurn * 0.015625)) * radiansPerCount;
  if (std::fabs(steps[0]) < 0x1p31 && std::fabs(steps[1]) < 0x1p31 && std::fabs(u[0]) <= 0.0126 &&
      std::fabs(u[1]) <= 0.0126) {
    return {rt_angles_detail::Stepped(u[0], std::bit_cast<uint64_t>(whole[0])),
            rt_angles_detail::Stepped(u[1], std::bit_cast<uint64_t>(whole[1]))};
  }
  return RtLibrarySinCos(a * radiansPerCount, b * radiansPerCount);
}
