// FormatNumberField works as the system's own formatter did, on an unsigned 64-bit value:
//
//   x = -3.14159, decimals 2:  |x| * 10^2 = 314.159 -> 314 (halves up)
//   digits from the right:     "4" "1" "." "3"  then the sign  ->  "-3.14"  (5 characters)
//   the field keeps the right end of a 63-character blank row: width + 2 = 8 -> "   -3.14"
//
// A number written with more than width + 3 characters becomes the overflow form. Values
// that cannot be held in 64 bits once scaled (NaN, infinities, huge numbers, many
// decimals) take the overflow form before any conversion.
#include "server/records/number_format.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kRowChars = 63;

std::string OverflowForm(bool negative, int width) {
  return std::string(1, negative ? '-' : ' ') + std::string(static_cast<size_t>(width + 1), '*');
}

// |x| * 10^decimals rounded, or false when it does not fit in 64 bits.
bool ScaledMagnitude(double x, int decimals, uint64_t& out) {
  if (!std::isfinite(x)) return false;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  double a = std::fabs(x);
  for (int i = 0; i < decimals; ++i) {
    a *= 10.0;
    if (a >= kTwoTo64) return false;
  }
  a = std::floor(a + 0.5);
  if (a >= kTwoTo64) return false;
  out = static_cast<uint64_t>(a);
  return true;
}

// The digits of v with a point before the last `decimals` of them and at least one
// integer digit: 314 with 2 decimals -> "3.14", 5 with 3 -> "0.005".
std::string DigitsWithPoint(uint64_t v, int decimals) {
  const int lastPosition = decimals == 0 ? 0 : decimals + 1;  // the first integer digit
  std::string reversed;
  int position = 0;
  while (v != 0 || position <= lastPosition) {
    if (position == decimals && position != 0) {
      reversed.push_back('.');
    } else {
      reversed.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
    ++position;
  }
  return {reversed.rbegin(), reversed.rend()};
}

// The last n characters of text on a row of blanks.
std::string RightEnd(const std::string& text, int n) {
  const size_t want = static_cast<size_t>(n);
  if (text.size() >= want) return text.substr(text.size() - want);
  return std::string(want - text.size(), ' ') + text;
}

int ClampWidth(int width, int maxWidth) { return std::clamp(width, 0, maxWidth); }

}  // namespace

std::string FormatNumberField(int width, int decimals, double x) {
  width = ClampWidth(width, kMaxNumberFieldWidth);
  decimals = std::max(decimals, 0);
  const bool negative = x < 0;

  // The characters needed: digits, the point and the sign; at most 21 digits fit in 64 bits,
  // so a number with more decimals than the row can hold overflows anyway.
  uint64_t v = 0;
  if (decimals > kRowChars || !ScaledMagnitude(x, decimals, v))
    return OverflowForm(negative, width);
  std::string text = DigitsWithPoint(v, decimals);
  if (negative) text.insert(text.begin(), '-');
  if (static_cast<int>(text.size()) > width + 3) return OverflowForm(negative, width);

  return RightEnd(text, decimals == 0 ? width : width + 2);
}

std::string FormatIntPadded(int width, int32_t value) {
  if (width <= 0) return {};
  width = ClampWidth(width, kMaxIntFieldWidth);
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) >= width) return digits.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - digits.size(), ' ') + digits;
}

std::string FormatIntZeroPad(int width, int32_t value) {
  if (width <= 0) return {};
  width = ClampWidth(width, kMaxIntFieldWidth);
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) >= width) return digits.substr(0, static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
}

std::string FormatHexPadded(int width, int32_t value) {
  if (width <= 0) return {};
  width = ClampWidth(width, kMaxIntFieldWidth);
  static constexpr char kHex[] = "0123456789abcdef";
  uint32_t u = static_cast<uint32_t>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  if (static_cast<int>(digits.size()) >= width)
    return digits.substr(digits.size() - static_cast<size_t>(width));
  return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
}
