/*
 * Connects the executive's virtual LanguageRuntime calls to the free functions of the language
 * modules. The object has no state of its own; programs, labels, PLC memory and interrupt slots
 * live behind those functions. Arguments and results mostly pass through unchanged. The exceptions
 * are the interrupt slots, whose pointers become slot numbers here, and CompileGpLine, which fills
 * in two arguments itself.
 */
#include "server/language/automation_runtime.h"

#include "server/executive/transmit_threads.h"
#include "server/language/gp_compiler.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/labels.h"
#include "server/language/plc_memory.h"
#include "server/language/plc_program.h"
#include "server/language/plc_slots.h"
#include "server/language/program_store.h"

ExecutionContext* AutomationRuntime::OpenGpProgram(const char* path, const char* name) {
  // The leading :: is needed wherever member and free function share a name: without it the lookup
  // stops at the member, and the call would run into itself without end.
  return ::OpenGpProgram(path, name);
}
void AutomationRuntime::UnloadAllGpPrograms() { ::UnloadAllGpPrograms(); }
void AutomationRuntime::UnloadGpProgram(CompiledProgram* program) { ::UnloadGpProgram(program); }
void AutomationRuntime::UnloadGpProgramByName(char* path) { ::UnloadGpProgramByName(path); }
void AutomationRuntime::FreeExecutionContext(ExecutionContext* context) {
  ::FreeExecutionContext(context);
}
GpInstruction* AutomationRuntime::FetchGpInstruction(ExecutionContext* context, int16_t* error) {
  // error is the caller's variable and goes on as a pointer, so what the free function writes
  // there reaches the caller directly.
  return ::FetchGpInstruction(context, error);
}
int16_t AutomationRuntime::DispatchGpInstruction(CommandRecord* command) {
  return ::DispatchGpInstruction(command);
}
int AutomationRuntime::RegisterLabel(ExecutionContext* context, const char* label,
                                     int32_t position) {
  return ::RegisterLabel(context, label, position);
}
int AutomationRuntime::RegisterSubprogram(ExecutionContext* context, const char* name,
                                          int32_t position) {
  return ::RegisterSubprogram(context, name, position);
}
int16_t AutomationRuntime::JumpToLabel(ExecutionContext* context, const char* label) {
  return ::JumpToLabel(context, label);
}
const LabelCacheNode* AutomationRuntime::FindSubprogram(ExecutionContext* caller,
                                                        ExecutionContext* context,
                                                        const char* name) {
  // caller and context have the same type, so swapping them would still compile. Keep the order of
  // the free function.
  return ::FindSubprogram(caller, context, name);
}
GpInstruction* AutomationRuntime::CompileGpLine(const char* line) {
  // The interface carries just the text of the line, so the free function's other two arguments
  // are null for each call made through it.
  return ::CompileGpLine(line, nullptr, nullptr);
}
bool AutomationRuntime::GrowLocals(ExecutionContext* context, int16_t count) {
  return ::GrowLocals(context, count);
}
void AutomationRuntime::ReturnFromGpSubprogram(CommandRecord* command) {
  ::ReturnFromGpSubprogram(command);
}
void AutomationRuntime::ReturnParametersToStarter(CommandRecord* command) {
  ::ReturnParametersToStarter(command);
}

void AutomationRuntime::ReleaseTaskChannel(CommandRecord* command) {
  // The free function has a different name, so this call needs no :: to get past the member.
  ReleaseTransmitChannel(command);
}

