// The table words and the origin selection of a drilling block on two process nodes: T with
// and without M6, D beside a current tool and D0, O0, O2 and O33, the data tool as a value,
// and G53 then G54.
#include "server/iso/drill/drill_table_executor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/testing/drill_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// RT comes back in the tests as the tool radius and LC as its length: T2 gives 3 and 40, T5 gives
// a length of 50. All the lengths in these tables differ, so a result shows which section it was
// read from.
constexpr const char* kToolFile =
    "[ParametriGeneraliTool]\nNumeroTool=10\n[T2]\nRT=3\nLC=40\n[T5]\nRT=4\nLC=50\n";
constexpr const char* kCorrectorFile =
    "[ParametriGeneraliCorrettori]\nNumeroCorrettori=5\n[C3]\nRT=1\nLC=20\n";
constexpr const char* kOriginFile =
    "[ParametriGeneraliOrigini]\nNumeroOrigini=4\n[O2]\nX=100\nY=-7\nZ=3\n";
// VX, VX_O and DX add up to the X offset, 1 + 2 + 3 = 6. C=7.9 becomes the corner 7, its fraction
// cut off.
constexpr const char* kDataToolFile =
    "[ParametriGeneraliDataTool]\nNumeroDataTool=4\n[D2]\nVX=1\nVX_O=2\nDX=3\nR=5\nC=7.9\nH=2\n";

class DrillTableExecutorTest : public DrillExecutorTest {
 protected:
  DrillTableExecutorTest() {
    machine_.WriteSystemFile("tool.dat", kToolFile);
    machine_.WriteSystemFile("correz.dat", kCorrectorFile);
    machine_.WriteSystemFile("origin.dat", kOriginFile);
    machine_.WriteSystemFile("datatool.dat", kDataToolFile);
    HeadArea& a = Area();
    std::strcpy(a.toolFile, "C:\\SISTEMA\\tool.dat");
    std::strcpy(a.correctorFile, "C:\\SISTEMA\\correz.dat");
    std::strcpy(a.originFile, "C:\\SISTEMA\\origin.dat");
    std::strcpy(a.dataToolFile, "C:\\SISTEMA\\datatool.dat");
    // The counts repeat the ones in the files above, since the area is filled by hand here and not
    // by a program start.
    a.toolCount = 10;
    a.correctorCount = 5;
    a.originCount = 4;
    a.dataToolCount = 4;
    a.toolInSpindleRow = -1;
    // These words are kept per head outside the fixture, so they are cleared here and again in the
    // destructor; a data tool left by one test would otherwise shift the offsets of the next.
    ClearCncDataToolWords(kHead);
    g_macroCalls.clear();
    g_macroAnswer = -1;
    SetGmMacroRunnerForatrice(RecordMacro);
    SetToolpathRecorder(&recorder_);
    SkipSetUp();
  }
  ~DrillTableExecutorTest() override {
    SetGmMacroRunnerForatrice(nullptr);
    // The recorder is a member of the fixture, so its address must be withdrawn before it is
    // destroyed.
    SetToolpathRecorder(nullptr);
    ClearCncDataToolWords(kHead);
  }
  int16_t Table() {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteTableBlockForatrice(channel_); });
    return result;
  }
  int16_t Origin(int16_t code) {
    Block().g53 = code;
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteOriginBlockForatrice(channel_); });
    return result;
  }
  // The block's T, D and O words; -1 leaves a word out.
  void TableWords(int16_t t, int16_t d = -1, int16_t o = -1) {
    IsoAddressWords& w = Block().words;
    // D0 and O0 are real words, so a number of 0 cannot mean that the word is missing. The flag
    // makes the difference: D0 gives flag 1 and number 0, a left-out D gives 0 and 0.
    w.tFlag = t >= 0 ? int16_t{1} : int16_t{0};
    w.tNumber = t >= 0 ? t : int16_t{0};
    w.dFlag = d >= 0 ? int16_t{1} : int16_t{0};
    w.dNumber = d >= 0 ? d : int16_t{0};
    w.oFlag = o >= 0 ? int16_t{1} : int16_t{0};
    w.oNumber = o >= 0 ? o : int16_t{0};
    w.dValueFlag = 0;
  }
  void DataTool(double d) {
    // Must come first: it removes T, D and O and also clears dValueFlag, which the next line sets.
    TableWords(-1);
    Block().words.dValueFlag = 1;
    Block().words.dValue = d;
  }
  size_t Resends() const { return recorder_.offsets.size(); }
  // Needs at least one recorded resend, as back() on an empty vector is undefined.
  const ToolpathOffsets& LastOffsets() const { return recorder_.offsets.back(); }

  ScopedMachineFolder machine_;
  OffsetRecorder recorder_;
};

TEST_F(DrillTableExecutorTest, TPreparesTheChangeWithM6AndOtherwiseAsksForTheSelection) {
  Area().toolInSpindle = 2;
  Area().toolInSpindleRow = 1;
  TableWords(5);
  Block().words.mB1Flag = 1;
  Block().words.mB1 = 6;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().programmedTool, 5);
  EXPECT_EQ(Area().toolChangePending, 1);
  EXPECT_EQ(Area().outgoingTool, 2);
  EXPECT_EQ(Area().outgoingToolRow, 1);
  EXPECT_EQ(Area().incomingTool, 5);
  // Rows count from 0 and tool numbers from 1, so T5 is row 4, just as the current tool 2 is row
  // 1.
  EXPECT_EQ(Area().incomingToolRow, 4);
  EXPECT_EQ(Area().toolOffsets[4].value[1], 50.0);
  EXPECT_TRUE(g_macroCalls.empty()) << "M6 in the block: no selection macro";
  EXPECT_EQ(Area().toolInSpindle, 2) << "the change waits for M6";
  EXPECT_EQ(Resends(), 0u);

  Block().words.mB1Flag = 0;
  TableWords(5);
  EXPECT_EQ(Table(), kStepDone);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroToolSelect);
  EXPECT_EQ(g_macroCalls[0].code, 5);

  TableWords(5, 3);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeCorrector, 3);
  // D3 puts its length of 20 into the row of T5, in place of the tool's own 50.
  EXPECT_EQ(Area().toolOffsets[4].value[1], 20.0) << "the corrector beside T";
}

