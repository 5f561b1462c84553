#pragma once
// The service control manager's stand-in: a service is its key
// SYSTEM\CurrentControlSet\Services\<name> of the process's registry (DisplayName, ImagePath,
// Type 1 for a kernel driver, Start 3 for demand start). Starting a service runs the program
// the process registered under its name (this system's own drivers; the high-precision
// timer's is registered by hpet_device.h) and stopping it ends that; a service without a
// program registers but does not start (ERROR_FILE_NOT_FOUND). Nothing outside the process
// is started or stopped.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/service_control.h"

namespace win32 {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

struct ServiceProgram {
  std::function<bool()> start;  // true when it runs
  std::function<void()> stop;
};
// The program of a service name (any case); a second registration replaces the first.
void RegisterServiceProgram(const std::string& name, ServiceProgram program);

class ServiceManager final : public ServiceControl {
 public:
  bool OpenManager() override { return true; }
  void CloseManager() override {}
  bool IsRegistered(const std::string& name) override;
  bool Create(const std::string& name, const std::string& displayName,
              const std::string& binaryPath) override;
  bool OpenService(const std::string& name) override;
  void CloseService() override { open_.clear(); }
  bool QueryRunning(bool& running) override;
  std::uint32_t Start() override;
  // The stop control: 0, or kErrorServiceNotActive for a service that does not run.
  std::uint32_t Stop();

 private:
  std::string open_;  // the open service's name
};

// Whether the service of that name runs (for tests).
bool ServiceRunning(const std::string& name);

}  // namespace win32
