// The motion element of a block: its kind and the head's feed flags, mirroring, the start
// points while the head restarts, and the long-move starts.
#include "server/iso/block/motion_element.h"

#include <gtest/gtest.h>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/records/command_record.h"

namespace {

// Builds motion elements from hand-filled blocks, first with the CNC builder and then with the
// drilling one, and checks both the element and what the build leaves in the head's area. Each
// test sets the block's words and the head's fields, builds, and compares. A build reads the
// head's positions and flags and writes them back, so a second build in the same test starts from
// what the first one left. The order of the builds is therefore part of each expectation.
constexpr int16_t kHead = 6;

class MotionElementTest : public ::testing::Test {
 protected:
  // The head areas are reached through a global lookup and outlive the fixture. They are prepared
  // before the test and again in the destructor, so that mirroring, restart states and positions
  // set here do not reach the next test.
  MotionElementTest() {
    PrepareHeadAreas();
    channel_.headNumber = kHead;
    ClearIsoBlock(block_);
  }
  ~MotionElementTest() override { PrepareHeadAreas(); }
  HeadArea& Area() { return *GetHeadArea(kHead); }
  void Motion(int16_t code) {
    block_.words.motionFlag = 1;
    block_.words.motionCode = code;
  }
  // Sets the flag and the target together, as a programmed axis has them. Tests that need an
  // unprogrammed axis write prepared.target directly and leave the flag at zero.
  void Target(int axis, double value) {
    block_.axisFlag[axis] = 1;
    block_.prepared.target[axis] = value;
  }
  // The check on the return code is not fatal, so the element is handed back even after a failed
  // build. Each call also moves the head's positions on, unless the head is restarting.
  MotionElement Build() {
    MotionElement e{};
    EXPECT_EQ(BuildMotionElementCnc(&block_, &e, &channel_), 1);
    return e;
  }
  void Flags(int16_t interpolated, int16_t modal, int16_t feed) {
    EXPECT_EQ(Area().interpolatedMotion, interpolated);
    EXPECT_EQ(Area().modalFeedMotion, modal);
    EXPECT_EQ(Area().feedCommand, feed);
  }

