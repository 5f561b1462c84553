// The manual jog page on the FakeServer: its settings and axis table, what the displays show,
// and above all when an axis moves: one jog a press, a stop however the hold ends, nothing
// while a program runs, typed values only when they are numbers.
#include "pages/Manual/pagina_manuale.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QSlider>
#include <filesystem>

#include "hmibase/plugin.h"
#include "hmibase/tasto.h"
#include "hmibase/visualizzatore_msg.h"
#include "pages/Manual/dlg_limiti.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/messages.h"

namespace {

class ServerManuale : public tavix::testing::FakeServer {
 public:
  std::vector<std::string> limiti;  // every ChangeDinamicParameterSystem, creation's included
  com::HRESULT ChangeDinamicParameterSystem(double v, double a, double d, double vp, double ap,
                                            double dp, int* errore) override {
    char t[160];
    std::snprintf(t, sizeof t, "ChangeDinamicParameterSystem(%g, %g, %g, %g, %g, %g)", v, a, d, vp,
                  ap, dp);
    Record(t);
    limiti.push_back(t);
    if (errore) *errore = 0;
    return com::S_OK;
  }
};

std::string Comando(const char* asse, int tipo, double posizione, int modo, double velocita) {
  char t[160];
  const auto n = [](double v) {
    char s[32];
    std::snprintf(s, sizeof s, std::floor(v) == v ? "%.1f" : "%g", v);
    return std::string(s);
  };
  std::snprintf(t, sizeof t, "SendCommandAxis(1, \"%s\", 0, %d, %s, %d, %s, 0.0, 0.0)", asse, tipo,
                n(posizione).c_str(), modo, n(velocita).c_str());
  return t;
}

class ManualTest
    : public osservazione::testing::PaginaOsservazioneTest<CPaginaManuale, ServerManuale> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    Impostazioni();
    dati_.m_pVisualizzatoreMsg = &riga_;
    frame_.resize(925, 650);
    server_.SetElementList(1, {"1", "X", "2", "Y", "3", "Z"});
    server_.SetElementList(2, {});
    server_.SetElementList(3, {"1", "S2", "2", "S1"});
    for (const char* asse : {"X", "Y", "Z"}) {
      server_.SetAxisRegister(asse, 25, 1000.0);
      server_.SetAxisRegister(asse, 0, 12.5);
      server_.SetAxisRegister(asse, 1, 12.25);
      server_.SetAxisRegister(asse, 2, 0.25);
    }
    server_.SetAxisRegister("S1", 25, 3000000.0);
    server_.SetAxisRegister("S1", 0, 1500.0);
    server_.SetAxisRegister("S2", 25, 6000000.0);
    server_.SetAxisRegister("S2", 0, 800.0);
  }
  void TearDown() override {
    mfc::SetMessageBoxSeam({});
    PaginaOsservazioneTest::TearDown();
  }
  // The panels on X, Y and Z (a fresh file puts all three on the lists' first entry, X),
  // then the test's own keys of [DatiUtente] and other sections.
  void Impostazioni(std::string testo = "") {
    const std::string sezione = "[DatiUtente]\r\n";
    if (testo.rfind(sezione, 0) == 0) testo = testo.substr(sezione.size());
    folder_.Write("c/VelomarchStation/Utente/calvorin.ini",
                  sezione + "NomeAsseY=Y\r\nNomeAsseZ=Z\r\n" + testo);
  }
  std::string Ini() const {
    return win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  }
  CPaginaManuale& Page() {
    CPaginaManuale& p = PaginaOsservazioneTest::Page("Manual.dll");
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    server_.ClearCalls();
    server_.limiti.clear();
    return p;
  }
  static void Mouse(QWidget* w, QEvent::Type tipo) {
    QMouseEvent e(tipo, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                  tipo == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }
  PulsanteMantenuto* Piu(int i) { return page_->DatiPannello(i).piu; }
  std::vector<std::string> Comandi() { return Chiamate("SendCommandAxis"); }
  std::string Display(int i) {
    return mfc::FromQString(page_->DatiPannello(i).display->text()).Str();
  }

  CVisualizzatoreMsg riga_;
};

