// The drilling line parser on one head: a table of lines checked field by field, the G79
// condition read ahead and executed alike, the label scan that changes nothing, messages
// and prompts across lines, texts held within their fields, non-finite and huge values.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "server/config/head_settings.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/testing/iso_parser_fixture.h"

namespace server_testing {
namespace {

using Check = std::function<void(const IsoBlockForatrice&)>;

// One row of the table: the text given to ParseDrill, the return value and error_ it must leave,
// and the fields to look at afterwards. The return value and error_ are compared on every row, so
// a row that succeeds also pins error_ to 0.
struct DrillCase {
  const char* line;
  int16_t result;
  int16_t error;
  // Null on the rows that only pin the result and the error; the loop tests it before the call,
  // since calling an empty std::function throws.
  Check check;
};

class IsoLineParserDrillTest : public IsoParserFixture {
 protected:
  // The extension has to be in place before any line is parsed: the target of G77 H is the number
  // followed by this text, so H12 becomes "12.PRG". The test of long texts puts a longer one in
  // its place.
  IsoLineParserDrillTest() {
    std::strcpy(DrillChannelSettings().EstensioneNomeFileProgrammi, ".PRG");
  }
};

// All rows run on one fixture object, one after the other. A row may rely only on the three values
// the loop sets again before it, not on what an earlier row left.
TEST_F(IsoLineParserDrillTest, LinesFieldByField) {
  const DrillCase cases[] = {
      {"N10 X5 Y5", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.labelDefined, 1);
         EXPECT_STREQ(b.labelText, "10");
         EXPECT_EQ(b.nValue, 10.0);
         EXPECT_EQ(b.axisFlag[0], 1);
         EXPECT_EQ(b.axisValue[0], 5.0);
         EXPECT_EQ(b.axisFlag[1], 1);
         EXPECT_EQ(b.hasWords, 1);
         EXPECT_EQ(b.hasGeometry, 1);
       }},
      {"N0100", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_STREQ(b.labelText, "100"); }},
      {"N10 N20", 0, -2, nullptr},
      {"N", 0, -16, nullptr},
      {"X10 (comment Y5", 1, 0,
       [](const IsoBlockForatrice& b) {
         // An opening bracket outside an expression starts a comment that needs no closing one: Y5
         // is swallowed while X10 in front of it stays.
         EXPECT_EQ(b.axisFlag[0], 1);
         EXPECT_EQ(b.axisFlag[1], 0);
       }},
      {"X10 ; Y5", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.axisFlag[1], 0); }},
      {"(whole line", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.hasWords, 0); }},
      {"%", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_STREQ(b.text, "%"); }},
      {"[1+2]", 0, -1, nullptr},
      {"X1 [1+2]", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.freeValue, 3.0); }},
      {"X1 5 6", 0, -1, nullptr},
      {"X Y2", 0, -15, nullptr},  // an axis without a value would move to 0
      {"X10I Y[L1*2]", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.axisIncremental[0], 1);
         EXPECT_EQ(b.axisValue[1], 8.0) << "L1 is the second parameter";
       }},
      {"X[E1005+1]", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.axisValue[0], 1.5); }},
      {"X-E1005", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.axisValue[0], -0.5); }},
      {"X1 X2", 0, -15, nullptr},
      {"G77 N200 N100 S3", 1, 0,
       [](const IsoBlockForatrice& b) {
         // The target is the N written first, "200", while the range is put in ascending order,
         // 100 to 200. Behind G77 the S value goes to the k fields and leaves sFlag at 0, so it
         // cannot pass for an ordinary S word.
         EXPECT_EQ(b.jumpKind, 1);
         EXPECT_STREQ(b.targetText, "200");
         EXPECT_EQ(b.nRangeFirst, 100.0);
         EXPECT_EQ(b.nRangeSecond, 200.0);
         EXPECT_EQ(b.words.kFlag, 1);
         EXPECT_EQ(b.words.kValue, 3.0);
         EXPECT_EQ(b.words.sFlag, 0);
         EXPECT_EQ(b.nFlag, 0);
         EXPECT_EQ(b.g77, 77);
       }},
      {"G77 N200 N100 N50", 0, -2, nullptr},
      {"G77 N", 0, -2, nullptr},
      {"G77 N10 S2000000", 0, -11, nullptr},
      {"G77 H12", 1, 0,
       [](const IsoBlockForatrice& b) {
         // H behind G77 names the target and leaves hFlag at 0; the same letter alone in a line,
         // as in the H7 row, sets hFlag and hValue instead.
         EXPECT_EQ(b.jumpKind, 1);
         EXPECT_STREQ(b.targetText, "12.PRG");
         EXPECT_EQ(b.words.hFlag, 0);
       }},
      {"G77 H", 0, -5, nullptr},
      {"H7", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.words.hFlag, 1);
         EXPECT_EQ(b.words.hValue, 7.0);
       }},
      {"G79 N100", 1, 0,
       [](const IsoBlockForatrice& b) {
         // Without a condition the jump is always taken. The N behind G79 is the target and fills
         // nValue, but does not define a label, unlike the N10 that opens the first row.
         EXPECT_EQ(b.jumpKind, 67);
         EXPECT_STREQ(b.targetText, "100");
         EXPECT_EQ(b.nValue, 100.0);
         EXPECT_EQ(b.labelDefined, 0);
       }},
      {"G79 E5>3", 0, -16, nullptr},
      {"G79 E5>3 (N100", 0, -16, nullptr},
      {"G79 E5> N100", 0, -16, nullptr},
      {"G79 E5!3 N100", 0, -16, nullptr},
      {"G64 P2 R3", 1, 0,
       [](const IsoBlockForatrice& b) {
         // G64 gives P and R fields of their own. The same letters under G1 or G2 take other
         // paths, which the rows with R5 and P7 below pin.
         EXPECT_EQ(b.pFlag, 1);
         EXPECT_EQ(b.pValue, 2.0);
         EXPECT_EQ(b.rPlainFlag, 1);
         EXPECT_EQ(b.rPlainValue, 3.0);
         EXPECT_EQ(b.words.motionCode, 64);
         EXPECT_EQ(b.rWithoutValue, 0);
       }},
      {"G64 N30 N10", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.nRangeFirst, 10.0);
         EXPECT_EQ(b.nRangeSecond, 30.0);
         EXPECT_EQ(b.jumpKind, 0) << "only G77 calls";
       }},
      {"G64 P", 0, -22, nullptr},
      {"G64 R", 0, -14, nullptr},
      {"G1 R5", 1, 0,
       [](const IsoBlockForatrice& b) {
         // Under G1 the R is noted as having no value and the 5 behind it is read as a free
         // number. Under G2, two rows on, the same R5 fills words.rFlag and words.rValue.
         EXPECT_EQ(b.rWithoutValue, 1);
         EXPECT_EQ(b.freeValueFlag, 1);
         EXPECT_EQ(b.freeValue, 5.0);
         EXPECT_EQ(b.words.rFlag, 0);
       }},
      {"G1 R R", 0, -14, nullptr},
      {"G2 X1 R5", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.words.rFlag, 1);
         EXPECT_EQ(b.words.rValue, 5.0);
       }},
      {"G2 R5 R6", 0, -14, nullptr},
      {"G1 P7 X2", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.pFlag, 0);
         EXPECT_EQ(b.freeValue, 7.0) << "P is passed over";
       }},
      {"S2000000", 0, -11, nullptr},
      {"S1000000", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.words.sValue, 1000000); }},
      {"T100", 0, -12, nullptr},
      {"T5.3", 1, 0,
       [](const IsoBlockForatrice& b) {
         // The digits behind the point are a second number: T5.3 gives tNumber 5 and dNumber 3. A
         // zero there fails behind a tool other than 0 (T5.0 is -12), while T0.0 passes and leaves
         // dFlag at 0.
         EXPECT_EQ(b.words.tNumber, 5);
         EXPECT_EQ(b.words.dFlag, 1);
         EXPECT_EQ(b.words.dNumber, 3);
       }},
      {"T5.0", 0, -12, nullptr},
      {"T0.0", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.words.dFlag, 0); }},
      {"T5=", 0, -1, nullptr},
      {"D5 DX1 DY2", 1, 0,
       [](const IsoBlockForatrice& b) {
         // A D word of its own fills dValue and leaves dFlag at 0; dFlag and dNumber belong to the
         // form T5.3. D, DX and DY are three different words, so they may share a line, whereas D1
         // D2 fails.
         EXPECT_EQ(b.words.dValueFlag, 1);
         EXPECT_EQ(b.words.dValue, 5.0);
         EXPECT_EQ(b.words.dFlag, 0);
         EXPECT_EQ(b.words.dxValue, 1.0);
         EXPECT_EQ(b.words.dyValue, 2.0);
       }},
      {"D1 D2", 0, -20, nullptr},
      {"O3=", 0, -1, nullptr},
      {"I1 J2 K3 Q4 F500 M3 M30", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.words.iValue, 1.0);
         EXPECT_EQ(b.words.jValue, 2.0);
         EXPECT_EQ(b.words.motionFlag, 0) << "no arc is taken";
         EXPECT_EQ(b.words.mA1, 3);
         EXPECT_EQ(b.words.mB1, 30);
       }},
      {"G81 G82", 0, -4, nullptr},
      {"G", 0, -4, nullptr},
      {"G1000", 0, -4, nullptr},
      {"G17 G17", 0, -4, nullptr},
      {"G1 G80", 1, 0,
       [](const IsoBlockForatrice& b) {
         // Order matters: G80 may replace a motion already read, and is noted in g80 as well, but
         // a motion behind G80 fails with -4, as the next row shows.
         EXPECT_EQ(b.words.motionCode, 80);
         EXPECT_EQ(b.g80, 80);
       }},
      {"G80 G1", 0, -4, nullptr},
      {"G53 G79", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.g53, 53);
         EXPECT_EQ(b.hasGeometry, 0);
       }},
      {"G32", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.jumpKind, 2); }},
      {"G50 G1", 1, 0, [](const IsoBlockForatrice& b) { EXPECT_EQ(b.words.motionCode, 1); }},
      {"X10 G90 Y5 G91 Z1", 1, 0,
       [](const IsoBlockForatrice& b) {
         // The mode word marks the axes in front of it with the mode it replaces. At G91 both X
         // and Y get the G90 mark, X too although it stands before G90. No mode word follows Z, so
         // it gets no mark and only the final g90 = 91 covers it.
         EXPECT_EQ(b.axisUnderG90[0], 1);
         EXPECT_EQ(b.axisUnderG90[1], 1);
         EXPECT_EQ(b.axisUnderG91[0], 0);
         EXPECT_EQ(b.axisUnderG90[2], 0);
         EXPECT_EQ(b.axisUnderG91[2], 0);
         EXPECT_EQ(b.g90, 91);
       }},
      {"G90 X10 G91 Y5", 1, 0,
       [](const IsoBlockForatrice& b) {
         EXPECT_EQ(b.axisUnderG90[0], 1);
         EXPECT_EQ(b.axisUnderG90[1], 0);
         EXPECT_EQ(b.axisUnderG91[1], 0);
       }},
      {"G91 X1 G90 Y2 G91", 1, 0,
       [](const IsoBlockForatrice& b) {
         // X is marked G91 when G90 arrives, Y is marked G90 when the second G91 arrives. That
         // second G91 must not touch the mark X already has.
         EXPECT_EQ(b.axisUnderG91[0], 1);
         EXPECT_EQ(b.axisUnderG90[0], 0) << "the first mark stays";
         EXPECT_EQ(b.axisUnderG90[1], 1);
       }},
      {"/X10", 1, 0,
       [](const IsoBlockForatrice& b) {
         // The slash ends the reading here: the line succeeds, yet X10 behind it leaves no axis
         // flag.
         EXPECT_EQ(b.optionalBlock, 1);
         EXPECT_EQ(b.axisFlag[0], 0);
       }},
  };
  for (const DrillCase& c : cases) {
    SCOPED_TRACE(c.line);
    // Set before each row because expected values are computed from them: L1 is 4, and E1005 is
    // GlobalVariables[105] = 0.5, so X[E1005+1] must be 1.5 and X-E1005 must be -0.5.
    Area().Parameters[0] = 3.0;
    Area().Parameters[1] = 4.0;
    GlobalVariables[105] = 0.5;
    EXPECT_EQ(ParseDrill(c.line), c.result);
    EXPECT_EQ(error_, c.error);
    if (c.check) c.check(drill_);
  }
}

