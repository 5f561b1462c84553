#include "platform/com/service_registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace com::bus {
namespace {

class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::string& path) {
    if (const char* old = getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old_.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceRegistration, InstallsAndRemovesTheServiceFile) {
  win32::testing::TempFolder folder;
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
  EXPECT_TRUE(RemoveServiceFile());
}

TEST(ServiceRegistration, QuotesAPathTheBusWouldSplit) {
  win32::testing::TempFolder folder;
  ScopedDataHome home(folder.Path());
  ASSERT_TRUE(InstallServiceFile("/opt/my tools/it's/VelomarchSRV"));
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
  EXPECT_EQ(entries, 1u);
}

TEST(ServiceRegistration, RefusesRelativeOrInjectedPaths) {
  win32::testing::TempFolder folder;
  ScopedDataHome home(folder.Path());
  for (const char* bad : {"", "VelomarchSRV", "./VelomarchSRV", "/a\nExec=/bin/sh"}) {
    EXPECT_FALSE(InstallServiceFile(bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(ServiceFilePath()));
}

}  // namespace
}  // namespace com::bus
