/*
 * Keeps compiled programs in a shared list and builds and frees the execution contexts that run
 * them. Opening looks for a stored entry by path, compiles the file if none fits, and wraps the
 * entry in a new context that counts as one holder. Each fetch moves that context's counter and
 * notes the line reached. Freeing a context drops its hold, and a program marked for unload goes
 * with its last hold. The allocator lock is taken here around block allocation and release; the
 * store's lists and holder counts rely on the caller's lock.
 */
#include "server/language/program_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/win32/lock.h"
#include "server/config/server_paths.h"
#include "server/language/gp_compiler.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// Copies at most N - 1 characters and always terminates; the result tells whether the whole text
// fitted. With N = 8, seven characters fit and give true, while eight are cut to seven and give
// false. Null counts as empty text.
template <size_t N>
bool CopyName(char (&out)[N], const char* text) {
  if (text == nullptr) text = "";
  const size_t chars = std::strlen(text);
  std::memcpy(out, text, std::min(chars, N - 1));
  out[std::min(chars, N - 1)] = '\0';
  return chars < N;
}

// The comparison is case-sensitive and bounded by the size of the stored name.
bool SamePath(const CompiledProgram& program, const char* path) {
  return std::strncmp(program.name, path, sizeof program.name) == 0;
}

// Each line node goes back to the line pool (its instruction freed with it), so the next
// compilation takes its nodes from there; then the empty list goes.
void FreeProgram(CompiledProgram* program) {
  if (ListHeader* lines = program->lineIndex) {
    // Lines go back in runs of up to kLineRun until a call reports none left; only then is the
    // list itself deleted.
    while (GpLinePool.RecycleFirstLines(lines, kLineRun) > 0) {
    }
    GpLinePool.DeleteLineList(lines);
  }
  program->lineIndex = nullptr;
  GpProgramPool.RecycleProgram(GpProgramStore, program);
}

void Hold(CompiledProgram* program) { ++program->holderCount; }

// Drops one hold and frees the program only if that was the last one and an unload is pending.
// With two holders and a pending unload, the first call leaves 1 and the second reaches 0 and
// frees. Without a pending unload the program stays stored at 0, ready for reuse.
void LetGo(CompiledProgram* program) {
  if (program == nullptr) return;
  // The owner list decides which pools take the program back. The null tests keep a program
  // without an owner from matching a list that does not exist.
  const bool automation = GpProgramStore != nullptr && program->owner == GpProgramStore;
  const bool plc = PlcProgramList != nullptr && program->owner == PlcProgramList;
  if (!automation && !plc) return;
  if (program->holderCount > 0) --program->holderCount;
  if (program->holderCount != 0 || program->unloadPending == 0) return;
  if (automation) {
    FreeProgram(program);
  } else {
    FreePlcProgram(program);
  }
}

}  // namespace

void FreePlcProgram(CompiledProgram* program) {
  if (program == nullptr || PlcProgramList == nullptr || program->owner != PlcProgramList) return;
  if (ListHeader* lines = program->lineIndex) {
    while (PlcLinePool.RecycleFirstLines(lines, kLineRun) > 0) {
    }
    PlcLinePool.DeleteLineList(lines);
  }
  program->lineIndex = nullptr;
  PlcProgramPool.RecycleProgram(PlcProgramList, program);  // its line table with it
}

namespace {

void FreeCache(LabelCacheNode* node) {
  win32::Guard guard(AllocatorLock());
  while (node != nullptr) {
    // The link is read before the release, since the node's memory must not be touched afterwards.
    LabelCacheNode* next = node->next;
    ReleaseBlock(node);
    node = next;
  }
}

// No context keeps a starter link to one of the chain that goes: the task it started would
// hand its locals back into freed memory when it ends. Done before anything is freed.
void ClearStarterLinksToChain(const ExecutionContext* chain) {
  for (int32_t l = 2;; ++l) {
    ListHeader* list = CommandPool.GetPoolList(l);
    if (list == nullptr) return;
    for (int32_t p = 1;; ++p) {
      CommandRecord* command = CommandPool.ListGetAt(list, p);
      if (command == nullptr) break;
      // Callers are searched too, because a suspended caller can hold a starter link just as the
      // running context can.
      for (ExecutionContext* c = command->programContext; c != nullptr; c = c->caller) {
        if (c->starter == nullptr) continue;
        for (const ExecutionContext* gone = chain; gone != nullptr; gone = gone->caller) {
          if (c->starter == gone) c->starter = nullptr;
        }
      }
    }
  }
}

// The setting is clamped before narrowing to 16 bits: 40000 becomes 32767 and -5 becomes 0.
int16_t ConfiguredLocals() {
  return static_cast<int16_t>(std::clamp<int32_t>(Settings().NumeroLocali, 0, INT16_MAX));
}

}  // namespace

