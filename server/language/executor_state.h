#pragma once
// An instruction that must wait without holding ExecutiveLock parks its task and runs again
// when the task returns: the executor state block (ownedBlock1) says where it stands, and the
// context's next fetch reads the same line again (step 0). A command without a context ends
// after its one run, so it never comes back.
#include <cstdint>

struct CommandRecord;

struct ExecutorState {
  uint32_t code;  // the instruction that owns the block
  int32_t phase;
  int64_t value;
};

// The block of code on the command, or null.
ExecutorState* ExecutorStateOf(CommandRecord& command, uint32_t code);
// A new block of code in phase (a block left by another instruction is replaced); null when
// the allocator refuses.
ExecutorState* BeginExecutorState(CommandRecord& command, uint32_t code, int32_t phase);
// The block freed (the instruction is done).
void EndExecutorState(CommandRecord& command);
// The instruction runs again when the task comes back; false when the task has no context.
bool RunAgainOnReturn(CommandRecord& command);
