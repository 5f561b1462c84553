// The CNC page's soft keys: SFK_CONF.TXT, captions by cycle state and the PLC handshake, on a
// recording view with scripted points and a manual clock.
#include "pages/CNC/tasti_cnc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "hmibase/tests/tavix_fixture.h"
#include "platform/win32/profile_file.h"

namespace {

// Drives TastiCNC against a view that records what it is told and answers point readings from a
// map. Premi asks ConsensoTasto and runs the command only on 0; Tick makes one GestionePlcTasti
// pass and then replays, through Premi, the presses that pass requested. An integrated key's
// command therefore reaches eseguiti_ only after a Tick, and time moves only when a test sets ora.
// Indexes start at 0, while the file's F1 and the comments' key 1 start at 1.
class VistaFinta : public IVistaTasti {
 public:
  void AbilitaTasto(int k, bool on) override { abilitato[k] = on; }
  void SetTestoTasto(int k, const std::string& t) override { testo[k] = t; }
  void SetColoreTasto(int k, COLORREF c) override { colore[k] = c; }
  std::string Stringa(int id) override { return "s" + std::to_string(id); }
  double LeggiPunto(int tipo, const std::string& nome) override {
    // Type 0 means the point is not in use: it reads 0 whatever the map holds, and writes to it
    // leave no trace in scritti.
    if (tipo == 0) return 0;
    auto it = punti.find(nome);
    // A point missing from the map reads 0, so tests list only the points that are at 1.
    return it == punti.end() ? 0 : it->second;
  }
  void ScriviPunto(int tipo, const std::string& nome, double v) override {
    if (tipo == 0) return;
    scritti.push_back(nome + "=" + std::to_string(static_cast<int>(v)));
  }
  // The press is only noted here; Tick carries it out once GestionePlcTasti has returned, not from
  // inside it.
  void EseguiTasto(int k) override { premuti.push_back(k); }
  uint32_t TickCount() override { return ora; }

  std::map<int, bool> abilitato;
  std::map<int, std::string> testo;
  std::map<int, COLORREF> colore;
  std::map<std::string, double> punti;
  std::vector<std::string> scritti;
  std::vector<int> premuti;
  uint32_t ora = 1000;
};

class TastiTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
  }
  std::string Host() const { return folder_.File("c/VelomarchStation/Utente/SFK_CONF.TXT"); }
  void Leggi(const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/SFK_CONF.TXT", text);
    tasti_.LeggiConfigurazioneTasti("C:\\VelomarchStation\\Utente\\SFK_CONF.TXT");
  }
  // Key 1 taking part in the handshake with a notice point; the test sets its points.
  ConfigurazioneTasto& Integrato() {
    ConfigurazioneTasto& t = tasti_.Tasto(0);
    // Wipes the whole entry, handshake state included, so a block does not inherit a wait left by
    // the previous one. The returned reference is the live entry, so later checks through it see
    // what TastiCNC changed.
    t = ConfigurazioneTasto{};
    t.IntegrazionePlc = 1;
    t.TipoIOAvvisoPremutoA_Plc = 2;
    t.NomeIOAvvisoPremutoA_Plc = "AVVISO";
    t.AbilitatoDaPagina = 1;
    return t;
  }
  void Punti(ConfigurazioneTasto& t) {
    t.TipoIOAttesaConsensoDaPlc = 1;
    t.NomeIOAttesaConsensoDaPlc = "SI";
    t.TipoIOAttesaAnnullaDaPlc = 1;
    t.NomeIOAttesaAnnullaDaPlc = "NO";
  }
  // The operator's press as a soft-key command runs it: the gate, then the command.
  void Premi(int k) {
    if (tasti_.ConsensoTasto(k) == 0) {
      tasti_.AzzeraHandshake(k);
      eseguiti_.push_back(k);
      tasti_.FineComandoTasto(k);
    }
  }
  void Tick() {
    // Without this, a press from an earlier tick would be replayed.
    vista_.premuti.clear();
    tasti_.GestionePlcTasti();
    for (int k : vista_.premuti) Premi(k);
  }

  VistaFinta vista_;
  // Has to stay below vista_: members are built in declaration order, and this one takes vista_ in
  // its constructor.
  TastiCNC tasti_{vista_};
  std::vector<int> eseguiti_;
};

