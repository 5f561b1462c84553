// The scan of a drilling line: each character at a word position selects a word reader
// (the shared ones of the CNC dialects where the drilling dialect reads a word alike).
#include "server/iso/iso_line_parser_foratrice.h"

#include "server/config/head_areas.h"
#include "server/iso/iso_block.h"
#include "server/iso/iso_cnc_words.h"
#include "server/iso/iso_comment_removal.h"
#include "server/iso/iso_drill_words.h"
#include "server/iso/iso_io_words.h"
#include "server/iso/iso_parse_error.h"

namespace {

constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);
constexpr char kCtrlZ = 0x1A;

// Dispatches on the character at pos and returns the reader's error code, 0 for none. Setting end
// stops the line without an error; blanks, end marks and '/' leave next untouched.
int16_t Word(DrillLine& line, int pos, int& next, bool& end) {
  const IsoLineScan& scan = line.scan;
  IsoBlockForatrice& block = line.block;
  const char c = scan.text[pos];
  const char u = IsoUpper(c);
  const int after = pos + 1;
  if (IsIsoBlank(c)) return 0;
  if (c == kCtrlZ || c == ';' || c == '(') {
    end = true;
    return 0;
  }
  // Axis letters are taken before the switch, so a letter IsoAxisIndex knows never reaches a case
  // below.
  const int axis = IsoAxisIndex(u);
  if (axis >= 0) return ReadIsoAxisWord(scan, block, axis, after, next);
  switch (u) {
    case 'D':
      return ReadIsoDWord(scan, block, after, next);
    case 'E':
    case 'L':
      return ReadDrillVariableWord(line, pos, next);
    case 'G':
      return ReadDrillGWord(line, after, next);
    case 'M':
      return ReadIsoMWord(scan, block, after, next);
    case 'N':
      return ReadDrillNWord(line, after, next);
    case 'O': {
      int16_t error = 0;
      // OUTPUT( shares its first letter with the plain O word, so it is tried first; only when it
      // does not match is O read as a value.
      if (ParseIsoOutputWord(scan, pos, error, next)) return error;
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
      // A second '/' in the same block is a syntax error.
      if (block.optionalBlock != 0) return kSyntax;
      block.optionalBlock = 1;
      // With OptionalBlocksOn 0 the rest of the line is skipped, but words before the '/' have
      // already filled the block.
      end = scan.area.OptionalBlocksOn == 0;
      return 0;
    default:
      return ReadIsoFreeValue(scan, block, pos, next);
  }
}

// Stores the code for the caller and returns 0, the parser's failure result, so callers can return
// it directly.
int16_t Fail(int16_t code) {
  IsoParseErrorWordForatrice = code;
  return 0;
}

}  // namespace

int16_t ParseIsoLineForatrice(char* line, IsoBlockForatrice& block, int16_t parseMode,
                              int16_t head) {
  // Cleared first, so an earlier line's error does not survive a good one.
  IsoParseErrorWordForatrice = 0;
  HeadArea* area = nullptr;
  int length = 0;
  const IsoLineStart start =
      StartIsoLine(line, parseMode, head, block.text, sizeof block.text, "%(;>", area, length);
  // A line without words succeeds with 1 and is not scanned.
  if (start != IsoLineStart::Words) return start == IsoLineStart::NoWords ? 1 : Fail(kSyntax);
  const IsoLineScan scan{kIsoDialectDrill, *area, parseMode, block.text, length};
  DrillLine state{scan, block};
  // state is captured by reference, so a G79 condition read by one word is still known to the
  // words after it.
  const int16_t code = ScanIsoWords(
      scan, [&state](int pos, int& next, bool& end) { return Word(state, pos, next, end); });
  return code == 0 ? 1 : Fail(code);
}
