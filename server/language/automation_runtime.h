#pragma once
// The automation language behind the executive's seam (LanguageRuntime): the program store,
// fetch and dispatch, labels, sections and returns. The PLC operations keep the seam's empty
// defaults. The server installs one at start-up with SetLanguageRuntime.
#include "server/executive/language_runtime.h"

class AutomationRuntime final : public LanguageRuntime {
 public:
  ExecutionContext* OpenGpProgram(const char* path, const char* name) override;
  void UnloadAllGpPrograms() override;
  void UnloadGpProgram(CompiledProgram* program) override;
  void UnloadGpProgramByName(char* path) override;
  void FreeExecutionContext(ExecutionContext* context) override;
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
};

// The one the server installs.
AutomationRuntime& TheAutomationRuntime();
