#pragma once
// The driver class VelomarchDriver and the framework entry that the driver host calls.
//
// Load: the framework entry allocates the VelomarchDriver object (it holds DriverState)
// from the "Wdm " pool, constructs it, runs its DriverEntry, which clears the driver's
// globals to a known empty state (it allocates nothing and cannot fail) and installs the
// real-time core behind the core entries (unless another core is installed), and fills the
// driver object's dispatch table, AddDevice and unload routine.
// Unload: after the host removed the devices, any device object still left is destroyed,
// the service queue is freed, the core is removed from the entries and any core image is
// released, and the driver object is destroyed; its destructor releases its two MDL
// holders (an owned descriptor is freed once).
#include <string>

#include "driver/driver_state.h"
#include "platform/wdm/device_object.h"
#include "platform/wdm/mdl.h"

class VelomarchDriver {
 public:
  VelomarchDriver();
  virtual ~VelomarchDriver();
  VelomarchDriver(const VelomarchDriver&) = delete;
  VelomarchDriver& operator=(const VelomarchDriver&) = delete;

  // Clears every driver global and this object's own state; success.
  virtual wdm::NTSTATUS DriverEntry(const std::string& registryPath);
  // The device-class choice for a new physical device.
  virtual wdm::NTSTATUS AddDevice(wdm::DriverObject* driver, wdm::DeviceObject* physicalDevice);

  DriverState& State() { return state_; }
  wdm::MdlHolder& MdlHolder(int index) { return mdlHolders_[index & 1]; }
  wdm::DriverObject* Object() const { return object_; }
  void SetObject(wdm::DriverObject* object) { object_ = object; }

 private:
  wdm::MdlHolder mdlHolders_[2];
  wdm::DriverObject* object_ = nullptr;
  DriverState state_;
};

// The driver host's entry point (PDRIVER_INITIALIZE). STATUS_INSUFFICIENT_RESOURCES when the
// driver object cannot be allocated.
wdm::NTSTATUS VelomarchFrameworkEntry(wdm::DriverObject* driver, const std::string& registryPath);

// The loaded driver, or none (its driver object: CurrentDriverObject, kernel_device.h).
VelomarchDriver* CurrentDriver();
