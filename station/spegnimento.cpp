/*
 * Asks logind over D-Bus to power the machine off, behind the Spegnimento interface.
 */
#include "station/spegnimento.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>

namespace {

class Logind final : public Spegnimento {
 public:
  bool Spegni() override {
    try {
      auto connection = sdbus::createSystemBusConnection();
      auto proxy =
          sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
      // The false argument means non-interactive: logind must not ask the user for authorization.
      proxy->callMethod("PowerOff")
          .onInterface("org.freedesktop.login1.Manager")
          .withArguments(false);
      return true;
    } catch (const sdbus::Error& error) {
      // A failed connection also lands here, so callers get false instead of an exception.
      std::fprintf(stderr, "VelomarchStation: PowerOff refused: %s\n", error.what());
      return false;
    }
  }
};

}  // namespace

std::unique_ptr<Spegnimento> SpegnimentoLogind() { return std::make_unique<Logind>(); }
