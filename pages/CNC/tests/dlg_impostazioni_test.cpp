// The workpiece and data set-up dialogs over the page on the FakeServer, with the head's
// tables as files in the user folder.
#include "pages/CNC/dlg_impostazioni.h"

#include <QLineEdit>
#include <filesystem>
#include <fstream>

#include "pages/CNC/dlg_jog.h"
#include "pages/CNC/tests/dialoghi_fixture.h"

namespace {

using cnc::testing::DialoghiTest;

// The count of 3 and the single row T2 matter: storing T7 later has to raise the count, while T2
// shows a row being overwritten.
constexpr const char* kTool =
    "[ParametriGeneraliTool]\r\nNumeroTool=3\r\n[T2]\r\nLC=100.0000\r\nLC_O=1.0000\r\n"
    "LC_I=0.5000\r\n";
// The blank before 20.0000 is part of the data. The value still has to be read as 20, as the
// lengths worked out further down show.
constexpr const char* kCorrettori =
    "[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=2\r\n[C2]\r\nLC= 20.0000\r\n";
constexpr const char* kOrigini =
    "[ParametriGeneraliOrigini]\r\nNumeroOrigini=4\r\n[O1]\r\nZ=-300.0000\r\nX_O=2.0000\r\n";

class ImpostazioniTest : public DialoghiTest {
 protected:
  // The dialogs add register kinds 0 and 5 of an axis to get its position. Both start at 0, so a
  // test sets just the ones that count in its sums.
  void SetUp() override {
    DialoghiTest::SetUp();
    for (const char* asse : {"X", "Y", "Z"}) {
      server_.SetAxisRegister(asse, 0, 0);
      server_.SetAxisRegister(asse, 5, 0);
    }
  }
  // Writes the tables afresh, which also undoes what an earlier dialog stored. With false the
  // corrector table is merely not written; one already there stays.
  void Tabelle(bool correttori = true) {
    Utente("tool.dat", kTool);
    Utente("origin.dat", kOrigini);
    if (correttori) Utente("correz.dat", kCorrettori);
  }
  // PARAMETERS: plane (6), active tool (7), corrector (8), origin (9).
  void Parametri(double piano, double tool, double correttore, double origine) {
    std::vector<double> p(32, 0.0);
    p[6] = piano;
    p[7] = tool;
    p[8] = correttore;
    p[9] = origine;
    server_.SetRecord("PARAMETERS", p);
  }
  // Uses the page already made, or makes the standard one. A test that needs another head
  // therefore calls Page with its own text before the first Apri.
  template <class D>
  int Apri(const std::function<void(D&)>& body) {
    CPaginaCNC& page = page_ ? *page_ : Page();
    D dlg(&page);
    return Run<D>(dlg, [&](D& d) { body(d); });
  }
  std::vector<std::string> Istruzioni() {
    std::vector<std::string> out;
    for (const std::string& c : server_.Calls({"ExecSubSystemInstruction"})) {
      // Takes what stands between the first pair of quotes in the recorded call, that is the
      // instruction itself, such as G17.
      const size_t a = c.find('"') + 1;
      out.push_back(c.substr(a, c.find('"', a) - a));
    }
    // Empties the whole record, so each reading holds what was sent since the one before. Two
    // readings in a row separate the opening from the operator's actions.
    server_.ClearCalls();
    return out;
  }
  // setText makes the field report a change, so the dialog's checks run at once, as they would at
  // a keystroke.
  void Scrivi(CDialogoCNC& d, int id, const char* testo) { d.Item<QLineEdit>(id)->setText(testo); }
};

// Each row opens a new dialog on the same page, acts on it and states what was sent, which
// messages came and what was saved. The buttons come in pairs for tool and corrector: 5071 and
// 5072 store a row, 5089 and 5090 activate the number.
TEST_F(ImpostazioniTest, WorkpieceNumbersAndActivationAsOneTable) {
  Parametri(1, 0, 0, 0);
  struct Case {
    const char* name;
    std::function<void(CDlgImpostazioniPezzo&)> body;
    std::vector<std::string> inviate;
    std::vector<std::string> messaggi;
    std::string imp;  // "key=value" of calvorin.ini afterwards, "" for none
  };
  const Case cases[] = {
      {"tool 0: D0 then T0, no row",
       [&](CDlgImpostazioniPezzo& d) {
         // Number 0 has no length to store, so the store button goes off while activation stays
         // possible. D0 is sent before T0.
         Scrivi(d, 5078, "0");
         EXPECT_FALSE(d.Abilitato(5071));
         EXPECT_TRUE(d.Abilitato(5089));
         d.Clicca(5089);
       },
       {"D0", "T0"},
       {},
       "Imp_NumeroT=0"},
      {"corrector 0: stores C0 and sends D0",
       [&](CDlgImpostazioniPezzo& d) {
         // Here activation does write a row, [C0], although the store button is off; tool 0 above
         // leaves its table untouched.
         Scrivi(d, 5002, "0");
         EXPECT_FALSE(d.Abilitato(5072));
         d.Clicca(5090);
       },
       {"D0"},
       {},
       "Imp_NumeroC=0"},
      {"origin 33: the message at the keystroke, the origin part off",
       [&](CDlgImpostazioniPezzo& d) {
         Scrivi(d, 5004, "33");
         for (int id : {5077, 5005, 5099, 5073, 5091}) EXPECT_FALSE(d.Abilitato(id)) << id;
         EXPECT_EQ(d.Testo(5005), "0");
       },
       {},
       {"Numero origine errato: 33"},
       ""},
      {"65536 is out of range (mended)",
       [&](CDlgImpostazioniPezzo& d) {
         Scrivi(d, 5078, "65536");
         EXPECT_FALSE(d.Abilitato(5089));
       },
       {},
       {"Numero utensile errato: 65536"},
       ""},
      {"05 sends T5 (mended)",
       [&](CDlgImpostazioniPezzo& d) {
         // The text is taken as a number: 05 is sent as T5 and saved as 5, without the leading
         // zero.
         Scrivi(d, 5078, "05");
         d.Clicca(5089);
       },
       {"T5"},
       {},
       "Imp_NumeroT=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messaggi_.clear();
    // A row may have changed a table through its activation, so all three are written again for
    // each.
    Tabelle();
    Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
      EXPECT_EQ(Istruzioni(), std::vector<std::string>{"G17"});  // the stored plane at opening
      c.body(d);
      // The first reading emptied the record, so G17 from the opening is not in this one.
      EXPECT_EQ(Istruzioni(), c.inviate);
    });
    EXPECT_EQ(messaggi_, c.messaggi);
    if (!c.imp.empty()) {
      const size_t eq = c.imp.find('=');
      EXPECT_EQ(Leggi("calvorin.ini", "FRESA", c.imp.substr(0, eq)), c.imp.substr(eq + 1));
    }
    // The rows are told apart by what they send, as just one sends D0 and T0 and just one D0
    // alone. A new row with the same instructions would fall under the same table check.
    if (c.inviate == std::vector<std::string>{"D0", "T0"}) {
      EXPECT_EQ(FileUtente("tool.dat"), kTool);  // no row for tool 0
    }
    if (c.inviate == std::vector<std::string>{"D0"}) {
      EXPECT_NE(FileUtente("correz.dat").find("[C0]"), std::string::npos);
    }
    // Without this the next dialog would open with the numbers saved by the row before.
    Utente("calvorin.ini", "");
  }
}

