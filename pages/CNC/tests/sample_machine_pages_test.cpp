// The sample machine's process configuration for the pages agrees with the server's heads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win32/profile_file.h"

namespace {

// Compares the sample machine's settings files with each other and with the programs on disk. The
// first test walks the sections of the pages' file and wants the same keys and values in the
// server's; a section that only the server has is not looked at. The second walks the numbered
// command sections and looks for each program under GP.
TEST(SampleMachinePages, HeadSectionsAgreeWithTheServersSettings) {
  win32::ProfileFile pages(std::string(VELOMARCH_MACHINE_DIR) + "/UTENTE/Sistema.txt");
  win32::ProfileFile server(std::string(VELOMARCH_MACHINE_DIR) + "/sistema.txt");
  // With no sections the loop would compare nothing and pass.
  ASSERT_FALSE(pages.SectionNames().empty());
  for (const std::string& section : pages.SectionNames()) {
    SCOPED_TRACE(section);
    ASSERT_FALSE(server.KeyNames(section).empty());
    for (const std::string& key : pages.KeyNames(section)) {
      EXPECT_EQ(pages.ReadString(section, key), server.ReadString(section, key)) << key;
    }
    // The loop above sees only the pages' keys; this one catches a key that only the server has.
    for (const std::string& key : server.KeyNames(section)) {
      EXPECT_TRUE(pages.ReadString(section, key).has_value()) << key;
    }
  }
  EXPECT_EQ(pages.ReadString("AbbinamentoNomeProcesso", "Base_NOME_PROCESSO"), "FRESA");
  EXPECT_EQ(pages.ReadString("AbbinamentoNomeProcessoTORNIO", "Base_NOME_PROCESSO"), "TORNIO");
}

// COMM lists the sample machine's commands: each names an automation program the machine ships.
TEST(SampleMachinePages, EveryCommCommandNamesAShippedProgram) {
  const std::string machine = VELOMARCH_MACHINE_DIR;
  win32::ProfileFile commands(machine + "/UTENTE/Command.ini");
  const int count =
      std::atoi(commands.ReadString("Parameter", "NumberCommand").value_or("0").c_str());
  // A missing or non-numeric NumberCommand also comes out as 0 and stops here.
  ASSERT_GT(count, 0);
  for (int k = 1; k <= count; ++k) {
    char section[32];
    // Numbers are padded to two digits: 1 gives Command_01, 12 gives Command_12.
    std::snprintf(section, sizeof section, "Command_%02d", k);
    SCOPED_TRACE(section);
    EXPECT_FALSE(commands.ReadString(section, "Name").value_or("").empty());
    const std::string program = commands.ReadString(section, "PartProgram").value_or("");
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(machine + "/GP/" + program)) << program;
  }
}

}  // namespace
