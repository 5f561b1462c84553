/*
 * Ties a C++ object to a Windows device object and runs the requests that arrive for it. The
 * constructor creates the device object, its link and its place in the device stack step by step;
 * the destructor undoes whatever steps were completed. In between, Dispatch finds the C++ object
 * through the device extension and calls a virtual handler, which completes the request or passes
 * it to the lower device. Removal ends the object's life: the request goes down first, and only
 * then is the object destroyed and its pool block freed.
 */
#include "driver/kernel_device.h"

namespace {

// The first prefix names the device inside the kernel; the second makes the link through which
// user-mode programs can open it.
constexpr const char* kDevicePrefix = "\\Device\\";
constexpr const char* kLinkPrefix = "\\DosDevices\\";

}  // namespace

// The channel is a function-local static, so it is built on the first call and shared by all
// devices.
const wdm::TraceChannel& DriverTrace() {
  static const wdm::TraceChannel channel("Velomarch");
  return channel;
}

// A failed step returns early with its status kept, so the object exists but is incomplete;
// ConstructionStatus has to be read before it is used. A name of "VelomarchDevice" and unit 0
// gives "\Device\VelomarchDevice0". className is kept as a pointer, so its string has to outlive
// the device.
KernelDevice::KernelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                           const char* className, const char* deviceName, uint32_t ioFlag)
    : name_(std::string(deviceName) + std::to_string(unit)),
      className_(className),
      unit_(unit),
      state_(state) {
  const std::string deviceObjectName = kDevicePrefix + name_;
  // The extension is only big enough for one pointer, the way back to this object that FromObject
  // reads.
  constructionStatus_ =
      wdm::IoCreateDevice(CurrentDriverObject(), sizeof(KernelDevice*), &deviceObjectName,
                          wdm::FILE_DEVICE_UNKNOWN, 0, false, &object_);
  if (!wdm::NT_SUCCESS(constructionStatus_)) {
    object_ = nullptr;
    return;
  }
  *static_cast<KernelDevice**>(object_->deviceExtension) = this;
  // Added with OR so that the flags already set by IoCreateDevice survive.
  object_->flags |= ioFlag;

  const std::string link = kLinkPrefix + name_;
  constructionStatus_ = wdm::IoCreateSymbolicLink(link, deviceObjectName);
  if (!wdm::NT_SUCCESS(constructionStatus_)) return;
  // Recorded only once the link exists, because the destructor deletes a link whenever this name
  // is not empty.
  linkName_ = link;

  // The result is the device that was on top of the stack before, the target of every PassDown.
  // Null means the attachment failed.
  lower_ = wdm::IoAttachDeviceToDeviceStack(object_, physicalDevice);
  if (lower_ == nullptr) constructionStatus_ = wdm::STATUS_NO_SUCH_DEVICE;
}

// Works backwards through the constructor's steps, and each test skips a step that was not
// reached. The extension pointer is cleared before the delete, so a request that still finds the
// device object gets null from FromObject.
KernelDevice::~KernelDevice() {
  if (lower_ != nullptr) wdm::IoDetachDevice(lower_);
  if (!linkName_.empty()) wdm::IoDeleteSymbolicLink(linkName_);
  if (object_ != nullptr) {
    *static_cast<KernelDevice**>(object_->deviceExtension) = nullptr;
    wdm::IoDeleteDevice(object_);
  }
}

// The size test keeps the read inside the extension. Null is also the answer once the destructor
// has cleared the pointer.
KernelDevice* KernelDevice::FromObject(wdm::DeviceObject* device) {
  if (device == nullptr || device->deviceExtension == nullptr ||
      device->extensionSize < sizeof(KernelDevice*)) {
    return nullptr;
  }
  return *static_cast<KernelDevice**>(device->deviceExtension);
}

void DeleteDevice(KernelDevice* device) {
  if (device == nullptr) return;
  // Gives the start of the complete derived object, which is the address the pool block was
  // allocated at. It has to be taken before the destructor runs, while the dynamic type is still
  // known.
  void* block = dynamic_cast<void*>(device);
  device->~KernelDevice();
  wdm::ExFreePoolWithTag(block, kDriverPoolTag);
}

void KernelDevice::TraceEntry(const char* operation) const {
  if (!wdm::TraceEnabled()) return;  // every request passes here
  DriverTrace().Printf("Entering %s::%s", className_, operation);
}

// Failed requests report 0 bytes whatever the caller passed in. The status is returned from the
// parameter because the request no longer belongs to the driver after IoCompleteRequest.
NTSTATUS KernelDevice::Complete(wdm::Irp* irp, NTSTATUS status, uint64_t information) {
  irp->ioStatus.status = status;
  irp->ioStatus.information = wdm::NT_SUCCESS(status) ? information : 0;
  wdm::IoCompleteRequest(irp, wdm::IO_NO_INCREMENT);
  return status;
}

// Skipping the stack location lets the lower driver see the same parameters. The request must not
// be touched after this call, and lower_ must be attached.
NTSTATUS KernelDevice::PassDown(wdm::Irp* irp) {
  wdm::IoSkipCurrentIrpStackLocation(irp);
  return wdm::IoCallDriver(lower_, irp);
}

