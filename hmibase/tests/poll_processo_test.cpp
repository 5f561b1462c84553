// The process pages' status poll on the FakeServer, tick by tick, on a recording view.
#include "hmibase/poll_processo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/win32/profile_file.h"

namespace {

// Keeps the last value per control in maps and the history of calls in vectors, so a test can
// check both what the page ends up showing and how often it was told. The overrides with empty
// bodies are calls no test here looks at.
class VistaPollFinta : public IVistaPoll {
 public:
  // Logs the id even when the text is the same as before, so a needless rewrite can be told from
  // no write at all.
  void SetTesto(int id, const std::string& testo) override {
    testi[id] = testo;
    scritture.push_back(id);
  }
  void Mostra(int, bool) override {}
  void Abilita(int id, bool on) override { abilitato[id] = on; }
  // An id outside the table gives "s" and its number, for example "s60", so an unexpected string
  // in a label shows where it came from.
  std::string Stringa(int id) override {
    static const std::map<int, std::string> kStringhe = {
        {53, "MAN"}, {54, "AUTO"}, {74, "S_AUTO"}, {44, "Variabile P"}, {45, "Variabile G"}};
    auto it = kStringhe.find(id);
    return it == kStringhe.end() ? "s" + std::to_string(id) : it->second;
  }
  void SetToolTip(int, const std::string&) override {}
  // Reports success without opening anything: the program paths in these tests name no real files.
  bool LeggiListato(const std::string& path) override {
    caricati.push_back(path);
    return true;
  }
  void SvuotaListato() override {}
  void ImpostaGrafica(const CProcessoDati&, const std::string&, double) override {}
  void CancellaGrafica() override {}
  void InvalidaValoriMostrati() override {}
  bool Mostrata() override { return mostrata; }
  // Returns what SetTesto last stored, so the poll can compare against its own earlier output. An
  // id not written yet reads as an empty string.
  std::string Testo(int id) override { return testi[id]; }
  // A control nobody has set counts as enabled. The count test must come first, because operator[]
  // alone would insert false for an unknown id.
  bool Abilitato(int id) override { return abilitato.count(id) == 0 || abilitato[id]; }
  void SetBarra(int id, int posizione) override { barre[id] = posizione; }
  bool ListatoPresente() override { return true; }
  void EvidenziaLinea(int linea) override { evidenziate.push_back(linea); }
  // Twelve lines make 11 the index of the last one, which is the line expected once the program
  // has ended.
  int NumeroLineeListato() override { return 12; }
  void DisegnaUtensile(double x, double y, double d) override { utensili.push_back({x, y, d}); }
  void Banner(bool on) override { banner.push_back(on); }
  void SettaTastiFunzione() override { ++tasti; }

  // A test clears this to play a page that is hidden.
  bool mostrata = true;
  // The plane label starts at X-Y, so a first tick that reports that plane finds nothing to
  // change.
  std::map<int, std::string> testi = {{5056, "X-Y"}};  // the form's texts that matter
  std::vector<int> scritture;
  std::map<int, bool> abilitato;
  std::map<int, int> barre;
  std::vector<std::string> caricati;
  std::vector<int> evidenziate;
  std::vector<std::array<double, 3>> utensili;
  std::vector<bool> banner;
  int tasti = 0;
};

// One page kind's poll on its own view.
struct Pagina {
  // The processo is held by pointer, so it must outlive the page, and a field changed after
  // construction is seen at the next tick. The server, too, reaches the poll through stato.
  Pagina(const DescrizionePagina& d, CProcessoDati& processo, IVelomarch* server)
      : stato(d, vista), poll(d, stato, vista) {
    stato.server = server;
    stato.processo = &processo;
    // A Windows path on drive C, which the fixture maps to the "c" folder of its scratch
    // directory; Calvorin() opens the same file from that side.
    stato.fileImpostazioni = "C:\\VelomarchStation\\Utente\\calvorin.ini";
  }
  // The declaration order matters: stato is built on vista, and poll on both, so vista has to be
  // constructed first and destroyed last.
  VistaPollFinta vista;
  StatoProcesso stato;
  PollProcesso poll;
};

// Builds a 32-element record that is zero except at the given indices: Elementi({{6, 2}, {7, 4}})
// has 2 at index 6 and 4 at index 7. Indices must lie in 0 to 31, since nothing checks them.
std::vector<double> Elementi(std::initializer_list<std::pair<int, double>> valori) {
  std::vector<double> e(32, 0.0);
  for (const auto& [i, v] : valori) e[static_cast<size_t>(i)] = v;
  return e;
}

class PollTest : public tavix::testing::TavixTest {
 protected:
  // The base SetUp runs first because folder_ comes from the base. The process is a three-axis one
  // on head 0 with spindle S1; tests change its fields before or after building a page.
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
    fresa_.NomeProcesso = "FRESA";
    fresa_.NumeroTesta = 0;
    fresa_.AssiTesta = {"X", "Y", "Z"};
    fresa_.AssiFisiciTesta = {"X", "Y", "Z"};
    fresa_.IndiceAsse = {0, 1, 2};
    fresa_.Mandrino = "S1";
  }
  // Opens the settings file anew at each call, so a check made after a tick looks at what that
  // tick left on disk.
  win32::ProfileFile Calvorin() const {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }
  // The calls of one tick.
  std::vector<std::string> Tick(Pagina& p) {
    // Drops the calls of earlier ticks, so that the returned list belongs to this tick alone.
    server_.ClearCalls();
    p.poll.Tick();
    return server_.Calls();
  }
  // Counts calls by prefix: rfind with position 0 can match at the very start only. A prefix cut
  // after the axis name therefore counts that axis's reads of any register.
  static size_t Count(const std::vector<std::string>& calls, const std::string& start) {
    size_t n = 0;
    for (const std::string& c : calls) n += c.rfind(start, 0) == 0;
    return n;
  }

