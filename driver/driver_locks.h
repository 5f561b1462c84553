#pragma once
// The driver's global spin locks, initialised by DriverEntry.
//   CoreRequestLock: around every request into the core; it is the core mutex, so a tick
//                    never interleaves with an entry.
//   ServiceQueueLock: the service-request queue; taken inside a request lock or alone.
//   EcatCycleLock:   the EtherCAT master's cycle and set-up.
#include "platform/wdm/locks.h"

extern wdm::KSpinLock CoreRequestLock;
extern wdm::KSpinLock ServiceQueueLock;
extern wdm::KSpinLock EcatCycleLock;

void InitializeDriverLocks();
