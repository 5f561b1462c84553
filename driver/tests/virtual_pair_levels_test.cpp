// A virtual pair on the axis levels (the two-link arm of two_link_arm_test.h, standing at
// (100, 100)). The forward transform publishes the pair's coordinates from its
// joints, the limited step turns the coordinates' steps into joint steps every joint can
// follow, level 9 checks a moving joint's coordinate against its travel, and a gear whose
// slave is AT moves the arm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <numbers>
#include <string_view>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_pair_transform.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/levels/rt_condition_level.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/two_link_arm_test.h"

namespace {

using core_testing::CommandRecord;

constexpr double kRadiansPerCount = std::numbers::pi / (180.0 * core_testing::TwoLinkArmTest::R);

// The line's block 100 cycles on, with XT and ZT lagging their set-points a little (the
// fixtures have no feedback of their own).
RtMotionBlock* LaggingLineUnderWay(RtCoreDescriptor& core, core_testing::TickHarness& ticks,
                                   CommandRecord& line) {
  line.Send();
  ticks.TickN(100);
  RtAxis& xt = core_testing::AxisNamed(core, "XT");
  RtAxis& zt = core_testing::AxisNamed(core, "ZT");
  xt.actualPosition = xt.position->setPoint - 300;
  zt.actualPosition = zt.position->setPoint + 200;
  return xt.interpolationBlock;
}

class VirtualPairLevels : public core_testing::TwoLinkArmTest {
 protected:
  void SetUp() override {
    TwoLinkArmTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Axis("ZT").position->setPoint, 90 * R);
    RtPairTransform(Core(), AT(), RtPairTransformMode::kSetPoints);
  }
  RtAxis& AT() { return Axis("AT"); }
  RtAxis& OT() { return Axis("OT"); }
  RtAxisPosition& P(const char* name) { return *Axis(name).position; }

  // The joints free to take any step in a cycle (their accelerations no bound); the
  // coordinates' own speed limits no bound either.
  void UnboundJoints(int32_t speedOfZt = 1000000000) {
    for (const char* joint : {"XT", "ZT"}) {
      Axis(joint).limits[0] = 1000000000;
      Axis(joint).limits[1] = 1000000000;
      Axis(joint).limits[2] = 1000000000;
    }
    Axis("ZT").limits[0] = speedOfZt;
    AT().limits[0] = OT().limits[0] = 1000000000;
  }
  // Where the arm's tip is with each joint at its set-point plus its step, counts.
  RtPairPosition TipAfterSteps() {
    const double j1 = static_cast<double>(P("XT").setPoint + P("XT").step) * kRadiansPerCount;
    const double j2 = static_cast<double>(P("ZT").setPoint + P("ZT").step) * kRadiansPerCount;
    return {100 * R * (std::cos(j1) + std::cos(j1 + j2)),
            100 * R * (std::sin(j1) + std::sin(j1 + j2))};
  }
};

TEST_F(VirtualPairLevels, TheForwardTransformPublishesActualSetPointsAndTheCyclesSteps) {
  EXPECT_NEAR(AT().commandedPosition, 100 * R, 1);
  EXPECT_NEAR(OT().commandedPosition, 100 * R, 1);
  EXPECT_EQ(P("AT").setPoint, AT().commandedPosition);
  EXPECT_EQ(OT().setPointCopy, OT().commandedPosition);

  // Mode 1 reads the actual positions and writes only the coordinates' actual positions.
  Axis("XT").actualPosition = static_cast<int64_t>(90 * R);
  Axis("ZT").actualPosition = static_cast<int64_t>(90 * R);
  const int64_t commanded = AT().commandedPosition;
  RtPairTransform(Core(), OT(), RtPairTransformMode::kActual);
  EXPECT_NEAR(AT().actualPosition, -100 * R, 1);
  EXPECT_NEAR(OT().actualPosition, 100 * R, 1);
  EXPECT_EQ(AT().commandedPosition, commanded);

  // Mode -1: the joints' steps of the cycle give the coordinates' steps, once per cycle.
  P("ZT").step = static_cast<int32_t>(-R);  // j2 to 89 degrees
  const int64_t before[2] = {P("AT").setPoint, P("OT").setPoint};
  RtPairTransform(Core(), AT(), RtPairTransformMode::kSetPointsWithSteps);
  const double x = 100 * R * (1 + std::cos(89 * std::numbers::pi / 180));
  const double y = 100 * R * std::sin(89 * std::numbers::pi / 180);
  EXPECT_NEAR(P("AT").setPoint, x, 1);
  EXPECT_NEAR(P("OT").setPoint, y, 1);
  EXPECT_EQ(P("AT").step, P("AT").setPoint - before[0]);
  EXPECT_EQ(P("OT").step, P("OT").setPoint - before[1]);
  EXPECT_NE(AT().markerFlags & kRtMarkerPairTransformRan, 0);
  P("ZT").step = static_cast<int32_t>(-2 * R);
  RtPairTransform(Core(), OT(), RtPairTransformMode::kSetPointsWithSteps);
  EXPECT_NEAR(P("AT").setPoint, x, 1) << "a second run in the same cycle changes nothing";

  // The next cycle's level 3 lets it run again.
  P("ZT").step = 0;
  ticks_.TickN(1);
  EXPECT_EQ(AT().markerFlags & kRtMarkerPairTransformRan, 0);
  RtPairTransform(Core(), AT(), RtPairTransformMode::kSetPointsWithSteps);
  EXPECT_NEAR(P("AT").setPoint, 100 * R, 1);
  EXPECT_EQ(P("AT").step, P("AT").setPoint - static_cast<int64_t>(std::llround(x)));
}

