/*
 * Checks how the server's folders, file names and permissions are read from registry text. Nearly
 * every test builds a machine folder from .reg lines and then either looks at the shared result of
 * Paths() or calls ReadServerPaths on its own struct to see which value is reported as missing.
 * The machine folder must exist before the paths are read, and the inner braces end one folder
 * before the next is set up. The last test needs no registry: it fills two folders by hand and
 * checks how a settings file name is resolved.
 */
#include "server/config/server_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/testing/machine_folder.h"

using namespace server_testing;

namespace {

TEST(ServerPathsTest, ReadsEveryValueAndBuildsTheFileNames) {
  ScopedMachineFolder machine;
  const ServerPaths& p = Paths();
  ASSERT_TRUE(p.Loaded);
  EXPECT_EQ(p.PathPartProgramAWL, "C:\\AWL\\");
  EXPECT_EQ(p.PathPartProgramCNC, "C:\\CNC\\");
  EXPECT_EQ(p.PathPartProgramGP, "C:\\GP\\");
  EXPECT_EQ(p.PathUtente, "C:\\UTENTE\\");
  EXPECT_EQ(p.PathSistema, "C:\\SISTEMA\\");
  EXPECT_EQ(p.PathPunti, "C:\\PTS\\");
  EXPECT_EQ(p.PathDefault, "C:\\DEFAULT\\");
  EXPECT_EQ(p.FileSistemaCNF, "sistema.cnf");
  EXPECT_EQ(p.FileGlobali, "globali.zet");
  EXPECT_EQ(p.FileUtente, "utente.txt");
  // With nothing else set, the working folders start out equal to the configured ones.
  EXPECT_EQ(p.WorkPathPartProgramCNC, p.PathPartProgramCNC);
  EXPECT_EQ(p.WorkPathPunti, p.PathPunti);
  EXPECT_EQ(p.FileSistemaTxt, "C:\\SISTEMA\\sistema.txt");
  EXPECT_EQ(p.FileTabIstr, "C:\\SISTEMA\\TabIstr.txt");
  EXPECT_EQ(p.FileTabIsplc, "C:\\SISTEMA\\TabIsplc.txt");
  // FileGlobali keeps the bare name from the registry, while FileGlobaliZet is the full path
  // inside PathSistema.
  EXPECT_EQ(p.FileGlobaliZet, "C:\\SISTEMA\\globali.zet");
  EXPECT_EQ(p.FileVosError, "C:\\SISTEMA\\VosError.txt");
  EXPECT_EQ(p.FileComunication, "C:\\SISTEMA\\comunication.txt");
  EXPECT_EQ(p.FileVosbl, "C:\\SISTEMA\\vosbl.ini");
  EXPECT_EQ(p.FileServizi, "C:\\SISTEMA\\servizi.txt");
  EXPECT_EQ(p.FilePuntoInizio, "C:\\SISTEMA\\puntoinizio.txt");
  EXPECT_EQ(HostPathOf(p.FileSistemaTxt), machine.SystemFile("sistema.txt"));
}

// The paths key without one value line.
std::string PathLinesWithout(const std::string& name) {
  std::string lines = ServerPathLines();
  // The quotes are part of the search, so a name matches only as a whole. The name must be
  // present: otherwise the position is npos and erase throws std::out_of_range.
  const size_t at = lines.find("\"" + name + "\"");
  const size_t end = lines.find("\r\n", at);
  // The 2 takes the CR LF along, so no empty line is left in the key.
  return lines.erase(at, end + 2 - at);
}

TEST(ServerPathsTest, DataRootsListTheFoldersOfTheServerKey) {
  {
    ScopedMachineFolder machine;
    EXPECT_TRUE(Paths().DataRoots.empty()) << "none without the value";
  }
  // A .reg value belongs to the key header above it, so the extra line has to stand between the
  // server key's lines and those of the paths key. The list is split at semicolons: the blank
  // before E: is dropped, D:\DATI gets its closing backslash, and the empty entries at the end
  // vanish.
  ScopedMachineFolder machine(ServerRegistryLines() +
                              "\"DataRoots\"=\"D:\\\\DATI; E:\\\\LOG\\\\;;\"\r\n" +
                              ServerPathLines());
  EXPECT_TRUE(Paths().Loaded);
  EXPECT_EQ(Paths().DataRoots, (std::vector<std::string>{"D:\\DATI\\", "E:\\LOG\\"}));
}

TEST(ServerPathsTest, ShellAllowAndAllowPowerOffAreOffUnlessTheServerKeySaysSo) {
  {
    ScopedMachineFolder machine;
    EXPECT_TRUE(Paths().ShellAllow.empty()) << "no program without the value";
    EXPECT_FALSE(Paths().AllowPowerOff);
  }
  {
    // A list longer than the 127 characters of the path values is read whole.
    const std::string letters(140, 'A');
    // The list is 168 characters long once the doubled backslashes are read as single ones. Its
    // entries are programs, so unlike the data roots they get no closing backslash.
    ScopedMachineFolder machine(
        ServerRegistryLines() + "\"ShellAllow\"=\"C:\\\\TOOLS\\\\B.SH; C:\\\\TOOLS\\\\" + letters +
        ".SH;\"\r\n\"AllowPowerOff\"=dword:00000001\r\n" + ServerPathLines());
    EXPECT_EQ(Paths().ShellAllow,
              (std::vector<std::string>{"C:\\TOOLS\\B.SH", "C:\\TOOLS\\" + letters + ".SH"}));
    EXPECT_TRUE(Paths().AllowPowerOff);
  }
  ScopedMachineFolder machine(ServerRegistryLines() + "\"AllowPowerOff\"=dword:00000002\r\n" +
                              ServerPathLines());
  EXPECT_FALSE(Paths().AllowPowerOff) << "only 1 allows it";
}

TEST(ServerPathsTest, OptionalFoldersTakeTheirDefaults) {
  {
    ScopedMachineFolder machine(ServerRegistryLines() + PathLinesWithout("PathPunti"));
    EXPECT_TRUE(Paths().Loaded);
    EXPECT_EQ(Paths().PathPunti, "\\VelomarchStudio\\PTS\\");
    EXPECT_EQ(Paths().PathDefault, "C:\\DEFAULT\\");
  }
  {
    // Both optional values are removed here, and loading still succeeds.
    std::string lines = PathLinesWithout("PathPunti");
    const size_t at = lines.find("\"PathDefault\"");
    lines.erase(at, lines.find("\r\n", at) + 2 - at);
    ScopedMachineFolder machine(ServerRegistryLines() + lines);
    EXPECT_TRUE(Paths().Loaded);
    EXPECT_EQ(Paths().PathDefault, "\\VelomarchStudio\\");
  }
}

TEST(ServerPathsTest, EachMissingRequiredValueIsNamed) {
  for (const char* name :
       {"PathPartProgramAWL", "PathPartProgramCNC", "PathPartProgramGP", "PathUtente",
        "PathSistema", "FileSistemaCNF", "FileGlobali", "FileUtente"}) {
    ScopedMachineFolder machine(ServerRegistryLines() + PathLinesWithout(name));
    ServerPaths paths;
    std::string missing;
    EXPECT_FALSE(ReadServerPaths(paths, missing)) << name;
    EXPECT_FALSE(paths.Loaded);
    // A missing value is reported without the HKEY_LOCAL_MACHINE prefix, whereas a missing key in
    // the next test carries it.
    EXPECT_EQ(missing, std::string("SOFTWARE\\Orvo\\VelomarchSRV\\Paths\\") + name);
  }
}

TEST(ServerPathsTest, MissingServerKeyOrPathsKeyIsNamed) {
  {
    ScopedMachineFolder machine(ServerPathLines());
    ServerPaths paths;
    std::string missing;
    EXPECT_FALSE(ReadServerPaths(paths, missing));
    EXPECT_EQ(missing, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV\\PathRegistry");
  }
  {
    // The server key now points to a paths key that the text does not contain. The lines of the
    // usual paths key are present but not used as a fallback, and the report names the key that
    // was asked for.
    ScopedMachineFolder machine(ServerRegistryLines("SOFTWARE\\Orvo\\Altrove") + ServerPathLines());
    ServerPaths paths;
    std::string missing;
    EXPECT_FALSE(ReadServerPaths(paths, missing));
    EXPECT_EQ(missing, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\Altrove");
  }
}

TEST(ServerPathsTest, ValueOf128CharactersCountsAsMissingAndSaysTooLong) {
  // "C:\" + letters + "\" as .reg text: 127 and 128 characters read.
  const std::string folder127 = "C:\\\\" + std::string(123, 'A') + "\\\\";
  const std::string folder128 = "C:\\\\" + std::string(124, 'A') + "\\\\";
  auto withSistema = [](const std::string& value) {
    // The usual line is removed first, so the key holds PathSistema only once; the new line at the
    // end still falls under the paths key.
    std::string lines = PathLinesWithout("PathSistema");
    return ServerRegistryLines() + lines + "\"PathSistema\"=\"" + value + "\"\r\n";
  };
  {
    ScopedMachineFolder machine(withSistema(folder127));
    EXPECT_TRUE(Paths().Loaded);
    EXPECT_EQ(Paths().PathSistema.size(), 127u);
  }
  {
    ScopedMachineFolder machine(withSistema(folder128));
    ServerPaths paths;
    std::string missing;
    EXPECT_FALSE(ReadServerPaths(paths, missing));
    EXPECT_EQ(missing,
              "SOFTWARE\\Orvo\\VelomarchSRV\\Paths\\PathSistema (too long: 128 characters, at "
              "most 127)");
  }
}

// A folder on a drive the registry does not name is told, with the drive; it never maps to
// another folder (such as the root of the host).
TEST(ServerPathsTest, AFolderOnAnUnknownDriveIsTold) {
  std::string lines = PathLinesWithout("PathUtente");
  ScopedMachineFolder machine(ServerRegistryLines() + lines +
                              "\"PathUtente\"=\"Q:\\\\UTENTE\\\\\"\r\n");
  // An unknown drive does not make loading fail; it shows only as an empty host path and in the
  // list of unmapped folders.
  ASSERT_TRUE(Paths().Loaded);
  EXPECT_EQ(HostPathOf(Paths().PathUtente + "file.txt"), "");
  const std::vector<std::string> told = UnmappedServerFolders(Paths());
  ASSERT_EQ(told.size(), 1u);
  // rfind from position 0 that returns 0 means "starts with", so the wording behind this beginning
  // is left open.
  EXPECT_EQ(told[0].rfind("PathUtente Q:\\UTENTE\\: drive Q: has no folder", 0), 0u) << told[0];
}

TEST(ServerPathsTest, FolderWithoutClosingBackslashGetsOne) {
  std::string lines = PathLinesWithout("PathSistema");
  ScopedMachineFolder machine(ServerRegistryLines() + lines +
                              "\"PathSistema\"=\"C:\\\\SISTEMA\"\r\n");
  // File names are appended directly to the folder; without the added backslash the next path
  // would become C:\SISTEMAsistema.txt.
  EXPECT_EQ(Paths().PathSistema, "C:\\SISTEMA\\");
  EXPECT_EQ(Paths().FileSistemaTxt, "C:\\SISTEMA\\sistema.txt");
  EXPECT_EQ(Paths().FileUtente, "utente.txt");  // file values are not folders
}

TEST(ReadRegistryValueTest, FitsOrCountsAsMissing) {
  ScopedMachineFolder machine;
  char buffer[16];
  // "utente.txt": 10 characters fit 11 bytes with the NUL, not 10.
  EXPECT_TRUE(ReadRegistryValue("SOFTWARE\\Orvo\\VelomarchSRV\\Paths", "FileUtente", buffer, 11));
  EXPECT_STREQ(buffer, "utente.txt");
  EXPECT_FALSE(ReadRegistryValue("SOFTWARE\\Orvo\\VelomarchSRV\\Paths", "FileUtente", buffer, 10));
  // The buffer held the full text from the call before. A value that does not fit leaves an empty
  // string, not a cut one.
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(ReadRegistryValue("SOFTWARE\\Orvo\\Nessuna", "FileUtente", buffer, sizeof buffer));
  EXPECT_FALSE(
      ReadRegistryValue("SOFTWARE\\Orvo\\VelomarchSRV\\Paths", "Nessuno", buffer, sizeof buffer));
}

TEST(PathRuleTest, PercentFullPathAndBareName) {
  ServerPaths paths;
  paths.PathSistema = "C:\\SISTEMA\\";
  paths.PathDefault = "C:\\DEFAULT\\";
  struct Case {
    const char* value;
    const char* path;
  };
  // A leading percent sign is replaced by PathDefault, so a lone one gives the folder itself. A
  // value with a drive letter or a leading backslash is kept unchanged, even D:Cor.txt, which has
  // no backslash after the drive. A bare name goes into PathSistema.
  const Case cases[] = {
      {"%Cor.txt", "C:\\DEFAULT\\Cor.txt"}, {"D:Cor.txt", "D:Cor.txt"},
      {"Cor.txt", "C:\\SISTEMA\\Cor.txt"},  {"\\ALTRO\\Cor.txt", "\\ALTRO\\Cor.txt"},
      {"E:\\X\\Cor.txt", "E:\\X\\Cor.txt"}, {"%", "C:\\DEFAULT\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(SettingsFilePath(paths, c.value), c.path) << c.value;
}

}  // namespace
