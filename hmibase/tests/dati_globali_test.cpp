// The global data loaded from the registry and the settings file.
#include <gtest/gtest.h>

#include "hmibase/tests/tavix_fixture.h"

namespace {

using tavix::testing::ReadData;

class DatiGlobaliTest : public tavix::testing::TavixTest {
 protected:
  // The server's keys of the fixture without the line that names value.
  static std::string RegistryWithout(const std::string& value) {
    std::string lines = ReadData("velomarch.reg");
    // Drops whatever stands before the first key, leaving text that starts at a bracket.
    lines = lines.substr(lines.find('['));
    // The quotes and the equals sign belong to the search, so a value whose name merely contains
    // this one is not matched.
    const size_t at = lines.find("\"" + value + "\"=");
    // Removes the line with its newline. On a last line without one, npos + 1 wraps to 0 and 0 -
    // at becomes a huge count, which erase limits to the rest of the text.
    if (at != std::string::npos) lines.erase(at, lines.find('\n', at) + 1 - at);
    return lines;
  }
};

TEST_F(DatiGlobaliTest, EveryValuePresentFillsThePathsAndChangesNoFile) {
  Install();
  // Taken before the load and compared after it, so any value written back to the registry shows
  // up.
  const std::string registry = RegistryText();
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_strPathPartProgramAWL, "C:\\VelomarchStation\\AWL\\");
  EXPECT_EQ(dati.m_strPathPartProgramCNC, "C:\\VelomarchStation\\CNC\\");
  EXPECT_EQ(dati.m_strPathPartProgramGP, "C:\\VelomarchStation\\GP\\");
  EXPECT_EQ(dati.m_strPathUtente, "C:\\VelomarchStation\\Utente\\");
  EXPECT_EQ(dati.m_strPathSistema, "C:\\VelomarchStation\\Sistema\\");
  EXPECT_EQ(dati.m_strPathPunti, "C:\\VelomarchStation\\Punti\\");
  EXPECT_EQ(dati.m_strPathLogErrori, "C:\\VelomarchStation\\Log\\");
  EXPECT_EQ(dati.m_strPathFileErrori, "C:\\VelomarchStation\\Aiuto\\");
  EXPECT_EQ(dati.m_strPathDefault, "C:\\VelomarchStation\\");
  EXPECT_EQ(dati.m_strFileSistemaCNF, "C:\\VelomarchStation\\Sistema\\SISTEMA.TXT");
  EXPECT_EQ(dati.m_strFileGlobali, "GLOBALI.TXT");
  EXPECT_EQ(dati.m_strFileUtente, "UTENTE.TXT");
  EXPECT_EQ(dati.m_strLingua, "ITA");
  EXPECT_EQ(dati.m_nGlobaleNumeroAllarmi, 5);
  EXPECT_EQ(dati.m_strPathModuli, HMIBASE_TEST_MODULE_DIR);
  EXPECT_EQ(RegistryText(), registry);
  EXPECT_EQ(mfc::AfxGetResourceHandle(), nullptr);  // Italian: no language module
}

TEST_F(DatiGlobaliTest, OptionalPathsTakeTheirDefaultsAndAreNotWrittenBack) {
  struct Case {
    const char* value;
    CString CDatiGlobali::*field;
    const char* expected;
  };
  // Each case removes one optional value and names the member that should receive the default. The
  // defaults start with a backslash and no drive letter, unlike the installed paths, so a default
  // cannot be mistaken for a value that was read after all.
  for (const Case& c :
       {Case{"PathPunti", &CDatiGlobali::m_strPathPunti, "\\VelomarchStation\\PTS\\"},
        Case{"PathLogErrori", &CDatiGlobali::m_strPathLogErrori, "\\VelomarchStation\\ErrorsLog\\"},
        Case{"PathFileErrori", &CDatiGlobali::m_strPathFileErrori,
             "\\VelomarchStation\\ErrorsFiles\\"},
        Case{"PathDefault", &CDatiGlobali::m_strPathDefault, "\\VelomarchStation\\"}}) {
    Install(RegistryWithout(c.value), ReadData("sistema.txt"));
    const std::string registry = RegistryText();
    CDatiGlobali dati;
    EXPECT_TRUE(dati.CaricaParametri()) << c.value;
    EXPECT_EQ(dati.*c.field, c.expected) << c.value;
    EXPECT_EQ(RegistryText(), registry) << c.value;
  }
}

