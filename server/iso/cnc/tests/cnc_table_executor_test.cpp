// The table words of a CNC block on two process nodes: T with and without preselection or
// M6, T0, D with and beside T, D0, O0, O1-O32 and O33, each with its register-9 resend.
#include "server/iso/cnc/cnc_table_executor.h"

#include <gtest/gtest.h>

#include "platform/win32/clock.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// Two tool rows with different values, so that a wrong row shows at once. The key number is one
// more than the index of the loaded row: [T5] ends up in tools[4]. NumeroTool is 10, so a number
// such as 50 names no row.
constexpr const char* kToolFile =
    "[ParametriGeneraliTool]\nNumeroTool=10\n[T5]\nRT=4\nLC=50\n[T6]\nRT=2\nLC=30\n";
// RT and LC differ from both tool rows, so a length of 20 or a radius of 1 can have come from
// nothing but this corrector.
constexpr const char* kCorrectorFile =
    "[ParametriGeneraliCorrettori]\nNumeroCorrettori=5\n[C3]\nRT=1\nLC=20\n";
// The three axes have different values, so a mix-up of X, Y and Z cannot pass. Z=3 also adds
// visibly to a tool length: 3 + 50 = 53.
constexpr const char* kOriginFile =
    "[ParametriGeneraliOrigini]\nNumeroOrigini=4\n[O2]\nX=100\nY=-7\nZ=3\n";

// Gives each test a machine folder with the four table files, a single head in the global head
// table and a recorder that collects the offsets sent. The helpers fill the block's words, run the
// block and look at what went out.
class CncTableExecutorTest : public CncExecutorTest {
 protected:
  CncTableExecutorTest() {
    machine_.WriteSystemFile("tool.dat", kToolFile);
    machine_.WriteSystemFile("correz.dat", kCorrectorFile);
    machine_.WriteSystemFile("origin.dat", kOriginFile);
    machine_.WriteSystemFile("datatool.dat",
                             "[ParametriGeneraliDataTool]\nNumeroDataTool=4\n[D2]\nVX=1\nVX_O=2\n"
                             "DX=3\nR=5\nC=7.9\nH=2\n");
    // The area names the tables by their full C:\SISTEMA path, while the test writes them through
    // machine_. Both must name the same files, or the loads will not find the rows written above.
    std::strcpy(Area().dataToolFile, "C:\\SISTEMA\\datatool.dat");
    Area().dataToolCount = 4;
    ClearCncDataToolWords(kHead);
    HeadArea& a = Area();
    std::strcpy(a.toolFile, "C:\\SISTEMA\\tool.dat");
    std::strcpy(a.correctorFile, "C:\\SISTEMA\\correz.dat");
    std::strcpy(a.originFile, "C:\\SISTEMA\\origin.dat");
    a.toolCount = 10;
    a.correctorCount = 5;
    a.originCount = 4;
    // -1 stands for "no row", because 0 would be a real row, the one of T1.
    a.toolInSpindleRow = -1;
    // The head and the channel's record carry the same number, 7, although the head stands at
    // index 0 of the table. Number and index are different things, so change the two sevens
    // together.
    head_.headNumber = 7;
    record_->configuredHead = 7;
    CncHeadTable[0] = &head_;
    CncHeadCount = 1;
    recorder_.offsets.clear();
    SetToolpathRecorder(&recorder_);
    SkipSetUp();
  }
  // The global table points at head_, a member of this fixture. The destructor body runs before
  // the members are destroyed, so the entry is gone before the head is.
  ~CncTableExecutorTest() override {
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
  }
  // Runs the block as it stands, under the environment's lock. The block is not reset between
  // calls: a T word stays set and acts again on the next call, which several tests use to repeat a
  // block with one other field changed.
  int16_t Table() {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteTableBlockCnc(channel_); });
    return result;
  }
  // -1 leaves a word out, because 0 is a real number here: T0, D0 and O0 all have a meaning.
  // Words(-1, 0) therefore programs D0 alone. All three words are rewritten, but other fields of
  // the block, such as M or the tool data, keep their values.
  void Words(int16_t t, int16_t d = -1, int16_t o = -1) {
    IsoAddressWords& w = Block().words;
    w.tFlag = t >= 0 ? int16_t{1} : int16_t{0};
    w.tNumber = t >= 0 ? t : int16_t{0};
    w.dFlag = d >= 0 ? int16_t{1} : int16_t{0};
    w.dNumber = d >= 0 ? d : int16_t{0};
    w.oFlag = o >= 0 ? int16_t{1} : int16_t{0};
    w.oNumber = o >= 0 ? o : int16_t{0};
  }
  // Register 9 of node 0 as sent last: slot 3 (Z) and slot 1 (X).
  double LastZ() const {
    // A resend writes one telegram per node, so the last two belong together and the first of them
    // is node 0's. With four telegrams this reads index 2. With none it gives -1.0, a value that
    // no test expects as a length.
    const auto registers = link_.WithCode(kAxisRegisterWriteCode);
    return registers.empty() ? -1.0 : FieldAt<double>(registers[registers.size() - 2], 23 + 32);
  }
  // Counts resends, not telegrams: one T5 gives one recorded offset but two register writes. Tests
  // that clear the recorder count from that point.
  size_t Resends() const { return recorder_.offsets.size(); }

  ScopedMachineFolder machine_;
  HeadSettings head_{};
  OffsetRecorder recorder_;
};

