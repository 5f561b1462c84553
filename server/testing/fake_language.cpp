/*
 * Runs scripted programs in place of a real language: a test registers lines with actions, and
 * opening a path turns them into pool records plus a table from instruction address to action. An
 * execution context then carries the position; a fetch moves it to the next line, a dispatch looks
 * up that line's action and runs it, and calls and returns push and pop contexts through their
 * caller links. Contexts share one compiled program and count as its holders, so an unload waits
 * for the last of them. PLC lines follow the same path through their own pools and action table,
 * with the mutex guarding state that the PLC cycle thread may also touch. The object installs
 * itself as the language runtime on construction and must outlive the code that calls it.
 */
#include "server/testing/fake_language.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "server/executive/real_time_items.h"
#include "server/executive/worker_threads.h"
#include "server/language/plc_compiler.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

// The fake's PLC lines are the language's records: the label in the first operand's text,
// the line in the source line.

namespace server_testing {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold for non-ASCII text.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Changes the caller's own buffer, so after an unload by name the caller sees its path in upper
// case. Null is accepted and left alone.
void UpperInPlace(char* text) {
  for (; text != nullptr && *text != '\0'; ++text) {
    *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
  }
}

// Cuts the text to the field and terminates it. With a field of 36, at most 35 characters are
// kept, so a longer name no longer equals its source when compared later.
template <size_t N>
void CopyField(char (&out)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The table holds the addresses of the list variables, not their values. It is built once, on
// first use, yet each lookup reads the list that exists at that moment, so lists recreated between
// tests are still found. An unknown name gives null, as does a list not yet created.
CommandList* ListByName(const std::string& name) {
  static const std::map<std::string, CommandList**> lists = {
      {"process-step", &ProcessStepList},
      {"timed-wait", &TimedWaitList},
      {"motion-wait", &MotionWaitList},
      {"io-wait", &IoWaitList},
      {"io-wait-2", &IoWaitList2},
      {"win-wait", &WinWaitList},
      {"event-wait", &EventWaitList},
      {"held-command", &HeldCommandList},
      {"parked-handle", &ParkedHandleList},
      {"service-wait", &ServiceWaitList},
      {"service-request-wait", &ServiceRequestWaitList},
      {"transmit", &TransmitList},
      {"sound", &SoundList},
      {"program-control-a", &ProgramControlListA},
      {"program-control-b", &ProgramControlListB},
      {"plc-signal", &PlcSignalList},
      {"plc-cycle", &PlcCycleList},
      {"plc-interrupt", &PlcInterruptTaskList},
      {"etel-wait", &EtelWaitList},
      {"twincat-wait", &TwinCatWaitList},
      {"canopen-wait", &CanOpenWaitList},
      {"pellor-wait", &PellorWaitList},
      {"controller-wait", &ControllerWaitList},
      {"cnc-channel", &CncChannelList},
      {"look-ahead", &LookAheadList},
  };
  auto found = lists.find(name);
  return found == lists.end() ? nullptr : *found->second;
}

// The result points into the vector, so registering another entry can invalidate it. Use it before
// the cache grows.
const LabelCacheNode* FindEntry(const std::vector<LabelCacheNode>& cache, const char* label) {
  for (const LabelCacheNode& entry : cache) {
    if (std::strcmp(entry.name, label) == 0) return &entry;
  }
  return nullptr;
}

// RegisterLabel's rule over one cache.
int RegisterIn(std::vector<LabelCacheNode>& cache, int32_t& highest, const char* label,
               int32_t position) {
  // Positions up to the highest one are taken as already scanned and accepted without a second
  // look, so passing the same label line twice is not a duplicate. With the highest at 7, a label
  // at 5 or 7 returns 1 and stores nothing.
  if (position <= highest) return 1;
  // A duplicate leaves the highest position where it was, so a later scan starting from there
  // meets the same line and reports it again.
  if (FindEntry(cache, label) != nullptr) return 0;
  LabelCacheNode entry{};
  CopyField(entry.name, std::string(label).substr(0, 35));
  entry.index = position;
  cache.push_back(entry);
  highest = position;
  return 1;
}

}  // namespace

// The value is handed back unchanged by both the GP and the PLC dispatch.
FakeAction Result(int16_t value) {
  FakeAction a;
  a.kind = FakeAction::Kind::Result;
  a.result = value;
  return a;
}

// The list is kept by name and resolved only when the line runs, so the action may be built before
// the lists exist.
FakeAction MoveToList(const std::string& listName, int32_t commandCode) {
  FakeAction a;
  a.kind = FakeAction::Kind::MoveToList;
  a.name = listName;
  a.code = commandCode;
  return a;
}

FakeAction CallSection(const std::string& section) {
  FakeAction a;
  a.kind = FakeAction::Kind::CallSection;
  a.name = section;
  return a;
}

FakeAction Jump(const std::string& label) {
  FakeAction a;
  a.kind = FakeAction::Kind::Jump;
  a.name = label;
  return a;
}

// The function receives the running command and its return value becomes the instruction's result.
// An empty function counts as result 0.
FakeAction Handler(std::function<int16_t(CommandRecord&)> handler) {
  FakeAction a;
  a.kind = FakeAction::Kind::Handler;
  a.handler = std::move(handler);
  return a;
}

// Only the name is stored. The handler is looked up at dispatch, so SetInstructionHandler may be
// called after the program was added or even compiled.
FakeAction Instruction(const std::string& name) {
  FakeAction a;
  a.kind = FakeAction::Kind::Instruction;
  a.name = name;
  return a;
}

// Ends a PLC subroutine or, at nesting level 0, the main program. On a GP line it yields
// NoExecutor.
FakeAction Mend() {
  FakeAction a;
  a.kind = FakeAction::Kind::Mend;
  return a;
}

// Unlike Mend, this clears the command's PLC instruction at whatever nesting level it is met,
// without returning to a caller.
FakeAction Reti() {
  FakeAction a;
  a.kind = FakeAction::Kind::Reti;
  return a;
}

// The header code is what FindSubprogram looks for and what stops the label scan in JumpToLabel.
// PLC calls ignore the code and match the label text alone.
FakeLine Section(const std::string& label) {
  FakeLine line;
  line.label = label;
  line.code = kSectionHeaderCode;
  line.text = label + ":";
  return line;
}

FakeLanguage::FakeLanguage() { SetLanguageRuntime(this); }

// Uninstalls first so that no new call reaches the object through the runtime pointer, then frees
// contexts before programs, because freeing a context still writes to its program's holder count.
FakeLanguage::~FakeLanguage() {
  SetLanguageRuntime(nullptr);
  // Pools already deleted: their programs went with them.
  if (GpProgramStore == nullptr || PlcProgramList == nullptr) {
    // With the program cleared, FreeOne skips the holder count and does not touch a record whose
    // pool is gone.
    for (const ExecutionContext* c : contexts_) const_cast<ExecutionContext*>(c)->program = nullptr;
  }
  // FreeOne removes the context from the set, so the loop takes the first element again each time
  // instead of advancing an iterator that would be invalid. Caller links are not followed here:
  // the callers are in the set themselves.
  while (!contexts_.empty()) {
    FreeOne(const_cast<ExecutionContext*>(*contexts_.begin()));
  }
  UnloadAllGpPrograms();
  if (PlcProgramList != nullptr) {
    while (CompiledProgram* p = PlcProgramPool.GetProgramAt(PlcProgramList, 1)) {
      PlcProgramPool.RecycleProgram(PlcProgramList, p);
    }
  }
}

// Replaces an earlier source under the same path, ignoring case. A program already compiled from
// the old lines keeps them, and OpenGpProgram goes on sharing it until it is marked for unloading.
void FakeLanguage::AddProgram(const std::string& path, std::vector<FakeLine> lines,
                              const std::string& displayName) {
  Source& source = sources_[Upper(path)];
  source.lines = std::move(lines);
  source.displayName = displayName.empty() ? path : displayName;
}

// Makes the path loadable without lines. The compiled program then has no line index, so the first
// fetch on it returns null as at the end of a program.
void FakeLanguage::AddPlcProgram(const std::string& path) { plcSources_.insert(Upper(path)); }

void FakeLanguage::AddPlcProgram(const std::string& path, std::vector<FakeLine> lines) {
  plcSources_.insert(Upper(path));
  plcLines_[Upper(path)] = std::move(lines);
}

// Takes the mutex because the PLC entry points that log through here can run on the cycle thread
// while the test thread is active.
void FakeLanguage::PushCall(std::string call) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  calls.push_back(std::move(call));
}