ExecutionContext* NewProgramContext(CompiledProgram* program) {
  auto* context = new ExecutionContext{};
  context->program = program;
  // With the counter at 0, a step of 1 makes the first fetch land on position 1.
  context->step = 1;
  context->localCount = ConfiguredLocals();
  const size_t count = static_cast<size_t>(context->localCount);
  {
    win32::Guard guard(AllocatorLock());
    context->locals = static_cast<double*>(AllocateBlock(count * sizeof(double)));
    context->callerLocalIndex = static_cast<int16_t*>(AllocateBlock(count * sizeof(int16_t)));
    context->localKind = static_cast<char*>(AllocateBlock(count));
  }
  // Needs the program set above; without one the lookup would give -1.
  context->lineAtCreation = GetCurrentLineNumber(context);
  // This hold is paired with the LetGo in FreeExecutionContext.
  Hold(program);
  return context;
}

namespace {

// The file compiled into a new store entry, or null.
CompiledProgram* CompileIntoStore(const char* path, const char* displayName) {
  if (GpProgramStore == nullptr || path == nullptr) return nullptr;
  const int fd = ::open(HostPathOf(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  CompiledProgram* program = GpProgramPool.NewProgram(GpProgramStore);
  // A path too long for the name field is refused, since a cut name would no longer match its path
  // in SamePath. A cut display name is accepted.
  bool fits = program != nullptr && CopyName(program->name, path);
  if (program != nullptr) CopyName(program->displayName, displayName);
  auto reader = fits ? std::make_unique<GpSourceReader>(fd) : nullptr;
  // The test of fits comes first, so the null reader is never dereferenced. A compilation that
  // returns 0 also gives its entry back, leaving no empty program in the store.
  if (!fits || CompileGpFile(program, *reader) == 0) {
    if (program != nullptr) FreeProgram(program);
    program = nullptr;
  }
  ::close(fd);
  return program;
}

}  // namespace

ExecutionContext* OpenGpProgram(const char* path, const char* displayName) {
  if (path == nullptr || GpProgramStore == nullptr) return nullptr;
  for (int32_t p = 1;; ++p) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    // Entries marked for unload are passed over even if the path matches, so a reopened file is
    // compiled afresh while old holders finish on the earlier entry. Among several usable entries
    // the first wins.
    if (program->unloadPending == 0 && SamePath(*program, path)) return NewProgramContext(program);
  }
  return CompileGpProgram(path, displayName);
}

ExecutionContext* CompileGpProgram(const char* path, const char* displayName) {
  CompiledProgram* program = CompileIntoStore(path, displayName);
  return program != nullptr ? NewProgramContext(program) : nullptr;
}

// A pending unload does not prevent sharing: the new hold simply keeps the marked program alive
// longer.
ExecutionContext* ShareGpProgram(const ExecutionContext* context) {
  if (context == nullptr || context->program == nullptr) return nullptr;
  return NewProgramContext(context->program);
}

GpInstruction* FetchGpInstruction(ExecutionContext* context, int16_t* error) {
  if (error != nullptr) *error = 0;
  // The counter moves before the lookup and is not moved back when no line is found. From 10 with
  // a step of -3 the fetch reads position 7, and the step is 1 again for the next one.
  if (!AdvanceProgramCounter(context)) return nullptr;
  CompiledProgram& program = *context->program;
  GpLineRecord* line = GpLinePool.GetLineAt(program.lineIndex, context->programCounter);
  if (line == nullptr) return nullptr;
  RecordFetchedLine(program, *context, *line);
  context->highestLine = std::max(context->highestLine, line->sourceLine);
  return line->instruction;
}

int32_t GetCurrentLineNumber(const ExecutionContext* context) {
  if (context == nullptr || context->program == nullptr) return -1;
  const GpLineRecord* line =
      GpLinePool.GetLineAt(context->program->lineIndex, context->programCounter);
  return line != nullptr ? line->sourceLine : -1;
}

void FreeExecutionContext(ExecutionContext* context) {
  // The callers are owned: the whole chain goes, also a caller whose program was let go.
  if (context == nullptr) return;
  // Must run while the chain is still intact, because it compares against every context in it.
  ClearStarterLinksToChain(context);
  while (context != nullptr) {
    // Saved first, as the context is deleted before the loop moves on.
    ExecutionContext* caller = context->caller;
    FreeCache(context->firstLabel);
    FreeCache(context->firstSection);
    FreeCache(context->spareNodes);
    LetGo(context->program);
    {
      win32::Guard guard(AllocatorLock());
      ReleaseBlock(context->locals);
      ReleaseBlock(context->callerLocalIndex);
      ReleaseBlock(context->localKind);
    }
    delete context;
    context = caller;
  }
}

// Growing from 100 to 150 copies the first 100 entries of all three arrays, which must stay the
// same length. The old blocks are released, so pointers into them taken earlier are no longer
// valid.
bool GrowLocals(ExecutionContext* context, int16_t count) {
  if (context == nullptr || count <= context->localCount) return false;
  const size_t n = static_cast<size_t>(count);
  const size_t old = static_cast<size_t>(std::max<int16_t>(context->localCount, 0));
  win32::Guard guard(AllocatorLock());
  auto* locals = static_cast<double*>(AllocateBlock(n * sizeof(double)));
  auto* indexes = static_cast<int16_t*>(AllocateBlock(n * sizeof(int16_t)));
  auto* kinds = static_cast<char*>(AllocateBlock(n));
  if (old > 0) {
    std::memcpy(locals, context->locals, old * sizeof(double));
    std::memcpy(indexes, context->callerLocalIndex, old * sizeof(int16_t));
    std::memcpy(kinds, context->localKind, old);
  }
  ReleaseBlock(context->locals);
  ReleaseBlock(context->callerLocalIndex);
  ReleaseBlock(context->localKind);
  context->locals = locals;
  context->callerLocalIndex = indexes;
  context->localKind = kinds;
  context->localCount = count;
  return true;
}

void UnloadAllGpPrograms() {
  if (GpProgramStore == nullptr) return;
  // Position 1 is read every time because freeing an entry moves the next one up.
  while (CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, 1)) {
    FreeProgram(program);
  }
}

