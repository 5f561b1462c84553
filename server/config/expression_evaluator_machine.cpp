// The evaluation machine: an operator-precedence reduction over three fixed stacks.
//
//   operand stack    values, bottom first; the bottom one is the result
//   operator stack   codes of operators, functions, "(" and "," not yet applied
//   counter stack    one comma counter per multi-argument function on the operator stack,
//                    in the same order, so the top counter is the innermost function's
//
// A token either pushes a value, or applies operators from the top of the operator stack
// while they bind at least as strongly as itself, then waits there itself. "^" on top is
// applied only by another "^": its exponent runs to the next ")", "," or the end, so 2^3*4 is
// 2^12. "+" and "-" at the start or after "(" or "," are signs: a 0 is pushed before them.
// Every stack holds 300 entries; an expression deeper than that is refused (Unbalanced).
#include "server/config/expression_evaluator_machine.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/win32/clock.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;

struct CodeTraits {
  int8_t priority;  // binding strength; -1 for codes that never wait on the operator stack
  int8_t operands;  // values the operator consumes
};

constexpr CodeTraits kTraits[kExpressionCodeCount] = {
    {-1, 0},                                                  // 0 unknown
    {-1, 0},                                                  // 1 value
    {3, 2},  {3, 2},                                          // + -
    {4, 2},  {4, 2},                                          // * /
    {6, 0},  {1, 0},                                          // ( )
    {5, 2},                                                   // ^
    {5, 1},  {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1},  // cos ... cosh
    {5, 1},  {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1}, {5, 1},  // deg ... sinh
    {5, 1},  {5, 1},                                          // sqr tanh
    {-1, 0},                                                  // pi
    {5, 2},                                                   // atanw
    {5, 1},                                                   // ,
    {5, 2},  {5, 2}, {5, 2},                                  // max min mod
    {5, 1},  {5, 1},                                          // ceil floor
    {5, 2},  {5, 2},                                          // and or
    {5, 1},                                                   // not
    {5, 2},  {5, 2}, {5, 2},                                  // xor lshift rshift
    {-1, 0},                                                  // tim
};

const CodeTraits& TraitsOf(ExpressionCode code) { return kTraits[static_cast<int>(code)]; }

bool IsMultiArgumentFunction(ExpressionCode code) {
  switch (code) {
    case ExpressionCode::Atanw:
    case ExpressionCode::Max:
    case ExpressionCode::Min:
    case ExpressionCode::Mod:
    case ExpressionCode::And:
    case ExpressionCode::Or:
    case ExpressionCode::Xor:
    case ExpressionCode::Lshift:
    case ExpressionCode::Rshift:
      return true;
    default:
      return false;
  }
}

struct NameRow {
  char key[8];  // 7 characters padded with blanks
  ExpressionCode code;
};

// Sorted by key, as the halving search needs.
constexpr NameRow kMainNames[] = {
    {"abs    ", ExpressionCode::Abs},    {"acos   ", ExpressionCode::Acos},
    {"and    ", ExpressionCode::And},    {"asin   ", ExpressionCode::Asin},
    {"atan   ", ExpressionCode::Atan},   {"atanw  ", ExpressionCode::Atanw},
    {"ceil   ", ExpressionCode::Ceil},   {"cos    ", ExpressionCode::Cos},
    {"cosh   ", ExpressionCode::Cosh},   {"deg    ", ExpressionCode::Deg},
    {"exp    ", ExpressionCode::Exp},    {"floor  ", ExpressionCode::Floor},
    {"logd   ", ExpressionCode::Logd},   {"logn   ", ExpressionCode::Logn},
    {"lshift ", ExpressionCode::Lshift}, {"max    ", ExpressionCode::Max},
    {"min    ", ExpressionCode::Min},    {"mod    ", ExpressionCode::Mod},
    {"not    ", ExpressionCode::Not},    {"or     ", ExpressionCode::Or},
    {"pi     ", ExpressionCode::Pi},     {"rad    ", ExpressionCode::Rad},
    {"rshift ", ExpressionCode::Rshift}, {"sin    ", ExpressionCode::Sin},
    {"sinh   ", ExpressionCode::Sinh},   {"sqr    ", ExpressionCode::Sqr},
    {"tan    ", ExpressionCode::Tan},    {"tanh   ", ExpressionCode::Tanh},
    {"tim    ", ExpressionCode::Tim},    {"xor    ", ExpressionCode::Xor},
};