TEST_F(ImpostazioniTest, WorkpieceOpeningFollowsTheStoredChoicesAndTheHead) {
  Tabelle();
  Page();
  {
    SCOPED_TRACE("axis 4 on three axes opens on button 0; another plane text is G17");
    Parametri(1, 0, 0, 0);
    // Both saved values lie outside what this head allows, axis index 4 on three axes and a plane
    // that is not one of the three. Each falls back to the first choice.
    Utente("calvorin.ini", "[FRESA]\r\nImp_IndiceAsse=4\r\nImp_PianoLavoro=G20\r\n");
    Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
      EXPECT_EQ(d.IndiceAsseScelto, 0);
      EXPECT_TRUE(d.Marcato(5077));
      EXPECT_TRUE(d.Marcato(5094));
      // Asks whether the button would show if the dialog did, so the answer does not depend on the
      // dialog being on the screen.
      EXPECT_FALSE(d.GetDlgItem(5079)->isVisibleTo(&d));  // no fourth axis
      EXPECT_EQ(Istruzioni(), std::vector<std::string>{"G17"});
    });
  }
  {
    SCOPED_TRACE("the head reports plane 2: Y is the tool axis");
    Parametri(2, 0, 0, 0);
    Utente("calvorin.ini", "[FRESA]\r\nImp_PianoLavoro=G18\r\nImp_NumeroT=7\r\n");
    // The sum checked below: 150 + 2.5 - 1.5 - 0.25 = 150.75.
    server_.SetAxisRegister("Y", 0, 150.0);
    server_.SetAxisRegister("Y", 5, 2.5);
    Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
      EXPECT_TRUE(d.Marcato(5096));
      EXPECT_EQ(d.Testo(5085), "Correttore lunghezza utensile  T secondo l'asse di lavoro  : Y");
      EXPECT_EQ(d.Testo(5086), "Correttore lunghezza utensile D secondo l'asse di lavoro  : Y");
      Scrivi(d, 5001, "1.5");
      Scrivi(d, 5006, "0.25");
      d.Clicca(5071);
    });
    // No active origin or corrector: LC = kind 0 + kind 5 - LC_O - LC_I; the count raised.
    EXPECT_EQ(Leggi("tool.dat", "T7", "LC"), "150.7500");
    EXPECT_EQ(Leggi("tool.dat", "T7", "LC_O"), "1.5000");
    EXPECT_EQ(Leggi("tool.dat", "T7", "LC_I"), "0.2500");
    // T7 lies past the stored count of 3, so storing it raises the count to 7.
    EXPECT_EQ(Leggi("tool.dat", "ParametriGeneraliTool", "NumeroTool"), "7");
  }
}

