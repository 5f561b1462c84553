// The sample machine's process configuration for the pages agrees with the server's heads.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/profile_file.h"

namespace {

TEST(SampleMachinePages, HeadSectionsAgreeWithTheServersSettings) {
  win32::ProfileFile pages(std::string(VELOMARCH_MACHINE_DIR) + "/UTENTE/Sistema.txt");
  win32::ProfileFile server(std::string(VELOMARCH_MACHINE_DIR) + "/sistema.txt");
  ASSERT_FALSE(pages.SectionNames().empty());
  for (const std::string& section : pages.SectionNames()) {
    SCOPED_TRACE(section);
    ASSERT_FALSE(server.KeyNames(section).empty());
    for (const std::string& key : pages.KeyNames(section)) {
      EXPECT_EQ(pages.ReadString(section, key), server.ReadString(section, key)) << key;
    }
    for (const std::string& key : server.KeyNames(section)) {
      EXPECT_TRUE(pages.ReadString(section, key).has_value()) << key;
    }
  }
  EXPECT_EQ(pages.ReadString("AbbinamentoNomeProcesso", "Base_NOME_PROCESSO"), "FRESA");
  EXPECT_EQ(pages.ReadString("AbbinamentoNomeProcessoTORNIO", "Base_NOME_PROCESSO"), "TORNIO");
}

}  // namespace