// At (100, 100) a step along x turns only j2 (by -dx / 100 radians) and one along y only j1.
TEST_F(VirtualPairLevels, TheLimitedStepCutsThePathForTheSlowestJointAndKeepsItsDirection) {
  // (60000, 30000) counts need 17189 counts of j1 and -51566 of j2; a third of that is all
  // ZT may take.
  const int32_t needed = 51566;
  UnboundJoints(needed / 3);
  P("AT").step = 60000;
  P("OT").step = 30000;
  const int64_t at0 = P("AT").setPoint, ot0 = P("OT").setPoint;
  RtPairLimitedStep(Core(), AT());
  const double dx = static_cast<double>(P("AT").setPoint - at0);
  const double dy = static_cast<double>(P("OT").setPoint - ot0);
  EXPECT_NEAR(dx, 20000, 2000) << "about a third of the path";
  EXPECT_NEAR(dy / dx, 0.5, 1e-3) << "the direction is kept";
  EXPECT_LE(std::abs(P("ZT").step), needed / 3 * 1.1);
  EXPECT_GT(std::abs(P("ZT").step), needed / 3 * 0.8);
  EXPECT_EQ(P("AT").step, 0);
  EXPECT_EQ(P("OT").step, 0);
  EXPECT_EQ(AT().commandedPosition, P("AT").setPoint);
  EXPECT_EQ(OT().setPointCopy, P("OT").setPoint);
  // The joints' steps land the tip where the coordinates now stand.
  const RtPairPosition tip = TipAfterSteps();
  EXPECT_NEAR(tip.x, static_cast<double>(P("AT").setPoint), 3);
  EXPECT_NEAR(tip.y, static_cast<double>(P("OT").setPoint), 3);
  EXPECT_EQ(Axis("ZT").commandedPosition, P("ZT").setPoint + P("ZT").step);
}

TEST_F(VirtualPairLevels, TheLimitedStepGrowsAJointsStepByItsAccelerationAtMost) {
  UnboundJoints();
  Axis("ZT").limits[1] = 1000;  // from rest, at most 1000 counts this cycle
  P("ZT").lastStep = 0;
  P("AT").step = 60000;
  RtPairLimitedStep(Core(), AT());
  EXPECT_LE(std::abs(P("ZT").step), 1100);
  EXPECT_GT(std::abs(P("ZT").step), 0);
  EXPECT_EQ(P("OT").step, 0);
}

// Two limited steps in one cycle, as two gears give them, one on each coordinate. At (100, 100)
// +x and +y both turn j2 back (by 0.573 counts per count each): apart each share is within
// ZT's speed, together they are not, and the cut is of the whole step, both shares alike.
TEST_F(VirtualPairLevels, ASecondLimitedStepInACycleCutsTheWholeStepOfTheCycle) {
  const int32_t speed = 8600;  // ZT: 15000 counts of x and y together
  UnboundJoints(speed);
  const int64_t at0 = P("AT").setPoint, ot0 = P("OT").setPoint;
  P("AT").step = 10000;
  RtPairLimitedStep(Core(), AT());
  ASSERT_EQ(P("AT").setPoint, at0 + 10000) << "the first share alone is within ZT's speed";
  EXPECT_EQ(P("AT").lastStep, 10000);
  EXPECT_EQ(P("OT").lastStep, 0);
  P("OT").step = 10000;
  RtPairLimitedStep(Core(), OT());
  const double dx = static_cast<double>(P("AT").setPoint - at0);
  const double dy = static_cast<double>(P("OT").setPoint - ot0);
  EXPECT_NEAR(dy / dx, 1.0, 1e-3) << "dx " << dx << " dy " << dy;
  EXPECT_LE(std::abs(P("ZT").step), speed * 1.1);
  EXPECT_EQ(P("AT").lastStep, dx);
  EXPECT_EQ(P("OT").lastStep, dy);
  const RtPairPosition tip = TipAfterSteps();
  EXPECT_NEAR(tip.x, static_cast<double>(P("AT").setPoint), 3);
  EXPECT_NEAR(tip.y, static_cast<double>(P("OT").setPoint), 3);

  // The next cycle starts from where this one ended: a step of 0 leaves the pair at rest.
  ticks_.TickN(1);
  const int64_t at1 = P("AT").setPoint;
  RtPairLimitedStep(Core(), AT());
  EXPECT_EQ(P("AT").setPoint, at1);
  EXPECT_EQ(P("AT").lastStep, 0);
  EXPECT_EQ(P("OT").lastStep, 0);
}

bool AllActive(const RtSwitch&) { return true; }

TEST_F(VirtualPairLevels, AnActiveOvertravelSwitchOfAJointBlocksOnlyTheMoveTowardIt) {
  UnboundJoints();
  Axis("XT").positiveOvertravel = RtSwitch{900, 0, 1};
  const RtSwitchTest was = RtInstallSwitchTest(AllActive);
  const int64_t ot0 = P("OT").setPoint;
  P("OT").step = 10000;  // +y turns j1 forward, into the switch
  RtPairLimitedStep(Core(), AT());
  EXPECT_EQ(P("OT").setPoint, ot0);
  EXPECT_EQ(P("XT").step, 0);
  EXPECT_EQ(P("ZT").step, 0);
  P("OT").step = -10000;  // away from it
  RtPairLimitedStep(Core(), AT());
  EXPECT_EQ(P("OT").setPoint, ot0 - 10000);
  EXPECT_LT(P("XT").step, 0);
  RtInstallSwitchTest(was);
}

