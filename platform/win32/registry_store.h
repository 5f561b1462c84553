#pragma once
// The registry: a .reg text file (see registry_document.h) that stands in for the Windows
// registry. The process's registry file is named by VELOMARCH_REGISTRY; unset, the
// registry is empty and refuses writes.
//
// Reads use the parsed file until it changes on disk. Writes take the file's lock, re-read
// it and replace it atomically, so updates from threads and processes are never lost.
// Keys are paths such as "HKEY_LOCAL_MACHINE\SOFTWARE\Orvo\VelomarchSRV" or
// "SOFTWARE\Orvo\VelomarchSRV" (the hive defaults to HKEY_LOCAL_MACHINE); keys and value
// names match without regard to ASCII case; "" names the unnamed value.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/win32/atomic_file.h"
#include "platform/win32/registry_document.h"

namespace win32 {

// Windows error numbers, as the registry functions return them.
enum class RegStatus : uint32_t {
  Success = 0,
  FileNotFound = 2,
  AccessDenied = 5,
  InvalidData = 13,
  InvalidParameter = 87,
  MoreData = 234,
  NoMoreItems = 259,
  UnsupportedType = 1630,
};

class RegistryStore {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // hostPath empty: an empty registry. log receives one line per problem (default: stderr);
  // it is called under the store's lock and must not call back into the store.
  explicit RegistryStore(std::string hostPath, LogSink log = {});
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  const std::string& HostPath() const { return path_; }

  bool KeyExists(std::string_view key) const;

  // Text (REG_SZ, REG_EXPAND_SZ) into a buffer of size bytes. A text of size characters or
  // more does not fit with its NUL and reads as missing: MoreData, buffer emptied.
  RegStatus QueryText(std::string_view key, std::string_view name, char* buffer, size_t size) const;
  RegStatus QueryDword(std::string_view key, std::string_view name, uint32_t* value) const;
  // As RegQueryValueEx: *size is the capacity in, the bytes the data needs out; data
  // nullptr asks for the size only. Text data includes its NUL.
  RegStatus QueryValue(std::string_view key, std::string_view name, RegType* type, void* data,
                       uint32_t* size) const;
  // The text of a value without a buffer limit (for this layer's own settings).
  std::optional<std::string> ReadText(std::string_view key, std::string_view name) const;

  // Subkey and value names by index (subkeys sorted, values in file order) into a buffer
  // of nameSize bytes; NoMoreItems past the end, MoreData when the name does not fit.
  RegStatus EnumKey(std::string_view key, uint32_t index, char* name, size_t nameSize) const;
  RegStatus EnumValue(std::string_view key, uint32_t index, char* name, size_t nameSize,
                      RegType* type = nullptr) const;

  // Writes create the key (and the file) when missing.
  RegStatus CreateKey(std::string_view key);
  RegStatus SetText(std::string_view key, std::string_view name, std::string_view text);
  RegStatus SetDword(std::string_view key, std::string_view name, uint32_t value);
  RegStatus SetBinary(std::string_view key, std::string_view name, const void* data, size_t size);
  RegStatus SetValue(std::string_view key, std::string_view name, RegType type, const void* data,
                     size_t size);
  RegStatus DeleteValue(std::string_view key, std::string_view name);
  // As RegDeleteKey: a key with subkeys is refused (AccessDenied).
  RegStatus DeleteKey(std::string_view key);

 private:
  std::shared_ptr<const RegistryDocument> Document() const;
  std::shared_ptr<const RegistryDocument> ParseLogged(std::string text) const;
  void Log(const std::string& line) const;
  RegStatus Update(
      const std::function<std::optional<std::string>(const RegistryDocument&, RegStatus&)>& edit);

  std::string path_;
  LogSink log_;
  mutable std::mutex mutex_;
  mutable FileSnapshot snapshot_;                        // what doc_ was parsed from
  mutable std::shared_ptr<const RegistryDocument> doc_;  // null until first read
  mutable std::set<std::string> logged_;                 // problems already logged
};

// The process's registry (VELOMARCH_REGISTRY, read at first use).
RegistryStore& CurrentRegistry();
// Tests install their own; nullptr restores the process's registry.
void SetCurrentRegistry(RegistryStore* registry);

}  // namespace win32
