// The scans of a lathe line: each character at a word position selects a word reader, the
// shared ones of the CNC and drilling dialects where a lathe dialect reads a word alike.
#include "server/iso/block/iso_line_parser_tornio.h"

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_comment_removal.h"
#include "server/iso/block/iso_drill_words.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/block/iso_lathe_words.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

// Narrows an error code to the int16_t that the word readers return, where 0 means the word was
// read.
constexpr int16_t Code(IsoParseError error) { return static_cast<int16_t>(error); }
constexpr int16_t kSyntax = Code(IsoParseError::Syntax);
constexpr char kCtrlZ = 0x1A;
// The index of X in the block's axisFlag and axisValue.
constexpr int kXAxis = 0;

// Reads the one mode 1 word whose first character stands at pos and returns 0 or an error code.
// The readers get after, the position behind the letter, or pos itself when they must see the
// opening mark or letter again. The '/' case does not touch next and so relies on the value the
// scan handed in.
int16_t Mode1Word(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next, bool& end) {
  const char c = scan.text[pos];
  const char u = IsoUpper(c);
  const int after = pos + 1;
  // These end the line only at a word position: the '[' of X[2*3] is met by the axis reader, which
  // starts behind the X. The test uses the character as written, so a small e does not end the
  // line.
  if (c == kCtrlZ || c == ';' || c == '[' || c == 'E') {
    end = true;
    return 0;
  }
  // Axis letters are taken out before the switch, so a letter that IsoAxisIndex knows never
  // reaches a case below.
  const int axis = IsoAxisIndex(u);
  if (axis >= 0) return ReadIsoAxisWord(scan, block, axis, after, next);
  switch (u) {
    case '"':
      return ReadLatheQuotedMessage(scan, block, pos, next);
    case '(':
      next = SkipLatheComment(scan, pos);
      return 0;
    case 'N':
    case '$':
      return ReadIsoNumberWord(scan, block, u, after, next);
    case '/':
      // A second '/' on the line is an error. With OptionalBlocksOn at 0 the scan stops here:
      // words in front of the '/' stay in the block, those behind it are not read.
      if (block.optionalBlock != 0) return kSyntax;
      block.optionalBlock = 1;
      end = scan.area.OptionalBlocksOn == 0;
      return 0;
    case '{':
      return ReadCncCondition(scan, block, pos, next);
    case 'D':
      return ReadIsoDWord(scan, block, after, next);
    case 'T':
      return ReadIsoPlainToolWord(scan, block, after, next);
    case 'O': {
      // The output form is tried first because it starts with the same letter. When
      // ParseIsoOutputWord returns true the word was its own, and error holds the result, 0
      // included; otherwise O is read as a plain value word.
      int16_t error = 0;
      if (ParseIsoOutputWord(scan, pos, block.words.outputs, error, next)) return error;
      return ReadIsoValueWord(scan, block, u, after, next);
    }
    case 'F':
    case 'H':
    case 'I':
    case 'J':
    case 'K':
    case 'Q':
    case 'S':
      return ReadIsoValueWord(scan, block, u, after, next);
    case 'M':
      return ReadIsoMWord(scan, block, after, next);
    case 'R':
      return ReadLatheRadiusMode1(scan, block, after, next);
    case 'G':
      return ReadLatheGWordMode1(scan, block, after, next);
    case 'P':
      // An unreadable right side assigns nothing and is no error.
      return ReadCncParameterWord(scan, block, pos, next, 0);
    case 'L':
      return ReadCncLabelOrCall(scan, block, pos, next);
    default:
      return ReadIsoFreeValue(scan, block, pos, next);
  }
}

