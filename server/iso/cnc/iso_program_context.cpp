#include "server/iso/channel/iso_program_context.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/program_file.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/iso/block/iso_line_parser_cnc.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

ProgramPoolType& IsoProgramPool(IsoFileList list) {
  switch (list) {
    case IsoFileList::Drill:
      return DrillProgramPool;
    case IsoFileList::Lathe:
      return LatheProgramPool;
    default:
      return CncProgramPool;
  }
}

ListHeader* IsoProgramList(IsoFileList list) {
  switch (list) {
    case IsoFileList::Drill:
      return DrillProgramFileList;
    case IsoFileList::Lathe:
      return LatheProgramFileList;
    default:
      return CncProgramFileList;
  }
}

IsoFileList IsoFileListOf(const ProgramRecord* file) {
  if (file == nullptr || file->owner == nullptr) return IsoFileList::Cnc;
  if (file->owner == DrillProgramFileList) return IsoFileList::Drill;
  if (file->owner == LatheProgramFileList) return IsoFileList::Lathe;
  return IsoFileList::Cnc;
}

namespace {

constexpr int16_t kIsoFileState = 4;
constexpr size_t kReportMax = 319;

void ResetFileRecord(ProgramRecord& file) {
  file.state = 0;
  file.name[0] = '\0';
  file.programName[0] = '\0';
  file.currentSourceLine = 0;
  file.currentFileOffset = 0;
  file.characterPosition = 0;
  file.startOffset = 0;
  file.spareWord = 0;
  file.fileDescriptor = 0;
}

DrillInstructionFileCloser g_instructionFileCloser = nullptr;
DrillInstructionFileOpener g_instructionFileOpener = nullptr;

// Closes the record's handle (when positive; a library instruction file goes back to the
// library) and gives the record back to its list.
void ReleaseFile(ProgramRecord* file) {
  if (file == nullptr) return;
  if (file->sharesHandle == 0) {
    if (file->state == kIsoDrillLibraryState) {
      CloseDrillInstructionFile(file->fileDescriptor);
    } else if (file->fileDescriptor > 0) {
      win32::CloseProgramFile(file->fileDescriptor);
    }
  }
  const IsoFileList list = IsoFileListOf(file);
  ResetFileRecord(*file);
  file->sharesHandle = 0;
  file->lastLineOffset = file->lastLineBytePosition = file->lastLineIndex = 0;
  IsoProgramPool(list).RecycleProgram(IsoProgramList(list), file);
}

ProgramRecord* NewFileRecord(IsoFileList list, int16_t state, int32_t handle, const char* path,
                             const char* name) {
  ProgramRecord* file = IsoProgramPool(list).NewProgram(IsoProgramList(list));
  if (file == nullptr) return nullptr;
  win32::CopyText(file->name, sizeof file->name, path);
  win32::CopyText(file->programName, sizeof file->programName, name);
  file->kind = state;
  file->state = state;
  file->fileDescriptor = handle;
  return file;
}

void FreeNodes(IsoLabelCache& cache) {
  for (IsoLabelNode* node = cache.first; node != nullptr;) {
    IsoLabelNode* next = node->next;
    ReleaseBlock(node);
    node = next;
  }
  cache = IsoLabelCache{nullptr, nullptr, -1};
}

IsoLabelNode* Lookup(const IsoLabelCache& cache, const char* label) {
  for (IsoLabelNode* node = cache.first; node != nullptr; node = node->next) {
    if (std::strncmp(node->name, label, sizeof node->name) == 0) return node;
  }
  return nullptr;
}

// A new node (a copy of the given one) at the tail of the cache.
IsoLabelNode* AppendCopy(IsoLabelCache& cache, const IsoLabelNode& from) {
  auto* node = static_cast<IsoLabelNode*>(AllocateBlock(sizeof(IsoLabelNode)));
  *node = from;
  node->next = nullptr;
  if (cache.last != nullptr) {
    cache.last->next = node;
  } else {
    cache.first = node;
  }
  cache.last = node;
  return node;
}

// Appends a node when its offset lies beyond what the cache has seen; the node or null.
IsoLabelNode* Append(IsoLabelCache& cache, const char* label, const IsoPosition& after) {
  if (after.offset <= cache.scannedTo) return nullptr;
  IsoLabelNode node{};
  win32::CopyText(node.name, sizeof node.name, label);
  node.after = after;
  cache.scannedTo = after.offset;
  return AppendCopy(cache, node);
}

// Frees the contexts of a chain (context, its caller, ...) and, once each, the file records
// they read (but keep).
void FreeChain(ExecutionContext* context, const ProgramRecord* keep = nullptr) {
  std::vector<ProgramRecord*> files;
  // A context without ISO state is not the channels' to free (nor is its chain).
  for (int depth = 0; context != nullptr && context->iso != nullptr && depth < 100000; ++depth) {
    ExecutionContext* caller = context->caller;
    if (context->program != nullptr && context->program != keep &&
        std::find(files.begin(), files.end(), context->program) == files.end()) {
      files.push_back(context->program);
    }
    if (IsoContextState* state = context->iso; state != nullptr) {
      FreeNodes(state->labels);
      FreeNodes(state->subprograms);
      ReleaseBlock(state);
    }
    ReleaseBlock(context->locals);
    ReleaseBlock(context->callerLocalIndex);
    ReleaseBlock(context->localKind);
    context->~ExecutionContext();
    ReleaseBlock(context);
    context = caller;
  }
  for (ProgramRecord* file : files) ReleaseFile(file);
}

bool IsM30(const IsoBlock& block) {
  return (block.words.mB1Flag != 0 && block.words.mB1 == 30) ||
         (block.words.mB2Flag != 0 && block.words.mB2 == 30);
}

// The CNC dialects' label lines: labels point at the line after them.
class CncLabelScan : public IsoLabelScan {
 public:
  explicit CncLabelScan(int16_t head) : head_(head) {}
  const char* Scan(char* text, bool* programEnd) override {
    ClearIsoBlock(block_);
    if (SelectIsoParserCnc(text, block_, -1, head_) == 0) return nullptr;
    *programEnd = IsM30(block_);
    return block_.labelDefined != 0 ? block_.text2 : nullptr;
  }

