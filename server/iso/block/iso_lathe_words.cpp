// The lathe heads' own words. The two G tables share one set of moves (motion, slot, forced
// motion); which flags a code sets is each dialect's.
#include "server/iso/block/iso_lathe_words.h"

#include <cmath>
#include <cstdint>

#include "server/config/global_variables.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_drill_words.h"
#include "server/iso/block/iso_g_table.h"
#include "server/iso/block/iso_message_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t Code(IsoParseError error) { return static_cast<int16_t>(error); }
constexpr int16_t kGError = Code(IsoParseError::GWord);
constexpr int16_t kSyntax = Code(IsoParseError::Syntax);
constexpr int16_t kDError = Code(IsoParseError::DValueWord);

// Sorts a G code into the lathe block for either dialect. A motion or slot already taken refuses
// the next code of its kind, while codes of different groups, such as G17 and G1, can share a
// block.
class LatheGCode : public IsoGTable<IsoBlockTornio> {
 public:
  using IsoGTable::IsoGTable;

  // Motions and cycles are tested first, then the shared slots, then this dialect's own codes.
  // What remains up to 999 becomes a motion without the geometry mark.
  int16_t Mode1(int64_t c) {
    if ((c >= 0 && c <= 3) || c == 80 || IsIsoCycleCode(c)) return Motion(c, true);
    int16_t result = 0;
    if (CommonSlot(c, result)) return result;
    switch (c) {
      case 4:
        return Motion(c, false);
      case 32:
        // Takes no motion, so the block can still hold a motion code.
        b_.jumpKind = static_cast<int16_t>(IsoJumpKind::BodyEnd);
        return 0;
      case 49:
        return Slot(b_.g49, c, true);
      case 52:
      case 92:
        // Both codes store 92 in the slot; only the motion code still tells G52 from G92.
        return MotionAndSlot(c, b_.g92, 92);
      case 53:
      case 54:
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
        // One slot for each code, G54 at index 1: different codes of the range can stand together,
        // but the same one twice is refused.
        return Slot(b_.g53to59[c - 53], c, true);
      case 70:
      case 71:
        return MotionAndSlot(c, b_.g70, c);
      case 75:
      case 76:
        return Slot(b_.g75, c, true);
      case 78:
      case 79:
        return MotionAndSlot(c, b_.g78, c);
      case 90:
      case 91:
        return Slot(b_.g90, c, true);
      default:
        break;
    }
    if (c < 0 || c > 999) return Refused();
    return Motion(c, false);
  }

  int16_t Mode2(int64_t c) {
    // A forced motion replaces one already held: G1 G32 ends with motion 32, while G32 G1 is
    // refused because the motion is then taken.
    if (c == 32 || c == 33) return SlotAndForced(b_.g32, c, c);  // threads
    if ((c >= 0 && c <= 3) || IsIsoCycleCode(c)) return Motion(c, true);
    int16_t result = 0;
    // G80 is forced here, where mode 1 refuses it after another motion, and G90 or G91 may be
    // repeated, the last one holding.
    if (CommonSlot(c, result) || DrillModeCode(c, result)) return result;
    switch (c) {
      case 6:
        return SlotAndForced(b_.g6, c, 6);
      case 23:
        // The motion code becomes 2, as for G2; the slot keeps 23 to tell them apart.
        return SlotAndForced(b_.g23, c, 2);
      case 48:
        return Slot(b_.g48, c, false);
      case 49:
        result = Slot(b_.g49Motion, c, false);
        if (result == 0) Forced(49, false);
        return result;
      case 52:
        return Slot(b_.g52, c, true);
      case 53:
      case 54:
        result = Slot(b_.g53Mode2, c, false);
        if (result == 0) b_.hasWords = 1;
        return result;
      case 55:
        // Stored just as mode 1 stores G54: value 54 at index 1.
        return Slot(b_.g53to59[54 - 53], 54, true);
      case 59:
        // Shares the slot of G50 and G51 and is stored as 51, so it is refused beside either of
        // them.
        return Slot(b_.g50, 51, true);
      case 64:
        return SlotAndForced(b_.g64, c, 64);
      case 70:
      case 71:
        result = Motion(c, true);
        if (result == 0) b_.g70 = static_cast<int16_t>(c);
        return result;
      case 75:
      case 76:
        // Accepted without any effect on the block.
        return 0;
      case 92:
        result = Motion(c, true);
        if (result == 0) b_.g92 = 92;
        return result;
      case 96:
        return Slot(b_.g96, c, true);
      default:
        break;
    }
    if (c < 0 || c > 999) return Refused();
    return Motion(c, false);
  }

