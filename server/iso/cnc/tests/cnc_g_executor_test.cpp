// The G codes of a CNC block on a scripted driver with two process nodes: the dwell's
// service requests, the path-mode words of G8, G9 and G30, the tangential axis, the canned
// cycle's rewind, the register-9 resend and the macro hook of unknown G codes and the H word.
#include "server/iso/cnc/cnc_g_executor.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/executive/service_signal_thread.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/testing/cnc_executor_fixture.h"

namespace server_testing {
namespace {

using CncGExecutorTest = CncExecutorTest;

// DwellCycles turns a time in milliseconds into whole cycles of a period in microseconds: time
// times multiplier times 1000, divided by the period. I20 with multiplier 3 at 1000 gives 20 * 3 *
// 1000 / 1000 = 60, and K5 at 10000 gives 0.5, which is cut to 0. The result is kept inside
// int32_t, and NaN counts as 0.
TEST(DwellCyclesTest, TimeWordsMultiplierPeriodAndBounds) {
  struct Case {
    const char* what;
    char word;  // 'f' free value, 'k', 'i', 0 none
    double value;
    int32_t multiplier;
    int32_t period;
    int32_t cycles;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"K1000 at 10 ms", 'k', 1000, 1, 10000, 100},
      {"no time: one second", 0, 0, 1, 10000, 100},
      {"K5 is shorter than a cycle", 'k', 5, 1, 10000, 0},
      {"the free value", 'f', 250, 1, 1000, 250},
      {"I", 'i', 20, 3, 1000, 60},
      {"a period of 0 counts as 10000", 'k', 1000, 1, 0, 100},
      {"a negative period too", 0, 0, 1, -5, 100},
      {"saturated above", 'k', 1e300, 1, 10000, std::numeric_limits<int32_t>::max()},
      {"negative", 'k', -1000, 1, 10000, -100},
      {"NaN", 'k', nan, 1, 10000, 0},
  };
  for (const Case& c : cases) {
    IsoBlock block{};
    ClearIsoBlock(block);
    // A row with word 0 sets no flag at all, so DwellCycles has to supply the default time of 1000
    // ms itself.
    if (c.word == 'f') {
      block.freeValueFlag = 1;
      block.freeValue = c.value;
    } else if (c.word == 'k') {
      block.words.kFlag = 1;
      block.words.kValue = c.value;
    } else if (c.word == 'i') {
      block.words.iFlag = 1;
      block.words.iValue = c.value;
    }
    EXPECT_EQ(DwellCycles(block, c.multiplier, c.period), c.cycles) << c.what;
  }
}

// K1000 comes out as 100 cycles, sent once to each of the two nodes. Each node then waits for its
// own service answer, while the channel waits for its children.
TEST_F(CncGExecutorTest, DwellSendsOneServiceRequestPerNodeAndParksTheChannel) {
  G(4);
  Block().words.kFlag = 1;
  Block().words.kValue = 1000;
  EXPECT_EQ(Execute(), kStepDone);
  // The loop below indexes both records, so a wrong count has to end the test here.
  ASSERT_EQ(link_.services.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    const VosDrvServiceRecord& s = link_.services[static_cast<size_t>(n)];
    EXPECT_EQ(s.operation, 3);
    // The nodes' driver handles are 40 and 41; the motion requests of the later tests carry the
    // same numbers at offset 2.
    EXPECT_EQ(s.handle, 40 + n);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.value, 100);
    EXPECT_EQ(nodes_[n]->owner, ServiceWaitList);
    EXPECT_EQ(nodes_[n]->commandCode, kServiceWaitCode);
    ASSERT_NE(nodes_[n]->requestArgument, nullptr);
    VosDrvServiceRecord kept{};
    ReadServiceRecord(*nodes_[n]->requestArgument, &kept);
    EXPECT_EQ(kept.value, 100) << "the service-wait list asks for the answer with it";
  }
  // Bits 0 and 1, one for each node the channel has to wait for.
  EXPECT_EQ(record_->allChildrenBits, 3u);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(Area().lastGCode, 4);
}

TEST_F(CncGExecutorTest, DwellShorterThanACycleOrUnderDirectNotificationsSendsNothing) {
  G(4);
  Block().words.kFlag = 1;
  Block().words.kValue = 5;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_TRUE(link_.services.empty());
  EXPECT_EQ(channel_->owner, CncChannelList);
  EXPECT_EQ(nodes_[0]->owner, ProcessStepList);

  // The block keeps its G4 between runs. With K1000 the dwell is long enough to be sent, so only
  // the direct notifications can hold it back in this second run.
  Block().words.kValue = 1000;
  record_->directEvent9 = 1;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_TRUE(link_.services.empty());
  EXPECT_EQ(channel_->owner, CncChannelList);
}

