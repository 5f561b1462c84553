#include "server/executive/service_requests.h"

win32::CriticalSection& ServiceRequestLock() {
  static win32::CriticalSection lock("ServiceRequestLock", win32::LockRank::ServiceRequest);
  return lock;
}
