// The main frame: overrides, panel keys, environments and pages, batch files, closing, the
// layout; the status bar and the power keys.
#include <QFontMetrics>
#include <tuple>

#include "hmibase/tests/page_support.h"
#include "hmibase/visualizzatore_msg.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::Layout;
using station::testing::StationTest;

class FrameTest : public StationTest {
 protected:
  void StartWith(const std::vector<int>& pages, const std::string& stationValues = "") {
    InstallStation(Layout(pages, stationValues));
    for (size_t e = 1; e <= pages.size(); ++e) {
      ASSERT_TRUE(SalvaLivelloMinimo(static_cast<int>(e), 0, 1));
      for (int p = 1; p <= pages[e - 1]; ++p)
        ASSERT_TRUE(SalvaLivelloMinimo(static_cast<int>(e), p, 1));
    }
    ASSERT_TRUE(Start());
    server_->ClearCalls();
  }
  intptr_t Command(int code, intptr_t value) { return Frame().OnComandoTastiera(code, value); }
  // The current page's title ("P<e><p>").
  std::string Current() const {
    return app_->m_pPaginaCorrente ? app_->m_pPaginaCorrente->m_pPagina->m_strTitolo.Str() : "";
  }
};

TEST_F(FrameTest, SpeedAndFeedStepsClampOnTheirSide) {
  StartWith({1});
  Command(1, 5);  // 100 + 5
  EXPECT_TRUE(server_->Calls().empty());
  Frame().m_nSpeed = 3;
  Command(1, 251);  // -5
  EXPECT_EQ(Frame().m_nSpeed, 0);
  EXPECT_EQ(server_->Calls(), std::vector<std::string>{"ChangeDinamicParameterSpeedSystem(0.0)"});
  EXPECT_EQ(mfc::ToQString(Frame().m_wndStatusBar->PaneText(1).Str()),
            QString::fromUtf8("Velocit\u00e0 = 0%"));

  struct Case {
    int from;
    intptr_t step;
    int to;
  };
  for (const Case& c : {Case{98, 10, 100}, Case{40, 200, 0}, Case{50, 128, 0}}) {
    Frame().m_sliderFeed->setValue(c.from);
    server_->ClearCalls();
    Command(2, c.step);
    EXPECT_EQ(Frame().m_sliderFeed->value(), c.to) << c.from << " " << c.step;
    EXPECT_EQ(Frame().m_labelFeed->text().toStdString(), "Feed " + std::to_string(c.to) + "%");
    EXPECT_EQ(server_->Calls(),
              std::vector<std::string>{"ChangeDinamicParameterSystem(0.0, 0.0, 0.0, " +
                                       station::testing::Number(c.to) + ", 100.0, 100.0)"});
  }
}

TEST_F(FrameTest, AbsoluteFeedAndSpeedCarryThousandths) {
  StartWith({1});
  Command(9, 55555);
  EXPECT_EQ(Frame().m_sliderFeed->value(), 55);
  EXPECT_EQ(server_->Calls(),
            std::vector<std::string>{
                "ChangeDinamicParameterSystem(0.0, 0.0, 0.0, 55.555, 100.0, 100.0)"});
  EXPECT_FALSE(Frame().m_sliderFeed->isEnabled());
  server_->ClearCalls();
  Command(9, 55555);
  EXPECT_TRUE(server_->Calls().empty());

  Command(7, 250000);
  Command(7, -1);
  EXPECT_EQ(server_->Calls(), (std::vector<std::string>{"ChangeDinamicParameterSpeedSystem(100.0)",
                                                        "ChangeDinamicParameterSpeedSystem(0.0)"}));
  EXPECT_EQ(Frame().m_nSpeed, 0);
}