 private:
  int16_t head_;
  IsoBlock block_;
};

}  // namespace

ExecutionContext* NewIsoContext(ProgramRecord* file) {
  void* memory = AllocateBlock(sizeof(ExecutionContext));
  auto* context = new (memory) ExecutionContext{};
  context->program = file;
  const int32_t locals = std::clamp<int32_t>(Settings().NumeroLocali, 32, 32767);
  context->localCount = static_cast<int16_t>(locals);
  context->locals = static_cast<double*>(AllocateBlock(sizeof(double) * locals));
  context->callerLocalIndex = static_cast<int16_t*>(AllocateBlock(sizeof(int16_t) * locals));
  context->localKind = static_cast<char*>(AllocateBlock(static_cast<size_t>(locals)));
  auto* state = static_cast<IsoContextState*>(AllocateBlock(sizeof(IsoContextState)));
  state->labels.scannedTo = -1;
  state->subprograms.scannedTo = -1;
  context->iso = state;
  return context;
}

ExecutionContext* OpenIsoProgramContext(int32_t handle, const char* path, const char* name) {
  return OpenIsoProgramContextIn(IsoFileList::Cnc, kIsoFileState, handle, path, name);
}

ExecutionContext* OpenIsoProgramContextIn(IsoFileList list, int16_t state, int32_t handle,
                                          const char* path, const char* name) {
  if (path == nullptr || name == nullptr) return nullptr;
  if (std::strlen(path) > kIsoPathMax || std::strlen(name) > kIsoNameMax) return nullptr;
  int32_t opened = handle;
  if (handle == win32::kNoProgramFile) {
    opened = win32::OpenProgramFile(path);
    if (opened == win32::kNoProgramFile) return nullptr;
  }
  ProgramRecord* file = NewFileRecord(list, state, opened, path, name);
  if (file == nullptr) {
    if (handle == win32::kNoProgramFile) win32::CloseProgramFile(opened);
    return nullptr;
  }
  return NewIsoContext(file);
}

