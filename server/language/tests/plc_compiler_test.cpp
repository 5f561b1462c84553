/*
 * Checks the PLC compiler at two levels: single source lines turned into instruction records, and
 * whole files loaded as programs. A line gives a record, or null with a status that tells an empty
 * result (0) from a bad operand (-1). Operands may continue on a further line, in which case the
 * first record is passed back in and collects them. Loading runs the same compilation over a file
 * and gives a context from which instructions are fetched one by one. The caller owns the records
 * and contexts and must release them, and the fixture holds the executive lock all the while.
 */
#include "server/language/plc_compiler.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/lock.h"
#include "server/language/plc_program.h"
#include "server/language/program_store.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

// Owns the record compiled last. The destructor body releases it before the members go, so the
// lock in executive is still held at that moment.
class PlcCompilerTest : public LanguageTest {
 protected:
  // The line compiled alone; null when it yields nothing or fails (status in status_).
  PlcInstruction* Compile(const std::string& line) {
    // The previous record goes first, so a pointer from an earlier Compile is dead after the next
    // call. At the first call there is none and null is passed.
    ReleaseBlock(record_);
    // Null means that no earlier line is being continued. The 7 is the source line number that a
    // logged error shows.
    record_ = CompilePlcLine(line.c_str(), nullptr, &status_, 7);
    return record_;
  }
  ~PlcCompilerTest() override { ReleaseBlock(record_); }

  PlcInstruction* record_ = nullptr;
  int status_ = 0;
  win32::Guard executive{ExecutiveLock()};
};

// The record stores areas as 16-bit numbers, so the scoped enum needs a conversion before the two
// can be compared.
constexpr auto A = [](PlcOperandArea area) { return static_cast<int16_t>(area); };

TEST_F(PlcCompilerTest, OperandsGiveTheirAreaWidthNumberAndBit) {
  struct Row {
    const char* line;
    int operand;
    PlcOperandArea area;
    int16_t width;
    int32_t value;
    int16_t bit;
  };
  // Constants carry no width, and 16# starts a hexadecimal one: 16#20 is 32, while 16#FFFFFFFF
  // fills all 32 bits and reads as -1. Letter case does not matter. A bit number may reach 31 in
  // an accumulator, and a timer has neither width nor bit.
  const Row rows[] = {
      {"LD I0.0", 0, PlcOperandArea::Input, kPlcWidthBit, 0, 0},
      {"LDB= VB10, 16#20", 0, PlcOperandArea::Variable, kPlcWidthByte, 10, 0},
      {"LDB= VB10, 16#20", 1, PlcOperandArea::Constant, kPlcWidthNone, 32, 0},
      {"MOVB 16#1F, VB0", 0, PlcOperandArea::Constant, kPlcWidthNone, 31, 0},
      {"MOVB 16#ff, VB0", 0, PlcOperandArea::Constant, kPlcWidthNone, 255, 0},
      {"MOVD 16#FFFFFFFF, VD0", 0, PlcOperandArea::Constant, kPlcWidthNone, -1, 0},
      {"MOVW -12, VW0", 0, PlcOperandArea::Constant, kPlcWidthNone, -12, 0},
      {"ld smb3", 0, PlcOperandArea::Special, kPlcWidthByte, 3, 0},
      {"= HC1.2", 0, PlcOperandArea::Special, kPlcWidthBit, 1, 2},
      {"LD T5", 0, PlcOperandArea::Timer, kPlcWidthNone, 5, 0},
      {"LD AC2.31", 0, PlcOperandArea::Accumulator, kPlcWidthBit, 2, 31},
      {"LD G12.20", 0, PlcOperandArea::Global, kPlcWidthBit, 12, 20},
      {"MOVW AQW4, &VB100", 1, PlcOperandArea::Variable, kPlcWidthByte, 100, 0},
      {"LD *S5", 0, PlcOperandArea::S, kPlcWidthNone, 5, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const PlcInstruction* record = Compile(row.line);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->area[row.operand], A(row.area));
    EXPECT_EQ(record->width[row.operand], row.width);
    EXPECT_EQ(record->value[row.operand], row.value);
    EXPECT_EQ(record->bit[row.operand], row.bit);
    EXPECT_EQ(record->familyCode, kPlcFamilyLm);
  }
  // A real constant is stored twice: cut to 2 in value and whole in real. Code that needs the
  // fraction must read the latter.
  const PlcInstruction* record = Compile("MOVR 2.5, AC1");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->value[0], 2);
  EXPECT_FLOAT_EQ(record->real[0], 2.5f);
  EXPECT_EQ(record->prefix[1], kPlcPrefixNone);
  // The & is kept apart as a prefix; area, width and number stay those of VB100.
  record = Compile("MOVW AQW4, &VB100");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->prefix[1], kPlcPrefixAddress);
}