TEST_F(FrameTest, PanelKeysActOnEveryOtherMessage) {
  StartWith({1, 1, 1});
  Command(5, 114);
  Command(5, 114);
  EXPECT_EQ(app_->m_nAmbienteCorrente, 1);
  EXPECT_EQ(Current(), "P21");
  Command(5, 114);
  Command(5, 114);
  Command(5, 114);
  EXPECT_EQ(app_->m_nAmbienteCorrente, 0);  // two steps: 2, then back to 0 after the last
  EXPECT_EQ(Frame().m_nLatch, 114);
  // Codes outside the table leave the latch alone.
  Command(5, 42);
  EXPECT_EQ(Frame().m_nLatch, 114);
  Command(5, 114);
  EXPECT_EQ(Frame().m_nLatch, 0);
  EXPECT_EQ(app_->m_nAmbienteCorrente, 0);
  // 107: reset; 110 and 113: start and hold.
  for (int key : {107, 107, 110, 110, 113, 113}) Command(5, key);
  EXPECT_EQ(
      server_->Calls(),
      (std::vector<std::string>{"SystemCommand(3)", "SubSystemCommand(1, \"CYCLESTART\", \"\", 0)",
                                "SubSystemCommand(1, \"HOLD\", \"\", 0)"}));
}

TEST_F(FrameTest, NextPageWrapsAndChangePageSelectsTheEnvironmentFirst) {
  StartWith({3, 2});
  EXPECT_EQ(Current(), "P11");
  Command(5, 115), Command(5, 115);
  Command(5, 115), Command(5, 115);
  EXPECT_EQ(Current(), "P13");
  Command(5, 115), Command(5, 115);
  EXPECT_EQ(Current(), "P11");
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), app_->m_pPaginaCorrente->m_pPagina);

  // CHANGE_PAGE 2, 9: environment 2, page 9 out of range: its first page.
  Command(11, 2);  // P13 of environment 1 first, so the page index is not 0
  Command(12, 1);
  Command(11, 8);
  EXPECT_EQ(app_->m_nAmbienteCorrente, 1);
  EXPECT_EQ(Current(), "P21");
  // Code 12 out of range does nothing.
  for (intptr_t wild : {intptr_t{-1}, intptr_t{2}}) {
    Command(12, wild);
    EXPECT_EQ(app_->m_nAmbienteCorrente, 1);
    EXPECT_EQ(Current(), "P21");
  }
}

TEST_F(FrameTest, OutlookBarClicksChooseThePageAndTheEnvironment) {
  StartWith({3, 2});
  mfc::OutlookBar& bar = *Frame().m_wndOutlookBar;
  tavix::testing::Click(&bar, bar.ItemRect(2).center());
  EXPECT_EQ(Current(), "P13");
  EXPECT_EQ(app_->m_arrayAmbienti[0]->m_nPaginaCorrente, 2);
  // A click on the second folder shows its last page; coming back returns to P13. The
  // current environment index stays where the keys left it.
  tavix::testing::Click(&bar, bar.FolderRect(1).center());
  EXPECT_EQ(Current(), "P21");
  tavix::testing::Click(&bar, bar.FolderRect(0).center());
  EXPECT_EQ(Current(), "P13");
  EXPECT_EQ(bar.GetHighlightItem(), 2);
  EXPECT_EQ(app_->m_nAmbienteCorrente, 0);
  // The bar's edit and drag notices are answered 1, unknown ones 0.
  EXPECT_EQ(Frame().OnSelezionePagina(3, 0), 1);
  EXPECT_EQ(Frame().OnSelezionePagina(9, 0), 0);
}

TEST_F(FrameTest, BatchFilesRunThroughShWithThePathAsOneArgument) {
  StartWith({1});
  Command(15, 3);
  ASSERT_EQ(spawned_.size(), 1u);
  ASSERT_EQ(spawned_[0].size(), 2u);
  EXPECT_EQ(spawned_[0][0], "/bin/sh");
  EXPECT_EQ(spawned_[0][1], folder_.File("c/VelomarchStation/Sistema/VelomarchExecuteApp3.bat"));
}