// Every code 0-999 alone in a line: whether it is the block's motion and whether the block
// needs preparation, from the dialect's G table.
TEST_F(IsoLineParserDrillTest, EachGCodeIsAMotionOrASlotWithItsPreparationKind) {
  const auto in = [](int c, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), c) != codes.end();
  };
  // Codes stored in a slot of their own. They leave motionFlag and hasWords at 0, so several of
  // them can stand beside one motion.
  const auto slotOnly = [&](int c) {
    return (c >= 17 && c <= 19) || in(c, {32, 40, 41, 42, 49, 50, 51, 52, 53, 54}) ||
           (c >= 55 && c <= 62) || in(c, {75, 76, 77, 79, 90, 91});
  };
  // The exclusions have to come first: 32, 53, 54, 77 and 79 are in slotOnly too and would count
  // as prepared by the second test. G53 gives false here, G52 true. A code in neither list, such
  // as G5, is a motion without preparation.
  const auto prepared = [&](int c) {
    if (in(c, {4, 8, 9, 30, 32, 53, 54, 77, 79}) || c >= 100) return false;
    return c <= 3 || in(c, {33, 34, 81, 82, 83, 84, 85, 86, 88, 89}) || slotOnly(c) ||
           in(c, {64, 70, 71, 80, 92});
  };
  for (int c = 0; c <= 999; ++c) {
    std::string line = std::to_string(c);
    line.insert(line.begin(), 'G');
    SCOPED_TRACE(line);
    // An assertion, not an expectation: the checks below read drill_, which means nothing for a
    // line that failed to parse.
    ASSERT_EQ(ParseDrill(line), 1) << error_;
    const bool motion = !slotOnly(c);
    EXPECT_EQ(drill_.words.motionFlag, motion ? 1 : 0);
    if (motion) {
      EXPECT_EQ(drill_.words.motionCode, c);
    }
    EXPECT_EQ(drill_.hasWords, motion ? 1 : 0);
    EXPECT_EQ(drill_.hasGeometry, prepared(c) ? 1 : 0);
  }
  EXPECT_EQ(ParseDrill("G55 G59 G64 G70 G75 G92"), 0) << "G70 after G64's motion";
  EXPECT_EQ(ParseDrill("G55 G59 G62 G71 G76 G52 G49 G41 G18 G40"), 1);
  // The index is the code less 55, so each of G55 to G59 keeps its own entry and they can be
  // combined in one line.
  EXPECT_EQ(drill_.g55to59[0], 55);
  EXPECT_EQ(drill_.g55to59[4], 59);
  EXPECT_EQ(drill_.g62, 62);
  // G70 and G71 share this slot, which holds the code itself; G75 and G76 share g75 in the same
  // way, and G53 and G54 share g53.
  EXPECT_EQ(drill_.g70, 71);
  EXPECT_EQ(drill_.g75, 76);
  EXPECT_EQ(drill_.g52, 52);
  EXPECT_EQ(drill_.g49, 49);
  // G40 behind G41 does not clear the side: gCompSide keeps 41, and G40 is recorded separately in
  // g40 and g40Present.
  EXPECT_EQ(drill_.gCompSide, 41);
  EXPECT_EQ(drill_.gPlane, 18);
  EXPECT_EQ(drill_.g40, 40);
  EXPECT_EQ(drill_.g40Present, 1);
  EXPECT_EQ(ParseDrill("G92 G54"), 1);
  EXPECT_EQ(drill_.g92, 92);
  EXPECT_EQ(drill_.g53, 54);
}

