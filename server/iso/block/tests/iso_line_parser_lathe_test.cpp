// The lathe parsers: mode 1 (the older CNC dialect with square brackets) and mode 2 (the
// drilling dialect with the lathe's G table and words), each a table of lines checked field
// by field; conditions read ahead and executed alike; a label scan that changes nothing;
// texts at their bounds; points and tasks on the FakeDriver; a parse that allocates nothing.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "server/config/head_settings.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/testing/iso_parser_fixture.h"

namespace server_testing {
namespace {

using win32::testing::Word;

// Index of the global that decides how mode 2 reads X and I: while it is exactly 0 both are
// doubled, otherwise they stay as written. Mode 1 reaches it as G1105, mode 2 as E11005.
constexpr int kGlobalX = 1105;

// One row of a table: the line, the parser's result, the code expected in error_ (0 when the line
// is good) and an optional look at the record. A null check means that result and code say enough.
struct LatheCase {
  std::string line;
  int result;
  int error;
  std::function<void(const IsoBlockTornio&)> check;
};

// Shared ground for both dialects. ParseLathe fills lathe_ and error_, while parameters and
// globals live outside the record and last from one line to the next within a test.
class IsoLineParserLatheTest : public IsoParserFixture {
 protected:
  IsoLineParserLatheTest() {
    // Eight parameters make P1 to P8 valid in mode 1 and P9 the first number out of range, which
    // the P9=1 row relies on.
    Area().ParameterCount = 8;
    GlobalVariables[kGlobalX] = 1.0;  // as the lathe program load leaves it
  }

