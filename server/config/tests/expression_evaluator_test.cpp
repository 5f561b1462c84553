#include "server/config/expression_evaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/records/execution_context.h"
#include "server/records/server_globals.h"

namespace {

using R = ExpressionResult;

enum class Dialect { Generic, Channel, CncParser, Cnc, Drilling, Lathe };

const char* NameOf(Dialect d) {
  switch (d) {
    case Dialect::Generic:
      return "generic";
    case Dialect::Channel:
      return "channel";
    case Dialect::CncParser:
      return "cnc-parser";
    case Dialect::Cnc:
      return "cnc";
    case Dialect::Drilling:
      return "drilling";
    case Dialect::Lathe:
      return "lathe";
  }
  return "?";
}

constexpr double kUntouched = -12345.25;  // the caller's value before a call
constexpr double kPi = 3.141592653589793;

// Global n holds 1000 + n, so a value names the global it came from.
double Global(int n) { return 1000.0 + n; }

struct Case {
  Dialect dialect;
  std::string text;
  ExpressionResult result;
  double value;  // expected on success
  bool withLocals = false;
};

class ExpressionEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n < kGlobalVariableSlots; ++n) GlobalVariables[n] = Global(n);
    GlobalVariables[3] = 1e300;  // for the integer conversions of huge values
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  }
  // Leaves the globals as the server's set-up does: other tests share them.
  void TearDown() override {
    std::copy(saved_.begin(), saved_.end(), GlobalVariables);
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  }
  std::vector<double> saved_{std::begin(GlobalVariables), std::end(GlobalVariables)};

  // Locals 1 to 6: 3, 7.9, NaN, -2.5, 1e300, 40000.
  double locals_[6] = {3.0, 7.9, std::numeric_limits<double>::quiet_NaN(), -2.5, 1e300, 40000};

  R Run(Dialect d, std::string& text, double& value, bool withLocals) {
    const int16_t count = withLocals ? 6 : 0;
    const double* locals = withLocals ? locals_ : nullptr;
    switch (d) {
      case Dialect::Generic: {
        ExecutionContext context{};
        context.localCount = count;
        context.locals = const_cast<double*>(locals);
        return EvaluateExpression(withLocals ? &context : nullptr, text.data(), value);
      }
      case Dialect::Channel:
        return EvaluateChannelExpression(count, locals, text.data(), value);
      case Dialect::CncParser:
        return EvaluateCncParserExpression(count, locals, text.data(), value);
      case Dialect::Cnc:
        return EvaluateIsoExpression(count, locals, text.data(), value);
      case Dialect::Drilling:
        return EvaluateIsoBracketExpression(count, locals, text.data(), value);
      case Dialect::Lathe:
        return EvaluateIsoMacroExpression(count, locals, text.data(), value);
    }
    return R::UnknownToken;
  }

  // Each case runs on a copy of its text; a failure must leave the caller's value.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string text = c.text;
      double value = kUntouched;
      const R result = Run(c.dialect, text, value, c.withLocals);
      const std::string where = std::string(NameOf(c.dialect)) + " \"" +
                                (c.text.size() > 60 ? c.text.substr(0, 60) + "..." : c.text) +
                                "\"" + (c.withLocals ? " with locals" : "");
      EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << where;
      if (c.result != R::Ok) {
        EXPECT_EQ(value, kUntouched) << where;
      } else if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(value)) << where;
      } else {
        EXPECT_DOUBLE_EQ(value, c.value) << where;
      }
    }
  }
};