void FakeLanguage::SetInstructionHandler(const std::string& name,
                                         std::function<int16_t(CommandRecord&)> h) {
  handlers_[name] = std::move(h);
}

// Builds an instruction that belongs to no program. Its action is entered under the block's
// address, which is all DispatchGpInstruction needs to run it.
GpInstruction* FakeLanguage::NewSingleInstruction(const std::string& text, FakeAction action) {
  auto* instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
  instruction->code = 1;
  CopyField(instruction->sourceText, text);
  actions_[instruction] = std::move(action);
  return instruction;
}

// ---- program store ----

CompiledProgram* FakeLanguage::Compile(const std::string& path) {
  // The path must already be in upper case, as OpenGpProgram passes it, since the sources are
  // keyed that way.
  auto found = sources_.find(path);
  if (found == sources_.end() || GpProgramStore == nullptr) return nullptr;
  CompiledProgram* program = GpProgramPool.NewProgram(GpProgramStore);
  CopyField(program->name, path);
  CopyField(program->displayName, found->second.displayName);
  program->lineIndex = GpLinePool.CreatePoolList();
  int32_t position = 0;
  for (const FakeLine& line : found->second.lines) {
    // Line positions count from 1, matching the pool's lookup, so once the loop ends the position
    // is also the line count.
    ++position;
    GpLineRecord* record = GpLinePool.NewLine(program->lineIndex);
    auto* instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
    CopyField(instruction->label, line.label.substr(0, 32));
    instruction->code = line.code;
    CopyField(instruction->sourceText, line.text);
    record->instruction = instruction;
    // A line without its own source line number takes its position, so a script sets one only
    // where the two must differ.
    record->sourceLine = line.sourceLine != 0 ? line.sourceLine : position;
    record->fileOffset = position * 16;
    actions_[instruction] = line.action;
  }
  program->lineCount = position;
  program->instructionCount = position;
  return program;
}

