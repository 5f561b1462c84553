// The drilling motion executor on a recording driver, two process nodes: registers, moves,
// parking, the restart return and its ring mark, the tangential pre-rotation, path lengths,
// the run-ahead, the motion program, and the report of a refused request.
#include "server/iso/drill/drill_motion_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/testing/drill_executor_fixture.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/manual_axis_rig.h"

namespace server_testing {
namespace {

// The report is built from parts that can be absent. Status 19 has a text of its own without a
// number, another status is printed behind the general text, and the program and block lines
// appear when there is an open program and a current block.
TEST(DrillHeadErrorReport, OvertravelAloneElseTextAndCodeThenProgramAndBlock) {
  AutomationTaskEnvironment env;
  IsoChannelRecord channel{};
  IsoBlockBuffer buffer{};
  std::snprintf(buffer.drill.text, sizeof buffer.drill.text, "%s", "G1 X10 Y5 F500");
  ProgramRecord program{};
  program.fileDescriptor = 4;
  std::snprintf(program.programName, sizeof program.programName, "%s", "FORI.ISO");
  ExecutionContext context{};
  context.program = &program;
  CommandRecord command{};
  command.drillChannel = &channel;
  command.programContext = &context;

  // The parts are separated by a carriage return alone, so that one report stays one log entry;
  // the full line end comes after the last part.
  const struct {
    const char* what;
    bool block;
    int32_t descriptor;
    int code;
    std::string expected;
  } cases[] = {
      {"overtravel", true, 4, 19,
       "Asse in oltre corsa\rPart Pogram:FORI.ISO\rCodice: G1 X10 Y5 F500"},
      {"another status", true, 4, 7,
       "Anomalia movimentazione assi:7\rPart Pogram:FORI.ISO\rCodice: G1 X10 Y5 F500"},
      {"no block in execution", false, 4, 7,
       "Anomalia movimentazione assi:7\rPart Pogram:FORI.ISO"},
      {"a closed program", true, -1, 7, "Anomalia movimentazione assi:7\rCodice: G1 X10 Y5 F500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    channel.currentBlock = c.block ? &buffer : nullptr;
    program.fileDescriptor = c.descriptor;
    // The log keeps growing from case to case, so the search covers just the text added since this
    // position.
    const size_t from = env.Log().size();
    env.Locked([&] { ReportHeadErrorForatrice(&command, MessageId::MotionRequestError, c.code); });
    const std::string added = env.Log().substr(from);
    // The line end belongs to the searched text. It proves that nothing follows the last expected
    // part, for example no block line in the case without a block.
    EXPECT_NE(added.find(c.expected + "\r\n"), std::string::npos) << added;
  }
  const size_t from = env.Log().size();
  // A null command is accepted: the text and the code are still reported, without program and
  // block.
  env.Locked([&] { ReportHeadErrorForatrice(nullptr, MessageId::MotionRequestError, 5); });
  EXPECT_NE(env.Log().substr(from).find("Anomalia movimentazione assi:5\r\n"), std::string::npos);
}

// Offers two ways in: Execute takes a finished element, ExecuteBlock first builds one from the
// block in execution. The second way is needed where the block's words decide the kind of move or
// where the restart return is under test.
class DrillMotionExecutorTest : public DrillExecutorTest {
 protected:
  // Takes the element by value, so the executor works on a copy and a test can pass the same
  // element again.
  int16_t Execute(MotionElement e) {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMotionBlockForatrice(&e, channel_); });
    return result;
  }
  // The block in execution through the drilling builder, then the executor.
  int16_t ExecuteBlock() {
    // Building and executing share one stay under the lock, so the block and the channel cannot
    // change between them.
    int16_t result = 0;
    env_.Locked([&] {
      MotionElement e{};
      (void)BuildMotionElementForatrice(&Block(), &e, record_);
      result = ExecuteMotionBlockForatrice(&e, channel_);
    });
    return result;
  }
};

// The first line sends the setup ahead of the moves; a second line sends the moves alone. Both
// process nodes get the same move with their own axis names, X and X2.
TEST_F(DrillMotionExecutorTest, RegistersOnceAndOffsetsWhileUnsentThenALinePerNode) {
  Words().originOffset[0] = 7.0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepDone);
  // Four register writes and four path-mode requests come before the first move. The later lines
  // show what stays per node: one move, code 6, and one -21.
  EXPECT_EQ(Codes(), (std::vector<int16_t>{14, 14, 14, 14, 1, 1, 1, 1, 6, -21, -21, 6, -21}));
  const auto registers = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(registers.size(), 4u);
  // The second argument of FieldAt is a position inside the request. In a move the code is at 0,
  // the length at 10, the number of axes at 14 and the speed at 16.
  EXPECT_EQ(FieldAt<uint8_t>(registers[0], 14), kAxisPresentRegister);
  EXPECT_EQ(FieldAt<double>(registers[0], 23), 1.0);
  EXPECT_EQ(FieldAt<uint8_t>(registers[2], 14), kAxisOffsetRegister);
  EXPECT_EQ(FieldAt<double>(registers[2], 23), 7.0);
  const auto paths = link_.WithCode(kPathModeCode);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(FieldAt<double>(paths[1], 62), 0.05) << "the drilling STC";
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    const auto& m = moves[static_cast<size_t>(n)];
    EXPECT_EQ(FieldAt<int16_t>(m, 2), 40 + n);
    EXPECT_EQ(FieldAt<int16_t>(m, 10), 146);
    EXPECT_EQ(FieldAt<double>(m, 16), 500.0);
    EXPECT_EQ(EntryName(m, 0), n == 0 ? "X" : "X2");
    EXPECT_EQ(EntryValue(m, 0), 10.0);
    EXPECT_EQ(EntryValue(m, 1), 5.0);
  }
  EXPECT_NE(record_->motionRing, nullptr) << "tag 0 queues the block";
  EXPECT_EQ(record_->queuedElementCount, 1);

  link_.sent.clear();
  // The last list is the start point, here the end of the line before, so the elements join up.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20}, {10, 5})), kStepDone);
  EXPECT_EQ(Codes(), (std::vector<int16_t>{6, -21, 6, -21})) << "registers once per program";
  link_.sent.clear();
  // Of the four register writes just the two for the offsets come back, one per node. The
  // program's first-time registers are not repeated.
  Area().offsetsSent = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {30}, {20, 5})), kStepDone);
  EXPECT_EQ(Codes(), (std::vector<int16_t>{14, 14, 6, -21, 6, -21}))
      << "register 9 again while the offsets-sent word is 0";
}

