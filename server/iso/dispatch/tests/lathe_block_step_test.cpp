// The lathe block step on the two-group lathe channel: its phases through the lathe executors
// (feed, motion on both groups, the origin phase), the tool-nose request of G41/G42 and G40, the
// G96 spindle command after the last phase, an end request that stops the phases, a G80 block
// that runs its roughing passes one element per step, and the restart search at a stored line
// with the lathe's restart wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/service_requests.h"
#include "server/executive/spindle_following.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/iso/testing/lathe_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// Slots in the per-axis arrays of the block and the head area. Slot 1 is left out because these
// tests program only the first and the third axis.
constexpr int kX = 0;
constexpr int kZ = 2;

class LatheBlockStepTest : public LatheExecutorTest {
 protected:
  // Registers one spindle and binds the first group to its index 0, so the G96 test has a spindle
  // to start. The table keeps the address of a member of this object, which is why the destructor
  // has to empty the slot.
  LatheBlockStepTest() {
    SkipSetUp();
    spindle_ = SpindleDefinition{};
    std::strcpy(spindle_.name, "S2");
    spindle_.turnMax = 4000.0;
    SpindleTable[0] = &spindle_;
    groups_[0]->spindleBound = 1;
    groups_[0]->spindleIndex = 0;
  }
  // Undoes what a step may leave behind. The spindle command is unlinked from both sides before it
  // is finished, so neither record keeps a pointer to the other. A channel still parked in a wait
  // list goes back to its own list before the base class destructor runs.
  ~LatheBlockStepTest() override {
    env_.Locked([&] {
      if (CommandRecord* s = channel_->spindleFollowing) {
        s->spindleFollowing = nullptr;
        channel_->spindleFollowing = nullptr;
        FinishCommand(s);
      }
      if (channel_->owner != nullptr && channel_->owner != LatheChannelList) {
        CommandPool.MoveCommand(channel_->owner, LatheChannelList, channel_);
      }
    });
    SpindleTable[0] = nullptr;
    ClearCncSpindleWords(kHead);
  }
  // One visit to the current block. Only the command's step counter is reset; the block's own
  // progress stays in execution.phase, so calling this again continues the same block where the
  // last visit stopped.
  int16_t Step() {
    int16_t r = 0;
    env_.Locked([&] {
      channel_->blockStep = 0;
      r = ExecuteLatheBlock(channel_);
    });
    return r;
  }
  // Writes a G1 with F; the order is Z first, then X, so LineTo(-20, 20, 300) means Z-20 X20 F300.
  // Each value goes into the programmed word and into the prepared target, since the test fills
  // the block directly. Other words and the phase are left as they are.
  void LineTo(double z, double x, double feed) {
    IsoBlockTornio& b = Block();
    b.hasWords = 1;
    b.words.motionFlag = 1;
    b.words.motionCode = 1;
    b.words.fFlag = 1;
    b.words.fValue = feed;
    b.axisFlag[kX] = b.axisFlag[kZ] = 1;
    b.axisValue[kX] = b.prepared.target[kX] = x;
    b.axisValue[kZ] = b.prepared.target[kZ] = z;
  }
  std::vector<std::vector<uint8_t>> Moves() const { return MovesIn(link_.sent); }
  // A file that does not exist gives an empty string, so the searches in the restart test then
  // fail with an empty message instead of stopping the run.
  std::string PointFile() const {
    std::ifstream in(machine_.SystemFile("puntoinizio.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  SpindleDefinition spindle_{};
  ScopedMachineFolder machine_;
};

TEST_F(LatheBlockStepTest, ALineRunsItsFeedAndMovesBothGroupsThroughTheLatheExecutors) {
  LineTo(-20.0, 20.0, 300.0);
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Area().feed, 300.0) << "feed and speed ran before the motion";
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u) << "one line per group";
  EXPECT_EQ(EntryName(moves[0], 0), "Z");
  EXPECT_EQ(EntryValue(moves[0], 0), -20.0);
  EXPECT_EQ(EntryName(moves[1], 0), "Z2");
  EXPECT_EQ(record_->executedBlocks, 1) << "counted once, by its line";
  // A channel that waits in another list can still be in the middle of its block, so the phase is
  // compared only when the channel is back in its own list.
  if (channel_->owner == LatheChannelList) EXPECT_EQ(Block().execution.phase, 0);
}

TEST_F(LatheBlockStepTest, G41AndG42WithAnOrientationSetTheToolNoseRequestAndG40ClearsIt) {
  struct Case {
    int16_t side;
    int16_t g40;
    int16_t orientation;
    int16_t before;
    int16_t after;
  };
  // Orientations 3 and 8 set the request, while 0 and 9 leave it at 0. The last two cases start
  // with the request on: G40 takes it from 1 to 0, and a block with neither code keeps the 1.
  for (const Case& c : {Case{41, 0, 3, 0, 1}, Case{42, 0, 8, 0, 1}, Case{41, 0, 0, 0, 0},
                        Case{42, 0, 9, 0, 0}, Case{0, 40, 3, 1, 0}, Case{0, 0, 3, 1, 1}}) {
    std::memset(&Block(), 0, sizeof(IsoBlockTornio));
    Block().hasWords = 1;
    Block().gCompSide = c.side;
    Block().g40 = c.g40;
    Area().toolOrientation = c.orientation;
    Area().toolNoseRequest = c.before;
    EXPECT_EQ(Step(), kBlockStepDone);
    EXPECT_EQ(Area().toolNoseRequest, c.after)
        << "G" << c.side << c.g40 << " orientation " << c.orientation;
  }
}

TEST_F(LatheBlockStepTest, AG96BlockWithTheSpindleStartedStartsTheSpindleCommandAfterItsPhases) {
  // These two numbers are expected again in the command at the end: 200 as its surface speed and
  // 30 as its reference position.
  Area().speed = 200.0;
  Area().newestPreparedPosition[kX] = 30.0;
  Block().hasWords = 1;
  Block().g96 = 96;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Area().g96Word, 96);
  EXPECT_EQ(Block().g96, 0) << "the block's mark is taken";
  EXPECT_EQ(channel_->spindleFollowing, nullptr) << "no spindle started: no command";

