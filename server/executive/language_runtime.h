#pragma once
// What the executive calls on the automation (GP) and PLC languages: the program store, the
// execution contexts, the fetch and dispatch of instructions, labels and sections, the
// returns of subprograms, the PLC interrupt slots, the task channels and the PLC images.
//
// One interface reached through Language(). The default is an empty store: nothing opens,
// no line is fetched, dispatch answers -9000 (no executor), every label and section is
// missing and every image reads 0. Tests install the language fake with
// SetLanguageRuntime (server/testing/fake_language.h).
//
// Shared programs: a CompiledProgram counts the contexts that hold it (holderCount). A
// program is freed only when its last holder lets go; an unload asked while it is held
// marks it (unloadPending) and the last holder's release frees it.
//
// Every operation is called with ExecutiveLock held (the PLC ones also under the PLC
// locks taken before it), unless its comment says otherwise.
#include <cstdint>

#include "server/records/command_lists.h"
#include "server/records/execution_context.h"

struct CommandRecord;

// Results of DispatchGpInstruction (the executors' InstructionResult).
enum class InstructionResult : int16_t {
  Done = 0,             // instruction done, or the command moved to a wait list
  NoExecutor = -9000,   // the instruction's family has no executor
  EndOfProgram = 9999,  // return or end of the program
  EndOfProcess = 6666,  // end of the whole process
  Silent = -113,        // error already handled: end the task without a message
  NotLogged = -116,     // reported by the finder (duplicate label, missing section)
  LabelNotFound = -101,
  NotAVariable = -102,  // not a variable reference, or one out of range
  ExpressionError = -103,
  BadArgument = -105,
  CannotOpen = -106,       // the program cannot be opened or compiled
  NoCallerContext = -107,  // a subprogram named and the task has no context
  TooManyArguments = -108,
  NoProgramNamed = -110,  // no program named and no context to share
  AlreadyRunning = -111,
  // A PLC CALL or an automation CAL below the deepest level allowed (program_limits.h): a call
  // without end. Ends the task (GP) or the PLC program, which is then no longer the boot program.
  TooDeep = -117,
  NotOneAxis = -112,    // an instruction that needs exactly one axis got another number
  NoContext = -8888,    // the instruction needs an execution context
  UnknownCode = -9999,  // a code its family does not know
};
constexpr int16_t ResultCode(InstructionResult r) { return static_cast<int16_t>(r); }

// What a run of a PLC scan's instructions did (ExecutePlcRun).
struct PlcRunOutcome {
  int16_t result = 0;   // the failing instruction's (command->plcInstruction), else 0
  int32_t fetched = 0;  // fetches the run made after its first instruction
  bool ranOff = false;  // its last fetch found no instruction (command->plcInstruction null)
};
// The longest run the scan thread asks for: the cycle thread waits for at most that many
// instructions (a run also ends early once it waits).
constexpr int32_t kPlcRunLimit = 256;

// JumpToLabel's answers.
constexpr int16_t kLabelNotFound = 0;
constexpr int16_t kLabelJumped = 1;
constexpr int16_t kLabelDuplicated = 2;  // already logged (152)

constexpr int kPlcTextSlotCount = 17;
constexpr int kPlcTextLength = 128;

// The PLC images the recorder samples. Index numbering as the recorder's kinds: I/O points
// from 1 (inputs and outputs 1-1024, analog 1-64), PLC memory from 0 (merker bits 0-4095,
// variable bytes 0-2047, timers and counters 0-63, accumulators 0-15, special-merker bits
// 0-1023).
enum class PlcImageArea : int16_t {
  DigitalInput = 2,    // bit: 1.0 set, 0.0 clear
  DigitalOutput = 3,   // bit
  AnalogInput = 4,     // value
  AnalogOutput = 5,    // value
  Merker = 6,          // bit n % 8 of byte n / 8
  Variable = 7,        // byte of the variable area
  Timer = 8,           // the timer's output bit
  Counter = 9,         // the counter's output bit
  Accumulator = 10,    // value
  SpecialMerker = 11,  // bit
};

class LanguageRuntime {
 public:
  virtual ~LanguageRuntime() = default;

  // ---- program store ----

