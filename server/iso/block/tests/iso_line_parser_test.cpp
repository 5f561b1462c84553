// The CNC line parsers on one head: a table of lines checked field by field in both
// dialects, the words that carry over between lines (remembered arc, comments, pending
// message), and the mended faults: conditions read ahead, labels never cut, a pending
// message that stays in its buffer, non-finite and huge values, lines too long.
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_comment_removal.h"
#include "server/iso/testing/iso_parser_fixture.h"

namespace server_testing {
namespace {

using Check = std::function<void(const IsoBlock&)>;

// One line with its expected outcome. A line that is read has result 1 and error 0, and a refused
// one has result 0 and its negative code.
struct LineCase {
  const char* line;
  int mode;  // dialect: 1 full, 0 older
  int16_t result;
  int16_t error;
  // May be null, as in the refused cases, where the code is all that is compared. It can look at
  // the head and the global variables as well as at the block.
  Check check;
};

class IsoLineParserTest : public IsoParserFixture {};

// The expected numbers rest on the values the loop below sets before each case: E1 (P1 in the
// older dialect) is 3, E2 (P2) is 4, global variable 9 is 0.5 and the pending message is "PIECE".
TEST_F(IsoLineParserTest, LinesFieldByField) {
  const LineCase cases[] = {
      {"N10 G1 X10 Y5 F500", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.nFlag, 1);
         EXPECT_EQ(b.nValue, 10.0);
         EXPECT_EQ(b.words.motionFlag, 1);
         EXPECT_EQ(b.words.motionCode, 1);
         EXPECT_EQ(b.axisFlag[0], 1);
         EXPECT_EQ(b.axisValue[0], 10.0);
         EXPECT_EQ(b.axisFlag[1], 1);
         EXPECT_EQ(b.axisValue[1], 5.0);
         EXPECT_EQ(b.words.fFlag, 1);
         EXPECT_EQ(b.words.fValue, 500.0);
         EXPECT_EQ(b.hasWords, 1);
         EXPECT_EQ(b.hasGeometry, 1);
         EXPECT_STREQ(b.text, "N10 G1 X10 Y5 F500");
       }},
      {"G2 G3", 1, 0, -4, nullptr},
      {"G0 G80", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.words.motionCode, 0); }},
      {"G80 G0", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.words.motionCode, 0); }},
      {"G17 G90 G54 G55", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.gPlane, 17);
         EXPECT_EQ(b.g90, 90);
         // The slot is the code less 53, so G54 and G55 fill two different slots and may share a
         // line, while G90 and G91 share one slot and clash.
         EXPECT_EQ(b.g53to59[1], 54);
         EXPECT_EQ(b.g53to59[2], 55);
         EXPECT_EQ(b.words.motionFlag, 0);
         EXPECT_EQ(b.hasGeometry, 1);
       }},
      {"G90 G91", 1, 0, -4, nullptr},
      {"G X5", 1, 0, -4, nullptr},  // G without a number is no rapid
      {"G1.5 X2", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.words.motionCode, 1) << "a code's fraction is dropped, not read as a word";
         EXPECT_EQ(b.freeValueFlag, 0);
         EXPECT_EQ(b.axisValue[0], 2.0);
       }},
      {"G0041X1", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.gCompSide, 41);
         EXPECT_EQ(b.axisValue[0], 1.0);
       }},
      {"G00041", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.gCompSide, 41); }},
      {"G9 =0.25", 0, 1, 0,
       [](const IsoBlock& b) {
         // The effect is in the global variable and not in the block: G9 with '=' stores 0.25 and
         // gives no motion word.
         EXPECT_EQ(GlobalVariables[9], 0.25) << "the older dialect's G assigns behind blanks";
         EXPECT_EQ(b.words.motionFlag, 0);
       }},
      {"G(E5)", 1, 0, -4, nullptr},
      {"GE5", 1, 0, -4, nullptr},
      {"G1000", 1, 0, -4, nullptr},
      {"G32", 1, 1, 0,
       [](const IsoBlock& b) {
         // G32 sets a jump kind and does not count as a word of the block.
         EXPECT_EQ(b.jumpKind, 2);
         EXPECT_EQ(b.hasWords, 0);
       }},
      {"G4 G52", 1, 0, -4, nullptr},
      {"G201 X", 0, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.g201Mark, 1);
         EXPECT_EQ(b.words.motionCode, 201);
         EXPECT_EQ(b.axisFlag[0], 2) << "an axis letter at the line's end has no value";
       }},
      {"M3 M8 M30 M5", 1, 1, 0,
       [](const IsoBlock& b) {
         // The four M words fill the four slots in the order written. The next two cases add a
         // fifth, which finds no slot and gives -3.
         EXPECT_EQ(b.words.mA1, 3);
         EXPECT_EQ(b.words.mA2, 8);
         EXPECT_EQ(b.words.mB1, 30);
         EXPECT_EQ(b.words.mB2, 5);
       }},
      {"M3 M8 M30 M5 M9", 1, 0, -3, nullptr},
      {"M3 M8 M30 M5 M7", 1, 0, -3, nullptr},
      {"M10000", 1, 0, -3, nullptr},
      {"M", 1, 0, -3, nullptr},
      {"T5.3", 1, 1, 0,
       [](const IsoBlock& b) {
         // The digits before the point are the tool and those behind it the correction, which goes
         // to toolCorrNumber and leaves the D word unset.
         EXPECT_EQ(b.words.tFlag, 1);
         EXPECT_EQ(b.words.tNumber, 5);
         EXPECT_EQ(b.toolCorrFlag, 1);
         EXPECT_EQ(b.toolCorrNumber, 3);
         EXPECT_EQ(b.words.dFlag, 0);
       }},
      {"T12.3X1", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.words.tNumber, 12);
         EXPECT_EQ(b.toolCorrNumber, 3);
         EXPECT_EQ(b.axisValue[0], 1.0);
       }},
      {"T0.0", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.words.tFlag, 1); }},
      {"T5.0", 1, 0, -12, nullptr},
      {"T100", 1, 0, -12, nullptr},
      {"T5=", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.words.tFlag, 2); }},
      {"D5 T7", 1, 1, 0,
       [](const IsoBlock& b) {
         // The order of D and T decides. A D that stands before the T becomes the tool's
         // correction, and dFlag goes back to 0; in the next case the D behind the T stays a D
         // word.
         EXPECT_EQ(b.toolCorrFlag, 1);
         EXPECT_EQ(b.toolCorrNumber, 5);
         EXPECT_EQ(b.words.dFlag, 0);
         EXPECT_EQ(b.words.tNumber, 7);
       }},
      {"T7 D5", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.words.dFlag, 1);
         EXPECT_EQ(b.words.dNumber, 5);
         EXPECT_EQ(b.toolCorrFlag, 0);
       }},
      {"D100", 1, 0, -12, nullptr},
      {"D", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.words.dFlag, 2); }},
      {"DX3 DY4", 1, 1, 0,
       [](const IsoBlock& b) {
         // DX and DY are read as words of their own. Taken letter by letter, "DX3" would be a D
         // without a value and an axis X at 3.
         EXPECT_EQ(b.words.dxValue, 3.0);
         EXPECT_EQ(b.words.dyValue, 4.0);
       }},
      {"DX3 DX4", 1, 0, -20, nullptr},
      {"X10I Y5", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.axisIncremental[0], 1);
         EXPECT_EQ(b.axisIncremental[1], 0);
         EXPECT_EQ(b.axisValue[1], 5.0);
       }},
      {"X10 i Y5", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.axisIncremental[0], 1) << "blanks may stand before the mark";
         EXPECT_EQ(b.words.iFlag, 0);
         EXPECT_EQ(b.axisValue[1], 5.0);
       }},
      {"X10 I5", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.axisIncremental[0], 0);
         EXPECT_EQ(b.words.iFlag, 1);
         EXPECT_EQ(b.words.iValue, 5.0);
       }},
      {"X Y10", 1, 0, -15, nullptr},  // X without a value would move to 0
      {"G18 X Z", 1, 1, 0,
       [](const IsoBlock& b) {
         // Flag 2 stands for a letter without a value. The ordinals follow the order in the line,
         // not the axis index: X is 1 and Z, at index 2, is 2.
         EXPECT_EQ(b.axisFlag[0], 2);
         EXPECT_EQ(b.axisOrdinal[0], 1);
         EXPECT_EQ(b.axisFlag[2], 2);
         EXPECT_EQ(b.axisOrdinal[2], 2);
         EXPECT_EQ(b.valuelessAxisCount, 2);
       }},
      {"G18 G1 X Z", 1, 0, -15, nullptr},  // with a motion word they name no plane
      {"X1 X2", 1, 0, -15, nullptr},
      {"X-(2*E2) W--3", 1, 1, 0,
       [](const IsoBlock& b) {
         // E2 is 4, so the value is -(2*4) = -8, and the two signs before the 3 cancel out. Index
         // 8 is W, the last in the order X Y Z A B C U V W.
         EXPECT_EQ(b.axisValue[0], -8.0);
         EXPECT_EQ(b.axisValue[8], 3.0);
       }},
      {"X1.2.5", 1, 0, -16, nullptr},  // no number, not X1.2
      {"F1000001", 1, 0, -10, nullptr},
      {"S-1", 1, 0, -11, nullptr},
      {"O33", 1, 0, -13, nullptr},
      {"O5=", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.words.oFlag, 2); }},
      {"N", 1, 0, -2, nullptr},
      {"$12 $3", 1, 0, -17, nullptr},
      {"E3=5", 1, 0, -16, nullptr},
      {"E1=?", 1, 1, 0,
       [](const IsoBlock& b) {
         // The prompt's index counts from 0, so E1 gives 0, and the default offered is the present
         // value of E1, 3. The pending "PIECE" becomes the text of the prompt.
         EXPECT_EQ(b.prompt.flag, 1);
         EXPECT_EQ(b.prompt.kind, 2);
         EXPECT_EQ(b.prompt.index, 0);
         EXPECT_EQ(b.prompt.defaultValue, 3.0);
         EXPECT_STREQ(b.text2, "PIECE");
       }},
      {"L7=?", 1, 1, 0,
       [](const IsoBlock& b) {
         // Kind 1 is a global variable and kind 2 a parameter. The index of an L is the number as
         // written, without the shift by one that E has.
         EXPECT_EQ(b.prompt.kind, 1);
         EXPECT_EQ(b.prompt.index, 7);
       }},
      {"L0=1", 1, 0, -16, nullptr},
      {"L5=", 1, 0, -4, nullptr},
      {"E1=", 1, 0, -16, nullptr},
      {"?=5?=6", 1, 1, 0,
       [](const IsoBlock& b) {
         // A shown value takes eight characters with three decimals, so 5 becomes "   5.000". The
         // values are added behind the message already pending.
         EXPECT_STREQ(b.text2, "PIECE   5.000   6.000");
         EXPECT_EQ(b.messageFlag, 1);
       }},
      {"?5", 1, 0, -16, nullptr},
      {"/X10", 1, 1, 0,
       [](const IsoBlock& b) {
         // The slash at the start marks the block as optional, and the X10 behind it is not read.
         EXPECT_EQ(b.optionalBlock, 1);
         EXPECT_EQ(b.axisFlag[0], 0);
         EXPECT_EQ(b.hasWords, 0);
       }},
      {"5", 1, 0, -1, nullptr},
      {"X5 7", 1, 1, 0,
       [](const IsoBlock& b) {
         // A number without a letter behind a word is kept as the free value. There is room for
         // one, so the 8 in the next case gives -1.
         EXPECT_EQ(b.freeValueFlag, 1);
         EXPECT_EQ(b.freeValue, 7.0);
       }},
      {"X5 7 8", 1, 0, -1, nullptr},
      {"E2", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.freeValue, 4.0); }},
      {"X1 P3", 1, 0, -1, nullptr},
      {"X1 # & #", 1, 0, -1, nullptr},
      {"{E1>=2}LOOP", 1, 1, 0,
       [](const IsoBlock& b) {
         // E1 is 3 and 3 >= 2 holds, so the jump is set with its label. With "<2" the next case is
         // still read without error, but jumpKind stays 0.
         EXPECT_EQ(b.jumpKind, 67);
         EXPECT_STREQ(b.text2, "LOOP");
       }},
      {"{E1<2}LOOP", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.jumpKind, 0); }},
      {"{E3=1}LOOP", 1, 0, -16, nullptr},
      {"{E1=}LOOP", 1, 0, -16, nullptr},
      {"{E1=1}", 1, 0, -16, nullptr},
      {"{E1=1 LOOP", 1, 0, -16, nullptr},
      {"(GTO,END)", 1, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.jumpKind, 67);
         EXPECT_STREQ(b.text2, "END");
       }},
      {"(GTO,END,1=1)", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.jumpKind, 67); }},
      {"(GTO,END,1=2)", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.jumpKind, 0); }},
      {"(GTO,END,1#2)", 1, 0, -16, nullptr},
      {"(HELLO)", 1, 1, 0,
       [](const IsoBlock& b) {
         // A parenthesis without a known command is a remark: it gives no error, no jump and no
         // word.
         EXPECT_EQ(b.jumpKind, 0);
         EXPECT_EQ(b.hasWords, 0);
       }},
      {"()", 1, 0, -16, nullptr},
      {"(CLS,SUB,FILE)", 1, 1, 0,
       [](const IsoBlock& b) {
         // The comma between the two names stays in the text, so whoever uses text2 has to split
         // it.
         EXPECT_EQ(b.jumpKind, 1);
         EXPECT_STREQ(b.text2, "SUB,FILE");
       }},
      {"(cls, S U B )", 1, 1, 0, [](const IsoBlock& b) { EXPECT_STREQ(b.text2, "SUB"); }},
      {"(DIS,\"E2=\",E2*2)", 1, 1, 0,
       [](const IsoBlock& b) {
         // E2 is 4 and the value shown is 8. Here it is written without padding or decimals,
         // unlike the eight characters of "?=".
         EXPECT_EQ(b.messageFlag, 1);
         EXPECT_STREQ(b.text2, "E2=8");
       }},
      {"(OUT,1,2,3,4,5,/6,\"GO\")", 1, 1, 0,
       [](const IsoBlock& b) {
         // The six arguments are the numbers 1 to 6 in order, so slot i holds i + 1. The slash
         // before the last is skipped.
         EXPECT_EQ(b.outFlag, 1);
         for (int i = 0; i < 6; ++i) EXPECT_EQ(b.outArgs[i], i + 1);
         EXPECT_STREQ(b.text2, "GO");
       }},
      {"(RQP,7,2,L100 I3 d10)", 1, 1, 0,
       [](const IsoBlock& b) {
         // The data letters may come in either case. d10 is a diameter, of which the radius 5 is
         // stored.
         EXPECT_EQ(b.words.tNumber, 7);
         EXPECT_EQ(b.toolCorrNumber, 2);
         EXPECT_EQ(b.toolLength, 100.0);
         EXPECT_EQ(b.toolI, 3.0);
         EXPECT_EQ(b.toolRadius, 5.0);
         EXPECT_EQ(b.toolDataFlag, 1);
       }},
      {"(UAO,1e6)", 1, 0, -16, nullptr},
      {"(UAO,10^300)", 1, 1, 0,
       [](const IsoBlock& b) { EXPECT_EQ(b.words.oNumber, std::numeric_limits<int16_t>::max()); }},
      {"(UAO,0-10^300)", 1, 1, 0,
       [](const IsoBlock& b) { EXPECT_EQ(b.words.oNumber, std::numeric_limits<int16_t>::min()); }},
      {"(UAO,100000)", 1, 1, 0,
       [](const IsoBlock& b) { EXPECT_EQ(b.words.oNumber, std::numeric_limits<int16_t>::max()); }},
      {"\"START X1", 1, 1, 0,
       [](const IsoBlock& b) {
         // A label without a closing quote ends at the blank, and the rest of the line is read as
         // usual, so X1 still takes effect.
         EXPECT_EQ(b.labelDefined, 1);
         EXPECT_STREQ(b.text2, "START");
         EXPECT_EQ(b.axisValue[0], 1.0);
       }},
      {"\"START\"", 1, 1, 0, [](const IsoBlock& b) { EXPECT_STREQ(b.text2, "START"); }},
      {"\" ", 1, 0, -16, nullptr},
      {"% anything", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.hasWords, 0); }},
      {">ISO 3", 1, 1, 0, [](const IsoBlock& b) { EXPECT_STREQ(b.text, ">ISO 3"); }},
      {"", 1, 1, 0, nullptr},
      {"X1 ; Y2", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.axisFlag[1], 0); }},
      {"X1 \x1A Y2", 1, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.axisFlag[1], 0); }},
      {"X1 \xC3\xA9", 1, 0, -1, nullptr},
      // The older dialect.
      {"L=START", 0, 1, 0,
       [](const IsoBlock& b) {
         // In this dialect "L=" defines the label, while an L followed directly by a name calls
         // it, as the next case shows.
         EXPECT_EQ(b.labelDefined, 1);
         EXPECT_STREQ(b.text2, "START");
       }},
      {"LSUB K3", 0, 1, 0,
       [](const IsoBlock& b) {
         EXPECT_EQ(b.jumpKind, 1);
         EXPECT_STREQ(b.text2, "SUB");
         EXPECT_EQ(b.words.kValue, 3.0);
       }},
      {"LSUBK3", 0, 1, 0,
       [](const IsoBlock& b) {
         // A K with digits behind the name is split off as a word even without a blank: the name
         // is "SUB" and K is 3.
         EXPECT_STREQ(b.text2, "SUB");
         EXPECT_EQ(b.words.kValue, 3.0);
       }},
      {"LSUBK", 0, 1, 0,
       [](const IsoBlock& b) {
         // Without digits the K belongs to the name, so "SUBK" stays whole and no K word is set.
         EXPECT_STREQ(b.text2, "SUBK");
         EXPECT_EQ(b.words.kFlag, 0);
       }},
      {"L=", 0, 0, -16, nullptr},
      {"X1 E5 Y2", 0, 1, 0,
       [](const IsoBlock& b) {
         // The E ends the line in the older dialect: X1 before it counts, Y2 behind it is not
         // read.
         EXPECT_EQ(b.axisFlag[0], 1);
         EXPECT_EQ(b.axisFlag[1], 0);
       }},
      {"G1 (NOTE) X5", 0, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.axisValue[0], 5.0); }},
      {"{P1>=2}LOOP", 0, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.jumpKind, 67); }},
      {"X(P2+G9)", 0, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.axisValue[0], 4.5); }},
      {"P2=?", 0, 1, 0, [](const IsoBlock& b) { EXPECT_EQ(b.prompt.index, 1); }},
      {"X1 e", 0, 0, -1, nullptr},
      {"X1 #", 0, 0, -1, nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + ": " + c.line);
    // The state is set again for each case because the lines change it. "G9 =0.25" overwrites
    // global variable 9, and "X(P2+G9)" further down expects 4 + 0.5 = 4.5.
    Area().Parameters[0] = 3.0;
    Area().Parameters[1] = 4.0;
    GlobalVariables[9] = 0.5;
    // A prompt or a shown value uses the pending message, so without this the later cases would
    // find it gone or longer.
    Area().PendingMessageFlag = 1;
    std::strcpy(Area().PendingMessage, "PIECE");
    Area().LastArcCode = 0;
    EXPECT_EQ(Parse(c.line, c.mode), c.result);
    EXPECT_EQ(error_, c.error);
    if (c.check) c.check(block_);
  }
}