  GetCncSpindleWords(kHead)->spindleStarted = 1;
  // The first step took the mark, so it is set again. Between the two steps only spindleStarted
  // changes, which makes it the condition for the command.
  Block().g96 = 96;
  EXPECT_EQ(Step(), kBlockStepDone);
  CommandRecord* spindle = channel_->spindleFollowing;
  ASSERT_NE(spindle, nullptr);
  EXPECT_EQ(spindle->owner, IoWaitList);
  ASSERT_NE(SurfaceSpeedOf(spindle), nullptr);
  EXPECT_EQ(SurfaceSpeedOf(spindle)->speed, 200.0);
  EXPECT_EQ(SurfaceSpeedOf(spindle)->referencePosition, 30.0);
}

TEST_F(LatheBlockStepTest, AnEndRequestStopsThePhasesBeforeTheMotion) {
  LineTo(-20.0, 20.0, 300.0);
  // A value different from the block's F300: if the feed phase ran, the 100 would be overwritten.
  Area().feed = 100.0;
  channel_->endRequest = 1;
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Area().feed, 100.0) << "nothing after the first phase ran";
  EXPECT_TRUE(Moves().empty());
  channel_->endRequest = 0;
}

// A G80 block whose passes G80 computed at its preparation: a rapid to the stock and two cuts.
class LatheBlockStepPassesTest : public LatheBlockStepTest {
 protected:
  // Puts the head in the state after a finished preparation: a filled list, the Computed state and
  // the block's g80 mark. The plane is Z first and X second, the same order in which Add takes its
  // numbers.
  LatheBlockStepPassesTest() {
    env_.Locked([&] { buf_ = NewProfileCycleBuffer(kHead); });
    Area().profileCycleState = static_cast<int16_t>(ProfileCycleState::Computed);
    buf_->snapshot.planeAxis[0] = kZ;
    buf_->snapshot.planeAxis[1] = kX;
    Add(MotionKind::Rapid, 0, 30, -2, 25);
    Add(MotionKind::Line, -2, 25, -40, 25);  // (Z, X)
    Add(MotionKind::Line, -40, 25, -40, 27);
    Block().hasWords = 1;
    Block().g80 = 80;
  }
  ~LatheBlockStepPassesTest() override {
    env_.Locked([&] { FreeProfileCycleTornio(kHead); });
  }
  // Appends one element with both plane axes programmed. The caller keeps the path joined, each
  // start being the end before it, as in (-2, 25) to (-40, 25) and then (-40, 25) to (-40, 27).
  void Add(MotionKind kind, double z0, double x0, double z1, double x1) {
    MotionElement& m = buf_->generated[buf_->generatedCount++];
    m = MotionElement{};
    m.kind = static_cast<int16_t>(kind);
    m.axisProgrammed[kZ] = m.axisProgrammed[kX] = 1;
    m.start[kZ] = z0;
    m.start[kX] = x0;
    m.end[kZ] = z1;
    m.end[kX] = x1;
  }
  // The first group's moves (the second group repeats them).
  std::vector<std::vector<uint8_t>> FirstGroupMoves() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : Moves()) {
      if (EntryName(m, 0) == "Z") out.push_back(m);
    }
    return out;
  }

  // Use it only while the cycle runs. Once the last element is done or a cut fails,
  // ProfileBufferOf(kHead) is null, so the tests ask that function instead of this pointer.
  ProfileCycleBuffer* buf_ = nullptr;
};

