#include "server/language/gp_compiler.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/config/instruction_table.h"
#include "server/language/instruction_arguments.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace {

constexpr int kSeverity = -2;
constexpr char kSectionWord[] = "PartProgram";

// The C locale's letters and digits, without the library call per character.
bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsWordChar(char c) { return IsLetterOrDigit(c) || c == '_'; }
// A byte a source line keeps as it stands: not CR, LF, NUL, TAB or Ctrl-Z.
bool IsPlainByte(char c) { return c != '\r' && c != '\n' && c != '\0' && c != '\t' && c != 0x1A; }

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
      mnemonic[chars] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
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
  const bool driveIndex = KeepsDriveCommandIndex(record.code);
  int depth = 0;
  int argumentChars = 0;  // of the argument being copied, blanks not counted
  while (length < kGpArgumentChars) {
    const char c = arguments[length];
    if (c == '\0' || c == ';' || (c == '/' && arguments[length + 1] == '/')) break;
    if (c == '[' && !(driveIndex && OpensDriveCommandIndex(arguments + length, argumentChars))) {
      break;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if ((c == ',' && depth == 0) || c == ':') {
      argumentChars = 0;
    } else if (c != ' ') {
      ++argumentChars;
    }
    ++length;
  }
  CopyText(record.argumentText, arguments, length);
}

void LogReadError(const std::string& text) {
  LogEvent(MessageText(MessageId::GpProgramReadError) + "\r" + text, kSeverity);
}

}  // namespace

namespace {

// The line (length characters) into record (zeroed; untouched when the line yields none):
// true when it yields one.
bool CompileLineInto(GpInstruction* record, const char* line, size_t length, int* stateOut,
                     const int* stateIn) {
  if (stateOut != nullptr) *stateOut = kCommentNone;
  if (line == nullptr) return false;
  size_t at = 0;
  while (line[at] == ' ') ++at;
  const char first = line[at];
  if (first == '\0' || first == ';' || first == '[') return false;
  const bool twoLeft = line[at + 1] != '\0';
  if (stateIn != nullptr && *stateIn == kCommentOpened) {
    if (twoLeft && std::strstr(line + at, "*/") != nullptr && stateOut != nullptr) {
      *stateOut = kCommentClosed;
    }
    return false;
  }
  if (twoLeft && first == '/' && line[at + 1] == '/') return false;
  if (twoLeft && first == '/' && line[at + 1] == '*') {
    if (stateOut != nullptr) *stateOut = kCommentOpened;
    return false;
  }

  CopyText(record->sourceText, line, length);
  if (first == '-') {
    CompileInstruction(*record, line, at);
    return true;
  }
  const size_t word = WordAt(line, at);
  if (word == 0) return true;
  if (word == sizeof kSectionWord - 1 && std::memcmp(line + at, kSectionWord, word) == 0) {
    CompileSectionHeader(*record, line, at + word);
    return true;
  }
  size_t next = at + word;
  while (line[next] == ' ') ++next;
  if (line[next] != '-' || word > kGpLabelChars) return true;
  CopyText(record->label, line + at, word);
  CompileInstruction(*record, line, next);
  return true;
}

// The instructions of one file, compiled in place into blocks of kSlabInstructions, each
// held by the line of its first instruction. One allocation per block instead of one per
// line; a block stays below the allocator's mapping threshold, so a compilation reuses heap
// that an unload gave back instead of faulting in fresh pages (one block for the whole file
// is mapped and faulted in page by page every time).
constexpr size_t kSlabInstructions = 120;

class InstructionSlab {
 public:
  InstructionSlab() = default;
  InstructionSlab(const InstructionSlab&) = delete;
  InstructionSlab& operator=(const InstructionSlab&) = delete;
  // Blocks not handed out (no instruction kept in them, or a failed file) go.
  ~InstructionSlab() {
    for (size_t b = handedOut_; b < blocks_.size(); ++b) ReleaseBlock(blocks_[b]);
  }
  // The zeroed record for the next instruction. Blocks come unzeroed: each record is zeroed
  // here, just before it is filled, so its lines are written while they are in the cache.
  GpInstruction* Next() {
    const size_t block = count_ / kSlabInstructions;
    if (block == blocks_.size()) {
      blocks_.push_back(static_cast<GpInstruction*>(
          AllocateUnzeroedBlock(kSlabInstructions * sizeof(GpInstruction))));
    }
    GpInstruction* record = blocks_[block] + count_ % kSlabInstructions;
    if (!nextZeroed_) {
      std::memset(record, 0, sizeof *record);
      nextZeroed_ = true;
    }
    return record;
  }
  // The record Next gave becomes the next instruction (a line that yields none leaves its
  // record zeroed for the next line).
  void Keep() {
    ++count_;
    nextZeroed_ = false;
  }
  // The record Next gave was written but is not kept: zeroed again before its next use.
  void Discard() { nextZeroed_ = false; }
  size_t Count() const { return count_; }
  // Instruction i, its block now the caller's (it goes with the line of its first one).
  GpInstruction* HandOut(size_t i) {
    handedOut_ = std::max(handedOut_, i / kSlabInstructions + 1);
    return blocks_[i / kSlabInstructions] + i % kSlabInstructions;
  }
  static bool OpensBlock(size_t i) { return i % kSlabInstructions == 0; }

