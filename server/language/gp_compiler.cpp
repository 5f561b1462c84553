#include "server/language/gp_compiler.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "server/config/instruction_table.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace {

constexpr int kSeverity = -2;
constexpr char kSectionWord[] = "PartProgram";

bool IsLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) { return IsLetterOrDigit(c) || c == '_'; }

// AllocateBlock takes AllocatorLock itself.
GpInstruction* NewInstruction() {
  return static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
}

template <size_t N>
void CopyText(char (&out)[N], const char* text, size_t chars) {
  if (chars > N - 1) chars = N - 1;
  std::memcpy(out, text, chars);
  out[chars] = '\0';
}

// A word of letters, digits and '_' at line[at]; its length.
size_t WordAt(const char* line, size_t at) {
  size_t end = at;
  while (IsWordChar(line[end])) ++end;
  return end - at;
}

// "PartProgram[ name ]": the header, or the record left empty.
void CompileSectionHeader(GpInstruction& record, const char* line, size_t after) {
  const char* open = std::strchr(line + after, '[');
  if (open == nullptr) return;
  size_t at = static_cast<size_t>(open - line) + 1;
  while (line[at] == ' ') ++at;
  const size_t length = WordAt(line, at);
  if (length == 0 || length > kGpLabelChars) return;
  if (std::strchr(line + at + length, ']') == nullptr) return;
  CopyText(record.label, line + at, length);
  record.familyCode = kSectionFamilyCode;
  record.code = kSectionHeaderCode;
}

// The instruction from the '-' at line[dash].
void CompileInstruction(GpInstruction& record, const char* line, size_t dash) {
  char mnemonic[kGpMnemonicChars + 2] = {};
  size_t chars = 0;
  bool tooLong = false;
  size_t at = dash + 1;
  for (;; ++at) {
    const char c = line[at];
    if (c == '\0') break;
    if (c == ' ') continue;
    if (c == '-' && chars == 0) continue;
    if (!IsLetterOrDigit(c)) {
      ++at;  // the ending character is dropped
      break;
    }
    if (chars < kGpMnemonicChars) {
      mnemonic[chars] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      tooLong = true;
    }
    ++chars;
  }
  if (chars == 0) {
    record.familyCode = kSectionFamilyCode;
    record.code = kEmptyInstructionCode;
    return;
  }
  if (tooLong) return;  // family 0: fails where it stands
  while (chars < 3) mnemonic[chars++] = ' ';
  std::memcpy(record.mnemonic, mnemonic, chars);
  char key[sizeof record.mnemonic] = {};
  std::memcpy(key, mnemonic, chars);
  if (GpInstructionTable.Find(key, &record.familyCode, &record.code) == 0) {
    record.familyCode = 0;
    record.code = 0;
    return;
  }
  size_t length = 0;
  const char* arguments = line + at;
  while (length < kGpArgumentChars) {
    const char c = arguments[length];
    if (c == '\0' || c == ';' || c == '[' || (c == '/' && arguments[length + 1] == '/')) break;
    ++length;
  }
  CopyText(record.argumentText, arguments, length);
}

void LogReadError(const std::string& text) {
  LogEvent(MessageText(MessageId::GpProgramReadError) + "\r" + text, kSeverity);
}

}  // namespace