  // Parses the rows in order on one head. Assignments carry over, so moving a row can break a
  // later one: P5=4 in the first mode 1 row is what X P5 reads three rows on. The record is
  // expected to start clear for each row, as D3 behind D3.2 shows by having no suffix.
  void RunTable(int mode, const std::vector<LatheCase>& cases) {
    for (const LatheCase& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ": " + c.line);
      EXPECT_EQ(ParseLathe(c.line, mode), c.result);
      EXPECT_EQ(error_, c.error);
      // The check also runs on lines that fail, so a row can state what a refused line leaves in
      // the record, as G1000 does with hasWords.
      if (c.check) c.check(lathe_);
    }
  }
};

TEST_F(IsoLineParserLatheTest, Mode1LinesFillTheLatheRecord) {
  // Mode 1 counts parameters from 1 and the array from 0, so P5 is Parameters[4]. It starts at 0
  // to make the first row's assignment visible.
  Area().Parameters[4] = 0.0;
  Area().Parameters[5] = 7.0;  // P6
  RunTable(
      1,
      {
          {"X[2*3] P5=4", 1, 0,
           [this](const IsoBlockTornio& b) {
             EXPECT_EQ(b.axisFlag[0], 1);
             EXPECT_EQ(b.axisValue[0], 6.0);
             EXPECT_EQ(Area().Parameters[4], 4.0);
             EXPECT_EQ(b.hasWords, 1);
             EXPECT_EQ(b.hasGeometry, 1);
           }},
          {"X1 E Y2", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.axisFlag[1], 0); }},
          // e is no letter of this dialect's values: it starts a value without letter, unreadable.
          {"X1 e1", 0, -1, nullptr},
          {"X P5 Y P6", 1, 0,
           [](const IsoBlockTornio& b) {
             // A P behind an axis letter is that axis's value, even across a blank: X takes P5,
             // still 4 from the first row, and Y takes P6, seeded with 7. Nothing is left over as
             // a free value.
             EXPECT_EQ(b.axisValue[0], 4.0);
             EXPECT_EQ(b.axisValue[1], 7.0);
             EXPECT_EQ(b.freeValueFlag, 0);
           }},
          {"X Z", 0, -15, nullptr},  // axes without values name nothing on a lathe
          {"X10I Z[1+1]", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.axisIncremental[0], 1);
             EXPECT_EQ(b.axisValue[2], 2.0);
           }},
          {"X10 I[2]", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.axisIncremental[0], 0) << "a [ behind the I makes it the I word";
             EXPECT_EQ(b.words.iValue, 2.0);
             EXPECT_EQ(b.words.motionFlag, 0) << "no arc is implied";
           }},
          {"G1 R5", 1, 0,
           [](const IsoBlockTornio& b) {
             // Without an arc the R is only noted as present, and its number becomes the block's
             // free value. The G2 row below has the same R5 taken as the radius.
             EXPECT_EQ(b.rWithoutValue, 1);
             EXPECT_EQ(b.words.rFlag, 0);
             EXPECT_EQ(b.freeValueFlag, 1);
             EXPECT_EQ(b.freeValue, 5.0);
           }},
          {"G2 X10 Z5 R5", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.words.motionCode, 2);
             EXPECT_EQ(b.words.rFlag, 1);
             EXPECT_EQ(b.words.rValue, 5.0);
           }},
          {"G2 R5 R6", 0, -14, nullptr},
          {"G1 R R", 0, -14, nullptr},
          {"G0 G80", 0, -4, nullptr},
          {"G80", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.motionCode, 80); }},
          {"G53 G55", 1, 0,
           [](const IsoBlockTornio& b) {
             // Code n sits in slot n - 53, so 55 goes to slot 2. The codes have separate slots,
             // which lets two of them share a line, and they leave the motion code unset.
             EXPECT_EQ(b.g53to59[0], 53);
             EXPECT_EQ(b.g53to59[2], 55);
             EXPECT_EQ(b.words.motionFlag, 0);
             EXPECT_EQ(b.hasGeometry, 1);
           }},
          {"G52", 1, 0,
           [](const IsoBlockTornio& b) {
             // G52 leaves two marks: it becomes the motion code and also sets g92 to 92.
             EXPECT_EQ(b.words.motionCode, 52);
             EXPECT_EQ(b.g92, 92);
           }},
          {"G1 G51", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.g50, 51);
             EXPECT_EQ(b.words.motionCode, 1) << "the motion code stays";
           }},
          {"G78 G75 G91 G49 G41 G18 G62 G61", 1, 0,
           [](const IsoBlockTornio& b) {
             // Codes of different groups may share a line. A field named after one code of its
             // group stores the code that was read, so g90 holds 91 and g60 holds 61. Two codes of
             // one group, such as G17 G18, fail with -4.
             EXPECT_EQ(b.g78, 78);
             EXPECT_EQ(b.g75, 75);
             EXPECT_EQ(b.g90, 91);
             EXPECT_EQ(b.g49, 49);
             EXPECT_EQ(b.gCompSide, 41);
             EXPECT_EQ(b.gPlane, 18);
             EXPECT_EQ(b.g62, 62);
             EXPECT_EQ(b.g60, 61);
           }},
          {"G4 G7", 0, -4, nullptr},
          {"G17 G18", 0, -4, nullptr},
          {"G32", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.jumpKind, 2); }},
          {"G250", 1, 0,
           [](const IsoBlockTornio& b) {
             // A number without an entry of its own, such as 250, is still kept as the motion
             // code, but it does not count as geometry. G1000 in the next row is refused.
             EXPECT_EQ(b.words.motionCode, 250);
             EXPECT_EQ(b.hasGeometry, 0);
           }},
          {"G1000", 0, -4, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasWords, 0); }},
          {"X1 G", 0, -4, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasWords, 0); }},
          {"L=START", 1, 0,
           [](const IsoBlockTornio& b) {
             // The '=' makes the difference: L= defines a label, while L with the name directly
             // behind it is a jump to that name. Both put the name in text2.
             EXPECT_EQ(b.labelDefined, 1);
             EXPECT_STREQ(b.text2, "START");
           }},
          {"LSUB K3", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.jumpKind, 1);
             EXPECT_STREQ(b.text2, "SUB");
             EXPECT_EQ(b.words.kValue, 3.0);
           }},
          {"L=", 0, -16, nullptr},
          {"\"ATTENZIONE\"", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.messageFlag, 1);
             EXPECT_STREQ(b.text2, "ATTENZIONE");
           }},
          {"\"PEZZO] X4", 1, 0,
           [](const IsoBlockTornio& b) {
             // A ] closes the text as well as a quote does, and the words behind it are read as
             // usual. The ( comments below work alike: closed by a quote, X3 is read; left open,
             // the comment takes the rest of the line.
             EXPECT_STREQ(b.text2, "PEZZO");
             EXPECT_EQ(b.axisValue[0], 4.0);
           }},
          {"\"UNO\" \"DUE\"", 0, -16, nullptr},
          {"\"\"", 0, -16, nullptr},
          {"(COMMENTO\" X3", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.axisValue[0], 3.0); }},
          {"(COMMENTO X3", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.axisFlag[0], 0); }},
          {"(" + std::string(66, 'Q') + "]", 0, -9, nullptr},  // too long: read on after the (
          {"$5", 1, 0,
           [](const IsoBlockTornio& b) {
             // The value has fields of its own and does not make the block a geometry block.
             EXPECT_EQ(b.dollarFlag, 1);
             EXPECT_EQ(b.dollarValue, 5.0);
             EXPECT_EQ(b.hasGeometry, 0);
           }},
          {"$", 0, -17, nullptr},
          {"$1 $2", 0, -17, nullptr},
          {"N7 N8", 0, -2, nullptr},
          {"D5", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.words.dValueFlag, 1);
             EXPECT_EQ(b.words.dValue, 5.0);
             EXPECT_EQ(b.words.dFlag, 0) << "D is a value word on every lathe head";
           }},
          {"D5 D6", 0, -20, nullptr},
          {"DX2 DY", 0, -20, nullptr},  // DY without its value
          {"T5.3", 1, 0,
           [](const IsoBlockTornio& b) {
             // The dot splits the word: the tool number stands before it, and the digits behind it
             // are stored as the D number, with dFlag set as if D had been given.
             EXPECT_EQ(b.words.tNumber, 5);
             EXPECT_EQ(b.words.dFlag, 1);
             EXPECT_EQ(b.words.dNumber, 3);
           }},
          {"T5=", 0, -1, nullptr},  // no '=' form: the '=' is a value without letter
          {"O3", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.oNumber, 3); }},
          {"H7", 1, 0,
           [](const IsoBlockTornio& b) {
             // H is stored without setting hasWords, so a line with nothing but H counts as having
             // no words.
             EXPECT_EQ(b.words.hValue, 7.0);
             EXPECT_EQ(b.hasWords, 0);
           }},
          {"H7 H8", 0, -5, nullptr},
          {"F[1/0]", 0, -10, nullptr},
          {"S2000 M3 M8", 1, 0,
           [](const IsoBlockTornio& b) {
             // Two M codes on one line go to separate fields, so the second does not replace the
             // first.
             EXPECT_EQ(b.words.sValue, 2000);
             EXPECT_EQ(b.words.mA1, 3);
             EXPECT_EQ(b.words.mA2, 8);
           }},
          {"P2", 1, 0,
           [](const IsoBlockTornio& b) {
             EXPECT_EQ(b.freeValueFlag, 1);
             EXPECT_EQ(b.freeValue, 0.0) << "P alone reads the parameter";
           }},
          {"P1 P2", 0, -16, nullptr},
          {"P9=1", 0, -16, nullptr},
          {"P3=", 1, 0, nullptr},  // an unreadable right side assigns nothing, no error
          {"P3=?", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.prompt.flag, 0); }},
          {"P3=[1/0]", 1, 0,
           [this](const IsoBlockTornio&) { EXPECT_EQ(Area().Parameters[2], 0.0); }},
          {"G5=", 1, 0, nullptr},
          {"G0=1", 0, -16, nullptr},
          {"/X1 /", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.optionalBlock, 1); }},
          {"; X1", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasWords, 0); }},
          {"[X1", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasWords, 0); }},
          {"5", 0, -1, nullptr},
      });
}