  IsoChannelRecord channel_{};
  IsoBlock block_;
};

TEST_F(MotionElementTest, KindsAndFeedFlagsFollowTheMotionWordOrTheModalMotion) {
  const struct {
    const char* what;
    // The loop seeds all three head flags from this one value. A row expecting other values shows
    // that the build wrote them. The row for code 5 expects its seeds back, even with a bare R.
    int16_t modalBefore;  // the head's modal feed-motion flag before the block
    int16_t motionFlag, motionCode, bareR;
    int16_t kind, interpolated, modal, feed;
  } cases[] = {
      {"G0", 1, 1, 0, 0, 0, 0, 0, 0},
      {"G1", 0, 1, 1, 0, 1, 1, 1, 1},
      {"G2", 0, 1, 2, 0, 2, 1, 1, 1},
      {"G3", 0, 1, 3, 0, 3, 1, 1, 1},
      {"no motion word after G2", 1, 0, 0, 0, 1, 1, 1, 1},
      {"no motion word after G0", 0, 0, 0, 0, 0, 0, 0, 0},
      {"G1 with a bare R", 1, 1, 1, 1, 1, 0, 1, 0},
      {"G2 with a bare R", 1, 1, 2, 1, 2, 0, 1, 0},
      {"a bare R alone", 1, 0, 0, 1, 0, 0, 1, 0},
      {"code 5 leaves the flags", 1, 1, 5, 1, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the block is cleared between rows; the head's positions carry over from row to row,
    // which is harmless as the rows compare nothing but kind and flags.
    ClearIsoBlock(block_);
    Area().interpolatedMotion = Area().modalFeedMotion = Area().feedCommand = c.modalBefore;
    block_.words.motionFlag = c.motionFlag;
    block_.words.motionCode = c.motionCode;
    block_.rWithoutValue = c.bareR;
    Target(0, 10.0);  // "X10"
    EXPECT_EQ(Build().kind, c.kind);
    Flags(c.interpolated, c.modal, c.feed);
  }
}

TEST_F(MotionElementTest, AnArcTheCompensationInsertedKeepsItsFeedUnderABareR) {
  Area().modalFeedMotion = 1;
  Motion(3);
  block_.rWithoutValue = 1;
  // This field alone makes the difference: an arc with a bare R but without it, as in the table
  // above, ends with the flags 0, 1, 0 instead of 1, 1, 1.
  block_.prepared.compensationCorner = 1;
  EXPECT_EQ(Build().kind, 3);
  Flags(1, 1, 1);
}

TEST_F(MotionElementTest, MirroringOneOrTwoPlaneAxes) {
  Motion(2);
  Target(0, 10.0);
  Target(1, 5.0);
  block_.prepared.centre[0] = 3.0;
  block_.prepared.centre[1] = 4.0;
  Area().programmedPosition[0] = 1.0;
  Area().mirror[0] = 1;  // X on G17
  MotionElement e = Build();
  EXPECT_EQ(e.kind, 3) << "one plane coordinate turned over: the direction turns";
  EXPECT_EQ(e.end[0], -10.0);
  EXPECT_EQ(e.start[0], -1.0);
  EXPECT_EQ(e.centre[0], -3.0);
  EXPECT_EQ(e.centre[1], 4.0);
  EXPECT_EQ(Area().programmedPosition[0], 10.0) << "the head keeps program coordinates";

  // The first build moved the head to X10 Y5, so only the values that do not depend on the start
  // are compared from here on. Two reversals cancel out, which leaves kind 2 as programmed.
  Area().mirror[1] = 1;
  e = Build();
  EXPECT_EQ(e.kind, 2) << "X and Y together keep the direction";
  EXPECT_EQ(e.centre[0], -3.0);
  EXPECT_EQ(e.centre[1], -4.0);
  EXPECT_EQ(e.end[1], -5.0);

  Area().mirror[1] = 0;
  // Axis numbers count from 1 here, so 2 and 3 leave out X, whose index is 0. The end point is
  // still mirrored by axis, 10 to -10, while the centre and the direction follow the plane's axes
  // and stay.
  Area().axisIndexMap[0] = 2;  // G19-like plane: X is no plane axis
  Area().axisIndexMap[1] = 3;
  e = Build();
  EXPECT_EQ(e.kind, 2);
  EXPECT_EQ(e.centre[0], 3.0);
  EXPECT_EQ(e.end[0], -10.0);
}

TEST_F(MotionElementTest, StartsAndPositionsAsTheHeadRestartsOrNot) {
  Motion(1);
  Target(0, 10.0);
  block_.prepared.target[1] = 99.0;  // Y not programmed: copied, not taken
  Area().programmedPosition[0] = 2.0;
  Area().programmedPosition[1] = 3.0;
  MotionElement e = Build();
  EXPECT_EQ(e.axisProgrammed[0], 1);
  EXPECT_EQ(e.axisProgrammed[1], 0);
  EXPECT_EQ(e.start[0], 2.0);
  EXPECT_EQ(e.end[1], 99.0);
  EXPECT_EQ(Area().previousPosition[0], 2.0);
  EXPECT_EQ(Area().programmedPosition[0], 10.0);
  EXPECT_EQ(Area().programmedPosition[1], 3.0);

  Area().restartState = 2;
  // 7 differs from the programmed position of 10, so the start shows which of the two was read.
  Area().previousPosition[0] = 7.0;
  Target(0, 20.0);
  e = Build();
  EXPECT_EQ(e.start[0], 7.0) << "restarting: from the previous position";
  EXPECT_EQ(Area().programmedPosition[0], 10.0) << "and the head's positions stay";
  EXPECT_EQ(Area().previousPosition[0], 7.0);
}

TEST_F(MotionElementTest, MovesLongerThanOneRecordTheirStart) {
  Motion(1);
  Target(0, 1.5);
  Target(1, 0.5);
  // -4 is a start neither move has, so an axis that still holds it was not recorded.
  Area().lastLongMoveStart[0] = Area().lastLongMoveStart[1] = -4.0;
  Build();
  EXPECT_EQ(Area().lastLongMoveStart[0], 0.0) << "a move of 1.5 from 0";
  EXPECT_EQ(Area().lastLongMoveStart[1], -4.0) << "a move of 0.5 is no long move";
  // The move now runs backwards from 3 to 1.5. Its length of 1.5 counts without its sign, so the
  // start of 3 is recorded.
  Area().programmedPosition[0] = 3.0;
  Target(0, 1.5);
  Build();
  EXPECT_EQ(Area().lastLongMoveStart[0], 3.0);
}

TEST_F(MotionElementTest, MissingPartsBuildNothing) {
  MotionElement e{};
  // No build in these tests gives kind 9, so finding it at the end shows that none of the refused
  // calls wrote to the element.
  e.kind = 9;
  EXPECT_EQ(BuildMotionElementCnc(nullptr, &e, &channel_), 0);
  EXPECT_EQ(BuildMotionElementCnc(&block_, nullptr, &channel_), 0);
  EXPECT_EQ(BuildMotionElementCnc(&block_, &e, nullptr), 0);
  channel_.headNumber = 32;
  EXPECT_EQ(BuildMotionElementCnc(&block_, &e, &channel_), 0);
  EXPECT_EQ(e.kind, 9);
}

class DrillMotionElementTest : public MotionElementTest {
 protected:
  DrillMotionElementTest() { ClearIsoBlock(drill_); }
  MotionElement BuildDrill() {
    MotionElement e{};
    EXPECT_EQ(BuildMotionElementForatrice(&drill_, &e, &channel_), 1);
    return e;
  }
  IsoBlockForatrice drill_;
};

TEST_F(DrillMotionElementTest, TheRapidFlagAndABareRMoveAtRapidSpeed) {
  // The rapid flag overrules G1 and a modal feed motion and clears all three flags, but does not
  // touch an arc. A bare R clears two flags and keeps the modal one, so the following block can
  // feed again.
  const struct {
    const char* what;
    int16_t modalBefore;
    int16_t motionFlag, motionCode, rapid, bareR;
    int16_t kind, interpolated, modal, feed;
  } cases[] = {
      {"G1", 0, 1, 1, 0, 0, 1, 1, 1, 1},
      {"G1 with the rapid flag", 1, 1, 1, 1, 0, 0, 0, 0, 0},
      {"no motion word with the rapid flag", 1, 0, 0, 1, 0, 0, 0, 0, 0},
      {"no motion word after G1", 1, 0, 0, 0, 0, 1, 1, 1, 1},
      {"G2 with the rapid flag stays an arc", 0, 1, 2, 1, 0, 2, 1, 1, 1},
      {"G1 with a bare R", 1, 1, 1, 0, 1, 1, 0, 1, 0},
      {"a bare R alone", 1, 0, 0, 0, 1, 0, 0, 1, 0},
      {"code 81 with a bare R", 1, 1, 81, 0, 1, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearIsoBlock(drill_);
    Area().interpolatedMotion = Area().modalFeedMotion = Area().feedCommand = c.modalBefore;
    drill_.words.motionFlag = c.motionFlag;
    drill_.words.motionCode = c.motionCode;
    drill_.rapidFlag = c.rapid;
    drill_.rWithoutValue = c.bareR;
    EXPECT_EQ(BuildDrill().kind, c.kind);
    Flags(c.interpolated, c.modal, c.feed);
  }
}

TEST_F(DrillMotionElementTest, EveryAxisTakesItsTargetAndRestartTwoStartsFromThePrevious) {
  drill_.words.motionFlag = 1;
  drill_.words.motionCode = 1;
  drill_.axisFlag[0] = 1;
  drill_.prepared.target[0] = 10.0;
  drill_.prepared.target[1] = 7.0;  // Y not programmed
  Area().programmedPosition[0] = 1.0;
  Area().programmedPosition[1] = 2.0;
  MotionElement e = BuildDrill();
  EXPECT_EQ(e.start[0], 1.0);
  EXPECT_EQ(e.axisProgrammed[1], 0);
  EXPECT_EQ(Area().programmedPosition[0], 10.0);
  EXPECT_EQ(Area().programmedPosition[1], 7.0) << "unprogrammed axes take their target too";
  EXPECT_EQ(Area().previousPosition[1], 2.0);

  // The first build left 1 as the previous and 10 as the programmed X. State 2 starts from 1 and
  // keeps 10; state 3 starts from 10 and moves the head on to 20.
  Area().restartState = 2;
  drill_.prepared.target[0] = 20.0;
  e = BuildDrill();
  EXPECT_EQ(e.start[0], 1.0) << "the previous position";
  EXPECT_EQ(Area().programmedPosition[0], 10.0) << "left alone";
  Area().restartState = 3;
  e = BuildDrill();
  EXPECT_EQ(e.start[0], 10.0) << "state 3 starts from the programmed position";
  EXPECT_EQ(Area().programmedPosition[0], 20.0);

  // Mirroring as on the CNC, and no long-move start.
  Area().restartState = 0;
  Area().mirror[0] = 1;
  // The move from 20 to 50 is far longer than 1, yet the 99 stays: only the CNC builder records
  // long-move starts.
  Area().lastLongMoveStart[0] = 99.0;
  drill_.prepared.target[0] = 50.0;
  e = BuildDrill();
  EXPECT_EQ(e.end[0], -50.0);
  EXPECT_EQ(Area().lastLongMoveStart[0], 99.0);
}

TEST_F(DrillMotionElementTest, FeedAndSpeedComeFromTheBlockInExecution) {
  IsoBlockBuffer buffer{};
  channel_.currentBlock = &buffer;
  CommandRecord command{};
  command.drillChannel = &channel_;
  buffer.drill.words.fFlag = 1;
  buffer.drill.words.fValue = 500.0;
  buffer.drill.words.sFlag = 1;
  buffer.drill.words.sValue = 1200;
  // The copy returns 0 here and for a null command alike, so the head's fields, not the return
  // value, show that it worked.
  EXPECT_EQ(CopyFeedSpeedForatrice(&command), 0);
  EXPECT_EQ(Area().feed, 500.0);
  Flags(1, 1, 1);
  EXPECT_EQ(Area().speed, 1200.0);
  EXPECT_EQ(Area().speed2, 1200.0);
  // The next block without a motion word is a line.
  EXPECT_EQ(BuildDrill().kind, 1);
  EXPECT_EQ(CopyFeedSpeedForatrice(nullptr), 0);
}

}  // namespace
