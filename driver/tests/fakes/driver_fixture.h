#pragma once
// A machine for driver tests: a kernel on a manual clock, the simulated board models, a
// driver host that loads the Velomarch driver with a device list, and small helpers to
// reach its devices and to send requests through the win32 device calls.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver_state.h"
#include "driver/kernel_device.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/win32/win32_api.h"

namespace driver_testing {

// A device of the list: its hardware IDs (';'-separated), a ready-made board, a port base.
wdm::DeviceEntry ListedDevice(const std::string& hardwareIds,
                              std::shared_ptr<wdm::SimBoard> board = nullptr,
                              uint32_t portBase = 0);

class DriverMachine {
 public:
  explicit DriverMachine(wdm::KernelOptions options = {});
  ~DriverMachine();

  wdm::LoadReport Load(std::vector<wdm::DeviceEntry> devices,
                       wdm::PDRIVER_INITIALIZE entry = nullptr);
  wdm::UnloadReport Unload();

  wdm::ManualKernelClock& Clock() { return clock_; }
  wdm::Kernel& Kernel() { return *kernel_; }
  wdm::DriverHost& Host() { return *host_; }
  DriverState& State();

  // The driver's device of that name ("VelomarchDevice0"), or null.
  KernelDevice* Device(const std::string& name) const;
  template <class T>
  T* DeviceAs(const std::string& name) const {
    return dynamic_cast<T*>(Device(name));
  }
  // The names of the driver's devices, in arrival order.
  std::vector<std::string> DeviceNames() const;

 private:
  wdm::ManualKernelClock clock_;
  std::unique_ptr<wdm::Kernel> kernel_;
  std::unique_ptr<wdm::DriverHost> host_;
};

// One device request through the win32 calls.
struct Answer {
  bool ok = false;
  win32::Win32Error error = win32::Win32Error::Success;
  uint32_t returned = 0;
  std::vector<uint8_t> out;  // the output buffer after the call (outLength bytes)
};
Answer Ioctl(win32::HANDLE device, uint32_t code, const std::vector<uint8_t>& in,
             uint32_t outLength);

// A request of two 32-bit words, and the second word of an answer (0 when it has none).
std::vector<uint8_t> RequestWords(uint32_t first, uint32_t second);
uint32_t ReplyWord(const Answer& answer);

// The bytes of a trivially copyable record.
template <class T>
std::vector<uint8_t> Bytes(const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof record);
}

}  // namespace driver_testing
