/*
 * Checks how the server's D-Bus service file is written, replaced, refused and removed. A test
 * points XDG_DATA_HOME at a temporary folder, calls the install or remove function, then compares
 * the file on disk with the whole expected text. The process environment is the shared state here:
 * two guards change it and put it back in their destructors, so these tests cannot run side by
 * side in threads of one process.
 */
#include "platform/com/service_registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace com::bus {
namespace {

class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::string& path) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~ScopedDataHome() {
    // A variable that was unset, or set but empty, comes back as unset; the XDG rules treat both
    // alike.
    if (old_.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

// The process's VELOMARCH_* variables, put aside for the test and given back after it.
class ScopedSettings {
 public:
  ScopedSettings() {
    for (const auto& [name, value] : ActivationSettings()) {
      // Saves the raw text from getenv rather than the listed value, so exactly what was there is
      // given back.
      saved_.emplace_back(name, getenv(name.c_str()));
      unsetenv(name.c_str());
    }
  }
  ~ScopedSettings() {
    // Clears first what the test itself set; a variable absent before the test would otherwise
    // leak into the next one.
    for (const auto& [name, value] : ActivationSettings()) unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a failed
// comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceRegistration, InstallsAndRemovesTheServiceFile) {
  ScopedSettings none;
  win32::testing::TempFolder folder;
  // Declared after the folder and so destroyed before it: the variable stops naming the folder
  // while the folder object still lives.
  ScopedDataHome home(folder.Path());
  const std::string file = folder.Path() + "/dbus-1/services/VelomarchSRV.Velomarch.service";
  EXPECT_EQ(ServiceFilePath(), file);
  ASSERT_TRUE(InstallServiceFile("/opt/velomarch/VelomarchSRV"));
  EXPECT_EQ(Read(file),
            "[D-BUS Service]\nName=VelomarchSRV.Velomarch\nExec=/opt/velomarch/VelomarchSRV\n");
  ASSERT_TRUE(InstallServiceFile("/opt/other/VelomarchSRV"));  // replaced whole
  EXPECT_EQ(Read(file),
            "[D-BUS Service]\nName=VelomarchSRV.Velomarch\nExec=/opt/other/VelomarchSRV\n");
  EXPECT_TRUE(RemoveServiceFile());
  EXPECT_FALSE(std::filesystem::exists(file));
  // Removing a file that is already gone counts as success, so removal can be repeated.
  EXPECT_TRUE(RemoveServiceFile());
}

TEST(ServiceRegistration, QuotesAPathTheBusWouldSplit) {
  ScopedSettings none;
  win32::testing::TempFolder folder;
  ScopedDataHome home(folder.Path());
  ASSERT_TRUE(InstallServiceFile("/opt/my tools/it's/VelomarchSRV"));
  // Inside single quotes a quote cannot be escaped, so it's becomes it'\''s: close the quotes, add
  // an escaped quote, open them again.
  EXPECT_EQ(
      Read(ServiceFilePath()),
      "[D-BUS Service]\nName=VelomarchSRV.Velomarch\nExec='/opt/my tools/it'\\''s/VelomarchSRV'\n");
}

TEST(ServiceRegistration, AFileThatCannotTakeItsPlaceIsAFailure) {
  win32::testing::TempFolder folder;
  ScopedDataHome home(folder.Path());
  // A folder where the file belongs: the replace fails, and nothing is left beside it.
  std::filesystem::create_directories(ServiceFilePath() + "/occupied");
  EXPECT_FALSE(InstallServiceFile("/opt/velomarch/VelomarchSRV"));
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SessionServiceFolder())) {
    (void)entry;
    ++entries;
  }
  // The one entry is the blocking folder itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST(ServiceRegistration, RefusesRelativeOrInjectedPaths) {
  ScopedSettings none;
  win32::testing::TempFolder folder;
  ScopedDataHome home(folder.Path());
  // The last path is absolute, but its line break would add a second Exec line to the file.
  for (const char* bad : {"", "VelomarchSRV", "./VelomarchSRV", "/a\nExec=/bin/sh"}) {
    std::string why;
    EXPECT_FALSE(InstallServiceFile(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // The same line break arriving through a setting is refused too, and the message must name the
  // variable.
  setenv("VELOMARCH_PANEL_KEYBOARD", "/dev/input/event3\nExec=/bin/sh", 1);
  std::string why;
  EXPECT_FALSE(InstallServiceFile("/opt/velomarch/VelomarchSRV", &why));
  EXPECT_NE(why.find("VELOMARCH_PANEL_KEYBOARD"), std::string::npos) << why;
  EXPECT_FALSE(std::filesystem::exists(ServiceFilePath()));
}

// The bus starts the server with the bus's environment: what the registration was run with
// travels in the Exec line, the registry file by its absolute path.
TEST(ServiceRegistration, TheSettingsItWasRunWithGoIntoTheExecLine) {
  ScopedSettings none;
  win32::testing::TempFolder folder;
  ScopedDataHome home(folder.Path());
  setenv("VELOMARCH_REGISTRY", "machine/registry.reg", 1);
  setenv("VELOMARCH_PANEL_KEYBOARD", "/dev/input/event3", 1);
  // An empty value still counts as set and must appear as VELOMARCH_TRACE= in the Exec line.
  setenv("VELOMARCH_TRACE", "", 1);
  setenv("VELOMARCHX", "not a setting", 1);
  ASSERT_TRUE(InstallServiceFile("/opt/velomarch/VelomarchSRV"));
  // Without the underscore the name is no setting, so the ScopedSettings guard would not clear it.
  unsetenv("VELOMARCHX");
  const std::string registry =
      (std::filesystem::current_path() / "machine/registry.reg").lexically_normal().string();
  // The settings stand in name order, not in the order they were set, and before the server's
  // path, because env takes its assignments ahead of the command.
  EXPECT_EQ(Read(ServiceFilePath()),
            "[D-BUS Service]\nName=VelomarchSRV.Velomarch\nExec=/usr/bin/env "
            "VELOMARCH_PANEL_KEYBOARD=/dev/input/event3 VELOMARCH_REGISTRY=" +
                registry + " VELOMARCH_TRACE= /opt/velomarch/VelomarchSRV\n");
  // The whole assignment is quoted as one word, since the space in the value would split it.
  EXPECT_EQ(ServiceFileText("/opt/v/VelomarchSRV", {{"VELOMARCH_REGISTRY", "/my machine/r.reg"}},
                            nullptr),
            "[D-BUS Service]\nName=VelomarchSRV.Velomarch\nExec=/usr/bin/env "
            "'VELOMARCH_REGISTRY=/my machine/r.reg' /opt/v/VelomarchSRV\n");
}

}  // namespace
}  // namespace com::bus
