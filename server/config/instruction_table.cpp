/*
 * Loads a text file of names, each with two packed four-character codes, into an array of
 * fixed-size rows and finds a name by binary search. Load drops the former table, takes row count
 * and compare width from the first line, then passes the following lines from ReadLine to
 * ParseRow. Find relies on the rows' order in the file, which Load checks and logs but does not
 * change. Load and Clear take the allocator's lock just around allocating and freeing; Find takes
 * none, so neither may overlap a lookup.
 */
#include "server/config/instruction_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/win32/lock.h"
#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"

CInstructionTable GpInstructionTable;
CInstructionTable PlcInstructionTable;

namespace {

// The cast matters: isalnum is undefined for negative values, which a signed char gives for bytes
// above 127.
bool IsLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The first width bytes of a row's name against the key, ordered as memcmp orders them (as
// unsigned bytes). Inline: names are a few bytes, and a compile looks up every line.
int CompareName(const char* name, const char* key, int32_t width) {
  for (int32_t i = 0; i < width; ++i) {
    const int difference = static_cast<unsigned char>(name[i]) - static_cast<unsigned char>(key[i]);
    if (difference != 0) return difference;
  }
  return 0;
}

// The decimal integer at the start of text (blanks, a sign, digits), in 64 bits.
int64_t DecimalAt(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Capping at every digit keeps value * 10 far inside 64 bits, however many digits follow.
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), INT32_MAX);
  }
  return negative ? -value : value;
}

// The run of letters and digits at text[at], packed; at moves past it.
uint32_t PackRun(std::string_view text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && IsLetterOrDigit(text[at])) ++at;
  return PackInstructionCode(text.substr(start, at - start));
}

// Expects a zero-filled row. "ABC^PC IF" gives the name "ABC", 0x20204350 and 0x20204649; without
// a caret the whole line is the name and both codes stay 0, not blanks.
void ParseRow(std::string_view line, InstructionTableRow& row) {
  const size_t caret = line.find('^');
  const std::string_view name = line.substr(0, caret);
  // Copying at most 23 bytes leaves the last zero in place as terminator.
  std::memcpy(row.name, name.data(), std::min(name.size(), sizeof row.name - 1));
  if (caret == std::string_view::npos) return;
  size_t at = caret + 1;
  row.familyCode = PackRun(line, at);
  if (at < line.size()) ++at;  // the one separator
  row.instructionCode = PackRun(line, at);
}

void LogTable(const std::string& path, const std::string& what) {
  LogEvent("Tabella istruzioni " + path + ": " + what, 0);
}

}  // namespace

uint32_t PackInstructionCode(std::string_view letters) {
  uint32_t code = 0x20202020u;
  for (size_t i = 0; i < 4 && i < letters.size(); ++i) {
    // Clears the blank before the letter is ORed in: "IF" goes from 0x20202020 over 0x20202049 to
    // 0x20204649.
    code &= ~(0xFFu << (8 * i));
    code |= static_cast<uint32_t>(static_cast<unsigned char>(letters[i])) << (8 * i);
  }
  return code;
}

// At exit the allocator's lock may be gone already: the rows go without it.
CInstructionTable::~CInstructionTable() { delete[] rows_; }

int CInstructionTable::ReadLine(std::FILE* file, char* buffer) {
  size_t stored = 0;
  buffer[0] = '\0';
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      buffer[stored] = '\0';
      return 99;
    }
    if (c == '\r') {
      buffer[stored] = '\0';
      return 0;
    }
    // The LF of a CR LF pair is still unread when a line ends, so the next call drops it here.
    if (c == '\n') continue;
    if (stored < kLineChars) buffer[stored++] = static_cast<char>(c);  // the rest is skipped
  }
}

void CInstructionTable::Load(std::string_view path) {
  // Clearing first means that a load that fails below leaves an empty table, not the former rows.
  Clear();
  loadedPath_.assign(path);
  ++loadCount_;
  std::FILE* file = std::fopen(HostPathOf(path).c_str(), "rb");
  if (file == nullptr) {
    LogTable(loadedPath_, "file mancante");
    return;
  }
  char line[kLineChars + 1];
  if (ReadLine(file, line) != 0) {
    std::fclose(file);
    LogTable(loadedPath_, "file vuoto");
    return;
  }
  const std::string_view first(line);
  const size_t comma = first.find(',');
  const int64_t count = DecimalAt(first.substr(0, comma));
  const int64_t width = comma == std::string_view::npos ? 0 : DecimalAt(first.substr(comma + 1));
  if (count <= 0) {
    std::fclose(file);
    LogTable(loadedPath_, "nessuna riga");
    return;
  }
  // The cap also lets the int16_t loop counters below end: a count of 40000 becomes 32767, which r
  // can still reach.
  rowCount_ = static_cast<int16_t>(std::min<int64_t>(count, INT16_MAX));
  // A width of at most 24 keeps comparisons inside the name field.
  compareWidth_ = static_cast<int16_t>(std::clamp<int64_t>(width, 0, kMaxWidth));
  {
    win32::Guard guard(AllocatorLock());
    // The braces zero the rows, which ParseRow and rows without a line depend on.
    rows_ = new InstructionTableRow[static_cast<size_t>(rowCount_)]{};
  }
  for (int16_t r = 0; r < rowCount_; ++r) {
    if (ReadLine(file, line) != 0) break;  // the rest stay empty
    ParseRow(line, rows_[r]);
  }
  std::fclose(file);
  for (int16_t r = 1; r < rowCount_; ++r) {
    if (std::memcmp(rows_[r - 1].name, rows_[r].name, static_cast<size_t>(compareWidth_)) >= 0) {
      LogTable(loadedPath_, "righe non in ordine dalla riga " + std::to_string(r + 2) + " (" +
                                std::string(rows_[r].name) + ")");
      break;
    }
  }
}

int CInstructionTable::Find(const char* key, uint32_t* familyCode,
                            uint32_t* instructionCode) const {
  if (key == nullptr || rows_ == nullptr) return 0;
  // Positions count from 1, hence rows_[middle - 1]. With 5 rows the first probe is position 3; a
  // greater key moves low to 4. On a miss the outputs stay untouched.
  int32_t low = 1;
  int32_t high = rowCount_;
  while (low <= high) {
    const int32_t middle = (low + high) / 2;
    const InstructionTableRow& row = rows_[middle - 1];
    const int order = CompareName(row.name, key, compareWidth_);
    if (order == 0) {
      if (familyCode != nullptr) *familyCode = row.familyCode;
      if (instructionCode != nullptr) *instructionCode = row.instructionCode;
      return 1;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return 0;
}

// The path and load count survive, so they still tell of the last Load.
void CInstructionTable::Clear() {
  if (rows_ != nullptr) {
    win32::Guard guard(AllocatorLock());
    delete[] rows_;
    rows_ = nullptr;
  }
  rowCount_ = 0;
  compareWidth_ = 0;
}
