#pragma once
// Completion statuses of device requests, as the driver host hands them to user mode. The
// numbers are the system's; failures have the top two bits set, warnings only the top one.
#include <cstdint>

namespace win32 {

enum class NtStatus : uint32_t {
  Success = 0x00000000,
  Wait1 = 0x00000001,  // the second object of a multiple wait (Wait1 + n for the n+1th)
  Timeout = 0x00000102,
  Pending = 0x00000103,
  BufferOverflow = 0x80000005,  // warning: the output was cut to the buffer
  Unsuccessful = 0xC0000001,
  NotImplemented = 0xC0000002,
  InvalidHandle = 0xC0000008,
  InvalidParameter = 0xC000000D,
  NoSuchDevice = 0xC000000E,
  InvalidDeviceRequest = 0xC0000010,
  NoMemory = 0xC0000017,
  AccessDenied = 0xC0000022,
  BufferTooSmall = 0xC0000023,
  ObjectTypeMismatch = 0xC0000024,
  ObjectNameInvalid = 0xC0000033,
  ObjectNameNotFound = 0xC0000034,
  ObjectNameCollision = 0xC0000035,
  DeletePending = 0xC0000056,
  InsufficientResources = 0xC000009A,
  DeviceNotReady = 0xC00000A3,
  NotSupported = 0xC00000BB,
  DeviceDoesNotExist = 0xC00000C0,
  Cancelled = 0xC0000120,
};

// Success and informational statuses (top bit clear).
constexpr bool NtSuccess(NtStatus status) { return static_cast<int32_t>(status) >= 0; }
// Error statuses (top two bits set); a warning is neither a success nor an error.
constexpr bool NtError(NtStatus status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

}  // namespace win32
