/*
 * Checks and converts the texts that clients send to the configuration methods, and packs text
 * results into arrays for them. ClientName builds on ClientText, so a name passes both sets of
 * rules.
 */
#include "server/com/configuration_text.h"

#include "platform/com/safearray.h"
#include "server/config/server_paths.h"

std::optional<std::string> ClientText(const com::BSTR& text, size_t bufferBytes) {
  // Checked before the conversion, which would turn a NUL into "?".
  const std::string_view forbidden("\r\n\0", 3);
  if (text.Utf8().find_first_of(forbidden) != std::string::npos) return std::nullopt;
  std::string narrow = text.ToCp1252();
  // The NUL is counted: with a buffer of 128 bytes, 127 characters pass and 128 are refused.
  if (narrow.size() + 1 > bufferBytes) return std::nullopt;
  if (narrow.find_first_of(forbidden) != std::string::npos) return std::nullopt;
  return narrow;
}

std::optional<std::string> ClientName(const com::BSTR& text, size_t bufferBytes) {
  std::optional<std::string> name = ClientText(text, bufferBytes);
  // A "]" would end a section header early, and a "=" would end a key early.
  if (!name || name->find_first_of("]=") != std::string::npos) return std::nullopt;
  if (name->find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return name;
}

bool StoreTextArray(const std::vector<std::string>& texts, com::VARIANT* out) {
  std::vector<com::BSTR> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.push_back(com::BSTR::FromCp1252(text));
  std::unique_ptr<com::SafeArray> array = com::SafeArray::FromTexts(std::move(values));
  if (!array) {
    *out = com::VARIANT::Int16(0);
    return false;
  }
  *out = com::VARIANT::Array(std::move(array));
  return true;
}

std::string SistemaTxtHostPath() { return HostPathOf(Paths().FileSistemaTxt); }