TEST_F(CncGExecutorTest, RefusedDwellEndsTheStepWithAnError) {
  G(4);
  // Any service result other than 0 stands for a refusal here.
  link_.serviceResult = 7;
  EXPECT_EQ(Execute(), kStepError);
  EXPECT_EQ(link_.services.size(), 1u) << "the first refusal stops the block";
  // A refused node must not enter the service-wait list, as no answer would come for it.
  EXPECT_EQ(nodes_[0]->owner, ProcessStepList);
}

TEST_F(CncGExecutorTest, G9SetsTheNextPathStartAndG9AloneReturnsToTheDefaults) {
  SkipSetUp();
  // Starts inhibited, as G8 leaves it, so that the 0 checked below can only come from G9.
  Words().pathModeInhibit = 1;
  G(9);
  Block().words.iFlag = 1;
  Block().words.iValue = 3000;
  Block().words.qFlag = 1;
  Block().words.qValue = 0.8;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Words().pathModeInhibit, 0);

  // The next feed line starts the path mode with them.
  Block().words.motionCode = 1;
  Block().axisFlag[0] = 1;
  Block().axisValue[0] = 10;
  Area().modalFeedMotion = 1;
  Area().feedCommand = 1;
  Area().interpolatedMotion = 1;
  EXPECT_EQ(Execute(), kStepDone);
  auto paths = link_.WithCode(kPathModeCode);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(FieldAt<double>(paths[1], 62), 3000.0);
  EXPECT_EQ(FieldAt<double>(paths[1], 70), 0.8);

  G(9);
  Block().words.iFlag = 0;
  Block().words.qFlag = 0;
  EXPECT_EQ(Execute(), kStepDone);
  // Drops the first line's requests, so that the four counted below belong to the second move.
  link_.sent.clear();
  Block().words.motionCode = 1;
  Block().axisValue[0] = 20;
  EXPECT_EQ(Execute(), kStepDone);
  paths = link_.WithCode(kPathModeCode);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(FieldAt<double>(paths[1], 62), 0.05) << "the STC setting";
  EXPECT_EQ(FieldAt<double>(paths[1], 70), 1.0);
}

TEST_F(CncGExecutorTest, G8EndsAndInhibitsThePathModeG30OnlyEndsIt) {
  SkipSetUp();
  Words().pathModeActive = 1;
  G(8);
  EXPECT_EQ(Execute(), kStepDone);
  const auto ends = link_.WithCode(kPathModeEndCode);
  ASSERT_EQ(ends.size(), 2u);
  // Offset 2 holds the node's handle, so this is the second node's request.
  EXPECT_EQ(FieldAt<int16_t>(ends[1], 2), 41);
  EXPECT_EQ(FieldAt<int16_t>(ends[1], 10), 12);
  EXPECT_EQ(Words().pathModeActive, 0);
  EXPECT_EQ(Words().pathModeInhibit, 1);

  Words().pathModeActive = 1;
  // The first number is the driver's result and the second tells that the end is still pending:
  // {0, 1} is accepted but parks the node, while the {5, 0} of the next test is a refusal.
  link_.answers[kPathModeEndCode] = {0, 1};
  G(30);
  EXPECT_EQ(Execute(), kStepDone) << "parked: the step machine goes on when woken";
  // G8 left the inhibit at 1 above, so G30 does not merely leave the word alone but clears it.
  EXPECT_EQ(Words().pathModeInhibit, 0);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, kMotionEndWaitCode);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(channel_->stepCounter, 0);
}

TEST_F(CncGExecutorTest, RefusedPathModeEndIsAnError) {
  SkipSetUp();
  Words().pathModeActive = 1;
  link_.answers[kPathModeEndCode] = {5, 0};
  G(8);
  EXPECT_EQ(Execute(), kStepError);
  // The first node's refusal ends the step, and the second node is not asked.
  EXPECT_EQ(link_.WithCode(kPathModeEndCode).size(), 1u);
}