ExecutionContext* FakeLanguage::NewContext(CompiledProgram* program) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto* context = new ExecutionContext{};
  context->program = program;
  context->step = 1;
  context->localCount = localCount;
  // At least one element is allocated, zeroed, even when the configured count is 0 or negative.
  context->locals = new double[static_cast<size_t>(std::max<int16_t>(localCount, 1))]{};
  // The new context counts as a holder. FreeOne gives the hold back through LetGo, so the two must
  // stay paired or the program is freed too early or never.
  Hold(program);
  contexts_.insert(context);
  caches_[context] = Caches{};
  return context;
}

void FakeLanguage::Hold(CompiledProgram* program) {
  if (program != nullptr) ++program->holderCount;
}

// Drops one hold and frees the program only when nobody holds it and an unload was asked for.
// Without a pending unload the program stays loaded at zero holders, ready for the next open.
void FakeLanguage::LetGo(CompiledProgram* program) {
  if (program == nullptr) return;
  if (program->holderCount > 0) --program->holderCount;
  if (program->holderCount == 0 && program->unloadPending != 0) FreeProgram(program);
}

void FakeLanguage::FreeProgram(CompiledProgram* program) {
  // The owning list tells which pools the record came from; lines and program must go back to the
  // same kind of pool.
  if (program->owner == PlcProgramList) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (program->lineIndex != nullptr) {
      for (int32_t p = 1;; ++p) {
        PlcLineRecord* line = PlcLinePool.GetLineAt(program->lineIndex, p);
        if (line == nullptr) break;
        // The table is keyed by instruction address, so the entry has to go before the line is
        // deleted: a later allocation could reuse the address and inherit the old action.
        plcActions_.erase(line->instruction);
      }
      PlcLinePool.DeleteLineList(program->lineIndex);
      program->lineIndex = nullptr;
    }
    PlcProgramPool.RecycleProgram(PlcProgramList, program);
    return;
  }
  if (program->lineIndex != nullptr) {
    for (int32_t p = 1;; ++p) {
      GpLineRecord* line = GpLinePool.GetLineAt(program->lineIndex, p);
      if (line == nullptr) break;
      // Same rule as for PLC lines: forget the action while the instruction pointer can still be
      // read from the line.
      actions_.erase(line->instruction);
    }
    GpLinePool.DeleteLineList(program->lineIndex);
    program->lineIndex = nullptr;
  }
  GpProgramPool.RecycleProgram(GpProgramStore, program);
}

// Shares a program already compiled for the path and compiles only when there is none. Null means
// a null path, no store or an unregistered path.
ExecutionContext* FakeLanguage::OpenGpProgram(const char* path, const char* /*name*/) {
  if (path == nullptr || GpProgramStore == nullptr) return nullptr;
  const std::string key = Upper(path);
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    // A program waiting to be unloaded is passed over, so its present holders finish on the old
    // lines while the new context gets a fresh compile. Two programs of one path can then be in
    // the store together.
    if (program->unloadPending == 0 && key == program->name) return NewContext(program);
  }
  CompiledProgram* program = Compile(key);
  return program == nullptr ? nullptr : NewContext(program);
}

// Works like OpenGpProgram over the PLC list: a loaded program that is not waiting to be unloaded
// is shared, otherwise the path must have been registered with AddPlcProgram.
ExecutionContext* FakeLanguage::LoadPlcProgram(const char* name) {
  if (name == nullptr || PlcProgramList == nullptr) return nullptr;
  const std::string key = Upper(name);
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = PlcProgramPool.GetProgramAt(PlcProgramList, p);
    if (program == nullptr) break;
    if (program->unloadPending == 0 && key == program->name) return NewContext(program);
  }
  if (plcSources_.count(key) == 0) return nullptr;
  CompiledProgram* program = CompilePlc(key);
  return program == nullptr ? nullptr : NewContext(program);
}

CompiledProgram* FakeLanguage::CompilePlc(const std::string& path) {
  CompiledProgram* program = PlcProgramPool.NewProgram(PlcProgramList);
  if (program == nullptr) return nullptr;
  CopyField(program->name, path);
  CopyField(program->displayName, path);
  auto found = plcLines_.find(path);
  if (found == plcLines_.end()) return program;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  program->lineIndex = PlcLinePool.CreatePoolList();
  int32_t position = 0;
  for (const FakeLine& line : found->second) {
    ++position;
    PlcLineRecord* record = PlcLinePool.NewLine(program->lineIndex);
    auto* instruction = static_cast<PlcInstruction*>(AllocateBlock(sizeof(PlcInstruction)));
    // The label goes into the first operand's text, the place where a PLC section call searches
    // for its target.
    CopyField(instruction->operandText[0], line.label.substr(0, 32));
    CopyField(instruction->sourceLine, line.text);
    record->instruction = instruction;
    record->sourceLine = line.sourceLine != 0 ? line.sourceLine : position;
    record->fileOffset = position * 16;
    plcActions_[instruction] = line.action;
  }
  program->lineCount = position;
  program->instructionCount = position;
  return program;
}

