#include "platform/wdm/dpc.h"

#include <algorithm>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"

namespace wdm {

namespace {

// The length of the DPC queue as last left under dpcMutex, read without the mutex so that
// a release with nothing queued (nearly every one) costs one load. It is only ever written
// under dpcMutex, so while 0 the queue is empty. A thread that queues a DPC it cannot run
// at once holds a lock or is above PASSIVE_LEVEL; its own release comes through
// RunQueuedDpcs later and sees its own write, so a DPC is never left behind. The kernel's
// teardown may empty the queue without it: a stale count only costs a visit to the mutex.
std::atomic<size_t> g_queuedDpcs{0};

void NoteQueueLength(const Kernel::State& k) {
  g_queuedDpcs.store(k.dpcQueue.size(), std::memory_order_release);
}

// A queued DPC's call as it was taken off the queue (the routine may queue it again).
struct DpcCall {
  PKDEFERRED_ROUTINE routine;
  KDpc* dpc;
  void* context;
  void* argument1;
  void* argument2;
};

void RunDpcCall(void* call) {
  const DpcCall& c = *static_cast<const DpcCall*>(call);
  c.routine(c.dpc, c.context, c.argument1, c.argument2);
}

}  // namespace

void KeInitializeDpc(KDpc* dpc, PKDEFERRED_ROUTINE routine, void* context) {
  dpc->deferredRoutine = routine;
  dpc->deferredContext = context;
  dpc->systemArgument1 = nullptr;
  dpc->systemArgument2 = nullptr;
  dpc->queued = false;
}

bool KeInsertQueueDpc(KDpc* dpc, void* systemArgument1, void* systemArgument2) {
  Kernel::State& k = detail::K();
  {
    std::lock_guard<std::mutex> lk(k.dpcMutex);
    if (dpc->queued) return false;
    dpc->queued = true;
    dpc->systemArgument1 = systemArgument1;
    dpc->systemArgument2 = systemArgument2;
    k.dpcQueue.push_back(dpc);
    NoteQueueLength(k);
  }
  // Queued from below DISPATCH_LEVEL with no lock held: it runs now, as Windows runs it on
  // the way back from the insertion.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL && !detail::HoldsAnyKernelLock()) {
    detail::RunQueuedDpcs();
  }
  return true;
}

bool KeRemoveQueueDpc(KDpc* dpc) {
  Kernel::State& k = detail::K();
  {
    std::lock_guard<std::mutex> lk(k.dpcMutex);
    if (!dpc->queued) return false;
    auto it = std::find(k.dpcQueue.begin(), k.dpcQueue.end(), dpc);
    if (it != k.dpcQueue.end()) k.dpcQueue.erase(it);
    dpc->queued = false;
    NoteQueueLength(k);
  }
  // A flush may be waiting for the queue to empty, and no drain may follow to wake it.
  k.dpcCv.notify_all();
  return true;
}

void KeFlushQueuedDpcs() {
  Kernel::State& k = detail::K();
  if (KeGetCurrentIrql() < DISPATCH_LEVEL && !detail::HoldsAnyKernelLock()) {
    detail::RunQueuedDpcs();
  }
  std::unique_lock<std::mutex> lk(k.dpcMutex);
  if (k.draining && k.drainer == std::this_thread::get_id()) return;  // from inside a DPC
  k.dpcCv.wait(lk, [&k] { return !k.draining && k.dpcQueue.empty(); });
}

namespace detail {

void RunQueuedDpcs() {
  if (g_queuedDpcs.load(std::memory_order_acquire) == 0) return;  // no drain, nobody to wake
  Kernel::State* k = KOrNull();
  if (k == nullptr) return;
  std::unique_lock<std::mutex> lk(k->dpcMutex);
  // One DPC at a time in the whole machine: a thread that finds another draining leaves its
  // DPCs to that one, which takes them before it stops.
  if (k->draining) return;
  k->draining = true;
  k->drainer = std::this_thread::get_id();
  NoteQueueLength(*k);  // corrects a count left stale by a teardown
  while (!k->dpcQueue.empty()) {
    KDpc* dpc = k->dpcQueue.front();
    k->dpcQueue.pop_front();
    NoteQueueLength(*k);
    dpc->queued = false;  // the routine may queue it again
    DpcCall call{dpc->deferredRoutine, dpc, dpc->deferredContext, dpc->systemArgument1,
                 dpc->systemArgument2};
    lk.unlock();
    if (call.routine != nullptr) RunAtDispatch("a DPC", &RunDpcCall, &call);
    lk.lock();
  }
  k->draining = false;
  k->drainer = std::thread::id{};
  lk.unlock();
  k->dpcCv.notify_all();
}

}  // namespace detail

}  // namespace wdm
