// Joint moves (code 5) of a virtual pair on the driver host: the sample machine's XT (j1) and
// ZT (j2) on their axis models under AT/OT, a two-link arm of 100 and 100 standing at j1 = 0,
// j2 = 90 degrees (R = 1000 counts a degree, 1 ms). A joint move starts each joint where the
// blocks queued ahead of it leave the joint, or where the joint stands when none moves it: no
// joint steps further in a cycle than the feed takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"

namespace {

using core_testing::CommandRecord;
using core_testing::MotionEntry;
using driver_testing::MotionHost;
using driver_testing::SampleAxis;

constexpr int16_t kMover = 7;
constexpr uint16_t kXt = 1, kZt = 2;  // core axes, in declaration order
constexpr int64_t kStepAtFeed = 100;  // counts a cycle at 6000 a minute and 1 ms
constexpr int kMostTicks = 20000;

SampleAxis Joint(const std::string& name) {
  return {name,
          {{"POSITIVE_OVER_TRAVEL", "360"},
           {"NEGATIVE_OVER_TRAVEL", "-360"},
           {"ACC_MAX", "20000"},
           {"DEC_MAX", "20000"},
           {"CYCLES_WAIT", "0.005"}}};
}

class VirtualJointMovesOnTheDriverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    const std::string up =
        host_.BringUp({Joint("XT"), Joint("ZT")}, {core_testing::TwoLinkArmRecord()});
    ASSERT_TRUE(up.empty()) << up;
    CommandRecord limits(3, kMover, 36);
    limits.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
    ASSERT_TRUE(host_.Send(limits));
    ASSERT_EQ(limits.Status(), 0) << "code 3";
    ASSERT_EQ(Run(Record(5, {{"ZT", 90}})), 0);
    host_.ClearTicks();
  }
  static CommandRecord Record(int16_t code, const std::vector<MotionEntry>& entries) {
    return core_testing::MotionRecord(code, kMover, 6000, entries);
  }
  int16_t Run(CommandRecord r) {
    const int ticks = host_.RunToEnd(r, kMostTicks);
    EXPECT_EQ(r.Pending(), 0) << "after " << ticks << " ticks";
    return r.Status();
  }
  // Code 1 with option 0: blending on, the moves queue behind the handle.
  void DefineQueueingHandle() {
    CommandRecord define(1, kMover, 94);
    define.Set<int16_t>(60, 0);
    define.Set<double>(62, 100);
    ASSERT_TRUE(host_.Send(define));
    ASSERT_EQ(define.Status(), 0);
  }
  void Queue(const std::vector<MotionEntry>& entries, int16_t code = 5) {
    CommandRecord r = Record(code, entries);
    ASSERT_TRUE(host_.Send(r));
    ASSERT_EQ(r.Status(), 0);
    ASSERT_EQ(r.Pending(), 0) << "queued behind the handle";
  }
  // The largest change of either joint's set-point between two ticks the host noted.
  int64_t LargestJointStep() const {
    int64_t largest = 0;
    for (uint16_t joint : {kXt, kZt}) {
      const auto samples = host_.OfAxis(joint);
      for (size_t i = 1; i < samples.size(); ++i) {
        largest = std::max<int64_t>(
            largest, std::llabs(samples[i].second.setPoint - samples[i - 1].second.setPoint));
      }
    }
    return largest;
  }
  int64_t SetPoint(const char* joint) const { return host_.Axis(joint)->position->setPoint; }

  MotionHost host_;
};