void FakeLanguage::UnloadAllGpPrograms() {
  calls.push_back("UnloadAllGpPrograms");
  if (GpProgramStore == nullptr) return;
  // Contexts still holding a program lose it (the store goes at shutdown).
  for (const ExecutionContext* c : contexts_) {
    auto* context = const_cast<ExecutionContext*>(c);
    if (context->program != nullptr && context->program->owner == GpProgramStore) {
      context->program = nullptr;
    }
  }
  // Frees regardless of holders. Each free takes the program out of the store, so the first
  // position is asked for again until the store is empty.
  while (CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, 1)) {
    FreeProgram(program);
  }
}

// Gives up one hold as well as marking the program, unlike the unload by name. With two holders
// the count drops to 1 and the program stays until that last context is freed; with one holder it
// is freed here.
void FakeLanguage::UnloadGpProgram(CompiledProgram* program) {
  calls.push_back("UnloadGpProgram");
  if (program == nullptr || program->owner != GpProgramStore) return;
  program->unloadPending = 1;
  LetGo(program);
}

// Marks every program with this path, including ones already marked, but frees only those without
// holders. The others go when their last context does.
void FakeLanguage::UnloadGpProgramByName(char* path) {
  UpperInPlace(path);
  calls.push_back(std::string("UnloadGpProgramByName ") + (path != nullptr ? path : ""));
  if (path == nullptr || GpProgramStore == nullptr) return;
  for (int32_t p = 1;;) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    if (std::strcmp(program->name, path) == 0) {
      program->unloadPending = 1;
      if (program->holderCount == 0) {
        FreeProgram(program);
        // The position is not advanced after a free, because the following program has moved up
        // into this place and would be skipped.
        continue;
      }
    }
    ++p;
  }
}

CompiledProgram* FakeLanguage::UnloadPlcProgram(char* path) {
  UpperInPlace(path);
  PushCall(std::string("UnloadPlcProgram ") + (path != nullptr ? path : ""));
  if (path == nullptr || PlcProgramList == nullptr) return nullptr;
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = PlcProgramPool.GetProgramAt(PlcProgramList, p);
    if (program == nullptr) return nullptr;
    // Programs already marked are passed over, so a second call for the same path finds nothing
    // and returns null unless the path was loaded again in between.
    if (std::strcmp(program->name, path) != 0 || program->unloadPending != 0) continue;
    program->unloadPending = 1;
    if (program->holderCount == 0) FreeProgram(program);
    return program;  // for a null test only: the record may be recycled
  }
}

// Frees this context alone and leaves its caller be. The hold is dropped first, while the context
// can still name its program, and that may free the program too.
void FakeLanguage::FreeOne(ExecutionContext* context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LetGo(context->program);
  caches_.erase(context);
  contexts_.erase(context);
  delete[] context->locals;
  delete context;
}

// Never shrinks: a count within the present size succeeds without change. Growing from 4 to 10
// keeps the first 4 values and sets the other 6 to zero. The array moves, so pointers into the old
// one become invalid.
bool FakeLanguage::GrowLocals(ExecutionContext* context, int16_t count) {
  if (context == nullptr || count <= context->localCount) return context != nullptr;
  double* grown = new double[static_cast<size_t>(count)]{};
  std::copy(context->locals, context->locals + context->localCount, grown);
  delete[] context->locals;
  context->locals = grown;
  context->localCount = count;
  return true;
}

// Frees the whole chain from this context up through its callers. A caller that must survive has
// to be unlinked first, as the two subroutine returns do.
void FakeLanguage::FreeExecutionContext(ExecutionContext* context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The set lookup compares the pointer without reading through it, so a context that is unknown
  // or already freed ends the walk instead of being freed twice.
  while (context != nullptr && contexts_.count(context) != 0) {
    // Read before the free, since the context is gone afterwards.
    ExecutionContext* caller = context->caller;
    FreeOne(context);
    context = caller;
  }
}

// ---- fetch and dispatch ----

namespace {

// The next line of the context's program, the context moved onto it; null past the end.
template <typename Pool>
auto FetchLine(Pool& pool, ExecutionContext* context, int16_t* error)
    -> decltype(pool.GetLineAt(nullptr, 0)) {
  // The error is cleared and not set again here, so a null result stands for the end of the
  // program rather than a fault.
  if (error != nullptr) *error = 0;
  if (context == nullptr || context->program == nullptr || context->program->lineIndex == nullptr) {
    return nullptr;
  }
  const int32_t position = context->programCounter + context->step;
  auto* line = pool.GetLineAt(context->program->lineIndex, position);
  // Past the end the context is left unmoved, so fetching again gives null again.
  if (line == nullptr) return nullptr;
  context->programCounter = position;
  // Restores normal advance, as a jump's step of 0 holds for one fetch only; left at 0, the same
  // line would be fetched for ever.
  context->step = 1;
  context->program->currentFileOffset = line->fileOffset;
  context->program->currentSourceLine = line->sourceLine;
  context->lastFetchedLine = line->sourceLine;
  return line;
}

}  // namespace

// Accepts only a MOV with a non-empty source and target and ignores further parameters. For
// "-MOV/12,R5,3" the commas are at 2 and 5, the target is the two characters between them, and the
// instruction's text becomes "MOV 12 R5". Anything else gives null.
GpInstruction* FakeLanguage::CompileGpLine(const char* line) {
  static constexpr char kMov[] = "-MOV/";
  if (line == nullptr || std::strncmp(line, kMov, sizeof kMov - 1) != 0) return nullptr;
  const std::string parameters(line + sizeof kMov - 1);
  const size_t first = parameters.find(',');
  if (first == 0 || first == std::string::npos) return nullptr;
  const size_t second = parameters.find(',', first + 1);
  const std::string target = parameters.substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (target.empty()) return nullptr;
  // The action refers to the handler named MOV, so a test has to set one for the dispatch to give
  // anything but NoExecutor.
  return NewSingleInstruction("MOV " + parameters.substr(0, first) + " " + target,
                              Instruction("MOV"));
}

