// The lathe motion executor on a recording driver, two axis groups in Z-X: the tool-nose
// registers, the synchronised thread's phases, the extra path-mode records after G6, the
// restart copy, the origin selection, arm lengths, path lengths, the run-ahead and refusals.
#include "server/iso/lathe/lathe_motion_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/channel/motion_ring.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/testing/lathe_executor_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"

namespace server_testing {
namespace {

// Slots: X is 0, Z is 2; the lathe's first plane axis is Z, the second X.
constexpr int kX = 0;
constexpr int kZ = 2;

class LatheMotionExecutorTest : public LatheExecutorTest {
 protected:
  // The block in execution through the lathe builder, then the executor.
  int16_t ExecuteBlock() {
    int16_t result = 0;
    env_.Locked([&] {
      MotionElement e{};
      (void)BuildMotionElementTornio(&Block(), &e, record_);
      result = ExecuteMotionBlockTornio(&e, channel_);
    });
    return result;
  }
  // SHAFT.PRG's two closing lines (Z-10, Z-20) queued in the channel's motion ring.
  void QueueTwoClosingLines() {
    IsoBlockTornio lines[2]{};
    MotionElement moves[2] = {Element(MotionKind::Line, {kZ}, {0, 0, -10}),
                              Element(MotionKind::Line, {kZ}, {0, 0, -20}, {0, 0, -10})};
    env_.Locked([&] {
      for (int i = 0; i < 2; ++i) {
        lines[i].lineNumber = 2 + i;
        (void)QueueMotionBlockTornio(channel_, nullptr, &lines[i], &moves[i], kQueueTag);
      }
    });
  }
};

TEST_F(LatheMotionExecutorTest, ToolNoseRegisterByOrientation) {
  const double r = 0.8;
  const struct {
    int16_t orientation;
    double first;   // Z
    double second;  // X
  } cases[] = {{0, 0, 0}, {1, -r, -r}, {2, 0, -r}, {3, r, -r}, {4, r, 0}, {5, r, r},
               {6, 0, r}, {7, -r, r},  {8, -r, 0}, {9, r, r},  {-1, r, r}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    link_.sent.clear();
    SkipSetUp();
    Area().preparation.toolRadius = -r;  // the magnitude counts
    Area().toolOrientation = c.orientation;
    Area().toolNoseRequest = 1;
    Area().toolNoseState = 0;
    EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5})), kStepDone);
    const auto nose = Registers(kToolNoseRegister);
    ASSERT_EQ(nose.size(), 2u) << "one per group";
    EXPECT_EQ(FieldAt<int16_t>(nose[0], 12), 2);
    EXPECT_EQ(RegisterName(nose[0], 0), "Z");
    EXPECT_NEAR(RegisterValue(nose[0], 0), c.first, 1e-12);
    EXPECT_EQ(RegisterName(nose[0], 1), "X");
    EXPECT_NEAR(RegisterValue(nose[0], 1), c.second, 1e-12);
    EXPECT_EQ(RegisterName(nose[1], 0), "Z2");
  }
}

TEST_F(LatheMotionExecutorTest, ToolNoseRequestHeldSendsOnceAndItsClearingZerosOnce) {
  SkipSetUp();
  Area().preparation.toolRadius = 0.4;
  Area().toolOrientation = 3;
  Area().toolNoseRequest = 1;
  const int16_t expectedStates[] = {1, 2, 2};
  for (int16_t state : expectedStates) {
    Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5}));
    EXPECT_EQ(Area().toolNoseState, state);
  }
  EXPECT_EQ(Registers(kToolNoseRegister).size(), 2u);
  Area().toolNoseRequest = 0;
  Execute(Element(MotionKind::Line, {kZ}, {0, 0, -6}));
  EXPECT_EQ(Area().toolNoseState, -1);
  const auto nose = Registers(kToolNoseRegister);
  ASSERT_EQ(nose.size(), 4u);
  EXPECT_EQ(RegisterValue(nose[2], 0), 0.0);
  EXPECT_EQ(RegisterValue(nose[2], 1), 0.0);
  Execute(Element(MotionKind::Line, {kZ}, {0, 0, -7}));
  EXPECT_EQ(Area().toolNoseState, 0);
  EXPECT_EQ(Registers(kToolNoseRegister).size(), 4u);
}

