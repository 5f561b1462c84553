// A head's share of the program starts: the defaults (when the area was cleared for the
// start), the reset reading the channel's axes through the driver, and the run bookkeeping
// of a program, a single line and an element stream, on a manual clock.
#include "server/iso/heads/head_program_start.h"

#include <gtest/gtest.h>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/heads/head_state.h"
#include "server/records/command_record.h"
#include "server/records/server_globals.h"
#include "server/testing/manual_axis_rig.h"

namespace server_testing {
namespace {

constexpr int16_t kHead = 6;

class HeadProgramStartTest : public ManualAxisRig {
 protected:
  HeadProgramStartTest() {
    PrepareHeadAreas();
    win32::SetCurrentClock(&clock_);
    win32::Guard guard(AllocatorLock());
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    ChannelHeadRecord* node = AddChannelHead(channel_, &command_, nullptr, 1);
    node->slots[0] = {1, 1, 0};  // X
    node->slots[1] = {1, 1, 1};  // Y
    driver_.PositionOf("X", 10.0);
    driver_.PositionOf("Y", 20.0);
  }
  ~HeadProgramStartTest() override {
    {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(channel_);
    }
    win32::SetCurrentClock(nullptr);
    GlobalVariables[kLatheFactorGlobal] = 0.0;
    PrepareHeadAreas();
  }
  HeadArea& Area() { return *GetHeadArea(kHead); }
  // A head left as a program ends it, with a modal state the defaults would change.
  void AfterAnotherProgram() {
    Area().runState[0] = 4;
    Area().programEndTick = 77;
    Area().gGroups[kGGroupPlane] = 19;
    Area().mGroups[kMGroupEndState] = kEndStateEnded;
    Area().programmedPosition[0] = -1.0;
    Area().OptionalBlocksOn = 1;
  }

  win32::ManualClock clock_{5000};
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord command_{};
};

TEST_F(HeadProgramStartTest, AProgramStartGivesDefaultsReadsTheAxesAndRuns) {
  AfterAnotherProgram();
  {
    win32::Guard guard(ExecutiveLock());
    StartHeadProgramCnc(kHead, channel_, kStartOptionalBlocksBit, true);
  }
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 17) << "the defaults";
  EXPECT_EQ(Area().mGroups[kMGroupEndState], 0) << "the reset";
  EXPECT_EQ(Area().programmedPosition[0], 10.0);
  EXPECT_EQ(Area().programmedPosition[1], 20.0);
  EXPECT_EQ(Area().preparedPlanePoint[1], 20.0);
  EXPECT_EQ(driver_.WithCode(13).size(), 2u);
  EXPECT_EQ(Area().runState[0], kRunStateRunning);
  EXPECT_EQ(Area().programStartTick, 5000u);
  EXPECT_EQ(Area().programEndTick, 0u);
  EXPECT_EQ(Area().OptionalBlocksOn, 1);
  EXPECT_EQ(Area().initialised, 1);
  double out[kHeadStatusElements];
  clock_.Advance(1500);
  GetHeadParametersCnc(kHead, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_DOUBLE_EQ(out[1], 1.5);

  // A kept area (not cleared for the start) keeps its modal state; the reset still reads.
  AfterAnotherProgram();
  driver_.PositionOf("X", 11.0);
  StartHeadProgramForatrice(kHead, channel_, 0, false);
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 19);
  EXPECT_EQ(Area().programmedPosition[0], 11.0);
  EXPECT_EQ(Area().OptionalBlocksOn, 0) << "bit 17 clear: '/' lines are skipped";
  EXPECT_EQ(Area().runState[0], kRunStateRunning);

  StartHeadProgramCnc(32, channel_, 0, true);  // no head 32: nothing read
  EXPECT_EQ(driver_.WithCode(13).size(), 4u);
}

TEST_F(HeadProgramStartTest, TheLatheLoadAlwaysTakesItsDefaultsAndItsFactor) {
  AfterAnotherProgram();
  Area().latheFactor = 0.5;
  Area().manualShift[2][1] = 3.0;
  Area().afterG6Word = 6;
  channel_->streamFlag = 1;
  StartHeadProgramTornio(kHead, channel_, 0);
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 18);
  EXPECT_EQ(Area().axisIndexMap[0], 3);
  EXPECT_EQ(Area().latheFactor, 1.0);
  EXPECT_EQ(GlobalVariables[kLatheFactorGlobal], 1.0);
  EXPECT_EQ(Area().manualShift[2][1], 0.0);
  EXPECT_EQ(Area().afterG6Word, 0);
  EXPECT_EQ(channel_->streamFlag, 0);
  EXPECT_EQ(Area().runState[0], kRunStateRunning);
  // The plane point follows the lathe's slot map: slots 3 and 1.
  EXPECT_EQ(Area().preparedPlanePoint[1], 10.0);
}

TEST_F(HeadProgramStartTest, OneLineRunsInState3AndResetsOnlyAClearedArea) {
  AfterAnotherProgram();
  StartHeadLineCnc(kHead, channel_, false);
  EXPECT_EQ(Area().runState[0], kRunStateOneLine);
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 19);
  EXPECT_EQ(Area().programmedPosition[0], -1.0);
  EXPECT_TRUE(driver_.WithCode(13).empty());

  StartHeadLineCnc(kHead, channel_, true);
  EXPECT_EQ(Area().runState[0], kRunStateOneLine) << "3 again after the reset's 0";
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 17);
  EXPECT_EQ(Area().programmedPosition[0], 10.0);
  EXPECT_EQ(Area().programEndTick, 77u) << "a line has no program ticks";
}

TEST_F(HeadProgramStartTest, AnElementStreamMarksItsOffsetsSent) {
  AfterAnotherProgram();
  StartHeadElementStream(kHead, nullptr);  // before its channel record exists
  EXPECT_EQ(Area().offsetsSent, 1);
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 17);
  EXPECT_EQ(Area().runState[0], kRunStateIdle);
  EXPECT_EQ(Area().programmedPosition[0], -1.0) << "no nodes: the position stays";
  EXPECT_EQ(Area().previousPosition[0], -1.0);
  EXPECT_TRUE(driver_.Requests().empty());
}

}  // namespace
}  // namespace server_testing
