#pragma once
// Bus activation stands in for the local-server registration: the service file
// "VelomarchSRV.Velomarch.service" in the session service folder
// ($XDG_DATA_HOME/dbus-1/services, by default ~/.local/share/dbus-1/services) names the
// server's executable by its absolute path.
#include <string>

namespace com::bus {

// The folder the session bus reads service files from; "" when neither XDG_DATA_HOME nor
// HOME is set.
std::string SessionServiceFolder();
std::string ServiceFilePath();  // "" as above

// Writes the file (creating its folders) atomically; false when the path is not absolute
// or the file cannot be written.
bool InstallServiceFile(const std::string& executableAbsolutePath);
// Removes the file; true also when there was none.
bool RemoveServiceFile();

}  // namespace com::bus