  // Reuses the compiled program of that path (upper case) or opens and compiles the file;
  // a new context (program counter 0, step 1, locals sized by NumeroLocali) holding it, or
  // null when the file cannot be opened or compiled.
  virtual ExecutionContext* OpenGpProgram(const char* /*path*/, const char* /*name*/) {
    return nullptr;
  }
  // The PLC twin: opens or reuses a compiled PLC program and creates its context.
  virtual ExecutionContext* LoadPlcProgram(const char* /*name*/) { return nullptr; }
  // Shutdown: every compiled automation program unloaded.
  virtual void UnloadAllGpPrograms() {}
  // One holder lets go of program (the caller then clears its context's program); the
  // lines are freed when no holder remains.
  virtual void UnloadGpProgram(CompiledProgram* /*program*/) {}
  // Every automation program of that path (upper-cased in place): freed now when nobody
  // holds it, else when its last holder lets go.
  virtual void UnloadGpProgramByName(char* /*path*/) {}
  // The PLC program of that path (upper-cased in place), by the same rule; the store entry
  // found, or null.
  virtual CompiledProgram* UnloadPlcProgram(char* /*path*/) { return nullptr; }
  // Removes the activation from every task list and frees it, its caches and its callers,
  // each dropping its hold on its program. Null is ignored.
  virtual void FreeExecutionContext(ExecutionContext* /*context*/) {}

  // ---- fetch and dispatch ----

  // Advances the program counter by the step, sets the step to 1 and answers the
  // instruction of the line there, recording the line as the program's and the context's
  // last fetched; null without a program, line index or line there. *error is set to 0.
  virtual GpInstruction* FetchGpInstruction(ExecutionContext* /*context*/, int16_t* error) {
    if (error != nullptr) *error = 0;
    return nullptr;
  }
  // Runs the command's current instruction (command->instruction) and answers its
  // InstructionResult. A record without heap block answers 0 at once when its
  // instructionExecuted flag is set, else sets it; no instruction answers 0.
  virtual int16_t DispatchGpInstruction(CommandRecord* /*command*/) {
    return ResultCode(InstructionResult::NoExecutor);
  }

  // ---- labels and sections ----

  // 1: registered, or position not beyond the highest registered; 0: a duplicate.
  virtual int RegisterLabel(ExecutionContext* /*context*/, const char* /*label*/,
                            int32_t /*position*/) {
    return 1;
  }
  virtual int RegisterSubprogram(ExecutionContext* /*context*/, const char* /*name*/,
                                 int32_t /*position*/) {
    return 1;
  }
  // kLabelJumped (counter at the label, step 0), kLabelNotFound or kLabelDuplicated.
  virtual int16_t JumpToLabel(ExecutionContext* /*context*/, const char* /*label*/) {
    return kLabelNotFound;
  }
  // The section's cache entry in context's program, or null (a duplicate section logs 153,
  // a missing one 158 with caller's location).
  virtual const LabelCacheNode* FindSubprogram(ExecutionContext* /*caller*/,
                                               ExecutionContext* /*context*/,
                                               const char* /*name*/) {
    return nullptr;
  }

  // One instruction line compiled for a handle's motion command ("-MOV/X,20,1000"); null
  // when the line does not compile (the caller answers error 5). The caller owns the result.
  virtual GpInstruction* CompileGpLine(const char* /*line*/) { return nullptr; }
  // The context's locals grown to count entries (new ones 0, old ones kept), under
  // AllocatorLock; false when they cannot grow (the caller keeps the count it has).
  virtual bool GrowLocals(ExecutionContext* /*context*/, int16_t /*count*/) { return false; }

  // ---- returns ----

  // Ends the task's active subprogram: the caller's context becomes the task's, the callee
  // is freed; without a caller the context is freed and the task's cleared.
  virtual void ReturnFromGpSubprogram(CommandRecord* /*command*/) {}
  // At the end of a task started by another: by-reference locals copied back to the
  // starter; the link cleared.
  virtual void ReturnParametersToStarter(CommandRecord* /*command*/) {}

  // ---- PLC ----
  // Called by the PLC threads under their PLC locks, without ExecutiveLock.

  // An armed slot 0-63 disarmed and unlinked: 1; otherwise 0.
  virtual int DetachPlcInterrupt(int /*slot*/) { return 0; }
  // One value of the PLC images (see PlcImageArea); 0 outside the area.
  virtual double ReadPlcImage(PlcImageArea /*area*/, int32_t /*index*/) { return 0.0; }