// Every word letter written in lower case reads as in upper case, in both dialects (the older
// one's E, which ends its line, and the full one's r outside an arc aside): the same result,
// error and block but for the line's text.
TEST_F(IsoLineParserTest, WordLettersReadAlikeInEitherCase) {
  const char* const words = "G1 X1.5 Y-2 Z3 A4 B5 C6 U7 V8 W9 F100 S200 T1.2 H3 N10 M3 D1 Q2 K1";
  // The lines with "I" behind an axis, the glued assignments and the arcs have readers of their
  // own, so the letter case is tried there too and not just in the long line of plain words.
  const std::pair<const char*, int> lines[] = {
      {words, 1},         {words, 0},          {"G2 X1 Y1 I0.5 J0.5 R2", 1},
      {"G3 X1 Y1 R2", 0}, {"G1 X1 I Y2 I", 1}, {"E1=5L7=2", 1},
      {"P1=5G1 X2", 0},
  };
  for (const auto& [line, mode] : lines) {
    std::string lower(line);
    // tolower is defined for values of unsigned char and EOF, so the character is cast before the
    // call.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Parse(line, mode), 1) << line;
    const int16_t error = error_;
    IsoBlock upper = block_;
    EXPECT_EQ(Parse(lower, mode), 1) << lower;
    EXPECT_EQ(error_, error) << lower;
    // The text keeps the line as written and so differs in case between the two blocks. It is
    // zeroed in both before the bytes are compared.
    std::memset(upper.text, 0, sizeof upper.text);
    std::memset(block_.text, 0, sizeof block_.text);
    // Comparing the whole record covers fields added to it later without a change here. It needs
    // blocks whose padding is the same too.
    EXPECT_EQ(std::memcmp(&upper, &block_, sizeof upper), 0) << lower;
  }
}

