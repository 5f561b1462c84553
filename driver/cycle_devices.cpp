#include "driver/cycle_devices.h"

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/service_queue.h"

namespace {

ProtocolDevice::Variations TimerVariations() {
  return {.servesHec = true,
          .coreEntryUsesGlobalLock = true,
          .serviceTakesRequestLock = false,
          .deviceNumberBytes = 2};
}

}  // namespace

TimerCycleDevice::TimerCycleDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state, const char* className)
    : ProtocolDevice(physicalDevice, unit, state, className, className, wdm::DO_DIRECT_IO,
                     TimerVariations()) {}

TimerCycleDevice::~TimerCycleDevice() { Release(); }

UserEventSlots& TimerCycleDevice::EventSlots() { return State().TimerEvents; }

NTSTATUS TimerCycleDevice::OnStartDevice(wdm::Irp*) {
  if (!ServiceQueueExists()) ownsServiceQueue_ = InitRequestQueues();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS TimerCycleDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  RequestCycleMode.store(0);
  ClearPortBoardSlots();
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS TimerCycleDevice::CleanUp(wdm::Irp* irp) {
  ResetUserEvents(EventSlots());
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS TimerCycleDevice::OnStopDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS TimerCycleDevice::OnRemoveDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

void TimerCycleDevice::Release() {
  RequestCycleMode.store(0);
  ResetUserEvents(EventSlots());
  if (ownsServiceQueue_) {
    FreeRequestQueues();
    ownsServiceQueue_ = false;
  }
}

VelomarchTimerDevice::VelomarchTimerDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                           DriverState* state)
    : TimerCycleDevice(physicalDevice, unit, state, "VelomarchTimerDevice") {}

TimerHWDevice::TimerHWDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : TimerCycleDevice(physicalDevice, unit, state, "TimerHWDevice") {}
