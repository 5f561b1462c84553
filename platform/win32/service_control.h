#pragma once
// What a module asks of the service control manager to install and start a driver service:
// open the manager, see whether the service is registered, create it, open it, read whether
// it runs and start it. A test scripts another implementation.
#include <cstdint>
#include <string>

namespace win32 {

inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorAccessDenied = 5;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool OpenManager() = 0;
  virtual void CloseManager() = 0;
  virtual bool IsRegistered(const std::string& name) = 0;
  // True when made, or when the service exists already.
  virtual bool Create(const std::string& name, const std::string& displayName,
                      const std::string& binaryPath) = 0;
  virtual bool OpenService(const std::string& name) = 0;
  virtual void CloseService() = 0;
  // False when the state cannot be read.
  virtual bool QueryRunning(bool& running) = 0;
  // 0, or the error of the start.
  virtual std::uint32_t Start() = 0;
};

}  // namespace win32
