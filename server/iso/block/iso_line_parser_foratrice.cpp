// The scan of a drilling line: each character at a word position selects a word reader
// (ReadDrillWord: the shared ones of the CNC dialects where the drilling dialect reads a word
// alike).
#include "server/iso/block/iso_line_parser_foratrice.h"

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_comment_removal.h"
#include "server/iso/block/iso_drill_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);

int16_t Fail(int16_t code) {
  IsoParseErrorWordForatrice = code;
  return 0;
}

}  // namespace

int16_t ParseIsoLineForatrice(const char* line, IsoBlockForatrice& block, int16_t parseMode,
                              int16_t head) {
  IsoParseErrorWordForatrice = 0;
  HeadArea* area = nullptr;
  int length = 0;
  const IsoLineStart start =
      StartIsoLine(line, parseMode, head, block.text, sizeof block.text, "%(;>", area, length);
  if (start != IsoLineStart::Words) return start == IsoLineStart::NoWords ? 1 : Fail(kSyntax);
  const IsoLineScan scan{kIsoDialectDrill, *area, parseMode, block.text, length};
  DrillLine<IsoBlockForatrice> state{scan, block};
  int16_t code = ScanIsoWords(scan, [&state](int pos, int& next, bool& end) {
    return ReadDrillWord(state, pos, next, end);
  });
  if (code == 0) code = CheckValuelessAxes(block);
  return code == 0 ? 1 : Fail(code);
}
