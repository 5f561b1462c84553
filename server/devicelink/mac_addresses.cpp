/*
 * Reads the two port addresses from settings text into one process-wide object. The general
 * setting fills the first port, then a named file may replace it and fill the second. Each text
 * goes through the same parser, which changes nothing when it refuses.
 */
#include "server/devicelink/mac_addresses.h"

#include <string>

#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"

EtherCatMacAddresses& MacAddresses() {
  static EtherCatMacAddresses addresses;
  return addresses;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseMacAddress(std::string_view text, MacAddress& address) {
  if (text.size() != 12) return false;
  // Built in a local copy, so a bad digit in the last pair cannot leave address half changed.
  MacAddress parsed{};
  for (size_t i = 0; i < parsed.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The pair "1B" gives 1 * 16 + 11 = 27.
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  address = parsed;
  return true;
}

void ReadMacAddresses(std::string_view macAddressText, std::string_view macFileSetting,
                      EtherCatMacAddresses& addresses) {
  ParseMacAddress(macAddressText, addresses.FirstPort);
  if (macFileSetting.empty() || macFileSetting == "0" || macFileSetting == kMissingSetting) return;
  const std::string file = SettingsFilePath(macFileSetting);
  // The general text is the default here, so a file without this key leaves the first port
  // unchanged.
  const std::string first = ReadSetting(file, "MacAddress", "MacAddress", macAddressText);
  ParseMacAddress(first, addresses.FirstPort);
  const std::string second = ReadSetting(file, "MacAddress_SecondPort", "MacAddress", "");
  ParseMacAddress(second, addresses.SecondPort);
}