// X, Y and G are told before the other words by their letter with its case bit cleared: a byte
// that differs from one of them in another bit (the top bit, 0x40, both) is nothing of its own
// and reads as any other such byte does, in both dialects.
TEST_F(IsoLineParserTest, OnlyTheTwoCasesOfXYAndGReadAsThem) {
  for (const int mode : {0, 1}) {
    // '@' starts no word, so this line shows what the parsers do with a byte they do not know. The
    // changed letters below must give the same code, error and block.
    const int16_t code = Parse("G1 X1 @2", mode);
    const int16_t error = error_;
    // Makes sure that X1 was read before the unknown byte, as two blocks left empty would compare
    // equal and prove nothing.
    ASSERT_EQ(block_.axisFlag[0], 1);
    IsoBlock reference = block_;
    std::memset(reference.text, 0, sizeof reference.text);
    for (const char letter : {'X', 'Y', 'G'}) {
      // 0x20 alone is left out because it gives the real lower-case letter. 0x40 turns 'X' (0x58)
      // into 0x18, 0x80 turns it into 0xD8, and 0xA0 also flips the case bit, giving 0xF8.
      for (const int bits : {0x80, 0xA0, 0x40, 0xC0}) {
        const std::string line = std::string("G1 X1 ") +
                                 static_cast<char>(static_cast<unsigned char>(letter) ^ bits) + "2";
        EXPECT_EQ(Parse(line, mode), code) << line << " mode " << mode;
        EXPECT_EQ(error_, error) << line << " mode " << mode;
        std::memset(block_.text, 0, sizeof block_.text);
        EXPECT_EQ(std::memcmp(&reference, &block_, sizeof reference), 0)
            << line << " mode " << mode;
      }
    }
  }
}

