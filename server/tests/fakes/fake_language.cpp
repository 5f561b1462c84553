/*
 * Plays the language runtime for server tests: scripted source lines become program records in the
 * record pools, and each instruction is tied to an action. Opening a program compiles it, or
 * reuses a loaded one, and returns a new execution context. Fetching moves that context to its
 * next line, and dispatch runs the action of the command's instruction, which may jump, call a
 * section or move the command to another list. Each context counts as a holder of its program, so
 * unloading a single program waits for its holders. Many calls are also noted by name in calls for
 * tests to check.
 */
#include "server/tests/fakes/fake_language.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/win32/string_table.h"
#include "server/command_record.h"
#include "server/event_log.h"
#include "server/pool_memory.h"
#include "server/record_pools.h"

namespace server_testing {

namespace {

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void UpperInPlace(char* text) {
  for (; text != nullptr && *text != '\0'; ++text) {
    *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
  }
}

template <size_t N>
void CopyField(char (&out)[N], const std::string& text) {
  // Cuts to N - 1 characters so the terminator fits: 40 characters copied into a char[33] keep the
  // first 32.
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string Message(uint32_t id, const char* fallback) {
  // The fallback covers a string table that has no text for the id.
  std::string text = win32::CurrentStringTable().Load(id);
  return text.empty() ? std::string(fallback) : text;
}

CommandList* ListByName(const std::string& name) {
  // Holds the addresses of the list pointers, not their values: the map is built once, while a
  // later test may have created its lists anew. The second dereference below reads the current
  // list.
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

// The match is case-sensitive. The result points into the vector, so it is good only until the
// next entry is added.
const LabelCacheEntry* FindEntry(const std::vector<LabelCacheEntry>& cache, const char* label) {
  for (const LabelCacheEntry& entry : cache) {
    if (std::strcmp(entry.label, label) == 0) return &entry;
  }
  return nullptr;
}

// RegisterLabel's rule over one cache.
int RegisterIn(std::vector<LabelCacheEntry>& cache, int32_t& highest, const char* label,
               int32_t position) {
  // Positions up to the highest one registered count as already seen and give 1 without a change.
  // With highest at 5, position 3 returns 1 at once, while position 7 goes on to the duplicate
  // check.
  if (position <= highest) return 1;
  // A duplicate leaves highest as it was, so a later scan meets the same line again.
  if (FindEntry(cache, label) != nullptr) return 0;
  LabelCacheEntry entry{};
  CopyField(entry.label, std::string(label).substr(0, 32));
  entry.position = position;
  cache.push_back(entry);
  highest = position;
  return 1;
}

}  // namespace

FakeAction Result(int16_t value) {
  FakeAction a;
  a.kind = FakeAction::Kind::Result;
  a.result = value;
  return a;
}

// The list name is only stored here and looked up at dispatch, so the action can be built before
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

FakeAction Handler(std::function<int16_t(CommandRecord&)> handler) {
  FakeAction a;
  a.kind = FakeAction::Kind::Handler;
  a.handler = std::move(handler);
  return a;
}

// The handler is looked up by name at each dispatch, so SetInstructionHandler may be called after
// the line was written, or replace the handler between two runs.
FakeAction Instruction(const std::string& name) {
  FakeAction a;
  a.kind = FakeAction::Kind::Instruction;
  a.name = name;
  return a;
}

// The header code is what ends a label scan in JumpToLabel and what FindSubprogram searches for.
FakeLine Section(const std::string& label) {
  FakeLine line;
  line.label = label;
  line.code = kSectionHeaderCode;
  line.text = label + ":";
  return line;
}

FakeLanguage::FakeLanguage() { SetLanguageRuntime(this); }

FakeLanguage::~FakeLanguage() {
  SetLanguageRuntime(nullptr);
  // Pools already deleted: their programs went with them.
  if (GpProgramStore == nullptr || PlcProgramList == nullptr) {
    // With their program set to null, LetGo does nothing for these contexts; otherwise it would
    // write a holder count into a deleted record.
    for (const ExecutionContext* c : contexts_) const_cast<ExecutionContext*>(c)->program = nullptr;
  }
  // FreeOne erases the context from the set, so the loop ends. Contexts go before the programs
  // because freeing one still touches its program's holder count.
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

void FakeLanguage::AddProgram(const std::string& path, std::vector<FakeLine> lines,
                              const std::string& displayName) {
  // Paths are keyed in upper case, so lookups ignore letter case. Adding a path again replaces its
  // source, but a program already compiled from it keeps its old lines.
  Source& source = sources_[Upper(path)];
  source.lines = std::move(lines);
  source.displayName = displayName.empty() ? path : displayName;
}

// Only the name is kept; PLC programs have no source lines here.
void FakeLanguage::AddPlcProgram(const std::string& path) { plcSources_.insert(Upper(path)); }

void FakeLanguage::SetInstructionHandler(const std::string& name,
                                         std::function<int16_t(CommandRecord&)> h) {
  // Unlike paths, instruction names keep their letter case and must match exactly.
  handlers_[name] = std::move(h);
}

GpInstruction* FakeLanguage::NewSingleInstruction(const std::string& text, FakeAction action) {
  auto* instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
  instruction->code = 1;
  CopyField(instruction->sourceText, text);
  // The instruction belongs to no program, yet dispatch finds its action because the map is keyed
  // by the instruction's address.
  actions_[instruction] = std::move(action);
  return instruction;
}

// ---- program store ----

CompiledProgram* FakeLanguage::Compile(const std::string& path) {
  // Expects the path in upper case already, as OpenGpProgram passes it. The new program has no
  // holder until NewContext adds one.
  auto found = sources_.find(path);
  if (found == sources_.end() || GpProgramStore == nullptr) return nullptr;
  CompiledProgram* program = GpProgramPool.NewProgram(GpProgramStore);
  CopyField(program->name, path);
  CopyField(program->displayName, found->second.displayName);
  program->lineIndex = GpLinePool.CreatePoolList();
  int32_t position = 0;
  for (const FakeLine& line : found->second.lines) {
    // Positions count from 1, as GetLineAt does.
    ++position;
    GpLineRecord* record = GpLinePool.NewLine(program->lineIndex);
    auto* instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
    CopyField(instruction->label, line.label.substr(0, 32));
    instruction->code = line.code;
    CopyField(instruction->sourceText, line.text);
    record->instruction = instruction;
    // A sourceLine of 0 means the script gave none, and the position stands in for it.
    record->sourceLine = line.sourceLine != 0 ? line.sourceLine : position;
    // A made-up offset that differs for each line: position 3 gives 48.
    record->fileOffset = position * 16;
    actions_[instruction] = line.action;
  }
  program->lineCount = position;
  program->instructionCount = position;
  return program;
}

ExecutionContext* FakeLanguage::NewContext(CompiledProgram* program) {
  auto* context = new ExecutionContext{};
  context->program = program;
  // The first fetch adds this step to the program counter, so a counter of 0 leads to position 1.
  context->step = 1;
  context->localCount = localCount;
  // Allocates at least one element, so locals is a real array even when localCount is 0.
  context->locals = new double[static_cast<size_t>(std::max<int16_t>(localCount, 1))]{};
  Hold(program);
  contexts_.insert(context);
  caches_[context] = Caches{};
  return context;
}

void FakeLanguage::Hold(CompiledProgram* program) {
  if (program != nullptr) ++program->holderCount;
}

void FakeLanguage::LetGo(CompiledProgram* program) {
  if (program == nullptr) return;
  if (program->holderCount > 0) --program->holderCount;
  // Both conditions are needed: a program without holders stays loaded for the next open unless an
  // unload was asked for, and one with an unload pending stays until its last holder lets go.
  if (program->holderCount == 0 && program->unloadPending != 0) FreeProgram(program);
}

void FakeLanguage::FreeProgram(CompiledProgram* program) {
  // The owner tells which pool the record came from; it must go back to that one.
  if (program->owner == PlcProgramList) {
    PlcProgramPool.RecycleProgram(PlcProgramList, program);
    return;
  }
  if (program->lineIndex != nullptr) {
    for (int32_t p = 1;; ++p) {
      GpLineRecord* line = GpLinePool.GetLineAt(program->lineIndex, p);
      if (line == nullptr) break;
      // Has to happen while the line records still exist, since they lead to the instruction. A
      // stale entry could later give its action to an unrelated instruction at the same address.
      actions_.erase(line->instruction);
    }
    GpLinePool.DeleteLineList(program->lineIndex);
    program->lineIndex = nullptr;
  }
  GpProgramPool.RecycleProgram(GpProgramStore, program);
}

ExecutionContext* FakeLanguage::OpenGpProgram(const char* path, const char* /*name*/) {
  if (path == nullptr || GpProgramStore == nullptr) return nullptr;
  const std::string key = Upper(path);
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    // A program waiting to be unloaded is passed over, so opening its path again compiles a second
    // copy beside it while the old holders finish with theirs.
    if (program->unloadPending == 0 && key == program->name) return NewContext(program);
  }
  CompiledProgram* program = Compile(key);
  return program == nullptr ? nullptr : NewContext(program);
}

ExecutionContext* FakeLanguage::LoadPlcProgram(const char* name) {
  if (name == nullptr || PlcProgramList == nullptr) return nullptr;
  const std::string key = Upper(name);
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = PlcProgramPool.GetProgramAt(PlcProgramList, p);
    if (program == nullptr) break;
    // The same rule as for GP programs: share a loaded program unless its unload is pending.
    if (program->unloadPending == 0 && key == program->name) return NewContext(program);
  }
  // Reports a name that was not added through AddPlcProgram as a failed load.
  if (plcSources_.count(key) == 0) return nullptr;
  CompiledProgram* program = PlcProgramPool.NewProgram(PlcProgramList);
  CopyField(program->name, key);
  CopyField(program->displayName, key);
  return NewContext(program);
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
  // Holder counts are ignored here, as the contexts have just lost their programs. Each free takes
  // the program off the store, so position 1 holds the next one until none is left.
  while (CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, 1)) {
    FreeProgram(program);
  }
}

void FakeLanguage::UnloadGpProgram(CompiledProgram* program) {
  calls.push_back("UnloadGpProgram");
  if (program == nullptr || program->owner != GpProgramStore) return;
  // The mark comes before LetGo, which frees the program only if it is set. It also stops
  // OpenGpProgram from reusing the program.
  program->unloadPending = 1;
  LetGo(program);
}

void FakeLanguage::UnloadGpProgramByName(char* path) {
  // Changes the caller's buffer, so path must be writable text. Stored names are in upper case and
  // are compared exactly below.
  UpperInPlace(path);
  calls.push_back(std::string("UnloadGpProgramByName ") + (path != nullptr ? path : ""));
  if (path == nullptr || GpProgramStore == nullptr) return;
  // Goes through the whole store, because an old copy with its unload pending and a newer one can
  // share a name.
  for (int32_t p = 1;;) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    if (std::strcmp(program->name, path) == 0) {
      program->unloadPending = 1;
      if (program->holderCount == 0) {
        FreeProgram(program);
        // The next program has moved into position p, so going on to p + 1 would skip it.
        continue;
      }
    }
    ++p;
  }
}