TEST_F(ImpostazioniTest, LengthsAndOriginsSubtractAlongTheToolAxisOnly) {
  Tabelle();
  Page();
  // Written after the page was made: the dialog reads the saved numbers when it opens, not when
  // the page is created.
  Utente("calvorin.ini", "[FRESA]\r\nImp_NumeroT=2\r\nImp_NumeroO=3\r\n");
  server_.SetAxisRegister("X", 0, 40.0);
  server_.SetAxisRegister("Z", 0, -50.0);
  server_.SetAxisRegister("Z", 5, 1.0);
  // Z reads -50 + 1 = -49 in all the sums that follow, corrector 2 is 20 long and origin 1 has Z
  // at -300.
  Parametri(1, 0, 2, 1);  // corrector 2 and origin 1 active, tool axis Z
  Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
    SCOPED_TRACE("origin 3 on X: nothing subtracted (mended)");
    Scrivi(d, 5005, "0.5");
    d.Clicca(5073);
    // 40 + 0 - 0.5 = 39.5. X is not the tool axis in plane 1, so the active corrector does not
    // enter. The count stays at 4 because origin 3 lies within it.
    EXPECT_EQ(Leggi("origin.dat", "O3", "X"), "39.5000");
    EXPECT_EQ(Leggi("origin.dat", "O3", "X_O"), "0.5000");
    EXPECT_EQ(Leggi("origin.dat", "ParametriGeneraliOrigini", "NumeroOrigini"), "4");
    SCOPED_TRACE("origin 3 on Z: the active corrector's length subtracted");
    d.Clicca(5065);
    Scrivi(d, 5005, "0");
    d.Clicca(5073);
    // On the tool axis the corrector counts: -49 - 0 - 20 = -69.
    EXPECT_EQ(Leggi("origin.dat", "O3", "Z"), "-69.0000");
    SCOPED_TRACE("tool 2 with X chosen: origin 1's Z and corrector 2 subtracted (mended)");
    // Chooses X again to show that the axis button has no say in a tool length, which is measured
    // along the tool axis Z.
    d.Clicca(5077);
    Scrivi(d, 5001, "0");
    Scrivi(d, 5006, "0");
    d.Clicca(5071);
    EXPECT_EQ(Leggi("tool.dat", "T2", "LC"), "231.0000");  // -49 + 300 - 20
    SCOPED_TRACE("an offset moves into LC: the sum stays");
    Scrivi(d, 5001, "3");
    // This button takes the offset out of the length without measuring anew: 231 - 3 = 228, and
    // 228 with its offset 3 is still 231.
    d.Clicca(5095);
    EXPECT_EQ(Leggi("tool.dat", "T2", "LC"), "228.0000");
    EXPECT_EQ(Leggi("tool.dat", "T2", "LC_O"), "3.0000");
  });
}

