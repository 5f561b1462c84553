#pragma once
// The network description (ENI file) read into one configuration object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/ethercat/records/ec_records.h"
#include "platform/com/xml_document.h"

namespace ethercat {

struct DeviceDeleter {
  void operator()(EcDeviceConf* device) const { FreeDeviceConf(device); }
};
using DevicePtr = std::unique_ptr<EcDeviceConf, DeviceDeleter>;

// The whole object, or null with the reason in error.
DevicePtr LoadEniConf(const std::string& hostPath, std::string* error = nullptr);
DevicePtr LoadEniText(std::string_view text, std::string* error = nullptr);

// Pairs of hexadecimal digits, the first of a pair the high four bits; a final odd character
// is ignored. Nullopt when any other character is in the text.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);

// One init command as its byte record; nullopt when the element does not make one.
std::optional<std::vector<std::uint8_t>> ReadInitCmdConf(com::XmlNode element);
std::optional<std::vector<std::uint8_t>> ReadCoEInitCmdConf(com::XmlNode element);
std::optional<std::vector<std::uint8_t>> ReadSoEInitCmdConf(com::XmlNode element);

// An init command may hold no more data than one frame can carry beside its datagram.
inline constexpr std::size_t kInitCmdDataBytes = kFrameDatagramBytes - 14;

}  // namespace ethercat