TEST_F(DrillTableExecutorTest, DWithoutTRewritesTheCurrentToolsRecordAndD0PutsItsOwnBack) {
  Area().toolInSpindle = 2;
  Area().toolInSpindleRow = 1;
  TableWords(-1, 3);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeCorrector, 3);
  EXPECT_EQ(Area().toolInSpindle, 2);
  EXPECT_EQ(Area().toolInSpindleRow, 1);
  EXPECT_EQ(Words().lengthCompensation, 1);
  // Length and radius now come from C3, 20 and 1, although the tool and its row stay the same. D0
  // below returns to the 40 and 3 of T2.
  EXPECT_EQ(Words().toolLength, 20.0);
  EXPECT_EQ(Area().preparation.toolRadius, 1.0);
  ASSERT_EQ(Resends(), 1u);
  EXPECT_EQ(LastOffsets().value[2], 20.0) << "the length on the tool axis";

  TableWords(-1, 0);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeCorrector, 0);
  EXPECT_EQ(Words().toolLength, 40.0);
  EXPECT_EQ(Area().preparation.toolRadius, 3.0);
  EXPECT_EQ(Resends(), 2u);

  // The row is still 1 from the steps above; with no tool in the spindle the D word also resets it
  // to -1.
  Area().toolInSpindle = 0;
  TableWords(-1, 3);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Words().lengthCompensation, 0) << "no current tool: nothing to compensate";
  EXPECT_EQ(Area().toolInSpindleRow, -1);
}

TEST_F(DrillTableExecutorTest, OriginWordsAndTheDataTool) {
  Words().originOffset[0] = 9.0;
  Words().originShift[0] = 2.0;
  Words().axisOffset[0] = 3.0;
  Words().lengthCompensation = 1;
  Words().toolLength = 50.0;
  TableWords(-1, -1, 0);
  EXPECT_EQ(Table(), kStepDone);
  ASSERT_EQ(Resends(), 1u);
  // O0 drops the origin offset of 9 and keeps the shift and the tool data: 2 + 3 = 5. With O2
  // below, the same sum starts from 100 and gives 105.
  EXPECT_EQ(LastOffsets().value[0], 5.0) << "shift and tool data alone";
  EXPECT_EQ(LastOffsets().value[2], 50.0) << "and the tool length";

  TableWords(-1, -1, 2);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 2);
  EXPECT_EQ(Area().activeOriginRow, 1);
  EXPECT_EQ(LastOffsets().value[0], 105.0);

  TableWords(-1, -1, 33);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 2) << "O33 changes nothing";
  EXPECT_EQ(Resends(), 2u);

  DataTool(2);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncDataToolWords(kHead)->number, 2);
  EXPECT_EQ(GetCncDataToolWords(kHead)->corner, 7);
  // The data tool replaces the offset of 3 set at the start and is not added to it.
  EXPECT_EQ(Words().axisOffset[0], 6.0);
  EXPECT_EQ(Area().preparation.toolRadius, 5.0);
  EXPECT_EQ(Resends(), 3u);
  DataTool(100);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncDataToolWords(kHead)->number, 2) << "100 changes nothing";
  DataTool(0);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncDataToolWords(kHead)->number, 0);
  EXPECT_EQ(Words().axisOffset[0], 0.0);
  // The four resends are those of O0, O2, data tool 2 and data tool 0, so O33 and the value 100
  // sent nothing.
  EXPECT_EQ(Resends(), 4u);
}

TEST_F(DrillTableExecutorTest, G54BringsBackWhatG53PutAsideAndNothingThatWasNotActive) {
  TableWords(-1, -1, 2);
  EXPECT_EQ(Table(), kStepDone);
  DataTool(2);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Origin(53), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 0);
  EXPECT_EQ(Words().originOffset[0], 0.0);
  EXPECT_EQ(Words().axisOffset[0], 0.0);
  EXPECT_EQ(LastOffsets().value[0], 0.0) << "machine coordinates";
  EXPECT_EQ(Origin(54), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 2);
  EXPECT_EQ(Area().activeOriginRow, 1);
  EXPECT_EQ(GetCncDataToolWords(kHead)->number, 2);
  // The origin's 100 and the data tool's 6 are both back; no shift is set in this test.
  EXPECT_EQ(LastOffsets().value[0], 106.0);

  // The earlier G53 put aside origin 2 and data tool 2. This second round, with neither active,
  // shows that G54 does not bring back those older values.
  TableWords(-1, -1, 0);
  EXPECT_EQ(Table(), kStepDone);
  DataTool(0);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Origin(53), kStepDone);
  EXPECT_EQ(Origin(54), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 0) << "no origin was active: none comes back";
  EXPECT_EQ(GetCncDataToolWords(kHead)->number, 0);
  EXPECT_EQ(LastOffsets().value[0], 0.0);

  const size_t sent = Resends();
  EXPECT_EQ(Origin(0), kStepDone);
  EXPECT_EQ(Resends(), sent) << "another code does nothing";
}

}  // namespace
}  // namespace server_testing
