// What the start-up says of a sistema.txt cut short or edited badly, before the settings
// complete it with their defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/config/system_elements.h"

namespace {

std::string ReadSample() {
  std::ifstream file(std::string(SERVER_TEST_DATA) + "/../../../machine/sistema.txt",
                     std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(SistemaSectionsTest, ACutFileADuplicateAndElementsWithoutSectionsAreNamed) {
  const std::string text =
      "[X]\r\nA=1\r\n[Y]\r\n[x]\r\n; [Z] only in a comment\r\n"
      "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y = Y\r\nBase_Z=Z\r\nBase_A=-999\r\n"
      "[AbbinamentoMandrinoTesteTORNIO]\r\nBase_Mandrino=S2\r\n[ParametriGen";
  EXPECT_EQ(SistemaSectionProblems(text),
            (std::vector<std::string>{
                "the last line has no line end: the file may have been cut short",
                "section [X] is defined 2 times: only one of them may hold",
                "[AbbinamentoAssiTeste] Base_Z names Z, which has no section [Z]",
                "[AbbinamentoMandrinoTesteTORNIO] Base_Mandrino names S2, which has no "
                "section [S2]",
                "the file has heads but no section [ParametriGenerali], [ParametriCNC], "
                "[ParametriTORNIO], [ParametriForatrice], which every run writes: it may have "
                "been cut short",
            }));
  // Without a head, a file of elements alone is not taken for a cut one.
  EXPECT_TRUE(SistemaSectionProblems("[X]\r\nA=1\r\n").empty());
}

TEST(SistemaSectionsTest, TheSampleMachineIsWholeAndItsFirstHalfIsNot) {
  const std::string sample = ReadSample();
  ASSERT_GT(sample.size(), 1000u);
  EXPECT_TRUE(SistemaSectionProblems(sample).empty());
  // The elements from XT on gone, and the file cut inside the lathe head's association rows.
  const size_t lathe = sample.find("[AbbinamentoAssiTesteTORNIO]");
  ASSERT_NE(lathe, std::string::npos);
  const size_t xt = sample.find("[XT]");
  ASSERT_NE(xt, std::string::npos);
  std::string cut = sample.substr(0, xt) + sample.substr(sample.find("\n[AbbinamentoAssiTeste]"));
  cut = cut.substr(0, cut.find("Base_Z=ZT") + 9);
  EXPECT_EQ(SistemaSectionProblems(cut),
            (std::vector<std::string>{
                "the last line has no line end: the file may have been cut short",
                "[AbbinamentoMandrinoTeste] Base_Mandrino names S1, which has no section [S1]",
                "[AbbinamentoAssiTesteTORNIO] Base_X names XT, which has no section [XT]",
                "[AbbinamentoAssiTesteTORNIO] Base_Z names ZT, which has no section [ZT]",
                "the file has heads but no section [ParametriGenerali], [ParametriCNC], "
                "[ParametriTORNIO], [ParametriForatrice], which every run writes: it may have "
                "been cut short",
            }));
}

// The sample cut at the line end before a section: whole heads, or the settings of some, gone
// with no line left half.
TEST(SistemaSectionsTest, ACutAtALineEndIsNamedByTheSettingsSectionsItTook) {
  const std::string sample = ReadSample();
  struct Cut {
    const char* before;
    const char* missing;
  };
  const Cut cuts[] = {
      {"[AbbinamentoAssiTesteTORNIO]",
       "[ParametriGenerali], [ParametriCNC], [ParametriTORNIO], [ParametriForatrice]"},
      {"[AbbinamentoAssiTesteForatrice]",
       "[ParametriGenerali], [ParametriCNC], [ParametriTORNIO], [ParametriForatrice]"},
      {"[ParametriTORNIO]", "[ParametriTORNIO], [ParametriForatrice]"},
      {"[ParametriForatrice]", "[ParametriForatrice]"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.before);
    const size_t at = sample.find(std::string("\n") + cut.before);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(
        SistemaSectionProblems(sample.substr(0, at + 1)),
        (std::vector<std::string>{std::string("the file has heads but no section ") + cut.missing +
                                  ", which every run writes: it may have been cut short"}));
  }
}

}  // namespace
