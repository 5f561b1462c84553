#include "server/iso/heads/direct_event_delivery.h"

#include <vector>

#include "platform/win32/lock.h"
#include "server/records/event_dispatch.h"
#include "server/records/server_globals.h"

namespace {

thread_local std::vector<DirectElementEvent> t_waiting;
thread_local bool t_draining = false;

void Fire(const DirectElementEvent& e) {
  CurrentEventFiring().FireOnCompleteElement(e.text, e.firstParameter, e.secondParameter, e.count,
                                             e.elements, kAllSinks);
}

// The release hook: runs with ExecutiveLock free. A sink that takes the lock again ends in
// here once more; the outer pass goes on with whatever that hold added, in order.
void FireWaiting() {
  if (t_draining || t_waiting.empty()) return;
  t_draining = true;
  for (size_t i = 0; i < t_waiting.size(); ++i) {
    const DirectElementEvent event = t_waiting[i];  // the queue may grow under the call
    Fire(event);
  }
  t_waiting.clear();
  t_draining = false;
}

void InstallHookOnce() {
  static const bool installed = [] {
    ExecutiveLock().SetReleaseHook(&FireWaiting);
    return true;
  }();
  (void)installed;
}

}  // namespace

void DeliverElementEventDirectly(const DirectElementEvent& event) {
  InstallHookOnce();
  if (ExecutiveLock().HeldByCurrentThread() || t_draining) {
    t_waiting.push_back(event);
    return;
  }
  Fire(event);
}

int DirectEventsWaiting() { return static_cast<int>(t_waiting.size()); }
