// The drilling dialect's own words. Numbers become texts (labels, jump and call targets) as
// "%.0f" of their value, so N0100 and N100 name the same line; texts never grow past their
// fields: a 33-digit N and a saturated H with the longest extension still fit.
#include "server/iso/block/iso_drill_words.h"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_g_table.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/block/iso_message_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t Code(IsoParseError error) { return static_cast<int16_t>(error); }
constexpr int16_t kGError = Code(IsoParseError::GWord);
constexpr int16_t kSyntax = Code(IsoParseError::Syntax);
// Here it bounds the count of a G77 call; 1000000 itself still passes.
constexpr double kMostSpeed = 1000000.0;

template <class Block>
constexpr bool kLathe = std::is_same_v<Block, IsoBlockTornio>;
constexpr char kCtrlZ = 0x1A;

template <class Block>
bool InG64(const Block& b) {
  return b.g64 == 64;
}
template <class Block>
bool InG79(const Block& b) {
  // G77 and G79 share one slot, so a later look at g77 finds one or the other.
  return b.g77 == 79;
}
bool InG77(const IsoBlockForatrice& b) { return b.g77 == 77; }
// On the lathe a G48 block counts as a G77 block, so its H, S and N are read as a call's words.
bool InG77(const IsoBlockTornio& b) { return b.g77 == 77 || b.g48 == 48; }

const char* ProgramExtension(const IsoBlockForatrice&) {
  return DrillChannelSettings().EstensioneNomeFileProgrammi;
}
const char* ProgramExtension(const IsoBlockTornio&) {
  return LatheChannelSettings().EstensioneNomeFileProgrammi;
}

// P and R read as in a G64 block: there, and on a lathe outside G2/G3 blocks while a
// profile cycle collects its points.
template <class Block>
bool PlainPAndR(const DrillLine<Block>& line) {
  if (InG64(line.block)) return true;
  if constexpr (kLathe<Block>) {
    // States 1 and 2 are the collecting ones; the arc test keeps R as the radius of a G2 or G3
    // point inside the profile.
    const int16_t state = line.scan.area.profileCycleState;
    return (state == 1 || state == 2) && !IsIsoArcBlock(line.block.words);
  }
  return false;
}

// The size is taken from the array itself, so the limit follows the field if its length changes.
// Passing a pointer would not compile.
template <size_t N>
void NumberText(char (&field)[N], double value) {
  std::snprintf(field, N, "%.0f", value);
}

class DrillGCode : public IsoGTable<IsoBlockForatrice> {
 public:
  using IsoGTable::IsoGTable;

  // The order decides: motion codes and cycles come first, then the shared and drilling mode
  // slots, and only a code that none of them took reaches the switch. G81 is therefore settled on
  // the first line.
  int16_t Apply(int64_t c) {
    if ((c >= 0 && c <= 3) || IsIsoCycleCode(c)) return Motion(c, true);
    int16_t result = 0;
    // True means the code was taken, and result then holds its outcome, which may be an error.
    if (CommonSlot(c, result) || DrillModeCode(c, result)) return result;
    switch (c) {
      case 4:
      case 8:
      case 9:
      case 30:
        return Motion(c, false);
      case 32:
        // G32 takes no motion word or slot here; jumpKind alone carries it.
        b_.jumpKind = static_cast<int16_t>(IsoJumpKind::BodyEnd);
        return 0;
      case 49:
        return Slot(b_.g49, c, true);
      case 52:
        return Slot(b_.g52, c, true);
      case 53:
      case 54:
        return Slot(b_.g53, c, false);
      case 55:
      case 56:
      case 57:
      case 58:
      case 59:
        // Each code has its own element, G55 at 0 up to G59 at 4, so two different ones in a block
        // do not collide.
        return Slot(b_.g55to59[c - 55], c, true);
      case 64:
        result = Slot(b_.g64, c, true);
        if (result == 0) Forced(64, false);  // G64 and G80 take the slot whatever it holds
        return result;
      case 70:
      case 71:
        result = Motion(c, true);
        // The code is recorded twice, as motion and in its slot; the slot is left alone when the
        // motion word was refused.
        return result != 0 ? result : Slot(b_.g70, c, true);
      case 75:
      case 76:
        return Slot(b_.g75, c, true);
      case 92:
        result = Motion(c, true);
        return result != 0 ? result : Slot(b_.g92, c, true);
      default:
        break;
    }
    // A number no rule above names is still kept as a motion code if it lies in 0 to 999; 1000 is
    // a G word error.
    if (c < 0 || c > 999) return kGError;
    return Motion(c, false);
  }
};

