// The CNC page on the FakeServer: its module, soft keys, process records and timer.
#include "pages/CNC/pagina_cnc.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <set>

#include "hmibase/dati_globali.h"
#include "hmibase/plugin.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/controls.h"
#include "platform/win32/profile_file.h"

namespace {

// The smallest machine that gives the page one head: process FRESA, head number 0, spindle S1 and
// the axes X, Y and Z. Tests write it as Sistema.txt before they build the page, which reads it
// while it is being created.
constexpr const char* kSistemaFresa =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\n"
    "[AbbinamentoMandrinoTeste]\r\nBase_Mandrino=S1\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\n";

using tavix::testing::CountColour;
using tavix::testing::RowsWith;

class PaginaCNCTest : public tavix::testing::TavixTest {
 protected:
  // The order matters: the timers are put in test mode before a page can start one, so that a tick
  // happens only when a test calls Fire, and the parameters and the server are in place before a
  // page is built on them.
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    frame_.resize(1000, 700);
  }
  void TearDown() override {
    // The page goes first, while the timers' test mode and the folder it was built on are still
    // there.
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  void Utente(const std::string& name, const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/" + name, text);
  }
  // Builds a page from the files written so far, so Utente has to be called before it. Calling it
  // again replaces the page, and references to the old one are then dead; loops over several
  // configurations rely on this.
  CPaginaCNC& Page() {
    page_ = std::make_unique<CPaginaCNC>(&dati_, "CNC.dll");
    EXPECT_EQ(page_->Crea(&frame_), 1);
    return *page_;
  }
  // The page shown in the frame, as the station shows it.
  CPaginaCNC& Shown() {
    CPaginaCNC& page = Page();
    page.setGeometry(0, 0, 1000, 700);
    frame_.show();
    page.Attiva();
    return page;
  }
  template <class W = QLabel>
  W* Item(int id) {
    // Gives null both for an unknown id and for a control of another class, so a test can check
    // the kind and the presence at once.
    return qobject_cast<W*>(page_->DammiDlgItem(id));
  }
  QString Text(int id) {
    QLabel* label = Item(id);
    // A text naming the id makes a failed comparison readable where a null label would end the
    // run.
    return label ? label->text() : QString("no label %1").arg(id);
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  // Declared last and so destroyed first: the page uses the frame, the global data and the server
  // above it.
  std::unique_ptr<CPaginaCNC> page_;
};

TEST_F(PaginaCNCTest, SetUpReadsKeysAndTheMillingHead) {
  Utente("Sistema.txt", kSistemaFresa);
  Utente("SFK_CONF.TXT", "[CNC_MENU]\r\nF3_Testo=Dati|MDI\r\n");
  CPaginaCNC& page = Page();
  ASSERT_EQ(page.NumeroProcessi, 1);
  ASSERT_EQ(page.ProcessoAttivo, page.Processo(0));
  const CProcessCNC& p = *page.ProcessoAttivo;
  EXPECT_EQ(p.NomeProcesso, "FRESA");
  EXPECT_EQ(p.AssiTesta, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(p.Mandrino, "S1");
  // The head's parameters are the first thing asked of the server, before any other call of the
  // set-up.
  EXPECT_EQ(server_.Calls().front(), "GetSubSystemProcessRecord(-2, \"\", \"0\", \"PARAMETERS\")");
  ASSERT_EQ(page.NumeroTasti(), 12);
  EXPECT_EQ(page.Tasto(0)->Didascalia().Str(), "Selezione|program.");
  // F3 is key index 2, and its text from the file replaces the default; "|" separates the two
  // lines of a caption. The keys not named in the file keep their defaults.
  EXPECT_EQ(page.Tasto(2)->Didascalia().Str(), "Dati|MDI");
  EXPECT_EQ(page.Tasto(4)->Didascalia().Str(), "Manuale");
  EXPECT_EQ(page.Tasto(9)->Didascalia().Str(), "BREAK");  // one process
  // No cycle: key 9 (hold) waits for a cycle, the others are usable.
  EXPECT_TRUE(page.Tasto(0)->isEnabled());
  EXPECT_FALSE(page.Tasto(8)->isEnabled());
  EXPECT_TRUE(page.m_timer.IsRunning(1));
  // Timer 1, with a period of 250 ms, drives the page; the other tests fire it by hand.
  EXPECT_EQ(page.m_timer.Period(1), 250);
  // The files gained their defaults.
  win32::ProfileFile sfk(folder_.File("c/VelomarchStation/Utente/SFK_CONF.TXT"));
  // The file held one key of the section before. The set-up writes the defaults of all the others
  // back, so the station's user finds them there to change.
  EXPECT_EQ(sfk.KeyNames("CNC_MENU").size(), 300u);
  win32::ProfileFile calvorin(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  EXPECT_EQ(calvorin.ReadString("FRESA", "TeoricheZ"), "1");
  EXPECT_EQ(calvorin.ReadString("ParametriCNC", "UltimoProcessoScelto"), "0");
  EXPECT_EQ(page.m_parametri.m_sScrittaAttivaStatoPLC, "Attivo");
}

TEST_F(PaginaCNCTest, TheLastChosenProcessIsShown) {
  Utente("Sistema.txt",
         "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\nTesta1_NOME_PROCESSO=TRE\r\n");
  struct Case {
    const char* stored;
    int shown;
  };
  // With two heads the stored index may be 0 or 1. 2 and -1 are out of range and fall back to the
  // first head. 65537 must be checked before it is narrowed: cut to 16 bits it would be 1 and
  // wrongly choose the second head.
  for (const Case& c : {Case{"1", 1}, Case{"2", 0}, Case{"-1", 0}, Case{"65537", 0}}) {
    SCOPED_TRACE(c.stored);
    Utente("calvorin.ini",
           std::string("[ParametriCNC]\r\nUltimoProcessoScelto=") + c.stored + "\r\n");
    CPaginaCNC& page = Page();
    EXPECT_EQ(page.ProcessoAttivo, page.Processo(c.shown));
  }
}

TEST_F(PaginaCNCTest, IntegratedKeyRunsItsCommandOnTheNextTick) {
  Utente("Sistema.txt", kSistemaFresa);
  // Key 3 is tied to the PLC and has a signal, AVVISO_MDI, that tells the PLC it was pressed.
  Utente("SFK_CONF.TXT",
         "[CNC_MENU]\r\nF3_IntegrazionePlc=1\r\nF3_TipoIOAvvisoPremutoA_Plc=2\r\n"
         "F3_NomeIOAvvisoPremutoA_Plc=AVVISO_MDI\r\n");
  CPaginaCNC& page = Page();
  std::vector<int> commands;  // the dialogs the keys opened
  // Records which dialog a key opens and closes it at once, so that the tick returns.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    commands.push_back(d.TemplateId());
    d.EndDialog(mfc::IDCANCEL);
  });
  page.Tasto(2)->OnClicked();
  // The click only starts the handshake. The command waits for the tick, so no dialog may have
  // opened yet.
  EXPECT_TRUE(commands.empty());
  // Clearing here leaves in the list just what the tick itself writes.
  server_.ClearCalls();
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(commands, std::vector<int>{5000});
  std::vector<std::string> writes;
  for (const std::string& call : server_.Calls()) {
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    if (call.rfind("WriteIO", 0) == 0) writes.push_back(call);
  }
  // The signal is raised once and then lowered twice within the same tick; the comparison fixes
  // both the number and the order of the writes.
  EXPECT_EQ(writes, (std::vector<std::string>{"WriteIO(1, \"AVVISO_MDI\", 0, 2, 1, 1.0)",
                                              "WriteIO(1, \"AVVISO_MDI\", 0, 2, 1, 0.0)",
                                              "WriteIO(1, \"AVVISO_MDI\", 0, 2, 1, 0.0)"}));
  // A key outside the handshake runs at once.
  page.Tasto(0)->OnClicked();
  EXPECT_EQ(commands, (std::vector<int>{5000, 5231}));
  mfc::Dialog::SetModalHook({});
}

// A page of the station that records the calls from its environment.
class AltraPagina : public CPagina {
 public:
  using CPagina::CPagina;
  // Keeps each call as "code,p1,p2", so that a single comparison covers the number of calls and
  // their arguments.
  long ChiamataDaAmbiente(short codice, unsigned int p1, long p2) override {
    chiamate.push_back(std::to_string(codice) + "," + std::to_string(p1) + "," +
                       std::to_string(p2));
    return 0;
  }
  std::vector<std::string> chiamate;
};

TEST_F(PaginaCNCTest, ThePlcChoosesTheShownHead) {
  Utente("Sistema.txt",
         "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\nTesta1_NOME_PROCESSO=TRE\r\n"
         "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\nTesta1_NumeroTesta=3\r\n");
  // The second head is stored with a cycle running, so the switch has to bring that state along.
  Utente("calvorin.ini", "[TRE]\r\nCicloInCorso=1\r\n");
  CPaginaCNC& page = Page();
  ASSERT_EQ(page.NumeroProcessi, 2);
  AltraPagina altra(&dati_, "CNC.dll");
  // The station's list gets a second page, which must hear of the change of head.
  dati_.m_arrayPagine = {&altra};
  page.m_iGlobaleUnitaSelezionabileDaPLC = 77;
  {
    SCOPED_TRACE("an unknown head changes nothing and is tried again");
    // No head has number 5. m_iNumeroTestaDaPlc keeps its old value, so the same request still
    // counts as new at the next call.
    server_.SetGlobal(77, 5.0);
    page.GestionePlc();
    EXPECT_EQ(page.ProcessoAttivo, page.Processo(0));
    EXPECT_TRUE(altra.chiamate.empty());
    EXPECT_EQ(page.m_iNumeroTestaDaPlc, 0);
  }
  // The PLC's number is cut to a whole one, 3.7 to 3, and looked up among the head numbers, not
  // the indexes: head number 3 is process index 1. The index is what is stored and what the other
  // page receives after code 4.
  server_.SetGlobal(77, 3.7);
  page.GestionePlc();
  EXPECT_EQ(page.ProcessoAttivo, page.Processo(1));
  EXPECT_EQ(page.m_iNumeroTestaDaPlc, 3);
  EXPECT_EQ(altra.chiamate, std::vector<std::string>{"4,1,0"});
  win32::ProfileFile calvorin(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  EXPECT_EQ(calvorin.ReadString("ParametriCNC", "UltimoProcessoScelto"), "1");
  // Its cycle state came with it: a running cycle leaves key 1 to its Default.
  EXPECT_EQ(page.m_iCicloInCorso, 1);
  EXPECT_FALSE(page.Tasto(0)->isEnabled());
  // The same head again does nothing more.
  page.GestionePlc();
  // The head number remembered from the call before equals the request, so the page does not
  // announce it again.
  EXPECT_EQ(altra.chiamate.size(), 1u);
  // The list points to a local page, so it is emptied before that page is destroyed.
  dati_.m_arrayPagine.clear();
}

TEST_F(PaginaCNCTest, TheFormHoldsItsControlsAndGAndEToggleTheViews) {
  Utente("Sistema.txt", kSistemaFresa);
  CPaginaCNC& page = Shown();
  // Every control of the form once, of its kind.
  std::set<int> ids;
  int bars = 0, buttons = 0, groups = 0;
  for (const ControlloCNC& c : ControlliCNC()) {
    // insert reports whether the id is new, which catches an id used twice in the table.
    EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    QWidget* w = page.DammiDlgItem(c.id);
    ASSERT_NE(w, nullptr) << c.id;
    // Each cast adds 1 when the control is of that class, so the loop counts the bars, buttons and
    // group boxes as it goes.
    bars += qobject_cast<QProgressBar*>(w) != nullptr;
    buttons += qobject_cast<QPushButton*>(w) != nullptr;
    groups += qobject_cast<QGroupBox*>(w) != nullptr;
    // Clear of the listing's rectangle, but for G and E, which stand just above it.
    EXPECT_FALSE(w->geometry().intersects(kRettangoloListato.ToQRect())) << c.id;
  }
  EXPECT_EQ(ids.size(), 98u);
  EXPECT_EQ(bars, 3);
  EXPECT_EQ(buttons, 2);
  EXPECT_EQ(groups, 3);
  // This bar's range goes up to 150, unlike the 100 of the other one checked here.
  EXPECT_EQ(Item<QProgressBar>(5071)->maximum(), 150);
  EXPECT_EQ(Item<QProgressBar>(5031)->maximum(), 100);
  EXPECT_EQ(Item(5007)->font().pixelSize(), 44);
  EXPECT_EQ(Item(5011)->font().pixelSize(), 20);
  EXPECT_EQ(Item(5028)->font().pixelSize(), 22);
  EXPECT_EQ(Item(5016)->font().pixelSize(), 16);
  EXPECT_EQ(page.m_font.banner.pixelSize(), 60);

  ASSERT_NE(page.m_pLista, nullptr);
  QWidget& view = page.m_Grafica;
  EXPECT_TRUE(page.m_pLista->isVisible());  // on top after the set-up
  // The widget found at the middle may be a child of the listing, such as its viewport, so both
  // the listing and its descendants are accepted.
  QWidget* top = page.childAt(kRettangoloListato.ToQRect().center());
  EXPECT_TRUE(top == page.m_pLista || page.m_pLista->isAncestorOf(top));
  // The second round shows that each view comes back after it was hidden, not just that the first
  // switch works.
  for (int round = 0; round < 2; ++round) {
    Item<QPushButton>(kIdMostraGrafica)->click();
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(frame_.focusWidget() == &view || view.isAncestorOf(frame_.focusWidget()));
    EXPECT_FALSE(page.m_pLista->isVisible());
    // The listing is disabled as well as hidden, so it cannot take keys meant for the drawing.
    EXPECT_FALSE(page.m_pLista->isEnabled());
    Item<QPushButton>(kIdMostraListato)->click();
    EXPECT_TRUE(page.m_pLista->isVisible());
    EXPECT_TRUE(frame_.focusWidget() == page.m_pLista ||
                page.m_pLista->isAncestorOf(frame_.focusWidget()));
    EXPECT_FALSE(view.isVisible());
  }
}

TEST_F(PaginaCNCTest, ControlColoursFollowTheStateAsOneTable) {
  Utente("Sistema.txt", kSistemaFresa);
  CPaginaCNC& page = Page();
  CProcessCNC& p = *page.ProcessoAttivo;
  const COLORREF face = mfc::GetSysColor(mfc::COLOR_BTNFACE);
  const COLORREF white = RGB(255, 255, 255), yellow = RGB(255, 255, 0), red = RGB(255, 0, 0),
                 blue = RGB(0, 0, 255), grey = RGB(150, 150, 150), black = 0,
                 magenta = RGB(255, 0, 255), purple = RGB(128, 0, 128);
  // Each case puts the page in a state and names the colours, text first and then background, that
  // OnCtlColor must give for one control. A colour left at nullopt means that the page sets none.
  struct Case {
    const char* what;
    std::function<void()> set;
    int id;
    ColoriControllo expected;
  };
  // Returns a function that sets the state later, when its case runs. The arguments are captured
  // by value because they are gone by then; the page is captured by reference.
  const auto state = [&](bool testi, bool statoAttivo, bool comandoAttivo, int macchina) {
    return [&, testi, statoAttivo, comandoAttivo, macchina] {
      page.m_parametri.m_bTestiPLC = testi;
      page.m_bStatoPLCAttivo = statoAttivo;
      page.m_bComandoPLCAttivo = comandoAttivo;
      page.m_iStatoMacchina = macchina;
    };
  };
  // Sets everything the colour of the first axis value depends on, so that no case of this group
  // inherits a flag from the one before. A colour of -1 means that the axis has none of its own.
  const auto slot0 = [&](int colore, short bit2, short stato, int reali, int teoriche, int errore) {
    return [&, colore, bit2, stato, reali, teoriche, errore] {
      p.ColoreAsse[0] = colore;
      page.m_poll.statoBit2[0] = bit2;
      p.StatoAsse[0] = stato;
      p.Reali[0] = static_cast<int16_t>(reali);
      p.Teoriche[0] = static_cast<int16_t>(teoriche);
      p.Errore[0] = static_cast<int16_t>(errore);
    };
  };
  // The axis cases run in order of precedence. An own colour hides all flags; then comes red for
  // an axis not referenced, then magenta for an alarm. Of the three display choices the later one
  // wins: with real, theoretical and error all set the value is purple, and without the error it
  // is blue.
  const Case cases[] = {
      {"PLC texts, state active", state(true, true, false, 0), 5120, {red, white}},
      {"PLC texts, state inactive", state(true, false, false, 0), 5120, {grey, face}},
      {"no PLC texts, active", state(false, true, false, 0), 5120, {red, yellow}},
      {"no PLC texts, inactive", state(false, false, false, 0), 5120, {blue, white}},
      {"command active", state(false, false, true, 0), 5121, {red, white}},
      {"command inactive", state(true, false, false, 0), 5121, {grey, face}},
      {"machine, PLC texts", state(true, false, false, 3), 5122, {black, white}},
      {"machine busy", state(false, false, false, 3), 5122, {red, yellow}},
      {"machine idle", state(false, false, false, 0), 5122, {blue, white}},
      {"a caption", [] {}, 5034, {blue, std::nullopt}},
      {"the process", [] {}, 5045, {RGB(0, 128, 128), std::nullopt}},
      {"a value of no rule", [] {}, 5046, {std::nullopt, std::nullopt}},
      {"an axis caption", [] {}, 5001, {std::nullopt, white}},
      {"the axis colour wins", slot0(0x123456, 0, 1, 1, 1, 1), 5007, {0x123456, white}},
      {"not referenced", slot0(-1, 0, 1, 0, 1, 0), 5007, {red, white}},
      {"alarm", slot0(-1, 1, 1, 0, 1, 0), 5007, {magenta, white}},
      {"real", slot0(-1, 1, 0, 1, 0, 0), 5007, {black, white}},
      {"theoretical after real", slot0(-1, 1, 0, 1, 1, 0), 5007, {blue, white}},
      {"error last", slot0(-1, 1, 0, 1, 1, 1), 5007, {purple, white}},
      {"none", slot0(-1, 1, 0, 0, 0, 0), 5007, {std::nullopt, white}},
  };
  for (const Case& c : cases) {
    // The state stays on the page from case to case, so the cases with an empty function have to
    // be controls whose colour does not depend on it.
    c.set();
    EXPECT_EQ(page.OnCtlColor(c.id), c.expected) << c.what;
  }
  // Display rows: red unreferenced, blue without alarm, magenta with it.
  p.AssiVisualizzati = {"XV"};
  // With AssiVisualizzati filled the same label follows the row's flags in place of the axis
  // slot's. No reference wins first, and the alarm flag matters once the reference is there.
  page.m_poll.rigaBit2[0] = 0;
  EXPECT_EQ(page.OnCtlColor(5007).testo, red);
  page.m_poll.rigaBit2[0] = 1;
  page.m_poll.rigaAllarme[0] = 0;
  EXPECT_EQ(page.OnCtlColor(5007).testo, blue);
  page.m_poll.rigaAllarme[0] = 1;
  EXPECT_EQ(page.OnCtlColor(5007).testo, magenta);
}

TEST_F(PaginaCNCTest, SetUpScreenshotOnTheSampleMachine) {
  folder_.Write("c/VelomarchStation/Utente/Sistema.txt",
                win32::testing::TempFolder::Read(VELOMARCH_MACHINE_DIR "/UTENTE/Sistema.txt"));
  // The stored time is in seconds: 3725.9 is 1 hour, 2 minutes and 5 seconds, with the fraction
  // dropped, and shows as (01:02:05).
  Utente("calvorin.ini",
         "[FRESA]\r\nUltimoProgrammaScelto=C:\\VelomarchStation\\CNC\\P1.PRG\r\n"
         "P1.PRG=3725.9\r\n");
  // The text has no line end after M30, so the listing counts two lines.
  folder_.Write("c/VelomarchStation/CNC/P1.PRG", "G01 X10 Y10 F500\r\nM30");
  CPaginaCNC& page = Shown();
  ASSERT_NE(page.ProcessoAttivo, nullptr);
  EXPECT_EQ(Text(5045), "FRESA");
  for (int id : {5001, 5002, 5003}) EXPECT_TRUE(Item(id)->isVisible()) << id;
  EXPECT_EQ(Text(5001), "X");
  EXPECT_EQ(Text(5002), "Y");
  EXPECT_EQ(Text(5003), "Z");
  // The machine's head has three axes, so the labels of the other axis rows must be hidden.
  for (int id : {5004, 5077, 5005, 5006, 5073, 5074}) EXPECT_FALSE(Item(id)->isVisible()) << id;
  EXPECT_EQ(Text(5044), "P1.PRG");
  EXPECT_EQ(Text(5066), "(01:02:05)");
  // The label shows the name alone; the full path is in the tooltip.
  EXPECT_EQ(Item(5061)->toolTip(), "C:\\VelomarchStation\\CNC\\P1.PRG");
  ASSERT_EQ(page.m_pLista->DammiNumeroLinee(), 2);
  EXPECT_EQ(page.m_pLista->GetLineChars(0), "G01 X10 Y10 F500");

  // A fixed pixel format lets the colours be compared as plain RGB numbers; the masks below drop
  // the unused top byte.
  const QImage image = frame_.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(CNC_SCREENS);
  ASSERT_TRUE(image.save(CNC_SCREENS "/cnc_setup.png"));
  // The picture is of the whole frame, so each control's rectangle is first moved into the frame's
  // coordinates.
  const auto at = [&](QWidget* w) { return QRect(w->mapTo(&frame_, QPoint(0, 0)), w->size()); };
  EXPECT_GT(CountColour(image, qRgb(0, 128, 128), at(Item(5045))), 10);  // the process, teal
  // The position frame white below its top + 8, where no control stands.
  const QRect frame = at(page.DammiDlgItem(kIdGruppoPosizioni));
  EXPECT_EQ(image.pixel(frame.left() + 10, frame.top() + 9) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(image.pixel(frame.left() + 10, frame.bottom() - 10) & 0xFFFFFF, 0xFFFFFFu);
  // A point just above the position frame must not be white, which shows that the white area keeps
  // to the frame.
  EXPECT_NE(image.pixel(frame.left() + 4, frame.top() - 3) & 0xFFFFFF, 0xFFFFFFu);
  // Key 1's caption green in two lines, key 10's BREAK yellow.
  const QRect key1 = at(page.Tasto(0)), key10 = at(page.Tasto(9));
  // The rows holding pure green start above the key's middle and end below it, as a caption of two
  // lines does.
  const std::vector<int> rows = RowsWith(image, qRgb(0, 255, 0), key1.adjusted(3, 14, -3, -3));
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.front(), key1.center().y());
  EXPECT_GT(rows.back(), key1.center().y());
  EXPECT_GT(CountColour(image, qRgb(255, 255, 0), key10), 10);
}

TEST_F(PaginaCNCTest, ATickShowsTheHeadRunningItsProgram) {
  Utente("Sistema.txt", kSistemaFresa);
  folder_.Write("c/VelomarchStation/CNC/P1.PRG", "G00 X0\r\nG01 X12.345\r\nM30");
  server_.SetAxisRegister("X", 0, 12.345);
  for (const char* axis : {"X", "Y", "Z"}) {
    // The value 4 has bit 2 set, which marks the axis as referenced.
    server_.SetAxisRegister(axis, 12, 4);  // referenced
    server_.SetAxisRegister(axis, 32, 0.0);
  }
  server_.SetAxisRegister("Y", 0, 0.0);
  server_.SetAxisRegister("Z", 0, -5.0);
  server_.SetAxisRegister("S1", 0, 0.0);
  // The server reports P1.PRG as running, and the page has to find the cycle from this alone: no
  // key is pressed and no program was chosen.
  server_.SetRunning({"C:\\VelomarchStation\\CNC\\P1.PRG"});
  server_.SetProgramCounter({1});
  std::vector<double> parametri(32, 0.0);
  // Element 21 says that three modal codes follow. 999, 1 and 90 are shown as G00, G01 and G90, so
  // 999 stands for code 0.
  parametri[21] = 3, parametri[22] = 999, parametri[23] = 1, parametri[24] = 90;
  server_.SetRecord("PARAMETERS", parametri);
  CPaginaCNC& page = Shown();
  ASSERT_TRUE(page.m_timer.Fire(1));  // finds the cycle; the state shows at the next tick
  // The first tick finds the running cycle, but the label was filled from the state before it. A
  // test that looks at the mode has to fire the timer twice.
  EXPECT_EQ(Text(5122), "MAN");
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(Text(5007), "12.345");
  EXPECT_EQ(Text(5122), "AUTO");
  EXPECT_EQ(Text(5053), "G00G01G90");
  EXPECT_EQ(page.m_iCicloInCorso, 1);
  EXPECT_TRUE(page.m_bLineaEvidenziata);
  EXPECT_EQ(page.m_pLista->GetLineChars(0), "G00 X0");
  EXPECT_FALSE(page.Tasto(0)->isEnabled());  // no program selection while it runs

  const QImage image = frame_.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(CNC_SCREENS);
  ASSERT_TRUE(image.save(CNC_SCREENS "/cnc_poll.png"));
  const QRect value(Item(5007)->mapTo(&frame_, QPoint(0, 0)), Item(5007)->size());
  // Pure blue is what the colour rules give a theoretical value of a referenced axis. Magenta, the
  // colour of an alarm, must not occur at all.
  EXPECT_GT(CountColour(image, qRgb(0, 0, 255), value), 50);  // theoretical, referenced: blue
  EXPECT_EQ(CountColour(image, qRgb(255, 0, 255), value), 0);
}

// The station's "Assi non azzerati" stays while a head axis is not referenced and goes once
// all are; an axis that loses its reference (a new server) brings it back on an empty line,
// never over another message.
TEST_F(PaginaCNCTest, TheNotReferencedMessageFollowsTheHeadAxesReferenceState) {
  Utente("Sistema.txt", kSistemaFresa);
  CVisualizzatoreMsg riga;
  // The message is on the station's line before the page exists; the page is expected to remove
  // it, not to have written it.
  riga.VisualizzaMessaggio(kMessaggioAssiNonAzzerati);
  dati_.m_pVisualizzatoreMsg = &riga;
  // Takes one flag for each axis in the order X, Y, Z, and sets or clears the reference bit in
  // register 12.
  const auto referenced = [&](std::initializer_list<int> bits) {
    const char* axes[] = {"X", "Y", "Z"};
    int i = 0;
    for (int b : bits) server_.SetAxisRegister(axes[i++], 12, b ? 4 : 0);
  };
  for (const char* axis : {"X", "Y", "Z"}) {
    server_.SetAxisRegister(axis, 0, 1.0);
    server_.SetAxisRegister(axis, 32, 0.0);
  }
  // One axis without its reference is enough to keep the message.
  referenced({1, 0, 1});
  CPaginaCNC& page = Shown();
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), kMessaggioAssiNonAzzerati);
  referenced({1, 1, 1});
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), "");
  // The line is empty at this point, so the message may return when X loses its reference.
  referenced({0, 1, 1});
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), kMessaggioAssiNonAzzerati);
  // Another message now stands on the line. The axes all becoming referenced must not wipe it,
  // because the page may remove its own text only.
  riga.VisualizzaMessaggio("Porta aperta");
  referenced({1, 1, 1});
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(riga.Messaggio(), "Porta aperta");
  // The line is a local object and the page lives until TearDown, so the pointer must not stay
  // behind.
  dati_.m_pVisualizzatoreMsg = nullptr;
}

