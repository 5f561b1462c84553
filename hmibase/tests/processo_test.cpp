// The process records' reader, for both key sets, on settings files in a scratch drive.
#include "hmibase/processo.h"

#include <gtest/gtest.h>

#include "hmibase/impostazioni.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/win32/profile_file.h"

namespace {

// Each test writes Sistema.txt, reads it through LeggiProcessi and then checks the records as well
// as the keys the reader added to the files. The server is asked for each head's parameters during
// the same read.
class ProcessoTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    // The directories end in a backslash because names are appended to them directly: "%serv.ini"
    // becomes "D:\\Dati\\serv.ini".
    ambiente_.pathUtente = "C:\\VelomarchStation\\Utente\\";
    ambiente_.pathDefault = "D:\\Dati\\";
    ambiente_.pathPartProgramCNC = "C:\\VelomarchStation\\CNC\\";
    ambiente_.fileCalvorin = "C:\\VelomarchStation\\Utente\\calvorin.ini";
    // Serves as the base process's name when the file gives none, and so also as its section in
    // calvorin.ini.
    ambiente_.nomeBase = "MONO_CNC";
    ambiente_.server = &server_;
  }
  // Replaces the file as a whole, so a test that loops over cases starts each one without the keys
  // the reader added before.
  void Sistema(const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/Sistema.txt", text);
  }
  win32::ProfileFile SistemaFile() const {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/Sistema.txt"));
  }
  win32::ProfileFile Calvorin() const {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }
  // Both key sets build the same record type here, so differences in the results come from the
  // chiavi alone. The caller owns the records.
  std::vector<std::unique_ptr<CProcessoDati>> Leggi(const ChiaviProcesso& chiavi) {
    return LeggiProcessi<CProcessTornio>(chiavi, ambiente_);
  }

  tavix::testing::FakeServer server_;
  AmbienteProcessi ambiente_;
};

// Holds the accessor's address instead of its result, so building the table at start-up calls
// nothing and doesn't depend on the order in which globals are initialised.
struct KeySet {
  const char* name;
  const ChiaviProcesso& (*chiavi)();
  const char* suffix;  // section names: TORNIO sections of the lathe
  const char* display;
  const char* names;
};

// The empty suffix also marks the CNC row: the test below derives its cnc flag from it.
const KeySet kKeySets[] = {
    {"lathe", &ChiaviTornio, "TORNIO", "VisualizzaAssiTesteTORNIO",
     "AbbinamentoNomeProcessoTORNIO"},
    {"cnc", &ChiaviCNC, "", "VisualizzaAssiTeste", "AbbinamentoNomeProcesso"},
};