TEST_F(FrameTest, ClosingFollowsTheFlags) {
  StartWith({1}, "\"HideExit\"=dword:00000001\r\n");
  EXPECT_FALSE(Frame().OnClose());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(server_->Calls().empty());

  app_->m_bHideExit = false;
  server_->systemStatus = 8;  // servo on
  EXPECT_FALSE(Frame().OnClose());
  EXPECT_EQ(boxes_,
            std::vector<std::string>{"Prima di uscire mettere il sistema in Power Off !!!"});

  server_->systemStatus = 0;
  answer_ = mfc::IDNO;
  EXPECT_FALSE(Frame().OnClose());
  EXPECT_EQ(boxes_.back(), "Sei sicuro di voler uscire dal programma ?");

  app_->m_bNoAskOnExit = app_->m_bNoPowerOffOnExit = true;
  app_->m_bLog = true;
  boxes_.clear();
  server_->ClearCalls();
  EXPECT_TRUE(Frame().close());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(server_->CallsOf("GetSystemStatus").empty());
  EXPECT_NE(DailyLog().find("\tVelomarchStation: programma terminato\n"), std::string::npos)
      << DailyLog();
}

TEST_F(FrameTest, TheLayoutPlacesEachPartAsItsTableSays) {
  StartWith({1}, "\"GestioneErrori\"=dword:00000000\r\n");
  Frame().resize(1024, 768);
  Frame().RecalcLayout();
  const int W = kLarghezzaBarraDestra, H = kAltezzaBarraAlta;
  ASSERT_EQ(W, 101);
  ASSERT_EQ(H, 50);
  // The sizes are those of the area below the menu bar.
  const int top = Frame().m_wndMenu->geometry().bottom() + 1;
  ASSERT_GT(top, 0);
  const int cy = 768 - top;
  EXPECT_EQ(Frame().AreaClient(), QRect(0, top, 1024, cy));
  struct Case {
    QWidget* widget;
    QRect expected;
  };
  const Case cases[] = {
      {Frame().m_wndMenu, QRect(0, 0, 1024, top)},
      {Frame().m_wndBarraDestra, QRect(1024 - W, top, W, cy - CBarraStato::kAltezza)},
      {Frame().m_wndBarraAlta, QRect(0, top, 1024 - W, H + 5)},
      {Frame().m_wndStatusBar, QRect(0, 768 - CBarraStato::kAltezza, 1024, CBarraStato::kAltezza)},
      {Frame().m_wndOutlookBar, QRect(5, 5, W - 10, cy - 35)},
      {Frame().m_pVisualizzatoreMsg, QRect(175, 0, 1024 - W - 300, H - 10)},
      {Frame().m_wndPannello, QRect(0, 5, 1024 - W, H)},
      {Frame().m_tastoPower, QRect(5, 0, 50, H - 10)},
      {Frame().m_tastoStart, QRect(60, 0, 50, H - 10)},
      {Frame().m_tastoHold, QRect(115, 0, 50, H - 10)},
      {Frame().m_sliderFeed, QRect(1024 - W - 122, -5, 120, H - 10)},
      {Frame().m_labelFeed, QRect(1024 - W - 80, 30, 120, H - 10)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.widget->geometry(), c.expected) << mfc::GetDlgCtrlID(c.widget);
  EXPECT_EQ(Frame().m_wndOutlookBar->parentWidget(), Frame().m_wndBarraDestra);
  EXPECT_EQ(Frame().m_pVisualizzatoreMsg->parentWidget(), Frame().m_wndPannello);
  // No soft-key menus: both buttons hidden and disabled.
  EXPECT_TRUE(Frame().m_btnMenu->isHidden());
  EXPECT_FALSE(Frame().m_btnSK->isEnabled());
}

class StatusTest : public FrameTest {};

TEST_F(StatusTest, ARefreshShowsTheServersState) {
  StartWith({1});
  server_->status = 5;
  ASSERT_TRUE(Frame().m_timer.Fire(CMainFrame::kTimerOrologio));
  CIndicatoriStato& indicators = Frame().m_wndStatusBar->Indicatori();
  EXPECT_EQ(indicators.Indicatore(0)->Testo(), "Servo On");
  EXPECT_EQ(indicators.Indicatore(0)->Colore(), CIndicatoriStato::kAcceso);
  EXPECT_EQ(indicators.Indicatore(1)->Colore(), CIndicatoriStato::kSpento);  // Hold
  EXPECT_EQ(indicators.Indicatore(2)->Colore(), CIndicatoriStato::kAcceso);  // Run
  EXPECT_TRUE(Frame().m_tastoPower->Acceso());
  EXPECT_TRUE(Frame().m_tastoStart->Acceso());
  EXPECT_FALSE(Frame().m_tastoHold->Acceso());
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(2), "Errori camp.: 3");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(3), "T. campione: 0.002 s");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(4), "T. usato: 0.500 s");
  // Pane 1 in blue.
  EXPECT_EQ(Frame().m_wndStatusBar->ColorePannello1(), 0xFF0000u);
  // The catalogue's text, whole in its pane at its widest.
  CBarraStato& bar = *Frame().m_wndStatusBar;
  EXPECT_EQ(mfc::ToQString(bar.PaneText(1).Str()), QString::fromUtf8("Velocit\u00e0 = 100%"));
  EXPECT_LE(QFontMetrics(bar.font()).horizontalAdvance(mfc::ToQString(bar.PaneText(1).Str())) + 2,
            bar.PaneRect(1).width());
}

