#pragma once
// Small numeric services of the real-time core: the one float-to-integer conversion every
// other routine uses, the signed power, the mean rate of a ramp and the two full-scale
// tables of the interface kinds.
//
// Conversions never hand UBSan an out-of-range cast: NaN becomes 0, values beyond the
// target type saturate at its bounds. Rounding is ties to even whatever the caller's
// floating-point mode; truncation is its own function, used only where a routine says so.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

// The largest position, in counts, a request may give (a target, an offset, a limit): sums
// and differences of two of them still fit 64 bits.
inline constexpr double kRtLargestCounts = 4611686018427387904.0;  // 2^62

namespace rt_numeric_detail {

template <typename Integer>
Integer SaturateIntegral(double integral) {
  static_assert(std::is_integral_v<Integer>);
  constexpr double kLow = static_cast<double>(std::numeric_limits<Integer>::min());
  // max + 1 is a power of two and so exact; anything at or above it saturates.
  constexpr double kHighExclusive =
      static_cast<double>(std::numeric_limits<Integer>::max() / 2 + 1) * 2.0;
  if (std::isnan(integral)) return 0;
  if (integral >= kHighExclusive) return std::numeric_limits<Integer>::max();
  if (integral < kLow) return std::numeric_limits<Integer>::min();
  return static_cast<Integer>(integral);
}

// The step from the truncated value to the nearest, halves to the even one: +1, 0 or -1 from
// the exact rest. Without branches: the way a servo value rounds is no pattern a branch
// predictor learns, and a missed branch costs more than the few flag instructions.
// Away from zero when |rest| > 0.5, or >= 0.5 when the integral is odd; no double lies between
// 0.5 and the largest one below it, so the odd case is "> that one": one ordered comparison
// against a bound picked by the integral's parity. The rest has the sign of the value
// (truncation goes toward zero) or is a zero, which takes no step whatever its sign.
inline constexpr double kAwayAbove[2] = {0.5, 0.49999999999999994};
static_assert(kAwayAbove[1] < 0.5 && kAwayAbove[1] + 0x1p-54 == 0.5);
[[gnu::always_inline]] inline int64_t HalfEvenStep(double rest, int64_t integral) {
  const int64_t away = static_cast<int64_t>(std::fabs(rest) > kAwayAbove[integral & 1]);
  const int64_t sign = std::bit_cast<int64_t>(rest) >> 63;  // 0, or -1 for a negative rest
  return (away ^ sign) - sign;
}

inline constexpr double kAllIntegral = 4503599627370496.0;  // 2^52: every double beyond is integral

}  // namespace rt_numeric_detail

// a - b and a + b, held at the int64 bounds where they would overflow.
inline int64_t RtSubtractSaturated(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return a > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t RtAddSaturated(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Nearest integral value, halves to the even neighbour, independent of the rounding mode.
// Inline: every loop and conversion of the servo level takes it. The truncating conversion,
// the exact rest and the exact conversion back do not depend on the mode.
[[gnu::always_inline]] inline double RtRoundHalfEven(double value) {
  if (!(std::fabs(value) < rt_numeric_detail::kAllIntegral)) return value;  // also NaN, infinities
  const auto integral = static_cast<int64_t>(value);                        // toward zero
  const double rest = value - static_cast<double>(integral);
  return std::copysign(
      static_cast<double>(integral + rt_numeric_detail::HalfEvenStep(rest, integral)), value);
}

// Rounds to nearest, ties to even; NaN gives 0, out-of-range values saturate. A signed value
// inside the type's range (less one) rounds straight to the integer: it cannot saturate.
template <typename Integer>
[[gnu::always_inline]] inline Integer RtRoundToInteger(double value) {
  if constexpr (std::is_signed_v<Integer>) {
    constexpr double kMaximum = static_cast<double>(std::numeric_limits<Integer>::max());
    constexpr double kDirect =
        kMaximum < rt_numeric_detail::kAllIntegral ? kMaximum : rt_numeric_detail::kAllIntegral;
    if (std::fabs(value) < kDirect) {
      const auto integral = static_cast<int64_t>(value);
      const double rest = value - static_cast<double>(integral);
      return static_cast<Integer>(integral + rt_numeric_detail::HalfEvenStep(rest, integral));
    }
  }
  return rt_numeric_detail::SaturateIntegral<Integer>(RtRoundHalfEven(value));
}

// The largest integer not above the value; NaN gives 0, out-of-range values saturate. The
// same as RtRoundToInteger(std::floor(value)) without the library's floor, which the servo
// and distribution levels would pay for in every cycle.
template <typename Integer>
[[gnu::always_inline]] inline Integer RtFloorToInteger(double value) {
  static_assert(std::is_signed_v<Integer>);
  if (std::fabs(value) < rt_numeric_detail::kAllIntegral) {
    const auto integral = static_cast<int64_t>(value);  // toward zero
    const int64_t floor = integral - static_cast<int64_t>(static_cast<double>(integral) > value);
    if (floor > std::numeric_limits<Integer>::max()) return std::numeric_limits<Integer>::max();
    if (floor < std::numeric_limits<Integer>::min()) return std::numeric_limits<Integer>::min();
    return static_cast<Integer>(floor);
  }
  return rt_numeric_detail::SaturateIntegral<Integer>(value);  // integral already, or NaN
}

// Truncates toward zero; NaN gives 0, out-of-range values saturate.
template <typename Integer>
Integer RtTruncateToInteger(double value) {
  return rt_numeric_detail::SaturateIntegral<Integer>(std::trunc(value));
}

// sign(x) |x|^y, through the base-2 logarithm and exponent; 0 for x = 0.
double RtSignedPower(double x, double y);

// The mean rate of a ramp that changes by V under the rate limit A and the limit J of the
// rate's own rate; mode selects the ramp's shape (see the definition).
double RtRampAcceleration(double a, double j, double v, uint32_t mode);

// Full scale of a command interface type (32768 for a type not in the table).
uint16_t RtCommandFullScale(uint16_t interfaceType);
// Full scale of an analog board kind (0 for a kind not in the table).
uint16_t RtAnalogFullScale(uint16_t boardKind);

// A drive that works on the field unit's image: feedback interface type 100, 101 or 102,
// while the first 16-bit word of the flag block is not 1.
bool RtIsUnitImageDrive(uint16_t feedbackInterfaceType, const uint8_t* flagBlock);