// A joint move queued behind a joint move of the pair's coordinates starts where that one
// ends: j1 at 90 degrees, j2 at 0 (the tip at (0, 200)). Left at their earlier held positions,
// XT was taken back by 90 degrees in a cycle at the second move's start.
TEST_F(VirtualJointMovesOnTheDriverHost, AJointMoveQueuedBehindAPairsMoveStartsAtItsEnd) {
  const struct {
    const char* name;
    std::vector<MotionEntry> second;
    int64_t xt, zt;  // where it ends, counts
  } cases[] = {
      {"a joint named directly", {{"XT", 45}}, 45000, 0},
      {"the pair's coordinates again", {{"AT", 100}, {"OT", 100}}, 0, 90000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(DefineQueueingHandle());
    ASSERT_NO_FATAL_FAILURE(Queue({{"AT", 0}, {"OT", 200}}));
    ASSERT_NO_FATAL_FAILURE(Queue(c.second));
    host_.ClearTicks();
    EXPECT_EQ(Run(CommandRecord(4, kMover, 12)), 0);
    EXPECT_LE(LargestJointStep(), kStepAtFeed);
    EXPECT_EQ(SetPoint("XT"), c.xt);
    EXPECT_EQ(SetPoint("ZT"), c.zt);
    ASSERT_EQ(Run(Record(5, {{"XT", 0}, {"ZT", 90}})), 0) << "back to the start";
  }
}

// A path ends (code 4), a positioning move on a handle without options turns XT elsewhere, and
// a new path's first move names the pair's coordinates: each joint starts where it stands, not
// where the first path left its held position (XT at 90 degrees, 60 from where it stands).
TEST_F(VirtualJointMovesOnTheDriverHost, APairsMoveAfterAPositioningMoveStartsWhereTheJointsStand) {
  ASSERT_NO_FATAL_FAILURE(DefineQueueingHandle());
  ASSERT_NO_FATAL_FAILURE(Queue({{"AT", 0}, {"OT", 200}}));
  ASSERT_EQ(Run(CommandRecord(4, kMover, 12)), 0);
  ASSERT_EQ(SetPoint("XT"), 90000);
  ASSERT_EQ(Run(Record(5, {{"XT", 30}})), 0);
  ASSERT_EQ(SetPoint("XT"), 30000);
  ASSERT_NO_FATAL_FAILURE(DefineQueueingHandle());
  ASSERT_NO_FATAL_FAILURE(Queue({{"AT", 100}, {"OT", 100}}));
  host_.ClearTicks();
  EXPECT_EQ(Run(CommandRecord(4, kMover, 12)), 0);
  EXPECT_LE(LargestJointStep(), kStepAtFeed);
  EXPECT_EQ(SetPoint("XT"), 0) << "the elbow of the current j2";
  EXPECT_EQ(SetPoint("ZT"), 90000);
}

// A joint move of the pair's coordinates held (-4) on its way, brought back (-5) and resumed
// (-6) goes on to its end, and the next joint move runs on from there: no joint steps further
// in a cycle than the feed takes it, through the hold and after it.
TEST_F(VirtualJointMovesOnTheDriverHost, AJointMoveAfterAHoldRunsOnFromWhereTheHeldOneEnded) {
  constexpr int16_t kHold = -129, kCycleStart = -131, kResume = -130;
  const auto operation = [](int16_t code, int16_t identifier) {
    CommandRecord r(code, identifier, 20);
    r.Set<double>(12, 120.0);  // seconds
    return r;
  };
  ASSERT_NO_FATAL_FAILURE(DefineQueueingHandle());
  ASSERT_NO_FATAL_FAILURE(Queue({{"AT", 0}, {"OT", 200}}));
  for (int i = 0; i < kMostTicks && SetPoint("XT") < 30000; ++i) host_.Tick();
  for (const auto& [code, identifier] :
       {std::pair<int16_t, int16_t>{-4, kHold}, {-5, kCycleStart}, {-6, kResume}}) {
    CommandRecord r = operation(code, identifier);
    EXPECT_EQ(Run(r), 0) << code;
  }
  for (int i = 0; i < kMostTicks && SetPoint("XT") != 90000; ++i) host_.Tick();
  ASSERT_EQ(SetPoint("XT"), 90000) << "the held move went on to its end";
  ASSERT_EQ(SetPoint("ZT"), 0);
  ASSERT_NO_FATAL_FAILURE(Queue({{"AT", 100}, {"OT", 100}}));
  EXPECT_EQ(Run(CommandRecord(4, kMover, 12)), 0);
  EXPECT_LE(LargestJointStep(), kStepAtFeed);
  EXPECT_EQ(SetPoint("XT"), 0);
  EXPECT_EQ(SetPoint("ZT"), 90000);
}

// A rotary joint XT with a linear second link ZT (the link is 100 + ZT long, no first arm)
// and a tool joint Z standing in for the pair's missing rotary axis: the tool's orientation is
// XT + Z. The pair stands at (50, 0) with ZT at -50 and the tool at 0 degrees. A line through
// the base turns the arm over at its end (XT stays, the link points back); a joint move queued
// behind it (a joint move or a line) runs on from the turned arm, its tool joint turned with the
// arm: the tool keeps its orientation and Z never turns half a turn in a cycle.
class ArmWithALinearLinkAndAToolJointOnTheDriverHost
    : public VirtualJointMovesOnTheDriverHost,
      public ::testing::WithParamInterface<int16_t> {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    core_testing::PairValues values;
    values.abscissa = "AT";
    values.ordinate = "OT";
    values.axes[0] = "XT";
    values.axes[1] = "ZT";
    values.axes[2] = "Z";
    values.kind0 = 1u << 19;  // a rotary link with a linear second link
    CommandRecord pair = core_testing::PairRecord(values);
    pair.Set<double>(0x44, 0.0).Set<double>(0x4C, 100.0);
    const std::string up = host_.BringUp({Joint("XT"), Joint("ZT"), Joint("Z")}, {pair});
    ASSERT_TRUE(up.empty()) << up;
    CommandRecord limits(3, kMover, 36);
    limits.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
    ASSERT_TRUE(host_.Send(limits));
    ASSERT_EQ(limits.Status(), 0) << "code 3";
    ASSERT_EQ(Run(Record(5, {{"ZT", -50}})), 0);
    host_.ClearTicks();
  }
};

