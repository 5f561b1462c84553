/*
 * Builds registry text for a test machine and swaps the process's paths, settings and system
 * folder for ones that lie in a scratch folder. The constructor saves the globals first, then
 * reads the paths through the registry it has just installed. The destructor puts the saved values
 * back.
 */
#include "server/testing/machine_folder.h"

#include <filesystem>

#include "server/records/event_log.h"

namespace server_testing {

std::string ServerRegistryLines(const std::string& pathsKey) {
  std::string escaped;
  // Registry text doubles each backslash inside a quoted value, so A\B is written A\\B; the key
  // name in brackets stays single.
  for (char c : pathsKey) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV]\r\n\"PathRegistry\"=\"" + escaped +
         "\"\r\n";
}

std::string ServerPathLines() {
  return "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV\\Paths]\r\n"
         "\"PathPartProgramAWL\"=\"C:\\\\AWL\\\\\"\r\n"
         "\"PathPartProgramCNC\"=\"C:\\\\CNC\\\\\"\r\n"
         "\"PathPartProgramGP\"=\"C:\\\\GP\\\\\"\r\n"
         "\"PathUtente\"=\"C:\\\\UTENTE\\\\\"\r\n"
         "\"PathSistema\"=\"C:\\\\SISTEMA\\\\\"\r\n"
         "\"PathPunti\"=\"C:\\\\PTS\\\\\"\r\n"
         "\"PathDefault\"=\"C:\\\\DEFAULT\\\\\"\r\n"
         "\"FileSistemaCNF\"=\"sistema.cnf\"\r\n"
         "\"FileGlobali\"=\"globali.zet\"\r\n"
         "\"FileUtente\"=\"utente.txt\"\r\n";
}

ScopedMachineFolder::ScopedMachineFolder(const std::string& registryLines)
    : registry_(temp_,
                registryLines.empty() ? ServerRegistryLines() + ServerPathLines() : registryLines),
      savedPaths_(Paths()),
      savedSettings_(Settings()),
      savedSystemFolder_(::SystemFolder()) {
  std::filesystem::create_directories(SystemFolder());
  std::string missing;
  // When the paths cannot be read, the file names are not built and the system folder stays as it
  // was.
  if (ReadServerPaths(Paths(), missing)) {
    BuildServerFileNames(Paths());
    SetSystemFolder(SystemFolder());
  }
}

ScopedMachineFolder::~ScopedMachineFolder() {
  Paths() = savedPaths_;
  Settings() = savedSettings_;
  SetSystemFolder(savedSystemFolder_);
}

std::string ScopedMachineFolder::WriteSystemFile(const std::string& name,
                                                 const std::string& bytes) const {
  return temp_.Write("c/SISTEMA/" + name, bytes);
}

}  // namespace server_testing
