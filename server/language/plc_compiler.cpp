/*
 * Translates PLC source text into instruction records and a contiguous line table for the
 * executor. CompilePlcFile reads line by line; each line is matched against the mnemonic table,
 * its operands are split at commas, and every operand is parsed and then range-checked as soon as
 * it is stored. A line with an unknown mnemonic adds its operands to the record before it, so a
 * record may still grow after it was made. For that reason decoding for the executor waits until
 * the whole file is read. One operand error ends the compile and drops the line list.
 */
#include "server/language/plc_compiler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/config/instruction_table.h"
#include "server/language/plc_executor.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace {

constexpr int16_t kSeverity = -1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// Digits, blanks and dots are not included, so they end a mnemonic.
bool IsMnemonicChar(char c) {
  return IsLetter(c) || c == '*' || c == '+' || c == '-' || c == '/' || c == '<' || c == '=' ||
         c == '>';
}

// The areas by their letters, two-letter ones first.
struct AreaLetters {
  const char* letters;
  PlcOperandArea area;
};
// The first matching prefix wins. Were S tried before SM, "SM0.1" would match S and leave "M0.1",
// which has no number where one is expected.
constexpr AreaLetters kAreas[] = {
    {"SM", PlcOperandArea::Special},     {"HC", PlcOperandArea::Special},
    {"AI", PlcOperandArea::AnalogInput}, {"AQ", PlcOperandArea::AnalogOutput},
    {"AC", PlcOperandArea::Accumulator}, {"I", PlcOperandArea::Input},
    {"Q", PlcOperandArea::Output},       {"V", PlcOperandArea::Variable},
    {"M", PlcOperandArea::Marker},       {"S", PlcOperandArea::S},
    {"T", PlcOperandArea::Timer},        {"C", PlcOperandArea::Counter},
    {"G", PlcOperandArea::Global},
};

// A run of digits from text[at] in base (10 or 16, upper-case letters): false when there is
// none or it does not fit 32 bits.
bool ReadDigits(const char* text, size_t& at, int base, uint64_t& value) {
  // On success at stands on the first character after the digits; on overflow it stays on the
  // digit that was too much, which ParseConstant relies on.
  const size_t start = at;
  value = 0;
  for (;; ++at) {
    const char c = text[at];
    int digit = -1;
    if (IsDigit(c)) digit = c - '0';
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Tested after every digit, so the 64-bit value itself cannot overflow however long the run
    // is.
    if (value > 0xFFFFFFFFull) return false;
  }
  return at > start;
}

// Area, width letter, number and bit: 0 ok, 1 error.
int ParseAddress(PlcInstruction& instruction, int index, const char* text, size_t at) {
  // Constant serves as the "no area found" mark, since no entry of the table has it.
  PlcOperandArea area = PlcOperandArea::Constant;
  for (const AreaLetters& entry : kAreas) {
    const size_t length = std::strlen(entry.letters);
    if (std::strncmp(text + at, entry.letters, length) == 0) {
      area = entry.area;
      at += length;
      break;
    }
  }
  if (area == PlcOperandArea::Constant) return 1;
  int16_t width = kPlcWidthNone;
  if (text[at] == 'B') width = kPlcWidthByte;
  if (text[at] == 'W') width = kPlcWidthWord;
  if (text[at] == 'D') width = kPlcWidthDouble;
  if (width != kPlcWidthNone) ++at;
  uint64_t number = 0;
  // The number is stored as a signed 32-bit value, so the upper half of what ReadDigits accepts is
  // refused.
  if (!ReadDigits(text, at, 10, number) || number > INT32_MAX) return 1;
  int16_t bit = 0;
  if (text[at] == '.') {
    ++at;
    uint64_t bitNumber = 0;
    if (!ReadDigits(text, at, 10, bitNumber)) return 1;
    // Accumulators and globals have bits 0 to 31; the other areas address bits within a byte, 0 to
    // 7.
    const bool wide = area == PlcOperandArea::Accumulator || area == PlcOperandArea::Global;
    if (bitNumber > (wide ? 31u : 7u)) return 1;
    bit = static_cast<int16_t>(bitNumber);
    // "V10.3" becomes a bit operand, while a plain "V10" keeps the width that means none was
    // given.
    if (width == kPlcWidthNone) width = kPlcWidthBit;
  }
  // Anything left over makes the operand invalid, and the record's fields are filled only after
  // this test.
  if (text[at] != '\0') return 1;
  instruction.area[index] = static_cast<int16_t>(area);
  instruction.width[index] = width;
  instruction.value[index] = static_cast<int32_t>(number);
  instruction.bit[index] = bit;
  return 0;
}

