// The scan of a CNC line: each character at a word position selects a word reader, which
// consumes the word; words may be written together without blanks. The two dialects
// differ in a few characters only:
//
//   character   full dialect (mode 1)            older dialect (mode 0)
//   E / e       parameter word                   end of line / value without letter
//   P           value without letter (fails)     parameter word
//   L           global assignment, else skipped  label L=NAME or call LNAME
//   r           radius in a G2/G3 block, else r  radius
//   "           label                            message or prompt prefix
//   (           command (CLS, DIS, OUT, ...)     comment up to ) or "
//   # &         marks                            value without letter (fails)
#include "server/iso/block/iso_line_parser_cnc.h"

#include <cassert>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_cnc_words.h"
#include "server/iso/block/iso_comment_removal.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/block/iso_message_words.h"
#include "server/iso/block/iso_paren_command.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);
constexpr int16_t kGlobalUnreadable = static_cast<int16_t>(IsoParseError::GWord);
constexpr char kCtrlZ = 0x1A;

// The older dialect's comment: up to and including ')', or up to a quote.
int SkipOlderComment(const IsoLineScan& scan, int pos) {
  int p = pos + 1;
  while (p < scan.length && scan.text[p] != ')' && scan.text[p] != '"') ++p;
  return scan.At(p) == ')' ? p + 1 : p;
}

// Older: the scan's dialect is the older one. A constant, so that a word's dispatch asks the
// dialect nothing.
template <bool Older>
class CncLineScan {
 public:
  CncLineScan(const IsoLineScan& scan, IsoBlock& block)
      : scan_(scan), block_(block), text_(scan.text) {
    assert(scan.dialect.older == Older);
  }

  // 0, or the code of the first failing word.
  int16_t Run() {
    return ScanIsoWords(scan_,
                        [this](int pos, int& next, bool& end) { return Word(pos, next, end); });
  }