ExecutionContext* AutomationRuntime::LoadPlcProgram(const char* name) {
  return ::LoadPlcProgram(name);
}
CompiledProgram* AutomationRuntime::UnloadPlcProgram(char* path) {
  return ::UnloadPlcProgram(path);
}
PlcInstruction* AutomationRuntime::FetchPlcInstruction(ExecutionContext* context, int16_t* error) {
  return ::FetchPlcInstruction(context, error);
}
int16_t AutomationRuntime::ExecutePlcInstruction(CommandRecord* command) {
  return ::ExecutePlcInstruction(command);
}
PlcRunOutcome AutomationRuntime::ExecutePlcRun(CommandRecord* command, int32_t limit) {
  return ::ExecutePlcRun(command, limit);
}
void AutomationRuntime::ReturnFromPlcSubroutine(CommandRecord* command) {
  ::ReturnFromPlcSubroutine(command);
}
const char* AutomationRuntime::PlcInstructionText(const PlcInstruction* instruction) {
  return ::PlcInstructionText(instruction);
}
void AutomationRuntime::ResetPlcContextForScan(ExecutionContext* context) {
  ::ResetPlcContextForScan(context);
}
// Inputs and outputs are separate calls, which leaves the moment of each within a scan to the
// caller.
void AutomationRuntime::ReadPlcInputs() { ::ReadPlcInputs(); }
void AutomationRuntime::WritePlcOutputs() { ::WritePlcOutputs(); }
double AutomationRuntime::ReadPlcImage(PlcImageArea area, int32_t index) {
  return ::ReadPlcImage(area, index);
}
int AutomationRuntime::ReadPlcMemory(int16_t area, int16_t width, int32_t address, int16_t bit,
                                     uint32_t* value) {
  return ::ReadPlcMemory(area, width, address, bit, value);
}
void AutomationRuntime::SetPlcTextSlot(int slot, const char* text) { ::SetPlcTextSlot(slot, text); }
uint8_t AutomationRuntime::SpecialMerkerByte(int byte) { return ::SpecialMerkerByte(byte); }
void AutomationRuntime::SetSpecialMerkerByte(int byte, uint8_t value) {
  ::SetSpecialMerkerByte(byte, value);
}
// Goes to the executor object that Awl() returns, not to a free function like its neighbours.
void AutomationRuntime::SetPlcStackDepth(int32_t depth) { Awl().SetStackDepth(depth); }
int AutomationRuntime::DetachPlcInterrupt(int slot) { return ::DetachPlcInterrupt(slot); }
int AutomationRuntime::FirstArmedPlcInterrupt() {
  const PlcInterruptSlot* head = ::FirstArmedPlcInterrupt();
  // Slots leave as numbers, so the executive needs no knowledge of PlcInterruptSlot. None is -1
  // and not 0, because 0 is a valid index in EvaluatePlcInterrupt.
  return head != nullptr ? head->number : -1;
}
int AutomationRuntime::EvaluatePlcInterrupt(int slot) {
  // Keeps the index below inside the table: 0 to kPlcSlotCount - 1 pass. The -1 that
  // FirstArmedPlcInterrupt gives for none comes straight back as -1, so a caller can feed each
  // result into the next call and stop at -1.
  if (slot < 0 || slot >= kPlcSlotCount) return -1;
  // A caller that passes a returned number back in uses it as an index here, so each slot's number
  // has to equal its position in the table.
  const PlcInterruptSlot* next = ::EvaluatePlcInterrupt(&PlcInterruptSlots()[slot]);
  return next != nullptr ? next->number : -1;
}
void AutomationRuntime::EndPlcInterruptRoutine(CommandRecord* command) {
  ::EndPlcInterruptRoutine(command);
}
void AutomationRuntime::DetachPlcInterruptOf(const CommandRecord* command) {
  ::DetachPlcInterruptOf(command);
}
// The value crosses as a whole int32_t in both directions and is not reduced to a bool here.
int32_t AutomationRuntime::PlcInterruptEnable() { return PlcInterruptsEnabled(); }
void AutomationRuntime::SetPlcInterruptEnable(int32_t value) { SetPlcInterruptsEnabled(value); }

AutomationRuntime& TheAutomationRuntime() {
  // Built at the first call and kept until the program ends, so a pointer or reference to it stays
  // valid while the server runs. C++ guarantees a single construction even when threads make the
  // first call together.
  static AutomationRuntime runtime;
  return runtime;
}
