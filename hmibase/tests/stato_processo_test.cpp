// The process state and the server values of the process pages, for both page kinds, on the
// FakeServer and a recording view.
#include "hmibase/stato_processo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/win32/profile_file.h"

namespace {

// Runs the process-state object against a fake server, a settings file in a temporary folder and a
// view that records instead of drawing. A test sets registers, globals or ini keys, calls one
// method, then reads the result from the view's maps, the server's call list or the file. The
// fixture gives its CNC and lathe objects the same server, process data, settings path and view,
// so what one shows overwrites what the other showed. Tests that must know which page touched a
// control build a second lathe with a view of its own. The last tests cover free functions and
// need no fixture.
class VistaFinta : public IVistaProcesso {
 public:
  void SetTesto(int id, const std::string& testo) override {
    testi[id] = testo;
    // Counting apart from the text lets a test tell a rewrite of the same text from no write at
    // all.
    ++scritture[id];
  }
  void Mostra(int id, bool on) override { visibile[id] = on; }
  void Abilita(int id, bool on) override { abilitato[id] = on; }
  // The text carries the requested id, so an expectation such as "s25" checks which string was
  // asked for without needing real resources.
  std::string Stringa(int id) override { return "s" + std::to_string(id); }
  void SetToolTip(int id, const std::string& testo) override { tooltip[id] = testo; }
  bool LeggiListato(const std::string& path) override {
    listato.push_back("leggi " + path);
    // A path containing MANCA plays a program that cannot be read; any other path loads.
    return path.find("MANCA") == std::string::npos;
  }
  void SvuotaListato() override { listato.push_back("svuota"); }
  void ImpostaGrafica(const CProcessoDati& p, const std::string& nome, double scala) override {
    // std::to_string prints six decimals, so 0.5 is logged as 0.500000. An empty name leaves two
    // blanks in a row, as in "FRESA  0.500000".
    grafica.push_back(p.NomeProcesso + " " + nome + " " + std::to_string(scala));
  }
  void CancellaGrafica() override { grafica.push_back("cancella"); }
  void InvalidaValoriMostrati() override { ++invalidati; }
  std::map<int, std::string> tooltip;
  std::vector<std::string> listato;
  std::vector<std::string> grafica;
  int invalidati = 0;
  // Reading an id that was never set through operator[] inserts false, so a test that must prove a
  // control was not touched uses count() instead.
  std::map<int, bool> visibile;
  std::map<int, bool> abilitato;
  std::map<int, std::string> testi;
  std::map<int, int> scritture;
};

class StatoProcessoTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    // Just the folder is made here. The settings file does not exist until a test or the code
    // under test writes to it, so keys start out missing.
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
    processo_.NomeProcesso = "FRESA";
    processo_.NumeroTesta = 3;
    processo_.AssiTesta = {"X"};
    processo_.AssiFisiciTesta = {"X1"};
    // Both objects hold pointers to the fixture's members, so a test that changes processo_ or
    // server_ later changes what both of them see.
    for (StatoProcesso* s : {&cnc_, &tornio_}) {
      s->server = &server_;
      s->fileImpostazioni = "C:\\VelomarchStation\\Utente\\calvorin.ini";
      s->processo = &processo_;
    }
  }
  win32::ProfileFile Calvorin() const {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }

  tavix::testing::FakeServer server_;
  CProcessoDati processo_;
  // Must stay declared before cnc_ and tornio_: members are built in declaration order and both
  // initialisers take this view.
  VistaFinta vista_;
  StatoProcesso cnc_{DescrizioneCNC(), vista_};
  StatoProcesso tornio_{DescrizioneTornio(), vista_};
};

