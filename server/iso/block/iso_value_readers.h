#pragma once
// What the ISO line parsers read behind an address letter, written once for every dialect:
// a dialect names its variable letters and its evaluator, the readers do the rest.
//
// Positions are indexes into the line; a reader returns the position behind what it read.
// Characters are classified as ASCII only (bytes 0x80-0xFF are nothing of their own) and
// numbers are read in the C locale; nothing allocates.
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "server/config/expression_evaluator.h"

struct HeadArea;
struct IsoBlock;

using IsoEvaluator = ExpressionResult (*)(int16_t count, const double* parameters, char* text,
                                          double& value);

struct IsoDialect {
  char parameterLetter;  // program parameter n in values: E (CNC full), P (CNC older), L (drilling)
  char globalLetter;     // global variable n in values: L (CNC full), G (CNC older), E (drilling)
  IsoEvaluator evaluate;
  bool older;  // the older CNC dialect (interpreter mode 0)
  char open;   // an expression's brackets: ( ) or [ ]
  char close;
  int parameterBase;           // the number written for parameter 1: 1 (E1), 0 (drilling L0)
  bool thousandGlobals;        // each thousand of a global's number counts 100: E1005 is 105
  bool indirect;               // I n: the global that parameter n names
  char ask;                    // a right side that asks the operator: ?, $ or none (NUL)
  const char* valueEnds;       // characters that end a right side wherever they stand
  const char* endsAfterDigit;  // characters (letters in upper case) that end it behind a digit
  bool equalsForms;            // T, D and O may carry a trailing '='
  bool dValueWord;             // D is a value word on every head
  bool arcMemory;              // I and J take the head's remembered arc
  char ioOpen = '(';           // the brackets of INPUT( and OUTPUT( names: ( ) or ( ]
  char ioClose = ')';
  bool inputWhole = false;  // a right side that begins with INPUT( keeps it where '(' ends one
};
extern const IsoDialect kIsoDialectFull;
extern const IsoDialect kIsoDialectOlder;
extern const IsoDialect kIsoDialectDrill;
extern const IsoDialect kIsoDialectLathe;  // lathe mode 1; mode 2 reads kIsoDialectDrill

// Parse modes the block reader gives.
inline constexpr int16_t kParseExecute = 0;    // the block about to run
inline constexpr int16_t kParseLookAhead = 1;  // a block read ahead of execution
inline constexpr int16_t kParseLabels = -1;    // a label scan: acts on nothing

// Longest texts of the readers, without their NUL.
inline constexpr int kIsoNumberChars = 49;     // a number, an expression between ( )
inline constexpr int kIsoValueTextChars = 63;  // the right side of '='
inline constexpr int kIsoLabelChars = 65;      // labels, targets, command contents
inline constexpr int kIsoGlobalCount = 32767;  // globals 1..32767

// One line being read on one head.
struct IsoLineScan {
  const IsoDialect& dialect;
  HeadArea& area;
  int16_t parseMode;
  const char* text;  // the line without its comments: no NUL before length, a NUL at length
  int length;
  // Bytes of text's buffer that may be read (more than length), so that a short number is
  // looked at eight characters at a time; 0 when only the line may be read.
  int readable = 0;

  bool Acts() const { return parseMode != kParseLabels; }  // assignments, I/O, messages
  char At(int pos) const { return pos >= 0 && pos < length ? text[pos] : '\0'; }
};

// ---- characters ----
inline bool IsIsoDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsIsoBlank(char c) { return c == ' ' || c == '\t'; }
// IsIsoBlank behind one test that every letter, digit and sign fails, as nearly every character
// the word scan and the value readers look at is one of those.
inline bool IsIsoBlankAfterPreTest(char c) {
  return static_cast<unsigned char>(c) <= ' ' && IsIsoBlank(c);
}
inline char IsoUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Runs word(pos, next, end) over the line: at each word position the reader consumes its
// word and sets next behind it (the scan moves on at least one character) or end. Returns
// 0 at the line's end or where a reader ends it, else the first reader's error code. Blanks
// between words are passed over here: every dialect's reader takes one as nothing. The line's
// NUL stops the blanks.
template <class Word>
int16_t ScanIsoWords(const IsoLineScan& scan, Word&& word) {
  const char* const text = scan.text;
  const int length = scan.length;
  assert(text[length] == '\0');
  int pos = 0;
  for (;;) {
    while (IsIsoBlankAfterPreTest(text[pos])) ++pos;
    if (pos >= length) return 0;
    int next = pos + 1;
    bool end = false;
    const int16_t code = word(pos, next, end);
    if (code != 0) return code;
    if (end) return 0;
    pos = next > pos + 1 ? next : pos + 1;
  }
}

