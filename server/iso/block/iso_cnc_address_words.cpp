// Address words of the CNC dialects, and those the drilling and lathe dialects read alike
// (axes, D, F S H I J K Q O, N and $, on each record). A word already present in the block is an
// error (the parsers rely on the cleared record). Values that come out NaN or infinite fail with
// the word's range code, or -16 for the words without one (axes, DX, DY, D value, I J K Q).
#include <cstdint>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t Code(IsoParseError error) { return static_cast<int16_t>(error); }
// Inclusive upper bound for F and S: both words compare with >, so a value of exactly 1000000
// passes.
constexpr double kMostFeedOrSpeed = 1000000.0;

// A value word: flag 1 and the value. Its letter alone, or a text that is no value, would
// read as 0 where the block uses it (an arc's centre, a depth): refused with error.
int16_t ValueOrLetter(const IsoValue& value, int16_t& flag, double& field, int16_t error) {
  switch (value.kind) {
    case IsoValueKind::Ok:
      flag = 1;
      field = value.value;
      return 0;
    // A number that came out NaN or infinite gets Syntax in place of the caller's error. Flag and
    // field stay untouched here and in the default branch, so a refused word never looks present.
    case IsoValueKind::NotFinite:
      return Code(IsoParseError::Syntax);
    default:
      return error;
  }
}

// A trailing '=' right behind a word: consumed, true.
bool TakeEquals(const IsoLineScan& scan, int& next) {
  // No blanks are skipped, so the '=' must touch the word; on false next keeps its place.
  if (scan.At(next) != '=') return false;
  ++next;
  return true;
}

// T(expression) gives a tool number alone; the plain form goes through ParseToolWord, which may
// also return a corrector. tFlag and tNumber are written last, after all the checks, and tFlag
// tells a plain T (1) from one with '=' behind it (2).
int16_t ToolWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  IsoAddressWords& w = block.words;
  const int16_t error = Code(IsoParseError::TWord);
  if (w.tFlag != 0) return error;
  int64_t tool = 0;
  bool hasCorrector = false;
  int64_t corrector = 0;
  if (scan.At(pos) == '(') {
    const IsoValue value = ParseWordValue(scan, pos);
    next = value.next;
    if (value.kind != IsoValueKind::Ok) return error;
    tool = IsoIntegerPart(value.value);
  } else {
    const IsoToolWord word = ParseToolWord(scan, pos);
    next = word.next;
    if (!word.read) return error;
    tool = word.tool;
    hasCorrector = word.hasCorrector;
    corrector = word.corrector;
  }
  // Checked before the narrowing to int16_t, so a huge number cannot wrap round into the valid
  // range.
  if (tool < 0 || tool > 99) return error;
  const bool equals = TakeEquals(scan, next);
  // A corrector outside 1 to 99 is tolerated only with tool 0, and is then dropped: tool 5 with
  // corrector 0 fails, while tool 0 with corrector 0 passes and leaves the D fields as they were.
  if (hasCorrector) {
    if (corrector >= 1 && corrector <= 99) {
      w.dFlag = equals ? 2 : 1;
      w.dNumber = static_cast<int16_t>(corrector);
    } else if (tool != 0) {
      return error;
    }
  }
  // Whatever stands in the D fields now belongs to the tool: the T word's own corrector or, if it
  // has none, a D read earlier in the block. D3 T5 thus gives toolCorrNumber 3 and empty D fields.
  // Clearing them lets a D behind the T enter as a word of its own: T5 D3 leaves toolCorrFlag 0
  // and dNumber 3.
  block.toolCorrFlag = w.dFlag;
  block.toolCorrNumber = w.dNumber;
  w.dFlag = 0;
  w.dNumber = 0;
  w.tFlag = equals ? 2 : 1;
  w.tNumber = static_cast<int16_t>(tool);
  block.hasWords = 1;
  return 0;
}

