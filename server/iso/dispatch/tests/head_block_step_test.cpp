// The CNC block step on the two-node channel: the phases through the real executors, blocks
// without words, the restart search's end and the restart point.
#include "server/iso/dispatch/head_block_step.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/win32/profile_file.h"
#include "server/executive/com_object_state.h"
#include "server/executive/service_requests.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// Fixture for one CNC channel, with room for a second one on the same head that only the
// two-channel test builds.
class CncBlockStepTest : public CncExecutorTest {
 protected:
  // The last operator message is held outside the fixture. Emptying it keeps a text left by an
  // earlier test from passing for a repeat, which would not be posted.
  CncBlockStepTest() {
    LastOperatorMessage().clear();
    SkipSetUp();
  }
  // Takes each channel out of the wait list where a test left it, and only then releases the
  // second one, so that it is back in CncChannelList when its parts go.
  ~CncBlockStepTest() override {
    env_.Locked([&] {
      for (CommandRecord* c : {channel_, second_}) {
        if (c != nullptr && c->owner != nullptr && c->owner != CncChannelList) {
          CommandPool.MoveCommand(c->owner, CncChannelList, c);
        }
      }
      if (second_ != nullptr) ReleaseTwoNodeChannel(second_, secondRecord_, secondNodes_);
    });
  }
  // Runs one step on the given channel, or on the first when none is given. Clearing blockStep
  // matters: with the flag still set, ExecuteCncBlock returns kBlockStepDone without running the
  // block.
  int16_t Step(CommandRecord* c = nullptr) {
    int16_t r = 0;
    env_.Locked([&] {
      CommandRecord* g = c != nullptr ? c : channel_;
      g->blockStep = 0;
      r = ExecuteCncBlock(g);
    });
    return r;
  }
  std::string PointFile() const {
    std::ifstream in(machine_.SystemFile("puntoinizio.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Sets up a restart search by count of blocks. Callers pass an executed count one above the
  // stored one (4 and 5, 2 and 3, 0 and 1), which makes the next step the restart block.
  void RestartByCount(IsoChannelRecord* r, int32_t stored, int32_t executed) {
    r->restartSwitch = 1;
    r->restartByCount = 1;
    r->restartBlock = stored;
    r->executedBlocks = executed;
  }
  // Takes the block as a parameter because each channel has its own. Only the motion word and the
  // X and Y targets are written; feed and M words stay as they were.
  void LineTo(IsoBlock& b, double x, double y) {
    b.hasWords = 1;
    b.words.motionFlag = 1;
    b.words.motionCode = 1;
    b.axisFlag[0] = b.axisFlag[1] = 1;
    b.prepared.target[0] = x;
    b.prepared.target[1] = y;
  }

  ScopedMachineFolder machine_;
  // Null until a test builds the second channel; the destructor relies on that to know whether
  // there is anything to release.
  CommandRecord* second_ = nullptr;
  IsoChannelRecord* secondRecord_ = nullptr;
  CommandRecord* secondNodes_[2] = {};
};

// Macro calls and driver requests land in separate logs. Storing the number of moves already sent
// with each macro call gives their relative order: 0 means before the motion, 2 after both nodes'
// moves.
struct OrderedMacro {
  int16_t kind;
  int32_t code;
  size_t movesBefore;  // motion requests (code 6) the driver had received
};
// Globals, since RecordInOrder is a free function that receives no pointer to the fixture. The
// test must empty the log and set g_orderLink before it installs the runner, which reads through
// that pointer at each call.
std::vector<OrderedMacro> g_ordered;
const GCodeLink* g_orderLink = nullptr;
int16_t RecordInOrder(CommandRecord*, int16_t kind, int32_t code) {
  g_ordered.push_back({kind, code, g_orderLink->WithCode(6).size()});
  return -1;
}

TEST_F(CncBlockStepTest, PhasesRunInOrderAndTheBlockCountsOnce) {
  g_ordered.clear();
  g_orderLink = &link_;
  SetGmMacroRunner(RecordInOrder);
  IsoBlock& b = Block();
  LineTo(b, 10.0, 0.0);
  b.words.fFlag = 1;
  b.words.fValue = 250.0;
  b.words.sFlag = 1;
  b.words.sValue = 1000;
  b.words.mA1Flag = 1;
  b.words.mA1 = 3;
  b.words.mB1Flag = 1;
  b.words.mB1 = 5;
  b.words.hFlag = 1;
  b.words.hValue = 12.0;
  // Differs from the block's line, so the first step has to count it.
  record_->lastCountedLine = -69;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(b.execution.phase, 0) << "the block is done";
  EXPECT_EQ(record_->executedBlocks, 1);
  EXPECT_EQ(Area().feed, 250.0);
  EXPECT_EQ(Area().speed, 1000.0);
  // M group A, the move, M group B, the macro.
  ASSERT_EQ(g_ordered.size(), 3u);
  EXPECT_EQ(g_ordered[0].code, 3);
  EXPECT_EQ(g_ordered[0].movesBefore, 0u);
  EXPECT_EQ(g_ordered[1].code, 5);
  EXPECT_EQ(g_ordered[1].movesBefore, 2u) << "one move per node";
  EXPECT_EQ(g_ordered[2].kind, kMacroH);
  EXPECT_EQ(g_ordered[2].code, 12);
  // Runs the same block again from its first phase. Its line was the last one counted, so
  // executedBlocks stays at 1.
  b.execution.phase = 0;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(record_->executedBlocks, 1) << "the same line is counted once";
}

TEST_F(CncBlockStepTest, TheCompanionsLineAndTheProgramsSameLineAreTwoBlocks) {
  IsoBlock& b = Block();
  LineTo(b, 1.0, 0.0);
  b.lineNumber = 1;
  b.sourceFile = 7;  // the companion
  EXPECT_EQ(Step(), kBlockStepDone);
  b.sourceFile = 8;  // the program's first line
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(record_->executedBlocks, 2);
}

TEST_F(CncBlockStepTest, M30EndsTheProgramAndAStepInProgressIsNotStartedTwice) {
  Block().hasWords = 1;
  Block().words.mB1Flag = 1;
  Block().words.mB1 = 30;
  EXPECT_EQ(Step(), kBlockStepEnd);
  int16_t again = -1;
  // Calls the executor directly because Step would clear the flag. The answer is done rather than
  // end, so the M30 did not run a second time.
  env_.Locked([&] { again = ExecuteCncBlock(channel_); });  // block-step flag still set
  EXPECT_EQ(again, kBlockStepDone);
}

TEST_F(CncBlockStepTest, AMessageIsPostedOnceAndWaitsWaitSec) {
  IsoBlock& b = Block();
  b.messageFlag = 1;
  std::strcpy(b.text2, "CAMBIO PEZZO");
  // 0.0305 s is 30.5 ms; the wait checked below is 30 ticks, without the fraction.
  Settings().WaitSEC = 0.0305;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(channel_->owner, TimedWaitList);
  EXPECT_EQ(channel_->requestArgument->endTick - channel_->requestArgument->startTick, 30u);
  // Ends the wait by hand instead of letting the time pass, so the next step finds the channel in
  // its normal list with the same text still in the block.
  env_.Locked([&] { CommandPool.MoveCommand(TimedWaitList, CncChannelList, channel_); });
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(channel_->owner, CncChannelList) << "a repeat posts nothing and does not wait";
  // Counted here, before the second text is posted below, so the total covers just the first
  // message and its repeat.
  int posted = 0;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name == "Evento" && e.kind == kOperatorMessageKind) {
      ++posted;
      EXPECT_EQ(e.text, "CAMBIO PEZZO");
    }
  }
  EXPECT_EQ(posted, 1);
  Settings().WaitSEC = 0.0;
  // A new text, so the missing wait can only come from WaitSEC being 0 and not from the message
  // being a repeat.
  std::strcpy(b.text2, "ALTRO");
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(channel_->owner, CncChannelList) << "WaitSEC 0 does not delay";
}

// An OUT message carries its six numbers as one (sixth x 10^10 ... first) and is told each
// time it runs, then waits WaitSEC as a plain message does.
TEST_F(CncBlockStepTest, ANumberedMessageIsPostedEachTimeWithItsNumber) {
  IsoBlock& b = Block();
  b.messageFlag = 1;
  b.outFlag = 1;
  // Each number takes two decimal digits, the first lowest: 1 + 2x10^2 + 3x10^4 + 4x10^6 + 5x10^8
  // + 6x10^10 = 60504030201. That is beyond 32 bits, but a double holds it exactly.
  const int32_t numbers[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(b.outArgs, numbers, sizeof numbers);
  std::strcpy(b.text2, "PEZZO");
  // Kept so that the last line can put the setting back. The checks in between are EXPECTs, which
  // do not leave the test early, so that line is reached even when one fails.
  const double waitSec = Settings().WaitSEC;
  // With no delay the channel is not parked, and the two steps can follow each other directly.
  Settings().WaitSEC = 0.0;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Step(), kBlockStepDone);
  std::vector<double> numbered;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "Evento") continue;
    EXPECT_EQ(e.kind, kNumberedMessageKind);
    EXPECT_EQ(e.text, "PEZZO");
    numbered.push_back(e.value);
  }
  EXPECT_EQ(numbered, (std::vector<double>{60504030201.0, 60504030201.0}));
  Settings().WaitSEC = 0.0305;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(channel_->owner, TimedWaitList);
  Settings().WaitSEC = waitSec;
}

