// The table, G and M words of a lathe block on two axis groups: T with and without
// preselection or M6, D beside and without T, D0, G4's dwell values, G32's lead, G0 without a
// motion end, G6 and M822/M823 with the after-G6 word, M2 as M30, M5 and M30 on every spindle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/lathe/lathe_g_executor.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_table_executor.h"
#include "server/iso/testing/lathe_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

constexpr const char* kToolFile =
    "[ParametriGeneraliTool]\nNumeroTool=10\n[T2]\nRT=0.4\nLC=40\n[T5]\nRT=0.8\nLC=50\n";
// O2 is the one origin with a section; its X of 100 is what the origin test looks for.
constexpr const char* kOriginFile =
    "[ParametriGeneraliOrigini]\nNumeroOrigini=4\n[O2]\nX=100\nY=-7\nZ=3\n";
// C3's length 20 and radius 1.2 match neither tool, so they can come from the corrector alone.
constexpr const char* kCorrectorFile =
    "[ParametriGeneraliCorrettori]\nNumeroCorrettori=5\n[C3]\nRT=1.2\nLC=20\n";

// Builds a head with tool, corrector, origin and data tool files on a scratch machine folder, two
// axis groups with a spindle each, and a macro runner that records calls. Tests fill the words of
// one block, run an executor under the lock, and then look at the head area, the requests sent and
// the recorded macros.
class LatheBlockExecutorsTest : public LatheExecutorTest {
 protected:
  LatheBlockExecutorsTest() {
    machine_.WriteSystemFile("tool.dat", kToolFile);
    machine_.WriteSystemFile("correz.dat", kCorrectorFile);
    machine_.WriteSystemFile("origin.dat", kOriginFile);
    machine_.WriteSystemFile(
        "datatool.dat", "[ParametriGeneraliDataTool]\nNumeroDataTool=4\n[D2]\nDX=3\nR=5\nC=7.9\n");
    std::strcpy(Area().dataToolFile, "C:\\SISTEMA\\datatool.dat");
    Area().dataToolCount = 4;
    ClearCncDataToolWords(kHead);
    HeadArea& a = Area();
    std::strcpy(a.toolFile, "C:\\SISTEMA\\tool.dat");
    std::strcpy(a.correctorFile, "C:\\SISTEMA\\correz.dat");
    std::strcpy(a.originFile, "C:\\SISTEMA\\origin.dat");
    // The counts agree with the Numero keys written in the files above.
    a.originCount = 4;
    a.toolCount = 10;
    a.correctorCount = 5;
    a.toolInSpindleRow = -1;
    // The head settings are looked up by the channel's configured head, so both numbers must be
    // the same or preparatoryTool would not be found.
    head_.headNumber = 3;
    record_->configuredHead = 3;
    LatheHeadTable[0] = &head_;
    LatheHeadCount = 1;
    g_macroCalls.clear();
    // An answer of -1 says that no macro ran, so the executors go on with their own steps. Calls
    // are recorded all the same.
    g_macroAnswer = -1;
    SetGmMacroRunnerTornio(RecordMacro);
    SkipSetUp();
    // Spindle S2 is bound to the first axis group and S3 to the second, so a test can see which
    // group a request was for.
    for (int n = 0; n < 2; ++n) {
      spindles_[n] = SpindleDefinition{};
      std::strcpy(spindles_[n].name, n == 0 ? "S2" : "S3");
      spindles_[n].turnMax = 4000.0;
      SpindleTable[n] = &spindles_[n];
      groups_[n]->spindleBound = 1;
      groups_[n]->spindleIndex = static_cast<int16_t>(n);
    }
  }
  // The global tables hold pointers to this fixture's head and spindles; they are emptied here
  // because those members end with it.
  ~LatheBlockExecutorsTest() override {
    SetGmMacroRunnerTornio(nullptr);
    LatheHeadTable[0] = nullptr;
    LatheHeadCount = 0;
    for (auto& s : SpindleTable) s = nullptr;
    ClearCncSpindleWords(kHead);
  }
  // The executors expect their caller to hold the lock, so each run goes through Locked.
  int16_t Run(int16_t (*executor)(CommandRecord*)) {
    int16_t result = 0;
    env_.Locked([&] { result = executor(channel_); });
    return result;
  }
  // Slot 1 goes with the first M words, mA1 and mB1, which MA and MB fill.
  int16_t RunM(int16_t (*executor)(CommandRecord*, int16_t), int16_t slot = 1) {
    int16_t result = 0;
    env_.Locked([&] { result = executor(channel_, slot); });
    return result;
  }
  void G(int16_t code) {
    Block().words.motionFlag = 1;
    Block().words.motionCode = code;
  }
  void MA(int32_t code) {
    Block().words.mA1Flag = 1;
    Block().words.mA1 = code;
  }
  void MB(int32_t code) {
    Block().words.mB1Flag = 1;
    Block().words.mB1 = code;
  }
  // Spindle-speed requests (code 24) sent: name and speed.
  std::vector<std::pair<std::string, double>> SpindleSpeeds() const {
    std::vector<std::pair<std::string, double>> out;
    // In a speed request the spindle name starts at byte 12 and the speed is a double at byte 20.
    for (const auto& r : link_.WithCode(kSpindleSpeedCode)) {
      out.emplace_back(NameAt(r, 12), FieldAt<double>(r, 20));
    }
    return out;
  }