GpInstruction* CompileGpLine(const char* line, int* stateOut, const int* stateIn) {
  if (stateOut != nullptr) *stateOut = kCommentNone;
  if (line == nullptr) return nullptr;
  size_t at = 0;
  while (line[at] == ' ') ++at;
  const char first = line[at];
  if (first == '\0' || first == ';' || first == '[') return nullptr;
  const bool twoLeft = line[at + 1] != '\0';
  if (stateIn != nullptr && *stateIn == kCommentOpened) {
    if (twoLeft && std::strstr(line + at, "*/") != nullptr && stateOut != nullptr) {
      *stateOut = kCommentClosed;
    }
    return nullptr;
  }
  if (twoLeft && first == '/' && line[at + 1] == '/') return nullptr;
  if (twoLeft && first == '/' && line[at + 1] == '*') {
    if (stateOut != nullptr) *stateOut = kCommentOpened;
    return nullptr;
  }

  GpInstruction* record = NewInstruction();
  CopyText(record->sourceText, line, std::strlen(line));
  if (first == '-') {
    CompileInstruction(*record, line, at);
    return record;
  }
  const size_t word = WordAt(line, at);
  if (word == 0) return record;
  if (word == sizeof kSectionWord - 1 && std::memcmp(line + at, kSectionWord, word) == 0) {
    CompileSectionHeader(*record, line, at + word);
    return record;
  }
  size_t next = at + word;
  while (line[next] == ' ') ++next;
  if (line[next] != '-' || word > kGpLabelChars) return record;
  CopyText(record->label, line + at, word);
  CompileInstruction(*record, line, next);
  return record;
}

int GpSourceReader::Next() {
  if (at_ == have_) {
    if (failed_) return -2;
    ssize_t got = 0;
    do {
      ++readCalls_;
      got = ::read(fd_, buffer_, sizeof buffer_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      failed_ = true;
      return -2;
    }
    if (got == 0) return -1;
    have_ = static_cast<int32_t>(got);
    at_ = 0;
  }
  ++offset_;
  return static_cast<unsigned char>(buffer_[at_++]);
}

int ReadGpLine(char* line, GpSourceReader& reader, int32_t* offset) {
  if (offset != nullptr) *offset = reader.Offset();
  size_t stored = 0;
  bool any = false;
  const bool skipLineFeed = reader.afterCarriageReturn;
  reader.afterCarriageReturn = false;
  for (bool firstByte = true;; firstByte = false) {
    const int c = reader.Next();
    if (c == -2) {
      line[stored] = '\0';
      LogReadError(line);
      return 0;
    }
    if (c == -1) {
      line[stored] = '\0';
      return any ? 1 : 0;
    }
    // The LF of a CR LF pair is dropped; an LF alone ends a line, so LF files read as CR files.
    if (c == '\n' && firstByte && skipLineFeed) continue;
    any = true;
    if (c == '\r') {
      reader.afterCarriageReturn = true;
      break;
    }
    if (c == '\n') break;
    if (c == '\0') continue;
    line[stored++] = (c == '\t' || c == 0x1A) ? ' ' : static_cast<char>(c);
    if (stored == kGpLineChars) break;
  }
  line[stored] = '\0';
  return 1;
}

int CompileGpFile(CompiledProgram* program, GpSourceReader& reader) {
  program->kind = 1;
  program->instructionCount = 0;
  program->lineCount = 0;
  program->characterPosition = 0;
  program->currentSourceLine = 0;
  program->currentFileOffset = 0;
  program->lineIndex = GpLinePool.CreatePoolList();
  char line[kGpLineChars + 1];
  int32_t number = 1;
  int32_t offset = 0;
  int comment = kCommentNone;
  while (ReadGpLine(line, reader, &offset) != 0) {
    program->characterPosition += static_cast<int32_t>(std::strlen(line)) + 1;
    int state = kCommentNone;
    const bool wasOpen = comment == kCommentOpened;
    GpInstruction* record = CompileGpLine(line, &state, &comment);
    if (record != nullptr && !wasOpen) {
      GpLineRecord* node = GpLinePool.NewLine(program->lineIndex);
      node->instruction = record;
      node->fileOffset = offset;
      node->characterTotal = program->characterPosition;
      node->sourceLine = number;
      ++program->instructionCount;
    }
    if (state == kCommentOpened) comment = kCommentOpened;
    if (state == kCommentClosed) comment = kCommentNone;
    ++number;
  }
  program->lineCount = program->instructionCount;
  if (program->instructionCount > 0) return 1;
  GpLinePool.DeleteLineList(program->lineIndex);
  program->lineIndex = nullptr;
  return 0;
}
