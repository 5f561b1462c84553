// The CNC page's settings in Sistema.txt.
#include "pages/CNC/parametri_cnc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hmibase/tests/tavix_fixture.h"
#include "platform/win32/profile_file.h"

namespace {

// Each test goes through Leggi, which writes Sistema.txt under the fixture's folder and has
// LeggiParametriCNC read it by its C: path. The id lookup answers "s" plus the number, so an
// expected s56 proves that string 56 was asked for. File then opens the same file by its host
// path, which shows what the read left on disk next to what it returned.
class ParametriCNCTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
  }
  ParametriCNC Leggi(const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/Sistema.txt", text);
    return LeggiParametriCNC("C:\\VelomarchStation\\Utente\\Sistema.txt",
                             [](int id) { return std::string("s").append(std::to_string(id)); });
  }
  win32::ProfileFile File() const {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/Sistema.txt"));
  }
};

TEST_F(ParametriCNCTest, FirstStartWritesEveryKey) {
  ParametriCNC p = Leggi("");
  EXPECT_EQ(File().KeyNames("ParametriCNC").size(), 19u);
  // The file keeps -999 while the structure gets the looked-up text, s56. The command caption
  // differs: its text s57 is itself written to the file.
  EXPECT_EQ(File().ReadString("ParametriCNC", "ScrittaAttivaStatoPLC"), "-999");
  EXPECT_EQ(File().ReadString("ParametriCNC", "ScrittaNonAttivaStatoPLC"), "-999");
  EXPECT_EQ(File().ReadString("ParametriCNC", "ScrittaAttivaComandoPLC"), "s57");
  EXPECT_EQ(File().ReadString("ParametriCNC", "EstensioneNomeFileProgrammi"), "PRG");
  EXPECT_EQ(p.m_sScrittaAttivaStatoPLC, "s56");
  EXPECT_EQ(p.m_sScrittaNonAttivaStatoPLC, "s55");
  EXPECT_FALSE(p.m_bTestiPLC);
  // The dot exists only in memory; the file holds PRG.
  EXPECT_EQ(p.m_sEstensioneNomeFileProgrammi, ".PRG");
  EXPECT_EQ(p.m_iGlobaleUnitaSelezionabileDaPLC, 0);
}

TEST_F(ParametriCNCTest, StoredValues) {
  struct Case {
    const char* estensione;
    const char* expected;
  };
  for (const Case& c : {Case{"NC", ".NC"}, Case{".NC", ".NC"}}) {
    ParametriCNC p =
        Leggi(std::string("[ParametriCNC]\r\nEstensioneNomeFileProgrammi=") + c.estensione +
              "\r\nScrittaAttivaStatoPLC=ON\r\nScrittaNonAttivaStatoPLC=OFF\r\n"
              "GlobaleComandoPLC=12\r\nGlobaleUnitaSelezionabileDaPLC=77\r\n");
    EXPECT_EQ(p.m_sEstensioneNomeFileProgrammi, c.expected);
    EXPECT_EQ(p.m_sScrittaAttivaStatoPLC, "ON");
    // True here with ON and OFF stored, false above with both captions at -999.
    EXPECT_TRUE(p.m_bTestiPLC);
    EXPECT_EQ(p.m_iGlobaleComandoPLC, 12);
    EXPECT_EQ(p.m_iGlobaleUnitaSelezionabileDaPLC, 77);
  }
}

}  // namespace
