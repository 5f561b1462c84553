#pragma once
// Bus activation stands in for the local-server registration: the service file
// "VelomarchSRV.Velomarch.service" in the session service folder
// ($XDG_DATA_HOME/dbus-1/services, by default ~/.local/share/dbus-1/services) names the
// server's executable by its absolute path. The bus starts the server with its own
// environment, not the registering user's: the settings the registration was run with
// (every VELOMARCH_* variable that is set, the registry file made absolute) go into the
// Exec line, through env, so an activated server finds the same machine.
#include <string>
#include <utility>
#include <vector>

namespace com::bus {

// The folder the session bus reads service files from; "" when neither XDG_DATA_HOME nor
// HOME is set.
std::string SessionServiceFolder();
std::string ServiceFilePath();  // "" as above

// A setting as the Exec line passes it: name and value.
using ActivationSetting = std::pair<std::string, std::string>;
// The VELOMARCH_* variables of this process, by name; VELOMARCH_REGISTRY made absolute
// against the current folder.
std::vector<ActivationSetting> ActivationSettings();

// The file's text; "" with the reason in *why (may be null) when the path is not absolute
// or a path or setting holds a line end, which would add keys to the file.
std::string ServiceFileText(const std::string& executableAbsolutePath,
                            const std::vector<ActivationSetting>& settings, std::string* why);

// Writes the file for this process's settings (creating its folders) atomically; false,
// with the reason in *why (may be null), when the text cannot be made or the file written.
bool InstallServiceFile(const std::string& executableAbsolutePath, std::string* why = nullptr);
// Removes the file; true also when there was none.
bool RemoveServiceFile();

}  // namespace com::bus