// A constant: a quoted text, 16#hex, or a decimal number with at most one '.'.
int ParseConstant(PlcInstruction& instruction, int index, const char* text, size_t at) {
  instruction.area[index] = static_cast<int16_t>(PlcOperandArea::Constant);
  instruction.width[index] = kPlcWidthNone;
  const size_t length = std::strlen(text + at);
  if (text[at] == '"') {
    // The length test also refuses a lone quote, which would otherwise count as both the opening
    // and the closing one.
    if (length < 2 || text[at + length - 1] != '"') return 1;
    if (std::memchr(text + at + 1, '"', length - 2) != nullptr) return 1;
    // The text as written (the upper-cased copy is only for parsing).
    char* stored = instruction.operandText[index];
    // The quote is searched for because a prefix character may stand before it;
    // CheckPlcOperandRange refuses such a prefix afterwards.
    const char* quote = std::strchr(stored, '"');
    const size_t inner = length - 2;
    // Source and target overlap in the same buffer, hence memmove: "AB" with its quotes is 4
    // characters, and the inner 2 move to the front.
    std::memmove(stored, quote + 1, inner);
    stored[inner] = '\0';
    instruction.isText[index] = 1;
    return 0;
  }
  if (std::strncmp(text + at, "16#", 3) == 0) {
    at += 3;
    uint64_t value = 0;
    if (!ReadDigits(text, at, 16, value) || text[at] != '\0') return 1;
    // The bit pattern is kept, so 16#FFFFFFFF is stored as -1, while the real value stays
    // positive.
    instruction.value[index] = static_cast<int32_t>(static_cast<uint32_t>(value));
    instruction.real[index] = static_cast<float>(value);
    return 0;
  }
  const size_t signAt = at;
  bool negative = false;
  if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
  uint64_t whole = 0;
  const size_t start = at;
  // An empty digit run is allowed only before a '.', as in ".5". After an overflow the current
  // character is a digit, so that case is refused here too.
  if (!ReadDigits(text, at, 10, whole) && text[at] != '.') return 1;
  if (text[at] == '.') {
    ++at;
    const size_t fraction = at;
    while (IsDigit(text[at])) ++at;
    if (at == fraction && at - 1 == start) return 1;  // '.' alone
  }
  if (text[at] != '\0') return 1;
  // Accepts -2147483648 to 4294967295, so both signed and unsigned double words can be written.
  if (negative ? whole > 0x80000000ull : whole > 0xFFFFFFFFull) return 1;
  const int64_t signedWhole = negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
  // The integer value drops the fraction and the real value keeps it: "-2.5" gives -2 and -2.5.
  // Values above 2147483647 wrap, so 4294967295 is stored as -1.
  instruction.value[index] = static_cast<int32_t>(static_cast<uint32_t>(signedWhole));
  instruction.real[index] = std::strtof(text + signAt, nullptr);
  return 0;
}

// Appends one operand text (as collected) to the record: 0 ok, 1 operand error.
int StoreOperand(PlcInstruction& record, const std::string& text) {
  if (text.size() > kPlcOperandChars) return 1;
  // The next free slot; the caller has already made sure that one is left.
  const int index = record.operandCount;
  std::memcpy(record.operandText[index], text.data(), text.size());
  record.operandText[index][text.size()] = '\0';
  // Raised before parsing because the parser and the range check both refuse an index that is not
  // below the count.
  ++record.operandCount;
  if (ParsePlcOperand(&record, index) != 0) return 1;
  // The range check answers 1 for good, the opposite of the parser's 0.
  return CheckPlcOperandRange(index, &record) == 1 ? 0 : 1;
}

