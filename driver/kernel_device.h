#pragma once
// The Plug and Play device frame every device class of the driver is built on: one C++
// object per device object, allocated from the driver's pool, reached from the device
// object's extension. The constructor creates the named device object ("\Device\" + name +
// unit), its "\DosDevices\" link, and attaches it to the physical device; it leaves a
// construction status that AddDevice reads. The object dies on IRP_MN_REMOVE_DEVICE (or at
// unload, for a device the host did not remove), taking its device object, link and
// attachment with it.
//
// Dispatch: each request goes to the class's handler of its major function; start is first
// passed down and then handled, stop and remove are handled and then passed down, other
// Plug and Play, power and system-control requests pass down unchanged. Every handler's
// entry is traced on the "Velomarch" channel: "Entering <class>::<operation>".
#include <cstdint>
#include <string>

#include "driver/driver_utilities.h"
#include "platform/wdm/device_object.h"
#include "platform/wdm/irp.h"
#include "platform/wdm/ntstatus.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/trace.h"

struct DriverState;

using wdm::NTSTATUS;

// The driver's trace channel, prefix "Velomarch".
const wdm::TraceChannel& DriverTrace();

// The driver object new devices are created on: the loaded driver's, which the driver entry
// keeps (entry/velomarch_driver.cpp), or none.
wdm::DriverObject* CurrentDriverObject();

class KernelDevice {
 public:
  virtual ~KernelDevice();
  KernelDevice(const KernelDevice&) = delete;
  KernelDevice& operator=(const KernelDevice&) = delete;

  NTSTATUS ConstructionStatus() const { return constructionStatus_; }
  wdm::DeviceObject* Object() const { return object_; }
  wdm::DeviceObject* LowerDevice() const { return lower_; }
  const std::string& Name() const { return name_; }  // "VelomarchDevice0"
  const char* ClassName() const { return className_; }
  uint32_t Unit() const { return unit_; }
  DriverState& State() const { return *state_; }

  // The dispatch routine installed for every major function the driver serves.
  static NTSTATUS Dispatch(wdm::DeviceObject* device, wdm::Irp* irp);
  // The C++ object of one of the driver's device objects, or null.
  static KernelDevice* FromObject(wdm::DeviceObject* device);

 protected:
  // ioFlag: DO_BUFFERED_IO or DO_DIRECT_IO.
  KernelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
               const char* className, const char* deviceName, uint32_t ioFlag);

  // Handlers; the defaults complete with success (read, write: 0 bytes) or, for internal
  // device control and device control, STATUS_INVALID_PARAMETER.
  virtual NTSTATUS Create(wdm::Irp* irp);
  virtual NTSTATUS Close(wdm::Irp* irp);
  virtual NTSTATUS CleanUp(wdm::Irp* irp);
  virtual NTSTATUS Read(wdm::Irp* irp);
  virtual NTSTATUS Write(wdm::Irp* irp);
  virtual NTSTATUS DeviceControl(wdm::Irp* irp);
  virtual NTSTATUS InternalDeviceControl(wdm::Irp* irp);
  // Plug and Play: the status of the start; stop and remove release what start took.
  virtual NTSTATUS OnStartDevice(wdm::Irp* irp);
  virtual NTSTATUS OnStopDevice(wdm::Irp* irp);
  virtual NTSTATUS OnRemoveDevice(wdm::Irp* irp);
  // Every other Plug and Play request, and the power and system-control requests: passed down.
  virtual NTSTATUS DefaultPnp(wdm::Irp* irp);
  virtual NTSTATUS DefaultPower(wdm::Irp* irp);
  virtual NTSTATUS SystemControl(wdm::Irp* irp);

  void SetConstructionStatus(NTSTATUS status) { constructionStatus_ = status; }
  void TraceEntry(const char* operation) const;
  static NTSTATUS Complete(wdm::Irp* irp, NTSTATUS status, uint64_t information = 0);
  NTSTATUS PassDown(wdm::Irp* irp);
  const wdm::ResourceList* StartResources(wdm::Irp* irp) const;

 private:
  NTSTATUS DispatchPnp(wdm::Irp* irp);

  NTSTATUS constructionStatus_ = wdm::STATUS_SUCCESS;
  wdm::DeviceObject* object_ = nullptr;
  wdm::DeviceObject* lower_ = nullptr;
  std::string name_;
  std::string linkName_;  // "\DosDevices\Name", empty when not made
  const char* className_;
  uint32_t unit_;
  DriverState* state_;
};

// Pool allocation of device objects ("Wdm "): null when the pool is exhausted.
template <class Device>
Device* NewDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state) {
  return wdm::PoolNew<Device>(kDriverPoolTag, physicalDevice, unit, state);
}
void DeleteDevice(KernelDevice* device);