TEST_F(TastiTest, MissingFileGainsEveryKeyOfTheTwelveKeys) {
  std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
  tasti_.LeggiConfigurazioneTasti("C:\\VelomarchStation\\Utente\\SFK_CONF.TXT");
  win32::ProfileFile file(Host());
  // Twelve keys with 25 entries each, 300 in all.
  EXPECT_EQ(file.KeyNames("CNC_MENU").size(), 12u * 25u);
  EXPECT_EQ(file.ReadString("CNC_MENU", "F12_Default"), "1");
  EXPECT_EQ(file.ReadString("CNC_MENU", "F3_Testo4"), "-999");
  EXPECT_EQ(file.ReadString("CNC_MENU", "F3_ColoreAbilitato2"), "0x000000");
  EXPECT_EQ(file.ReadString("CNC_MENU", "F7_NomeIOPremiDaPlc"), "");
  for (int k = 0; k < kTastiCNC; ++k) {
    EXPECT_EQ(tasti_.Tasto(k).Default, 1);
    EXPECT_EQ(tasti_.Tasto(k).DisabilitatoDaPlcPrecedente, -1);
    // A caption stored as -999 counts as not present, even though the key is now in the file.
    EXPECT_FALSE(tasti_.Tasto(k).testi[0].presente);
  }
}

TEST_F(TastiTest, CaptionsAndColoursFromTheFile) {
  Leggi(
      "[CNC_MENU]\r\nF1_Testo=Selezione|programma lungo oltre il "
      "limite\r\nF1_ColoreAbilitato=0000FF\r\n"
      "F2_Testo=-999\r\nF2_ColoreAbilitato=x00ff00\r\nF3_TempoMassimoAttesaDaPlcSec=2.5\r\n");
  // The caption is cut at 33 characters, here just after the "i" of "il".
  EXPECT_EQ(tasti_.Tasto(0).testi[0].testo,
            std::string("Selezione|programma lungo oltre il limite").substr(0, 33));
  tasti_.ImpostaTestiTasti();
  EXPECT_EQ(vista_.testo[0].size(), 33u);
  EXPECT_EQ(vista_.colore[0], 0x0000FFu);  // red as a Windows colour
  EXPECT_EQ(vista_.testo[1], "s2");
  // F2_Testo is -999, so key 2 shows its default caption and its colour is not sent to the view,
  // although the file's colour was parsed, as the next check shows.
  EXPECT_EQ(vista_.colore.count(1), 0u);
  EXPECT_EQ(tasti_.Tasto(1).testi[0].colore, 0x00FF00u);
  EXPECT_EQ(vista_.testo[4], "s11");
  EXPECT_EQ(vista_.testo[11], "s13");
  EXPECT_EQ(tasti_.Tasto(2).TempoMassimoAttesaDaPlcSec, 2.5);
}