// A thread from (Z -5, X 30) to (Z -20, X 27) with lead 0 on a driver that finishes at once.
TEST_F(LatheMotionExecutorTest, ThreadRunsItsFivePhasesInOneCallAndQueuesALine) {
  SkipSetUp();
  OffsetRecorder recorder;
  SetToolpathRecorder(&recorder);
  Area().threadLead = 0.0;
  const MotionElement thread = Element(MotionKind::ThreadLine, {kX, kZ}, {27, 0, -20}, {30, 0, -5});
  EXPECT_EQ(Execute(thread), kStepDone);
  const auto phases = Sent(kThreadCycleCode);
  ASSERT_EQ(phases.size(), 9u) << "six for the first group, three with entries for the second";
  const double spindle = std::hypot(3.0, 15.0) * 360.0;
  const struct {
    int16_t phase;
    std::vector<std::pair<std::string, double>> entries;
  } first[] = {
      {1, {{"S2", 1.0}, {"Z", 2.0}, {"X", 2.0}}},
      {2, {{"S2", 0.0}, {"Z", -5.0}, {"X", 30.0}}},
      {2, {{"S2", spindle}, {"Z", -20.0}, {"X", 27.0}}},
      {3, {{"S2", 0.0}}},
      {4, {{"S2", 0.0}}},
      {5, {{"S2", 0.0}}},
  };
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto& r = phases[i];
    EXPECT_EQ(FieldAt<int16_t>(r, 2), 40);
    EXPECT_EQ(FieldAt<int16_t>(r, 14), first[i].phase);
    EXPECT_EQ(FieldAt<int16_t>(r, 20), kHead + 1);
    EXPECT_EQ(FieldAt<int32_t>(r, 16), i == 0 ? 8 : 0);
    EXPECT_EQ(FieldAt<int32_t>(r, 22), i == 0 ? 100 : 0);
    ASSERT_EQ(FieldAt<int16_t>(r, 12), static_cast<int16_t>(first[i].entries.size()));
    EXPECT_EQ(FieldAt<uint16_t>(r, 10), 42 + 16 * first[i].entries.size());
    for (size_t n = 0; n < first[i].entries.size(); ++n) {
      EXPECT_EQ(NameAt(r, 26 + 16 * n), first[i].entries[n].first);
      EXPECT_NEAR(FieldAt<double>(r, 34 + 16 * n), first[i].entries[n].second, 1e-9);
    }
  }
  EXPECT_EQ(FieldAt<int16_t>(phases[6], 2), 41);
  EXPECT_EQ(FieldAt<int16_t>(phases[6], 12), 2) << "the second group has no spindle axis";
  EXPECT_EQ(FieldAt<int16_t>(phases[8], 14), 2);
  EXPECT_EQ(Area().threadCycleState, 0);
  EXPECT_EQ(recorder.elements, 1) << "the thread's line, once";
  EXPECT_EQ(Block().motionRingMark, 1) << "the block's motion is queued";
  EXPECT_EQ(record_->currentMotionBlock.motionCode, 1) << "as a line";
  EXPECT_EQ(nodes_[0]->requestArgument, nullptr);
}

TEST_F(LatheMotionExecutorTest, ThreadLeadAboveTheLimitDividesTheSpindleTurn) {
  SkipSetUp();
  Area().threadLead = -1.5;  // the magnitude
  Execute(Element(MotionKind::ThreadLine, {kZ}, {30, 0, -20}, {30, 0, -5}));
  const auto phases = Sent(kThreadCycleCode);
  ASSERT_GE(phases.size(), 3u);
  EXPECT_NEAR(FieldAt<double>(phases[2], 34), 15.0 / 1.5 * 360.0, 1e-9);
}