// Panes 2-4 name what they show in the station's language and give both times in seconds,
// as the server answers them; each text, up to its widest value, shows whole in its pane and
// the panes stay right of the user's name.
TEST_F(StatusTest, TheServerPanesAreLabelledAndShowSeconds) {
  StartWith({1});
  CBarraStato& bar = *Frame().m_wndStatusBar;
  const QFontMetrics metrics(bar.font());
  const auto fits = [&](int pane, const std::string& text) {
    return metrics.horizontalAdvance(QString::fromStdString(text)) + 2 <=
           bar.PaneRect(pane).width() - 2;
  };
  EXPECT_EQ(bar.PaneText(3), "T. campione: ---");  // before the first answer
  struct Case {
    int errors;
    double sample, used;
    const char *pane2, *pane3, *pane4;
  };
  for (const Case& c :
       {Case{0, 0.010, 0.0021, "Errori camp.: 0", "T. campione: 0.010 s", "T. usato: 0.002 s"},
        Case{123456, 99.999, 12.5, "Errori camp.: 123456", "T. campione: 99.999 s",
             "T. usato: 12.500 s"}}) {
    SCOPED_TRACE(c.pane3);
    server_->sampleErrors = c.errors;
    server_->timeSample = c.sample;
    server_->timeUsed = c.used;
    ASSERT_TRUE(Frame().m_timer.Fire(CMainFrame::kTimerOrologio));
    EXPECT_EQ(bar.PaneText(2), c.pane2);
    EXPECT_EQ(bar.PaneText(3), c.pane3);
    EXPECT_EQ(bar.PaneText(4), c.pane4);
    for (int pane = 2; pane <= 4; ++pane) EXPECT_TRUE(fits(pane, bar.PaneText(pane).Str())) << pane;
  }
  for (int pane = 2; pane < CBarraStato::kPannelli; ++pane)
    EXPECT_GE(bar.PaneRect(pane).left(), bar.PaneRect(pane - 1).right()) << pane;
  EXPECT_GT(bar.RettangoloUtente().width(),
            metrics.horizontalAdvance("Utente: Amministratore, livello 9"));
}

