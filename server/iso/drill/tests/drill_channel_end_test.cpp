// The end of a drilling channel on two process nodes: the end-event program of an end of
// kind 1 runs once, then the channel is torn down (registers, tool life by time, nodes, the
// record and its drilling part); other kinds end at once.
#include "server/iso/drill/drill_channel_end.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/clock.h"
#include "server/config/head_areas.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/testing/drill_executor_fixture.h"

namespace server_testing {
namespace {

class DrillChannelEndTest : public DrillExecutorTest {
 protected:
  DrillChannelEndTest() {
    env_.Locked([&] { part_ = DrillPartOf(channel_); });
    channel_->programContext = nullptr;
  }
  ~DrillChannelEndTest() override {
    if (!ended_) return;
    env_.Locked([&] {
      if (channel_->owner != nullptr) RecycleCommand(CommandPool, channel_->owner, channel_);
    });
  }
  int16_t End(int16_t kind) {
    int16_t result = -1;
    env_.Locked([&] { result = EndIsoProcessForatrice(channel_, 0, kind); });
    ended_ = channel_->drillChannel == nullptr;
    return result;
  }
  // A tool in the spindle whose life counts by time (Spec 1) or by holes (Spec 0).
  void ToolInSpindle(double spec) {
    HeadArea& a = Area();
    a.toolCount = 10;
    a.toolInSpindle = 3;
    a.toolInSpindleRow = 2;
    a.tools[2].number = 3;
    a.tools[2].MaxLife = 100.0;
    a.tools[2].RealLife = 50.0;
    a.tools[2].Spec = spec;
    a.toolLifeStamp = win32::CurrentClock().TickCount() - 60000u;  // a minute, across the wrap
  }
  std::vector<double> Register99() const {
    std::vector<double> out;
    for (const auto& r : link_.WithCode(kAxisRegisterWriteCode)) {
      if (FieldAt<uint8_t>(r, 14) == kAxisPresentRegister) out.push_back(FieldAt<double>(r, 23));
    }
    return out;
  }

  DrillChannelPart* part_ = nullptr;
};

TEST_F(DrillChannelEndTest, AnEndOfKindOneRunsTheSecondEventProgramOnceThenTearsDown) {
  part_->eventEnabled[1] = 1;
  EXPECT_EQ(End(kDrillEndNoBlock), 0);
  ASSERT_NE(channel_->drillChannel, nullptr) << "the channel goes on";
  const IsoBlockForatrice& block = channel_->drillChannel->currentBlock->drill;
  EXPECT_EQ(block.words.mA1Flag, 1);
  EXPECT_EQ(block.words.mA1, -2000);
  EXPECT_EQ(block.execution.phase, 1);
  EXPECT_TRUE(link_.sent.empty());

  ToolInSpindle(1);
  Words().registersSent = 1;
  EXPECT_EQ(End(kDrillEndNoBlock), 1) << "armed once: the next end tears down";
  EXPECT_EQ(channel_->drillChannel, nullptr);
  EXPECT_DOUBLE_EQ(Area().tools[2].RealLife, 49.0) << "a time tool loses the minute";
  EXPECT_EQ(Register99(), (std::vector<double>{0.0, 0.0})) << "register 99 back on each node";
  EXPECT_EQ(Words().registersSent, 0);
  EXPECT_EQ(nodes_[0]->drillHeadLink, nullptr);
  EXPECT_EQ(Area().runState[0], 4);
}

TEST_F(DrillChannelEndTest, OtherKindsEndAtOnceAndAHoleToolKeepsItsLife) {
  part_->eventEnabled[1] = 1;
  part_->eventEnabled[2] = 1;
  ToolInSpindle(0);
  EXPECT_EQ(End(3), 1) << "a kill ends at once";
  EXPECT_EQ(channel_->drillChannel, nullptr);
  EXPECT_EQ(Area().tools[2].RealLife, 50.0) << "a hole tool keeps its life";
  EXPECT_EQ(End(kDrillEndRequested), 1) << "no record: nothing to end";
}

// The placement measured on one workpiece goes with its run: a line or program after the
// end is drilled where it was written.
TEST_F(DrillChannelEndTest, TheMeasuredPlacementEndsWithTheRun) {
  HeadPreparationState& s = Area().preparation;
  s.placementRotation = 1;
  s.placementAngle = 2.0;
  s.placementScaling = 1;
  part_->eventEnabled[1] = 1;
  EXPECT_EQ(End(kDrillEndNoBlock), 0);
  EXPECT_EQ(s.placementRotation, 1) << "the end-event program still runs on the workpiece";
  EXPECT_EQ(End(kDrillEndNoBlock), 1);
  EXPECT_EQ(s.placementRotation, 0);
  EXPECT_EQ(s.placementScaling, 0);
}

TEST_F(DrillChannelEndTest, AnEndOfKindTwoRunsTheThirdProgramAndWithoutItEndsAtOnce) {
  part_->eventEnabled[2] = 1;
  EXPECT_EQ(End(kDrillEndRequested), 0);
  EXPECT_EQ(channel_->drillChannel->currentBlock->drill.words.mA1, -3000);
  part_->eventEnabled[2] = 0;
  EXPECT_EQ(End(kDrillEndRequested), 1);
  EXPECT_EQ(channel_->drillChannel, nullptr);
}

}  // namespace
}  // namespace server_testing