// A referenced joint near its travel limit may only go as fast as it can still stop there.
TEST_F(VirtualPairLevels, ALimitedStepBrakesAJointBeforeItsTravelLimit) {
  UnboundJoints();
  RtAxis& xt = Axis("XT");
  xt.stateFlags |= kRtStateReferenced;
  xt.limits[2] = 100;
  xt.upperLimit = static_cast<float>(P("XT").setPoint + 5000);  // sqrt(2 x 5000 x 100) = 1000
  P("OT").step = 10000;  // needs 5730 counts of j1 toward the limit
  RtPairLimitedStep(Core(), AT());
  EXPECT_GT(P("XT").step, 800);
  EXPECT_LE(P("XT").step, 1100);
  P("OT").step = -10000;  // away from it: the whole step
  const int64_t ot = P("OT").setPoint;
  RtPairLimitedStep(Core(), AT());
  EXPECT_EQ(P("OT").setPoint, ot - 10000);
}

TEST_F(VirtualPairLevels, AStepOutOfTheArmsReachMovesNothing) {
  UnboundJoints();
  // Stretched out along x: (200, 0).
  P("ZT").setPoint = 0;
  RtPairTransform(Core(), AT(), RtPairTransformMode::kSetPoints);
  ASSERT_NEAR(P("AT").setPoint, 200 * R, 1);
  const int64_t at0 = P("AT").setPoint;
  P("AT").step = 1000000;  // still beyond the reach at a quarter of it
  RtPairLimitedStep(Core(), AT());
  EXPECT_EQ(P("AT").setPoint, at0);
  EXPECT_EQ(P("AT").step, 0);
  EXPECT_EQ(P("XT").step, 0);
  EXPECT_EQ(P("ZT").step, 0);
}

// Level 9: a joint within its own travel that carries a coordinate past the coordinate's; ZT
// drives OT, and it is AT that leaves its travel.
TEST_F(VirtualPairLevels, AJointThatCarriesItsCoordinatePastItsTravelIsALimit) {
  for (const char* joint : {"XT", "ZT"}) Axis(joint).stateFlags |= kRtStateReferenced;
  Axis("ZT").modeB |= kRtModeBSoftLimits;
  AT().upperLimit = static_cast<float>(150 * R);
  AT().lowerLimit = static_cast<float>(-150 * R);
  RtUpdateTravelFlag(Core(), AT());
  constexpr uint16_t kLimits = kRtErrPositiveLimit | kRtErrNegativeLimit;
  // j2 from 90 to 10 degrees: x to 100 + 100 cos 10 = 198.5.
  P("ZT").step = static_cast<int32_t>(-80 * R);
  EXPECT_EQ(RtSuperviseAxis(Core(), Axis("ZT"), 0) & kLimits, kRtErrPositiveLimit);
  EXPECT_GT(P("AT").step, 0);

  // Away from the limit: j2 to 100 degrees moves x back.
  AT().markerFlags &= static_cast<uint16_t>(~kRtMarkerPairTransformRan);
  P("AT").setPoint = AT().commandedPosition = static_cast<int64_t>(100 * R);
  P("ZT").step = static_cast<int32_t>(10 * R);
  EXPECT_EQ(RtSuperviseAxis(Core(), Axis("ZT"), 0) & kLimits, 0);
  EXPECT_LT(P("AT").step, 0);

  // A coordinate without travel limits (both at its offset) is not checked.
  AT().markerFlags &= static_cast<uint16_t>(~kRtMarkerPairTransformRan);
  AT().upperLimit = AT().lowerLimit = static_cast<float>(AT().offsets[0]);
  RtUpdateTravelFlag(Core(), AT());
  P("ZT").step = static_cast<int32_t>(-80 * R);
  EXPECT_EQ(RtSuperviseAxis(Core(), Axis("ZT"), 0) & kLimits, 0);
}

// Code 16 with AT as the slave of X at 100 %: the line of X carries the arm's tip along x.
TEST_F(VirtualPairLevels, AGearMovesThePairThroughItsLimitedStep) {
  CommandRecord gear(16, 4, 56);
  gear.Set<uint32_t>(12, 0x2).Name(16, "X").Name(24, "AT");
  gear.Set<double>(32, 100.0).Set<double>(40, 0.0);
  RunToEnd(gear, 10);
  ASSERT_EQ(gear.Pending(), 0);
  ASSERT_EQ(gear.Status(), 0);
  const int64_t x0 = Axis("X").position->setPoint;
  const int64_t at0 = P("AT").setPoint;
  ASSERT_EQ(Move({{"X", x0 / R + 10}}), 0);
  ticks_.TickN(3000);  // AT follows at its own 100 mm/s²
  EXPECT_NEAR(P("AT").setPoint - at0, 10 * R, 2)
      << P("AT").setPoint << " " << at0 << " X " << Axis("X").position->setPoint - x0;
  EXPECT_NEAR(P("OT").setPoint, 100 * R, 2);
  const RtPairPosition tip = TipAfterSteps();
  EXPECT_NEAR(tip.x, 110 * R, 3);
  EXPECT_NEAR(tip.y, 100 * R, 3);
}

// Two gears of X, one on each coordinate of the pair: in a cycle where one gear moves its
// coordinate and the other's stands, the joints still take the first one's step.
TEST_F(VirtualPairLevels, TwoGearsOnOnePairsCoordinatesBothMoveItsJoints) {
  for (const char* slave : {"AT", "OT"}) {
    CommandRecord gear(16, 4, 56);
    gear.Set<uint32_t>(12, 0x2).Name(16, "X").Name(24, slave);
    gear.Set<double>(32, slave[0] == 'A' ? 100.0 : 0.001).Set<double>(40, 0.0);
    RunToEnd(gear, 10);
    ASSERT_EQ(gear.Pending(), 0) << slave;
    ASSERT_EQ(gear.Status(), 0) << slave;
  }
  const int64_t x0 = Axis("X").position->setPoint;
  const int64_t at0 = P("AT").setPoint, ot0 = P("OT").setPoint;
  ASSERT_EQ(Move({{"X", x0 / R + 10}}), 0);
  ticks_.TickN(3000);
  EXPECT_NEAR(P("AT").setPoint - at0, 10 * R, 2);
  EXPECT_NEAR(P("OT").setPoint - ot0, 100, 2) << "0.001 % of X's 10 mm";
  const RtPairPosition tip = TipAfterSteps();
  EXPECT_NEAR(tip.x, static_cast<double>(P("AT").setPoint), 3);
  EXPECT_NEAR(tip.y, static_cast<double>(P("OT").setPoint), 3);
}