TEST_F(StatoProcessoTest, CycleStateIsCreatedLoadedAndWritten) {
  // Starting from 7 shows that the 0 comes from the acquisition, which also adds the three missing
  // keys with the value 0.
  cnc_.cicloInCorso = 7;
  cnc_.AquisisciStatoProcsso();
  EXPECT_EQ(cnc_.cicloInCorso, 0);
  for (const char* key : {"CicloInCorso", "CicloInPassoPasso", "CicloInHold"}) {
    EXPECT_EQ(Calvorin().ReadString("FRESA", key), "0") << key;
  }
  EXPECT_TRUE(server_.Calls().empty());  // no global with both numbers 0

  cnc_.cicloInCorso = 3;
  cnc_.cicloInHold = 1;
  cnc_.ScriviStatoProcsso();
  // The values are cleared in memory after the write, so the 3 and the 1 found below can only have
  // come back from the file.
  cnc_.cicloInCorso = cnc_.cicloInHold = 0;
  cnc_.globaleComandiMacchina = 40;
  cnc_.globaleStatoMacchina = 41;
  cnc_.AquisisciStatoProcsso();
  EXPECT_EQ(cnc_.cicloInCorso, 3);
  // The machine state follows the running flag that was just read, here 3.
  EXPECT_EQ(cnc_.statoMacchina, 3);
  EXPECT_EQ(cnc_.cicloInHold, 1);
  // The running flag goes to the commands global, the hold flag to the machine-state one.
  EXPECT_EQ(server_.Global(40), 3.0);
  EXPECT_EQ(server_.Global(41), 1.0);
}

TEST_F(StatoProcessoTest, RunTimeIsStoredAndShown) {
  // 3725.9 seconds are 1 hour (3600), 2 minutes (120) and 5.9 seconds. The file keeps the decimals
  // under the program name as key, while the display drops the fraction.
  cnc_.ScriviTempo(3725.9, "PEZZO.NC");
  EXPECT_EQ(Calvorin().ReadString("FRESA", "PEZZO.NC"), "3725.9");
  EXPECT_EQ(vista_.testi[kIdTempoEsecuzione], "(01:02:05)");
}

TEST_F(StatoProcessoTest, AxisValueByKindFormatAndState) {
  // With the last argument 0 the process flags choose the register: Reali reads number 1 here, and
  // Teoriche reads number 0 in the failed-read test.
  processo_.Reali[0] = 1;
  processo_.Diametro[0] = 1;
  processo_.Pollici[0] = 1;
  server_.SetAxisRegister("X1", 1, 10.0);
  server_.SetAxisRegister("X1", 12, 0);
  double ultimo = 0;
  short bit2 = 0;
  cnc_.AxisValueRefresh("X1", 5004, &ultimo, 0, false, 0, &bit2, 0);
  // The diameter flag doubles 10.0 to 20.0, and the inch flag divides by 25.4, giving 0.7874 with
  // four decimals and the inch mark.
  EXPECT_EQ(vista_.testi[5004], "0.7874\"");
  // The remembered value is the doubled one before the inch conversion. The caller keeps it
  // between calls, so the same variable has to be passed each time.
  EXPECT_EQ(ultimo, 20.0);
  EXPECT_EQ(processo_.StatoAsse[0], 0);

  // The same value again writes nothing; a bit-26 change alone rewrites it.
  cnc_.AxisValueRefresh("X1", 5004, &ultimo, 0, false, 0, &bit2, 0);
  EXPECT_EQ(vista_.scritture[5004], 1);
  server_.SetAxisRegister("X1", 12, 1 << 26);
  cnc_.AxisValueRefresh("X1", 5004, &ultimo, 0, false, 0, &bit2, 0);
  EXPECT_EQ(vista_.scritture[5004], 2);
  // Bit 26 of register 12 also ends up in StatoAsse, at the index of the axis in the head's list.
  EXPECT_EQ(processo_.StatoAsse[0], 1);

  // Kind 32 reads no status word.
  processo_.Pollici[0] = processo_.Diametro[0] = 0;
  server_.SetAxisRegister("X1", 32, 1.23456789);
  // The setup calls are dropped from the log so that the comparison below covers just the refresh,
  // which must make a single read.
  server_.ClearCalls();
  double distanza = 0;
  cnc_.AxisValueRefresh("X1", 5016, &distanza, 0, false, 0, nullptr, 32);
  EXPECT_EQ(server_.Calls(), std::vector<std::string>{"ReadAxisRegister(1, \"X1\", 0, 32)"});
  // The CNC page prints three decimals, so 1.23456789 becomes 1.235. The lathe page keeps six
  // significant digits and shows 1.23457.
  EXPECT_EQ(vista_.testi[5016], "1.235");
  // The lathe gets its own remembered value. Passing distanza, which already holds 1.23456789,
  // would count as unchanged and write nothing.
  double distanzaTornio = 0;
  tornio_.AxisValueRefresh("X1", 5016, &distanzaTornio, 0, false, 0, nullptr, 32);
  EXPECT_EQ(vista_.testi[5016], "1.23457");
}

