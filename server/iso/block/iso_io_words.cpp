/*
 * Resolves the digital points named in ISO text, reads them as values and carries out the writes a
 * block asks for. A read reaches the point while the value is being evaluated. A write takes two
 * steps: the parser checks the word and stores kind, number, slot and a 0 or 1 in the block's
 * list, and the running block later empties that list into the points. Both directions share one
 * name lookup and differ in which table they search first.
 */
#include "server/iso/block/iso_io_words.h"

#include <string_view>

#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/devicelink/io_points.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

struct FoundPoint {
  IoPointDefinition* point = nullptr;
  ElementKind kind = ElementKind::None;
  // Set even when a number in range has no point behind it, so callers test point and not slot.
  int slot = -1;
};

FoundPoint FindIn(ElementKind kind, int64_t number, std::string_view name, bool byNumber) {
  FoundPoint found;
  if (byNumber) {
    // Numbers count from 1 and slots from 0: number 3 is slot 2. The range test comes before the
    // narrowing to int.
    if (number < 1 || number > kDigitalPointSlots) return found;
    found.point = FindIoPoint(kind, static_cast<int>(number));
    found.slot = static_cast<int>(number) - 1;
  } else {
    found.slot = FindIoPointSlot(kind, name);
    if (found.slot >= 0) found.point = IoPointTableOf(kind).slots[found.slot];
  }
  if (found.point != nullptr) found.kind = kind;
  return found;
}

FoundPoint Resolve(const IsoLineScan& scan, const char* name, int length, ElementKind first,
                   ElementKind second) {
  double value = 0.0;
  int64_t number = 0;
  if (EvaluateIsoText(scan, name, length, value) == IsoValueKind::Ok)
    number = IsoIntegerPart(value);
  const std::string_view text(name, static_cast<size_t>(length));
  // Text that cannot be evaluated, or whose integer part is 0, is searched as a name in both
  // tables; a nonzero number is never retried as a name.
  FoundPoint found = FindIn(first, number, text, number != 0);
  if (found.point == nullptr) found = FindIn(second, number, text, number != 0);
  return found;
}

}  // namespace

IsoValueKind ReadIsoInputReference(const IsoLineScan& scan, const char* text, int length,
                                   double& value) {
  const IsoDialect& dialect = scan.dialect;
  // The bracket behind INPUT is already consumed, so the depth starts at 1. With round brackets,
  // "A(1))" closes at its last character and passes, while "A)B" closes too early and fails, as
  // does an empty name.
  int depth = 1;
  int close = 0;
  for (; close < length; ++close) {
    if (text[close] == dialect.ioOpen) ++depth;
    if (text[close] == dialect.ioClose && --depth == 0) break;
  }
  if (close != length - 1 || close == 0) return IsoValueKind::Failed;
  const FoundPoint found =
      Resolve(scan, text, close, ElementKind::DigitalInput, ElementKind::DigitalOutput);
  if (found.point == nullptr) return IsoValueKind::Failed;
  uint8_t state = 0;
  const int16_t status = found.kind == ElementKind::DigitalInput
                             ? ReadInputBit(found.point->number, &state, found.slot)
                             : ReadOutputBit(found.point->number, &state, found.slot);
  if (status != 0) return IsoValueKind::Failed;
  value = state != 0 ? 1.0 : 0.0;
  return IsoValueKind::Ok;
}

bool ParseIsoOutputWord(const IsoLineScan& scan, int pos, IsoOutputWords& outputs, int16_t& error,
                        int& next) {
  if (!IsoTextStartsWith(scan, pos, "OUTPUT(")) return false;
  // Preset to failure with the rest of the line consumed: every early return below reports the O
  // word's code, and only the end of the function clears it.
  error = static_cast<int16_t>(IsoParseError::OWord);
  next = scan.length;
  char name[kIsoValueTextChars + 1];
  int used = 0;
  int depth = 1;
  int p = pos + 7;
  for (; p < scan.length; ++p) {
    const char c = scan.text[p];
    if (c == scan.dialect.ioOpen) ++depth;
    if (c == scan.dialect.ioClose && --depth == 0) break;
    if (IsIsoBlank(c)) continue;
    // A name too long for the buffer is refused, not cut, since a cut name could match another
    // point.
    if (used == kIsoValueTextChars) return true;
    name[used++] = c;
  }
  name[used] = '\0';
  if (p >= scan.length || used == 0) return true;
  ++p;
  while (IsIsoBlank(scan.At(p))) ++p;
  if (scan.At(p) != '=') return true;
  const IsoRightSide side = ParseIsoValue(scan, p + 1);
  next = side.next;
  if (side.kind != IsoRightSide::Value) return true;
  const FoundPoint found =
      Resolve(scan, name, used, ElementKind::DigitalOutput, ElementKind::DigitalInput);
  if (found.point == nullptr) return true;
  // The point and its value are checked on a scan that does not act too; only the storing, and
  // with it the limit on outputs, is left out.
  if (scan.Acts()) {
    if (outputs.count >= kIsoBlockOutputs) return true;
    outputs.words[outputs.count++] = {static_cast<int16_t>(found.kind), found.point->number,
                                      static_cast<int16_t>(found.slot),
                                      static_cast<uint8_t>(IsoIntegerPart(side.value) != 0)};
  }
  error = 0;
  return true;
}

int16_t WriteIsoOutputWords(IsoOutputWords& outputs) {
  const int count = outputs.count;
  // Emptied before the first write, so a failure midway leaves nothing to be written again; points
  // already written keep their new state.
  outputs.count = 0;
  for (int i = 0; i < count && i < kIsoBlockOutputs; ++i) {
    const IsoOutputWord& word = outputs.words[i];
    const auto kind = static_cast<ElementKind>(word.kind);
    // The point as the tables hold it when the block runs.
    const IoPointTable table = IoPointTableOf(kind);
    IoPointDefinition* point =
        table.slots != nullptr && word.slot >= 0 && word.slot < table.slotCount
            ? table.slots[word.slot]
            : nullptr;
    // The table may have changed since the line was parsed: the slot can be empty or hold a point
    // with another number, and neither may be written.
    if (point == nullptr || point->number != word.number) {
      return static_cast<int16_t>(IsoParseError::OWord);
    }
    const int16_t status = kind == ElementKind::DigitalOutput
                               ? WriteOutputBit(point->number, word.value, word.slot)
                               : WriteInputBit(point->number, word.value, word.slot);
    if (status != 0) return static_cast<int16_t>(IsoParseError::OWord);
    // Reached only after a successful write, so a failed point starts no task.
    RunIoPointTask(point, word.value);
  }
  return 0;
}
