/*
 * Routes calls to the installed service object, or to a built-in default while none is installed,
 * and owns the events that wake the worker threads.
 */
#include "server/executive/executive_services.h"

#include <atomic>

#include "server/executive/task_groups.h"
#include "server/records/command_record.h"

namespace {
ExecutiveServices g_defaultServices;
std::atomic<ExecutiveServices*> g_services{nullptr};
}  // namespace

ExecutiveServices& Executive() {
  // Loaded once into a local, so a null stored meanwhile cannot fall between the test and the
  // dereference.
  ExecutiveServices* services = g_services.load();
  return services != nullptr ? *services : g_defaultServices;
}

void SetExecutiveServices(ExecutiveServices* services) { g_services.store(services); }

// The leading :: picks the free function; without it the method would call itself.
void ExecutiveServices::LeaveAllTaskGroups(CommandRecord* command) {
  ::LeaveAllTaskGroups(command);
}

win32::Event* WorkerEvents::HeadEvent(int16_t ownerKind) {
  switch (ownerKind) {
    case kOwnerCncHead:
      return &cncHead;
    case kOwnerLatheHead:
      return &latheHead;
    case kOwnerDrillHead:
      return &drillHead;
    default:
      return nullptr;
  }
}

void WorkerEvents::ResetAll() {
  cncHead.Reset();
  latheHead.Reset();
  drillHead.Reset();
  processStep.Reset();
  lookAhead.Reset();
}

WorkerEvents& WorkerThreadEvents() {
  static WorkerEvents events;
  return events;
}
