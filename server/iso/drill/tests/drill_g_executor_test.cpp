// The G codes of a drilling block on a recording driver, two process nodes: motion, the dwell,
// the path mode's end and parameters, register 9, the tangential axis and the canned cycles.
#include "server/iso/drill/drill_g_executor.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/testing/drill_executor_fixture.h"

namespace server_testing {
namespace {

// Each test fills the channel's block through G and Axis, runs it with Execute, and then reads
// what reached the nodes over link_, the head's area and words, and the list that owns each
// command. Block, area and link keep their contents between calls, so a later G code runs on what
// the earlier one left. That is why tests empty link_.sent, or reset block fields, before counting
// records again.
class DrillGExecutorTest : public DrillExecutorTest {
 protected:
  // Sets the flag along with the code, because the executor may clear both, as G78 does. A test
  // therefore calls it again before the next run, even for the same code.
  void G(int16_t code) {
    Block().words.motionFlag = 1;
    Block().words.motionCode = code;
  }
  // Tests call the executor directly, so the prepared target is filled here by hand, equal to the
  // programmed value with no offset or unit change in between.
  void Axis(int axis, double value) {
    Block().axisFlag[axis] = 1;
    Block().axisValue[axis] = value;
    Block().prepared.target[axis] = value;
  }
  // The executor runs under the environment's lock, and its result is carried out through the
  // captured variable.
  int16_t Execute() {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteGCodesForatrice(channel_); });
    return result;
  }
};

// Words are added one after another and none is removed, so each step proves a precedence: K 5
// beats the I 3 still set, and the free value beats both. The result is value times multiplier
// over 1000: 3.0 with 1000 stays 3 s, and 250 with 1 gives 0.25 s. The default of one second skips
// that scaling.
TEST(DrillDwellSeconds, FreeValueThenKThenIScaledElseOneSecond) {
  IsoBlockForatrice block{};
  EXPECT_EQ(DwellSeconds(block, 1000), 1.0) << "not multiplied";
  block.words.iFlag = 1;
  block.words.iValue = 3.0;
  EXPECT_EQ(DwellSeconds(block, 1000), 3.0);
  block.words.kFlag = 1;
  block.words.kValue = 5.0;
  EXPECT_EQ(DwellSeconds(block, 1000), 5.0);
  block.freeValueFlag = 1;
  block.freeValue = 250.0;
  EXPECT_EQ(DwellSeconds(block, 1), 0.25);
}

// With a multiplier of 1000, K5 reaches each node as 5.0 seconds. After sending, the nodes sit in
// MotionWaitList and the channel waits for its children, so the block goes on only when the dwells
// are over. An answer starting with 7 instead makes the step an error, and that 7 appears in the
// log.
TEST_F(DrillGExecutorTest, G4SendsEachNodeADwellAndWaitsForIt) {
  SkipSetUp();
  DrillChannelSettings().MoltiplicatoreG4 = 1000;
  G(4);
  Block().words.kFlag = 1;
  Block().words.kValue = 5.0;
  link_.answers[kDwellRequestCode] = {0, 1};
  EXPECT_EQ(Execute(), kStepDone);
  const auto dwells = link_.WithCode(kDwellRequestCode);
  ASSERT_EQ(dwells.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    const auto& d = dwells[static_cast<size_t>(n)];
    // The value at byte 2 is 40 for the first node and 41 for the second, which shows that the two
    // records differ by node and are not one record sent twice.
    EXPECT_EQ(FieldAt<int16_t>(d, 2), 40 + n);
    EXPECT_EQ(FieldAt<int16_t>(d, 10), 20);
    EXPECT_EQ(FieldAt<double>(d, 12), 5.0);
    EXPECT_EQ(nodes_[n]->owner, MotionWaitList);
    EXPECT_EQ(nodes_[n]->commandCode, 5);
  }
  EXPECT_EQ(channel_->owner, DrillChildWaitList);

  link_.answers[kDwellRequestCode] = {7, 0};
  // The first run left the nodes and the channel in wait lists. Moving them back by hand lets the
  // same G4 run again without playing out the end of the dwell.
  env_.Locked([&] {
    for (CommandRecord* node : nodes_) CommandPool.MoveCommand(node->owner, ProcessStepList, node);
    CommandPool.MoveCommand(channel_->owner, DrillChannelList, channel_);
  });
  EXPECT_EQ(Execute(), kStepError);
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:7"), std::string::npos);
}

