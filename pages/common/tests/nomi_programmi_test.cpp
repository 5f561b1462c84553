// The editor pages' names: the extension rule, the program extension of Sistema.txt, and the
// names refused before a file is touched.
#include "pages/common/nomi_programmi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The extension is compared without regard to case and the name keeps its own letters: "a.prg"
// stays as typed. Another extension does not count, so "X.DEF" becomes "X.DEF.PRG", and neither
// does a name that is nothing but the extension: ".PRG" becomes ".PRG.PRG".
TEST(NomiProgrammiTest, TheExtensionRule) {
  struct Caso {
    const char *nome, *estensione, *atteso;
  } casi[] = {{"P1", ".PRG", "P1.PRG"},       {"a.prg", ".PRG", "a.prg"},
              {"ABCD", ".PRG", "ABCD.PRG"},   {".PRG", ".PRG", ".PRG.PRG"},
              {"X.DEF", ".PRG", "X.DEF.PRG"}, {"pezzo.nc", ".NC", "pezzo.nc"},
              {"OLD", ".TXT", "OLD.TXT"},     {"old.txt", ".TXT", "old.txt"},
              {"MAIN", ".PP", "MAIN.PP"},     {"main.pp", ".PP", "main.pp"}};
  for (const Caso& c : casi)
    EXPECT_EQ(ConEstensione(c.nome, c.estensione), c.atteso) << c.nome << " " << c.estensione;
}

// A setting without its dot gets one, and one with it is kept. The text "-999" counts as no
// setting, just like nullopt, and both give ".PRG".
TEST(NomiProgrammiTest, TheProgramExtensionOfTheSettings) {
  EXPECT_EQ(EstensioneProgrammi(std::string("CNC")), ".CNC");
  EXPECT_EQ(EstensioneProgrammi(std::string(".NC")), ".NC");
  EXPECT_EQ(EstensioneProgrammi(std::nullopt), ".PRG");
  EXPECT_EQ(EstensioneProgrammi(std::string("-999")), ".PRG");
  EXPECT_EQ(std::string(kEstensioneScritta), "PRG");
}

// An empty answer means the name is accepted. Exactly kMaxNomeCampo characters still pass, one
// more does not.
TEST(NomiProgrammiTest, NamesOutsideTheFolderOrTooLongAreRefused) {
  for (const std::string& buono :
       {std::string("P1"), std::string("a..b.PRG"), std::string(kMaxNomeCampo, 'N')})
    EXPECT_EQ(NomeRifiutato(buono), "") << buono;
  for (const std::string& cattivo :
       {std::string(), std::string(".."), std::string("."), std::string("..\\x"),
        std::string("../x"), std::string("C:x"), std::string("sub\\P1"), std::string("a\tb"),
        std::string(kMaxNomeCampo + 1, 'N')})
    EXPECT_NE(NomeRifiutato(cattivo), "") << cattivo;
}

}  // namespace
