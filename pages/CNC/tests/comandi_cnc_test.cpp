// The CNC page's soft-key commands on the FakeServer: what reaches the server, the globals the
// PLC reads, the dialogs each key opens and the refusals.
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include "hmibase/dlg_comm.h"
#include "hmibase/dlg_seleziona_programma.h"
#include "hmibase/library_dialogs.h"
#include "hmibase/pagina.h"
#include "hmibase/visualizzatore_msg.h"
#include "pages/CNC/dlg_mdi.h"
#include "pages/CNC/tests/dialoghi_fixture.h"

namespace {

using cnc::testing::DialoghiTest;

// These three numbers are arbitrary but distinct indexes of globals on the fake server. Pronta
// points the page's parameters at them, so what the page writes for the PLC can be read back with
// Global without knowing how a real station numbers its globals.
constexpr int kLock = 7;
constexpr int kComandi = 8;
constexpr int kServizi = 9;
constexpr const char* kDemo = "C:\\CNC\\DEMO.PRG";

class ComandiTest : public DialoghiTest {
 protected:
  // The indexes are set after Page has created the page, so whatever creation does with globals
  // happens with the loaded parameters. Each call replaces page_, so a reference kept from an
  // earlier Pronta dangles; tests that loop take a new one at every turn.
  CPaginaCNC& Pronta(const std::string& sistema = cnc::testing::kSistemaFresa) {
    CPaginaCNC& page = Page(sistema);
    page.m_parametri.m_iGlobaleStatoMacchina = kLock;
    page.m_parametri.m_iGlobaleComandiMacchina = kComandi;
    page.m_parametri.m_iGlobaleServizi = kServizi;
    return page;
  }
  // Keys count from 1 here, as on the soft-key bar, while Tasto(i) counts from 0: Premi(2) presses
  // the key read elsewhere as Tasto(1). page_ is dereferenced unchecked, so Pronta has to run
  // first.
  void Premi(int tasto) { InoltroEventi::OnTasto(*page_, tasto); }
  // Every modal run's template, answered with result.
  void Rispondi(int risultato, std::function<void(mfc::Dialog&)> corpo = {}) {
    // The hook outlives this call, so result and body are captured by copy. The body runs before
    // the hook ends the dialog and may end it itself through OnOK or EndDialog; the Running test
    // then keeps risultato from ending it a second time.
    mfc::Dialog::SetModalHook([this, risultato, corpo](mfc::Dialog& d) {
      aperti_.push_back(d.TemplateId());
      if (corpo) corpo(d);
      if (d.Running()) d.EndDialog(risultato);
    });
  }
  // The hook captures this and sometimes locals of the test, so it goes before the base class
  // destroys the page.
  void TearDown() override {
    mfc::Dialog::SetModalHook({});
    DialoghiTest::TearDown();
  }
  std::vector<std::string> Avvii() { return server_.Calls({"ExecSubSystemProcess"}); }
  // Template ids in the order the dialogs opened. The list grows over successive Rispondi calls,
  // so a test that checks twice clears it in between.
  std::vector<int> aperti_;
};

// Each row starts from the same idle page with a program chosen and alters just what its name
// says. The expected calls cover both commands, so an empty list proves that neither a resume nor
// a start went out.
TEST_F(ComandiTest, Key2SendsTheStartAsTheModesSayAsOneTable) {
  struct Caso {
    const char* nome;
    std::function<void(CPaginaCNC&)> prepara;
    std::vector<std::string> chiamate;  // SubSystemCommand and ExecSubSystemProcess
    const char* messaggio;              // "" none
  };
  // The common head of a start: the chosen path is split into folder and file name. What varies
  // comes after it: the mode flags, the number of values and the values. A start from a block
  // sends four values with the block last, so block 7 gives 4 and [0.0, 0.0, 0.0, 7.0]; the other
  // starts send three zeros.
  const std::string avvio = "ExecSubSystemProcess(-1, \"C:\\CNC\\\", \"DEMO.PRG\", \"0\", ";
  const std::vector<Caso> casi = {
      {"no program", [](CPaginaCNC& p) { p.m_stato.ultimoProgrammaScelto.clear(); }, {}, ""},
      {"hold, lock set",
       [this](CPaginaCNC& p) {
         // A held cycle carries both flags, running and in hold. With the lock global at -1 the
         // press is refused as a resume, so the message names "Ripresa ciclo" and not "Avvio
         // ciclo".
         p.m_iCicloInCorso = p.m_iCicloInHold = 1;
         server_.SetGlobal(kLock, -1.0);
       },
       {},
       "Comandi bloccati da PLC: Comando di \"Ripresa ciclo\" non possibile"},
      {"hold resumes",
       [](CPaginaCNC& p) { p.m_iCicloInCorso = p.m_iCicloInHold = 1; },
       {"SubSystemCommand(-1, \"CYCLESTART\", \"\", 0, -)"},
       ""},
      {"step ignores the lock",
       [this](CPaginaCNC& p) {
         // The lock stands at -1 as in the refused rows, yet the next step goes out and no message
         // appears.
         p.m_iCicloInCorso = p.m_iCicloInPassoPasso = 1;
         server_.SetGlobal(kLock, -1.0);
       },
       {"SubSystemCommand(-1, \"NEXTSTEP\", \"\", 0, -)"},
       ""},
      {"start refused by the lock",
       [this](CPaginaCNC&) { server_.SetGlobal(kLock, -1.0); },
       {},
       "Comandi bloccati da PLC: Comando di \"Avvio ciclo\" non possibile"},
      {"block 1: four values, no restart flag",
       [](CPaginaCNC& p) { p.m_stato.starNumeroBlocco = 1, p.m_stato.numeroBlocco = 1; },
       {avvio + "0x0, 4, [0.0, 0.0, 0.0, 1.0], 0, -1)"},
       ""},
      {"block 7: the restart flag",
       [](CPaginaCNC& p) { p.m_stato.starNumeroBlocco = 1, p.m_stato.numeroBlocco = 7; },
       {avvio + "0x10000, 4, [0.0, 0.0, 0.0, 7.0], 0, -1)"},
       ""},
      {"restart point",
       [](CPaginaCNC& p) { p.m_stato.starNumeroBlocco = -1; },
       {avvio + "0x10000, 4, [0.0, 0.0, 0.0, -65.0], 0, -1)"},
       ""},
      {"step by step",
       [](CPaginaCNC& p) { p.m_stato.esecuzione = 2; },
       {avvio + "0x1, 3, [0.0, 0.0, 0.0], 0, -1)"},
       ""},
      {"no CNC",
       [](CPaginaCNC& p) { p.m_stato.funzionamento = 2; },
       {avvio + "0x200, 3, [0.0, 0.0, 0.0], 0, -1)"},
       ""},
      {"graphic",
       [](CPaginaCNC& p) { p.m_stato.funzionamento = 3; },
       {avvio + "0x100, 3, [0.0, 0.0, 0.0], 0, -1)"},
       ""},
      {"slash",
       [](CPaginaCNC& p) { p.m_stato.eseguiSlash = 1; },
       {avvio + "0x20000, 3, [0.0, 0.0, 0.0], 0, -1)"},
       ""},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.nome);
    messaggi_.clear();
    // The server outlives the page of each row, so a lock left at -1 by one row would refuse the
    // start of the next.
    server_.SetGlobal(kLock, 0);
    CPaginaCNC& page = Pronta();
    page.m_stato.ultimoProgrammaScelto = kDemo;
    // The neutral modes: no starting block, normal execution and operation, slash off. Set before
    // prepara, they leave each expected flag word with the one bit its row asks for, such as 0x1
    // for step by step or 0x100 for graphic.
    page.m_stato.starNumeroBlocco = 0;
    page.m_stato.esecuzione = 1;
    page.m_stato.funzionamento = 1;
    page.m_stato.eseguiSlash = 0;
    c.prepara(page);
    server_.ClearCalls();
    Premi(2);
    EXPECT_EQ(server_.Calls({"SubSystemCommand", "ExecSubSystemProcess"}), c.chiamate);
    // A recorded message is the box's caption, a colon and its text, which is why the refusals
    // begin with "Comandi bloccati da PLC: ". A row with an empty message expects no box at all.
    EXPECT_EQ(messaggi_,
              *c.messaggio ? std::vector<std::string>{c.messaggio} : std::vector<std::string>{});
  }
}