TEST_F(LatheMotionExecutorTest, APendingThreadPhaseParksTheGroupAndRepeatsTheElement) {
  SkipSetUp();
  link_.answers[kThreadCycleCode] = {0, 1};
  const MotionElement thread = Element(MotionKind::ThreadLine, {kZ}, {30, 0, -20}, {30, 0, -5});
  EXPECT_EQ(Execute(thread), kStepWait);
  EXPECT_EQ(Sent(kThreadCycleCode).size(), 1u);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, kThreadPhaseWaitCode);
  ASSERT_NE(nodes_[0]->requestArgument, nullptr);
  EXPECT_EQ(FieldAt<int16_t>(std::vector<uint8_t>(nodes_[0]->requestArgument->data,
                                                  nodes_[0]->requestArgument->data + 16),
                             14),
            1);
  EXPECT_EQ(channel_->owner, LatheChildWaitList);
  EXPECT_EQ(Area().repeatElement, 1);
  EXPECT_EQ(Area().threadCycleState, 1);
  EXPECT_EQ(record_->allChildrenBits, 1u);
}

// A thread on a channel whose groups hold the plane axes but no spindle run as an axis (a
// spindle of its own is not one): its phases 3-5 would name nothing and never go out, so the
// thread was skipped uncut after phases 1 and 2 had set up the core's table. It is refused
// before any phase, with the block, and the run ends.
TEST_F(LatheMotionExecutorTest, AThreadWithoutASpindleAxisIsRefusedBeforeAnyPhase) {
  SkipSetUp();
  groups_[0]->spindleAxisBound = 0;
  const MotionElement thread = Element(MotionKind::ThreadLine, {kX, kZ}, {27, 0, -20}, {30, 0, -5});
  EXPECT_EQ(Execute(thread), kStepError);
  EXPECT_TRUE(Sent(kThreadCycleCode).empty());
  EXPECT_EQ(Area().threadCycleState, 0);
  EXPECT_EQ(channel_->errorWord, -112);
  EXPECT_NE(env_.Log().find("Nome mandrino errato\rCodice: G1 Z-20 X20"), std::string::npos)
      << env_.Log();
  EXPECT_EQ(Block().motionRingMark, 0) << "nothing queued";
}

TEST_F(LatheMotionExecutorTest, ARefusedThreadPhaseIsReportedAtLatheSeverity) {
  SkipSetUp();
  Settings().TimeBeforeSendErrorToGUI = 0;  // past the error window: the clients are told
  env_.clock.Advance(10);
  link_.answers[kThreadCycleCode] = {7, 0};
  EXPECT_EQ(Execute(Element(MotionKind::ThreadLine, {kZ}, {30, 0, -20}, {30, 0, -5})), kStepError);
  EXPECT_EQ(channel_->errorWord, -112);
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Anomalia movimentazione assi:7\rCodice: G1 Z-20 X20"), std::string::npos)
      << log;
  bool atLatheSeverity = false;
  for (const auto& e : env_.Events()) {
    if (e.text.find("Anomalia movimentazione assi:7") != std::string::npos) {
      atLatheSeverity = e.value == -4.0;
    }
  }
  EXPECT_TRUE(atLatheSeverity);
}

TEST_F(LatheMotionExecutorTest, OvertravelOfALineIsReportedAsSuch) {
  SkipSetUp();
  link_.answers[kFeedMoveCode] = {19, 0};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5})), kStepError);
  EXPECT_EQ(channel_->errorWord, -112);
  EXPECT_NE(env_.Log().find("Asse in oltre corsa\rCodice: G1 Z-20 X20"), std::string::npos)
      << env_.Log();
}

// The path-mode start records of the first group (code 1): value and three doubles.
struct PathRecord {
  int16_t value;
  double values[3];
};
std::vector<PathRecord> PathRecords(const std::vector<std::vector<uint8_t>>& sent) {
  std::vector<PathRecord> out;
  for (const auto& r : sent) {
    if (FieldAt<int16_t>(r, 0) != kPathModeCode || FieldAt<int16_t>(r, 2) != 40) continue;
    out.push_back({FieldAt<int16_t>(r, 60),
                   {FieldAt<double>(r, 62), FieldAt<double>(r, 70), FieldAt<double>(r, 78)}});
  }
  return out;
}

