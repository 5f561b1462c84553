#pragma once
// The GSM modem's settings in comunication.txt (ParametriGenerali, Rubrica, SMS), read by the
// settings convention: a missing key with a default gets it written back; the phone-book
// numbers and message texts past the first have none and are only read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kServiceCenterChars = 64;

struct GsmModemSettings {
  // Empty: the modem takes its SIM's centre (no centre is right on every network).
  std::string serviceCenterNumber;
  int16_t phoneBookEntries = 1;  // MassimoNumeriTelefonici
  int16_t storedMessages = 1;    // MassimoSMS
};

// "COM" NumeroSeriale "," BaudRate ",n," / ",o," (Parity 1) / ",e," (2) NumeroBit "," BitStop:
// "COM4,4800,n,8,1" by default. path is the file in Windows form.
std::string ReadGsmPortSettings(std::string_view path);
// The centre and the two counts; NumeroTelefono_1 and Messaggio_1 are read to make the keys.
GsmModemSettings ReadGsmModemSettings(std::string_view path);
// NumeroTelefono_n when 1 <= n <= the entries in use and the key is there; else empty and
// false.
bool ReadPhoneBookNumber(std::string_view path, int16_t n, const GsmModemSettings& modem,
                         std::string* out);
// Messaggio_n by the same rule, with the stored messages as the limit.
bool ReadSmsMessageText(std::string_view path, int16_t n, const GsmModemSettings& modem,
                        std::string* out);