TEST_F(ManualTest, AFreshSettingsFileGainsItsKeysAndTheLimitsGoOutAt100) {
  std::filesystem::remove(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  PaginaOsservazioneTest::Page("Manual.dll");
  const std::string ini = Ini();
  for (const char* chiave :
       {"VelocitaMassima=0", "DecelerazionePercentuale=0", "RelativoZ=0", "IncrementoMovimentoX=0",
        "Pollici=0", "Reali=0", "Teoriche=1", "Errore=0", "PosizioneAsseMandrino=50", "NomeAsseX=X",
        "NomeAsseMandrino=S1", "QuotaPosizioneAsseY=", "QuotaIncrementoPosizioneAsseZ=",
        "QuotaZeroAsseX=0", "NumeroAssi=0"})
    EXPECT_NE(ini.find(chiave), std::string::npos) << chiave << "\n" << ini;
  EXPECT_EQ(server_.limiti,
            std::vector<std::string>{"ChangeDinamicParameterSystem(0, 0, 0, 100, 100, 100)"});
  CPaginaManuale& page = *page_;
  page.Attiva();
  // The tables from the server: three entries an axis, the spindles sorted.
  EXPECT_EQ(page.Voci().size(), 11u);
  EXPECT_EQ(page.NumeroMandrini(), 2);
  EXPECT_EQ(page.DatiPannello(3).elenco->itemText(0).toStdString(), "S1");
  EXPECT_EQ(page.DatiPannello(1).etichettaMassimo->text().toStdString(), "1000");
  EXPECT_EQ(page.DatiPannello(0).velocita->text().toStdString(), "500");
  EXPECT_EQ(page.DatiPannello(3).etichettaMassimo->text().toStdString(), "3000");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "12.500") << "the theoretical position";
  EXPECT_EQ(Display(3), "1500");
  EXPECT_EQ(page.DatiPannello(0).display->palette().color(QPalette::WindowText), QColor(0, 128, 0));
}

