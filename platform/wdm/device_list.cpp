/*
 * Turns device list text into device entries and error texts. ParseDeviceList cuts the text into
 * lines, drops what follows a '#', splits the rest into fields and hands them to ParseLine, which
 * fills one entry or returns the first error it meets. An error drops that whole entry, half
 * filled or not, and the loop goes on with the next line. The helpers pass views into the caller's
 * text, so that text must outlive the parse; the entries hold copies.
 */
#include "platform/wdm/device_list.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace wdm {

namespace {

constexpr size_t kMaxIdLength = 200;  // as the system limits device IDs
constexpr size_t kMaxIds = 32;
constexpr std::string_view kNoDeviceField = "-";

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks reach the end with start equal to i; the test keeps them from adding an
    // empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool ParseNumber(std::string_view text, uint64_t& value) {
  int base = 10;
  // "0x1F" gives 31. A bare "0x" is too short for this branch, is read as decimal, stops at the
  // 'x' and so fails the full-length check below, which also refuses "12a".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc{} && end == text.data() + text.size();
}

bool IsKeyText(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The hardware IDs of a line, or an error text.
std::string ParseIds(std::string_view field, std::vector<std::string>& ids) {
  size_t start = 0;
  // The bound is <= so that a trailing ';' is caught: for "A;" the second pass starts at 2, finds
  // an empty ID and reports it.
  while (start <= field.size()) {
    const size_t end = std::min(field.find(';', start), field.size());
    const std::string_view id = field.substr(start, end - start);
    if (id.empty()) return "an empty hardware ID";
    if (id.size() > kMaxIdLength) return "a hardware ID longer than 200 characters";
    for (char c : id) {
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
        return "a hardware ID with a character that is not printable ASCII";
      }
    }
    if (id == kNoDeviceField) return "'-' among hardware IDs (it stands alone, for no device)";
    if (ids.size() == kMaxIds) return "more than 32 hardware IDs";
    ids.emplace_back(id);
    start = end + 1;
  }
  return {};
}

// One line's device; an empty error text when it is sound.
std::string ParseLine(const std::vector<std::string_view>& fields, DeviceEntry& item) {
  item.equipmentOnly = fields[0] == kNoDeviceField;
  if (!item.equipmentOnly) {
    if (std::string error = ParseIds(fields[0], item.hardwareIds); !error.empty()) return error;
  }
  item.settings.hardwareIds = item.hardwareIds;
  size_t next = 1;
  // A second field with '=' is already a setting, so the model stays empty and the loop below
  // starts at that field.
  if (next < fields.size() && fields[next].find('=') == std::string_view::npos) {
    item.settings.model = std::string(fields[next]);
    ++next;
  }
  if (item.equipmentOnly && item.settings.model.empty()) {
    return "a '-' line names no board model (nothing would be made of it)";
  }
  for (; next < fields.size(); ++next) {
    const std::string_view field = fields[next];
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      return "'" + std::string(field) + "' where a key=value setting belongs";
    }
    std::string key(field.substr(0, equals));
    // Keys are lower-cased before they are stored, so "IRQ=5 irq=7" counts as one key given twice.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint64_t value = 0;
    if (!IsKeyText(key) || !ParseNumber(field.substr(equals + 1), value)) {
      return "the setting '" + std::string(field) + "' is not key=number";
    }
    if (!item.settings.values.emplace(key, value).second) {
      return "the setting '" + key + "' given twice";
    }
  }
  return {};
}

}  // namespace

DeviceList ParseDeviceList(std::string_view text) {
  DeviceList list;
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;  // CRLF is one line end
    }
    ++number;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    const auto fields = SplitFields(line);
    // Blank and comment lines have been counted by now, so error numbers match the file; ParseLine
    // reads fields[0] and needs at least one field.
    if (fields.empty()) continue;
    DeviceEntry item;
    item.line = number;
    if (std::string error = ParseLine(fields, item); !error.empty()) {
      list.errors.push_back("device list line " + std::to_string(number) + ": " + error +
                            "; device skipped");
      continue;
    }
    list.devices.push_back(std::move(item));
  }
  return list;
}

DeviceList ReadDeviceListFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    DeviceList list;
    list.errors.push_back("device list " + path + " cannot be read");
    return list;
  }
  std::ostringstream text;
  // An empty file sets the fail bit of text, but str() is still empty and the result is a list
  // with no devices and no errors.
  text << file.rdbuf();
  return ParseDeviceList(text.str());
}

}  // namespace wdm
