// Tokenizers of the evaluator's five dialects. They share one reader, driven by a small table
// of what each dialect calls its variables and brackets:
//
//   dialect   global      local (first)   indirect   index forms   grouping
//   generic   g           l, p (1)        i          g l p i       ( )
//   CNC       l           e (1)           i          l e i         ( )
//   drilling  e, mapped   l (0)           -          e l           [ ]
//   lathe     g           # (1)           -          g #           [ ]
//   index     g           l, p (1)        i          -             ( ) and [ ]
//
// A reference is its letter followed directly by digits, or by the dialect's opening bracket
// (an index form). An index form's bracketed text is evaluated on the index machine with the
// index dialect, whatever the outer dialect; its result, truncated, is the reference's
// number. Local and indirect letters are references only when the caller gave locals;
// otherwise, like every other letter, they start a name (a function or constant).
#include "server/config/expression_evaluator_tokenizers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

struct Dialect {
  char open;       // opening bracket
  char close;      // closing bracket
  char alsoOpen;   // a second opening bracket, 0 when none
  char alsoClose;  // a second closing bracket, 0 when none
  char globalLetter;
  char localLetter;
  char otherLocalLetter;  // 0 when none
  char indirectLetter;    // 0 when none
  int localBase;          // number of the first local
  bool mappedGlobals;     // the number written w is global (w div 1000) * 100 + w mod 1000
  bool indexForms;
  ExpressionNameTable names;
};

constexpr Dialect kGeneric{'(', ')', 0, 0,     'g',  'l',
                           'p', 'i', 1, false, true, ExpressionNameTable::Main};
constexpr Dialect kCnc{'(', ')', 0, 0, 'l', 'e', 0, 'i', 1, false, true, ExpressionNameTable::Main};
constexpr Dialect kDrilling{'[', ']', 0, 0,    'e',  'l',
                            0,   0,   0, true, true, ExpressionNameTable::Main};
constexpr Dialect kLathe{'[', ']', 0, 0, 'g', '#', 0, 0, 1, false, true, ExpressionNameTable::Main};
constexpr Dialect kIndex{'(', ')', '[', ']',   'g',   'l',
                         'p', 'i', 1,   false, false, ExpressionNameTable::Index};

enum class ReferenceKind { None, Global, Local, Indirect };

// Reference numbers beyond this are out of every range; keeps the arithmetic far from overflow.
constexpr int64_t kReferenceNumberLimit = 1000000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsHexLetter(char c) { return c >= 'a' && c <= 'f'; }

bool OperatorCode(char c, ExpressionCode& code) {
  switch (c) {
    case '+':
      code = ExpressionCode::Plus;
      return true;
    case '-':
      code = ExpressionCode::Minus;
      return true;
    case '*':
      code = ExpressionCode::Times;
      return true;
    case '/':
      code = ExpressionCode::Divide;
      return true;
    case '^':
      code = ExpressionCode::Power;
      return true;
    case ',':
      code = ExpressionCode::Comma;
      return true;
    default:
      return false;
  }
}

bool GroupingCode(const Dialect& d, char c, ExpressionCode& code) {
  if (c == d.open || (d.alsoOpen != 0 && c == d.alsoOpen)) {
    code = ExpressionCode::Open;
    return true;
  }
  if (c == d.close || (d.alsoClose != 0 && c == d.alsoClose)) {
    code = ExpressionCode::Close;
    return true;
  }
  return false;
}

