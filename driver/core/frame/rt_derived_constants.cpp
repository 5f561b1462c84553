/*
 * Computes the values that follow from the resolution and the creation parameters: multiples of
 * the resolution, cycle counts for fixed spans of time, the timing record, and the flag words and
 * time limits of the configuration. Times become cycles through one helper, which replaces a
 * period that is not positive and caps the result, so the narrowing to 16 or 32 bits loses
 * nothing. No state is kept between calls.
 */
#include "driver/core/frame/rt_derived_constants.h"

#include <algorithm>
#include <cfloat>
#include <numbers>

#include "driver/core/frame/rt_numeric.h"

namespace {

// A double into a float field without an out-of-range conversion.
float ToFloat(double value) {
  return static_cast<float>(
      std::clamp(value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

int32_t PositivePeriod(int32_t periodUs) { return periodUs > 0 ? periodUs : kRtDefaultPeriodUs; }

}  // namespace

// The unit is a degree, as 360 units make a full turn. r must not be 0, because radiansPerCount
// divides by it.
RtResolution RtDeriveResolution(double r) {
  RtResolution out{};
  out.countsPerUnit = r;
  out.halfTurn = 180.0 * r;
  out.fullTurn = 360.0 * r;
  out.countsPerRadian = 180.0 * r / std::numbers::pi;
  out.radiansPerCount = std::numbers::pi / (180.0 * r);
  // The floor of 2 counts holds up to r = 20000: r = 1000 gives 2, r = 50000 gives 5.
  out.minimumStep = ToFloat(std::max(0.0001 * r, 2.0));
  out.tenUnits = ToFloat(10.0 * r);
  out.tenThousandthUnit = ToFloat(0.0001 * r);
  out.hundredThousandthUnit = ToFloat(0.00001 * r);
  out.twentiethUnit = ToFloat(0.05 * r);
  return out;
}

uint64_t RtCyclesIn(double seconds, int32_t periodUs, uint64_t limit) {
  // At 10000 us, 2 s are 2e6 / 10000 = 200 cycles; at 10 us they are 200000, which a limit of
  // UINT16_MAX cuts to 65535.
  const double cycles = seconds * 1e6 / PositivePeriod(periodUs);
  return std::min(RtRoundToInteger<uint64_t>(cycles), limit);
}

RtCycleConstants RtDeriveCycleConstants(int32_t periodUs, uint16_t subCycles) {
  RtCycleConstants c{};
  const uint16_t n = std::max<uint16_t>(subCycles, 1);
  c.subCycles = n;
  c.inverseSubCycles = 1.0 / n;
  c.cyclesIn2s = static_cast<uint16_t>(RtCyclesIn(2.0, periodUs, UINT16_MAX));
  c.cyclesIn10ms = static_cast<uint16_t>(RtCyclesIn(0.01, periodUs, UINT16_MAX));
  c.cyclesInHalfSecond = static_cast<uint32_t>(RtCyclesIn(0.5, periodUs, UINT32_MAX));
  // Grows to the smallest all-ones value not below the half-second count: 50 cycles give 63.
  uint64_t mask = 0;
  while (mask < c.cyclesInHalfSecond) mask = mask * 2 + 1;  // at most 32 steps
  c.aliveMask = static_cast<uint32_t>(mask);
  return c;
}

RtTimingRecord RtBuildTimingRecord(int32_t periodUs, uint16_t subCycles) {
  RtTimingRecord t{};
  t.header = RtObjectHeader{1, 1};
  t.periodMs = static_cast<float>(PositivePeriod(periodUs) / 1000.0);
  t.subCycles = std::max<uint16_t>(subCycles, 1);
  t.subCycleIndex = 1;
  const auto cyclesIn100ms = static_cast<uint16_t>(RtCyclesIn(0.1, periodUs, UINT16_MAX));
  t.reload1 = t.countdown1 = cyclesIn100ms;
  t.reload2 = t.countdown2 = cyclesIn100ms;
  return t;
}

void RtApplyCreationFlags(uint32_t f, RtConfigRecord* config) {
  uint16_t first = 0, second = 0, third = 0;
  if (f & kRtCreateSharedBytes) second |= kRtSharedRunningByte;
  // This flag and kRtCreate200 work inverted: creation flags of 0 still set both No bits.
  if (!(f & kRtCreate4)) first |= kRtFlag1NoCreateFlag4;
  if (f & kRtCreate8) first |= kRtFlag1Create8;
  if (f & kRtCreate10) first |= kRtFlag1Create10;
  if (f & kRtCreate20) first |= kRtFlag1Create20;
  if (f & kRtCreate40) third |= kRtFlag3Create40;
  if (f & kRtCreate80) first |= kRtFlag1Create80;
  if (f & kRtCreate100) second |= kRtFlag2Create100;
  if (!(f & kRtCreate200)) third |= kRtFlag3NoCreate200;
  if (f & kRtCreateCatchUp) third |= kRtOverrunCatchUp;
  if (f & kRtCreate1000) third |= kRtFlag3Create1000;
  if (f & kRtCreate2000) third |= kRtFlag3Create2000;
  // Whole words are replaced, so bits set in them earlier are lost.
  config->flags1 = first;
  config->flags2 = second;
  config->flags3 = third;
}

void RtApplyTimeLimits(const double limitsS[3], int32_t periodUs, RtConfigRecord* config) {
  auto cycles = [&](double seconds, uint64_t cap) {
    // Zero and negative limits store 0. At 10000 us, a first limit of 400 s is 40000 cycles and is
    // cut to 32767.
    return seconds > 0 ? RtCyclesIn(seconds, periodUs, cap) : 0;
  };
  config->timeLimit1Cycles = static_cast<uint16_t>(cycles(limitsS[0], 32767));
  config->timeLimit2Cycles = static_cast<uint32_t>(cycles(limitsS[1], 0x7FFFFFFF));
  config->timeLimit3Cycles = static_cast<uint32_t>(cycles(limitsS[2], 0x7FFFFFFF));
}