TEST_F(ProcessoTest, EmptyFileGivesOneBaseProcessAndWritesItsKeys) {
  for (const KeySet& k : kKeySets) {
    SCOPED_TRACE(k.name);
    Sistema("");
    auto processi = Leggi(k.chiavi());
    ASSERT_EQ(processi.size(), 1u);
    const CProcessoDati& p = *processi[0];
    EXPECT_EQ(p.NomeProcesso, "MONO_CNC");
    EXPECT_EQ(p.NumeroTesta, 0);
    EXPECT_EQ(p.IndiceTesta, 0);
    EXPECT_EQ(p.NumeroAssi(), 0u);
    EXPECT_TRUE(p.AssiVisualizzati.empty());
    EXPECT_EQ(p.DirectoryPP, "C:\\VelomarchStation\\CNC\\");
    EXPECT_EQ(p.DirectoryRUN, p.DirectoryPP);
    EXPECT_EQ(p.ScalaVisualizzata, 1.0);
    EXPECT_EQ(p.GlobaleMoltiplicatoreFeed, 0);
    // An axis slot that no axis fills holds -1, which keeps it apart from a real 0. Index 8 checks
    // one far from the start.
    EXPECT_EQ(p.StatoAsse[0], -1);
    EXPECT_EQ(p.ColoreAsse[8], -1);

    win32::ProfileFile file = SistemaFile();
    const std::string sfx = k.suffix;
    const bool cnc = sfx.empty();
    EXPECT_EQ(file.ReadString(k.names, "Base_NOME_PROCESSO"), "MONO_CNC");
    // The lathe's directory section has an underscore before TORNIO, so it can't be made by
    // appending the suffix as the others are.
    EXPECT_EQ(file.ReadString(cnc ? "AbbinamentoDirectoryPP" : "AbbinamentoDirectoryPP_TORNIO",
                              "Base_Directory_PP"),
              "C:\\VelomarchStation\\CNC\\");
    // "-999" stands for "not set". The reader writes it for a missing key, so the file lists what
    // can be filled in, while the record gets a usable default such as 0 for a global or 1.0 for
    // the scale.
    EXPECT_EQ(file.ReadString("AbbinamentoG_Disabilitazione" + sfx, "Base_Globale_Disabilitazione"),
              "-999");
    EXPECT_EQ(file.ReadString("AbbinamentoCoppia" + sfx, "Base_Globale_Coppia"), "-999");
    // A row with neither of its keys gets both, caption and axis, and all of them hold the
    // sentinel.
    EXPECT_EQ(file.KeyNames(k.display).size(), 18u);
    for (const std::string& key : file.KeyNames(k.display)) {
      EXPECT_EQ(file.ReadString(k.display, key), "-999") << key;
    }
    // The full set of sections the read may create. Comparing it with the file's list catches a
    // section too many as well as one missing.
    std::vector<std::string> expected = {
        k.names, cnc ? "AbbinamentoDirectoryPP" : "AbbinamentoDirectoryPP_TORNIO",
        "AbbinamentoG_Disabilitazione" + sfx, "AbbinamentoCoppia" + sfx};
    // Scale and feed multiplier belong to the CNC key set; the lathe must not leave these sections
    // behind.
    if (cnc) {
      expected.push_back("AbbinamentoScalaVisualizzata");
      expected.push_back("AbbinamentoGlobaleMoltiplicatoreFeed");
      EXPECT_EQ(file.ReadString("AbbinamentoScalaVisualizzata", "Base_ScalaVisualizzata"), "-999");
      EXPECT_EQ(
          file.ReadString("AbbinamentoGlobaleMoltiplicatoreFeed", "Base_GlobaleMoltiplicatoreFeed"),
          "-999");
    }
    expected.push_back(k.display);
    std::vector<std::string> sections = file.SectionNames();
    // Both lists are sorted, as the order of the sections in the file is not part of the rule.
    std::sort(sections.begin(), sections.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sections, expected);
    // A second read writes nothing new and reads the same.
    auto again = Leggi(k.chiavi());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->NomeProcesso, "MONO_CNC");
  }
}

TEST_F(ProcessoTest, HeadsAreReadByNameWithoutGaps) {
  for (const KeySet& k : kKeySets) {
    SCOPED_TRACE(k.name);
    // Testa1 is missing on purpose: the search goes on past it to Testa2.
    Sistema(std::string("[") + k.names + "]\r\nTesta2_NOME_PROCESSO=SECONDA\r\n");
    auto processi = Leggi(k.chiavi());
    ASSERT_EQ(processi.size(), 2u);
    EXPECT_EQ(processi[1]->NomeProcesso, "SECONDA");
    // IndiceTesta keeps the number from the key, 2, although the record sits at position 1.
    // NumeroTesta comes from a key of its own and stays 0 without it.
    EXPECT_EQ(processi[1]->IndiceTesta, 2);
    EXPECT_EQ(processi[1]->NumeroTesta, 0);
    // Its head keys were read in head form.
    EXPECT_EQ(SistemaFile().ReadString(k.display, "Visua2_X_NomeVisualizzato"), "-999");
  }
  std::string all = "[AbbinamentoNomeProcesso]\r\n";
  // One head more than needed to pass the limit. The base process takes one of the 32 places, so
  // the last head read is P31 and P32 and P33 are left out.
  for (int n = 1; n <= 33; ++n)
    all += "Testa" + std::to_string(n) + "_NOME_PROCESSO=P" + std::to_string(n) + "\r\n";
  Sistema(all);
  auto processi = Leggi(ChiaviCNC());
  ASSERT_EQ(processi.size(), 32u);
  EXPECT_EQ(processi.back()->NomeProcesso, "P31");
}

