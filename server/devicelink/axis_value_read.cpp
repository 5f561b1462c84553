/*
 * Reads an axis value through one request record that also serves as the answer buffer. The record
 * is offered to the loaded drive modules in order and, if none takes it, sent to the driver;
 * either way the value is picked up from its first entry.
 */
#include "server/devicelink/axis_value_read.h"

#include <cstring>

#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/module_callbacks.h"

namespace {

using IfDriveEntry = int (*)(int, VosDrvCommandRecord*, int, int16_t*);

// The module's IfDrive entry, null while it is not loaded.
IfDriveEntry IfDriveOf(DriveModule module) {
  if (module == DriveModule::Etel) {
    const EtelModuleState& etel = EtelModule();
    return etel.loaded ? etel.api.IfDriveEtel : nullptr;
  }
  // Stands for the Controller case of the switch; Etel has returned above and never uses it.
  DriveBus bus = DriveBus::Controller;
  switch (module) {
    case DriveModule::TwinCat:
      bus = DriveBus::TwinCat;
      break;
    case DriveModule::CanOpen:
      bus = DriveBus::CanOpenDS;
      break;
    case DriveModule::Pellor:
      bus = DriveBus::Pellor;
      break;
    case DriveModule::Etel:
    case DriveModule::Controller:
      break;
  }
  const DriveBusState& state = DriveBusOf(bus);
  return state.opened ? state.api.IfDrive : nullptr;
}

}  // namespace

ModuleTake OfferToAxisModules(std::span<const DriveModule> order, VosDrvCommandRecord* request,
                              int type, int16_t resetCode, CommandRecord* command) {
  int token = 0;  // one token for the offer, issued when a module is there to take it
  for (DriveModule module : order) {
    IfDriveEntry entry = IfDriveOf(module);
    if (entry == nullptr) continue;
    if (resetCode != 0) request->code = resetCode;
    // Issued once and late, so an offer that finds no loaded module uses up no token.
    if (token == 0) token = IssueModuleToken(command);
    int16_t answer = 0;
    const int result = entry(token, request, type, &answer);
    if (result != 0) return {true, module, answer, result};
  }
  return {};
}

AxisParameterReading TryReadAxisParameter(const char* name, AxisParameter parameter,
                                          AxisReadRoute route, int16_t id) {
  AxisParameterRequest request;
  request.header.code = kAxisParameterCode;
  request.header.id = id;
  request.header.length = sizeof request;
  request.parameter = static_cast<uint8_t>(parameter);
  if (name != nullptr) {
    // An 8-character name fills the field without a NUL; a shorter one is followed by the zeros of
    // the initialised entry.
    std::memcpy(request.entries[0].name, name, strnlen(name, sizeof request.entries[0].name));
  }
  if (route == AxisReadRoute::ModulesThenDriver) {
    const ModuleTake take =
        OfferToAxisModules(kModulesWithoutPellor, &request.header, kAxisParameterType);
    // Taken and successful are separate: result 2 with answer 5 gives read false and code 5, and
    // the driver is not asked.
    if (take.taken) return {request.entries[0].value, take.answer == 0, take.answer};
  }
  SendDriverCommand(&request.header);
  return {request.entries[0].value, !IsRefused(request.header), request.header.status};
}

double ReadAxisParameter(const char* name, AxisParameter parameter) {
  return TryReadAxisParameter(name, parameter).value;
}