// The operands from line[at] into record. Returns 0 ok, 1 error. A fifth operand is ignored
// on the instruction's own line and an error when it is brought by a continuation line.
int CollectOperands(PlcInstruction& record, const char* line, size_t at, bool continuation) {
  for (;;) {
    while (line[at] == ' ') ++at;
    if (line[at] == '\0' || line[at] == ';' || (line[at] == '/' && line[at + 1] == '/')) return 0;
    std::string text;
    // Inside quotes, commas, semicolons, slashes and blanks belong to the text; outside them
    // blanks vanish, so "VW 10" is stored as "VW10".
    bool quoting = false;
    for (;; ++at) {
      const char c = line[at];
      if (c == '\0') break;
      if (!quoting && (c == ',' || c == ';' || (c == '/' && line[at + 1] == '/'))) break;
      if (c == '"') quoting = !quoting;
      if (c == ' ' && !quoting) continue;
      text += c;
    }
    // An empty place between two commas is skipped and takes no operand slot.
    if (!text.empty()) {
      if (record.operandCount == kPlcOperands) return continuation ? 1 : 0;
      if (StoreOperand(record, text) != 0) return 1;
    }
    if (line[at] != ',') return 0;
    ++at;
  }
}

void LogOperandError(const char* line, int32_t lineNumber) {
  LogEvent(MessageText(MessageId::PlcOperandError) + "\r" + MessageText(MessageId::LineLabel) +
               std::to_string(lineNumber) + "\r" + MessageText(MessageId::CodeLabel) + line,
           kSeverity);
}

PlcInstruction* NewRecord(const char* line) {
  // Records are zeroed when made, and this is relied on: only the characters are copied, so the
  // terminator and all fields not set later come from the zeroed block.
  auto* record = static_cast<PlcInstruction*>(AllocateBlock(sizeof(PlcInstruction)));
  const size_t length = std::min(std::strlen(line), sizeof record->sourceLine - 1);
  std::memcpy(record->sourceLine, line, length);
  return record;
}

}  // namespace

// Fills the operand's fields from its stored text. A quoted text loses its quotes here, so it can
// be parsed only once: a second pass would take its contents for an address or a number.
int ParsePlcOperand(PlcInstruction* instruction, int index) {
  if (instruction == nullptr || index < 0 || index >= instruction->operandCount) return 1;
  // Parsing works on an upper-cased copy, which leaves the stored text as written; the zeroed
  // extra byte ends it.
  char text[kPlcOperandChars + 1] = {};
  const char* source = instruction->operandText[index];
  for (size_t i = 0; i < kPlcOperandChars && source[i] != '\0'; ++i) text[i] = Upper(source[i]);
  instruction->prefix[index] = kPlcPrefixNone;
  instruction->isText[index] = 0;
  instruction->value[index] = 0;
  instruction->bit[index] = 0;
  instruction->real[index] = 0.0f;
  size_t at = 0;
  if (text[0] == '&') instruction->prefix[index] = kPlcPrefixAddress;
  if (text[0] == '*') instruction->prefix[index] = kPlcPrefixIndirect;
  if (instruction->prefix[index] != kPlcPrefixNone) ++at;
  // A leading letter means an address; digits, signs, quotes and anything else go to the constant
  // parser, which refuses what it does not know.
  if (IsLetter(text[at])) return ParseAddress(*instruction, index, text, at);
  return ParseConstant(*instruction, index, text, at);
}

