#include "server/config/settings_convention.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_file.h"
#include "server/config/server_paths.h"

namespace {

// The Windows-shaped profile functions take zero-terminated texts.
std::string Z(std::string_view s) { return std::string(s); }

// Before this run first writes a default into a file, the file's content is kept beside it
// in "<file>.bak" (replaced atomically): a file cut short and then completed with defaults
// can still be put back by hand. Once per file and run; a file that does not exist keeps
// nothing.
void KeepContentBeforeTheFirstDefault(std::string_view windowsPath) {
  static std::mutex mutex;
  static std::set<std::string> kept;
  const std::string host = HostPathOf(windowsPath);
  if (host.empty()) return;
  {
    std::lock_guard lock(mutex);
    if (!kept.insert(host).second) return;
  }
  std::ifstream file(host, std::ios::binary);
  if (!file) return;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  (void)win32::UpdateFileLocked(
      host + ".bak",
      [&bytes](const win32::FileSnapshot&) -> std::optional<std::string> { return bytes; });
}

size_t SkipLeadingBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

}  // namespace

std::string ReadSettingRaw(std::string_view windowsPath, std::string_view section,
                           std::string_view key, std::string_view missingText,
                           uint32_t bufferSize) {
  if (bufferSize == 0) return std::string();
  std::vector<char> buffer(bufferSize, '\0');
  win32::GetPrivateProfileString(Z(section).c_str(), Z(key).c_str(), Z(missingText).c_str(),
                                 buffer.data(), bufferSize, Z(windowsPath).c_str());
  return std::string(buffer.data());
}

bool WriteSetting(std::string_view windowsPath, std::string_view section, std::string_view key,
                  std::string_view value) {
  return win32::WritePrivateProfileString(Z(section).c_str(), Z(key).c_str(), Z(value).c_str(),
                                          Z(windowsPath).c_str());
}

std::string ReadSetting(std::string_view windowsPath, std::string_view section,
                        std::string_view key, std::string_view defaultValue, uint32_t bufferSize) {
  // Read into at least 8 characters, so that a small buffer never cuts a stored value down
  // to "-999" (or "-999" to less): only the whole text "-999" means missing.
  constexpr uint32_t kAtLeast = 8;
  std::string text =
      ReadSettingRaw(windowsPath, section, key, kMissingSetting, std::max(bufferSize, kAtLeast));
  if (text == kMissingSetting) {
    // A read-only file keeps the key missing; the default is used all the same.
    KeepContentBeforeTheFirstDefault(windowsPath);
    WriteSetting(windowsPath, section, key, defaultValue);
    text.assign(defaultValue);
  }
  text.resize(std::min<size_t>(text.size(), bufferSize == 0 ? 0 : bufferSize - 1));
  return text;
}

int32_t ReadSettingInt32(std::string_view windowsPath, std::string_view section,
                         std::string_view key, std::string_view defaultValue) {
  return SettingToInt32(ReadSetting(windowsPath, section, key, defaultValue));
}

int16_t ReadSettingInt16(std::string_view windowsPath, std::string_view section,
                         std::string_view key, std::string_view defaultValue) {
  return SettingToInt16(ReadSetting(windowsPath, section, key, defaultValue));
}

double ReadSettingDouble(std::string_view windowsPath, std::string_view section,
                         std::string_view key, std::string_view defaultValue) {
  return SettingToDouble(ReadSetting(windowsPath, section, key, defaultValue));
}

int32_t SettingToInt32(std::string_view text) {
  size_t i = SkipLeadingBlanks(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate with a bound, so a long run of digits saturates instead of overflowing.
  int64_t magnitude = 0;
  constexpr int64_t kBound = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kBound) magnitude = kBound;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);  // -2^31 fits
}

int16_t SettingToInt16(std::string_view text) {
  const int32_t value = SettingToInt32(text);
  if (value > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (value < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(value);
}

double SettingToDouble(std::string_view text) {
  size_t i = SkipLeadingBlanks(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // from_chars takes no sign of its own here (the sign was taken above) and no "inf"/"nan"
  // words of ours: only what a plain decimal conversion reads.
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  if (first == last || !((*first >= '0' && *first <= '9') || *first == '.')) return 0.0;
  double value = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as strtod does.
    const std::string_view matched(first, static_cast<size_t>(r.ptr - first));
    const size_t e = matched.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && matched.find('-', e) != std::string_view::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

void TrimLeadingBlanks(char* text) {
  if (text == nullptr) return;
  size_t skip = 0;
  while (text[skip] == ' ') ++skip;
  if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

char* TrimTrailingBlanks(char* text) {
  if (text == nullptr) return text;
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
  return text;
}

void TrimLeadingBlanks(std::string& text) {
  size_t skip = 0;
  while (skip < text.size() && text[skip] == ' ') ++skip;
  text.erase(0, skip);
}

std::string& TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}