TEST_F(DrillGExecutorTest, G4InARestartScanOrReplayDwellsNowhere) {
  SkipSetUp();
  G(4);
  // The loop goes over pointers to members, so each of the three flags is tested alone: all are
  // zeroed, then one is set.
  for (int16_t IsoChannelRecord::*flag :
       {&IsoChannelRecord::restartSwitch, &IsoChannelRecord::directEvent8,
        &IsoChannelRecord::directEvent9}) {
    record_->restartSwitch = record_->directEvent8 = record_->directEvent9 = 0;
    record_->*flag = 1;
    // One bit for each of the two nodes. If a suppressed dwell still touched the mask, the
    // channel's record of its children would change although nobody was sent anything.
    record_->allChildrenBits = 3;
    EXPECT_EQ(Execute(), kStepDone);
    EXPECT_TRUE(link_.WithCode(kDwellRequestCode).empty());
    EXPECT_EQ(channel_->owner, DrillChannelList);
    EXPECT_EQ(record_->allChildrenBits, 3u) << "the masks stay";
  }
}

// Follows the inhibit word through a whole sequence: G8 sets it, a feed under it moves both nodes
// without a path mode, G9 clears it, and the next feed starts the path mode again. G30 then ends
// the sequence without setting the inhibit, which is where it differs from G8.
TEST_F(DrillGExecutorTest, G8EndsThePathModeUntilG9AndTheNextFeedStartsIt) {
  SkipSetUp();
  Words().pathModeInhibit = 0;
  Words().pathModeActive = 1;
  G(8);
  EXPECT_EQ(Execute(), kStepDone);
  ASSERT_EQ(link_.WithCode(kPathModeEndCode).size(), 2u);
  EXPECT_EQ(Words().pathModeActive, 0);
  EXPECT_EQ(Words().pathModeInhibit, 1);

  link_.sent.clear();
  G(1);
  Axis(0, 10.0);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_TRUE(link_.WithCode(kPathModeCode).empty()) << "G8 keeps it off";
  EXPECT_EQ(Moves().size(), 2u);

  G(9);
  Block().words.iFlag = 1;
  Block().words.iValue = 120.0;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Words().pathModeInhibit, 0);
  link_.sent.clear();
  // The same block object already moved under the earlier G1, so its mark goes back to 0, as it
  // would be in a fresh block.
  Block().motionRingMark = 0;
  G(1);
  Axis(0, 20.0);
  EXPECT_EQ(Execute(), kStepDone);
  const auto paths = link_.WithCode(kPathModeCode);
  // Four records for two nodes, so starting the mode takes more than one record per node.
  ASSERT_EQ(paths.size(), 4u) << "the next feed starts the path mode";
  EXPECT_EQ(FieldAt<double>(paths[1], 62), 120.0);

  G(30);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Words().pathModeInhibit, 0) << "G30 leaves it free to start again";
}

// G92 with an X shift of 2.5 writes the offset register once to each node and moves nothing. Byte
// 14 holds the register number and byte 23 the value. Clearing offsetsSent first makes the final 1
// prove that this block did the sending.
TEST_F(DrillGExecutorTest, OffsetWordsResendRegister9WithoutArmLengths) {
  SkipSetUp();
  Area().offsetsSent = 0;
  Words().originShift[0] = 2.5;
  G(92);
  EXPECT_EQ(Execute(), kStepDone);
  const auto registers = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(FieldAt<uint8_t>(registers[0], 14), kAxisOffsetRegister);
  EXPECT_EQ(FieldAt<double>(registers[0], 23), 2.5);
  EXPECT_EQ(Area().offsetsSent, 1);
  EXPECT_TRUE(Moves().empty());
}

