/*
 * Declares a stateless adapter: its members override LanguageRuntime calls and it holds no data,
 * so one shared object is enough. The types show the path of a run. Opening or loading by name
 * gives an ExecutionContext, a fetch takes that context and gives an instruction, and the execute
 * calls take the CommandRecord. Automation and PLC programs follow this path through separate
 * members.
 */
#pragma once
// The automation and PLC languages behind the executive's seam (LanguageRuntime): the program
// stores, fetch and dispatch, labels, sections and returns, the PLC memory and process image.
// The PLC interrupt slots are plc_slots.h's, the executor behind AwlExecutor (plc_program.h).
// The server installs one at start-up with SetLanguageRuntime.
#include "server/executive/language_runtime.h"

class AutomationRuntime final : public LanguageRuntime {
 public:
  // With override, a signature that drifts from LanguageRuntime fails to compile instead of
  // becoming a new function that the executive would not reach.
  ExecutionContext* OpenGpProgram(const char* path, const char* name) override;
  void UnloadAllGpPrograms() override;
  void UnloadGpProgram(CompiledProgram* program) override;
  void UnloadGpProgramByName(char* path) override;
  void FreeExecutionContext(ExecutionContext* context) override;
  // The error code leaves through the pointer, as the return value is taken by the instruction.
  GpInstruction* FetchGpInstruction(ExecutionContext* context, int16_t* error) override;
  int16_t DispatchGpInstruction(CommandRecord* command) override;
  int RegisterLabel(ExecutionContext* context, const char* label, int32_t position) override;
  int RegisterSubprogram(ExecutionContext* context, const char* name, int32_t position) override;
  int16_t JumpToLabel(ExecutionContext* context, const char* label) override;
  const LabelCacheNode* FindSubprogram(ExecutionContext* caller, ExecutionContext* context,
                                       const char* name) override;
  GpInstruction* CompileGpLine(const char* line) override;
  bool GrowLocals(ExecutionContext* context, int16_t count) override;
  void ReturnFromGpSubprogram(CommandRecord* command) override;
  void ReturnParametersToStarter(CommandRecord* command) override;
  void ReleaseTaskChannel(CommandRecord* command) override;

  ExecutionContext* LoadPlcProgram(const char* name) override;
  // path is not const, here and in UnloadGpProgramByName, so a caller needs a writable buffer; a
  // string literal does not convert.
  CompiledProgram* UnloadPlcProgram(char* path) override;
  PlcInstruction* FetchPlcInstruction(ExecutionContext* context, int16_t* error) override;
  int16_t ExecutePlcInstruction(CommandRecord* command) override;
  PlcRunOutcome ExecutePlcRun(CommandRecord* command, int32_t limit) override;
  void ReturnFromPlcSubroutine(CommandRecord* command) override;
  const char* PlcInstructionText(const PlcInstruction* instruction) override;
  void ResetPlcContextForScan(ExecutionContext* context) override;
  void ReadPlcInputs() override;
  void WritePlcOutputs() override;
  double ReadPlcImage(PlcImageArea area, int32_t index) override;
  int ReadPlcMemory(int16_t area, int16_t width, int32_t address, int16_t bit,
                    uint32_t* value) override;
  void SetPlcTextSlot(int slot, const char* text) override;
  uint8_t SpecialMerkerByte(int byte) override;
  void SetSpecialMerkerByte(int byte, uint8_t value) override;
  void SetPlcStackDepth(int32_t depth) override;
  int DetachPlcInterrupt(int slot) override;
  // Gives a slot number, or -1 when there is none.
  int FirstArmedPlcInterrupt() override;
  // Gives the next slot's number. A slot outside the table gives -1 as well, so the result does
  // not tell a bad slot from the end.
  int EvaluatePlcInterrupt(int slot) override;
  void EndPlcInterruptRoutine(CommandRecord* command) override;
  void DetachPlcInterruptOf(const CommandRecord* command) override;
  int32_t PlcInterruptEnable() override;
  void SetPlcInterruptEnable(int32_t value) override;
};

// The one the server installs.
AutomationRuntime& TheAutomationRuntime();
