/*
 * Turns a raw range of values into axis limits, a number of intervals and the decimals for labels.
 * RoundInterval drives the work: it may pull a limit to zero or widen a very narrow range, then
 * calls RoundLimits, and takes the interval count from the limits already rounded. Both steps rest
 * on the two leading digits that MantissaOf extracts from the span.
 */
#include "chart/scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace diagrex {
namespace {

// The library's rounding constants as single-precision values widened.
constexpr double kTolerance = static_cast<double>(0.001f);
constexpr double kLargest = static_cast<double>(1e30f);
constexpr double kNarrowest = static_cast<double>(1e-30f);

// Adding 0.499 sends an exact half towards zero: 12.5 gives 12 and -12.5 gives -12.
double RoundHalf(double x) { return x >= 0 ? std::floor(x + 0.499) : std::ceil(x - 0.499); }

// hi - lo, or the longer side of zero when the range holds zero inside.
double Span(double lo, double hi) { return lo < 0 && hi > 0 ? std::max(-lo, hi) : hi - lo; }

// The first two significant digits of d (10 to 100) and the power of ten that scaled them.
struct Mantissa {
  int digits = 0;
  double scale = 0;
};

// For 250, k is 2, scale is 0.1 and digits is 25. The tolerance keeps a logarithm that falls just
// short of a whole number from landing one decade too low. A zero scale tells RoundLimits that
// there is no unit.
Mantissa MantissaOf(double d) {
  if (!std::isfinite(d) || d == 0) return {};
  const double k = std::floor(std::log10(std::fabs(d)) + kTolerance);
  const double scale = std::pow(10.0, 1 - k);
  return {static_cast<int>(RoundHalf(d * scale)), scale};
}

// MantissaOf can yield 100: 997 scales to 99.7, which rounds up. Taking it as 99 keeps the unit at
// 20 rather than 1.
int Normalised(int mantissa) {
  if (mantissa == 9) return 10;
  if (mantissa == 100) return 99;
  return mantissa;
}

}  // namespace

int RoundingUnit(int mantissa) {
  const int m = Normalised(mantissa);
  if (m >= 10 && m <= 19) return 2;
  if (m >= 20 && m <= 39) return 5;
  if (m >= 40 && m <= 79) return 10;
  if (m >= 80 && m <= 99) return 20;
  return 1;
}

// The order of the tests decides, since the first divisor whose count fits wins. A mantissa of 30
// gives 6 intervals when 6 are allowed, but 5 when only 5 are.
int ChooseIntervals(int mantissa, int maxIntervals) {
  const int a = Normalised(mantissa);
  const int b = maxIntervals;
  if (a % 35 == 0 && b >= 7) return 7;
  if (a % 30 == 0 && b >= 6) return 6;
  if (a % 25 == 0 && b >= 5) return 5;
  if (a % 20 == 0 && b >= 4) return 4;
  if (a % 10 == 0 && b >= 5) return 5;
  if (a % 7 == 0 && b >= 7) return 7;
  if (a % 6 == 0 && b >= 6) return 6;
  if (a % 5 == 0 && b >= 5) return 5;
  if (a % 2 == 0 && b >= 4) return 4;
  if (b >= 5) return 5;
  if (a % 3 == 0 && b >= 3) return 3;
  if (b >= 2) return 2;
  return b;
}

int FindNumIntervals(double lo, double hi, int maxIntervals) {
  return ChooseIntervals(MantissaOf(Span(lo, hi)).digits, maxIntervals);
}

void RoundLimits(double* lo, double* hi) {
  const double d = Span(*lo, *hi);
  const Mantissa m = MantissaOf(d);
  // An empty or non-finite span has no unit to round to.
  if (m.scale == 0 || !std::isfinite(m.scale)) return;
  // For 3 to 247 the span 244 has digits 24 and unit 5, so perUnit is 0.02 and the limits become 0
  // and 250.
  const double perUnit = m.scale / RoundingUnit(m.digits);
  *lo = std::floor(*lo * perUnit + kTolerance) / perUnit;
  *hi = std::ceil(perUnit * *hi - kTolerance) / perUnit;
  // Above 10 the rounding unit is at least 2 and whole, so this only removes the residue of the
  // division.
  if (d > 10) {
    *lo = std::floor(*lo + 0.5);
    *hi = std::ceil(*hi - 0.5);
  }
}

int RoundInterval(double* lo, double* hi, int maxIntervals) {
  if (!std::isfinite(*lo) || !std::isfinite(*hi)) return 0;
  const double eps = std::max(std::fabs(*lo), std::fabs(*hi)) * 0.00001;
  if (*lo < -kLargest || *hi > kLargest || *hi - *lo < kNarrowest) return 0;
  const double givenLo = *lo;
  const double givenHi = *hi;
  // When the far limit is at least eight times the near one, the range is extended to zero: 10 to
  // 85 becomes 0 to 85.
  if (*lo > 0 && *hi / *lo >= 8)
    *lo = 0;
  else if (*hi < 0 && *lo / *hi >= 8)
    *hi = 0;
  // The width test uses the limits as given, and a limit at exactly zero is not moved.
  if (givenHi - givenLo < eps) {
    if (*lo != 0) *lo -= eps / 2;
    if (*hi != 0) *hi += eps / 2;
  }
  RoundLimits(lo, hi);
  const int n = FindNumIntervals(*lo, *hi, maxIntervals);
  if (n > 0 && *lo < 0 && *hi > 0) {
    // Here n divides only the longer side. With -30 to 100 and up to 10 intervals, n is 5 and the
    // step 20, so the lower limit ends at -40 and zero stays on a boundary.
    const double s = std::fabs(std::max(-*lo, *hi) / n);
    // The longer side keeps its rounded limit; the shorter ends on the first multiple of the
    // step at or beyond its given value.
    if (givenHi > -givenLo)
      *lo = s == 0 ? givenLo : std::floor(givenLo / s + kTolerance) * s;
    else if (givenHi < -givenLo)
      *hi = s == 0 ? givenHi : std::ceil(givenHi / s - kTolerance) * s;
  }
  return 1;
}

int FindStepDecimals(double step, int digits) {
  const double v = std::fabs(step);
  // The negated test also catches a step that is not a number.
  if (!(v > 0) || v >= 100) return 0;
  if (v < 0.000001) return 6;
  char text[32];
  std::snprintf(text, sizeof text, "%f", v);
  // The decimal separator printed by snprintf follows the C locale, hence both characters.
  const char* point = std::strpbrk(text, ".,");
  if (point == nullptr) return 0;
  const int integerDigits = static_cast<int>(point - text);
  int limit = v > 1 ? std::max(digits - integerDigits, 0) : 0;
  int last = 0;
  for (int position = 1; position <= 6 && point[position] != '\0'; ++position) {
    if (point[position] == '0') continue;
    // Below 1, significant digits count from the first nonzero decimal: 0.0125 with 2 digits sets
    // the limit to 3, although the last nonzero decimal is the fourth.
    if (last == 0 && limit == 0) limit = position + digits - 1;
    last = position;
  }
  return std::min(last, limit);
}

}  // namespace diagrex
