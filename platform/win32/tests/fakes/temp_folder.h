#pragma once
// A scratch folder for one test, removed with everything in it; and a registry installed
// as the process's registry for one test, with drive C: on a folder of the test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/win32/registry_store.h"

namespace win32::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "velomarch_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes bytes to a file below the folder, creating its folders.
  std::string Write(const std::string& relative, const std::string& bytes) const {
    const std::string full = File(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
    return full;
  }

  static std::string Read(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// A registry file in its own folder whose drive C: is the folder "c" beside it.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(const TempFolder& folder, const std::string& extraLines = "")
      : drive_(folder.File("c")) {
    std::filesystem::create_directories(drive_);
    const std::string path = folder.Write(
        "registry.reg",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\"c\"\r\n" + extraLines);
    store_ = std::make_unique<RegistryStore>(path, [](const std::string&) {});
    SetCurrentRegistry(store_.get());
  }
  ~ScopedRegistry() { SetCurrentRegistry(nullptr); }
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  RegistryStore& operator*() { return *store_; }
  RegistryStore* operator->() { return store_.get(); }
  // The host folder of C:.
  const std::string& DriveC() const { return drive_; }

 private:
  std::string drive_;
  std::unique_ptr<RegistryStore> store_;
};

}  // namespace win32::testing