// One press, one jog, however often the button is drawn; each way a hold can end stops X.
TEST_F(ManualTest, AJogRunsOnlyWhileItsButtonIsHeld) {
  CPaginaManuale& page = Page();
  const std::string jog = Comando("X", 1, 0.0, 0, 50.0);
  const std::string stop = Comando("X", 2, 0.0, 0, 0.0);
  struct Fine {
    const char* come;
    std::function<void()> fai;
  };
  const std::vector<Fine> fini = {{"release", [&] { Mouse(Piu(0), QEvent::MouseButtonRelease); }},
                                  {"focus lost",
                                   [&] {
                                     QFocusEvent e(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
                                     QApplication::sendEvent(Piu(0), &e);
                                   }},
                                  {"grab lost",
                                   [&] {
                                     QEvent e(QEvent::UngrabMouse);
                                     QApplication::sendEvent(Piu(0), &e);
                                   }},
                                  {"Disattiva", [&] { page.Disattiva(); }},
                                  {"window left",
                                   [&] {
                                     QEvent e(QEvent::ActivationChange);
                                     QApplication::sendEvent(&page, &e);
                                   }},
                                  {"watchdog", [&] {
                                     Piu(0)->Interrompi();  // a release that never came
                                     ASSERT_TRUE(Tick());
                                   }}};
  for (const Fine& f : fini) {
    SCOPED_TRACE(f.come);
    page.Attiva();
    server_.ClearCalls();
    Mouse(Piu(0), QEvent::MouseButtonPress);
    for (int k = 0; k < 10; ++k) Piu(0)->repaint();
    QApplication::processEvents();
    EXPECT_EQ(Comandi(), std::vector<std::string>{jog});
    EXPECT_TRUE(page.DatiPannello(0).jogPiu);
    f.fai();
    EXPECT_EQ(Comandi(), (std::vector<std::string>{jog, stop}));
    EXPECT_FALSE(page.DatiPannello(0).jogPiu);
    EXPECT_FALSE(Piu(0)->Tenuto());
    EXPECT_NE(QWidget::mouseGrabber(), Piu(0));
    // The stop went once: a later tick or release sends nothing more.
    Mouse(Piu(0), QEvent::MouseButtonRelease);
    page.Attiva();
    Tick();
    EXPECT_EQ(Comandi().size(), 2u);
  }
  // Y- jogs at minus the slider; its STOP button stops it.
  server_.ClearCalls();
  Mouse(page.DatiPannello(1).meno, QEvent::MouseButtonPress);
  page.DatiPannello(1).stop->click();
  EXPECT_EQ(Comandi(), (std::vector<std::string>{Comando("Y", 1, 0.0, 0, -50.0),
                                                 Comando("Y", 2, 0.0, 0, 0.0)}));
  EXPECT_FALSE(page.DatiPannello(1).jogMeno);
  Mouse(page.DatiPannello(1).meno, QEvent::MouseButtonRelease);
}

TEST_F(ManualTest, TheSliderSetsTheSpeedAtZeroAnIncrementSendsNothing) {
  Impostazioni(
      "[DatiUtente]\r\nPosizioneAsseX=0\r\nIncrementoMovimentoY=1\r\nPosizioneAsseY=0\r\n"
      "QuotaIncrementoPosizioneAsseY=2\r\n");
  CPaginaManuale& page = Page();
  Mouse(Piu(0), QEvent::MouseButtonPress);
  Mouse(Piu(0), QEvent::MouseButtonRelease);
  Mouse(Piu(1), QEvent::MouseButtonPress);
  Mouse(Piu(1), QEvent::MouseButtonRelease);
  EXPECT_EQ(Comandi(),
            (std::vector<std::string>{Comando("X", 1, 0.0, 0, 0.0), Comando("X", 2, 0.0, 0, 0.0),
                                      Comando("Y", 2, 0.0, 0, 0.0)}));
  // Slider 60 on X: the server hears the new percentage.
  server_.ClearCalls();
  page.DatiPannello(0).slider->setValue(60);
  EXPECT_EQ(Chiamate("ExecSubSystemInstruction"),
            std::vector<std::string>{
                "ExecSubSystemInstruction(1, \"-CAP/55:X,60\", \"\", 0, 0, 0, 0, -1)"});
  EXPECT_EQ(page.DatiPannello(0).velocita->text().toStdString(), "600");
  EXPECT_NE(Ini().find("PosizioneAsseX=60"), std::string::npos);
  // The spindle's slider calls nothing.
  server_.ClearCalls();
  page.DatiPannello(3).slider->setValue(20);
  EXPECT_TRUE(Chiamate("ExecSubSystemInstruction").empty());
}

// Inches: an increment of 1 moves by 25.4 mm, the display in inches with four decimals.
TEST_F(ManualTest, InchesOnALinearAxis) {
  Impostazioni(
      "[DatiUtente]\r\nPollici=1\r\nIncrementoMovimentoX=1\r\n"
      "QuotaIncrementoPosizioneAsseX=1\r\nQuotaPosizioneAsseX=2\r\n");
  CPaginaManuale& page = Page();
  Mouse(Piu(0), QEvent::MouseButtonPress);
  Mouse(Piu(0), QEvent::MouseButtonRelease);
  Mouse(page.DatiPannello(0).meno, QEvent::MouseButtonPress);
  Mouse(page.DatiPannello(0).meno, QEvent::MouseButtonRelease);
  page.DatiPannello(0).posizione->click();
  EXPECT_EQ(Comandi(), (std::vector<std::string>{
                           Comando("X", 3, 25.4, 0, 500.0), Comando("X", 2, 0.0, 0, 0.0),
                           Comando("X", 3, -25.4, 0, 500.0), Comando("X", 2, 0.0, 0, 0.0),
                           Comando("X", 3, 50.8, 1, 500.0)}));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "0.4921\"");
}