// The steps build on one another: L100 is set to 6 first and then used in the values that follow.
TEST_F(IsoLineParserTest, AssignmentsReachParametersAndGlobals) {
  EXPECT_EQ(Parse("L100=2*3"), 1);
  EXPECT_EQ(GlobalVariables[100], 6.0);
  EXPECT_EQ(Parse("E2=L100+1 X1"), 0) << "the value runs to the line's end";
  EXPECT_EQ(Parse("E2=L100+1E1=2"), 1) << "an assignment after a number begins a new one";
  // E2 is 6 + 1 = 7. The "1E1" in the line is not taken as 1 with an exponent, which would have
  // given 16; the second E begins the assignment to E1.
  EXPECT_EQ(Area().Parameters[1], 7.0);
  EXPECT_EQ(Area().Parameters[0], 2.0);
  Area().Parameters[0] = 4.0;
  // P1 in the older dialect is the same parameter as E1 in the full one, so the 4 set here gives 4
  // * 2 = 8.
  EXPECT_EQ(Parse("G5=P1*2", 0), 1);
  EXPECT_EQ(GlobalVariables[5], 8.0);
  EXPECT_EQ(Parse("G40000=1"), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(Parse("L6=L100 X1 Y"), 0) << "the text collected is not an expression";
  EXPECT_EQ(error_, -4);
  // The failed line has stored nothing, not even the 6 that L100 alone would have given.
  EXPECT_EQ(GlobalVariables[6], 0.0);
}

// The order of the lines matters, as each one starts from the arc and radius that the one before
// left on the head.
TEST_F(IsoLineParserTest, TheRememberedArcAndRadiusCarryOverLines) {
  EXPECT_EQ(Parse("G2 X10 Y10"), 1);
  EXPECT_EQ(Area().LastArcCode, 2);
  EXPECT_EQ(Parse("R5"), 1);
  // The line has no G word. The R takes the arc G2 from the head and makes the block a motion with
  // it.
  EXPECT_EQ(block_.words.motionFlag, 1);
  EXPECT_EQ(block_.words.motionCode, 2);
  EXPECT_EQ(block_.words.rValue, 5.0);
  EXPECT_EQ(Area().LastArcRadius, 5.0);
  EXPECT_EQ(Parse("X3 R0"), 1);
  // R0 stands for the last radius given, so the block gets 5 and not 0.
  EXPECT_EQ(block_.words.rValue, 5.0);
  EXPECT_EQ(Parse("X4 I1"), 1) << "I after X takes the remembered arc";
  EXPECT_EQ(block_.words.motionCode, 2);
  EXPECT_EQ(Parse("R R"), 0);
  EXPECT_EQ(error_, -14);
  EXPECT_EQ(Parse("G1 X1"), 1);
  // A straight motion clears the remembered arc, which is why the lone R5 that follows is refused.
  EXPECT_EQ(Area().LastArcCode, 0);
  EXPECT_EQ(Parse("R5"), 0) << "no arc direction remembered";
  EXPECT_EQ(error_, -14);
  EXPECT_EQ(Parse("G3 r2 r3"), 1) << "r is a radius in an arc block";
  // In an arc block r may be given twice, and the later value, 3, is kept. In the G1 block below
  // the same two words give -14.
  EXPECT_EQ(block_.words.rValue, 3.0);
  EXPECT_EQ(Parse("G1 r2 r3"), 0);
  EXPECT_EQ(error_, -14);
}

// CommentOpen on the head carries an unclosed comment to the next line, whichever dialect reads
// it.
TEST_F(IsoLineParserTest, CommentsRunAcrossLinesOnTheHead) {
  EXPECT_EQ(Parse("X1 /* first"), 1);
  EXPECT_STREQ(block_.text, "X1 ");
  EXPECT_EQ(Area().CommentOpen, 1);
  EXPECT_EQ(Parse("Y2 Z3"), 1);
  // A line that lies wholly inside a comment is read without error and leaves an empty text and no
  // words.
  EXPECT_STREQ(block_.text, "");
  EXPECT_EQ(block_.hasWords, 0);
  EXPECT_EQ(Parse("end */ Z4 /* again */ A5", 0), 1) << "the older dialect shares the flag";
  // The comments are cut out without a blank put in their place. The two blanks before A5 are
  // those that stood on either side of the second comment.
  EXPECT_STREQ(block_.text, " Z4  A5");
  EXPECT_EQ(block_.axisValue[2], 4.0);
  EXPECT_EQ(block_.axisValue[3], 5.0);
  EXPECT_EQ(Area().CommentOpen, 0);
}

// Seeded lines of every length with slashes and stars anywhere: the text left is the line with
// its comments cut out, the head's flag carried from line to line; every other line is parsed
// with its length given, as the reader gives it.
TEST_F(IsoLineParserTest, CommentsAreCutWhereverTheyStand) {
  std::mt19937 random(20261219u);
  // The first four characters are comment marks and the last four plain ones. A mark is drawn one
  // time in four, so pairs that open or close a comment are frequent.
  static constexpr char kAlphabet[] = "//**XY1 ";
  // Mirrors the head's flag and is kept from round to round, since a comment may stay open over
  // many lines.
  bool open = false;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const int n = static_cast<int>(random() % kIsoLineChars);
    for (int i = 0; i < n; ++i) {
      line += random() % 4 == 0 ? kAlphabet[random() % 4] : kAlphabet[4 + random() % 4];
    }
    std::string expected;
    for (size_t i = 0; i < line.size(); ++i) {
      // The NUL stands in for the character behind the last one, so a slash or star at the line's
      // end does not pair with anything.
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (open) {
        if (line[i] == '*' && next == '/') open = false, ++i;
      } else if (line[i] == '/' && next == '*') {
        open = true, ++i;
      } else {
        expected += line[i];
      }
    }
    // The result is not looked at, because many of these lines hold no valid words. The comments
    // are cut before the words are read, so the text and the flag must be right even for a refused
    // line.
    if (round % 2 == 0) {
      Parse(line);
    } else {
      // This path calls the parser directly, so it clears the block and takes the lock itself.
      ClearIsoBlock(block_);
      env_.Locked([&] {
        ParseIsoLineCncMode1(line.c_str(), block_, 0, kHead, static_cast<int>(line.size()));
      });
    }
    ASSERT_EQ(std::string(block_.text), expected) << line;
    ASSERT_EQ(Area().CommentOpen, open ? 1 : 0) << line;
  }
}