// The second gear on the pair's coordinates starts while the first one moves AT: the start
// takes the pair where it stands without taking back the first gear's step of that cycle, so
// AT's advance runs on smoothly through it.
TEST_F(VirtualPairLevels, AGearStartingOnThePairsOtherCoordinateKeepsTheFirstGearsStep) {
  UnboundJoints();
  const auto gearOf = [](const char* slave, double percent) {
    CommandRecord gear(16, 4, 56);
    gear.Set<uint32_t>(12, 0x2).Name(16, "X").Name(24, slave);
    gear.Set<double>(32, percent).Set<double>(40, 0.0);
    return gear;
  };
  CommandRecord first = gearOf("AT", 100.0);
  RunToEnd(first, 10);
  ASSERT_EQ(first.Status(), 0);
  const int64_t x0 = Axis("X").position->setPoint;
  const int64_t at0 = P("AT").setPoint;
  CommandRecord line = core_testing::MotionRecord(5, kId, 6000, {{"X", x0 / R + 10}});
  line.Send();
  ASSERT_EQ(line.Status(), 0);
  for (int i = 0; i < 3000 && P("AT").setPoint < at0 + 2 * R; ++i) ticks_.TickN(1);
  ASSERT_LT(P("AT").setPoint, at0 + 5 * R) << "AT is still on its way";

  // AT's advance of each cycle while the second gear starts.
  CommandRecord second = gearOf("OT", 0.001);
  std::vector<int64_t> advances;
  int64_t last = P("AT").setPoint;
  second.Send();
  for (int i = 0; i < 20; ++i) {
    ticks_.TickN(1);
    if (second.Pending() != 0) second.Send();
    advances.push_back(P("AT").setPoint - last);
    last = P("AT").setPoint;
  }
  EXPECT_EQ(second.Pending(), 0);
  EXPECT_EQ(second.Status(), 0);
  for (size_t i = 1; i < advances.size(); ++i) {
    EXPECT_GT(advances[i], 0) << "cycle " << i;
    EXPECT_NEAR(advances[i], advances[i - 1], advances[i - 1] / 10 + 2) << "cycle " << i;
  }
  RunToEnd(line, 20000);
  EXPECT_EQ(line.Pending(), 0);
  ticks_.TickN(3000);
  EXPECT_NEAR(P("AT").setPoint - at0, 10 * R, 2);
}

// A gradual ratio change takes the gear's origins every second pass: a virtual slave goes on
// from its last step there, as a physical one does, and never stands for a cycle.
TEST_F(VirtualPairLevels, AGradualRatioChangeKeepsAVirtualSlaveMovingEveryCycle) {
  UnboundJoints();
  const auto gearOf = [](uint32_t options, double percent, double rate) {
    CommandRecord gear(16, 4, 56);
    gear.Set<uint32_t>(12, options).Name(16, "X").Name(24, "AT");
    gear.Set<double>(32, percent).Set<double>(40, rate);
    return gear;
  };
  CommandRecord first = gearOf(0x2, 100.0, 0.0);
  RunToEnd(first, 10);
  ASSERT_EQ(first.Status(), 0);
  const int64_t x0 = Axis("X").position->setPoint;
  CommandRecord line = core_testing::MotionRecord(5, kId, 6000, {{"X", x0 / R + 100}});
  line.Send();
  ASSERT_EQ(line.Status(), 0);
  // Until AT follows X at its feed.
  const int64_t at0 = P("AT").setPoint;
  for (int i = 0; i < 5000 && P("AT").setPoint < at0 + 20 * R; ++i) ticks_.TickN(1);
  CommandRecord change = gearOf(0x3, 50.0, 10.0);
  change.Send();
  std::vector<int64_t> advances;
  int64_t last = P("AT").setPoint;
  for (int i = 0; i < 40; ++i) {
    ticks_.TickN(1);
    if (change.Pending() != 0) change.Send();
    advances.push_back(P("AT").setPoint - last);
    last = P("AT").setPoint;
  }
  // The change locks the gear (no profile): AT takes X's step at the new ratio at once.
  ASSERT_GT(advances[2], 90000) << "AT at X's speed";
  for (size_t i = 3; i < advances.size(); ++i) {
    EXPECT_NEAR(advances[i], advances[i - 1], advances[i - 1] / 100 + 2) << "cycle " << i;
  }
}

// Code 16 with AT as the master of X: before each pass the gear publishes the coordinate
// its joints give, where they stand and where they are commanded.
TEST_F(VirtualPairLevels, AGearPublishesItsVirtualMastersCoordinate) {
  CommandRecord gear(16, 4, 56);
  gear.Set<uint32_t>(12, 0x2).Name(16, "AT").Name(24, "X");
  gear.Set<double>(32, 100.0).Set<double>(40, 0.0);
  RunToEnd(gear, 10);
  ASSERT_EQ(gear.Pending(), 0);
  ASSERT_EQ(gear.Status(), 0);
  ASSERT_EQ(Move({{"AT", 150}, {"OT", 100}}), 0);
  ticks_.TickN(1);
  const int64_t joints[4] = {Axis("XT").actualPosition, Axis("ZT").actualPosition, 0, 0};
  const RtPairPosition actual = RtVirtualAxisPosition(Core(), AT(), joints);
  EXPECT_EQ(AT().actualPosition, std::llround(actual.x));
  EXPECT_EQ(OT().actualPosition, std::llround(actual.y));
  EXPECT_NEAR(AT().setPointCopy, 150 * R, 2);
  EXPECT_NEAR(OT().setPointCopy, 100 * R, 2);
}