TEST_F(ImpostazioniTest, MissingTablesAndTheHiddenParts) {
  Page();
  {
    SCOPED_TRACE("no corrector file: no message, corrector part off");
    // The corrector table is the one table a dialog can do without: the check reports 3, the
    // corrector's fields go off and the rest stays usable.
    Tabelle(false);
    Parametri(1, 0, 0, 0);
    Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
      EXPECT_EQ(d.EsitoControlloFile, 3);
      for (int id : {5002, 5072, 5090}) EXPECT_FALSE(d.Abilitato(id)) << id;
      for (int id : {5078, 5071, 5004, 5073}) EXPECT_TRUE(d.Abilitato(id)) << id;
    });
    EXPECT_TRUE(messaggi_.empty());
  }
  {
    SCOPED_TRACE("NascondiTeD 1: the origin part and the axis buttons only");
    Tabelle();
    const std::string settings = Settings();
    std::string nascosto = settings;
    // 13 is the length of "NascondiTeD=0". The settings have to contain exactly that text, or
    // replace throws.
    nascosto.replace(nascosto.find("NascondiTeD=0"), 13, "NascondiTeD=1");
    folder_.Write("c/VelomarchStation/Sistema/SISTEMA.TXT", nascosto);
    Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
      for (int id : {5094, 5096, 5097, 5078, 5071, 5089, 5002, 5072, 5090})
        EXPECT_FALSE(d.Abilitato(id)) << id;
      for (int id : {5004, 5073, 5091, 5077, 5076, 5065}) EXPECT_TRUE(d.Abilitato(id)) << id;
    });
    // Puts the settings back, so the last part is not run with the tool and corrector parts
    // hidden.
    folder_.Write("c/VelomarchStation/Sistema/SISTEMA.TXT", settings);
  }
  SCOPED_TRACE("no tool file, nor a corrector file: message 61, the dialog ends");
  std::remove(folder_.File("c/VelomarchStation/Utente/tool.dat").c_str());
  std::remove(folder_.File("c/VelomarchStation/Utente/correz.dat").c_str());
  // The flag shows that the body did not run. The result cannot show it, because a dialog that
  // ends at its opening for want of a table still returns IDOK.
  bool corso = false;
  EXPECT_EQ(Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo&) { corso = true; }), mfc::IDOK);
  EXPECT_FALSE(corso);
  EXPECT_EQ(messaggi_, std::vector<std::string>{
                           "Comando \"Imposta pezzo\" non possibile: File degli UTENSILI non "
                           "dichiarato"});
}

// ---- data set-up ----

constexpr const char* kSistemaCinque =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=1\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\nBase_A=M1\r\nBase_B=M2\r\n"
    "[AbbinamentoORIGINI]\r\nBase_FILE_ORIGINE=C:\\VelomarchStation\\Utente\\origin.dat\r\n"
    "[AbbinamentoDATA_TOOL]\r\nBase_FILE_DataTool=C:\\VelomarchStation\\Utente\\datatool.dat\r\n";