TEST_F(TastiTest, BreakKey) {
  struct Case {
    const char* name;
    const char* file;
    bool on;
    const char* caption;
    COLORREF colour;
  };
  const Case cases[] = {
      {"break", "", true, "s52", RGB(255, 255, 0)},
      {"captioned by the file", "[CNC_MENU]\r\nF10_Testo=Stop\r\nF10_ColoreAbilitato=FF\r\n", true,
       "Stop", 0xFFu},
      {"no break", "", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vista_.testo.clear();
    vista_.colore.clear();
    Leggi(c.file);
    tasti_.ImpostaTastoBreak(c.on);
    // Indexing the map adds an empty caption, and a 0 colour below, when nothing was set. The "no
    // break" case thus passes whether the view was told nothing or was given empty values.
    EXPECT_EQ(vista_.testo[9], c.caption);
    EXPECT_EQ(vista_.colore[9], c.colour);
    EXPECT_EQ(tasti_.Tasto(10).AbilitatoDaPagina, 1);
    EXPECT_EQ(tasti_.Tasto(11).AbilitatoDaPagina, 1);
  }
}

TEST_F(TastiTest, KeysByCycleState) {
  // Key 8 without a built-in command; keys 2 and 6 with every alternative caption.
  Leggi("[CNC_MENU]\r\nF8_Default=0\r\nF2_Testo1=Riprendi\r\nF6_Testo3=Vuoto\r\n");
  struct Case {
    const char* name;
    int corso, passo, hold;
    std::vector<bool> on;  // keys 1-10
    const char* key2;
    const char* key6;
  };
  // The three numbers are corso, passo and hold. With all three at 1 the hold captions win over
  // the step ones: key 6 shows s32, not s31. Key 9 is enabled only in the running row.
  const Case cases[] = {
      {"no cycle", 0, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1, 0, 1}, "s2", "s5"},
      {"running", 1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, "Riprendi", "Vuoto"},
      {"hold", 1, 1, 1, {0, 1, 0, 0, 0, 1, 0, 1, 0, 1}, "Riprendi", "s32"},
      {"step", 1, 1, 0, {0, 1, 0, 0, 0, 1, 0, 1, 0, 1}, "s35", "s31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that at() below throws if the call skipped one of the ten keys.
    vista_.abilitato.clear();
    tasti_.SettaTastiFunzione(c.corso, c.passo, c.hold);
    for (int k = 0; k < 10; ++k) {
      EXPECT_EQ(vista_.abilitato.at(k), c.on[static_cast<size_t>(k)]) << "key " << k + 1;
      EXPECT_EQ(tasti_.Tasto(k).AbilitatoDaPagina, c.on[static_cast<size_t>(k)] ? 1 : 0)
          << "key " << k + 1;
    }
    // Keys 11 and 12 are not touched by the cycle state.
    EXPECT_EQ(vista_.abilitato.count(10) + vista_.abilitato.count(11), 0u);
    EXPECT_EQ(vista_.testo[1], c.key2);
    EXPECT_EQ(vista_.testo[5], c.key6);
  }
  // With Default 0, key 8 is enabled with no cycle (the row above); with 1 it would not be.
  Leggi("");
  tasti_.SettaTastiFunzione(0, 0, 0);
  EXPECT_FALSE(vista_.abilitato.at(7));
}

TEST_F(TastiTest, IntegratedKeysAreLeftToThePlcUnlessDefaultIsTwo) {
  Leggi("[CNC_MENU]\r\nF1_IntegrazionePlc=1\r\nF2_IntegrazionePlc=1\r\nF2_Default=2\r\n");
  tasti_.AbilitaTastoCondizionato(0, true);
  tasti_.AbilitaTastoCondizionato(1, true);
  // No call reaches the view at all, which is different from being told to disable the key.
  EXPECT_EQ(vista_.abilitato.count(0), 0u);
  EXPECT_TRUE(vista_.abilitato.at(1));
}

TEST_F(TastiTest, HandshakeWithoutConsentPoints) {
  Integrato();
  Premi(0);
  EXPECT_TRUE(eseguiti_.empty());
  EXPECT_TRUE(vista_.scritti.empty());
  // The press is only noted as state 1; the notice point is not written until the next tick.
  EXPECT_EQ(tasti_.Tasto(0).StatoHandshake, 1);
  Tick();
  EXPECT_EQ(eseguiti_, std::vector<int>{0});
  // With no consent point to wait for, one tick raises the notice, runs the command and lowers the
  // notice. The repeated 0 is part of the expected sequence.
  EXPECT_EQ(vista_.scritti, (std::vector<std::string>{"AVVISO=1", "AVVISO=0", "AVVISO=0"}));
  EXPECT_EQ(tasti_.Tasto(0).StatoHandshake, 0);
}

TEST_F(TastiTest, ConsentRefusalAndTimeLimit) {
  {
    SCOPED_TRACE("consent with refusal: consent wins");
    Punti(Integrato());
    Premi(0);
    Tick();
    // State 2 is the wait for the PLC's answer, entered on the first tick after the press.
    EXPECT_EQ(tasti_.Tasto(0).StatoHandshake, 2);
    vista_.punti = {{"SI", 1}, {"NO", 1}};
    Tick();
    EXPECT_EQ(eseguiti_, std::vector<int>{0});
  }
  struct Case {
    const char* name;
    double limit;
    uint32_t start;
    uint32_t after;
    int state;
  };
  // The limit is in seconds and the counter in milliseconds: 2.5 from 1000 expires at 3500, while
  // 3499 still waits. A limit of 0 never expires. A counter lower than the start ends the wait
  // too, as with 999 after 1000.
  const Case cases[] = {
      {"no limit waits", 0, 1000, 1000000, 2},
      {"before the limit", 2.5, 1000, 3499, 2},
      {"at the limit", 2.5, 1000, 3500, 0},
      {"wrapped counter", 2.5, 4294967000u, 100, 0},
      {"counter before the start", 2.5, 1000, 999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eseguiti_.clear();
    // Drops the consent left at 1 by the block above, which would otherwise run the command.
    vista_.punti.clear();
    vista_.ora = c.start;
    ConfigurazioneTasto& t = Integrato();
    Punti(t);
    t.TempoMassimoAttesaDaPlcSec = c.limit;
    Premi(0);
    Tick();
    // Discards the AVVISO=1 of the announcement, so the check sees only what the second tick
    // writes.
    vista_.scritti.clear();
    vista_.ora = c.after;
    Tick();
    EXPECT_EQ(tasti_.Tasto(0).StatoHandshake, c.state);
    EXPECT_EQ(vista_.scritti,
              c.state == 0 ? std::vector<std::string>{"AVVISO=0"} : std::vector<std::string>{});
    EXPECT_TRUE(eseguiti_.empty());
  }
  {
    SCOPED_TRACE("refusal");
    Punti(Integrato());
    Premi(0);
    Tick();
    vista_.punti = {{"NO", 1}};
    vista_.scritti.clear();
    Tick();
    EXPECT_EQ(tasti_.Tasto(0).StatoHandshake, 0);
    // A refusal lowers the notice just as an expired limit does.
    EXPECT_EQ(vista_.scritti, std::vector<std::string>{"AVVISO=0"});
  }
}

TEST_F(TastiTest, PlcPointsEnableDisableAndPress) {
  {
    SCOPED_TRACE("enable point without disable point: usable, the PLC presses");
    ConfigurazioneTasto& t = Integrato();
    t.TipoIOAbilitazioneDaPlc = 1;
    t.NomeIOAbilitazioneDaPlc = "ABI";
    t.TipoIOPremiDaPlc = 1;
    t.NomeIOPremiDaPlc = "PREMI";
    vista_.punti = {{"ABI", 1}, {"PREMI", 1}};
    Tick();
    // No disable point is configured, so nothing takes the key away; in the last block a
    // configured one reading 0 does.
    EXPECT_EQ(t.DisabilitatoDaPlc, 0);
    EXPECT_EQ(t.AbilitatoDaPagina, 1);
    EXPECT_EQ(t.StatoHandshake, 1);  // the PLC's press announced
    Tick();
    // The PLC's press passes the same gate as the operator's, so the first tick announces it and
    // the second runs it. PREMI stays at 1 throughout, yet the command has run once.
    EXPECT_EQ(eseguiti_, std::vector<int>{0});
  }
  {
    SCOPED_TRACE("blocked: the press is ignored");
    ConfigurazioneTasto& t = Integrato();
    t.TipoIOAbilitazioneDaPlc = 1;
    t.NomeIOAbilitazioneDaPlc = "ABI";
    vista_.punti = {};
    Tick();
    EXPECT_EQ(t.BloccatoDaPlc, 1);
    // A blocked key also answers 1, but unlike an accepted press it starts no handshake: the state
    // stays 0.
    EXPECT_EQ(tasti_.ConsensoTasto(0), 1);
    EXPECT_EQ(t.StatoHandshake, 0);
  }
  {
    SCOPED_TRACE("disable point at 0 takes the key from the page");
    ConfigurazioneTasto& t = Integrato();
    t.TipoIODisabilitaTastoDaPLC = 2;
    t.NomeIODisabilitaTastoDaPLC = "DIS";
    t.Default = 2;
    vista_.punti = {};
    Tick();
    EXPECT_EQ(t.DisabilitatoDaPlc, 1);
    EXPECT_FALSE(vista_.abilitato.at(0));
    EXPECT_EQ(t.AbilitatoDaPagina, 0);
  }
}

TEST_F(TastiTest, ResetEndsTheHandshake) {
  ConfigurazioneTasto& t = Integrato();
  t.TipoIOAttesaConsensoDaPlc = 1;
  t.NomeIOAttesaConsensoDaPlc = "SI";
  Premi(0);
  Tick();
  // The reset must find the key waiting, with its notice already raised; a consent point alone,
  // without a refusal point, is enough to get there.
  ASSERT_EQ(t.StatoHandshake, 2);
  vista_.scritti.clear();
  tasti_.ResetTasto(0);
  EXPECT_EQ(t.StatoHandshake, 0);
  EXPECT_EQ(vista_.scritti, std::vector<std::string>{"AVVISO=0"});
}

}  // namespace