// Option 0x2 on a virtual master: X follows where the arm is commanded, not where its joints
// stand. Here they stand at (0, 0), the arm's tip at (200, 0), while it is commanded at
// (100, 100): the gear starts without a jump, and X takes AT's 50 mm as AT's set-point moves.
TEST_F(VirtualPairLevels, AGearOnAVirtualMastersSetPointFollowsWhereItIsCommanded) {
  ASSERT_EQ(Axis("XT").actualPosition, 0);
  ASSERT_EQ(Axis("ZT").actualPosition, 0);
  CommandRecord gear(16, 4, 56);
  gear.Set<uint32_t>(12, 0x2).Name(16, "AT").Name(24, "X");
  gear.Set<double>(32, 100.0).Set<double>(40, 0.0);
  const int64_t x0 = Axis("X").position->setPoint;
  RunToEnd(gear, 10);
  ASSERT_EQ(gear.Pending(), 0);
  ASSERT_EQ(gear.Status(), 0);
  ticks_.TickN(20);
  EXPECT_EQ(Axis("X").position->setPoint, x0) << "the gear starts where AT is commanded";
  const int64_t at0 = AT().setPointCopy;
  ASSERT_EQ(Move({{"AT", 150}, {"OT", 100}}), 0);
  ticks_.TickN(3000);  // X catches up at its own limits
  EXPECT_NEAR(AT().setPointCopy - at0, 50 * R, 2);
  EXPECT_NEAR(Axis("X").position->setPoint - x0, AT().setPointCopy - at0, 2);
}

// A flying start's rebase (level 10's mark on a block) re-takes each axis's command position
// from its end and share of the path; a joint of a line in the pair's plane has neither, so
// it keeps to its coordinates.
TEST_F(VirtualPairLevels, ARebaseOfALineInThePairsPlaneKeepsItsJointsOnThePath) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 200}, {"OT", 0}});
  line.Send();
  ticks_.TickN(50);
  line.Send();
  ASSERT_NE(line.Pending(), 0);
  RtMotionBlock* block = Axis("XT").interpolationBlock;
  ASSERT_NE(block, nullptr);
  // The set-points the servo level follows, one cycle apart.
  const int64_t j1 = P("XT").setPoint, j2 = P("ZT").setPoint;
  ticks_.TickN(1);
  const int64_t step1 = std::llabs(P("XT").setPoint - j1);
  const int64_t step2 = std::llabs(P("ZT").setPoint - j2);
  const int64_t k1 = P("XT").setPoint, k2 = P("ZT").setPoint;
  block->flags[2] |= kRtBlock3Rebase;
  ticks_.TickN(1);
  EXPECT_LE(std::llabs(P("XT").setPoint - k1), 2 * step1 + 2);
  EXPECT_LE(std::llabs(P("ZT").setPoint - k2), 2 * step2 + 2);
  RunToEnd(line, 20000);
  ASSERT_EQ(line.Pending(), 0);
  EXPECT_EQ(line.Status(), 0);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, 0);
}

// A line in the pair's plane gives each coordinate its change of the cycle as its last step.
TEST_F(VirtualPairLevels, ALinesCoordinatesTakeTheirStepOfTheCycleAsTheirLastStep) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 200}, {"OT", 0}});
  line.Send();
  ticks_.TickN(100);
  const auto tip = [&] {
    const double j1 = static_cast<double>(Axis("XT").commandedPosition) * kRadiansPerCount;
    const double j2 = static_cast<double>(Axis("ZT").commandedPosition) * kRadiansPerCount;
    return RtPairPosition{100 * R * (std::cos(j1) + std::cos(j1 + j2)),
                          100 * R * (std::sin(j1) + std::sin(j1 + j2))};
  };
  const RtPairPosition before = tip();
  ticks_.TickN(1);
  const RtPairPosition after = tip();
  // Along (100, -100): equal and opposite; the joints' whole counts put the tip within 3.
  EXPECT_GT(P("AT").lastStep, 100);
  EXPECT_NEAR(P("AT").lastStep, after.x - before.x, 6);
  EXPECT_NEAR(P("OT").lastStep, after.y - before.y, 6);
  EXPECT_NEAR(P("OT").lastStep, -P("AT").lastStep, 2);
  RunToEnd(line, 20000);
  EXPECT_EQ(line.Pending(), 0);
}

// A condition met on a line in the pair's plane starts the rest of it flying: the length left
// and the path speed are the pair's, from where the joints stand to the line's end, not the
// joints' own angles and speeds.
TEST_F(VirtualPairLevels, AFlyingStartOfALineInThePairsPlaneMeasuresThePath) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 200}, {"OT", 0}});
  RtMotionBlock* block = LaggingLineUnderWay(Core(), ticks_, line);
  ASSERT_NE(block, nullptr);
  const double j1 = static_cast<double>(Axis("XT").actualPosition) * kRadiansPerCount;
  const double j2 = static_cast<double>(Axis("ZT").actualPosition) * kRadiansPerCount;
  const double x = 100 * R * (std::cos(j1) + std::cos(j1 + j2));
  const double y = 100 * R * (std::sin(j1) + std::sin(j1 + j2));
  const double speed = std::hypot(P("AT").lastStep, P("OT").lastStep);
  ASSERT_GT(speed, 100) << "the line is under way";
  block->remainingLength = 0;
  RtFlyingStartLength(*block);
  EXPECT_NEAR(static_cast<double>(block->remainingLength), std::hypot(x - 200 * R, y) - speed, 4);
  EXPECT_NEAR(block->pathSpeed, speed, 1);
}