TEST_F(PlcCompilerTest, TextsKeepTheirBlanksAndCaseAndLoseTheirQuotes) {
  // Inside the quotes the double blank, the comma and the case survive, so the comma does not
  // split the operand. The stored source line keeps even the comment.
  const PlcInstruction* record = Compile("MOVB \"Pezzo  ok, fine\" , VB0 ; note");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->operandText[0], "Pezzo  ok, fine");
  EXPECT_EQ(record->isText[0], 1);
  EXPECT_EQ(record->operandCount, 2);
  EXPECT_STREQ(record->operandText[1], "VB0");
  EXPECT_STREQ(record->sourceLine, "MOVB \"Pezzo  ok, fine\" , VB0 ; note");
}

TEST_F(PlcCompilerTest, EachAreaHoldsItsOperandsToItsOwnSize) {
  struct Row {
    const char* operand;
    bool valid;
  };
  // The last byte an operand touches must lie inside its area. VD2044 covers 2044 to 2047 and
  // fits, VD2045 would need 2048. In the same way IB127 fits and IW127 does not. Timers end at 63,
  // globals run from 1 to 32767, and bits stop at 7 except in wider areas such as the
  // accumulators.
  const Row rows[] = {
      {"Q127.7", true},
      {"Q128.0", false},
      {"IB127", true},
      {"IW127", false},
      {"VD2044", true},
      {"VD2045", false},
      {"VW2046", true},
      {"VW2047", false},
      {"T63", true},
      {"T64", false},
      {"TB63", true},
      {"C63", true},
      {"G0", false},
      {"G32767", true},
      {"G32768", false},
      {"AI0.1", false},
      {"AIW62", true},
      {"AIW63", true},
      {"AID63", false},
      {"AC15", true},
      {"AC16", false},
      {"&VB100", true},
      {"*VD100", false},
      {"M0.8", false},
      {"M511.7", true},
      {"MW511", false},
      {"SMB127", true},
      {"SMB128", false},
      {"AC1.32", false},
      {"&5", false},
      {"16#", false},
      {"8#17", false},
      {"1.2.3", false},
      {"V10X", false},
      {"IX0", false},
      {"\"open", false},
      {"VB99999999999", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operand);
    Compile(std::string("LD ") + row.operand);
    EXPECT_EQ(record_ != nullptr, row.valid);
    // A refused operand must set -1, since null alone would also fit a line that yields nothing.
    EXPECT_EQ(status_, row.valid ? 0 : -1);
  }
  // Both operands mean V1 once the leading zeros are dropped, so the length alone decides: 64
  // characters are too many, 60 are accepted.
  Compile("LD V" + std::string(62, '0') + "1");  // 64 characters
  EXPECT_EQ(status_, -1);
  Compile("LD V" + std::string(58, '0') + "1");  // 60 characters
  EXPECT_EQ(status_, 0);
}

TEST_F(PlcCompilerTest, AFailedOperandIsLoggedWithItsLineAndCode) {
  EXPECT_EQ(Compile("LD I128.0"), nullptr);
  EXPECT_EQ(status_, -1);
  const std::string log = Log();
  // The message separates its parts with a bare carriage return and quotes the line as written.
  EXPECT_NE(log.find("Errore nell'esecuzione istruzione PLC:\rLinea: 7\rCodice: LD I128.0"),
            std::string::npos)
      << log;
}

