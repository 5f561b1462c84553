#include "platform/wdm/dpc.h"

#include <algorithm>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"

namespace wdm {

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
  std::lock_guard<std::mutex> lk(k.dpcMutex);
  if (!dpc->queued) return false;
  auto it = std::find(k.dpcQueue.begin(), k.dpcQueue.end(), dpc);
  if (it != k.dpcQueue.end()) k.dpcQueue.erase(it);
  dpc->queued = false;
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
  Kernel::State* k = KOrNull();
  if (k == nullptr) return;
  std::unique_lock<std::mutex> lk(k->dpcMutex);
  // One DPC at a time in the whole machine: a thread that finds another draining leaves its
  // DPCs to that one, which takes them before it stops.
  if (k->draining) return;
  k->draining = true;
  k->drainer = std::this_thread::get_id();
  while (!k->dpcQueue.empty()) {
    KDpc* dpc = k->dpcQueue.front();
    k->dpcQueue.pop_front();
    dpc->queued = false;  // the routine may queue it again
    const PKDEFERRED_ROUTINE routine = dpc->deferredRoutine;
    void* const context = dpc->deferredContext;
    void* const arg1 = dpc->systemArgument1;
    void* const arg2 = dpc->systemArgument2;
    lk.unlock();
    if (routine != nullptr) {
      RunAtDispatch("a DPC", [&] { routine(dpc, context, arg1, arg2); });
    }
    lk.lock();
  }
  k->draining = false;
  k->drainer = std::thread::id{};
  lk.unlock();
  k->dpcCv.notify_all();
}

}  // namespace detail

}  // namespace wdm
