/*
 * Loads PLC programs into the store, runs their instructions through an executor, and resolves
 * labels and subroutines by name. A load reuses a stored program or compiles the file, then hands
 * out a fresh execution context. Jumps and calls look in that context's label and section caches
 * first, then scan the line table forward and cache what they pass. Returning from a subroutine
 * hands the callee's caches back to a caller in the same program. The per-scan reset empties both
 * caches into the context's spare nodes, which later searches reuse.
 */
#include "server/language/plc_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/win32/lock.h"
#include "server/config/server_paths.h"
#include "server/language/labels.h"
#include "server/language/plc_compiler.h"
#include "server/language/plc_executor.h"
#include "server/language/program_store.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// Null means no executor is installed, and the calls go to ThePlcExecutor().
std::atomic<AwlExecutor*> g_executor{nullptr};

// Positions are 1-based and the first null ends the walk. Programs waiting to be unloaded are
// skipped, so loading the same path again compiles a new entry while holders keep the old one.
CompiledProgram* FindStored(const char* path) {
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = PlcProgramPool.GetProgramAt(PlcProgramList, p);
    if (program == nullptr) return nullptr;
    if (program->unloadPending == 0 &&
        std::strncmp(program->name, path, sizeof program->name) == 0) {
      return program;
    }
  }
}

// The open file compiled into a new entry of the store, or null.
CompiledProgram* CompileIntoStore(const char* path, int fd) {
  const size_t length = std::strlen(path);
  // A path that fills the whole name field is refused, not cut: a cut name could match another
  // program.
  if (length >= sizeof(ProgramRecord::name)) return nullptr;
  CompiledProgram* program = PlcProgramPool.NewProgram(PlcProgramList);
  if (program == nullptr) return nullptr;
  std::memcpy(program->name, path, length);
  // The display name is what follows the last backslash: "PLC\MAIN.AWL" gives "MAIN.AWL", and a
  // path without one is taken whole.
  const char* slash = std::strrchr(path, '\\');
  const char* name = slash != nullptr ? slash + 1 : path;
  std::memcpy(program->displayName, name, strnlen(name, sizeof program->displayName - 1));
  auto reader = std::make_unique<GpSourceReader>(fd);
  if (CompilePlcFile(program, *reader) == 0) {
    // The entry is already in the list at this point, so a failed compile must take it out again
    // or FindStored would return it.
    PlcProgramPool.RecycleProgram(PlcProgramList, program);
    return nullptr;
  }
  return program;
}

LabelCacheNode* FindNode(LabelCacheNode* node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (std::strncmp(node->name, name, sizeof node->name) == 0) return node;
  }
  return nullptr;
}

// A node from the context's spares, else a new one.
LabelCacheNode* TakeNode(ExecutionContext& context) {
  LabelCacheNode* node = context.spareNodes;
  if (node != nullptr) {
    context.spareNodes = node->next;
    // Clears the old next link and name. Append relies on both: the node becomes the tail, and its
    // name is copied without a terminator.
    std::memset(node, 0, sizeof *node);
    return node;
  }
  return static_cast<LabelCacheNode*>(AllocateBlock(sizeof(LabelCacheNode)));
}

// Adds a node at the tail and moves scan up to its index. An index at or below scan is dropped,
// which keeps the list ascending and free of repeats: with scan 7, index 7 is ignored and 8 is
// added.
void Append(ExecutionContext& context, LabelCacheNode*& first, LabelCacheNode*& last, int32_t& scan,
            const char* name, int32_t index) {
  if (index <= scan) return;
  LabelCacheNode* node = TakeNode(context);
  std::memcpy(node->name, name, strnlen(name, sizeof node->name - 1));
  node->index = index;
  if (last != nullptr) {
    last->next = node;
  } else {
    first = node;
  }
  last = node;
  scan = index;
}

// The cache's nodes moved to the spares.
void Spare(ExecutionContext& context, LabelCacheNode*& first, LabelCacheNode*& last) {
  if (first == nullptr) return;
  // Joins the whole list to the spares in one step, so last must be the true tail; a stale one
  // would lose the nodes behind it.
  last->next = context.spareNodes;
  context.spareNodes = first;
  first = nullptr;
  last = nullptr;
}

// prefix + the instruction's first operand text, cut to a node's name.
void CacheName(char (&out)[sizeof(LabelCacheNode::name)], const char* prefix,
               const PlcInstruction& instruction) {
  // The zero fill ends the name even when the operand text is cut.
  std::memset(out, 0, sizeof out);
  const size_t used = std::min(std::strlen(prefix), sizeof out - 1);
  std::memcpy(out, prefix, used);
  const char* text = instruction.operandText[0];
  std::memcpy(out + used, text, strnlen(text, sizeof out - 1 - used));
}