// Whether text at pos begins with word (upper case), letters compared without case.
bool IsoTextStartsWith(const IsoLineScan& scan, int pos, const char* word);

// Copies text into a field of capacity bytes, cut at the field, always NUL-terminated.
void CopyIsoText(char* field, int capacity, const char* text, int length);
// Appends the same way.
void AppendIsoText(char* field, int capacity, const char* text, int length);

// The integer part of a finite value, saturated into 64 bits.
int64_t IsoIntegerPart(double value);

// ---- values ----
enum class IsoValueKind : int16_t {
  Ok,         // value read
  NoText,     // nothing that starts a value follows; next is where the reader began
  Failed,     // a value text that cannot be read (evaluator error, bad reference, too long)
  NotFinite,  // a value text whose value is NaN or infinite
};
struct IsoValue {
  IsoValueKind kind = IsoValueKind::NoText;
  double value = 0.0;
  int next = 0;
};

// The value behind an address letter (pos: behind the letter): blanks, an optional '-',
// then a number, an expression in the dialect's brackets or a variable reference.
inline IsoValue ParseWordValue(const IsoLineScan& scan, int pos);
// ParseWordValue where pos is known to stand within the line or at its NUL (behind a word's
// letter), which spares the test of pos.
inline IsoValue ParseWordValueInLine(const IsoLineScan& scan, int pos);
// ParseWordValue, then a lone I behind the value, which marks the axis incremental (pos: behind
// an axis letter, so within the line or at its NUL). next may stand past blanks behind the
// value, which the word scan passes over.
inline IsoValue ParseAxisValue(const IsoLineScan& scan, int pos, bool& incremental);
// ParseWordValue's every value but a short number (p: behind the blanks and a leading '-').
IsoValue ParseOtherWordValue(const IsoLineScan& scan, int pos, int p, bool negative);
// The head's ParameterCount held within 0..8000.
int IsoParameterCount(const HeadArea& area);
// Whether c (either case) is one of the dialect's variable letters.
bool IsIsoVariableLetter(const IsoDialect& dialect, char c);
// The global a number written in the dialect names (0 when none can be).
int64_t IsoGlobalNumber(const IsoDialect& dialect, int64_t n);
// The value of variable letter (upper case) with number n; false when it cannot be read.
bool ReadIsoVariable(const IsoLineScan& scan, char letter, int64_t n, double& value);
// Evaluates text (copied, blanks dropped) with the dialect's evaluator, with the head's
// parameters unless the scan is a label scan.
IsoValueKind EvaluateIsoText(const IsoLineScan& scan, const char* text, int length, double& value);

// The right side of '=' (or of "?=" and "$=", or of OUTPUT(...)=).
struct IsoRightSide {
  enum Kind : int16_t { Value, NotFinite, Ask, Unreadable } kind = Unreadable;
  double value = 0.0;
  int next = 0;
};
IsoRightSide ParseIsoValue(const IsoLineScan& scan, int pos);

// Digits, blanks and '=' right behind a letter: n (0 is a number like any other) and the
// position behind '='; false when the letter does not start an assignment.
inline bool ParseAssignIndex(const IsoLineScan& scan, int pos, int64_t& n, int& next);
// The saturated number of the digits at pos (ParseAssignIndex's n).
int64_t IsoAssignIndexValue(const IsoLineScan& scan, int pos);

// N and $: at most one blank, then 1 to 33 digits.
bool ParseUnsignedInteger(const IsoLineScan& scan, int pos, double& value, int& next);

