/*
 * Builds a one-entry read request, offers it to the available drive modules in a fixed order and
 * sends it to the driver only when none takes it. The answer is read back from the same request.
 */
#include "server/axis_value_read.h"

#include <cstring>

#include "server/device_services.h"
#include "server/drive_buses.h"

namespace {

constexpr int kReadRequestType = 13;

// The modules in the order they are asked; true when one took the request.
bool OfferToAxisModules(AxisParameterRequest& request) {
  int16_t answer = 0;
  const EtelModuleState& etel = EtelModule();
  if (etel.loaded && etel.api.IfDriveEtel != nullptr &&
      etel.api.IfDriveEtel(0, &request.header, kReadRequestType, &answer) != 0) {
    return true;
  }
  for (DriveBus bus : {DriveBus::TwinCat, DriveBus::CanOpenDS, DriveBus::Controller}) {
    const DriveBusState& state = DriveBusOf(bus);
    // Cleared so that no module sees the previous one's answer.
    answer = 0;
    if (state.opened && state.api.IfDrive != nullptr &&
        state.api.IfDrive(0, &request.header, kReadRequestType, &answer) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

double ReadAxisParameter(const char* name, AxisParameter parameter) {
  AxisParameterRequest request;
  request.header.code = kAxisParameterCode;
  request.header.id = -1;
  request.header.length = sizeof request;
  request.parameter = static_cast<uint8_t>(parameter);
  if (name != nullptr) {
    // The copy stops at 8 bytes: an 8-character name fills the field without a terminator, while a
    // shorter one keeps its zero padding.
    std::memcpy(request.entries[0].name, name, strnlen(name, sizeof request.entries[0].name));
  }
  if (!OfferToAxisModules(request)) SendDriverCommand(&request.header);
  return request.entries[0].value;
}
