// Labels, calls and conditions. Names of 1 to 65 characters are kept whole in text2; a
// longer one fails the line rather than being cut, so that two labels never meet on a
// shared beginning.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);

// The name from start to the next blank, tab or the line's end.
int NameEnd(const IsoLineScan& scan, int start) {
  int end = start;
  while (end < scan.length && !IsIsoBlank(scan.text[end])) ++end;
  return end;
}

// text2 is shared by labels, calls and jump targets, so a later name in the block overwrites an
// earlier one. On failure it stays unchanged.
template <class Block>
int16_t KeepName(const IsoLineScan& scan, Block& block, int start, int end) {
  const int length = end - start;
  if (length < 1 || length > kIsoLabelChars) return kSyntax;
  CopyIsoText(block.text2, sizeof block.text2, scan.text + start, length);
  return 0;
}

bool ValueFollows(const IsoLineScan& scan, int pos) {
  const IsoValueKind kind = ParseWordValue(scan, pos).kind;
  // NotFinite counts as a value, so a K with a NaN behind it is split off as a K word and not
  // swallowed into the called name.
  return kind == IsoValueKind::Ok || kind == IsoValueKind::NotFinite;
}

}  // namespace

int16_t ReadCncQuotedLabel(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  // pos is at the opening quote. Blanks behind it are skipped, and a name that runs to a blank or
  // the line's end needs no closing quote.
  const int start = SkipIsoBlanks(scan, pos + 1);
  int end = start;
  while (end < scan.length && !IsIsoBlank(scan.text[end]) && scan.text[end] != '"') ++end;
  // A quote that ends the label closes it.
  next = scan.At(end) == '"' ? end + 1 : end;
  const int16_t result = KeepName(scan, block, start, end);
  if (result == 0) block.labelDefined = 1;
  return result;
}

// L=NAME defines a label, L NAME calls one. The '=' form skips no blanks, so L= NAME has an empty
// name and fails.
template <class Block>
int16_t ReadCncLabelOrCall(const IsoLineScan& scan, Block& block, int pos, int& next) {
  if (scan.At(pos + 1) == '=') {
    const int end = NameEnd(scan, pos + 2);
    next = end;
    const int16_t result = KeepName(scan, block, pos + 2, end);
    if (result == 0) block.labelDefined = 1;
    return result;
  }
  const int start = SkipIsoBlanks(scan, pos + 1);
  int end = start;
  while (end < scan.length && !IsIsoBlank(scan.text[end])) {
    if (IsoUpper(scan.text[end]) == 'K') {
      // LSUB K3 and LSUBK3 call SUB with K 3; LSUBK calls SUBK.
      if (ValueFollows(scan, end + 1)) break;
      // Once a K has no value behind it, the rest up to the blank belongs to the name, later Ks
      // included.
      end = NameEnd(scan, end);
      break;
    }
    ++end;
  }
  next = end;
  const int16_t result = KeepName(scan, block, start, end);
  if (result == 0) block.jumpKind = static_cast<int16_t>(IsoJumpKind::Call);
  return result;
}

// Reads a variable with its number and the operator, and takes the variable's value at once. On
// false neither comparison nor next is written.
bool ParseIsoComparison(const IsoLineScan& scan, int pos, IsoComparison& comparison, int& next) {
  int p = pos;
  const char letter = IsoUpper(scan.At(p));
  if (!IsIsoVariableLetter(scan.dialect, letter) || !IsIsoDigit(scan.At(p + 1))) return false;
  int64_t n = 0;
  // Saturated well above every variable number.
  for (++p; IsIsoDigit(scan.At(p)); ++p)
    n = std::min<int64_t>(n * 10 + (scan.At(p) - '0'), 1000000);
  double variable = 0.0;
  if (!ReadIsoVariable(scan, letter, n, variable) || !std::isfinite(variable)) return false;
  p = SkipIsoBlanks(scan, p);

  const char first = scan.At(p);
  char second = scan.At(p + 1);
  if (first != '=' && first != '<' && first != '>') return false;
  // Keeps the second character only for <=, >= and <>. After a leading '=' it is always dropped,
  // so next moves by one and the character behind is left to the value text.
  if (!(second == '=' || (first == '<' && second == '>')) || first == '=') second = '\0';
  next = p + (second != '\0' ? 2 : 1);
  comparison.variable = variable;
  comparison.first = first;
  comparison.second = second;
  return true;
}

bool IsoComparisonHolds(const IsoComparison& c, double value) {
  if (c.first == '=') return c.variable == value;
  if (c.first == '>') return c.second == '=' ? c.variable >= value : c.variable > value;
  if (c.second == '=') return c.variable <= value;
  if (c.second == '>') return c.variable != value;
  return c.variable < value;
}

template <class Block>
int16_t ReadCncCondition(const IsoLineScan& scan, Block& block, int pos, int& next) {
  // Set first, so that a syntax error before the name leaves nothing of the line to read.
  next = scan.length;
  IsoComparison comparison;
  int p = 0;
  if (!ParseIsoComparison(scan, SkipIsoBlanks(scan, pos + 1), comparison, p)) return kSyntax;

  int close = p;
  while (close < scan.length && scan.text[close] != '}') ++close;
  // Needs a closing brace and a value text between the operator and it, of at most kIsoNumberChars
  // characters.
  if (close >= scan.length || close == p || close - p > kIsoNumberChars) return kSyntax;
  double value = 0.0;
  if (EvaluateIsoText(scan, scan.text + p, close - p, value) != IsoValueKind::Ok) return kSyntax;

  // The target starts right behind the brace; a blank there makes the name empty and the line
  // fails.
  const int end = NameEnd(scan, close + 1);
  next = end;
  const int16_t result = KeepName(scan, block, close + 1, end);
  if (result != 0) return result;
  // The target is checked and stored in text2 even when the condition is false, so a bad name
  // fails either way. Only jumpKind tells whether to jump: with the variable at 5, >=3 sets it and
  // <3 leaves it as it was.
  if (IsoComparisonHolds(comparison, value))
    block.jumpKind = static_cast<int16_t>(IsoJumpKind::Jump);
  return 0;
}

template int16_t ReadCncLabelOrCall(const IsoLineScan&, IsoBlock&, int, int&);
template int16_t ReadCncLabelOrCall(const IsoLineScan&, IsoBlockTornio&, int, int&);
template int16_t ReadCncCondition(const IsoLineScan&, IsoBlock&, int, int&);
template int16_t ReadCncCondition(const IsoLineScan&, IsoBlockTornio&, int, int&);