// Lines of every length, each in a buffer of its own size, without a slash, with a lone '/' or
// with "/*" at every place: the text is the line up to the comment, nothing read past the
// line's NUL nor written past the text's.
TEST_F(IsoLineParserTest, TheLineIsCopiedWholeUpToItsComment) {
  for (int n = 0; n < kIsoLineChars; ++n) {
    // -1 stands for a line without a mark. The other values put the mark at each position in turn.
    for (int slash = -1; slash < n; ++slash) {
      for (const char* mark : {"/", "/*"}) {
        std::string line;
        for (int i = 0; i < n; ++i) line += static_cast<char>('A' + i % 26);
        std::string expected = line;
        if (slash >= 0) {
          line.replace(static_cast<size_t>(slash), std::strlen(mark), mark);
          line.resize(static_cast<size_t>(n));
          expected = mark[1] == '*' && slash + 1 < n ? line.substr(0, slash) : line;
        }
        // The buffer ends right behind the NUL, so a memory checker can catch a read of even one
        // byte too many.
        const auto exact = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
        std::memcpy(exact.get(), line.c_str(), static_cast<size_t>(n) + 1);
        // Eight bytes more than the parser is told of, filled with '#', so that a write past the
        // limit shows.
        char text[kIsoLineChars + 8];
        std::memset(text, '#', sizeof text);
        HeadArea* area = nullptr;
        int length = -1;
        Area().CommentOpen = 0;
        env_.Locked([&] {
          // Even positions pass the length, while odd ones and the line without a mark pass -1 and
          // leave it to be found. Both ways must give the same text.
          StartIsoLine(exact.get(), kParseExecute, kHead, text, kIsoLineChars, "%", area, length,
                       slash % 2 == 0 ? n : -1);
        });
        ASSERT_EQ(std::string(text, static_cast<size_t>(std::max(length, 0))), expected) << line;
        ASSERT_EQ(text[length], '\0') << line;
        const size_t behind = sizeof text - static_cast<size_t>(length) - 1;
        // The bytes behind the text's NUL must still be '#', even those inside the limit: the copy
        // may not write past its own end.
        ASSERT_EQ(std::string(text + length + 1, behind), std::string(behind, '#')) << line;
      }
    }
  }
  Area().CommentOpen = 0;
}

