/*
 * Routes driver requests, drive module offers and the emergency stop to whichever implementation
 * is installed. Each accessor loads an atomic pointer and falls back to a default object when it
 * is null, so callers need no null check. Installed objects are not owned here: one must outlive
 * every reference already handed out, since replacing the pointer does not redirect those.
 */
#include "server/devicelink/device_services.h"

#include <atomic>

#include "server/devicelink/driver_link.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kErrorStopValue = 10.0;

class NoModulesLoaded final : public DriveModules {
 public:
  bool HasHandlerDrive(DriveModule) const override { return false; }
  int HandlerDrive(DriveModule, CommandRecord*, VosDrvCommandRecord*, int) override { return 0; }
};

// With no driver device and no module there is nothing to stop.
class NothingToStop final : public EmergencyStop {
 public:
  void SendEmergencyCommand(double) override {}
};

NoModulesLoaded g_noModules;
NothingToStop g_nothingToStop;

std::atomic<DriverLink*> g_driver{nullptr};
std::atomic<DriveModules*> g_modules{nullptr};
std::atomic<EmergencyStop*> g_emergency{nullptr};

}  // namespace

DriverLink& CurrentDriverLink() {
  DriverLink* link = g_driver.load();
  return link ? *link : DeviceLink();
}
void SetCurrentDriverLink(DriverLink* link) { g_driver.store(link); }

void SendDriverCommand(VosDrvCommandRecord* record) {
  if (record != nullptr) CurrentDriverLink().SendDriverCommand(record);
}

void SendHecCommand(VosDrvCommandRecord* record) {
  if (record != nullptr) CurrentDriverLink().SendHecCommand(record);
}

uint32_t RequestDriverSharedArea(uint32_t operation, uint32_t size) {
  return CurrentDriverLink().RequestSharedArea(operation, size);
}

// The mark is cleared before the release, so a second call for the same record returns early and
// the area is not given back twice.
void GiveBackSharedArea(ArgumentRecord* record) {
  if (record == nullptr || record->code != kHoldsSharedArea) return;
  record->code = 0;
  (void)RequestDriverSharedArea(kSharedAreaRelease, record->endTick);
}

void SendServiceCommand(VosDrvServiceRecord* record) {
  if (record != nullptr) CurrentDriverLink().SendServiceCommand(record);
}

bool IsRefused(const VosDrvCommandRecord& answer) {
  return answer.status != static_cast<int16_t>(DriverStatus::Done) &&
         answer.status != static_cast<int16_t>(DriverStatus::Accepted);
}

// Status is tested before pending: status 1002 with pending 1 gives Waiting, but a refused status
// gives Failed whatever pending holds.
CommandOutcome DriverCommandOutcome(const VosDrvCommandRecord& record) {
  if (IsRefused(record)) return CommandOutcome::Failed;
  return record.pending != 0 ? CommandOutcome::Waiting : CommandOutcome::Done;
}

DriveModules& CurrentDriveModules() {
  DriveModules* modules = g_modules.load();
  return modules ? *modules : g_noModules;
}
void SetCurrentDriveModules(DriveModules* modules) { g_modules.store(modules); }

void OfferToDriveModules(std::initializer_list<DriveModule> modules, CommandRecord* command,
                         VosDrvCommandRecord* request, int type) {
  // Fetched once, so the whole list goes to the same implementation even if another is installed
  // meanwhile. The answers are dropped: a refusal by one module does not keep the request from the
  // next.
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

void StopMachineOnError() {
  if (Settings().EmergencyOnError == 0) return;
  // Both flags are set before the command goes out, so code that runs inside the emergency stop
  // already sees the machine as not running.
  MachineRunning = 0;
  MachineRunningChanged = 1;
  SendEmergencyCommand(kErrorStopValue);
}
