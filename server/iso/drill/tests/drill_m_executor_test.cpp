// The M codes of a drilling block on two process nodes, each with its spindle: the drive word
// before spindle commands, M19's homing and orientation, M0 with FlagM00, M6's tool life by
// time, M30's program end, and the drilling head's internal codes.
#include "server/iso/drill/drill_m_executor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win32/clock.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/testing/drill_executor_fixture.h"

namespace server_testing {
namespace {

// Tests run one M code through A or B and read the outcome from the sent records, the list owning
// each command, and the head's spindle words. Both nodes have a spindle, but only the first also
// has a spindle axis with a drive word. Speed records therefore come in pairs, while drive word
// writes come singly. The macro hook is replaced by a recorder whose answer decides whether the
// built-in action runs.
class DrillMExecutorTest : public DrillExecutorTest {
 protected:
  DrillMExecutorTest() {
    ClearCncSpindleWords(kHead);
    const char* names[2] = {"S1", "S2"};
    for (int n = 0; n < 2; ++n) {
      spindles_[n] = SpindleDefinition{};
      std::strcpy(spindles_[n].name, names[n]);
      SpindleTable[n] = &spindles_[n];
      ChannelHeadRecord* node = nodes_[n]->drillHeadLink;
      node->spindleBound = 1;
      node->spindleIndex = static_cast<int16_t>(n);
    }
    spindleAxis_ = AxisDefinition{};
    std::strcpy(spindleAxis_.name, "SA");
    // No homing unless a test asks for it; the M19 test sets 3.
    spindleAxis_.kindHomM19 = -1;
    // The slot must match spindleAxisIndex below, since the node finds its axis through that
    // index.
    AxisTable[6] = &spindleAxis_;
    ChannelHeadRecord* first = nodes_[0]->drillHeadLink;
    first->spindleAxisBound = 1;
    first->spindleAxisIndex = 6;
    first->spindleDriveWord = 1;
    g_macroCalls.clear();
    // With -1 no macro takes the code over and the built-in action runs; tests set 0 to act as a
    // macro that ran.
    g_macroAnswer = -1;
    SetGmMacroRunnerForatrice(RecordMacro);
    Area().toolInSpindleRow = -1;
  }
  ~DrillMExecutorTest() override {
    SetGmMacroRunnerForatrice(nullptr);
    // The table points at this fixture's spindles_, so the slots are emptied before they go away.
    for (auto& slot : SpindleTable) slot = nullptr;
    ClearCncSpindleWords(kHead);
  }
  // Puts the code in the block's first A word. M3, M4, M11, M19 and the internal codes are tested
  // on this side.
  int16_t A(int32_t code) {
    Block().words.mA1Flag = 1;
    Block().words.mA1 = code;
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMCodesAForatrice(channel_, 1); });
    return result;
  }
  // The same for the first B word, used for M0, M5, M6 and M30: the stops, the tool change and the
  // program end.
  int16_t B(int32_t code) {
    Block().words.mB1Flag = 1;
    Block().words.mB1 = code;
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMCodesBForatrice(channel_, 1); });
    return result;
  }
  // Speeds in the order sent. The sign is the sense of rotation, so M4 at 800 appears as -800, and
  // a stop is a speed of 0.
  std::vector<double> Speeds() const {
    std::vector<double> out;
    for (const auto& r : link_.WithCode(kSpindleSpeedCode)) out.push_back(FieldAt<double>(r, 20));
    return out;
  }
  std::vector<double> Register100Writes() const {
    std::vector<double> out;
    for (const auto& r : link_.WithCode(kAxisRegisterWriteCode)) {
      // The same record code also carries other registers, such as the offsets sent by M6, so only
      // writes to register 100 are kept.
      if (FieldAt<uint8_t>(r, 14) == 100) out.push_back(FieldAt<double>(r, 23));
    }
    return out;
  }
  void Release() {
    env_.Locked([&] {
      for (CommandRecord* node : nodes_) {
        if (node->owner != ProcessStepList) {
          CommandPool.MoveCommand(node->owner, ProcessStepList, node);
        }
      }
      if (channel_->owner != DrillChannelList) {
        CommandPool.MoveCommand(channel_->owner, DrillChannelList, channel_);
      }
    });
  }
  static CncSpindleWords& Spindle() { return *GetCncSpindleWords(kHead); }

  SpindleDefinition spindles_[2];
  AxisDefinition spindleAxis_;
};