// The N of a G64 or G77 block: the range's two numbers, the first also a G77 call's target.
template <class Block>
int16_t RangeNumber(DrillLine<Block>& line, double value) {
  Block& b = line.block;
  if (!line.scan.Acts()) return 0;  // a label scan only reads them
  const int16_t error = Code(IsoParseError::NWord);
  // Two numbers fill the range, so a third N in the block is an error.
  if (b.nRangeSecondFlag != 0) return error;
  if (b.nRangeFirstFlag == 0) {
    b.nRangeFirstFlag = 1;
    b.nRangeFirst = value;
    if (InG77(b)) {
      b.jumpKind = static_cast<int16_t>(IsoJumpKind::Call);
      NumberText(b.targetText, value);
    }
    return 0;
  }
  b.nRangeSecondFlag = 1;
  b.nRangeSecond = value;
  // The range ends up ascending whatever the order written: N300 N100 gives 100 to 300. In a G77
  // block targetText was made from the first N read and stays "300".
  if (b.nRangeSecond < b.nRangeFirst) std::swap(b.nRangeFirst, b.nRangeSecond);
  return 0;
}

// The N of a G79 block: the jump's target, when the condition holds or there is none.
template <class Block>
void JumpNumber(DrillLine<Block>& line, double value) {
  Block& b = line.block;
  // Without a condition conditionRead is false and the jump is unconditional. The condition must
  // stand before the N, since it is consulted only here.
  if (!line.conditionRead || line.conditionHolds) {
    b.jumpKind = static_cast<int16_t>(IsoJumpKind::Jump);
    NumberText(b.targetText, value);
  } else {
    // Replaces the ConditionOff that Condition left, so a block whose condition failed ends with
    // no jump once its N is read.
    b.jumpKind = static_cast<int16_t>(IsoJumpKind::None);
  }
  // Only the first N is kept in nValue, while targetText takes the latest. labelText is not
  // touched, so the N of a G79 block defines no label.
  if (b.nFlag == 0) {
    b.nFlag = 1;
    b.nValue = value;
  }
}

// G79's condition at pos (its E or L): the expression runs to the N that must follow.
template <class Block>
int16_t Condition(DrillLine<Block>& line, int pos, int& next) {
  const IsoLineScan& scan = line.scan;
  // Every failing return below leaves next at the line's end; only success moves it back to the N.
  next = scan.length;
  IsoComparison comparison;
  int p = 0;
  if (!ParseIsoComparison(scan, pos, comparison, p)) return kSyntax;
  int end = p;
  while (end < scan.length && scan.text[end] != '(' && IsoUpper(scan.text[end]) != 'N') ++end;
  // Refuses an expression that is empty or too long, and one that meets '(' or the line's end
  // before an N. With L5>=10N200, p stands behind ">=", the expression is "10" and end is at the
  // N.
  if (IsoUpper(scan.At(end)) != 'N' || end == p || end - p > kIsoNumberChars) return kSyntax;
  double value = 0.0;
  if (EvaluateIsoText(scan, scan.text + p, end - p, value) != IsoValueKind::Ok) return kSyntax;
  // Compared with the expression's value in every parse mode: a block read ahead takes the
  // branch its execution takes.
  line.conditionRead = true;
  line.conditionHolds = IsoComparisonHolds(comparison, value);
  // Jump is set before a target is known; ReadDrillNWord reads the N next and JumpNumber fills in
  // targetText.
  line.block.jumpKind =
      static_cast<int16_t>(line.conditionHolds ? IsoJumpKind::Jump : IsoJumpKind::ConditionOff);
  next = end;
  return 0;
}