// Origin number, cut to its integer part and limited to 0 to 32. A refused value leaves oFlag at 0
// but has already moved next.
template <class Block>
int16_t OriginWord(const IsoLineScan& scan, Block& block, int pos, int& next) {
  IsoAddressWords& w = block.words;
  const int16_t error = Code(IsoParseError::OWord);
  if (w.oFlag != 0) return error;
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  if (value.kind != IsoValueKind::Ok) return error;
  const int64_t origin = IsoIntegerPart(value.value);
  if (origin < 0 || origin > 32) return error;
  // The dialect is tested first, so without equalsForms the '=' is not consumed and stays at next
  // for the caller.
  w.oFlag = scan.dialect.equalsForms && TakeEquals(scan, next) ? 2 : 1;
  w.oNumber = static_cast<int16_t>(origin);
  block.hasWords = 1;
  return 0;
}

// Shared path for words that are just a number. A duplicate fails before next is touched;
// otherwise next and hasWords are set before the value is judged, so they change even when the
// word is refused.
template <class Block>
int16_t PlainValueWord(const IsoLineScan& scan, Block& block, int16_t& flag, double& field,
                       int16_t error, int pos, int& next) {
  if (flag != 0) return error;
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  block.hasWords = 1;
  return ValueOrLetter(value, flag, field, error);
}

// I or J: after a value, a block without motion code takes the remembered arc when X or Y
// is already given (not in the drilling dialect, which remembers no arc).
template <class Block>
int16_t ArcCentreWord(const IsoLineScan& scan, Block& block, int16_t& flag, double& field,
                      int16_t error, int pos, int& next) {
  const int16_t result = PlainValueWord(scan, block, flag, field, error, pos, next);
  if (result != 0 || flag != 1 || !scan.dialect.arcMemory) return result;
  IsoAddressWords& w = block.words;
  if (w.motionFlag == 0 && scan.area.LastArcCode != 0 &&
      (block.axisFlag[0] != 0 || block.axisFlag[1] != 0)) {
    w.motionFlag = 1;
    w.motionCode = scan.area.LastArcCode;
  }
  return 0;
}

}  // namespace

// D has three readings, tried in this order: DX or DY, a plain D value (by dialect or a nonzero
// MachineType), and otherwise a corrector number. The second letter must be tested first, or X and
// Y would be handed to the number parser as part of the value.
template <class Block>
int16_t ReadIsoDWord(const IsoLineScan& scan, Block& block, int pos, int& next) {
  IsoAddressWords& w = block.words;
  const int16_t valueError = Code(IsoParseError::DValueWord);
  const char second = IsoUpper(scan.At(pos));
  if (second == 'X')
    return PlainValueWord(scan, block, w.dxFlag, w.dxValue, valueError, pos + 1, next);
  if (second == 'Y')
    return PlainValueWord(scan, block, w.dyFlag, w.dyValue, valueError, pos + 1, next);
  if (scan.dialect.dValueWord || scan.area.MachineType != 0)
    return PlainValueWord(scan, block, w.dValueFlag, w.dValue, valueError, pos, next);

  // As a corrector number D reports the T word's error code, not the D value's. The duplicate test
  // looks at dFlag only, which ToolWord clears, so a D after a T is accepted.
  const int16_t error = Code(IsoParseError::TWord);
  if (w.dFlag != 0) return error;
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  // A bare D is valid and shares flag 2 with the form that has a trailing '='; dNumber is not
  // written and keeps its cleared value.
  if (value.kind == IsoValueKind::NoText) {
    w.dFlag = 2;
    block.hasWords = 1;
    return 0;
  }
  // The range is tested on the number before its fraction is cut: 99.9 passes, 100 and -0.5 fail.
  // It also keeps the cast to int16_t in range.
  if (value.kind != IsoValueKind::Ok || value.value < 0.0 || value.value >= 100.0) return error;
  w.dNumber = static_cast<int16_t>(IsoIntegerPart(value.value));
  w.dFlag = TakeEquals(scan, next) ? 2 : 1;
  block.hasWords = 1;
  return 0;
}