TEST_F(LatheMotionExecutorTest, AfterG6TheSecondPathRecordGoesOutRewrittenThreeTimesFirst) {
  for (double factor : {1.0, 0.5}) {
    SCOPED_TRACE(factor);
    link_.sent.clear();
    Words().registersSent = 1;
    Area().offsetsSent = 1;
    Words().pathModeActive = 0;
    Words().rapidPending = 0;
    Area().afterG6Word = 1;
    Area().latheFactor = factor;
    Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5}));
    const auto records = PathRecords(link_.sent);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].value, 5) << "the first record as always";
    if (factor == 1.0) {
      const PathRecord expected[] = {
          {24, {10, 0, 0}}, {23, {100, 0, 0}}, {2, {-1, 1, 1}}, {2, {-1, 1, 1}}};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i + 1].value, expected[i].value);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(records[i + 1].values[k], expected[i].values[k]);
      }
    } else {
      for (int i = 1; i < 5; ++i) EXPECT_EQ(records[i].values[0], 0.05) << "STC, unchanged";
    }
    EXPECT_EQ(Area().afterG6Word, 0);
  }
}

TEST_F(LatheMotionExecutorTest, RestartStateTwoBuildsTheSameElementWithoutAdvancing) {
  Area().programmedPosition[kZ] = -5.0;
  Area().previousPosition[kZ] = -2.0;
  Block().axisFlag[kZ] = 1;
  Block().prepared.target[kZ] = -20.0;
  Block().words.motionFlag = 1;
  Block().words.motionCode = 1;
  Area().restartState = 2;
  MotionElement first{};
  MotionElement second{};
  env_.Locked([&] {
    BuildMotionElementTornio(&Block(), &first, record_);
    BuildMotionElementTornio(&Block(), &second, record_);
  });
  EXPECT_EQ(first.start[kZ], -2.0);
  EXPECT_EQ(first.end[kZ], -20.0);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(Area().programmedPosition[kZ], -5.0);
  // The repeat-element word rebuilds the last element once, from the head's positions.
  Area().restartState = 0;
  Area().repeatElement = 1;
  MotionElement repeated{};
  env_.Locked([&] { BuildMotionElementTornio(&Block(), &repeated, record_); });
  EXPECT_EQ(repeated.start[kZ], -2.0);
  EXPECT_EQ(repeated.end[kZ], -5.0);
  EXPECT_EQ(Area().repeatElement, 0);
  // Otherwise every axis advances, programmed or not.
  Block().prepared.target[kX] = 12.0;
  MotionElement next{};
  env_.Locked([&] { BuildMotionElementTornio(&Block(), &next, record_); });
  EXPECT_EQ(next.start[kZ], -5.0);
  EXPECT_EQ(Area().programmedPosition[kZ], -20.0);
  EXPECT_EQ(Area().programmedPosition[kX], 12.0);
}