TEST_F(ManualTest, ATypedValueMovesOnlyWhenItIsANumber) {
  Impostazioni(
      "[DatiUtente]\r\nIncrementoMovimentoX=1\r\nQuotaIncrementoPosizioneAsseX=1x\r\n"
      "QuotaPosizioneAsseX=abc\r\n");
  CPaginaManuale& page = Page();
  Mouse(Piu(0), QEvent::MouseButtonPress);
  EXPECT_EQ(riga_.Messaggio().Str(), "Quota non numerica, nessun movimento: \"1x\"");
  Mouse(Piu(0), QEvent::MouseButtonRelease);
  page.DatiPannello(0).posizione->click();
  EXPECT_EQ(riga_.Messaggio().Str(), "Quota non numerica, nessun movimento: \"abc\"");
  EXPECT_EQ(Comandi(), std::vector<std::string>{Comando("X", 2, 0.0, 0, 0.0)});
  page.DatiPannello(0).campoPosizione->setText("-3,5");
  page.DatiPannello(0).posizione->click();
  EXPECT_EQ(Comandi().back(), Comando("X", 3, -3.5, 1, 500.0));
}

TEST_F(ManualTest, NothingMovesWhileAProgramRuns) {
  CPaginaManuale& page = Page();
  server_.SetRunning({"C:\\CNC\\DEMO.PRG"});
  Mouse(Piu(0), QEvent::MouseButtonPress);
  EXPECT_FALSE(page.DatiPannello(0).jogPiu);
  EXPECT_EQ(riga_.Messaggio().Str(), "Movimento rifiutato: un programma \xE8 in esecuzione");
  Mouse(Piu(0), QEvent::MouseButtonRelease);
  page.DatiPannello(0).campoPosizione->setText("10");
  page.DatiPannello(0).posizione->click();
  page.DatiPannello(3).piu->click();
  EXPECT_EQ(Comandi(), std::vector<std::string>{Comando("X", 2, 0.0, 0, 0.0)}) << "the stop only";
  server_.SetRunning({});
  page.DatiPannello(3).piu->click();
  page.DatiPannello(3).meno->click();
  EXPECT_EQ(Comandi().back(), Comando("S1", 2, 0.0, 0, 0.0));
  EXPECT_EQ(Comandi()[Comandi().size() - 2], Comando("S1", 1, 0.0, 0, 50.0));
}

TEST_F(ManualTest, RelativeDisplaysAndTheKindsOfPosition) {
  Impostazioni("[DatiUtente]\r\nRelativoX=1\r\nNomeAsseMandrino=S2\r\n");
  CPaginaManuale& page = Page();
  EXPECT_EQ(page.DatiPannello(3).elenco->currentText().toStdString(), "S2")
      << "not first in sorted order";
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "12.500");
  EXPECT_EQ(page.DatiPannello(0).display->palette().color(QPalette::WindowText), QColor(Qt::white));
  page.DatiPannello(0).bottoneZero->click();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "0.000");
  EXPECT_NE(Ini().find("QuotaZeroAsseX=12.5"), std::string::npos);
  page.DatiPannello(0).casellaRelativo->click();
  EXPECT_FALSE(page.DatiPannello(0).bottoneZero->isEnabled());
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "12.500");
  // Real and following error: the registers read change, and the colour.
  auto* errore = static_cast<QRadioButton*>(page.DammiDlgItem(1061));
  errore->click();
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(1), "0.250");
  EXPECT_EQ(Chiamate("ReadAxisRegister").front(), "ReadAxisRegister(1, \"X\", 0, 2)");
  EXPECT_EQ(Display(3), "Error SRV") << "S2 has no register 2";
  EXPECT_EQ(page.DatiPannello(1).display->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_NE(Ini().find("Errore=1"), std::string::npos);
  EXPECT_NE(Ini().find("Teoriche=0"), std::string::npos);
  static_cast<QRadioButton*>(page.DammiDlgItem(1059))->click();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(2), "12.250");
  EXPECT_FALSE(errore->isChecked());
}

