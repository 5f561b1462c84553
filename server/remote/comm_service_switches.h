#pragma once
// The switches of the remote-communication services in ParametriGenerali of sistema.txt:
// the GSM modem with e-mail, the telephone line and the X10 modem. Any value but 0 starts
// the service's thread.
#include <cstdint>
#include <string_view>

struct CommServiceSwitchValues {
  int32_t GSM_GPRS_EMail = 0;  // key "GSM_GPRS&EMail"
  int32_t TELEFONO = 0;
  int32_t X10 = 0;
};

CommServiceSwitchValues& CommServiceSwitches();

// Reads the three switches of sistema.txt (the paths in effect) by the settings convention,
// default "0" written back; returns the X10 value.
int ReadCommServiceSwitches();
// The same on a given settings file (a Windows path).
int ReadCommServiceSwitches(std::string_view sistemaPath, CommServiceSwitchValues& switches);