GpInstruction* FakeLanguage::FetchGpInstruction(ExecutionContext* context, int16_t* error) {
  GpLineRecord* line = FetchLine(GpLinePool, context, error);
  if (line == nullptr) return nullptr;
  // Keeps the furthest source line reached, so a jump backwards does not lower it.
  context->highestLine = std::max(context->highestLine, line->sourceLine);
  return line->instruction;
}

int16_t FakeLanguage::DispatchGpInstruction(CommandRecord* command) {
  if (command == nullptr) return 0;
  // A command without this block runs its instruction once: the flag is set on the first dispatch
  // and later ones return 0 without effect. With the block present, each dispatch runs it.
  if (command->ownedBlock1 == nullptr) {
    if (command->instructionExecuted != 0) return 0;
    command->instructionExecuted = 1;
  }
  if (command->instruction == nullptr) return 0;
  auto found = actions_.find(command->instruction);
  // Instructions this object did not create, or whose program was freed, have no action and are
  // not counted as dispatches.
  if (found == actions_.end()) return ResultCode(InstructionResult::NoExecutor);
  ++dispatches;
  const FakeAction action = found->second;  // the handler may unload the program
  return Run(*command, action);
}

int16_t FakeLanguage::Run(CommandRecord& command, const FakeAction& action) {
  switch (action.kind) {
    case FakeAction::Kind::Result:
      return action.result;
    case FakeAction::Kind::MoveToList: {
      CommandList* target = ListByName(action.name);
      if (target == nullptr) return -5;
      command.commandCode = action.code;
      // The code and the list to return to are written before the move, because the move changes
      // the owner and puts the command where the target list's worker can see it.
      command.returnList = command.owner;
      CommandPool.MoveCommand(command.owner, target, &command);
      return 0;
    }
    case FakeAction::Kind::CallSection:
      return CallInto(command, action.name);
    case FakeAction::Kind::Jump:
      // A missing and a duplicated label both come back as -5. Only the duplicate leaves a log
      // entry.
      return JumpToLabel(command.programContext, action.name.c_str()) == kLabelJumped ? 0 : -5;
    case FakeAction::Kind::Handler:
      return action.handler ? action.handler(command) : 0;
    case FakeAction::Kind::Instruction: {
      auto handler = handlers_.find(action.name);
      if (handler == handlers_.end()) return ResultCode(InstructionResult::NoExecutor);
      return handler->second(command);
    }
    case FakeAction::Kind::Mend:
    case FakeAction::Kind::Reti:
      return ResultCode(InstructionResult::NoExecutor);  // PLC lines only
  }
  return 0;
}

// Enters a section by stacking a new context on the same program. The caller stays linked and
// keeps its position, so a return resumes at the line after the call.
int16_t FakeLanguage::CallInto(CommandRecord& command, const std::string& section) {
  ExecutionContext* caller = command.programContext;
  if (caller == nullptr || caller->program == nullptr) return -5;
  const LabelCacheNode* entry = FindSubprogram(caller, caller, section.c_str());
  // A section that is missing has been logged by FindSubprogram.
  if (entry == nullptr) return ResultCode(InstructionResult::NotLogged);
  ExecutionContext* callee = NewContext(caller->program);
  CopyField(callee->taskName, section);
  callee->programCounter = entry->index;
  callee->startPosition = entry->index;
  callee->nestingLevel = static_cast<int16_t>(caller->nestingLevel + 1);
  callee->caller = caller;
  callee->next = caller;
  command.programContext = callee;
  return 0;
}

// ---- labels and sections ----

int FakeLanguage::RegisterLabel(ExecutionContext* context, const char* label, int32_t position) {
  auto found = caches_.find(context);
  if (found == caches_.end() || label == nullptr) return 1;
  return RegisterIn(found->second.labels, found->second.highestLabel, label, position);
}

int FakeLanguage::RegisterSubprogram(ExecutionContext* context, const char* name,
                                     int32_t position) {
  auto found = caches_.find(context);
  if (found == caches_.end() || name == nullptr) return 1;
  return RegisterIn(found->second.sections, found->second.highestSection, name, position);
}

int16_t FakeLanguage::JumpToLabel(ExecutionContext* context, const char* label) {
  auto found = caches_.find(context);
  if (found == caches_.end() || label == nullptr || context->program == nullptr) {
    return kLabelNotFound;
  }
  Caches& caches = found->second;
  for (int32_t p = caches.highestLabel + 1;; ++p) {
    GpLineRecord* line = GpLinePool.GetLineAt(context->program->lineIndex, p);
    if (line == nullptr || line->instruction == nullptr) break;
    // Labels beyond the next section header are not collected.
    if (line->instruction->code == kSectionHeaderCode) break;
    if (line->instruction->label[0] == '\0') continue;
    // The scan runs before the lookup, so a duplicate further down fails the jump even when the
    // wanted label is already known.
    if (RegisterIn(caches.labels, caches.highestLabel, line->instruction->label, p) == 0) {
      std::string text = MessageText(MessageId::DuplicateLabel) + line->instruction->label;
      AppendTaskLocation(text, context);
      LogEvent(text, -2);
      return kLabelDuplicated;
    }
  }
  const LabelCacheNode* entry = FindEntry(caches.labels, label);
  if (entry == nullptr) return kLabelNotFound;
  context->programCounter = entry->index;
  // Makes the next fetch return the label's own line instead of the one after it.
  context->step = 0;
  return kLabelJumped;
}

