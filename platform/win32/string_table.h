#pragma once
// String resources: id to Windows-1252 text. The owner's built-in texts, which a language
// file overrides.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace win32 {

class StringTable {
 public:
  StringTable() = default;
  explicit StringTable(std::map<uint32_t, std::string> builtIn);
  // Empty when the id is unknown; cut to maxChars as LoadString cuts to its buffer.
  std::string Load(uint32_t id, size_t maxChars = 255) const;
  // Reads "id=text" lines (UTF-8 file, stored as Windows-1252); false when unreadable.
  bool LoadLanguageFile(const std::string& hostPath);

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::string> texts_;
};

}  // namespace win32
