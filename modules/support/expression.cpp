/*
 * Evaluates arithmetic text with a stack of values, a stack of waiting operators and a stack of
 * comma counts for functions of several arguments. EvaluateText lower-cases the text and hands it
 * to a new Evaluation, whose Run calls ReadToken until the text ends and then applies the
 * operators still waiting. ReadToken pushes numbers and passes operators and names to PushToken,
 * which settles what has to be applied first. The first non-zero code ends the evaluation.
 * ProfileTextToInt cuts the usable front off an INI value and makes an integer of it.
 */
#include "modules/support/expression.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace modules {
namespace {

// The order carries meaning: the first eight stand in the order of ReadToken's kOperators, where a
// character's position is cast straight to a Token, and IsFunction takes everything from Abs on as
// a function.
enum class Token : int16_t {
  Plus,
  Minus,
  Times,
  Divide,
  Power,
  Open,
  Close,
  Comma,
  // Functions, in the order of kFunctions below.
  Abs,
  Acos,
  And,
  Asin,
  Atan,
  Atanw,
  Ceil,
  Cos,
  Cosh,
  Deg,
  Exp,
  Floor,
  Logd,
  Logn,
  Lshift,
  Max,
  Min,
  Mod,
  Not,
  Or,
  Pi,
  Rad,
  Rshift,
  Sin,
  Sinh,
  Sqr,
  Tan,
  Tanh,
  Xor,
};

struct FunctionName {
  const char* name;
  Token token;
};
// Sorted, for the halving search.
constexpr std::array<FunctionName, 29> kFunctions{{
    {"abs", Token::Abs},   {"acos", Token::Acos},     {"and", Token::And},
    {"asin", Token::Asin}, {"atan", Token::Atan},     {"atanw", Token::Atanw},
    {"ceil", Token::Ceil}, {"cos", Token::Cos},       {"cosh", Token::Cosh},
    {"deg", Token::Deg},   {"exp", Token::Exp},       {"floor", Token::Floor},
    {"logd", Token::Logd}, {"logn", Token::Logn},     {"lshift", Token::Lshift},
    {"max", Token::Max},   {"min", Token::Min},       {"mod", Token::Mod},
    {"not", Token::Not},   {"or", Token::Or},         {"pi", Token::Pi},
    {"rad", Token::Rad},   {"rshift", Token::Rshift}, {"sin", Token::Sin},
    {"sinh", Token::Sinh}, {"sqr", Token::Sqr},       {"tan", Token::Tan},
    {"tanh", Token::Tanh}, {"xor", Token::Xor},
}};
constexpr size_t kLongestName = 7;

// Halves the range [low, high) until the name is met or the range is empty; token is set only on a
// match. The name must be in lower case, which EvaluateText sees to.
bool LookUpFunctionName(std::string_view name, Token& token) {
  if (name.empty() || name.size() > kLongestName) return false;
  size_t low = 0;
  size_t high = kFunctions.size();
  while (low < high) {
    const size_t middle = (low + high) / 2;
    const int order = name.compare(kFunctions[middle].name);
    if (order == 0) {
      token = kFunctions[middle].token;
      return true;
    }
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

bool IsFunction(Token t) { return t >= Token::Abs; }
// Functions that take their arguments through commas and count them.
bool CountsArguments(Token t) {
  switch (t) {
    case Token::Atanw:
    case Token::Max:
    case Token::Min:
    case Token::Mod:
    case Token::And:
    case Token::Or:
    case Token::Xor:
    case Token::Lshift:
    case Token::Rshift:
      return true;
    default:
      return false;
  }
}

// A higher number binds tighter. A waiting operator of equal rank is applied before the new one,
// so "8-3-2" is (8-3)-2 = 3. Functions rank above "*", so in "2*sin(0)" the sine is worked out
// first.
int Precedence(Token t) {
  switch (t) {
    case Token::Close:
      return 1;
    case Token::Plus:
    case Token::Minus:
      return 3;
    case Token::Times:
    case Token::Divide:
      return 4;
    case Token::Open:
      return 6;
    default:
      return 5;  // "^", ",", every function
  }
}

// Integer views of a value, saturated so that no value is cast out of range.
int64_t ToInt64(double v) {
  if (std::isnan(v)) return 0;
  // This is 2^63. The largest int64_t has no exact double and would round up to it, hence >= and
  // not >.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
// Keeps the low 32 bits instead of saturating: the operand "0xffffffff" is 4294967295 as a double
// and becomes -1 here.
int32_t ToInt32(double v) { return static_cast<int32_t>(static_cast<uint32_t>(ToInt64(v))); }

// The hexadecimal digits from at on, wrapped to 32 bits; at ends past them.
uint32_t ReadHexDigits(std::string_view text, size_t& at) {
  // Unsigned arithmetic drops what overflows at the top, so "123456789" gives 0x23456789. Without
  // any digit the result is 0.
  uint32_t value = 0;
  for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at) {
    const int h = std::tolower(static_cast<unsigned char>(text[at]));
    value = value * 16 + static_cast<uint32_t>(std::isdigit(h) ? h - '0' : h - 'a' + 10);
  }
  return value;
}

constexpr size_t kStackDepth = 300;

// What the last token left behind. Only OperandExpected, at the start and after "(" or ",", lets
// "+" or "-" act as a sign; after another operator it does not, so "2*-3" fails for want of an
// operand.
enum class Previous { OperandExpected, Operand, Operator };

// The state of one evaluation. Run does not clear the stacks, and an error leaves them half used,
// so an object serves for one text.
class Evaluation {
 public:
  int16_t Run(std::string_view text, double& out);

 private:
  int16_t ReadToken(std::string_view text, size_t& at, bool& end);
  int16_t PushOperand(double v);
  int16_t PushToken(Token t);
  int16_t ApplyTop();
  int16_t ApplyUntilOpen();
  int16_t Stack(Token t);

  std::array<double, kStackDepth> values_{};
  std::array<Token, kStackDepth> operators_{};
  std::array<int16_t, kStackDepth> counters_{};
  size_t valueCount_ = 0;
  size_t operatorCount_ = 0;
  size_t counterCount_ = 0;
  Previous previous_ = Previous::OperandExpected;
};

int16_t Evaluation::PushOperand(double v) {
  if (valueCount_ == kStackDepth) return kExpressionUnbalanced;
  values_[valueCount_++] = v;
  previous_ = Previous::Operand;
  return kExpressionOk;
}

int16_t Evaluation::Stack(Token t) {
  if (operatorCount_ == kStackDepth) return kExpressionUnbalanced;
  // Its argument counter goes with it, so that no operator applied before it takes it.
  if (CountsArguments(t)) {
    if (counterCount_ == kStackDepth) return kExpressionUnbalanced;
    counters_[counterCount_++] = 0;
  }
  operators_[operatorCount_++] = t;
  previous_ =
      (t == Token::Open || t == Token::Comma) ? Previous::OperandExpected : Previous::Operator;
  return kExpressionOk;
}

// Pops the top operator and replaces its arguments at the end of values_ with the result. A comma
// calculates nothing: it adds one to the count of the innermost waiting function. In "max(1,2,3)"
// two commas make the counter 2, so max takes 2 + 1 = 3 values.
int16_t Evaluation::ApplyTop() {
  const Token t = operators_[--operatorCount_];
  if (t == Token::Comma) {
    if (valueCount_ < 1) return kExpressionMissingOperand;
    if (counterCount_ == 0) return kExpressionUnbalanced;
    ++counters_[counterCount_ - 1];
    return kExpressionOk;
  }
  size_t arguments = 1;
  if (CountsArguments(t)) {
    if (counterCount_ == 0) return kExpressionUnbalanced;
    const int16_t counter = counters_[--counterCount_];
    // Max and min take two or more values, the others of this group exactly two: "max(5)" is
    // refused with a counter of 0 and "mod(7,3,2)" with 2.
    const bool fits = (t == Token::Max || t == Token::Min) ? counter >= 1 : counter == 1;
    if (!fits) return kExpressionUnbalanced;
    arguments = static_cast<size_t>(counter) + 1;
  } else if (!IsFunction(t)) {
    arguments = 2;
  }
  if (valueCount_ < arguments) return kExpressionMissingOperand;
  const double* a = &values_[valueCount_ - arguments];
  const double x = a[0];
  const double y = arguments > 1 ? a[1] : 0.0;
  double r = 0.0;
  switch (t) {
    case Token::Plus:
      r = x + y;
      break;
    case Token::Minus:
      r = x - y;
      break;
    case Token::Times:
      r = x * y;
      break;
    case Token::Divide:
      // Division by zero has codes of its own, while mod(1,0), acos(2) or logd(0) yield NaN or an
      // infinity with kExpressionOk. ProfileTextToInt turns those into 0; a direct caller of
      // EvaluateText has to test for them.
      if (y == 0.0) return x == 0.0 ? kExpressionZeroByZero : kExpressionDivideByZero;
      r = x / y;
      break;
    case Token::Power:
      // A negative base is refused even for whole exponents, so "(0-2)^2" is an error, while
      // "-2^2" is 0 - 4 = -4.
      if (x < 0.0) return kExpressionNegativeRoot;
      if (x == 0.0 && y < 0.0) return kExpressionZeroToNegative;
      r = std::pow(x, y);
      break;
    case Token::Abs:
      r = std::fabs(x);
      break;
    case Token::Acos:
      r = std::acos(x);
      break;
    case Token::Asin:
      r = std::asin(x);
      break;
    case Token::Atan:
      r = std::atan(x);
      break;
    case Token::Atanw:
      r = std::atan2(x, y);
      break;
    case Token::Ceil:
      r = std::ceil(x);
      break;
    case Token::Floor:
      r = std::floor(x);
      break;
    case Token::Cos:
      r = std::cos(x);
      break;
    case Token::Sin:
      r = std::sin(x);
      break;
    case Token::Tan:
      r = std::tan(x);
      break;
    case Token::Cosh:
      r = std::cosh(x);
      break;
    case Token::Sinh:
      r = std::sinh(x);
      break;
    case Token::Tanh:
      r = std::tanh(x);
      break;
    case Token::Deg:
      r = x * 57.29577951308232;
      break;
    case Token::Rad:
      r = x * 0.017453292519943295;
      break;
    case Token::Exp:
      r = std::exp(x);
      break;
    case Token::Logd:
      r = std::log10(x);
      break;
    case Token::Logn:
      r = std::log(x);
      break;
    case Token::Sqr:
      if (x < 0.0) return kExpressionNegativeRoot;
      r = std::sqrt(x);
      break;
    case Token::Not:
      r = ~ToInt32(x);
      break;
    case Token::And:
      r = static_cast<int32_t>(static_cast<uint64_t>(ToInt64(x) & ToInt64(y)));
      break;
    case Token::Or:
      r = static_cast<int32_t>(static_cast<uint64_t>(ToInt64(x) | ToInt64(y)));
      break;
    case Token::Xor:
      r = static_cast<int32_t>(static_cast<uint64_t>(ToInt64(x) ^ ToInt64(y)));
      break;
    case Token::Lshift:
      // The shift runs on unsigned bits because x may be negative, and the count is cut to 0..31:
      // a shift by 33 moves one place.
      r = static_cast<int32_t>(static_cast<uint32_t>(ToInt32(x)) << (ToInt32(y) & 31));
      break;
    case Token::Rshift:
      r = ToInt32(x) >> (ToInt32(y) & 31);
      break;
    case Token::Mod:
      r = std::fmod(x, y);
      break;
    case Token::Max:
    case Token::Min:
      r = x;
      for (size_t i = 1; i < arguments; ++i) {
        r = (t == Token::Max) ? std::fmax(r, a[i]) : std::fmin(r, a[i]);
      }
      break;
    default:
      return kExpressionUnbalanced;  // "(" or ")" never reach here
  }
  valueCount_ -= arguments;
  values_[valueCount_++] = r;
  return kExpressionOk;
}

// Applies operators down to the nearest "(" but leaves it on the stack, because a comma still
// needs it; PushToken removes it for ")". An empty stack means there was no "(".
int16_t Evaluation::ApplyUntilOpen() {
  while (operatorCount_ > 0 && operators_[operatorCount_ - 1] != Token::Open) {
    if (const int16_t e = ApplyTop()) return e;
  }
  return operatorCount_ == 0 ? kExpressionUnbalanced : kExpressionOk;
}

// Applies the waiting operators that must be done before t may wait. In "2*3+1" the "+" causes 2*3
// = 6 to be worked out at once; in "1+2*3" the "*" is stacked above "+" and is applied before it
// at the end.
int16_t Evaluation::PushToken(Token t) {
  if (t == Token::Pi) return PushOperand(3.141592653589793);
  if ((t == Token::Plus || t == Token::Minus) && previous_ == Previous::OperandExpected) {
    // A sign becomes a calculation with 0: "-5" puts 0 and 5 on the value stack with "-" waiting.
    if (const int16_t e = PushOperand(0.0)) return e;
  }
  if (t == Token::Close) {
    if (const int16_t e = ApplyUntilOpen()) return e;
    --operatorCount_;
    previous_ = Previous::Operand;
    return kExpressionOk;
  }
  if (t == Token::Comma) {
    // Finishes the argument before the comma and counts the comma before that, so at most one
    // waits directly above a "(".
    if (const int16_t e = ApplyUntilOpen()) return e;
    return Stack(t);
  }
  if (operatorCount_ == 0 || t == Token::Open) return Stack(t);
  while (operatorCount_ > 0) {
    const Token top = operators_[operatorCount_ - 1];
    if (top == Token::Open || Precedence(top) < Precedence(t)) break;
    // The exponent runs on: what follows "^" stacks above it.
    if (top == Token::Power && t != Token::Power) break;
    if (const int16_t e = ApplyTop()) return e;
  }
  return Stack(t);
}

int16_t Evaluation::ReadToken(std::string_view text, size_t& at, bool& end) {
  while (at < text.size() && text[at] == ' ') ++at;
  if (at >= text.size()) {
    end = true;
    return kExpressionOk;
  }
  const char c = text[at];
  const auto digit = [&](size_t i) {
    return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
  };
  const auto letter = [&](size_t i) {
    return i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]));
  };
  if (digit(at) || c == '.') {
    if (c == '0' && at + 1 < text.size() && text[at + 1] == 'x') {
      at += 2;
      return PushOperand(ReadHexDigits(text, at));
    }
    const size_t start = at;
    bool point = false;
    // There is no exponent form: "1e3" is the number 1 followed by the unknown word "e".
    while (digit(at) || (at < text.size() && text[at] == '.')) {
      if (text[at] == '.') {
        if (point) return kExpressionUnknownToken;
        point = true;
      }
      ++at;
    }
    return PushOperand(std::strtod(std::string(text.substr(start, at - start)).c_str(), nullptr));
  }
  // The operators, in the order of their tokens.
  constexpr std::string_view kOperators = "+-*/^(),";
  if (const size_t op = kOperators.find(c); op != std::string_view::npos) {
    ++at;
    return PushToken(static_cast<Token>(op));
  }
  if (!letter(at)) return kExpressionUnknownToken;
  // Variables (g, l, p, i and a number): the modules bind none.
  if ((c == 'g' || c == 'l' || c == 'p' || c == 'i') && digit(at + 1)) {
    return kExpressionUnknownToken;
  }
  const size_t start = at;
  while (letter(at)) ++at;
  Token t{};
  // A word ends at the first character that is no letter, so "sin1" is sin applied to 1.
  if (!LookUpFunctionName(text.substr(start, at - start), t)) return kExpressionUnknownToken;
  return PushToken(t);
}