// The evaluator's list of edge cases, every dialect in one table.
TEST_F(ExpressionEvaluatorTest, EdgeCaseList) {
  const Dialect G = Dialect::Generic;
  const Dialect D = Dialect::Drilling;
  const Dialect L = Dialect::Lathe;
  Check({
      {G, "", R::Ok, 0},
      {G, "    ", R::Ok, 0},
      {G, "2 3", R::Ok, 2},  // the bottom value; the rest is ignored
      {G, "1,2", R::Ok, 1},
      {G, "(1)(2)", R::Ok, 1},
      {G, "-3", R::Ok, -3},
      {G, "(-3)", R::Ok, -3},
      {G, "+3", R::Ok, 3},
      {G, "1+(-3)", R::Ok, -2},
      {G, "max(-1,-2)", R::Ok, -1},
      {G, "2*-3", R::MissingOperand, 0},
      {G, "2^-1", R::MissingOperand, 0},
      {G, "--3", R::MissingOperand, 0},
      {G, "2^(-1)", R::Ok, 0.5},
      {G, "2^3*4", R::Ok, 4096},  // the exponent runs to the end
      {G, "2^3+1", R::Ok, 16},
      {G, "(2^3)*4", R::Ok, 32},
      {G, "-2^2", R::Ok, -4},
      {G, "8-2-1", R::Ok, 5},
      {G, "2^3^2", R::Ok, 64},
      {G, "1/0", R::DivisionByZero, 0},
      {G, "0/0", R::ZeroByZero, 0},
      {G, "0^(-1)", R::ZeroToNegativePower, 0},
      {G, "(-8)^(1/3)", R::DomainError, 0},
      {G, "sqr(-1)", R::DomainError, 0},
      {G, "sin cos 1", R::MissingOperand, 0},
      {G, "sin(cos(1))", R::Ok, std::sin(std::cos(1.0))},
      {G, "max(3,7,5)", R::Ok, 7},
      {G, "min(4)", R::MissingOperand, 0},
      {G, "max(1 2)", R::Unbalanced, 0},
      {G, "atanw(1,2,3)", R::Unbalanced, 0},
      {G, "(1+2", R::Unbalanced, 0},
      {G, "1+2)", R::Unbalanced, 0},
      {G, "atanw(1,1)", R::Ok, 0.7853981633974483},
      {G, "mod(-7,3)", R::Ok, -1},
      {G, "lshift(1,33)", R::Ok, 2},
      {G, "rshift(-8,1)", R::Ok, -4},
      {G, "not(0)", R::Ok, -1},
      {G, "and(6.9,3)", R::Ok, 2},
      {G, "0x1f", R::Ok, 31},
      {G, "0X1F", R::Ok, 31},  // lowered first
      {G, "0x", R::Ok, 0},
      {G, "1.2.3", R::UnknownToken, 0},
      {G, "deg(pi)", R::Ok, 180},
      {G, "rad(180)", R::Ok, kPi},
      {G, "g5", R::Ok, Global(5)},
      {G, "g0", R::UnknownToken, 0},
      {G, "g32768", R::UnknownToken, 0},
      {G, "l1", R::UnknownToken, 0},      // no locals
      {G, "i2", R::Ok, Global(7), true},  // local 2 holds 7.9
      {G, "g(2+3)", R::Ok, Global(5)},
      {G, "g(2", R::UnknownToken, 0},
      {D, "l0", R::Ok, 3, true},
      {D, "e1050", R::Ok, Global(150)},
      {D, "e[1+1]", R::Ok, Global(2)},
      {L, "[#1+g2]*2", R::Ok, (3 + Global(2)) * 2, true},
      {L, "(1)", R::UnknownToken, 0},
      {G, "abcdefgh", R::UnknownToken, 0},  // 8 letters are never found
      {G, "e", R::UnknownToken, 0},
  });
}