TEST_F(PlcCompilerTest, AFifthOperandIsIgnoredOnItsLineAndRefusedFromAContinuation) {
  // The fifth operand on one line is dropped without an error, and the first four stay in use.
  const PlcInstruction* record = Compile("FILL VB1, VB2, VB3, VB4, VB5");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->operandCount, 4);

  PlcInstruction* first = CompilePlcLine("LDB= VB1, VB2", nullptr, &status_, 1);
  ASSERT_NE(first, nullptr);
  // The operands go into the first record, behind its own two, so VB4 ends up at index 3. The
  // continuation still returns a record of its own, with no family and no operands, and both have
  // to be released.
  PlcInstruction* continued = CompilePlcLine("  VB3, VB4", first, &status_, 2);
  ASSERT_NE(continued, nullptr);
  EXPECT_EQ(first->operandCount, 4);
  EXPECT_EQ(first->value[3], 4);
  EXPECT_EQ(continued->familyCode, 0u);
  EXPECT_EQ(continued->operandCount, 0);
  // The first record already holds four operands. Unlike on a single line, one more from a
  // continuation is an error.
  EXPECT_EQ(CompilePlcLine("VB5", first, &status_, 3), nullptr);
  EXPECT_EQ(status_, -1);
  ReleaseBlock(first);
  ReleaseBlock(continued);
}

TEST_F(PlcCompilerTest, CommentsBlankLinesAndALeadingUnknownMnemonicYieldNothing) {
  // An unknown mnemonic counts as nothing to compile and leaves the status at 0, just like a
  // comment or the end-of-file character. It is not treated as a bad operand.
  for (const char* line : {"", "   ", "; note", "// note", "\x1A", "XYZ VB0"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Compile(line), nullptr);
    EXPECT_EQ(status_, 0);
  }
}

TEST_F(PlcCompilerTest, LoadCompilesEveryLineEndingAlikeAndRefusesAFileWithABadOperand) {
  // The same two instructions with each kind of line ending; the last file also lacks an ending
  // after its final line.
  const std::string crlf = WritePlcProgram("CRLF.AWL", "LD I0.7\r\n= Q0.1\r\n");
  const std::string lf = WritePlcProgram("LF.AWL", "LD I0.7\n= Q0.1\n");
  const std::string cr = WritePlcProgram("CR.AWL", "LD I0.7\r= Q0.1");
  for (const std::string& path : {crlf, lf, cr}) {
    SCOPED_TRACE(path);
    ExecutionContext* context = LoadPlcProgram(path.c_str());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->program->kind, 5);
    EXPECT_EQ(context->program->instructionCount, 2);
    const PlcInstruction* second = nullptr;
    // The first instruction is fetched and dropped; the second is the one compared. A third fetch
    // gives null, which marks the end of the program.
    FetchPlcInstruction(context, nullptr);
    second = FetchPlcInstruction(context, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->sourceLine, "= Q0.1");
    EXPECT_EQ(context->program->currentSourceLine, 2);
    EXPECT_EQ(FetchPlcInstruction(context, nullptr), nullptr);
    FreeExecutionContext(context);
  }

  const std::string bad = WritePlcProgram("BAD.AWL", "LD I0.0\r\nLD I128.0\r\n= Q0.0\r\n");
  EXPECT_EQ(LoadPlcProgram(bad.c_str()), nullptr);  // ASan: nothing of it leaks
  EXPECT_NE(Log().find("Linea: 2\rCodice: LD I128.0"), std::string::npos);
  // Positions count from 1 and the three good files come first, so a stored BAD.AWL would appear
  // at position 4.
  EXPECT_EQ(PlcProgramPool.GetProgramAt(PlcProgramList, 4), nullptr) << "nothing stored";
}

}  // namespace