// Register 100 tells the state of the drive. Reading 0, M3 writes -256 to free the axis and M5
// writes +256 before stopping. Reading 512, M4 writes nothing because the axis is free already.
// Both spindles get their speed in all three cases.
TEST_F(DrillMExecutorTest, TheDriveWordFreesTheSpindleAxisBeforeItTurnsAndBeforeItStops) {
  Area().speed = 800.0;
  link_.registers[100] = 0.0;
  EXPECT_EQ(A(3), kStepDone);
  EXPECT_EQ(Speeds(), (std::vector<double>{800.0, 800.0}));
  EXPECT_EQ(Register100Writes(), (std::vector<double>{-256.0})) << "the node with the word";
  EXPECT_EQ(Spindle().spindleStarted, 0) << "finished at once";

  link_.sent.clear();
  EXPECT_EQ(B(5), kStepDone);
  EXPECT_EQ(Speeds(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(Register100Writes(), (std::vector<double>{256.0}));

  link_.sent.clear();
  link_.registers[100] = 512.0;
  EXPECT_EQ(A(4), kStepDone);
  EXPECT_TRUE(Register100Writes().empty()) << "bit 512 set: already free";
  EXPECT_EQ(Speeds(), (std::vector<double>{-800.0, -800.0}));
}

TEST_F(DrillMExecutorTest, M19HomesFirstThenTurnsInTheSpindlesSense) {
  spindleAxis_.kindHomM19 = 3;
  // The drive is already free, so the first part tests homing and orientation without the extra
  // wait for the drive word.
  link_.registers[100] = 512.0;
  link_.registers[2] = 0.0;
  Area().spindleDirection = 0;
  Block().words.kFlag = 1;
  Block().words.kValue = 90.0;
  // M19 is entered again after each wait. The first call only sends the homing and must leave K in
  // the block, because the angle is needed when the second call sends the orientation.
  EXPECT_EQ(A(19), kStepWait);
  const auto homing = link_.WithCode(19);
  ASSERT_EQ(homing.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(homing[0], 10), 338);
  EXPECT_EQ(FieldAt<int16_t>(homing[0], 12), 3);
  EXPECT_EQ(FieldAt<int16_t>(homing[0], 14), 1);
  EXPECT_EQ(NameAt(homing[0], 82), "SA");
  EXPECT_TRUE(link_.WithCode(6).empty());
  EXPECT_EQ(Block().words.kFlag, 1) << "the angle waits for the orientation";

  EXPECT_EQ(A(19), kStepDone);
  const auto moves = link_.WithCode(6);
  ASSERT_EQ(moves.size(), 1u);
  // The angle is 90 - 360 = -270: the same position, reached in the other sense.
  EXPECT_EQ(FieldAt<double>(moves[0], 90), -270.0) << "+90 turned the spindle's way";
  EXPECT_EQ(link_.WithCode(19).size(), 1u) << "homed once";

  link_.sent.clear();
  // Now the drive is not free, so the word is written first and the step waits again before
  // orienting.
  link_.registers[100] = 0.0;
  EXPECT_EQ(A(19), kStepWait);
  EXPECT_EQ(nodes_[0]->owner, TimedWaitList) << "the 100 ms are a timed wait, no sleep";
  EXPECT_EQ(nodes_[0]->requestArgument->endTick - nodes_[0]->requestArgument->startTick, 100u);
  EXPECT_EQ(Register100Writes(), (std::vector<double>{-256.0}));
}

// Although the drive reports the end at once, the node goes to the timed list for 40 ms and the
// channel waits for it, so the next block cannot start early.
TEST_F(DrillMExecutorTest, M11FinishedAtOnceStillWaits40Ms) {
  EXPECT_EQ(A(11), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, TimedWaitList);
  EXPECT_EQ(nodes_[0]->requestArgument->endTick - nodes_[0]->requestArgument->startTick, 40u);
  EXPECT_EQ(channel_->owner, DrillChildWaitList);
}

// Two separate decisions: the macro's answer says whether M0 itself stops the spindles, and
// FlagM00 says whether the channel is held. The second run combines a macro that ran with the flag
// set, so the hold must come without a speed record.
TEST_F(DrillMExecutorTest, M0StopsTheSpindlesWithoutAMacroAndFlagM00HoldsEitherWay) {
  GetHeadCycleWords(kHead)->cycleActive = 1;
  EXPECT_EQ(B(0), kStepDone);
  EXPECT_EQ(GetHeadCycleWords(kHead)->cycleActive, 0);
  EXPECT_EQ(Speeds(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(channel_->owner, DrillChannelList) << "FlagM00 0 does not hold";

  link_.sent.clear();
  g_macroAnswer = 0;
  DrillChannelSettings().FlagM00 = 1;
  EXPECT_EQ(B(0), kStepDone);
  EXPECT_TRUE(Speeds().empty()) << "the macro took over";
  EXPECT_EQ(channel_->owner, HeldCommandList);
}

// The state is filled with values other than the defaults, so that what is reset can be told from
// what is kept. Incremental mode, preset offsets and nesting belong to the program and go; tool
// length and the measured placement belong to the setup and stay.
TEST_F(DrillMExecutorTest, M30EndsTheProgramStopsEverySpindleAndLeavesMillimetres) {
  Spindle().spindleStarted = 1;
  Area().inchMode = 1;
  // The unit is configured as 1 too, yet inchMode must end at 0: the program end does not return
  // to the configured unit.
  Area().configuredUnit = 1;
  ExecutionContext* context = channel_->programContext;
  context->nestingLevel = 2;
  Area().drillDefaultsSets[0][0] = 4.0;
  Area().preparation.axisIncremental[1] = 1;
  Area().preparation.presetOffset[0] = 7.0;
  Area().preparation.toolLength = 30.0;
  Area().preparation.placementAngle = 2.0;
  EXPECT_EQ(B(30), kProgramEnd);
  EXPECT_EQ(Speeds(), (std::vector<double>{0.0, 0.0})) << "both nodes' spindles";
  EXPECT_EQ(Area().inchMode, 0);
  EXPECT_EQ(Area().mGroups[kMGroupEndState], kEndStateEnded);
  EXPECT_EQ(Spindle().spindleStarted, 0);
  EXPECT_EQ(context->nestingLevel, 0);
  EXPECT_EQ(Area().drillDefaultsSets[0][0], 0.0);
  EXPECT_EQ(Area().preparation.axisIncremental[1], 0) << "the next program starts absolute";
  EXPECT_EQ(Area().preparation.presetOffset[0], 0.0);
  EXPECT_EQ(Area().preparation.toolLength, 30.0) << "the tool stays";
  EXPECT_EQ(Area().preparation.placementAngle, 2.0) << "the measured placement stays";

  g_macroAnswer = 0;
  // A second M word in the same block. It is cleared, so it cannot run after the program has
  // ended.
  Block().words.mB2Flag = 1;
  EXPECT_EQ(B(30), kProgramEnd) << "also when its macro ran";
  EXPECT_EQ(Block().words.mB2Flag, 0);
}

// Row 1 is tool 2 and row 4 is tool 5, the number minus one. The change charges the old tool for
// its time in the spindle, then makes the new one current with radius 4 and length 60 and sends
// the offsets to both nodes.
TEST_F(DrillMExecutorTest, M6ChargesTheTimeToolAcrossATickWrapAndMakesTheToolCurrent) {
  HeadArea& a = Area();
  a.toolCount = 10;
  a.toolInSpindle = 2;
  a.toolInSpindleRow = 1;
  a.tools[1].number = 2;
  a.tools[1].MaxLife = 100.0;
  a.tools[1].RealLife = 50.0;
  a.tools[1].Spec = 1;
  a.toolOffsets[4] = ToolOffsets{{4.0, 60.0, 0, 0, 0, 0}};
  a.programmedTool = 5;
  a.toolChangePending = 1;
  // The stamp lies 30 s back and the clock then moves on 30 s, so 60000 ms are charged and the
  // life drops from 50 to 49 minutes. Unsigned subtraction keeps that difference right when the
  // counter passes zero in between.
  a.toolLifeStamp = win32::CurrentClock().TickCount() - 30000u;  // before the wrap
  env_.clock.Advance(30000);
  EXPECT_EQ(B(6), kStepDone);
  EXPECT_DOUBLE_EQ(a.tools[1].RealLife, 49.0) << "one minute";
  EXPECT_EQ(a.toolInSpindle, 5);
  EXPECT_EQ(a.toolInSpindleRow, 4);
  EXPECT_EQ(Words().toolLength, 60.0);
  EXPECT_EQ(a.preparation.toolRadius, 4.0);
  EXPECT_EQ(link_.WithCode(kAxisRegisterWriteCode).size(), 2u) << "register 9 to each node";

  // The first M6 made tool 5 current, so tool 2 is put back for a second change, now with its life
  // counted by holes.
  a.toolInSpindle = 2;
  a.toolInSpindleRow = 1;
  a.tools[1].Spec = 0;
  a.toolChangePending = 1;
  env_.clock.Advance(60000);
  EXPECT_EQ(B(6), kStepDone);
  EXPECT_DOUBLE_EQ(a.tools[1].RealLife, 49.0) << "a tool counted by holes keeps its time";
}

// The macro for -2000 is called with kind -1 and the code itself. The count still at 1 after -100
// shows that the abort code added no call, and neither code sends anything to the nodes.
TEST_F(DrillMExecutorTest, InternalCodesRunTheirMacroAndTheAbortCodeRunsNone) {
  EXPECT_EQ(A(-2000), kStepDone);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, -1);
  EXPECT_EQ(g_macroCalls[0].code, -2000);
  EXPECT_EQ(A(-100), kStepDone);
  EXPECT_EQ(g_macroCalls.size(), 1u);
  EXPECT_TRUE(link_.sent.empty());
}

}  // namespace
}  // namespace server_testing
