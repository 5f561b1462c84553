#pragma once
// Settings files, read and written as the Windows profile functions do.
//
// Reads come from a process-wide cache of parsed files, keyed on the host path and valid
// while the file keeps its inode, size and mtime; an unreadable file reads as defaults.
// Writes take the file's lock, re-read it, change only the lines they must (see
// profile_document.h) and replace the file atomically; a failed write changes nothing.
//
// Two ways in: ProfileFile on a host path, and the Windows-shaped functions below, which
// take a Windows path and map it through the registry's drives (path_map.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

class ProfileDocument;

class ProfileFile {
 public:
  explicit ProfileFile(std::string hostPath) : path_(std::move(hostPath)) {}

  const std::string& HostPath() const { return path_; }

  // The value (trimmed, one pair of quotes removed), or nullopt when missing.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  // First occurrences as spelled in the file, in file order.
  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(std::string_view section) const;

  // false when the file cannot be written (read-only, no folder, a name or value that
  // would not read back: empty, or holding a line break, "]" in a section, "=" in a key).
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool DeleteSection(std::string_view section);

  // Why the last write of this object failed.
  const std::string& LastError() const { return lastError_; }

 private:
  bool Update(const std::function<std::optional<std::string>(const ProfileDocument&)>& edit);

  std::string path_;
  std::string lastError_;
};

// How often a settings file has been parsed in this process (for cache tests).
uint64_t ProfileParseCount();

// GetPrivateProfileString: copies the value (or the default, trailing blanks dropped) into
// buffer, cut to size - 1 characters; returns the characters copied. A null section lists
// the section names, a null key the section's key names: each name ends with a NUL, the
// list with one more; a list cut to fit returns size - 2.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const char* windowsPath);

// GetPrivateProfileInt: the leading integer of the value (decimal, or hexadecimal after
// "0x"; a sign allowed; wraps as a 32-bit number); the default when the key is missing or
// empty, 0 when the value does not start with a number.
uint32_t GetPrivateProfileInt(const char* section, const char* key, int32_t defaultValue,
                              const char* windowsPath);

// WritePrivateProfileString: a null value deletes the key, a null key the section.
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* windowsPath);

}  // namespace win32
