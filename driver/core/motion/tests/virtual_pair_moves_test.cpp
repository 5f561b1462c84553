// Moves of a virtual pair sent as the server sends them: AT and OT, a two-link arm of 100
// and 100 over the rotary joints XT (j1) and ZT (j2) of type 0, brought up by -1 and -2,
// starting at j1 = 0 and j2 = 90 degrees. A joint-space move (code 5) turns the virtual end
// point into the joints' end points once; an interpolated one (code 6) runs straight in the
// pair's plane, its joints solved every cycle. The refusals leave the joints where they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "driver/core/frame/rt_kinematics.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/queue_inspector.h"
#include "driver/core/testing/two_link_arm_test.h"

namespace {

using core_testing::CommandRecord;
using core_testing::MotionEntry;
using core_testing::MotionRecord;

class VirtualPairMoves : public core_testing::TwoLinkArmTest {
 protected:
  double Degrees(const char* joint) { return Axis(joint).commandedPosition / R; }

  // Code 6 ticked to its end on the path recorder: each tick, the pair's coordinates (its
  // joints' forward transform) and the joints.
  struct Sample {
    RtPairPosition pair;  // mm
    int64_t j1, j2;       // counts
  };
  int16_t Line(const std::vector<MotionEntry>& entries, std::vector<Sample>& samples,
               uint16_t options = 0) {
    CommandRecord r = MotionRecord(6, kId, 6000, entries);
    r.Set<uint16_t>(12, options);
    core_testing::PathRecorder recorder(ticks_);
    r.Send();
    for (int n = 0; r.Pending() != 0 && n < 40000; ++n) {
      recorder.TickN(1);
      r.Send();
    }
    EXPECT_EQ(r.Pending(), 0);
    const auto number = [&](const char* name) { return Axis(name).header.index; };
    const std::vector<core_testing::AxisSample> at = recorder.OfAxis(number("AT"));
    const std::vector<core_testing::AxisSample> ot = recorder.OfAxis(number("OT"));
    const std::vector<core_testing::AxisSample> j1 = recorder.OfAxis(number("XT"));
    const std::vector<core_testing::AxisSample> j2 = recorder.OfAxis(number("ZT"));
    for (size_t i = 0; i < at.size() && i < ot.size() && i < j1.size() && i < j2.size(); ++i) {
      samples.push_back(
          {{at[i].coordinate / R, ot[i].coordinate / R}, j1[i].commanded, j2[i].commanded});
    }
    return r.Status();
  }
  // The largest change of a joint between two samples, counts.
  static int64_t LargestStep(const std::vector<Sample>& samples, int64_t Sample::*joint) {
    int64_t largest = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
      largest = std::max<int64_t>(largest, std::llabs(samples[i].*joint - samples[i - 1].*joint));
    }
    return largest;
  }
  // Where the pair stands by its joints' commanded positions.
  RtPairPosition Pair() {
    const RtPairArms arms{100 * R, 100 * R, RtArmKind::kTwoRotary, R};
    const RtPairPosition p = RtPairForward(arms, static_cast<double>(Axis("XT").commandedPosition),
                                           static_cast<double>(Axis("ZT").commandedPosition));
    return {p.x / R, p.y / R};
  }
};

TEST_F(VirtualPairMoves, TheArmStretchesAndFoldsBackOnItsElbow) {
  ASSERT_EQ(Move({{"AT", 200}, {"OT", 0}}), 0);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, 0) << "stretched";
  ASSERT_EQ(Move({{"AT", 100}, {"OT", 100}}), 0);
  EXPECT_NEAR(Degrees("XT"), 0.0, 1 / R) << "the elbow of the current j2, not j1 = 90";
  EXPECT_NEAR(Degrees("ZT"), 90.0, 1 / R);
}

TEST_F(VirtualPairMoves, MovingOnlyTheOrdinateKeepsTheAbscissa) {
  ASSERT_EQ(Move({{"OT", 50}}), 0);
  const RtPairPosition p = Pair();
  EXPECT_NEAR(p.x, 100.0, 1e-5);
  EXPECT_NEAR(p.y, 50.0, 1e-5);
  ASSERT_EQ(Move({{"AT", 20}}, 6000), 0) << "and only the abscissa";
  EXPECT_NEAR(Pair().x, 20.0, 1e-5);
  EXPECT_NEAR(Pair().y, 50.0, 1e-5);
}