ExecutionContext* CreateIsoContextOnHandle(int32_t handle) {
  ProgramRecord* file = NewFileRecord(IsoFileList::Cnc, kIsoFileState, handle, "", "");
  return file != nullptr ? NewIsoContext(file) : nullptr;
}

int16_t RewindIsoContext(ExecutionContext* context) {
  IsoContextState* state = IsoState(context);
  if (state == nullptr || context->program == nullptr) return 0;
  ProgramRecord* file = context->program;
  if (file->fileDescriptor > 0 && !win32::IsProgramFileOpen(file->fileDescriptor)) {
    ReleaseFile(file);
    context->program = nullptr;
    return 0;
  }
  file->state = file->kind;  // the state it was opened in
  file->currentSourceLine = 0;
  file->characterPosition = 0;
  file->currentFileOffset = file->startOffset;
  state->returnPosition = {};
  state->loopStart = {};
  state->repeatCount = 0;
  state->callee = nullptr;
  context->nestingLevel = 0;
  if (context->caller != nullptr) {
    // The callers' chain reads from other activations: dropped with the rewind.
    ExecutionContext* caller = context->caller;
    context->caller = nullptr;
    FreeChain(caller, file);
  }
  ClearIsoLabelCaches(*state);
  return 1;
}

namespace {

// The first byte below 0x20 (TAB, LF, CR, 0x1A and NUL among them) in text[from, to), else to.
// Eight bytes at a time: (w - 0x20..) & ~w & 0x80.. flags a byte below 0x20, and the lowest
// flag is always a true one (a borrow only runs upwards, from a byte that is one itself).
int32_t FirstControlByte(const char* text, int32_t from, int32_t to) {
  int32_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    for (; i + 8 <= to; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, text + i, sizeof word);
      const uint64_t flags = (word - 0x20 * kOnes) & ~word & (0x80 * kOnes);
      if (flags != 0) return i + std::countr_zero(flags) / 8;
    }
  }
  for (; i < to; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) return i;
  }
  return to;
}

}  // namespace

int16_t iso_line_detail::ReadIsoLineByChunks(char* text, int32_t handle, int32_t offset,
                                             int32_t* nextOffset, int16_t severity,
                                             int32_t* lineLength) {
  int32_t length = 0;
  int64_t at = offset;
  bool consumed = false;
  bool ended = false;
  // The bytes come a chunk at a time, never past the end of the layer's cached block, so the
  // file is read (and a read fails) exactly where a byte-by-byte reader would read it. A chunk
  // lands where its characters go, one byte beyond the line's room for a CR's LF.
  while (!ended && length < kIsoReadLineMax && at < INT32_MAX) {
    static_assert((win32::kProgramFileBlockSize & (win32::kProgramFileBlockSize - 1)) == 0);
    const int64_t blockLeft =
        win32::kProgramFileBlockSize - (at & (win32::kProgramFileBlockSize - 1));  // at >= 0
    const int64_t want =
        std::min<int64_t>({kIsoReadLineMax - length + 1, blockLeft, INT32_MAX - at});
    char* const chunk = text + length;
    const int32_t got = win32::ReadProgramFile(handle, at, chunk, static_cast<int32_t>(want));
    if (got < 0) {
      text[length] = '\0';
      LogStringResource(MessageId::CncProgramReadError);
      LogEvent(text, severity);
      return 0;
    }
    if (got == 0) break;
    consumed = true;
    const int32_t room = std::min<int32_t>(got, kIsoReadLineMax - length);
    int32_t i = 0;
    for (;;) {
      i = FirstControlByte(chunk, i, room);
      if (i == room) break;
      const char c = chunk[i];
      if (c == '\r') {
        char following = 0;
        if (i + 1 < got) {
          following = chunk[i + 1];
        } else if (win32::ReadProgramFileByte(handle, at + i + 1, &following) != 1) {
          following = 0;
        }
        if (following == '\n') ++at;
        ended = true;
        break;
      }
      if (c == '\n') {
        ended = true;
        break;
      }
      if (c == '\t' || c == 0x1A || c == '\0') chunk[i] = ' ';
      ++i;
    }
    // The line end counts as read, not as a character.
    at += ended ? i + 1 : i;
    length += i;
  }
  text[length] = '\0';
  if (!consumed) return 0;
  // 127 characters and no end yet: a line end right behind them ends this line; any other
  // byte makes the line too long, and its rest up to its end is passed over.
  bool tooLong = false;
  for (char c = 0; !ended && at < INT32_MAX;) {
    const int32_t got = win32::ReadProgramFileByte(handle, at, &c);
    if (got < 0) {
      LogStringResource(MessageId::CncProgramReadError);
      LogEvent(text, severity);
      return 0;
    }
    if (got == 0) break;
    ++at;
    if (c == '\r') {
      char following = 0;
      if (win32::ReadProgramFileByte(handle, at, &following) == 1 && following == '\n') ++at;
      ended = true;
    } else if (c == '\n') {
      ended = true;
    } else {
      tooLong = true;
    }
  }
  if (nextOffset != nullptr) *nextOffset = static_cast<int32_t>(at);
  if (lineLength != nullptr) *lineLength = length;
  return tooLong ? kIsoLineTooLong : int16_t{1};
}

