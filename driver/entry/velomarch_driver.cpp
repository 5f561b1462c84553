#include "driver/entry/velomarch_driver.h"

#include <new>

#include "driver/boards/device_class_choice.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/entry/rt_core_entries.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_utilities.h"
#include "driver/kernel_device.h"
#include "driver/port_boards.h"
#include "driver/service_queue.h"
#include "platform/wdm/pool.h"

DriverState* DriverStateCell = nullptr;

namespace {

VelomarchDriver* theDriver = nullptr;  // recorded by the first constructed driver object

constexpr wdm::IrpMajor kServedMajors[] = {
    wdm::IrpMajor::Create,  wdm::IrpMajor::Close,         wdm::IrpMajor::Read,
    wdm::IrpMajor::Write,   wdm::IrpMajor::DeviceControl, wdm::IrpMajor::InternalDeviceControl,
    wdm::IrpMajor::Cleanup, wdm::IrpMajor::Power,         wdm::IrpMajor::SystemControl,
    wdm::IrpMajor::Pnp,
};

// AddDevice, then the initialising flag of every device of the driver is cleared.
wdm::NTSTATUS AddDeviceEntry(wdm::DriverObject* driver, wdm::DeviceObject* physicalDevice) {
  VelomarchDriver* self = CurrentDriver();
  if (self == nullptr) return wdm::STATUS_NO_SUCH_DEVICE;
  const wdm::NTSTATUS status = self->AddDevice(driver, physicalDevice);
  for (wdm::DeviceObject* device = driver->deviceObject; device != nullptr;
       device = device->nextDevice) {
    device->flags &= ~wdm::DO_DEVICE_INITIALIZING;
  }
  return status;
}

void UnloadEntry(wdm::DriverObject* driver) {
  // Devices the host did not remove go now, newest first.
  while (driver->deviceObject != nullptr) {
    wdm::DeviceObject* device = driver->deviceObject;
    KernelDevice* object = KernelDevice::FromObject(device);
    if (object == nullptr) {
      wdm::IoDeleteDevice(device);
      continue;
    }
    DeleteDevice(object);
  }
  FreeRequestQueues();
  // The core goes with the driver: its image, its slots and its place behind the entries.
  RemoveRealTimeCore(&RtCoreEntries());
  RtDestroyCore();
  RtResetAxisHandleTable(nullptr);
  VelomarchDriver* self = CurrentDriver();
  if (self != nullptr) wdm::PoolDelete(self, kDriverPoolTag);
  DriverStateCell = nullptr;
}

}  // namespace

VelomarchDriver* CurrentDriver() { return theDriver; }

wdm::DriverObject* CurrentDriverObject() {
  return theDriver != nullptr ? theDriver->Object() : nullptr;
}

VelomarchDriver::VelomarchDriver() {
  if (theDriver == nullptr) theDriver = this;
  mdlHolders_[0] = wdm::MdlHolder{};
  mdlHolders_[1] = wdm::MdlHolder{};
}

VelomarchDriver::~VelomarchDriver() {
  mdlHolders_[1].FreeOwnedMdl();
  mdlHolders_[0].FreeOwnedMdl();
  if (DriverStateCell == &state_) DriverStateCell = nullptr;
  if (theDriver == this) theDriver = nullptr;
}

wdm::NTSTATUS VelomarchDriver::DriverEntry(const std::string& /*registryPath*/) {
  ClearDriverCells();
  ClearAuxiliaryCards();
  ResetDriverTime();
  // A fresh state, as a new image would have: nothing refers to it before AddDevice.
  state_.~DriverState();
  new (&state_) DriverState();
  InitializeDriverLocks();
  WdmVersionFlag = wdm::IoIsWdmVersionAvailable(1, 0x20) ? 1 : 0;
  DriverStateCell = &state_;
  // The device classes run the real core, unless a test has put another in its place.
  InstallRealTimeCoreIfNone(&RtCoreEntries());
  return wdm::STATUS_SUCCESS;
}

wdm::NTSTATUS VelomarchDriver::AddDevice(wdm::DriverObject* driver,
                                         wdm::DeviceObject* physicalDevice) {
  return SelectDeviceClass(driver, physicalDevice);
}

wdm::NTSTATUS VelomarchFrameworkEntry(wdm::DriverObject* driver, const std::string& registryPath) {
  VelomarchDriver* self = wdm::PoolNew<VelomarchDriver>(kDriverPoolTag);
  if (self == nullptr) return wdm::STATUS_INSUFFICIENT_RESOURCES;
  if (theDriver != self) {  // another driver object is recorded: this one cannot serve
    wdm::PoolDelete(self, kDriverPoolTag);
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  self->SetObject(driver);
  const wdm::NTSTATUS status = self->DriverEntry(registryPath);
  if (!wdm::NT_SUCCESS(status)) {
    wdm::PoolDelete(self, kDriverPoolTag);
    return status;
  }
  for (wdm::IrpMajor major : kServedMajors) {
    driver->majorFunction[static_cast<size_t>(major)] = &KernelDevice::Dispatch;
  }
  driver->addDevice = &AddDeviceEntry;
  driver->driverUnload = &UnloadEntry;
  return wdm::STATUS_SUCCESS;
}