// The data tables of a head with five axes, A and B being the motors M1 and M2. Testa has to come
// first in each test, since it makes the page and the files the dialog reads.
class DatiTest : public ImpostazioniTest {
 protected:
  void Testa(bool coppia, const char* tipoTool) {
    Page(kSistemaCinque);
    Utente("origin.dat", kOrigini);
    // Row D5 holds values that the dialog must replace, such as Raggio, beside others it must
    // leave alone: R, the description and VC, for which this head has no axis.
    Utente("datatool.dat", std::string("[ParametriGeneraliDataTool]\r\nNumeroDataTool=2\r\n"
                                       "TipoTool=") +
                               tipoTool +
                               "\r\n[D5]\r\nDescrizione=fresa 8\r\nR=4.0000\r\n"
                               "Raggio=3.0000\r\nVC=9.0000\r\n");
    Utente("calvorin.ini", "[FRESA]\r\nImp_NumeroDataTool=5\r\n");
    Parametri(1, 0, 0, 0);
    // Kind 1 lists the physical axes as number and name. Assigned anew, it drops what an earlier
    // Testa in the same test added. Without a pair, X and Y are physical axes too; with one they
    // are missing here and come from the pair.
    server_.elementi[1] = {"1", "M1", "2", "M2", "3", "Z"};
    if (!coppia) server_.elementi[1].insert(server_.elementi[1].end(), {"4", "X", "5", "Y"});
    if (coppia) {
      server_.elementi[2] = {"X", "1", "Y", "-"};
      // The configuration is a run of names and values; a to f merely fill the places between. The
      // second motor's closing quote is missing on purpose of the data, and M2 must be found all
      // the same: V_L2 is expected at its 2.5.
      server_.configurazioni["X"] = {"Name_1",      "X",      "Kind_Axis_0", "0x10000", "a",
                                     "b",           "c",      "d",           "e",       "f",
                                     "Axis_name_1", "\"M1\"", "Axis_name_2", "\"M2"};
    }
    for (const char* asse : {"X", "Y", "Z", "M1", "M2"}) server_.SetAxisRegister(asse, 0, 0);
    // Register kind 4 gives the values that are stored for the axes. They all differ, so a value
    // in the wrong key shows.
    server_.SetAxisRegister("X", 4, 10.0);
    server_.SetAxisRegister("Y", 4, 20.0);
    server_.SetAxisRegister("Z", 4, 30.0);
    server_.SetAxisRegister("M1", 4, 1.5);
    server_.SetAxisRegister("M2", 4, 2.5);
  }
  void Memorizza(const char* raggio) {
    Apri<CDlgImpostazioniDati>([&](CDlgImpostazioniDati& d) {
      // The row's 3.0000 is shown without its decimals. This also confirms that the dialog opened
      // on row 5, the one saved in calvorin.ini.
      EXPECT_EQ(d.Testo(5003), "3");
      Scrivi(d, 5003, raggio);
      d.Clicca(5072);
    });
  }
  std::string D5(const char* chiave) { return Leggi("datatool.dat", "D5", chiave); }
};

TEST_F(DatiTest, AKinematicPairStoresTheAxesAndItsMotors) {
  Testa(true, "2");
  Memorizza("4.5");
  // Each motor is stored twice, as it is and with 100 added: 1.5 gives V_L1 = 1.5 and V_O_L1 =
  // 101.5. A pair has two motors, so both third values stay at 0.
  const std::pair<const char*, const char*> attesi[] = {
      {"VX", "10.0000"},      {"VY", "20.0000"},  {"VZ", "30.0000"},         {"VA", "1.5000"},
      {"VB", "2.5000"},       {"V_L1", "1.5000"}, {"V_L2", "2.5000"},        {"V_O_L1", "101.5000"},
      {"V_O_L2", "102.5000"}, {"V_L3", "0.0000"}, {"V_O_L3", "0.0000"},      {"Raggio", "4.5000"},
      {"R", "4.0000"},        {"VC", "9.0000"},   {"Descrizione", "fresa 8"}};
  for (auto [chiave, valore] : attesi) EXPECT_EQ(D5(chiave), valore) << chiave;
}

TEST_F(DatiTest, WithoutAPairOrOfAnotherKindOnlyWhatTheKindStores) {
  Testa(false, "2");
  Memorizza("4.5");
  EXPECT_EQ(D5("V_L1"), "0.0000");
  // With no pair the motor counts as 0 and the 100 remains.
  EXPECT_EQ(D5("V_O_L1"), "100.0000");
  EXPECT_EQ(D5("V_O_L2"), "100.0000");
  EXPECT_EQ(D5("VX"), "10.0000");
  EXPECT_EQ(D5("VA"), "0.0000");  // M1 is a head axis but no motor of a pair
  // The old page goes first, because Testa builds a new one. Testa also rewrites the table, so the
  // zeros below cannot be left over from the first half: with kind 0 just the radius is stored.
  page_.reset();
  Testa(false, "0");
  Memorizza("6");
  EXPECT_EQ(D5("Raggio"), "6.0000");
  EXPECT_EQ(D5("VX"), "0.0000");
  EXPECT_EQ(D5("V_O_L1"), "0.0000");
}

