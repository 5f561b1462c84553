/*
 * Loads the server's folders and file names from the registry into a ServerPaths and answers path
 * questions from it. Reading goes in two steps: the server key names a second key, whose values
 * are then read by walking one table of member pointers; the same table later drives the drive-map
 * check. ReadServerPaths has to run before BuildServerFileNames, which copies and joins the
 * folders it finds and so needs their closing backslashes. The shared instance lives in Paths(),
 * while the functions that read or fill take the object as a parameter, so they work on another
 * one just as well.
 */
#include "server/config/server_paths.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/win32/notifier.h"
#include "platform/win32/path_map.h"
#include "platform/win32/registry_store.h"

namespace {

// The member pointer lets a single loop fill or check every field. A required value has an empty
// fallback that is not read.
struct PathValue {
  std::string_view name;
  std::string ServerPaths::*field;
  bool required;
  std::string_view fallback;  // for the optional values
  bool folder;                // ends with a backslash
};

// In the order they are read.
const PathValue kPathValues[] = {
    {"PathPartProgramAWL", &ServerPaths::PathPartProgramAWL, true, {}, true},
    {"PathPartProgramCNC", &ServerPaths::PathPartProgramCNC, true, {}, true},
    {"PathPartProgramGP", &ServerPaths::PathPartProgramGP, true, {}, true},
    {"PathUtente", &ServerPaths::PathUtente, true, {}, true},
    {"PathSistema", &ServerPaths::PathSistema, true, {}, true},
    {"PathPunti", &ServerPaths::PathPunti, false, kDefaultPathPunti, true},
    {"PathDefault", &ServerPaths::PathDefault, false, kDefaultPathDefault, true},
    {"FileSistemaCNF", &ServerPaths::FileSistemaCNF, true, {}, false},
    {"FileGlobali", &ServerPaths::FileGlobali, true, {}, false},
    {"FileUtente", &ServerPaths::FileUtente, true, {}, false},
};

// File names are appended to folders directly: a folder written without its closing
// backslash gets one, so that "C:\SISTEMA" never yields "C:\SISTEMAsistema.txt".
void EndWithBackslash(std::string& folder) {
  // An empty folder stays empty; with a backslash added it would turn into "\", the root of a
  // drive. A closing "/" is accepted as it is.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
}

void AppendMissing(std::string& missing, std::string_view what) {
  if (!missing.empty()) missing += ", ";
  missing += what;
}

// A value that is there but does not fit: "" when it is absent (or fits).
std::string TooLong(std::string_view key, std::string_view name) {
  // Reads the text again without the fixed buffer, to tell a value that is too long from one that
  // is absent. The limit leaves room for the NUL: 127 characters fit, 128 give "too long: 128
  // characters, at most 127".
  const std::optional<std::string> text = win32::CurrentRegistry().ReadText(key, name);
  if (!text || text->size() < kServerPathCapacity) return {};
  return " (too long: " + std::to_string(text->size()) + " characters, at most " +
         std::to_string(kServerPathCapacity - 1) + ")";
}

}  // namespace

ServerPaths& Paths() {
  // Built at the first call, so it can be used from other static set-up code whatever the order of
  // initialization.
  static ServerPaths paths;
  return paths;
}

bool ReadRegistryValue(std::string_view keyPath, std::string_view valueName, char* buffer,
                       uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  // Emptied before the key is looked up, so a missing key also leaves a terminated, empty text.
  buffer[0] = '\0';
  const win32::RegistryStore& registry = win32::CurrentRegistry();
  if (!registry.KeyExists(keyPath)) return false;
  return registry.QueryText(keyPath, valueName, buffer, size) == win32::RegStatus::Success;
}

namespace {

// "A; B ;;C" -> A, B, C: the entries of a ';' list, blanks around them dropped.
std::vector<std::string> SplitPathList(std::string_view rest) {
  std::vector<std::string> entries;
  while (!rest.empty()) {
    // Without a further ';' find gives npos, and min turns that into the rest's length: the last
    // entry needs no separator.
    const size_t end = std::min(rest.find(';'), rest.size());
    std::string entry(rest.substr(0, end));
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (!entry.empty()) entries.push_back(std::move(entry));
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
  }
  return entries;
}

}  // namespace