// Key 2 in a held run lifts what holds it: the machine's hold (GetInformations bit 1, the
// frame's Hold key) with the machine's cycle start, the head's own with the head's; the frame's
// Start key resumes through the page the same way.
TEST_F(ComandiTest, Key2ResumesWhicheverHoldHoldsTheRun) {
  // The first argument tells the two cycle starts apart: 1 for the machine's, -1 for the head's.
  // When both hold, the machine's is expected first.
  const std::string macchina = "SubSystemCommand(1, \"CYCLESTART\", \"\", 0, -)";
  const std::string testa = "SubSystemCommand(-1, \"CYCLESTART\", \"\", 0, -)";
  struct Caso {
    int testaInHold, informazioni;
    std::vector<std::string> chiamate;
  };
  for (const Caso& c :
       {Caso{1, 0, {testa}}, Caso{0, 2, {macchina}}, Caso{1, 3, {macchina, testa}}}) {
    for (const bool daStart : {false, true}) {
      SCOPED_TRACE(std::to_string(c.testaInHold) + "/" + std::to_string(c.informazioni) +
                   (daStart ? " Start" : " F2"));
      CPaginaCNC& page = Pronta();
      page.m_stato.ultimoProgrammaScelto = kDemo;
      page.m_iCicloInCorso = 1;
      page.m_iCicloInHold = c.testaInHold;
      server_.SetInformations(c.informazioni);
      // The same hold reaches the page by two ways, the server's information word and the shared
      // flag, so both are set to agree. Values 2 and 3 have bit 1 set and give true, 0 gives
      // false.
      dati_.m_bMacchinaInHold = (c.informazioni & 2) != 0;
      // The flags were changed behind the page's back; the keys have to be worked out again before
      // key 2's enabled state means anything.
      page.AggiornaTasti();
      bool inCorso = false, inHold = false;
      ASSERT_TRUE(page.StatoCiclo(&inCorso, &inHold));
      EXPECT_TRUE(inHold);
      EXPECT_TRUE(page.Tasto(1)->isEnabled());
      server_.ClearCalls();
      if (daStart)
        EXPECT_TRUE(page.RiprendiCiclo());
      else
        Premi(2);
      EXPECT_EQ(server_.Calls({"SubSystemCommand", "ExecSubSystemProcess"}), c.chiamate);
      EXPECT_EQ(page.m_iCicloInHold, 0);
      EXPECT_TRUE(page.StatoCiclo(&inCorso, &inHold) && inCorso && !inHold);
      // A second resume finds nothing to lift and returns false, which tells the caller that the
      // press was not used up by a resume.
      EXPECT_FALSE(page.RiprendiCiclo());  // nothing held any more
    }
  }
  server_.SetInformations(0);
}