  tavix::testing::FakeServer server_;
  CProcessoDati fresa_;
};

TEST_F(PollTest, OneShownTickCallsTheServerInItsOrder) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  cnc.stato.varG = 7;
  // A variable number of zero or more brings the VALUE_P read into the tick. No program runs here,
  // so that read accounts for the GetSubSystemProcessParameters entry below.
  cnc.stato.varP = 3;
  server_.SetRecord("PARAMETERS", Elementi({}));
  const std::vector<std::string> calls = Tick(cnc);
  std::vector<std::string> kinds;
  // Reduces each call to the name before its bracket and folds neighbours of the same name into
  // one. Reads of X, Y and Z in a row become a single "ReadAxisRegister", so the order of the
  // groups is fixed but not their size.
  for (const std::string& c : calls) {
    const std::string kind = c.substr(0, c.find('('));
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "ReadAxisRegister", "GetSubSystemRegistry", "GetSubSystemProcessParameters",
                       "ReadAxisRegister", "GetSubSystemProcessRecord", "ReadAxisRegister",
                       "GetSubSystemProcessRecord", "GetSubSystemRunningProcesses"}))
      << ::testing::PrintToString(calls);
  // Folding dropped the arguments, so three calls are checked in full: the CNC's record sub-system
  // is -2 with the head as text, the list is asked by head number, and the spindle's register 0 is
  // read under the name in Mandrino.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "GetSubSystemProcessRecord(-2, \"\", \"0\", \"POSITIONS\")"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GetSubSystemRunningProcesses(0)"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ReadAxisRegister(1, \"S1\", 0, 0)"),
            calls.end());
}

TEST_F(PollTest, SlotsBeyondThePageKindsAreNotRead) {
  // Ten axes are more than either page kind reads. Both lists get the same names, so it doesn't
  // matter which of them a call takes its axis from.
  fresa_.AssiTesta =
      fresa_.AssiFisiciTesta = {"A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"};
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  std::vector<std::string> calls = Tick(cnc);
  EXPECT_EQ(Count(calls, "ReadAxisRegister(1, \"A8\""), 3u);  // position, status, distance
  // A8 is the ninth axis and the last with a position slot on the CNC page. These prefixes end at
  // the register's first digit, so the second also takes in registers 10 to 19.
  EXPECT_EQ(Count(calls, "ReadAxisRegister(1, \"A9\", 0, 0"), 0u);
  EXPECT_EQ(Count(calls, "ReadAxisRegister(1, \"A9\", 0, 1"), 0u);
  Pagina tornio(DescrizioneTornio(), fresa_, &server_);
  calls = Tick(tornio);
  // The lathe page has fewer slots: A5, the sixth axis, still has its register 32 read and A6 has
  // not.
  EXPECT_EQ(Count(calls, "ReadAxisRegister(1, \"A5\", 0, 32"), 1u);
  EXPECT_EQ(Count(calls, "ReadAxisRegister(1, \"A6\", 0, 32"), 0u);
}