  ScopedMachineFolder machine_;
  HeadSettings head_{};
  SpindleDefinition spindles_[2];
};

// T2 in row 1 gives way to T5 in row 4. The radius 0.8 and length 50 come from the file, as
// nothing loads the rows beforehand, and the change memory keeps 2/1 as outgoing and 5/4 as
// incoming.
TEST_F(LatheBlockExecutorsTest, TWithoutPreselectionChangesTheToolAtOnce) {
  Area().toolInSpindle = 2;
  Area().toolInSpindleRow = 1;
  Block().words.tFlag = 1;
  Block().words.tNumber = 5;
  EXPECT_EQ(Run(ExecuteTableBlockTornio), kStepDone);
  HeadArea& a = Area();
  EXPECT_EQ(a.toolInSpindle, 5);
  EXPECT_EQ(a.toolInSpindleRow, 4);
  // Making the tool current clears the programmed one, so no request is left for an M6.
  EXPECT_EQ(a.programmedTool, 0);
  EXPECT_DOUBLE_EQ(a.preparation.toolRadius, 0.8);
  const HeadOffsetWords& w = *GetLatheOffsetWords(kHead);
  EXPECT_EQ(w.lengthCompensation, 1);
  EXPECT_DOUBLE_EQ(w.toolLength, 50.0);
  EXPECT_EQ(a.outgoingTool, 2);
  EXPECT_EQ(a.outgoingToolRow, 1);
  EXPECT_EQ(a.incomingTool, 5);
  EXPECT_EQ(a.incomingToolRow, 4);
  EXPECT_FALSE(Registers(kAxisOffsetRegister).empty()) << "register 9 resent";
  EXPECT_TRUE(g_macroCalls.empty()) << "no selection macro";
}

// The first pass has M6 beside the T and no preselection, the second has preselection and no M6.
// Both must leave T2 in the spindle, remember 5 as programmed and call the selection macro with
// the tool number as its code.
TEST_F(LatheBlockExecutorsTest, TWithM6OrPreselectionOnlyAsksForTheSelection) {
  for (bool preselect : {false, true}) {
    SCOPED_TRACE(preselect);
    link_.sent.clear();
    g_macroCalls.clear();
    Area().toolInSpindle = 2;
    head_.preparatoryTool = preselect ? 1 : 0;
    Block().words.tFlag = 1;
    Block().words.tNumber = 5;
    // In the second pass the code 6 stays in the word while its flag is 0, so the macro call there
    // comes from the preselection.
    Block().words.mB1Flag = preselect ? 0 : 1;
    Block().words.mB1 = 6;
    EXPECT_EQ(Run(ExecuteTableBlockTornio), kStepDone);
    EXPECT_EQ(Area().toolInSpindle, 2);
    EXPECT_EQ(Area().programmedTool, 5);
    ASSERT_EQ(g_macroCalls.size(), 1u);
    EXPECT_EQ(g_macroCalls[0].kind, 4);
    EXPECT_EQ(g_macroCalls[0].code, 5);
    EXPECT_TRUE(Registers(kAxisOffsetRegister).empty());
  }
}

