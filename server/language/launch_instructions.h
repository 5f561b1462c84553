#pragma once
// The MM family's program starts:
//
//   SHL [wait:] command line [, show [, window]]   an allowed external program, without a shell
//
// The command line is split by the Windows rules; its program must be one of the registry's
// ShellAllow list (else -105, the line logged). With waiting the task parks on the parent-wait
// list and the process waiter completes it when the program ends; a kill or a reset ends the
// wait, never the program. The show flag and window mode have no window to act on here.
// Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

// The wait code of a task waiting for its external program.
constexpr int32_t kShellWaitCode = 0x53484C57;  // "WLHS"

int16_t ExecShell(CommandRecord& command);
