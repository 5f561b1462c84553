#pragma once
// The server's folders and file names, read once at start-up from the registry and
// read-only afterwards.
//
//   SOFTWARE\Orvo\VelomarchSRV   "PathRegistry" = the key below
//   <PathRegistry>               "PathPartProgramAWL" ... "FileUtente"  (ServerPaths)
//
// Every path is in Windows form ("C:\VELOMARCH\SISTEMA\"); folders end with a backslash,
// since file names are appended to them directly. Files are opened through the registry's
// drive map (platform/win32/path_map.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The server's own key, under the local-machine hive.
inline constexpr std::string_view kServerRegistryKey = "SOFTWARE\\Orvo\\VelomarchSRV";
// Its value that names the key of the paths.
inline constexpr std::string_view kPathRegistryValue = "PathRegistry";
// Its value that lists further data folders, separated by ';' (ServerPaths::DataRoots).
inline constexpr std::string_view kDataRootsValue = "DataRoots";
// Its value that lists the programs SHL may start (Windows paths separated by ';'; none
// when missing), and the DWORD that lets SDW switch the PC off (1; anything else: off).
inline constexpr std::string_view kShellAllowValue = "ShellAllow";
inline constexpr std::string_view kAllowPowerOffValue = "AllowPowerOff";
// Its DWORD that bounds the method calls one bus connection may have in flight (default
// kDefaultCallsInFlight; 0 or missing: the default); one more is answered busy.
inline constexpr std::string_view kMaxCallsInFlightValue = "MaxCallsInFlight";
inline constexpr uint32_t kDefaultCallsInFlight = 64;
// Registry values hold at most 127 characters; a longer one counts as missing.
inline constexpr uint32_t kServerPathCapacity = 128;

inline constexpr std::string_view kDefaultPathPunti = "\\VelomarchStudio\\PTS\\";
inline constexpr std::string_view kDefaultPathDefault = "\\VelomarchStudio\\";

struct ServerPaths {
  // Registry values, in the order they are read.
  std::string PathPartProgramAWL;  // PLC programs
  std::string PathPartProgramCNC;  // ISO part programs
  std::string PathPartProgramGP;   // automation programs (the boot program, programs by name)
  std::string PathUtente;          // user folder
  std::string PathSistema;         // system folder: the files below
  std::string PathPunti;           // teach points (optional, kDefaultPathPunti)
  std::string PathDefault;         // target of the "%" file rule (optional, kDefaultPathDefault)
  std::string FileSistemaCNF;
  std::string FileGlobali;
  std::string FileUtente;
  // Folders besides PathUtente that table and data files may be read from (Windows paths
  // ending with a backslash): the server key's optional value DataRoots.
  std::vector<std::string> DataRoots;
  // The programs SHL may start (the server key's ShellAllow, any length) and whether SDW may
  // switch the PC off (AllowPowerOff = 1).
  std::vector<std::string> ShellAllow;
  bool AllowPowerOff = false;
  uint32_t MaxCallsInFlight = kDefaultCallsInFlight;  // per bus connection

  // Working copies of the program and point folders: the folders the language operations
  // use (they start equal to the registry values).
  std::string WorkPathPartProgramAWL;
  std::string WorkPathPartProgramCNC;
  std::string WorkPathPartProgramGP;
  std::string WorkPathPunti;

  // Files of the system folder: PathSistema followed by the name.
  std::string FileSistemaTxt;    // "sistema.txt": settings, element blocks, head sections
  std::string FileTabIstr;       // "TabIstr.txt": automation instruction names
  std::string FileTabIsplc;      // "TabIsplc.txt": PLC instruction names
  std::string FileGlobaliZet;    // "globali.zet": the global-variable image
  std::string FileVosError;      // "VosError.txt": the event log
  std::string FileComunication;  // "comunication.txt": remote-communication settings
  std::string FileVosbl;         // "vosbl.ini": watched real-time items
  std::string FileServizi;       // "servizi.txt": restart blocks
  std::string FilePuntoInizio;   // "puntoinizio.txt": restart points

  // True once ReadServerPaths has found every required value.
  bool Loaded = false;
};

// The process's paths (filled by the global set-up; tests may fill them themselves).
ServerPaths& Paths();

// RegQueryValueEx on a key of the local-machine hive: true when the key opens and the text
// value fits the buffer with its NUL (a value of size characters or more does not); the
// buffer then holds it, else it is emptied. The key is closed again at once.
bool ReadRegistryValue(std::string_view keyPath, std::string_view valueName, char* buffer,
                       uint32_t size);

// Reads PathRegistry and the values of ServerPaths in table order. false when the server
// key, PathRegistry or a required value cannot be read; missing then names every value
// that could not be read (the key's path for a missing key), for the operator.
bool ReadServerPaths(ServerPaths& paths, std::string& missing);

// One line for each folder of the paths whose drive or form cannot be mapped to the host
// ("PathSistema Q:\SISTEMA\: drive Q: has no folder ..."): files there can never be opened.
std::vector<std::string> UnmappedServerFolders(const ServerPaths& paths);

// Fills the working copies and the system folder's file names from the registry values.
void BuildServerFileNames(ServerPaths& paths);

// The path rule for file settings such as FileCorrezione and File_MAC_ADDRESS: "%name" is
// PathDefault + name; a value holding "\" or ":" is a full path, used unchanged; any other
// value is PathSistema + value.
std::string SettingsFilePath(const ServerPaths& paths, std::string_view value);
inline std::string SettingsFilePath(std::string_view value) {
  return SettingsFilePath(Paths(), value);
}

// The host path of a Windows path (through the registry's drive map); empty when it does
// not map.
std::string HostPathOf(std::string_view windowsPath);
