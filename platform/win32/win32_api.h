#pragma once
// The Windows calls through which the server reaches the driver: CreateFile on "\\.\Name",
// DeviceIoControl, CloseHandle, the last error of the calling thread, event handles that the
// driver host references by handle (COMUNICA_EVENTO) or by name, and the bytes behind a
// mapped area's user address.
//
// Handles are 32-bit tokens (handle_tokens.h). Statuses of the driver become BOOL and a
// last error as the system maps them (STATUS_INVALID_PARAMETER -> ERROR_INVALID_PARAMETER).
#include <cstdint>
#include <span>
#include <string>

#include "platform/win32/ntstatus.h"

namespace win32 {

using HANDLE = uint32_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = 0xFFFFFFFFu;

enum class Win32Error : uint32_t {
  Success = 0,
  InvalidFunction = 1,
  FileNotFound = 2,
  AccessDenied = 5,
  InvalidHandle = 6,
  NotEnoughMemory = 8,
  NotReady = 21,
  GenFailure = 31,
  NotSupported = 50,
  InvalidParameter = 87,
  InsufficientBuffer = 122,
  AlreadyExists = 183,
  MoreData = 234,
  WaitTimeout = 258,
  MrMidNotFound = 317,  // a status the mapping does not know
  OperationAborted = 995,
  NoSystemResources = 1450,
};

// The calling thread's last error, as each call below leaves it.
Win32Error GetLastError();
void SetLastError(Win32Error error);

// What RtlNtStatusToDosError gives for the statuses the driver uses.
Win32Error ErrorFromNtStatus(NtStatus status);

// Opens a device by its "\\.\Name" (any case). INVALID_HANDLE_VALUE with FileNotFound for an
// unknown name, or with the mapped status when the driver refuses the open.
HANDLE CreateFile(const std::string& name);

// A buffered request. FALSE with the mapped status when the driver fails it, InvalidHandle
// for a handle that is not an open device, InvalidParameter for a null buffer with a length.
// returned (may be null) gets the byte count (0 after a failure, except a BufferOverflow
// warning, which reports MoreData and keeps the bytes).
bool DeviceIoControl(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned);

// Closes a device handle (the driver sees cleanup, then close) or an event handle.
// FALSE with InvalidHandle for anything else.
bool CloseHandle(HANDLE handle);

// Access rights of event handles.
inline constexpr uint32_t EVENT_MODIFY_STATE = 0x0002;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr uint32_t EVENT_ALL_ACCESS = 0x001F0003;

// An event with all access. A name (null or empty: none) shares the event with every other
// opener of that name, kernel ones included (names match without regard to case); an
// existing name gives a new handle to it and leaves AlreadyExists as last error (its
// manualReset and initialState are then ignored). 0 when no handle can be made.
HANDLE CreateEvent(bool manualReset, bool initialState, const char* name = nullptr);
// A handle to an existing named event with the given access; 0 with FileNotFound if none.
HANDLE OpenEvent(uint32_t desiredAccess, const std::string& name);
bool SetEvent(HANDLE event);    // needs EVENT_MODIFY_STATE
bool ResetEvent(HANDLE event);  // needs EVENT_MODIFY_STATE

enum class WaitResult : uint32_t {
  Object0 = 0,          // WAIT_OBJECT_0: the event was signalled
  Timeout = 258,        // WAIT_TIMEOUT
  Failed = 0xFFFFFFFF,  // WAIT_FAILED: not an event handle (last error InvalidHandle)
};
// Waits on an event handle (needs SYNCHRONIZE); kInfinite (clock.h) waits for ever, timed on
// CurrentClock().
WaitResult WaitForSingleObject(HANDLE event, uint32_t timeoutMs);

// The bytes behind a user address that the driver handed out for a mapped area (a 32-bit
// token, see user_mappings.h): from that address to the end of its area. Empty for an
// address inside no mapped area: made up, or unmapped since. The bytes stay valid until the
// driver unmaps the area, as a view of a mapping does.
std::span<uint8_t> ResolveUserAddress(uint32_t userAddress);

}  // namespace win32