TEST_F(ComandiTest, AStartedCycleTellsThePlcAndAFailedOneSaysWhy) {
  CPaginaCNC& page = Pronta();
  page.m_stato.ultimoProgrammaScelto = kDemo;
  Premi(2);
  EXPECT_EQ(page.m_iCicloInCorso, 1);
  // The two globals after a start, 1 in the lock and 3 in the command, differ from those after a
  // cancel, where the same globals read 3 and 0.
  EXPECT_EQ(server_.Global(kLock), 1.0);
  EXPECT_EQ(server_.Global(kComandi), 3.0);
  EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "CicloInCorso"), "1");

  // The error numbers belong to the start call alone: "non trovato" is 5 here but 3 for a kill.
  // Errors 6 and 12 share one text, and a number without a text of its own, such as 99, is shown
  // in the general message. The hex escape is the accented a in the Windows Latin code page and
  // ends at the blank after it.
  const std::pair<int, const char*> errori[] = {
      {4, "Servo off!"},
      {5, "Part program non trovato"},
      {6, "Part Program gi\xE0 attivo"},
      {7, "Part Program non corretto"},
      {12, "Part Program gi\xE0 attivo"},
      {99, "Avvio del part program non riuscito (errore 99)"}};
  for (auto [errore, testo] : errori) {
    SCOPED_TRACE(errore);
    messaggi_.clear();
    // The successful start above left a cycle running, and key 2 would not try a new start over
    // it. Step by step is chosen as well, so that a failed start is also seen to leave the step
    // flag at 0.
    page.m_iCicloInCorso = 0;
    page.m_stato.esecuzione = 2;
    server_.SetAnswer("ExecSubSystemProcess", com::S_FALSE, errore);
    Premi(2);
    EXPECT_EQ(page.m_iCicloInCorso, 0);
    EXPECT_EQ(page.m_iCicloInPassoPasso, 0);
    ASSERT_EQ(messaggi_.size(), 1u);
    EXPECT_NE(messaggi_[0].find(testo), std::string::npos) << messaggi_[0];
  }
}