TEST_F(CncTableExecutorTest, TMakesTheToolCurrentWithItsLengthOnTheToolAxis) {
  Words(5);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 5);
  EXPECT_EQ(Area().toolInSpindleRow, 4);
  EXPECT_EQ(Area().programmedTool, 0) << "the change took it";
  EXPECT_EQ(Area().toolChangePending, 0);
  EXPECT_EQ(GetCncMotionWords(kHead)->lengthCompensation, 1);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 50.0);
  EXPECT_EQ(Area().preparation.toolRadius, 4.0);
  // ASSERT rather than EXPECT, because the next line indexes the entry and must not run on an
  // empty list.
  ASSERT_EQ(Resends(), 1u);
  EXPECT_EQ(recorder_.offsets[0].value[2], 50.0);
  EXPECT_EQ(link_.WithCode(kAxisRegisterWriteCode).size(), 2u) << "one per node";
  EXPECT_EQ(LastZ(), 50.0);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroToolSelect);
  EXPECT_EQ(g_macroCalls[0].code, 5);

  // T0 empties the spindle and still resends. Without that second resend the axes would go on with
  // the 50 of T5.
  Words(0);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 0);
  EXPECT_EQ(Area().toolInSpindleRow, -1);
  EXPECT_EQ(GetCncMotionWords(kHead)->lengthCompensation, 0);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 0.0);
  EXPECT_EQ(Area().preparation.toolRadius, 0.0);
  ASSERT_EQ(Resends(), 2u);
  EXPECT_EQ(recorder_.offsets[1].value[2], 0.0);
}

TEST_F(CncTableExecutorTest, AnImmediateChangeChargesTheOutgoingToolsLife) {
  Words(5);
  EXPECT_EQ(Table(), kStepDone);
  Area().tools[4].MaxLife = 100.0;
  Area().tools[4].RealLife = 50.0;
  // The stamp is set by hand so that exactly 60000 ticks, one minute, lie between it and the
  // change. Life is counted in minutes: 50 - 1 = 49. The charge goes to row 4, the tool that
  // leaves, and not to the incoming T6.
  Area().toolLifeStamp = win32::CurrentClock().TickCount();
  env_.clock.Advance(60000);
  Words(6);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_DOUBLE_EQ(Area().tools[4].RealLife, 49.0) << "one minute in the spindle";
  EXPECT_EQ(Area().toolLifeStamp, win32::CurrentClock().TickCount());

  head_.preparatoryTool = 1;  // a selection alone charges nothing
  // T6 is now in the spindle, so row 5 is the one a charge would hit. Another minute passes, and a
  // wrong charge would show as 19.
  Area().tools[5].MaxLife = 100.0;
  Area().tools[5].RealLife = 20.0;
  env_.clock.Advance(60000);
  Words(5);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().tools[5].RealLife, 20.0);
}