// E n = right side: global (n mod 1000) + 100 (n div 1000).
template <class Block>
int16_t AssignGlobal(DrillLine<Block>& line, int pos, int& next) {
  const int16_t error = Code(IsoParseError::EWord);
  int64_t n = 0;
  int after = 0;
  next = pos + 1;
  // E0 is refused here, before the mapping to a global number.
  if (!ParseAssignIndex(line.scan, pos + 1, n, after) || n == 0) return error;
  // By the rule above, E5 is global 5 and E2005 is 5 + 200 = 205. An unreadable or not finite
  // value gives the E word's code, but a global out of range comes back as Syntax.
  return AssignIsoGlobal(line.scan, line.block, IsoGlobalNumber(line.scan.dialect, n), after, next,
                         error, error);
}

// L n = right side: program parameter n + 1.
template <class Block>
int16_t AssignParameter(DrillLine<Block>& line, int pos, int& next) {
  int64_t n = 0;
  int after = 0;
  next = pos + 1;
  if (!ParseAssignIndex(line.scan, pos + 1, n, after)) return kSyntax;
  // L counts from 0, so n is already the array index: L0 sets Parameters[0], where the CNC's
  // parameter letter subtracts 1.
  return AssignIsoParameter(line.scan, line.block, n, after, next, kSyntax);
}

}  // namespace

// Reads a tool number with an optional corrector, which goes into the D fields. The block changes
// only after the checks that concern each field, and next is set even on failure.
template <class Block>
int16_t ReadIsoPlainToolWord(const IsoLineScan& scan, Block& block, int pos, int& next) {
  IsoAddressWords& w = block.words;
  const int16_t error = Code(IsoParseError::TWord);
  const IsoToolWord word = ParseToolWord(scan, pos);
  next = word.next;
  if (w.tFlag != 0 || !word.read || word.tool < 0 || word.tool > 99) return error;
  if (word.hasCorrector) {
    // A corrector of 1 to 99 sets the D word whatever it held. One outside that range is ignored
    // with tool 0 and an error with any other tool: tool 5 with corrector 0 fails, tool 0 with
    // corrector 0 passes.
    if (word.corrector >= 1 && word.corrector <= 99) {
      w.dFlag = 1;
      w.dNumber = static_cast<int16_t>(word.corrector);
    } else if (word.tool != 0) {
      return error;
    }
  }
  w.tFlag = 1;
  w.tNumber = static_cast<int16_t>(word.tool);
  block.hasWords = 1;
  return 0;
}

// Notes for each axis word whether G90 or G91 was in force. It looks at g90 as it stands at the
// call, so it has to run before the mode changes: X marked under G90 keeps that mark when a later
// call under G91 marks Y.
template <class Block>
void MarkIsoAxesUnderMode(Block& b) {
  if (b.g90 != 90 && b.g90 != 91) return;
  const bool under90 = b.g90 == 90;
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    // An axis written without a value has flag 2 and is marked as well.
    if (b.axisFlag[axis] == 0) continue;
    int16_t& mark = under90 ? b.axisUnderG90[axis] : b.axisUnderG91[axis];
    const int16_t other = under90 ? b.axisUnderG91[axis] : b.axisUnderG90[axis];
    // The first mark wins; without this test an axis could carry both modes.
    if (other == 0) mark = 1;
  }
}