CompiledProgram* FakeLanguage::UnloadPlcProgram(char* path) {
  UpperInPlace(path);
  calls.push_back(std::string("UnloadPlcProgram ") + (path != nullptr ? path : ""));
  if (path == nullptr || PlcProgramList == nullptr) return nullptr;
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = PlcProgramPool.GetProgramAt(PlcProgramList, p);
    if (program == nullptr) return nullptr;
    // Passes over copies already marked, so each call unloads at most one program, unlike the GP
    // version, which marks every match.
    if (std::strcmp(program->name, path) != 0 || program->unloadPending != 0) continue;
    program->unloadPending = 1;
    if (program->holderCount == 0) FreeProgram(program);
    return program;  // for a null test only: the record may be recycled
  }
}

void FakeLanguage::FreeOne(ExecutionContext* context) {
  // Comes first because it needs context->program, and it may free the program if this was the
  // last holder and an unload is pending.
  LetGo(context->program);
  caches_.erase(context);
  contexts_.erase(context);
  delete[] context->locals;
  delete context;
}

void FakeLanguage::FreeExecutionContext(ExecutionContext* context) {
  // Frees the context and then its callers up the chain. The caller is read before the context is
  // deleted, and a pointer that is not in contexts_, such as one freed earlier, ends the walk.
  while (context != nullptr && contexts_.count(context) != 0) {
    ExecutionContext* caller = context->caller;
    FreeOne(context);
    context = caller;
  }
}