TEST_F(DatiTest, ZeroActivatesWithoutARowAndOriginsSubtractOnlyTheOffset) {
  Testa(true, "2");
  Parametri(1, 7, 2, 1);
  server_.SetAxisRegister("Z", 0, -50.0);
  std::string prima;
  Apri<CDlgImpostazioniDati>([&](CDlgImpostazioniDati& d) {
    Istruzioni();
    // Taken after the opening and not before it, because loading the row already writes to the
    // file. What is compared below is thus the effect of activating D0 alone.
    prima = FileUtente("datatool.dat");  // row D5 as loaded, its missing keys written back
    Scrivi(d, 5002, "0");
    EXPECT_FALSE(d.Abilitato(5072));
    EXPECT_TRUE(d.Abilitato(5090));
    d.Clicca(5090);
    EXPECT_EQ(Istruzioni(), std::vector<std::string>{"D0"});
    d.Clicca(5065);
    Scrivi(d, 5004, "2");
    Scrivi(d, 5005, "1");
    d.Clicca(5073);
  });
  EXPECT_EQ(FileUtente("datatool.dat"), prima);  // nothing written for D0 (mended)
  // -50 + 0 - 1 = -51. Corrector 2 and origin 1 are active, but this dialog leaves them out of the
  // sum, unlike the workpiece dialog.
  EXPECT_EQ(Leggi("origin.dat", "O2", "Z"), "-51.0000");
}

TEST_F(DatiTest, AShortHeadAndAShortConfigurationReadNothingPastTheirEnds) {
  Page(
      "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
      "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Z=Z\r\n"
      "[AbbinamentoORIGINI]\r\nBase_FILE_ORIGINE=C:\\VelomarchStation\\Utente\\origin.dat\r\n"
      "[AbbinamentoDATA_TOOL]\r\nBase_FILE_DataTool=C:\\VelomarchStation\\Utente\\datatool."
      "dat\r\n");
  Utente("origin.dat", kOrigini);
  Utente("datatool.dat", "[ParametriGeneraliDataTool]\r\nTipoTool=2\r\n");
  Parametri(1, 0, 0, 0);
  server_.elementi[1] = {"1", "X", "2", "Z"};
  server_.elementi[2] = {"Q", "1", "R", "-"};
  // Thirteen texts are one fewer than the full configuration in Testa. The pair is still listed,
  // but its kind stays 0 instead of taking 0x70000 from the short answer.
  server_.configurazioni["Q"] = std::vector<std::string>(13, "0x70000");
  server_.SetAxisRegister("X", 4, 1);
  server_.SetAxisRegister("Z", 4, 3);
  Apri<CDlgImpostazioniDati>([&](CDlgImpostazioniDati& d) {
    // With two axes the third place is an empty name, which gives 0 in VZ.
    EXPECT_EQ(d.AssiFisiciPrincipali[2], "");
    ASSERT_EQ(d.CoppieVirtuali.size(), 1u);
    EXPECT_EQ(d.CoppieVirtuali[0].Kind_Axis_0, 0);
    Scrivi(d, 5002, "1");
    d.Clicca(5072);
  });
  EXPECT_EQ(Leggi("datatool.dat", "D1", "VX"), "1.0000");
  // The keys are filled by place in the head's list and not by axis letter: X first, Z second.
  EXPECT_EQ(Leggi("datatool.dat", "D1", "VY"), "3.0000");  // Z is the head's second axis
  EXPECT_EQ(Leggi("datatool.dat", "D1", "VZ"), "0.0000");
}

TEST_F(DatiTest, AMissingToolDataFileEndsTheDialogAndIsNotMade) {
  Testa(false, "0");
  // Testa has just written the table, so it is removed after that call and before the dialog
  // opens.
  std::remove(folder_.File("c/VelomarchStation/Utente/datatool.dat").c_str());
  EXPECT_EQ(Apri<CDlgImpostazioniDati>([](CDlgImpostazioniDati&) { FAIL(); }), mfc::IDOK);
  EXPECT_EQ(messaggi_, std::vector<std::string>{
                           "Comando \"Imposta pezzo\" non possibile: File dei Data Tool non "
                           "dichiarato"});
  EXPECT_FALSE(std::ifstream(folder_.File("c/VelomarchStation/Utente/datatool.dat")).good());
}

}  // namespace

