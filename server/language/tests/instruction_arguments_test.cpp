/*
 * Feeds short argument texts to the scanners and small instruction codes to the dispatcher, using
 * a hand-built command instead of a running task. The scanners return how many characters are left
 * and report through stop where the next call begins, so a caller walks a list by adding stop to
 * its pointer. Letters resolve against the command's locals or the process-wide globals, which the
 * fixture fills with distinct values so that a result shows which variable was read. The dispatch
 * test needs the command's executed mark cleared before each run.
 */
#include "server/language/instruction_arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/language/instruction_dispatch.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

constexpr int16_t kOther = 0, kNumber = 1, kVariable = 2, kParameter = 3, kMalformed = -1;

// L1 to L3 hold 0.5, 1.5 and 2.5, and G1 and G7 hold 11 and 77. No two values agree, so an index
// that is off by one shows up as a wrong value.
class ArgumentsTest : public ::testing::Test {
 protected:
  ArgumentsTest() {
    // The count bounds the L numbers: L3 reads locals[2], and L4 is out of range although it is
    // well formed.
    context.localCount = 3;
    context.locals = locals;
    command.programContext = &context;
    GlobalVariables[1] = 11.0;
    GlobalVariables[7] = 77.0;
  }
  ~ArgumentsTest() override {
    // The globals outlive the fixture, so they are put back to zero for the tests that follow.
    GlobalVariables[1] = 0.0;
    GlobalVariables[7] = 0.0;
  }

  double locals[3] = {0.5, 1.5, 2.5};
  ExecutionContext context{};
  CommandRecord command{};
};

TEST_F(ArgumentsTest, ArgumentsSplitAtCommasOutsideParenthesesAndAtColons) {
  const char* text = "G1, L(2+1):X";
  InstructionArgument a{};
  int16_t stop = 0;
  ASSERT_GT(GetNextArgument(text, &stop, &a, &command), 0);
  EXPECT_EQ(a.kind, kVariable);
  EXPECT_EQ(a.variableLetter, 'G');
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(a.value, 11.0);
  EXPECT_EQ(a.separator, ',');
  // stop counts the separator too: "G1," gives 3, and the next text begins with the blank before
  // L. That blank stays in rawText and is dropped from compactText.
  text += stop;
  ASSERT_GT(GetNextArgument(text, &stop, &a, &command), 0);
  EXPECT_EQ(a.kind, kVariable);
  EXPECT_EQ(a.variableLetter, 'L');
  // The expression 2+1 is evaluated before the lookup, so this reads L3, which is locals[2] = 2.5.
  EXPECT_EQ(a.index, 3);
  EXPECT_EQ(a.value, 2.5);
  EXPECT_EQ(a.separator, ':');
  EXPECT_STREQ(a.rawText, " L(2+1)");
  EXPECT_STREQ(a.compactText, "L(2+1)");
  text += stop;
  EXPECT_EQ(GetNextArgument(text, &stop, &a, &command), 0);
  EXPECT_EQ(a.kind, kOther);
  EXPECT_EQ(a.separator, 0);
  EXPECT_STREQ(a.compactText, "X");
}

struct FormCase {
  const char* text;
  int16_t kind;
  double value;  // for numbers and variables
  int16_t index;
  char letter;
};