TEST_F(IsoLineParserLatheTest, Mode1AssignsGlobalsAndParametersAsItReads) {
  // In mode 1 the letter G also names the globals; an '=' behind the number turns the G code into
  // an assignment.
  EXPECT_EQ(ParseLathe("G1105=0", 1), 1);
  EXPECT_EQ(GlobalVariables[kGlobalX], 0.0);
  // Assignments act from left to right within the line: G7 becomes 2 * 4 = 8 first, and P1 then
  // reads that new value.
  EXPECT_EQ(ParseLathe("G7=2*[3+1] P1=G7", 1), 1) << "a blank ends a right side";
  EXPECT_EQ(GlobalVariables[7], 8.0);
  EXPECT_EQ(Area().Parameters[0], 8.0);
  EXPECT_EQ(ParseLathe("G7=9 X1", 1), 1);
  EXPECT_EQ(lathe_.axisValue[0], 1.0);
  EXPECT_EQ(ParseLathe("G7=10^400", 1), 0) << "a value that is not finite fails its word";
  EXPECT_EQ(error_, -4);
  // The global still holds the 9 of the line before, so a refused value is never stored.
  EXPECT_EQ(GlobalVariables[7], 9.0);
}

// Values that are not finite fail their word with its code; integer parts saturate before
// the range tests.
TEST_F(IsoLineParserLatheTest, ValuesOutOfEveryRangeFailTheirWord) {
  // The two sizes test different things. 10^400 overflows a double and fails as not finite. 10^30
  // is a good double but past every integer type, and converting it unchecked would be undefined
  // in C++ and could land on a valid code by chance.
  const struct {
    const char* line;
    int mode;
    int error;
  } cases[] = {
      {"X[10^400]", 1, -16},    {"F[10^400]", 1, -10}, {"P1=10^400", 1, -16},
      {"G[10^30]", 1, -4},      {"M[10^30]", 1, -3},   {"S[10^30]", 1, -11},
      {"O[10^30]", 1, -13},     {"T[1]", 1, -12},      {"EA[10^400]", 2, -24},
      {"EB[10^400]", 2, -25},   {"D[10^400]", 2, -20}, {"G[10^30]", 2, -4},
      {"E5=10^400", 2, -21},    {"L0=10^400", 2, -16}, {"$=10^400", 2, -17},
      {"G2 R[10^400]", 1, -14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseLathe(c.line, c.mode), 0);
    EXPECT_EQ(error_, c.error);
  }
  // P1 and E5 were the targets of refused assignments above; both must still be at 0.
  EXPECT_EQ(Area().Parameters[0], 0.0);
  EXPECT_EQ(GlobalVariables[5], 0.0);
}

// The block reader reads ahead of the motion: assignments and input reads act when the line is
// read, before the lines in front of it have moved; output words wait for their block.
TEST_F(IsoLineParserLatheTest, ALineReadAheadActsWhenItIsRead) {
  EXPECT_EQ(ParseLathe("OUTPUT(OUT1]=1", 1, 1), 1);
  EXPECT_TRUE(DriverWrites().empty());
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(lathe_.words.outputs.count, 1);
  // The input is read during the parse, so its reply has to be scripted before the line that asks
  // for it.
  device_->Script(kPlcControl, {Word(12, 1)});
  EXPECT_EQ(ParseLathe("G5=7 P1=INPUT(IN1]", 1, 1), 1);
  EXPECT_EQ(GlobalVariables[5], 7.0);
  EXPECT_EQ(Area().Parameters[0], 1.0);
  // In mode 2, E writes globals and L writes parameters counted from 0: L1 is Parameters[1], while
  // P1 of mode 1 is Parameters[0]. A new word may follow the value without a blank.
  EXPECT_EQ(ParseLathe("E5=8L1=2", 2, 1), 1);
  EXPECT_EQ(GlobalVariables[5], 8.0);
  EXPECT_EQ(Area().Parameters[1], 2.0);
  EXPECT_EQ(ParseLathe("OUTPUT(OUT2)=1", 2, 1), 1);
  EXPECT_EQ(WriteIsoOutputWords(lathe_.words.outputs), 0);
  EXPECT_EQ(DriverWrites().back(), std::make_tuple(5, 2, 1));
}

