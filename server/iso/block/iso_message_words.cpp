/*
 * Gathers the texts and values that ISO lines show to the operator, and the variables they ask
 * for. Values and prompt prefixes build up in the head's PendingMessage from line to line, while
 * the block's text2 carries what this block shows. A closing message or an operator request takes
 * the pending text by clearing PendingMessageFlag alone, so the characters stay behind and count
 * only while the flag is set. Because this state belongs to the head, the result depends on the
 * order in which lines are read.
 */
#include "server/iso/block/iso_message_words.h"

#include <cstring>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/records/number_format.h"

namespace {

constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);
// "?=" fields: 8 characters, 3 decimals (the formatter's width counts the integer part).
constexpr int kShowFieldWidth = 6;
constexpr int kShowFieldDecimals = 3;

int Length(const char* text, int capacity) {
  return static_cast<int>(strnlen(text, static_cast<size_t>(capacity)));
}

}  // namespace

int16_t ReadShowValueWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  next = pos + 1;
  if (scan.At(pos + 1) != '=') return kSyntax;
  const IsoRightSide side = ParseIsoValue(scan, pos + 2);
  next = side.next;
  // Only a plain value can be shown; any other kind of right side is an error, in a label scan
  // too.
  if (side.kind != IsoRightSide::Value) return kSyntax;
  if (scan.Acts()) ShowIsoValue(scan.area, block, side.value);
  return 0;
}

template <class Block>
void ShowIsoValue(HeadArea& area, Block& block, double value) {
  const std::string field = FormatNumberField(kShowFieldWidth, kShowFieldDecimals, value);
  // The whole text is composed here and then copied to both places, so text2 and the pending
  // message end up alike. The flag stays set, so a second value joins the first: two fields of 8
  // characters make 16.
  char message[kIsoText2Chars] = {};
  if (area.PendingMessageFlag != 0)
    CopyIsoText(message, sizeof message, area.PendingMessage, sizeof area.PendingMessage);
  AppendIsoText(message, sizeof message, field.data(), static_cast<int>(field.size()));
  CopyIsoText(block.text2, sizeof block.text2, message, sizeof message);
  CopyIsoText(area.PendingMessage, sizeof area.PendingMessage, message, sizeof message);
  area.PendingMessageFlag = 1;
  block.messageFlag = 1;
}

bool CopyDelimitedText(const IsoLineScan& scan, int pos, char* field, int capacity, int& next) {
  int end = pos;
  while (end < scan.length && scan.text[end] != '"' && scan.text[end] != ']') ++end;
  // Set before the length is checked, so next is valid even when the result is false.
  next = end < scan.length ? end + 1 : end;
  const int length = end - pos;
  // One place is kept for the NUL: a capacity of 9 takes at most 8 characters.
  if (length < 1 || length > capacity - 1) return false;
  CopyIsoText(field, capacity, scan.text + pos, length);
  return true;
}

int16_t ReadQuotedMessage(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  int end = pos + 1;
  while (end < scan.length && scan.text[end] != '"' && scan.text[end] != ')') ++end;
  next = end < scan.length ? end + 1 : end;
  // The opening quote is not counted: with it at 0 and the closing one at 3, the length is 2.
  const int length = end - pos - 1;
  if (length < 1 || length > kIsoLabelChars) return kSyntax;
  if (!scan.Acts()) return 0;
  HeadArea& area = scan.area;
  const char* text = scan.text + pos + 1;
  // A prefix leaves messageFlag alone, as it is no message yet. The first one, such as "POS:",
  // shows POS: in text2 but is kept as POS.
  if (text[length - 1] == ':') {
    const int kept = length - 1;
    if (area.PendingMessageFlag == 0) {
      CopyIsoText(block.text2, sizeof block.text2, text, length);
      CopyIsoText(area.PendingMessage, sizeof area.PendingMessage, text, kept);
      area.PendingMessageFlag = 1;
    } else {
      CopyIsoText(block.text2, sizeof block.text2, text, kept);
      AppendIsoText(area.PendingMessage, sizeof area.PendingMessage, text, kept);
    }
    return 0;
  }
  char message[kIsoText2Chars] = {};
  if (area.PendingMessageFlag != 0)
    CopyIsoText(message, sizeof message, area.PendingMessage, sizeof area.PendingMessage);
  AppendIsoText(message, sizeof message, text, length);
  CopyIsoText(block.text2, sizeof block.text2, message, Length(message, sizeof message));
  // The pending text is now part of this message; with the flag down, the next value or prefix
  // starts afresh.
  area.PendingMessageFlag = 0;
  block.messageFlag = 1;
  return 0;
}

template <class Block>
void RequestOperatorValue(HeadArea& area, Block& block, int16_t kind, int16_t index,
                          double defaultValue) {
  // Without a pending message text2 stays as it is.
  if (area.PendingMessageFlag != 0) {
    area.PendingMessageFlag = 0;
    CopyIsoText(block.text2, sizeof block.text2, area.PendingMessage, sizeof area.PendingMessage);
  }
  block.prompt.flag = 1;
  block.prompt.kind = kind;
  block.prompt.index = index;
  block.prompt.defaultValue = defaultValue;
}

// The template bodies stand in this file only, so a further block type needs its own lines here or
// its callers will not link.
template void ShowIsoValue(HeadArea&, IsoBlock&, double);
template void ShowIsoValue(HeadArea&, IsoBlockForatrice&, double);
template void ShowIsoValue(HeadArea&, IsoBlockTornio&, double);
template void RequestOperatorValue(HeadArea&, IsoBlock&, int16_t, int16_t, double);
template void RequestOperatorValue(HeadArea&, IsoBlockForatrice&, int16_t, int16_t, double);
template void RequestOperatorValue(HeadArea&, IsoBlockTornio&, int16_t, int16_t, double);
