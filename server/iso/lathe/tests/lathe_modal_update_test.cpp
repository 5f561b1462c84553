// The lathe's modal update on lines parsed as the lathe reader parses them (mode 2, the
// G53-G59 mirrors and the G49 radius in mode 1): the head state each G code leaves.
#include "server/iso/lathe/lathe_modal_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/iso/testing/lathe_preparation_fixture.h"

namespace server_testing {
namespace {

constexpr double kTol = 1e-9;

class LatheModalUpdateTest : public LathePreparationFixture {
 protected:
  // The modal update alone on a parsed line (mode 1 or 2).
  int16_t Update(const std::string& line, int mode = 2) {
    EXPECT_GE(ParseLathe(line, mode), 1) << line;
    int16_t result = 0;
    env_.Locked([&] { result = UpdateModalStateTornio(lathe_, kHead, command_); });
    return result;
  }
};

TEST_F(LatheModalUpdateTest, EachGCodeLeavesItsHeadState) {
  EXPECT_EQ(Update("G17"), 1);
  EXPECT_EQ(Update("G18"), 1);
  EXPECT_EQ(Area().axisIndexMap[0], 3) << "Z first";
  EXPECT_EQ(Area().axisIndexMap[1], 1) << "then X";
  EXPECT_EQ(Area().axisIndexMap[2], 2);
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 18);

  EXPECT_EQ(Update("G62 K2.9"), 1);
  EXPECT_EQ(State().arcCentreIncremental, 1) << "2.9 truncates to mode 2";
  EXPECT_EQ(lathe_.words.kFlag, 0) << "consumed";
  EXPECT_EQ(Update("G62 K3"), 0) << "no such mode, nothing reported";
  EXPECT_EQ(State().arcCentreIncremental, 1);
  EXPECT_EQ(env_.Log().find("Errore"), std::string::npos);
  EXPECT_EQ(Update("G62 K1"), 1);
  EXPECT_EQ(State().arcCentreIncremental, 0);

  EXPECT_EQ(Update("G54", 1), 1);
  EXPECT_EQ(Update("G55", 1), 1);
  EXPECT_EQ(Area().mirror[0], 1);
  EXPECT_EQ(Area().mirror[1], 1);
  EXPECT_EQ(Area().mirror[2], 0);
  EXPECT_EQ(Update("G53", 1), 1);
  EXPECT_EQ(Area().mirror[0] + Area().mirror[1] + Area().mirror[2], 0);

  EXPECT_EQ(Update("G49 I0.4", 1), 1);
  EXPECT_EQ(lathe_.words.iFlag, 0) << "the radius word is consumed";
  EXPECT_EQ(Update("G41"), 1);
  EXPECT_NEAR(State().toolRadius, -0.4, kTol) << "G41 the negative radius";
  EXPECT_EQ(State().pendingRadiusFlag, 0);
  EXPECT_EQ(LatheLookAhead(kHead)->request, -1);
  EXPECT_EQ(State().compensationStartPending, 1);
  EXPECT_EQ(Update("G42"), 1);
  EXPECT_NEAR(State().toolRadius, 0.4, kTol) << "the remembered 0.4, now positive";
  EXPECT_EQ(LatheLookAhead(kHead)->request, 1) << "a side change takes the new side";
  EXPECT_EQ(Update("G40"), 1);
  EXPECT_EQ(LatheLookAhead(kHead)->request, 0);
  EXPECT_EQ(Area().gGroups[kGGroupCompensation], 40);

  Area().newestPreparedPosition[kLatheX] = 7.0;
  EXPECT_EQ(Update("G92 X10"), 1);
  EXPECT_NEAR(State().presetOffset[kLatheX], 10.0, kTol);
  EXPECT_NEAR(Area().newestPreparedPosition[kLatheX], 0.0, kTol);
  EXPECT_EQ(lathe_.axisFlag[kLatheX], 0) << "consumed: no move";

  EXPECT_EQ(Update("G51 I30"), 1);
  EXPECT_EQ(State().transformFlag, 1);
  EXPECT_NEAR(State().rotationAngle, 30.0, kTol);
  EXPECT_NEAR(State().rotationCos, std::cos(M_PI / 6.0), kTol);
  EXPECT_NEAR(State().rotationSin, 0.5, kTol);
  EXPECT_EQ(Update("G50"), 1);
  EXPECT_EQ(State().transformFlag, 0);
  EXPECT_NEAR(State().rotationCos, 1.0, kTol);

