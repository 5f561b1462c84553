#pragma once
// Deferred procedure calls. A DPC is either queued once or not at all: queueing it again
// while it waits does nothing. Queued DPCs run, in queue order and one at a time, on the
// thread whose interrupt level next drops below DISPATCH_LEVEL (at once when KeInsertQueueDpc
// is called at PASSIVE_LEVEL with no spin lock held); so a DPC queued by an interrupt routine
// runs right after it, out of the core mutex, on the thread that raised the interrupt, and
// one queued by a timer runs on the thread that fired it (the test's, on a manual clock).
//
// A DPC object lives in the driver's memory: the driver removes or flushes it before it
// frees that memory, as on Windows.
#include <atomic>

namespace wdm {

struct KDpc;
using PKDEFERRED_ROUTINE = void (*)(KDpc* dpc, void* deferredContext, void* systemArgument1,
                                    void* systemArgument2);

struct KDpc {
  PKDEFERRED_ROUTINE deferredRoutine = nullptr;
  void* deferredContext = nullptr;
  void* systemArgument1 = nullptr;  // as given to the KeInsertQueueDpc that queued it
  void* systemArgument2 = nullptr;
  bool queued = false;  // the kernel's: set from insertion until the routine is called
};

void KeInitializeDpc(KDpc* dpc, PKDEFERRED_ROUTINE routine, void* context);
// false when the DPC is queued already (its arguments then stay as they were).
bool KeInsertQueueDpc(KDpc* dpc, void* systemArgument1, void* systemArgument2);
// true when the DPC was queued (it then does not run).
bool KeRemoveQueueDpc(KDpc* dpc);
// Returns when every DPC queued before the call has run. From inside a DPC it runs the
// others that are queued and returns.
void KeFlushQueuedDpcs();

}  // namespace wdm