TEST_F(IsoLineParserTest, ShownValuesBuildOnePendingMessage) {
  EXPECT_EQ(Parse("?=5?=6"), 1);
  // Two values of eight characters make one message, which stands in the block and on the head
  // alike.
  EXPECT_STREQ(block_.text2, "   5.000   6.000");
  EXPECT_STREQ(Area().PendingMessage, "   5.000   6.000");
  // Taking the message clears the flag on the head, so the values of the next line start a new
  // message instead of adding to this one.
  EXPECT_EQ(Parse("E2=?"), 1) << "a prompt takes the message";
  EXPECT_STREQ(block_.text2, "   5.000   6.000");
  EXPECT_EQ(Area().PendingMessageFlag, 0);
  EXPECT_EQ(Parse("?=L1?=(1/0)"), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_STREQ(Area().PendingMessage, "   0.000") << "the value before the failing word stays";
}

TEST_F(IsoLineParserTest, MessagesAndPromptPrefixesOfTheOlderDialect) {
  EXPECT_EQ(Parse("\"ATTENZIONE:\"", 0), 1);
  EXPECT_EQ(block_.messageFlag, 0);
  // A text that ends in a colon is held back as the start of the next message. The colon is
  // dropped and nothing is shown yet.
  EXPECT_STREQ(Area().PendingMessage, "ATTENZIONE");
  EXPECT_EQ(Parse("\"PEZZO\"", 0), 1);
  // The held text and the new one are joined without a blank, shown as one message, and the flag
  // is cleared.
  EXPECT_STREQ(block_.text2, "ATTENZIONEPEZZO");
  EXPECT_EQ(block_.messageFlag, 1);
  EXPECT_EQ(Area().PendingMessageFlag, 0);
  EXPECT_EQ(Parse("\"\"", 0), 0);
  EXPECT_EQ(error_, -16);
}

TEST_F(IsoLineParserTest, AConditionReadAheadJumpsAsItsExecutionWould) {
  // Each of the four comparisons is tried with E1 = 1 and E1 = 3, once where it holds and once
  // where it does not, so a parser that ignores the condition fails half of the cases.
  const struct {
    double e1;
    const char* condition;
    bool holds;
  } cases[] = {
      {1, ">=2", false}, {3, ">=2", true}, {1, "<2", true},   {3, "<2", false},
      {1, "=1", true},   {3, "=1", false}, {1, "<>1", false}, {3, "<>1", true},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("{E1") + c.condition + "}LOOP";
    SCOPED_TRACE(line + " with E1 = " + std::to_string(c.e1));
    Area().Parameters[0] = c.e1;
    ASSERT_EQ(Parse(line, 1, 0), 1);
    EXPECT_EQ(block_.jumpKind, c.holds ? 67 : 0);
    // The third argument is the parse mode, 0 to execute and 1 to read ahead. Both must reach the
    // same decision, or the program read ahead would take another path than the one executed.
    ASSERT_EQ(Parse(line, 1, 1), 1);
    EXPECT_EQ(block_.jumpKind, c.holds ? 67 : 0) << "read ahead";
  }
}

TEST_F(IsoLineParserTest, LabelsOfSixtyFiveCharactersLandWholeLongerOnesFail) {
  // 65 characters are the longest text that fits the field with its NUL. The names of 66 differ in
  // their last letter, so that a cut name would show.
  const std::string name65(65, 'A');
  const std::string name66 = name65 + "B";
  const struct {
    std::string line;
    int mode;
    std::string text2;  // empty: -16
  } cases[] = {
      {"\"" + name65, 1, name65},
      {"\"" + name66, 1, ""},
      {"{L1=0}" + name65, 1, name65},
      {"{L1=0}" + name66, 1, ""},
      {"(CLS," + name65.substr(4) + ")", 1, name65.substr(4)},  // the content's 65
      {"(GTO," + name65.substr(3) + ")", 1, ""},
      {"L=" + name65, 0, name65},
      {"L=" + name66, 0, ""},
      {"L" + name65, 0, name65},
      {"L" + name66 + " K1", 0, ""},
  };
  // In parentheses the limit covers the command as well. "CLS," and 61 characters make 65 and
  // pass, while "GTO," and 62 make 66 and are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Parse(c.line, c.mode), c.text2.empty() ? 0 : 1);
    if (c.text2.empty()) {
      EXPECT_EQ(error_, -16);
    } else {
      EXPECT_EQ(std::string(block_.text2), c.text2);
    }
  }
}

