#pragma once
// Number-to-text formatters of the languages and the configuration: fixed-width fields in
// the C locale, whatever the desktop's locale.
#include <cstdint>
#include <string>

// The widest field FormatNumberField writes; larger widths count as this.
constexpr int kMaxNumberFieldWidth = 60;
// The widest text the integer formatters write; larger widths count as this.
constexpr int kMaxIntFieldWidth = 255;

// x rounded (halves up) to `decimals` places, right-aligned: `width` characters when
// decimals is 0, width + 2 otherwise; a number needing more characters than that loses
// its leading ones. More than width + 3 characters (sign included), NaN, infinities and
// values whose scaled magnitude needs more than 64 bits give the overflow form: "-" or a
// blank, then width + 1 "*". Negative decimals count as 0.
std::string FormatNumberField(int width, int decimals, double x);

// Decimal text right-aligned in exactly `width` characters, padded with blanks
// (FormatIntPadded) or "0" (FormatIntZeroPad, the zeros before any sign); a longer number
// keeps its first `width` characters. Width 0 or less gives "".
std::string FormatIntPadded(int width, int32_t value);
std::string FormatIntZeroPad(int width, int32_t value);
// Lower-case hexadecimal of the 32-bit value padded with "0"; a longer number keeps its
// last `width` digits. Width 0 or less gives "".
std::string FormatHexPadded(int width, int32_t value);