TEST_F(StatoProcessoTest, FailedReadThenTheOldValueShowsTheValue) {
  server_.SetAxisRegister("X1", 0, 5.0);
  processo_.Teoriche[0] = 1;
  double ultimo = 0;
  cnc_.AxisValueRefresh("X1", 5004, &ultimo, 0, false, 0, nullptr, 0);
  EXPECT_EQ(vista_.testi[5004], "5.000");
  server_.SetAnswerError(7);
  cnc_.AxisValueRefresh("X1", 5004, &ultimo, 0, false, 0, nullptr, 0);
  EXPECT_EQ(vista_.testi[5004], "Errore = 7");
  server_.SetAnswerError(0);
  // The register still holds 5.0, the value shown before the error. Comparing it with the
  // remembered value alone would leave the error text on the screen.
  cnc_.AxisValueRefresh("X1", 5004, &ultimo, 0, false, 0, nullptr, 0);
  EXPECT_EQ(vista_.testi[5004], "5.000");
}

TEST_F(StatoProcessoTest, ManualFeedAndVariables) {
  double pct = 1;
  // The percentage starts at 1 to prove that it is overwritten with 0 when the reads fail, not
  // left as the caller had it.
  EXPECT_EQ(cnc_.GetFeedManual(&pct), 0.0);  // every read fails
  EXPECT_EQ(pct, 0.0);
  processo_.AssiFisiciTesta = {"X1", "Y1"};
  server_.SetAxisRegister("X1", 62, 100);
  server_.SetAxisRegister("Y1", 62, 300);
  server_.SetAxisRegister("Y1", 25, 600);
  // The result is the 300 of Y1, neither the first axis nor the sum of both. The percentage
  // relates it to register 25 of the same axis: 300 / 600 = 50. X1 has no register 25 set.
  EXPECT_EQ(cnc_.GetFeedManual(&pct), 300.0);
  EXPECT_EQ(pct, 50.0);

  server_.SetPVar(5, 2.5);
  server_.ClearCalls();
  EXPECT_EQ(cnc_.GetPVar(5), 2.5);
  EXPECT_EQ(tornio_.GetPVar(5), 2.5);
  // Both pages send head number 3 as text and differ just in the first argument, -2 for the CNC
  // and -4 for the lathe.
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{
                "GetSubSystemProcessParameters(-2, \"\", \"3\", \"VALUE_P\", 5, 5, 0)",
                "GetSubSystemProcessParameters(-4, \"\", \"3\", \"VALUE_P\", 5, 5, 0)"}));
  cnc_.SetGVar(12, 4.5);
  EXPECT_EQ(cnc_.GetGVar(12), 4.5);
  // A variable that was never set reads as 0.
  EXPECT_EQ(cnc_.GetGVar(13), 0.0);
}

