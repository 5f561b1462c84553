/*
 * Looks a request up by walking the wait list from position 1 until a command code matches or a
 * null ends it, so the first of equal keys wins.
 */
#include "server/executive/service_requests.h"

#include "server/records/command_lists.h"
#include "server/records/record_pools.h"

win32::CriticalSection& ServiceRequestLock() {
  static win32::CriticalSection lock("ServiceRequestLock", win32::LockRank::ServiceRequest);
  return lock;
}

CommandRecord* FindServiceRequest(int32_t key) {
  if (ServiceRequestWaitList == nullptr) return nullptr;
  for (int32_t position = 1;; ++position) {
    CommandRecord* command = CommandPool.ListGetAt(ServiceRequestWaitList, position);
    if (command == nullptr) return nullptr;
    if (command->commandCode == key) return command;
  }
}