// Searches the sections of the second context; the first one serves only to name the place in the
// log when the section is not found. The result points into that context's cache.
const LabelCacheNode* FakeLanguage::FindSubprogram(ExecutionContext* caller,
                                                   ExecutionContext* context, const char* name) {
  auto found = caches_.find(context);
  if (found == caches_.end() || name == nullptr || context->program == nullptr) return nullptr;
  Caches& caches = found->second;
  // The program is scanned for headers once per context, and later lookups use the cache alone.
  if (!caches.sectionsScanned) {
    caches.sectionsScanned = true;
    for (int32_t p = 1;; ++p) {
      GpLineRecord* line = GpLinePool.GetLineAt(context->program->lineIndex, p);
      if (line == nullptr) break;
      if (line->instruction == nullptr || line->instruction->code != kSectionHeaderCode) continue;
      if (RegisterIn(caches.sections, caches.highestSection, line->instruction->label, p) == 0) {
        std::string text = MessageText(MessageId::DuplicatePartProgram) + line->instruction->label;
        AppendTaskLocation(text, context);
        LogEvent(text, -2);
        return nullptr;
      }
    }
  }
  if (const LabelCacheNode* entry = FindEntry(caches.sections, name)) return entry;
  std::string text = MessageText(MessageId::PartProgramNotFound) + name;
  AppendTaskLocation(text, caller != nullptr ? caller : context);
  LogEvent(text, -2);
  return nullptr;
}

// ---- returns ----

void FakeLanguage::ReturnFromGpSubprogram(CommandRecord* command) {
  calls.push_back("ReturnFromGpSubprogram");
  if (command == nullptr || command->programContext == nullptr) return;
  ExecutionContext* callee = command->programContext;
  ExecutionContext* caller = callee->caller;
  // Unlinking keeps FreeExecutionContext from freeing the caller along with the callee.
  callee->caller = nullptr;
  FreeExecutionContext(callee);
  command->programContext = caller;
}

void FakeLanguage::ReturnParametersToStarter(CommandRecord* /*command*/) {
  calls.push_back("ReturnParametersToStarter");
}

// ---- PLC and channels ----

int FakeLanguage::DetachPlcInterrupt(int slot) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  calls.push_back("DetachPlcInterrupt " + std::to_string(slot));
  if (slot < 0 || slot > 63 || !armed_[slot]) return 0;
  armed_[slot] = false;
  slots_[static_cast<size_t>(slot)] = PlcSlot{};
  return 1;
}

// Arms the slot without giving it a task. A slot that never had one is reported by the armed-slot
// walk but cannot fire.
void FakeLanguage::ArmPlcInterrupt(int slot) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (slot >= 0 && slot <= 63) armed_[slot] = true;
}

// Replaces whatever the slot held and starts it as not busy.
void FakeLanguage::ArmPlcInterrupt(int slot, CommandRecord* task, int32_t routineStart,
                                   std::function<bool()> trigger) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (slot < 0 || slot > 63) return;
  armed_[slot] = true;
  slots_[static_cast<size_t>(slot)] = PlcSlot{false, task, routineStart, std::move(trigger)};
}

bool FakeLanguage::PlcInterruptArmed(int slot) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return slot >= 0 && slot <= 63 && armed_[slot];
}

bool FakeLanguage::PlcInterruptBusy(int slot) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return slot >= 0 && slot <= 63 && slots_[static_cast<size_t>(slot)].busy;
}

// An image value that was never set reads as 0.
double FakeLanguage::ReadPlcImage(PlcImageArea area, int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = images_.find({static_cast<int>(area), index});
  return found == images_.end() ? 0.0 : found->second;
}

void FakeLanguage::SetPlcImage(PlcImageArea area, int32_t index, double value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  images_[{static_cast<int>(area), index}] = value;
}

// ---- PLC run ----

PlcInstruction* FakeLanguage::FetchPlcInstruction(ExecutionContext* context, int16_t* error) {
  PlcLineRecord* line = FetchLine(PlcLinePool, context, error);
  return line != nullptr ? line->instruction : nullptr;
}