TEST_F(CncGExecutorTest, G78TakesTheLastRotaryWordAsTangentialAxisAndMovesNothing) {
  SkipSetUp();
  G(78);
  // The axis arrays count from 0 and tangentialAxis counts from 1, so index 4 is stored as 5. The
  // word's value becomes the offset, and its flag is cleared so that the block does not move B.
  Block().axisFlag[4] = 1;
  Block().axisValue[4] = 15.0;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(Area().tangentialAxisEnabled, 1);
  EXPECT_EQ(Words().tangentialArmed, 1);
  EXPECT_EQ(Words().tangentialAxis, 5) << "B";
  EXPECT_EQ(Words().tangentialOffset, 15.0);
  EXPECT_EQ(Block().axisFlag[4], 0);
  EXPECT_EQ(Block().words.motionFlag, 0);

  // The first run consumed the B flag, so this G78 finds no rotary word and falls back to axis 2
  // with offset 0.
  G(78);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Words().tangentialAxis, 2) << "without A, B or C: Y";
  EXPECT_EQ(Words().tangentialOffset, 0.0);

  G(79);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().tangentialAxisEnabled, 0);
  // As axes count from 1 here, 0 means that there is none.
  EXPECT_EQ(Words().tangentialAxis, 0);
}

TEST_F(CncGExecutorTest, G80ClearsTheLastGCodeOnlyWithAnActiveCycle) {
  G(80);
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().lastGCode, 80);

  // The block still holds G80, so the second run differs from the first in the active cycle alone.
  GetHeadCycleWords(kHead)->cycleActive = 1;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Area().lastGCode, 0);
  EXPECT_EQ(GetHeadCycleWords(kHead)->cycleActive, 0);
}

TEST_F(CncGExecutorTest, CannedCycleRewindsTheBlockToItsMotionStep) {
  G(81);
  Block().words.fFlag = 1;
  Block().words.fValue = 300.0;
  Block().axisFlag[0] = 1;  // the hole's X: the positioning runs before the cycle
  Area().interpolatedMotion = 1;
  // The block step has already advanced the phase when it calls the executor. The cycle sets it
  // back by one, so that the block's motion runs before the drilling.
  Block().execution.phase = kPhaseGCodesCnc + 1;  // as the block step calls it
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_EQ(Block().execution.phase, kPhaseGCodesCnc) << "the positioning runs next";
  EXPECT_EQ(Block().words.motionFlag, 0);
  EXPECT_EQ(Area().interpolatedMotion, 0);
  EXPECT_NE(GetHeadCycleWords(kHead)->cycleActive, 0);
  EXPECT_EQ(Area().lastGCode, 81);
}

