#pragma once
// PLC programs: the store (PlcProgramPool's PlcProgramList, lines in PlcLinePool), the
// contexts that run them, fetch and execute, the caches of labels, subroutines and interrupt
// routines, and the return from a subroutine.
//
// A stored program is shared by the contexts that hold it (holderCount), as the automation
// programs are; an unload while it is held marks it and its last holder frees it.
//
// The instructions are run by the instruction-list executor behind AwlExecutor: the server's
// own (plc_executor.h) unless a test installs another.
//
// Callers hold ExecutiveLock (the PLC threads their PLC locks as well).
#include <cstdint>

#include "server/executive/language_runtime.h"
#include "server/language/plc_compiler.h"
#include "server/language/program_store.h"
#include "server/records/execution_context.h"

struct CommandRecord;

// The instruction-list executor's seam.
class AwlExecutor {
 public:
  virtual ~AwlExecutor() = default;
  // One instruction (command->plcInstruction): 0 or an error code.
  virtual int16_t ExecAwlInstruction(CommandRecord* /*command*/) { return -9999; }
  // A run of a scan's instructions, as LanguageRuntime::ExecutePlcRun tells; the default
  // runs them one ExecAwlInstruction after the other.
  virtual PlcRunOutcome ExecAwlRun(CommandRecord* command, int32_t limit);
  // A program load resets the run state (work area, counters, scan counter 1).
  virtual void ResetRunState() {}
  virtual void SetStackDepth(int32_t /*depth*/) {}
};
AwlExecutor& Awl();
// Installs an executor; null restores the server's own.
void SetAwlExecutor(AwlExecutor* executor);

// The stored program of the path (exact) or the file compiled into a new entry; a new
// context on it (current-line fields 0). Null when the file cannot be opened or refuses to
// compile (message 206 logged).
ExecutionContext* LoadPlcProgram(const char* path);
// The first PLC program of the path (upper-cased in place): freed now when no context holds
// it, else marked for its last holder. The entry found, or null.
CompiledProgram* UnloadPlcProgram(char* path);
// pc += step, step = 1, the instruction there (its line recorded as the program's current
// one); null without a program or past the end. *error is 0. Inline: a scan fetches every
// instruction.
inline PlcInstruction* FetchPlcInstruction(ExecutionContext* context, int16_t* error) {
  if (error != nullptr) *error = 0;
  if (!AdvanceProgramCounter(context)) return nullptr;
  CompiledProgram& program = *context->program;
  const int32_t position = context->programCounter;
  if (position < 1 || position > program.lineCount || program.lineTable == nullptr) return nullptr;
  const PlcLineEntry& line = static_cast<const PlcLineEntry*>(program.lineTable)[position - 1];
  RecordFetchedLine(program, *context, line);
  return line.instruction;
}
// An "LM" instruction through the executor, anything else (a continuation line) 0.
int16_t ExecutePlcInstruction(CommandRecord* command);
// A run of a scan's instructions through the executor (LanguageRuntime::ExecutePlcRun).
PlcRunOutcome ExecutePlcRun(CommandRecord* command, int32_t limit);
// Appends a cache node when index is above the cache's scan position, which it becomes.
void AddPlcLabel(ExecutionContext* context, const char* name, int32_t index);
void AddPlcSubroutine(ExecutionContext* context, const char* name, int32_t index);
// name is the cache's ("LBL_" + the label). 1: pc at the instruction after the label, step 0;
// 0 not found.
int FindPlcLabel(ExecutionContext* context, const char* name);
// name is "SBR_" or "INT_" + the routine's; its node (index of the SBR or INT line) or null.
const LabelCacheNode* FindPlcSubroutine(ExecutionContext* context, const char* name);
// The callee gives way to its caller (by-reference locals copied back; within one program
// the caches it extended pass to the caller); the callee is freed.
void ReturnFromPlcSubroutine(CommandRecord* command);
// to uses from's label and routine caches (the nodes, the scanned-up-to marks): a callee and
// its caller in one program.
void SharePlcCaches(const ExecutionContext& from, ExecutionContext& to);
// Ready for the next scan: pc 0, step 1, level 0, links cleared, caches emptied (their nodes
// kept for the next scan), the program's current line 0.
void ResetPlcContextForScan(ExecutionContext* context);
// The instruction's source line (never null).
const char* PlcInstructionText(const PlcInstruction* instruction);