TEST_F(PollTest, HeadParametersAsOneTable) {
  struct Case {
    const char* what;
    bool tornio;
    std::vector<double> parametri;
    int id;
    std::string testo;
  };
  // Element 21 counts the G codes that start at 22, and element 11 the M codes that start at 12. A
  // count of 40 stops at the record's end, where 31 holds 5; the zeros before it print nothing,
  // which leaves "G05". Eleven M codes likewise stop at index 20, the ninth. Code 999 prints as
  // G00, and 3725 seconds are 1 h, 2 min and 5 s.
  const Case cases[] = {
      {"one rapid code", false, Elementi({{21, 1}, {22, 999}}), 5053, "G00"},
      {"rapid and two", false, Elementi({{21, 3}, {22, 999}, {23, 1}, {24, 90}}), 5053,
       "G00G01G90"},
      {"lathe codes", true, Elementi({{21, 2}, {22, 999}, {23, 1}}), 5053, "G00 G01 "},
      {"a count past the block", false, Elementi({{21, 40}, {31, 5}}), 5053, "G05"},
      {"a count below one", false, Elementi({{21, -3}, {22, 1}}), 5053, ""},
      {"eleven M codes", false,
       Elementi({{11, 11},
                 {12, 3},
                 {13, 7},
                 {14, 8},
                 {15, 10},
                 {16, 11},
                 {17, 13},
                 {18, 14},
                 {19, 30},
                 {20, 6},
                 {21, 0}}),
       5054, "M03M07M08M10M11M13M14M30M06"},
      {"lathe plane of zeros", true, Elementi({}), 5056, "Z-X"},
      {"CNC plane of zeros", false, Elementi({{6, 0}}), 5056, "X-Y"},
      {"run time", false, Elementi({{1, 3725}}), 5057, "01:02:05"},
      {"tool", false, Elementi({{7, 12}}), 5047, "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.SetRecord("PARAMETERS", c.parametri);
    // A new page per case, so that no text left by the case before can satisfy this one.
    Pagina p(c.tornio ? DescrizioneTornio() : DescrizioneCNC(), fresa_, &server_);
    Tick(p);
    EXPECT_EQ(p.vista.testi[c.id], c.testo);
  }
  // A refused record reads as zeros: the lathe's plane is Z-X.
  server_.SetRecord("PARAMETERS", {}, com::S_FALSE);
  // S_FALSE is a success code to COM's SUCCEEDED test, so the refusal has to be told by the exact
  // result. The new page's label starts at X-Y, which means that Z-X was written by this tick.
  Pagina tornio(DescrizioneTornio(), fresa_, &server_);
  Tick(tornio);
  EXPECT_EQ(tornio.vista.testi[5056], "Z-X");
}

TEST_F(PollTest, PlaneAndToolGoToTheSettingsOnlyOnTheCncAndOnlyOnAChange) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  // Plane 1 is X-Y, the text the label already has, so no Piano key may appear.
  server_.SetRecord("PARAMETERS", Elementi({{6, 1}}));
  Tick(cnc);
  EXPECT_FALSE(Calvorin().ReadString("FRESA", "Piano").has_value());  // X-Y shown already
  // Plane 2 shows as Z-X and is stored as G18; tool 4 is stored as T4. Both go to the section
  // named after the process.
  server_.SetRecord("PARAMETERS", Elementi({{6, 2}, {7, 4}}));
  Tick(cnc);
  EXPECT_EQ(cnc.vista.testi[5056], "Z-X");
  EXPECT_EQ(Calvorin().ReadString("FRESA", "Piano"), "G18");
  EXPECT_EQ(Calvorin().ReadString("FRESA", "Tool"), "T4");
  // Changes the file behind the poll's back. A poll that wrote on each tick would put G18 back;
  // the G17 that stays shows that the trigger is a changed plane and not the file's content.
  ASSERT_TRUE(Calvorin().WriteString("FRESA", "Piano", "G17"));
  Tick(cnc);
  EXPECT_EQ(Calvorin().ReadString("FRESA", "Piano"), "G17");  // unchanged plane: not written
  // The lathe shows the tool and writes nothing.
  Pagina tornio(DescrizioneTornio(), fresa_, &server_);
  // Tool 9 reaches the lathe's label while the file keeps the CNC's T4.
  server_.SetRecord("PARAMETERS", Elementi({{7, 9}}));
  Tick(tornio);
  EXPECT_EQ(tornio.vista.testi[5047], "9");
  EXPECT_EQ(Calvorin().ReadString("FRESA", "Tool"), "T4");
}

