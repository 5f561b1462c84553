// The group transforms on hand-built groups: the identity of a group with nothing set, the
// tool tip of a head turned by 90 degrees and back, the frame transform and its inverse, and
// the offsets each direction adds and takes off.
#include "driver/core/frame/rt_kinematic_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>

#include "driver/core/frame/rt_derived_constants.h"

namespace {

constexpr double R = 1000.0;  // counts per unit and per degree
const RtResolution k = RtDeriveResolution(R);

RtKinematicGroup Group(std::initializer_list<std::pair<int, double>> parameters) {
  RtKinematicGroup g{};
  for (const auto& [m, value] : parameters) g.parameters[m - 1] = value * R;
  RtUpdateGroupFrame(g, k);
  return g;
}

void ExpectNear(const double (&got)[5], const double (&want)[5], const char* what) {
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i] * R, 1e-6) << what << ", value " << i;
}

TEST(RtKinematicGroupTransform, AGroupWithNothingSetMapsEveryPointToItselfInEveryMode) {
  const RtKinematicGroup g = Group({});
  const double p[5] = {10 * R, -20 * R, 30 * R, 0, 0};
  for (RtGroupMode mode : {RtGroupMode::kToFrame, RtGroupMode::kFromFrame, RtGroupMode::kToTip,
                           RtGroupMode::kToAxes}) {
    double out[5];
    RtGroupTransform(g, mode, p, out, k);
    ExpectNear(out, {10, -20, 30, 0, 0}, "identity");
  }
}

TEST(RtKinematicGroupTransform, AHeadTurnedBy90DegreesCarriesTheToolTipAndModeThreeMapsItBack) {
  const RtKinematicGroup g = Group({{8, 100}});
  const double tip[5] = {10 * R, 0, 0, 0, 90 * R};
  double axes[5];
  RtGroupTransform(g, RtGroupMode::kToAxes, tip, axes, k);
  ExpectNear(axes, {0, 10, 100, 0, 90}, "mode 5");
  double back[5];
  RtGroupTransform(g, RtGroupMode::kToTip, axes, back, k);
  ExpectNear(back, {10, 0, 0, 0, 90}, "mode 3");
  // In place, as the group's blocks are transformed.
  RtGroupTransform(g, RtGroupMode::kToTip, axes, axes, k);
  ExpectNear(axes, {10, 0, 0, 0, 90}, "mode 3 in place");
}

// Right angles turn by exact zeros and ones: a tool tip on whole counts lands on whole counts,
// both ways, with no crumbs of a cosine of 90 degrees that is not quite 0.
TEST(RtKinematicGroupTransform, RightAnglesTurnWholeCountsIntoWholeCounts) {
  const RtKinematicGroup g = Group({{8, 100}});
  struct Case {
    double b;
    double axes[3];
  } cases[] = {{90, {0, 10, 100}}, {180, {-10, 0, 100}}, {-90, {0, -10, 100}}};
  for (const Case& c : cases) {
    const double tip[5] = {10 * R, 0, 0, 0, c.b * R};
    double axes[5], back[5];
    RtGroupTransform(g, RtGroupMode::kToAxes, tip, axes, k);
    RtGroupTransform(g, RtGroupMode::kToTip, axes, back, k);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(axes[i], c.axes[i] * R) << "B " << c.b << ", axis " << i;
      EXPECT_EQ(back[i], tip[i]) << "B " << c.b << ", back " << i;
    }
  }
}

TEST(RtKinematicGroupTransform, ModeTwoUndoesModeOneUnderATurnedFrame) {
  const RtKinematicGroup g = Group({{9, 30}, {10, 45}});
  const double p[5] = {12 * R, -7 * R, 3 * R, 20 * R, 10 * R};
  double framed[5], back[5];
  RtGroupTransform(g, RtGroupMode::kToFrame, p, framed, k);
  EXPECT_GT(std::abs(framed[0] - p[0]), 1.0) << "the frame turns the point";
  RtGroupTransform(g, RtGroupMode::kFromFrame, framed, back, k);
  ExpectNear(back, {12, -7, 3, 20, 10}, "mode 1 then 2");
}

TEST(RtKinematicGroupTransform, OffsetsAreAddedTowardTheAxesAndTakenOffTowardTheTip) {
  // Linear offset 1, machine offset 11 and subtracted offset 16 on x; the rotary offsets on a.
  const RtKinematicGroup g = Group({{1, 5}, {11, 2}, {16, 1}, {4, 3}, {14, 4}, {19, 2}});
  const double tip[5] = {10 * R, 1 * R, 2 * R, 0, 0};
  double axes[5];
  RtGroupTransform(g, RtGroupMode::kToAxes, tip, axes, k);
  ExpectNear(axes, {16, 1, 2, 5, 0}, "mode 5: x + 5 + 2 - 1, a + 3 + 4 - 2");
  const double at[5] = {16 * R, 1 * R, 2 * R, 5 * R, 0};
  double back[5];
  RtGroupTransform(g, RtGroupMode::kToTip, at, back, k);
  // a' = 5 - 3 - 4 + 2 = 0: no turn; the tip's a is the axis's less parameter 4.
  ExpectNear(back, {10, 1, 2, 2, 0}, "mode 3");
}

}  // namespace