namespace {

// G77 H n: the call of program file n with the head kind's extension.
template <class Block>
int16_t CallWord(DrillLine<Block>& line, int pos, int& next) {
  const IsoValue value = ParseWordValue(line.scan, pos);
  next = value.next;
  if (value.kind != IsoValueKind::Ok) return Code(IsoParseError::HWord);
  Block& b = line.block;
  // Starts the text afresh, and the extension is then appended: H12 gives "12" and the extension.
  // A first N behind the H in an acting line writes targetText again.
  std::snprintf(b.targetText, sizeof b.targetText, "%lld",
                static_cast<long long>(IsoIntegerPart(value.value)));
  AppendIsoText(b.targetText, sizeof b.targetText, ProgramExtension(b), sizeof b.targetText);
  b.jumpKind = static_cast<int16_t>(IsoJumpKind::Call);
  return 0;
}

// A G77 block's S: the call's count, in K.
template <class Block>
int16_t CountWord(DrillLine<Block>& line, int pos, int& next) {
  const IsoValue value = ParseWordValue(line.scan, pos);
  next = value.next;
  const int16_t error = Code(IsoParseError::SWord);
  if (value.kind != IsoValueKind::Ok) return error;
  // The range is tested on the integer part, while kValue keeps the value as read.
  const int64_t count = IsoIntegerPart(value.value);
  if (count < 0 || count > static_cast<int64_t>(kMostSpeed)) return error;
  line.block.words.kFlag = 1;
  line.block.words.kValue = value.value;
  return 0;
}

// R has three readings, tried in this order: the radius of an arc block, a plain value where
// PlainPAndR allows it, else the letter alone. The choice rests on the words read so far, so an R
// ahead of its G2 is not taken as the radius.
template <class Block>
int16_t RadiusWord(DrillLine<Block>& line, int pos, int& next) {
  Block& b = line.block;
  IsoAddressWords& w = b.words;
  const int16_t error = Code(IsoParseError::RWord);
  if (IsIsoArcBlock(w)) {
    const IsoValue value = ParseWordValue(line.scan, pos);
    next = value.next;
    // NoText is let through, because an arc's R may stand without a value; it is noted in
    // rWithoutValue, once per block.
    if (value.kind == IsoValueKind::Failed || value.kind == IsoValueKind::NotFinite) return error;
    b.hasWords = 1;
    if (w.rFlag != 0) return error;
    if (value.kind == IsoValueKind::NoText) {
      if (b.rWithoutValue != 0) return error;
      b.rWithoutValue = 1;
      return 0;
    }
    w.rFlag = 1;
    w.rValue = value.value;
    return 0;
  }
  if (PlainPAndR(line)) {
    const IsoValue value = ParseWordValue(line.scan, pos);
    next = value.next;
    if (b.rPlainFlag != 0 || value.kind != IsoValueKind::Ok) return error;
    b.rPlainFlag = 1;
    b.rPlainValue = value.value;
    return 0;
  }
  // The letter alone; what follows it is read on as a value without letter.
  next = pos;
  // With R5 this marks the letter, and ReadDrillWord then meets the 5 and hands it to
  // ReadIsoFreeValue, which stores it in freeValue.
  if (b.rWithoutValue != 0) return error;
  b.rWithoutValue = 1;
  return 0;
}

}  // namespace

int16_t ReadDrillGWord(DrillLine<IsoBlockForatrice>& line, int pos, int& next) {
  const IsoValue value = ParseWordValue(line.scan, pos);
  next = value.next;
  if (value.kind != IsoValueKind::Ok) return kGError;
  return DrillGCode(line.block).Apply(IsoIntegerPart(value.value));
}

