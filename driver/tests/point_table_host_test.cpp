// A streamed point table end to end on the driver host: the test plays the server (and the
// automation language's HEC) against the sample machine's X and Y on their axis models. X
// runs 300 mm under a table of 100 points, one a millimetre; whenever the motion event's
// table bit rises the server writes the next 50 points into the shared area and appends them
// with kind 8, and closes the table with kind 3 after the last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/tick_harness.h"
#include "driver/tests/fakes/table_host.h"

namespace {

using core_testing::CommandRecord;

constexpr double R = 1000;    // the host's counts a millimetre
constexpr int kPoints = 301;  // 0 to 300 mm
constexpr int kWindow = 100;

double Reference(double x) { return 10 * std::sin(x / 15); }

// The reference interpolated over the points at lead x (mm).
double Interpolated(double x) {
  const double i = std::clamp(std::floor(x), 0.0, static_cast<double>(kPoints - 2));
  return Reference(i) + (Reference(i + 1) - Reference(i)) * (x - i);
}

class StreamedTableOnTheDriverHost : public driver_testing::TableOnTheDriverHost {
 protected:
  StreamedTableOnTheDriverHost() : TableOnTheDriverHost(kWindow) {}

  // HEC: the next n points into the shared area, then kind 8.
  int16_t AppendNext(int n) {
    n = std::min(n, kPoints - next_);
    for (int i = 0; i < n; ++i) {
      area_[2 * i] = next_ + i;
      area_[2 * i + 1] = Reference(next_ + i);
    }
    CommandRecord r = core_testing::TableBlockRecord(1, 2, 0, static_cast<uint32_t>(16 * n), kId);
    host_.Send(r);
    if (r.Status() == 0) next_ += n;
    return r.Status();
  }
  bool TableBitRose() {
    const auto& ticks = host_.Ticks();
    return !ticks.empty() && (ticks.back().events & kRtTableEvent) != 0;
  }

  int next_ = 0;  // the next point to append
};

TEST_F(StreamedTableOnTheDriverHost, TheServerKeepsTheTableFedAndYFollowsEveryPoint) {
  ASSERT_EQ(Send({1, 1, kWindow, 0x40, {{"X", 0}, {"Y", 0}}}), 0);
  ASSERT_EQ(AppendNext(kWindow), 0);
  ASSERT_EQ(Send({4, 1, 0, 0, {{"X", 1}}, 0}), 0);
  host_.Tick();
  host_.ClearTicks();
  RtAxis& x = *host_.Axis("X");
  RtAxis& y = *host_.Axis("Y");
  core_testing::LevelProbes probes(*host_.Core());
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall(
      [&](const core_testing::ProbeCall&) { lead = static_cast<double>(x.position->setPoint); });
  CommandRecord move = core_testing::MotionRecord(5, kId, 6000, {{"X", 300}});
  host_.Send(move);
  int rises = 0, refused = 0;
  bool closed = false;
  double worst = 0;
  for (int i = 0; i < 20000 && (move.Pending() != 0 || i < 10); ++i) {
    host_.Tick();
    const double error = std::fabs(y.position->setPoint - Interpolated(lead / R) * R);
    worst = std::max(worst, error);
    if (TableBitRose()) {
      ++rises;
      if (next_ < kPoints && AppendNext(50) != 0) ++refused;
    }
    if (!closed && next_ == kPoints) closed = Send({3, 1, 0, 0, {}}) == 0;
    host_.ClearTicks();
    host_.Send(move);
  }
  EXPECT_EQ(move.Pending(), 0) << "X reached 300 mm";
  EXPECT_TRUE(closed);
  EXPECT_EQ(refused, 0) << "no append is refused";
  EXPECT_EQ(rises, (kPoints - kWindow + 49) / 50) << "once for each half window";
  EXPECT_LE(worst, 1.0) << "no point skipped or read twice";
  for (int i = 0; i < 20; ++i) host_.Tick();
  EXPECT_EQ(x.position->setPoint, 300 * R);
  EXPECT_NEAR(static_cast<double>(y.position->setPoint), Reference(300) * R, 0.5)
      << "on the last point";
}

TEST_F(StreamedTableOnTheDriverHost, StarvedOfPointsTheBlockRestsUntilThePointsCome) {
  ASSERT_EQ(Send({1, 1, kWindow, 0x40, {{"X", 0}, {"Y", 0}}}), 0);
  ASSERT_EQ(AppendNext(30), 0);
  ASSERT_EQ(Send({4, 1, 0, 0, {{"X", 1}}, 0}), 0);
  RtAxis& x = *host_.Axis("X");
  RtAxis& y = *host_.Axis("Y");
  CommandRecord move = core_testing::MotionRecord(5, kId, 6000, {{"X", 100}});
  host_.Send(move);
  for (int i = 0; i < 3000; ++i) host_.Tick();
  EXPECT_EQ(move.Get<uint16_t>(6), 1) << "the block still runs";
  const int64_t xAt = x.position->setPoint, yAt = y.position->setPoint;
  EXPECT_LE(xAt, 29 * R + R) << "X rests at the last written point";
  for (int i = 0; i < 200; ++i) host_.Tick();
  EXPECT_EQ(x.position->setPoint, xAt) << "no axis drifts";
  EXPECT_EQ(y.position->setPoint, yAt);
  ASSERT_EQ(AppendNext(kWindow - 30), 0);
  ASSERT_EQ(Send({3, 1, 0, 0, {}}), 0);
  host_.ClearTicks();
  for (int i = 0; i < 5000 && move.Pending() != 0; ++i) {
    host_.Tick();
    host_.Send(move);
  }
  EXPECT_EQ(move.Pending(), 0) << "the table goes on when the points come";
  EXPECT_EQ(x.position->setPoint, 100 * R);
}

}  // namespace