  // The PLC twin of FetchGpInstruction: advances the counter by the step, sets the step to
  // 1, records the line's file offset and source line as the program's current line and
  // answers its instruction; null without a program or past the last line. *error is 0.
  virtual PlcInstruction* FetchPlcInstruction(ExecutionContext* /*context*/, int16_t* error) {
    if (error != nullptr) *error = 0;
    return nullptr;
  }
  // Runs command->plcInstruction: 0 done, anything else an error. MEND at nesting level 0,
  // and the return of an interrupt routine, clear command->plcInstruction; MEND deeper
  // returns from the subroutine.
  virtual int16_t ExecutePlcInstruction(CommandRecord* /*command*/) {
    return ResultCode(InstructionResult::NoExecutor);
  }
  // A run of a scan's instructions: command->plcInstruction, then the ones fetched after it,
  // at most limit in all; it ends after an instruction that fails or clears
  // command->plcInstruction, and when a fetch finds none. The executor's state lock is held
  // once around the run (the default runs the one instruction).
  virtual PlcRunOutcome ExecutePlcRun(CommandRecord* command, int32_t /*limit*/) {
    PlcRunOutcome run;
    run.result = ExecutePlcInstruction(command);
    return run;
  }
  // The caller's context becomes the task's again (by-reference locals copied back); the
  // callee is freed.
  virtual void ReturnFromPlcSubroutine(CommandRecord* /*command*/) {}
  // The instruction's source text (never null).
  virtual const char* PlcInstructionText(const PlcInstruction* /*instruction*/) { return ""; }
  // Ready for the next scan: counter 0, step 1, nesting level 0, caller and return links
  // cleared, label and subroutine caches emptied (scanned-up-to marks -1), the program's
  // current line 0.
  virtual void ResetPlcContextForScan(ExecutionContext* /*context*/) {}

  // Input image refreshed from the I/O layer; changed outputs sent and their flags cleared.
  virtual void ReadPlcInputs() {}
  virtual void WritePlcOutputs() {}

  // The chain of armed interrupt slots: its first slot (0-63), -1 when none is armed.
  virtual int FirstArmedPlcInterrupt() { return -1; }
  // Evaluates the slot's conditions (on its trigger edge the owning task moves to
  // PlcCycleList and the cycle thread's event is set; takes the PLC cycle lock and the
  // image lock) and answers the next armed slot, -1 at the end of the chain.
  virtual int EvaluatePlcInterrupt(int /*slot*/) { return -1; }
  // The routine of command's interrupt slot has returned: the slot is no longer busy.
  virtual void EndPlcInterruptRoutine(CommandRecord* /*command*/) {}
  // command is being destroyed: the slot whose routine it runs is detached.
  virtual void DetachPlcInterruptOf(const CommandRecord* /*command*/) {}
  // The interrupt enable flag (the executor's enable and disable instructions change it).
  virtual int32_t PlcInterruptEnable() { return 0; }
  virtual void SetPlcInterruptEnable(int32_t /*value*/) {}
  // The instruction-list executor's stack index.
  virtual void SetPlcStackDepth(int32_t /*depth*/) {}
  // One of the kPlcTextSlotCount client texts (cut to 128 characters); other slots ignored.
  virtual void SetPlcTextSlot(int /*slot*/, const char* /*text*/) {}
  // SMERKER bytes (special memory, 128 bytes); 0 and ignored outside.
  virtual uint8_t SpecialMerkerByte(int /*byte*/) { return 0; }
  virtual void SetSpecialMerkerByte(int /*byte*/, uint8_t /*value*/) {}
  // An operand of the PLC memory (area as the watched PLC items' kinds, width, address,
  // bit) as raw bits in *value: 1 read, 0 not read (area 0, or outside the area; *value 0).
  virtual int ReadPlcMemory(int16_t /*area*/, int16_t /*width*/, int32_t /*address*/,
                            int16_t /*bit*/, uint32_t* value) {
    if (value != nullptr) *value = 0;
    return 0;
  }

  // ---- channels ----

  // The serial or TCP channel the command's task holds, closed and its slot emptied.
  virtual void ReleaseTaskChannel(CommandRecord* /*command*/) {}
};

LanguageRuntime& Language();
// Installs a runtime (tests); null restores the empty default.
void SetLanguageRuntime(LanguageRuntime* runtime);

// The program-control lists A and B of the program-control instructions are
// ProgramControlListA and ProgramControlListB (command_lists.h).