TEST_F(IsoLineParserLatheTest, Mode2LinesFillTheLatheRecord) {
  // Parameter 0 is L0 in this dialect. It is set to 1 for the row G79 L0=1 N20, whose condition
  // has to hold.
  Area().Parameters[0] = 1.0;
  RunTable(2,
           {
               {"X10 I2", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.axisValue[0], 10.0);
                  EXPECT_EQ(b.words.iValue, 2.0);
                }},
               {"D3.2", 1, 0,
                [](const IsoBlockTornio& b) {
                  // The whole part is the D value and the tenths digit is a suffix: 3.2 gives 3
                  // and 2.
                  EXPECT_EQ(b.words.dValueFlag, 1);
                  EXPECT_EQ(b.words.dValue, 3.0);
                  EXPECT_EQ(b.dSuffixFlag, 1);
                  EXPECT_EQ(b.dSuffix, 2.0);
                  EXPECT_EQ(b.hasWords, 1);
                }},
               {"D3", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.dSuffixFlag, 0); }},
               {"D", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.dValueFlag, 2); }},
               {"D3.05", 0, -20, nullptr},  // the tenths digit after rounding is 0
               {"D3.96", 0, -20, nullptr},
               {"D-1", 0, -20, nullptr},
               {"D1 D2", 0, -20, nullptr},
               {"DX1.5", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.dxValue, 1.5); }},
               {"G4 F2.5", 1, 0,
                [](const IsoBlockTornio& b) {
                  // Behind G4 an F is a time and not a feed: it is multiplied by 1000 into the
                  // free value, 2.5 giving 2500, and the feed word stays unset.
                  EXPECT_EQ(b.words.fFlag, 0);
                  EXPECT_EQ(b.freeValueFlag, 1);
                  EXPECT_EQ(b.freeValue, 2500.0);
                }},
               {"G4 F150", 1, 0,
                [](const IsoBlockTornio& b) {
                  // An F as large as 150 behind G4 is dropped without an error: it becomes neither
                  // the time nor the feed.
                  EXPECT_EQ(b.words.fFlag, 0);
                  EXPECT_EQ(b.freeValueFlag, 0);
                }},
               {"G4 F1 F2", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.freeValue, 1000.0); }},
               {"G1 F150", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.fValue, 150.0); }},
               {"G55", 1, 0,
                [](const IsoBlockTornio& b) {
                  // The number is stored one lower than in mode 1: G55 becomes 54 in slot 1 here,
                  // but 55 in slot 2 there.
                  EXPECT_EQ(b.g53to59[1], 54);
                  EXPECT_EQ(b.hasGeometry, 1);
                  EXPECT_EQ(b.hasWords, 0);
                }},
               {"G59", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.g50, 51); }},
               {"G50 G59", 0, -4, nullptr},
               {"G56", 1, 0,
                [](const IsoBlockTornio& b) {
                  // G56 does not continue the pattern of G55: it is kept as a motion code and sets
                  // no geometry.
                  EXPECT_EQ(b.words.motionCode, 56);
                  EXPECT_EQ(b.hasGeometry, 0);
                }},
               {"G1 G23", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.g23, 23);
                  EXPECT_EQ(b.words.motionCode, 2) << "forced, whatever the block held";
                }},
               {"G1 G6", 1, 0,
                [](const IsoBlockTornio& b) {
                  // G6 replaces the G1 before it as motion code, where G1 G2 on one line is an
                  // error.
                  EXPECT_EQ(b.g6, 6);
                  EXPECT_EQ(b.words.motionCode, 6);
                }},
               {"G33", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.g32, 33);
                  EXPECT_EQ(b.words.motionCode, 33);
                  EXPECT_EQ(b.jumpKind, 0) << "G32 and G33 are threads here";
                }},
               {"G49", 1, 0,
                [](const IsoBlockTornio& b) {
                  // The same G49 has another home in mode 1, where it fills g49 and may stand
                  // beside a motion code of its own group's choosing.
                  EXPECT_EQ(b.g49Motion, 49);
                  EXPECT_EQ(b.words.motionCode, 49);
                  EXPECT_EQ(b.hasGeometry, 0);
                }},
               {"G53", 1, 0,
                [](const IsoBlockTornio& b) {
                  // In this dialect G53 has a field of its own and counts as a word; mode 1 puts
                  // it in slot 0 of g53to59.
                  EXPECT_EQ(b.g53Mode2, 53);
                  EXPECT_EQ(b.hasWords, 1);
                }},
               {"G96 G52 G75", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.g96, 96);
                  EXPECT_EQ(b.g52, 52);
                }},
               {"G1 G80", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.motionCode, 80); }},
               {"G1 G2", 0, -4, nullptr},
               {"G1 G70", 0, -4, nullptr},
               {"X1 G91 Z1 G90", 1, 0,
                [](const IsoBlockTornio& b) {
                  // Each axis remembers the mode in force where it was read. Z stands behind G91
                  // and is marked for it, although the G90 at the end of the line decides the
                  // block's g90.
                  EXPECT_EQ(b.g90, 90);
                  EXPECT_EQ(b.axisUnderG91[2], 1);
                  EXPECT_EQ(b.axisUnderG90[2], 0);
                }},
               {"G-1", 0, -4, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasWords, 0); }},
               {"ET-", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.etFlag, 1);
                  EXPECT_EQ(b.etSign, -1);
                }},
               {"ET X1", 1, 0,
                [](const IsoBlockTornio& b) {
                  // Without a sign the word is still noted; a sign of 0 tells it from ET+ and ET-.
                  EXPECT_EQ(b.etFlag, 1);
                  EXPECT_EQ(b.etSign, 0);
                }},
               {"es+", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.esFlag, 1);
                  EXPECT_EQ(b.esSign, 1);
                }},
               {"E- E+", 1, 0,
                [](const IsoBlockTornio& b) {
                  // A repeated sign is no error and the last one counts. The plain E sign is kept
                  // apart from those of ET and ES.
                  EXPECT_EQ(b.eSignFlag, 1);
                  EXPECT_EQ(b.eSign, 1);
                }},
               {"EA30 EB2", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.eaFlag, 1);
                  EXPECT_EQ(b.eaValue, 30.0);
                  EXPECT_EQ(b.ebFlag, 1);
                  EXPECT_EQ(b.ebValue, 2.0);
                }},
               {"EB0.0005", 1, 0,
                [](const IsoBlockTornio& b) {
                  // An EB this small is treated as not given: flag and value stay 0 and the line
                  // is good. The next row shows that 0.001 is still too small.
                  EXPECT_EQ(b.ebFlag, 0);
                  EXPECT_EQ(b.ebValue, 0.0);
                }},
               {"EB0.001", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.ebFlag, 0); }},
               {"EA", 0, -24, nullptr},
               {"EB[1/0]", 0, -25, nullptr},
               {"EA1E400", 0, -21, nullptr},  // 1 is read; E400 is an E without assignment
               {"G48 N100 N200", 1, 0,
                [](const IsoBlockTornio& b) {
                  // With G48 two N words are allowed and form a range, where N7 N8 fails in mode
                  // 1. The first also becomes the jump target as text, while both are kept as
                  // numbers.
                  EXPECT_EQ(b.g48, 48);
                  EXPECT_EQ(b.jumpKind, 1);
                  EXPECT_STREQ(b.targetText, "100");
                  EXPECT_EQ(b.nRangeFirst, 100.0);
                  EXPECT_EQ(b.nRangeSecond, 200.0);
                }},
               {"G48 H7", 1, 0,
                [](const IsoBlockTornio& b) {
                  // Given by H, the target is a program name: the number with .PRG behind it.
                  EXPECT_EQ(b.jumpKind, 1);
                  EXPECT_STREQ(b.targetText, "7.PRG");
                }},
               {"G77 H7 S3", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_STREQ(b.targetText, "7.PRG");
                  // Behind G77 the S number goes to kValue, the field that K fills behind a jump
                  // in mode 1.
                  EXPECT_EQ(b.words.kValue, 3.0);
                }},
               {"NC3", 1, 0,
                [](const IsoBlockTornio& b) {
                  // NC is a word of its own and must not be taken for an N with something behind
                  // it, hence the check that nFlag stays 0.
                  EXPECT_EQ(b.ncNumber, 3);
                  EXPECT_EQ(b.nFlag, 0);
                }},
               {"NC", 0, -2, nullptr},
               {"NC99999", 0, -2, nullptr},
               {"N10", 1, 0,
                [](const IsoBlockTornio& b) {
                  // An N alone defines a label in labelText. Behind a jump code such as G48 or G79
                  // it is the target instead and goes to targetText.
                  EXPECT_EQ(b.labelDefined, 1);
                  EXPECT_STREQ(b.labelText, "10");
                }},
               {"G79 L0=1 N20", 1, 0,
                [](const IsoBlockTornio& b) {
                  // Behind G79 the '=' compares and does not assign. L0 was seeded with 1, so the
                  // condition holds and the jump kind is 67; a condition that fails leaves 0.
                  EXPECT_EQ(b.jumpKind, 67);
                  EXPECT_STREQ(b.targetText, "20");
                }},
               {"$>", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.graphicsSwitchFlag, 1);
                  EXPECT_EQ(b.graphicsOn, 1);
                  EXPECT_EQ(b.hasGeometry, 1);
                }},
               {"$<", 1, 0,
                [](const IsoBlockTornio& b) {
                  EXPECT_EQ(b.graphicsSwitchFlag, 1);
                  EXPECT_EQ(b.graphicsOn, 0);
                }},
               {"$UNO]$DUE", 1, 0,
                [](const IsoBlockTornio& b) {
                  // The ] ends the first message and the second $ starts another, which replaces
                  // the text in text2 and is not appended to it.
                  EXPECT_EQ(b.messageFlag, 1);
                  EXPECT_STREQ(b.text2, "DUE") << "a second message is no error";
                }},
               {"$=", 0, -17, nullptr},
               {"P2 R", 1, 0,
                [](const IsoBlockTornio& b) {
                  // The 2 ends up as the free value. P and R get fields of their own only while
                  // profileCycleState is 1 or 2, which a later test covers.
                  EXPECT_EQ(b.pFlag, 0) << "no profile cycle: P is passed over";
                  EXPECT_EQ(b.freeValue, 2.0);
                  EXPECT_EQ(b.rWithoutValue, 1);
                }},
               {"M823", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasGeometry, 1); }},
               {"M3", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasGeometry, 0); }},
               {"T5.3", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.words.dNumber, 3); }},
               {"(X1", 1, 0, [](const IsoBlockTornio& b) { EXPECT_EQ(b.hasWords, 0); }},
           });
}

