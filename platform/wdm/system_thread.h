#pragma once
// System threads. PsCreateSystemThread hands back a referenced thread object (where Windows
// gives a handle to reference); the creator waits for its end and dereferences it. The
// kernel counts the threads whose routines have not returned, so the host can tell that none
// is left after an unload.
#include <cstddef>
#include <cstdint>

#include "platform/wdm/ntstatus.h"
#include "platform/wdm/timer.h"

namespace wdm {

struct KThread;  // the kernel's
using PKSTART_ROUTINE = void (*)(void* startContext);

// STATUS_INVALID_PARAMETER for a null routine or out; STATUS_INSUFFICIENT_RESOURCES when no
// thread can be started or for an injected failure (Kernel::FailNext). name: up to 15
// characters show in debuggers.
NTSTATUS PsCreateSystemThread(KThread** thread, PKSTART_ROUTINE routine, void* startContext,
                              const char* name = "");
// STATUS_SUCCESS once the routine has returned; STATUS_TIMEOUT when timeout (100 ns units,
// negative relative; null: for ever) passed first; STATUS_INVALID_PARAMETER from the thread
// itself.
NTSTATUS KeWaitForThread(KThread* thread, const int64_t* timeout);
// Priorities 16 and above are real-time (the highest the system allows), below them normal.
void KeSetPriorityThread(KThread* thread, int32_t priority);
// Releases the reference; a thread that still runs goes on and is counted until it ends.
void ObDereferenceThread(KThread* thread);
bool PsIsCurrentThread(const KThread* thread);

size_t LiveSystemThreadCount();
// true when every system thread has ended within timeoutMs (real milliseconds: threads are
// real); the host waits with it after an unload.
bool WaitForSystemThreads(uint32_t timeoutMs);

}  // namespace wdm
