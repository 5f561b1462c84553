// A virtual pair end to end on the driver host: the test plays the server on the manual clock
// with the sample machine's XT (j1) and ZT (j2) over their models (R = 1000 counts a mm or a
// degree, 1 ms), and AT/OT defined over them as a two-link arm with LENGHT_ARM_1 =
// LENGHT_ARM_2 = 100. The arm starts at j1 = 0, j2 = 90 degrees, the tip at (100, 100).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/frame/rt_kinematics.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"

namespace {

using core_testing::CommandRecord;
using core_testing::MotionEntry;
using driver_testing::CoreParts;
using driver_testing::MotionHost;
using driver_testing::SampleAxis;

constexpr int16_t kMover = 7;
constexpr uint16_t kXt = 1, kZt = 2;  // core axes, in declaration order
constexpr double R = 1000;
constexpr int kMostTicks = 20000;
constexpr uint16_t kIncremental = 0x4000;  // record option: targets taken as distances
// The coordinates of a cycle lie on the line; the joints are whole counts (0.001 degree), and
// half a count of j1 at the 200 mm of the stretched arm and of j2 at 100 mm move the tip by
// up to 2.6 counts of the plane.
constexpr double kJointRounding = 2.62;

// Both joints turn a full turn either way; the models settle onto their set-points. A speed
// (degrees a minute) bounds them below the sample machine's.
SampleAxis Joint(const std::string& name, const std::string& speed) {
  SampleAxis joint{name,
                   {{"POSITIVE_OVER_TRAVEL", "360"},
                    {"NEGATIVE_OVER_TRAVEL", "-360"},
                    {"ACC_MAX", "20000"},
                    {"DEC_MAX", "20000"},
                    {"CYCLES_WAIT", "0.005"}}};
  if (!speed.empty()) joint.values["VEL_MAX"] = speed;
  return joint;
}

class VirtualPairOnTheDriverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    CommandRecord r = core_testing::TwoLinkArmRecord();
    const std::string up = host_.BringUp({Joint("XT", jointSpeed_), Joint("ZT", jointSpeed_)}, {r});
    ASSERT_TRUE(up.empty()) << up;
    CommandRecord limits(3, kMover, 36);
    limits.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
    ASSERT_TRUE(host_.Send(limits));
    ASSERT_EQ(limits.Status(), 0) << "code 3";
    ASSERT_EQ(Move(5, {{"ZT", 90}}), 0);
    host_.ClearTicks();
  }
  int16_t Move(int16_t code, const std::vector<MotionEntry>& entries, uint16_t options = 0) {
    CommandRecord line = core_testing::MotionRecord(code, kMover, 6000, entries);
    line.Set<uint16_t>(12, options);
    const int ticks = host_.RunToEnd(line, kMostTicks);
    EXPECT_EQ(line.Pending(), 0) << "after " << ticks << " ticks";
    return line.Status();
  }
  // The tip where commanded joints put it, mm.
  static RtPairPosition Tip(int64_t j1, int64_t j2) {
    const RtPairArms arms{100 * R, 100 * R, RtArmKind::kTwoRotary, R};
    const RtPairPosition p = RtPairForward(arms, static_cast<double>(j1), static_cast<double>(j2));
    return {p.x / R, p.y / R};
  }
  RtPairPosition Tip() const {
    return Tip(host_.Axis("XT")->commandedPosition, host_.Axis("ZT")->commandedPosition);
  }
  // The tip of every tick the host noted.
  std::vector<RtPairPosition> Tips() const {
    const auto j1 = host_.OfAxis(kXt);
    const auto j2 = host_.OfAxis(kZt);
    std::vector<RtPairPosition> tips;
    for (size_t i = 0; i < j1.size() && i < j2.size(); ++i) {
      tips.push_back(Tip(j1[i].second.commanded, j2[i].second.commanded));
    }
    return tips;
  }

  MotionHost host_;
  std::string jointSpeed_;  // VEL_MAX of both joints; empty: the sample machine's
};