// An inch lathe restarts on a block that programs Z only; the blocks before it had put X at
// 1 in and Y at 0.5 in. The return brings Z and X back first, then the third axis of the map
// (Y), each in millimetres, then the block moves from that point.
TEST_F(LatheMotionExecutorTest, AnInchRestartReturnsEveryAxisInMmPlaneFirstThenTheBlock) {
  SkipSetUp();
  constexpr int kY = 1;
  Area().inchMode = 1;
  Area().programmedPosition[kX] = 1.0;
  Area().programmedPosition[kY] = 0.5;
  Area().programmedPosition[kZ] = -0.2;
  Block().words.motionFlag = 1;
  Block().words.motionCode = 1;
  Block().axisFlag[kZ] = 1;
  Block().prepared.target[kX] = 1.0;
  Block().prepared.target[kY] = 0.5;
  Block().prepared.target[kZ] = -2.0;
  Area().restartState = 1;
  link_.answers[kFeedMoveCode] = {0, 1};
  const struct {
    const char* phase;
    std::vector<std::pair<std::string, double>> entries;
    int16_t stateAfter;
  } phases[] = {
      {"Z and X", {{"X", 25.4}, {"Z", -5.08}}, kRestartToolAxisNext},
      {"the third axis", {{"Y", 12.7}}, kRestartReturnDone},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.phase);
    EXPECT_EQ(ExecuteBlock(), kStepWait);
    const auto moves = MovesIn(link_.sent);
    ASSERT_EQ(moves.size(), 2u);
    ASSERT_EQ(FieldAt<int16_t>(moves[0], 14), static_cast<int16_t>(phase.entries.size()));
    for (size_t n = 0; n < phase.entries.size(); ++n) {
      EXPECT_EQ(EntryName(moves[0], static_cast<int>(n)), phase.entries[n].first);
      EXPECT_NEAR(EntryValue(moves[0], static_cast<int>(n)), phase.entries[n].second, 1e-9);
    }
    EXPECT_EQ(Area().restartState, phase.stateAfter);
    env_.Locked([&] {
      for (CommandRecord* node : nodes_)
        CommandPool.MoveCommand(node->owner, ProcessStepList, node);
      CommandPool.MoveCommand(channel_->owner, LatheChannelList, channel_);
    });
    link_.sent.clear();
  }
  link_.answers.clear();
  EXPECT_EQ(ExecuteBlock(), kStepDone);
  const auto moves = MovesIn(link_.sent);
  ASSERT_EQ(moves.size(), 2u);
  ASSERT_EQ(EntryName(moves[0], 0), "Z");
  EXPECT_NEAR(EntryValue(moves[0], 0), -50.8, 1e-9) << "the block's own Z";
  EXPECT_NEAR(record_->lastElementLength, 1.8, 1e-9) << "from the return's point";
  EXPECT_EQ(Area().restartState, 0);
}

TEST_F(LatheMotionExecutorTest, BuilderKinds) {
  const struct {
    const char* name;
    int16_t motionFlag, motionCode, bareR;
    int16_t kind, feed;
  } cases[] = {
      {"G0", 1, 0, 0, 0, 0},    {"G1", 1, 1, 0, 1, 1},    {"G3", 1, 3, 0, 3, 1},
      {"G32", 1, 32, 0, 32, 1}, {"modal", 0, 0, 0, 1, 1}, {"G32 bare R", 1, 32, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area().modalFeedMotion = 1;
    Block().words.motionFlag = c.motionFlag;
    Block().words.motionCode = c.motionCode;
    Block().rWithoutValue = c.bareR;
    MotionElement e{};
    int16_t built = 0;
    env_.Locked([&] { built = BuildMotionElementTornio(&Block(), &e, record_); });
    EXPECT_EQ(built, 1);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(Area().feedCommand, c.feed);
    EXPECT_EQ(Area().interpolatedMotion, c.feed);
  }
}

TEST_F(LatheMotionExecutorTest, G54WithAClearedShiftTableAndG53GiveZeroOrigins) {
  HeadOffsetWords& w = *GetLatheOffsetWords(kHead);
  w.originShift[kX] = 1.5;
  w.axisOffset[kZ] = 0.25;
  for (int16_t code : {54, 53}) {
    SCOPED_TRACE(code);
    link_.sent.clear();
    for (double& o : w.originOffset) o = 7.0;
    Block().g53Mode2 = code;
    env_.Locked([&] { ExecuteG53BlockTornio(channel_); });
    for (double o : w.originOffset) EXPECT_EQ(o, 0.0);
    EXPECT_EQ(Area().offsetsSent, 1);
    const auto offsets = Registers(kAxisOffsetRegister);
    ASSERT_EQ(offsets.size(), 2u) << "one per group, no arm lengths without a virtual pair";
    EXPECT_EQ(RegisterName(offsets[0], 0), "X");
    EXPECT_EQ(RegisterValue(offsets[0], 0), 1.5);
    EXPECT_EQ(RegisterName(offsets[0], 2), "Z");
    EXPECT_EQ(RegisterValue(offsets[0], 2), 0.25);
  }
  // G54 sums each entry's two values in ten-thousandths.
  Area().manualShift[kX][0] = 1000.0;
  Area().manualShift[kX][1] = 500.0;
  Block().g53Mode2 = 54;
  env_.Locked([&] { ExecuteG53BlockTornio(channel_); });
  EXPECT_DOUBLE_EQ(w.originOffset[kX], 0.15);
  // Another code sends nothing.
  link_.sent.clear();
  Block().g53Mode2 = 0;
  env_.Locked([&] { ExecuteG53BlockTornio(channel_); });
  EXPECT_TRUE(link_.sent.empty());
}

TEST_F(LatheMotionExecutorTest, FirstElementSendsItsRegistersAndOffsetsThenALinePerGroup) {
  Words().pathModeInhibit = 1;
  GetLatheOffsetWords(kHead)->originOffset[kZ] = 2.0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5})), kStepDone);
  EXPECT_EQ(Registers(kAxisPresentRegister).size(), 2u);
  const auto offsets = Registers(kAxisOffsetRegister);
  ASSERT_EQ(offsets.size(), 2u) << "no virtual pair: no arm lengths";
  EXPECT_EQ(RegisterValue(offsets[0], 2), 2.0) << "from the lathe's offset words";
  const auto moves = MovesIn(link_.sent);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(EntryName(moves[0], 0), "Z");
  EXPECT_EQ(EntryValue(moves[0], 0), -5.0);
  // Offsets sent: the next element sends no registers.
  link_.sent.clear();
  Execute(Element(MotionKind::Line, {kZ}, {0, 0, -6}, {0, 0, -5}));
  EXPECT_TRUE(Registers(kAxisOffsetRegister).empty());
}