// A display that cannot be read says so; a jog of that axis ends there, the server no longer
// answering for it.
TEST_F(ManualTest, ADisplayThatCannotBeReadSaysSoAndEndsItsJog) {
  CPaginaManuale& page = Page();
  ASSERT_TRUE(Tick());
  Mouse(Piu(0), QEvent::MouseButtonPress);
  server_.SetAnswerError(3);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "Error SRV");
  EXPECT_EQ(Comandi(), (std::vector<std::string>{Comando("X", 1, 0.0, 0, 50.0),
                                                 Comando("X", 2, 0.0, 0, 0.0)}));
  EXPECT_FALSE(page.DatiPannello(0).jogPiu);
  EXPECT_FALSE(Piu(0)->Tenuto());
  server_.SetAnswerError(0);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Display(0), "12.500") << "the same value, shown again";
  Mouse(Piu(0), QEvent::MouseButtonRelease);
}

// Without the server's physical axes the table of ConfiguraAssi stands: its captions, an
// angular axis in degrees, a kind of its own with three decimals; a text too long for the
// table is left out and logged.
TEST_F(ManualTest, TheConfiguredTableWithoutTheServersAxes) {
  server_.SetElementList(1, {});
  server_.SetElementList(3, {});
  server_.SetAxisRegister("C", 0, 90.0);
  server_.SetAxisRegister("Q", 0, 1.0);
  Impostazioni(
      "[ConfiguraAssi]\r\nNumeroAssi=4\r\nAsse_01=Tavola!C!1!C+!C-!a\r\n"
      "Asse_02=Quinto!Q!2!Q+!Q-!q\r\nAsse_03=" +
      std::string(48, 'N') + "!N!3!+!-!l\r\nAsse_04=Z!Z!3!Z+\r\n");
  CPaginaManuale& page = Page();
  ASSERT_EQ(page.Voci().size(), 3u);
  EXPECT_EQ(page.DatiPannello(0).piu->text().toStdString(), "C+");
  EXPECT_EQ(page.DatiPannello(2).piu->text().toStdString(), "Z+");
  EXPECT_EQ(page.DatiPannello(2).meno->text().toStdString(), "");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(page.DatiPannello(0).display->text().toStdString(), "90.000\u00B0");
  EXPECT_EQ(Display(1), "1.000");
  bool loggato = false;
  for (const std::string& l : log_) loggato |= l.find("longer than 47") != std::string::npos;
  EXPECT_TRUE(loggato);
  // No spindle: its group off and blank, never read, no ramp picture.
  EXPECT_EQ(page.NumeroMandrini(), 0);
  EXPECT_FALSE(page.DatiPannello(3).piu->isEnabled());
  EXPECT_TRUE(page.DatiPannello(3).display->text().isEmpty());
  for (const std::string& c : Chiamate("ReadAxisRegister"))
    EXPECT_EQ(c.find("\"S"), std::string::npos);
  const QColor senza =
      page.grab().toImage().pixel(page.DammiDlgItem(2000)->geometry().bottomRight() - QPoint(2, 1));
  EXPECT_FALSE(senza.red() > 200 && senza.green() < 100) << "no ramp";
}

// A page that goes while X+ is held stops X; a server listing more axes than the table holds
// fills 256 entries and says so.
TEST_F(ManualTest, TheEndOfThePageStopsItsJogAndTheTableHolds256Entries) {
  Page();
  Mouse(Piu(0), QEvent::MouseButtonPress);
  page_.reset();
  EXPECT_EQ(Comandi(), (std::vector<std::string>{Comando("X", 1, 0.0, 0, 50.0),
                                                 Comando("X", 2, 0.0, 0, 0.0)}));
  std::vector<std::string> assi;
  for (int k = 1; k <= 100; ++k) {
    assi.push_back(std::to_string(k));
    assi.push_back("A" + std::to_string(k));
  }
  server_.SetElementList(1, assi);
  CPaginaManuale& page = Page();
  EXPECT_EQ(page.Voci().size(), 256u);
  EXPECT_EQ(page.NumeroMandrini(), 0) << "no room left for the spindles";
  bool loggato = false;
  for (const std::string& l : log_) loggato |= l.find("more than 256") != std::string::npos;
  EXPECT_TRUE(loggato);
}