TEST_F(CncBlockStepTest, TwoChannelsAtTheirRestartBlocksOnlyTheFirstIsShown) {
  env_.Locked([&] { BuildTwoNodeChannel(kHead, context_, second_, secondRecord_, secondNodes_); });
  for (IsoChannelRecord* r : {record_, secondRecord_}) {
    RestartByCount(r, 4, 5);
    LineTo(r->currentBlock->cnc, 20.0, 5.0);
  }
  // Chosen to differ from the targets X20 Y5, so the file shows whether it holds the point where
  // the head stands or the one the block moves to.
  Area().programmedPosition[0] = 3.0;
  Area().programmedPosition[1] = -1.5;
  // The order decides the roles: the first channel to reach its restart block gets the shown wait,
  // and the second waits behind it.
  EXPECT_EQ(Step(channel_), kBlockStepDone);
  EXPECT_EQ(Step(second_), kBlockStepDone);
  EXPECT_EQ(channel_->owner, ServiceRequestWaitList);
  EXPECT_EQ(channel_->commandCode, kRestartWaitShown);
  EXPECT_EQ(second_->owner, ServiceRequestWaitList);
  EXPECT_EQ(second_->commandCode, kRestartWaitBehind);
  int shown = 0;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "EventoDoppio") continue;
    ++shown;
    EXPECT_EQ(e.kind, kRestartEventKind);
    EXPECT_EQ(e.text, kRestartWaitText);
    EXPECT_EQ(e.value, 4.0);
    EXPECT_EQ(e.secondValue, 4.0);
  }
  EXPECT_EQ(shown, 1);
  // Although no event was fired for the second channel, its parked request already carries its own
  // channel and the text to show.
  const auto* request =
      reinterpret_cast<const ServiceArgumentRecord*>(second_->requestArgument->data);
  EXPECT_EQ(request->channelCommand, second_);
  EXPECT_STREQ(request->message, kRestartWaitText);
  // The restart block runs from its first M group once the operator starts it, and the
  // head goes back to the restart point first.
  EXPECT_EQ(Block().execution.phase, kPhaseFirstMGroup);
  EXPECT_EQ(record_->restartSwitch, 0);
  EXPECT_EQ(record_->storeRestartBlock, 1) << "from the restart block on, the run stores again";
  EXPECT_EQ(Area().restartState, 1);
  EXPECT_EQ(Area().programmedPosition[0], 3.0) << "the block still starts at the restart point";
  const std::string file = PointFile();
  EXPECT_NE(file.find("[InfoBloccoCNC]"), std::string::npos) << file;
  // The record number in the file, 10, is separate from the stored block count, 4, that the event
  // carries.
  EXPECT_NE(file.find("NumeroRecord=10"), std::string::npos) << file;
  EXPECT_NE(file.find("NomeAsseX=X2"), std::string::npos) << "the last head record stands";
  EXPECT_NE(file.find("PosizioneAsseX=    3.000"), std::string::npos) << file;
  EXPECT_NE(file.find("PosizioneAsseY=   -1.500"), std::string::npos) << file;
}