TEST_F(LatheMotionExecutorTest, RefusedRegisterWritesAreNotExamined) {
  Words().pathModeInhibit = 1;
  Area().toolNoseRequest = 1;
  link_.answers[kAxisRegisterWriteCode] = {43, 0};
  const size_t logged = env_.Log().size();
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5})), kStepDone);
  EXPECT_EQ(Registers(kAxisPresentRegister).size(), 2u);
  EXPECT_EQ(Registers(kAxisOffsetRegister).size(), 2u);
  EXPECT_EQ(Registers(kToolNoseRegister).size(), 2u);
  EXPECT_EQ(MovesIn(link_.sent).size(), 2u) << "the moves go out";
  EXPECT_EQ(env_.Log().size(), logged) << "nothing reported";
  EXPECT_EQ(channel_->errorWord, 0);
}

TEST_F(LatheMotionExecutorTest, PathLengthsInTheZXPlane) {
  SkipSetUp();
  const double r = 4.0;
  // Z is the first plane coordinate, X the second; centre at the origin.
  auto arc = [&](double a0, double a1) {
    return Element(MotionKind::CounterClockwise, {kX, kZ}, {r * std::sin(a1), 0, r * std::cos(a1)},
                   {r * std::sin(a0), 0, r * std::cos(a0)});
  };
  const struct {
    const char* name;
    MotionElement element;
    double length;
  } cases[] = {
      {"0.0005 rad arc", arc(0.2, 0.2005), 0.0005 * r},
      {"0.005 rad arc", arc(0.2, 0.205), 0.005 * r},
      {"full circle", arc(0.2, 0.2), 2 * std::numbers::pi * r},
      {"Z-X line", Element(MotionKind::Line, {kX, kZ}, {3, 0, 4}), 5.0},
      {"thread", Element(MotionKind::ThreadLine, {kZ}, {0, 0, -5}), 0.0},
  };
  double total = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Execute(c.element);
    EXPECT_NEAR(record_->lastElementLength, c.length, 1e-9);
    total += c.length;
    EXPECT_NEAR(Words().totalPathLength, total, 1e-9);
  }
}

TEST_F(LatheMotionExecutorTest, RunAheadAtTheCoreWindowParksTheGroups) {
  SkipSetUp();
  link_.queued = kRunAheadBlocks - 1;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5})), kStepDone);
  EXPECT_EQ(channel_->owner, LatheChannelList);
  link_.queued = kRunAheadBlocks;
  Block().motionRingMark = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -6}, {0, 0, -5})), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[1]->owner, MotionWaitList);
  EXPECT_EQ(channel_->owner, LatheChildWaitList);
}