  EXPECT_EQ(Update("G61 K2"), 1);
  for (int axis = 0; axis < kPreparationAxes; ++axis) {
    EXPECT_EQ(State().scaleEnable[axis], 1);
    EXPECT_NEAR(State().scaleFactor[axis], 2.0, kTol);
  }
  EXPECT_EQ(Update("G60"), 1);
  EXPECT_EQ(State().scaleEnable[0], 0);

  EXPECT_EQ(Update("G70"), 1);
  EXPECT_EQ(Area().inchMode, 1);
  EXPECT_EQ(Update("G71"), 1);
  EXPECT_EQ(Area().inchMode, 0);
  EXPECT_EQ(Area().lastGCode, 71);
}

// An axis written under G90 is absolute, one under G91 incremental; the others follow the
// block's last code (as written, G90 would make X incremental and G91 make Z absolute).
TEST_F(LatheModalUpdateTest, EachAxisTakesTheDistanceModeItWasWrittenUnder) {
  Area().newestPreparedPosition[kLatheX] = 4.0;
  Area().newestPreparedPosition[kLatheZ] = 4.0;
  EXPECT_EQ(Prepare("G90 X10 G91 Z5"), 1);
  EXPECT_NEAR(lathe_.prepared.target[kLatheX], 5.0, kTol) << "absolute diameter 10";
  EXPECT_NEAR(lathe_.prepared.target[kLatheZ], 9.0, kTol) << "4 + 5";
  EXPECT_EQ(State().axisIncremental[kLatheX], 0);
  EXPECT_EQ(State().axisIncremental[kLatheZ], 1);
  EXPECT_EQ(State().incremental, 1);
  EXPECT_EQ(Prepare("G1 X2 Z1"), 1);
  EXPECT_NEAR(lathe_.prepared.target[kLatheX], 1.0, kTol) << "X stays absolute";
  EXPECT_NEAR(lathe_.prepared.target[kLatheZ], 10.0, kTol) << "Z stays incremental";
}

TEST_F(LatheModalUpdateTest, G6ReplaysAKeyedListAndG49DropsIt) {
  InitKeyedTextLists();
  Area().keyedTextKey = 3;
  RestartKeyedTextList(kHead);
  AppendKeyedText("G1 X8", kHead);
  AppendKeyedText("G1 Z-4", kHead);
  char text[kKeyedTextChars];
  NextKeyedText(text, sizeof text, kHead);  // read once: G6 starts it again
  Area().keyedTextKey = 0;

  Load({"G6 NC3", "G1 X2", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  std::vector<std::string> texts;
  for (const IsoBlockTornio& b : blocks) texts.emplace_back(b.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"G6 NC3", "G1 X8", "G1 Z-4", "M823", "G1 X2", "M30"}));
  EXPECT_NEAR(blocks[2].prepared.target[kLatheZ], -4.0, kTol) << "replayed lines are prepared";

  Area().keyedRecording = 1;
  EXPECT_EQ(Update("G49 NC3"), 1);
  Area().keyedTextKey = 3;
  EXPECT_EQ(CountKeyedTexts(kHead).texts, -1) << "the list is gone";
  EXPECT_EQ(Area().keyedRecording, 0);
  EXPECT_EQ(Area().keyedReplay, 0);
  FreeKeyedTextLists();
}

// A G64 whose profile is not in the program ends the run before its stock blocks could run.
TEST_F(LatheModalUpdateTest, AProfileCycleWithoutItsProfileEndsTheRun) {
  Load({"G1 X10", "G64 N10 N20 P1", "G1 X20", "M30"});
  const std::vector<IsoBlockTornio> blocks = Run();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(last_, 0);
  EXPECT_NE(env_.Log().find("G64 N10 N20 P1"), std::string::npos) << env_.Log();
  EXPECT_EQ(Prepare("G80"), 1) << "G80 without a cycle only records its code";
  EXPECT_EQ(Area().gGroups[kGGroupCannedCycle], 80);
}

}  // namespace
}  // namespace server_testing