// The line at a 1-based position, from the program's table (null outside it).
const PlcLineEntry* LineAt(const CompiledProgram& program, int32_t position) {
  if (position < 1 || position > program.lineCount || program.lineTable == nullptr) {
    return nullptr;
  }
  return static_cast<const PlcLineEntry*>(program.lineTable) + (position - 1);
}

PlcInstruction* InstructionAt(const ExecutionContext& context, int32_t position) {
  const PlcLineEntry* line = LineAt(*context.program, position);
  return line != nullptr ? line->instruction : nullptr;
}

bool HasLines(const ExecutionContext* context) {
  return context != nullptr && context->program != nullptr &&
         context->program->lineIndex != nullptr;
}

}  // namespace

AwlExecutor& Awl() {
  AwlExecutor* installed = g_executor.load();
  return installed != nullptr ? *installed : ThePlcExecutor();
}
// Only the pointer is kept, so the executor must outlive its installation. Null brings back the
// default.
void SetAwlExecutor(AwlExecutor* executor) { g_executor.store(executor); }

ExecutionContext* LoadPlcProgram(const char* path) {
  if (path == nullptr || PlcProgramList == nullptr) return nullptr;
  // The file is opened before the store is searched, so a load fails when the file is gone even if
  // its program is still stored.
  const int fd = ::open(HostPathOf(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  CompiledProgram* program = FindStored(path);
  if (program == nullptr) program = CompileIntoStore(path, fd);
  ::close(fd);
  if (program == nullptr) return nullptr;
  ExecutionContext* context = NewProgramContext(program);
  context->lineAtCreation = 0;
  Awl().ResetRunState();
  return context;
}

CompiledProgram* UnloadPlcProgram(char* path) {
  if (path == nullptr || PlcProgramList == nullptr) return nullptr;
  // Upper-cases the caller's own buffer, which must be writable. The compare below is exact, so a
  // name stored with lower-case letters does not match.
  for (char* c = path; *c != '\0'; ++c) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = PlcProgramPool.GetProgramAt(PlcProgramList, p);
    if (program == nullptr) return nullptr;
    if (std::strncmp(program->name, path, sizeof program->name) != 0) continue;
    // Marking comes first: a program that still has holders stays in place, but FindStored no
    // longer offers it.
    program->unloadPending = 1;
    if (program->holderCount == 0) FreePlcProgram(program);
    return program;
  }
}

int16_t ExecutePlcInstruction(CommandRecord* command) {
  if (command == nullptr || command->plcInstruction == nullptr) return 0;
  if (command->plcInstruction->familyCode != kPlcFamilyLm) return 0;
  // The server's executor is called directly (it is final): one indirect call less a line.
  AwlExecutor* installed = g_executor.load(std::memory_order_acquire);
  if (installed == nullptr) return ThePlcExecutor().ExecAwlInstruction(command);
  return installed->ExecAwlInstruction(command);
}

// Runs from the command's current instruction, which must not be null, until a nonzero result, the
// limit or the end of the program. Lines of other families are not executed but count toward the
// limit.
PlcRunOutcome AwlExecutor::ExecAwlRun(CommandRecord* command, int32_t limit) {
  PlcRunOutcome run;
  for (int32_t executed = 1;; ++executed) {
    if (command->plcInstruction->familyCode == kPlcFamilyLm) {
      run.result = ExecAwlInstruction(command);
      if (run.result != 0) return run;
    }
    // Executing may have cleared the instruction, hence the second look. The limit is tested
    // before fetching: limit 3 handles three lines with two fetches and leaves the third as the
    // current one.
    if (command->plcInstruction == nullptr || executed >= limit) return run;
    command->plcInstruction = FetchPlcInstruction(command->programContext, nullptr);
    // Counts the fetch that finds no line too, so a run that ends with ranOff has one more fetch
    // than lines fetched.
    ++run.fetched;
    if (command->plcInstruction == nullptr) {
      run.ranOff = true;
      return run;
    }
  }
}

PlcRunOutcome ExecutePlcRun(CommandRecord* command, int32_t limit) {
  if (command == nullptr || command->plcInstruction == nullptr) return {};
  AwlExecutor* installed = g_executor.load(std::memory_order_acquire);
  if (installed == nullptr) return ThePlcExecutor().ExecAwlRun(command, limit);
  return installed->ExecAwlRun(command, limit);
}

void AddPlcLabel(ExecutionContext* context, const char* name, int32_t index) {
  if (context == nullptr || name == nullptr) return;
  Append(*context, context->firstLabel, context->lastLabel, context->labelScan, name, index);
}

void AddPlcSubroutine(ExecutionContext* context, const char* name, int32_t index) {
  if (context == nullptr || name == nullptr) return;
  Append(*context, context->firstSection, context->lastSection, context->sectionScan, name, index);
}

// On success moves the context to the line after the label; on failure leaves its counter and step
// alone, though labels passed on the way stay cached.
int FindPlcLabel(ExecutionContext* context, const char* name) {
  if (context == nullptr || name == nullptr) return 0;
  LabelCacheNode* node = FindNode(context->firstLabel, name);
  if (node == nullptr && HasLines(context)) {
    char candidate[sizeof(LabelCacheNode::name)];
    for (int32_t p = std::max(context->labelScan, context->programCounter) + 1;; ++p) {
      const PlcInstruction* instruction = InstructionAt(*context, p);
      if (instruction == nullptr) break;
      if (instruction->code != kPlcLabelCode) continue;
      CacheName(candidate, "LBL_", *instruction);
      AddPlcLabel(context, candidate, p + 1);
      // The next scan resumes after this label, whose own index is one below its node's.
      context->labelScan = p;
      if (std::strncmp(candidate, name, sizeof candidate) == 0) {
        // The tail is the node just added: p + 1 is above the scan mark, so Append cannot have
        // dropped it.
        node = context->lastLabel;
        break;
      }
    }
  }
  if (node == nullptr) return 0;
  context->programCounter = node->index;
  context->step = 0;
  return 1;
}

// Unlike a label search this does not move the context, and the node's index is the header line
// itself, not the line after it.
const LabelCacheNode* FindPlcSubroutine(ExecutionContext* context, const char* name) {
  if (context == nullptr || name == nullptr) return nullptr;
  if (LabelCacheNode* node = FindNode(context->firstSection, name)) return node;
  if (!HasLines(context)) return nullptr;
  char candidate[sizeof(LabelCacheNode::name)];
  for (int32_t p = std::max(context->sectionScan, context->programCounter) + 1;; ++p) {
    const PlcInstruction* instruction = InstructionAt(*context, p);
    if (instruction == nullptr) return nullptr;
    const bool routine = instruction->code == kPlcSubroutineCode;
    if (!routine && instruction->code != kPlcInterruptCode) continue;
    // Subroutines and interrupts share one list, and the prefix keeps equal operand texts apart.
    CacheName(candidate, routine ? "SBR_" : "INT_", *instruction);
    AddPlcSubroutine(context, candidate, p);
    if (std::strncmp(candidate, name, sizeof candidate) == 0) return context->lastSection;
  }
}

void ReturnFromPlcSubroutine(CommandRecord* command) {
  if (command == nullptr || command->programContext == nullptr) return;
  ExecutionContext* callee = command->programContext;
  ExecutionContext* caller = callee->caller;
  command->programContext = caller;
  callee->caller = nullptr;
  callee->next = nullptr;
  if (caller != nullptr) {
    // Must come before the callee is freed, as it reads from the callee.
    CopyByReference(*callee, *caller);
    // Cached indexes are line positions, so they mean nothing to a caller in a different program.
    if (caller->program == callee->program) {
      // The caches the callee extended stay in use: the caller's own go unless they are the
      // same nodes.
      if (caller->firstLabel != callee->firstLabel)
        Spare(*caller, caller->firstLabel, caller->lastLabel);
      if (caller->firstSection != callee->firstSection) {
        Spare(*caller, caller->firstSection, caller->lastSection);
      }
      SharePlcCaches(*callee, *caller);
      // The caller now owns these nodes; clearing the callee's pointers leaves them with one owner
      // when the callee is freed.
      callee->firstLabel = callee->lastLabel = nullptr;
      callee->firstSection = callee->lastSection = nullptr;
    }
  }
  // Freeing it clears every starter link that names it.
  FreeExecutionContext(callee);
}

// Copies pointers, not nodes. First, last and scan mark go together: with an old last, the next
// Append would overwrite a link and cut off the nodes added since.
void SharePlcCaches(const ExecutionContext& from, ExecutionContext& to) {
  to.firstLabel = from.firstLabel;
  to.lastLabel = from.lastLabel;
  to.firstSection = from.firstSection;
  to.lastSection = from.lastSection;
  to.labelScan = from.labelScan;
  to.sectionScan = from.sectionScan;
}

void ResetPlcContextForScan(ExecutionContext* context) {
  if (context == nullptr) return;
  context->programCounter = 0;
  context->step = 1;
  context->nestingLevel = 0;
  context->next = nullptr;
  context->callerReturnData = nullptr;
  Spare(*context, context->firstLabel, context->lastLabel);
  Spare(*context, context->firstSection, context->lastSection);
  // Must fall back with the emptied lists, or the next search would start beyond labels that are
  // no longer cached.
  context->labelScan = -1;
  context->sectionScan = -1;
  if (context->program != nullptr) {
    // These two fields sit in the program, so the reset shows in its other contexts as well.
    context->program->currentSourceLine = 0;
    context->program->currentFileOffset = 0;
  }
}

const char* PlcInstructionText(const PlcInstruction* instruction) {
  return instruction != nullptr ? instruction->sourceLine : "";
}
