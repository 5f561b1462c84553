// The drilling block step on the two-node drilling channel: its phases through the drilling
// executors (the origin phase, the motion that parks and the group B that ends the program), and
// its restart search, which ends at the block's record number with the drilling restart wait.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "server/executive/command_lifecycle.h"
#include "server/executive/service_requests.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/drill/drill_elements.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/testing/drill_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

constexpr int16_t kDrillMotionPhase = 6;  // the block into the ring, then M group B slot 1

// Fixture whose tests fill the channel's block, run a step and read the outcome from the sent
// moves, the fired events and the list the channel is in.
class DrillBlockStepTest : public DrillExecutorTest {
 protected:
  DrillBlockStepTest() { SkipSetUp(); }
  // A test may end with the channel parked in a wait list. This body runs before the base
  // destructor, so the base class gets the channel back in DrillChannelList. A null owner is
  // skipped, as there is no list to move from.
  ~DrillBlockStepTest() override {
    env_.Locked([&] {
      if (channel_->owner != nullptr && channel_->owner != DrillChannelList) {
        CommandPool.MoveCommand(channel_->owner, DrillChannelList, channel_);
      }
    });
  }
  // Clears blockStep first so that repeated calls in one test each start a step of their own. The
  // phase is left alone, so a parked block resumes where it stopped.
  int16_t Step() {
    int16_t r = 0;
    env_.Locked([&] {
      channel_->blockStep = 0;
      r = ExecuteDrillBlock(channel_);
    });
    return r;
  }
  // Writes a G1 to X and Y with its feed. It resets nothing else: M words, the line number and the
  // library elements set earlier stay in the block.
  void LineTo(double x, double y, double feed) {
    IsoBlockForatrice& b = Block();
    b.hasWords = 1;
    b.words.motionFlag = 1;
    b.words.motionCode = 1;
    b.words.fFlag = 1;
    b.words.fValue = feed;
    b.axisFlag[0] = b.axisFlag[1] = 1;
    b.axisValue[0] = b.prepared.target[0] = x;
    b.axisValue[1] = b.prepared.target[1] = y;
  }
  // Reads the file afresh at each call. If it cannot be opened the result is an empty string, so a
  // search for an expected key fails.
  std::string PointFile() const {
    std::ifstream in(machine_.SystemFile("puntoinizio.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts over all events held by the environment, not just those of the last step.
  int Fired(const std::string& name) {
    int n = 0;
    for (const FiredEvent& e : env_.Events()) n += e.name == name ? 1 : 0;
    return n;
  }

  ScopedMachineFolder machine_;
};

TEST_F(DrillBlockStepTest, ALineParksAtItsMotionAndGroupBEndsTheProgramWhenTheNodesAreBack) {
  LineTo(10.0, 5.0, 500.0);
  Block().words.mB1Flag = 1;
  Block().words.mB1 = 30;
  // Must be set before Step, because the feed move is requested within that call.
  link_.answers[kFeedMoveCode] = {0, 1};
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(channel_->owner, DrillChildWaitList) << "the drilling executor parked it";
  EXPECT_EQ(Block().execution.phase, kDrillMotionPhase);
  EXPECT_EQ(Area().feed, 500.0) << "feed and speed ran before the motion";
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  // Both nodes receive the move, the first naming its axis X and the second X2. The double at
  // offset 16 of each request carries the F500.
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(EntryName(moves[static_cast<size_t>(n)], 0), n == 0 ? "X" : "X2");
    EXPECT_EQ(FieldAt<double>(moves[static_cast<size_t>(n)], 16), 500.0);
  }
  // The channel returns to its own list once both nodes have completed.
  env_.Locked([&] {
    CompleteCommand(nodes_[0]);
    CompleteCommand(nodes_[1]);
  });
  ASSERT_EQ(channel_->owner, DrillChannelList);
  // Drops the first step's moves, so an empty Moves() afterwards proves that the resumed phase
  // sent none.
  link_.sent.clear();
  EXPECT_EQ(Step(), kBlockStepEnd) << "M30 in group B, without moving again";
  EXPECT_TRUE(Moves().empty());
}

TEST_F(DrillBlockStepTest, G53RunsInTheOriginPhaseAfterTheTableWords) {
  Area().activeOrigin = 1;
  Area().activeOriginRow = 2;
  Block().hasWords = 1;
  Block().g53 = 53;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Area().rememberedOrigin, 3);
  EXPECT_EQ(Area().activeOrigin, 0);
  EXPECT_EQ(Block().execution.phase, 0) << "the block is done";
}

// Two steps on the same block record: the first stands for a block before record 12, the second is
// record 12 itself.
TEST_F(DrillBlockStepTest, ARestartSearchReplaysUpToTheRecordNumberThenWaitsForTheStart) {
  record_->restartSwitch = 1;
  record_->restartBlock = 12;
  std::snprintf(record_->programName, sizeof record_->programName, "%s", "FORI.F");
  LineTo(20.0, 5.0, 300.0);
  // A recognisable value, looked for again in the completion event, shows that the event carries
  // this block's elements.
  Block().libraryElements[4] = 12.5;
  Area().programmedPosition[0] = 3.0;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_TRUE(Moves().empty()) << "a passed block only rebuilds the head's state";
  EXPECT_EQ(channel_->owner, DrillChannelList);
  EXPECT_EQ(Area().programmedPosition[0], 20.0);
  EXPECT_EQ(Fired("OnCompleteElement"), 1) << "its element counts as done";
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "OnCompleteElement") continue;
    EXPECT_EQ(e.secondParameter, kDrillElementDoneCode);
    EXPECT_EQ(e.elements.value[4], 12.5) << "the block's element values";
  }

  // Only now does the line number equal restartBlock. The target becomes X40 while the head stands
  // at X20 from the replayed block; the file must show 20.000, the position before the restart
  // block moves.
  Block().lineNumber = 12;
  LineTo(40.0, 5.0, 300.0);
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(channel_->owner, ServiceRequestWaitList);
  EXPECT_EQ(channel_->commandCode, kRestartWaitShown);
  EXPECT_EQ(record_->restartSwitch, 0);
  EXPECT_EQ(Block().execution.phase, 3) << "the restart block runs from its first M group";
  // Counted because the checks inside the loop would pass unnoticed if no event had fired.
  int shown = 0;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "EventoDoppio") continue;
    ++shown;
    EXPECT_EQ(e.kind, kRestartEventKindForatrice);
    EXPECT_EQ(e.text, kRestartWaitTextForatrice);
    EXPECT_EQ(e.value, 12.0);
  }
  EXPECT_EQ(shown, 1);
  const std::string file = PointFile();
  EXPECT_NE(file.find("[InfoBloccoForatrice]"), std::string::npos) << file;
  EXPECT_NE(file.find("NumeroRecord=12"), std::string::npos) << file;
  EXPECT_NE(file.find("PosizioneAsseX=   20.000"), std::string::npos) << file;
}