  // Also clears the block's words mark, which a refusal by a taken motion or slot leaves as it
  // was.
  int16_t Refused() {
    b_.hasWords = 0;
    return kRefused;
  }

 private:
  int16_t MotionAndSlot(int64_t code, int16_t& field, int64_t slotValue) {
    const int16_t result = Motion(code, true);
    return result != 0 ? result : Slot(field, slotValue, true);
  }
  // The slot is tested first, so a repeated code is refused before the motion is touched.
  int16_t SlotAndForced(int16_t& field, int64_t code, int64_t motion) {
    const int16_t result = Slot(field, code, true);
    if (result == 0) Forced(motion, true);
    return result;
  }
};

// The G code behind the letter; a value that cannot be read is refused.
template <class Apply>
int16_t GCodeWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next, Apply apply) {
  const IsoValue value = ParseWordValue(scan, pos);
  // Set before the value is judged, so the caller gets a position on refusal too.
  next = value.next;
  LatheGCode table(block);
  if (value.kind != IsoValueKind::Ok) return table.Refused();
  return apply(table, IsoIntegerPart(value.value));
}

}  // namespace

int16_t ReadLatheGWordMode1(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  int64_t n = 0;
  int after = 0;
  // The assignment form is tried first; only text that is not one counts as a G code.
  if (ParseAssignIndex(scan, pos, n, after))
    return AssignIsoGlobal(scan, block, n, after, next, 0, kGError);
  return GCodeWord(scan, block, pos, next,
                   [](LatheGCode& table, int64_t c) { return table.Mode1(c); });
}

int16_t ReadDrillGWord(DrillLine<IsoBlockTornio>& line, int pos, int& next) {
  return GCodeWord(line.scan, line.block, pos, next,
                   [](LatheGCode& table, int64_t c) { return table.Mode2(c); });
}

int16_t ReadLatheRadiusMode1(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  const int16_t error = Code(IsoParseError::RWord);
  IsoAddressWords& w = block.words;
  // Only the words read so far count: in G2 R5 the 5 is a radius, but in R5 G2 the R stands alone
  // and the 5 is read on as a value without letter.
  if (IsIsoArcBlock(w)) {
    const IsoValue value = ParseWordValue(scan, pos);
    if (value.kind == IsoValueKind::NotFinite) return error;
    if (value.kind == IsoValueKind::Ok) {
      next = value.next;
      if (w.rFlag != 0) return error;
      w.rFlag = 1;
      w.rValue = value.value;
      block.hasWords = 1;
      return 0;
    }
  }
  // The letter alone; what follows it is read on as a value without letter.
  next = pos;
  if (block.rWithoutValue != 0) return error;
  block.rWithoutValue = 1;
  return 0;
}

int16_t ReadLatheQuotedMessage(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  next = pos + 1;
  if (block.messageFlag != 0) return kSyntax;
  if (!CopyDelimitedText(scan, pos + 1, block.text2, kIsoText2Chars, next)) return kSyntax;
  // Set only after the copy succeeds, so a text that cannot be taken does not count as a message.
  block.messageFlag = 1;
  return 0;
}

int SkipLatheComment(const IsoLineScan& scan, int pos) {
  // The comment is copied only to find its end, by the same reader as a quoted message, and then
  // dropped.
  char skipped[kIsoText2Chars];
  int next = pos + 1;
  if (!CopyDelimitedText(scan, pos + 1, skipped, sizeof skipped, next)) return pos + 1;
  return next;
}