// Needs a parsed operand. It works out the last bit, byte or element the access touches and
// compares that with the area's end, so a wide access cannot start inside and run over.
int CheckPlcOperandRange(int index, const PlcInstruction* instruction) {
  if (instruction == nullptr || index < 0 || index >= instruction->operandCount) return 0;
  const auto area = static_cast<PlcOperandArea>(instruction->area[index]);
  const int16_t prefix = instruction->prefix[index];
  const int16_t width = instruction->width[index];
  // Held in 64 bits so that adding the width or multiplying by 8 cannot overflow for a huge
  // number.
  const int64_t n = instruction->value[index];
  if (area == PlcOperandArea::Constant) return prefix == kPlcPrefixNone ? 1 : 0;
  if (prefix == kPlcPrefixIndirect) return area == PlcOperandArea::S ? 1 : 0;
  const bool address = prefix == kPlcPrefixAddress;
  auto within = [](int64_t last, int64_t highest) { return last >= 0 && last <= highest; };
  // The last byte a byte memory's access reaches.
  auto lastByte = [&]() -> int64_t {
    // An address operand names only the starting byte, so its width adds nothing. For a plain one
    // it does: VW2046 ends at byte 2047 and passes, VW2047 is refused.
    if (address) return n;
    if (width == kPlcWidthWord) return n + 1;
    if (width == kPlcWidthDouble) return n + 3;
    return n;
  };
  switch (area) {
    case PlcOperandArea::Input:
    case PlcOperandArea::Output: {
      if (address) return n * 8 < 1024 ? 1 : 0;
      // Inputs and outputs are counted in bits: IW126 ends at bit 126 * 8 + 15 = 1023 and passes,
      // IW127 ends at 1031 and does not.
      int64_t last = n * 8 + instruction->bit[index];
      if (width == kPlcWidthByte) last = n * 8 + 7;
      if (width == kPlcWidthWord) last = n * 8 + 15;
      if (width == kPlcWidthDouble) last = n * 8 + 31;
      return within(last, 1023) ? 1 : 0;
    }
    case PlcOperandArea::Variable:
      return within(lastByte(), 2047) ? 1 : 0;
    case PlcOperandArea::Marker:
      return within(lastByte(), 511) ? 1 : 0;
    case PlcOperandArea::Special:
      return within(lastByte(), 127) ? 1 : 0;
    case PlcOperandArea::Timer:
    case PlcOperandArea::Counter: {
      // "Tn" without a width names timer n itself (all 64 of them run, TON T63 included).
      int64_t last = n;
      if (!address && width == kPlcWidthWord) last = n + 1;
      if (!address && width == kPlcWidthDouble) last = n + 3;
      return within(last, 63) ? 1 : 0;
    }
    case PlcOperandArea::AnalogInput:
    case PlcOperandArea::AnalogOutput:
      // Analog elements have no single bits. A double word covers two elements, so AID62 is the
      // last that fits.
      if (width == kPlcWidthBit) return 0;
      return within(!address && width == kPlcWidthDouble ? n + 1 : n, 63) ? 1 : 0;
    case PlcOperandArea::Accumulator:
      return within(n, 15) ? 1 : 0;
    case PlcOperandArea::Global:
      // Globals count from 1, unlike the other areas.
      return n >= 1 && n <= 32767 ? 1 : 0;
    default:
      // Reached by the S area, whose number has no limit here.
      return 1;
  }
}

