/*
 * Moves a request between drivers: dispatch picks the routine by major function, completion marks
 * the request and signals its event if it has one, and forwarding joins the two by waiting on that
 * event.
 */
#include "platform/wdm/irp.h"

#include "platform/wdm/device_object.h"
#include "platform/wdm/trace.h"

namespace wdm {

IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp) { return &irp->stack; }

void IoCompleteRequest(Irp* irp, int8_t) {
  if (irp->completed) {
    HostTrace().Printf("a request (major 0x%02X) was completed twice",
                       static_cast<unsigned>(irp->stack.majorFunction));
    return;
  }
  // Marked before the event is set: a forwarder woken by the event clears this flag, and a later
  // write here would undo that.
  irp->completed = true;
  if (irp->completion.IsValid()) KeSetEvent(&irp->completion, IO_NO_INCREMENT, false);
}

NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp) {
  irp->stack.deviceObject = device;
  const auto major = static_cast<size_t>(irp->stack.majorFunction);
  PDRIVER_DISPATCH routine = nullptr;
  if (device != nullptr && device->driverObject != nullptr && major < kMajorFunctionCount) {
    routine = device->driverObject->majorFunction[major];
  }
  if (routine == nullptr) {
    irp->ioStatus.status = STATUS_INVALID_DEVICE_REQUEST;
    irp->ioStatus.information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return routine(device, irp);
}

NTSTATUS IoForwardIrpSynchronously(DeviceObject* lower, Irp* irp) {
  // The request has a single stack location, so IoCallDriver overwrites the caller's device; it is
  // put back at the end.
  DeviceObject* const self = irp->stack.deviceObject;
  if (!irp->completion.IsValid())
    KeInitializeEvent(&irp->completion, EventType::Notification, false);
  // A notification event stays set, so one left from an earlier forward would end the wait at
  // once.
  KeClearEvent(&irp->completion);
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&irp->completion, KProcessorMode::KernelMode, false, nullptr);
    status = irp->ioStatus.status;
  }
  // Back to the caller, not completed, as a completion routine that asks for more
  // processing leaves it.
  irp->completed = false;
  irp->pendingReturned = false;
  irp->stack.deviceObject = self;
  return status;
}

}  // namespace wdm
