/*
 * Builds the D-Bus service file from the process environment and puts it in place or deletes it.
 * Installing runs one chain: find the path, collect the prefixed settings, render the text, write
 * it beside the target and rename it over. An empty string marks failure between these steps. No
 * state is kept, so removal finds the installed file only if XDG_DATA_HOME and HOME lead to the
 * same folder as they did then.
 */
#include "platform/com/service_registration.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/com/bus_names.h"

namespace com::bus {

namespace {

constexpr const char* kSettingPrefix = "VELOMARCH_";
constexpr const char* kRegistrySetting = "VELOMARCH_REGISTRY";
constexpr const char* kEnv = "/usr/bin/env";

// The bus splits the Exec line as a shell would: an argument with blanks or quotes is
// quoted.
std::string ExecArgument(const std::string& path) {
  // An empty argument fails this test too and comes out as '', so it keeps its place on the line.
  if (!path.empty() &&
      path.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=:,") ==
          std::string::npos) {
    return path;
  }
  std::string quoted = "'";
  for (char c : path) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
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
  // A relative XDG_DATA_HOME is passed over as if unset, and HOME is tried next.
  if (dataHome && dataHome[0] == '/') return std::string(dataHome) + "/dbus-1/services";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/dbus-1/services";
  return "";
}

std::string ServiceFilePath() {
  const std::string folder = SessionServiceFolder();
  return folder.empty() ? "" : folder + "/" + kServiceName + ".service";
}

std::vector<ActivationSetting> ActivationSettings() {
  std::vector<ActivationSetting> settings;
  const size_t prefix = std::strlen(kSettingPrefix);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    // The name needs at least one character after the prefix: in VELOMARCH_=x the equals sign is
    // at 10, the prefix length, and the entry is skipped.
    if (equals == std::string::npos || equals <= prefix || text.compare(0, prefix, kSettingPrefix))
      continue;
    std::string name = text.substr(0, equals);
    std::string value = text.substr(equals + 1);
    // Run from /srv, reg/../m.ini becomes /srv/m.ini. An empty value, or one that cannot be
    // resolved, is passed on as it stands.
    if (name == kRegistrySetting && !value.empty()) {
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(value, ec);
      if (!ec) value = absolute.lexically_normal().string();
    }
    settings.emplace_back(std::move(name), std::move(value));
  }
  // Sorting makes the text independent of the order of the environment block.
  std::sort(settings.begin(), settings.end());
  return settings;
}

std::string ServiceFileText(const std::string& executableAbsolutePath,
                            const std::vector<ActivationSetting>& settings, std::string* why) {
  const auto refuse = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return std::string();
  };
  if (executableAbsolutePath.empty() || executableAbsolutePath[0] != '/')
    return refuse("the program's path " + executableAbsolutePath + " is not absolute");
  constexpr const char* kLineEnds = "\r\n";
  if (executableAbsolutePath.find_first_of(kLineEnds) != std::string::npos)
    return refuse("the program's path holds a line end");
  std::string exec;
  for (const auto& [name, value] : settings) {
    if (name.find_first_of(kLineEnds) != std::string::npos ||
        value.find_first_of(kLineEnds) != std::string::npos) {
      return refuse("the setting " + name + " holds a line end");
    }
    // Name and value are quoted together, so a value with blanks remains one argument to env.
    exec += ExecArgument(name + "=" + value) + " ";
  }
  // Without settings the program is started directly. Otherwise the text already ends in a blank,
  // ready for the program's path.
  if (!exec.empty()) exec = std::string(kEnv) + " " + exec;
  exec += ExecArgument(executableAbsolutePath);
  return std::string("[D-BUS Service]\nName=") + kServiceName + "\nExec=" + exec + "\n";
}

bool InstallServiceFile(const std::string& executableAbsolutePath, std::string* why) {
  const std::string path = ServiceFilePath();
  if (path.empty()) {
    if (why != nullptr) *why = "neither XDG_DATA_HOME nor HOME names a folder";
    return false;
  }
  const std::string text = ServiceFileText(executableAbsolutePath, ActivationSettings(), why);
  // The reason has already been stored by ServiceFileText.
  if (text.empty()) return false;
  const auto failed = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(SessionServiceFolder(), ec);
  if (ec) return failed(SessionServiceFolder() + ": " + ec.message());
  // Being in the target's folder keeps the rename within one file system, where it replaces an
  // older file in one step; the process id separates concurrent installers.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first brings out a buffered write error, such as a full disk, while it can still be
    // reported. A failed open shows in the same test.
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, ec);
      return failed(temporary + " cannot be written");
    }
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    const std::string reason = path + ": " + ec.message();
    std::error_code ignored;  // the rename's failure is the answer, whatever the clean-up does
    std::filesystem::remove(temporary, ignored);
    return failed(reason);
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