TEST_F(LatheMotionExecutorTest, APendingPathEndParksAndRepeatsTheElement) {
  SkipSetUp();
  Words().pathModeActive = 1;
  link_.answers[kPathModeEndCode] = {0, 1};
  EXPECT_EQ(Execute(Element(MotionKind::ThreadLine, {kZ}, {0, 0, -5})), kStepWait)
      << "a thread ends the path mode as a rapid does";
  EXPECT_EQ(Area().repeatElement, 1);
  EXPECT_EQ(channel_->owner, LatheChildWaitList);
  EXPECT_TRUE(Sent(kThreadCycleCode).empty());
}

// A lathe program ends with the head's path mode on: its motion end closes the path on every
// group, so the next program's first rapid has no path to end and its first feed move opens
// the path again. Left open in the head's words, the next program sent a path end at its first
// rapid and fed every move outside the path mode until then.
TEST_F(LatheMotionExecutorTest, TheMotionEndClosesThePathModeAndTheNextFeedMoveOpensItAgain) {
  SkipSetUp();
  Words().pathModeInhibit = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, -5})), kStepDone);
  ASSERT_EQ(Sent(kPathModeCode).size(), 4u) << "two path-mode records per group";
  int16_t ended = -1;
  env_.Locked([&] { ended = EndLatheHeadMotion(channel_); });
  EXPECT_EQ(ended, kStepDone);
  EXPECT_EQ(Sent(kPathModeEndCode).size(), 2u);
  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Rapid, {kZ}, {0, 0, 5}, {0, 0, -5})), kStepDone);
  EXPECT_TRUE(Sent(kPathModeEndCode).empty()) << "no path left to end";
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kZ}, {0, 0, 2}, {0, 0, 5})), kStepDone);
  EXPECT_EQ(Sent(kPathModeCode).size(), 4u) << "the feed move opens the path again";
  EXPECT_EQ(Words().pathModeActive, 1);
}

// The line indices of the block notifications heard, in order (a block notification names
// its program; the element notifications do not).
std::vector<double> AnnouncedLines(const std::vector<FiredEvent>& events) {
  std::vector<double> lines;
  for (const FiredEvent& e : events) {
    if (e.name == "OnCompleteElement" && !e.messageText.empty())
      lines.push_back(e.elements.value[30]);
  }
  return lines;
}

