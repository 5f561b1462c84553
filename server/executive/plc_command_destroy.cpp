#include "server/executive/plc_command_destroy.h"

#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// Deeper than any CALL chain a program may build: a chain past it is a broken link.
constexpr int kMostUnwoundLevels = 1 << 16;

void ReleaseOwnedBlock(void*& block) {
  ReleaseBlock(block);
  block = nullptr;
}

// A task stopped inside a subroutine: each level gives way to its caller first, as its return
// would. A callee shares its caller's label and routine caches, which freeing the chain level by
// level would free once per level.
void UnwindSubroutines(CommandRecord& command) {
  for (int level = 0; level < kMostUnwoundLevels; ++level) {
    const ExecutionContext* context = command.programContext;
    if (context == nullptr || context->nestingLevel == 0 || context->caller == nullptr) return;
    Language().ReturnFromPlcSubroutine(&command);
  }
}

}  // namespace

void DestroyPlcCommand(CommandRecord* command) {
  if (command == nullptr) return;
  // A slot never keeps a command that is gone.
  Language().DetachPlcInterruptOf(command);
  win32::Guard executive(ExecutiveLock());
  ArgumentPool.RecycleArgument(ArgumentList, command->resultArgument);
  command->resultArgument = nullptr;
  {
    // The task's heap block and its four PLC work blocks.
    win32::Guard allocator(AllocatorLock());
    for (void** block : {&command->ownedBlock1, &command->ownedBlock2, &command->ownedBlock3,
                         &command->ownedBlock4, &command->ownedBlock5}) {
      ReleaseOwnedBlock(*block);
    }
    command->instruction = nullptr;
    command->plcInstruction = nullptr;
  }
  UnwindSubroutines(*command);
  ExecutionContext* context = command->programContext;
  command->programContext = nullptr;
  Language().FreeExecutionContext(context);
  CancelCommandMotion(command);
  command->handle = 0;
  command->ownerKind = 0;
  command->resident = 0;
  command->completionKind = kCompletionNone;
  command->completionValue = 0;
  command->completionParameter = 0;
  command->caller = 0;
  command->callerEvent = nullptr;
  RecycleCommand(CommandPool, command->owner, command);
}
