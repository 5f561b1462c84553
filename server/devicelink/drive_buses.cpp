/*
 * Holds the shared state of the drive buses and the other modules, and maps a configured board
 * kind to its bus. The accessors return references to the tables themselves, so a write through
 * one is what later readers see.
 */
#include "server/devicelink/drive_buses.h"

#include "server/devicelink/device_discovery.h"

namespace {
DriveBusState g_buses[kDriveBusCount];
EtelModuleState g_etel;
OtherModulesApi g_others;
}  // namespace

int16_t EtelAxisCount = 0;

EtelModuleState& EtelModule() { return g_etel; }
OtherModulesApi& OtherModules() { return g_others; }

DriveBusState& DriveBusOf(DriveBus bus) { return g_buses[static_cast<int>(bus)]; }

// On false, bus keeps the caller's value, so it may be read only after true.
bool DriveBusOfKind(int32_t kindBoard, DriveBus& bus) {
  switch (kindBoard) {
    case KindNumber(BoardKind::TwinCat):
      if (DeviceFlags().yaskawa) return false;
      bus = DriveBus::TwinCat;
      return true;
    case KindNumber(BoardKind::CanOpenDS):
      bus = DriveBus::CanOpenDS;
      return true;
    case KindNumber(BoardKind::Pellor):
      bus = DriveBus::Pellor;
      return true;
    case KindNumber(BoardKind::Controller):
      bus = DriveBus::Controller;
      return true;
    default:
      return false;
  }
}

bool NoDriveBusPoints() {
  for (const DriveBusState& state : g_buses) {
    if (state.ioPointCount != 0) return false;
  }
  return true;
}

// Assigns in place, so references obtained earlier stay valid but now show null entries. No
// module's Close entry is called here.
void ResetDriveBuses() {
  for (DriveBusState& state : g_buses) state = DriveBusState{};
  EtelAxisCount = 0;
  g_etel = EtelModuleState{};
  g_others = OtherModulesApi{};
}