// One cycle is led through hold, step by step and cancel, so every press depends on the state the
// one before it left. Key 6 in particular switches step by step only because key 9 has put the
// cycle in hold.
TEST_F(ComandiTest, HoldStepAndCancelMoveTheCycle) {
  CPaginaCNC& page = Pronta();
  page.m_stato.ultimoProgrammaScelto = kDemo;
  Premi(2);
  server_.ClearCalls();
  Premi(9);
  EXPECT_EQ(page.m_iCicloInHold, 1);
  EXPECT_EQ(server_.Global(kComandi), 11.0);
  Premi(6);  // in hold: step by step on
  EXPECT_EQ(page.m_iCicloInPassoPasso, 1);
  Premi(6);  // step by step off
  EXPECT_EQ(page.m_iCicloInPassoPasso, 0);
  EXPECT_EQ(server_.Calls({"SubSystemCommand"}),
            (std::vector<std::string>{"SubSystemCommand(-1, \"HOLD\", \"\", 0, -)",
                                      "SubSystemCommand(-1, \"SETSTEPBYSTEP\", \"\", 0, -)",
                                      "SubSystemCommand(-1, \"REMOVESTEPBYSTEP\", \"\", 0, -)"}));
  // Cancel kills the program the poll found running, not the one chosen since.
  page.m_stato.percorsoProgramma = "C:\\CNC\\ALTRO.PRG";
  // The running path and the chosen path are made to differ, so the name in the kill call shows
  // which of the two the page used.
  page.m_stato.ultimoProgrammaScelto = kDemo;
  server_.ClearCalls();
  Premi(8);
  EXPECT_EQ(server_.Calls({"KillSubSystemProcess"}),
            (std::vector<std::string>{"KillSubSystemProcess(-1, \"C:\\CNC\\\", \"ALTRO.PRG\")"}));
  // One check for three flags: the sum is 0 when running, hold and step by step are all off.
  EXPECT_EQ(page.m_iCicloInCorso + page.m_iCicloInHold + page.m_iCicloInPassoPasso, 0);
  EXPECT_EQ(server_.Global(kComandi), 0.0);
  EXPECT_EQ(server_.Global(kLock), 3.0);
  // With no cycle the chosen one; a failed kill keeps the state and says so.
  server_.SetAnswer("KillSubSystemProcess", com::S_FALSE, 3);
  server_.ClearCalls();
  messaggi_.clear();
  Premi(8);
  EXPECT_EQ(server_.Calls({"KillSubSystemProcess"}),
            (std::vector<std::string>{"KillSubSystemProcess(-1, \"C:\\CNC\\\", \"DEMO.PRG\")"}));
  // The text for a failed kill is found from the error number 3 set above. It is the only message
  // expected, since the list was emptied before the press.
  EXPECT_EQ(messaggi_, (std::vector<std::string>{"Velomarch: Part program non trovato"}));
}

// The server lists a cancelled program until its head has stopped: the ticks meanwhile start
// no cycle (the page and the PLC would show one running); once it has left the list, a start
// of it is one.
TEST_F(ComandiTest, ACancelledProgramStillListedWhileItStopsStartsNoCycle) {
  CPaginaCNC& page = Pronta();
  page.m_stato.ultimoProgrammaScelto = kDemo;
  Premi(2);
  // The poll sees the program in the server's list at the next tick, so the page knows it as the
  // running one before the cancel.
  server_.SetRunning({kDemo});
  ASSERT_TRUE(page.m_timer.Fire(1));
  ASSERT_EQ(page.m_iCicloInCorso, 1);
  Premi(8);
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(page.m_timer.Fire(1));
    EXPECT_EQ(page.m_iCicloInCorso, 0) << tick;
  }
  // The tick with an empty list is what ends the wait for the cancelled program. Without it the
  // program listed again below would still pass for the one being stopped.
  server_.SetRunning({});
  ASSERT_TRUE(page.m_timer.Fire(1));
  server_.SetRunning({kDemo});  // started again, by the PLC or another client
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(page.m_iCicloInCorso, 1);
}