// Hexadecimal digits after "0x" up to the first other character, as unsigned 32 bits;
// an overflow gives the largest value.
double HexadecimalValue(const char* digits, const char* end) {
  uint64_t value = 0;
  for (const char* p = digits; p < end; ++p) {
    int digit;
    if (IsDigit(*p)) {
      digit = *p - '0';
    } else if (IsHexLetter(*p)) {
      digit = *p - 'a' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return 4294967295.0;
  }
  return static_cast<double>(value);
}

// A number: digits and at most one ".", hexadecimal after a leading "0x". No exponent.
ExpressionCode ReadNumber(const char* text, int& pos, double& value) {
  const int start = pos;
  bool hexadecimal = false;
  int points = 0;
  int i = start;
  while (true) {
    const char c = text[i];
    if (IsDigit(c) || (hexadecimal && IsHexLetter(c))) {
      ++i;
    } else if (c == '.') {
      if (++points > 1) {
        pos = i + 1;
        return ExpressionCode::Unknown;
      }
      ++i;
    } else if (c == 'x' && i == start + 1 && text[start] == '0') {
      hexadecimal = true;
      ++i;
    } else {
      break;
    }
  }
  pos = i;
  if (i - start > kMaxTokenTextLength) return ExpressionCode::Unknown;
  if (hexadecimal) {
    value = HexadecimalValue(text + start + 2, text + i);
  } else {
    value = 0.0;  // "." alone
    std::from_chars(text + start, text + i, value);
  }
  return ExpressionCode::Value;
}

ReferenceKind KindOfLetter(const Dialect& d, char c) {
  if (c == d.globalLetter) return ReferenceKind::Global;
  const bool hasLocals = EvaluationContext().locals != nullptr;
  if (!hasLocals) return ReferenceKind::None;
  if (c == d.localLetter || (d.otherLocalLetter != 0 && c == d.otherLocalLetter)) {
    return ReferenceKind::Local;
  }
  if (d.indirectLetter != 0 && c == d.indirectLetter) return ReferenceKind::Indirect;
  return ReferenceKind::None;
}

// A computed value as a reference number: truncated; NaN and huge values are no number.
bool ReferenceNumberOf(double x, int64_t& number) {
  if (!(std::fabs(x) < static_cast<double>(kReferenceNumberLimit))) return false;
  number = static_cast<int64_t>(x);
  return true;
}

bool ReadGlobal(int64_t number, double& value) {
  const ExpressionVariables& v = EvaluationContext();
  if (v.globals == nullptr || number < 1 || number > v.globalCount) return false;
  value = v.globals[number];
  return true;
}

bool ReadLocal(int64_t index, double& value) {
  const ExpressionVariables& v = EvaluationContext();
  if (v.locals == nullptr || index < 0 || index >= v.localCount) return false;
  value = v.locals[index];
  return true;
}

ExpressionCode ResolveReference(const Dialect& d, ReferenceKind kind, int64_t number,
                                double& value) {
  bool valid = false;
  switch (kind) {
    case ReferenceKind::Global:
      if (d.mappedGlobals) number = (number / 1000) * 100 + number % 1000;
      valid = ReadGlobal(number, value);
      break;
    case ReferenceKind::Local:
      valid = ReadLocal(number - d.localBase, value);
      break;
    case ReferenceKind::Indirect: {
      double held = 0.0;
      int64_t global = 0;
      valid = ReadLocal(number - d.localBase, held) && ReferenceNumberOf(held, global) &&
              ReadGlobal(global, value);
      break;
    }
    case ReferenceKind::None:
      break;
  }
  return valid ? ExpressionCode::Value : ExpressionCode::Unknown;
}

// The digits of a reference, from pos; pos ends after them.
bool ReadReferenceDigits(const char* text, int& pos, int64_t& number) {
  const int start = pos;
  number = 0;
  while (IsDigit(text[pos])) {
    if (number < kReferenceNumberLimit) number = number * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos - start <= kMaxTokenTextLength;
}

bool EvaluateIndexText(const char* indexText, int64_t& number) {
  double result = 0.0;
  if (RunExpressionMachine(IndexExpressionMachine(), TokenizeExpression, indexText, result) !=
      ExpressionResult::Ok) {
    return false;
  }
  return ReferenceNumberOf(result, number);
}

// An index form: the text from the opening bracket at pos to its matching closing bracket,
// both included, evaluated on the index machine; pos ends after the closing bracket.
bool ReadIndexForm(const Dialect& d, const char* text, int& pos, int64_t& number) {
  const int open = pos;
  int depth = 0;
  int i = open;
  for (;; ++i) {
    if (i - open + 1 > kMaxTokenTextLength || text[i] == '\0') return false;
    if (text[i] == d.open) {
      ++depth;
    } else if (text[i] == d.close && --depth == 0) {
      break;
    }
  }
  const int length = i - open + 1;
  char indexText[kMaxTokenTextLength + 1];
  std::memcpy(indexText, text + open, static_cast<size_t>(length));
  indexText[length] = '\0';
  pos = i + 1;
  return EvaluateIndexText(indexText, number);
}

// A variable reference of the dialect, or else a name, from the letter (or "#") at pos.
ExpressionCode ReadWord(const Dialect& d, const char* text, int& pos, double& value) {
  const ReferenceKind kind = KindOfLetter(d, text[pos]);
  if (kind != ReferenceKind::None) {
    const char next = text[pos + 1];
    int64_t number = 0;
    if (IsDigit(next)) {
      ++pos;
      if (!ReadReferenceDigits(text, pos, number)) return ExpressionCode::Unknown;
      return ResolveReference(d, kind, number, value);
    }
    if (d.indexForms && next == d.open) {
      ++pos;
      if (!ReadIndexForm(d, text, pos, number)) return ExpressionCode::Unknown;
      return ResolveReference(d, kind, number, value);
    }
  }
  const int start = pos;
  while (IsLetter(text[pos])) ++pos;
  const int length = pos - start;
  if (length == 0 || length > kMaxTokenTextLength) return ExpressionCode::Unknown;
  ExpressionCode code = ExpressionCode::Unknown;
  if (!LookUpExpressionName(std::string_view(text + start, static_cast<size_t>(length)), d.names,
                            code)) {
    return ExpressionCode::Unknown;
  }
  return code;
}

bool Tokenize(const Dialect& d, const char* text, int16_t& position, ExpressionCode& code,
              double& value) {
  int pos = position;
  while (text[pos] == ' ') ++pos;
  position = static_cast<int16_t>(pos);
  const char c = text[pos];
  if (c == '\0') return true;

  value = 0.0;
  if (IsDigit(c) || c == '.') {
    code = ReadNumber(text, pos, value);
  } else if (OperatorCode(c, code) || GroupingCode(d, c, code)) {
    ++pos;
  } else if (IsLetter(c) || (c == '#' && d.localLetter == '#')) {
    code = ReadWord(d, text, pos, value);
  } else {
    code = ExpressionCode::Unknown;
  }
  // The caller's text is at most kMaxExpressionTextLength long: pos fits.
  position = static_cast<int16_t>(pos);
  return false;
}

}  // namespace

bool TokenizeExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                            double& value) {
  return Tokenize(kGeneric, text, position, code, value);
}

bool TokenizeIsoExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                               double& value) {
  return Tokenize(kCnc, text, position, code, value);
}

bool TokenizeIsoBracketExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                                      double& value) {
  return Tokenize(kDrilling, text, position, code, value);
}

bool TokenizeIsoMacroExpressionText(const char* text, int16_t& position, ExpressionCode& code,
                                    double& value) {
  return Tokenize(kLathe, text, position, code, value);
}

bool TokenizeExpression(const char* text, int16_t& position, ExpressionCode& code, double& value) {
  return Tokenize(kIndex, text, position, code, value);
}