TEST_F(VirtualPairMoves, ARapidFeedTurnsTheFirstJointTheOtherWayRound) {
  // (100, 100) turned by 10 degrees about the base: j1 would move +10 degrees.
  const double a = 10.0 * std::numbers::pi / 180.0;
  const double x = 100 * std::cos(a) - 100 * std::sin(a), y = 100 * std::sin(a) + 100 * std::cos(a);
  CommandRecord r = MotionRecord(5, kId, -1, {{"AT", x}, {"OT", y}});
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  RtAxisHandleSlot* slot = Slot(kId);
  ASSERT_NE(slot, nullptr);
  const RtMotionHandle* handle =
      RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(handle->firstBlock, nullptr);
  const core_testing::BlockView block = core_testing::InspectBlock(*handle->firstBlock, &Core());
  ASSERT_EQ(block.entries.size(), 2u) << core_testing::Describe(block);
  EXPECT_EQ(block.entries[0].axis, "XT");
  EXPECT_NEAR(block.entries[0].target / R, -350.0, 1e-5);
  EXPECT_EQ(block.entries[1].axis, "ZT");
  EXPECT_NEAR(block.entries[1].target / R, 90.0, 1e-5);
}

TEST_F(VirtualPairMoves, RefusedMovesLeaveTheJointsWhereTheyWere) {
  struct Case {
    const char* what;
    std::vector<MotionEntry> entries;
    double feed;
    int16_t status;
  } cases[] = {
      {"joint 2 with the ordinate", {{"OT", 50}, {"ZT", 10}}, 6000, 18},
      {"out of the arm's reach", {{"AT", 150}, {"OT", 150}}, 6000, 19},
      {"both turning directions", {{"AT", 100}, {"OT", 50}}, -3, 16},
      {"a turning direction without a pair", {{"X", 10}}, -1, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Move(c.entries, c.feed), c.status) << c.what;
    EXPECT_EQ(Axis("XT").commandedPosition, 0) << c.what;
    EXPECT_EQ(Axis("ZT").commandedPosition, static_cast<int64_t>(90 * R)) << c.what;
    EXPECT_EQ(Axis("X").commandedPosition, 0) << c.what;
  }
}

// Joint rounding: half a count of j1 (1e-6 degree a count) moves the tip by up to
// 0.5 x 200 x 1.75e-8 mm, half a count of j2 by half that: 2.6 counts of the plane at R = 1e6.
constexpr double kLineCounts = 2.7;

TEST_F(VirtualPairMoves, AnInterpolatedLineStaysOnTheLineAndEndsOnTheJointsExactly) {
  std::vector<Sample> samples;
  ASSERT_EQ(Line({{"AT", 200}, {"OT", 0}}, samples), 0);
  ASSERT_GT(samples.size(), 100u);
  double worst = 0;
  for (const Sample& s : samples) {
    // The line x + y = 200 from (100, 100) to (200, 0), in counts.
    worst = std::max(worst, std::fabs(s.pair.x + s.pair.y - 200.0) / std::sqrt(2.0) * R);
    EXPECT_LE(s.pair.x, 200.0 + 1e-5);
    EXPECT_GE(s.pair.x, 100.0 - 1e-5);
  }
  EXPECT_LE(worst, kLineCounts);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, 0) << "stretched";
  // A joint-space move takes it back on the elbow of the current j2.
  ASSERT_EQ(Move({{"AT", 100}, {"OT", 100}}), 0);
  EXPECT_NEAR(Degrees("XT"), 0.0, 1 / R);
  EXPECT_NEAR(Degrees("ZT"), 90.0, 1 / R);
}

TEST_F(VirtualPairMoves, AnIncrementalLinePastTheReachIsCutWhereTheArmEnds) {
  // Only the abscissa is named: the ordinate stays at 100.
  const uint16_t incremental = 0x4000;
  const uint16_t blocks = Core().motionBlocks.freeCount, extras = Core().blockExtras.freeCount;
  std::vector<Sample> samples;
  EXPECT_EQ(Line({{"AT", 250}}, samples), 19) << "absolute: refused";
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(Core().motionBlocks.freeCount, blocks) << "nothing queued";
  EXPECT_EQ(Core().blockExtras.freeCount, extras);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, static_cast<int64_t>(90 * R));
  ASSERT_EQ(Line({{"AT", 250}}, samples, incremental), 0);
  // The arm reaches x = sqrt(200^2 - 100^2) on y = 100: stretched there.
  const RtPairPosition end = Pair();
  EXPECT_NEAR(end.x, std::sqrt(30000.0), 1e-3);
  EXPECT_NEAR(end.y, 100.0, 1e-5);
  EXPECT_NEAR(Degrees("ZT"), 0.0, 0.1) << "the last reachable sample: stretched";
  for (const Sample& s : samples) EXPECT_NEAR(s.pair.y, 100.0, kLineCounts / R);
}