TEST_F(ProcessoTest, AxesFollowTheKeySetsLetterOrder) {
  struct Case {
    const char* name;
    const ChiaviProcesso& (*chiavi)();
    const char* text;
    std::vector<std::string> letters;
    std::vector<int16_t> kinds;
    std::vector<uint8_t> rotary;
  };
  // The keys stand in the file in the reverse of the expected order, so the order of the result
  // must come from the key set: the lathe puts Z before Y and the CNC Y before Z. The kind follows
  // the letter and not the position: Y is 1, Z is 2 and C is 5.
  const Case cases[] = {
      {"lathe Z C",
       &ChiaviTornio,
       "[AbbinamentoAssiTesteTORNIO]\r\nBase_C=AC\r\nBase_Z=AZ\r\n",
       {"Z", "C"},
       {2, 5},
       {0, 1}},
      {"cnc Y Z",
       &ChiaviCNC,
       "[AbbinamentoAssiTeste]\r\nBase_Z=AZ\r\nBase_Y=AY\r\n",
       {"Y", "Z"},
       {1, 2},
       {0, 0}},
      {"lathe Y Z",
       &ChiaviTornio,
       "[AbbinamentoAssiTesteTORNIO]\r\nBase_Z=AZ\r\nBase_Y=AY\r\n",
       {"Z", "Y"},
       {2, 1},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sistema(c.text);
    // Empties the display settings too. Otherwise the keys written for Z in one case would be
    // there for the next, and the defaults would go unchecked.
    folder_.Write("c/VelomarchStation/Utente/calvorin.ini", "");
    auto processi = Leggi(c.chiavi());
    ASSERT_EQ(processi.size(), 1u);
    const CProcessoDati& p = *processi[0];
    // An ASSERT, since the loop below indexes the record's lists by the number of expected
    // letters.
    ASSERT_EQ(p.AssiTesta, c.letters);
    for (size_t i = 0; i < c.letters.size(); ++i) {
      EXPECT_EQ(p.AssiFisiciTesta[i], "A" + c.letters[i]);
      EXPECT_EQ(p.TipoAsse[i], c.kinds[i]);
      EXPECT_EQ(p.Rotativo[i], c.rotary[i]);
      EXPECT_EQ(p.IndiceAsse[i], static_cast<int16_t>(i));
      // By default the theoretical position is shown and the real one is not; both defaults are
      // also written under the process's section.
      EXPECT_EQ(p.Teoriche[i], 1);
      const std::string l = c.letters[i];
      win32::ProfileFile calvorin = Calvorin();
      EXPECT_EQ(calvorin.ReadString("MONO_CNC", "Reali" + l), "0");
      EXPECT_EQ(calvorin.ReadString("MONO_CNC", "Teoriche" + l), "1");
      // Inches and diameter are linear axes' keys only.
      EXPECT_EQ(calvorin.ReadString("MONO_CNC", "Pollici" + l).has_value(), c.rotary[i] == 0);
      EXPECT_EQ(calvorin.ReadString("MONO_CNC", "Diametro" + l).has_value(), c.rotary[i] == 0);
    }
  }
}

TEST_F(ProcessoTest, StoredDisplayKeysAreUsed) {
  Sistema("[AbbinamentoAssiTeste]\r\nBase_X=AX\r\n");
  folder_.Write(
      "c/VelomarchStation/Utente/calvorin.ini",
      "[MONO_CNC]\r\nRealiX=1\r\nTeoricheX=0\r\nErroreX=2\r\nPolliciX=3\r\nDiametroX=0\r\n");
  auto processi = Leggi(ChiaviCNC());
  const CProcessoDati& p = *processi[0];
  // The stored values win over the defaults. Pollici is brought down to a flag, so 3 reads as 1,
  // while Errore keeps its number 2.
  EXPECT_EQ(p.Reali[0], 1);
  EXPECT_EQ(p.Teoriche[0], 0);
  EXPECT_EQ(p.Errore[0], 2);
  EXPECT_EQ(p.Pollici[0], 1);
  EXPECT_EQ(p.Diametro[0], 0);
}

TEST_F(ProcessoTest, DisplayRowsCaptionsAndSentinels) {
  // Three cases in one section: X has a caption but no axis key, Y is switched off by the
  // sentinel, and Z has both.
  Sistema(
      "[VisualizzaAssiTeste]\r\nVisuaBase_X_NomeVisualizzato=Asse X\r\n"
      "VisuaBase_Y_NomeVisualizzato=-999\r\nVisuaBase_Z_NomeVisualizzato=Z\r\n"
      "VisuaBase_Z_AsseFisico=Z1\r\n");
  auto processi = Leggi(ChiaviCNC());
  const CProcessoDati& p = *processi[0];
  // The three lists run in parallel, one entry per shown row. Y is left out of all of them, so Z
  // moves up to index 1.
  EXPECT_EQ(p.AssiVisualizzati, (std::vector<std::string>{"X", "Z"}));
  EXPECT_EQ(p.NomiVisualizzati, (std::vector<std::string>{"Asse X", "Z"}));
  // A row without its axis key names "-999", and nothing is written for it.
  EXPECT_EQ(p.AssiFisiciVisualizzati, (std::vector<std::string>{"-999", "Z1"}));
  win32::ProfileFile file = SistemaFile();
  // A row whose caption key exists is not completed, whether the caption is a name or the
  // sentinel. The A row has no key at all and gets its axis key written.
  EXPECT_FALSE(file.ReadString("VisualizzaAssiTeste", "VisuaBase_X_AsseFisico").has_value());
  EXPECT_FALSE(file.ReadString("VisualizzaAssiTeste", "VisuaBase_Y_AsseFisico").has_value());
  EXPECT_EQ(file.ReadString("VisualizzaAssiTeste", "VisuaBase_A_AsseFisico"), "-999");
}

TEST_F(ProcessoTest, ValuesPathsAndNumbers) {
  Sistema(
      "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=3\r\n"
      "[TipologiaMacchina]\r\nBase_Tipo=2\r\n"
      "[AbbinamentoMandrinoTeste]\r\nBase_Mandrino=S1\r\n"
      "[AbbinamentoORIGINI]\r\nBase_FILE_ORIGINE=%Programmi\\\r\n"
      "[AbbinamentoTOOL]\r\nBase_FILE_TOOL=C:\\a%b\\\r\n"
      "[AbbinamentoFileServizi]\r\nBase_FILE_Servizi=%serv.ini\r\n"
      "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=%PP\\\r\n"
      "[AbbinamentoG_Disabilitazione]\r\nBase_Globale_Disabilitazione=12\r\n"
      "[AbbinamentoCoppia]\r\nBase_Globale_Coppia=-999\r\n"
      "[AbbinamentoScalaVisualizzata]\r\nBase_ScalaVisualizzata=0.5\r\n"
      "[AbbinamentoGlobaleMoltiplicatoreFeed]\r\nBase_GlobaleMoltiplicatoreFeed=7x\r\n"
      "[AsseXRadialeTORNIO]\r\nBase_X_Radiale=0\r\n");
  // The answer is stored for head "3", so it can arrive only if the reader has taken the head's
  // number from the file before it asks.
  server_.SetProcessRecord("3", "G90 G71");
  auto processi = Leggi(ChiaviCNC());
  const CProcessoDati& p = *processi[0];
  EXPECT_EQ(p.NumeroTesta, 3);
  EXPECT_EQ(p.TipoMacchina, 2);
  EXPECT_EQ(p.Mandrino, "S1");
  // A "%" at the start of a path is replaced by pathDefault. In FileTool it stands in the middle
  // and is kept as it is.
  EXPECT_EQ(p.FileOrigine, "D:\\Dati\\Programmi\\");
  EXPECT_EQ(p.FileTool, "C:\\a%b\\");
  EXPECT_EQ(p.FileServizi, "D:\\Dati\\serv.ini");
  EXPECT_EQ(p.DirectoryPP, "D:\\Dati\\PP\\");
  // The run directory has no key in this file and follows the part program directory.
  EXPECT_EQ(p.DirectoryRUN, "D:\\Dati\\PP\\");
  EXPECT_EQ(p.GlobaleDisabilitazione, 12);
  // The sentinel reads as 0 here, and "7x" below reads as 7 because the number ends at the first
  // character that doesn't fit.
  EXPECT_EQ(p.GlobaleCoppia, 0);
  EXPECT_EQ(p.ScalaVisualizzata, 0.5);
  EXPECT_EQ(p.GlobaleMoltiplicatoreFeed, 7);
  EXPECT_EQ(p.XRadialeAssente, 1);  // the CNC reads no X_Radiale
  EXPECT_EQ(p.ParametriTesta, "G90 G71");
  // One process makes one server call, with the CNC's sub-system -2.
  EXPECT_EQ(
      server_.Calls(),
      (std::vector<std::string>{"GetSubSystemProcessRecord(-2, \"\", \"3\", \"PARAMETERS\")"}));
  // Present values are not written back.
  EXPECT_EQ(SistemaFile().ReadString("AbbinamentoScalaVisualizzata", "Base_ScalaVisualizzata"),
            "0.5");
}

TEST_F(ProcessoTest, LatheOnlyKeysAndServerFailure) {
  Sistema(
      "[AsseXRadialeTORNIO]\r\nBase_X_Radiale=0\r\n[InterpreteTORNIO]\r\nBase_Interprete=4\r\n"
      "[AbbinamentoNomeProcessoTORNIO]\r\nTesta1_NOME_PROCESSO=T1\r\n"
      "[AbbinamentoCoppiaTORNIO]\r\nTesta1_Globale_Coppia=-998\r\n");
  auto processi = Leggi(ChiaviTornio());
  ASSERT_EQ(processi.size(), 2u);
  // The flag is 0 when X_Radiale is 0 and is 1 for the head, which has no such key. A missing
  // interpreter reads as 1.
  EXPECT_EQ(processi[0]->XRadialeAssente, 0);
  EXPECT_EQ(processi[0]->Interprete, 4);
  EXPECT_EQ(processi[1]->XRadialeAssente, 1);
  EXPECT_EQ(processi[1]->Interprete, 1);
  // The head form takes any value but "-999" as a number.
  EXPECT_EQ(processi[1]->GlobaleCoppia, -998);
  EXPECT_EQ(processi[0]->ParametriTesta, "");  // the fake knows no head "0"
  // The base process asks first; the lathe's sub-system is -4.
  EXPECT_EQ(server_.Calls().front(), "GetSubSystemProcessRecord(-4, \"\", \"0\", \"PARAMETERS\")");
  EXPECT_FALSE(SistemaFile().ReadString("AbbinamentoScalaVisualizzata", "Base_ScalaVisualizzata"));
}

TEST(ProcessoNumeri, SettingsNumbersReadAsTheCLibraryDoes) {
  EXPECT_EQ(NumeroIntero("12abc"), 12);
  EXPECT_EQ(NumeroIntero("abc"), 0);
  EXPECT_EQ(NumeroIntero(" -7"), -7);
  // A number too large for the type gives 0, not the nearest limit.
  EXPECT_EQ(NumeroIntero("99999999999999999999"), 0);
  EXPECT_EQ(NumeroDecimale("0.25mm"), 0.25);
  EXPECT_EQ(NumeroDecimale("x"), 0.0);
  EXPECT_EQ(ColoreEsadecimale("0000FF"), 0x0000FFu);
  EXPECT_EQ(ColoreEsadecimale("0x00FF00"), 0x00FF00u);
  // The prefix may be "0x", a bare "x" or absent. A word that isn't hexadecimal, such as "verde",
  // gives 0.
  EXPECT_EQ(ColoreEsadecimale("xff"), 0xFFu);
  EXPECT_EQ(ColoreEsadecimale("verde"), 0u);
  // Once the path starts with "%", the later ones are replaced as well; without a leading one,
  // none is.
  EXPECT_EQ(RegolaPercorso("%a%b", "D:\\"), "D:\\aD:\\b");
  EXPECT_EQ(RegolaPercorso("a%b", "D:\\"), "a%b");
}

}  // namespace

