/*
 * Defines the global spin locks and gives each its own rank and name; DriverEntry runs this before
 * any device is added.
 */
#include "driver/driver_locks.h"

wdm::KSpinLock CoreRequestLock;
wdm::KSpinLock ServiceQueueLock;
wdm::KSpinLock EcatCycleLock;

void InitializeDriverLocks() {
  wdm::KeInitializeSpinLock(&CoreRequestLock, wdm::SpinLockRank::Core, "CoreRequestLock");
  wdm::KeInitializeSpinLock(&ServiceQueueLock, wdm::SpinLockRank::ServiceQueue, "ServiceQueueLock");
  wdm::KeInitializeSpinLock(&EcatCycleLock, wdm::SpinLockRank::Ecat, "EcatCycleLock");
}
