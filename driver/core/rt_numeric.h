#pragma once
// Small numeric services of the real-time core: the one float-to-integer conversion every
// other routine uses, the signed power, the mean rate of a ramp and the two full-scale
// tables of the interface kinds.
//
// Conversions never hand UBSan an out-of-range cast: NaN becomes 0, values beyond the
// target type saturate at its bounds. Rounding is ties to even whatever the caller's
// floating-point mode; truncation is its own function, used only where a routine says so.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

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

}  // namespace rt_numeric_detail

// Nearest integral value, halves to the even neighbour, independent of the rounding mode.
double RtRoundHalfEven(double value);

// Rounds to nearest, ties to even; NaN gives 0, out-of-range values saturate.
template <typename Integer>
Integer RtRoundToInteger(double value) {
  return rt_numeric_detail::SaturateIntegral<Integer>(RtRoundHalfEven(value));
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