// Meaningful only for a start request, whose stack location carries the resource list.
const wdm::ResourceList* KernelDevice::StartResources(wdm::Irp* irp) const {
  return wdm::IoGetCurrentIrpStackLocation(irp)->startDevice.allocatedResourcesTranslated;
}

// A request for a device without its C++ object is completed here with an error. Plug and Play,
// power and system control are not traced at this level; DispatchPnp traces start, stop and remove
// itself.
NTSTATUS KernelDevice::Dispatch(wdm::DeviceObject* device, wdm::Irp* irp) {
  KernelDevice* self = FromObject(device);
  if (self == nullptr) return Complete(irp, wdm::STATUS_NO_SUCH_DEVICE);
  switch (wdm::IoGetCurrentIrpStackLocation(irp)->majorFunction) {
    case wdm::IrpMajor::Create:
      self->TraceEntry("Create");
      return self->Create(irp);
    case wdm::IrpMajor::Close:
      self->TraceEntry("Close");
      return self->Close(irp);
    case wdm::IrpMajor::Cleanup:
      self->TraceEntry("CleanUp");
      return self->CleanUp(irp);
    case wdm::IrpMajor::Read:
      self->TraceEntry("Read");
      return self->Read(irp);
    case wdm::IrpMajor::Write:
      self->TraceEntry("Write");
      return self->Write(irp);
    case wdm::IrpMajor::DeviceControl:
      self->TraceEntry("DeviceControl");
      return self->DeviceControl(irp);
    case wdm::IrpMajor::InternalDeviceControl:
      self->TraceEntry("InternalDeviceControl");
      return self->InternalDeviceControl(irp);
    case wdm::IrpMajor::Pnp:
      return self->DispatchPnp(irp);
    case wdm::IrpMajor::Power:
      return self->DefaultPower(irp);
    case wdm::IrpMajor::SystemControl:
      return self->SystemControl(irp);
    default:
      return self->PassDown(irp);
  }
}

NTSTATUS KernelDevice::DispatchPnp(wdm::Irp* irp) {
  const auto minor =
      static_cast<wdm::PnpMinor>(wdm::IoGetCurrentIrpStackLocation(irp)->minorFunction);
  switch (minor) {
    case wdm::PnpMinor::StartDevice: {
      // The lower drivers have to start first, as the hardware cannot be reached before that. The
      // synchronous forward brings the request back here, so this case completes it. If they fail,
      // OnStartDevice is skipped and their status is returned.
      NTSTATUS status = wdm::IoForwardIrpSynchronously(lower_, irp);
      if (wdm::NT_SUCCESS(status)) {
        TraceEntry("OnStartDevice");
        status = OnStartDevice(irp);
      }
      return Complete(irp, status);
    }
    case wdm::PnpMinor::StopDevice:
      TraceEntry("OnStopDevice");
      // Runs before the request goes down, while the lower device still works. Its result is
      // ignored, and the request is passed on in any case.
      OnStopDevice(irp);
      return PassDown(irp);
    case wdm::PnpMinor::RemoveDevice: {
      TraceEntry("OnRemoveDevice");
      OnRemoveDevice(irp);
      // The status is saved in a local because DeleteDevice destroys this object. PassDown has to
      // come first since it needs lower_, and no member may be used afterwards.
      const NTSTATUS status = PassDown(irp);
      DeleteDevice(this);
      return status;
    }
    default:
      return DefaultPnp(irp);
  }
}

NTSTATUS KernelDevice::DefaultPnp(wdm::Irp* irp) { return PassDown(irp); }
NTSTATUS KernelDevice::DefaultPower(wdm::Irp* irp) { return PassDown(irp); }
NTSTATUS KernelDevice::SystemControl(wdm::Irp* irp) { return PassDown(irp); }

// With these defaults a class that overrides nothing can still be opened, closed, read and
// written, moving no data, while its control requests are refused.
NTSTATUS KernelDevice::Create(wdm::Irp* irp) { return Complete(irp, wdm::STATUS_SUCCESS); }
NTSTATUS KernelDevice::Close(wdm::Irp* irp) { return Complete(irp, wdm::STATUS_SUCCESS); }
NTSTATUS KernelDevice::CleanUp(wdm::Irp* irp) { return Complete(irp, wdm::STATUS_SUCCESS); }
NTSTATUS KernelDevice::Read(wdm::Irp* irp) { return Complete(irp, wdm::STATUS_SUCCESS, 0); }
NTSTATUS KernelDevice::Write(wdm::Irp* irp) { return Complete(irp, wdm::STATUS_SUCCESS, 0); }
NTSTATUS KernelDevice::DeviceControl(wdm::Irp* irp) {
  return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
}
NTSTATUS KernelDevice::InternalDeviceControl(wdm::Irp* irp) {
  return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
}
// The three hooks only return a status. DispatchPnp completes or passes down the request itself,
// so an override must not do either, or the request would be handled twice.
NTSTATUS KernelDevice::OnStartDevice(wdm::Irp*) { return wdm::STATUS_SUCCESS; }
NTSTATUS KernelDevice::OnStopDevice(wdm::Irp*) { return wdm::STATUS_SUCCESS; }
NTSTATUS KernelDevice::OnRemoveDevice(wdm::Irp*) { return wdm::STATUS_SUCCESS; }