// A core for arms of their own: joints declared by name (rotary unless named linear), moves
// run to their end, an arm's tip from its joints' command positions.
class ArmCore : public core_testing::SystemCoreTest {
 protected:
  explicit ArmCore(int axes) : SystemCoreTest(axes) {}
  void DeclareJoints(std::initializer_list<const char*> names, const char* linear = "") {
    uint16_t channel = 1;
    for (const char* name : names) {
      core_testing::AxisValues v;
      v.name = name;
      v.commandChannel = channel++;
      v.negativeTravel = -500;
      if (std::string_view(name) != linear) v.kind1 = 1u << 3;  // rotary
      DeclareAxis(v);
    }
  }
  RtAxis& Axis(const char* name) { return core_testing::AxisNamed(Core(), name); }
  int16_t Move(int16_t code, const std::vector<core_testing::MotionEntry>& entries) {
    CommandRecord r = core_testing::MotionRecord(code, kId, 6000, entries);
    RunToEnd(r, 20000);
    EXPECT_EQ(r.Pending(), 0);
    return r.Status();
  }
  // The tip of the arm of 100 and 100 over joints j1 and j2, mm.
  RtPairPosition Tip(const char* j1, const char* j2) {
    const double a = static_cast<double>(Axis(j1).commandedPosition) * kRadiansPerCount;
    const double b = static_cast<double>(Axis(j2).commandedPosition) * kRadiansPerCount;
    return {100 * (std::cos(a) + std::cos(a + b)), 100 * (std::sin(a) + std::sin(a + b))};
  }
  static constexpr int16_t kId = 9;
};

// Two arms of 100 and 100 side by side: AT and OT over XT and ZT standing at (100, 100), AU
// and OU over XU and ZU at j2 = 120 degrees, that is at (50, 86.6).
class TwoVirtualPairs : public ArmCore {
 protected:
  TwoVirtualPairs() : ArmCore(10) {}
  void SetUp() override {
    ArmCore::SetUp();
    if (HasFatalFailure()) return;
    DeclareJoints({"XT", "ZT", "XU", "ZU"});
    CommandRecord first = core_testing::TwoLinkArmRecord();
    first.Send();
    ASSERT_EQ(first.Status(), 0);
    CommandRecord second = core_testing::TwoLinkArmRecord();
    second.Name(0x14, "AU").Name(0x1C, "OU").Name(0x24, "XU").Name(0x2C, "ZU");
    second.Send();
    ASSERT_EQ(second.Status(), 0);
    BringUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Move(5, {{"ZT", 90}, {"ZU", 120}}), 0);
  }
};

// An incremental line moves every axis by one distance (the shortest): 150 along x for both
// pairs. The first arm is stretched 73.2 on, the second 130.3 on: the line is cut at 73.2,
// and the second pair stops there too, not where its own reach ends, and without a jump.
TEST_F(TwoVirtualPairs, ACutLineEndsBothPairsAtTheSameShareOfThePath) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 250}, {"AU", 250}});
  line.Set<uint16_t>(12, 0x4000);  // cut where the arm ends instead of refused
  line.Send();
  double largest = 0;
  RtPairPosition last = Tip("XU", "ZU");
  for (int n = 0; line.Pending() != 0 && n < 40000; ++n) {
    ticks_.TickN(1);
    line.Send();
    const RtPairPosition now = Tip("XU", "ZU");
    largest = std::max(largest, std::hypot(now.x - last.x, now.y - last.y));
    last = now;
  }
  ASSERT_EQ(line.Pending(), 0);
  ASSERT_EQ(line.Status(), 0);
  const double cut = std::sqrt(30000.0) - 100;
  EXPECT_NEAR(Tip("XT", "ZT").x, 100 + cut, 1e-3);
  EXPECT_NEAR(Tip("XU", "ZU").x, 50 + cut, 1e-3);
  EXPECT_NEAR(Tip("XU", "ZU").y, 100 * std::sin(std::numbers::pi / 3), 1e-5);
  EXPECT_LT(largest, 0.2) << "mm in one cycle: no jump at the end";
}

// The arm of 100 and 100 over XT and ZT on a carriage YC, its fourth joint, which carries it
// along y: the pair stands at (100, 100 + YC), with YC at 10.
class ArmOnACarriage : public ArmCore {
 protected:
  ArmOnACarriage() : ArmCore(6) {}
  void SetUp() override {
    ArmCore::SetUp();
    if (HasFatalFailure()) return;
    DeclareJoints({"XT", "ZT", "YC"}, "YC");
    CommandRecord pair = core_testing::TwoLinkArmRecord();
    pair.Name(0x3C, "YC");
    pair.Send();
    ASSERT_EQ(pair.Status(), 0);
    BringUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Move(5, {{"ZT", 90}, {"YC", 10}}), 0);
  }
  // The arm's tip without the carriage, and the pair's position with it, mm.
  RtPairPosition Tip() { return ArmCore::Tip("XT", "ZT"); }
  RtPairPosition Pair() {
    const RtPairPosition tip = Tip();
    return {tip.x, tip.y + static_cast<double>(Axis("YC").commandedPosition) / 1e6};
  }
};

