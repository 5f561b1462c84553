/*
 * Asks systemd-logind to switch the machine off, turning a bus error into false and a text.
 */
#include "platform/com/logind_shutdown.h"

#include <sdbus-c++/sdbus-c++.h>

namespace com::bus {

bool LogindShutdownService::PowerOff(std::string* error) {
  try {
    // Connecting happens inside the try, so an unreachable bus is reported like a refused call.
    auto connection = sdbus::createSystemBusConnection();
    auto manager =
        sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
    manager->callMethod("PowerOff")
        .onInterface("org.freedesktop.login1.Manager")
        .withArguments(false);
    return true;
  } catch (const sdbus::Error& e) {
    if (error != nullptr) *error = e.getName() + ": " + e.getMessage();
    return false;
  }
}

}  // namespace com::bus
