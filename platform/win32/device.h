#pragma once
// Device calls as the server makes them: open by device name ("\\.\VelomarchDevice0"),
// buffered I/O control with byte buffers, close. Handles are 32-bit tokens (0 = none);
// no pointer crosses the boundary.
//
// Names match without regard to case. A token is never handed out again until the counter
// has gone round all 32 bits, so a stale handle fails instead of reaching another device.
// A device that is unregistered (or replaced) while open stays alive for requests already in
// flight, but its handles fail from then on; Close still releases them.
//
// Handle tokens come from the process's handle counter (handle_tokens.h), shared with event
// handles. A device may answer in Windows terms (the driver host does): refuse an open with
// a status, tell its handles apart, complete each request with an NTSTATUS.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win32/ntstatus.h"

namespace win32 {

using DeviceHandle = uint32_t;

// What a device (the driver host, a fake) implements.
class DeviceEndpoint {
 public:
  virtual ~DeviceEndpoint() = default;
  // Returns false for a failed request (the Windows call's FALSE); returned = bytes written.
  // The registry guarantees: in and out never overlap, in is non-null when inLength > 0, out
  // is non-null when outLength > 0. The endpoint reads at most inLength bytes and writes at
  // most outLength bytes.
  virtual bool IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                         uint32_t outLength, uint32_t& returned) = 0;
  // Called once for each handle closed on this device.
  virtual void OnClose() {}

  // The Windows-shaped entries; the defaults serve a device that only needs the two above.
  // An open of handle: a failure status refuses it and the handle is not handed out. Called
  // outside the registry's lock.
  virtual NtStatus Create(uint32_t handle);
  // A request on handle, with the status it completed with; the guarantees of IoControl
  // hold. The default runs IoControl: true is Success, false Unsuccessful.
  virtual NtStatus DeviceControl(uint32_t handle, uint32_t code, const uint8_t* in,
                                 uint32_t inLength, uint8_t* out, uint32_t outLength,
                                 uint32_t& returned);
  // The close of handle (the driver host sends cleanup, then close). The default calls
  // OnClose. Called outside the registry's lock, also for a detached device.
  virtual void Close(uint32_t handle);
};

class DeviceRegistry {
 public:
  // Registering a name again replaces the device; handles of the old one then fail.
  void Register(const std::string& name, std::shared_ptr<DeviceEndpoint> device);
  void Unregister(const std::string& name);

  DeviceHandle Open(const std::string& name);  // 0 when no such device or the open failed
  // The same with the reason of a failure (status may be null): ObjectNameNotFound for an
  // unknown name, else the device's refusal.
  DeviceHandle Open(const std::string& name, NtStatus* status);
  // false for an unknown or closed handle, a null buffer with a nonzero length, or a failed
  // request. returned (may be null) is set to 0 on failure and never exceeds outLength.
  bool IoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inLength, void* out,
                 uint32_t outLength, uint32_t* returned);
  // The same with the completion status: InvalidHandle for an unknown, closed or detached
  // handle, InvalidParameter for a null buffer with a length, else the device's. returned
  // is 0 after an error status; a warning (BufferOverflow) keeps the bytes written.
  NtStatus IoControlStatus(DeviceHandle handle, uint32_t code, const void* in, uint32_t inLength,
                           void* out, uint32_t outLength, uint32_t* returned);
  bool Close(DeviceHandle handle);
  bool IsOpen(DeviceHandle handle) const;  // an open handle, detached or not

 private:
  struct OpenDevice {
    std::shared_ptr<DeviceEndpoint> endpoint;
    bool detached = false;  // the device was unregistered or replaced after this open
  };

  DeviceHandle NextToken();                              // caller holds mutex_
  void DetachHandlesOf(const DeviceEndpoint* endpoint);  // caller holds mutex_

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<DeviceEndpoint>> devices_;  // by upper-case name
  std::unordered_map<DeviceHandle, OpenDevice> open_;
};

DeviceRegistry& Devices();  // the process's devices

}  // namespace win32
