#pragma once
// I/O request packets. One stack location serves the whole device stack (a driver that
// passes a request down hands on the same location). A device control request carries one
// METHOD_BUFFERED system buffer of exactly max(input, output) bytes (none when both are 0),
// holding the input on entry, and the true input and output lengths: a handler checks them
// before it reads or writes, since the buffer is no longer than the larger of the two.
// On completion the host copies min(information, output length) bytes back to the caller,
// unless the status is an error.
#include <cstdint>

#include "platform/wdm/event.h"
#include "platform/wdm/ntstatus.h"
#include "platform/wdm/resources.h"
#include "platform/wdm/timer.h"

namespace wdm {

struct DeviceObject;
struct FileObject;

enum class IrpMajor : uint8_t {
  Create = 0x00,
  Close = 0x02,
  Read = 0x03,
  Write = 0x04,
  DeviceControl = 0x0E,
  InternalDeviceControl = 0x0F,
  Cleanup = 0x12,
  Power = 0x16,
  SystemControl = 0x17,
  Pnp = 0x1B,
};
inline constexpr int kMajorFunctionCount = 0x1C;

// IRP_MN_ codes of IrpMajor::Pnp.
enum class PnpMinor : uint8_t {
  StartDevice = 0x00,
  QueryRemoveDevice = 0x01,
  RemoveDevice = 0x02,
  CancelRemoveDevice = 0x03,
  StopDevice = 0x04,
  QueryStopDevice = 0x05,
  CancelStopDevice = 0x06,
  SurpriseRemoval = 0x17,
};

// I/O control codes: CTL_CODE(type, function, method, access).
inline constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr uint32_t METHOD_BUFFERED = 0;
inline constexpr uint32_t METHOD_IN_DIRECT = 1;
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t METHOD_NEITHER = 3;
inline constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method,
                            uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

struct IoStatusBlock {
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;  // bytes written to the output, for device control
};

struct IoStackLocation {
  IrpMajor majorFunction = IrpMajor::Create;
  uint8_t minorFunction = 0;             // PnpMinor for Pnp
  DeviceObject* deviceObject = nullptr;  // the device the request is dispatched to
  FileObject* fileObject = nullptr;      // the open it comes through (user requests)
  struct {
    uint32_t outputBufferLength = 0;
    uint32_t inputBufferLength = 0;
    uint32_t ioControlCode = 0;
  } deviceIoControl;
  struct {
    uint32_t length = 0;
    int64_t byteOffset = 0;
  } readWrite;
  struct {
    const ResourceList* allocatedResources = nullptr;
    const ResourceList* allocatedResourcesTranslated = nullptr;
  } startDevice;
};

struct Irp {
  IoStackLocation stack;
  void* systemBuffer = nullptr;  // AssociatedIrp.SystemBuffer (METHOD_BUFFERED)
  IoStatusBlock ioStatus;
  KProcessorMode requestorMode = KProcessorMode::KernelMode;
  bool cancel = false;
  bool pendingReturned = false;  // IoMarkIrpPending
  // The host's: set by IoCompleteRequest, signalled for a pending request.
  bool completed = false;
  KEvent completion;
};

IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp);
inline IoStackLocation* IoGetNextIrpStackLocation(Irp* irp) { return &irp->stack; }
inline void IoSkipCurrentIrpStackLocation(Irp*) {}        // one location: nothing to do
inline void IoCopyCurrentIrpStackLocationToNext(Irp*) {}  // likewise
inline void IoMarkIrpPending(Irp* irp) { irp->pendingReturned = true; }

inline constexpr int8_t IO_NO_INCREMENT = 0;
// Completes the request with irp->ioStatus. Completing it twice is a driver fault: traced,
// and the second completion is ignored.
void IoCompleteRequest(Irp* irp, int8_t priorityBoost);
// Dispatches irp to device's driver by its major function; a driver without a routine for it
// completes it with STATUS_INVALID_DEVICE_REQUEST. Returns the routine's status.
NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp);
// Passes irp down to lower and waits for it (a pending request included); the request comes
// back not completed, for the caller to finish. Returns the lower driver's status.
NTSTATUS IoForwardIrpSynchronously(DeviceObject* lower, Irp* irp);

}  // namespace wdm