// T n[.m]: at most one blank, the digits of n, then optionally '.', at most one blank and
// the digits of m. next is behind the last digit read.
struct IsoToolWord {
  bool read = false;  // n has digits, and a point has digits behind it
  int64_t tool = 0;
  bool hasCorrector = false;
  int64_t corrector = 0;
  int next = 0;
};
IsoToolWord ParseToolWord(const IsoLineScan& scan, int pos);

// ---- the short numbers, read inline by every word reader ----

// The powers of ten a double holds exactly.
inline constexpr double kIsoPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr int kIsoPowerCount = static_cast<int>(std::size(kIsoPowersOfTen));
// The same powers, then their negations: a quotient rounds alike for either sign, so dividing by
// the negated power is the negated quotient bit for bit, -0 for no digits included.
inline constexpr auto kIsoSignedPowersOfTen = [] {
  std::array<double, 2 * kIsoPowerCount> powers{};
  for (int i = 0; i < kIsoPowerCount; ++i) {
    powers[i] = kIsoPowersOfTen[i];
    powers[kIsoPowerCount + i] = -kIsoPowersOfTen[i];
  }
  return powers;
}();

inline int SkipIsoBlanks(const IsoLineScan& scan, int pos) {
  while (pos < scan.length && IsIsoBlank(scan.text[pos])) ++pos;
  return pos;
}

// The digits of a number whose end stands within the eight characters at text, at most one
// point among them: their value, how many characters they take and how many digits follow the
// point. false when its end is not among them or no digit is, for the loops to decide.
inline bool ReadIsoDigitsOfEight(const char* text, uint64_t& digits, int& length, int& fraction) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  uint64_t word = 0;
  std::memcpy(&word, text, sizeof word);
  const uint64_t values = word ^ (0x30 * kOnes);  // a digit's byte holds its value
  // A byte other than a digit sets the top bit of its byte in values or in values + 0x76. Only
  // such a byte carries into the next, and a point (0x1E) carries none: the lowest two marks are
  // exact, each the top bit alone.
  uint64_t others = (values | (values + 0x76 * kOnes)) & (0x80 * kOnes);
  if (others == 0) return false;
  int end = std::countr_zero(others) / 8;
  int point = -1;
  if (text[end] == '.') {
    point = end;
    others &= others - 1;
    if (others == 0) return false;
    end = std::countr_zero(others) / 8;
  }
  const int count = point < 0 ? end : end - 1;
  if (count == 0) return false;
  uint64_t packed = values;
  if (point >= 0) {
    const uint64_t below = (uint64_t{1} << (8 * point)) - 1;
    packed = (values & below) | ((values >> 8) & ~below);
  }
  // The digits to the top bytes, the first the most significant, then summed in pairs, fours
  // and the eight.
  packed <<= 8 * (8 - count);
  packed = packed * 10 + (packed >> 8);
  constexpr uint64_t kPairs = 0x000000FF000000FFu;
  packed = ((packed & kPairs) * (100 + (uint64_t{1000000} << 32)) +
            ((packed >> 16) & kPairs) * (1 + (uint64_t{10000} << 32))) >>
           32;
  digits = packed;
  length = end;
  fraction = point < 0 ? 0 : end - point - 1;
  return true;
}

