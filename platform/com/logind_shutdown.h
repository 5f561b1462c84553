#pragma once
// The PC switched off through systemd-logind: org.freedesktop.login1.Manager.PowerOff on the
// system bus (not interactive: polkit decides, nothing asks the operator).
#include <string>

#include "platform/win32/shutdown_service.h"

namespace com::bus {

class LogindShutdownService final : public win32::ShutdownService {
 public:
  bool Enabled() const override { return true; }
  bool PowerOff(std::string* error) override;
};

}  // namespace com::bus