// A started cycle whose head has no run consent says so on the message line, naming the
// point, until the consent comes; a message set meanwhile is not cleared by it.
TEST_F(ComandiTest, AStartWaitingForTheHeadsConsentSaysSoUntilItComes) {
  CVisualizzatoreMsg riga;
  dati_.m_pVisualizzatoreMsg = &riga;
  // The extra section gives the head a consent input. It is appended to the standard text, whose
  // last section is closed by its line end.
  CPaginaCNC& page = Pronta(std::string(cnc::testing::kSistemaFresa) +
                            "[AbbinamentoInputDigitaleControllo]\r\n"
                            "Base_InputDigitaleControllo=OUT_CMD.0\r\n");
  const std::string attesa = "In attesa del consenso PLC (OUT_CMD.0)";
  server_.SetIO(2, "OUT_CMD.0", 0);
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), "");  // no cycle
  page.m_stato.ultimoProgrammaScelto = kDemo;
  Premi(2);
  server_.SetRunning({kDemo});
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), attesa);
  server_.SetIO(2, "OUT_CMD.0", 1);
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), "");
  // Lost again, then another message over it: the consent's clearing leaves that one.
  server_.SetIO(2, "OUT_CMD.0", 0);
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), attesa);
  // Another writer takes the line while the wait is shown. When the consent returns, the page may
  // clear the line only if it still holds its own text.
  riga.VisualizzaMessaggio("Porta aperta");
  server_.SetIO(2, "OUT_CMD.0", 1);
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), "Porta aperta");
  // riga is a local and dies with the test, while the page and the shared data live on until
  // TearDown.
  dati_.m_pVisualizzatoreMsg = nullptr;
}

TEST_F(ComandiTest, EachKeyOpensItsDialogAndTheGlobalsFollowIt) {
  Utente("servizi.ini", "");
  CPaginaCNC& page = Pronta();
  // The service global is read while each dialog is open because it is back at 0 afterwards. Key 1
  // leaves it at 0 even then; keys 3, 4, 5 and 7 show 1, 2, 3 and 5.
  std::vector<double> serviziDurante;
  Rispondi(mfc::IDCANCEL,
           [&](mfc::Dialog&) { serviziDurante.push_back(server_.Global(kServizi)); });
  for (int tasto : {1, 3, 4, 5, 7}) Premi(tasto);
  EXPECT_EQ(aperti_, (std::vector<int>{5231, 5000, 5001, 5003, 5002}));
  EXPECT_EQ(serviziDurante, (std::vector<double>{0, 1, 2, 3, 5}));
  EXPECT_EQ(server_.Global(kServizi), 0.0);
  EXPECT_EQ(server_.Global(kLock), 3.0);
  EXPECT_FALSE(dati_.m_bDialogoAperto);
  EXPECT_FALSE(page.m_bDialogoInCorso);
  EXPECT_EQ(page.m_pDialogoJog, nullptr);
  // Running, key 6 does nothing; with no cycle it opens the set-up, and closed with Cancel
  // every page still hears that the tables changed.
  struct Ascolta : CPagina {
    using CPagina::CPagina;
    // Each call is kept as "command,value,long", so the one notice expected after the set-up reads
    // "6,0,0".
    long ChiamataDaAmbiente(short c, unsigned v, long l) override {
      chiamate.push_back(std::to_string(c) + "," + std::to_string(v) + "," + std::to_string(l));
      return 0;
    }
    std::vector<std::string> chiamate;
  } altra(&dati_, "Altra.dll");
  // The shared page list holds bare pointers and altra is a local, so the list is emptied again
  // before the test ends.
  dati_.m_arrayPagine = {&altra};
  aperti_.clear();
  page.m_iCicloInCorso = 1;
  Premi(6);
  EXPECT_TRUE(altra.chiamate.empty());
  page.m_iCicloInCorso = 0;
  Premi(6);
  EXPECT_EQ(altra.chiamate, std::vector<std::string>{"6,0,0"});
  dati_.m_arrayPagine.clear();
}