int16_t ReadIsoLineForatrice(char* text, int32_t handle, int32_t offset, int32_t* nextOffset,
                             int32_t state) {
  if (text == nullptr) return 0;
  text[0] = '\0';
  if (state == kIsoDrillLibraryState) {
    // The library hands out the instructions: each call is an empty line for the block maker.
    if (nextOffset != nullptr) *nextOffset = offset;
    return 1;
  }
  return ReadIsoLineAt(text, handle, offset, nextOffset, -5);
}

int16_t ReadIsoLineTornio(char* text, int32_t handle, int32_t offset, int32_t* nextOffset) {
  return ReadIsoLineAt(text, handle, offset, nextOffset, -4);
}

void CacheIsoLabel(ExecutionContext* context, const char* label, const IsoPosition& after) {
  if (IsoContextState* state = IsoState(context); state != nullptr && label != nullptr) {
    Append(state->labels, label, after);
  }
}

void CacheIsoSubprogram(ExecutionContext* context, const char* label, const IsoPosition& after) {
  if (IsoContextState* state = IsoState(context); state != nullptr && label != nullptr) {
    Append(state->subprograms, label, after);
  }
}

IsoLabelNode* SearchIsoLabel(ExecutionContext* context, const char* label, bool subprograms,
                             IsoLabelScan& scan) {
  IsoContextState* state = IsoState(context);
  if (state == nullptr || label == nullptr) return nullptr;
  IsoLabelCache& cache = subprograms ? state->subprograms : state->labels;
  if (IsoLabelNode* node = Lookup(cache, label)) return node;
  ProgramRecord* file = context->program;
  // A library instruction file has no lines to scan.
  if (file == nullptr || file->fileDescriptor <= 0 || file->state == kIsoDrillLibraryState) {
    return nullptr;
  }
  char text[kIsoReadLineMax + 1];
  // Each turn reads at least one byte: the file's end bounds the scan.
  for (;;) {
    int32_t next = 0;
    const IsoPosition line{file->currentSourceLine, file->currentFileOffset,
                           file->characterPosition};
    // A line too long is read whole and scanned by its first characters: it is refused when run.
    if (ReadIsoLineAt(text, file->fileDescriptor, file->currentFileOffset, &next, scan.severity) ==
        0) {
      return nullptr;
    }
    file->currentSourceLine += 1;
    file->currentFileOffset = next;
    file->characterPosition += static_cast<int32_t>(std::strlen(text)) + 1;
    bool programEnd = false;
    const char* found = scan.Scan(text, &programEnd);
    if (!subprograms && programEnd) return nullptr;
    if (found == nullptr) continue;
    const IsoPosition after{file->currentSourceLine, file->currentFileOffset,
                            file->characterPosition};
    const IsoPosition& at = scan.labelsItsOwnLine ? line : after;
    if (scan.cachesBoth && !subprograms) Append(state->subprograms, found, at);
    IsoLabelNode* added = Append(cache, found, at);
    if (std::strncmp(found, label, sizeof added->name) == 0) {
      return added != nullptr ? added : Lookup(cache, label);
    }
  }
}

