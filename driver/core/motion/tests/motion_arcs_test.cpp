// Arcs sent through the interpreter as the server sends them: after a line to (1000, 0)
// counts, each circle code runs on level 11 to its end while X, Y and Z are recorded per
// tick. The plane point stays on the radius, the end is exact, the path length is the
// sweep times the start radius, and an axis beyond the plane moves in proportion (helix).
// An end off the start radius, within the creation's circle tolerance, makes a spiral: the
// radius then grows in step with the angle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;

constexpr int16_t kId = 7;
constexpr double kPi = 3.14159265358979323846;
constexpr double kUnit = 0.001;  // 1000 counts at R = 10^6
constexpr double kFeed = 1.2;    // units/min: 20 counts per 1 ms cycle
constexpr int kMostTicks = 5000;

using Entry = core_testing::MotionEntry;

CommandRecord Motion(int16_t code, double feed, const std::vector<Entry>& entries, uint16_t count) {
  return core_testing::MotionRecord(code, kId, feed, entries, count);
}

struct ArcCase {
  const char* what;
  int16_t code;
  std::vector<Entry> entries;
  uint16_t count;
  double sweep;              // radians, toward increasing angle positive
  int64_t zEnd;              // counts
  int64_t endRadius = 1000;  // counts; the start radius is 1000
};

const ArcCase kArcs[] = {
    {"Code8AboutTheOrigin", 8, {{"X", 0}, {"X", 0}, {"Y", kUnit}, {"Y", 0}}, 2, kPi / 2, 0},
    {"Code10WithItsRadius", 10, {{"X", 0}, {"X", kUnit}, {"Y", kUnit}, {"Y", 0}}, 2, kPi / 2, 0},
    {"Code7TheOtherWay", 7, {{"X", 0}, {"X", 0}, {"Y", kUnit}, {"Y", 0}}, 2, -3 * kPi / 2, 0},
    {"Code8WithZAsAHelix",
     8,
     {{"X", 0}, {"X", 0}, {"Y", kUnit}, {"Y", 0}, {"Z", kUnit / 2}},
     3,
     kPi / 2,
     500},
    {"Code8ToAWiderRadiusAsASpiral",
     8,
     {{"X", 0}, {"X", 0}, {"Y", 1.5 * kUnit}, {"Y", 0}},
     2,
     kPi / 2,
     0,
     1500},
};

class MotionArcs : public core_testing::SystemCoreTest,
                   public ::testing::WithParamInterface<ArcCase> {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
  }
  // Sends r, then ticks and sends again until it is no longer pending.
  int Run(CommandRecord& r, core_testing::PathRecorder& recorder) {
    r.Send();
    int ticks = 0;
    for (; ticks < kMostTicks && r.Pending() != 0; ++ticks) {
      recorder.TickN(1);
      r.Send();
    }
    return ticks;
  }
};

TEST_P(MotionArcs, KeepsItsRadiusAndEndsExactlyAfterALine) {
  const ArcCase& c = GetParam();
  BringUp();
  ASSERT_FALSE(HasFatalFailure());
  core_testing::PathRecorder recorder(ticks_);
  CommandRecord line = Motion(5, kFeed, {{"X", kUnit}}, 1);
  int ticks = Run(line, recorder);
  ASSERT_EQ(line.Pending(), 0) << "line after " << ticks << " ticks";
  ASSERT_EQ(line.Status(), 0);
  ASSERT_EQ(X().commandedPosition, 1000);
  ASSERT_EQ(Y().commandedPosition, 0);
  recorder.Clear();
  if (c.endRadius != 1000) {
    // The circle tolerance, in counts, as -11's value (offset 96) times R would set it.
    wdm::SpinLockGuard lock(CoreRequestLock);
    Config().referenceScale = 1000.0f;
  }

  CommandRecord arc = Motion(c.code, kFeed, c.entries, c.count);
  ticks = Run(arc, recorder);
  ASSERT_EQ(arc.Pending(), 0) << "arc after " << ticks << " ticks";
  ASSERT_EQ(arc.Status(), 0);
  EXPECT_EQ(X().commandedPosition, 0);
  EXPECT_EQ(Y().commandedPosition, c.endRadius);
  EXPECT_EQ(Z().commandedPosition, c.zEnd);

  // The path length the block travelled: the arc (and the helix's rise).
  int64_t path = 0;
  for (const core_testing::BlockSample& b : recorder.Blocks()) path += b.s;
  const double arcLength = std::fabs(c.sweep) * 1000;
  EXPECT_NEAR(static_cast<double>(path), std::hypot(arcLength, static_cast<double>(c.zEnd)), 1.0);

  // Each cycle's point: on the radius of its angle, the angle moving one way, Z in step.
  const std::vector<core_testing::AxisSample> xs = recorder.OfAxis(1);
  const std::vector<core_testing::AxisSample> ys = recorder.OfAxis(2);
  const std::vector<core_testing::AxisSample> zs = recorder.OfAxis(3);
  ASSERT_EQ(xs.size(), ys.size());
  ASSERT_EQ(xs.size(), zs.size());
  ASSERT_GT(xs.size(), 10u);
  double unwrapped = 0, previous = 0;
  for (size_t k = 0; k < xs.size(); ++k) {
    const double x = static_cast<double>(xs[k].commanded);
    const double y = static_cast<double>(ys[k].commanded);
    const double angle = std::atan2(y, x);
    double delta = angle - previous;
    if (delta > kPi) delta -= 2 * kPi;
    if (delta < -kPi) delta += 2 * kPi;
    previous = angle;
    unwrapped += delta;
    const double radius = 1000.0 + static_cast<double>(c.endRadius - 1000) * unwrapped / c.sweep;
    EXPECT_NEAR(std::hypot(x, y), radius, 1.0) << "tick " << xs[k].tick;
    EXPECT_GE(delta * (c.sweep > 0 ? 1 : -1), -1e-6) << "tick " << xs[k].tick;
    EXPECT_NEAR(static_cast<double>(zs[k].commanded), c.zEnd * unwrapped / c.sweep, 1.0)
        << "tick " << xs[k].tick;
  }
  EXPECT_NEAR(unwrapped, c.sweep, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Codes, MotionArcs, ::testing::ValuesIn(kArcs),
                         [](const ::testing::TestParamInfo<ArcCase>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
