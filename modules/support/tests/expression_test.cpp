// The value-text arithmetic of the modules' INI files: what texts read as, and which fail
// with which code.
#include "modules/support/expression.h"

#include <gtest/gtest.h>

#include <string>

namespace modules {
namespace {

// One text and the integer ProfileTextToInt must read from it. The value is an int32_t, so
// "0xFFFFFFFF" is expected as its 32 bits, which are -1.
struct Converted {
  const char* text;
  int32_t value;
};

TEST(ProfileTextToInt, ReadsValueTexts) {
  // No arithmetic is done here: "2*3" reads as 2 and "12.5" as 12. An x in either case switches to
  // hex and drops the digits before it, so "5X1a" is 1*16+10 = 26. A decimal that is too large
  // stops at 2147483647, yet "1e99" reads as 0.
  const Converted cases[] = {
      {"-999", -999},
      {"0x10", 16},
      {"0x1x2", 0},
      {"12.5", 12},
      {"-7.9", -7},
      {"1000;x", 1000},
      {"1000 ; a comment", 1000},
      {"  42", 42},
      {"", 0},
      {";5", 0},
      {"x1A", 26},
      {"5X1a", 26},
      {"0xFFFFFFFF", -1},
      {"2*3", 2},
      {"1e99", 0},
      {"99999999999", 2147483647},
      {"abc", 0},
      {"logn 0", 0},
  };
  for (const Converted& c : cases) EXPECT_EQ(ProfileTextToInt(c.text), c.value) << c.text;
  EXPECT_EQ(ProfileTextToInt(nullptr), 0);
}

struct Evaluated {
  const char* text;
  double value;
};

TEST(EvaluateText, PrecedenceFunctionsAndSigns) {
  // The power sign binds loosest: "2^3*4" is 2^12 = 4096 and "2^3+1" is 2^4 = 16. It groups from
  // the left, so "2^3^2" is 8^2 = 64. A shift by 33 acts as a shift by 1, a right shift keeps the
  // sign, and sqr is the square root.
  const Evaluated cases[] = {
      {"2^3*4", 4096},
      {"(2^3)*4", 32},
      {"2^3+1", 16},
      {"2^3^2", 64},
      {"2^sin(0)", 1},
      {"max(1,5,3)", 5},
      {"min(4,2,8,3)", 2},
      {"mod(7,3)", 1},
      {"lshift(1,33)", 2},
      {"rshift(0-8,1)", -4},
      {"not 0", -1},
      {"sin 0", 0},
      {"-5", -5},
      {"(-5)*2", -10},
      {"1+2*3", 7},
      {"(1+2)*3", 9},
      {"8/2/2", 2},
      {"10-2-3", 5},
      {"and(12,10)", 8},
      {"or(12,10)", 14},
      {"xor(12,10)", 6},
      {"0x1F + 1", 32},
      {"ABS(0-3)", 3},
      {"2 3", 2},
      {"", 0},
      {"pi", 3.141592653589793},
      {"deg(pi)", 180},
      {"floor 2.7", 2},
      {"ceil(2.1)", 3},
      {"sqr 16", 4},
      {"max(1+2,3*2)", 6},
      {"max(1,2)*mod(7,3)", 2},
  };
  for (const Evaluated& c : cases) {
    // EvaluateText works in the caller's buffer and may change it, so each literal is copied into
    // a string first.
    std::string text = c.text;
    double value = -1;
    ASSERT_EQ(EvaluateText(text.data(), value), 0) << c.text;
    EXPECT_NEAR(value, c.value, 1e-12) << c.text;
  }
  std::string text = "atanw(1,1)";
  double value = 0;
  ASSERT_EQ(EvaluateText(text.data(), value), 0);
  EXPECT_NEAR(value, 0.7853981633974483, 1e-15);
  EXPECT_EQ(text, "atanw(1,1)");
  text = "MAX(1,2)";
  ASSERT_EQ(EvaluateText(text.data(), value), 0);
  EXPECT_EQ(text, "max(1,2)");  // lower-cased in place
}

struct Refused {
  const char* text;
  int16_t code;
};

TEST(EvaluateText, RefusalsKeepTheValue) {
  // Code 3 stands for words and numbers that cannot be read, 4 for a missing operand, 5 for
  // brackets, commas and argument counts, and 6 to 9 for the arithmetic itself. A minus directly
  // after an operator counts as a missing operand, though "-5" and "(-5)*2" evaluate.
  const Refused cases[] = {
      {"1/0", 6},    {"0/0", 8},    {"0^(0-1)", 7},      {"sqr(0-4)", 9}, {"(0-2)^2", 9},
      {"max(2)", 5}, {"mod(7)", 5}, {"atanw(1,2,3)", 5}, {"(1", 5},       {"1)", 5},
      {"1,2", 5},    {"1+", 4},     {"2*-3", 4},         {"g1", 3},       {"l2", 3},
      {"p3", 3},     {"i4", 3},     {"abcdefgh", 3},     {"sine(0)", 3},  {"1.2.3", 3},
      {"2 # 3", 3},  {"*", 4},
  };
  for (const Refused& c : cases) {
    std::string text = c.text;
    // 123 marks the caller's value: a refusal must leave it as it was.
    double value = 123;
    EXPECT_EQ(EvaluateText(text.data(), value), c.code) << c.text;
    EXPECT_EQ(value, 123) << c.text;
  }
}

TEST(EvaluateText, DeepNestingIsRefusedNotOverrun) {
  // The brackets balance, so the refusal comes from the depth and not from a bracket left open.
  std::string text(400, '(');
  text += "1";
  text += std::string(400, ')');
  double value = 0;
  EXPECT_EQ(EvaluateText(text.data(), value), 5);
}

}  // namespace
}  // namespace modules