TEST_F(DrillBlockStepTest, AG81BlockSetsUpItsCycleAndThenMovesToItsHole) {
  Block().hasWords = 1;
  Block().words.motionFlag = 1;
  Block().words.motionCode = 81;
  Block().axisFlag[0] = Block().axisFlag[1] = 1;
  Block().axisValue[0] = Block().prepared.target[0] = 10.0;
  Block().axisValue[1] = Block().prepared.target[1] = 5.0;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_NE(CycleOf(nodes_[0]), nullptr);
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u) << "the hole's positioning, on both nodes";
  EXPECT_EQ(EntryValue(moves[0], 0), 10.0);
  EXPECT_EQ(EntryValue(moves[0], 1), 5.0);
}

// Starting one counter at 4 and the others at zero shows that the call adds one, rather than
// storing a fixed value.
TEST(DrillHoleCounting, AHoleCountsOnEveryCounterOfTheHead) {
  HeadArea area{};
  area.drillHolesSinceChange = 4;
  CountDrilledHole(area);
  EXPECT_EQ(area.drillHolesSinceChange, 5) << "the counter a hole-count tool's life reads";
  EXPECT_EQ(area.drillSecondHoleCounter, 1);
  for (int32_t counter : area.holeCounters) EXPECT_EQ(counter, 1);
}

}  // namespace
}  // namespace server_testing