TEST_F(PollTest, BarsCompareWithThePositionLastSet) {
  fresa_.GlobaleCoppia = 30;
  // With register 25 at 100, the 130.4 comes out as 131: the fraction is rounded up, not to the
  // nearest.
  server_.SetAxisRegister("X", 62, 130.4);
  server_.SetAxisRegister("X", 25, 100.0);
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  server_.SetGlobal(30, 50);
  Tick(cnc);
  EXPECT_EQ(cnc.vista.barre[5031], 131);  // idle: the manual percentage, not capped
  EXPECT_EQ(cnc.vista.testi[5032], "131 %");
  EXPECT_EQ(cnc.vista.barre[5071], 50);
  // Empties the write log, so that it holds the second tick only. Bar 5031 keeps its 131 in that
  // tick, and its text 5032 must not be written again.
  cnc.vista.scritture.clear();
  // A load of 151 drops the bar to 0 instead of filling it.
  server_.SetGlobal(30, 151);
  Tick(cnc);
  EXPECT_EQ(cnc.vista.barre[5071], 0);
  EXPECT_EQ(cnc.vista.testi[5072], "0 %");
  EXPECT_EQ(std::count(cnc.vista.scritture.begin(), cnc.vista.scritture.end(), 5032), 0);
  // Running: the feed against the programmed one, at most 100; the spindle the same.
  cnc.stato.cicloInCorso = 1;
  // The feed of 300 against a programmed 200 is 150 percent, cut to 100. The spindle's 250 of 1000
  // gives 25. The label shows the feed itself, not the percentage.
  server_.SetRecord("INSTRUCTIONINPROGRESS", Elementi({{31, 300}}));
  server_.SetRecord("PARAMETERS", Elementi({{4, 200}, {5, 1000}}));
  server_.SetAxisRegister("S1", 0, 250);
  Tick(cnc);
  EXPECT_EQ(cnc.vista.barre[5031], 100);
  EXPECT_EQ(cnc.vista.barre[5029], 25);
  EXPECT_EQ(cnc.vista.testi[5028], "300");
}

// Words no feed can be (a server's garbage) never reach the label or push the running bar out
// of its range.
TEST_F(PollTest, ARunningFeedOutOfRangeShowsDashesAndABarWithinItsRange) {
  // One page serves all the cases, so each starts from the bar and the label the case before left,
  // and their order matters.
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  struct Case {
    double feed, programmed;
    const char* label;
    int bar;
  };
  // 3000 of 65536 is 4.6 percent, shown as 5. The label takes up to five digits, so 99999 still
  // prints and 1e12 gives dashes. The bar is held within 0 and 100 on its own: 1e12 fills it,
  // while NaN, a hugely negative feed and a negative programmed feed leave it at 0.
  const Case cases[] = {
      // Each bar differs from the one before, so that its text is written.
      {3000, 65536, "3000", 5},    {-2147483648.0, 3000, "-----", 0},
      {1e12, 3000, "-----", 100},  {std::nan(""), 3000, "-----", 0},
      {99999, 3000, "99999", 100}, {3000, -3000, "3000", 0},
  };
  for (const Case& c : cases) {
    cnc.stato.cicloInCorso = 1;  // the tick ends it: the fake runs no program
    server_.SetRecord("INSTRUCTIONINPROGRESS", Elementi({{31, c.feed}}));
    server_.SetRecord("PARAMETERS", Elementi({{4, c.programmed}}));
    Tick(cnc);
    EXPECT_EQ(cnc.vista.testi[5028], c.label) << c.feed;
    EXPECT_EQ(cnc.vista.barre[5031], c.bar) << c.feed << " of " << c.programmed;
    EXPECT_EQ(cnc.vista.testi[5032], std::to_string(c.bar) + " %") << c.feed;
  }
}

