#pragma once
// The MAC addresses of the two EtherCAT ports: MAC_ADDRESS of the general settings for the
// first, then the file named by File_MAC_ADDRESS, when there is one, for both:
//
//   [MacAddress]              MacAddress=0A1B2C3D4E5F   (default: the MAC_ADDRESS text)
//   [MacAddress_SecondPort]   MacAddress=               (default: empty)
#include <array>
#include <cstdint>
#include <string_view>

using MacAddress = std::array<uint8_t, 6>;

struct EtherCatMacAddresses {
  MacAddress FirstPort{};  // all zero: not configured
  MacAddress SecondPort{};
};

EtherCatMacAddresses& MacAddresses();

// Twelve hexadecimal digits, upper or lower case, the first pair giving the first byte.
// Any other length, or a character that is not a hexadecimal digit, leaves address as it was
// and returns false.
bool ParseMacAddress(std::string_view text, MacAddress& address);

// MAC_ADDRESS, then the file: its name is used unless empty, "0" or "-999", and goes through
// the path rule (server_paths.h).
void ReadMacAddresses(std::string_view macAddressText, std::string_view macFileSetting,
                      EtherCatMacAddresses& addresses);