// Sets out only on success. Text without any value, such as "()", gives 0.
int16_t Evaluation::Run(std::string_view text, double& out) {
  size_t at = 0;
  for (;;) {
    bool end = false;
    if (const int16_t e = ReadToken(text, at, end)) return e;
    if (end) break;
  }
  while (operatorCount_ > 0) {
    if (operators_[operatorCount_ - 1] == Token::Open) return kExpressionUnbalanced;
    if (const int16_t e = ApplyTop()) return e;
  }
  out = valueCount_ > 0 ? values_[0] : 0.0;
  return kExpressionOk;
}

}  // namespace

int16_t EvaluateText(char* text, double& out) {
  if (text == nullptr) {
    out = 0.0;
    return kExpressionOk;
  }
  for (char* c = text; *c != '\0'; ++c)
    *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  Evaluation evaluation;
  return evaluation.Run(text, out);
}

// Works on a copy, since EvaluateText changes its text. The run stops at "*", "/", "^", "(" and
// ",", so "10*2" gives 10, while "10+5" is evaluated to 15.
int32_t ProfileTextToInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ') ++text;
  std::string copy;
  for (const char* c = text; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (!std::isalnum(u) && std::strchr(" +-._", *c) == nullptr) break;
    copy.push_back(*c);
  }
  if (copy.empty()) return 0;
  const size_t x = copy.find_first_of("xX");
  if (x != std::string::npos) {
    if (copy.find_first_of("xX", x + 1) != std::string::npos) return 0;
    size_t at = x + 1;
    // What stands before the x is not looked at: "0x1F" and "x1F" both give 31, and "0xFFFFFFFF"
    // gives -1.
    return static_cast<int32_t>(ReadHexDigits(copy, at));
  }
  double value = 0.0;
  if (EvaluateText(copy.data(), value) != kExpressionOk || !std::isfinite(value)) return 0;
  // The limits are tested before the cast, since casting a double outside the range of int32_t is
  // undefined.
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace modules