// Every field of the form holds its widest value whole: the text's advance and height in the
// label's own font (QFontMetrics) fit the label's contents rectangle, and the form fits the
// page's pane of a 1024 x 768 frame (the outlook bar on its right).
TEST_F(PaginaCNCTest, EveryFieldHoldsItsWidestValue) {
  Utente("Sistema.txt", kSistemaFresa);
  // The page is shown first, so that the labels have the fonts and sizes they have on the screen.
  Shown();
  const std::string position = "-9999.999";  // four digits of travel and a sign
  // An id may appear more than once, when it is not obvious which of its texts is the wider, as
  // with digits and dashes in 5028.
  std::vector<std::pair<int, std::string>> widest = {
      {5028, "99999"},
      {5028, "-----"},
      {5018, "99999"},
      {5032, "100 %"},
      {5030, "100 %"},
      {5072, "150 %"},
      {5045, "TORNIOB"},
      {5062, "PASSO_PASSO"},
      {5063, "GRAFICO"},
      {5064, "999999"},
      {5044, "LAVORO01.PRG"},
      {5057, "99:59:59"},
      {5066, "(99:59:59)"},
      {5120, "Disattivo"},
      {5121, "Disattivo"},
      {5122, "S_AUTO"},
      {5110, "-1.23457e+06"},
      {5113, "-1.23457e+06"},
      {5046, "99999"},
      {5047, "999"},
      {5040, "99"},
      {5058, "99"},
      {5049, "-9999.999"},
      {5055, "-9999.999"},
      {5056, "X-Y"},
      {5036, "F (mm/min)"},
      {5051, "99999"},
      {5042, "S (RPM)"},
      {5052, "99999"},
      {5124, "99"},
      {5125, "99"},
      // Nine modal codes, the most the page shows.
      {5053, "G00G01G02G03G17G40G71G80G90"},
      {5054, "M03M05M08M09M30M98M99M00M01"},
      {5067, "Nome processo:"},
      {5068, "Esecuzione:"},
      {5069, "Funzionamento:"},
      {5070, "Inizio bl."},
      {5061, "Programma:"},
      {5048, "Tempo esec."},
      {5111, "Variabile  P"},
      {5112, "Variabile G"},
      {5027, "F (mm/min)"},
      {5017, "S (RPM)"},
      {5065, "Coppia (%)"},
  };
  // The labels for axis values all take the same widest text, so they are added in a loop.
  for (int id : {5007, 5008, 5009, 5010, 5078, 5011, 5012, 5075, 5076, 5016, 5022, 5023, 5024, 5025,
                 5026, 5089, 5090, 5091})
    widest.emplace_back(id, position);
  for (const auto& [id, text] : widest) {
    QLabel* label = Item(id);
    ASSERT_NE(label, nullptr) << id;
    // Each text is measured in its own label's font, since the sizes on the form go from small
    // captions to the 44 pixels of the main axis values.
    const QFontMetrics metrics(label->font());
    const QRect room = label->contentsRect();
    EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(text)), room.width())
        << id << " \"" << text << "\"";
    // The ink's height (a digit has no descent).
    EXPECT_LE(metrics.tightBoundingRect(QString::fromStdString(text)).height(), room.height())
        << id << " \"" << text << "\"";
  }
  // The frame's pane at 1024 x 768 ends where the outlook bar begins, at 925.
  for (const ControlloCNC& c : ControlliCNC()) EXPECT_LE(c.x + c.w, 925) << c.id;
}

TEST_F(PaginaCNCTest, StationLoadsThePlugIn) {
  Utente("Sistema.txt", kSistemaFresa);
  // Loads the page the way the station does, from the built module in CNC_MODULE_DIR, so a module
  // that cannot be loaded or does not give a page fails here, though the tests that construct
  // CPaginaCNC directly would pass.
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\CNC.dll", CNC_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  // The loader hands the page over to its caller. It is deleted here, before the frame and the
  // global data it was created with.
  delete plugin.pagina;
}

}  // namespace