TEST_F(CncTableExecutorTest, PreselectionOrM6InTheBlockOnlySelectsTheTool) {
  head_.preparatoryTool = 1;
  // Another tool is put in the spindle directly, so that an unwanted change to T5 would be seen.
  Area().toolInSpindle = 6;
  Words(5);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 6);
  EXPECT_EQ(Area().programmedTool, 5);
  EXPECT_EQ(Area().toolChangePending, 1);
  EXPECT_EQ(Resends(), 0u);

  // Preselection is off now, and the T5 of the earlier call is still in the block. M6 beside it is
  // what keeps the change from being made at once, and the macro gets a different kind.
  head_.preparatoryTool = 0;
  g_macroCalls.clear();
  Block().words.mB1Flag = 1;
  Block().words.mB1 = 6;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 6);
  EXPECT_EQ(Area().toolChangePending, 1);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroToolSelectWithM6);
}

TEST_F(CncTableExecutorTest, M6MakesTheSelectedToolCurrentAndReloadsTheOrigin) {
  head_.preparatoryTool = 1;
  Words(-1, -1, 2);
  EXPECT_EQ(Table(), kStepDone);
  GetCncMotionWords(kHead)->originOffset[0] = 1.5;  // stale: M6 reloads the origin row
  Words(5);
  EXPECT_EQ(Table(), kStepDone);
  // Clears what the O2 and T5 blocks left behind, so that the counts below cover the M6 alone.
  g_macroCalls.clear();
  recorder_.offsets.clear();
  env_.Locked([&] { ExecuteToolChangeCnc(channel_); });
  EXPECT_EQ(Area().toolInSpindle, 5);
  EXPECT_EQ(Area().toolInSpindleRow, 4);
  EXPECT_EQ(Area().programmedTool, 0);
  EXPECT_EQ(Area().toolChangePending, 0);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 50.0);
  EXPECT_EQ(GetCncMotionWords(kHead)->originOffset[0], 100.0);
  ASSERT_EQ(Resends(), 1u);
  EXPECT_EQ(recorder_.offsets[0].value[2], 53.0) << "origin Z 3 and the length";
  // The order matters: the tool-change macro is asked first, and the general M macro with code 6
  // follows.
  ASSERT_EQ(g_macroCalls.size(), 2u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroToolChange);
  EXPECT_EQ(g_macroCalls[1].kind, kMacroM);
  EXPECT_EQ(g_macroCalls[1].code, 6);

  g_macroAnswer = 0;  // the tool-change macro takes the change over
  // Tool 6 is programmed by hand, yet the spindle keeps 5 because the macro's answer stops the
  // built-in change. The M code is recorded all the same.
  Area().programmedTool = 6;
  env_.Locked([&] { ExecuteToolChangeCnc(channel_); });
  EXPECT_EQ(Area().toolInSpindle, 5);
  EXPECT_EQ(Area().lastMCode, 6);
}

TEST_F(CncTableExecutorTest, ACorrectorReplacesTheToolValuesAndD0RestoresThem) {
  // The corrector's values stand in place of the tool's and are not added: the length is 20, not
  // 50 + 20.
  Words(5, 3);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeCorrector, 3);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 20.0);
  EXPECT_EQ(Area().preparation.toolRadius, 1.0);

  // No T word is needed to get back to 50 and 4: the values come from the tool row that stayed
  // current, row 4.
  Words(-1, 0);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeCorrector, 0);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 50.0);
  EXPECT_EQ(Area().preparation.toolRadius, 4.0);
  EXPECT_EQ(Area().toolInSpindleRow, 4);
  EXPECT_EQ(LastZ(), 50.0);

  Words(-1, 3);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 20.0) << "D alone on the current tool";
  EXPECT_EQ(Area().toolInSpindleRow, 4);
  // Three blocks, three resends: T and D in the same block share one.
  EXPECT_EQ(Resends(), 3u);
}

