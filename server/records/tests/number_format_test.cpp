#include "server/records/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

struct FieldCase {
  int width;
  int decimals;
  double x;
  const char* expected;
};

TEST(NumberFormat, FormatNumberFieldCases) {
  const double inf = std::numeric_limits<double>::infinity();
  const FieldCase cases[] = {
      {6, 2, 3.14159, "    3.14"},  // width + 2 characters with decimals
      {6, 2, -3.14159, "   -3.14"},
      {4, 1, 12345678.9, " *****"},  // ten characters > width + 3: overflow form
      {4, 1, -12345678.9, "-*****"},
      {4, 1, 12345.6, "2345.6"},  // seven characters = width + 3: loses the first
      {2, 0, 123, "23"},          // no decimals: width characters
      {5, 0, 42, "   42"},
      {5, 3, 0.005, "  0.005"},  // at least one integer digit
      {5, 2, 0.125, "   0.13"},  // halves up
      {5, 2, 2.675, "   2.68"},  // scaled by 10 twice: 26.75, then 267.5
      {5, 0, -0.4, "   -0"},     // the sign is noted before rounding
      {3, 2, 0, " 0.00"},
      {0, 0, 7, ""},
      {0, 0, 12345, " *"},
      {-4, 0, 5, ""},        // a negative width counts as 0
      {4, -2, 7.6, "   8"},  // negative decimals count as 0
      {8, 2, std::nan(""), " *********"},
      {8, 2, inf, " *********"},
      {8, 2, -inf, "-*********"},
      {30, 0, 1e19, "          10000000000000000000"},    // fits in 64 bits
      {30, 0, 2e19, " *******************************"},  // does not
      {30, 20, 1.0, " *******************************"},  // 10^20 does not either
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(FormatNumberField(c.width, c.decimals, c.x), c.expected)
        << "width " << c.width << " decimals " << c.decimals << " x " << c.x;
  }
}

TEST(NumberFormat, WidthsAbove60CountAs60) {
  EXPECT_EQ(FormatNumberField(200, 0, 5), std::string(59, ' ') + "5");
  EXPECT_EQ(FormatNumberField(61, 2, 1.5), std::string(58, ' ') + "1.50");
  EXPECT_EQ(FormatNumberField(1000, 0, std::nan("")), " " + std::string(61, '*'));
  // Sixty decimals of zero still fit the row: 62 characters.
  EXPECT_EQ(FormatNumberField(60, 60, 0.0), "0." + std::string(60, '0'));
}

struct IntCase {
  std::string (*format)(int, int32_t);
  const char* name;
  int width;
  int32_t value;
  const char* expected;
};

TEST(NumberFormat, IntegerFormatterCases) {
  const IntCase cases[] = {
      {FormatIntPadded, "padded", 5, 42, "   42"},
      {FormatIntPadded, "padded", 2, 12345, "12"},  // keeps the first characters
      {FormatIntPadded, "padded", 4, -5, "  -5"},
      {FormatIntPadded, "padded", 0, 5, ""},
      {FormatIntZeroPad, "zero", 2, 7, "07"},
      {FormatIntZeroPad, "zero", 2, 123, "12"},
      {FormatIntZeroPad, "zero", 4, -5, "00-5"},  // zeros before the sign
      {FormatIntZeroPad, "zero", -1, 5, ""},
      {FormatHexPadded, "hex", 2, 255, "ff"},
      {FormatHexPadded, "hex", 3, 4096, "000"},  // the last three digits of 1000
      {FormatHexPadded, "hex", 6, 0xABC, "000abc"},
      {FormatHexPadded, "hex", 8, -1, "ffffffff"},
      {FormatHexPadded, "hex", 0, 255, ""},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(c.format(c.width, c.value), c.expected) << c.name << " " << c.width << " " << c.value;
  }
  EXPECT_EQ(FormatIntPadded(100000, 1).size(), static_cast<size_t>(kMaxIntFieldWidth));
}

}  // namespace