// A move that is still running parks both nodes and the channel. The channel returns to its own
// list when the nodes' commands have completed, and the request memory of a node is given up by
// then.
TEST_F(DrillMotionExecutorTest, PendingMoveParksTheChannelUntilItsGroupsComplete) {
  SkipSetUp();
  // The first number is the status of the answer, the second tells that the move is still pending.
  // An answer of 19 and 0 is a refusal, as the overtravel test uses it.
  link_.answers[kFeedMoveCode] = {0, 1};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[1]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, 1);
  EXPECT_EQ(channel_->owner, DrillChildWaitList);
  // The two nodes contribute the bits 1 and 2, together 3; the channel waits for both.
  EXPECT_EQ(record_->allChildrenBits, 3u);
  EXPECT_EQ(record_->motionRing, nullptr) << "tag 1: the block is current at once";
  env_.Locked([&] {
    CompleteCommand(nodes_[0]);
    CompleteCommand(nodes_[1]);
  });
  EXPECT_EQ(nodes_[0]->requestArgument, nullptr);
  EXPECT_EQ(channel_->owner, DrillChannelList);
}

// Each row sets the words of a block and checks the request built from it. A rapid flag or an R
// without a value turns a G1 into a rapid, code 5 at 8000, and plane coupling adds Y to a block
// that programs X alone.
TEST_F(DrillMotionExecutorTest, MovesAsTable) {
  SkipSetUp();
  ChannelHeadRecord* first = record_->headList;
  first->slots[3] = {1, 1, 3};  // A on X2, B on Y2: a helix with two further axes
  first->slots[4] = {1, 1, 4};
  struct Case {
    const char* name;
    int16_t motionCode;  // -1 none
    int16_t rapidFlag;
    int16_t bareR;
    int16_t planeCoupling;
    std::vector<int> axes;
    int16_t code;
    double speed;
    int16_t length;
    std::vector<std::string> names;
  };
  // The length grows by 16 per entry: 130 for one axis, 146 for two. A helix has 226, six entries
  // more than one axis, because X and Y are listed twice beside Z and the two further axes. The
  // names compared are the first five.
  const Case cases[] = {
      {"G1 X10 Y5", 1, 0, 0, 0, {0, 1}, 6, 500.0, 146, {"X", "Y"}},
      {"G1 with the drilling rapid flag", 1, 1, 0, 0, {0, 1}, 5, 8000.0, 146, {"X", "Y"}},
      {"G1 with a bare R", 1, 0, 1, 0, {0, 1}, 5, 8000.0, 146, {"X", "Y"}},
      {"X alone, plane axes always", 1, 0, 0, 1, {0}, 6, 500.0, 146, {"X", "Y"}},
      {"X alone", 1, 0, 0, 0, {0}, 6, 500.0, 130, {"X"}},
      {"G2 helix", 2, 0, 0, 0, {0, 1, 2, 3, 4}, 7, 500.0, 226, {"X", "X", "Y", "Y", "Z"}},
      {"G3 helix", 3, 0, 0, 0, {0, 1, 2, 3, 4}, 8, 500.0, 226, {"X", "X", "Y", "Y", "Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.sent.clear();
    IsoBlockForatrice& b = Block();
    // Clears the block so that no word or axis flag of the row before stays set.
    std::memset(&b, 0, sizeof b);
    b.words.motionFlag = c.motionCode >= 0 ? 1 : 0;
    b.words.motionCode = c.motionCode;
    b.rapidFlag = c.rapidFlag;
    b.rWithoutValue = c.bareR;
    for (int axis : c.axes) {
      b.axisFlag[axis] = 1;
      b.prepared.target[axis] = 10.0 + axis;
    }
    b.prepared.centre[0] = 10.0;
    Words().planeCoupling = c.planeCoupling;
    // An executed block moves the programmed position on, so it goes back to zero and every row
    // starts from the same point.
    for (double& position : Area().programmedPosition) position = 0.0;
    EXPECT_EQ(ExecuteBlock(), kStepDone);
    const auto moves = Moves();
    ASSERT_EQ(moves.size(), 2u) << "one request per group";
    const auto& m = moves[0];
    EXPECT_EQ(FieldAt<int16_t>(m, 0), c.code);
    EXPECT_EQ(FieldAt<double>(m, 16), c.speed);
    EXPECT_EQ(FieldAt<int16_t>(m, 10), c.length);
    for (size_t n = 0; n < c.names.size(); ++n) {
      EXPECT_EQ(EntryName(m, static_cast<int>(n)), c.names[n]) << n;
    }
  }
}

// Follows one tangential axis through three moves: a first direction that needs a turn, the same
// direction again without one, and a new direction whose turn is still running when the step
// returns.
TEST_F(DrillMotionExecutorTest, TangentialPreRotationGoesFirstOncePerDirection) {
  SkipSetUp();
  // Axis A exists on the first node alone, so the rotation is one request while the line is two,
  // three in total.
  record_->headList->slots[3] = {1, 1, 3};  // A on X2, group 1 only
  Area().tangentialAxisEnabled = 1;
  Words().tangentialArmed = 1;
  Words().tangentialAxis = 4;  // A
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 10})), kStepDone);
  auto moves = Moves();
  ASSERT_EQ(moves.size(), 3u) << "the rotation first, then the line of each group";
  EXPECT_EQ(FieldAt<int16_t>(moves[0], 14), 3);
  EXPECT_EQ(EntryValue(moves[0], 0), 0.0) << "from the start point";
  EXPECT_EQ(EntryName(moves[0], 2), "X2");
  // The line from 0, 0 to 10, 10 runs at 45 degrees. The rotation holds X at its start and turns
  // the third entry to that angle.
  EXPECT_NEAR(EntryValue(moves[0], 2), 45.0, 1e-12);
  EXPECT_EQ(FieldAt<int16_t>(moves[1], 14), 2);
  EXPECT_EQ(EntryValue(moves[1], 0), 10.0);

  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {20, 20}, {10, 10})), kStepDone);
  EXPECT_EQ(Moves().size(), 2u) << "the same direction turns nothing";

  link_.sent.clear();
  link_.answers[kFeedMoveCode] = {0, 1};
  // Going from 20, 20 to 20, 30 changes the direction, so the turn has to finish first. The step
  // returns kStepWait, and restartState 2 with the armed flag off marks that it must be repeated
  // without another turn.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {1}, {20, 30}, {20, 20})), kStepWait);
  EXPECT_EQ(Moves().size(), 1u) << "only the rotation";
  EXPECT_EQ(Words().tangentialArmed, 0);
  EXPECT_EQ(Area().restartState, 2);
  env_.Locked([&] {
    CompleteCommand(nodes_[0]);
    CompleteCommand(nodes_[1]);
  });
  link_.sent.clear();
  link_.answers.clear();
  // The same element is given again, as the repeated step would do. The lines go out, the axis is
  // armed again and the state returns to 0, ready for the next change of direction.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {1}, {20, 30}, {20, 20})), kStepDone);
  EXPECT_EQ(Moves().size(), 2u) << "the repeated step moves without turning again";
  EXPECT_EQ(Words().tangentialArmed, 1);
  EXPECT_EQ(Area().restartState, 0);
}

