#pragma once
// The word readers of the ISO line parsers. The CNC readers serve both CNC dialects; the
// templates serve the CNC, drilling and lathe records alike (the drilling parser and the
// lathe's read these words as the CNC dialects do, the dialect deciding the few
// differences). Each takes
// the position behind its letter (or at its first character where said), fills the block
// and returns 0 or the error code, with next behind what it read.
#include <cstdint>
#include <type_traits>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/iso/block/iso_value_readers.h"

// 0..8 for X Y Z A B C U V W (upper case), else -1.
inline int IsoAxisIndex(char upper) {
  constexpr char kAxes[] = "XYZABCUVW";
  for (int i = 0; i < kIsoBlockAxes; ++i)
    if (kAxes[i] == upper) return i;
  return -1;
}

// G33, G34 and the cycles G81-G86, G88, G89: motion codes that change geometry in every
// dialect.
inline bool IsIsoCycleCode(int64_t c) {
  return c == 33 || c == 34 || (c >= 81 && c <= 86) || c == 88 || c == 89;
}

// Motion code 2 or 3.
inline bool IsIsoArcBlock(const IsoAddressWords& w) {
  return w.motionFlag != 0 && (w.motionCode == 2 || w.motionCode == 3);
}

// ---- address words (iso_cnc_address_words.cpp) ----
// axis 0..8: X Y Z A B C U V W. Only the CNC record counts the axes written without value.
// Inline: two or three of them stand in most lines.
template <class Block>
[[gnu::always_inline]] inline int16_t ReadIsoAxisWord(const IsoLineScan& scan, Block& block,
                                                      int axis, int pos, int& next) {
  if (block.axisFlag[axis] != 0) return static_cast<int16_t>(IsoParseError::AxisWord);
  bool incremental = false;
  const IsoValue value = ParseAxisValue(scan, pos, incremental);
  next = value.next;
  block.hasWords = 1;
  block.hasGeometry = 1;
  switch (value.kind) {
    case IsoValueKind::Ok:
      block.axisFlag[axis] = 1;
      block.axisValue[axis] = value.value;
      block.axisIncremental[axis] = incremental ? 1 : 0;
      return 0;
    case IsoValueKind::NotFinite:
    case IsoValueKind::Failed:  // a value text that cannot be read is no move to 0
      return static_cast<int16_t>(IsoParseError::Syntax);
    default:
      block.axisFlag[axis] = 2;
      if constexpr (std::is_same_v<Block, IsoBlock>) {  // the drilling record keeps no order
        ++block.valuelessAxisCount;
        block.axisOrdinal[axis] = block.valuelessAxisCount;
      }
      return 0;
  }
}

// Axis letters written without a value name axes only where a G code reads them so (the CNC
// plane codes in a block without motion word, G201); anywhere else they would move to 0. 0, or
// the axis word's code.
template <class Block>
int16_t CheckValuelessAxes(const Block& block) {
  bool named = false;
  if constexpr (std::is_same_v<Block, IsoBlock>) {
    named = block.g201Mark != 0 ||
            (block.gPlane >= 17 && block.gPlane <= 19 && block.words.motionFlag == 0);
  }
  if (named) return 0;
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    if (block.axisFlag[axis] == 2) return static_cast<int16_t>(IsoParseError::AxisWord);
  }
  return 0;
}

// DX, DY, D as value word (the dialect's or the head's MachineType) or D as corrector.
template <class Block>
int16_t ReadIsoDWord(const IsoLineScan& scan, Block& block, int pos, int& next);
// F S H I J K Q O (letter in upper case).
template <class Block>
int16_t ReadIsoValueWord(const IsoLineScan& scan, Block& block, char letter, int pos, int& next);
// N or $ (upper case): ParseUnsignedInteger into nFlag/nValue or dollarFlag/dollarValue.
template <class Block>
int16_t ReadIsoNumberWord(const IsoLineScan& scan, Block& block, char letter, int pos, int& next);
// The CNC's N $ T, and the words of ReadIsoValueWord.
int16_t ReadCncAddressWord(const IsoLineScan& scan, IsoBlock& block, char letter, int pos,
                           int& next);
