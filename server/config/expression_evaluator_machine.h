#pragma once
// The evaluation machine: operand, operator and argument-counter stacks of fixed size, fed one
// token at a time by a tokenizer. Two instances exist (the main machine and the index
// machine); both are used only under ExpressionLock. See expression_evaluator.cpp.
#include <cstdint>
#include <string_view>

#include "server/config/expression_result.h"

// Token codes; the numbers are the evaluator's own and fixed.
enum class ExpressionCode : int16_t {
  Unknown = 0,
  Value = 1,
  Plus = 2,
  Minus = 3,
  Times = 4,
  Divide = 5,
  Open = 6,   // "(" or, in the bracket dialects, "["
  Close = 7,  // ")" or "]"
  Power = 8,
  Cos = 9,
  Sin = 10,
  Tan = 11,
  Acos = 12,
  Asin = 13,
  Atan = 14,
  Cosh = 15,
  Deg = 16,
  Exp = 17,
  Logd = 18,
  Logn = 19,
  Abs = 20,
  Rad = 21,
  Sinh = 22,
  Sqr = 23,
  Tanh = 24,
  Pi = 25,
  Atanw = 26,
  Comma = 27,
  Max = 28,
  Min = 29,
  Mod = 30,
  Ceil = 31,
  Floor = 32,
  And = 33,
  Or = 34,
  Not = 35,
  Xor = 36,
  Lshift = 37,
  Rshift = 38,
  Tim = 39,
};
constexpr int kExpressionCodeCount = 40;

struct ExpressionToken {
  ExpressionCode code = ExpressionCode::Unknown;
  double value = 0.0;  // the value of a Value token
};

// Which name table a tokenizer searches: the index dialect has no "tim".
enum class ExpressionNameTable { Main, Index };

// Finds a function or constant name (lower case, letters only). Names of 8 or more letters
// are never found.
bool LookUpExpressionName(std::string_view name, ExpressionNameTable table, ExpressionCode& code);

class ExpressionMachine {
 public:
  static constexpr int kStackSize = 300;  // entries of each of the three stacks

  // Clears all three stacks to zeros and sets the previous-token marker to "start".
  void ResetExpressionStacks();
  // Takes the next token of the expression.
  ExpressionResult PushExpressionItem(const ExpressionToken& token);
  // Applies the operator on top of the operator stack to the operand stack.
  ExpressionResult ApplyExpressionOperator();
  // Applies every operator left, from the top.
  ExpressionResult ReduceExpressionStacks();
  // The first value pushed and not consumed (0 when there is none): the result.
  double BottomValue() const { return operands_[0]; }

 private:
  static constexpr int16_t kMarkerStart = -1;  // start, after "(" or ","
  static constexpr int16_t kMarkerValue = 0;   // after a value or ")"

  ExpressionResult PushOperand(double value);
  ExpressionResult PushOperator(ExpressionCode code);
  ExpressionResult ApplyUntilOpen();
  ExpressionResult ApplyBinary(ExpressionCode code);
  ExpressionResult ApplyUnary(ExpressionCode code);
  ExpressionResult ApplyTwoArgumentFunction(ExpressionCode code);
  ExpressionResult ApplyExtremum(ExpressionCode code);
  ExpressionCode TopOperator() const {
    return static_cast<ExpressionCode>(operators_[operatorCount_ - 1]);
  }

  double operands_[kStackSize];           // values, bottom first
  int16_t operators_[kStackSize];         // token codes waiting to be applied
  int16_t argumentCounters_[kStackSize];  // commas counted per open multi-argument function
  int16_t operandCount_ = 0;
  int16_t operatorCount_ = 0;
  int16_t counterCount_ = 0;
  int16_t marker_ = kMarkerStart;  // previous token: -1 start, 0 value, else operator code
};