IsoLabelNode* FindIsoLabelCnc(ExecutionContext* context, const char* label, int16_t head) {
  CncLabelScan scan(head);
  return SearchIsoLabel(context, label, false, scan);
}

IsoLabelNode* FindIsoSubprogramCnc(ExecutionContext* context, const char* label, int16_t head) {
  CncLabelScan scan(head);
  return SearchIsoLabel(context, label, true, scan);
}

void CopyIsoLabelCaches(const ExecutionContext* from, ExecutionContext* to) {
  const IsoContextState* source = IsoState(from);
  IsoContextState* target = IsoState(to);
  if (source == nullptr || target == nullptr || source == target) return;
  ClearIsoLabelCaches(*target);
  const auto copy = [](const IsoLabelCache& in, IsoLabelCache& out) {
    for (const IsoLabelNode* node = in.first; node != nullptr; node = node->next) {
      AppendCopy(out, *node);
    }
    out.scannedTo = in.scannedTo;
  };
  copy(source->labels, target->labels);
  copy(source->subprograms, target->subprograms);
}

void ClearIsoLabelCaches(IsoContextState& state) {
  FreeNodes(state.labels);
  FreeNodes(state.subprograms);
}

void SetIsoReadingContext(CommandRecord* command, ExecutionContext* context) {
  if (command->companionContexts[0] != nullptr) {
    command->companionContexts[0] = context;
  } else {
    command->programContext = context;
  }
}

void SetIsoLookAheadContext(CommandRecord* command, ExecutionContext* context) {
  if (command->companionContexts[0] != nullptr) {
    command->companionContexts[1] = context;
  } else {
    command->lookAheadContext = context;
  }
}

namespace {

// The finished context of a slot hands the slot to its caller.
ExecutionContext* Return(ExecutionContext* done) {
  ExecutionContext* caller = done->caller;
  IsoContextState* finished = IsoState(done);
  IsoContextState* resumed = IsoState(caller);
  if (resumed != nullptr && resumed->callee == done) resumed->callee = nullptr;
  done->caller = nullptr;
  if (done->program == caller->program) {
    if (finished != nullptr && resumed != nullptr) {
      ClearIsoLabelCaches(*resumed);
      resumed->labels = finished->labels;
      resumed->subprograms = finished->subprograms;
      finished->labels = finished->subprograms = IsoLabelCache{nullptr, nullptr, -1};
    }
    done->program = nullptr;  // the caller's
  } else if (finished == nullptr || finished->ownsFile == 0) {
    done->program = nullptr;  // not this context's to close
  }
  FreeChain(done);
  return caller;
}

}  // namespace

void ReturnFromIsoSubprogramCnc(CommandRecord* command) {
  ExecutionContext* done = IsoReadingContext(command);
  if (done == nullptr || done->caller == nullptr) return;
  SetIsoReadingContext(command, Return(done));
}

void ReturnFromIsoSubprogramLookAheadCnc(CommandRecord* command) {
  ExecutionContext* done = IsoLookAheadContext(command);
  if (done == nullptr || done->caller == nullptr) return;
  SetIsoLookAheadContext(command, Return(done));
}

void FreeIsoContextCnc(ExecutionContext* context) { FreeChain(context); }

void FreeIsoCallerChain(ExecutionContext* context) { FreeChain(context); }

