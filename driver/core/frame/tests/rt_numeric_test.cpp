/*
 * Checks number conversions and small numeric helpers against tables and against references built
 * from the standard library. Rounding must give one answer whatever rounding mode the processor is
 * in, so the tests switch the mode, convert, and put the old mode back. The larger sweeps compute
 * their reference answers first, in round-to-nearest, and then compare under each mode. The
 * remaining tests pin down signed powers, ramp rates, full-scale lookups and the choice of
 * unit-image drives, with their degenerate inputs.
 */
#include "driver/core/frame/rt_numeric.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(RtNumericConversion, RoundsHalvesToEvenInEveryRoundingMode) {
  struct Case {
    double value;
    int64_t rounded;
    int64_t truncated;
  };
  // Halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4, and truncation drops the
  // fraction toward zero. 1e15 + 0.5 is below 2^52, so its half is held exactly and the tie is a
  // real one.
  const Case cases[] = {{2.5, 2, 2},     {3.5, 4, 3},
                        {-2.5, -2, -2},  {-3.5, -4, -3},
                        {0.5, 0, 0},     {-0.5, 0, 0},
                        {2.4999, 2, 2},  {2.5001, 3, 2},
                        {-7.75, -8, -7}, {1e15 + 0.5, 1000000000000000, 1000000000000000}};
  // The mode belongs to the thread and outlives the test, so it is restored below. The EXPECT
  // checks do not return early, so the restoring line is reached even when one fails.
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    for (const Case& c : cases) {
      EXPECT_EQ(RtRoundToInteger<int64_t>(c.value), c.rounded) << c.value << " mode " << mode;
      EXPECT_EQ(RtTruncateToInteger<int64_t>(c.value), c.truncated) << c.value;
    }
  }
  std::fesetround(saved);
}