bool ReadServerPaths(ServerPaths& paths, std::string& missing) {
  missing.clear();
  // Cleared first, so that both early returns below leave it false even when an earlier read had
  // succeeded.
  paths.Loaded = false;
  char buffer[kServerPathCapacity];
  if (!ReadRegistryValue(kServerRegistryKey, kPathRegistryValue, buffer, sizeof buffer)) {
    missing = std::string("HKEY_LOCAL_MACHINE\\") + std::string(kServerRegistryKey) + "\\" +
              std::string(kPathRegistryValue) + TooLong(kServerRegistryKey, kPathRegistryValue);
    return false;
  }
  // Copied out, since the loop below reuses the buffer for each value.
  const std::string pathsKey = buffer;
  if (pathsKey.empty() || !win32::CurrentRegistry().KeyExists(pathsKey)) {
    missing = "HKEY_LOCAL_MACHINE\\" +
              (pathsKey.empty() ? std::string("(") + std::string(kPathRegistryValue) + " empty)"
                                : pathsKey);
    return false;
  }
  for (const PathValue& v : kPathValues) {
    std::string& field = paths.*(v.field);
    if (ReadRegistryValue(pathsKey, v.name, buffer, sizeof buffer)) {
      field = buffer;
    } else if (v.required) {
      // Drops what an earlier read may have left. The loop then goes on, so that one message names
      // all the missing values.
      field.clear();
      AppendMissing(missing, pathsKey + "\\" + std::string(v.name) + TooLong(pathsKey, v.name));
      continue;
    } else {
      // An absent optional value takes its fallback silently. One that is too long is reported,
      // because the operator did set it and would not expect another folder to be used.
      const std::string tooLong = TooLong(pathsKey, v.name);
      if (!tooLong.empty()) {
        win32::CurrentNotifier().MessageBox(
            "VelomarchSRV", pathsKey + "\\" + std::string(v.name) + tooLong + ": \"" +
                                std::string(v.fallback) + "\" is used");
      }
      field = v.fallback;
    }
    if (v.folder) EndWithBackslash(field);
  }
  // Data folders besides PathUtente: "D:\DATI\;E:\LOG" (optional, none when missing).
  paths.DataRoots.clear();
  if (ReadRegistryValue(kServerRegistryKey, kDataRootsValue, buffer, sizeof buffer)) {
    for (std::string& folder : SplitPathList(buffer)) {
      EndWithBackslash(folder);
      paths.DataRoots.push_back(folder);
    }
  }
  paths.ShellAllow.clear();
  // Read as a whole text, not through the 128-byte buffer, so a long list is accepted. The entries
  // are programs, not folders, and get no backslash.
  if (const auto allowed =
          win32::CurrentRegistry().ReadText(kServerRegistryKey, kShellAllowValue)) {
    paths.ShellAllow = SplitPathList(*allowed);
  }
  uint32_t powerOff = 0;
  paths.AllowPowerOff =
      win32::CurrentRegistry().QueryDword(kServerRegistryKey, kAllowPowerOffValue, &powerOff) ==
          win32::RegStatus::Success &&
      powerOff == 1;
  uint32_t calls = 0;
  // A failed query and a stored 0 both give the default: 0 reads as 64, 10 as 10.
  paths.MaxCallsInFlight =
      win32::CurrentRegistry().QueryDword(kServerRegistryKey, kMaxCallsInFlightValue, &calls) ==
                  win32::RegStatus::Success &&
              calls != 0
          ? calls
          : kDefaultCallsInFlight;
  // Optional values add nothing to missing, so they cannot keep the paths from counting as loaded.
  paths.Loaded = missing.empty();
  return paths.Loaded;
}

std::vector<std::string> UnmappedServerFolders(const ServerPaths& paths) {
  std::vector<std::string> lines;
  for (const PathValue& v : kPathValues) {
    if (!v.folder) continue;
    const std::string& folder = paths.*(v.field);
    // Nothing to map; a required value that could not be read was already named by
    // ReadServerPaths.
    if (folder.empty()) continue;
    const win32::MappedPath mapped = win32::MapWindowsPath(folder);
    if (!mapped.ok) lines.push_back(std::string(v.name) + " " + folder + ": " + mapped.error);
  }
  return lines;
}

void BuildServerFileNames(ServerPaths& paths) {
  // These are copies: changing a working folder leaves the registry value intact, and calling this
  // again puts the working folders back.
  paths.WorkPathPartProgramAWL = paths.PathPartProgramAWL;
  paths.WorkPathPartProgramCNC = paths.PathPartProgramCNC;
  paths.WorkPathPartProgramGP = paths.PathPartProgramGP;
  paths.WorkPathPunti = paths.PathPunti;
  const std::string& s = paths.PathSistema;
  paths.FileSistemaTxt = s + "sistema.txt";
  paths.FileTabIstr = s + "TabIstr.txt";
  paths.FileTabIsplc = s + "TabIsplc.txt";
  paths.FileGlobaliZet = s + "globali.zet";
  paths.FileVosError = s + "VosError.txt";
  paths.FileComunication = s + "comunication.txt";
  paths.FileVosbl = s + "vosbl.ini";
  paths.FileServizi = s + "servizi.txt";
  paths.FilePuntoInizio = s + "puntoinizio.txt";
}

std::string SettingsFilePath(const ServerPaths& paths, std::string_view value) {
  // Tested before the full-path rule, so "%SUB\a.txt" still goes below PathDefault: with the
  // default folder it becomes "\VelomarchStudio\SUB\a.txt".
  if (!value.empty() && value.front() == '%')
    return paths.PathDefault + std::string(value.substr(1));
  if (value.find('\\') != std::string_view::npos || value.find(':') != std::string_view::npos) {
    return std::string(value);
  }
  return paths.PathSistema + std::string(value);
}

std::string HostPathOf(std::string_view windowsPath) {
  const win32::MappedPath mapped = win32::MapWindowsPath(windowsPath);
  // The mapping's error text is dropped here; UnmappedServerFolders is the function that passes it
  // on.
  return mapped.ok ? mapped.hostPath : std::string();
}
