// Assignments and values without address letter. An assignment acts as soon as its line is
// read in parse mode 0 or 1 (a line read ahead assigns before earlier lines have moved);
// a label scan reads it and changes nothing.
#include <cstdint>

#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_message_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

// Both codes come from IsoParseError, so a caller can tell a malformed assignment (Syntax) from a
// misplaced or repeated bare value (BareValue).
constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);
constexpr int16_t kBareValue = static_cast<int16_t>(IsoParseError::BareValue);

// A value without letter; error is the code of a second or unreadable one.
template <class Block>
int16_t FreeValue(const IsoLineScan& scan, Block& block, int pos, int& next, int16_t error) {
  // Set before the checks, so an error return still leaves next one character on; only a value
  // that was read moves it to the value's end.
  next = pos + 1;
  // One bare value per block: a second is refused before it is parsed, and the first stays in
  // freeValue.
  if (block.freeValueFlag != 0) return error;
  const IsoValue value = ParseWordValue(scan, pos);
  if (value.kind != IsoValueKind::Ok) return error;
  next = value.next;
  block.freeValueFlag = 1;
  block.freeValue = value.value;
  return 0;
}

}  // namespace

template <class Block>
int16_t ReadCncParameterWord(const IsoLineScan& scan, Block& block, int pos, int& next,
                             int16_t unreadable) {
  int64_t n = 0;
  int after = 0;
  // The fallback starts at pos, the letter itself, so the letter is read as part of the value. It
  // skips ReadIsoFreeValue's line start test.
  if (!ParseAssignIndex(scan, pos + 1, n, after)) return FreeValue(scan, block, pos, next, kSyntax);
  // This letter counts from 1 and the array from 0: index 5 sets Parameters[4]. Index 0 becomes
  // -1, which is refused when the line acts.
  return AssignIsoParameter(scan, block, n - 1, after, next, unreadable);
}

template <class Block>
int16_t AssignIsoParameter(const IsoLineScan& scan, Block& block, int64_t index, int pos, int& next,
                           int16_t unreadable) {
  next = pos;
  HeadArea& area = scan.area;
  // Each use of Parameters[index] below is under Acts() too, so an index left unchecked in a label
  // scan never reaches the array.
  if (scan.Acts() && (index < 0 || index >= IsoParameterCount(area))) return kSyntax;
  const IsoRightSide side = ParseIsoValue(scan, pos);
  next = side.next;
  if (side.kind == IsoRightSide::Value) {
    if (scan.Acts()) area.Parameters[index] = side.value;
    return 0;
  }
  if (side.kind == IsoRightSide::Ask) {
    if (scan.Acts()) {
      const int16_t kind = scan.parseMode == kParseExecute ? 2 : 3;
      // The parameter keeps its value here; its present content goes along with the request.
      RequestOperatorValue(area, block, kind, static_cast<int16_t>(index), area.Parameters[index]);
    }
    return 0;
  }
  // With unreadable at 0 the caller carries on from next as if the word had been read; a value
  // that is not finite fails regardless.
  return side.kind == IsoRightSide::NotFinite ? kSyntax : unreadable;
}

template <class Block>
int16_t AssignIsoGlobal(const IsoLineScan& scan, Block& block, int64_t global, int pos, int& next,
                        int16_t unreadable, int16_t notFinite) {
  next = pos;
  // Unlike the parameter's, this range is checked in a label scan as well. The number is the array
  // index itself, with no shift by one.
  if (global < 1 || global > kIsoGlobalCount) return kSyntax;
  const IsoRightSide side = ParseIsoValue(scan, pos);
  next = side.next;
  if (side.kind == IsoRightSide::Value) {
    if (scan.Acts()) GlobalVariables[global] = side.value;
    return 0;
  }
  if (side.kind == IsoRightSide::Ask) {
    if (scan.Acts())
      RequestOperatorValue(scan.area, block, 1, static_cast<int16_t>(global),
                           GlobalVariables[global]);
    return 0;
  }
  return side.kind == IsoRightSide::NotFinite ? notFinite : unreadable;
}

// The test on pos belongs here and not in FreeValue, which the parameter letter's fallback also
// uses.
template <class Block>
int16_t ReadIsoFreeValue(const IsoLineScan& scan, Block& block, int pos, int& next) {
  if (pos == 0) {
    next = pos + 1;
    return kBareValue;  // a line may not begin with a bare value
  }
  return FreeValue(scan, block, pos, next, kBareValue);
}

// The template bodies stand only in this source file, so a record type used from elsewhere needs
// its line here or the program does not link.
template int16_t ReadIsoFreeValue(const IsoLineScan&, IsoBlock&, int, int&);
template int16_t ReadIsoFreeValue(const IsoLineScan&, IsoBlockForatrice&, int, int&);
template int16_t ReadIsoFreeValue(const IsoLineScan&, IsoBlockTornio&, int, int&);
template int16_t ReadCncParameterWord(const IsoLineScan&, IsoBlock&, int, int&, int16_t);
template int16_t ReadCncParameterWord(const IsoLineScan&, IsoBlockTornio&, int, int&, int16_t);
template int16_t AssignIsoParameter(const IsoLineScan&, IsoBlock&, int64_t, int, int&, int16_t);
template int16_t AssignIsoParameter(const IsoLineScan&, IsoBlockForatrice&, int64_t, int, int&,
                                    int16_t);
template int16_t AssignIsoParameter(const IsoLineScan&, IsoBlockTornio&, int64_t, int, int&,
                                    int16_t);
template int16_t AssignIsoGlobal(const IsoLineScan&, IsoBlock&, int64_t, int, int&, int16_t,
                                 int16_t);
template int16_t AssignIsoGlobal(const IsoLineScan&, IsoBlockForatrice&, int64_t, int, int&,
                                 int16_t, int16_t);
template int16_t AssignIsoGlobal(const IsoLineScan&, IsoBlockTornio&, int64_t, int, int&, int16_t,
                                 int16_t);