// The arc radius R.
int16_t ReadCncRadius(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// The full dialect's separate r word.
int16_t ReadCncSmallR(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// The full dialect's marks # and & (letter: the mark).
int16_t ReadCncMark(IsoBlock& block, char mark);

// ---- G and M (iso_cnc_g_m_words.cpp) ----
// Every form of the G word: ReadCncGWord's result wherever its short path does not decide.
int16_t ReadCncGWordAnyForm(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// The G code's motion word or slot in the block.
int16_t ApplyCncGCode(const IsoLineScan& scan, IsoBlock& block, int64_t code);
// Inline: nearly every block holds one.
inline int16_t ReadCncGWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  // Mostly one or two digits and then a letter, a blank and a letter or the line's end (G1 X,
  // G41G1): no digit, point or '=' follows them, so they are the code, without the general
  // reader's frame. The line's NUL stops every look at its end.
  const char* const text = scan.text + pos;
  auto code = static_cast<unsigned>(static_cast<unsigned char>(text[0]) - '0');
  if (code <= 9) {
    int n = 1;
    const auto second = static_cast<unsigned>(static_cast<unsigned char>(text[1]) - '0');
    if (second <= 9) {
      code = code * 10 + second;
      n = 2;
    }
    // The end is behind the blank as well, which the scan would otherwise pass over next.
    int end = n;
    if (IsIsoBlank(text[end])) ++end;
    const char behind = text[end];
    const char upper = IsoUpper(behind);
    if ((upper >= 'A' && upper <= 'Z') || behind == '\0') {
      next = pos + end;
      // G1, G2 or G3 as a block's first motion code, as nearly every block has it: set here
      // without the call, as ApplyCncGCode sets it.
      IsoAddressWords& w = block.words;
      if (code >= 1 && code <= 3 && w.motionFlag == 0) {
        w.motionFlag = 1;
        w.motionCode = static_cast<int16_t>(code);
        block.hasWords = 1;
        block.hasGeometry = 1;
        if (scan.Acts()) scan.area.LastArcCode = static_cast<int16_t>(code == 1 ? 0 : code);
        return 0;
      }
      return ApplyCncGCode(scan, block, code);
    }
  }
  return ReadCncGWordAnyForm(scan, block, pos, next);
}
template <class Block>
int16_t ReadIsoMWord(const IsoLineScan& scan, Block& block, int pos, int& next);

// ---- parameters, globals, values without letter (iso_cnc_variable_words.cpp) ----
// The dialect's parameter letter at pos: an assignment (unreadable: its code, see
// AssignIsoParameter), else a value without letter.
template <class Block>
int16_t ReadCncParameterWord(const IsoLineScan& scan, Block& block, int pos, int& next,
                             int16_t unreadable);
// Parameter index (from 0) = right side (pos behind '='): a value, or '?'/'$' for a prompt
// (kind 2 in parse mode 0, 3 in parse mode 1); out of range or not finite: -16; unreadable
// gives unreadable (0: passed over). The range is checked only where the line acts.
template <class Block>
int16_t AssignIsoParameter(const IsoLineScan& scan, Block& block, int64_t index, int pos, int& next,
                           int16_t unreadable);
// Global global = right side, or a prompt of kind 1; outside 1..32767: -16; unreadable and
// not finite give the word's codes (CNC -4, drilling -21; the lathe's mode 1 passes an
// unreadable one over).
template <class Block>
int16_t AssignIsoGlobal(const IsoLineScan& scan, Block& block, int64_t global, int pos, int& next,
                        int16_t unreadable, int16_t notFinite);
// A value without letter starting at pos itself: -1 at the line's start, for a second one
// and for one that cannot be read.
template <class Block>
int16_t ReadIsoFreeValue(const IsoLineScan& scan, Block& block, int pos, int& next);

// ---- labels, calls, conditions (iso_cnc_jump_words.cpp); pos at the quote, L or { ----
// The label, call and condition forms of the older dialect also serve the lathe's mode 1.
int16_t ReadCncQuotedLabel(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
template <class Block>
int16_t ReadCncLabelOrCall(const IsoLineScan& scan, Block& block, int pos, int& next);
template <class Block>
int16_t ReadCncCondition(const IsoLineScan& scan, Block& block, int pos, int& next);

// ---- a condition's variable, operator and comparison, for every dialect ----
// At pos: the variable letter and its digits, blanks, then = > < >= <= or <>. variable is
// its value (finite); next is behind the operator. False when any part cannot be read.
struct IsoComparison {
  double variable = 0.0;
  char first = '\0';   // = > <
  char second = '\0';  // '=' of >= <=, '>' of <>, else NUL
};
bool ParseIsoComparison(const IsoLineScan& scan, int pos, IsoComparison& comparison, int& next);
bool IsoComparisonHolds(const IsoComparison& comparison, double value);