TEST(RtNumericConversion, NanGivesZeroAndOutOfRangeSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A plain C++ cast of NaN or of a value beyond the type is undefined behaviour, so the
  // conversions need a defined answer of their own for these inputs.
  EXPECT_EQ(RtRoundToInteger<int64_t>(nan), 0);
  EXPECT_EQ(RtTruncateToInteger<int32_t>(nan), 0);
  EXPECT_EQ(RtRoundToInteger<int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(RtRoundToInteger<int64_t>(-1e300), INT64_MIN);
  // INT64_MAX has no exact double; the nearest is 2^63, one too many. A bound test written as
  // value > INT64_MAX would let 2^63 through to the cast.
  EXPECT_EQ(RtRoundToInteger<int64_t>(9223372036854775808.0), INT64_MAX);  // 2^63
  EXPECT_EQ(RtRoundToInteger<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(RtRoundToInteger<int32_t>(inf), INT32_MAX);
  // This one rounds to the maximum and is in range; the next rounds to 2^31 and has to saturate.
  // Both give the same answer by different paths.
  EXPECT_EQ(RtRoundToInteger<int32_t>(2147483647.4), INT32_MAX);
  EXPECT_EQ(RtRoundToInteger<int32_t>(2147483647.6), INT32_MAX);
  EXPECT_EQ(RtRoundToInteger<int32_t>(-2147483648.6), INT32_MIN);
  EXPECT_EQ(RtRoundToInteger<int16_t>(40000.0), INT16_MAX);
  // Unsigned types saturate at 0 from below, so a negative value does not wrap round to a large
  // one.
  EXPECT_EQ(RtRoundToInteger<uint16_t>(-3.0), 0);
  EXPECT_EQ(RtRoundToInteger<uint16_t>(65535.4), 65535);
  EXPECT_EQ(RtRoundToInteger<uint8_t>(300.0), 255);
  EXPECT_EQ(RtTruncateToInteger<uint32_t>(-inf), 0u);
}

// Nearest, halves to even, by the library in round-to-nearest mode; NaN 0, saturated.
template <typename Integer>
Integer ReferenceRound(double value) {
  // The caller must be in round-to-nearest mode, because nearbyint follows the current mode.
  if (std::isnan(value)) return 0;
  const double r = std::nearbyint(value);
  // digits leaves out the sign bit: 15 for int16_t gives 32768, 16 for uint16_t gives 65536. As a
  // power of two the bound is exact for every type, which the maximum of int64_t would not be.
  const double high = std::ldexp(1.0, std::numeric_limits<Integer>::digits);  // max + 1
  if (r >= high) return std::numeric_limits<Integer>::max();
  // The minimum is 0 or a negative power of two, so this conversion to double is exact.
  if (r < static_cast<double>(std::numeric_limits<Integer>::min())) {
    return std::numeric_limits<Integer>::min();
  }
  return static_cast<Integer>(r);
}

// Edge cases (halves, their neighbours, the bounds of each type, NaN, infinities, signed
// zeros) and random values and bit patterns: the same answer as the reference in every mode.
TEST(RtNumericConversion, AgreesWithNearestEvenForEveryKindOfInput) {
  // From 2^52 = 4503599627370496 on, doubles have no fraction, and 0.5 below it is the last half
  // there is. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as 2^53.
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                4503599627370496.0,
                                4503599627370495.5,
                                -4503599627370495.5,
                                9007199254740993.0};
  // 15, 31 and 63 bits are the bounds of the signed types; 52 and 53 are where a double loses its
  // halves and then its odd numbers. Near 2^63 the small offsets vanish in the addition, which
  // only repeats values.
  for (int bits : {15, 31, 52, 53, 63}) {
    const double bound = std::ldexp(1.0, bits);
    for (double base : {bound, -bound, bound - 1.0, 1.0 - bound}) {
      for (double offset : {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}) values.push_back(base + offset);
    }
  }
  for (int k = -6; k <= 6; ++k) {
    const double half = k + 0.5;
    for (double v : {half, static_cast<double>(k)}) {
      values.push_back(v);
      // The neighbours of a half must not be taken for ties: 2.5 gives 2, but the next double
      // above it gives 3.
      values.push_back(std::nextafter(v, 1e300));
      values.push_back(std::nextafter(v, -1e300));
    }
  }
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int64_t> whole(-100000, 100000);
  for (int i = 0; i < 20000; ++i) {
    // Exponents run from 0 to 69, so some magnitudes pass the 63 bits of int64_t and must
    // saturate.
    values.push_back(unit(random) * std::ldexp(1.0, static_cast<int>(random() % 70)));
    values.push_back(static_cast<double>(whole(random)) + 0.5);
    const uint64_t pattern = random();
    double any;
    static_assert(sizeof any == sizeof pattern);
    // Copying raw bits reaches values that arithmetic seldom gives, such as subnormals and NaNs
    // with odd payloads. memcpy does this without breaking the aliasing rules.
    std::memcpy(&any, &pattern, sizeof any);
    values.push_back(any);
  }
  const int saved = std::fegetround();
  // The references have to be computed here, before the loop below changes the mode, or they would
  // move with the mode they are meant to judge.
  std::fesetround(FE_TONEAREST);
  std::vector<int16_t> r16;
  std::vector<int32_t> r32;
  std::vector<int64_t> r64;
  std::vector<uint16_t> u16;
  std::vector<double> nearest;
  for (double v : values) {
    r16.push_back(ReferenceRound<int16_t>(v));
    r32.push_back(ReferenceRound<int32_t>(v));
    r64.push_back(ReferenceRound<int64_t>(v));
    u16.push_back(ReferenceRound<uint16_t>(v));
    nearest.push_back(std::nearbyint(v));
  }
  // The nearest integral value as a double, the sign of a zero result included (-0.4 gives -0).
  const auto sameDouble = [](double a, double b) {
    // NaN is unequal to itself and 0.0 equals -0.0, so plain == would reject a right NaN and
    // accept a wrong zero sign.
    return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
  };
  int mismatches = 0;
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    // The count carries over between modes, so a broken conversion prints ten failures in all
    // instead of one for each of some 60000 values.
    for (size_t i = 0; i < values.size() && mismatches < 10; ++i) {
      const double v = values[i];
      const bool same =
          RtRoundToInteger<int16_t>(v) == r16[i] && RtRoundToInteger<int32_t>(v) == r32[i] &&
          RtRoundToInteger<int64_t>(v) == r64[i] && RtRoundToInteger<uint16_t>(v) == u16[i] &&
          sameDouble(RtRoundHalfEven(v), nearest[i]);
      if (!same) {
        ++mismatches;
        // Hexfloat prints the exact bits; a decimal print could make a half and its neighbour look
        // the same.
        ADD_FAILURE() << std::hexfloat << v << " mode " << mode;
      }
    }
  }
  std::fesetround(saved);
  EXPECT_EQ(mismatches, 0);
}