TEST_F(IsoLineParserLatheTest, Mode2DoublesXAndIWhileGlobal1105IsZero) {
  GlobalVariables[kGlobalX] = 0.0;
  ASSERT_EQ(ParseLathe("X10 I2 Z3 J4", 2), 1);
  EXPECT_EQ(lathe_.axisValue[0], 20.0);
  EXPECT_EQ(lathe_.words.iValue, 4.0);
  EXPECT_EQ(lathe_.axisValue[2], 3.0);
  EXPECT_EQ(lathe_.words.jValue, 4.0);
  // 10^308 is itself a finite double, so the finite test has to look at the value after doubling.
  EXPECT_EQ(ParseLathe("X[10^308]", 2), 0) << "doubled past the largest double";
  EXPECT_EQ(error_, -16);
  // E n names global (n mod 1000) + 100 (n div 1000): E11005 is global 1105.
  EXPECT_EQ(ParseLathe("E11005=1", 2), 1);
  EXPECT_EQ(GlobalVariables[kGlobalX], 1.0);
  ASSERT_EQ(ParseLathe("X10 I2", 2), 1);
  EXPECT_EQ(lathe_.axisValue[0], 10.0);
  EXPECT_EQ(lathe_.words.iValue, 2.0);
  // The value 0.5 would become 0 if the global were first cut to an integer, and X would then be
  // doubled.
  GlobalVariables[kGlobalX] = 0.5;
  ASSERT_EQ(ParseLathe("X10", 2), 1);
  EXPECT_EQ(lathe_.axisValue[0], 10.0) << "only an exact 0 doubles";
}