TEST_F(IsoLineParserDrillTest, AssignmentsAndPrompts) {
  // An E number above 999 is split: the last three digits plus 100 times the digits in front of
  // them. E1005 is 5 + 1 * 100 = 105 and E2003 is 3 + 2 * 100 = 203. The lines of this test build
  // on each other, so E2003 reads the 7 stored here.
  EXPECT_EQ(ParseDrill("E1005=7"), 1);
  EXPECT_EQ(GlobalVariables[105], 7.0);
  EXPECT_EQ(ParseDrill("E2003=[E1005*2]"), 1);
  EXPECT_EQ(GlobalVariables[203], 14.0);
  EXPECT_EQ(ParseDrill("E0=1"), 0);
  EXPECT_EQ(error_, -21);
  EXPECT_EQ(ParseDrill("E5"), 0);
  EXPECT_EQ(error_, -21);
  EXPECT_EQ(ParseDrill("E5=X"), 0);
  EXPECT_EQ(error_, -21);
  EXPECT_EQ(ParseDrill("E999999=1"), 0) << "global 999 + 999 * 100, beyond 32767";
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseDrill("L0=2"), 1);
  EXPECT_EQ(Area().Parameters[0], 2.0);
  // L0 still holds 2 from the line above, so L1 becomes 3. The E behind the 1 is not taken as an
  // exponent, which would have made the right side 2 + 1E5.
  EXPECT_EQ(ParseDrill("L1=L0+1E5=9"), 1) << "an E behind a digit begins the next word";
  EXPECT_EQ(Area().Parameters[1], 3.0);
  EXPECT_EQ(GlobalVariables[5], 9.0);
  EXPECT_EQ(ParseDrill("L2=1"), 0) << "L n with n = ParameterCount";
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseDrill("L1"), 0);
  EXPECT_EQ(error_, -16);

  GlobalVariables[5] = 4.5;
  Area().PendingMessageFlag = 1;
  std::strcpy(Area().PendingMessage, "Depth");
  // A prompt takes the pending text as its own and clears the pending flag. The variable's present
  // value is offered as the default, hence the 4.5 set above.
  EXPECT_EQ(ParseDrill("E5=$"), 1);
  EXPECT_EQ(drill_.prompt.flag, 1);
  EXPECT_EQ(drill_.prompt.kind, 1);
  EXPECT_EQ(drill_.prompt.index, 5);
  EXPECT_EQ(drill_.prompt.defaultValue, 4.5);
  EXPECT_STREQ(drill_.text2, "Depth");
  EXPECT_EQ(Area().PendingMessageFlag, 0);
  EXPECT_EQ(GlobalVariables[5], 4.5) << "the prompt assigns nothing yet";
  // For a parameter the kind depends on the parse mode, 2 in mode 0 and 3 in mode 1. The default
  // 3.0 is what L1=L0+1 stored earlier.
  EXPECT_EQ(ParseDrill("L1=$", 0), 1);
  EXPECT_EQ(drill_.prompt.kind, 2);
  EXPECT_EQ(drill_.prompt.index, 1);
  EXPECT_EQ(drill_.prompt.defaultValue, 3.0);
  EXPECT_EQ(ParseDrill("L1=$", 1), 1);
  EXPECT_EQ(drill_.prompt.kind, 3);
}

