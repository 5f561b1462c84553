// The restart-point dialog over the page on the FakeServer, the restart point in the system
// folder as the server writes it.
#include "pages/CNC/dlg_inizio_lavorazione.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>

#include "pages/CNC/tests/dialoghi_fixture.h"

namespace {

using cnc::testing::DialoghiTest;
using cnc::testing::Mouse;

// Builds the text of the restart file with CRLF lines. Only X can ask for a move, because Y and Z
// are always named "-999". The position goes in as text, padding included, so a case can pass one
// that is no number. testa is the head the restart point belongs to.
std::string Punto(const std::string& x, const std::string& px, const std::string& testa = "1") {
  return "[InfoBloccoCNC]\r\nNumeroRecord=12\r\nNumeroTesta=" + testa + "\r\nNomeAsseX=" + x +
         "\r\nPosizioneAsseX=" + px +
         "\r\nNomeAsseY=-999\r\nPosizioneAsseY=  0.000\r\nNomeAsseZ=-999\r\n"
         "PosizioneAsseZ=  0.000\r\n";
}

// The call as the server records it for a stop: the fourth argument is 2, where the moves checked
// below have 3, and the target and speeds are zero.
std::string Stop(const char* asse) {
  return std::string("SendCommandAxis(1, \"") + asse + "\", 0, 2, 0.0, 0, 0.0, 0.0, 0.0)";
}

// The fixture prepares the registers of X, writes the restart file, opens the dialog and collects
// the commands sent. The file has to be written before Apri, and a page already created by a test
// is used again.
class InizioTest : public DialoghiTest {
 protected:
  void SetUp() override {
    DialoghiTest::SetUp();
    // The moves expected below carry 200000.0 as speed, a tenth of this value.
    server_.SetAxisRegister("X", 25, 2000000);  // 2000 a second
    server_.SetAxisRegister("X", 0, 40.0);
    // With 4 here the dialog writes X's position in blue; a later test sets the register to 0 and
    // expects red.
    server_.SetAxisRegister("X", 12, 4);
  }
  void PuntoInizio(const std::string& testo) {
    folder_.Write("c/VelomarchStation/Sistema/puntoinizio.txt", testo);
  }
  // Returns the dialog's result: IDOK after Clicca(1), IDCANCEL after Clicca(2). The recorded
  // calls are cleared after show(), so the body sees only what is sent from then on.
  int Apri(const std::function<void(CDlgInizioLavorazione&)>& body) {
    CPaginaCNC& page = page_ ? *page_ : Page();
    CDlgInizioLavorazione dlg(&page);
    return Run<CDlgInizioLavorazione>(dlg, [&](CDlgInizioLavorazione& d) {
      d.show();
      server_.ClearCalls();
      body(d);
    });
  }
  // Reading also empties the record, so each call returns just the commands sent since the one
  // before.
  std::vector<std::string> Comandi() {
    auto c = server_.Calls({"SendCommandAxis", "ExecSubSystemInstruction"});
    server_.ClearCalls();
    return c;
  }
};

TEST_F(InizioTest, ArrivalAndTheOkButtonAsOneTable) {
  struct Case {
    const char* name;
    std::string punto;
    double x;       // where X stands
    bool pulsante;  // X's button after the first tick
    bool ok;        // "OK" after the first tick
    bool fermo;     // a stop every tick
  };
  // X at 40 against 40.005 is 0.005 away and counts as arrived; against 12.500 it is 27.5 away. In
  // the "abc" case X stands at 0, so a text taken as 0 would look like an arrival and enable OK.
  const Case cases[] = {
      {"three names -999: OK at the first tick", Punto("-999", "  0.000"), 40, false, true, false},
      {"X within 0.01: disabled, stopped every tick", Punto("X", " 40.005"), 40, false, true, true},
      {"X away: its button, no OK", Punto("X", " 12.500"), 40, true, false, false},
      {"a position that is not a number: nothing to move to", Punto("X", "abc"), 0, false, false,
       false},
      {"no restart point: a warning, OK disabled", "", 40, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PuntoInizio(c.punto);
    server_.SetAxisRegister("X", 0, c.x);
    // The fixture serves all the cases, so messages left by one would be counted in the next.
    messaggi_.clear();
    Apri([&](CDlgInizioLavorazione& d) {
      d.m_timer.Fire(1);
      EXPECT_EQ(d.Abilitato(5137), c.pulsante);
      EXPECT_EQ(d.Abilitato(1), c.ok);
      d.m_timer.Fire(1);
      // Two ticks have passed since the record was cleared, so an arrived X gives two stops, one
      // for each tick.
      const auto stops = Comandi();
      const std::vector<std::string> attesi =
          c.fermo ? std::vector<std::string>{Stop("X"), Stop("X")} : std::vector<std::string>{};
      EXPECT_EQ(stops, attesi);
      d.Clicca(2);
    });
    // The empty text still writes a file, but one without a restart point, and it must give
    // exactly one message.
    EXPECT_EQ(messaggi_.size(), c.punto.empty() ? 1u : 0u);
  }
}

TEST_F(InizioTest, HoldingAButtonMovesTheAxisToTheRestartPosition) {
  PuntoInizio(Punto("X", " 12.500"));
  Apri([&](CDlgInizioLavorazione& d) {
    d.m_timer.Fire(1);
    EXPECT_EQ(d.Testo(5134), "40.000");
    EXPECT_EQ(d.Testo(5143), "12.500");  // as read
    // The distance still to go: 40.000 - 12.500 = 27.500.
    EXPECT_EQ(d.Testo(5144), "27.500");
    EXPECT_EQ(d.GetDlgItem(5134)->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    PulsanteMantenuto* x = d.PulsanteAsse(0);
    {
      SCOPED_TRACE("press: absolute to the position, once (mended); release: a stop");
      Mouse(x, QEvent::MouseButtonPress);
      // A second press with no release between must not send the move again; the list below holds
      // one move and one stop.
      Mouse(x, QEvent::MouseButtonPress);
      Mouse(x, QEvent::MouseButtonRelease);
      EXPECT_EQ(Comandi(),
                (std::vector<std::string>{
                    "SendCommandAxis(1, \"X\", 0, 3, 12.5, 1, 200000.0, 0.0, 0.0)", Stop("X")}));
    }
    {
      SCOPED_TRACE("slider 0: a press sends nothing, the release a stop");
      d.Item<QSlider>(1048)->setValue(0);
      EXPECT_EQ(d.Testo(1041), "0");
      Mouse(x, QEvent::MouseButtonPress);
      Mouse(x, QEvent::MouseButtonRelease);
      EXPECT_EQ(Comandi(), std::vector<std::string>{Stop("X")});
      // The speed is raised again so that in the next block a press that sends nothing is due to
      // the failed read, not to a slider at 0.
      d.Item<QSlider>(1048)->setValue(50);
    }
    {
      SCOPED_TRACE("a failed position read: nothing moves");
      // This takes effect on screen only after the error is cleared: the last tick of the block
      // then shows the position in red.
      server_.SetAxisRegister("X", 12, 0);
      server_.SetAnswerError(2);
      Mouse(x, QEvent::MouseButtonPress);
      d.m_timer.Fire(1);
      EXPECT_EQ(d.Testo(5134), "Errore = 2");
      server_.SetAnswerError(0);
      Mouse(x, QEvent::MouseButtonRelease);
      // The single stop comes from the release; neither the press nor the tick made during the
      // error adds a command.
      EXPECT_EQ(Comandi(), std::vector<std::string>{Stop("X")});
      d.m_timer.Fire(1);
      EXPECT_EQ(d.GetDlgItem(5134)->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    }
    {
      SCOPED_TRACE("arrived, then pushed away: OK off, the button stays disabled");
      // Exactly at the target, so OK comes on and X's button goes off. At 13.0 the axis is 0.5
      // away, well over the 0.01 allowed, and only OK changes back.
      server_.SetAxisRegister("X", 0, 12.5);
      d.m_timer.Fire(1);
      EXPECT_TRUE(d.Abilitato(1));
      EXPECT_FALSE(d.Abilitato(5137));
      server_.SetAxisRegister("X", 0, 13.0);
      d.m_timer.Fire(1);
      EXPECT_FALSE(d.Abilitato(1));
      EXPECT_FALSE(d.Abilitato(5137));
    }
    d.Clicca(2);
  });
}

// X shown in inches: its restart position too (the file holds millimetres, 12.7 mm is
// 0.5 in), beside its position; the move still goes to the millimetres the server works in.
TEST_F(InizioTest, AnAxisShownInInchesShowsItsRestartPositionInInches) {
  PuntoInizio(Punto("X", " 12.700"));
  // Set before Apri, which opens the dialog on this same page. Index 0 is X, as in
  // PulsanteAsse(0).
  Page().ProcessoAttivo->Pollici[0] = 1;
  Apri([&](CDlgInizioLavorazione& d) {
    d.m_timer.Fire(1);
    EXPECT_EQ(d.Testo(5143), "0.5000\"");
    // 40 / 25.4 = 1.5748, with four decimals where millimetres have three.
    EXPECT_EQ(d.Testo(5134), "1.5748\"") << "40 mm";
    Mouse(d.PulsanteAsse(0), QEvent::MouseButtonPress);
    Mouse(d.PulsanteAsse(0), QEvent::MouseButtonRelease);
    EXPECT_EQ(Comandi(),
              (std::vector<std::string>{
                  "SendCommandAxis(1, \"X\", 0, 3, 12.7, 1, 200000.0, 0.0, 0.0)", Stop("X")}));
    d.Clicca(2);
  });
}

// The list of ways to lose the button is shared with the jog test; a plain release is added to it
// here.
TEST_F(InizioTest, EveryWayOfLettingGoStopsTheMove) {
  PuntoInizio(Punto("X", " 12.500"));
  std::vector<cnc::testing::Perdita> perdite = cnc::testing::PerditeDelPulsante();
  perdite.push_back({"release", [](QWidget&, QWidget& pulsante) {
                       Mouse(&pulsante, QEvent::MouseButtonRelease);
                     }});
  for (const cnc::testing::Perdita& c : perdite) {
    SCOPED_TRACE(c.nome);
    Apri([&](CDlgInizioLavorazione& d) {
      Mouse(d.PulsanteAsse(0), QEvent::MouseButtonPress);
      // Makes sure the move has started, and empties the record so that the next check sees only
      // the stop.
      ASSERT_EQ(Comandi().size(), 1u);
      c.fare(d, *d.PulsanteAsse(0));
      EXPECT_EQ(Comandi(), std::vector<std::string>{Stop("X")});
      // A release that comes after the button was already lost; what it sends is not checked but
      // cleared.
      Mouse(d.PulsanteAsse(0), QEvent::MouseButtonRelease);
      server_.ClearCalls();
      d.Clicca(2);
    });
  }
  SCOPED_TRACE("destroyed while moving");
  // Uses the page left by the loop above, as Apri created it on its first call.
  auto dlg = std::make_unique<CDlgInizioLavorazione>(page_.get());
  Run<CDlgInizioLavorazione>(*dlg, [&](CDlgInizioLavorazione& d) {
    d.show();
    Mouse(d.PulsanteAsse(0), QEvent::MouseButtonPress);
    server_.ClearCalls();
  });
  // The stop is already sent when Run returns, with the dialog still alive; destroying it
  // afterwards must send nothing more.
  EXPECT_EQ(Comandi(), std::vector<std::string>{Stop("X")});
  dlg.reset();
  EXPECT_TRUE(Comandi().empty());
}

// A page of the station that records the calls from its environment.
class AltraPagina : public CPagina {
 public:
  using CPagina::CPagina;
  // Keeps the first two arguments as "codice,p1", for example "4,1"; the third is ignored.
  long ChiamataDaAmbiente(short codice, unsigned int p1, long) override {
    chiamate.push_back(std::to_string(codice) + "," + std::to_string(p1));
    return 0;
  }
  std::vector<std::string> chiamate;
};

TEST_F(InizioTest, AnotherHeadIsShownFirstAndOkLeavesStartBlockMode) {
  // Two heads: number 2 is Testa1, with process DUE, axis X2 and its own servizi2.ini. The restart
  // point names head 2, so the dialog has to make the second process active.
  CPaginaCNC& page = Page(
      "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\nTesta1_NOME_PROCESSO=DUE\r\n"
      "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=1\r\nTesta1_NumeroTesta=2\r\n"
      "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nTesta1_X=X2\r\n"
      "[AbbinamentoFileServizi]\r\n"
      "Base_FILE_Servizi=C:\\VelomarchStation\\Utente\\servizi.ini\r\n"
      "Testa1_FILE_Servizi=C:\\VelomarchStation\\Utente\\servizi2.ini\r\n");
  ASSERT_EQ(page.NumeroProcessi, 2);
  AltraPagina altra(&dati_, "CNC.dll");
  dati_.m_arrayPagine = {&altra};
  // X2 already stands at its restart position, so the first tick enables OK and no move is needed.
  server_.SetAxisRegister("X2", 0, 5.0);
  PuntoInizio(Punto("X2", "  5.000", "2"));
  page.m_stato.starNumeroBlocco = 1;
  page.m_stato.numeroBlocco = 40;
  EXPECT_EQ(Apri([&](CDlgInizioLavorazione& d) {
              // The head has changed before any tick of the timer, and the other page has been
              // told once.
              EXPECT_EQ(page.ProcessoAttivo, page.Processo(1));
              EXPECT_EQ(page.m_iNumeroTestaDaPlc, 2);
              EXPECT_EQ(altra.chiamate, std::vector<std::string>{"4,1"});
              d.m_timer.Fire(1);
              d.Clicca(1);
            }),
            mfc::IDOK);
  // OK clears the start block in three places: the page's state, the services file of the head now
  // active, and the label on the page.
  EXPECT_EQ(page.m_stato.starNumeroBlocco, 0);
  EXPECT_EQ(page.m_stato.numeroBlocco, 0);
  EXPECT_EQ(Leggi("servizi2.ini", "DUE", "StarNumeroBlocco"), "0");
  EXPECT_EQ(Leggi("servizi2.ini", "DUE", "NumeroBlocco"), "0");
  EXPECT_EQ(qobject_cast<QLabel*>(page.DammiDlgItem(5064))->text(), "0");
  SCOPED_TRACE("Annulla changes neither");
  // Values other than 0 are put back, otherwise a cancel that cleared them would go unseen.
  page.m_stato.starNumeroBlocco = 1;
  page.m_stato.numeroBlocco = 40;
  EXPECT_EQ(Apri([&](CDlgInizioLavorazione& d) { d.Clicca(2); }), mfc::IDCANCEL);
  EXPECT_EQ(page.m_stato.starNumeroBlocco, 1);
  EXPECT_EQ(page.m_stato.numeroBlocco, 40);
  // altra is a local object, so its pointer must leave the fixture's list before it is destroyed.
  dati_.m_arrayPagine.clear();
}

TEST_F(InizioTest, TheMdiLineRunsOnTheHeadAndStaysOpen) {
  // With no axis to move, the commands recorded can only come from the MDI line.
  PuntoInizio(Punto("-999", "0"));
  Page();
  Utente("servizi.ini", "[COMANDI_MDI]\r\nStringa_01=G0Z50\r\n");
  Apri([&](CDlgInizioLavorazione& d) {
    d.Item<QComboBox>(5002)->setEditText("");
    d.Clicca(5130);
    // The empty line sends nothing, though it does enter the stored list, as the end of the test
    // shows.
    EXPECT_TRUE(Comandi().empty());
    d.Item<QComboBox>(5002)->setEditText("G0Z50");
    d.Clicca(5130);
    EXPECT_EQ(Comandi(), std::vector<std::string>{
                             "ExecSubSystemInstruction(-1, \"G0Z50\", \"\", 0, 0, 0, 0, -1)"});
    EXPECT_TRUE(d.Running());
    d.Clicca(2);
  });
  // The empty line took the first place and pushed G0Z50 to the second. Running G0Z50 again,
  // already in the list, did not bring it back to the front.
  EXPECT_EQ(Leggi("servizi.ini", "COMANDI_MDI", "Stringa_01"), "");  // the empty line stored
  EXPECT_EQ(Leggi("servizi.ini", "COMANDI_MDI", "Stringa_02"), "G0Z50");
}

}  // namespace