TEST_F(IsoLineParserTest, ThePendingMessageStaysWithinItsSixtyFiveCharacters) {
  // Each line adds 16 characters, so four lines give 64 and the fifth goes past the 65 that fit.
  // The remaining rounds add to a message that is already full.
  for (int line = 0; line < 20; ++line) {
    ASSERT_EQ(Parse("?=123.456?=-7"), 1) << line;
    EXPECT_EQ(Area().PendingMessageFlag, 1);
    // strnlen stops at the field's size, so a message that lost its NUL fails the check instead of
    // being read beyond its end.
    ASSERT_LE(strnlen(Area().PendingMessage, sizeof Area().PendingMessage),
              sizeof Area().PendingMessage - 1);
    ASSERT_LE(strnlen(block_.text2, sizeof block_.text2), sizeof block_.text2 - 1);
  }
  EXPECT_EQ(std::string(Area().PendingMessage).size(), 65u);
  // The first values are still in front: what no longer fits is dropped at the end, and nothing is
  // shifted out.
  EXPECT_EQ(std::string(Area().PendingMessage).substr(0, 16), " 123.456  -7.000");
  EXPECT_EQ(Parse("\"MORE TEXT\"", 0), 1);
  EXPECT_EQ(std::string(block_.text2).size(), 65u) << "the message behind it is cut";
}