// Hold and Run follow the cycle of the process the page shows, held by its keys or by the
// machine's hold word; a page that shows none leaves them to the machine's words. Servo is the
// machine's in every case.
TEST_F(StatusTest, HoldAndRunFollowTheShownProcesssCycle) {
  StartWith({2});
  CPagina* page = app_->m_pPaginaCorrente->m_pPagina;
  ASSERT_NE(page, nullptr);
  struct Case {
    int status;  // GetInformations
    int cycle;   // the page's: -1 none, bit 0 running, bit 1 held
    bool servo, hold, run;
  };
  const Case cases[] = {
      {5, 1, true, false, true},    // a head running while bit 2 (the core's not held) is set
      {1, 3, true, true, false},    // held by the page's keys
      {3, 1, true, true, false},    // running, the machine held (the frame's Hold key)
      {7, 0, true, false, false},   // no cycle
      {2, -1, false, true, false},  // no process: the words
      {4, -1, false, false, true},
  };
  CIndicatoriStato& indicators = Frame().m_wndStatusBar->Indicatori();
  const auto lit = [&](int i) {
    return indicators.Indicatore(i)->Colore() == CIndicatoriStato::kAcceso;
  };
  // The environment's other page shows no process: the shown page's cycle is the one.
  CPagina* other = app_->m_arrayAmbienti.at(0)->m_arrayPagine.at(1)->m_pPagina;
  ASSERT_NE(other, nullptr);
  other->ChiamataDaAmbiente(900, static_cast<unsigned>(-1), 0);
  for (const Case& c : cases) {
    server_->status = c.status;
    page->ChiamataDaAmbiente(900, static_cast<unsigned>(c.cycle), 0);
    ASSERT_TRUE(Frame().m_timer.Fire(CMainFrame::kTimerOrologio));
    const std::string label = std::to_string(c.status) + "/" + std::to_string(c.cycle);
    EXPECT_EQ(lit(0), c.servo) << label;
    EXPECT_EQ(lit(1), c.hold) << label;
    EXPECT_EQ(lit(2), c.run) << label;
    EXPECT_EQ(Frame().m_tastoHold->Acceso(), c.hold) << label;
    EXPECT_EQ(Frame().m_tastoStart->Acceso(), c.run) << label;
  }
  // Shown without a process, the lamps follow the page that has one: running while the words
  // say held and not held, then held by its keys.
  page->ChiamataDaAmbiente(900, static_cast<unsigned>(-1), 0);
  for (const auto& [cycle, hold, run] : {std::tuple{1, false, true}, std::tuple{3, true, false}}) {
    server_->status = 5;
    other->ChiamataDaAmbiente(900, static_cast<unsigned>(cycle), 0);
    ASSERT_TRUE(Frame().m_timer.Fire(CMainFrame::kTimerOrologio));
    EXPECT_EQ(lit(1), hold) << cycle;
    EXPECT_EQ(lit(2), run) << cycle;
  }
}

// The three indicators hold their texts whole in the bar's font, side by side inside the bar.
TEST_F(StatusTest, TheIndicatorsHoldTheirTextsWhole) {
  StartWith({1});
  CIndicatoriStato& indicators = Frame().m_wndStatusBar->Indicatori();
  int right = 0;
  for (int i = 0; i < 3; ++i) {
    const CIndicatoreStato& lamp = *indicators.Indicatore(i);
    const QFontMetrics metrics(lamp.font());
    SCOPED_TRACE(lamp.Testo().Str());
    // The text starts after the icon's square (the height) and needs its advance.
    EXPECT_LE(lamp.height() + metrics.horizontalAdvance(mfc::ToQString(lamp.Testo().Str())),
              lamp.width());
    EXPECT_GT(lamp.geometry().left(), right);
    right = lamp.geometry().right();
  }
  EXPECT_LT(right, Frame().m_wndStatusBar->PaneRect(1).left());
}

TEST_F(StatusTest, AServerThatDoesNotAnswerShowsUnknown) {
  StartWith({1});
  server_->status = 7;
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  server_->informationsHr = com::RPC_E_DISCONNECTED;
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Frame().m_wndStatusBar->Indicatori().Indicatore(i)->Colore(),
              CIndicatoriStato::kSpento);
  EXPECT_FALSE(Frame().m_tastoPower->Acceso());
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(2), "Errori camp.: ---");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(3), "T. campione: ---");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(4), "T. usato: ---");
  // Power without an answer sends nothing.
  server_->ClearCalls();
  Frame().OnTastoPower();
  EXPECT_TRUE(server_->CallsOf("SystemCommand").empty());
  EXPECT_TRUE(app_->Frame()->isVisible());
}