int16_t ReadLatheDWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  IsoAddressWords& w = block.words;
  if (w.dValueFlag != 0) return kDError;
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  block.hasWords = 1;
  if (value.kind == IsoValueKind::NotFinite) return kDError;
  if (value.kind != IsoValueKind::Ok) {
    // 1 marks a D with a value, 2 a D without one; either refuses a second D in the block.
    w.dValueFlag = 2;
    return 0;
  }
  // Splits the word into a whole value and a tenths suffix: D3.2 gives 3 and 2. Rounding is needed
  // because 3.3 - 3 falls just short of 0.3 and cutting would give 2. D3.96 rounds to 10 tenths
  // and fails, and D-0.5 fails because its floor is -1.
  const double whole = std::floor(value.value);
  if (whole < 0.0) return kDError;
  w.dValueFlag = 1;
  w.dValue = whole;
  if (whole == value.value) return 0;
  // The tenths digit after rounding: D3.05 gives 0 and fails.
  const double tenths = std::round((value.value - whole) * 10.0);
  if (tenths < 1.0 || tenths > 9.0) return kDError;
  block.dSuffixFlag = 1;
  block.dSuffix = tenths;
  return 0;
}

bool IsLatheAidWord(const IsoLineScan& scan, int pos) {
  const char c = IsoUpper(scan.At(pos + 1));
  return c == 'T' || c == 'S' || c == '+' || c == '-' || c == 'A' || c == 'B';
}

// Call this only where IsLatheAidWord holds: a second letter other than T, S, A or a sign is read
// as EB.
int16_t ReadLatheAidWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  const char kind = IsoUpper(scan.At(pos + 1));
  next = pos + 2;
  switch (kind) {
    case 'T':
    case 'S': {
      int16_t& flag = kind == 'T' ? block.etFlag : block.esFlag;
      int16_t& sign = kind == 'T' ? block.etSign : block.esSign;
      flag = 1;
      sign = 0;
      // The sign must follow directly: ET+ gives 1, ET- gives -1 and ET alone 0. A repeated aid
      // overwrites the earlier one.
      const char after = scan.At(pos + 2);
      if (after == '+' || after == '-') {
        sign = after == '+' ? 1 : -1;
        next = pos + 3;
      }
      return 0;
    }
    case '+':
    case '-':
      block.eSignFlag = 1;
      block.eSign = kind == '+' ? 1 : -1;
      return 0;
    default:
      break;
  }
  const bool a = kind == 'A';
  const IsoValue value = ParseWordValue(scan, pos + 2);
  next = value.next;
  if (value.kind != IsoValueKind::Ok)
    return Code(a ? IsoParseError::EaWord : IsoParseError::EbWord);
  if (a) {
    block.eaFlag = 1;
    block.eaValue = value.value;
    return 0;
  }
  constexpr double kLeastEb = 0.001;
  // A value up to 0.001, negative ones included, counts as no EB and also cancels one set earlier
  // in the block.
  const bool kept = value.value > kLeastEb;
  block.ebFlag = kept ? 1 : 0;
  block.ebValue = kept ? value.value : 0.0;
  return 0;
}

int16_t ReadLatheNcWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  const int16_t error = Code(IsoParseError::NWord);
  double value = 0.0;
  next = pos + 2;
  // No blank between NC and its digits, and a number the field holds.
  if (IsIsoBlank(scan.At(pos + 2)) || !ParseUnsignedInteger(scan, pos + 2, value, next) ||
      value > INT16_MAX)
    return error;
  // The range was tested on the double, so this cast cannot overflow: NC32767 is the largest
  // accepted.
  block.ncNumber = static_cast<int16_t>(value);
  return 0;
}

int16_t ReadLatheDwellFeed(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next) {
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  constexpr double kMostDwell = 100.0;
  // A second F is dropped without error and the first stays. F2.5 is stored as 2500.
  if (value.kind == IsoValueKind::Ok && value.value >= 0.0 && value.value <= kMostDwell &&
      block.freeValueFlag == 0) {
    block.freeValueFlag = 1;
    block.freeValue = value.value * 1000.0;
  }
  return 0;
}

int16_t ScaleLatheDiameter(int16_t flag, double& value, int16_t code) {
  // Only a word with flag 1 is scaled. X25 becomes 50 while the global is 0; any other value of
  // the global leaves it at 25.
  if (flag != 1 || GlobalVariables[kLatheFactorGlobal] != 0.0) return 0;
  value *= 2.0;
  return std::isfinite(value) ? 0 : code;
}