TEST_F(DatiGlobaliTest, ARequiredValueMissingStopsThereAndLeavesTheSettingsAlone) {
  // The settings hold a bare section header, so a default written into them by the failed load
  // would change the text compared below.
  Install(RegistryWithout("FileSistemaCNF"), "[ParametriGenerali]\r\n");
  CDatiGlobali dati;
  EXPECT_FALSE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_strPathDefault, "C:\\VelomarchStation\\");  // read before it
  // The fields read after the missing value keep their initial state: empty texts here and -1 for
  // the number of alarms.
  EXPECT_EQ(dati.m_strFileGlobali, "");
  EXPECT_EQ(dati.m_strFileUtente, "");
  EXPECT_EQ(dati.m_strLingua, "");
  EXPECT_EQ(dati.m_nGlobaleNumeroAllarmi, -1);
  EXPECT_EQ(Settings(), "[ParametriGenerali]\r\n");

  // A required value stops the load wherever it stands, and each round installs a fresh registry
  // so that only one value is missing at a time.
  for (const char* required : {"PathPartProgramAWL", "PathSistema", "FileUtente"}) {
    Install(RegistryWithout(required), "[ParametriGenerali]\r\n");
    CDatiGlobali other;
    EXPECT_FALSE(other.CaricaParametri()) << required;
    EXPECT_EQ(Settings(), "[ParametriGenerali]\r\n") << required;
  }
  Install("", "");
  CDatiGlobali none;
  EXPECT_FALSE(none.CaricaParametri());  // no PathRegistry
}

TEST_F(DatiGlobaliTest, ARegistryTextOf128CharactersReadsAsMissing) {
  std::string lines = RegistryWithout("PathPunti");
  lines += "\"PathPunti\"=\"C:\\\\" + std::string(125, 'p') + "\"\r\n";  // 128 characters
  Install(lines, ReadData("sistema.txt"));
  CDatiGlobali dati;
  EXPECT_TRUE(dati.CaricaParametri());
  // PathPunti is optional, so the text that is too long gives the default instead of a failed
  // load.
  EXPECT_EQ(dati.m_strPathPunti, "\\VelomarchStation\\PTS\\");
  lines = RegistryWithout("PathSistema") + "\"PathSistema\"=\"C:\\\\" + std::string(124, 's') +
          "\"\r\n";
  Install(lines, ReadData("sistema.txt"));
  CDatiGlobali fits;
  // PathSistema is required, so this load succeeds only if the 127 characters were really read.
  EXPECT_TRUE(fits.CaricaParametri());
  EXPECT_EQ(fits.m_strPathSistema.GetLength(), 127);
}

TEST_F(DatiGlobaliTest, MissingSettingsGainTheirDefaults) {
  std::string lines = ReadData("velomarch.reg");
  // The unrelated entry Altro must survive when the two missing ones are added to the same
  // section.
  Install(lines.substr(lines.find('[')), "[ParametriGenerali]\r\nAltro=1\r\n");
  CDatiGlobali dati;
  EXPECT_TRUE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_nGlobaleNumeroAllarmi, -1);
  EXPECT_EQ(dati.m_strLingua, "ITA");
  const std::string settings = Settings();
  EXPECT_NE(settings.find("GlobaleNumeroAllarmi=-1"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Lingua=ITA"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Altro=1"), std::string::npos) << settings;
}

TEST_F(DatiGlobaliTest, ASettingsFileThatCannotBeWrittenUsesTheDefaultsLoggedOnce) {
  std::string lines = ReadData("velomarch.reg");
  lines = lines.substr(lines.find('['));
  // The settings file's folder does not exist: nothing can be written there.
  const size_t at = lines.find("Sistema\\\\SISTEMA.TXT");
  // Seven characters cover just the folder name Sistema. The search text includes the file name
  // because PathSistema ends in the same folder, and that value must stay as it is.
  lines.replace(at, 7, "Manca");
  Install(lines, "");
  // The second round uses a new object, so the single log entry shows that what was already logged
  // is remembered outside CDatiGlobali.
  for (int run = 0; run < 2; ++run) {
    CDatiGlobali dati;
    EXPECT_TRUE(dati.CaricaParametri());
    EXPECT_EQ(dati.m_nGlobaleNumeroAllarmi, -1);
    EXPECT_EQ(dati.m_strLingua, "ITA");
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("defaults are used"), std::string::npos) << log_[0];
}

