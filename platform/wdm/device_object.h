#pragma once
// Driver objects, device objects, names and links.
//
// A device is named "\Device\Name"; a symbolic link "\DosDevices\Name" (or "\??\Name",
// "\GLOBAL??\Name") to it makes it reachable from user mode as "\\.\Name" (win32
// CreateFile): the link registers the device in win32::Devices(), and each open, request and
// close of a handle reaches the driver as create, device control, cleanup and close
// requests. Object names match without regard to case.
//
// The host's bus driver owns the physical device objects (one per line of the device list)
// and answers for them: hardware IDs, PCI configuration space, start and remove.
#include <array>
#include <cstdint>
#include <string>

#include "platform/wdm/irp.h"
#include "platform/wdm/ntstatus.h"

namespace wdm {

struct DriverObject;
struct DeviceObject;

using PDRIVER_DISPATCH = NTSTATUS (*)(DeviceObject* device, Irp* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DriverObject* driver, DeviceObject* physicalDevice);
using PDRIVER_UNLOAD = void (*)(DriverObject* driver);
using PDRIVER_INITIALIZE = NTSTATUS (*)(DriverObject* driver, const std::string& registryPath);

struct DriverObject {
  std::string driverName;                // "\Driver\Velomarch"
  DeviceObject* deviceObject = nullptr;  // the driver's devices, newest first (nextDevice)
  std::array<PDRIVER_DISPATCH, kMajorFunctionCount> majorFunction{};  // null: not served
  PDRIVER_ADD_DEVICE addDevice = nullptr;                             // DriverExtension->AddDevice
  PDRIVER_UNLOAD driverUnload = nullptr;
};

inline constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
inline constexpr uint32_t DO_DIRECT_IO = 0x00000010;
inline constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr uint32_t DO_POWER_PAGABLE = 0x00002000;

struct DeviceNode;  // the host's record of a physical device

struct DeviceObject {
  DriverObject* driverObject = nullptr;
  DeviceObject* nextDevice = nullptr;      // the next device of the same driver
  DeviceObject* attachedDevice = nullptr;  // the device attached on top of this one
  DeviceObject* lowerDevice = nullptr;     // the device this one is attached to
  void* deviceExtension = nullptr;         // extensionSize zeroed bytes, max-aligned, or null
  uint32_t extensionSize = 0;
  uint32_t deviceType = 0;
  uint32_t characteristics = 0;
  uint32_t flags = 0;  // DO_*
  bool exclusive = false;
  std::string name;            // "\Device\Name", or empty
  DeviceNode* node = nullptr;  // set on physical devices only
};

struct FileObject {
  DeviceObject* deviceObject = nullptr;
  void* fsContext = nullptr;  // the driver's, per open
  void* fsContext2 = nullptr;
  uint32_t handle = 0;  // the user handle that this open came through
};

// STATUS_OBJECT_NAME_COLLISION when the name is taken, STATUS_OBJECT_NAME_INVALID for a name
// outside "\Device\", STATUS_INSUFFICIENT_RESOURCES for an injected failure
// (Kernel::FailNext). name may be null or empty for an unnamed device. The device starts
// with DO_DEVICE_INITIALIZING, which the host clears after AddDevice.
NTSTATUS IoCreateDevice(DriverObject* driver, uint32_t extensionSize, const std::string* name,
                        uint32_t deviceType, uint32_t characteristics, bool exclusive,
                        DeviceObject** device);
// Removes the device, its name and every link to it (handles open through a link fail from
// then on, and their closes no longer reach the driver). Null does nothing.
void IoDeleteDevice(DeviceObject* device);

// STATUS_OBJECT_NAME_NOT_FOUND when no device has deviceName, STATUS_OBJECT_NAME_COLLISION
// when the link exists, STATUS_OBJECT_NAME_INVALID for a link outside the forms above.
NTSTATUS IoCreateSymbolicLink(const std::string& linkName, const std::string& deviceName);
NTSTATUS IoDeleteSymbolicLink(const std::string& linkName);  // STATUS_OBJECT_NAME_NOT_FOUND

// Attaches source on top of the stack whose bottom is target; returns the device it now sits
// on (the stack's previous top), or null when target is null.
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
// Detaches whatever sits on lower.
void IoDetachDevice(DeviceObject* lower);

enum class DeviceProperty { HardwareId, DeviceDescription };
// The hardware IDs as a multi-string: each ID zero-terminated, then one more zero (narrow
// characters). With a buffer too small (0 and null included) the status is
// STATUS_BUFFER_TOO_SMALL and resultLength tells the size. STATUS_INVALID_PARAMETER for a
// device that is not a physical device.
NTSTATUS IoGetDeviceProperty(DeviceObject* physicalDevice, DeviceProperty property,
                             uint32_t bufferLength, void* buffer, uint32_t* resultLength);

// The bus driver's configuration read (IRP_MN_READ_CONFIG): copies up to length bytes of the
// device's PCI configuration space from offset; bytesRead gets the count (0 for a
// root-enumerated device, or past the end). STATUS_INVALID_PARAMETER for a device that is
// not physical; STATUS_NOT_SUPPORTED when the device has no configuration space.
NTSTATUS IoReadDeviceConfig(DeviceObject* physicalDevice, uint32_t offset, void* buffer,
                            uint32_t length, uint32_t* bytesRead);

// WDM 1.x availability, as the kernel's options set it (Kernel).
bool IoIsWdmVersionAvailable(uint8_t major, uint8_t minor);

}  // namespace wdm
