/*
 * Carries out Windows-style calls on 32-bit handles by passing them to the device table or the
 * event handle table, and leaves each call's outcome in a per-thread last error. Driver statuses
 * are translated by ErrorFromNtStatus, while failures found here set their error directly.
 * SetEvent, ResetEvent and WaitForSingleObject first go through EventForCall, which has already
 * set the error when it returns null, so they just return.
 */
#include "platform/win32/win32_api.h"

#include "platform/win32/device.h"
#include "platform/win32/event_handles.h"
#include "platform/win32/user_mappings.h"

namespace win32 {

namespace {
// Kept per thread so that a call on one thread cannot overwrite the error another thread is about
// to read.
thread_local Win32Error t_lastError = Win32Error::Success;

// The event a handle names with the given access, or null with the last error set.
std::shared_ptr<Event> EventForCall(HANDLE handle, uint32_t access) {
  NtStatus status = NtStatus::Success;
  // The shared_ptr keeps the event alive for the rest of the caller's work, even if another thread
  // closes the handle meanwhile.
  auto event = ReferenceEventByHandle(handle, access, &status);
  if (!event) SetLastError(ErrorFromNtStatus(status));
  return event;
}
}  // namespace

Win32Error GetLastError() { return t_lastError; }
void SetLastError(Win32Error error) { t_lastError = error; }

// Several statuses share one error, so the mapping cannot be reversed: InvalidHandle and
// ObjectTypeMismatch both give error 6. A value without a case falls out of the switch and gives
// MrMidNotFound.
Win32Error ErrorFromNtStatus(NtStatus status) {
  switch (status) {
    case NtStatus::Success:
      return Win32Error::Success;
    case NtStatus::Pending:
      return Win32Error::Success;
    case NtStatus::Timeout:
      return Win32Error::WaitTimeout;
    case NtStatus::BufferOverflow:
      return Win32Error::MoreData;
    case NtStatus::Unsuccessful:
      return Win32Error::GenFailure;
    case NtStatus::NotImplemented:
      return Win32Error::InvalidFunction;
    case NtStatus::InvalidHandle:
      return Win32Error::InvalidHandle;
    case NtStatus::InvalidParameter:
      return Win32Error::InvalidParameter;
    case NtStatus::NoSuchDevice:
      return Win32Error::FileNotFound;
    case NtStatus::InvalidDeviceRequest:
      return Win32Error::InvalidFunction;
    case NtStatus::NoMemory:
      return Win32Error::NotEnoughMemory;
    case NtStatus::AccessDenied:
      return Win32Error::AccessDenied;
    case NtStatus::BufferTooSmall:
      return Win32Error::InsufficientBuffer;
    case NtStatus::ObjectTypeMismatch:
      return Win32Error::InvalidHandle;
    case NtStatus::ObjectNameInvalid:
      return Win32Error::InvalidParameter;
    case NtStatus::ObjectNameNotFound:
      return Win32Error::FileNotFound;
    case NtStatus::ObjectNameCollision:
      return Win32Error::AlreadyExists;
    case NtStatus::DeletePending:
      return Win32Error::AccessDenied;
    case NtStatus::InsufficientResources:
      return Win32Error::NoSystemResources;
    case NtStatus::DeviceNotReady:
      return Win32Error::NotReady;
    case NtStatus::NotSupported:
      return Win32Error::NotSupported;
    case NtStatus::DeviceDoesNotExist:
      return Win32Error::FileNotFound;
    case NtStatus::Cancelled:
      return Win32Error::OperationAborted;
    case NtStatus::Wait1:
      return Win32Error::Success;
  }
  return Win32Error::MrMidNotFound;
}

HANDLE CreateFile(const std::string& name) {
  NtStatus status = NtStatus::Success;
  const DeviceHandle handle = Devices().Open(name, &status);
  // The device table reports failure as 0, but callers of CreateFile must test for
  // INVALID_HANDLE_VALUE; the event calls below do return 0.
  if (handle == 0) {
    SetLastError(ErrorFromNtStatus(status));
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(Win32Error::Success);
  return handle;
}

bool DeviceIoControl(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned) {
  const NtStatus status =
      Devices().IoControlStatus(device, code, in, inLength, out, outLength, returned);
  SetLastError(ErrorFromNtStatus(status));
  // The result follows the status, not the last error, because Pending also maps to Success.
  return NtSuccess(status);
}

bool CloseHandle(HANDLE handle) {
  // Devices are tried first; the event table is asked only when no device was closed, so one call
  // closes at most one handle.
  if (Devices().Close(handle) || CloseEventHandle(handle)) {
    SetLastError(Win32Error::Success);
    return true;
  }
  SetLastError(Win32Error::InvalidHandle);
  return false;
}

HANDLE CreateEvent(bool manualReset, bool initialState, const char* name) {
  std::shared_ptr<Event> event;
  bool existed = false;
  if (name != nullptr && *name != '\0') {
    event = OpenOrCreateNamedEvent(name, manualReset, initialState, &existed);
  } else {
    // With no name to look up, this event can be reached only through its handle, and existed
    // stays false.
    event = std::make_shared<Event>(manualReset, initialState);
  }
  const HANDLE handle = AddEventHandle(event, EVENT_ALL_ACCESS);
  if (handle == 0) {
    SetLastError(Win32Error::NoSystemResources);
    return 0;
  }
  // AlreadyExists comes with a usable handle here, so callers must test the handle, not the last
  // error, for failure.
  SetLastError(existed ? Win32Error::AlreadyExists : Win32Error::Success);
  return handle;
}

HANDLE OpenEvent(uint32_t desiredAccess, const std::string& name) {
  auto event = FindNamedEvent(name);
  if (!event) {
    SetLastError(Win32Error::FileNotFound);
    return 0;
  }
  // The handle carries only the requested access: one opened with SYNCHRONIZE alone can be waited
  // on but not set.
  const HANDLE handle = AddEventHandle(event, desiredAccess);
  SetLastError(handle == 0 ? Win32Error::NoSystemResources : Win32Error::Success);
  return handle;
}

bool SetEvent(HANDLE event) {
  auto object = EventForCall(event, EVENT_MODIFY_STATE);
  if (!object) return false;
  object->Set();
  SetLastError(Win32Error::Success);
  return true;
}

bool ResetEvent(HANDLE event) {
  auto object = EventForCall(event, EVENT_MODIFY_STATE);
  if (!object) return false;
  object->Reset();
  SetLastError(Win32Error::Success);
  return true;
}

WaitResult WaitForSingleObject(HANDLE event, uint32_t timeoutMs) {
  auto object = EventForCall(event, SYNCHRONIZE);
  if (!object) return WaitResult::Failed;
  // Set before the wait, so a timeout is reported through the result and not as a WaitTimeout
  // error.
  SetLastError(Win32Error::Success);
  return object->Wait(timeoutMs) ? WaitResult::Object0 : WaitResult::Timeout;
}

std::span<uint8_t> ResolveUserAddress(uint32_t userAddress) {
  return ResolveMappedBytes(userAddress);
}

}  // namespace win32