TEST_F(PollTest, IndicatorsByGlobalOrPoint) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  // A reference to the poll's own settings, so the values set here are in force at the next tick.
  ImpostazioniPoll& s = cnc.poll.impostazioni;
  s.globaleComandoPLC = 20;
  s.tipoIOHold = 1;
  s.nomeIOHold = "IN_HOLD";
  s.scrittaAttivaComandoPLC = "HOLD ON";
  s.scrittaNonAttivaComandoPLC = "HOLD OFF";
  s.globaleStatoPLC = 21;
  s.scrittaAttivaStatoPLC = "Attivo";
  s.scrittaNonAttivaStatoPLC = "Disattivo";
  // The global says off and the input says on, so the text reveals which of the two was read. The
  // status indicator has no input named and follows global 21.
  server_.SetGlobal(20, 0);
  server_.SetIO(1, "IN_HOLD", 1);
  server_.SetGlobal(21, 0);
  Tick(cnc);
  EXPECT_EQ(cnc.vista.testi[5121], "HOLD ON");  // the input, whatever the global
  EXPECT_TRUE(cnc.poll.comandoPLCAttivo);
  EXPECT_EQ(cnc.vista.testi[5120], "Disattivo");
  EXPECT_EQ(cnc.vista.testi[5122], "MAN");
  // A value of 2 counts as active too, not just 1.
  server_.SetGlobal(21, 2);
  Tick(cnc);
  EXPECT_EQ(cnc.vista.testi[5120], "Attivo");
  EXPECT_TRUE(cnc.poll.statoPLCAttivo);
}

TEST_F(PollTest, TheRunningProgramIsListedAndItsLineHighlighted) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  server_.SetRunning({"C:\\CNC\\P1.PRG"});
  // The counter's value is used as the line to highlight, with no offset.
  server_.SetProgramCounter({5});
  Tick(cnc);
  EXPECT_EQ(cnc.vista.caricati, std::vector<std::string>{"C:\\CNC\\P1.PRG"});
  EXPECT_EQ(cnc.vista.evidenziate, std::vector<int>{5});
  // The counter is asked for with the program's directory, ending in a backslash, and not with the
  // program's full path.
  EXPECT_NE(std::find(server_.Calls().begin(), server_.Calls().end(),
                      "GetSubSystemProcessParameters(-2, \"C:\\CNC\\\", \"0\", \"PROGRAMCOUNTER\", "
                      "1, 1, 4)"),
            server_.Calls().end());
  // With several values in the answer the last one gives the line, here 7.
  server_.SetProgramCounter({5, 7});
  Tick(cnc);
  EXPECT_EQ(cnc.vista.evidenziate.back(), 7);
  EXPECT_EQ(cnc.vista.caricati.size(), 1u);  // the same path: not loaded again
  // The last entry of the list is the one shown. The second tick checks that P2 isn't loaded again
  // while it goes on running.
  server_.SetRunning({"C:\\CNC\\P1.PRG", "C:\\CNC\\P2.PRG"});
  Tick(cnc);
  Tick(cnc);
  EXPECT_EQ(cnc.vista.caricati,
            (std::vector<std::string>{"C:\\CNC\\P1.PRG", "C:\\CNC\\P2.PRG"}));  // once
  server_.SetRunning({});
  Tick(cnc);
  EXPECT_EQ(cnc.vista.evidenziate.back(), 11);  // the last line
  EXPECT_FALSE(cnc.poll.lineaEvidenziata);
  // The tool on the path, for a line or an arc of code 3.
  server_.SetRecord("POSITIONS", Elementi({{2, 2}, {3, 3}, {5, 6}, {11, 10.5}, {12, -2}}));
  Tick(cnc);
  ASSERT_EQ(cnc.vista.utensili.size(), 1u);
  // Elements 11 and 12 give the point and element 5 the third number, 6.
  EXPECT_EQ(cnc.vista.utensili[0], (std::array<double, 3>{10.5, -2, 6}));
  // With 99 in element 2 nothing is drawn, although element 3 is unchanged, so the count stays at
  // one.
  server_.SetRecord("POSITIONS", Elementi({{2, 99}, {3, 3}}));
  Tick(cnc);
  EXPECT_EQ(cnc.vista.utensili.size(), 1u);
}

