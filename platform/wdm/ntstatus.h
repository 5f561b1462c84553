/*
 * Gives driver code flat STATUS_ names for the values of win32::NtStatus. NTSTATUS is an alias and
 * not a new type, so a status passes between driver and user-mode code without a cast, and a
 * constant here cannot drift from the shared value.
 */
#pragma once
// NTSTATUS as the driver spells it. The values are win32::NtStatus, shared with user mode.
#include "platform/win32/ntstatus.h"

namespace wdm {

using NTSTATUS = win32::NtStatus;

inline constexpr NTSTATUS STATUS_SUCCESS = NTSTATUS::Success;
// Equal to STATUS_SUCCESS: a wait satisfied by its first object cannot be told from plain success,
// and one switch cannot list both as cases.
inline constexpr NTSTATUS STATUS_WAIT_0 = NTSTATUS::Success;
inline constexpr NTSTATUS STATUS_WAIT_1 = NTSTATUS::Wait1;
// In the Windows numbering STATUS_TIMEOUT and STATUS_PENDING are success codes, so a caller that
// must tell them from completion compares with the constant itself.
inline constexpr NTSTATUS STATUS_TIMEOUT = NTSTATUS::Timeout;
inline constexpr NTSTATUS STATUS_PENDING = NTSTATUS::Pending;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NTSTATUS::BufferOverflow;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NTSTATUS::Unsuccessful;
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NTSTATUS::NotImplemented;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = NTSTATUS::InvalidHandle;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NTSTATUS::InvalidParameter;
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NTSTATUS::NoSuchDevice;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NTSTATUS::InvalidDeviceRequest;
inline constexpr NTSTATUS STATUS_NO_MEMORY = NTSTATUS::NoMemory;
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = NTSTATUS::AccessDenied;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NTSTATUS::BufferTooSmall;
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NTSTATUS::ObjectTypeMismatch;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NTSTATUS::ObjectNameInvalid;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NTSTATUS::ObjectNameNotFound;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NTSTATUS::ObjectNameCollision;
inline constexpr NTSTATUS STATUS_DELETE_PENDING = NTSTATUS::DeletePending;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NTSTATUS::InsufficientResources;
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NTSTATUS::DeviceNotReady;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NTSTATUS::NotSupported;
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = NTSTATUS::DeviceDoesNotExist;
inline constexpr NTSTATUS STATUS_CANCELLED = NTSTATUS::Cancelled;

// Forwards, so that both sides judge a status by one rule.
constexpr bool NT_SUCCESS(NTSTATUS status) { return win32::NtSuccess(status); }

}  // namespace wdm