TEST_F(ManualTest, TheRampPictureShowsWithASpindle) {
  CPaginaManuale& page = Page();
  const QColor rampa =
      page.grab().toImage().pixel(page.DammiDlgItem(2000)->geometry().bottomRight() - QPoint(2, 1));
  EXPECT_TRUE(rampa.red() > 200 && rampa.green() < 100) << "the last, red bar";
}

TEST_F(ManualTest, TheLimitsDialogTakesOnlyNumbersInRange) {
  CPaginaManuale& page = Page();
  struct Caso {
    int campo;
    const char* testo;
    const char* nome;
  };
  for (const Caso& c :
       {Caso{1063, "abc", "Velocit\u00E0 Massima"}, Caso{1064, "-1", "Accel. Massima"},
        Caso{1066, "0", "Velocit\u00E0% ( 1 -100 )"}, Caso{1068, "101", "Decel.% (1-100)"}}) {
    SCOPED_TRACE(c.testo);
    std::string visto;
    bool aperto = false;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      d.Item<QLineEdit>(c.campo)->setText(c.testo);
      d.OnOK();
      aperto = d.Running();
      visto = d.Item<QLabel>(CDlgLimiti::kIdErrore)->text().toStdString();
      d.EndDialog(mfc::IDCANCEL);
    });
    InoltroEventi::OnTasto(page, 6);
    EXPECT_TRUE(aperto);
    EXPECT_EQ(visto, std::string("Valore non valido: ") + c.nome);
  }
  EXPECT_TRUE(server_.limiti.empty());
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    EXPECT_EQ(d.Item<QLineEdit>(1066)->text().toStdString(), "100");
    d.Item<QLineEdit>(1063)->setText("12000");
    d.Item<QLineEdit>(1067)->setText("50,5");
    d.OnOK();
  });
  InoltroEventi::OnTasto(page, 6);
  EXPECT_EQ(server_.limiti,
            std::vector<std::string>{"ChangeDinamicParameterSystem(12000, 0, 0, 100, 50.5, 100)"});
  EXPECT_NE(Ini().find("VelocitaMassima=12000.0000"), std::string::npos) << Ini();
  EXPECT_NE(Ini().find("AccelerazionePercentuale=50.5000"), std::string::npos);
}

TEST_F(ManualTest, ShutDownAsksAndClosesTheFrameOnce) {
  CPaginaManuale& page = Page();
  int chiusure = 0;
  struct Conta : QObject {
    int* n;
    explicit Conta(int* c) : n(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Close) ++*n;
      return false;
    }
  } filtro(&chiusure);
  frame_.installEventFilter(&filtro);
  unsigned tipo = 0;
  int risposta = mfc::IDNO;
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& testo, const CString&, unsigned t) {
    EXPECT_EQ(testo.Str(), "Sei sicuro di voler SPEGNERE il controllo ?");
    tipo = t;
    return risposta;
  });
  InoltroEventi::OnTasto(page, 7);
  QApplication::processEvents();
  EXPECT_EQ(chiusure, 0);
  EXPECT_FALSE(dati_.m_bSpegnimentoWindows);
  EXPECT_NE(tipo & mfc::MB_DEFBUTTON2, 0u);
  risposta = mfc::IDYES;
  InoltroEventi::OnTasto(page, 7);
  QApplication::processEvents();
  EXPECT_EQ(chiusure, 1);
  EXPECT_TRUE(dati_.m_bSpegnimentoWindows);
  frame_.removeEventFilter(&filtro);
  // Keys 8, 9, 10: the machine's commands.
  for (int k : {8, 9, 10}) InoltroEventi::OnTasto(page, k);
  EXPECT_EQ(Chiamate("SystemCommand"),
            (std::vector<std::string>{"SystemCommand(3)", "SystemCommand(2)", "SystemCommand(1)"}));
}

TEST_F(ManualTest, StationLoadsThePlugIn) {
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Manual.dll", MANUAL_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->Tasto(6)->Didascalia().Str(), "Shut|Down");
  EXPECT_EQ(plugin.pagina->Tasto(6)->ColoreTesto(), RGB(128, 0, 255));
  delete plugin.pagina;
}

}  // namespace
