#pragma once
// What the configuration methods share: client texts taken into the server's narrow form,
// and the result arrays of texts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

// A client text in Windows-1252 that fits a buffer of bufferBytes with its NUL and holds no
// CR, LF or NUL; nullopt otherwise (a text is refused, never cut).
std::optional<std::string> ClientText(const com::BSTR& text, size_t bufferBytes);

// The same for a section or key name of sistema.txt: also no "]" or "=", and not blank.
std::optional<std::string> ClientName(const com::BSTR& text, size_t bufferBytes);

// VT_ARRAY|VT_BSTR of the texts into *out; false (and *out VT_I2 0) when the array cannot
// be made.
bool StoreTextArray(const std::vector<std::string>& texts, com::VARIANT* out);

// Settings values are read as texts of at most 127 characters.
inline constexpr size_t kConfigValueChars = 127;
inline constexpr const char* kMissingValue = "-999";

// The host path of sistema.txt.
std::string SistemaTxtHostPath();