// N is a range number, a jump target or a label, depending on the G codes already read in the
// block, so a G64, G77 or G79 has to stand before its N.
template <class Block>
int16_t ReadDrillNWord(DrillLine<Block>& line, int pos, int& next) {
  Block& b = line.block;
  // Tested ahead of G79: a lathe block holding both G48 and G79 reads its N as a call's number.
  const bool range = InG64(b) || InG77(b);
  double value = 0.0;
  next = pos;
  if (!ParseUnsignedInteger(line.scan, pos, value, next))
    return range ? Code(IsoParseError::NWord) : kSyntax;
  if (range) return RangeNumber(line, value);
  if (InG79(b)) {
    JumpNumber(line, value);
    return 0;
  }
  if (b.nFlag != 0) return Code(IsoParseError::NWord);
  b.nFlag = 1;
  b.nValue = value;
  // Done in every parse mode, so a label scan gets the label too, whereas RangeNumber stores
  // nothing then.
  NumberText(b.labelText, value);
  b.labelDefined = 1;
  return 0;
}

template <class Block>
int16_t ReadDrillVariableWord(DrillLine<Block>& line, int pos, int& next) {
  // In a G79 block E and L open the condition and assign nothing; pos is at the letter because
  // both readings need it.
  if (InG79(line.block)) return Condition(line, pos, next);
  if (IsoUpper(line.scan.At(pos)) == 'E') return AssignGlobal(line, pos, next);
  return AssignParameter(line, pos, next);
}

// '$' followed by '=' shows a value; otherwise a delimited text follows. A text ending in ':' is
// held in the head's area as the beginning of a later message, and any other text becomes the
// block's message. Errors are reported in every parse mode, but a label scan shows and stores
// nothing.
template <class Block>
int16_t ReadDrillMessageWord(DrillLine<Block>& line, int pos, int& next) {
  const IsoLineScan& scan = line.scan;
  Block& b = line.block;
  HeadArea& area = scan.area;
  int p = pos + 1;
  while (IsIsoBlank(scan.At(p))) ++p;
  if (scan.At(p) == '=') {
    const IsoRightSide side = ParseIsoValue(scan, p + 1);
    next = side.next;
    if (side.kind != IsoRightSide::Value) return Code(IsoParseError::DollarWord);
    if (scan.Acts()) ShowIsoValue(area, b, side.value);
    return 0;
  }
  char text[kIsoText2Chars];
  if (!CopyDelimitedText(scan, pos + 1, text, sizeof text, next)) return kSyntax;
  // The drilling dialect allows one message per block; on the lathe a later one replaces text2.
  if (!kLathe<Block> && b.messageFlag != 0) return kSyntax;
  if (!scan.Acts()) return 0;
  const int length = static_cast<int>(strnlen(text, sizeof text));
  if (text[length - 1] == ':') {
    if constexpr (kLathe<Block>) {
      if (area.PendingMessageFlag != 0) {
        // The lathe joins held texts, the drilling dialect keeps the last: "A:" then "B:" holds
        // "AB" here and "B" there. length - 1 drops the colon.
        AppendIsoText(area.PendingMessage, sizeof area.PendingMessage, text, length - 1);
        return 0;
      }
    }
    CopyIsoText(area.PendingMessage, sizeof area.PendingMessage, text, length - 1);
    area.PendingMessageFlag = 1;
    if constexpr (!kLathe<Block>) b.promptPrefixSet = 1;
    return 0;
  }
  // Put together in a local buffer, held text first: "AB" held and "OK" read give "ABOK".
  char message[sizeof b.text2] = {};
  if (area.PendingMessageFlag != 0)
    CopyIsoText(message, sizeof message, area.PendingMessage, sizeof area.PendingMessage);
  AppendIsoText(message, sizeof message, text, length);
  CopyIsoText(b.text2, sizeof b.text2, message, sizeof message);
  // Uses up the held text, so that the next message does not begin with it again.
  area.PendingMessageFlag = 0;
  b.messageFlag = 1;
  return 0;
}