// A path's last lines still in the core's queue when the motion end's path-mode end is taken
// at once: each is announced once, in line order, before the ring goes. Flushed unannounced,
// SHAFT.PRG's closing G1 X40 Z-20 was never heard by the clients.
TEST_F(LatheMotionExecutorTest, AMotionEndTakenAtOnceAnnouncesTheBlocksStillQueued) {
  ProgramRecord program{};
  std::strcpy(program.name, "C:\\TORNIO\\SHAFT.PRG");
  context_.program = &program;
  Settings().GraficaCNC = 1;
  QueueTwoClosingLines();
  ASSERT_NE(record_->motionRing, nullptr);
  nodes_[0]->latheQueuedMotion = 1;
  GetHeadCycleWords(kHead)->motionQueued = 1;
  const auto blocks = [&] { return AnnouncedLines(env_.Events()); };
  ASSERT_TRUE(blocks().empty()) << "nothing reported before the core has passed them";
  int16_t ended = -1;
  env_.Locked([&] { ended = EndLatheHeadMotion(channel_); });
  EXPECT_EQ(ended, kStepDone) << "the path-mode ends were taken at once";
  EXPECT_EQ(blocks(), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(record_->motionRing, nullptr);
  EXPECT_EQ(nodes_[0]->latheQueuedMotion, 0);
  context_.program = nullptr;
}

// The same lines when the path-mode end waited: at the motion signal that ends it the core
// has let the handle go and refuses the progress query with 9. The path ran to its end, so
// the lines are announced in order; another refusal (an axis fault) drops them unheard. Both
// went unheard before, SHAFT.PRG's last line among them.
TEST_F(LatheMotionExecutorTest, APathEndThatWaitedAnnouncesItsLinesWhenTheCoreLetsTheHandleGo) {
  ProgramRecord program{};
  std::strcpy(program.name, "C:\\TORNIO\\SHAFT.PRG");
  context_.program = &program;
  Settings().GraficaCNC = 1;
  const auto blocks = [&] { return AnnouncedLines(env_.Events()); };
  for (const int16_t status : {int16_t{9}, int16_t{7}}) {
    SCOPED_TRACE(status);
    const size_t heard = blocks().size();
    QueueTwoClosingLines();
    nodes_[0]->latheQueuedMotion = 1;
    nodes_[0]->commandCode = kMotionEndWaitCode;
    link_.answers[kQueueStatusCode] = {status, 0};
    env_.Locked([&] { SendMotionBlocksTornio(nodes_[0]); });
    const std::vector<double> all = blocks();
    const std::vector<double> now(all.begin() + static_cast<std::ptrdiff_t>(heard), all.end());
    const std::vector<double> expected =
        status == 9 ? std::vector<double>{1.0, 2.0} : std::vector<double>{};
    EXPECT_EQ(now, expected);
    EXPECT_EQ(record_->motionRing, nullptr);
    EXPECT_EQ(nodes_[0]->latheQueuedMotion, 0);
  }
  context_.program = nullptr;
}

TEST_F(LatheMotionExecutorTest, FeedAndSpeedCopy) {
  Block().words.fFlag = 1;
  Block().words.fValue = 250.0;
  Block().words.sFlag = 1;
  Block().words.sValue = 1200;
  env_.Locked([&] { EXPECT_EQ(CopyFeedSpeedTornio(channel_), 0); });
  EXPECT_EQ(Area().feed, 250.0);
  EXPECT_EQ(Area().speed, 1200.0);
  EXPECT_EQ(Area().speed2, 1200.0);
}

TEST_F(LatheMotionExecutorTest, TheHeadResetClearsTheLatheWords) {
  HeadArea& a = Area();
  a.toolNoseRequest = 1;
  a.toolNoseState = 2;
  a.threadCycleState = 4;
  a.repeatElement = 1;
  a.g96Word = 96;
  env_.Locked([&] { ResetHeadAreaTornio(kHead, nullptr); });
  EXPECT_EQ(a.toolNoseRequest, 0);
  EXPECT_EQ(a.toolNoseState, 0);
  EXPECT_EQ(a.threadCycleState, 0);
  EXPECT_EQ(a.repeatElement, 0);
  EXPECT_EQ(a.g96Word, 0);
}

TEST_F(LatheMotionExecutorTest, MotionProgramModeThreeTakesLinesAndLeavesArcsToTheHead) {
  SkipSetUp();
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MOTION"), {{"", 1, "NOP"}});
  record_->motionProgramMode = 3;
  std::strcpy(record_->motionProgramName, "MOTION");
  const int32_t tasks = ProcessStepList->list.count;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {kX, kZ}, {15, 0, -30}, {20, 0, -2})), kStepDone);
  ASSERT_EQ(ProcessStepList->list.count, tasks + 1) << "the line goes to the program";
  CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, tasks + 1);
  EXPECT_EQ(task->programContext->locals[5], 22.0) << "in the mode-2 layout";
  EXPECT_EQ(task->programContext->locals[9], 1.0) << "L10: a line";
  EXPECT_TRUE(MovesIn(link_.sent).empty()) << "the head moves nothing itself";
  EXPECT_EQ(channel_->owner, LatheMacroWaitList);
  env_.Locked([&] {
    task->servedCommand = nullptr;
    CommandPool.MoveCommand(channel_->owner, LatheChannelList, channel_);
  });
  link_.sent.clear();
  MotionElement arc = Element(MotionKind::Clockwise, {kX, kZ}, {15, 0, -30}, {20, 0, -2});
  arc.centre[0] = -16.0;
  arc.centre[1] = 15.0;
  EXPECT_EQ(Execute(arc), kStepDone);
  EXPECT_EQ(ProcessStepList->list.count, tasks + 1) << "no program for the arc";
  EXPECT_FALSE(MovesIn(link_.sent).empty()) << "the head makes the arc";
}

}  // namespace
}  // namespace server_testing
