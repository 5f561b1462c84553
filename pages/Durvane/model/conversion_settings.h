// The conversion parameters kept in the settings file's Durvane section: fifteen keys read in
// order, a missing key given its default and written back at once; the values written back
// after the parameters dialog.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "iso_program.h"

namespace durvane {

using SettingRead = std::function<std::optional<std::string>(const char* key)>;
using SettingWrite = std::function<void(const char* key, const std::string& value)>;

// Fills the fifteen parameters from their keys. Numbers read as their leading number in the
// C locale (else 0). A text longer than its field is not used: the default stands and the
// key is among the returned warnings.
std::vector<std::string> ReadConversionSettings(const SettingRead& read, const SettingWrite& write,
                                                ParametriConversione& parameters);

// Writes the fifteen keys in order: texts as they are, numbers with three decimals, the two
// switches as 1 or 0, TipoOffset as an integer.
void WriteConversionSettings(const SettingWrite& write, const ParametriConversione& parameters);

}  // namespace durvane