namespace {

TEST_F(ImpostazioniTest, TheSampleMachinesTablesOpenTheDialogAndTakeAnOrigin) {
  // The folder is given by the build. Its files are copied into the test's own drive C:, so
  // storing an origin does not change the sample.
  const std::string machine = VELOMARCH_MACHINE_DIR;
  folder_.Write("c/VelomarchStation/Utente/Sistema.txt",
                win32::testing::TempFolder::Read(machine + "/UTENTE/Sistema.txt"));
  for (const char* tabella : {"origin.dat", "tool.dat", "correz.dat", "datatool.dat"})
    folder_.Write(std::string("c/") + tabella,
                  win32::testing::TempFolder::Read(machine + "/" + tabella));
  // Page writes the text it is given over Sistema.txt, so the copied file is read back and handed
  // to it.
  CPaginaCNC& page = Page(FileUtente("Sistema.txt"));
  ASSERT_EQ(page.ProcessoAttivo->FileOrigine, "C:\\origin.dat");
  Parametri(1, 0, 0, 0);
  server_.SetAxisRegister("X", 0, 12.25);
  server_.SetAxisRegister("X", 5, 0.5);
  Utente("calvorin.ini", "[FRESA]\r\nImp_NumeroO=1\r\n");
  // If the dialog ended at its opening, the checks inside the body would be skipped without
  // failing; this flag catches that.
  bool aperto = false;
  Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
    aperto = true;
    EXPECT_EQ(d.EsitoControlloFile, 0);
    d.Clicca(5073);
  });
  EXPECT_TRUE(aperto);
  EXPECT_TRUE(messaggi_.empty());
  // 12.25 + 0.5 = 12.75, stored under X because no other axis was chosen.
  EXPECT_EQ(win32::ProfileFile(folder_.File("c/origin.dat")).ReadString("O1", "X"), "12.7500");
  page_.reset();
  Page(FileUtente("Sistema.txt"));
  aperto = false;
  Apri<CDlgImpostazioniDati>([&](CDlgImpostazioniDati&) { aperto = true; });
  EXPECT_TRUE(aperto);
}

}  // namespace

namespace {

TEST_F(ImpostazioniTest, WithoutAHeadTheDialogsEndAtOnce) {
  CPaginaCNC& page = Page();
  // Without a head the result is IDCANCEL and no message is expected, in contrast to a missing
  // table, which gives a message and IDOK.
  page.ProcessoAttivo = nullptr;  // as before the set-up found a process
  const auto corre = [](mfc::Dialog&) { ADD_FAILURE() << "the dialog ran"; };
  mfc::Dialog::SetModalHook(corre);
  CDlgImpostazioniPezzo pezzo(&page);
  EXPECT_EQ(pezzo.DoModal(), mfc::IDCANCEL);
  CDlgImpostazioniDati dati(&page);
  EXPECT_EQ(dati.DoModal(), mfc::IDCANCEL);
  CDlgJog jog(&page);
  EXPECT_EQ(jog.DoModal(), mfc::IDCANCEL);
  mfc::Dialog::SetModalHook({});
}

}  // namespace

namespace {

TEST_F(ImpostazioniTest, ATableThatCannotBeWrittenSaysSo) {
  Tabelle();
  Page();
  Parametri(1, 0, 0, 0);
  server_.SetAxisRegister("Z", 0, 10.0);
  Utente("calvorin.ini", "[FRESA]\r\nImp_NumeroT=2\r\n");
  // The tool table's path names a folder: it reads as a table but cannot be replaced.
  std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente/cartella.dat"));
  // Changed on the live page, so the dialog takes the new path without Sistema.txt being read
  // again.
  page_->ProcessoAttivo->FileTool = "C:\\VelomarchStation\\Utente\\cartella.dat";
  Apri<CDlgImpostazioniPezzo>([&](CDlgImpostazioniPezzo& d) {
    Scrivi(d, 5078, "7");
    d.Clicca(5071);
  });
  // The box's caption is the sentence and its text the path of the table, joined by the recorder's
  // colon. The failed store is reported once.
  EXPECT_EQ(messaggi_, std::vector<std::string>{"Scrittura della tabella non riuscita: "
                                                "C:\\VelomarchStation\\Utente\\cartella.dat"});
}

}  // namespace