// One table row per spelling, each a complete text of one argument. A bad number is kMalformed,
// while a letter with a bad index is kOther and leaves the index at 0, so no caller can use it as
// a subscript.
TEST_F(ArgumentsTest, EachFormGivesItsKindAndBadFormsNeverAnIndex) {
  // The fraction is cut, not rounded: 7.9 names G7 with value 77, where rounding would name G8.
  locals[0] = 7.9;  // I1 names G7
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FormCase cases[] = {
      {"0x1F", kNumber, 31.0, 0, 0},
      {"0xFFFFFFFFFF", kNumber, 4294967295.0, 0, 0},
      {"0x", kNumber, 0.0, 0, 0},
      {"-2.5", kNumber, -2.5, 0, 0},
      {".5", kNumber, 0.5, 0, 0},
      {"+7.", kNumber, 7.0, 0, 0},  // a sign, a trailing point
      {"-", kNumber, 0.0, 0, 0},    // a bare sign reads 0, as strtod reads it
      {"0.1", kNumber, 0.1, 0, 0},  // correctly rounded
      {"1234567890123456789012", kNumber, 1234567890123456789012.0, 0, 0},
      {"1.2.3", kMalformed, 0.0, 0, 0},
      {"1e5", kMalformed, 0.0, 0, 0},
      {"0x1G", kMalformed, 0.0, 0, 0},
      {"G0", kOther, 0.0, 0, 0},
      {"G32768", kOther, 0.0, 0, 0},
      {"G99999999999999999999", kOther, 0.0, 0, 0},
      {"G01", kOther, 0.0, 0, 0},
      {"g7", kVariable, 77.0, 7, 'G'},
      {"L3", kVariable, 2.5, 3, 'L'},
      {"L4", kOther, 0.0, 0, 0},
      {"P32000", kParameter, 0.0, 32000, 'P'},
      {"P32001", kOther, 0.0, 0, 0},
      {"I1", kVariable, 77.0, 7, 'G'},
      {"X1", kOther, 0.0, 0, 0},
      {"G(3+4)", kVariable, 77.0, 7, 'G'},
      {"P(2*3)", kParameter, 0.0, 6, 'P'},
      {"L(4)", kOther, 0.0, 0, 0},
      {"G(10^300)", kOther, 0.0, 0, 0},
      {"G(0.5)", kOther, 0.0, 0, 0},
      {"G(1", kOther, 0.0, 0, 0},  // unbalanced: an expression for the executor
      {"G(1))", kOther, 0.0, 0, 0},
      {"G(1)+G(2)", kOther, 0.0, 0, 0},
      {"NAME", kOther, 0.0, 0, 0},
      {"", kOther, 0.0, 0, 0},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.text);
    InstructionArgument a{};
    // Starting at -1 makes a call that leaves stop unwritten fail, even for the empty text, whose
    // right answer is 0.
    int16_t stop = -1;
    EXPECT_EQ(GetNextArgument(c.text, &stop, &a, &command), 0);
    EXPECT_EQ(stop, static_cast<int16_t>(std::string(c.text).size()));
    EXPECT_EQ(a.kind, c.kind);
    // The other kinds carry no value that a caller may rely on, so it is not compared for them.
    if (c.kind == kNumber || c.kind == kVariable) {
      EXPECT_EQ(a.value, c.value);
    }
    EXPECT_EQ(a.index, c.index);
    EXPECT_EQ(a.letter, c.letter);
  }
  // One argument, the comma inside its parentheses.
  InstructionArgument inner{};
  int16_t stop = 0;
  EXPECT_EQ(GetNextArgument("G(1,2)", &stop, &inner, &command), 0);
  EXPECT_EQ(stop, 6);
  EXPECT_EQ(inner.separator, 0);
  EXPECT_STREQ(inner.rawText, "G(1,2)");
  // Indirect through a local that is no global number: NaN, out of range, a wrap of 16 bits.
  for (double bad : {nan, 0.0, 32768.0, 65537.0, -1.0}) {
    // 65537 is the telling case: cut to 16 bits it would become 1 and quietly read G1.
    locals[0] = bad;
    InstructionArgument a{};
    GetNextArgument("I1", nullptr, &a, &command);
    EXPECT_EQ(a.kind, kOther) << bad;
    // The number of the local that was looked through is still reported, although its content
    // named no global.
    EXPECT_EQ(a.indirectIndex, 1);
    locals[1] = bad;
    GetNextArgument("G(L2)", nullptr, &a, &command);
    EXPECT_EQ(a.kind, kOther) << bad;
  }
}

TEST_F(ArgumentsTest, WithoutAContextLocalsAreOutOfRangeAndGlobalsStillResolve) {
  CommandRecord bare{};
  InstructionArgument a{};
  GetNextArgument("L1", nullptr, &a, &bare);
  EXPECT_EQ(a.kind, kOther);
  GetNextArgument("I1", nullptr, &a, nullptr);
  EXPECT_EQ(a.kind, kOther);
  EXPECT_EQ(a.indirectIndex, 1);
  GetNextArgument("G1", nullptr, &a, nullptr);
  EXPECT_EQ(a.kind, kVariable);
}

// Raw and compact text share one limit of 131 characters. What does not fit is left for the next
// call, so 200 characters return 69.
TEST_F(ArgumentsTest, BlanksStayInTheRawTextAndLongArgumentsStopAt131InBothTexts) {
  InstructionArgument a{};
  int16_t stop = 0;
  EXPECT_EQ(GetNextArgument(" a b ;rest", &stop, &a, &command), 0);
  EXPECT_STREQ(a.rawText, " a b ");
  EXPECT_STREQ(a.compactText, "ab");
  EXPECT_EQ(stop, 10) << "';' ends the whole text";
  EXPECT_EQ(GetNextArgument("a//b,c", &stop, &a, &command), 0);
  EXPECT_STREQ(a.compactText, "a");

  const std::string longArgument(200, 'x');
  EXPECT_EQ(GetNextArgument(longArgument.c_str(), &stop, &a, &command), 200 - 131);
  EXPECT_EQ(std::string(a.rawText).size(), 131u);
  EXPECT_EQ(std::string(a.compactText).size(), 131u);
  EXPECT_EQ(stop, 131);
  // Blanks use up the limit as well, although none of them reaches the compact text.
  const std::string spaced(200, ' ');
  EXPECT_EQ(GetNextArgument(spaced.c_str(), &stop, &a, &command), 200 - 131);
  EXPECT_EQ(std::string(a.rawText).size(), 131u);
}