// The limits and integer rules the evaluator keeps beyond its list.
TEST_F(ExpressionEvaluatorTest, LimitsAndIntegerRules) {
  const Dialect G = Dialect::Generic;
  Check({
      {G, std::string(301, '(') + "1" + std::string(301, ')'), R::Unbalanced, 0},
      {G, std::string(70, '7'), R::UnknownToken, 0},
      {G, std::string(64, '1'), R::UnknownToken, 0},
      {G, std::string(63, '9'), R::Ok, 1e63},
      {G, "mod(5,0)", R::DivisionByZero, 0},
      {G, "mod(0,0)", R::DivisionByZero, 0},
      {G, "not(g3)", R::Ok, 0},     // 1e300 saturates: the low 32 bits are all ones
      {G, "not(0-g3)", R::Ok, -1},  // -1e300: all zeros
      {G, "not(10^300)", R::Ok, 0},
      {G, "not(l5)", R::Ok, 0, true},
      {G, "not(1e300)", R::UnknownToken, 0},  // no exponent notation: "e" is no name here
      {G, "and(l3,7)", R::Ok, 0, true},       // NaN converts to 0
      {G, "i3", R::UnknownToken, 0, true},    // local 3 is NaN: no global number
      {G, "i5", R::UnknownToken, 0, true},    // 1e300 is no global number
      {G, "i4", R::UnknownToken, 0, true},    // -2.5 is global -2
      {G, "i6", R::UnknownToken, 0, true},    // 40000 is past the last global
      {G, "i1", R::Ok, 1e300, true},          // local 1 holds 3
      {G, "lshift(1,31)", R::Ok, -2147483648.0},
      {G, "lshift(3,-1)", R::Ok, -2147483648.0},  // count -1 is 31
      {G, "lshift(-1,4)", R::Ok, -16},
      {G, "rshift(-1,-31)", R::Ok, -1},
      {G, "rshift(256,36)", R::Ok, 16},
      {G, "and(-6.9,255)", R::Ok, 250},    // -6, toward zero
      {G, "or(4294967295,0)", R::Ok, -1},  // the low 32 bits, signed
      {G, "or(4,1)", R::Ok, 5},
      {G, "xor(7,2)", R::Ok, 5},
      {G, "0xffffffffff", R::Ok, 4294967295.0},  // overflow: the largest unsigned value
      {G, "g" + std::string(70, '1'), R::UnknownToken, 0},
      {G, "g(1" + std::string(61, ' ') + ")", R::UnknownToken, 0},  // index text of 64
      {G, "g(1" + std::string(60, ' ') + ")", R::Ok, Global(1)},    // 63 exactly
      {G, std::string(80, 'a'), R::UnknownToken, 0},
  });
}

TEST_F(ExpressionEvaluatorTest, LocalOneNaNIsNoGlobalNumber) {
  double locals[1] = {std::numeric_limits<double>::quiet_NaN()};
  char indirect[] = "i1";
  double value = kUntouched;
  EXPECT_EQ(EvaluateChannelExpression(1, locals, indirect, value), R::UnknownToken);
  EXPECT_EQ(value, kUntouched);
  char complement[] = "not(l1)";
  EXPECT_EQ(EvaluateChannelExpression(1, locals, complement, value), R::Ok);
  EXPECT_EQ(value, -1.0);
}

TEST_F(ExpressionEvaluatorTest, GroupingAndPriorities) {
  const Dialect G = Dialect::Generic;
  Check({
      {G, "()", R::Ok, 0},
      {G, "(2^3)+1", R::Ok, 9},
      {G, "8/4/2", R::Ok, 1},
      {G, "2^sin(0)", R::Ok, 1},
      {G, "1+2*3", R::Ok, 7},
      {G, "(1+2)*3", R::Ok, 9},
      {G, "sin 2*3", R::Ok, std::sin(2.0) * 3},  // a function binds to the value after it
      {G, ")", R::Unbalanced, 0},
      {G, "1+2,3", R::Unbalanced, 0},
      {G, "0^0", R::Ok, 1},
      {G, "(-2)^2", R::DomainError, 0},  // a negative base, whatever the exponent
      {G, "sqr(16)", R::Ok, 4},
      {G, "logn(0)", R::Ok, -std::numeric_limits<double>::infinity()},  // the library's answer
      {G, "acos(2)", R::Ok, std::numeric_limits<double>::quiet_NaN()},
  });
}