// ---- fetch and dispatch ----

GpInstruction* FakeLanguage::FetchGpInstruction(ExecutionContext* context, int16_t* error) {
  if (error != nullptr) *error = 0;
  if (context == nullptr || context->program == nullptr || context->program->lineIndex == nullptr) {
    return nullptr;
  }
  // The step is 1 after a normal fetch and 0 after a jump. A jump to position 8 therefore fetches
  // 8 + 0 = 8, the labelled line itself, and the next fetch gives 9.
  const int32_t position = context->programCounter + context->step;
  GpLineRecord* line = GpLinePool.GetLineAt(context->program->lineIndex, position);
  // Past the last line the counter and step stay as they are, so a repeated fetch returns null
  // again.
  if (line == nullptr) return nullptr;
  context->programCounter = position;
  context->step = 1;
  context->program->currentFileOffset = line->fileOffset;
  context->program->currentSourceLine = line->sourceLine;
  context->lastFetchedLine = line->sourceLine;
  context->highestLine = std::max(context->highestLine, line->sourceLine);
  return line->instruction;
}

int16_t FakeLanguage::DispatchGpInstruction(CommandRecord* command) {
  if (command == nullptr) return 0;
  // Without ownedBlock1 an instruction runs once, and further dispatches return 0 while the
  // executed flag is set. With the block the flag is not consulted, so the action runs at each
  // dispatch.
  if (command->ownedBlock1 == nullptr) {
    if (command->instructionExecuted != 0) return 0;
    command->instructionExecuted = 1;
  }
  if (command->instruction == nullptr) return 0;
  auto found = actions_.find(command->instruction);
  // An instruction without an action gets this result and is not counted in dispatches.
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
      // An unknown name, or a list that does not exist at present, leaves the command where it is.
      if (target == nullptr) return -5;
      command.commandCode = action.code;
      // Taken before the move, while owner is still the list the command comes from.
      command.returnList = command.owner;
      CommandPool.MoveCommand(command.owner, target, &command);
      return 0;
    }
    case FakeAction::Kind::CallSection:
      return CallInto(command, action.name);
    case FakeAction::Kind::Jump:
      // A missing label and a duplicated one both end as -5 here; only the event log tells them
      // apart.
      return JumpToLabel(command.programContext, action.name.c_str()) == kLabelJumped ? 0 : -5;
    case FakeAction::Kind::Handler:
      return action.handler ? action.handler(command) : 0;
    case FakeAction::Kind::Instruction: {
      auto handler = handlers_.find(action.name);
      if (handler == handlers_.end()) return ResultCode(InstructionResult::NoExecutor);
      return handler->second(command);
    }
  }
  return 0;
}

