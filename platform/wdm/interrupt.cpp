#include "platform/wdm/interrupt.h"

#include <algorithm>
#include <atomic>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"

namespace wdm {

struct KInterrupt {
  PKSERVICE_ROUTINE routine = nullptr;
  void* context = nullptr;
  uint32_t vector = 0;
};

namespace {

thread_local bool t_deliveringPending = false;

// How many interrupts wait, as last left under interruptMutex; read without the mutex so
// that leaving the core mutex with none waiting (nearly always) costs one load. Written only
// under interruptMutex, so while 0 none waits. An interrupt is left waiting only by a thread
// that holds a kernel lock; its own release comes through DeliverPendingInterrupts and sees
// its own write, so none is left behind.
std::atomic<size_t> g_pendingInterrupts{0};

void NotePendingCount(const Kernel::State& k) {
  g_pendingInterrupts.store(k.pendingInterrupts.size(), std::memory_order_release);
}

// Runs the routines of a line until one claims the interrupt. The list is read under the
// core mutex, which IoDisconnectInterrupt also holds, so no routine of a disconnected
// interrupt runs.
bool Deliver(Kernel::State& k, uint32_t vector) {
  const detail::InterruptFrame frame = detail::EnterInterruptFrame();
  std::vector<KInterrupt*> routines;
  {
    std::lock_guard<std::mutex> lk(k.interruptMutex);
    auto it = k.lines.find(vector);
    if (it != k.lines.end()) routines = it->second;
  }
  bool claimed = false;
  for (KInterrupt* interrupt : routines) {
    if (interrupt->routine(interrupt, interrupt->context)) {
      claimed = true;
      break;
    }
  }
  if (!claimed) {
    std::lock_guard<std::mutex> lk(k.interruptMutex);
    ++k.unclaimedInterrupts;
  }
  detail::LeaveInterruptFrame(frame);  // the DPCs the routine queued run here
  return claimed;
}

}  // namespace

NTSTATUS IoConnectInterrupt(KInterrupt** interrupt, PKSERVICE_ROUTINE routine, void* serviceContext,
                            uint32_t vector) {
  if (interrupt == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
  *interrupt = nullptr;
  Kernel::State& k = detail::K();
  if (k.ShouldFail(KernelCall::ConnectInterrupt)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* object = new KInterrupt{routine, serviceContext, vector};
  EnterCoreMutex();
  {
    std::lock_guard<std::mutex> lk(k.interruptMutex);
    k.lines[vector].push_back(object);
  }
  LeaveCoreMutex();
  *interrupt = object;
  return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(KInterrupt* interrupt) {
  if (interrupt == nullptr) return;
  Kernel::State& k = detail::K();
  EnterCoreMutex();  // no routine runs while the line changes
  {
    std::lock_guard<std::mutex> lk(k.interruptMutex);
    auto it = k.lines.find(interrupt->vector);
    if (it != k.lines.end()) {
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), interrupt), list.end());
      if (list.empty()) k.lines.erase(it);
    }
  }
  LeaveCoreMutex();
  delete interrupt;
}

bool KeSynchronizeExecution(KInterrupt*, PKSYNCHRONIZE_ROUTINE routine, void* synchronizeContext) {
  if (routine == nullptr) return false;
  const detail::InterruptFrame frame = detail::EnterInterruptFrame();
  const bool result = routine(synchronizeContext);
  detail::LeaveInterruptFrame(frame);
  return result;
}

bool RaiseInterrupt(uint32_t vector) {
  Kernel::State& k = detail::K();
  if (detail::HoldsAnyKernelLock()) {
    // Interrupts are off on this thread (or it holds a spin lock): the interrupt waits.
    std::lock_guard<std::mutex> lk(k.interruptMutex);
    k.pendingInterrupts.insert(vector);
    NotePendingCount(k);
    return false;
  }
  return Deliver(k, vector);
}

size_t ConnectedInterruptCount() {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.interruptMutex);
  size_t count = 0;
  for (const auto& [vector, list] : k.lines) count += list.size();
  return count;
}

uint64_t UnclaimedInterruptCount() {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.interruptMutex);
  return k.unclaimedInterrupts;
}

namespace detail {

void DeliverPendingInterrupts() {
  if (g_pendingInterrupts.load(std::memory_order_acquire) == 0) return;
  Kernel::State* k = KOrNull();
  if (k == nullptr || t_deliveringPending) return;
  t_deliveringPending = true;  // a delivery's own release comes back here: loop, not recurse
  for (;;) {
    uint32_t vector;
    {
      std::lock_guard<std::mutex> lk(k->interruptMutex);
      NotePendingCount(*k);
      if (k->pendingInterrupts.empty()) break;
      vector = *k->pendingInterrupts.begin();
      k->pendingInterrupts.erase(k->pendingInterrupts.begin());
      NotePendingCount(*k);
    }
    Deliver(*k, vector);
  }
  t_deliveringPending = false;
}

size_t DisconnectAllInterrupts() {
  Kernel::State& k = K();
  std::vector<KInterrupt*> all;
  EnterCoreMutex();
  {
    std::lock_guard<std::mutex> lk(k.interruptMutex);
    for (auto& [vector, list] : k.lines) all.insert(all.end(), list.begin(), list.end());
    k.lines.clear();
    k.pendingInterrupts.clear();
    NotePendingCount(k);
  }
  LeaveCoreMutex();
  for (KInterrupt* interrupt : all) delete interrupt;
  return all.size();
}

}  // namespace detail

}  // namespace wdm