TEST_F(DrillMotionExecutorTest, RestartReturnTakenByTheDriverClearsTheRingMarkByAModuleKeepsIt) {
  SkipSetUp();
  struct Case {
    const char* name;
    bool module;
    int16_t mark;
  };
  for (const Case& c : {Case{"driver", false, 0}, Case{"module", true, 1}}) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so the loaded module exists in the second case alone.
    ModuleFakes modules;
    if (c.module) {
      modules.Load(DriveModule::Etel);
      modules.Take(DriveModule::Etel, kMoveRequestType, 0);
    }
    link_.answers[kFeedMoveCode] = {0, 1};
    Area().restartState = 1;
    // Reset per pass, so that a mark of 1 can come from the module's pass and not from an earlier
    // one.
    Block().motionRingMark = 0;
    EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5}, {2, 3})), kStepWait);
    EXPECT_EQ(Area().restartState, kRestartToolAxisNext) << "the plane's return waits first";
    EXPECT_EQ(Block().motionRingMark, c.mark);
    EXPECT_EQ(channel_->owner, DrillChildWaitList);
    // Puts the nodes and the channel back into their lists by hand in place of a completed move,
    // so that the next pass starts from the same state.
    env_.Locked([&] {
      for (CommandRecord* node : nodes_)
        CommandPool.MoveCommand(node->owner, ProcessStepList, node);
      CommandPool.MoveCommand(channel_->owner, DrillChannelList, channel_);
    });
  }
  // The requests are kept over both passes, so the first one belongs to the driver case. It goes
  // to 2, 3, the start of the element, and not to its end at 10, 5.
  const auto moves = Moves();
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(EntryValue(moves[0], 0), 2.0) << "to the element's start";
  EXPECT_EQ(EntryValue(moves[0], 1), 3.0);
}