// A number of 1 to 15 digits with at most one point, right behind the blanks and a leading '-',
// is read in the scan that finds its end (eight characters at once where the buffer has them):
// its digits and the power of ten are exact doubles, so one division rounds it as from_chars
// does. Anything else is ParseOtherWordValue's. The digit loops stop at the line's NUL (no
// digit) without a test of the length. At the NUL itself the blanks and the sign take nothing
// and no digit is found: the value is ParseOtherWordValue's from pos, as ParseWordValue's.
inline IsoValue ParseWordValueInLine(const IsoLineScan& scan, int pos) {
  constexpr int kMostShortDigits = 15;
  assert(scan.text[scan.length] == '\0');
  assert(pos >= 0 && pos <= scan.length);
  const char* const text = scan.text;
  // The line's NUL stops the blanks; at the NUL the digit loops find no digit and hand it on
  // as ParseOtherWordValue's.
  int p = pos;
  while (IsIsoBlankAfterPreTest(text[p])) ++p;
  // The sign is taken without a branch: a contour's values change sign unpredictably.
  const bool negative = text[p] == '-';
  p += negative ? 1 : 0;
  uint64_t digits = 0;  // wraps only past 19 digits, never used then
  int length = 0;
  int fraction = 0;
  if (!(std::endian::native == std::endian::little && p + 8 <= scan.readable &&
        ReadIsoDigitsOfEight(text + p, digits, length, fraction))) {
    const int start = p;
    // The digits before the point, then the point and the digits behind it (a second point
    // ends the number).
    const auto readDigits = [text, &p, &digits] {
      for (;; ++p) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[p]) - '0');
        if (digit > 9) break;
        digits = digits * 10 + digit;
      }
    };
    readDigits();
    int point = -1;
    if (text[p] == '.') {
      point = p++;
      readDigits();
    }
    const int count = p - start - (point < 0 ? 0 : 1);
    if (count < 1 || count > kMostShortDigits)
      return ParseOtherWordValue(scan, pos, start, negative);
    length = p - start;
    fraction = point < 0 ? 0 : p - point - 1;
    p = start;
  }
  // Below 10^15: the signed conversion, which needs no test of the top bit, is exact. The sign
  // goes with the power, so that the quotient is the value with no step behind the division.
  IsoValue result;
  // A second point right behind the digits (X1.2.3) makes the text no number.
  result.kind = text[p + length] == '.' ? IsoValueKind::Failed : IsoValueKind::Ok;
  result.value = static_cast<double>(static_cast<int64_t>(digits)) /
                 kIsoSignedPowersOfTen[fraction + (negative ? kIsoPowerCount : 0)];
  result.next = p + length;
  return result;
}

// A reader may ask past the line's NUL (a letter's second character on).
inline IsoValue ParseWordValue(const IsoLineScan& scan, int pos) {
  if (pos >= scan.length) return ParseOtherWordValue(scan, pos, pos, false);
  return ParseWordValueInLine(scan, pos);
}

// The position behind a lone I at next or past blanks behind it (next: behind an axis value),
// which marks the axis incremental; -1 when none stands there.
inline int IsoIncrementalMarkEnd(const IsoLineScan& scan, int next) {
  const int mark = SkipIsoBlanks(scan, next);
  if (IsoUpper(scan.At(mark)) != 'I') return -1;
  const char after = scan.At(SkipIsoBlanks(scan, mark + 1));
  if (IsIsoDigit(after) || after == scan.dialect.open || after == '+' || after == '-' ||
      after == '.')
    return -1;
  return mark + 1;
}

[[gnu::always_inline]] inline IsoValue ParseAxisValue(const IsoLineScan& scan, int pos,
                                                      bool& incremental) {
  incremental = false;
  IsoValue value = ParseWordValueInLine(scan, pos);
  if (value.kind != IsoValueKind::Ok) return value;
  // Mostly the next word's letter, a blank and that letter, or the line's end stands right
  // behind the value, which ends at the line's NUL at the latest; the end is told first, as its
  // tests are the longest below. Past a blank the scan would pass it over anyway. A character OR
  // 0x20 is a lower-case letter exactly where it is a letter of either case.
  const char* const behind = scan.text + value.next;
  if (behind[0] == '\0') return value;
  if (IsIsoBlank(behind[0])) {
    const auto second = static_cast<unsigned char>(behind[1] | 0x20);
    if (second >= 'a' && second <= 'z' && second != 'i') {
      ++value.next;
      return value;
    }
  } else if ((behind[0] | 0x20) != 'i') {
    return value;
  }
  const int end = IsoIncrementalMarkEnd(scan, value.next);
  if (end >= 0) {
    incremental = true;
    value.next = end;
  }
  return value;
}

// Most letters assign nothing (G1, L5...): their digits are counted before any is summed.
inline bool ParseAssignIndex(const IsoLineScan& scan, int pos, int64_t& n, int& next) {
  int p = pos;
  while (p < scan.length && IsIsoDigit(scan.text[p])) ++p;
  if (p == pos) return false;
  p = SkipIsoBlanks(scan, p);
  if (scan.At(p) != '=') return false;
  n = IsoAssignIndexValue(scan, pos);
  next = p + 1;
  return true;
}