// A cycle that would plunge at the rapid speed or end below its bottom is refused before
// anything moves; a G81 block without plane words drills where the tool stands; a cycle
// without F takes the program's modal feed, never the channel's default.
TEST_F(CncGExecutorTest, CycleStartsRefusedOrDrilledInPlaceAsATable) {
  SkipSetUp();
  const struct Case {
    const char* what;
    bool f;            // F300 in the block
    bool programmedF;  // an earlier block programmed F250
    // J is the height where the rapid approach ends and Z is the bottom: J-2 over Z-12 leaves 10
    // to drill, while J-20 lies below the bottom and is refused.
    double j, z;
    bool x;  // the block positions X
    int16_t result;
    const char* log;  // in the log, or null: nothing logged
    // A row without a log text and with feed 0 expects the cycle to start but no move to be sent
    // yet.
    double feed;      // the plunge's feed when the cycle drills in place
  } cases[] = {
      {"no F, no modal feed", false, false, -2, -12, true, kStepError,
       "Ciclo fisso senza avanzamento F", 0},
      {"J below Z", true, false, -20, -12, true, kStepError,
       "Ciclo fisso con quota J sotto il fondo del foro", 0},
      {"in place with F", true, false, -2, -12, false, kStepWait, nullptr, 300},
      {"in place at the modal feed", false, true, -2, -12, false, kStepWait, nullptr, 250},
      {"positioned: the positioning's end drills", true, false, -2, -12, true, kStepDone, nullptr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log grows over the rows, so the search starts at this length and cannot find an earlier
    // row's message.
    const size_t logged = env_.Log().size();
    link_.sent.clear();
    // Also drops feedProgrammed from an earlier row, which would otherwise let a cycle without F
    // through.
    ClearHeadCycleWords(kHead);
    Area().feed = 5000.0;  // the channel's default
    if (c.programmedF) {
      Area().feed = 250.0;
      // This flag tells a programmed feed from the channel's default; without it the 5000 in
      // Area().feed is not accepted for the plunge.
      GetHeadCycleWords(kHead)->feedProgrammed = 1;
    }
    Block() = IsoBlock{};
    G(81);
    Block().words.fFlag = c.f ? 1 : 0;
    // The value is there in every row and only fFlag makes it count: the row at the modal feed
    // must plunge at 250, not 300.
    Block().words.fValue = 300.0;
    Block().words.jFlag = 1;
    Block().words.jValue = c.j;
    Block().axisFlag[2] = 1;
    Block().axisValue[2] = c.z;
    Block().axisFlag[0] = c.x ? 1 : 0;
    Block().axisValue[0] = 10.0;
    Block().execution.phase = kPhaseGCodesCnc + 1;
    EXPECT_EQ(Execute(), c.result);
    const auto moves = MotionRequestHelpers::MovesIn(link_.sent);
    if (c.log != nullptr) {
      EXPECT_NE(env_.Log().find(c.log, logged), std::string::npos) << env_.Log();
      EXPECT_EQ(GetHeadCycleWords(kHead)->cycleActive, 0) << "the cycle is reset";
      EXPECT_TRUE(moves.empty()) << "nothing moves";
      continue;
    }
    EXPECT_EQ(env_.Log().size(), logged) << env_.Log();
    if (c.feed == 0.0) {
      EXPECT_TRUE(moves.empty()) << "the cycle waits for the positioning";
      continue;
    }
    // Each node drills at once: Z2 as Z, rapid to J, feed to Z, rapid back to J.
    ASSERT_EQ(moves.size(), 6u);
    // The requests are grouped by node: moves 0 to 2 belong to the first node and 3 to 5 to the
    // second, whose axis names end in 2.
    for (size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(MotionRequestHelpers::EntryName(moves[i], 0), i < 3 ? "Z" : "Z2");
    }
    EXPECT_EQ(FieldAt<int16_t>(moves[0], 0), kRapidMoveCode);
    EXPECT_EQ(MotionRequestHelpers::EntryValue(moves[0], 0), -2.0);
    EXPECT_EQ(FieldAt<int16_t>(moves[1], 0), kFeedMoveCode);
    EXPECT_EQ(MotionRequestHelpers::EntryValue(moves[1], 0), -12.0);
    // A feed move carries its speed as a double at offset 16.
    EXPECT_EQ(FieldAt<double>(moves[1], 16), c.feed);
    EXPECT_EQ(MotionRequestHelpers::EntryValue(moves[2], 0), -2.0);
    EXPECT_EQ(channel_->owner, CncChannelList) << "the channel is back once both holes are done";
  }
}

// A later block of a cycle positions the next hole on the plane at the rapid speed, whatever
// the modal motion; its Z is the hole's new bottom, never a move of Z into the part.
TEST_F(CncGExecutorTest, ABlockOfACyclePositionsOnThePlaneAndItsZIsTheNewBottom) {
  SkipSetUp();
  // This first block only activates the cycle; the block under test is the one built after it.
  G(81);
  Block().words.fFlag = 1;
  Block().words.fValue = 300.0;
  Block().axisFlag[0] = 1;
  Block().execution.phase = kPhaseGCodesCnc + 1;
  ASSERT_EQ(Execute(), kStepDone);
  ASSERT_NE(GetHeadCycleWords(kHead)->cycleActive, 0);
  Area().activeMotionCode = 1;  // a G1 before: the block's move would be a feed move
  Area().modalFeedMotion = 1;
  Block() = IsoBlock{};
  Block().axisFlag[0] = 1;
  Block().prepared.target[0] = 20.0;
  Block().axisFlag[2] = 1;
  Block().prepared.target[2] = -20.0;
  link_.sent.clear();
  (void)Execute();
  const auto moves = MotionRequestHelpers::MovesIn(link_.sent);
  ASSERT_EQ(moves.size(), 2u) << "one move per node";
  for (const auto& move : moves) {
    EXPECT_EQ(FieldAt<int16_t>(move, 0), kRapidMoveCode);
    // Offset 14 holds the number of axis entries, so a 1 proves that Z was left out although the
    // block flags it.
    EXPECT_EQ(FieldAt<int16_t>(move, 14), 1) << "X alone";
    EXPECT_EQ(MotionRequestHelpers::EntryValue(move, 0), 20.0);
  }
}

TEST_F(CncGExecutorTest, OffsetCodesResendRegister9ToEveryNodeAndTheRecorder) {
  SkipSetUp();
  OffsetRecorder recorder;
  SetToolpathRecorder(&recorder);
  // The three words below combine into the expected offsets: X gets the origin's 5.0, and Z gets
  // the tool length of 50.0 because the compensation is on.
  Words().originOffset[0] = 5.0;
  Words().lengthCompensation = 1;
  Words().toolLength = 50.0;
  for (int16_t code : {52, 70, 71, 92}) {
    link_.sent.clear();
    recorder.offsets.clear();
    // Cleared for each code, so that every one of the four has to send the offsets and set the
    // mark itself.
    Area().offsetsSent = 0;
    G(code);
    EXPECT_EQ(Execute(), kStepDone) << code;
    const auto registers = link_.WithCode(kAxisRegisterWriteCode);
    ASSERT_EQ(registers.size(), 2u) << code << ": slots 1-8 per node, no slot 9 held";
    EXPECT_EQ(FieldAt<uint8_t>(registers[0], 14), kAxisOffsetRegister);
    EXPECT_EQ(FieldAt<int16_t>(registers[1], 2), 41);
    EXPECT_EQ(FieldAt<double>(registers[0], 23), 5.0) << "X";
    // An entry takes 16 bytes, with the name at 15 and the value at 23 in the first one. Z is the
    // third entry, so its value lies at 23 + 2 * 16 = 55.
    EXPECT_EQ(FieldAt<double>(registers[0], 23 + 2 * 16), 50.0) << "Z carries the length";
    EXPECT_EQ(Area().offsetsSent, 1);
    ASSERT_EQ(recorder.offsets.size(), 1u);
    EXPECT_EQ(recorder.offsets[0].value[2], 50.0);
  }
}

TEST_F(CncGExecutorTest, G201CouplesTheBlockAxesOnEveryNodeAndG200UncouplesOnce) {
  SkipSetUp();
  Words().originOffset[1] = 4.0;
  G(201);
  // G201 couples only when the block carries this mark; the last part of the test clears it and
  // expects no request.
  Block().g201Mark = 1;
  // The prep axes count from 0, so these are X and Y. X's entry carries prepValue, and Y's carries
  // its origin offset of 4.0.
  Block().prepAxis1 = 0;
  Block().prepAxis2 = 1;
  Block().prepValue = 2.5;
  Block().prepCount = 3;
  EXPECT_EQ(Execute(), kStepDone);
  auto couplings = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(couplings.size(), 2u);
  // Offset 14 is the register number: the coupling goes to 98, not to the register used for the
  // offsets.
  EXPECT_EQ(FieldAt<uint8_t>(couplings[1], 14), 98);
  ASSERT_EQ(FieldAt<int16_t>(couplings[1], 12), 2);
  EXPECT_EQ(NameAt(couplings[1], 15), "X2");
  EXPECT_EQ(FieldAt<double>(couplings[1], 23), 2.5);
  EXPECT_EQ(NameAt(couplings[1], 15 + 16), "Y2");
  EXPECT_EQ(FieldAt<double>(couplings[1], 23 + 16), 4.0) << "its register-9 offset";
  EXPECT_EQ(GetCncCouplingWords(kHead)->active, 1);
  EXPECT_EQ(GetCncCouplingWords(kHead)->word, 3);

  link_.sent.clear();
  G(200);
  EXPECT_EQ(Execute(), kStepDone);
  couplings = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(couplings.size(), 1u) << "the first node clears the coupling";
  EXPECT_EQ(FieldAt<int16_t>(couplings[0], 2), 40);
  EXPECT_EQ(FieldAt<double>(couplings[0], 23), 0.0);
  EXPECT_EQ(GetCncCouplingWords(kHead)->active, 0);

  link_.sent.clear();
  G(201);
  // The prep axes and the value are still in the block from the first G201, so the missing mark
  // alone stops the request.
  Block().g201Mark = 0;
  EXPECT_EQ(Execute(), kStepDone);
  EXPECT_TRUE(link_.WithCode(kAxisRegisterWriteCode).empty()) << "no coupling in the block";
}

TEST_F(CncGExecutorTest, CodesWithoutActionRunTheirMacroAndTheHWordItsOwn) {
  G(65);
  EXPECT_EQ(Execute(), kStepDone);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroG);
  EXPECT_EQ(g_macroCalls[0].code, 65);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_TRUE(link_.services.empty());

  g_macroCalls.clear();
  Block().words.hFlag = 1;
  Block().words.hValue = 12.7;
  // Starts at -1, so that the 0 expected below has to come from the call.
  int16_t result = -1;
  // Calls the macro step directly instead of Execute, so the block's G65 does not add a second
  // macro call.
  env_.Locked([&] { result = RunBlockMacroCnc(channel_); });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroH);
  // The H value is cut to a whole number, not rounded: 12.7 gives 12.
  EXPECT_EQ(g_macroCalls[0].code, 12);
  // The H word is used up by its macro, so the same block does not run it twice.
  EXPECT_EQ(Block().words.hFlag, 0);
}

}  // namespace
}  // namespace server_testing