// The axis number stored is the slot plus one, so slot 5 gives 6, Y gives 2, and 0 can mean no
// axis. Both rotary words are consumed, including the one in slot 3 that lost, and the return
// value tells whether an axis word is left to move.
TEST_F(DrillGExecutorTest, G78TakesTheLastRotaryWordAndG79SwitchesTheAxisOff) {
  G(78);
  Axis(3, 10.0);
  Axis(5, 20.0);
  EXPECT_EQ(Execute(), 0) << "no axis word left";
  EXPECT_EQ(Area().tangentialAxisEnabled, 1);
  EXPECT_EQ(Words().tangentialArmed, 1);
  EXPECT_EQ(Words().tangentialAxis, 6) << "slot 5, C";
  EXPECT_EQ(Words().tangentialOffset, 20.0);
  EXPECT_EQ(Block().axisFlag[3], 0);
  EXPECT_EQ(Block().axisFlag[5], 0);
  EXPECT_EQ(Block().words.motionFlag, 0);
  EXPECT_EQ(Block().words.motionCode, 0);

  // Needed again because the first G78 cleared its own flag and code from the block.
  G(78);
  Axis(0, 5.0);
  EXPECT_EQ(Execute(), 1) << "X is left";
  EXPECT_EQ(Words().tangentialAxis, 2) << "Y without a rotary word";

  G(79);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().tangentialAxisEnabled, 0);
  EXPECT_EQ(Words().tangentialAxis, 0);
  EXPECT_TRUE(link_.sent.empty());
}

// G81 sets the phase back by one, so the G code phase runs once more for the positioning. Its
// motion flag has to be gone by then, or that second pass would meet the same G81. A G80 that ends
// a cycle leaves lastGCode at 0, while one that finds no cycle records itself as 80.
TEST_F(DrillGExecutorTest, G81StartsTheCycleAndG80ResetsIt) {
  SkipSetUp();
  G(81);
  Block().execution.phase = kPhaseGCodesForatrice + 1;  // as the block step calls it
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Block().execution.phase, kPhaseGCodesForatrice) << "the positioning runs next";
  EXPECT_EQ(Block().words.motionFlag, 0);
  EXPECT_EQ(Area().interpolatedMotion, 0);
  EXPECT_NE(CycleOf(nodes_[0]), nullptr);
  EXPECT_NE(GetHeadCycleWords(kHead)->cycleActive, 0);

  G(80);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().lastGCode, 0);
  EXPECT_EQ(CycleOf(nodes_[0]), nullptr);
  G(80);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().lastGCode, 80) << "no cycle: G80 stays the last G code";
}

// The second block has no motion word but does have an axis word, so the G1 kept in the head's
// area decides how it moves. G17 then sends nothing, yet still replaces lastGCode.
TEST_F(DrillGExecutorTest, MotionWordsAndBlocksWithoutOneMoveAndOtherCodesOnlyRecordThemselves) {
  SkipSetUp();
  G(1);
  Axis(0, 10.0);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Moves().size(), 2u);
  EXPECT_EQ(Area().lastGCode, 1);

  link_.sent.clear();
  Block().words.motionFlag = 0;
  Block().motionRingMark = 0;
  Axis(0, 20.0);
  EXPECT_EQ(Execute(), kStepDone);
  ASSERT_EQ(Moves().size(), 2u) << "the modal feed makes a line";
  EXPECT_EQ(FieldAt<int16_t>(Moves()[0], 0), 6);

  link_.sent.clear();
  G(17);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().lastGCode, 17);
  EXPECT_TRUE(link_.sent.empty());
}

}  // namespace
}  // namespace server_testing