// The lathe's own words of mode 2; everything else as the drilling heads read it.
int16_t Mode2Word(DrillLine<IsoBlockTornio>& line, int pos, int& next, bool& end) {
  const IsoLineScan& scan = line.scan;
  IsoBlockTornio& block = line.block;
  IsoAddressWords& w = block.words;
  const char u = IsoUpper(scan.text[pos]);
  const int after = pos + 1;
  switch (u) {
    case 'X': {
      // The shared reader stores the axis first, and the value is then scaled in place, so X10
      // ends as 20 while global 1105 is 0. Mode 1 keeps X as the axis reader leaves it.
      const int16_t result = ReadIsoAxisWord(scan, block, kXAxis, after, next);
      if (result != 0) return result;
      return ScaleLatheDiameter(block.axisFlag[kXAxis], block.axisValue[kXAxis], kSyntax);
    }
    case 'I': {
      const int16_t result = ReadIsoValueWord(scan, block, u, after, next);
      if (result != 0) return result;
      return ScaleLatheDiameter(w.iFlag, w.iValue, kSyntax);
    }
    case 'D': {
      // DX and DY are left to the drilling reader; any other D is the lathe's own.
      const char second = IsoUpper(scan.At(after));
      if (second == 'X' || second == 'Y') break;
      return ReadLatheDWord(scan, block, after, next);
    }
    case 'E':
      // With g77 at 79 an E is left to the drilling reader, since it can open the condition, as in
      // G79 E5=1. The test sees only words already read, so G79 has to stand in front of the E.
      if (block.g77 != 79 && IsLatheAidWord(scan, pos))
        return ReadLatheAidWord(scan, block, pos, next);
      break;
    case 'N':
      // Caught here because the drilling reader takes an N as a line number or a jump target.
      if (scan.At(after) == 'C') return ReadLatheNcWord(scan, block, pos, next);
      break;
    case 'F':
      // The F belongs to the dwell only when motion code 4 is already in the block. An F in front
      // of that word goes to the drilling reader instead.
      if (w.motionFlag != 0 && w.motionCode == 4)
        return ReadLatheDwellFeed(scan, block, after, next);
      break;
    case 'M': {
      const int16_t result = ReadIsoMWord(scan, block, after, next);
      constexpr int32_t kGeometryM = 823;
      // Both slots are looked at, as either may hold the code.
      if (result == 0 && (w.mA1 == kGeometryM || w.mA2 == kGeometryM)) block.hasGeometry = 1;
      return result;
    }
    case '$': {
      const char mark = scan.At(after);
      // Any other '$' is a message or a shown value of the drilling dialect. Here both characters
      // are consumed: a '$' at 4 gives next 6.
      if (mark != '>' && mark != '<') break;
      block.graphicsSwitchFlag = 1;
      block.graphicsOn = mark == '>' ? 1 : 0;
      block.hasGeometry = 1;
      next = after + 1;
      return 0;
    }
    default:
      break;
  }
  return ReadDrillWord(line, pos, next, end);
}

// Turns the readers' convention, where 0 is good, into the parsers' one, where 0 is failure, and
// leaves the code for the caller.
int16_t Fail(int16_t code) {
  IsoParseErrorWordTornio = code;
  return 0;
}

// The start both dialects share, then read(scan): the scan of the line's words.
template <class Read>
int16_t ParseLine(const IsoDialect& dialect, const char* skipMarks, const char* line,
                  IsoBlockTornio& block, int16_t parseMode, int16_t head, Read read) {
  // Cleared first, so that a line read without error does not leave the code of an earlier one
  // standing.
  IsoParseErrorWordTornio = 0;
  HeadArea* area = nullptr;
  int length = 0;
  const IsoLineStart start =
      StartIsoLine(line, parseMode, head, block.text, sizeof block.text, skipMarks, area, length);
  if (start != IsoLineStart::Words) return start == IsoLineStart::NoWords ? 1 : Fail(kSyntax);
  // The words are read from block.text, which StartIsoLine has filled, and not from line. The
  // block must therefore outlive the scan.
  const IsoLineScan scan{dialect, *area, parseMode, block.text, length};
  int16_t code = read(scan);
  // Runs only after a scan without error, so it cannot replace the code of the word that failed.
  if (code == 0) code = CheckValuelessAxes(block);
  return code == 0 ? 1 : Fail(code);
}

}  // namespace

int16_t ParseIsoLineTornioMode1(const char* line, IsoBlockTornio& block, int16_t parseMode,
                                int16_t head) {
  return ParseLine(kIsoDialectLathe, "%;>[", line, block, parseMode, head,
                   [&block](const IsoLineScan& scan) {
                     return ScanIsoWords(scan, [&](int pos, int& next, bool& end) {
                       return Mode1Word(scan, block, pos, next, end);
                     });
                   });
}

int16_t ParseIsoLineTornioMode2(const char* line, IsoBlockTornio& block, int16_t parseMode,
                                int16_t head) {
  return ParseLine(kIsoDialectDrill, "%(;>", line, block, parseMode, head,
                   [&block](const IsoLineScan& scan) {
                     // The state lives for one line: words further right can see what earlier ones
                     // left in it, and nothing passes to the next line.
                     DrillLine<IsoBlockTornio> state{scan, block};
                     return ScanIsoWords(scan, [&state](int pos, int& next, bool& end) {
                       return Mode2Word(state, pos, next, end);
                     });
                   });
}

IsoLineParserTornio SelectIsoParserTornio(int16_t interpreterMode) {
  if (interpreterMode == 1) return &ParseIsoLineTornioMode1;
  if (interpreterMode == 2) return &ParseIsoLineTornioMode2;
  return nullptr;
}

int16_t ParseIsoLineTornio(int16_t interpreterMode, const char* line, IsoBlockTornio& block,
                           int16_t parseMode, int16_t head) {
  const IsoLineParserTornio parser = SelectIsoParserTornio(interpreterMode);
  if (parser == nullptr) {
    // With the word at 0, a result of 0 for an unknown mode can be told from a failed line, whose
    // word holds its code.
    IsoParseErrorWordTornio = 0;
    return 0;
  }
  return parser(line, block, parseMode, head);
}