TEST_F(IsoLineParserTest, NonFiniteAndHugeValuesGiveTheWordsErrors) {
  // E1 is no number and E2 is infinite, which lets the words below meet both without arithmetic in
  // the line.
  Area().Parameters[0] = std::numeric_limits<double>::quiet_NaN();
  Area().Parameters[1] = std::numeric_limits<double>::infinity();
  // An error of 1 marks a line that must be read: there the result is compared instead of the
  // code. An N of 33 digits passes that way, one of 34 gives -2.
  const struct {
    const char* line;
    int16_t error;
  } cases[] = {
      {"S(10^300)", -11},
      {"S(10^400)", -11},
      {"F(10^300)", -10},
      {"GE1", -4},
      {"G(10^300)", -4},
      {"XE1", -16},
      {"IE2", -16},
      {"ME1", -3},
      {"HE1", -5},
      {"TE1", -12},
      {"T(1e300)", -12},
      {"D(10^300)", -12},
      {"OE1", -13},
      {"RE1", -14},
      {"L3=E2", -4},
      {"E2=E1", -16},
      {"{E1=1}X", -16},
      {"?=E1", -16},
      {"X1 -E1", -1},
      {"X1 E1", -16},
      {"M(2^70)", -3},
      {"N123456789012345678901234567890123", 1},
      {"N1234567890123456789012345678901234", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int16_t result = Parse(c.line);
    // A single comparison serves both kinds of case, as 1 is a result and the codes are negative.
    EXPECT_EQ(c.error == 1 ? result : error_, c.error);
  }
  // Takes the value that is no number away again, so that the length of the digits alone decides
  // the last two lines.
  Area().Parameters[0] = 0.0;
  EXPECT_EQ(Parse("X" + std::string(49, '9')), 1) << "49 characters are a number";
  EXPECT_EQ(block_.axisFlag[0], 1);
  EXPECT_EQ(Parse("X" + std::string(50, '9')), 0) << "50 are not: no value";
  EXPECT_EQ(error_, -16);
}

TEST_F(IsoLineParserTest, ALineOverTheLimitFailsBeforeAnythingActs) {
  const std::string blanks(120, ' ');
  // 3 + 120 + 5 characters make 128. The digits stand at the end because a cut to 127 would leave
  // "1234", a valid number that would be stored without a sign of error.
  EXPECT_EQ(Parse("L5=" + blanks + "12345"), 0);  // 128 characters
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(GlobalVariables[5], 0.0) << "a number cut at the buffer never runs";
  EXPECT_EQ(Parse("OUTPUT(OUT1)=1" + std::string(114, ' ')), 0);
  EXPECT_EQ(error_, -16);
  // The refused output may be neither collected in the block nor written to the driver.
  EXPECT_EQ(block_.words.outputs.count, 0);
  EXPECT_TRUE(DriverWrites().empty());
  EXPECT_EQ(Parse("/*" + std::string(126, ' ')), 0);
  // The line opens a comment but is too long, so the flag stays 0. Were it set, the next line
  // would be swallowed.
  EXPECT_EQ(Area().CommentOpen, 0);
  // One blank fewer gives 3 + 119 + 5 = 127 characters, and the same assignment goes through.
  EXPECT_EQ(Parse("L5=" + blanks.substr(1) + "12345"), 1) << "127 characters are a line";
  EXPECT_EQ(GlobalVariables[5], 12345.0);
}

// The G word's short path against its general reader: seeded texts behind the letter (digits,
// points, '=', blanks, letters, the line's end) on blocks that already hold a motion code or a
// compensation side, in both dialects and acting or not: the same code, block bytes and
// remembered arc, and the same next word once the blanks are passed over.
TEST_F(IsoLineParserTest, GWordsReadByTheShortPathAsByTheGeneralReader) {
  std::mt19937 random(20261217u);
  static constexpr char kAlphabet[] = "0123456789012340 \t.=XxGgI;(-E";
  // Digits take up more than half of the alphabet, with 0 to 4 listed again, so that leading zeros
  // and codes of several digits are frequent.
  static constexpr int16_t kMotions[] = {0, 1, 2, 3, 80};
  for (int round = 0; round < 300000; ++round) {
    std::string line = "G";
    const int n = static_cast<int>(random() % 7);
    // sizeof counts the closing NUL of the string, and the 1 taken off keeps it out of the draw.
    for (int i = 0; i < n; ++i) line += kAlphabet[random() % (sizeof kAlphabet - 1)];
    const IsoDialect& dialect = random() % 2 == 0 ? kIsoDialectFull : kIsoDialectOlder;
    const int16_t parseMode = random() % 3 == 0 ? kParseLabels : kParseExecute;
    const IsoLineScan scan{dialect, Area(), parseMode, line.c_str(), static_cast<int>(line.size())};
    IsoBlock expected{};
    ClearIsoBlock(expected);
    if (random() % 2 == 0) {
      // The motion already present tests what a second G word may do: G0 and G80 may stand
      // together, while G2 and G3 clash.
      expected.words.motionFlag = 1;
      expected.words.motionCode = kMotions[random() % std::size(kMotions)];
    }
    if (random() % 4 == 0) expected.gCompSide = 41;
    IsoBlock actual{};
    // memcpy takes over the padding bytes too, which an assignment need not do. The comparison of
    // the whole record at the end relies on that.
    std::memcpy(&actual, &expected, sizeof actual);
    const int16_t arcBefore = static_cast<int16_t>(random() % 4);
    Area().LastArcCode = arcBefore;
    int expectedNext = -1;
    const int16_t expectedCode = ReadCncGWordAnyForm(scan, expected, 1, expectedNext);
    const int16_t expectedArc = Area().LastArcCode;
    // The first reader may have changed the remembered arc, so it is put back before the second
    // one starts.
    Area().LastArcCode = arcBefore;
    int actualNext = -1;
    const int16_t actualCode = ReadCncGWord(scan, actual, 1, actualNext);
    ASSERT_EQ(actualCode, expectedCode) << line;
    // The short path may end behind a blank the scan passes over anyway.
    ASSERT_GE(actualNext, expectedNext) << line;
    // The two readers may stop at different places among the blanks, so the positions are compared
    // after the blanks are skipped.
    ASSERT_EQ(SkipIsoBlanks(scan, actualNext), SkipIsoBlanks(scan, expectedNext)) << line;
    ASSERT_EQ(Area().LastArcCode, expectedArc) << line;
    ASSERT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << line;
  }
}

// Seeded lines of axis, G and F words with numbers of every length, some with comments, parsed
// where they stand in a reader's buffer of 128 bytes whose bytes past the NUL are digits and
// points, and from a copy of their own: the same result, error, comment flag and block bytes in
// both dialects. A value read past the line's end, or a line read where its comments should have
// been cut, gives other bytes.
TEST_F(IsoLineParserTest, LinesReadInTheReadersBufferAsFromACopy) {
  std::mt19937 random(20261218u);
  static constexpr const char* kWords[] = {"X", "Y",  "x",  "y",       "Z",  "G1", "G2", "F", "G",
                                           " ", "/*", "*/", "X(E1+2)", "Y-", "XI", "Y.", "X "};
  // Number characters behind the NUL: a reader that runs past the line's end would go on with the
  // number and get another value.
  static constexpr char kTail[] = "0123456789.-";
  for (int round = 0; round < 60000; ++round) {
    std::string line;
    // The last word starts at 99 characters at most and adds up to 7 for its letters and 18 for
    // its number, so 124 is the longest line, and it fits the buffer of 128 with its NUL.
    while (line.size() < 100 && random() % 8 != 0) {
      line += kWords[random() % std::size(kWords)];
      const int digits = static_cast<int>(random() % 18);
      // The point falls inside the digits only when it is below their count. With 5 digits, a draw
      // of 2 gives "12.345" and a draw of 9 gives no point.
      const int point = static_cast<int>(random() % 20);
      for (int i = 0; i < digits; ++i) {
        if (i == point) line += '.';
        line += static_cast<char>('0' + random() % 10);
      }
    }
    const int mode = static_cast<int>(random() % 2);
    const int16_t open = static_cast<int16_t>(random() % 4 == 0);
    char buffer[128];  // the block reader's line buffer
    for (char& c : buffer) c = kTail[random() % (sizeof kTail - 1)];
    // The NUL is copied with the line. The bytes behind it keep their random digits and points.
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    const int length = static_cast<int>(line.size());
    const auto parse = [&](const char* text, int capacity, IsoBlock& block) {
      ClearIsoBlock(block);
      // Both runs have to start from the same comment flag and remembered arc, and the first run
      // may change them. One line in four starts inside an open comment.
      Area().CommentOpen = open;
      Area().LastArcCode = 0;
      int16_t result = 0;
      env_.Locked([&] {
        result = mode == 1 ? ParseIsoLineCncMode1(text, block, 0, kHead, length, capacity)
                           : ParseIsoLineCncMode0(text, block, 0, kHead, length, capacity);
      });
      return std::tuple(result, IsoParseErrorWord, Area().CommentOpen);
    };
    IsoBlock expected{};
    // The reference run passes a capacity of 0 for a string of its own. The second gives the size
    // of the buffer, whose spare bytes the parser may then reach but must not let into the result.
    const auto expectedEnds = parse(line.c_str(), 0, expected);
    IsoBlock actual{};
    const auto actualEnds = parse(buffer, static_cast<int>(sizeof buffer), actual);
    ASSERT_EQ(actualEnds, expectedEnds) << line;
    ASSERT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << mode << " " << line;
  }
}

}  // namespace
}  // namespace server_testing