TEST_F(IsoLineParserLatheTest, Mode2ReadsPAndRAsAProfileCycleCollectsItsPoints) {
  // Both states have to read P and R alike, so the same lines run under each.
  for (int16_t state : {1, 2}) {
    SCOPED_TRACE(state);
    Area().profileCycleState = state;
    ASSERT_EQ(ParseLathe("P2 R3", 2), 1);
    EXPECT_EQ(lathe_.pFlag, 1);
    EXPECT_EQ(lathe_.pValue, 2.0);
    EXPECT_EQ(lathe_.rPlainFlag, 1);
    EXPECT_EQ(lathe_.rPlainValue, 3.0);
    // With an arc on the line R goes back to being the radius and P is no longer collected, even
    // though the cycle state has not changed.
    ASSERT_EQ(ParseLathe("G2 R3 P2", 2), 1);
    EXPECT_EQ(lathe_.words.rValue, 3.0) << "an arc keeps its radius";
    EXPECT_EQ(lathe_.pFlag, 0);
    // While points are being collected a P or R needs its number, and each fails with its own
    // code. Outside the cycle a bare R is accepted and only flagged.
    EXPECT_EQ(ParseLathe("P", 2), 0);
    EXPECT_EQ(error_, -22);
    EXPECT_EQ(ParseLathe("R", 2), 0);
    EXPECT_EQ(error_, -14);
  }
}

TEST_F(IsoLineParserLatheTest, Mode2AppendsPromptPrefixesToThePendingMessage) {
  // The colon at the end makes the text a prefix: it goes to the head's pending message without
  // the colon and waits there for a later line.
  EXPECT_EQ(ParseLathe("$Depth:", 2), 1);
  EXPECT_STREQ(Area().PendingMessage, "Depth");
  EXPECT_EQ(ParseLathe("$Depth:", 2), 1);
  EXPECT_STREQ(Area().PendingMessage, "DepthDepth");
  // The prompt takes the collected text into its own block and clears the pending flag, so the
  // next prefix starts a new message.
  EXPECT_EQ(ParseLathe("E5=$", 2), 1);
  EXPECT_EQ(lathe_.prompt.flag, 1);
  EXPECT_STREQ(lathe_.text2, "DepthDepth");
  EXPECT_EQ(Area().PendingMessageFlag, 0);

  // The pending message stops at its buffer, cut, and the message behind it fits text2.
  const std::string prefix(60, 'p');
  const std::string text(60, 't');
  EXPECT_EQ(ParseLathe("$" + prefix + ":", 2), 1);
  EXPECT_EQ(ParseLathe("$" + prefix + ":", 2), 1);
  // Two prefixes of 60 make 120 characters, of which the first 65 are kept. That there are only
  // p's also shows that the text used by the prompt above is gone.
  EXPECT_EQ(std::string(Area().PendingMessage), std::string(65, 'p'));
  EXPECT_EQ(ParseLathe("$" + text, 2), 1);
  // The cut prefix and the message are joined: 65 + 60 = 125 characters, so text2 has to hold far
  // more than a single message.
  EXPECT_EQ(std::string(lathe_.text2), std::string(65, 'p') + text);
}

TEST_F(IsoLineParserLatheTest, ALongMessageLeavesTheStreamFieldsAndTheRingMarkAlone) {
  // The pending message is filled to its limit, 65 characters and the terminator, so that joining
  // it with the longest message gives the worst case for text2.
  Area().PendingMessageFlag = 1;
  std::memset(Area().PendingMessage, 'm', 65);
  Area().PendingMessage[65] = '\0';
  ClearIsoBlock(lathe_);
  // These marks are set behind ClearIsoBlock and before a direct call of the parser, so that the
  // checks below can tell whether the parse or the long text touched them.
  lathe_.streamFlag = 1;
  lathe_.motionRingMark = 1;
  text_ = "$" + std::string(65, 'x');
  // A failed ASSERT_EQ inside the lambda leaves only the lambda; the test itself goes on with the
  // checks below.
  env_.Locked([&] { ASSERT_EQ(ParseIsoLineTornioMode2(text_.data(), lathe_, 0, kHead), 1); });
  EXPECT_EQ(std::strlen(lathe_.text2), 130u);
  // This writes every byte of text2 except the last, which stays the terminator. If a later field
  // shared storage with the text, the following checks would see y's in it.
  std::memset(lathe_.text2, 'y', sizeof lathe_.text2 - 1);  // as long as text2 may be
  EXPECT_EQ(lathe_.streamFlag, 1);
  EXPECT_EQ(lathe_.motionRingMark, 1);
  EXPECT_EQ(lathe_.streamValue, 0);
  // The layout itself is pinned too: streamValue must start behind the full length of text2, so
  // reordering or shrinking fields in the record fails here.
  EXPECT_EQ(lathe_.stream.name[0], '\0');
  EXPECT_GE(offsetof(IsoBlockTornio, streamValue),
            offsetof(IsoBlockTornio, text2) + kIsoLatheText2Chars);
}