TEST_F(DatiGlobaliTest, TheLanguageIsUpperCaseAndEnglishLoadsTheLibrarysLanguageFile) {
  // Lower case on purpose: the load has to raise it to ENG before choosing the language file.
  InstallLanguage("eng");
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_strLingua, "ENG");
  ASSERT_NE(mfc::AfxGetResourceHandle(), nullptr);
  // Loading makes the language module the current resource handle, so the plain LoadString finds
  // the English text, while the library's own module still gives the Italian one for the same
  // number.
  EXPECT_EQ(mfc::AfxGetResourceHandle(), RisorseLinguaLibreria());
  EXPECT_EQ(mfc::LoadString(8), "Message");
  EXPECT_EQ(RisorseLibreria()->String(8), "Messaggio");
}

TEST_F(DatiGlobaliTest, AnUnknownLanguageIsKeptWithTheLibrarysOwnTexts) {
  InstallLanguage("POR");
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_strLingua, "POR");
  // A language without a module leaves the handle null, and RisorseLinguaLibreria falls back to
  // the library's own resources instead of returning null.
  EXPECT_EQ(mfc::AfxGetResourceHandle(), nullptr);
  EXPECT_EQ(RisorseLinguaLibreria(), RisorseLibreria());
}

TEST_F(DatiGlobaliTest, AMissingLanguageFileKeepsTheOwnTextsLoggedOnceWithTheReason) {
  InstallLanguage("GER");
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  // The language file is missing for this load too, yet the log must not grow.
  CDatiGlobali again;
  ASSERT_TRUE(again.CaricaParametri());
  EXPECT_EQ(RisorseLinguaLibreria(), RisorseLibreria());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("TavixGerman.rcc"), std::string::npos) << log_[0];
}

TEST_F(DatiGlobaliTest, DeletingTheDataLeavesMessagesAndPagesAlive) {
  CVoceErrore voce;
  voce.m_strMessaggio = "vivo";
  {
    CDatiGlobali dati;
    // The list holds a pointer to an object on the stack. If the destructor deleted its entries,
    // it would free memory that never came from the heap.
    dati.m_listMessaggi.push_front(&voce);
    dati.m_posMessaggioCorrente = dati.m_listMessaggi.begin();
  }
  EXPECT_EQ(voce.m_strMessaggio, "vivo");
}

TEST(NomeModuloLinguaTest, TheLanguageGoesBeforeTheFirstDotOfTheFileName) {
  struct Case {
    const char* lingua;
    const char* modulo;
    const char* expected;
    const char* rcc;
  };
  // Only dots in the file name count: the one in the folder V1.2 is passed over. A name without a
  // dot gets the language in front, so CNC becomes GermanCNC. ITA and POR leave the name
  // unchanged.
  for (const Case& c : {
           Case{"ENG", "D:\\Pages\\Setup.dll", "D:\\Pages\\SetupEnglish.dll", "SetupEnglish.rcc"},
           Case{"FRA", "CNC.dll", "CNCFrench.dll", "CNCFrench.rcc"},
           Case{"GER", "CNC", "GermanCNC", "GermanCNC.rcc"},
           Case{"SPA", "D:\\x\\CNC", "D:\\x\\SpanishCNC", "SpanishCNC.rcc"},
           Case{"ENG", "D:\\V1.2\\CNC.dll", "D:\\V1.2\\CNCEnglish.dll", "CNCEnglish.rcc"},
           Case{"ITA", "D:\\V1.2\\CNC.dll", "D:\\V1.2\\CNC.dll", "CNC.rcc"},
           Case{"POR", "CNC.dll", "CNC.dll", "CNC.rcc"},
       }) {
    EXPECT_EQ(NomeModuloLingua(c.lingua, c.modulo), c.expected) << c.lingua << " " << c.modulo;
    // The resource file name loses the folder and takes .rcc in place of the extension, or
    // appended when there is none: D:\x\SpanishCNC gives SpanishCNC.rcc.
    EXPECT_EQ(FileLinguaRcc(NomeModuloLingua(c.lingua, c.modulo)), c.rcc) << c.modulo;
  }
}

}  // namespace