TEST_F(ArmOnACarriage, AJointMoveLeavesTheCarriagesShareToTheCarriage) {
  ASSERT_NEAR(Pair().y, 110, 1e-6);
  ASSERT_EQ(Move(5, {{"AT", 150}, {"OT", 110}}), 0);
  EXPECT_NEAR(Tip().x, 150, 1e-5);
  EXPECT_NEAR(Tip().y, 100, 1e-5) << "the carriage stands at 10";
  // Named with the pair, the carriage moves to its own target and the arm makes up the rest.
  ASSERT_EQ(Move(5, {{"AT", 120}, {"OT", 110}, {"YC", 30}}), 0);
  EXPECT_NEAR(Pair().x, 120, 1e-5);
  EXPECT_NEAR(Pair().y, 110, 1e-5);
  EXPECT_NEAR(Tip().y, 80, 1e-5);
}

TEST_F(ArmOnACarriage, ALineInThePairsPlaneStaysOnItWhileTheCarriageMovesAlong) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 150}, {"YC", 20}});
  line.Send();
  double worst = 0;
  for (int n = 0; line.Pending() != 0 && n < 40000; ++n) {
    ticks_.TickN(1);
    line.Send();
    worst = std::max(worst, std::fabs(Pair().y - 110));
  }
  ASSERT_EQ(line.Pending(), 0);
  ASSERT_EQ(line.Status(), 0);
  EXPECT_LT(worst, 3e-6) << "mm off the line";
  EXPECT_NEAR(Pair().x, 150, 1e-5);
  EXPECT_NEAR(Tip().y, 90, 1e-5) << "the carriage at 20 carries the rest";
}

// The arm of 100 and 100 over XT and ZT with a tool joint CT and no rotary axis: CT stands in
// for it, the tool's orientation being j1 + j2 + CT (90 degrees at the start).
class ArmWithAToolJoint : public ArmCore {
 protected:
  ArmWithAToolJoint() : ArmCore(6) {}
  void SetUp() override {
    ArmCore::SetUp();
    if (HasFatalFailure()) return;
    DeclareJoints({"XT", "ZT", "CT"});
    CommandRecord pair = PairDefinition();
    pair.Send();
    ASSERT_EQ(pair.Status(), 0);
    BringUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Move(5, {{"ZT", 90}}), 0);
  }
  virtual CommandRecord PairDefinition() {
    CommandRecord pair = core_testing::TwoLinkArmRecord();
    pair.Name(0x34, "CT");
    return pair;
  }
  double Degrees(const char* joint) {
    return static_cast<double>(Axis(joint).commandedPosition) / 1e6;
  }
  double Tool() { return Degrees("XT") + Degrees("ZT") + Degrees("CT"); }
};

TEST_F(ArmWithAToolJoint, ALineKeepsTheToolsOrientation) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 200}, {"OT", 0}});
  line.Send();
  double worst = 0;
  for (int n = 0; line.Pending() != 0 && n < 40000; ++n) {
    ticks_.TickN(1);
    line.Send();
    worst = std::max(worst, std::fabs(Tool() - 90));
  }
  ASSERT_EQ(line.Pending(), 0);
  ASSERT_EQ(line.Status(), 0);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, 0);
  EXPECT_NEAR(Degrees("CT"), 90, 1e-6) << "the joint turned back what the arm turned";
  EXPECT_LT(worst, 1e-5) << "degrees off the tool's orientation in a cycle";
}

// The tool joint of a flying start: the path's rotary coordinate is the tool's orientation,
// which stays at 90 degrees on this line; only the joints' lag turns it.
TEST_F(ArmWithAToolJoint, AFlyingStartTakesTheToolsOrientationForTheToolJoint) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", 200}, {"OT", 0}});
  RtMotionBlock* block = LaggingLineUnderWay(Core(), ticks_, line);
  ASSERT_NE(block, nullptr);
  Axis("CT").actualPosition = Axis("CT").position->setPoint;
  const double r = Core().config->resolution.countsPerUnit;
  const double a = static_cast<double>(Axis("XT").actualPosition) * kRadiansPerCount;
  const double b = static_cast<double>(Axis("ZT").actualPosition) * kRadiansPerCount;
  const double x = 100 * r * (std::cos(a) + std::cos(a + b)) - 200 * r;
  const double y = 100 * r * (std::sin(a) + std::sin(a + b));
  const double turned = static_cast<double>(Axis("XT").actualPosition + Axis("ZT").actualPosition +
                                            Axis("CT").actualPosition) -
                        90 * r;
  const double speed = std::hypot(Axis("AT").position->lastStep, Axis("OT").position->lastStep);
  block->remainingLength = 0;
  RtFlyingStartLength(*block);
  EXPECT_NEAR(static_cast<double>(block->remainingLength),
              std::sqrt(x * x + y * y + turned * turned) - speed, 4);
}

TEST_F(ArmWithAToolJoint, AJointMoveKeepsTheToolsOrientationToo) {
  ASSERT_EQ(Move(5, {{"AT", 200}, {"OT", 0}}), 0);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, 0);
  EXPECT_NEAR(Degrees("CT"), 90, 1e-6);
}

TEST_F(ArmWithAToolJoint, NamedInALineTheToolJointTurnsTheToolToItsValue) {
  ASSERT_EQ(Move(6, {{"AT", 200}, {"OT", 0}, {"CT", 45}}), 0);
  EXPECT_NEAR(Tool(), 45, 1e-6);
  EXPECT_NEAR(Degrees("CT"), 45, 1e-6) << "the arm stretched out: orientation 0";
}

