#pragma once
// A machine for one test: a scratch folder as drive C:, a registry with the server's key
// and paths, the system folder C:\SISTEMA\ (host: <folder>/c/SISTEMA), and the server's
// paths, file names and event log folder set from them. Restores the process's registry,
// paths, settings and system folder at the end.
#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/server_paths.h"
#include "server/records/general_parameters.h"

namespace server_testing {

// The registry lines of the server key and the paths key, without the drive map. Tests
// that need a broken registry build their own from parts of this.
std::string ServerRegistryLines(
    const std::string& pathsKey = "SOFTWARE\\Orvo\\VelomarchSRV\\Paths");
std::string ServerPathLines();  // every value of the paths key, PathSistema "C:\SISTEMA\"

class ScopedMachineFolder {
 public:
  // registryLines replaces the server's keys (empty: ServerRegistryLines()).
  explicit ScopedMachineFolder(const std::string& registryLines = "");
  ~ScopedMachineFolder();
  ScopedMachineFolder(const ScopedMachineFolder&) = delete;
  ScopedMachineFolder& operator=(const ScopedMachineFolder&) = delete;

  // Host path of the system folder, and of a file in it.
  std::string SystemFolder() const { return temp_.File("c/SISTEMA"); }
  std::string SystemFile(const std::string& name) const { return SystemFolder() + "/" + name; }
  // Writes a file of the system folder.
  std::string WriteSystemFile(const std::string& name, const std::string& bytes) const;
  const win32::testing::TempFolder& Folder() const { return temp_; }

 private:
  win32::testing::TempFolder temp_;
  win32::testing::ScopedRegistry registry_;
  ServerPaths savedPaths_;
  GeneralParameters savedSettings_;
  std::string savedSystemFolder_;
};

}  // namespace server_testing