// D3 puts the corrector's 20 and 1.2 on T2's offset record while the tool itself stays. D0 then
// goes back to the tool row, giving 40 and 0.4 again.
TEST_F(LatheBlockExecutorsTest, DWithoutTAndD0OnTheCurrentTool) {
  Area().toolInSpindle = 2;
  Block().words.dFlag = 1;
  Block().words.dNumber = 3;
  Run(ExecuteTableBlockTornio);
  // A reference to the head's own words, so the checks after the second run see its values too.
  const HeadOffsetWords& w = *GetLatheOffsetWords(kHead);
  EXPECT_EQ(Area().activeCorrector, 3);
  EXPECT_EQ(Area().toolInSpindle, 2);
  EXPECT_DOUBLE_EQ(w.toolLength, 20.0);
  EXPECT_DOUBLE_EQ(Area().preparation.toolRadius, 1.2);
  Block().words.dNumber = 0;
  Run(ExecuteTableBlockTornio);
  EXPECT_EQ(Area().activeCorrector, 0);
  EXPECT_DOUBLE_EQ(w.toolLength, 40.0);
  EXPECT_DOUBLE_EQ(Area().preparation.toolRadius, 0.4);
  EXPECT_EQ(Area().toolInSpindleRow, 1);
}

// The order of the cases matters: O2 loads X 100, O0 clears it, and O33 is above the limit of 32.
// The last leaves X at the 0 of the case before and sends nothing, which sets it apart from O0.
TEST_F(LatheBlockExecutorsTest, OriginWordsLoadClearOrIgnore) {
  const HeadOffsetWords& w = *GetLatheOffsetWords(kHead);
  const struct {
    int16_t number;
    double x;
    bool sent;
  } cases[] = {{2, 100.0, true}, {0, 0.0, true}, {33, 0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    link_.sent.clear();
    Block().words.oFlag = 1;
    Block().words.oNumber = c.number;
    EXPECT_EQ(Run(ExecuteTableBlockTornio), kStepDone);
    EXPECT_EQ(w.originOffset[0], c.x);
    EXPECT_EQ(Registers(kAxisOffsetRegister).empty(), !c.sent);
  }
  EXPECT_EQ(Block().words.oFlag, 1) << "the lathe keeps the O word";
}

// D2 takes DX 3 as the X offset and 7 from C 7.9. With suffix 3 the offset stays 3 but the
// orientation becomes 3, and D0 clears both.
TEST_F(LatheBlockExecutorsTest, DataToolGivesItsOffsetsAndTheToolOrientation) {
  const struct {
    const char* name;
    double d;
    int16_t suffix;
    int16_t orientation;
    double dx;
  } cases[] = {{"D2: C 7.9", 2.0, 0, 7, 3.0},
               {"D2.3: the tenths digit", 2.0, 3, 3, 3.0},
               {"D0", 0.0, 0, 0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_.sent.clear();
    // Starting from 5, which no case expects, shows that each run writes the orientation, also
    // when the result is 0.
    Area().toolOrientation = 5;
    Block().words.dValueFlag = 1;
    Block().words.dValue = c.d;
    Block().dSuffixFlag = c.suffix != 0 ? 1 : 0;
    Block().dSuffix = c.suffix;
    EXPECT_EQ(Run(ExecuteTableBlockTornio), kStepDone);
    EXPECT_EQ(Area().toolOrientation, c.orientation);
    EXPECT_EQ(GetLatheOffsetWords(kHead)->axisOffset[0], c.dx) << "the lathe's correction";
    EXPECT_FALSE(Registers(kAxisOffsetRegister).empty());
  }
}

// The seconds are K times the multiplier over 1000: 2 by 1000 gives 2.0 and 500 by 1 gives 0.5.
// Without a K the dwell counts as K1, so 1000 gives 1.0.
TEST_F(LatheBlockExecutorsTest, DwellValues) {
  const struct {
    const char* name;
    int16_t kFlag;
    double k;
    int32_t multiplier;
    double seconds;
  } cases[] = {{"K2 by 1000", 1, 2.0, 1000, 2.0},
               {"nothing by 1000", 0, 0.0, 1000, 1.0},
               {"K500 by 1", 1, 500.0, 1, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_.sent.clear();
    LatheChannelSettings().MoltiplicatoreG4 = c.multiplier;
    G(4);
    Block().words.kFlag = c.kFlag;
    Block().words.kValue = c.k;
    // The same block runs again in each case, so the mark of the run before is cleared.
    Block().motionRingMark = 0;
    EXPECT_EQ(Run(ExecuteGCodesTornio), kStepDone);
    const auto dwells = Sent(11);
    ASSERT_EQ(dwells.size(), 2u) << "one per group";
    EXPECT_DOUBLE_EQ(FieldAt<double>(dwells[0], 12), c.seconds);
  }
  // Under start bit 9 no dwell goes out.
  link_.sent.clear();
  record_->directEvent9 = 1;
  Run(ExecuteGCodesTornio);
  EXPECT_TRUE(Sent(11).empty());
}

// K gives the lead 1.5. The second G32 has its K flag cleared, and the lead kept in the head area
// must survive it.
TEST_F(LatheBlockExecutorsTest, G32SetsTheLeadAndALaterG32KeepsIt) {
  G(32);
  Block().words.kFlag = 1;
  Block().words.kValue = 1.5;
  Block().axisFlag[2] = 1;
  Block().prepared.target[2] = -20.0;
  EXPECT_EQ(Run(ExecuteGCodesTornio), kStepDone);
  EXPECT_EQ(Area().threadLead, 1.5);
  EXPECT_FALSE(Sent(kThreadCycleCode).empty());
  Block().words.kFlag = 0;
  Block().motionRingMark = 0;
  Run(ExecuteGCodesTornio);
  EXPECT_EQ(Area().threadLead, 1.5);
}

// The first answer of 1 parks the block after one request; the answers of 0 then let it run
// through. The second run has to take up at phase 2 of the same element, still starting at Z -5,
// without sending phase 1 again.
TEST_F(LatheBlockExecutorsTest, AThreadParkedInItsFirstPhaseGoesOnFromTheSameElement) {
  Area().programmedPosition[0] = 30.0;
  Area().programmedPosition[2] = -5.0;
  G(32);
  Block().axisFlag[2] = 1;
  Block().prepared.target[0] = 30.0;
  Block().prepared.target[2] = -20.0;
  link_.answers[kThreadCycleCode] = {0, 1};
  EXPECT_EQ(Run(ExecuteGCodesTornio), kStepWait);
  EXPECT_EQ(Sent(kThreadCycleCode).size(), 1u);
  link_.answers[kThreadCycleCode] = {0, 0};
  EXPECT_EQ(Run(ExecuteGCodesTornio), kStepDone) << "woken: the rest of the cycle";
  const auto phases = Sent(kThreadCycleCode);
  // The sent list is not cleared between the runs, so the nine include the parked request: 1 and 5
  // for the first group, which leaves 3 for the second.
  ASSERT_EQ(phases.size(), 9u) << "phase 1 once, then the first group's other five, the second's";
  EXPECT_EQ(FieldAt<int16_t>(phases[1], 14), 2);
  // The positions are doubles from byte 34, and 16 bytes further is index 2, the Z axis.
  EXPECT_EQ(FieldAt<double>(phases[1], 34 + 16), -5.0) << "the start of the same element";
  EXPECT_EQ(FieldAt<double>(phases[2], 34 + 16), -20.0) << "and its end";
  EXPECT_EQ(Area().programmedPosition[2], -20.0);
  EXPECT_EQ(Area().repeatElement, 0);
}

// The queued mark serves as the witness: sending the motion end would have cleared it, so a 1
// after the run shows that the rapid went out without one.
TEST_F(LatheBlockExecutorsTest, G0SendsNoPendingMotionEnd) {
  // A block motion still to end: the motion end would go out before a G1's dwell, not a G0.
  GetHeadCycleWords(kHead)->motionQueued = 1;
  G(0);
  Block().axisFlag[2] = 1;
  Block().prepared.target[2] = -5.0;
  EXPECT_EQ(Run(ExecuteGCodesTornio), kStepDone);
  EXPECT_EQ(GetHeadCycleWords(kHead)->motionQueued, 1) << "no motion end before the rapid";
  EXPECT_EQ(MovesIn(link_.sent).size(), 2u);
}

// G6 and M822 both set the after-G6 word, M822 from the A and from the B words alike. The word
// goes back to 0 before each M822, so a value left by the G6 cannot pass the check.
TEST_F(LatheBlockExecutorsTest, AfterG6WordBySixAnd822AndM823OnlyWithFactorOne) {
  G(6);
  Run(ExecuteGCodesTornio);
  EXPECT_EQ(Area().afterG6Word, 1);
  for (bool groupA : {true, false}) {
    Area().afterG6Word = 0;
    g_macroCalls.clear();
    if (groupA) {
      MA(822);
      EXPECT_EQ(RunM(ExecuteMCodesATornio), kStepDone);
    } else {
      MB(822);
      EXPECT_EQ(RunM(ExecuteMCodesBTornio), kStepDone);
    }
    EXPECT_EQ(Area().afterG6Word, 1);
    EXPECT_TRUE(g_macroCalls.empty()) << "no macro";
  }
  // M823 with a factor other than 1.0 leaves even the pending motion alone.
  Area().latheFactor = 0.5;
  GetHeadCycleWords(kHead)->motionQueued = 1;
  MA(823);
  EXPECT_EQ(RunM(ExecuteMCodesATornio), kStepDone);
  EXPECT_EQ(GetHeadCycleWords(kHead)->motionQueued, 1);
  EXPECT_TRUE(g_macroCalls.empty());
}

// The codes reach the macro with their sign, from the A words as -3 and from the B words as -1.
TEST_F(LatheBlockExecutorsTest, NegativeCodesGoToTheMacro) {
  MA(-3);
  RunM(ExecuteMCodesATornio);
  MB(-1);
  RunM(ExecuteMCodesBTornio);
  ASSERT_EQ(g_macroCalls.size(), 2u);
  EXPECT_EQ(g_macroCalls[0].code, -3);
  EXPECT_EQ(g_macroCalls[1].code, -1);
}

// M2 and M30 must leave the same state apart from the last M code, which keeps the number written.
TEST_F(LatheBlockExecutorsTest, M2EndsTheProgramAsM30AndStopsEverySpindle) {
  for (int32_t code : {2, 30}) {
    SCOPED_TRACE(code);
    link_.sent.clear();
    GetCncSpindleWords(kHead)->spindleStarted = 1;
    // Plane 17 and an axis map of 1 to 9 in order differ from the state expected at the end, so
    // the check shows that the program end resets them. Plane 18 comes back with 3, 1, 2 at the
    // front of the map and the other axes unmoved.
    Area().gGroups[kGGroupPlane] = 17;
    for (int i = 0; i < kHeadAreaAxes; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    MB(code);
    EXPECT_EQ(RunM(ExecuteMCodesBTornio), kProgramEnd);
    EXPECT_EQ(Area().lastMCode, code);
    EXPECT_EQ(Area().gGroups[kGGroupPlane], 18);
    const int16_t expected[kHeadAreaAxes] = {3, 1, 2, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < kHeadAreaAxes; ++i) EXPECT_EQ(Area().axisIndexMap[i], expected[i]);
    const auto speeds = SpindleSpeeds();
    ASSERT_EQ(speeds.size(), 2u) << "both spindle nodes stop";
    EXPECT_EQ(speeds[0].first, "S2");
    EXPECT_EQ(speeds[1].first, "S3");
    EXPECT_EQ(speeds[1].second, 0.0);
  }
}

// The first run frees the axis and parks the command for the pause; the second, once the command
// is back among the process steps, sends the orienting move.
TEST_F(LatheBlockExecutorsTest, M19FreesTheSpindleAxisWithATimedWaitThenOrients) {
  link_.registers[100] = 0.0;  // bit value 512 clear: register 100 is freed first
  MA(19);
  Block().words.kFlag = 1;
  Block().words.kValue = 90.0;
  EXPECT_EQ(RunM(ExecuteMCodesATornio), kStepWait);
  EXPECT_EQ(nodes_[0]->owner, TimedWaitList) << "the 100 ms pause is a timed wait";
  EXPECT_EQ(nodes_[0]->commandCode, 5);
  EXPECT_TRUE(MovesIn(link_.sent).empty());
  // The test moves the command back by hand in place of letting the pause run out.
  env_.Locked([&] { CommandPool.MoveCommand(nodes_[0]->owner, ProcessStepList, nodes_[0]); });
  EXPECT_EQ(RunM(ExecuteMCodesATornio), kStepDone);
  const auto moves = MovesIn(link_.sent);
  ASSERT_EQ(moves.size(), 1u) << "the first group's spindle axis orients";
  EXPECT_EQ(EntryName(moves[0], 0), "S2");
}

// With 512 clear, 256 is written to register 100 of S2 alone, yet both spindles get their stop.
// With 512 set, the write is left out.
TEST_F(LatheBlockExecutorsTest, M5ChecksRegister100OfASpindleAxisBeforeItStops) {
  link_.registers[100] = 0.0;  // bit value 512 clear
  MB(5);
  EXPECT_EQ(RunM(ExecuteMCodesBTornio), kStepDone);
  const auto registers = Registers(100);
  ASSERT_EQ(registers.size(), 1u) << "the first group's spindle runs as S2";
  EXPECT_EQ(RegisterName(registers[0], 0), "S2");
  EXPECT_EQ(RegisterValue(registers[0], 0), 256.0);
  EXPECT_EQ(SpindleSpeeds().size(), 2u);
  // With bit value 512 set nothing is written.
  link_.sent.clear();
  link_.registers[100] = 512.0;
  RunM(ExecuteMCodesBTornio);
  EXPECT_TRUE(Registers(100).empty());
}

// Two signs show that no macro started: the number of process steps is unchanged, and the channel
// command is still on the lathe channel list. The stop at speed 0 for both spindles therefore
// comes from the executor.
TEST_F(LatheBlockExecutorsTest, AFreshMacroTableLeavesM5ToTheExecutorWhichStopsTheSpindles) {
  SetGmMacroRunnerTornio(nullptr);  // the real macro on the table the reader makes
  env_.Locked([&] { (void)ReadSlotGmTornio(channel_, "C:\\SISTEMA\\slotGM.dat"); });
  const int32_t tasks = ProcessStepList->list.count;
  MB(5);
  EXPECT_EQ(RunM(ExecuteMCodesBTornio), kStepDone);
  EXPECT_EQ(ProcessStepList->list.count, tasks) << "no macro";
  const auto speeds = SpindleSpeeds();
  ASSERT_EQ(speeds.size(), 2u);
  EXPECT_EQ(speeds[0].second, 0.0);
  EXPECT_EQ(speeds[1].second, 0.0);
  EXPECT_EQ(channel_->owner, LatheChannelList);
}

}  // namespace
}  // namespace server_testing
