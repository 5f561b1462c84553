#pragma once
// The store of compiled automation programs (GpProgramPool's GpProgramStore, lines in
// GpLinePool) and the execution contexts that run them.
//
// A program is compiled once per path and shared: each context holds it (holderCount). An
// unload while it is held marks it (unloadPending; OpenGpProgram no longer reuses it) and the
// last holder's release frees it. A context owns its callers (freeing it frees the chain);
// its starter is a reference, cleared in every context that names it when it is freed.
//
// Callers hold ExecutiveLock.
#include <cstdint>

#include "server/records/execution_context.h"

// The stored program of that path (exact) or the file compiled into a new entry; a new
// context on it (pc 0, step 1, locals from NumeroLocali). Null when the file cannot be
// opened or yields no instruction.
ExecutionContext* OpenGpProgram(const char* path, const char* displayName);
// As OpenGpProgram, always compiling the file into a further entry.
ExecutionContext* CompileGpProgram(const char* path, const char* displayName);
// A new context on the program that context runs (as OpenGpProgram makes one), or null when
// it runs none.
ExecutionContext* ShareGpProgram(const ExecutionContext* context);
// The fetch's steps both languages share. Without a program (or its line index) false and
// nothing changes; else pc += step, step = 1.
inline bool AdvanceProgramCounter(ExecutionContext* context) {
  if (context == nullptr || context->program == nullptr || context->program->lineIndex == nullptr) {
    return false;
  }
  context->programCounter += context->step;
  context->step = 1;
  return true;
}
// The fetched line becomes the program's current one and the context's last fetched.
template <class Line>
void RecordFetchedLine(CompiledProgram& program, ExecutionContext& context, const Line& line) {
  program.characterPosition = line.characterTotal;
  program.currentSourceLine = line.sourceLine;
  program.currentFileOffset = line.fileOffset;
  context.lastFetchedLine = line.sourceLine;
}

// pc += step, step = 1, and the instruction there (the line recorded as the program's and the
// context's last fetched); null without a program or past the end. *error is set to 0.
GpInstruction* FetchGpInstruction(ExecutionContext* context, int16_t* error);
// The source line of the instruction at pc, or -1.
int32_t GetCurrentLineNumber(const ExecutionContext* context);
// Frees the context and its callers, each letting go of its program. Null is ignored.
void FreeExecutionContext(ExecutionContext* context);
// The locals (with their index and kind arrays) grown to count; false when count is not more.
bool GrowLocals(ExecutionContext* context, int16_t count);

void UnloadAllGpPrograms();
// One holder lets go of program (marked for unload); freed when none is left.
void UnloadGpProgram(CompiledProgram* program);
// Every stored program of the path (upper-cased in place): freed now when no context holds
// it, else by its last holder.
void UnloadGpProgramByName(char* path);

// A new context holding program (pc 0, step 1, locals from NumeroLocali), as the opens make.
ExecutionContext* NewProgramContext(CompiledProgram* program);
// A PLC program's lines and instructions freed and its record returned to PlcProgramList.
void FreePlcProgram(CompiledProgram* program);

// For the tests: store entries of the path (freed ones excluded).
int32_t StoredProgramCount(const char* path);