TEST_F(ComandiTest, AnOpenDialogStopsTheKeysThatOpenOthers) {
  std::string sistema = cnc::testing::kSistemaFresa;
  // Each line is put just before the header of the following section, which makes it the last line
  // of the section before: the second process joins the names, its head number 2 the numbers. Both
  // are needed for the page to count two processes.
  sistema.insert(sistema.find("[AbbinamentoNumeroTesta]"), "Testa2_NOME_PROCESSO=SECONDA\r\n");
  sistema.insert(sistema.find("[AbbinamentoMandrinoTeste]"), "Testa2_NumeroTesta=2\r\n");
  CPaginaCNC& page = Pronta(sistema);
  ASSERT_EQ(page.NumeroProcessi, 2);
  Rispondi(mfc::IDCANCEL);
  dati_.m_bDialogoAperto = true;
  // Key 3 is not in the list: its MDI dialog does not use the flag set here.
  for (int tasto : {1, 4, 5, 6, 7, 10}) Premi(tasto);
  EXPECT_TRUE(aperti_.empty());
  dati_.m_bDialogoAperto = false;
  // Key 10 chooses the process; OK on the second row shows it and remembers it.
  Rispondi(mfc::IDOK, [](mfc::Dialog& d) {
    // The cast to a reference throws if key 10 opened some other dialog, so a wrong dialog fails
    // the test instead of being passed over.
    auto& scelta = dynamic_cast<CProcessSelection&>(d);
    ASSERT_EQ(scelta.m_arrayNomi.size(), 2u);
    EXPECT_EQ(scelta.m_arrayID[1], CString("2"));
    // The row counts from 0 while the head number is 2: row 1 becomes Processo(1) and is saved as
    // "1", not as "2".
    scelta.m_nSelezionato = 1;
    d.EndDialog(mfc::IDOK);
  });
  Premi(10);
  EXPECT_EQ(page.ProcessoAttivo, page.Processo(1));
  EXPECT_EQ(Leggi("calvorin.ini", "ParametriCNC", "UltimoProcessoScelto"), "1");
}

TEST_F(ComandiTest, KeyTenWithOneProcessLeavesTheChoiceToThePlc) {
  Pronta();
  // A dialog opened by mistake would be answered and its template recorded, so the empty list
  // below is a real check and the test cannot hang on it.
  Rispondi(mfc::IDOK);
  Premi(10);
  EXPECT_TRUE(aperti_.empty());
  EXPECT_EQ(server_.Global(kComandi), 10.0);
  Premi(11);
  // Keys 11 and 12 reach the PLC as 100 plus the key number, while key 10 arrives as plain 10.
  EXPECT_EQ(server_.Global(kComandi), 111.0);
  Premi(12);
  EXPECT_EQ(server_.Global(kComandi), 112.0);
}