TEST_F(IsoLineParserLatheTest, LabelsOf65CharactersAreKeptAnd66Fail) {
  const std::string name65(65, 'A');
  EXPECT_EQ(ParseLathe("L=" + name65, 1), 1);
  EXPECT_EQ(std::string(lathe_.text2), name65);
  // The limit is tried on each way a name can be given: a label definition, a jump, a jump behind
  // a condition, an N label and a message. An overlong name must fail and not be cut, since a cut
  // name could match another label.
  EXPECT_EQ(ParseLathe("L=" + name65 + "B", 1), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseLathe("L" + name65 + "B", 1), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseLathe("{P1=0}" + name65 + "B", 1), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseLathe("N" + std::string(66, '1'), 2), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(ParseLathe("$" + name65, 2), 1);
  EXPECT_EQ(ParseLathe("$" + name65 + "B", 2), 0);
  EXPECT_EQ(error_, -16);
}

// The look-ahead compares with the expression's value as execution does: both parse modes
// take the same branch, in both dialects.
TEST_F(IsoLineParserLatheTest, ConditionsReadAheadTakeTheBranchOfExecution) {
  // Both operands of the comparison are computed, as [1+2] gives 3. The variable is tried at 2 and
  // at 4, one on each side of it.
  const struct {
    const char* op;
    bool holds2;  // variable 2 against 3
    bool holds4;  // variable 4 against 3
  } ops[] = {{"=", false, false}, {">", false, true},  {"<", true, false},
             {">=", false, true}, {"<=", true, false}, {"<>", true, true}};
  for (const auto& op : ops) {
    for (double value : {2.0, 4.0}) {
      // The jump kind is 67 when the condition holds and 0 when it does not. With > and the value
      // 4, for example, 4 > 3 gives 67.
      const int expected = (value == 2.0 ? op.holds2 : op.holds4) ? 67 : 0;
      Area().Parameters[0] = value;
      GlobalVariables[5] = value;
      // Mode 0 is execution and mode 1 is reading ahead. The expected value does not depend on it,
      // which is the point of the test: a difference would send the look-ahead down another path
      // than the motion.
      for (int16_t parseMode : {0, 1}) {
        SCOPED_TRACE(std::string(op.op) + " " + std::to_string(value) + " parse mode " +
                     std::to_string(parseMode));
        ASSERT_EQ(ParseLathe(std::string("{P1 ") + op.op + "[1+2]}LOOP", 1, parseMode), 1);
        EXPECT_EQ(lathe_.jumpKind, expected);
        // The target's name is stored even when the jump is not taken, so code using the block has
        // to go by jumpKind and not by the text.
        EXPECT_STREQ(lathe_.text2, "LOOP");
        ASSERT_EQ(ParseLathe(std::string("G79 E5") + op.op + "[1+2] N10", 2, parseMode), 1);
        EXPECT_EQ(lathe_.jumpKind, expected);
      }
    }
  }
  // A condition without a right operand is an error and is not taken as false.
  EXPECT_EQ(ParseLathe("{P1>}LOOP", 1), 0);
  EXPECT_EQ(error_, -16);
}

TEST_F(IsoLineParserLatheTest, ALabelScanChangesNothingOutsideItsBlock) {
  Area().Parameters[0] = 2.5;
  GlobalVariables[5] = 1.5;
  // At 0 this global would show the write of E11005=1, which is one of the lines scanned below.
  GlobalVariables[kGlobalX] = 0.0;
  Area().PendingMessageFlag = 1;
  std::strcpy(Area().PendingMessage, "WAIT");
  // The copy is taken once, before the loop, so a change made by any line also fails the lines
  // after it; the first trace names the culprit.
  const HeadArea before = Area();
  const struct {
    const char* line;
    int mode;
  } lines[] = {
      {"G5=7", 1},    {"P1=3", 1},     {"OUTPUT(OUT1]=1", 1}, {"P2=INPUT(IN1]", 1},
      {"/* open", 1}, {"\"TEXT\"", 1}, {"E5=7", 2},           {"L0=3", 2},
      {"E5=$", 2},    {"L0=$", 2},     {"$TEXT:", 2},         {"$TEXT", 2},
      {"$=5", 2},     {"E11005=1", 2}, {"OUTPUT(OUT1)=1", 2}, {"G48 N1 N2", 2},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.line);
    ParseLathe(line.line, line.mode, -1);
    EXPECT_EQ(std::memcmp(&Area(), &before, sizeof before), 0) << "the head area changed";
    EXPECT_EQ(GlobalVariables[5], 1.5);
    EXPECT_EQ(GlobalVariables[kGlobalX], 0.0);
    EXPECT_EQ(lathe_.prompt.flag, 0);
    EXPECT_EQ(lathe_.words.outputs.count, 0);
  }
  EXPECT_TRUE(DriverWrites().empty());
  EXPECT_EQ(Tasks(), 0);
  // The loop alone would also pass if a scan read nothing, so each dialect must still find a
  // label: mode 1 puts it in text2, mode 2 in labelText.
  EXPECT_EQ(ParseLathe("L=LOOP", 1, -1), 1) << "labels are still found";
  EXPECT_STREQ(lathe_.text2, "LOOP");
  EXPECT_EQ(ParseLathe("N10", 2, -1), 1);
  EXPECT_STREQ(lathe_.labelText, "10");
}