int16_t FakeLanguage::CallInto(CommandRecord& command, const std::string& section) {
  ExecutionContext* caller = command.programContext;
  if (caller == nullptr || caller->program == nullptr) return -5;
  const LabelCacheEntry* entry = FindSubprogram(caller, caller, section.c_str());
  // By now FindSubprogram has logged a missing or duplicated section.
  if (entry == nullptr) return ResultCode(InstructionResult::NotLogged);
  // The callee is a further holder of the same program, so a pending unload also waits for it to
  // return.
  ExecutionContext* callee = NewContext(caller->program);
  CopyField(callee->taskName, section);
  // Stands on the header with step 1 from NewContext, so the first fetch takes the line after it:
  // a header at 10 leads to 11.
  callee->programCounter = entry->position;
  callee->startPosition = entry->position;
  callee->nestingLevel = static_cast<int16_t>(caller->nestingLevel + 1);
  callee->caller = caller;
  callee->next = caller;
  // From here on the command runs in the callee; ReturnFromGpSubprogram puts the caller back.
  command.programContext = callee;
  return 0;
}

// ---- labels and sections ----

int FakeLanguage::RegisterLabel(ExecutionContext* context, const char* label, int32_t position) {
  auto found = caches_.find(context);
  // An unknown context or a null label gives 1, the same as a registration; 0 is kept for
  // duplicates.
  if (found == caches_.end() || label == nullptr) return 1;
  return RegisterIn(found->second.labels, found->second.highestLabel, label, position);
}

int FakeLanguage::RegisterSubprogram(ExecutionContext* context, const char* name,
                                     int32_t position) {
  auto found = caches_.find(context);
  if (found == caches_.end() || name == nullptr) return 1;
  // Sections have a cache and a highest position of their own, so a section and a label may share
  // a name.
  return RegisterIn(found->second.sections, found->second.highestSection, name, position);
}