TEST_P(ArmWithALinearLinkAndAToolJointOnTheDriverHost, AQueuedMoveTurnsItsToolJointWithTheArm) {
  constexpr uint16_t kTool = 3;  // Z, the third core axis
  ASSERT_NO_FATAL_FAILURE(DefineQueueingHandle());
  CommandRecord line = Record(6, {{"AT", -50}});
  ASSERT_TRUE(host_.Send(line));
  ASSERT_EQ(line.Status(), 0);
  ASSERT_NO_FATAL_FAILURE(Queue({{"AT", -80}}, GetParam()));
  EXPECT_EQ(Run(CommandRecord(4, kMover, 12)), 0);
  EXPECT_EQ(SetPoint("XT"), 0) << "the arm stays turned over";
  EXPECT_EQ(SetPoint("ZT"), -180000) << "the link points back: 100 - 180";
  EXPECT_EQ(SetPoint("Z"), 0) << "the tool keeps its orientation";
  for (const char* joint : {"XT", "ZT", "Z"}) {
    EXPECT_EQ(host_.Axis(joint)->heldCommandPosition, host_.Axis(joint)->commandedPosition)
        << joint << ": the next move starts where the turned arm stands";
  }
  int64_t largest = 0;
  const auto samples = host_.OfAxis(kTool);
  for (size_t i = 1; i < samples.size(); ++i) {
    largest = std::max<int64_t>(
        largest, std::llabs(samples[i].second.setPoint - samples[i - 1].second.setPoint));
  }
  EXPECT_LE(largest, kStepAtFeed) << "the tool joint turned half a turn in a cycle";
}

INSTANTIATE_TEST_SUITE_P(JointMoveOrLine, ArmWithALinearLinkAndAToolJointOnTheDriverHost,
                         ::testing::Values(int16_t{5}, int16_t{6}));

}  // namespace