int16_t FakeLanguage::ExecutePlcInstruction(CommandRecord* command) {
  if (command == nullptr || command->plcInstruction == nullptr) return 0;
  FakeAction action;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = plcActions_.find(command->plcInstruction);
    if (found == plcActions_.end()) return ResultCode(InstructionResult::NoExecutor);
    action = found->second;
  }
  ++plcExecutions;
  ExecutionContext* context = command->programContext;
  switch (action.kind) {
    case FakeAction::Kind::Result:
      return action.result;
    case FakeAction::Kind::Mend:
      // In a subroutine this returns to the caller and leaves the command's instruction set. At
      // level 0 the instruction is cleared, after which another execute call does nothing.
      if (context != nullptr && context->nestingLevel > 0) {
        ReturnFromPlcSubroutine(command);
      } else {
        command->plcInstruction = nullptr;
      }
      return 0;
    case FakeAction::Kind::Reti:
      command->plcInstruction = nullptr;
      return 0;
    case FakeAction::Kind::CallSection: {
      if (context == nullptr || context->program == nullptr) return -5;
      int32_t start = 0;
      // Scans the lines from the top on each call and takes the first one with this label, so a
      // repeated PLC label is not reported as a duplicate.
      for (int32_t p = 1;; ++p) {
        PlcLineRecord* line = PlcLinePool.GetLineAt(context->program->lineIndex, p);
        if (line == nullptr) return -5;
        if (line->instruction != nullptr && action.name == line->instruction->operandText[0]) {
          start = p;
          break;
        }
      }
      ExecutionContext* callee = NewContext(context->program);
      callee->programCounter = start;
      callee->nestingLevel = static_cast<int16_t>(context->nestingLevel + 1);
      callee->caller = context;
      callee->next = context;
      command->programContext = callee;
      return 0;
    }
    case FakeAction::Kind::Handler:
    case FakeAction::Kind::Instruction:
      return Run(*command, action);
    // Jumps and list moves are not supported on PLC lines.
    default:
      return -5;
  }
}

// Differs from the GP return at the top level: the main program's context is kept, since the next
// scan reuses it.
void FakeLanguage::ReturnFromPlcSubroutine(CommandRecord* command) {
  PushCall("ReturnFromPlcSubroutine");
  if (command == nullptr || command->programContext == nullptr) return;
  ExecutionContext* callee = command->programContext;
  ExecutionContext* caller = callee->caller;
  if (caller == nullptr) return;  // the main program has nothing to return to
  callee->caller = nullptr;
  FreeExecutionContext(callee);
  command->programContext = caller;
}

// The text belongs to the instruction and is valid only as long as that is.
const char* FakeLanguage::PlcInstructionText(const PlcInstruction* instruction) {
  return instruction != nullptr ? instruction->sourceLine : "";
}

void FakeLanguage::ResetPlcContextForScan(ExecutionContext* context) {
  if (context == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  context->programCounter = 0;
  context->step = 1;
  context->nestingLevel = 0;
  context->caller = nullptr;
  context->callerReturnData = nullptr;
  auto found = caches_.find(context);
  if (found != caches_.end()) {
    found->second = Caches{};
    // With the highest positions at -1, registration accepts lines from position 0 upwards.
    found->second.highestLabel = -1;
    found->second.highestSection = -1;
  }
  if (context->program != nullptr) context->program->currentSourceLine = 0;
}

void FakeLanguage::ReadPlcInputs() { ++plcInputReads; }
void FakeLanguage::WritePlcOutputs() { ++plcOutputWrites; }

// Starts a walk that EvaluatePlcInterrupt continues. With slots 3 and 10 armed this gives 3,
// evaluating 3 gives 10, and evaluating 10 gives -1.
int FakeLanguage::FirstArmedPlcInterrupt() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (int slot = 0; slot < 64; ++slot) {
    if (armed_[slot]) return slot;
  }
  return -1;
}

// Fires the slot if its trigger holds and returns the next armed slot above it, or -1 when there
// is none. The return value says nothing about whether the slot fired.
int FakeLanguage::EvaluatePlcInterrupt(int slot) {
  if (slot < 0 || slot > 63) return -1;
  // The cycle lock before the fake's mutex: the cycle thread holds it while it calls in.
  win32::CriticalSection* cycleLock = Worker(WorkerId::PlcCycle).lock.get();
  if (cycleLock != nullptr) cycleLock->Enter();
  CommandRecord* fired = nullptr;
  int next = -1;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    PlcSlot& s = slots_[static_cast<size_t>(slot)];
    // The trigger is asked last among the slot's own checks, so it is not called while the routine
    // is still busy. It runs with the mutex held.
    if (armed_[slot] && s.task != nullptr && !s.busy && s.trigger && s.trigger() &&
        s.task->programContext != nullptr) {
      // Set before the task is moved, so a second evaluation cannot move it again. It stays set
      // until EndPlcInterruptRoutine, or until the slot is detached or armed anew.
      s.busy = true;
      s.task->programContext->step = 1;
      // The step of 1 makes the line after routineStart the first one fetched.
      s.task->programContext->programCounter = s.routineStart;
      // Remembers the list the task waited on, which has to be read before the move changes the
      // owner.
      s.task->returnList = s.task->owner;
      fired = s.task;
    }
    for (int n = slot + 1; n < 64; ++n) {
      if (armed_[n]) {
        next = n;
        break;
      }
    }
  }
  // The move waits until the fake's mutex is released but stays under the cycle lock, so the cycle
  // thread cannot walk its list halfway through. The event then wakes that thread.
  if (fired != nullptr) {
    CommandPool.MoveCommand(fired->owner, PlcCycleList, fired);
    WorkerEvent(WorkerId::PlcCycle).Set();
  }
  if (cycleLock != nullptr) cycleLock->Leave();
  return next;
}