TEST_F(ExpressionEvaluatorTest, Functions) {
  const Dialect G = Dialect::Generic;
  Check({
      {G, "min(3,7,5,-1,2)", R::Ok, -1},
      {G, "mod(1)", R::MissingOperand, 0},
      {G, "atanw(1,-1)", R::Ok, std::atan2(1.0, -1.0)},
      {G, "mod(7.5,2)", R::Ok, 1.5},
      {G, "abs(-2)+ceil(1.2)+floor(-1.2)", R::Ok, 2 + 2 - 2},
      {G, "logd(1000)+logn(exp(2))", R::Ok, 3 + 2},
      {G, "cosh(0)+sinh(0)+tanh(0)+tan(0)+asin(0)+acos(1)+atan(0)", R::Ok, 1},
      {G, "pi", R::Ok, kPi},
      // A multi-argument function right after a comma, or right after another: each keeps
      // its own comma count.
      {G, "max(1,min(2,3))", R::Ok, 2},
      {G, "min(5,max(2,3),4)", R::Ok, 3},
      {G, "atanw(1,mod(5,3))", R::Ok, std::atan2(1.0, 2.0)},
      {G, "mod(7,3) mod(5,3)", R::Ok, 1},
      {G, "max(min(1,2),min(3,4),atanw(0,1))", R::Ok, 3},
  });
}

TEST_F(ExpressionEvaluatorTest, NumbersAndNames) {
  const Dialect G = Dialect::Generic;
  Check({
      {G, ".", R::Ok, 0},
      {G, "5.", R::Ok, 5},
      {G, ".5", R::Ok, 0.5},
      {G, "0012.250", R::Ok, 12.25},
      {G, "sinh", R::MissingOperand, 0},
      {G, "sinhx(1)", R::UnknownToken, 0},
      {G, "2 $", R::UnknownToken, 0},
      {G, "1\t", R::UnknownToken, 0},  // only the space is a blank
      {G, "[1]", R::UnknownToken, 0},
  });
}

TEST_F(ExpressionEvaluatorTest, TimIsTheCalendarTimeInSeconds) {
  // The server's clock, not the host's: a manual clock at a fixed local time.
  win32::ManualClock clock;
  win32::SetCurrentClock(&clock);
  win32::ClearServerTimeOffset();
  const win32::LocalTime at{2001, 2, 3, 4, 5, 6, 0};
  clock.SetLocalTime(at);
  std::tm calendar = win32::CalendarOf(at);
  const double expected = static_cast<double>(std::mktime(&calendar));
  std::string text = "tim";
  double value = 0;
  ASSERT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
  EXPECT_EQ(value, expected);
  clock.Advance(61000);
  text = "tim";
  ASSERT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
  EXPECT_EQ(value, expected + 61) << "moves with the clock";
  win32::SetCurrentClock(nullptr);
  // The index dialect has no "tim".
  text = "g(tim)";
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::UnknownToken);
}

