#pragma once
// What the library's tests share: a scratch installation (registry from data/velomarch.reg
// with drive C: in a scratch folder, the settings copy on it, the test modules as PathModuli,
// the key faces in the current folder) and the global data loaded from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>
#include <string>

#include "hmibase/dati_globali.h"
#include "hmibase/library_resources.h"
#include "hmibase/log.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/resources.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace tavix::testing {

inline std::string ReadData(const std::string& name) {
  return win32::testing::TempFolder::Read(std::string(HMIBASE_TEST_DATA) + "/" + name);
}

class TavixTest : public ::testing::Test {
 protected:
  // registryLines replace the server's keys of data/velomarch.reg; settings the copy's text.
  void Install(const std::string& registryLines, const std::string& settings) {
    registry_.reset();  // its end restores the process's registry
    registry_ = std::make_unique<win32::testing::ScopedRegistry>(folder_, registryLines);
    settingsPath_ = folder_.Write("c/VelomarchStation/Sistema/SISTEMA.TXT", settings);
  }
  void Install(const std::string& extraSettings = "") {
    std::string lines = ReadData("velomarch.reg");
    lines = lines.substr(lines.find('['));
    Install(lines,
            ReadData("sistema.txt") + "PathModuli=" HMIBASE_TEST_MODULE_DIR "\r\n" + extraSettings);
  }

  // The installation with the settings copy's Lingua set to language.
  void InstallLanguage(const std::string& language) {
    Install();
    std::string settings = Settings();
    settings.replace(settings.find("Lingua=ITA"), 10, "Lingua=" + language);
    folder_.Write("c/VelomarchStation/Sistema/SISTEMA.TXT", settings);
  }

  void SetUp() override {
    tavix::SetLogSink([this](const std::string& line) { log_.push_back(line); });
    char here[4096];
    if (getcwd(here, sizeof here)) oldDir_ = here;
    // The key faces are read from the current folder.
    std::filesystem::create_directories(folder_.File("cwd"));
    ASSERT_EQ(chdir(folder_.File("cwd").c_str()), 0);
  }
  void TearDown() override {
    mfc::Dialog::SetModalHook({});
    mfc::AfxSetResourceHandle(nullptr);
    ImpostaLinguaLibreria(nullptr);
    mfc::ResetSysColors();
    tavix::SetLogSink({});
    if (!oldDir_.empty()) (void)chdir(oldDir_.c_str());
  }
  void CopyKeyFaces(bool both = true) {
    std::filesystem::copy_file(std::string(HMIBASE_TEST_DATA) + "/TastoSu.bmp",
                               folder_.File("cwd/TastoSu.bmp"));
    if (both) {
      std::filesystem::copy_file(std::string(HMIBASE_TEST_DATA) + "/TastoGiu.bmp",
                                 folder_.File("cwd/TastoGiu.bmp"));
    }
  }
  std::string Settings() const { return win32::testing::TempFolder::Read(settingsPath_); }
  std::string RegistryText() const {
    return win32::testing::TempFolder::Read(folder_.File("registry.reg"));
  }

  win32::testing::TempFolder folder_;
  std::unique_ptr<win32::testing::ScopedRegistry> registry_;
  std::string settingsPath_;
  std::string oldDir_;
  std::vector<std::string> log_;
};

}  // namespace tavix::testing
