/*
 * Looks texts up by id under a mutex and merges language files into them, where ids that a file
 * lacks keep their present text.
 */
#include "platform/win32/string_table.h"

#include <charconv>
#include <fstream>
#include <utility>

#include "platform/win32/text.h"

namespace win32 {

StringTable::StringTable(std::map<uint32_t, std::string> builtIn) : texts_(std::move(builtIn)) {}

std::string StringTable::Load(uint32_t id, size_t maxChars) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = texts_.find(id);
  if (it == texts_.end()) return {};
  return it->second.substr(0, maxChars);
}

bool StringTable::LoadLanguageFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return false;
  std::map<uint32_t, std::string> loaded;
  std::string line;
  while (std::getline(in, line)) {
    // Files with CRLF line ends leave the '\r' on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    uint32_t id = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + eq, id);
    if (ec != std::errc() || p != line.data() + eq) continue;
    // The text may itself hold '='; the last line for an id wins.
    loaded[id] = Utf8ToCp1252(std::string_view(line).substr(eq + 1));
  }
  // Locked only after the parsing, so Load never waits for the disk or sees half a file.
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto& [id, text] : loaded) texts_[id] = std::move(text);
  return true;
}

}  // namespace win32