void FakeLanguage::EndPlcInterruptRoutine(CommandRecord* command) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  calls.push_back("EndPlcInterruptRoutine");
  // One task may serve several slots, and all of them become ready to fire again.
  for (PlcSlot& s : slots_) {
    if (s.task == command) s.busy = false;
  }
}

int32_t FakeLanguage::PlcInterruptEnable() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return interruptEnable_;
}

void FakeLanguage::SetPlcInterruptEnable(int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  interruptEnable_ = value;
}

void FakeLanguage::SetPlcStackDepth(int32_t depth) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stackDepth_ = depth;
}

int32_t FakeLanguage::PlcStackDepth() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stackDepth_;
}

// Text beyond the length limit is cut. A slot out of range or a null text changes nothing.
void FakeLanguage::SetPlcTextSlot(int slot, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (slot < 0 || slot >= kPlcTextSlotCount || text == nullptr) return;
  plcTexts_[static_cast<size_t>(slot)] = std::string(text).substr(0, kPlcTextLength);
}

std::string FakeLanguage::PlcTextSlot(int slot) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (slot < 0 || slot >= kPlcTextSlotCount) return {};
  return plcTexts_[static_cast<size_t>(slot)];
}

// A byte outside the array reads as 0, and writing one is ignored.
uint8_t FakeLanguage::SpecialMerkerByte(int byte) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (byte < 0 || byte >= static_cast<int>(smerker_.size())) return 0;
  return smerker_[static_cast<size_t>(byte)];
}

void FakeLanguage::SetSpecialMerkerByte(int byte, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (byte < 0 || byte >= static_cast<int>(smerker_.size())) return;
  smerker_[static_cast<size_t>(byte)] = value;
}

int FakeLanguage::ReadPlcMemory(int16_t area, int16_t width, int32_t address, int16_t bit,
                                uint32_t* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (value != nullptr) *value = 0;
  // Area 0 is the one refused case: it returns 0, with the value already cleared.
  if (area == 0) return 0;
  // The key is the whole operand. A value set with one width or bit is not seen through another,
  // even at the same address, so a test has to set each form it reads.
  auto found = plcMemory_.find({area, width, address, bit});
  if (found != plcMemory_.end() && value != nullptr) *value = found->second;
  return 1;  // an operand never set reads 0
}

namespace {

// Copies text into a field; true when the field changed.
template <size_t N>
bool SetField(char (&field)[N], const std::string& text) {
  // The text is cut before the comparison, so a long text given twice counts as a change only the
  // first time. In a field of 8, "ABCDEFGHIJ" is stored as "ABCDEFG" and matches itself on the
  // next call.
  char cut[N] = {};
  CopyField(cut, text);
  if (std::strcmp(cut, field) == 0) return false;
  std::memcpy(field, cut, N);
  return true;
}

}  // namespace

void FakeLanguage::SetUpWatchedItem(int item, int16_t kind, int16_t number, const std::string& name,
                                    const std::string& prefix) {
  if (item < 0 || item >= kRealTimeItemCount) return;
  // Kind, number and texts change together under the display lock, so a reader that takes the same
  // lock does not see a half-written item.
  win32::Guard guard(RealTimeDisplayLock());
  RealTimeItem& watched = RealTimeItems[static_cast<size_t>(item)];
  bool changed = watched.kind != kind || watched.index != number;
  watched.kind = kind;
  watched.index = number;
  // SetField comes first in the expression on purpose: after "changed ||" it would be skipped once
  // something had changed, and the new name would not be copied.
  changed = SetField(watched.name, name) || changed;
  changed = SetField(watched.label, prefix) || changed;
  // Raised only on a real difference and never lowered here, so setting up the same item again
  // causes no new change.
  if (changed) RealTimeDisplays[static_cast<size_t>(item)].changed = 1;
}

void FakeLanguage::SetUpPlcWatchedItem(int item, int16_t area, int16_t width, int32_t address,
                                       int16_t bit, const std::string& name,
                                       const std::string& prefix) {
  if (item < 0 || item >= kRealTimePlcItemCount) return;
  win32::Guard guard(RealTimeDisplayLock());
  RealTimePlcItem& watched = RealTimePlcItems[static_cast<size_t>(item)];
  bool changed = watched.kind != area || watched.width != width || watched.number != address ||
                 watched.bitNumber != bit;
  watched.kind = area;
  watched.width = width;
  watched.number = address;
  watched.bitNumber = bit;
  changed = SetField(watched.name, name) || changed;
  changed = SetField(watched.label, prefix) || changed;
  // For PLC items the mark sits in the item itself rather than in a separate display record.
  if (changed) watched.changed = 1;
}

void FakeLanguage::SetPlcMemory(int16_t area, int16_t width, int32_t address, int16_t bit,
                                uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  plcMemory_[{area, width, address, bit}] = value;
}

void FakeLanguage::ReleaseTaskChannel(CommandRecord* /*command*/) {
  calls.push_back("ReleaseTaskChannel");
}

// Counts programs still waiting to be unloaded as well, so it gives 2 when a path was opened again
// while an older, marked copy is held.
int32_t FakeLanguage::CompiledCount(const std::string& path) const {
  if (GpProgramStore == nullptr) return 0;
  const std::string key = Upper(path);
  int32_t count = 0;
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    if (key == program->name) ++count;
  }
  return count;
}

}  // namespace server_testing