TEST_F(IsoLineParserDrillTest, MessagesAndPromptPrefixesAcrossLines) {
  // The closing colon turns the text into a prefix: it is kept in the head's area for a later
  // line, without the colon, and no message is raised by this line.
  EXPECT_EQ(ParseDrill("$Depth:"), 1);
  EXPECT_EQ(drill_.promptPrefixSet, 1);
  EXPECT_EQ(drill_.messageFlag, 0);
  EXPECT_EQ(Area().PendingMessageFlag, 1);
  EXPECT_STREQ(Area().PendingMessage, "Depth");
  // A value is appended in eight characters with three decimals, so 5 becomes three blanks and
  // "5.000". The combined text is shown and also stays pending, so that further values can be
  // added to it.
  EXPECT_EQ(ParseDrill("$=5"), 1);
  EXPECT_STREQ(drill_.text2, "Depth   5.000");
  EXPECT_EQ(drill_.messageFlag, 1);
  EXPECT_STREQ(Area().PendingMessage, "Depth   5.000");

  EXPECT_EQ(ParseDrill("$Hole:"), 1) << "a prefix replaces the pending text";
  EXPECT_STREQ(Area().PendingMessage, "Hole");
  EXPECT_EQ(ParseDrill("$Done] X5"), 1);
  EXPECT_STREQ(drill_.text2, "HoleDone");
  EXPECT_EQ(drill_.messageFlag, 1);
  // Text without a colon completes the message and empties the pending state; without that,
  // "Plain" below would come out behind "Hole".
  EXPECT_EQ(Area().PendingMessageFlag, 0);
  EXPECT_EQ(drill_.axisValue[0], 5.0) << "the scan goes on behind the ']'";

  // A double quote ends the text just as ']' does, and the words behind it are read as usual.
  EXPECT_EQ(ParseDrill("$Plain\"Y1"), 1);
  EXPECT_STREQ(drill_.text2, "Plain");
  EXPECT_EQ(drill_.axisValue[1], 1.0);
  EXPECT_EQ(ParseDrill("$"), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseDrill("$A]$B"), 0) << "a second message in the line";
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseDrill("$=X"), 0);
  EXPECT_EQ(error_, -17);
  EXPECT_EQ(ParseDrill("$=$"), 0);
  EXPECT_EQ(error_, -17);
  EXPECT_EQ(ParseDrill("$ = 2$=3"), 1) << "two values build one message";
  EXPECT_STREQ(drill_.text2, "   2.000   3.000");
}

