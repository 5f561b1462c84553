// The value readers of the ISO line parsers. A value behind a letter is one of
//
//   -12.5   +.5   3.        a number: a first character among digits + - ., then digits
//                           and at most one point (1.2.3 is no number), at most 49 characters
//   -(e1*2+l5)              an expression, the text between the outer parentheses
//   E5  L100  I3            a variable: parameter, global, the global a parameter names
//
// and a leading '-' negates any of them. A value that comes out NaN or infinite is told
// apart from one that cannot be read: the words give it their range error, never a
// default of their own.
#include "server/iso/block/iso_value_readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/iso/block/iso_io_words.h"

namespace {

// The two CNC dialects differ in their letters, evaluator and what ends a right side.
constexpr IsoDialect CncDialect(char parameterLetter, char globalLetter, IsoEvaluator evaluate,
                                bool older, const char* valueEnds, const char* endsAfterDigit) {
  return {.parameterLetter = parameterLetter,
          .globalLetter = globalLetter,
          .evaluate = evaluate,
          .older = older,
          .open = '(',
          .close = ')',
          .parameterBase = 1,
          .thousandGlobals = false,
          .indirect = true,
          .ask = '?',
          .valueEnds = valueEnds,
          .endsAfterDigit = endsAfterDigit,
          .equalsForms = true,
          .dValueWord = false,
          .arcMemory = true};
}

}  // namespace

const IsoDialect kIsoDialectFull =
    CncDialect('E', 'L', &EvaluateIsoExpression, false, ";", "EL\"?");
const IsoDialect kIsoDialectOlder =
    CncDialect('P', 'G', &EvaluateCncParserExpression, true, ";[", "PG\"?");
// The drilling heads: '(' ends a right side, so INPUT(...) cannot be written there.
const IsoDialect kIsoDialectDrill{.parameterLetter = 'L',
                                  .globalLetter = 'E',
                                  .evaluate = &EvaluateIsoBracketExpression,
                                  .older = false,
                                  .open = '[',
                                  .close = ']',
                                  .parameterBase = 0,
                                  .thousandGlobals = true,
                                  .indirect = false,
                                  .ask = '$',
                                  .valueEnds = ";(",
                                  .endsAfterDigit = "NGE$L",
                                  .equalsForms = false,
                                  .dValueWord = true,
                                  .arcMemory = false};
// The lathe heads' mode 1: the older CNC dialect's letters with square brackets, also
// around I/O names; a right side ends at a blank, and nothing asks the operator.
const IsoDialect kIsoDialectLathe{.parameterLetter = 'P',
                                  .globalLetter = 'G',
                                  .evaluate = &EvaluateIsoMacroExpression,
                                  .older = false,
                                  .open = '[',
                                  .close = ']',
                                  .parameterBase = 1,
                                  .thousandGlobals = false,
                                  .indirect = true,
                                  .ask = '\0',
                                  .valueEnds = " (;",
                                  .endsAfterDigit = "",
                                  .equalsForms = false,
                                  .dValueWord = true,
                                  .arcMemory = false,
                                  .ioOpen = '[',
                                  .ioClose = ']',
                                  .inputWhole = true};

namespace {

// Expression texts handed to the evaluator are never longer than a line.
constexpr int kEvaluatorText = 128;

// Digits from pos, saturated; next behind the last digit.
int64_t ReadDigits(const IsoLineScan& scan, int pos, int& next, int& count) {
  int64_t n = 0;
  count = 0;
  while (pos < scan.length && IsIsoDigit(scan.text[pos])) {
    const int digit = scan.text[pos] - '0';
    n = n > (std::numeric_limits<int64_t>::max() - digit) / 10 ? std::numeric_limits<int64_t>::max()
                                                               : n * 10 + digit;
    ++pos;
    ++count;
  }
  next = pos;
  return n;
}

IsoValue Finish(IsoValueKind kind, double value, bool negative, int next) {
  IsoValue result;
  result.next = next;
  result.kind = kind;
  if (kind == IsoValueKind::Ok) {
    result.value = negative ? -value : value;
    if (!std::isfinite(result.value)) result.kind = IsoValueKind::NotFinite;
  }
  return result;
}

// Digits (at least one) with at most one point, at most 15 of them significant and at most
// 22 behind the point: their integer and the power of ten it is divided by are both exact doubles,
// so one division rounds the number to the nearest double as from_chars does. False for any other
// text (from_chars then reads it).
bool ConvertShortNumber(const char* text, int length, double& value) {
  constexpr int kMostSignificant = 15;
  constexpr int kMostBehindPoint = 22;
  uint64_t digits = 0;
  int significant = 0;
  int point = -1;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '.' && point < 0) {
      point = i;
      continue;
    }
    if (!IsIsoDigit(c)) return false;
    if ((digits != 0 || c != '0') && ++significant > kMostSignificant) return false;
    digits = digits * 10 + static_cast<uint64_t>(c - '0');
  }
  const int behindPoint = point < 0 ? 0 : length - point - 1;
  if (length - (point < 0 ? 0 : 1) == 0 || behindPoint > kMostBehindPoint) return false;
  value = static_cast<double>(digits) / kIsoPowersOfTen[behindPoint];
  return true;
}

