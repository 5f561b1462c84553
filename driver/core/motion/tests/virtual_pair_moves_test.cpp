// Joint-space moves of a virtual pair sent as the server sends them: AT and OT, a two-link
// arm of 100 and 100 over the rotary joints XT (j1) and ZT (j2) of type 0, brought up by -1
// and -2, starting at j1 = 0 and j2 = 90 degrees. The virtual end point becomes the joints'
// end points once; the refusals leave the joints where they were.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "driver/core/motion/rt_kinematics.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/queue_inspector.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::MotionEntry;
using core_testing::MotionRecord;

constexpr int16_t kId = 9;
constexpr double R = 1e6;
constexpr uint32_t kRotary = 1u << 3;  // KIND_AXIS_1: a rotary axis

class VirtualPairMoves : public core_testing::SystemCoreTest {
 protected:
  VirtualPairMoves() : SystemCoreTest(6) {}

  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    uint16_t channel = 1;
    for (const char* name : {"XT", "ZT", "X"}) {
      AxisValues v;
      v.name = name;
      v.commandChannel = channel++;
      v.negativeTravel = -500;
      if (name[0] != 'X' || name[1] != 0) v.kind1 = kRotary;
      DeclareAxis(v);
    }
    core_testing::PairValues pair;
    pair.abscissa = "AT";
    pair.ordinate = "OT";
    pair.axes[0] = "XT";
    pair.axes[1] = "ZT";
    CommandRecord r = core_testing::PairRecord(pair);
    r.Set<double>(0x44, 100.0).Set<double>(0x4C, 100.0);
    r.Send();
    ASSERT_EQ(r.Status(), 0);
    BringUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Move({{"ZT", 90}}), 0);
  }
  RtAxis& Axis(const char* name) { return core_testing::AxisNamed(Core(), name); }
  double Degrees(const char* joint) { return Axis(joint).commandedPosition / R; }

  int16_t Move(const std::vector<MotionEntry>& entries, double feed = 6000) {
    CommandRecord r = MotionRecord(5, kId, feed, entries);
    RunToEnd(r, 20000);
    EXPECT_EQ(r.Pending(), 0);
    return r.Status();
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

}  // namespace