static_assert(std::size(kMainNames) == 30);

constexpr bool IsSorted(const NameRow* rows, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    if (std::string_view(rows[i - 1].key, 7) >= std::string_view(rows[i].key, 7)) return false;
  }
  return true;
}
static_assert(IsSorted(kMainNames, std::size(kMainNames)));

bool FindName(const NameRow* rows, int count, const char (&key)[7], ExpressionCode& code) {
  int low = 0;
  int high = count - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int order = std::memcmp(key, rows[middle].key, 7);
    if (order == 0) {
      code = rows[middle].code;
      return true;
    }
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

int32_t ShiftCount(double value) { return DoubleToInt32(value) & 31; }

}  // namespace

int32_t DoubleToInt32(double value) {
  int64_t wide;
  if (std::isnan(value)) {
    wide = 0;
  } else if (value >= 9223372036854775808.0) {
    wide = INT64_MAX;
  } else if (value < -9223372036854775808.0) {
    wide = INT64_MIN;
  } else {
    wide = static_cast<int64_t>(value);  // toward zero
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

bool LookUpExpressionName(std::string_view name, ExpressionNameTable table, ExpressionCode& code) {
  if (name.empty() || name.size() > 7) return false;
  char key[7];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, name.data(), name.size());
  if (!FindName(kMainNames, static_cast<int>(std::size(kMainNames)), key, code)) return false;
  // The index machine has every name of the main one but "tim".
  return table == ExpressionNameTable::Main || code != ExpressionCode::Tim;
}

void ExpressionMachine::ResetExpressionStacks() {
  std::memset(operands_, 0, sizeof operands_);
  std::memset(operators_, 0, sizeof operators_);
  std::memset(argumentCounters_, 0, sizeof argumentCounters_);
  operandCount_ = 0;
  operatorCount_ = 0;
  counterCount_ = 0;
  marker_ = kMarkerStart;
}

ExpressionResult ExpressionMachine::PushOperand(double value) {
  if (operandCount_ >= kStackSize) return ExpressionResult::Unbalanced;
  operands_[operandCount_++] = value;
  return ExpressionResult::Ok;
}

// A multi-argument function gets its comma counter as it goes on the operator stack, after
// the operators it displaced were applied: so a pending "," or a finished function below it
// never counts on or pops the new function's counter (max(1,min(2,3)) stays valid).
ExpressionResult ExpressionMachine::PushOperator(ExpressionCode code) {
  if (operatorCount_ >= kStackSize) return ExpressionResult::Unbalanced;
  if (IsMultiArgumentFunction(code)) {
    if (counterCount_ >= kStackSize) return ExpressionResult::Unbalanced;
    argumentCounters_[counterCount_++] = 0;
  }
  operators_[operatorCount_++] = static_cast<int16_t>(code);
  return ExpressionResult::Ok;
}

ExpressionResult ExpressionMachine::ApplyUntilOpen() {
  while (true) {
    if (operatorCount_ == 0) return ExpressionResult::Unbalanced;
    if (TopOperator() == ExpressionCode::Open) return ExpressionResult::Ok;
    const ExpressionResult result = ApplyExpressionOperator();
    if (result != ExpressionResult::Ok) return result;
  }
}

ExpressionResult ExpressionMachine::PushExpressionItem(const ExpressionToken& token) {
  const ExpressionCode code = token.code;
  const int index = static_cast<int>(code);
  if (index <= 0 || index >= kExpressionCodeCount) return ExpressionResult::UnknownToken;

  switch (code) {
    case ExpressionCode::Value:
      marker_ = kMarkerValue;
      return PushOperand(token.value);
    case ExpressionCode::Pi:
      marker_ = kMarkerValue;
      return PushOperand(kPi);
    case ExpressionCode::Tim: {
      // The server's time (its clock, moved by a PLC's clock write), as GDT and GAT read it.
      std::tm calendar = win32::CalendarOf(win32::ServerLocalTime().local);
      marker_ = kMarkerValue;
      return PushOperand(static_cast<double>(static_cast<int32_t>(std::mktime(&calendar))));
    }
    default:
      break;
  }

  if ((code == ExpressionCode::Plus || code == ExpressionCode::Minus) && marker_ == kMarkerStart) {
    const ExpressionResult result = PushOperand(0.0);  // a sign: 0 + x, 0 - x
    if (result != ExpressionResult::Ok) return result;
  }

  if (code == ExpressionCode::Open) {
    marker_ = kMarkerStart;
    return PushOperator(code);
  }

  if (operatorCount_ == 0) {
    marker_ = static_cast<int16_t>(code);
    return PushOperator(code);
  }

  if (code == ExpressionCode::Comma) {
    const ExpressionResult result = ApplyUntilOpen();
    if (result != ExpressionResult::Ok) return result;
    marker_ = kMarkerStart;
    return PushOperator(code);
  }

  if (code == ExpressionCode::Close) {
    const ExpressionResult result = ApplyUntilOpen();
    if (result != ExpressionResult::Ok) return result;
    --operatorCount_;  // the "("
    marker_ = kMarkerValue;
    return ExpressionResult::Ok;
  }

  const int priority = TraitsOf(code).priority;
  while (operatorCount_ > 0) {
    const ExpressionCode top = TopOperator();
    if (top == ExpressionCode::Open || TraitsOf(top).priority < priority) break;
    if (top == ExpressionCode::Power && code != ExpressionCode::Power) break;
    const ExpressionResult result = ApplyExpressionOperator();
    if (result != ExpressionResult::Ok) return result;
  }
  marker_ = static_cast<int16_t>(code);
  return PushOperator(code);
}

ExpressionResult ExpressionMachine::ReduceExpressionStacks() {
  while (operatorCount_ > 0) {
    const ExpressionResult result = ApplyExpressionOperator();
    if (result != ExpressionResult::Ok) return result;
  }
  return ExpressionResult::Ok;
}

ExpressionResult ExpressionMachine::ApplyExpressionOperator() {
  if (operatorCount_ == 0) return ExpressionResult::Unbalanced;
  const ExpressionCode code = TopOperator();
  if (operandCount_ < TraitsOf(code).operands) return ExpressionResult::MissingOperand;
  --operatorCount_;

  switch (code) {
    case ExpressionCode::Plus:
    case ExpressionCode::Minus:
    case ExpressionCode::Times:
    case ExpressionCode::Divide:
    case ExpressionCode::Power:
      return ApplyBinary(code);
    case ExpressionCode::Comma:
      if (counterCount_ > 0 && argumentCounters_[counterCount_ - 1] < INT16_MAX) {
        ++argumentCounters_[counterCount_ - 1];
      }
      return ExpressionResult::Ok;
    case ExpressionCode::Max:
    case ExpressionCode::Min:
      return ApplyExtremum(code);
    case ExpressionCode::Atanw:
    case ExpressionCode::Mod:
    case ExpressionCode::And:
    case ExpressionCode::Or:
    case ExpressionCode::Xor:
    case ExpressionCode::Lshift:
    case ExpressionCode::Rshift:
      return ApplyTwoArgumentFunction(code);
    case ExpressionCode::Open:   // never closed
    case ExpressionCode::Close:  // met an empty operator stack
      return ExpressionResult::Unbalanced;
    default:
      return ApplyUnary(code);
  }
}

ExpressionResult ExpressionMachine::ApplyBinary(ExpressionCode code) {
  const double a = operands_[operandCount_ - 2];
  const double b = operands_[operandCount_ - 1];
  double result;
  switch (code) {
    case ExpressionCode::Plus:
      result = a + b;
      break;
    case ExpressionCode::Minus:
      result = a - b;
      break;
    case ExpressionCode::Times:
      result = a * b;
      break;
    case ExpressionCode::Divide:
      if (b == 0.0) {
        return a == 0.0 ? ExpressionResult::ZeroByZero : ExpressionResult::DivisionByZero;
      }
      result = a / b;
      break;
    default:  // Power
      if (a == 0.0 && b < 0.0) return ExpressionResult::ZeroToNegativePower;
      if (a < 0.0) return ExpressionResult::DomainError;
      result = std::pow(a, b);
      break;
  }
  --operandCount_;
  operands_[operandCount_ - 1] = result;
  return ExpressionResult::Ok;
}

ExpressionResult ExpressionMachine::ApplyUnary(ExpressionCode code) {
  double& x = operands_[operandCount_ - 1];
  switch (code) {
    case ExpressionCode::Cos:
      x = std::cos(x);
      break;
    case ExpressionCode::Sin:
      x = std::sin(x);
      break;
    case ExpressionCode::Tan:
      x = std::tan(x);
      break;
    case ExpressionCode::Acos:
      x = std::acos(x);
      break;
    case ExpressionCode::Asin:
      x = std::asin(x);
      break;
    case ExpressionCode::Atan:
      x = std::atan(x);
      break;
    case ExpressionCode::Cosh:
      x = std::cosh(x);
      break;
    case ExpressionCode::Sinh:
      x = std::sinh(x);
      break;
    case ExpressionCode::Tanh:
      x = std::tanh(x);
      break;
    case ExpressionCode::Exp:
      x = std::exp(x);
      break;
    case ExpressionCode::Logd:
      x = std::log10(x);
      break;
    case ExpressionCode::Logn:
      x = std::log(x);
      break;
    case ExpressionCode::Abs:
      x = std::fabs(x);
      break;
    case ExpressionCode::Ceil:
      x = std::ceil(x);
      break;
    case ExpressionCode::Floor:
      x = std::floor(x);
      break;
    case ExpressionCode::Deg:
      x = x * kDegreesPerRadian;
      break;
    case ExpressionCode::Rad:
      x = x * kRadiansPerDegree;
      break;
    case ExpressionCode::Sqr:
      if (x < 0.0) return ExpressionResult::DomainError;
      x = std::sqrt(x);
      break;
    case ExpressionCode::Not:
      x = static_cast<double>(~DoubleToInt32(x));
      break;
    default:
      return ExpressionResult::UnknownToken;  // not an operator: cannot be on the stack
  }
  return ExpressionResult::Ok;
}

ExpressionResult ExpressionMachine::ApplyTwoArgumentFunction(ExpressionCode code) {
  if (counterCount_ == 0 || argumentCounters_[counterCount_ - 1] != 1) {
    return ExpressionResult::Unbalanced;
  }
  const double a = operands_[operandCount_ - 2];
  const double b = operands_[operandCount_ - 1];
  double result;
  switch (code) {
    case ExpressionCode::Atanw:
      result = std::atan2(a, b);
      break;
    case ExpressionCode::Mod:
      if (b == 0.0) return ExpressionResult::DivisionByZero;
      result = std::fmod(a, b);
      break;
    case ExpressionCode::And:
      result = static_cast<double>(DoubleToInt32(a) & DoubleToInt32(b));
      break;
    case ExpressionCode::Or:
      result = static_cast<double>(DoubleToInt32(a) | DoubleToInt32(b));
      break;
    case ExpressionCode::Xor:
      result = static_cast<double>(DoubleToInt32(a) ^ DoubleToInt32(b));
      break;
    case ExpressionCode::Lshift: {
      // On the unsigned pattern: bits shifted out of the top are lost, never undefined.
      const uint32_t bits = static_cast<uint32_t>(DoubleToInt32(a)) << ShiftCount(b);
      result = static_cast<double>(static_cast<int32_t>(bits));
      break;
    }
    default:  // Rshift, the sign bit repeated
      result = static_cast<double>(DoubleToInt32(a) >> ShiftCount(b));
      break;
  }
  --counterCount_;
  --operandCount_;
  operands_[operandCount_ - 1] = result;
  return ExpressionResult::Ok;
}

ExpressionResult ExpressionMachine::ApplyExtremum(ExpressionCode code) {
  if (counterCount_ == 0) return ExpressionResult::Unbalanced;
  const int commas = argumentCounters_[counterCount_ - 1];
  const int values = commas + 1;
  if (commas < 1 || values > operandCount_) return ExpressionResult::Unbalanced;
  const int first = operandCount_ - values;
  double best = operands_[first];
  for (int i = first + 1; i < operandCount_; ++i) {
    const double v = operands_[i];
    if (code == ExpressionCode::Max ? v > best : v < best) best = v;
  }
  --counterCount_;
  operandCount_ = static_cast<int16_t>(first + 1);
  operands_[first] = best;
  return ExpressionResult::Ok;
}
#include "platform/win32/clock.h"