// A server that stops answering is said lost on the message line, once; every tick then
// connects anew (the bus starts a server for it) and, when one answers, tells the operator to
// switch the machine on and home it, and starts the machine's PLC program again.
TEST_F(StatusTest, ALostServerIsSaidAndTheNextOneThatAnswersIsConnected) {
  StartWith({1}, "\"ProgrammaPLC\"=\"C:\\\\AWL\\\\DEMO.AWL\"\r\n");
  CVisualizzatoreMsg& line = *Frame().m_pVisualizzatoreMsg;
  const auto fire = [&] { ASSERT_TRUE(Frame().m_timer.Fire(CMainFrame::kTimerOrologio)); };
  server_->status = 1;
  fire();
  const std::string shownBefore = line.Messaggio().Str();
  server_->informationsHr = com::RPC_E_DISCONNECTED;
  serverAvailable_ = false;
  fire();
  EXPECT_EQ(line.Messaggio(), "Server perso: in attesa di un nuovo server");
  EXPECT_EQ(app_->m_pDatiGlobali->m_pServer, nullptr);  // nothing half connected
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(2), "Errori camp.: ---");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(3), "T. campione: ---");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(4), "T. usato: ---");
  serverAvailable_ = true;  // a server on the bus, not answering yet
  fire();
  EXPECT_EQ(app_->m_pDatiGlobali->m_pServer, nullptr);
  server_->ClearCalls();
  server_->informationsHr = com::S_OK;
  fire();
  EXPECT_EQ(app_->m_pDatiGlobali->m_pServer, server_.get());
  EXPECT_EQ(line.Messaggio(), "Nuovo server: accendere e azzerare gli assi");
  EXPECT_EQ(server_->CallsOf("ExecSubSystemProcess").size(), 1u);
  EXPECT_EQ(Frame().m_wndStatusBar->Indicatori().Indicatore(0)->Colore(),
            CIndicatoriStato::kAcceso);
  // Answering again: no further connection, the message stays until another replaces it.
  server_->ClearCalls();
  fire();
  EXPECT_TRUE(server_->CallsOf("ExecSubSystemProcess").empty());
  EXPECT_NE(line.Messaggio().Str(), shownBefore);
}

TEST_F(StatusTest, TheClockIsNotArmedDuringTheCallAndOnceAfter) {
  StartWith({1});
  bool armedDuring = true;
  server_->duringInformations = [&] {
    armedDuring = Frame().m_timer.IsRunning(CMainFrame::kTimerOrologio);
  };
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  EXPECT_FALSE(armedDuring);
  EXPECT_TRUE(Frame().m_timer.IsRunning(CMainFrame::kTimerOrologio));
  EXPECT_EQ(Frame().m_timer.Period(CMainFrame::kTimerOrologio), 1000);
}

TEST_F(StatusTest, TheDateIsWrittenOnTheFirstRefreshOfADayOnly) {
  StartWith({1});
  win32::ManualClock clock;
  clock.SetLocalTime({2026, 12, 16, 23, 59, 59, 0});
  win32::SetCurrentClock(&clock);
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(5), "16/12/2026");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(6), "23:59:59");
  Frame().m_wndStatusBar->SetPaneText(5, "marked");
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(5), "marked");  // same day: not written again
  clock.Advance(1000);
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(5), "17/12/2026");
  EXPECT_EQ(Frame().m_wndStatusBar->PaneText(6), "00:00:00");
  win32::SetCurrentClock(nullptr);
}

TEST_F(StatusTest, PowerSwitchesTheServoTheOtherWay) {
  StartWith({1});
  for (auto [status, command] : {std::pair{1, "SystemCommand(1)"}, {0, "SystemCommand(2)"}}) {
    server_->status = status;
    server_->ClearCalls();
    Frame().OnTastoPower();
    EXPECT_EQ(server_->CallsOf("SystemCommand"), std::vector<std::string>{command});
  }
}

}  // namespace
