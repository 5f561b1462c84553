// The start-up, the single instance, the catalogue and translations, the key routing, the
// splash and the keyboard filter, the teardown.
#include <QKeyEvent>
#include <QLocalServer>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <fstream>

#include "platform/win32/registry_store.h"
#include "station/catalogo.h"
#include "station/eventi_server.h"
#include "station/logo_filtro.h"
#include "station/tests/station_fixture.h"
#include "station/utenti.h"

namespace {

using station::testing::StationTest;

class AppTest : public StationTest {};

TEST_F(AppTest, StartUpBuildsEnvironmentsAndPagesAsTheRegistryHasThem) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  auto& envs = app_->m_arrayAmbienti;
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0]->m_strNome, "Manuale");
  EXPECT_EQ(envs[1]->m_strNome, "Automatico");
  // 1.2 has no level, 1.3's File is 128 characters, 2.1 is missing, 2.3 has no Open.
  ASSERT_EQ(envs[0]->m_arrayPagine.size(), 1u);
  ASSERT_EQ(envs[1]->m_arrayPagine.size(), 1u);
  CPagina* a = envs[0]->m_arrayPagine[0]->m_pPagina;
  CPagina* b = envs[1]->m_arrayPagine[0]->m_pPagina;
  EXPECT_EQ(a->m_strTitolo, "Prova A");
  EXPECT_EQ(b->m_strTitolo, "Descrizione assente");
  EXPECT_EQ(Pages(), (std::vector<CPagina*>{a, b}));
  // One icon per loaded page, in load order: the items' images.
  EXPECT_EQ(app_->m_immaginiPagine.size(), 2u);
  mfc::OutlookBar& bar = *Frame().m_wndOutlookBar;
  ASSERT_EQ(bar.GetFolderCount(), 2);
  EXPECT_EQ(bar.GetItemImage(0, 0), 0);
  EXPECT_EQ(bar.GetItemImage(1, 0), 1);
  EXPECT_EQ(bar.GetItemText(1, 0), "Descrizione assente");
  // The first page is the frame's pane.
  EXPECT_EQ(app_->m_pPaginaCorrente->m_pPagina, a);
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), a);
  EXPECT_EQ(mfc::GetDlgCtrlID(b), mfc::AFX_IDW_PANE_HIDDEN);
  EXPECT_EQ(a->geometry(), Frame().RettangoloPannello());
  // The alarm count's global (5) and the initial overrides.
  EXPECT_EQ(server_->CallsOf("SetSubSystemRegistry"),
            std::vector<std::string>{"SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [0.0])"});
  EXPECT_EQ(
      server_->CallsOf("ChangeDinamicParameterSystem"),
      std::vector<std::string>{"ChangeDinamicParameterSystem(0.0, 0.0, 0.0, 100.0, 100.0, 100.0)"});
  EXPECT_EQ(FinestraLogo(), nullptr);
  EXPECT_FALSE(app_->m_bLogoVisualizzato);
}

TEST_F(AppTest, NoEnvironmentsLeaveTheHomeView) {
  InstallStation(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation]\r\n"
      "\"NumeroAmbienti\"=dword:00000000\r\n");
  ASSERT_TRUE(Start());
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), Frame().m_pVistaPrincipale);
  EXPECT_TRUE(Frame().m_pVistaPrincipale->isVisible());
  EXPECT_EQ(Frame().m_wndOutlookBar->GetFolderCount(), 0);
  EXPECT_EQ(app_->m_pPaginaCorrente, nullptr);
}

TEST_F(AppTest, WildCountsAreCutTo256AndLogged) {
  InstallStation(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation]\r\n"
      "\"NumeroAmbienti\"=dword:ffffffff\r\n");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(app_->m_arrayAmbienti.empty());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("NumeroAmbienti 4294967295 cut to 256"), std::string::npos) << log_[0];
}

TEST_F(AppTest, WithoutAServerTheStartEndsWith61205) {
  InstallTwoEnvironments();
  serverAvailable_ = false;
  EXPECT_FALSE(Start());
  EXPECT_EQ(boxes_, std::vector<std::string>{"Impossibile avviare VelomarchSRV !!!"});
  EXPECT_EQ(FinestraLogo(), nullptr);
  EXPECT_EQ(app_->Frame(), nullptr);
}

TEST_F(AppTest, ASecondStartKnocksAndEnds) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  CAppStazione second(Services());
  EXPECT_FALSE(second.InitInstance());
  EXPECT_FALSE(second.PrimaIstanza());
  EXPECT_EQ(second.m_pServer, nullptr);
  Deliver();
  EXPECT_EQ(app_->m_nRichiamiIstanza, 1);
}

