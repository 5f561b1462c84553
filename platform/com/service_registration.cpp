#include "platform/com/service_registration.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "platform/com/bus_names.h"

namespace com::bus {

std::string SessionServiceFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && dataHome[0] == '/') return std::string(dataHome) + "/dbus-1/services";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/dbus-1/services";
  return "";
}

std::string ServiceFilePath() {
  const std::string folder = SessionServiceFolder();
  return folder.empty() ? "" : folder + "/" + kServiceName + ".service";
}

bool InstallServiceFile(const std::string& executableAbsolutePath) {
  const std::string path = ServiceFilePath();
  if (path.empty() || executableAbsolutePath.empty() || executableAbsolutePath[0] != '/') return false;
  // A line end in the path would add keys to the file.
  if (executableAbsolutePath.find_first_of("\r\n") != std::string::npos) return false;
  std::error_code ec;
  std::filesystem::create_directories(SessionServiceFolder(), ec);
  if (ec) return false;
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "[D-BUS Service]\nName=" << kServiceName << "\nExec=" << executableAbsolutePath << "\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) std::filesystem::remove(temporary, ec);
  return !ec;
}

bool RemoveServiceFile() {
  const std::string path = ServiceFilePath();
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return !ec;
}

}  // namespace com::bus