// A null result with status 0 means a line that yields nothing, such as a blank or a comment; only
// status -1 is an error.
PlcInstruction* CompilePlcLine(const char* line, PlcInstruction* previous, int* status,
                               int32_t lineNumber) {
  if (status != nullptr) *status = 0;
  if (line == nullptr) return nullptr;
  size_t at = 0;
  while (line[at] == ' ') ++at;
  const char first = line[at];
  // 0x1A is the end-of-file character of old DOS text files.
  if (first == '\0' || first == ';' || first == 0x1A) return nullptr;
  if (first == '/' && line[at + 1] == '/') return nullptr;

  char mnemonic[sizeof PlcInstruction{}.mnemonic] = {};
  size_t chars = 0;
  size_t end = at;
  for (; IsMnemonicChar(line[end]); ++end) {
    // Characters past the limit are still counted though not stored, so an overlong word is seen
    // as unknown instead of matching by its first 23 characters.
    if (chars < kPlcMnemonicChars) mnemonic[chars] = Upper(line[end]);
    ++chars;
  }
  uint32_t family = 0;
  uint32_t code = 0;
  const bool known = chars > 0 && chars <= kPlcMnemonicChars &&
                     PlcInstructionTable.Find(mnemonic, &family, &code) != 0;
  if (!known && previous == nullptr) return nullptr;

  PlcInstruction* record = NewRecord(line);
  int failed = 0;
  if (known) {
    std::memcpy(record->mnemonic, mnemonic, sizeof mnemonic);
    record->familyCode = family;
    record->code = code;
    // The test keeps the index from stepping beyond the terminator when the line holds only a
    // mnemonic.
    if (line[end] != '\0') ++end;  // the character that ends the mnemonic
    failed = CollectOperands(*record, line, end, false);
  } else {
    // Starts at the line's first word, because that word is an operand too: "5, VW2" gives
    // previous two more. The new record keeps only the source line and has family 0.
    failed = CollectOperands(*previous, line, at, true);
  }
  if (failed != 0) {
    LogOperandError(line, lineNumber);
    // The record has not been handed to anyone yet, so it is released here.
    ReleaseBlock(record);
    if (status != nullptr) *status = -1;
    return nullptr;
  }
  return record;
}

int ReadPlcLine(char* line, GpSourceReader& reader, int32_t* offset) {
  bool failed = false;
  // A failure is reported apart from the returned value, and the caller's loop is steered by that
  // value alone.
  const int read = ReadSourceLine(line, reader, offset, kPlcLineChars, &failed);
  if (failed) {
    LogEvent(MessageText(MessageId::PlcProgramReadError) + "\r" + line, kSeverity);
  }
  return read;
}

int CompilePlcFile(CompiledProgram* program, GpSourceReader& reader) {
  ResetProgramForCompile(program, 5);
  program->lineIndex = PlcLinePool.CreatePoolList();
  char line[kPlcLineChars + 1];
  int32_t number = 1;
  int32_t offset = 0;
  PlcInstruction* last = nullptr;
  bool failed = false;
  while (ReadPlcLine(line, reader, &offset) != 0) {
    // The extra 1 stands for the line's end: lines of 3 and 5 characters bring the total to 4 and
    // then 10.
    program->characterPosition += static_cast<int32_t>(std::strlen(line)) + 1;
    int status = 0;
    PlcInstruction* record = CompilePlcLine(line, last, &status, number);
    if (status == -1) {
      failed = true;
      break;
    }
    // Blank and comment lines get no entry, but the line number below still advances, so
    // sourceLine matches the file.
    if (record != nullptr) {
      PlcLineRecord* node = PlcLinePool.NewLine(program->lineIndex);
      node->instruction = record;
      node->fileOffset = offset;
      node->characterTotal = program->characterPosition;
      node->sourceLine = number;
      ++program->instructionCount;
      last = record;
    }
    ++number;
  }
  program->lineCount = program->instructionCount;
  if (!failed && program->instructionCount > 0) {
    auto* table = static_cast<PlcLineEntry*>(
        AllocateBlock(static_cast<size_t>(program->lineCount) * sizeof(PlcLineEntry)));
    // The list counts from 1 and the table from 0.
    for (int32_t p = 1; p <= program->lineCount; ++p) {
      const PlcLineRecord* node = PlcLinePool.GetLineAt(program->lineIndex, p);
      // Must come before the table entry is filled: the entry takes a copy of the decoded form,
      // and later changes to the instruction would not reach it.
      PreparePlcInstruction(*node->instruction);  // its operands are final now
      table[p - 1] = {node->instruction, node->fileOffset, node->characterTotal, node->sourceLine,
                      node->instruction->decoded};
    }
    program->lineTable = table;
    return 1;
  }
  // Lines go back to the pool in batches until none is left; only then is the empty list deleted
  // and the program's pointer cleared.
  while (PlcLinePool.RecycleFirstLines(program->lineIndex, kLineRun) > 0) {
  }
  PlcLinePool.DeleteLineList(program->lineIndex);
  program->lineIndex = nullptr;
  program->instructionCount = 0;
  program->lineCount = 0;
  return 0;
}
