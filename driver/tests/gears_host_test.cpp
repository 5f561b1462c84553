// Gears end to end on the driver host: the test plays the server on the manual clock with
// the sample machine's axes over their models (R = 1000 counts a mm, 1 ms).
//  - code 16 couples Y to X at 50 % on X's set-point copy; a line of X then carries Y along;
//  - a machine copy whose X names XF as its gantry slave (AXIS_NAME_SLAVE): the axis start
//    couples the pair, and XF follows every line of X.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::HostAxis;
using driver_testing::MotionHost;
using driver_testing::SampleAxis;

constexpr int16_t kGearIdentifier = 4;
constexpr int16_t kMoveIdentifier = 7;
constexpr uint16_t kX = 1, kY = 2;  // core axes, in declaration order
constexpr int kMostTicks = 5000;

// The machine's 2000 mm/s² would bind the handle's 10000; its positioning window is below
// the unit windows are kept in, so the models settle onto their set-points.
SampleAxis Axis(const std::string& name, std::map<std::string, std::string> extra = {}) {
  SampleAxis a{name, {{"ACC_MAX", "20000"}, {"DEC_MAX", "20000"}, {"CYCLES_WAIT", "0.005"}}};
  for (const auto& [key, value] : extra) a.values[key] = value;
  return a;
}

class GearsOnTheDriverHost : public ::testing::Test {
 protected:
  void BringUp(const std::vector<SampleAxis>& axes) {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    const std::string up = host_.BringUp(axes);
    ASSERT_TRUE(up.empty()) << up;
    CommandRecord limits(3, kMoveIdentifier, 36);
    limits.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
    ASSERT_TRUE(host_.Send(limits));
    ASSERT_EQ(limits.Status(), 0) << "code 3";
  }
  // A line of X by mm from where it stands, polled to its end.
  void MoveX(double mm) {
    const double from = static_cast<double>(host_.Axis("X")->commandedPosition) / 1000.0;
    CommandRecord line = core_testing::MotionRecord(5, kMoveIdentifier, 6000, {{"X", from + mm}});
    const int ticks = host_.RunToEnd(line, kMostTicks);
    ASSERT_EQ(line.Pending(), 0) << "after " << ticks << " ticks";
    ASSERT_EQ(line.Status(), 0);
  }

  MotionHost host_;
};

TEST_F(GearsOnTheDriverHost, YFollowsHalfOfXsSetPointCopy) {
  BringUp({Axis("X"), Axis("Y")});
  const RtAxis& x = *host_.Axis("X");
  const RtAxis& y = *host_.Axis("Y");
  const int64_t x0 = x.position->setPoint, y0 = y.position->setPoint;
  CommandRecord gear(16, kGearIdentifier, 56);
  gear.Set<uint32_t>(12, 0x2).Name(16, "X").Name(24, "Y");
  gear.Set<double>(32, 50.0).Set<double>(40, 0.0);
  host_.RunToEnd(gear, 10);
  ASSERT_EQ(gear.Pending(), 0);
  ASSERT_EQ(gear.Status(), 0);
  host_.ClearTicks();

  MoveX(100);
  host_.TickN(200);  // Y's last steps and the models' settling
  const auto xs = host_.OfAxis(kX);
  const auto ys = host_.OfAxis(kY);
  ASSERT_EQ(xs.size(), ys.size());
  const double o = static_cast<double>(y0) - 0.5 * static_cast<double>(x0);
  // X's set-point copy of a tick is where the tick before left X's set-point. Y's profile
  // may lag while X speeds up; once it has caught up, Y is on the target in every cycle.
  size_t lastOff = 0;
  for (size_t i = 1; i < ys.size(); ++i) {
    // Rounded to nearest, ties to even, as the core rounds.
    const auto expected = static_cast<int64_t>(
        std::nearbyint(0.5 * static_cast<double>(xs[i - 1].second.setPoint) + o));
    if (ys[i].second.setPoint != expected) lastOff = i;
  }
  EXPECT_LT(lastOff, 100u) << "caught up only at tick " << ys[lastOff].first;
  const size_t following = ys.size() - 1 - lastOff;
  EXPECT_GT(following, 1000u);
  EXPECT_EQ(x.position->setPoint - x0, 100000);
  EXPECT_EQ(y.position->setPoint - y0, 50000) << "Y ends 50 mm on";
  EXPECT_LE(std::llabs(y.actualPosition - y.position->setPoint), 10);
}

TEST_F(GearsOnTheDriverHost, AGantrySlaveRepeatsItsMastersSteps) {
  // KIND_AXIS_1 bit 23: the slave is a gantry partner; K_FOLLOWER_SLAVE its gain (x 0.5).
  // A 1 mm positioning window: the machine's 0.01 mm is below the unit windows are kept in.
  BringUp({Axis("X", {{"AXIS_NAME_SLAVE", "XF"},
                      {"K_FOLLOWER_SLAVE", "1"},
                      {"POSITION_ERROR", "1"},
                      {"KIND_AXIS_1", std::to_string(393216 | (1 << 23))}}),
           Axis("XF", {{"POSITION_ERROR", "1"}})});
  const RtAxis& x = *host_.Axis("X");
  const RtAxis& xf = *host_.Axis("XF");
  ASSERT_EQ(x.gantryPartner, &xf) << "the axis start coupled the pair";
  ASSERT_EQ(xf.gantryPartner, &x);
  const int64_t distance0 = xf.actualPosition - x.actualPosition;
  host_.ClearTicks();

  MoveX(50);
  host_.TickN(20);
  const auto xs = host_.OfAxis(kX);
  const auto fs = host_.OfAxis(2);
  ASSERT_EQ(xs.size(), fs.size());
  int moving = 0;
  for (size_t i = 1; i < xs.size(); ++i) {
    const int64_t xStep = xs[i].second.setPoint - xs[i - 1].second.setPoint;
    const int64_t fStep = fs[i].second.setPoint - fs[i - 1].second.setPoint;
    if (xStep != 0) ++moving;
    // The balance takes back the difference of the two errors, a count or so.
    EXPECT_LE(std::llabs(fStep - xStep), 2) << "tick " << xs[i].first;
    const int64_t distance = fs[i].second.actual - xs[i].second.actual - distance0;
    EXPECT_LE(std::llabs(distance), xs[i].second.positioningWindow) << "tick " << xs[i].first;
  }
  EXPECT_GT(moving, 100);
  ASSERT_GT(xs.back().second.positioningWindow, 0);
  for (const RtAxis* a : {&x, &xf}) {
    EXPECT_LE(std::llabs(a->actualPosition - a->position->setPoint),
              xs.back().second.positioningWindow);
  }
}

}  // namespace