// The return value counts from the dot: "G1.TXT" stops at 2 and leaves the 4 characters of ".TXT".
// Dots inside parentheses belong to the expression, so G(1.5+5.5) reads G7.
TEST_F(ArgumentsTest, ANumericArgumentStopsBeforeADotOutsideParentheses) {
  double value = -1.0;
  int16_t stop = 0;
  EXPECT_EQ(GetNumericArgument("G1.TXT", &stop, &value, &command), 4);
  EXPECT_EQ(stop, 2);
  EXPECT_EQ(value, 11.0);
  EXPECT_EQ(GetNumericArgument("G(1.5+5.5).DAT", &stop, &value, &command), 4);
  EXPECT_EQ(value, 77.0);
  EXPECT_EQ(GetNumericArgument("1 2.X", &stop, &value, &command), 2);
  EXPECT_EQ(value, 12.0) << "blanks are dropped";
  EXPECT_EQ(GetNumericArgument("1,2.X", &stop, &value, &command), 2);
  // The call before left 12 in value, so the 0 proves that a token which is no number overwrites
  // the result.
  EXPECT_EQ(value, 0.0) << "',' does not end the token, and is no number";
  EXPECT_EQ(GetNumericArgument("P5.X", &stop, &value, &command), 2);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(GetNumericArgument("0x10", &stop, &value, &command), 0);
  EXPECT_EQ(value, 16.0);
}

// The return codes tell the cases apart: -9000 means the family has no executor, -9999 that its
// executor does not know the code, 9999 marks a section header and 6666 the END instruction.
TEST_F(ArgumentsTest, DispatchRunsAnInstructionOnceAndSendsEachFamilyToItsExecutor) {
  GpInstruction instruction{};
  command.instruction = &instruction;
  auto dispatch = [&](uint32_t family, uint32_t code) {
    instruction.familyCode = family;
    instruction.code = code;
    // The dispatcher sets this mark when it runs an instruction and then answers 0, so without the
    // reset the later calls would test nothing.
    command.instructionExecuted = 0;
    return DispatchGpInstruction(&command);
  };
  EXPECT_EQ(dispatch(0, 0), -9000);
  EXPECT_EQ(dispatch(kSectionFamilyCode, kSectionHeaderCode), 9999);
  EXPECT_EQ(dispatch(kSectionFamilyCode, kEmptyInstructionCode), 0);
  const uint32_t pc = PackInstructionCode("PC");
  EXPECT_EQ(dispatch(pc, PackInstructionCode("END")), 6666);
  EXPECT_EQ(dispatch(pc, PackInstructionCode("NEX")), 0);
  EXPECT_EQ(dispatch(pc, PackInstructionCode("QQQ")), -9999);  // a code PC does not know
  EXPECT_EQ(dispatch(PackInstructionCode("CO"), PackInstructionCode("LET")), -9999);
  EXPECT_EQ(dispatch(PackInstructionCode("QQ"), PackInstructionCode("END")), -9000);

  // A command without state block runs its instruction once.
  instruction.familyCode = pc;
  instruction.code = PackInstructionCode("END");
  command.instructionExecuted = 0;
  EXPECT_EQ(DispatchGpInstruction(&command), 6666);
  EXPECT_EQ(command.instructionExecuted, 1);
  EXPECT_EQ(DispatchGpInstruction(&command), 0);

  // A seam installed for a family takes its instructions; emptied, the family answers -9000;
  // the reset gives the built families back (motion: an unknown code is its -9999).
  SetFamilyExecutor(InstructionFamily::LM, [](CommandRecord&) -> int16_t { return 17; });
  EXPECT_EQ(dispatch(PackInstructionCode("LM"), PackInstructionCode("LET")), 17);
  SetFamilyExecutor(InstructionFamily::MO, nullptr);
  EXPECT_EQ(dispatch(PackInstructionCode("MO"), PackInstructionCode("MOV")), -9000);
  // Installed executors belong to the process and not to the command, so they would otherwise stay
  // in force for the checks below and for later tests.
  ResetFamilyExecutors();
  EXPECT_EQ(dispatch(PackInstructionCode("LM"), PackInstructionCode("QQQ")), -9999);
  EXPECT_EQ(dispatch(PackInstructionCode("MO"), PackInstructionCode("QQQ")), -9999);
  EXPECT_EQ(dispatch(pc, PackInstructionCode("END")), 6666);
  // The instruction is a local of this test, so the fixture's command must not keep pointing at
  // it.
  command.instruction = nullptr;
}

}  // namespace