TEST_F(StatoProcessoTest, ActivationLaysOutRowsAndGroups) {
  processo_.AssiTesta = {"X", "Y", "Z"};
  // There are fewer display names than axes: the first row takes "Xv" and the other two fall back
  // to the head's axis names.
  processo_.NomiVisualizzati = {"Xv"};
  cnc_.AttivaProcesso(&processo_);
  EXPECT_EQ(vista_.testi[5045], "FRESA");
  EXPECT_EQ(vista_.testi[5001], "Xv");  // a display row replaces the head axis caption
  EXPECT_EQ(vista_.testi[5002], "Y");
  // Control ids do not run in row order: the third caption is 5015, not 5003.
  EXPECT_EQ(vista_.testi[5015], "Z");
  for (int id : {5001, 5007, 5013, 5016, 5003, 5023}) EXPECT_TRUE(vista_.visibile[id]) << id;
  for (int id : {5004, 5010, 5077, 5074, 5091}) EXPECT_FALSE(vista_.visibile[id]) << id;
  EXPECT_TRUE(vista_.visibile[5028]);
  EXPECT_TRUE(vista_.visibile[5129]);
  // No spindle: value and percentage hidden, caption and bar disabled; no torque global.
  EXPECT_FALSE(vista_.visibile[5018]);
  EXPECT_FALSE(vista_.visibile[5030]);
  EXPECT_FALSE(vista_.abilitato[5017]);
  EXPECT_FALSE(vista_.abilitato[5029]);
  EXPECT_FALSE(vista_.visibile[5127]);
  EXPECT_FALSE(vista_.visibile[5072]);
  EXPECT_EQ(cnc_.processo, &processo_);
  // The lathe has six slots and no bitmaps.
  VistaFinta lathe;
  StatoProcesso tornio(DescrizioneTornio(), lathe);
  // A spindle name and a torque global reverse the hidden state checked above: 5018 and 5072 are
  // now shown.
  processo_.Mandrino = "S1";
  processo_.GlobaleCoppia = 9;
  tornio.AttivaProcesso(&processo_);
  // A count of 0 proves the lathe never addressed these controls, which is stronger than finding
  // them hidden. It needs the separate view, because the CNC activation has already set both ids
  // in vista_.
  EXPECT_EQ(lathe.visibile.count(5074), 0u);
  EXPECT_EQ(lathe.visibile.count(5129), 0u);
  EXPECT_TRUE(lathe.visibile[5018]);
  EXPECT_TRUE(lathe.visibile[5072]);
}

TEST_F(StatoProcessoTest, HeadInstructionsAreSentOnlyInThePollsForms) {
  processo_.NumeroTesta = 0;
  server_.ClearCalls();
  cnc_.InviaIstruzioniProcesso();
  const std::string tail = "\"\", 0, 0, 0, 0, -1)";
  // No key exists yet, so the defaults O0, T0, D0 and G17 are sent, in that order, and stored.
  // Head 0 gives 0 as the first argument.
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{"ExecSubSystemInstruction(0, \"O0\", " + tail,
                                      "ExecSubSystemInstruction(0, \"T0\", " + tail,
                                      "ExecSubSystemInstruction(0, \"D0\", " + tail,
                                      "ExecSubSystemInstruction(0, \"G17\", " + tail}));
  EXPECT_EQ(Calvorin().ReadString("FRESA", "Piano"), "G17");
  // A text that would move the machine is not sent.
  win32::ProfileFile file = Calvorin();
  ASSERT_TRUE(file.WriteString("FRESA", "Tool", "G0 X500"));
  processo_.NumeroTesta = 2;
  server_.ClearCalls();
  cnc_.InviaIstruzioniProcesso();
  // Three calls instead of four, with D0 second: the rejected tool text is left out without a
  // default in its place, and the instructions after it still go out. Head 2 is passed as -2.
  EXPECT_EQ(server_.Calls().size(), 3u);
  EXPECT_EQ(server_.Calls()[1], "ExecSubSystemInstruction(-2, \"D0\", " + tail);
  // The lathe sends nothing.
  server_.ClearCalls();
  tornio_.InviaIstruzioniProcesso();
  EXPECT_TRUE(server_.Calls().empty());
}