// The restart block programs X and Y only; the blocks before it had put Z at -10. The
// return brings X, Y back first, then Z, then the block moves from that point.
TEST_F(DrillMotionExecutorTest, RestartReturnsEveryAxisPlaneFirstThenTheToolAxisThenTheBlock) {
  SkipSetUp();
  Area().programmedPosition[0] = 2.0;
  Area().programmedPosition[1] = 3.0;
  Area().programmedPosition[2] = -10.0;
  Block().words.motionFlag = 1;
  Block().words.motionCode = 1;
  Block().axisFlag[0] = Block().axisFlag[1] = 1;
  Block().prepared.target[0] = 10.0;
  Block().prepared.target[1] = 5.0;
  // Z is not programmed, and its target equals the position it already has, so the block itself
  // moves nothing in Z.
  Block().prepared.target[2] = -10.0;
  Area().restartState = 1;
  link_.answers[kFeedMoveCode] = {0, 1};
  // Stands for the end of a running return: it puts the waiting commands back and clears the
  // recorded requests, so that each phase sees its own moves.
  auto complete = [&] {
    env_.Locked([&] {
      for (CommandRecord* node : nodes_)
        CommandPool.MoveCommand(node->owner, ProcessStepList, node);
      CommandPool.MoveCommand(channel_->owner, DrillChannelList, channel_);
    });
    link_.sent.clear();
  };
  // The plane is brought back before the tool axis, so the tool goes down again only above the
  // right point. The state after each phase decides what the next call does.
  const struct {
    const char* phase;
    int16_t axes;
    std::vector<std::pair<std::string, double>> entries;
    int16_t stateAfter;
  } phases[] = {
      {"the plane", 2, {{"X", 2.0}, {"Y", 3.0}}, kRestartToolAxisNext},
      {"the tool axis", 1, {{"Z", -10.0}}, kRestartReturnDone},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.phase);
    // The same block is executed three times. The first two calls send a return and wait, and the
    // third one moves the block itself.
    EXPECT_EQ(ExecuteBlock(), kStepWait);
    const auto moves = Moves();
    ASSERT_EQ(moves.size(), 2u);
    ASSERT_EQ(FieldAt<int16_t>(moves[0], 14), phase.axes);
    for (size_t n = 0; n < phase.entries.size(); ++n) {
      EXPECT_EQ(EntryName(moves[0], static_cast<int>(n)), phase.entries[n].first);
      EXPECT_EQ(EntryValue(moves[0], static_cast<int>(n)), phase.entries[n].second);
    }
    EXPECT_EQ(Area().restartState, phase.stateAfter);
    complete();
  }
  // From here on moves are answered as finished, so the block's own move ends with kStepDone and
  // does not park the channel.
  link_.answers.clear();
  EXPECT_EQ(ExecuteBlock(), kStepDone);
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(EntryValue(moves[0], 0), 10.0);
  EXPECT_EQ(EntryValue(moves[0], 1), 5.0);
  // The return ended at 2, 3 and the block goes to 10, 5, so the length is that of 8 and 2, about
  // 8.246. Measured from any other point it would differ.
  EXPECT_DOUBLE_EQ(record_->lastElementLength, std::hypot(8.0, 2.0)) << "from the return's point";
  EXPECT_EQ(Area().restartState, 0);
  EXPECT_EQ(Area().programmedPosition[0], 10.0);
}

