/*
 * Reads the GSM modem's settings: the serial port as one text, the general limits, and single
 * phone book numbers or message texts. ReadGsmModemSettings comes first, because the counts it
 * returns bound the entry numbers that the last two functions accept.
 */
#include "server/remote/modem_settings.h"

#include "server/config/settings_convention.h"

namespace {

constexpr std::string_view kGeneral = "ParametriGenerali";
constexpr std::string_view kPhoneBook = "Rubrica";
constexpr std::string_view kMessages = "SMS";

bool ReadEntry(std::string_view path, std::string_view section, std::string_view prefix, int16_t n,
               int16_t limit, std::string* out) {
  // Cleared before the checks, so a false result leaves an empty text and not an earlier one.
  if (out != nullptr) out->clear();
  if (n < 1 || n > limit) return false;
  const std::string key = std::string(prefix) + std::to_string(n);
  // The default marks an absent key: getting kMissingSetting back means there is no such entry.
  const std::string text = ReadSettingRaw(path, section, key, kMissingSetting);
  if (text == kMissingSetting) return false;
  if (out != nullptr) *out = text;
  return true;
}

}  // namespace

std::string ReadGsmPortSettings(std::string_view path) {
  const int32_t port = ReadSettingInt32(path, kGeneral, "NumeroSeriale", "4");
  const int32_t baud = ReadSettingInt32(path, kGeneral, "BaudRate", "4800");
  const int32_t parity = ReadSettingInt32(path, kGeneral, "Parity", "0");
  const int32_t bits = ReadSettingInt32(path, kGeneral, "NumeroBit", "8");
  const int32_t stop = ReadSettingInt32(path, kGeneral, "BitStop", "1");
  // Any parity other than 1 or 2 counts as none. With the defaults throughout, the result is
  // "COM4,4800,n,8,1".
  const char* parityText = parity == 2 ? ",e," : parity == 1 ? ",o," : ",n,";
  return "COM" + std::to_string(port) + "," + std::to_string(baud) + parityText +
         std::to_string(bits) + "," + std::to_string(stop);
}

GsmModemSettings ReadGsmModemSettings(std::string_view path) {
  GsmModemSettings s;
  s.serviceCenterNumber = ReadSetting(path, kGeneral, "ServiceCenterNumber", "");
  if (s.serviceCenterNumber.size() > kServiceCenterChars) {
    s.serviceCenterNumber.resize(kServiceCenterChars);
  }
  // With the default of 1, only entry 1 can be read.
  s.phoneBookEntries = ReadSettingInt16(path, kGeneral, "MassimoNumeriTelefonici", "1");
  s.storedMessages = ReadSettingInt16(path, kGeneral, "MassimoSMS", "1");
  (void)ReadSetting(path, kPhoneBook, "NumeroTelefono_1", "");
  (void)ReadSetting(path, kMessages, "Messaggio_1", "");
  return s;
}

// Entry 3 is the key NumeroTelefono_3 in the section Rubrica, read only when phoneBookEntries is
// at least 3.
bool ReadPhoneBookNumber(std::string_view path, int16_t n, const GsmModemSettings& modem,
                         std::string* out) {
  return ReadEntry(path, kPhoneBook, "NumeroTelefono_", n, modem.phoneBookEntries, out);
}

bool ReadSmsMessageText(std::string_view path, int16_t n, const GsmModemSettings& modem,
                        std::string* out) {
  return ReadEntry(path, kMessages, "Messaggio_", n, modem.storedMessages, out);
}