TEST_F(StatoProcessoTest, ANewProcessGainsEveryKeyAndShowsItsDefaults) {
  processo_.NumeroTesta = 0;
  processo_.FileServizi = "C:\\VelomarchStation\\Utente\\servizi.txt";
  processo_.ScalaVisualizzata = 0.5;
  cnc_.globaleUnitaSelezionata = 12;
  server_.ClearCalls();
  cnc_.DefinisciProcsso();
  EXPECT_EQ(vista_.testi[5062], "s25");  // AUTOMATICA
  EXPECT_EQ(vista_.testi[5063], "s27");  // CNC
  EXPECT_EQ(vista_.testi[5064], "0");    // from block 0 (mode 1, block 0)
  EXPECT_EQ(vista_.testi[5066], "(00:00:00)");
  EXPECT_EQ(vista_.testi[5044], "");
  EXPECT_EQ(vista_.testi[5112], "s45");  // the caption alone on the CNC page
  // No program is stored, so the listing is emptied and no load is tried.
  EXPECT_EQ(vista_.listato, std::vector<std::string>{"svuota"});
  EXPECT_EQ(vista_.grafica, std::vector<std::string>{"FRESA  0.500000"});
  EXPECT_EQ(vista_.invalidati, 1);
  // Stored texts and display defaults go to calvorin.ini. The five mode and block keys checked
  // further down go to the file named by FileServizi.
  const std::map<std::string, std::string> calvorin = {{"UltimoProgrammaScelto", ""},
                                                       {"StringaMDI", ""},
                                                       {"Reali", "0"},
                                                       {"Teoriche", "1"},
                                                       {"Errore", "0"},
                                                       {"Var_G", "0"},
                                                       {"NomeVar_G", "s45"},
                                                       {"Var_P", "0"},
                                                       {"NomeVar_P", "s44"},
                                                       {"Origine", "O0"},
                                                       {"Tool", "T0"},
                                                       {"Correttore", "D0"},
                                                       {"Piano", "G17"}};
  const win32::ProfileFile file = Calvorin();
  // value_or("missing") keeps an absent key apart from one written with an empty value, such as
  // UltimoProgrammaScelto.
  for (const auto& [key, value] : calvorin)
    EXPECT_EQ(file.ReadString("FRESA", key).value_or("missing"), value) << key;
  EXPECT_EQ(file.ReadString("FRESA", "Esecuzione").value_or("missing"), "missing");
  const win32::ProfileFile services(folder_.File("c/VelomarchStation/Utente/servizi.txt"));
  for (const auto& [key, value] : std::map<std::string, std::string>{{"Esecuzione", "1"},
                                                                     {"EseguiSlash", "0"},
                                                                     {"Funzionamento", "1"},
                                                                     {"StarNumeroBlocco", "1"},
                                                                     {"NumeroBlocco", "0"}})
    EXPECT_EQ(services.ReadString("FRESA", key).value_or("missing"), value) << key;
  // The head's number to the PLC, then its four instructions.
  const std::vector<std::string> calls = server_.Calls();
  // A fatal check, because the lines below index into the list. The five calls are one register
  // write and four instructions.
  ASSERT_EQ(calls.size(), 5u);
  // The expected value for head 0 is 0, so the call itself is checked as well to show that a write
  // took place.
  EXPECT_EQ(server_.Global(12), 0.0);
  // rfind with position 0 returns 0 just when the text starts with the prefix, so the remaining
  // arguments are left open.
  EXPECT_EQ(calls[0].rfind("SetSubSystemRegistry(1", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1].rfind("ExecSubSystemInstruction(0, \"O0\"", 0), 0u) << calls[1];
}