// The floor conversion answers what rounding the library's floor answers, for the edges of
// each type, halves and their neighbours, NaN, infinities, signed zeros and random values.
TEST(RtNumericConversion, FloorAgreesWithRoundingTheLibrarysFloor) {
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max()};
  for (int bits : {31, 52, 53, 63}) {
    const double bound = std::ldexp(1.0, bits);
    for (double base : {bound, -bound, bound - 1.0, 1.0 - bound}) {
      // Offsets of a half matter at 31 bits, where floor decides whether the value is still in
      // range.
      for (double offset : {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}) values.push_back(base + offset);
    }
  }
  for (int k = -3; k <= 3; ++k) {
    for (double v : {k + 0.5, static_cast<double>(k)}) {
      values.insert(values.end(), {v, std::nextafter(v, 1e300), std::nextafter(v, -1e300)});
    }
  }
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    values.push_back(unit(random) * std::ldexp(1.0, static_cast<int>(random() % 70)));
  }
  int mismatches = 0;
  for (size_t i = 0; i < values.size() && mismatches < 10; ++i) {
    const double v = values[i];
    // The library's floor makes the value integral, so the rounding after it only adds the
    // saturation and the 0 for NaN.
    if (RtFloorToInteger<int32_t>(v) != RtRoundToInteger<int32_t>(std::floor(v)) ||
        RtFloorToInteger<int64_t>(v) != RtRoundToInteger<int64_t>(std::floor(v))) {
      ++mismatches;
      ADD_FAILURE() << std::hexfloat << v;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(RtFloorToInteger<int32_t>(-0.5), -1);
  // The floor is exactly INT32_MAX and in range, while -2147483648.5 floors to one below INT32_MIN
  // and saturates.
  EXPECT_EQ(RtFloorToInteger<int32_t>(2147483647.5), INT32_MAX);
  EXPECT_EQ(RtFloorToInteger<int32_t>(-2147483648.5), INT32_MIN);
}

TEST(RtNumericPower, KeepsTheSignOfTheBase) {
  EXPECT_NEAR(RtSignedPower(8.0, 1.0 / 3.0), 2.0, 1e-12);
  // std::pow gives NaN for a negative base with a fractional exponent. Here the magnitude is
  // raised and the sign put back, so -3 squared is -9.
  EXPECT_NEAR(RtSignedPower(-8.0, 1.0 / 3.0), -2.0, 1e-12);
  EXPECT_NEAR(RtSignedPower(-3.0, 2.0), -9.0, 1e-12);
  EXPECT_NEAR(RtSignedPower(2.5, 0.0), 1.0, 1e-15);
  EXPECT_NEAR(RtSignedPower(0.04, 0.5), 0.2, 1e-14);
  // A zero base gives 0 even for exponent 0, where std::pow gives 1.
  EXPECT_EQ(RtSignedPower(0.0, 0.0), 0.0);
  EXPECT_EQ(RtSignedPower(0.0, 2.0), 0.0);
}

TEST(RtNumericRamp, AnswersTheMeanRateOfEachShape) {
  struct Case {
    double a, j, v;
    uint32_t mode;
    double expected;
  };
  const double pi = 3.14159265358979323846;
  // With A 2, J 1, V 1, A^2 / J = 4 exceeds V, so the limit A is not reached and the mean is 0.5 *
  // sqrt(1) = 0.5. With A 1, J 1, V 3 it is reached, and 3 / (1 + 3) = 0.75. In the fixed-ratio
  // rows the result is A times the ratio: 4 * 0.5 = 2, or 4 * 2 / pi = 2.546.
  const Case cases[] = {
      {3.0, 1.0, 1.0, 0x0, 3.0},   // no shape: the limit itself
      {3.0, 1.0, 1.0, 0x10, 3.0},  // shape bits clear, ratio bits ignored
      {2.0, 1.0, 1.0, 0x1, 0.5},   // A^2/J > V: 0.5 sqrt(J V)
      {1.0, 1.0, 3.0, 0x1, 0.75},  // J A V / (A^2 + J V)
      {4.0, 2.0, 50.0, 0x4, 2.0 * 4.0 * 50.0 / (16.0 + 100.0)},
      {4.0, 2.0, 50.0, 0x11, 2.0},  // fixed ratio 0.5
      {4.0, 2.0, 50.0, 0x31, 2.0},
      {4.0, 2.0, 50.0, 0x14, 8.0 / pi},  // sine ratio 2 / pi
      {4.0, 2.0, 50.0, 0x29, 8.0 / pi},
      {2.0, 0.0, 1.0, 0x1, 2.0},   // J = 0: A, not a division by zero
      {2.0, -1.0, 1.0, 0x2, 2.0},  // J < 0: A, not NaN
      {2.0, 1.0, -1.0, 0x1, 2.0},  // V < 0: A, not NaN
      {0.0, 1.0, 0.0, 0x1, 0.0},   // nothing to change: 0, not 0 / 0
  };
  for (const Case& c : cases) {
    const double rate = RtRampAcceleration(c.a, c.j, c.v, c.mode);
    EXPECT_FALSE(std::isnan(rate));
    EXPECT_NEAR(rate, c.expected, 1e-12)
        << "A " << c.a << " J " << c.j << " V " << c.v << " mode " << c.mode;
  }
}

TEST(RtNumericFullScale, LooksUpBothTables) {
  struct Case {
    uint16_t key;
    uint16_t command;
    uint16_t analog;
  };
  // The tables are independent: key 100 has a command scale of 8192 and no analog one, while key
  // 12 has 32768 and 8192. 32768 is one more than a signed 16-bit word holds, so the scales must
  // stay unsigned.
  const Case cases[] = {{100, 8192, 0},    {999, 32768, 0},   {1, 32768, 0},      {40, 8192, 0},
                        {101, 8192, 0},    {202, 10, 0},      {220, 32768, 0},    {2, 32768, 32768},
                        {12, 32768, 8192}, {20, 32768, 8192}, {30, 32768, 32768}, {0, 32768, 0},
                        {14, 32768, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(RtCommandFullScale(c.key), c.command) << c.key;
    EXPECT_EQ(RtAnalogFullScale(c.key), c.analog) << c.key;
  }
}

TEST(RtNumericUnitImage, DrivesOnTheUnitImageUnlessTheFlagWordIsOne) {
  // The second word stays 1 throughout and must not matter; only the first is the flag. bytes
  // views the same memory, so the later writes to flagBlock are seen through it.
  uint16_t flagBlock[2] = {0, 1};
  const auto* bytes = reinterpret_cast<const uint8_t*>(flagBlock);
  for (uint16_t type : {100, 101, 102}) EXPECT_TRUE(RtIsUnitImageDrive(type, bytes)) << type;
  for (uint16_t type : {0, 99, 103, 40}) EXPECT_FALSE(RtIsUnitImageDrive(type, bytes)) << type;
  flagBlock[0] = 1;
  EXPECT_FALSE(RtIsUnitImageDrive(100, bytes));
  // Only the value 1 turns the unit image off; testing the word for non-zero would get 2 wrong.
  flagBlock[0] = 2;
  EXPECT_TRUE(RtIsUnitImageDrive(101, bytes));
}

}  // namespace