TEST_F(AppTest, ASecondProcessOnTheSameRuntimeFolderExitsAtOnce) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  QProcess second;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder_.File("run")));
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  second.setProcessEnvironment(environment);
  second.start(STATION_PROGRAM, {});
  ASSERT_TRUE(second.waitForStarted(60000));
  // Generous: a loaded machine only makes it slower. It never reaches the server.
  ASSERT_TRUE(second.waitForFinished(120000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  for (int i = 0; i < 100 && app_->m_nRichiamiIstanza == 0; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  EXPECT_EQ(app_->m_nRichiamiIstanza, 1);
}

TEST_F(AppTest, AStaleSocketIsTakenOver) {
  InstallTwoEnvironments();
  CAppStazione probe(Services());
  // What a station that died leaves behind: the socket file, nobody listening.
  std::ofstream(probe.PercorsoIstanza()) << "";
  ASSERT_TRUE(Start());
  EXPECT_TRUE(app_->PrimaIstanza());
}

// The message boxes' standard buttons (the exit box's Yes and No) speak the catalogue's
// language, not Qt's English.
TEST_F(AppTest, MessageBoxButtonsTakeTheCataloguesTexts) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  QMessageBox box;
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QString::fromUtf8("&S\u00ec"));
  EXPECT_EQ(box.button(QMessageBox::No)->text(), "&No");
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "Annulla");
}

TEST_F(AppTest, CatalogueLinesParseAsTheirFieldsSay) {
  struct Case {
    const char* line;
    int number;
    const char* text;
    COLORREF colour, background;
    bool blink, log;
    const char* seventh;
  };
  const Case cases[] = {
      {"12,a text,FF,FFFFFF,1,0", 12, "a text", 0xFF, 0xFFFFFF, true, false, ""},
      {"7,,Asse,,ZZ,0,1,help.htm,more", 7, "Asse", 0, 0, true, false, "more"},
      {"", 0, "", 0, 0, false, false, ""},
  };
  for (const Case& c : cases) {
    const auto voce = VoceDaRiga(c.line);
    EXPECT_EQ(voce->m_nNumero, c.number) << c.line;
    EXPECT_EQ(voce->m_strMessaggio, c.text) << c.line;
    EXPECT_EQ(voce->m_coloreTesto, c.colour) << c.line;
    EXPECT_EQ(voce->m_coloreSfondo, c.background) << c.line;
    EXPECT_EQ(voce->m_bLampeggio, c.blink) << c.line;
    EXPECT_EQ(voce->m_bLog, c.log) << c.line;
    EXPECT_EQ(voce->m_strFileAiuto, c.seventh) << c.line;
  }
  // A line longer than 255 characters reads as two pieces; CR LF, LF and CR end lines.
  const std::string text = std::string(300, 'a') + "\r\nb\nc";
  EXPECT_EQ(PezziRighe(text),
            (std::vector<std::string>{std::string(255, 'a'), std::string(45, 'a'), "b", "c"}));
}

TEST_F(AppTest, AMissingLanguageCatalogueFallsBackToTheItalianOne) {
  InstallStation("");
  folder_.Write("c/VelomarchStation/Utente/ErrorsMsg.txt", "1,Uno,0,0,0,0\r\n2,Due,0,0,0,0\r\n");
  folder_.Write("c/VelomarchStation/Utente/ErrorsMsg_ENG.txt", "1,One,0,0,0,0\r\n");
  const auto french = CaricaCatalogo("C:\\VelomarchStation\\Utente\\", "FRA");
  ASSERT_EQ(french.size(), 2u);
  EXPECT_EQ(french[1]->m_strMessaggio, "Due");
  const auto english = CaricaCatalogo("C:\\VelomarchStation\\Utente\\", "ENG");
  ASSERT_EQ(english.size(), 1u);
  EXPECT_EQ(english[0]->m_strMessaggio, "One");
  EXPECT_TRUE(CaricaCatalogo("C:\\Nowhere\\", "ITA").empty());
}

TEST_F(AppTest, TheFirstTranslationOfAKeyWinsAndAnEmptyOneGivesTheItalian) {
  const MappaTraduzioni map = LeggiTraduzioni(
      "Manuale,Manual,Manuel,Handbetrieb,Manual\r\nManuale,Other\r\nAuto,,Auto FR\r\n" +
      std::string(100, 'L') + ",x\r\n");
  EXPECT_EQ(Traduci(map, "ENG", "Manuale"), "Manual");
  EXPECT_EQ(Traduci(map, "GER", "Manuale"), "Handbetrieb");
  EXPECT_EQ(Traduci(map, "ENG", "Auto"), "Auto");
  EXPECT_EQ(Traduci(map, "FRA", "Auto"), "Auto FR");
  EXPECT_EQ(Traduci(map, "ITA", "Manuale"), "Manuale");
  EXPECT_EQ(Traduci(map, "ENG", "Sconosciuto"), "Sconosciuto");
  // Fields are cut to 63 characters.
  EXPECT_EQ(Traduci(map, "ENG", std::string(63, 'L')), "x");
}