TEST_F(StatoProcessoTest, TheDefinitionShowsTheStoredProgramModesAndTime) {
  processo_.FileServizi = "C:\\VelomarchStation\\Utente\\servizi.txt";
  win32::ProfileFile file = Calvorin();
  ASSERT_TRUE(file.WriteString("FRESA", "UltimoProgrammaScelto", "C:\\CNC\\A&B.PRG"));
  // The run time is stored under the file name without its folder, although the chosen program is
  // stored with the full path.
  ASSERT_TRUE(file.WriteString("FRESA", "A&B.PRG", "3725.9"));
  ASSERT_TRUE(file.WriteString("FRESA", "Var_G", "205"));
  ASSERT_TRUE(file.WriteString("FRESA", "NomeVar_G", "Variabile E"));
  win32::ProfileFile services(folder_.File("c/VelomarchStation/Utente/servizi.txt"));
  ASSERT_TRUE(services.WriteString("FRESA", "Esecuzione", "2"));
  ASSERT_TRUE(services.WriteString("FRESA", "Funzionamento", "3"));
  ASSERT_TRUE(services.WriteString("FRESA", "StarNumeroBlocco", "-1"));
  ASSERT_TRUE(services.WriteString("FRESA", "NumeroBlocco", "-65"));
  cnc_.DefinisciProcsso();
  EXPECT_EQ(vista_.testi[5044], "A&B.PRG");
  EXPECT_EQ(vista_.tooltip[5061], "C:\\CNC\\A&B.PRG");  // as it is: Qt shows "&" as written
  EXPECT_EQ(vista_.testi[5066], "(01:02:05)");
  // Mode 2 gives string 26 where mode 1 gave 25, and Funzionamento 3 gives string 29 where 1 gave
  // 27.
  EXPECT_EQ(vista_.testi[5062], "s26");
  EXPECT_EQ(vista_.testi[5063], "s29");
  // Block -65 in mode -1 is shown as a text instead of a number, while numeroBlocco keeps the -65.
  EXPECT_EQ(vista_.testi[5064], "Rip.C.");
  EXPECT_EQ(vista_.testi[5112], "Variabile E");
  EXPECT_EQ(vista_.listato, std::vector<std::string>{"leggi C:\\CNC\\A&B.PRG"});
  EXPECT_EQ(cnc_.numeroBlocco, -65);
  EXPECT_EQ(cnc_.percorsoProgramma, "C:\\CNC\\A&B.PRG");

  // The lathe: its modes in calvorin.ini, the G caption with the encoded number, the plotter
  // scale per process, block mode -1 shows the block.
  ASSERT_TRUE(file.WriteString("FRESA", "StarNumeroBlocco", "-1"));
  // The services file still holds -65. The 12 shown below therefore proves that the lathe takes
  // its block from calvorin.ini.
  ASSERT_TRUE(file.WriteString("FRESA", "NumeroBlocco", "12"));
  ASSERT_TRUE(file.WriteString("FRESA", "UltimoProgrammaScelto", "MANCA.PRG"));
  VistaFinta lathe;
  StatoProcesso tornio(DescrizioneTornio(), lathe);
  tornio.fileImpostazioni = cnc_.fileImpostazioni;
  tornio.processo = &processo_;
  tornio.DefinisciProcsso();
  // The lathe appends the number to the stored caption: Var_G 205 appears as 2005 after "Variabile
  // E".
  EXPECT_EQ(lathe.testi[5112], "Variabile E2005");
  EXPECT_EQ(lathe.testi[5064], "12");
  EXPECT_EQ(lathe.testi[5044], "MANCA.PRG");  // no backslash: the whole text
  // The view refuses this path, so the failed load is followed by emptying the listing.
  EXPECT_EQ(lathe.listato, (std::vector<std::string>{"leggi MANCA.PRG", "svuota"}));
  EXPECT_EQ(lathe.tooltip.count(5061), 0u);
  // The scale key was missing: it is created with 10.0, and the same value is used for the scale
  // and its index.
  EXPECT_EQ(Calvorin().ReadString("FRESA", "ScalaPlotterTORNIO"), "10.0");
  EXPECT_EQ(tornio.scalaPlotter, 10.0);
  EXPECT_EQ(tornio.indiceScala, 10);
  EXPECT_EQ(Calvorin().ReadString("FRESA", "MANCA.PRG"), "0");
}