// A hold the head was seen in and then left (resumed from the frame's Start) clears the
// page's hold; a hold the page's own key asked for, before the head shows it, stays.
TEST_F(PollTest, AHoldTheHeadLeftIsClearedAndOneNotYetShownStays) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  cnc.stato.globaleComandiMacchina = 40;
  server_.SetRunning({"C:\\CNC\\P1.PRG"});
  server_.SetProgramCounter({1});
  server_.SetRecord("PARAMETERS", Elementi({{1, 2}}));
  Tick(cnc);
  ASSERT_EQ(cnc.stato.cicloInCorso, 1);
  // Set as the key would, while the head's element 0 is still 0. The next tick must not take that
  // for a hold that has ended.
  cnc.stato.cicloInHold = 1;  // the page's Hold key, the head not held yet
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInHold, 1);
  // A 5 in element 0 means the head is held. From this tick on, leaving that value counts as a
  // resume.
  server_.SetRecord("PARAMETERS", Elementi({{0, 5}, {1, 3}}));
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInHold, 1);
  // Earlier ticks have refreshed the keys already, so only the increase is compared.
  const int keys = cnc.vista.tasti;
  // Element 0 goes from 5 to 1, which ends the hold: the commands global returns to 3, the
  // settings get "0" and the function keys are set once more.
  server_.SetRecord("PARAMETERS", Elementi({{0, 1}, {1, 4}}));
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInHold, 0);
  EXPECT_EQ(server_.Global(40), 3.0);
  EXPECT_EQ(cnc.vista.tasti, keys + 1);
  EXPECT_EQ(Calvorin().ReadString("FRESA", "CicloInHold"), "0");
}

TEST_F(PollTest, ACycleStartsHoldsAndEndsWithTheServersList) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  cnc.stato.globaleComandiMacchina = 40;
  cnc.stato.globaleStatoMacchina = 41;
  server_.SetRunning({"C:\\CNC\\P1.PRG"});
  server_.SetProgramCounter({1});
  server_.SetRecord("PARAMETERS", Elementi({{1, 61.5}}));
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInCorso, 1);
  EXPECT_EQ(server_.Global(40), 3.0);
  EXPECT_EQ(Calvorin().ReadString("FRESA", "CicloInCorso"), "1");
  // AUTO appears one tick after the start, because the list of running programs is the tick's last
  // call and the labels are written before it. The keys were set at the start and not again.
  Tick(cnc);
  EXPECT_EQ(cnc.vista.testi[5122], "AUTO");
  EXPECT_EQ(cnc.vista.tasti, 1);
  // Held by the head: 11.0 to the commands global, once.
  server_.SetRecord("PARAMETERS", Elementi({{0, 5}, {1, 61.5}}));
  Tick(cnc);
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInHold, 1);
  EXPECT_EQ(server_.Global(40), 11.0);
  EXPECT_EQ(cnc.vista.tasti, 2);
  // Not an answer that says the head runs nothing: the cycle goes on.
  struct Refusal {
    const char* what;
    std::function<void()> set;
  };
  // The steps build on one another: each changes the server and leaves it so for the next. Neither
  // a missing counter nor a lost connection may end the cycle, even when the failed call carries
  // data such as "x".
  const Refusal refusals[] = {
      {"PROGRAMCOUNTER refused", [&] { server_.SetProgramCounter({}); }},
      {"PROGRAMCOUNTER lost", [&] { server_.SetProgramCounter({1}, com::RPC_E_DISCONNECTED); }},
      {"the list lost", [&] { server_.SetRunning({"x"}, com::RPC_E_DISCONNECTED); }},
  };
  for (const Refusal& r : refusals) {
    r.set();
    Tick(cnc);
    EXPECT_EQ(cnc.stato.cicloInCorso, 1) << r.what;
    // The run time is stored at the end of a cycle, so a key here would mean that a refusal had
    // been taken for one.
    EXPECT_FALSE(Calvorin().ReadString("FRESA", "P1.PRG").has_value()) << r.what;
  }
  // The server's "nothing runs" (error 3): the tick's run time under the program's name.
  server_.SetRunning({});
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInCorso, 0);
  EXPECT_EQ(cnc.stato.cicloInHold, 0);
  EXPECT_EQ(cnc.stato.statoMacchina, 0);
  // The key is the file name without its directory, and the value is element 1 in seconds,
  // unrounded.
  EXPECT_EQ(Calvorin().ReadString("FRESA", "P1.PRG"), "61.5");
  EXPECT_EQ(server_.Global(40), 0.0);
  EXPECT_EQ(server_.Global(41), 3.0);
  EXPECT_EQ(Calvorin().ReadString("FRESA", "CicloInHold"), "0");
  // Start, hold and end make three settings of the keys; the ticks between them add none.
  EXPECT_EQ(cnc.vista.tasti, 3);
}

