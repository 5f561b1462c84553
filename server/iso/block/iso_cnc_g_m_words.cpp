// G and M words of the CNC dialects.
//
// A G code is either the block's one motion code (0-4, 33, 34, 52, 70, 71, 78-86, 88, 89,
// 92, the free codes 5-99 and 100-999) or fills a slot of its own group (17-19, 40-42, 49,
// 50, 51, 53-62, 75, 76, 90, 91); some do both. A G whose value cannot be read fails: only a
// letter with no value text behind it counts as G0.
#include <cstdint>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t kGError = static_cast<int16_t>(IsoParseError::GWord);
constexpr int16_t kMError = static_cast<int16_t>(IsoParseError::MWord);

// Applies one code to one block. It holds only references, so it is built on the spot and must not
// outlive the scan or the block. Motion fills the single motion code, Slot a group field, and
// MotionAndSlot both.
class GCode {
 public:
  GCode(const IsoLineScan& scan, IsoBlock& block) : scan_(scan), block_(block) {}

  int16_t Apply(int64_t c) {
    IsoAddressWords& w = block_.words;
    switch (c) {
      case 0:
        // G0 may take over from a G80 read before it, and G0 G80 below keeps the 0, so both orders
        // end with motion code 0.
        if (w.motionFlag != 0 && w.motionCode != 80) return kGError;
        return Motion(0, true, true);
      case 1:
        // G1 goes through Arc because it must also clear the remembered arc direction.
        return Arc(1);
      case 2:
      case 3:
        return Arc(static_cast<int16_t>(c));
      case 4:
        // The one fixed motion code here that does not mark geometry.
        return Motion(4, false, false);
      case 17:
      case 18:
      case 19:
        return Slot(block_.gPlane, c);
      case 32:
        // G32 takes no motion code and no slot, so it can stand beside others; it only sets the
        // jump kind.
        block_.jumpKind = static_cast<int16_t>(IsoJumpKind::BodyEnd);
        return 0;
      case 40:
        // G40 has a field apart from G41 and G42, so it may share a block with one of them, while
        // G41 and G42 exclude each other.
        block_.g40Present = 1;
        return Slot(block_.g40, c);
      case 41:
      case 42:
        return Slot(block_.gCompSide, c);
      case 49:
        return Slot(block_.g49, c);
      case 50:
      case 51: {
        const int16_t result = Slot(block_.g50, c);
        if (result != 0) return result;
        // A motion code read earlier in the block is dropped, one read later still enters: G1 G50
        // ends without motion, G50 G1 with code 1. The arc memory is cleared as well, so a later
        // I, J or R has no direction to take.
        w.motionFlag = 0;
        if (scan_.Acts()) scan_.area.LastArcCode = 0;
        return 0;
      }
      case 52:
      case 92:
        // Both codes store 92 in the slot; only motionCode tells G52 from G92.
        return MotionAndSlot(c, block_.g92, 92);
      case 53:
      case 54:
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
        // One field per code, index 0 for G53 up to 6 for G59: G54 and G55 may share a block, G54
        // twice fails.
        return Slot(block_.g53to59[c - 53], c);
      case 60:
      case 61:
        return Slot(block_.g60, c);
      case 62:
        return Slot(block_.g62, c);
      case 70:
      case 71:
        return MotionAndSlot(c, block_.g70, c);
      case 75:
      case 76:
        return Slot(block_.g75, c);
      case 78:
      case 79:
        return MotionAndSlot(c, block_.g78, c);
      case 80:
        // Set before the motion code is examined, so it holds even when an earlier G0 keeps its
        // place. With any other motion code, such as G1 G80, the word fails.
        block_.hasGeometry = 1;
        if (w.motionFlag == 0) return Motion(80, true, true);
        return w.motionCode == 0 ? 0 : kGError;
      case 90:
      case 91:
        return Slot(block_.g90, c);
      default:
        break;
    }
    if (IsIsoCycleCode(c)) return Motion(static_cast<int16_t>(c), true, true);
    // Comes after the named codes and the cycles. What is left takes the motion code without
    // marking geometry, and the limit keeps the cast to int16_t exact.
    if (c < 0 || c > 999) return kGError;
    if (c == 201 && scan_.dialect.older) block_.g201Mark = 1;
    return Motion(static_cast<int16_t>(c), false, true);
  }