TEST_F(CncTableExecutorTest, WrittenRowsAreMeasuredStoredAndReadBackBeforeTheyApply) {
  // T=, D= and O= with an axis word: the row takes register 2 + register 9 - the value,
  // is read again and applies at once; the word's flag becomes 1.
  link_.registers[2] = 80.0;
  link_.registers[9] = 0.0;
  struct Case {
    const char* name;
    int16_t t, d, o;                   // -1: no word; the word written is marked 2
    int axis;                          // the axis word of the measurement
    double value;                      // its value
    const char* file;                  // the table written
    std::vector<const char*> written;  // what the file holds afterwards
    double applied;                    // the tool length or origin X that then applies
  };
  // Numbers are written with four decimals and padded to seven characters, hence the blank in
  // "LC_O= 5.0000". The measured value goes into the key ending in _O. For O2 that key does not
  // follow X directly, as Y and Z stand between, so it is looked for separately. The cases share
  // one fixture and run in this order.
  const Case cases[] = {
      {"T5= Z20", 5, -1, -1, 2, 20.0, "tool.dat", {"[T5]\nRT=4\nLC=60.0000\nLC_O=20.0000\n"}, 60.0},
      {"T5 D3= Z5",
       5,
       3,
       -1,
       2,
       5.0,
       "correz.dat",
       {"[C3]\nRT=1\nLC=75.0000\nLC_O= 5.0000\n"},
       75.0},
      {"O2= X10", -1, -1, 2, 0, 10.0, "origin.dat", {"[O2]\nX=70.0000\n", "X_O=10.0000\n"}, 70.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words(c.t, c.d, c.o);
    IsoAddressWords& w = Block().words;
    // Marks the word to be written. In "T5 D3=" that is D, while T keeps flag 1 and merely names
    // the tool.
    if (c.o >= 0) {
      w.oFlag = 2;
    } else if (c.d >= 0) {
      w.dFlag = 2;
    } else {
      w.tFlag = 2;
    }
    Block().axisFlag[c.axis] = 1;
    Block().axisValue[c.axis] = c.value;
    EXPECT_EQ(Table(), kStepDone);
    const std::string text = win32::testing::TempFolder::Read(machine_.SystemFile(c.file));
    std::string plain;
    // Drops the carriage returns, so the expected fragments can be written with plain newlines.
    for (char ch : text) {
      if (ch != '\r') plain += ch;
    }
    for (const char* line : c.written) {
      EXPECT_NE(plain.find(line), std::string::npos) << line << " in " << plain;
    }
    EXPECT_EQ(Block().axisFlag[c.axis], 0) << "the measured word is used up";
    // O is left out because its flag does not stay at 1: a loaded origin word ends with flag 0.
    if (c.o < 0) {
      EXPECT_EQ(c.d >= 0 ? w.dFlag : w.tFlag, 1);
    }
    const CncMotionWords& m = *GetCncMotionWords(kHead);
    EXPECT_EQ(c.o >= 0 ? m.originOffset[0] : m.toolLength, c.applied) << "the row read again";
  }
}

TEST_F(CncTableExecutorTest, NumbersNamingNoRowChangeTheStateAndLoadNothing) {
  Words(50);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 50) << "beyond NumeroTool: current, without values";
  EXPECT_EQ(Area().toolInSpindleRow, -1);
  EXPECT_EQ(GetCncMotionWords(kHead)->lengthCompensation, 0);

  // Sets a known spindle state for the rest of the test. The 0 expected after T150 then means that
  // the number was ignored, whereas T50 did become current.
  Area().toolInSpindle = 0;
  Words(-1, 9);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeCorrector, 0);
  EXPECT_EQ(GetCncMotionWords(kHead)->lengthCompensation, 0);

  Area().toolCount = 200;  // a count past the rows held never reads past them
  Words(150);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 0) << "outside 1-99";
  EXPECT_EQ(Area().toolInSpindleRow, -1);
}

TEST_F(CncTableExecutorTest, OriginWordsLoadClearOrOnlyForgetTheAxisWords) {
  Words(-1, -1, 2);
  Area().preparation.rememberedFlag[0] = 1;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 2);
  EXPECT_EQ(Area().activeOriginRow, 1);
  EXPECT_EQ(GetCncMotionWords(kHead)->originOffset[0], 100.0);
  EXPECT_EQ(GetCncMotionWords(kHead)->originOffset[1], -7.0);
  EXPECT_EQ(Area().preparation.rememberedFlag[0], 0);
  // The O word is used up, unlike T, so running the same block again would not load the origin a
  // second time.
  EXPECT_EQ(Block().words.oFlag, 0);
  ASSERT_EQ(Resends(), 1u);
  EXPECT_EQ(recorder_.offsets[0].value[0], 100.0);

  // O33 keeps origin 2 and sends nothing; its visible effect is that the remembered axis word is
  // dropped.
  Words(-1, -1, 33);
  Area().preparation.rememberedFlag[1] = 1;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 2);
  EXPECT_EQ(Area().preparation.rememberedFlag[1], 0);
  EXPECT_EQ(Resends(), 1u);

  Words(-1, -1, 0);
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().activeOrigin, 0);
  EXPECT_EQ(GetCncMotionWords(kHead)->originOffset[0], 0.0);
  ASSERT_EQ(Resends(), 2u);
  EXPECT_EQ(recorder_.offsets[1].value[0], 0.0);
}

