#include "platform/com/service_registration.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/com/bus_names.h"

namespace com::bus {

namespace {

// The bus splits the Exec line as a shell would: a path with blanks or quotes is quoted.
std::string ExecArgument(const std::string& path) {
  if (path.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos) {
    return path;
  }
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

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
  if (path.empty() || executableAbsolutePath.empty() || executableAbsolutePath[0] != '/')
    return false;
  // A line end in the path would add keys to the file.
  if (executableAbsolutePath.find_first_of("\r\n") != std::string::npos) return false;
  std::error_code ec;
  std::filesystem::create_directories(SessionServiceFolder(), ec);
  if (ec) return false;
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "[D-BUS Service]\nName=" << kServiceName
        << "\nExec=" << ExecArgument(executableAbsolutePath) << "\n";
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;  // the rename's failure is the answer, whatever the clean-up does
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

bool RemoveServiceFile() {
  const std::string path = ServiceFilePath();
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return !ec;
}

}  // namespace com::bus