 private:
  int16_t Word(int pos, int& next, bool& end) {
    constexpr bool older = Older;
    const char c = text_[pos];
    const int after = pos + 1;
    // Nearly every word is X, Y or G: each is told by a test of its own before the table's
    // jump, whose target changes from word to word. Clearing the case bit makes no other
    // character one of these letters.
    const char upper = static_cast<char>(c & ~0x20);
    if (upper == 'X') return ReadIsoAxisWord(scan_, block_, 0, after, next);
    if (upper == 'Y') return ReadIsoAxisWord(scan_, block_, 1, after, next);
    if (upper == 'G') return ReadCncGWord(scan_, block_, after, next);
    // One dispatch on the character itself for the rest, both cases of a letter side by side:
    // the line's ends, axes, then the other words.
    switch (c) {
      case kCtrlZ:
      case ';':
      case '[':
        end = true;
        return 0;
      case 'Z':
      case 'z':
      case 'A':
      case 'a':
      case 'B':
      case 'b':
      case 'C':
      case 'c':
      case 'U':
      case 'u':
      case 'V':
      case 'v':
      case 'W':
      case 'w':
        return ReadIsoAxisWord(scan_, block_, IsoAxisIndex(IsoUpper(c)), after, next);
      case 'E':
      case 'e':
        if (!older) return ReadCncParameterWord(scan_, block_, pos, next, kSyntax);
        if (c == 'E') end = true;
        return c == 'E' ? 0 : ReadIsoFreeValue(scan_, block_, pos, next);
      case 'P':
      case 'p':
        if (older) return ReadCncParameterWord(scan_, block_, pos, next, kSyntax);
        return ReadIsoFreeValue(scan_, block_, pos, next);
      case 'L':
      case 'l': {
        if (older) return ReadCncLabelOrCall(scan_, block_, pos, next);
        int64_t n = 0;
        int valueStart = 0;
        if (ParseAssignIndex(scan_, after, n, valueStart))
          return AssignIsoGlobal(scan_, block_, n, valueStart, next, kGlobalUnreadable,
                                 kGlobalUnreadable);
        return 0;  // an L that assigns nothing is passed over
      }
      case 'M':
      case 'm':
        return ReadIsoMWord(scan_, block_, after, next);
      case 'D':
      case 'd':
        return ReadIsoDWord(scan_, block_, after, next);
      case 'O':
      case 'o': {
        int16_t error = 0;
        if (ParseIsoOutputWord(scan_, pos, block_.words.outputs, error, next)) return error;
        return ReadCncAddressWord(scan_, block_, 'O', after, next);
      }
      case 'F':
      case 'f':
      case 'H':
      case 'h':
      case 'I':
      case 'i':
      case 'J':
      case 'j':
      case 'K':
      case 'k':
      case 'N':
      case 'n':
      case 'Q':
      case 'q':
      case 'S':
      case 's':
      case 'T':
      case 't':
      case '$':
        return ReadCncAddressWord(scan_, block_, IsoUpper(c), after, next);
      case 'R':
      case 'r':
        if (older || c == 'R' || IsIsoArcBlock(block_.words))
          return ReadCncRadius(scan_, block_, after, next);
        return ReadCncSmallR(scan_, block_, after, next);
      case '"':
        if (older) return ReadQuotedMessage(scan_, block_, pos, next);
        return ReadCncQuotedLabel(scan_, block_, pos, next);
      case '(':
        if (older) {
          next = SkipOlderComment(scan_, pos);
          return 0;
        }
        return ReadParenCommand(scan_, block_, pos, next);
      case '{':
        return ReadCncCondition(scan_, block_, pos, next);
      case '/':
        if (block_.optionalBlock != 0) return kSyntax;
        block_.optionalBlock = 1;
        end = scan_.area.OptionalBlocksOn == 0;
        return 0;
      case '?':
        return ReadShowValueWord(scan_, block_, pos, next);
      case '#':
      case '&':
        if (older) return ReadIsoFreeValue(scan_, block_, pos, next);
        return ReadCncMark(block_, c);
      default:
        return ReadIsoFreeValue(scan_, block_, pos, next);
    }
  }

  const IsoLineScan& scan_;
  IsoBlock& block_;
  const char* const text_;  // scan_.text, held where the word readers' calls leave it
};

int16_t Fail(int16_t code) {
  IsoParseErrorWord = code;
  return 0;
}

template <bool Older>
int16_t ParseCncLine(const IsoDialect& dialect, const char* line, IsoBlock& block,
                     int16_t parseMode, int16_t head, int lineLength, int capacity) {
  IsoParseErrorWord = 0;
  HeadArea* area = nullptr;
  int length = 0;
  const IsoLineStart start = StartIsoLine(line, parseMode, head, block.text, sizeof block.text,
                                          "%;>[", area, length, lineLength);
  if (start != IsoLineStart::Words) return start == IsoLineStart::NoWords ? 1 : Fail(kSyntax);
  // The removal only drops characters: a text as long as the line is the line.
  const bool whole = capacity > lineLength && length == lineLength;
  const IsoLineScan scan{dialect,   *area,
                         parseMode, whole ? line : block.text,
                         length,    whole ? capacity : static_cast<int>(sizeof block.text)};
  int16_t code = CncLineScan<Older>(scan, block).Run();
  if (code == 0) code = CheckValuelessAxes(block);
  return code == 0 ? 1 : Fail(code);
}

}  // namespace

int16_t ParseIsoLineCncMode1(const char* line, IsoBlock& block, int16_t parseMode, int16_t head,
                             int length, int capacity) {
  return ParseCncLine<false>(kIsoDialectFull, line, block, parseMode, head, length, capacity);
}

int16_t ParseIsoLineCncMode0(const char* line, IsoBlock& block, int16_t parseMode, int16_t head,
                             int length, int capacity) {
  return ParseCncLine<true>(kIsoDialectOlder, line, block, parseMode, head, length, capacity);
}
