/*
 * Builds a small folder tree and a registry file on disk, then checks which host path a PathMap
 * gives for each Windows path. The fixture writes the files first and opens the registry store
 * last, so a test starts with the drives already readable. Two tests read those drive values; the
 * last one changes one and expects a PathMap built earlier to follow. Paths are compared as
 * strings, so the spelling and letter case of each component count, not just the file that is
 * reached.
 */
#include "platform/win32/path_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using testing::TempFolder;

class PathMapTest : public ::testing::Test {
 protected:
  PathMapTest() {
    // The registry sits in reg/; C: is the relative folder ../machine, D: an absolute one.
    machine_ = folder_.File("machine");
    // The value names are "C" and "d", so C:, c: and d: all have to match without case. The folder
    // for d ends in a slash, yet the expected result has just one before X.TXT.
    registryPath_ = folder_.Write(
        "reg/registry.reg",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\"../machine\"\r\n"
        "\"d\"=\"" +
            folder_.File("d") + "/\"\r\n\"E\"=\"\"\r\n");
    folder_.Write("machine/Sistema/sistema.txt", "x");
    // Names that differ only in case need a case-sensitive file system. README.TXT equals none of
    // them, and README.txt sorts first because 'E' (0x45) is below 'e' (0x65).
    folder_.Write("machine/Dup/readme.txt", "");
    folder_.Write("machine/Dup/Readme.txt", "");
    folder_.Write("machine/Dup/README.txt", "");
    folder_.Write("machine/Exact/Nome.txt", "");
    folder_.Write("machine/Exact/NOME.TXT", "");
    folder_.Write("machine/Citt\xC3\xA0/dati.txt", "");  // UTF-8 on disk
    registry_ = std::make_unique<RegistryStore>(registryPath_, [](const std::string&) {});
  }

  // Declared first, so destroyed last: the store goes away before the folder that holds its file.
  TempFolder folder_;
  std::string machine_;
  std::string registryPath_;
  std::unique_ptr<RegistryStore> registry_;
};

TEST_F(PathMapTest, MapsDrivesAndResolvesEachComponentWithoutCase) {
  PathMap map(*registry_);
  // The relative drive folder is joined to the registry's folder without being simplified, so the
  // expected strings keep "reg/..".
  const std::string m = folder_.File("reg/../machine");
  // A ".." at the drive's root is dropped: C:\..\reg\registry.reg gives machine/reg/registry.reg,
  // which does not exist, and not the real file beside machine.
  const std::pair<const char*, std::string> cases[] = {
      {"C:\\SISTEMA\\SISTEMA.TXT", m + "/Sistema/sistema.txt"},
      {"\\SISTEMA\\SISTEMA.TXT", m + "/Sistema/sistema.txt"},   // rooted without drive: C:
      {"SISTEMA\\SISTEMA.TXT", m + "/Sistema/sistema.txt"},     // relative: also C:
      {"c:/sistema//sistema.txt", m + "/Sistema/sistema.txt"},  // forward and doubled separators
      {"C:\\SISTEMA\\SISTEMA.TXT. ",
       m + "/Sistema/sistema.txt"},  // trailing dots and blanks dropped
      {"C:\\.\\SISTEMA\\..\\..\\..\\SISTEMA\\SISTEMA.TXT", m + "/Sistema/sistema.txt"},
      {"C:\\..\\reg\\registry.reg", m + "/reg/registry.reg"},  // never above the drive's folder
      {"C:\\", m},
      {"C:\\DUP\\README.TXT", m + "/Dup/README.txt"},  // first of three in byte order
      {"C:\\EXACT\\NOME.TXT", m + "/Exact/NOME.TXT"},  // the exact name first
      {"C:\\EXACT\\nome.txt", m + "/Exact/NOME.TXT"},
      {"C:\\CITT\xC0\\DATI.TXT", m + "/Citt\xC3\xA0/dati.txt"},  // Windows-1252 upper case
      {"C:\\SISTEMA\\NUOVO.TXT", m + "/Sistema/NUOVO.TXT"},      // a new file keeps its name
      {"C:\\NUOVA\\CITT\xC0.TXT", m + "/NUOVA/CITT\xC3\x80.TXT"},
      {"d:\\X.TXT", folder_.File("d") + "/X.TXT"},
  };
  for (const auto& [windows, host] : cases) {
    const MappedPath mapped = map.Map(windows);
    ASSERT_TRUE(mapped.ok) << windows << ": " << mapped.error;
    EXPECT_EQ(mapped.hostPath, host) << windows;
  }
  EXPECT_TRUE(std::filesystem::exists(map.Map("C:\\SISTEMA\\SISTEMA.TXT").hostPath));
}

TEST_F(PathMapTest, RefusesWhatItCannotMap) {
  PathMap map(*registry_);
  const std::pair<const char*, const char*> cases[] = {
      {"F:\\X.TXT", "drive F:"},  // no value F
      {"E:\\X.TXT", "drive E:"},  // an empty folder is no mapping
      {"\\\\server\\share\\x", "network"},
      {"C:\\A<B.TXT", "invalid character"},
      {"C:\\A\x01.TXT", "invalid character"},
      {"1:\\X.TXT", "invalid drive"},
      {"", "empty"},
  };
  for (const auto& [windows, error] : cases) {
    const MappedPath mapped = map.Map(windows);
    EXPECT_FALSE(mapped.ok) << windows;
    EXPECT_NE(mapped.error.find(error), std::string::npos) << windows << ": " << mapped.error;
  }
  // The explicit length 6 carries the zero byte into the path; as a plain C string it would end
  // after C:\A.
  EXPECT_FALSE(map.Map(std::string_view("C:\\A\0B", 6)).ok);

  RegistryStore empty("", [](const std::string&) {});
  EXPECT_FALSE(PathMap(empty).Map("C:\\X.TXT").ok);
}

TEST_F(PathMapTest, FollowsTheRegistryWhenItChanges) {
  PathMap map(*registry_);
  ASSERT_EQ(registry_->SetText("SYSTEM\\Drives", "C", folder_.File("d")), RegStatus::Success);
  EXPECT_EQ(map.Map("C:\\X").hostPath, folder_.File("d") + "/X");
  // The pointer refers to the fixture's own store, so it is cleared before that store is
  // destroyed. The check between is an EXPECT, so a failure still reaches the reset.
  SetCurrentRegistry(registry_.get());
  EXPECT_EQ(MapWindowsPath("C:\\X").hostPath, folder_.File("d") + "/X");
  SetCurrentRegistry(nullptr);
}

}  // namespace
}  // namespace win32