 private:
  std::vector<GpInstruction*> blocks_;
  size_t count_ = 0;
  size_t handedOut_ = 0;
  bool nextZeroed_ = false;
};

// Where a kept instruction's line stands in its file.
struct LinePlace {
  int32_t fileOffset;
  int32_t characterTotal;
  int32_t sourceLine;
};

}  // namespace

GpInstruction* CompileGpLine(const char* line, int* stateOut, const int* stateIn) {
  GpInstruction compiled{};
  if (line == nullptr) {
    if (stateOut != nullptr) *stateOut = kCommentNone;
    return nullptr;
  }
  if (!CompileLineInto(&compiled, line, std::strlen(line), stateOut, stateIn)) return nullptr;
  GpInstruction* record = NewInstruction();
  *record = compiled;
  return record;
}

bool GpSourceReader::Refill() {
  if (failed_ || ended_) return false;
  ssize_t got = 0;
  do {
    ++readCalls_;
    got = ::read(fd_, buffer_, sizeof buffer_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  if (got == 0) {
    ended_ = true;  // asked once: the end stays the end
    return false;
  }
  have_ = static_cast<int32_t>(got);
  at_ = 0;
  return true;
}

int ReadSourceLine(char* line, GpSourceReader& reader, int32_t* offset, size_t maxChars,
                   bool* failed, size_t* length) {
  size_t ignored = 0;
  if (length == nullptr) length = &ignored;
  *failed = false;
  if (offset != nullptr) *offset = reader.Offset();
  size_t stored = 0;
  bool any = false;
  const bool skipLineFeed = reader.afterCarriageReturn;
  reader.afterCarriageReturn = false;
  for (bool firstByte = true;; firstByte = false) {
    // A run of plain bytes is copied whole; the byte after it takes the steps below.
    const char* bytes = nullptr;
    const int32_t buffered = stored < maxChars ? reader.Buffered(&bytes) : 0;
    if (buffered > 0) {
      const size_t limit = std::min(static_cast<size_t>(buffered), maxChars - stored);
      size_t plain = 0;
      while (plain < limit && IsPlainByte(bytes[plain])) ++plain;
      if (plain > 0) {
        std::memcpy(line + stored, bytes, plain);
        stored += plain;
        reader.Skip(static_cast<int32_t>(plain));
        any = true;
        firstByte = false;
        if (stored == maxChars) break;
      }
    }
    const int c = reader.Next();
    if (c == -2) {
      line[stored] = '\0';
      *length = stored;
      *failed = true;
      return 0;
    }
    if (c == -1) {
      line[stored] = '\0';
      *length = stored;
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
    if (stored == maxChars) break;
  }
  line[stored] = '\0';
  *length = stored;
  return 1;
}

int ReadGpLine(char* line, GpSourceReader& reader, int32_t* offset, size_t* length) {
  bool failed = false;
  const int read = ReadSourceLine(line, reader, offset, kGpLineChars, &failed, length);
  if (failed) LogReadError(line);
  return read;
}

void ResetProgramForCompile(CompiledProgram* program, int16_t kind) {
  program->kind = kind;
  program->instructionCount = 0;
  program->lineCount = 0;
  program->characterPosition = 0;
  program->currentSourceLine = 0;
  program->currentFileOffset = 0;
  program->lineIndex = nullptr;
  program->lineTable = nullptr;
}

int CompileGpFile(CompiledProgram* program, GpSourceReader& reader) {
  ResetProgramForCompile(program, 1);
  InstructionSlab slab;
  std::vector<LinePlace> places;
  char line[kGpLineChars + 1];
  int32_t number = 1;
  int32_t offset = 0;
  int comment = kCommentNone;
  size_t length = 0;
  while (ReadGpLine(line, reader, &offset, &length) != 0) {
    program->characterPosition += static_cast<int32_t>(length) + 1;
    int state = kCommentNone;
    const bool wasOpen = comment == kCommentOpened;
    const bool yields = CompileLineInto(slab.Next(), line, length, &state, &comment);
    if (yields && wasOpen) slab.Discard();
    if (yields && !wasOpen) {
      slab.Keep();
      places.push_back({offset, program->characterPosition, number});
    }
    if (state == kCommentOpened) comment = kCommentOpened;
    if (state == kCommentClosed) comment = kCommentNone;
    ++number;
  }
  if (slab.Count() == 0) return 0;
  program->lineIndex = GpLinePool.CreatePoolList();
  // The line nodes in runs, one hold of the pool's lock each.
  constexpr auto kRun = static_cast<size_t>(kLineRun);
  GpLineRecord* run[kRun];
  for (size_t first = 0; first < places.size(); first += kRun) {
    const auto wanted = static_cast<int32_t>(std::min(kRun, places.size() - first));
    const int32_t made = GpLinePool.NewLines(program->lineIndex, run, wanted);
    for (int32_t k = 0; k < made; ++k) {
      const size_t i = first + static_cast<size_t>(k);
      GpLineRecord* node = run[k];
      node->instruction = slab.HandOut(i);
      node->sharesBlock = InstructionSlab::OpensBlock(i) ? 0 : 1;
      node->fileOffset = places[i].fileOffset;
      node->characterTotal = places[i].characterTotal;
      node->sourceLine = places[i].sourceLine;
    }
  }
  program->instructionCount = static_cast<int32_t>(places.size());
  program->lineCount = program->instructionCount;
  return 1;
}