TEST_F(ExpressionEvaluatorTest, References) {
  const Dialect G = Dialect::Generic;
  const Dialect N = Dialect::Cnc;
  const Dialect D = Dialect::Drilling;
  const Dialect L = Dialect::Lathe;
  Check({
      // Generic: g global, l and p local, i indirect.
      {G, "g005", R::Ok, Global(5)},
      {G, "g32767", R::Ok, Global(32767)},
      {G, "p1", R::UnknownToken, 0},
      {G, "i1", R::UnknownToken, 0},
      {G, "l1", R::Ok, 3, true},
      {G, "p2", R::Ok, 7.9, true},
      {G, "l6", R::Ok, 40000, true},
      {G, "l7", R::UnknownToken, 0, true},
      {G, "l0", R::UnknownToken, 0, true},
      {G, "g(2+3)*2", R::Ok, Global(5) * 2},
      {G, "g((1+1)*2)", R::Ok, Global(4)},
      {G, "g(g1-995)", R::Ok, Global(6)},  // globals inside an index
      {G, "g(1/0)", R::UnknownToken, 0},   // a failed index
      {G, "g(0.5)", R::UnknownToken, 0},   // truncated to 0
      {G, "g(g(1))", R::UnknownToken, 0},  // no index forms inside an index
      {G, "l(1+1)", R::Ok, 7.9, true},
      {G, "i(l1-1)", R::Ok, Global(7), true},  // i2
      {G, "g(l2)", R::Ok, Global(7), true},
      {G, "l(1)", R::UnknownToken, 0},    // without locals "l" starts a name
      {G, "pi*2", R::Ok, 2 * kPi, true},  // "p" before a letter is no reference
      {Dialect::Channel, "l1+g1", R::Ok, 3 + Global(1), true},
      {Dialect::CncParser, "l2*2", R::Ok, 7.9 * 2, true},
      // CNC: l global, e local, i indirect; index texts use the generic letters.
      {N, "l5", R::Ok, Global(5)},
      {N, "e1", R::Ok, 3, true},
      {N, "e1", R::UnknownToken, 0},
      {N, "i2", R::Ok, Global(7), true},
      {N, "l(2+3)", R::Ok, Global(5)},
      {N, "l(l2)", R::Ok, Global(7), true},
      {N, "l(e2)", R::UnknownToken, 0, true},
      {N, "e(1+1)", R::Ok, 7.9, true},
      {N, "exp(0)+logn(1)", R::Ok, 1},
      {N, "g1", R::UnknownToken, 0},
      // Drilling: e global with thousands mapped to hundreds, l local from 0, brackets.
      {D, "l1", R::Ok, 7.9, true},
      {D, "l6", R::UnknownToken, 0, true},
      {D, "e5", R::Ok, Global(5)},
      {D, "e2005", R::Ok, Global(205)},
      {D, "e1000", R::Ok, Global(100)},
      {D, "e999", R::Ok, Global(999)},
      {D, "e327067", R::Ok, Global(32767)},
      {D, "e327068", R::UnknownToken, 0},
      {D, "e0", R::UnknownToken, 0},
      {D, "e[[1]+1]", R::Ok, Global(2)},
      {D, "e[1050]", R::Ok, Global(150)},
      {D, "e[(1+1)]", R::Ok, Global(2)},
      {D, "e[1", R::UnknownToken, 0},
      {D, "l[1]", R::Ok, 7.9, true},
      {D, "[1+2]*2", R::Ok, 6},
      {D, "sin[0]", R::Ok, 0},
      {D, "(1)", R::UnknownToken, 0},
      {D, "1e5", R::Ok, 1},  // 1, then global 5: the bottom value
      // Lathe: g global, # local, brackets.
      {L, "#2", R::Ok, 7.9, true},
      {L, "#[1+1]", R::Ok, 7.9, true},
      {L, "g[2+3]", R::Ok, Global(5)},
      {L, "#1", R::UnknownToken, 0},
      {L, "#", R::UnknownToken, 0, true},
      {L, "l1", R::UnknownToken, 0, true},
  });
}

TEST_F(ExpressionEvaluatorTest, TextIsLoweredInPlaceOnSuccessAndFailure) {
  std::string text = "SIN(0)";
  double value = kUntouched;
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
  EXPECT_EQ(text, "sin(0)");
  EXPECT_EQ(value, 0.0);

  text = "G0+ABS(1)";
  value = kUntouched;
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::UnknownToken);
  EXPECT_EQ(text, "g0+abs(1)");
  EXPECT_EQ(value, kUntouched);
}

TEST_F(ExpressionEvaluatorTest, StacksHoldThreeHundredEntries) {
  struct Depth {
    std::string text;
    R result;
  };
  const std::vector<Depth> depths = {
      {std::string(300, '(') + "1" + std::string(300, ')'), R::Ok},
      {std::string(301, '('), R::Unbalanced},
      {std::string(300, '(') + "-1" + std::string(300, ')'), R::Unbalanced},  // "-" the 301st
  };
  for (const Depth& d : depths) {
    std::string text = d.text;
    double value = kUntouched;
    EXPECT_EQ(Run(Dialect::Generic, text, value, false), d.result) << d.text.size();
  }
  // 300 values fit the operand stack, 301 do not.
  std::string values;
  for (int i = 0; i < 300; ++i) values += "1 ";
  std::string text = values;
  double value = kUntouched;
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
  EXPECT_EQ(value, 1.0);
  text = values + "1";
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::Unbalanced);
}