TEST_F(LatheBlockStepPassesTest, EachStepRunsOnePassElementAtTheGCodesThenTheBlockGoesOn) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Step(), kBlockStepDone);
    ASSERT_EQ(FirstGroupMoves().size(), static_cast<size_t>(i + 1)) << "one element per step";
    EXPECT_EQ(Block().execution.phase, kPhaseGCodesForatrice) << "the block stays at its passes";
    EXPECT_EQ(ProfileBufferOf(kHead)->generatedIndex, i + 1);
  }
  const auto moves = FirstGroupMoves();
  EXPECT_EQ(EntryValue(moves[0], 0), -2.0);
  EXPECT_EQ(EntryValue(moves[1], 0), -40.0);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kX], 27.0);

  // Index 3 has reached the count of 3, so this visit only closes the cycle. The remaining phases
  // need a fifth visit, and still the block counts as one.
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(FirstGroupMoves().size(), 3u) << "the list done: the cycle ends, nothing sent";
  EXPECT_EQ(ProfileBufferOf(kHead), nullptr);
  EXPECT_EQ(Area().profileCycleState, 0);
  EXPECT_EQ(Block().g80, 0);

  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Block().execution.phase, 0) << "the block ran its last phases";
  EXPECT_EQ(FirstGroupMoves().size(), 3u);
  EXPECT_EQ(record_->executedBlocks, 1) << "the visits count the block once";
}

TEST_F(LatheBlockStepPassesTest, APendingCutParksTheChannelAndTheNextStepRunsTheNextElement) {
  // The second number makes the driver report the motion as still running. Only feed moves get
  // this answer, so the first step, a rapid, passes and the second one parks the channel.
  link_.answers[kFeedMoveCode] = {0, 1};
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(channel_->owner, LatheChildWaitList) << "the cut waits for its motion";
  EXPECT_EQ(Block().execution.phase, kPhaseGCodesForatrice);
  EXPECT_EQ(buf_->generatedIndex, 2) << "the cut counts as sent";
  link_.answers.erase(kFeedMoveCode);
  // Plays the end of the motion by giving the channel back. The index moved on before the wait, so
  // the next step must send the third element and not repeat the cut.
  env_.Locked([&] { CommandPool.MoveCommand(channel_->owner, LatheChannelList, channel_); });
  EXPECT_EQ(Step(), kBlockStepDone);
  ASSERT_EQ(FirstGroupMoves().size(), 3u);
  EXPECT_EQ(EntryValue(FirstGroupMoves()[2], 0), -40.0);
  EXPECT_EQ(buf_->generatedIndex, 3);
}

TEST_F(LatheBlockStepPassesTest, AnAxisFaultOnACutEndsTheRunAndTheCycle) {
  // The first number is the driver's error, and it turns up again in the logged message as 7.
  link_.answers[kFeedMoveCode] = {7, 0};
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_EQ(Step(), kStepError);
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:7"), std::string::npos) << env_.Log();
  EXPECT_EQ(ProfileBufferOf(kHead), nullptr);
  EXPECT_EQ(Area().profileCycleState, 0);
  ASSERT_EQ(FirstGroupMoves().size(), 2u) << "the rapid and the refused cut";
  EXPECT_EQ(EntryValue(FirstGroupMoves()[1], 0), -40.0);
}

TEST_F(LatheBlockStepTest, ARestartAtAStoredLineRebuildsTheStateThenWaitsAtThatLine) {
  record_->restartSwitch = 1;
  record_->restartByCount = 1;
  record_->restartBlock = 12;
  std::snprintf(record_->programName, sizeof record_->programName, "%s", "SHAFT.PRG");
  Block().lineNumber = 11;
  LineTo(-5.0, 30.0, 300.0);
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_TRUE(Moves().empty()) << "a passed block only rebuilds the head's state";
  EXPECT_EQ(Area().programmedPosition[kZ], -5.0);

  Block().lineNumber = 12;
  LineTo(-20.0, 20.0, 300.0);
  EXPECT_EQ(Step(), kBlockStepDone);
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(channel_->owner, ServiceRequestWaitList);
  EXPECT_EQ(channel_->commandCode, kRestartWaitShown);
  EXPECT_EQ(record_->restartSwitch, 0);
  EXPECT_EQ(Area().restartState, 1);
  EXPECT_EQ(Block().execution.phase, 3) << "the restart block runs from its first M group";
  int shown = 0;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "EventoDoppio") continue;
    ++shown;
    EXPECT_EQ(e.kind, kRestartEventKindTornio);
    EXPECT_EQ(e.text, kRestartWaitTextTornio);
    EXPECT_EQ(e.value, 12.0);
  }
  // The loop above checks nothing when no event matches, so the count is needed to prove that the
  // message was shown exactly once.
  EXPECT_EQ(shown, 1);
  const std::string file = PointFile();
  EXPECT_NE(file.find("[InfoBloccoTORNIO]"), std::string::npos) << file;
  EXPECT_NE(file.find("NumeroRecord=12"), std::string::npos) << file;
}

}  // namespace
}  // namespace server_testing