// Joints at 600 degrees a minute, 10 counts a cycle: a quarter of what the feed's 0.1 mm a
// cycle asks of them on y = 100 between x = 100 and x = -100.
class SlowJointsOnTheDriverHost : public VirtualPairOnTheDriverHost {
 protected:
  SlowJointsOnTheDriverHost() { jointSpeed_ = "600"; }
};

TEST_F(VirtualPairOnTheDriverHost, ALineStretchesTheArmAndAJointMoveFoldsItBack) {
  ASSERT_EQ(Move(6, {{"AT", 200}, {"OT", 0}}), 0);
  const std::vector<RtPairPosition> tips = Tips();
  ASSERT_GT(tips.size(), 100u);
  for (size_t i = 0; i < tips.size(); ++i) {
    // On the line x + y = 200 in every cycle, within the joints' rounding.
    EXPECT_LE(std::fabs(tips[i].x + tips[i].y - 200.0) / std::sqrt(2.0) * R, kJointRounding)
        << "tick " << i;
  }
  EXPECT_EQ(host_.Axis("XT")->commandedPosition, 0);
  EXPECT_EQ(host_.Axis("ZT")->commandedPosition, 0) << "ends stretched, exactly";

  ASSERT_EQ(Move(5, {{"AT", 100}, {"OT", 100}}), 0);
  EXPECT_EQ(host_.Axis("XT")->commandedPosition, 0) << "the elbow of the current j2";
  EXPECT_EQ(host_.Axis("ZT")->commandedPosition, 90000);
}

TEST_F(VirtualPairOnTheDriverHost, ALinePastTheReachIsCutIncrementalAndRefusedAbsolute) {
  const CoreParts before = host_.Snapshot({kMover});
  // Only the abscissa is named: the ordinate stays at 100.
  EXPECT_EQ(Move(6, {{"AT", 250}}), 19);
  const CoreParts after = host_.Snapshot({kMover});
  EXPECT_TRUE(driver_testing::Changed(before, after).empty())
      << "changed: " << driver_testing::Joined(driver_testing::Changed(before, after));

  ASSERT_EQ(Move(6, {{"AT", 250}}, kIncremental), 0);
  // On y = 100 the arm reaches x = sqrt(200^2 - 100^2), stretched.
  EXPECT_NEAR(Tip().x, std::sqrt(30000.0), 0.01);
  EXPECT_NEAR(Tip().y, 100.0, 0.001);
  for (const RtPairPosition& tip : Tips()) EXPECT_NEAR(tip.y, 100.0, kJointRounding / R);
}

// The path slows where a joint would outrun its speed: no joint steps more than its limit
// (a cycle late the profile may be a little over), the line takes longer than its feed would,
// stays on y = 100 and ends on the joints exactly.
TEST_F(SlowJointsOnTheDriverHost, TheLineSlowsWhereAJointWouldOutrunItsSpeed) {
  constexpr int64_t kJointSpeed = 10;  // counts a cycle
  ASSERT_EQ(Move(6, {{"AT", -100}, {"OT", 100}}), 0);
  const auto j1 = host_.OfAxis(kXt);
  const auto j2 = host_.OfAxis(kZt);
  ASSERT_GT(j1.size(), 100u);
  int64_t largest = 0;
  for (size_t i = 1; i < j1.size() && i < j2.size(); ++i) {
    const int64_t steps[2] = {j1[i].second.commanded - j1[i - 1].second.commanded,
                              j2[i].second.commanded - j2[i - 1].second.commanded};
    for (const int64_t step : steps) largest = std::max(largest, step < 0 ? -step : step);
  }
  EXPECT_LE(largest, kJointSpeed * 11 / 10);
  EXPECT_GT(j1.size(), 2u * 2000u) << "200 mm at 0.1 mm a cycle: 2000 cycles";
  for (const RtPairPosition& tip : Tips()) EXPECT_NEAR(tip.y, 100.0, kJointRounding / R);
  EXPECT_EQ(host_.Axis("XT")->commandedPosition, 90000);
  EXPECT_EQ(host_.Axis("ZT")->commandedPosition, 90000);
}

}  // namespace
