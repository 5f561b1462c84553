#pragma once
// Device calls as the server makes them: open by device name ("\\.\VelomarchDevice0"),
// buffered I/O control with byte buffers, close. Handles are 32-bit tokens (0 = none);
// no pointer crosses the boundary.
//
// Names match without regard to case. A token is never handed out again until the counter
// has gone round all 32 bits, so a stale handle fails instead of reaching another device.
// A device that is unregistered (or replaced) while open stays alive for requests already in
// flight, but its handles fail from then on; Close still releases them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
};

class DeviceRegistry {
 public:
  // Registering a name again replaces the device; handles of the old one then fail.
  void Register(const std::string& name, std::shared_ptr<DeviceEndpoint> device);
  void Unregister(const std::string& name);

  DeviceHandle Open(const std::string& name);  // 0 when no such device
  // false for an unknown or closed handle, a null buffer with a nonzero length, or a failed
  // request. returned (may be null) is set to 0 on failure and never exceeds outLength.
  bool IoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inLength,
                 void* out, uint32_t outLength, uint32_t* returned);
  bool Close(DeviceHandle handle);

 private:
  struct OpenDevice {
    std::shared_ptr<DeviceEndpoint> endpoint;
    bool detached = false;  // the device was unregistered or replaced after this open
  };

  DeviceHandle NextToken();  // caller holds mutex_
  void DetachHandlesOf(const DeviceEndpoint* endpoint);  // caller holds mutex_

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<DeviceEndpoint>> devices_;  // by upper-case name
  std::unordered_map<DeviceHandle, OpenDevice> open_;
  DeviceHandle next_ = 1;  // the next token to try
};

DeviceRegistry& Devices();  // the process's devices

}  // namespace win32