namespace {

// The message, "\r" "Part Pogram:" and the name (when given), "\r" "Codice: " and the detail;
// room for 319 characters: the detail gives way first, then the name.
std::string ComposeIsoReport(MessageId id, const ProgramRecord* named, const char* detail) {
  std::string text = MessageText(id, 255);
  std::string name;
  if (named != nullptr) {
    name.push_back('\r');
    name += MessageText(MessageId::PartProgramLabel, 63);
    name += win32::FieldText(named->programName, sizeof named->programName);
  }
  std::string code(1, '\r');
  code += MessageText(MessageId::CodeLabel);
  if (detail != nullptr) code += detail;
  if (text.size() + name.size() + code.size() > kReportMax) {
    code.resize(std::max(text.size() + name.size(), kReportMax) - text.size() - name.size());
  }
  if (text.size() + name.size() > kReportMax) name.resize(kReportMax - text.size());
  return text + name + code;
}

}  // namespace

void ReportIsoErrorCnc(CommandRecord* command, MessageId id, const char* detail) {
  if (command == nullptr || command->cncChannel == nullptr) {
    LogEvent(MessageText(id, 255), -3);
    return;
  }
  const ExecutionContext* context = IsoReadingContext(command);
  const bool fileChannel = context != nullptr && context->program != nullptr &&
                           context->program->fileDescriptor != win32::kNoProgramFile;
  if (context != nullptr && context->program != nullptr && !fileChannel) {
    ElementStreamCnc().PostElementFailed(command);
  }
  LogEvent(ComposeIsoReport(id, fileChannel ? context->program : nullptr, detail), -3);
  command->errorWord = kHeadErrorReported;  // its completion tells the program failed
}

namespace {

// The report of a drilling or lathe channel, named after the reading file when its handle
// passes the kind's test.
void ReportIsoErrorOf(CommandRecord* command, const IsoChannelRecord* record, MessageId id,
                      const char* detail, int16_t severity, bool (*named)(int32_t handle)) {
  if (record == nullptr) {
    LogEvent(MessageText(id, 255), severity);
    return;
  }
  const ExecutionContext* context = IsoReadingContext(command);
  const bool name =
      context != nullptr && context->program != nullptr && named(context->program->fileDescriptor);
  LogEvent(ComposeIsoReport(id, name ? context->program : nullptr, detail), severity);
  command->errorWord = kHeadErrorReported;  // its completion tells the program failed
}

}  // namespace

void ReportIsoErrorForatrice(CommandRecord* command, MessageId id, const char* detail) {
  ReportIsoErrorOf(command, command != nullptr ? command->drillChannel : nullptr, id, detail, -5,
                   [](int32_t handle) { return handle != win32::kNoProgramFile; });
}

void ReportIsoErrorTornio(CommandRecord* command, MessageId id, const char* detail) {
  ReportIsoErrorOf(command, command != nullptr ? command->latheChannel : nullptr, id, detail, -4,
                   [](int32_t handle) { return handle > 0; });
}

void SetDrillInstructionFileCloser(DrillInstructionFileCloser closer) {
  g_instructionFileCloser = closer;
}

void SetDrillInstructionFileOpener(DrillInstructionFileOpener opener) {
  g_instructionFileOpener = opener;
}

int32_t OpenDrillInstructionFile(const char* folder, const char* name) {
  return g_instructionFileOpener != nullptr ? g_instructionFileOpener(folder, name) : 0;
}

void CloseDrillInstructionFile(int32_t identifier) {
  if (identifier > 0 && g_instructionFileCloser != nullptr) g_instructionFileCloser(identifier);
}

void FreeIsoContextForatrice(ExecutionContext* context) { FreeChain(context); }

void FreeIsoCallerChainForatrice(ExecutionContext* context) { FreeChain(context); }

void FreeIsoContextTornio(ExecutionContext* context) { FreeChain(context); }

void FreeIsoCallerChainTornio(ExecutionContext* context) { FreeChain(context); }