// Expects an upper case letter with pos just behind it. In the branches written out here, flag and
// value are stored only after the number has passed its checks, so a failing word leaves its
// fields cleared.
template <class Block>
int16_t ReadIsoValueWord(const IsoLineScan& scan, Block& block, char letter, int pos, int& next) {
  IsoAddressWords& w = block.words;
  switch (letter) {
    case 'F': {
      const int16_t error = Code(IsoParseError::FWord);
      if (w.fFlag != 0) return error;
      const IsoValue value = ParseWordValue(scan, pos);
      next = value.next;
      // F0 would run the feed moves at the rapid speed.
      if (value.kind != IsoValueKind::Ok || value.value <= 0.0 || value.value > kMostFeedOrSpeed)
        return error;
      w.fFlag = 1;
      w.fValue = value.value;
      block.hasWords = 1;
      return 0;
    }
    case 'S': {
      const int16_t error = Code(IsoParseError::SWord);
      if (w.sFlag != 0) return error;
      const IsoValue value = ParseWordValue(scan, pos);
      next = value.next;
      if (value.kind != IsoValueKind::Ok) return error;
      // Unlike F, the speed is cut to an integer before the range test, and S0 is accepted. The
      // upper bound also guarantees that the value fits int32_t.
      const int64_t speed = IsoIntegerPart(value.value);
      if (speed < 0 || speed > static_cast<int64_t>(kMostFeedOrSpeed)) return error;
      w.sFlag = 1;
      w.sValue = static_cast<int32_t>(speed);
      block.hasWords = 1;
      return 0;
    }
    case 'H': {
      const int16_t error = Code(IsoParseError::HWord);
      if (w.hFlag != 0) return error;
      const IsoValue value = ParseWordValue(scan, pos);
      next = value.next;
      if (value.kind != IsoValueKind::Ok) return error;
      w.hFlag = 1;
      w.hValue = value.value;
      // In the other dialects an H by itself does not mark the block as having words.
      if (scan.dialect.older) block.hasWords = 1;
      return 0;
    }
    case 'I':
      return ArcCentreWord(scan, block, w.iFlag, w.iValue, Code(IsoParseError::IWord), pos, next);
    case 'J':
      return ArcCentreWord(scan, block, w.jFlag, w.jValue, Code(IsoParseError::JWord), pos, next);
    // K and Q skip ArcCentreWord, so they never bring back the remembered arc.
    case 'K':
      return PlainValueWord(scan, block, w.kFlag, w.kValue, Code(IsoParseError::KWord), pos, next);
    case 'Q':
      return PlainValueWord(scan, block, w.qFlag, w.qValue, Code(IsoParseError::QWord), pos, next);
    case 'O':
      return OriginWord(scan, block, pos, next);
    // next goes back to pos, so nothing behind an unknown letter is consumed.
    default:
      next = pos;
      return Code(IsoParseError::BareValue);
  }
}

// N and $ differ only in their fields and error code, so references pick the target once. Neither
// sets hasWords or hasGeometry here; a block holding just an N stays unmarked, and the caller adds
// what $ needs.
template <class Block>
int16_t ReadIsoNumberWord(const IsoLineScan& scan, Block& block, char letter, int pos, int& next) {
  const bool n = letter == 'N';
  int16_t& flag = n ? block.nFlag : block.dollarFlag;
  const int16_t error = Code(n ? IsoParseError::NWord : IsoParseError::DollarWord);
  next = pos;
  if (flag != 0) return error;
  double value = 0.0;
  if (!ParseUnsignedInteger(scan, pos, value, next)) return error;
  flag = 1;
  (n ? block.nValue : block.dollarValue) = value;
  return 0;
}