TEST_F(CncTableExecutorTest, ToolDataFillsTheRowsCorrectorEntryThatTheToolThenAdds) {
  Area().toolInSpindle = 6;
  // With the tool data flag set, T5 tells which row receives the data and does not call the tool.
  // The entry is found by the corrector number itself, entries[7], while the row is the number
  // less one.
  Words(5);
  Block().toolDataFlag = 1;
  Block().toolCorrNumber = 7;
  Block().toolRadius = 0.5;
  Block().toolLength = 1.5;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(Area().toolInSpindle, 6) << "tool data changes no tool";
  EXPECT_EQ(Resends(), 0u);
  const auto* table = static_cast<const ToolCorrectorTable*>(Area().tools[4].correctorTable);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->selector, 7);
  EXPECT_EQ(table->entries[7].length, 1.5);

  // The same T5 is now a real change with the selected entry added: 50 + 1.5 = 51.5 and 4 + 0.5 =
  // 4.5. This differs from a D corrector, which replaces the tool's values.
  Block().toolDataFlag = 0;
  Block().toolCorrFlag = 1;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 51.5);
  EXPECT_EQ(Area().preparation.toolRadius, 4.5);
  EXPECT_EQ(LastZ(), 51.5);

  Block().toolCorrFlag = 0;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->toolLength, 50.0) << "without the selector";

  Block().toolDataFlag = 1;
  Block().toolCorrNumber = 500;  // outside 1-99: no entry, no selection
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(table->selector, 0);
}

TEST_F(CncTableExecutorTest, DAsAValueLoadsTheDataToolOrClearsIt) {
  IsoAddressWords& w = Block().words;
  w.dValueFlag = 1;
  // Value 2 means [D2], row 1. The X offset is 1 + 2 + 3 = 6, and the corner 7.9 is cut to 7, not
  // rounded to 8.
  w.dValue = 2.0;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->axisOffset[0], 6.0) << "VX + VX_O + DX";
  EXPECT_EQ(Area().preparation.toolRadius, 5.0);
  EXPECT_EQ(Area().activeCorrector, 2);
  EXPECT_EQ(GetCncDataToolWords(kHead)->row, 1);
  EXPECT_EQ(GetCncDataToolWords(kHead)->corner, 7);
  EXPECT_EQ(GetCncDataToolWords(kHead)->height, 2.0);
  ASSERT_EQ(Resends(), 1u);
  EXPECT_EQ(recorder_.offsets[0].value[0], 6.0);

  w.dValue = 2.5;  // names no row: cleared, nothing loaded
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->axisOffset[0], 0.0);
  EXPECT_EQ(Area().activeCorrector, 0);
  // Clearing through a value without a row sends nothing, whereas D 0 further down clears and
  // resends.
  EXPECT_EQ(Resends(), 1u);

  // Loads D2 again, so there is something that the out-of-range 150 could wrongly clear. The three
  // resends at the end are the two loads of D2 and the final D 0.
  w.dValue = 2.0;
  EXPECT_EQ(Table(), kStepDone);
  w.dValue = 150.0;  // outside 0-99: nothing
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->axisOffset[0], 6.0);
  w.dValue = 0.0;
  EXPECT_EQ(Table(), kStepDone);
  EXPECT_EQ(GetCncMotionWords(kHead)->axisOffset[0], 0.0);
  EXPECT_EQ(Area().preparation.toolRadius, 0.0);
  EXPECT_EQ(GetCncDataToolWords(kHead)->number, 0);
  ASSERT_EQ(Resends(), 3u);
  EXPECT_EQ(recorder_.offsets[2].value[0], 0.0);
}

}  // namespace
}  // namespace server_testing