// The length of the last element is set anew by each step, and the head's total grows by it. A
// plunge in Z and a rapid count as 0 and leave the total as it was.
TEST_F(DrillMotionExecutorTest, PathLengthsAccumulateOnTheChannelAndTheHead) {
  SkipSetUp();
  const double r = 4.0;
  auto arc = [&](double a0, double a1) {
    MotionElement e =
        Element(MotionKind::CounterClockwise, {0, 1}, {r * std::cos(a1), r * std::sin(a1)},
                {r * std::cos(a0), r * std::sin(a0)});
    return e;
  };
  // The first two arcs lie close together on purpose. Ends 0.0005 rad apart are a short arc of
  // 0.002 at radius 4, while equal ends mean a full circle of about 25.133.
  const struct {
    const char* name;
    MotionElement element;
    double length;
  } cases[] = {
      {"0.0005 rad arc", arc(0.2, 0.2005), 0.0005 * r},
      {"full circle", arc(0.2, 0.2), 2 * std::numbers::pi * r},
      {"Z plunge", Element(MotionKind::Line, {2}, {0, 0, -5}), 0.0},
      {"rapid", Element(MotionKind::Rapid, {0}, {30}), 0.0},
  };
  double total = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Execute(c.element), kStepDone);
    EXPECT_NEAR(record_->lastElementLength, c.length, 1e-9);
    total += c.length;
    EXPECT_NEAR(Words().totalPathLength, total, 1e-9);
  }
}