// The arm of 100 and 100 over XT and ZT with a rotary axis RT over its tool joint CT: the
// tool's orientation RT is j1 + j2 + CT.
class ArmWithARotaryAxis : public ArmWithAToolJoint {
 protected:
  CommandRecord PairDefinition() override {
    core_testing::PairValues values;
    values.abscissa = "AT";
    values.ordinate = "OT";
    values.rotary = "RT";
    values.axes[0] = "XT";
    values.axes[1] = "ZT";
    values.axes[2] = "CT";
    CommandRecord pair = core_testing::PairRecord(values);
    pair.Set<double>(0x44, 100.0).Set<double>(0x4C, 100.0);
    return pair;
  }
};

// A move of the rotary axis alone takes the pair's abscissa (and ordinate) where they stand:
// the arm keeps its tip and only the tool joint turns the tool to 45 degrees.
TEST_F(ArmWithARotaryAxis, ARotaryOnlyMoveKeepsTheTipAndTurnsTheToolJoint) {
  ASSERT_EQ(Move(5, {{"RT", 45}}), 0);
  EXPECT_EQ(Axis("XT").commandedPosition, 0);
  EXPECT_EQ(Axis("ZT").commandedPosition, 90000000);
  EXPECT_NEAR(Tool(), 45, 1e-6);
}

// A rotary joint XT with a linear second link ZT (kind bit 2: the link is 100 + ZT long) and
// no first arm: the pair stands at (50, 0) with ZT at -50. A line through the base would turn
// XT by half a turn in one cycle; the arm is turned over instead, its link pointing back.
class ArmWithALinearLink : public ArmCore {
 protected:
  ArmWithALinearLink() : ArmCore(6) {}
  void SetUp() override {
    ArmCore::SetUp();
    if (HasFatalFailure()) return;
    DeclareJoints({"XT", "ZT"}, "ZT");
    core_testing::PairValues values;
    values.abscissa = "AT";
    values.ordinate = "OT";
    values.axes[0] = "XT";
    values.axes[1] = "ZT";
    values.kind0 = 1u << 19;  // a rotary link with a linear second link
    CommandRecord pair = core_testing::PairRecord(values);
    pair.Set<double>(0x44, 0.0).Set<double>(0x4C, 100.0);
    pair.Send();
    ASSERT_EQ(pair.Status(), 0);
    BringUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Move(5, {{"ZT", -50}}), 0);
  }
  // Sends r and, while it is pending, ticks and sends it again; XT's largest step meanwhile.
  int64_t LargestStepOfXtUntilDone(CommandRecord& r) {
    r.Send();
    int64_t largest = 0;
    int64_t last = Axis("XT").commandedPosition;
    for (int n = 0; r.Pending() != 0 && n < 40000; ++n) {
      ticks_.TickN(1);
      r.Send();
      largest = std::max<int64_t>(largest, std::llabs(Axis("XT").commandedPosition - last));
      last = Axis("XT").commandedPosition;
    }
    return largest;
  }
};

TEST_F(ArmWithALinearLink, ALineThroughTheBaseTurnsTheArmOverInsteadOfJumping) {
  CommandRecord line = core_testing::MotionRecord(6, kId, 6000, {{"AT", -50}});
  const int64_t largest = LargestStepOfXtUntilDone(line);
  ASSERT_EQ(line.Pending(), 0);
  ASSERT_EQ(line.Status(), 0);
  EXPECT_LE(largest, 2 * Axis("XT").limits[0]) << "no half turn of XT in a cycle";
  EXPECT_EQ(Axis("XT").commandedPosition, 0) << "the arm stays, turned over";
  EXPECT_EQ(Axis("ZT").commandedPosition, -150000000) << "the link points back: 100 - 150";
  // The next move starts where the arm stands, turned over.
  for (const char* joint : {"XT", "ZT"}) {
    EXPECT_EQ(Axis(joint).heldCommandPosition, Axis(joint).commandedPosition) << joint;
  }
}

// A move queued on the handle while the line through the base runs is built from where the
// line was to end; the line ends with the arm turned over, and the move runs on from there: no
// half turn of XT in a cycle, and the link ends pointing back 80 long, as the same move sent
// after the line ends it.
class ArmTurnedOverWithAMoveQueued : public ArmWithALinearLink,
                                     public ::testing::WithParamInterface<int16_t> {};

TEST_P(ArmTurnedOverWithAMoveQueued, RunsOnFromTheTurnedArm) {
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 0);
  define.Set<double>(62, 100);
  define.Send();
  ASSERT_EQ(define.Status(), 0);
  const struct {
    int16_t code;
    double x;
  } moves[] = {{6, -50}, {GetParam(), -80}};
  for (const auto& m : moves) {
    CommandRecord move = core_testing::MotionRecord(m.code, kId, 6000, {{"AT", m.x}});
    move.Send();
    ASSERT_EQ(move.Status(), 0) << m.code;
    ASSERT_EQ(move.Pending(), 0) << m.code << ": queued";
  }
  CommandRecord end(4, kId, 12);
  const int64_t largest = LargestStepOfXtUntilDone(end);
  ASSERT_EQ(end.Pending(), 0);
  ASSERT_EQ(end.Status(), 0);
  EXPECT_LE(largest, 2 * Axis("XT").limits[0]) << "no half turn of XT in a cycle";
  EXPECT_EQ(Axis("XT").commandedPosition, 0) << "the arm stays turned over";
  EXPECT_EQ(Axis("ZT").commandedPosition, -180000000) << "the link points back: 100 - 180";
  if (GetParam() != 6) return;  // a joint move keeps to its own rules for the held positions
  for (const char* joint : {"XT", "ZT"}) {
    EXPECT_EQ(Axis(joint).heldCommandPosition, Axis(joint).commandedPosition) << joint;
  }
}

INSTANTIATE_TEST_SUITE_P(LineOrJointMove, ArmTurnedOverWithAMoveQueued,
                         ::testing::Values(int16_t{6}, int16_t{5}));

}  // namespace
