/*
 * Checks how the time stamp counter's rate is found: measured against the performance counter over
 * a wait, or taken as given. The manual clock moves only inside the wait callback, so each test
 * decides how much time the measurement sees. Results are whole megahertz, with 4000 MHz as the
 * fallback.
 */
#include "driver/core/frame/rt_tsc.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"

namespace {

class RtTscTest : public ::testing::Test {
 protected:
  RtTscTest() : kernel_(wdm::KernelOptions{&clock_}) {}
  wdm::ManualKernelClock clock_;
  wdm::Kernel kernel_;
  std::unique_ptr<RtStateBlock> state_ = std::make_unique<RtStateBlock>();
};

TEST_F(RtTscTest, MeasuresTheRateToTheNearestMegahertz) {
  struct Case {
    uint64_t tscRate;
    int64_t counterRate;
    uint64_t expected;
  } cases[] = {
      {2'400'000'000, 10'000'000, 2'400'000'000},
      {2'400'300'000, 3'579'545, 2'400'000'000},
      {2'400'600'000, 10'000'000, 2'401'000'000},
      {10'000'000, 10'000'000, 4'000'000'000},  // 10 MHz or less is not trusted
      {11'000'000, 10'000'000, 11'000'000},
  };
  for (const Case& k : cases) {
    clock_.SetTscRate(k.tscRate);
    // At 3,579,545 Hz the 5 ms wait is about 17,897.7 counts, so that case also covers a wait that
    // is no whole number of counts.
    clock_.SetPerformanceFrequency(k.counterRate);
    EXPECT_EQ(RtMeasureTscTicksPerSecond([&] { clock_.AdvanceMs(5); }), k.expected) << k.tscRate;
  }
}

TEST_F(RtTscTest, ZeroCounterDifferenceFallsBackTo4000MHz) {
  // The manual clock stands still through the default spin.
  EXPECT_EQ(RtMeasureTscTicksPerSecond(), 4'000'000'000u);
  RtCalibrateTsc(*state_, 0);
  EXPECT_EQ(state_->tscTicksPerSecond, 4'000'000'000u);
  EXPECT_EQ(state_->flags & kRtTscConfirmed, 0);
}

TEST_F(RtTscTest, GivenRateIsKeptWithoutCalibration) {
  // The clock runs at 3 GHz, so a measurement made by mistake would show up against the given 2.4
  // GHz.
  clock_.SetTscRate(3'000'000'000);
  bool waited = false;
  RtCalibrateTsc(*state_, RtTscTicksFromMhz(2400), [&] { waited = true; });
  EXPECT_FALSE(waited);
  EXPECT_EQ(state_->tscTicksPerSecond, 2'400'000'000u);
  EXPECT_NE(state_->flags & kRtTscConfirmed, 0);
}

TEST_F(RtTscTest, RecordMegahertzToTicks) {
  EXPECT_EQ(RtTscTicksFromMhz(2400), 2'400'000'000u);
  EXPECT_EQ(RtTscTicksFromMhz(0.5), 500'000u);
  EXPECT_EQ(RtTscTicksFromMhz(0), 0u);
  EXPECT_EQ(RtTscTicksFromMhz(-5), 0u);
  // 1e306 ticks do not fit into 64 bits; the result saturates, as a plain cast would be undefined.
  EXPECT_EQ(RtTscTicksFromMhz(1e300), UINT64_MAX);
}

}  // namespace
