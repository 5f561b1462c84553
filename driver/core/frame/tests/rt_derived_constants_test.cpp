/*
 * Pins down the arithmetic that turns creation parameters into stored constants: resolution, cycle
 * counts, the timing record, flag words and time limits. The functions work on plain values or
 * fill a record they are handed, so no core is needed. The cases concentrate on rounding, on
 * saturation at the width of the target field and on periods of zero or less, which count as 10
 * ms.
 */
#include "driver/core/frame/rt_derived_constants.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

TEST(RtDerivedConstants, ResolutionRow) {
  const RtResolution r = RtDeriveResolution(10000);
  // Half a turn is 180 units and a full turn 360, each times the 10000 counts of a unit.
  EXPECT_EQ(r.halfTurn, 1800000.0);
  EXPECT_EQ(r.fullTurn, 3600000.0);
  EXPECT_NEAR(r.countsPerRadian, 1800000.0 / 3.141592653589793, 1e-6);
  EXPECT_NEAR(r.radiansPerCount * r.countsPerRadian, 1.0, 1e-12);
  EXPECT_EQ(r.minimumStep, 2.0f);  // 0.0001 R = 1 is below 2
  EXPECT_EQ(r.tenUnits, 100000.0f);
  EXPECT_EQ(r.twentiethUnit, 500.0f);
  // Here 0.0001 R is 10000, well above the floor of 2, so the product itself is used.
  EXPECT_EQ(RtDeriveResolution(1e8).minimumStep, 10000.0f);
  // A resolution beyond float range saturates the float fields.
  EXPECT_EQ(RtDeriveResolution(1e300).tenUnits, FLT_MAX);
}

TEST(RtDerivedConstants, CycleCountsRoundAndSaturate) {
  struct Case {
    int32_t period;
    uint16_t in2s, in10ms;
    uint32_t inHalf, mask;
  } cases[] = {
      {1000, 2000, 10, 500, 511},
      {2000, 1000, 5, 250, 255},
      {3000, 667, 3, 167, 255},            // 666.7, 3.33, 166.7 rounded
      {0, 200, 1, 50, 63},                 // P <= 0 means 10 ms
      {1, 65535, 10000, 500000, 0x7FFFF},  // 2 000 000 cycles saturate the 16-bit count
      {500000, 4, 0, 1, 1},
      {INT32_MAX, 0, 0, 0, 0},
  };
  // Counts are the time span divided by the period, rounded to nearest. The mask is the smallest
  // all-ones value not below the half-second count: 500 gives 511 and 50 gives 63. At INT32_MAX
  // each span is far shorter than one cycle, so the counts and the mask are 0.
  for (const Case& k : cases) {
    const RtCycleConstants c = RtDeriveCycleConstants(k.period, 4);
    EXPECT_EQ(c.cyclesIn2s, k.in2s) << k.period;
    EXPECT_EQ(c.cyclesIn10ms, k.in10ms) << k.period;
    EXPECT_EQ(c.cyclesInHalfSecond, k.inHalf) << k.period;
    EXPECT_EQ(c.aliveMask, k.mask) << k.period;
    EXPECT_EQ(c.subCycles, 4.0);
    EXPECT_EQ(c.inverseSubCycles, 0.25);
  }
}

TEST(RtDerivedConstants, TimingRecord) {
  RtTimingRecord t = RtBuildTimingRecord(2500, 3);
  EXPECT_EQ(t.header.kind, 1);
  EXPECT_EQ(t.header.index, 1);
  EXPECT_EQ(t.periodMs, 2.5f);
  EXPECT_EQ(t.subCycles, 3);
  EXPECT_EQ(t.subCycleIndex, 1);
  EXPECT_EQ(t.reload1, 40);
  EXPECT_EQ(t.countdown2, 40);
  EXPECT_EQ(RtBuildTimingRecord(-1, 0).periodMs, 10.0f);
  // A sub-cycle count of 0 is raised to 1, just as the bad period becomes 10 ms.
  EXPECT_EQ(RtBuildTimingRecord(-1, 0).subCycles, 1);
}

TEST(RtDerivedConstants, CreationFlagsSetTheFlagWords) {
  RtConfigRecord none{};
  RtApplyCreationFlags(0, &none);
  // Two creation flags work in reverse, setting a bit when they are clear, so a creation word of 0
  // does not give all-zero flag words. With each flag set, below, those two bits are gone.
  EXPECT_EQ(none.flags1, 0x400);  // flag 0x4 clear
  EXPECT_EQ(none.flags2, 0);
  EXPECT_EQ(none.flags3, 0x1);  // flag 0x200 clear

  RtConfigRecord all{};
  RtApplyCreationFlags(0x3FFF, &all);
  EXPECT_EQ(all.flags1, 0x1000 | 0x2000 | 0x4000 | 0x8000);
  EXPECT_EQ(all.flags2, 0x100 | 0x400);
  EXPECT_EQ(all.flags3, 0x2 | 0x4 | 0x8 | 0x10);
}

TEST(RtDerivedConstants, TimeLimitsInCyclesAreCapped) {
  RtConfigRecord c{};
  const double limits[] = {1.5, 1e12, -3};
  // Limits are seconds and the period microseconds: 1.5 s at 1000 us is 1500 cycles. A negative
  // limit becomes 0.
  RtApplyTimeLimits(limits, 1000, &c);
  EXPECT_EQ(c.timeLimit1Cycles, 1500);
  EXPECT_EQ(c.timeLimit2Cycles, 0x7FFFFFFFu);
  EXPECT_EQ(c.timeLimit3Cycles, 0u);
  const double large[] = {100, 0, 0};
  RtApplyTimeLimits(large, 1000, &c);
  // 100 s would be 100000 cycles; the first limit stops at 32767, while the second can go up to
  // 0x7FFFFFFF.
  EXPECT_EQ(c.timeLimit1Cycles, 32767);
}

}  // namespace
