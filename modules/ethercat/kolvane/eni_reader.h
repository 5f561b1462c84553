#pragma once
// The network description read into the master library's descriptors: the master with its
// init commands, each slave with its register and mailbox init commands, the EoE switch, the
// process images and the cyclic frame, handed to the device and its master as read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"
#include "platform/com/xml_document.h"

namespace kolvane {

using Bytes = std::vector<std::uint8_t>;

// Hex digit pairs, high nibble first; an odd last digit is ignored, any other character
// gives no data.
Bytes DecodeHex(std::string_view text);

// One command's descriptor, or nothing when the command is left out.
std::optional<Bytes> ParseInitCmd(com::XmlNode element);
std::optional<Bytes> ParseMailboxCmd(com::XmlNode element, std::uint16_t protocol);

// Reads the document into the device: 0, or the negative COM code that ended the read
// ("Com Error" shown for the COM errors). mac is the module's adapter address.
int ReadEniDocument(const com::XmlDocument& document, ecatmaster::CEcDevice& device,
                    ecatmaster::IEcMailboxClient* client, const std::uint8_t mac[6]);

// Codes of the variant conversion: a number that does not convert; a required element absent.
inline constexpr std::int32_t kDispTypeMismatch = static_cast<std::int32_t>(0x80020005u);
inline constexpr std::int32_t kMissingElement = com::ToInt(com::E_POINTER);

}  // namespace kolvane