// A number text: optional '+' or '-', then digits with at most one point; at least one digit.
bool ConvertNumber(const char* text, int length, double& value) {
  bool negative = false;
  if (length > 0 && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    ++text;
    --length;
  }
  double parsed = 0.0;
  if (ConvertShortNumber(text, length, parsed)) {
    value = negative ? -parsed : parsed;
    return true;
  }
  if (std::none_of(text, text + length, IsIsoDigit)) return false;
  const auto [end, error] = std::from_chars(text, text + length, parsed, std::chars_format::fixed);
  if (error != std::errc() || end != text + length) return false;
  value = negative ? -parsed : parsed;
  return true;
}

bool IsOneOf(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

int IsoParameterCount(const HeadArea& area) {
  return std::clamp(area.ParameterCount, int32_t{0}, int32_t{kHeadParameterMax});
}

bool IsIsoVariableLetter(const IsoDialect& dialect, char c) {
  const char upper = IsoUpper(c);
  return upper == dialect.parameterLetter || upper == dialect.globalLetter ||
         (dialect.indirect && upper == 'I');
}

int64_t IsoGlobalNumber(const IsoDialect& dialect, int64_t n) {
  if (n < 0) return 0;
  // n saturates at int64's top: n / 1000 * 100 stays far inside it.
  return dialect.thousandGlobals ? n % 1000 + n / 1000 * 100 : n;
}

bool IsoTextStartsWith(const IsoLineScan& scan, int pos, const char* word) {
  for (; *word != '\0'; ++word, ++pos) {
    if (IsoUpper(scan.At(pos)) != *word) return false;
  }
  return true;
}

void CopyIsoText(char* field, int capacity, const char* text, int length) {
  if (capacity <= 0) return;
  field[0] = '\0';
  AppendIsoText(field, capacity, text, length);
}

void AppendIsoText(char* field, int capacity, const char* text, int length) {
  if (capacity <= 0) return;
  const int used = static_cast<int>(strnlen(field, static_cast<size_t>(capacity - 1)));
  // Up to length characters, the text's NUL or the field's room, whichever comes first.
  const int room = std::min(length, capacity - 1 - used);
  const size_t n = room > 0 ? strnlen(text, static_cast<size_t>(room)) : 0;
  if (n > 0) std::memcpy(field + used, text, n);
  field[used + static_cast<int>(n)] = '\0';
}

int64_t IsoIntegerPart(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

bool ReadIsoVariable(const IsoLineScan& scan, char letter, int64_t n, double& value) {
  const IsoDialect& dialect = scan.dialect;
  const int count = IsoParameterCount(scan.area);
  if (letter == dialect.globalLetter) {
    const int64_t global = IsoGlobalNumber(dialect, n);
    if (global < 1 || global > kIsoGlobalCount) return false;
    value = GlobalVariables[global];
    return true;
  }
  // Parameter 1 is written E1 in the CNC dialects and L0 on the drilling heads.
  const int64_t index = n - dialect.parameterBase;
  if (!scan.Acts() || n < 0 || index < 0 || index >= count) return false;
  const double parameter = scan.area.Parameters[index];
  if (letter == dialect.parameterLetter) {
    value = parameter;
    return true;
  }
  if (letter != 'I' || !dialect.indirect || !std::isfinite(parameter)) return false;
  const int64_t global = IsoIntegerPart(parameter);
  if (global < 1 || global > kIsoGlobalCount) return false;
  value = GlobalVariables[global];
  return true;
}

IsoValueKind EvaluateIsoText(const IsoLineScan& scan, const char* text, int length, double& value) {
  char copy[kEvaluatorText];
  int used = 0;
  for (int i = 0; i < length && text[i] != '\0'; ++i) {
    if (IsIsoBlank(text[i])) continue;
    if (used == kEvaluatorText - 1) return IsoValueKind::Failed;
    copy[used++] = text[i];
  }
  copy[used] = '\0';
  if (used == 0) return IsoValueKind::Failed;
  const bool withParameters = scan.Acts();
  double result = 0.0;
  const ExpressionResult code = scan.dialect.evaluate(
      withParameters ? static_cast<int16_t>(IsoParameterCount(scan.area)) : int16_t{0},
      withParameters ? scan.area.Parameters : nullptr, copy, result);
  if (code != ExpressionResult::Ok) return IsoValueKind::Failed;
  value = result;
  return std::isfinite(result) ? IsoValueKind::Ok : IsoValueKind::NotFinite;
}

// A number with a sign of its own or more than 15 digits, an expression, a variable, or none.
IsoValue ParseOtherWordValue(const IsoLineScan& scan, int pos, int p, bool negative) {
  const char c = scan.At(p);

  if (IsIsoDigit(c) || c == '+' || c == '-' || c == '.') {
    const int start = p;
    bool point = c == '.';
    for (++p; p < scan.length; ++p) {
      const char d = scan.text[p];
      if (d == '.') {
        if (point) break;
        point = true;
      } else if (!IsIsoDigit(d)) {
        break;
      }
    }
    double value = 0.0;
    if (p - start > kIsoNumberChars || scan.At(p) == '.' ||
        !ConvertNumber(scan.text + start, p - start, value))
      return Finish(IsoValueKind::Failed, 0.0, negative, p);
    return Finish(IsoValueKind::Ok, value, negative, p);
  }

  if (c == scan.dialect.open) {
    int depth = 0;
    int close = p;
    for (; close < scan.length; ++close) {
      if (scan.text[close] == scan.dialect.open) ++depth;
      if (scan.text[close] == scan.dialect.close && --depth == 0) break;
    }
    if (close >= scan.length) return Finish(IsoValueKind::Failed, 0.0, negative, scan.length);
    const int inner = close - p - 1;
    double value = 0.0;
    IsoValueKind kind = IsoValueKind::Failed;
    if (inner <= kIsoNumberChars) kind = EvaluateIsoText(scan, scan.text + p + 1, inner, value);
    if (kind == IsoValueKind::NotFinite) return Finish(kind, 0.0, negative, close + 1);
    return Finish(kind, value, negative, close + 1);
  }

  if (IsIsoVariableLetter(scan.dialect, c) && IsIsoDigit(scan.At(p + 1))) {
    int next = 0;
    int digits = 0;
    const int64_t n = ReadDigits(scan, p + 1, next, digits);
    double value = 0.0;
    if (!ReadIsoVariable(scan, IsoUpper(c), n, value))
      return Finish(IsoValueKind::Failed, 0.0, negative, next);
    return Finish(IsoValueKind::Ok, value, negative, next);
  }

  IsoValue none;
  none.next = pos;
  return none;
}

IsoRightSide ParseIsoValue(const IsoLineScan& scan, int pos) {
  IsoRightSide side;
  int p = SkipIsoBlanks(scan, pos);
  if (scan.dialect.ask != '\0' && scan.At(p) == scan.dialect.ask) {
    side.kind = IsoRightSide::Ask;
    side.next = p + 1;
    return side;
  }
  char text[kIsoValueTextChars + 1];
  int used = 0;
  bool tooLong = false;
  constexpr int kInputWord = 6;  // INPUT(
  if (scan.dialect.inputWhole && IsoTextStartsWith(scan, p, "INPUT(")) {
    for (; used < kInputWord; ++used, ++p) text[used] = scan.text[p];
  }
  for (; p < scan.length; ++p) {
    const char c = scan.text[p];
    if (IsOneOf(scan.dialect.valueEnds, c)) break;
    if (p > 0 && IsIsoDigit(scan.text[p - 1]) && IsOneOf(scan.dialect.endsAfterDigit, IsoUpper(c)))
      break;
    if (IsIsoBlank(c)) continue;
    if (used == kIsoValueTextChars) {
      tooLong = true;
      continue;
    }
    text[used++] = c;
  }
  text[used] = '\0';
  side.next = p;
  if (used == 0 || tooLong) return side;

  double value = 0.0;
  IsoValueKind kind = IsoValueKind::Failed;
  bool input = used > kInputWord;
  for (int i = 0; input && i < kInputWord; ++i) input = IsoUpper(text[i]) == "INPUT("[i];
  if (input) {
    kind = ReadIsoInputReference(scan, text + kInputWord, used - kInputWord, value);
  } else {
    kind = EvaluateIsoText(scan, text, used, value);
  }
  if (kind == IsoValueKind::Ok) {
    side.kind = IsoRightSide::Value;
    side.value = value;
  } else if (kind == IsoValueKind::NotFinite) {
    side.kind = IsoRightSide::NotFinite;
  }
  return side;
}

int64_t IsoAssignIndexValue(const IsoLineScan& scan, int pos) {
  int end = 0;
  int digits = 0;
  return ReadDigits(scan, pos, end, digits);
}

bool ParseUnsignedInteger(const IsoLineScan& scan, int pos, double& value, int& next) {
  int p = IsIsoBlank(scan.At(pos)) ? pos + 1 : pos;
  const int start = p;
  while (p < scan.length && IsIsoDigit(scan.text[p])) ++p;
  const int digits = p - start;
  constexpr int kMostDigits = 33;
  if (digits == 0 || digits > kMostDigits) return false;
  double parsed = 0.0;
  std::from_chars(scan.text + start, scan.text + p, parsed, std::chars_format::fixed);
  value = parsed;
  next = p;
  return true;
}

IsoToolWord ParseToolWord(const IsoLineScan& scan, int pos) {
  IsoToolWord word;
  int p = IsIsoBlank(scan.At(pos)) ? pos + 1 : pos;
  int digits = 0;
  word.tool = ReadDigits(scan, p, p, digits);
  word.next = p;
  if (digits == 0) return word;
  if (scan.At(p) == '.') {
    int q = IsIsoBlank(scan.At(p + 1)) ? p + 2 : p + 1;
    word.corrector = ReadDigits(scan, q, q, digits);
    word.next = q;
    if (digits == 0) return word;
    word.hasCorrector = true;
  }
  word.read = true;
  return word;
}
