#pragma once
// Windows paths to host paths, at the boundary where a file is opened.
//
//   C:\SISTEMA\SISTEMA.TXT  ->  <folder of drive C>/Sistema/sistema.txt
//
// The drive letter names a folder: value "C" (or "D" ...) of key SYSTEM\Drives in the
// registry; a relative folder is relative to the registry file's folder. A rooted path
// without a drive, or a relative one, is taken on C:. Each component (Windows-1252) is
// looked up in its folder: the name as given (UTF-8 on disk) if it exists, else the
// first name in byte order that equals it without regard to case; a component that does
// not exist stays as given, so new files can be created. "." is dropped and ".." goes up
// one folder but never above the drive's folder.
#include <string>
#include <string_view>

namespace win32 {

class RegistryStore;

struct MappedPath {
  bool ok = false;
  std::string hostPath;  // when ok
  std::string error;     // when not: why, for the log
};

class PathMap {
 public:
  explicit PathMap(const RegistryStore& registry) : registry_(registry) {}

  MappedPath Map(std::string_view windowsPath) const;
  // The host folder of a drive letter; empty when the registry names none.
  std::string DriveFolder(char letter) const;

 private:
  const RegistryStore& registry_;
};

// Maps through the process's registry (CurrentRegistry()).
MappedPath MapWindowsPath(std::string_view windowsPath);

// Where drive letters are configured.
inline constexpr std::string_view kDrivesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\Drives";

}  // namespace win32