// One block below the limit the channel runs on; at the limit it parks although the move itself
// was accepted at once. The step still returns kStepDone, because the element has been sent.
TEST_F(DrillMotionExecutorTest, RunAheadWaitsOnTheMotionWaitListAtTheCoreWindow) {
  SkipSetUp();
  link_.queued = kRunAheadBlocks - 1;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepDone);
  EXPECT_EQ(channel_->owner, DrillChannelList);
  link_.queued = kRunAheadBlocks;
  Block().motionRingMark = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20}, {10})), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[1]->owner, MotionWaitList);
  EXPECT_EQ(channel_->owner, DrillChildWaitList);
}

// The first group's refusal ends the step, so the second group gets no request. The channel keeps
// the error word, and the node no longer holds its request memory.
TEST_F(DrillMotionExecutorTest, OvertravelIsReportedAsSuchAndEndsTheSteps) {
  SkipSetUp();
  link_.answers[kFeedMoveCode] = {19, 0};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepError);
  EXPECT_EQ(Moves().size(), 1u) << "the second group is not asked";
  EXPECT_EQ(channel_->errorWord, -112);
  EXPECT_NE(env_.Log().find("Asse in oltre corsa"), std::string::npos) << env_.Log();
  EXPECT_EQ(nodes_[0]->requestArgument, nullptr);
}

// Mode 1 hands lines to the motion program and leaves arcs to the executor; mode 2 hands over the
// arc as well. With a program the executor sends no move, so it asks for the queue status to
// choose the tag.
TEST_F(DrillMotionExecutorTest, AMotionProgramTakesTheElementAndTheQueueDecidesTheTag) {
  SkipSetUp();
  record_->motionProgramMode = 1;
  std::snprintf(record_->motionProgramName, sizeof record_->motionProgramName, "%s", "MOVE");
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepDone);
  EXPECT_TRUE(Moves().empty()) << "the program moves the element";
  ASSERT_FALSE(link_.sent.empty());
  EXPECT_EQ(Codes().front(), kQueueStatusCode);
  EXPECT_NE(record_->motionRing, nullptr) << "a free queue: tag 0";

  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Clockwise, {0, 1}, {10, 0})), kStepDone);
  EXPECT_EQ(Moves().size(), 2u) << "mode 1 leaves arcs to the executor";

  link_.sent.clear();
  record_->motionProgramMode = 2;
  Block().motionRingMark = 0;
  // Empties the ring left by the steps before, so that the null check at the end speaks for this
  // step alone.
  env_.Locked([&] { FlushMotionRingForatrice(nodes_[0]); });
  link_.queueFlags = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Clockwise, {0, 1}, {10, 0})), kStepDone);
  // The queue question is the one request sent: the arc went to the program.
  EXPECT_EQ(Codes(), (std::vector<int16_t>{-21}));
  EXPECT_EQ(record_->motionRing, nullptr) << "a queue not known free: tag 1, current at once";
}

}  // namespace
}  // namespace server_testing