TEST_F(ExpressionEvaluatorTest, TextLongerThanPositionsReachIsRefused) {
  std::string text = "1" + std::string(32766, ' ');  // 32767 characters: the longest
  double value = kUntouched;
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
  EXPECT_EQ(value, 1.0);

  text = "2" + std::string(32767, ' ');
  value = kUntouched;
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::UnknownToken);
  EXPECT_EQ(value, kUntouched);

  // 40000 characters that would be valid if shorter.
  std::string longText;
  while (longText.size() < 40000) longText += "G1+";
  longText += "1";
  text = longText;
  EXPECT_EQ(Run(Dialect::Lathe, text, value, false), R::UnknownToken);
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(text.substr(0, 6), "g1+g1+");  // lowered all the same
}

TEST_F(ExpressionEvaluatorTest, NullTextIsRefused) {
  double value = kUntouched;
  EXPECT_EQ(EvaluateExpression(nullptr, nullptr, value), R::UnknownToken);
  EXPECT_EQ(EvaluateIsoMacroExpression(0, nullptr, nullptr, value), R::UnknownToken);
  EXPECT_EQ(value, kUntouched);
}

TEST_F(ExpressionEvaluatorTest, GlobalsAreInvalidUntilSet) {
  SetExpressionGlobals(nullptr, 0);
  std::string text = "g1";
  double value = kUntouched;
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::UnknownToken);

  SetExpressionGlobals(GlobalVariables, 10);  // the count bounds the numbers
  text = "g10";
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
  text = "g11";
  EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::UnknownToken);
}

TEST_F(ExpressionEvaluatorTest, NegativeLocalCountMeansNoValidLocal) {
  std::string text = "l1";
  double value = kUntouched;
  EXPECT_EQ(EvaluateChannelExpression(-5, locals_, text.data(), value), R::UnknownToken);
  EXPECT_EQ(value, kUntouched);
}

TEST_F(ExpressionEvaluatorTest, RunsUnderOtherServerLocksAndOneAtATime) {
  // Callers may hold the executive's locks: the evaluator's lock ranks above them.
  {
    win32::Guard executive(ExecutiveLock());
    win32::Guard allocator(AllocatorLock());
    std::string text = "g1+1";
    double value = 0;
    EXPECT_EQ(Run(Dialect::Generic, text, value, false), R::Ok);
    EXPECT_EQ(value, Global(1) + 1);
  }
  // Threads with their own locals each see their own.
  auto worker = [](double local, int* wrong) {
    double locals[1] = {local};
    for (int i = 0; i < 2000; ++i) {
      char text[] = "l(1)*2+g(l1-l1+1)";
      double value = 0;
      if (EvaluateChannelExpression(1, locals, text, value) != R::Ok ||
          value != local * 2 + Global(1)) {
        ++*wrong;
      }
    }
  };
  int wrongA = 0, wrongB = 0;
  std::thread a(worker, 1.0, &wrongA);
  std::thread b(worker, 2.0, &wrongB);
  a.join();
  b.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

TEST(DoubleToInt32, TruncatesThroughSixtyFourBitsAndKeepsTheLowWord) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int32_t out;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {2.9, 2},
      {-2.9, -2},
      {2147483647.0, 2147483647},
      {2147483648.0, INT32_MIN},
      {4294967295.0, -1},
      {4294967296.0, 0},
      {4294967301.0, 5},
      {-4294967297.0, -1},
      {1e300, -1},  // saturates at INT64_MAX
      {-1e300, 0},  // saturates at INT64_MIN
      {inf, -1},
      {-inf, 0},
      {9223372036854775807.0, -1},  // 2^63: saturates
  };
  for (const auto& c : cases) EXPECT_EQ(DoubleToInt32(c.in), c.out) << c.in;
}

}  // namespace