// The template bodies live in this .cpp, so other units can link only to the block types listed
// here. A new block type needs its own lines, and ReadIsoNumberWord is not instantiated for
// IsoBlockForatrice.
template int16_t ReadIsoDWord(const IsoLineScan&, IsoBlock&, int, int&);
template int16_t ReadIsoDWord(const IsoLineScan&, IsoBlockForatrice&, int, int&);
template int16_t ReadIsoDWord(const IsoLineScan&, IsoBlockTornio&, int, int&);
template int16_t ReadIsoValueWord(const IsoLineScan&, IsoBlock&, char, int, int&);
template int16_t ReadIsoValueWord(const IsoLineScan&, IsoBlockForatrice&, char, int, int&);
template int16_t ReadIsoValueWord(const IsoLineScan&, IsoBlockTornio&, char, int, int&);
template int16_t ReadIsoNumberWord(const IsoLineScan&, IsoBlock&, char, int, int&);
template int16_t ReadIsoNumberWord(const IsoLineScan&, IsoBlockTornio&, char, int, int&);

// D and R are not routed here: they have their own readers, and either letter would end in
// BareValue.
int16_t ReadCncAddressWord(const IsoLineScan& scan, IsoBlock& block, char letter, int pos,
                           int& next) {
  switch (letter) {
    case 'N':
    case '$': {
      const int16_t result = ReadIsoNumberWord(scan, block, letter, pos, next);
      // A $ counts as geometry, but only once its number has been accepted.
      if (result == 0 && letter == '$') block.hasGeometry = 1;
      return result;
    }
    case 'T':
      return ToolWord(scan, block, pos, next);
    default:
      return ReadIsoValueWord(scan, block, letter, pos, next);
  }
}

// Three outcomes: a bare R is just noted in rWithoutValue, an R in an arc block gives its radius,
// and an R in another block turns it into an arc with the remembered direction. That last case
// fails when no direction is remembered. NaN and infinity report RWord here, not Syntax.
int16_t ReadCncRadius(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  const int16_t error = Code(IsoParseError::RWord);
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  if (value.kind == IsoValueKind::Failed || value.kind == IsoValueKind::NotFinite) return error;
  block.hasWords = 1;
  if (value.kind == IsoValueKind::NoText) {
    if (block.rWithoutValue != 0) return error;
    block.rWithoutValue = 1;
    return 0;
  }
  IsoAddressWords& w = block.words;
  HeadArea& area = scan.area;
  const bool arc = IsIsoArcBlock(block.words);
  if (!arc && area.LastArcCode == 0) return error;  // no arc direction to take
  double radius = value.value;
  // Outside the older dialect R0 means the last radius again: after an acting R25, R0 stores 25 in
  // rValue. The memory changes only when the scan acts, and a 0 never overwrites it. In the older
  // dialect R0 stays 0.
  if (!scan.dialect.older) {
    if (radius != 0.0) {
      if (scan.Acts()) area.LastArcRadius = radius;
    } else {
      radius = area.LastArcRadius;
    }
  }
  w.rFlag = 1;
  w.rValue = radius;
  if (!arc) {
    w.motionFlag = 1;
    w.motionCode = area.LastArcCode;
  }
  return 0;
}

// Kept apart from R: it touches neither the radius memory nor the motion code nor hasWords, and a
// letter without a value is an error here.
int16_t ReadCncSmallR(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  const int16_t error = Code(IsoParseError::RWord);
  const IsoValue value = ParseWordValue(scan, pos);
  next = value.next;
  if (block.smallRFlag != 0 || value.kind != IsoValueKind::Ok) return error;
  block.smallRFlag = 1;
  block.smallRValue = value.value;
  return 0;
}

// Any mark other than '#' is booked as '&', so the caller must pass only these two. A second one
// of the same kind fails.
int16_t ReadCncMark(IsoBlock& block, char mark) {
  int16_t& flag = mark == '#' ? block.hashFlag : block.ampersandFlag;
  if (flag != 0) return Code(IsoParseError::BareValue);
  flag = 1;
  return 0;
}
