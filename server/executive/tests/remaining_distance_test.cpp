// The active CNC head's output actions and the distances they measure.
#include "server/executive/remaining_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "server/executive/channel_records.h"
#include "server/executive/iso_stand_in.h"
#include "server/executive/real_time_timer.h"
#include "server/records/command_lists.h"
#include "server/records/server_globals.h"
#include "server/testing/real_time_environment.h"

namespace {

using server_testing::RealTimeEnvironment;

// The distances come from sines, cosines and roots, so they are compared with a small margin for
// rounding.
constexpr double kTolerance = 1e-9;
constexpr double kPi = std::numbers::pi;

class RemainingDistanceTest : public ::testing::Test {
 protected:
  RemainingDistanceTest() {
    env_.AddAxis(0, "X", 1, 1);
    env_.AddAxis(1, "Y", 2, 1);
    // Input slots 0 and 1 appear in the driver's log as points 1 and 2.
    env_.AddInput(0);
    env_.AddInput(1);
    head_ = env_.AddChannel(kOwnerCncHead, CncChannelList, 0);
    // EndActiveHeadActions takes no argument and works on this global head, so it has to be set
    // before the first Tick.
    ActiveCncHead = head_;
  }

  CncOutputActions& Actions() { return head_->cncChannel->outputActions; }
  // Builds a geometry in the plane of X and Y. The default centre is the origin, the same one
  // OnCircle turns about, so the arc tests do not give it.
  static ActionGeometry Geometry(ActionElement type, std::pair<double, double> point,
                                 std::pair<double, double> centre = {0, 0}) {
    ActionGeometry g{};
    g.elementType = static_cast<int16_t>(type);
    g.point[0] = point.first;
    g.point[1] = point.second;
    g.centre[0] = centre.first;
    g.centre[1] = centre.second;
    g.axes[0] = {MeasuredAxisKind::Physical, 0};
    g.axes[1] = {MeasuredAxisKind::Physical, 1};
    return g;
  }
  // The position is measured from the axis value stored under 2.
  void At(double x, double y) {
    env_.driver.axisValues[{"X", 2}] = x;
    env_.driver.axisValues[{"Y", 2}] = y;
  }
  // The axes on the circle of radius r about the origin, at angle a.
  void OnCircle(double r, double a) { At(r * std::cos(a), r * std::sin(a)); }
  double Distance(int16_t kind) {
    // -1 cannot be a distance, so a 0 in the result was really written by the call.
    double result = -1.0;
    win32::Guard guard(ExecutiveLock());
    RemainingDistance(head_, kind, &result);
    return result;
  }
  void Tick() {
    win32::Guard guard(ExecutiveLock());
    EndActiveHeadActions();
  }