TEST_F(IsoLineParserDrillTest, TextsOfSixtyFiveCharactersLandWholeLongerOnesFail) {
  const std::string text65(65, 'M');
  EXPECT_EQ(ParseDrill("$" + text65), 1);
  EXPECT_EQ(std::string(drill_.text2), text65);
  // One character more, 66 in all, is refused rather than cut. Cutting applies only when a pending
  // prefix and a new text are joined, as 64 + 65 characters are below.
  EXPECT_EQ(ParseDrill("$" + text65 + "N"), 0);
  EXPECT_EQ(error_, -16);
  std::string prefix64(1, '$');
  prefix64.append(64, 'M').append(1, ':');
  EXPECT_EQ(ParseDrill(prefix64), 1);
  EXPECT_EQ(std::string(Area().PendingMessage), text65.substr(1));
  EXPECT_EQ(ParseDrill("$" + text65), 1) << "prefix and text together are cut at 65";
  EXPECT_EQ(std::string(drill_.text2), text65);
  // Each line appends two values of eight characters. Twelve lines would make 192 characters, so
  // the pending text reaches its limit on the way and has to stay at 65 without failing.
  for (int line = 0; line < 12; ++line) ASSERT_EQ(ParseDrill("$=123.456$=-7"), 1);
  EXPECT_EQ(std::string(Area().PendingMessage).size(), 65u);
  const std::string digits33(33, '9');
  EXPECT_EQ(ParseDrill("N" + digits33), 1) << "the longest N is a label of its own";
  EXPECT_EQ(std::string(drill_.labelText).size(), 33u);
  // This extension has 31 characters. With the 19 digits of the largest 64-bit integer, where the
  // H value 10^300 saturates, the target text is 50 characters long and must arrive whole.
  std::strcpy(DrillChannelSettings().EstensioneNomeFileProgrammi,
              ".ABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
  EXPECT_EQ(ParseDrill("G77 H[10^300]"), 1) << "a saturated H with the longest extension";
  EXPECT_EQ(std::string(drill_.targetText), "9223372036854775807.ABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
}

TEST_F(IsoLineParserDrillTest, NonFiniteValuesFailTheirWords) {
  // E1 is not a number and E2 is infinite for every row. Each word reports its own error code for
  // them. The table also holds 10^400, which overflows a double, and 2^70, which is finite but too
  // large for an M code.
  GlobalVariables[1] = std::numeric_limits<double>::quiet_NaN();
  GlobalVariables[2] = std::numeric_limits<double>::infinity();
  const struct {
    const char* line;
    int16_t error;
  } cases[] = {
      {"XE1", -16},          {"Y[E2]", -16},         {"IE1", -16},    {"DE2", -16},
      {"GE1", -4},           {"G[10^400]", -4},      {"ME1", -3},     {"M[2^70]", -3},
      {"SE2", -11},          {"FE1", -10},           {"HE1", -5},     {"G77 HE1", -5},
      {"G77 N1 SE2", -11},   {"OE1", -13},           {"G2 RE1", -14}, {"G64 RE1", -14},
      {"G64 PE1", -22},      {"E3=E1", -21},         {"L0=E2", -16},  {"$=E1", -17},
      {"G79 E1=1 N10", -16}, {"G79 E5=E1 N10", -16}, {"X1 E1", -21},  {"X1 -E2", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseDrill(c.line), 0);
    EXPECT_EQ(error_, c.error);
  }
  // The row E3=E1 failed before storing anything, so the target keeps its 0.
  EXPECT_EQ(GlobalVariables[3], 0.0);
  EXPECT_EQ(ParseDrill("X" + std::string(49, '9')), 1) << "49 characters are a number";
  EXPECT_EQ(drill_.axisFlag[0], 1);
  EXPECT_EQ(ParseDrill("X[" + std::string(49, '1') + "]"), 1) << "49 between the brackets";
  EXPECT_EQ(ParseDrill("X[" + std::string(50, '1') + "]"), 0) << "50 are not: no value";
  EXPECT_EQ(error_, -16);
}

// Each operator is tried with E5 below and above the right side, in parse modes 0 and 1, and both
// modes have to agree on the jump. Equality itself is met only in the last line of the test, where
// L0 = 7 holds.
TEST_F(IsoLineParserDrillTest, AConditionReadAheadTakesTheBranchItsExecutionTakes) {
  const struct {
    const char* op;
    bool holdsAt2;  // E5 = 2 against 3
    bool holdsAt4;  // E5 = 4 against 3
  } operators[] = {
      {"=", false, false}, {">", false, true},  {"<", true, false},
      {">=", false, true}, {"<=", true, false}, {"<>", true, true},
  };
  for (const auto& o : operators) {
    for (const double e5 : {2.0, 4.0}) {
      const std::string line = std::string("N20 G79 E5") + o.op + "[1+2] N100";
      SCOPED_TRACE(line + " with E5 = " + std::to_string(e5));
      const bool holds = e5 == 2.0 ? o.holdsAt2 : o.holdsAt4;
      for (const int16_t mode : {int16_t{0}, int16_t{1}}) {
        GlobalVariables[5] = e5;
        ASSERT_EQ(ParseDrill(line, mode), 1) << error_;
        EXPECT_EQ(drill_.jumpKind, holds ? 67 : 0) << "parse mode " << mode;
        EXPECT_STREQ(drill_.targetText, holds ? "100" : "");
        // The N in front of G79 stays the block's label whether or not the condition holds, and
        // nValue keeps 20 rather than the target's 100.
        EXPECT_STREQ(drill_.labelText, "20");
        EXPECT_EQ(drill_.nValue, 20.0);
      }
    }
  }
  GlobalVariables[5] = 4.0;
  EXPECT_EQ(ParseDrill("N20 G79 E5>3 N100"), 1);
  EXPECT_EQ(drill_.jumpKind, 67);
  EXPECT_STREQ(drill_.targetText, "100");
  GlobalVariables[5] = 2.0;
  EXPECT_EQ(ParseDrill("N20 G79 E5>3 N100"), 1);
  EXPECT_EQ(drill_.jumpKind, 0);
  EXPECT_EQ(drill_.labelDefined, 1);
  // With a false condition N100 is passed over, and N200 must be too; taken as the target, it
  // would make the jump unconditional.
  EXPECT_EQ(ParseDrill("G79 E5>3 N100 N200"), 1);
  EXPECT_EQ(drill_.jumpKind, 0) << "a second N does not turn a false condition into a jump";
  Area().Parameters[0] = 7.0;
  EXPECT_EQ(ParseDrill("G79 L0 = 7 N30"), 1);
  EXPECT_EQ(drill_.jumpKind, 67);
}

// Parse mode -1 reads lines that would otherwise assign, prompt, raise messages, open a comment or
// write outputs. Each has to succeed and leave globals, head area and driver as they were.
TEST_F(IsoLineParserDrillTest, ALabelScanChangesNothingOutsideItsBlock) {
  GlobalVariables[5] = 1.0;
  GlobalVariables[105] = 2.0;
  Area().Parameters[0] = 3.0;
  Area().PendingMessageFlag = 1;
  std::strcpy(Area().PendingMessage, "KEEP");
  Area().CommentOpen = 0;
  const std::vector<double> globals(std::begin(GlobalVariables), std::end(GlobalVariables));
  std::vector<unsigned char> before(sizeof(HeadArea));
  // The whole area is copied as bytes, so a change to any of its fields shows, not just to the
  // ones set above.
  std::memcpy(before.data(), &Area(), sizeof(HeadArea));
  const char* const lines[] = {
      "E5=9", "E1005=$",          "L0=9",           "L0=$",       "$Depth:",      "$Done",
      "$=5",  "N10 G79 E5>0 N20", "OUTPUT(OUT1)=1", "X1 /* open", "G77 N1 N2 S3",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ParseDrill(line, -1), 1) << error_;
    EXPECT_EQ(drill_.prompt.flag, 0);
    EXPECT_EQ(drill_.messageFlag, 0);
    EXPECT_EQ(drill_.promptPrefixSet, 0);
    EXPECT_EQ(drill_.words.outputs.count, 0);
  }
  EXPECT_TRUE(std::equal(globals.begin(), globals.end(), std::begin(GlobalVariables)));
  EXPECT_EQ(std::memcmp(before.data(), &Area(), sizeof(HeadArea)), 0);
  EXPECT_TRUE(DriverWrites().empty());
}

TEST_F(IsoLineParserDrillTest, OutputWordsWriteTheirPoints) {
  // Parsing only collects the output words in the block; the driver sees them when
  // WriteIsoOutputWords is called. A point can be given by name or by number.
  EXPECT_EQ(ParseDrill("OUTPUT(OUT2)=1"), 1) << error_;
  EXPECT_TRUE(DriverWrites().empty()) << "written when the block runs";
  EXPECT_EQ(WriteIsoOutputWords(drill_.words.outputs), 0);
  EXPECT_EQ(ParseDrill("OUTPUT(2)=0 (off again"), 1) << error_;
  EXPECT_EQ(WriteIsoOutputWords(drill_.words.outputs), 0);
  const auto writes = DriverWrites();
  // Asserted because the next two lines index the list. Only the third entry of each write, the
  // value, is compared: 1 first, then 0.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(std::get<2>(writes[0]), 1);
  EXPECT_EQ(std::get<2>(writes[1]), 0);
  EXPECT_EQ(ParseDrill("OUTPUT(NONE)=1"), 0);
  EXPECT_EQ(error_, -13);
  EXPECT_EQ(ParseDrill("E5=INPUT(IN1)"), 0) << "'(' ends a right side in this dialect";
  EXPECT_EQ(error_, -21);
}

TEST_F(IsoLineParserDrillTest, CommentsShareTheHeadsFlagAndLongLinesFail) {
  EXPECT_EQ(ParseDrill("X1 /* open"), 1);
  EXPECT_EQ(Area().CommentOpen, 1);
  EXPECT_EQ(ParseDrill("Y2"), 1);
  EXPECT_EQ(drill_.hasWords, 0);
  EXPECT_EQ(ParseDrill("*/ Z3"), 1);
  EXPECT_EQ(drill_.axisValue[2], 3.0);
  // The limit is 127 characters: 3 + 120 + 5 = 128 fails and assigns nothing, while one blank
  // fewer makes 127 and stores 12345.
  EXPECT_EQ(ParseDrill("E5=" + std::string(120, ' ') + "12345"), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(GlobalVariables[5], 0.0);
  EXPECT_EQ(ParseDrill("E5=" + std::string(119, ' ') + "12345"), 1);
  EXPECT_EQ(GlobalVariables[5], 12345.0);
  EXPECT_EQ(IsoParseErrorWord, 0) << "the CNC cell is not the drilling heads'";
}

}  // namespace
}  // namespace server_testing