QKeyEvent Key(QEvent::Type type, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  return QKeyEvent(type, key, mods);
}

TEST_F(AppTest, KeysReachTheCurrentPageAsTheRoutingSays) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  CPagina* page = app_->m_pPaginaCorrente->m_pPagina;
  // One shown page: Ctrl+PageDown and Ctrl+PageUp are consumed and change nothing.
  for (int key : {Qt::Key_PageDown, Qt::Key_PageUp}) {
    QKeyEvent event = Key(QEvent::KeyPress, key, Qt::ControlModifier);
    EXPECT_TRUE(app_->PreTranslateMessage(&event));
    EXPECT_EQ(app_->m_pPaginaCorrente->m_pPagina, page);
  }
  // PageDown alone goes its normal way.
  QKeyEvent plain = Key(QEvent::KeyPress, Qt::Key_PageDown);
  EXPECT_FALSE(app_->PreTranslateMessage(&plain));
  // Shift+PageDown: the next environment.
  QKeyEvent next = Key(QEvent::KeyPress, Qt::Key_PageDown, Qt::ShiftModifier);
  EXPECT_TRUE(app_->PreTranslateMessage(&next));
  EXPECT_EQ(app_->m_nAmbienteCorrente, 1);
  EXPECT_EQ(app_->m_pPaginaCorrente->m_pPagina, Pages()[1]);
  CPagina* second = Pages()[1];

  // F1 pressed, released with Shift held (not the page's), then released alone.
  QKeyEvent press = Key(QEvent::KeyPress, Qt::Key_F1);
  QApplication::sendEvent(second, &press);
  QKeyEvent shifted = Key(QEvent::KeyRelease, Qt::Key_F1, Qt::ShiftModifier);
  QApplication::sendEvent(second, &shifted);
  // Pressed reaches the page's key 1, the release with Shift does not.
  EXPECT_TRUE(second->Tasto(0)->isDown());
  EXPECT_TRUE(PageEvents(second).empty());
  EXPECT_EQ(app_->m_nTastoFunzionePremuto, VK_F1);
  QKeyEvent release = Key(QEvent::KeyRelease, Qt::Key_F1);
  QApplication::sendEvent(second, &release);
  EXPECT_FALSE(second->Tasto(0)->isDown());
  EXPECT_EQ(PageEvents(second), std::vector<std::string>{"OnTasto(1)"});
  EXPECT_EQ(app_->m_nTastoFunzionePremuto, 0);
}

TEST_F(AppTest, TheSplashIsOneAndFallsBackToItsOwnBitmapWithABorder) {
  InstallStation(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation]\r\n"
      "\"Logo\"=\"C:\\\\Nowhere\\\\Logo.bmp\"\r\n");
  MostraLogo(nullptr);
  CFinestraLogo* first = FinestraLogo();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Bordo());
  EXPECT_EQ(first->Immagine().size(), QSize(320, 160));
  MostraLogo(nullptr);
  EXPECT_EQ(FinestraLogo(), first);
  bool shown = true;
  NascondiLogo(&shown, nullptr);
  EXPECT_FALSE(shown);
  EXPECT_EQ(FinestraLogo(), nullptr);
}

TEST_F(AppTest, TheKeyboardFilterSwallowsTheWaysOut) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    bool swallowed;
  };
  const Case cases[] = {
      {Qt::Key_Escape, Qt::ControlModifier, true}, {Qt::Key_Tab, Qt::AltModifier, true},
      {Qt::Key_Escape, Qt::AltModifier, true},     {Qt::Key_Super_L, Qt::NoModifier, true},
      {Qt::Key_Super_R, Qt::NoModifier, true},     {Qt::Key_Escape, Qt::NoModifier, false},
      {Qt::Key_Tab, Qt::NoModifier, false},        {Qt::Key_F4, Qt::AltModifier, false},
  };
  for (const Case& c : cases) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      EXPECT_EQ(FiltroTastiera(Key(type, c.key, c.mods)), c.swallowed) << c.key;
    }
  }
}

