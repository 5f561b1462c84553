#pragma once
// Switching the PC off. The default service is off and refuses; the start-up installs the
// system's (logind's PowerOff) only when the server's registry value AllowPowerOff is 1.
// Tests install a fake.
#include <string>

namespace win32 {

class ShutdownService {
 public:
  virtual ~ShutdownService() = default;
  virtual bool Enabled() const { return false; }
  // true when the system accepted the power-off; why not in *error.
  virtual bool PowerOff(std::string* error) {
    if (error != nullptr) *error = "power-off not allowed";
    return false;
  }
};

void SetShutdownService(ShutdownService* service);  // nullptr restores the default
ShutdownService& CurrentShutdownService();

}  // namespace win32
