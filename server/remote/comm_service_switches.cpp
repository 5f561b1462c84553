/*
 * Keeps one process-wide set of service switches and fills it from the settings file, each key
 * defaulting to "0".
 */
#include "server/remote/comm_service_switches.h"

#include "server/config/general_parameters_reader.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"

CommServiceSwitchValues& CommServiceSwitches() {
  static CommServiceSwitchValues switches;
  return switches;
}

int ReadCommServiceSwitches(std::string_view sistemaPath, CommServiceSwitchValues& switches) {
  switches.GSM_GPRS_EMail = ReadSettingInt32(sistemaPath, kGeneralSection, "GSM_GPRS&EMail", "0");
  switches.TELEFONO = ReadSettingInt32(sistemaPath, kGeneralSection, "TELEFONO", "0");
  switches.X10 = ReadSettingInt32(sistemaPath, kGeneralSection, "X10", "0");
  // Only X10 is returned; the other two values reach the caller through the struct alone.
  return switches.X10;
}

int ReadCommServiceSwitches() {
  return ReadCommServiceSwitches(Paths().FileSistemaTxt, CommServiceSwitches());
}