TEST_F(CncBlockStepTest, ARestartAxisWithoutANameWritesItsMarkAndNoDirection) {
  // The temporary stream closes at the end of this statement, so the old file is complete on disk
  // before the step rewrites its section.
  std::ofstream(machine_.SystemFile("puntoinizio.txt"))
      << "[InfoBloccoCNC]\r\nDirezioneAsseZ=12.000\r\nNomeAsseZ=Z\r\n[Altro]\r\nK=1\r\n";
  Area().axisIndexMap[2] = 7;  // the normal axis on slot U: no node drives it
  RestartByCount(record_, 2, 3);
  LineTo(Block(), 1.0, 2.0);
  EXPECT_EQ(Step(), kBlockStepDone);
  const std::string file = PointFile();
  EXPECT_NE(file.find("NomeAsseZ=-999"), std::string::npos) << file;
  EXPECT_NE(file.find("PosizioneAsseZ=    0.000"), std::string::npos) << file;
  // No direction is written for an axis without a name. Had the keys been replaced one by one, the
  // old DirezioneAsseZ=12.000 would still be there and would describe an axis that no longer
  // applies.
  EXPECT_EQ(file.find("DirezioneAsseZ"), std::string::npos) << "replaced as one section";
  EXPECT_NE(file.find("DirezioneAsseX"), std::string::npos) << file;
  EXPECT_NE(file.find("[Altro]"), std::string::npos) << "the other sections stay";
}