namespace {

// Held writes leave the file as the same writes one by one do, in one replace per run of a
// section; reads see them before they go out.
TEST_F(ProcessoTest, HeldWritesLeaveTheFileAsWritesOneByOne) {
  const std::string start = "; top\r\n[B]\r\nk=1\r\n[C]\r\nz=3";  // no line end at the end
  folder_.Write("c/VelomarchStation/Utente/uno.ini", start);
  folder_.Write("c/VelomarchStation/Utente/due.ini", start);
  struct Write {
    const char *section, *key, *value;
  };
  // The list mixes a changed key, new keys, a new section, a section named once as "c" and once as
  // "C", a value with a line break and a header in it, and returns to sections left earlier.
  // Grouping the held writes must not change the outcome of any of them.
  const Write writes[] = {{"B", "k", "2"},          {"B", "n", "x"}, {"A", "a", "1"},
                          {"c", "z", "4"},          {"C", "w", "5"}, {"B", "m", "6"},
                          {"B", "bad", "a\r\n[X]"}, {"A", "b", "7"}};
  {
    // Without Rinvia each Scrivi goes to the file by itself; this file is the reference for the
    // other.
    FileImpostazioni oneByOne("C:\\VelomarchStation\\Utente\\uno.ini");
    for (const Write& w : writes) oneByOne.Scrivi(w.section, w.key, w.value);
  }
  const std::string held = folder_.File("c/VelomarchStation/Utente/due.ini");
  {
    FileImpostazioni file("C:\\VelomarchStation\\Utente\\due.ini");
    // From here the writes wait in the object. They must be out when it is destroyed at the end of
    // the block, which is why the files are compared after it.
    file.Rinvia();
    for (const Write& w : writes) file.Scrivi(w.section, w.key, w.value);
    EXPECT_EQ(file.Leggi("b", "N", "-999"), "x");  // held, read back as Windows names match
    // The waiting "4" hides the 3 still in the file, although it was written under "c".
    EXPECT_EQ(file.Leggi("C", "z", "-999"), "4");
    EXPECT_EQ(win32::testing::TempFolder::Read(held), start);  // nothing written yet
  }
  EXPECT_EQ(win32::testing::TempFolder::Read(held),
            win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/uno.ini")));
  // Two untouched files would be equal too, so this makes sure that the held writes did arrive.
  EXPECT_NE(win32::testing::TempFolder::Read(held), start);
}

}  // namespace
