/*
 * Pins the numeric helpers of the core at the inputs where a plain cast, pow or division would go
 * wrong: ties, NaN, range ends, negative bases and zero divisors. Two further tests fix the
 * full-scale lookups and the unit-image decision by key. Each test stands alone, and the tables
 * hold expected values worked out by hand.
 */
#include "driver/core/rt_numeric.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(RtNumericConversion, RoundsHalvesToEvenInEveryRoundingMode) {
  struct Case {
    double value;
    int64_t rounded;
    int64_t truncated;
  };
  // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. 1e15 + 0.5 is exact in a
  // double, hence a true tie, and goes down to the even 1e15.
  const Case cases[] = {{2.5, 2, 2},   {3.5, 4, 3},   {-2.5, -2, -2}, {-3.5, -4, -3},
                        {0.5, 0, 0},   {-0.5, 0, 0},  {2.4999, 2, 2}, {2.5001, 3, 2},
                        {-7.75, -8, -7}, {1e15 + 0.5, 1000000000000000, 1000000000000000}};
  // The rounding mode belongs to the whole thread, so it is put back after the loop; the EXPECT
  // checks don't leave early, so a failed one still reaches the restore.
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
  EXPECT_EQ(RtRoundToInteger<int64_t>(nan), 0);
  EXPECT_EQ(RtTruncateToInteger<int32_t>(nan), 0);
  EXPECT_EQ(RtRoundToInteger<int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(RtRoundToInteger<int64_t>(-1e300), INT64_MIN);
  // INT64_MAX has no exact double; 2^63 is the nearest one and already out of range, so a bound
  // check written as value > INT64_MAX would miss it. -2^63 is exactly INT64_MIN and in range.
  EXPECT_EQ(RtRoundToInteger<int64_t>(9223372036854775808.0), INT64_MAX);  // 2^63
  EXPECT_EQ(RtRoundToInteger<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(RtRoundToInteger<int32_t>(inf), INT32_MAX);
  EXPECT_EQ(RtRoundToInteger<int32_t>(2147483647.4), INT32_MAX);
  // The value before rounds to INT32_MAX itself, while this one rounds to 2^31 and must be
  // clamped, so the range has to hold for the rounded value.
  EXPECT_EQ(RtRoundToInteger<int32_t>(2147483647.6), INT32_MAX);
  EXPECT_EQ(RtRoundToInteger<int32_t>(-2147483648.6), INT32_MIN);
  EXPECT_EQ(RtRoundToInteger<int16_t>(40000.0), INT16_MAX);
  EXPECT_EQ(RtRoundToInteger<uint16_t>(-3.0), 0);
  EXPECT_EQ(RtRoundToInteger<uint16_t>(65535.4), 65535);
  EXPECT_EQ(RtRoundToInteger<uint8_t>(300.0), 255);
  EXPECT_EQ(RtTruncateToInteger<uint32_t>(-inf), 0u);
}

TEST(RtNumericPower, KeepsTheSignOfTheBase) {
  EXPECT_NEAR(RtSignedPower(8.0, 1.0 / 3.0), 2.0, 1e-12);
  EXPECT_NEAR(RtSignedPower(-8.0, 1.0 / 3.0), -2.0, 1e-12);
  // The sign is carried over even for an even exponent: -(3^2) = -9, where pow gives 9.
  EXPECT_NEAR(RtSignedPower(-3.0, 2.0), -9.0, 1e-12);
  EXPECT_NEAR(RtSignedPower(2.5, 0.0), 1.0, 1e-15);
  EXPECT_NEAR(RtSignedPower(0.04, 0.5), 0.2, 1e-14);
  // A zero base gives 0 even with exponent 0, where pow gives 1; the 2.5 case above shows that
  // other bases do give 1.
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
  // With mode 0x1, A = 2, J = 1, V = 1 has A^2/J = 4 above V, giving 0.5 * sqrt(1) = 0.5; A = 1, V
  // = 3 has 1 below 3, giving 3 / (1 + 3) = 0.75. The fixed ratios scale A alone: 4 * 0.5 = 2 and
  // 4 * 2 / pi = 8 / pi.
  const Case cases[] = {
      {3.0, 1.0, 1.0, 0x0, 3.0},             // no shape: the limit itself
      {3.0, 1.0, 1.0, 0x10, 3.0},            // shape bits clear, ratio bits ignored
      {2.0, 1.0, 1.0, 0x1, 0.5},             // A^2/J > V: 0.5 sqrt(J V)
      {1.0, 1.0, 3.0, 0x1, 0.75},            // J A V / (A^2 + J V)
      {4.0, 2.0, 50.0, 0x4, 2.0 * 4.0 * 50.0 / (16.0 + 100.0)},
      {4.0, 2.0, 50.0, 0x11, 2.0},           // fixed ratio 0.5
      {4.0, 2.0, 50.0, 0x31, 2.0},
      {4.0, 2.0, 50.0, 0x14, 8.0 / pi},      // sine ratio 2 / pi
      {4.0, 2.0, 50.0, 0x29, 8.0 / pi},
      {2.0, 0.0, 1.0, 0x1, 2.0},             // J = 0: A, not a division by zero
      {2.0, -1.0, 1.0, 0x2, 2.0},            // J < 0: A, not NaN
      {2.0, 1.0, -1.0, 0x1, 2.0},            // V < 0: A, not NaN
      {0.0, 1.0, 0.0, 0x1, 0.0},             // nothing to change: 0, not 0 / 0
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
  // The two lookups are independent: key 2 gets 32768 from both, 12 gets 32768 and 8192, and 100
  // gets 8192 and 0.
  const Case cases[] = {{100, 8192, 0},     {999, 32768, 0},  {1, 32768, 0},
                        {40, 8192, 0},      {101, 8192, 0},   {202, 10, 0},
                        {220, 32768, 0},    {2, 32768, 32768}, {12, 32768, 8192},
                        {20, 32768, 8192},  {30, 32768, 32768}, {0, 32768, 0},
                        {14, 32768, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(RtCommandFullScale(c.key), c.command) << c.key;
    EXPECT_EQ(RtAnalogFullScale(c.key), c.analog) << c.key;
  }
}

TEST(RtNumericUnitImage, DrivesOnTheUnitImageUnlessTheFlagWordIsOne) {
  // The second word stays 1 throughout, so reading the wrong word as the flag would fail the first
  // loop.
  uint16_t flagBlock[2] = {0, 1};
  const auto* bytes = reinterpret_cast<const uint8_t*>(flagBlock);
  for (uint16_t type : {100, 101, 102}) EXPECT_TRUE(RtIsUnitImageDrive(type, bytes)) << type;
  // 99 and 103 sit just outside the accepted range of 100 to 102.
  for (uint16_t type : {0, 99, 103, 40}) EXPECT_FALSE(RtIsUnitImageDrive(type, bytes)) << type;
  flagBlock[0] = 1;
  EXPECT_FALSE(RtIsUnitImageDrive(100, bytes));
  // Only the exact value 1 turns the answer to false; a test for nonzero would fail here.
  flagBlock[0] = 2;
  EXPECT_TRUE(RtIsUnitImageDrive(101, bytes));
}

}  // namespace
