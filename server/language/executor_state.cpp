/*
 * Keeps at most one state block on each command, in ownedBlock1, so a parked instruction can find
 * its phase when it runs again. The code stored in the block ties it to one instruction, and
 * allocation and release happen under AllocatorLock.
 */
#include "server/language/executor_state.h"

#include <cstring>

#include "platform/win32/lock.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

ExecutorState* ExecutorStateOf(CommandRecord& command, uint32_t code) {
  auto* state = static_cast<ExecutorState*>(command.ownedBlock1);
  return state != nullptr && state->code == code ? state : nullptr;
}

ExecutorState* BeginExecutorState(CommandRecord& command, uint32_t code, int32_t phase) {
  // The old block goes first, so a refused allocation leaves ownedBlock1 null, not pointing at
  // freed memory.
  EndExecutorState(command);
  win32::Guard guard(AllocatorLock());
  auto* state = static_cast<ExecutorState*>(AllocateBlock(sizeof(ExecutorState)));
  if (state == nullptr) return nullptr;
  std::memset(state, 0, sizeof *state);
  state->code = code;
  state->phase = phase;
  command.ownedBlock1 = state;
  return state;
}

void EndExecutorState(CommandRecord& command) {
  if (command.ownedBlock1 == nullptr) return;
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(command.ownedBlock1);
  command.ownedBlock1 = nullptr;
}

bool RunAgainOnReturn(CommandRecord& command) {
  if (command.programContext == nullptr) return false;
  command.programContext->step = 0;
  return true;
}