int16_t FakeLanguage::JumpToLabel(ExecutionContext* context, const char* label) {
  auto found = caches_.find(context);
  if (found == caches_.end() || label == nullptr || context->program == nullptr) {
    return kLabelNotFound;
  }
  Caches& caches = found->second;
  // Labels are learnt on demand: the scan resumes after the highest position registered, so a
  // cache that ends at 4 resumes at 5. It stops at the next section header, and labels beyond that
  // stay unknown.
  for (int32_t p = caches.highestLabel + 1;; ++p) {
    GpLineRecord* line = GpLinePool.GetLineAt(context->program->lineIndex, p);
    if (line == nullptr || line->instruction == nullptr) break;
    if (line->instruction->code == kSectionHeaderCode) break;
    if (line->instruction->label[0] == '\0') continue;
    // A duplicate met on the way fails the jump even when another label was asked for.
    if (RegisterIn(caches.labels, caches.highestLabel, line->instruction->label, p) == 0) {
      std::string text = Message(152, "Label duplicata:") + line->instruction->label;
      AppendTaskLocation(text, context);
      LogEvent(text, -2);
      return kLabelDuplicated;
    }
  }
  const LabelCacheEntry* entry = FindEntry(caches.labels, label);
  if (entry == nullptr) return kLabelNotFound;
  context->programCounter = entry->position;
  // Makes the next fetch return the labelled line rather than the one after it.
  context->step = 0;
  return kLabelJumped;
}

const LabelCacheEntry* FakeLanguage::FindSubprogram(ExecutionContext* caller,
                                                    ExecutionContext* context,
                                                    const char* name) {
  auto found = caches_.find(context);
  if (found == caches_.end() || name == nullptr || context->program == nullptr) return nullptr;
  Caches& caches = found->second;
  if (!caches.sectionsScanned) {
    // The program is scanned once per context. The flag is set before the scan, so after a
    // duplicate has ended it, later calls search only the sections cached up to that point.
    caches.sectionsScanned = true;
    for (int32_t p = 1;; ++p) {
      GpLineRecord* line = GpLinePool.GetLineAt(context->program->lineIndex, p);
      if (line == nullptr) break;
      // Unlike the label scan, this one runs to the end of the program and picks out the headers.
      if (line->instruction == nullptr || line->instruction->code != kSectionHeaderCode) continue;
      if (RegisterIn(caches.sections, caches.highestSection, line->instruction->label, p) == 0) {
        std::string text = Message(153, "Part Program duplicato:") + line->instruction->label;
        AppendTaskLocation(text, context);
        LogEvent(text, -2);
        return nullptr;
      }
    }
  }
  if (const LabelCacheEntry* entry = FindEntry(caches.sections, name)) return entry;
  std::string text = Message(158, "Part Pogram non trovato:") + name;
  // The log names the place of the call where there is one, and otherwise the context that was
  // searched.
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
  // Cutting the link keeps FreeExecutionContext from following it and freeing the caller as well.
  // At the outermost level the caller is null, and the command is left without a context.
  callee->caller = nullptr;
  FreeExecutionContext(callee);
  command->programContext = caller;
}

void FakeLanguage::ReturnParametersToStarter(CommandRecord* /*command*/) {
  calls.push_back("ReturnParametersToStarter");
}

// ---- PLC and channels ----

int FakeLanguage::DetachPlcInterrupt(int slot) {
  calls.push_back("DetachPlcInterrupt " + std::to_string(slot));
  // Gives 1 only for an armed slot from 0 to 63, so a second detach of the same slot gives 0. The
  // call is noted in either case.
  if (slot < 0 || slot > 63 || !armed_[slot]) return 0;
  armed_[slot] = false;
  return 1;
}

void FakeLanguage::ArmPlcInterrupt(int slot) {
  if (slot >= 0 && slot <= 63) armed_[slot] = true;
}

bool FakeLanguage::PlcInterruptArmed(int slot) const {
  return slot >= 0 && slot <= 63 && armed_[slot];
}

double FakeLanguage::ReadPlcImage(PlcImageArea area, int32_t index) {
  auto found = images_.find({static_cast<int>(area), index});
  // An image cell that no test has set reads as 0.0.
  return found == images_.end() ? 0.0 : found->second;
}

void FakeLanguage::SetPlcImage(PlcImageArea area, int32_t index, double value) {
  images_[{static_cast<int>(area), index}] = value;
}

void FakeLanguage::ReleaseTaskChannel(CommandRecord* /*command*/) {
  calls.push_back("ReleaseTaskChannel");
}

int32_t FakeLanguage::CompiledCount(const std::string& path) const {
  if (GpProgramStore == nullptr) return 0;
  const std::string key = Upper(path);
  int32_t count = 0;
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    // Copies with an unload pending count too, so a path opened again while its old copy is still
    // held gives 2.
    if (key == program->name) ++count;
  }
  return count;
}

}  // namespace server_testing
