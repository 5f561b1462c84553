#pragma once
// Device calls as the server makes them: open by device name ("\\.\VelomarchDevice0"),
// buffered I/O control with byte buffers, close. Handles are 32-bit tokens (0 = none);
// no pointer crosses the boundary.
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
  virtual bool IoControl(uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                         uint32_t outLength, uint32_t& returned) = 0;
  virtual void OnClose() {}
};

class DeviceRegistry {
 public:
  void Register(const std::string& name, std::shared_ptr<DeviceEndpoint> device);
  void Unregister(const std::string& name);

  DeviceHandle Open(const std::string& name);  // 0 when no such device
  bool IoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inLength,
                 void* out, uint32_t outLength, uint32_t* returned);
  bool Close(DeviceHandle handle);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<DeviceEndpoint>> devices_;  // by upper-case name
  std::unordered_map<DeviceHandle, std::shared_ptr<DeviceEndpoint>> open_;
  DeviceHandle next_ = 1;
};

DeviceRegistry& Devices();  // the process's devices

}  // namespace win32