TEST_F(ComandiTest, ThePlcCannotStartACycleWhileTheOperatorIsInADialogButCanHold) {
  Utente("servizi.ini", "");
  Utente("SFK_CONF.TXT",
         "[CNC_MENU]\r\nF2_IntegrazionePlc=1\r\nF2_TipoIOPremiDaPlc=1\r\nF2_NomeIOPremiDaPlc=P2\r\n"
         "F9_IntegrazionePlc=1\r\nF9_TipoIOPremiDaPlc=1\r\nF9_NomeIOPremiDaPlc=P9\r\n");
  CPaginaCNC& page = Pronta();
  page.m_stato.ultimoProgrammaScelto = kDemo;
  // The PLC's presses arrive inside the modal run, where the ticks go on. F2 must be dropped there
  // and F9 obeyed, so both inputs rise together and are treated alike in all but the outcome.
  Rispondi(mfc::IDCANCEL, [&](mfc::Dialog&) {
    server_.SetIO(1, "P2", 1);
    server_.SetIO(1, "P9", 1);
    for (int tick = 0; tick < 3; ++tick) {
      // Enabled as while a cycle runs, whatever the tick's keys say.
      page.m_TastiConfigurati.Tasto(1).AbilitatoDaPagina = 1;
      page.m_TastiConfigurati.Tasto(8).AbilitatoDaPagina = 1;
      page.m_timer.Fire(1);
    }
    // Both inputs fall before the dialog closes, so no press is left standing for the ticks that
    // follow.
    server_.SetIO(1, "P2", 0);
    server_.SetIO(1, "P9", 0);
  });
  server_.ClearCalls();
  Premi(3);  // the MDI dialog, which leaves DialogoAperto clear
  EXPECT_EQ(aperti_, std::vector<int>{5000});
  EXPECT_TRUE(Avvii().empty());
  // A handshake state of 0 means the F2 press was not even taken up, so it cannot start the cycle
  // later when the dialog has closed. F9 gives a single HOLD although its input stayed on for
  // three ticks.
  EXPECT_EQ(page.m_TastiConfigurati.Tasto(1).StatoHandshake, 0);
  EXPECT_EQ(server_.Calls({"SubSystemCommand"}),
            std::vector<std::string>{"SubSystemCommand(-1, \"HOLD\", \"\", 0, -)"});
  // With no dialog the same press starts the cycle.
  mfc::Dialog::SetModalHook({});
  // The hold taken in the dialog is undone by hand. Left in hold, the page would answer F2 with a
  // resume instead of a start.
  page.m_iCicloInHold = 0;
  page.m_TastiConfigurati.ResetTasto(8);
  server_.SetIO(1, "P2", 1);
  for (int tick = 0; tick < 2; ++tick) {
    page.m_TastiConfigurati.Tasto(1).AbilitatoDaPagina = 1;
    page.m_timer.Fire(1);
  }
  EXPECT_EQ(Avvii().size(), 1u);
}

TEST_F(ComandiTest, KeyOnePicksAProgramAndKeyFourRunsACommand) {
  // The folder's c directory stands for drive C:, so this file is the one that kDemo names.
  folder_.Write("c/CNC/DEMO.PRG", "G1 X10\r\n");
  Utente("Command.ini",
         "[Parameter]\r\nNumberCommand=1\r\n[Command_01]\r\nName=HOME\r\nPartProgram=home.gp\r\n");
  CPaginaCNC& page = Pronta(std::string(cnc::testing::kSistemaFresa) +
                            "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=C:\\CNC\\\r\n");
  // One hook serves both keys and tells the dialogs apart by type. Both bodies close with OnOK, so
  // the IDCANCEL given to Rispondi is not used for them.
  Rispondi(mfc::IDCANCEL, [](mfc::Dialog& d) {
    if (auto* p = dynamic_cast<CDlgSelezionaProgramma*>(&d)) {
      // One process: no "Lavorazioni"; no unit global: neither unit button.
      for (int id : {5067, 5068, 5069}) EXPECT_FALSE(p->GetDlgItem(id)->isEnabled()) << id;
      ASSERT_EQ(p->Lista()->topLevelItemCount(), 1);
      p->Lista()->topLevelItem(0)->setSelected(true);
      p->OnOK();
    }
    if (auto* c = dynamic_cast<CDlgComm*>(&d)) {
      // The typed line is a command name and its values. Lower-case "home" finds Name=HOME and its
      // program home.gp; 10 and 2.5 fill the first two of the sixteen values and the rest are sent
      // as 0.
      c->Riga()->setText("home, 10, 2.5");
      c->OnOK();
    }
  });
  Premi(1);
  EXPECT_EQ(page.m_stato.ultimoProgrammaScelto, kDemo);
  EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "UltimoProgrammaScelto"), kDemo);
  // The field shows the bare file name, while the page's state and the saved choice keep the full
  // path.
  EXPECT_EQ(page.DammiDlgItem(5044)->property("text").toString(), "DEMO.PRG");
  server_.ClearCalls();
  Premi(4);
  EXPECT_EQ(server_.Calls({"ExecSubSystemSequence"}),
            (std::vector<std::string>{
                "ExecSubSystemSequence(1, \"" + std::string(dati_.m_strPathPartProgramGP.Str()) +
                "\", \"home.gp\", \"0\", 0, 16, [10.0, 2.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "
                "0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], 0, -1)"}));
}

}  // namespace