  RealTimeEnvironment env_;
  CommandRecord* head_ = nullptr;
};

TEST_F(RemainingDistanceTest,
       LineActionEndsAtTheFirstTickWithinItsThresholdAndClearsTheFirstPoint) {
  // An index counted from 0: it is forced as point 1 in the driver, and the 0 beside it in the
  // expected pair is the level.
  Actions().firstPoint = 0;
  Actions().kind2.active = 1;
  Actions().kind2.threshold = 0.5;
  Actions().kind2.geometry = Geometry(ActionElement::Line, {10, 0});
  // 10 - 8 leaves 2.0, above the threshold of 0.5, so the action goes on.
  At(8, 0);
  Tick();
  EXPECT_EQ(Actions().kind2.active, 1);
  EXPECT_NEAR(Distance(2), 2.0, kTolerance);
  At(9.5, 0);  // 0.5 away: not above the threshold
  Tick();
  EXPECT_EQ(Actions().kind2.active, 0);
  EXPECT_EQ(env_.driver.Forced(), (std::vector<std::pair<int16_t, int16_t>>{{1, 0}}));
}

TEST_F(RemainingDistanceTest, ArcsMeasureTheAngleStillToTurnTimesTheRadius) {
  const double r = 2.0;
  struct Case {
    ActionElement type;
    double pointAngle, axesAngle, expected;
  };
  // Clockwise means falling angles: from 0 to 3π/2 is a quarter turn, and with r = 2 the distance
  // is π. To π/2 it is three quarters, 3π. At the point itself a new action has a full turn ahead,
  // not zero.
  const Case cases[] = {
      {ActionElement::ClockwiseArc, 3 * kPi / 2, 0, r * kPi / 2},  // a quarter turn ahead
      {ActionElement::CounterClockwiseArc, kPi / 2, 0, r * kPi / 2},
      {ActionElement::ClockwiseArc, kPi / 2, 0, r * 3 * kPi / 2},
      {ActionElement::CounterClockwiseArc, 0, 0, r * 2 * kPi},  // armed at its point
  };
  for (const Case& c : cases) {
    Actions().kind2.geometry =
        Geometry(c.type, {r * std::cos(c.pointAngle), r * std::sin(c.pointAngle)});
    OnCircle(r, c.axesAngle);
    EXPECT_NEAR(Distance(2), c.expected, kTolerance);
  }
}

TEST_F(RemainingDistanceTest, ArcNearItsPointReadsZeroInsteadOfAFullTurn) {
  const double r = 2.0;
  const double target = 3 * kPi / 2;  // clockwise: the axes turn toward smaller angles
  Actions().kind2.active = 1;
  // The threshold is a length along the arc, 0.002, not an angle. The angles tried first leave
  // 2.0, 0.2 and 0.04, all above it.
  Actions().kind2.threshold = 0.001 * r;
  Actions().kind2.geometry = Geometry(ActionElement::ClockwiseArc, {0, -r});
  for (double ahead : {1.0, 0.1, 0.02}) {
    OnCircle(r, target + ahead);
    Tick();
    EXPECT_EQ(Actions().kind2.active, 1) << ahead;
  }
  // 0.0005 times the radius leaves 0.001, below the threshold of 0.002.
  OnCircle(r, target + 0.0005);  // within the threshold: the rule alone gives a full turn
  Tick();
  EXPECT_EQ(Actions().kind2.active, 0);

  // One tick past the point also reads 0.
  Actions().kind4.geometry = Geometry(ActionElement::ClockwiseArc, {0, -r});
  // The axes must first be measured on their way to the point. Just then does the position beyond
  // it read 0; for a new action it would be nearly a full turn.
  OnCircle(r, target + 0.3);
  EXPECT_NEAR(Distance(4), 0.3 * r, kTolerance);
  OnCircle(r, target - 0.05);
  EXPECT_EQ(Distance(4), 0.0);

  // A full circle armed at its start is a full turn away, and goes on from there.
  Actions().kind4.geometry = Geometry(ActionElement::ClockwiseArc, {0, -r});
  // The new geometry starts the measurement over, so standing on the point is now the start of a
  // full circle. Half a radian later the distance has fallen by 0.5 * r.
  OnCircle(r, target);
  EXPECT_NEAR(Distance(4), 2 * kPi * r, kTolerance);
  OnCircle(r, target - 0.5);
  EXPECT_NEAR(Distance(4), (2 * kPi - 0.5) * r, kTolerance);
}

TEST_F(RemainingDistanceTest, ApproachArmsKindFourWithTheProductOverSixtyThousand) {
  Actions().secondPoint = 1;
  Actions().approach.active = 1;
  Actions().approach.threshold = 1.0;
  Actions().approach.geometry = Geometry(ActionElement::Line, {5, 0});
  // 600 * 200 / 60000 = 2.0 is the threshold that kind4 gets when the approach ends.
  Actions().approach.factor1 = 600;
  Actions().approach.factor2 = 200;
  At(3, 0);
  Tick();
  EXPECT_EQ(Actions().approach.active, 1);
  // The point lies far away, 95.5 from the axes after the next move, so the newly armed action
  // cannot end in the same tick and hide that it was armed.
  Actions().kind4.geometry = Geometry(ActionElement::Line, {100, 0});
  // 0.5 is left, within the threshold of 1.0. The approach ends and sets the second point, index
  // 1, which is point 2 in the driver.
  At(4.5, 0);
  Tick();
  EXPECT_EQ(Actions().approach.active, 0);
  EXPECT_EQ(Actions().approachDone, 1);
  EXPECT_EQ(Actions().kind4.active, 1);
  EXPECT_DOUBLE_EQ(Actions().kind4.threshold, 2.0);
  EXPECT_EQ(env_.driver.Forced(), (std::vector<std::pair<int16_t, int16_t>>{{2, 1}}));
}

TEST_F(RemainingDistanceTest, TimedActionEndsAfterItsDurationAndSetsTheFirstPoint) {
  struct Case {
    double durationMs;
    uint32_t elapsed;
    bool ends;
  };
  // The fraction of the duration is dropped: 300.9 ms is still running at 299 and over at 300.
  // Zero, NaN and negative durations end in the first tick.
  const Case cases[] = {
      {300.9, 299, false}, {300.9, 300, true},
      {0, 0, true},        {std::numeric_limits<double>::quiet_NaN(), 0, true},
      {-5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.durationMs);
    env_.driver.ClearLog();
    Actions().firstPoint = 0;
    // The fields are the active flag, the duration and the start tick, so the time runs from the
    // clock's present value.
    Actions().timed = {1, c.durationMs, env_.tasks.clock.TickCount()};
    Actions().kind2.active = 1;
    Actions().kind2.threshold = 1e9;  // would end anyway: only the timed action's end matters
    env_.tasks.clock.Advance(c.elapsed);
    {
      win32::Guard guard(ExecutiveLock());
      EndActiveHeadActions();
    }
    EXPECT_EQ(Actions().timed.active, c.ends ? 0 : 1);
    if (c.ends) {
      ASSERT_FALSE(env_.driver.Forced().empty());
      // Looks at the first forced point, since kind2 may end in the same tick and force a point
      // after it.
      EXPECT_EQ(env_.driver.Forced()[0], (std::pair<int16_t, int16_t>{1, 1}));
    }
  }
}

TEST_F(RemainingDistanceTest, PairAxesAreMeasuredByTheirNamesAndBadInputReadsZero) {
  // Abscissa and ordinate of pair 0 stand for the axes U and V. With the point at (3, 4) and the
  // axes at (3, 1), the distance is 3.
  env_.AddPair(0, "U", "V");
  ActionGeometry g = Geometry(ActionElement::Line, {3, 4});
  g.axes[0] = {MeasuredAxisKind::Abscissa, 0};
  g.axes[1] = {MeasuredAxisKind::Ordinate, 0};
  Actions().kind2.geometry = g;
  env_.driver.axisValues[{"U", 2}] = 3;
  env_.driver.axisValues[{"V", 2}] = 1;
  EXPECT_NEAR(Distance(2), 3.0, kTolerance);

  // Both references are out of range and count as position 0, so the distance runs from the origin
  // to (3, 4), which is 5.
  g.axes[0] = {MeasuredAxisKind::Physical, 99};  // no such axis: position 0
  g.axes[1] = {MeasuredAxisKind::Abscissa, -1};
  Actions().kind2.geometry = g;
  EXPECT_NEAR(Distance(2), 5.0, kTolerance);

  // Distances are measured for kinds 2 and 4 in these tests. Other kinds give 0 and do not leave
  // the result as it was.
  EXPECT_EQ(Distance(5), 0.0);
  EXPECT_EQ(Distance(1), 0.0);
  double result = -1;
  // Without a head the result is still written, so a caller does not go on with an old value.
  RemainingDistance(nullptr, 2, &result);
  EXPECT_EQ(result, 0.0);
  // The list is taken away for one call and put back, so the channel is complete again when the
  // fixture is torn down.
  ChannelHeadRecord* heads = head_->cncChannel->headList;
  head_->cncChannel->headList = nullptr;  // no head
  EXPECT_EQ(Distance(2), 0.0);
  head_->cncChannel->headList = heads;
}

}  // namespace