TEST_F(IsoLineParserLatheTest, Mode1PointsTakeSquareBrackets) {
  // In this dialect the name opens with ( but closes with ], and the parser keeps the write with
  // the block just as the other dialects do.
  EXPECT_EQ(ParseLathe("OUTPUT(OUT1]=1", 1), 1);
  EXPECT_EQ(WriteIsoOutputWords(lathe_.words.outputs), 0);
  EXPECT_EQ(DriverWrites(), (std::vector<std::tuple<int, int, int>>{{5, 1, 1}}));
  ASSERT_EQ(Tasks(), 1);
  EXPECT_EQ(LastTaskLocals(), std::make_pair(1.0, 1.0));

  device_->ClearRequests();
  EXPECT_EQ(ParseLathe("OUTPUT(3]=1", 1), 1) << "a number: the input when no output has it";
  EXPECT_EQ(WriteIsoOutputWords(lathe_.words.outputs), 0);
  EXPECT_EQ(DriverWrites(), (std::vector<std::tuple<int, int, int>>{{7, 3, 1}}));
  device_->ClearRequests();
  // The first ] closes the inner bracket and the second the name; 1+1 then gives output 2.
  EXPECT_EQ(ParseLathe("OUTPUT([1+1]]=0", 1), 1) << "brackets nest in the name";
  EXPECT_EQ(WriteIsoOutputWords(lathe_.words.outputs), 0);
  EXPECT_EQ(DriverWrites(), (std::vector<std::tuple<int, int, int>>{{5, 2, 0}}));

  device_->ClearRequests();
  // The round closing bracket that mode 2 uses is not accepted here. The other lines lack a known
  // name, a value, or a value that can be read, and all fail with the code of the output word.
  for (const char* line : {"OUTPUT(3)=1", "OUTPUT(NOPE]=1", "OUTPUT(OUT1]", "OUTPUT(OUT1]=?"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ParseLathe(line, 1), 0);
    EXPECT_EQ(error_, -13);
  }
  EXPECT_TRUE(DriverWrites().empty());

  device_->Script(kPlcControl, {Word(12, 1)});
  EXPECT_EQ(ParseLathe("P5=INPUT(IN1]", 1), 1);
  EXPECT_EQ(Area().Parameters[4], 1.0);
  const auto reads = device_->RequestsWithCode(kPlcControl);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].input[0], 4) << "a digital input read";
  // The parameter is set to 5 so that storing a 0 or the earlier 1 for the unknown input would be
  // seen.
  Area().Parameters[4] = 5.0;
  EXPECT_EQ(ParseLathe("P5=INPUT(NOPE]", 1), 1) << "an unreadable right side assigns nothing";
  EXPECT_EQ(Area().Parameters[4], 5.0);
}

TEST_F(IsoLineParserLatheTest, SelectingTheParserByInterpreterMode) {
  EXPECT_EQ(SelectIsoParserTornio(1), &ParseIsoLineTornioMode1);
  EXPECT_EQ(SelectIsoParserTornio(2), &ParseIsoLineTornioMode2);
  // A mode without a parser gives a null pointer, so whoever calls SelectIsoParserTornio directly
  // has to test for it. ParseIsoLineTornio turns the same case into a result of 0.
  for (int16_t mode : {0, 3, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(SelectIsoParserTornio(mode), nullptr);
    ClearIsoBlock(lathe_);
    text_ = "X1";
    // The result starts at 1 so that the 0 checked below can only come from the call.
    int16_t result = 1;
    env_.Locked([&] { result = ParseIsoLineTornio(mode, text_.data(), lathe_, 0, kHead); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lathe_.text[0], '\0') << "nothing read";
  }
  text_ = "X5";
  env_.Locked([&] { EXPECT_EQ(ParseIsoLineTornio(1, text_.data(), lathe_, 0, kHead), 1); });
  EXPECT_EQ(lathe_.axisValue[0], 5.0);
}

TEST_F(IsoLineParserLatheTest, AParseAllocatesNothing) {
  // Point reads and writes leave the parser for the driver, whose fake records them.
  const std::string lines[] = {
      "X[2*3] P5=4 G1 F100 \"MESSAGE\"",
      "G1105=1 LSUB K3",
      "{P1>=2}LOOP",
      "G48 N100 N200 EA30 D3.2",
      "$Depth:",
      "G79 E5>[1+2] N10",
      "X10 I2 $> NC3 $=7",
  };
  // The count and the mode follow the order of the table: the first three lines are mode 1, the
  // other four mode 2. Adding a line means changing both numbers.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(lines[i]);
    // The parsers take a writable buffer, so the line is copied to the stack, which also keeps
    // this copy out of the allocation count.
    char text[kIsoLineChars];
    std::strcpy(text, lines[i].c_str());
    const int mode = i < 3 ? 1 : 2;
    env_.Locked([&] {
      // The count is taken directly around the parse, inside the lock, because the trace and the
      // test's own strings may allocate as well.
      const uint64_t before = bench_support::AllocationCount();
      (void)(mode == 1 ? ParseIsoLineTornioMode1(text, lathe_, 0, kHead)
                       : ParseIsoLineTornioMode2(text, lathe_, 0, kHead));
      EXPECT_EQ(bench_support::AllocationCount(), before);
    });
  }
}

}  // namespace
}  // namespace server_testing