TEST_F(VirtualPairMoves, AJointThatWouldOutrunItsSpeedSlowsThePath) {
  // Along y = 100 from (100, 100) to (-100, 100) the joints turn by about 0.04 degrees a
  // cycle at the feed's 0.1 mm: four times what they are now allowed.
  constexpr int32_t kJointSpeed = 10000;  // counts per cycle: 0.01 degree
  std::vector<Sample> free;
  ASSERT_EQ(Line({{"AT", -100}, {"OT", 100}}, free), 0);
  ASSERT_EQ(Move({{"AT", 100}, {"OT", 100}}), 0);
  EXPECT_GT(LargestStep(free, &Sample::j1), 3 * kJointSpeed) << "the feed alone would outrun them";
  Axis("XT").limits[0] = Axis("ZT").limits[0] = kJointSpeed;
  std::vector<Sample> slowed;
  ASSERT_EQ(Line({{"AT", -100}, {"OT", 100}}, slowed), 0);
  // The profile follows the joints' last steps: a cycle late, so a little over.
  EXPECT_LE(LargestStep(slowed, &Sample::j1), kJointSpeed * 11 / 10);
  EXPECT_LE(LargestStep(slowed, &Sample::j2), kJointSpeed * 11 / 10);
  EXPECT_GT(slowed.size(), 3 * free.size());
  EXPECT_NEAR(Degrees("XT"), 90.0, 1 / R);
  EXPECT_NEAR(Degrees("ZT"), 90.0, 1 / R);
}

TEST_F(VirtualPairMoves, TheFirstJointStaysContinuousAcrossTheHalfTurn) {
  // To (-100, -110) on the elbow: j1 ends at about 185.7 degrees, past the half turn.
  std::vector<Sample> samples;
  ASSERT_EQ(Line({{"AT", -100}, {"OT", 100}}, samples), 0);
  ASSERT_EQ(Line({{"AT", -100}, {"OT", -110}}, samples), 0);
  EXPECT_NEAR(Pair().x, -100.0, 1e-5);
  EXPECT_NEAR(Pair().y, -110.0, 1e-5);
  EXPECT_GT(Degrees("XT"), 180.0) << "not the same angle a turn back";
  EXPECT_LT(LargestStep(samples, &Sample::j1), static_cast<int64_t>(R)) << "no jump of a turn";
}

TEST_F(VirtualPairMoves, InterpolatedMovesThatDoNotRun) {
  struct Case {
    const char* what;
    std::vector<MotionEntry> entries;
    int16_t status;
  } cases[] = {
      {"joint 2 with the ordinate", {{"OT", 50}, {"ZT", 10}}, 18},
      {"out of the arm's reach", {{"AT", 150}, {"OT", 150}}, 19},
      {"a line of length 0", {{"AT", 100}, {"OT", 100}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<Sample> samples;
    EXPECT_EQ(Line(c.entries, samples), c.status) << c.what;
    EXPECT_EQ(Axis("XT").commandedPosition, 0) << c.what;
    EXPECT_EQ(Axis("ZT").commandedPosition, static_cast<int64_t>(90 * R)) << c.what;
  }
}

TEST_F(VirtualPairMoves, ALineShorterThanOneSampleSpacingIsCheckedAtItsEnd) {
  // The samples lie 10 mm apart: a line of 2 mm has none but its two extra ones.
  ASSERT_EQ(Move({{"AT", 199}, {"OT", 0}}), 0);
  const int64_t j1 = Axis("XT").commandedPosition, j2 = Axis("ZT").commandedPosition;
  std::vector<Sample> samples;
  EXPECT_EQ(Line({{"AT", 201}}, samples), 19) << "its end is out of the arm's reach";
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(Axis("XT").commandedPosition, j1);
  EXPECT_EQ(Axis("ZT").commandedPosition, j2);
}

}  // namespace
