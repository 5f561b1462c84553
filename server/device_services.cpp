/*
 * Passes driver requests, module offers and the emergency stop to the installed implementation, or
 * to one that does nothing. Each service has one atomic pointer; its accessor turns null into the
 * default object, and the free functions go through the accessor on each call. The setters store a
 * bare pointer and take no ownership, so an installed object must outlive its use.
 */
#include "server/device_services.h"

#include <atomic>

namespace {

// No driver device: every request is skipped, the record stays as the caller built it.
class NoDriverDevice final : public DriverLink {
 public:
  void SendDriverCommand(VosDrvCommandRecord*) override {}
  void SendServiceCommand(VosDrvServiceRecord*) override {}
};

class NoModulesLoaded final : public DriveModules {
 public:
  bool HasHandlerDrive(DriveModule) const override { return false; }
  void HandlerDrive(DriveModule, CommandRecord*, VosDrvCommandRecord*, int) override {}
};

// With no driver device and no module there is nothing to stop.
class NothingToStop final : public EmergencyStop {
 public:
  void SendEmergencyCommand(double) override {}
};

NoDriverDevice g_noDriver;
NoModulesLoaded g_noModules;
NothingToStop g_nothingToStop;

std::atomic<DriverLink*> g_driver{nullptr};
std::atomic<DriveModules*> g_modules{nullptr};
std::atomic<EmergencyStop*> g_emergency{nullptr};

}  // namespace

DriverLink& CurrentDriverLink() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // swaps it in between.
  DriverLink* link = g_driver.load();
  return link ? *link : g_noDriver;
}
void SetCurrentDriverLink(DriverLink* link) { g_driver.store(link); }

void SendDriverCommand(VosDrvCommandRecord* record) {
  if (record != nullptr) CurrentDriverLink().SendDriverCommand(record);
}

void SendServiceCommand(VosDrvServiceRecord* record) {
  if (record != nullptr) CurrentDriverLink().SendServiceCommand(record);
}

DriveModules& CurrentDriveModules() {
  DriveModules* modules = g_modules.load();
  return modules ? *modules : g_noModules;
}
void SetCurrentDriveModules(DriveModules* modules) { g_modules.store(modules); }

void OfferToDriveModules(std::initializer_list<DriveModule> modules, CommandRecord* command,
                         VosDrvCommandRecord* request, int type) {
  // Fetched once, so the whole list goes to the same object. Every loaded module gets the same
  // command and request pointers, and later ones see what earlier ones changed there.
  DriveModules& loaded = CurrentDriveModules();
  for (DriveModule module : modules) {
    if (loaded.HasHandlerDrive(module)) loaded.HandlerDrive(module, command, request, type);
  }
}

EmergencyStop& CurrentEmergencyStop() {
  EmergencyStop* stop = g_emergency.load();
  return stop ? *stop : g_nothingToStop;
}
void SetCurrentEmergencyStop(EmergencyStop* stop) { g_emergency.store(stop); }

void SendEmergencyCommand(double value) { CurrentEmergencyStop().SendEmergencyCommand(value); }