TEST_F(PollTest, AHiddenPageFollowsTheCycleAndCatchesUpWhenShown) {
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  cnc.stato.percorsoProgramma = "C:\\CNC\\ALTRO.PRG";  // the listing holds another program
  cnc.vista.mostrata = false;
  server_.SetRunning({"C:\\CNC\\P1.PRG"});
  server_.SetRecord("PARAMETERS", Elementi({{1, 12}}));
  Tick(cnc);
  EXPECT_EQ(cnc.stato.cicloInCorso, 1);
  server_.SetRunning({});
  // Hidden, the page skips axes, variables and positions but still needs these two answers to
  // notice the end of the cycle.
  const std::vector<std::string> calls = Tick(cnc);
  EXPECT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);  // parameters and the list
  EXPECT_EQ(cnc.stato.cicloInCorso, 0);
  // The run time under the program that ran, not the one in the listing.
  EXPECT_EQ(Calvorin().ReadString("FRESA", "P1.PRG"), "12");
  EXPECT_FALSE(Calvorin().ReadString("FRESA", "ALTRO.PRG").has_value());
  for (int id : cnc.vista.scritture) EXPECT_EQ(id, kIdTempoEsecuzione);
  EXPECT_TRUE(cnc.vista.caricati.empty());
  cnc.vista.mostrata = true;
  // The record still holds 12 seconds, so the first shown tick can fill in the labels that were
  // left alone while hidden.
  Tick(cnc);
  EXPECT_EQ(cnc.vista.testi[5122], "MAN");
  EXPECT_EQ(cnc.vista.testi[5057], "00:00:12");
}

TEST_F(PollTest, TheLatheAsksItsOwnSubSystems) {
  Pagina tornio(DescrizioneTornio(), fresa_, &server_);
  // Variable 0 is a real number and is read; -1 below stands for no variable and leaves the read
  // out.
  tornio.stato.varP = 0;
  std::vector<std::string> calls = Tick(tornio);
  EXPECT_EQ(Count(calls, "GetSubSystemProcessRecord(-4, \"\", \"0\", \"PARAMETERS\")"), 1u);
  EXPECT_EQ(Count(calls, "GetSubSystemProcessRecord(-4, \"\", \"0\", \"POSITIONS\")"), 0u);
  EXPECT_EQ(Count(calls, "GetSubSystemRunningProcesses(4)"), 1u);  // head 0: every program
  EXPECT_EQ(Count(calls, "GetSubSystemProcessParameters(-4, \"\", \"0\", \"VALUE_P\", 0, 0"), 1u);
  tornio.stato.varP = -1;
  // Changed after the page was built, and the poll follows: head 2 asks for the list as -10002
  // where head 0 asked for 4.
  fresa_.NumeroTesta = 2;
  calls = Tick(tornio);
  EXPECT_EQ(Count(calls, "GetSubSystemRunningProcesses(-10002)"), 1u);
  EXPECT_EQ(Count(calls, "GetSubSystemProcessParameters(-4, \"\", \"2\", \"VALUE_P\""), 0u);
  // A newly running program by name in 5044.
  server_.SetRunning({"C:\\TORNIO\\ALBERO.PRG"});
  Tick(tornio);
  // The label gets the file name without the directory.
  EXPECT_EQ(tornio.vista.testi[5044], "ALBERO.PRG");
}

TEST_F(PollTest, TheDisabledUnitBannerFollowsItsGlobal) {
  fresa_.GlobaleDisabilitazione = 50;
  Pagina cnc(DescrizioneCNC(), fresa_, &server_);
  server_.SetGlobal(50, 1);
  Tick(cnc);
  server_.SetGlobal(50, 0);
  Tick(cnc);
  Tick(cnc);
  server_.SetGlobal(50, 1);
  Tick(cnc);
  // The global is 1, 0, 0, 1 over the four ticks. The first makes no call, since the page starts
  // without a banner; the 0 puts it up, the second 0 changes nothing and the last 1 takes it down.
  // So 0 is the value that means disabled.
  EXPECT_EQ(cnc.vista.banner, (std::vector<bool>{true, false}));  // each change once
}

}  // namespace