TEST_F(AppTest, TeardownPowersOffWhenAsked) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  app_->m_pDatiGlobali->m_bSpegnimentoWindows = true;
  std::weak_ptr<CEventiServer> sink = app_->m_pEventi;
  app_->ExitInstance();
  EXPECT_EQ(powerOff_.calls, 1);
  EXPECT_EQ(app_->Frame(), nullptr);
  EXPECT_TRUE(app_->m_arrayLibrerie.empty());
  EXPECT_EQ(app_->m_pServer, nullptr);
  // Unadvised: the server holds the sink no more.
  EXPECT_TRUE(sink.expired());
}

TEST_F(AppTest, WithoutTheFlagTeardownLeavesTheMachineOn) {
  InstallTwoEnvironments();
  ASSERT_TRUE(Start());
  app_->ExitInstance();
  EXPECT_EQ(powerOff_.calls, 0);
}

}  // namespace

namespace {

// The sample machine's station key as it ships: the environment of the CNC page, Fendrak,
// Durvane, the vision page and Setup, the watch environment of Sarvel, Axes, Tessor, Wendrix,
// Ladrex and Manual, the graphics environment of Diagram, Ombrel and Planix, the programs'
// environment of Scrivan, Pennal and Log and the set-up environment of Debug, Tarature, Marsel
// and Automa, every one of them at level 1, where the station starts, so all pages show without a
// login; the station starts the machine's PLC program on the server.
TEST_F(AppTest, TheSampleMachinesEnvironmentsShowTheirPagesAtTheStartLevelAndStartThePlc) {
  const std::string reg = win32::testing::TempFolder::Read(VELOMARCH_MACHINE_DIR "/registry.reg");
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchStation";
  const size_t from = reg.find(key + "]");
  ASSERT_NE(from, std::string::npos);
  // The station key and its subkeys, up to the next other key.
  size_t to = from;
  while ((to = reg.find("\n[", to + 1)) != std::string::npos &&
         reg.compare(to + 1, key.size(), key) == 0) {
  }
  InstallStation(reg.substr(from, to == std::string::npos ? std::string::npos : to - from));
  win32::RegistryStore& registry = win32::CurrentRegistry();
  const std::vector<std::vector<const char*>> environments = {
      {"CNC.dll", "Fendrak.dll", "Durvane.dll", "BLOB.dll", "Setup.dll"},
      {"Sarvel.dll", "Axes.dll", "Tessor.dll", "Wendrix.dll", "Ladrex.dll", "Manual.dll"},
      {"Diagram.dll", "Ombrel.dll", "Planix.dll"},
      {"Scrivan.dll", "Pennal.dll", "Log.dll"},
      {"Debug.dll", "Tarature.dll", "Marsel.dll", "Automa.dll"}};
  uint32_t count = 0;
  ASSERT_EQ(registry.QueryDword("SOFTWARE\\Orvo\\VelomarchStation", "NumeroAmbienti", &count),
            win32::RegStatus::Success);
  EXPECT_EQ(count, environments.size());
  for (size_t e = 0; e < environments.size(); ++e) {
    SCOPED_TRACE(e + 1);
    const std::string env = "SOFTWARE\\Orvo\\VelomarchStation\\Ambiente" + std::to_string(e + 1);
    uint32_t pages = 0;
    ASSERT_EQ(registry.QueryDword(env, "NumeroPagine", &pages), win32::RegStatus::Success);
    ASSERT_EQ(pages, environments[e].size());
    for (int page = 0; page <= static_cast<int>(pages); ++page) {
      WORD level = 99;
      ASSERT_TRUE(LeggiLivelloMinimo(static_cast<int>(e + 1), page, &level)) << page;
      EXPECT_EQ(level, 1) << page;
    }
    for (size_t p = 0; p < pages; ++p) {
      const std::string page = env + "\\Pagina" + std::to_string(p + 1);
      EXPECT_EQ(registry.ReadText(page, "File"), environments[e][p]);
      uint32_t kind = 0;
      ASSERT_EQ(registry.QueryDword(page, "Tipo", &kind), win32::RegStatus::Success);
      EXPECT_EQ(kind, 1u) << page;
    }
  }
  // Started with the station; a refusal (it runs already) leaves the start going on.
  server_->SetAnswer("ExecSubSystemProcess", com::S_FALSE, 11);
  ASSERT_TRUE(Start());
  EXPECT_EQ(server_->CallsOf("ExecSubSystemProcess"),
            std::vector<std::string>{
                "ExecSubSystemProcess(3, \"C:\\AWL\\\", \"DEMO.AWL\", \"\", 0x0, 0, -, 0, -1)"});
}

}  // namespace