void UnloadGpProgram(CompiledProgram* program) {
  if (program == nullptr || GpProgramStore == nullptr || program->owner != GpProgramStore) return;
  // Marked before the release, so that LetGo frees the program if this was the last hold. With
  // three holders the count drops to 2 and the program stays until the others let go.
  program->unloadPending = 1;
  if (program->holderCount == 0) {
    FreeProgram(program);
  } else {
    LetGo(program);
  }
}

void UnloadGpProgramByName(char* path) {
  if (path == nullptr || GpProgramStore == nullptr) return;
  for (char* c = path; *c != '\0'; ++c) {
    // Only a to z are converted, and the caller's buffer is changed, so it must be writable.
    // Stored names are compared as they are, so an entry stored with lower-case letters does not
    // match.
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  for (int32_t p = 1;;) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) return;
    if (SamePath(*program, path)) {
      // Held entries are only marked; unlike UnloadGpProgram, no hold is dropped here.
      program->unloadPending = 1;
      if (program->holderCount == 0) {
        FreeProgram(program);
        continue;  // the next entry now stands at p
      }
    }
    ++p;
  }
}

// Entries marked for unload but still held are counted too; a null path gives 0.
int32_t StoredProgramCount(const char* path) {
  int32_t count = 0;
  for (int32_t p = 1; path != nullptr && GpProgramStore != nullptr; ++p) {
    CompiledProgram* program = GpProgramPool.GetProgramAt(GpProgramStore, p);
    if (program == nullptr) break;
    if (SamePath(*program, path)) ++count;
  }
  return count;
}