// The index is the scale itself for 100, 10 and 1, and 0 for 0.1. A scale outside these, such as
// 50, gives -1.
TEST(ScalaPlotter, IndexAndBadScales) {
  const std::pair<double, int> indices[] = {{100, 100}, {10, 10},  {1, 1},
                                            {0.1, 0},   {0.10, 0}, {50, -1}};
  for (const auto& [scale, index] : indices) EXPECT_EQ(IndiceScalaPlotter(scale), index) << scale;
  EXPECT_EQ(ScalaPlotterValida(0.0), 10.0);
  EXPECT_EQ(ScalaPlotterValida(-3.0), 10.0);
  // NaN compares false with any number, so a plain test for values up to 0 would let it through.
  // Like zero and negative scales it is replaced by 10, while a positive scale such as 0.5 passes
  // unchanged.
  EXPECT_EQ(ScalaPlotterValida(std::nan("")), 10.0);
  EXPECT_EQ(ScalaPlotterValida(0.5), 0.5);
}

TEST_F(StatoProcessoTest, TheProgramLoadStoresThePathAndShowsItsTime) {
  ASSERT_TRUE(Calvorin().WriteString("FRESA", "P1.PRG", "61"));
  // The load looks up the time by bare file name: 61 seconds are shown as 00:01:01. It also clears
  // the old drawing and stores the full path for the next reload.
  cnc_.CaricaProgramma("C:\\CNC\\P1.PRG");
  EXPECT_EQ(vista_.testi[5044], "P1.PRG");
  EXPECT_EQ(vista_.testi[5066], "(00:01:01)");
  EXPECT_EQ(vista_.listato, std::vector<std::string>{"leggi C:\\CNC\\P1.PRG"});
  EXPECT_EQ(vista_.grafica, std::vector<std::string>{"cancella"});
  EXPECT_EQ(Calvorin().ReadString("FRESA", "UltimoProgrammaScelto"), "C:\\CNC\\P1.PRG");
  EXPECT_EQ(cnc_.ultimoProgrammaScelto, "C:\\CNC\\P1.PRG");
  // A program without a stored time gains "0"; the reload takes the stored path.
  ASSERT_TRUE(Calvorin().WriteString("FRESA", "UltimoProgrammaScelto", "C:\\CNC\\P2.PRG"));
  // The object still remembers P1.PRG at this point, so P2.PRG on the view shows that the path was
  // read again from the file.
  cnc_.RicaricaUltimoProgramma();
  EXPECT_EQ(vista_.testi[5044], "P2.PRG");
  EXPECT_EQ(vista_.testi[5066], "(00:00:00)");
  EXPECT_EQ(Calvorin().ReadString("FRESA", "P2.PRG"), "0");
}

// Accepts a value when the whole text is the letter belonging to the key followed by digits. A
// leading zero is fine (T07); a letter alone, another key's letter or trailing text (T1 M3) is
// refused. The plane key takes G18 but not G0 X500, and an unknown key is refused even with a
// well-formed value.
TEST(IstruzioneProcesso, Forms) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"Origine", "O12", true}, {"Origine", "O", false},     {"Origine", "T1", false},
      {"Tool", "T07", true},    {"Tool", "T1 M3", false},    {"Correttore", "D3", true},
      {"Piano", "G18", true},   {"Piano", "G0 X500", false}, {"Altro", "O1", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IstruzioneProcessoValida(c.key, c.value), c.ok) << c.key << " " << c.value;
  }
}

// The path part keeps its final backslash, so path and name joined give the full text again.
// Without a backslash the path is empty, and with one at the end the name is empty.
TEST(EstraiNomePatheFile, SplitsAtTheLastBackslash) {
  struct Case {
    const char* full;
    const char* path;
    const char* name;
  };
  const Case cases[] = {{"C:\\CNC\\PEZZO.NC", "C:\\CNC\\", "PEZZO.NC"},
                        {"PEZZO.NC", "", "PEZZO.NC"},
                        {"C:\\CNC\\", "C:\\CNC\\", ""}};
  for (const Case& c : cases) {
    // Both start non-empty so that an empty result has to be written by the function.
    std::string path = "x", name = "y";
    EstraiNomePatheFile(c.full, &path, &name);
    EXPECT_EQ(path, c.path) << c.full;
    EXPECT_EQ(name, c.name) << c.full;
  }
}

}  // namespace
