#include "driver/core/frame/rt_cycle_info.h"

#include <gtest/gtest.h>

#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::LevelProbes;
using core_testing::TickCoreOptions;
using core_testing::TickHarness;

constexpr uint64_t kClockRate = 2'000'000'000;  // the manual clock's TSC

TEST(RtCycleInfo, ReportsTheLastIntervalTheBusyTimeOfTheLastFullCycleAndTheOverruns) {
  TickHarness harness;
  LevelProbes probes(harness.Core());
  probes.Probe(RtLevel::kActualPosition);
  probes.OnCall([&](const core_testing::ProbeCall&) { harness.Clock().AdvanceUs(120); });
  harness.Config().flags1 |= kRtOverrunCounting;
  harness.TickN(3);
  harness.AdvanceIntervals(2.5);
  harness.TickNow();  // late: one overrun

  const RtCycleInfo info = RtReadCycleInfo(harness.Core());
  // From the third tick's start to the fourth's: its 120 us of work, then 2.5 ms.
  EXPECT_DOUBLE_EQ(info.intervalUs, 2620.0);
  EXPECT_DOUBLE_EQ(info.busyUs, 120.0);
  EXPECT_EQ(info.overruns, 1u);
}

TEST(RtCycleInfo, TheBusyTimeOfAFullCycleSumsItsSubCycles) {
  TickHarness harness(TickCoreOptions{.subCycles = 4});
  LevelProbes probes(harness.Core());
  probes.Probe(RtLevel::kFeedback);
  probes.Probe(RtLevel::kServo);  // keeps the minor sub-cycles running
  probes.OnCall([&](const core_testing::ProbeCall& call) {
    if (call.level == RtLevel::kFeedback) harness.Clock().AdvanceUs(10);
  });
  harness.TickN(5);  // one full cycle of four sub-cycles, then the next major one
  EXPECT_DOUBLE_EQ(RtReadCycleInfo(harness.Core()).busyUs, 40.0);
}

TEST(RtCycleInfo, BeforeAnyIntervalAMeasuredRateIsKept) {
  // A measured rate (no rate in the record) is not confirmed yet.
  TickHarness harness(TickCoreOptions{.tscMhz = 0});
  RtStateBlock& state = harness.State();
  ASSERT_EQ(state.tscTicksPerSecond, kClockRate);
  ASSERT_FALSE(state.flags & kRtTscConfirmed);

  RtCycleInfo info = RtReadCycleInfo(harness.Core());
  EXPECT_EQ(info.intervalUs, 0.0);
  EXPECT_EQ(state.tscTicksPerSecond, kClockRate);
  harness.TickN(1);  // the first interval measures 0
  info = RtReadCycleInfo(harness.Core());
  EXPECT_EQ(info.intervalUs, 0.0);
  EXPECT_EQ(state.tscTicksPerSecond, kClockRate);
  EXPECT_FALSE(state.flags & kRtTscConfirmed);
  EXPECT_NE(state.expectedInterval, 0u);
}

struct RateCase {
  const char* name;
  int32_t subCycles;
  uint64_t clockRate;  // what the TSC really runs at
  uint64_t rateAfter;  // the core's rate after one reading
  bool confirmed;
};

class RtCycleInfoRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(RtCycleInfoRate, AnIntervalConfirmsOrReplacesAnUnconfirmedRate) {
  const RateCase& c = GetParam();
  TickHarness harness(TickCoreOptions{.subCycles = c.subCycles, .tscMhz = 0});
  harness.Clock().SetTscRate(c.clockRate);
  harness.TickN(2);
  RtReadCycleInfo(harness.Core());
  RtStateBlock& state = harness.State();
  EXPECT_EQ(state.tscTicksPerSecond, c.rateAfter);
  EXPECT_EQ(bool(state.flags & kRtTscConfirmed), c.confirmed);
  EXPECT_EQ(state.expectedInterval == 0, !c.confirmed) << "a replaced rate is recomputed";
  if (!c.confirmed) {
    harness.TickN(2);
    RtReadCycleInfo(harness.Core());
    EXPECT_TRUE(state.flags & kRtTscConfirmed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtCycleInfoRate,
    ::testing::Values(RateCase{"Within6Percent", 1, 2'100'000'000, kClockRate, true},
                      RateCase{"Beyond6Percent", 1, 1'000'000'000, 1'000'000'000, false},
                      RateCase{"SubCyclesMeasureTheirOwnInterval", 4, kClockRate, kClockRate,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtCycleInfo, AConfirmedRateIsNotCheckedAgain) {
  TickHarness harness;  // a rate given by the record is confirmed
  harness.Clock().SetTscRate(1'000'000'000);
  harness.TickN(2);
  RtReadCycleInfo(harness.Core());
  EXPECT_EQ(harness.State().tscTicksPerSecond, kClockRate);
}

}  // namespace