 private:
  int16_t Motion(int16_t code, bool geometry, bool allowReplace80) {
    IsoAddressWords& w = block_.words;
    // One motion code per block. The exception needs code 0 over a stored 80, so allowReplace80
    // has no effect for other codes.
    if (w.motionFlag != 0 && !(allowReplace80 && code == 0 && w.motionCode == 80)) return kGError;
    w.motionFlag = 1;
    w.motionCode = code;
    block_.hasWords = 1;
    if (geometry) block_.hasGeometry = 1;
    return 0;
  }
  int16_t Arc(int16_t code) {
    const int16_t result = Motion(code, true, false);
    // Remembered only after Motion has accepted the code and only when the scan acts. 2 and 3 are
    // kept for later blocks that give X, Y, I, J or R without a G; 1 stores 0, which means no arc.
    if (result == 0 && scan_.Acts()) scan_.area.LastArcCode = code == 1 ? 0 : code;
    return result;
  }
  int16_t Slot(int16_t& field, int64_t code) {
    // 0 means empty, which works because the codes stored here start at 17.
    if (field != 0) return kGError;
    field = static_cast<int16_t>(code);
    block_.hasGeometry = 1;
    return 0;
  }
  int16_t MotionAndSlot(int64_t code, int16_t& field, int64_t slotValue) {
    const int16_t result = Motion(static_cast<int16_t>(code), true, false);
    return result != 0 ? result : Slot(field, slotValue);
  }

  const IsoLineScan& scan_;
  IsoBlock& block_;
};

// Together InGroupA and InGroupB cover 0 to 9999 without overlap. A code moved between them must
// leave one list and enter the other, or it is stored in the wrong pair or refused.
bool InGroupA(int64_t m) {
  return m == 3 || m == 4 || m == 7 || m == 8 || m == 10 || m == 11 || (m >= 13 && m <= 19) ||
         (m >= 31 && m <= 999);
}

bool InGroupB(int64_t m) {
  return m == 0 || m == 1 || m == 2 || m == 5 || m == 6 || m == 9 || m == 12 ||
         (m >= 20 && m <= 30) || (m >= 1000 && m <= 9999);
}

// Two places per group, filled in reading order. M3 M7 fills group A, and a further M8 fails
// although group B is still free. A repeated code takes a second place.
int16_t Store(int16_t& flag1, int32_t& code1, int16_t& flag2, int32_t& code2, int64_t m) {
  if (flag1 == 0) {
    flag1 = 1;
    code1 = static_cast<int32_t>(m);
  } else if (flag2 == 0) {
    flag2 = 1;
    code2 = static_cast<int32_t>(m);
  } else {
    return kMError;
  }
  return 0;
}

}  // namespace

int16_t ReadCncGWordAnyForm(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  // Up to four digits right behind the letter (G100): without a point or a '=' behind them
  // they are the code, read once; every other form as below.
  const char* const text = scan.text;
  int p = pos;
  int64_t digits = 0;
  for (; p < pos + 4 && IsIsoDigit(text[p]); ++p) digits = digits * 10 + (text[p] - '0');
  // A fifth digit, a point or an '=' (even after blanks) sends the text to the general parsers
  // below; G10 = 5 must not run as G10.
  if (p > pos && !IsIsoDigit(text[p]) && text[p] != '.' && scan.At(SkipIsoBlanks(scan, p)) != '=') {
    next = p;
    return GCode(scan, block).Apply(digits);
  }
  int64_t n = 0;
  int after = 0;
  if (ParseAssignIndex(scan, pos, n, after))
    return AssignIsoGlobal(scan, block, n, after, next, kGError, kGError);
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  // G without a number is no G0: a rapid nobody wrote.
  if (value.kind != IsoValueKind::Ok) return kGError;
  // The fraction is cut, so G2.0 acts as G2.
  return GCode(scan, block).Apply(IsoIntegerPart(value.value));
}

// For callers that already hold the code as a number; the same rules and side effects apply as for
// a G read from text.
int16_t ApplyCncGCode(const IsoLineScan& scan, IsoBlock& block, int64_t code) {
  return GCode(scan, block).Apply(code);
}

template <class Block>
int16_t ReadIsoMWord(const IsoLineScan& scan, Block& block, int pos, int& next) {
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  if (value.kind != IsoValueKind::Ok) return kMError;
  const int64_t m = IsoIntegerPart(value.value);
  IsoAddressWords& w = block.words;
  // Set before the group test, so a readable but refused number also marks the block. Only
  // negative codes and those above 9999 reach the error at the end.
  block.hasWords = 1;
  if (InGroupA(m)) return Store(w.mA1Flag, w.mA1, w.mA2Flag, w.mA2, m);
  if (InGroupB(m)) return Store(w.mB1Flag, w.mB1, w.mB2Flag, w.mB2, m);
  return kMError;
}

template int16_t ReadIsoMWord(const IsoLineScan&, IsoBlock&, int, int&);
template int16_t ReadIsoMWord(const IsoLineScan&, IsoBlockForatrice&, int, int&);
template int16_t ReadIsoMWord(const IsoLineScan&, IsoBlockTornio&, int, int&);