// Takes the letters whose meaning depends on the block's mode. H and S outside a call block leave
// the switch and are read as ordinary value words.
template <class Block>
int16_t ReadDrillModeWord(DrillLine<Block>& line, char letter, int pos, int& next) {
  Block& b = line.block;
  switch (letter) {
    case 'H':
      if (InG77(b)) return CallWord(line, pos, next);
      break;
    case 'S':
      if (InG77(b)) return CountWord(line, pos, next);
      break;
    case 'R':
      return RadiusWord(line, pos, next);
    case 'P': {
      next = pos;  // outside G64 blocks the letter is passed over
      // The digits are left in place: P7 outside these blocks leaves the 7 to be read as a value
      // without letter.
      if (!PlainPAndR(line)) return 0;
      const IsoValue value = ParseWordValue(line.scan, pos);
      next = value.next;
      if (b.pFlag != 0 || value.kind != IsoValueKind::Ok) return Code(IsoParseError::PWord);
      b.pFlag = 1;
      b.pValue = value.value;
      return 0;
    }
    case 'T':
      return ReadIsoPlainToolWord(line.scan, b, pos, next);
    default:
      break;
  }
  return ReadIsoValueWord(line.scan, b, letter, pos, next);
}

// Reads one word at pos by its first character. The end marks and '/' return without writing next,
// so the caller must have set it beforehand and must test end before reading on.
template <class Block>
int16_t ReadDrillWord(DrillLine<Block>& line, int pos, int& next, bool& end) {
  const IsoLineScan& scan = line.scan;
  Block& block = line.block;
  const char c = scan.text[pos];
  const char u = IsoUpper(c);
  const int after = pos + 1;
  if (c == kCtrlZ || c == ';' || c == '(') {
    end = true;
    return 0;
  }
  const int axis = IsoAxisIndex(u);
  // The nine axis letters are taken before the switch, which therefore has no case for them.
  if (axis >= 0) return ReadIsoAxisWord(scan, block, axis, after, next);
  switch (u) {
    case 'D':
      return ReadIsoDWord(scan, block, after, next);
    case 'E':
    case 'L':
      // Passes pos and not after, as the reader needs the letter to tell E from L.
      return ReadDrillVariableWord(line, pos, next);
    case 'G':
      return ReadDrillGWord(line, after, next);
    case 'M':
      return ReadIsoMWord(scan, block, after, next);
    case 'N':
      return ReadDrillNWord(line, after, next);
    case 'O': {
      int16_t error = 0;
      // The output form is tried first; true means it was one, good or bad, and error holds the
      // outcome. Otherwise O is a value word.
      if (ParseIsoOutputWord(scan, pos, block.words.outputs, error, next)) return error;
      return ReadIsoValueWord(scan, block, u, after, next);
    }
    case 'F':
    case 'I':
    case 'J':
    case 'K':
    case 'Q':
      return ReadIsoValueWord(scan, block, u, after, next);
    case 'H':
    case 'P':
    case 'R':
    case 'S':
    case 'T':
      return ReadDrillModeWord(line, u, after, next);
    case '$':
      return ReadDrillMessageWord(line, pos, next);
    case '/':
      if (block.optionalBlock != 0) return kSyntax;
      block.optionalBlock = 1;
      // With OptionalBlocksOn at 0 the rest of the line is not read; otherwise its words follow as
      // usual. A second '/' is an error.
      end = scan.area.OptionalBlocksOn == 0;
      return 0;
    default:
      // Whatever is no known letter must be a bare value, which is refused at the line's start.
      return ReadIsoFreeValue(scan, block, pos, next);
  }
}

// ReadDrillWord is provided for both records. The readers below it are listed for the lathe record
// alone, so using them with another record from a different source file needs a further line here.
template int16_t ReadDrillWord(DrillLine<IsoBlockForatrice>&, int, int&, bool&);
template int16_t ReadDrillWord(DrillLine<IsoBlockTornio>&, int, int&, bool&);
template int16_t ReadDrillNWord(DrillLine<IsoBlockTornio>&, int, int&);
template int16_t ReadDrillMessageWord(DrillLine<IsoBlockTornio>&, int, int&);
template int16_t ReadIsoPlainToolWord(const IsoLineScan&, IsoBlockTornio&, int, int&);
template void MarkIsoAxesUnderMode(IsoBlockTornio&);