TEST_F(CncBlockStepTest, ARestartBlockWithoutMotionWritesOnlyItsRecordAndHead) {
  // Zero is a valid stored count: it must not be taken for the absence of a restart block.
  RestartByCount(record_, 0, 1);
  record_->configuredHead = 3;
  Block().hasWords = 1;
  Block().words.mA1Flag = 1;
  Block().words.mA1 = 8;
  Block().words.motionFlag = 1;
  Block().words.motionCode = 4;  // a dwell makes no motion element of kinds 0-3
  EXPECT_EQ(Step(), kBlockStepDone);
  const std::string file = PointFile();
  EXPECT_NE(file.find("NumeroTesta=3"), std::string::npos) << file;
  EXPECT_EQ(file.find("NomeAsse"), std::string::npos) << file;
}

// The block given by its number is a restart point as a stored one is: its point is written,
// the channel waits for the operator's start, and the block then runs from its first M group
// after the return move.
TEST_F(CncBlockStepTest, ARestartByNumberWritesItsPointAndWaitsForTheStartAsAStoredOne) {
  record_->restartSwitch = 1;
  record_->restartBlock = 40;
  Block().hasWords = 1;
  Block().nFlag = 1;
  // restartByCount is not set here, so the search goes by the N word. 39.9 must not be rounded up
  // to 40, which would end the search one block early; 40.2 below does end it.
  Block().nValue = 39.9;
  Block().words.mA1Flag = 1;
  Block().words.mA1 = 8;
  record_->storeRestartBlock = 0;  // a restart start stores none while it searches
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(record_->restartSwitch, 1) << "N 39 is before the restart block";
  EXPECT_EQ(record_->storeRestartBlock, 0);
  Block().nValue = 40.2;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(record_->restartSwitch, 0);
  EXPECT_EQ(record_->storeRestartBlock, 1) << "from the restart block on, the run stores again";
  EXPECT_EQ(Area().restartState, 1);
  EXPECT_EQ(Block().execution.phase, kPhaseFirstMGroup);
  EXPECT_EQ(channel_->owner, ServiceRequestWaitList) << "no wait for the operator's start";
  EXPECT_EQ(channel_->commandCode, kRestartWaitShown);
  EXPECT_NE(PointFile().find("[InfoBloccoCNC]"), std::string::npos) << "no restart point";
}

// Block 100 is far off, so both steps stay in the search. The head's position and feed follow the
// replayed words while the driver hears nothing.
TEST_F(CncBlockStepTest, AReplayMovesThePositionsAndNothingElseAndEndsAtM30) {
  record_->restartSwitch = 1;
  record_->restartByCount = 1;
  record_->restartBlock = 100;
  record_->lastCountedLine = -69;
  LineTo(Block(), 7.0, 8.0);
  Block().words.fFlag = 1;
  Block().words.fValue = 123.0;
  // Empties the log of whatever was sent before, so the check after the step covers that step
  // alone.
  link_.sent.clear();
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_TRUE(link_.sent.empty()) << "no request goes out";
  EXPECT_EQ(Area().programmedPosition[0], 7.0);
  EXPECT_EQ(Area().feed, 123.0);
  EXPECT_EQ(record_->executedBlocks, 1);
  // M30 is obeyed even while searching, so a search whose block never comes still stops at the end
  // of the program.
  Block().words.mB2Flag = 1;
  Block().words.mB2 = 30;
  EXPECT_EQ(Step(), kBlockStepEnd);
}

// Numbers are padded on the left to nine characters: 3.0 gets four spaces, and 99999.500 fills the
// field exactly. From 100000 on the text grows wider instead of losing digits. The third decimal
// is rounded, as -12.3456 shows.
TEST(RestartPointNumber, AFieldOfSevenAndThreeDecimalsElsePlain) {
  EXPECT_EQ(RestartPointNumber(3.0), "    3.000");
  EXPECT_EQ(RestartPointNumber(-12.3456), "  -12.346");
  EXPECT_EQ(RestartPointNumber(99999.5), "99999.500");
  EXPECT_EQ(RestartPointNumber(100000.0), "100000.000") << "not cut to 00000.000";
  EXPECT_EQ(RestartPointNumber(1e6), "1000000.000") << "no asterisks";
}

}  // namespace
}  // namespace server_testing
