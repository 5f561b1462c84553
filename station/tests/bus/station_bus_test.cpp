// The station on the real server of the sample machine, over a private bus: the operator
// logs in, switches the servo on with Power, jogs X on a TestPage and reads its position;
// a document page, a control page and a drilling preview stand in one environment; the CNC
// page shows the milling head; the operator runs DEMO.PRG from the CNC page's keys and the
// toolpath page has drawn it; then the program itself connects, and a second start of it ends
// at once.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableWidget>
#include <QTreeWidget>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "hmibase/grafica.h"
#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/pagina_html.h"
#include "hmibase/pagina_ocx.h"
#include "hmibase/tests/bus/demo_percorso.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/registry_store.h"
#include "server/process/bus_test_hooks.h"
#include "server/process/tests/bus/child_process.h"
#include "station/app_stazione.h"
#include "station/barra_stato.h"
#include "station/barra_tasti_sk.h"
#include "station/dlg_valori.h"
#include "station/main_frame.h"
#include "station/tests/station_fixture.h"
#include "station/utenti.h"

namespace {

using bus_testing::kHangGuard;
using station::testing::RecordingPowerOff;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Polls, the station's queued events handled between the polls, until done or the hang guard.
bool Eventually(const std::function<bool()>& done) {
  const auto end = Clock::now() + kHangGuard;
  for (;;) {
    QCoreApplication::processEvents();
    if (done()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The machine copy the runner made (the folder of VELOMARCH_REGISTRY).
fs::path MachineCopy() {
  const char* registry = std::getenv("VELOMARCH_REGISTRY");
  return registry ? fs::path(registry).parent_path() : fs::path();
}

// The station on the bus proxy, the copy's folder its working folder, as run.sh runs it.
class StationBus : public ::testing::Test {
 protected:
  static void InTheCopy() {
    const fs::path copy = MachineCopy();
    ASSERT_FALSE(copy.empty()) << "VELOMARCH_REGISTRY is not set: run through the bus runner";
    ASSERT_EQ(chdir(copy.c_str()), 0);
  }

  // Before the server starts (the first proxy starts it): the station key with one
  // environment of one TestPage at level 3, the user "operatore" at level 3, the test
  // modules as PathModuli; the station, as run.sh runs it, in the copy's folder.
  static void TestPageSetUp() {
    InTheCopy();
    const fs::path copy = MachineCopy();
    for (const char* face : {"TastoSu.bmp", "TastoGiu.bmp"})
      fs::copy_file(fs::path(HMIBASE_TEST_DATA) / face, copy / face,
                    fs::copy_options::overwrite_existing);
    for (const char* face :
         {"TastoSuSK.bmp", "TastoGiuSK.bmp", "TastoSuAccesoSK.bmp", "TastoGiuAccesoSK.bmp"})
      fs::copy_file(fs::path(STATION_TEST_DATA) / face, copy / face,
                    fs::copy_options::overwrite_existing);
    ASSERT_TRUE(OneTestPage());
    ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 3));
    ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 3));
    ASSERT_TRUE(SalvaUtente("operatore", "Segreto", "3"));
  }

  // The environment of one TestPage, the test modules as PathModuli; a test that changes them
  // puts them back with this.
  static bool OneTestPage() {
    win32::RegistryStore& registry = win32::CurrentRegistry();
    const std::string key = "SOFTWARE\\Orvo\\VelomarchStation";
    const std::string page = key + "\\Ambiente1\\Pagina1";
    using win32::RegStatus;
    return win32::WritePrivateProfileString(kSezioneGenerale, "PathModuli", HMIBASE_TEST_MODULE_DIR,
                                            "sistema.txt") &&
           registry.SetDword(key, "NumeroAmbienti", 1) == RegStatus::Success &&
           registry.SetText(key + "\\Ambiente1", "Nome", "Manuale") == RegStatus::Success &&
           registry.SetDword(key + "\\Ambiente1", "NumeroPagine", 1) == RegStatus::Success &&
           registry.SetDword(page, "Tipo", 1) == RegStatus::Success &&
           registry.SetText(page, "File", "C:\\Pagine\\TestPage.dll") == RegStatus::Success &&
           registry.SetText(page, "Titolo", "Prova") == RegStatus::Success;
  }
  struct OneTestPageAfter {
    ~OneTestPageAfter() { OneTestPage(); }
  };
  // Environment 1's page the plug-in file of the build's module folder.
  static bool PagePlugin(const char* file, const char* title) {
    win32::RegistryStore& registry = win32::CurrentRegistry();
    const std::string page = "SOFTWARE\\Orvo\\VelomarchStation\\Ambiente1\\Pagina1";
    return registry.SetText(page, "File", file) == win32::RegStatus::Success &&
           registry.SetText(page, "Titolo", title) == win32::RegStatus::Success &&
           win32::WritePrivateProfileString(kSezioneGenerale, "PathModuli", CNC_MODULE_DIR,
                                            "sistema.txt");
  }
  // A page's poll runs on its own timer, as in the station: real timers for this app.
  struct RealTimers {
    RealTimers() { mfc::SetTimerTestMode(false); }
    ~RealTimers() { mfc::SetTimerTestMode(true); }
  };

  void SetUp() override {
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& text, const CString&, unsigned) {
      boxes_.push_back(text.Str());
      return mfc::IDOK;
    });
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
  }
  void TearDown() override {
    if (proxy_) proxy_->SystemCommand(1);  // servo off for the next test
    mfc::SetMessageBoxSeam({});
  }

  // The station on the bus proxy of VelomarchSRV, nothing spawned, its socket in the copy.
  static ServiziStazione Services(RecordingPowerOff& powerOff) {
    ServiziStazione services;
    services.spegnimento = &powerOff;
    services.avviaProcesso = [](const std::vector<std::string>&) { return static_cast<pid_t>(-1); };
    services.cartellaIstanza = (MachineCopy() / "run").string();
    fs::create_directories(services.cartellaIstanza);
    return services;
  }
  static CMainFrame& Shown(CAppStazione& app) {
    QCoreApplication::processEvents();
    CMainFrame& frame = *app.Frame();
    frame.resize(1024, 768);
    frame.show();
    return frame;
  }
  double ReadOutput(const char* name) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadIO(1, com::BSTR(name), 0, 2, 1, &value, &error);
    return value;
  }
  double Read(int kind) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kind, &value, &error);
    return value;
  }
  // F1's program dialog, answered with DEMO.PRG chosen; false when it does not list it.
  static bool ChooseDemo(const std::function<void()>& pressF1) {
    bool listed = false;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      auto* tree = tavix::testing::FindChild<QTreeWidget>(&d);
      ASSERT_NE(tree, nullptr);
      for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) != "DEMO.PRG") continue;
        listed = true;
        tree->clearSelection();
        tree->topLevelItem(i)->setSelected(true);
      }
      d.OnOK();
    });
    pressF1();
    mfc::Dialog::SetModalHook({});
    return listed;
  }
  // The server's live objects and occupied sink slots (its test hooks).
  std::pair<int32_t, int32_t> LiveCounts() {
    if (!hooksConnection_) hooksConnection_ = sdbus::createSessionBusConnection();
    auto hooks = sdbus::createProxy(*hooksConnection_, com::bus::kServiceName, kBusTestHooksPath);
    int32_t objects = -1, sinks = -1;
    hooks->callMethod("LiveCounts")
        .onInterface(kBusTestHooksInterface)
        .storeResultsTo(objects, sinks);
    return {objects, sinks};
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::unique_ptr<sdbus::IConnection> hooksConnection_;
  std::vector<std::string> boxes_;
};

class StationOnTheBus : public StationBus {
 protected:
  static void SetUpTestSuite() { TestPageSetUp(); }
};

TEST_F(StationOnTheBus, TheOperatorLogsInSwitchesTheServoOnJogsXAndReadsItsPosition) {
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  // Level 1 allows no page: the home view until the operator logs in.
  EXPECT_EQ(app.m_pPaginaCorrente, nullptr);

  mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) {
    ASSERT_EQ(dialog.TemplateId(), 138);
    dialog.Item<QLineEdit>(1015)->setText("operatore");
    dialog.Item<QLineEdit>(1014)->setText("segreto");
    dialog.OnOK();
  });
  frame.OnCambiaUtente();
  mfc::Dialog::SetModalHook({});
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(app.m_nLivelloUtente, 3);
  ASSERT_NE(app.m_pPaginaCorrente, nullptr);
  CPagina* page = app.m_pPaginaCorrente->m_pPagina;
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isVisible());

  // Power with the servo off sends servo on; it has ended once X's status (12) has 0x400
  // (0x1: no drive).
  ASSERT_TRUE(frame.m_timer.Fire(CMainFrame::kTimerOrologio));
  CIndicatoriStato& indicators = frame.m_wndStatusBar->Indicatori();
  EXPECT_NE(indicators.Indicatore(0)->Colore(), CIndicatoriStato::kAcceso);
  EXPECT_FALSE(frame.m_tastoPower->Acceso());
  tavix::testing::Click(frame.m_tastoPower, QPoint(10, 10));
  ASSERT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; }));
  ASSERT_TRUE(Eventually([&] {
    frame.m_timer.Fire(CMainFrame::kTimerOrologio);
    return indicators.Indicatore(0)->Colore() == CIndicatoriStato::kAcceso;
  })) << "the status bar never showed the servo on";
  EXPECT_EQ(indicators.Indicatore(0)->Testo(), "Servo On");
  EXPECT_TRUE(frame.m_tastoPower->Acceso());  // lit, it reads "OFF"

  // Key 1 held jogs X; released, X's manual command ends (28: its busy flag).
  const double start = Read(1);
  tavix::testing::Mouse(page->Tasto(0), QEvent::MouseButtonPress, QPoint(20, 20));
  EXPECT_TRUE(Eventually([&] { return std::fabs(Read(1) - start) > 1e-3; }))
      << "X did not move from " << start;
  tavix::testing::Mouse(page->Tasto(0), QEvent::MouseButtonRelease, QPoint(20, 20));
  EXPECT_TRUE(Eventually([&] { return Read(28) == 0; }));

  // Key 2 shows X's position: compared with a read equal to the one before the click, X at
  // rest across it (the servo still settles X once the busy flag clears).
  const auto shown = tavix::testing::ShownXAtRest(page, [&] { return Read(1); });
  ASSERT_TRUE(shown) << "X never came to rest";
  EXPECT_EQ(shown->first, shown->second);

  QCoreApplication::processEvents();
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/station_bus.png"));
  app.ExitInstance();
  EXPECT_EQ(powerOff.calls, 0);
}

TEST_F(StationOnTheBus, SoftKeyOneDrivesTheCoolantAndTheValuesGridShowsIt) {
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  frame.ApplicaLivelloUtente(3);  // the page current, the highest level
  ASSERT_NE(app.m_pPaginaCorrente, nullptr);
  ASSERT_TRUE(frame.m_bMenuTastiPresenti) << "the sample SFK_CONF.TXT defines no key";
  QKeyEvent altS(QEvent::KeyPress, Qt::Key_S, Qt::AltModifier);
  QApplication::sendEvent(&frame, &altS);
  CBarraTastiSK& bar = *frame.m_wndBarraTastiSK;
  ASSERT_TRUE(bar.isEnabled());
  EXPECT_EQ(bar.Tasto(1)->Didascalia(), "Refrig.|acqua");

  frame.OnVisualizzaValori();
  ASSERT_NE(app.m_pDlgValori, nullptr);
  CDlgValori& values = *app.m_pDlgValori;
  values.Griglia()->item(0, 0)->setText("1");
  values.Griglia()->item(0, 4)->setText("OUT_COOL");
  const auto shown = [&](int column) {
    values.Timer().Fire(CDlgValori::kTimerValori);
    return values.Griglia()->item(0, column)->text().toStdString();
  };

  tavix::testing::Mouse(bar.Tasto(1), QEvent::MouseButtonPress, QPoint(20, 20));
  EXPECT_TRUE(Eventually([&] { return ReadOutput("OUT_COOL") == 1.0; }));
  EXPECT_EQ(shown(5), "1");
  tavix::testing::Mouse(bar.Tasto(1), QEvent::MouseButtonRelease, QPoint(20, 20));
  EXPECT_EQ(ReadOutput("OUT_COOL"), 1.0);  // until the release timer
  ASSERT_TRUE(bar.Timer().Fire(CBarraTastiSK::kTimerRilascio + 1));
  EXPECT_TRUE(Eventually([&] { return ReadOutput("OUT_COOL") == 0.0; }));
  EXPECT_EQ(shown(5), "0");

  int error = 0;
  ASSERT_EQ(proxy_->WriteIO(2, com::BSTR(""), 1, 5, 1, 3.25, &error), com::S_OK);
  EXPECT_TRUE(Eventually([&] { return shown(1) == "3.250"; })) << shown(1);

  QCoreApplication::processEvents();
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/softkeys_bus.png"));
  app.ExitInstance();
}

// One environment of a document of the copy, the test control and a TestPage whose drilling
// preview shows a program of the copy's CNC folder; the one-page environment comes back after.
TEST_F(StationOnTheBus, DocumentControlAndDrillingPagesStandInOneEnvironment) {
  const fs::path copy = MachineCopy();
  fs::create_directories(copy / "Aiuto");
  fs::create_directories(copy / "CNC");
  {
    std::ofstream(copy / "Aiuto" / "Guida.htm") << "<h1>Foratura piastra</h1><p>Tre fori.</p>";
    std::ofstream(copy / "CNC" / "FORI.MFR")
        << ">Depth = ON\r\nX100Y100K-5T3D20#3\r\nX300Y100K-5\r\nX500Y100K-5\r\n";
  }
  win32::RegistryStore& registry = win32::CurrentRegistry();
  const std::string env = "SOFTWARE\\Orvo\\VelomarchStation\\Ambiente1";
  const auto page = [&](int p, uint32_t kind, const char* file, const char* title) {
    const std::string key = env + "\\Pagina" + std::to_string(p);
    ASSERT_EQ(registry.SetDword(key, "Tipo", kind), win32::RegStatus::Success);
    ASSERT_EQ(registry.SetText(key, "File", file), win32::RegStatus::Success);
    ASSERT_EQ(registry.SetText(key, "Titolo", title), win32::RegStatus::Success);
  };
  page(1, 2, "C:\\Aiuto\\Guida.htm", "Guida");
  page(2, 3, "Velomarch.TestControl", "Controllo");
  page(3, 1, "C:\\Pagine\\TestPage.dll", "Prova");
  ASSERT_EQ(registry.SetDword(env, "NumeroPagine", 3), win32::RegStatus::Success);
  ASSERT_EQ(registry.SetText("HKEY_CLASSES_ROOT\\Velomarch.TestControl\\CLSID", "", "{7}"),
            win32::RegStatus::Success);
  ASSERT_EQ(registry.SetText("HKEY_CLASSES_ROOT\\CLSID\\{7}\\InprocServer32", "",
                             "C:\\Ocx\\TestControl.dll"),
            win32::RegStatus::Success);
  for (int p : {2, 3}) ASSERT_TRUE(SalvaLivelloMinimo(1, p, 3));
  const OneTestPageAfter after;

  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  frame.ApplicaLivelloUtente(3);
  auto& pages = app.m_arrayAmbienti.at(0)->m_arrayPagine;
  ASSERT_EQ(pages.size(), 3u);
  const auto next = [&] {
    QKeyEvent ctrlPageDown(QEvent::KeyPress, Qt::Key_PageDown, Qt::ControlModifier);
    QApplication::sendEvent(&frame, &ctrlPageDown);
    QCoreApplication::processEvents();
  };

  // The document page first: the document's heading.
  ASSERT_EQ(app.m_pPaginaCorrente, pages[0].get());
  CPaginaHTML* html = pages[0]->m_pPaginaHTML;
  ASSERT_NE(html, nullptr);
  EXPECT_TRUE(html->isVisible());
  EXPECT_TRUE(html->toPlainText().contains("Foratura piastra"))
      << html->toPlainText().toStdString();

  // The control page: key 1 answers ButtonPressed(1) with a text on the message line.
  next();
  ASSERT_EQ(app.m_pPaginaCorrente, pages[1].get());
  auto* control = dynamic_cast<CPaginaOCX*>(pages[1]->m_pPagina);
  ASSERT_NE(control, nullptr);
  (void)control->grab();  // its first paint
  ASSERT_EQ(control->Tasto(0)->Didascalia(), "Uno");
  tavix::testing::Click(control->Tasto(0), QPoint(20, 20));
  CVisualizzatoreMsg& line = *app.m_pDatiGlobali->m_pVisualizzatoreMsg;
  EXPECT_EQ(line.Messaggio(), "Tasto premuto");
  EXPECT_FALSE(line.Lampeggia());
  const QImage shownLine = line.grab().toImage();
  EXPECT_GT(tavix::testing::CountColour(shownLine, qRgb(255, 255, 0)), 10);  // the text
  EXPECT_GT(tavix::testing::CountColour(shownLine, qRgb(0, 0, 128)), 100);   // its ground

  // The TestPage: its preview of CNC\FORI.MFR grey, key 5 drills one hole a press.
  next();
  ASSERT_EQ(app.m_pPaginaCorrente, pages[2].get());
  CPagina* test = pages[2]->m_pPagina;
  auto* preview = tavix::testing::FindChild<CGraficaWnd>(test);
  ASSERT_NE(preview, nullptr) << "no preview: FORI.MFR not read from the copy's CNC folder";
  QCoreApplication::processEvents();
  const auto centre = [&](double x) {
    return preview->Schermo().pixel(preview->Pixel(x, 100)) & 0xFFFFFF;
  };
  for (int press = 0; press < 2; ++press) tavix::testing::Click(test->Tasto(4), QPoint(20, 20));
  EXPECT_EQ(centre(100), 0x00FF00u);
  EXPECT_EQ(centre(300), 0x00FF00u);
  EXPECT_EQ(centre(500), 0x808080u);

  QCoreApplication::processEvents();
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/pages_bus.png"));
  app.ExitInstance();
}

// The sample machine's environment: the CNC page from the module folder shows FRESA, its
// settings files gain their defaults and the server logs no error; its poll follows X.
TEST_F(StationOnTheBus, TheCncPageShowsTheSampleMachinesMillingHead) {
  const fs::path copy = MachineCopy();
  const auto errorLog = [&] {
    std::error_code ec;
    const uintmax_t size = fs::file_size(copy / "VosError.txt", ec);
    return ec ? uintmax_t{0} : size;
  };
  const uintmax_t errorsBefore = errorLog();
  ASSERT_TRUE(PagePlugin("CNC.dll", "CNC"));
  const OneTestPageAfter after;

  const RealTimers realTimers;
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  frame.ApplicaLivelloUtente(3);
  ASSERT_NE(app.m_pPaginaCorrente, nullptr);
  CPagina* cnc = app.m_pPaginaCorrente->m_pPagina;
  ASSERT_NE(cnc, nullptr) << "CNC.dll did not load from " CNC_MODULE_DIR;
  QCoreApplication::processEvents();
  const auto label = [&](int id) { return qobject_cast<QLabel*>(cnc->DammiDlgItem(id)); };
  ASSERT_NE(label(5045), nullptr);
  EXPECT_EQ(label(5045)->text(), "FRESA");
  const char* axes[] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(label(5001 + i)->isVisible()) << i;
    EXPECT_EQ(label(5001 + i)->text(), axes[i]);
  }
  EXPECT_FALSE(label(5004)->isVisible());  // no fourth axis
  EXPECT_TRUE(label(5018)->isVisible());   // the spindle S1
  EXPECT_TRUE(label(5017)->isEnabled());

  const win32::ProfileFile calvorin((copy / "UTENTE" / "calvorin.ini").string());
  EXPECT_EQ(calvorin.ReadString("ParametriCNC", "UltimoProcessoScelto"), "0");
  EXPECT_EQ(calvorin.ReadString("FRESA", "Piano"), "G17");
  EXPECT_EQ(calvorin.ReadString("FRESA", "TeoricheX"), "1");
  const win32::ProfileFile keys((copy / "UTENTE" / "SFK_CONF.TXT").string());
  EXPECT_EQ(keys.KeyNames("CNC_MENU").size(), 300u);
  EXPECT_EQ(keys.ReadString("CNC_MENU", "F1_Testo"), "-999");
  EXPECT_EQ(errorLog(), errorsBefore) << "the server logged an error";
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/cnc_setup_bus.png"));

  // The poll on the page's own 250 ms timer: X moved to 50 shows there, its distance to go
  // non-zero on the way; red until X is referenced, then blue (theoretical positions). The
  // move runs at 600 mm/min, five seconds: at 6000 it lasted half a second, two of the page's
  // ticks, which a loaded machine may space past.
  const auto text = [&](int id) { return label(id)->text().toStdString(); };
  const auto colour = [&](int id) {
    return label(id)->palette().color(QPalette::WindowText).rgb() & 0xFFFFFF;
  };
  ASSERT_EQ(proxy_->SystemCommand(2), com::S_OK);
  ASSERT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; }));
  EXPECT_TRUE(Eventually([&] { return colour(5007) == 0xFF0000u; })) << colour(5007);
  int error = 0;
  ASSERT_EQ(proxy_->SendCommandAxis(1, com::BSTR("X"), 0, 3, 50.0, 1, 600.0, 0, 0, &error),
            com::S_OK)
      << error;
  bool onTheWay = false;
  EXPECT_TRUE(Eventually([&] {
    onTheWay = onTheWay || (text(5016) != "0.000" && text(5016).rfind("Errore", 0) != 0);
    return text(5007) == "50.000" && text(5016) == "0.000";
  })) << text(5007)
      << " " << text(5016);
  EXPECT_TRUE(onTheWay) << "the distance to go never showed";
  EXPECT_EQ(text(5122), "MAN");  // no cycle
  ASSERT_EQ(proxy_->SendCommandAxis(1, com::BSTR("X"), 0, 4, 0, 1, 0, 0, 0, &error), com::S_OK)
      << error;
  EXPECT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x4) != 0; }));
  EXPECT_TRUE(Eventually([&] { return Read(28) == 0; }));
  // The reference lies on the negative limit (the status word's limit bit: magenta); off it,
  // referenced, X is blue.
  ASSERT_EQ(proxy_->SendCommandAxis(1, com::BSTR("X"), 0, 3, 20.0, 1, 6000.0, 0, 0, &error),
            com::S_OK)
      << error;
  EXPECT_TRUE(Eventually([&] { return text(5007) == "20.000" && colour(5007) == 0x0000FFu; }))
      << text(5007) << " " << colour(5007);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/cnc_poll_bus.png"));
  app.ExitInstance();
}

// The overview's cycle through the station as the operator runs it: the sample machine's
// environment (the CNC page, then Fendrak), the station's own sink handing the server's events
// to both pages, the keys pressed on the frame. The test stands in for the PLC (servo on, the
// head's control bit 0); F1 picks DEMO.PRG, F2 runs it to its end on the pages' own timers;
// the hidden Fendrak page has drawn the same path.
TEST_F(StationOnTheBus, TheOperatorRunsDemoFromTheCncPagesKeysAndFendrakDrawsIt) {
  ASSERT_TRUE(PagePlugin("CNC.dll", "CNC"));
  {
    win32::RegistryStore& registry = win32::CurrentRegistry();
    const std::string env = "SOFTWARE\\Orvo\\VelomarchStation\\Ambiente1";
    ASSERT_EQ(registry.SetDword(env + "\\Pagina2", "Tipo", 1), win32::RegStatus::Success);
    ASSERT_EQ(registry.SetText(env + "\\Pagina2", "File", "Fendrak.dll"),
              win32::RegStatus::Success);
    ASSERT_EQ(registry.SetText(env + "\\Pagina2", "Titolo", "Fendrak"), win32::RegStatus::Success);
    ASSERT_EQ(registry.SetDword(env, "NumeroPagine", 2), win32::RegStatus::Success);
    ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 3));
  }
  const OneTestPageAfter after;
  const RealTimers realTimers;
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  frame.ApplicaLivelloUtente(3);
  auto& pages = app.m_arrayAmbienti.at(0)->m_arrayPagine;
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(app.m_pPaginaCorrente, pages[0].get());
  CPagina* cnc = pages[0]->m_pPagina;
  CPagina* fendrak = pages[1]->m_pPagina;
  ASSERT_NE(cnc, nullptr) << "CNC.dll did not load from " CNC_MODULE_DIR;
  ASSERT_NE(fendrak, nullptr) << "Fendrak.dll did not load from " CNC_MODULE_DIR;
  const auto text = [&](int id) {
    QWidget* w = cnc->DammiDlgItem(id);
    return w ? w->property("text").toString().toStdString() : std::string("<none>");
  };
  const auto key = [&](QEvent::Type type, Qt::Key k, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent event(type, k, mods);
    QApplication::sendEvent(&frame, &event);
  };
  const auto press = [&](Qt::Key k) {
    key(QEvent::KeyPress, k);
    key(QEvent::KeyRelease, k);
  };
  const auto position = [&](const char* axis) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR(axis), 0, 1, &value, &error);
    return value;
  };
  const auto running = [&] {
    int count = -1, answer = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(2, &count, &list, &answer);
    return count > 0;
  };

  // The PLC's part: the servo on, the head's control bit 0 (OUT_CMD.0).
  ASSERT_TRUE(Eventually([&] {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    if ((status & 0x8) != 0) return true;
    proxy_->SystemCommand(2);
    return false;
  })) << "the machine did not come on";
  int error = -1;
  ASSERT_EQ(proxy_->WriteIO(2, com::BSTR(""), 5, 2, 1, 1.0, &error), com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(Eventually([&] { return !text(5007).empty(); }));

  ASSERT_TRUE(ChooseDemo([&] { press(Qt::Key_F1); })) << "DEMO.PRG is not in the dialog's list";
  EXPECT_EQ(text(5044), "DEMO.PRG");

  press(Qt::Key_F2);
  ASSERT_TRUE(boxes_.empty()) << boxes_.back();
  EXPECT_TRUE(Eventually([&] { return text(5122) == "AUTO"; })) << text(5122);
  EXPECT_EQ(cnc->Tasto(1)->Didascalia(), "Ripresa|ciclo");
  ASSERT_TRUE(Eventually([&] { return !running() && text(5122) == "MAN"; })) << text(5122);
  EXPECT_EQ(cnc->Tasto(1)->Didascalia(), "Avvio|ciclo");
  const auto atEnd = [&] {
    return std::fabs(position("X") - 20) < 0.05 && std::fabs(position("Y") - 20) < 0.05 &&
           std::fabs(position("Z")) < 0.05;
  };
  EXPECT_TRUE(Eventually(atEnd));
  EXPECT_TRUE(Eventually([&] {
    return text(5007) == "20.000" && text(5008) == "20.000" && text(5009) == "0.000";
  })) << text(5007)
      << " " << text(5008) << " " << text(5009);
  auto* view = tavix::testing::FindChild<CGrafica2DFresa>(cnc);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(tavix::testing::PuntiDemoRaggiunti(view->Livello(2)),
            tavix::testing::PuntiDemo().size())
      << view->Livello(2).size() << " reached elements";
  const win32::ProfileFile calvorin((MachineCopy() / "UTENTE" / "calvorin.ini").string());
  EXPECT_GT(std::atof(calvorin.ReadString("FRESA", "DEMO.PRG").value_or("0").c_str()), 0.0);
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/station_run_bus.png"));

  // Ctrl+PageDown: Fendrak, hidden during the run, drew the same path from the same events.
  key(QEvent::KeyPress, Qt::Key_PageDown, Qt::ControlModifier);
  QCoreApplication::processEvents();
  ASSERT_EQ(app.m_pPaginaCorrente, pages[1].get());
  auto* drawing = tavix::testing::FindChild<CGrafica2DFresa>(fendrak);
  ASSERT_NE(drawing, nullptr);
  EXPECT_EQ(tavix::testing::PuntiDemoRaggiunti(drawing->Livello(2)),
            tavix::testing::PuntiDemo().size())
      << drawing->Livello(2).size() << " reached elements";
  EXPECT_EQ(fendrak->Tasto(1)->Didascalia(), "Avvio|grafica");
  QCoreApplication::processEvents();
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/station_fendrak_bus.png"));
  app.ExitInstance();
}

// The lathe page of the sample machine's TORNIO head on its own 250 ms timer: XT and ZT with
// five decimals, as the test's own reads of the server give them.
TEST_F(StationOnTheBus, TheLathePageShowsTheSampleMachinesLatheHead) {
  ASSERT_TRUE(PagePlugin("Tornio.dll", "Tornio"));
  const OneTestPageAfter after;
  const RealTimers realTimers;
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  frame.ApplicaLivelloUtente(3);
  ASSERT_NE(app.m_pPaginaCorrente, nullptr);
  CPagina* tornio = app.m_pPaginaCorrente->m_pPagina;
  ASSERT_NE(tornio, nullptr) << "Tornio.dll did not load from " CNC_MODULE_DIR;
  QCoreApplication::processEvents();
  const auto label = [&](int id) { return qobject_cast<QLabel*>(tornio->DammiDlgItem(id)); };
  ASSERT_NE(label(5045), nullptr);
  EXPECT_EQ(label(5045)->text(), "TORNIO");
  EXPECT_TRUE(label(5001)->isVisible());
  EXPECT_TRUE(label(5002)->isVisible());
  EXPECT_FALSE(label(5003)->isVisible());
  const auto shown = [&](const char* axis) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR(axis), 0, 0, &value, &error);
    char text[64];
    std::snprintf(text, sizeof text, "%.5lf", value);
    return std::string(text);
  };
  EXPECT_TRUE(Eventually([&] {
    return label(5007)->text().toStdString() == shown("XT") &&
           label(5008)->text().toStdString() == shown("ZT");
  })) << label(5007)->text().toStdString()
      << " " << shown("XT") << " " << label(5008)->text().toStdString() << " " << shown("ZT");
  EXPECT_EQ(label(5122)->text(), "MAN");
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/lathe_bus.png"));
  app.ExitInstance();
}

TEST_F(StationOnTheBus, TheProgramConnectsAndASecondStartEndsAtOnce) {
  using Counts = std::pair<int32_t, int32_t>;
  // Only this test's proxy: earlier clients' ends have freed what they held.
  ASSERT_TRUE(Eventually([&] { return LiveCounts() == Counts{1, 0}; }));

  const fs::path runtime = MachineCopy() / "runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  const auto environment = bus_testing::EnvironmentWith({{"XDG_RUNTIME_DIR", runtime.string()}});
  const pid_t first = bus_testing::Spawn({STATION_PROGRAM}, nullptr, &environment);
  ASSERT_GT(first, 0);
  // Its proxy and its sink.
  EXPECT_TRUE(Eventually([&] { return LiveCounts() == Counts{2, 1}; }));

  const bus_testing::Finished second =
      bus_testing::RunToEnd({STATION_PROGRAM}, environment, kHangGuard);
  EXPECT_EQ(second.exitCode, std::optional<int>(0)) << second.err;
  // The second start took nothing on the server, and the first still runs.
  EXPECT_EQ(LiveCounts(), (Counts{2, 1}));
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);

  kill(first, SIGTERM);
  waitpid(first, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return LiveCounts() == Counts{1, 0}; }));
}

}  // namespace

// The operator's way through on the machine as it ships: the station key, the pages, the PLC
// program and the part program all the copy's own (no test stand-in for the PLC).
class StationOperator : public StationBus {
 protected:
  static void SetUpTestSuite() { InTheCopy(); }
};

// What an operator meets: the pages of the CNC, watch, graphics, programs' and set-up
// environments in the outlook bar at the start level, each loaded; Power switches the machine on
// and the sample PLC program, which the station started, gives the CNC head its run consent; F1
// picks DEMO.PRG, F2 runs it; during the run "Run" is lit and "Hold" off; held and resumed from
// either key row; X, Y and Z reach DEMO.PRG's last point.
TEST_F(StationOperator, TheOperatorRunsDemoOnTheShippedMachine) {
  const RealTimers realTimers;
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  mfc::OutlookBar& bar = *frame.m_wndOutlookBar;
  const std::vector<std::vector<std::string>> titles = {
      {"CNC", "Fendrak", "Durvane", "Visione", "Tabelle"},
      {"Ingressi Uscite", "Assi", "Analogiche", "Globali", "Traccia PLC", "Manuale"},
      {"Oscilloscopio", "Plotter 3D", "Plotter 2D"},
      {"Programmi ISO", "Programmi GP", "Log"},
      {"Debug", "Tarature", "Punti", "Automa"}};
  ASSERT_EQ(bar.GetFolderCount(), static_cast<int>(titles.size()));
  for (size_t e = 0; e < titles.size(); ++e) {
    ASSERT_EQ(bar.GetItemCount(static_cast<int>(e)), static_cast<int>(titles[e].size())) << e;
    for (size_t i = 0; i < titles[e].size(); ++i)
      EXPECT_EQ(bar.GetItemText(static_cast<int>(e), static_cast<int>(i)), titles[e][i]);
    ASSERT_EQ(app.m_arrayAmbienti.at(e)->m_arrayPagine.size(), titles[e].size());
    for (const auto& page : app.m_arrayAmbienti.at(e)->m_arrayPagine)
      EXPECT_NE(page->m_pPagina, nullptr)
          << titles[e][static_cast<size_t>(page->m_nIndice)] << " did not load";
  }
  auto& pages = app.m_arrayAmbienti.at(0)->m_arrayPagine;
  CPagina* cnc = pages[0]->m_pPagina;
  ASSERT_NE(cnc, nullptr);
  ASSERT_EQ(app.m_pPaginaCorrente, pages[0].get());
  EXPECT_TRUE(cnc->HaBitmapTasti()) << "the copy's key faces did not load";
  const auto text = [&](int id) {
    QWidget* w = cnc->DammiDlgItem(id);
    return w ? w->property("text").toString().toStdString() : std::string("<none>");
  };
  const auto press = [&](Qt::Key k) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, k, Qt::NoModifier);
      QApplication::sendEvent(&frame, &event);
    }
  };
  CIndicatoriStato& lamps = frame.m_wndStatusBar->Indicatori();
  const auto lit = [&](int lamp) {
    return lamps.Indicatore(lamp)->Colore() == CIndicatoriStato::kAcceso;
  };
  const auto position = [&](const char* axis) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR(axis), 0, 1, &value, &error);
    return value;
  };

  // Power: the servo on, and the PLC's consent on OUT_CMD.0.
  frame.OnTastoPower();
  ASSERT_TRUE(Eventually([&] {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    return (status & 0x8) != 0;
  })) << "the machine did not come on";
  EXPECT_TRUE(Eventually([&] { return ReadOutput("OUT_CMD.0") == 1.0; }))
      << "no run consent from the PLC program";
  EXPECT_TRUE(Eventually([&] { return lit(0) && !lit(1) && !lit(2); }));

  ASSERT_TRUE(ChooseDemo([&] { press(Qt::Key_F1); })) << "DEMO.PRG is not in the dialog's list";
  press(Qt::Key_F2);
  ASSERT_TRUE(boxes_.empty()) << boxes_.back();
  EXPECT_TRUE(Eventually([&] { return text(5122) == "AUTO"; })) << text(5122);
  // Running: the axes move, Run lit and Hold off.
  const double x0 = position("X"), y0 = position("Y");
  // The F3000 blocks (X20 to X110) show their path speed within 1 %; past X115 the program
  // runs at F2000 and the chance is gone.
  std::string feedsSeen, lastFeed;
  const auto feedAtF3000 = [&] {
    const std::string shown = text(5028);
    if (shown != lastFeed && feedsSeen.size() < 400) feedsSeen += " " + shown;
    lastFeed = shown;
    char* end = nullptr;
    const double feed = std::strtod(shown.c_str(), &end);
    return end != shown.c_str() && *end == '\0' && std::fabs(feed - 3000.0) <= 30.0;
  };
  bool feedShown = false;
  EXPECT_TRUE(Eventually([&] { return (feedShown = feedAtF3000()) || position("X") > 115.0; }));
  EXPECT_TRUE(feedShown) << "the feeds shown:" << feedsSeen;
  EXPECT_TRUE(Eventually([&] {
    return std::fabs(position("X") - x0) + std::fabs(position("Y") - y0) > 1.0;
  })) << "nothing moves";
  EXPECT_TRUE(Eventually([&] { return lit(2) && !lit(1); })) << "Run is not lit in the run";
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/operator_run.png"));

  // Either key row holds the run and either resumes it, whichever held it: the frame's Hold and
  // Start keys (the machine's) and the page's F9 and F2 (the head's). In hold "Hold" is lit,
  // "Run" off, the axes at rest and the page AUTO with F2 enabled; resumed, the axes move again.
  const auto still = [&] {
    const double x = position("X"), y = position("Y"), z = position("Z");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return x == position("X") && y == position("Y") && z == position("Z");
  };
  struct HoldAndResume {
    const char* name;
    bool frameHolds, frameResumes;
    // Once X has passed it: X stays past each from the block that first passes it up to the
    // program's last rapid back to X20, so no poll has to catch X on its way (X past 135, in
    // the square alone, was such a catch).
    double fromX;
  };
  for (const HoldAndResume& row :
       {HoldAndResume{"Hold, Start", true, true, 30.0}, HoldAndResume{"F9, F2", false, false, 60.0},
        HoldAndResume{"Hold, F2", true, false, 100.0},
        HoldAndResume{"F9, Start", false, true, 100.0}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Eventually([&] { return position("X") > row.fromX; })) << position("X");
    if (row.frameHolds)
      frame.OnTastoHold();
    else
      press(Qt::Key_F9);
    EXPECT_TRUE(Eventually([&] { return lit(1) && !lit(2); }))
        << "Hold is not lit in hold at X " << position("X") << (boxes_.empty() ? "" : ", ")
        << (boxes_.empty() ? "" : boxes_.back());
    EXPECT_TRUE(Eventually(still)) << "the axes do not stop";
    EXPECT_EQ(text(5122), "AUTO");
    EXPECT_TRUE(Eventually([&] { return cnc->Tasto(1)->isEnabled(); })) << "F2 is not enabled";
    if (std::string(row.name) == "F9, F2")
      EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/operator_hold.png"));
    const double x = position("X"), y = position("Y");
    if (row.frameResumes)
      frame.OnTastoStart();
    else
      press(Qt::Key_F2);
    EXPECT_TRUE(Eventually([&] { return lit(2) && !lit(1); })) << "Run is not lit again";
    EXPECT_TRUE(Eventually([&] {
      return std::fabs(position("X") - x) + std::fabs(position("Y") - y) > 1.0;
    })) << "not resumed: X "
        << position("X") << " Y " << position("Y");
  }

  const auto running = [&] {
    int count = -1, answer = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(2, &count, &list, &answer);
    return count > 0;
  };
  ASSERT_TRUE(Eventually([&] { return !running() && text(5122) == "MAN"; })) << text(5122);
  EXPECT_TRUE(Eventually([&] {
    return std::fabs(position("X") - 20) < 0.05 && std::fabs(position("Y") - 20) < 0.05 &&
           std::fabs(position("Z")) < 0.05;
  })) << position("X")
      << " " << position("Y") << " " << position("Z");
  EXPECT_TRUE(Eventually([&] { return !lit(1) && !lit(2); }));

  app.ExitInstance();
}

// The hand panel in the shipped station: while DEMO.PRG runs, X+ held on the manual page moves
// nothing and the message line says why; Emergency (key 10) switches the servo off; F7 "Shut
// Down", answered Yes, closes the station, whose end shuts the computer down once.
TEST_F(StationOperator, TheHandPanelRefusesARunningMachineAndShutsTheStationDown) {
  const RealTimers realTimers;
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  const auto press = [&](Qt::Key k) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, k, Qt::NoModifier);
      QApplication::sendEvent(&frame, &event);
    }
  };
  const auto running = [&] {
    int count = -1, answer = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(2, &count, &list, &answer);
    return count > 0;
  };
  frame.OnTastoPower();
  ASSERT_TRUE(Eventually([&] { return ReadOutput("OUT_CMD.0") == 1.0; })) << "no run consent";
  ASSERT_TRUE(ChooseDemo([&] { press(Qt::Key_F1); }));
  press(Qt::Key_F2);
  ASSERT_TRUE(Eventually(running)) << (boxes_.empty() ? "" : boxes_.back());

  auto& watch = app.m_arrayAmbienti.at(1)->m_arrayPagine;
  ASSERT_EQ(watch.size(), 6u);
  app.DisattivaPaginaCorrente();
  app.m_pPaginaCorrente = watch[5].get();
  app.AttivaPaginaCorrente();
  CPagina* manual = watch[5]->m_pPagina;
  ASSERT_NE(manual, nullptr);
  QWidget* xPlus = manual->DammiDlgItem(1004);
  ASSERT_NE(xPlus, nullptr);
  const CString refused = "Movimento rifiutato: un programma \xE8 in esecuzione";
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, QPointF(5, 5), xPlus->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(xPlus, &event);
    if (type == QEvent::MouseButtonPress)
      EXPECT_EQ(frame.m_pVisualizzatoreMsg->Messaggio(), refused);
  }
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/station_manual.png"));

  InoltroEventi::OnTasto(*manual, 10);  // Emergency
  ASSERT_TRUE(Eventually([&] {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    return (status & 0x8) == 0;
  })) << "the servo still on";
  std::vector<std::string> asked;
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& text, const CString&, unsigned) {
    asked.push_back(text.Str());
    return mfc::IDYES;
  });
  press(Qt::Key_F7);
  EXPECT_TRUE(Eventually([&] {
    QCoreApplication::processEvents();
    return !frame.isVisible();
  })) << (asked.empty() ? "" : asked.back());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "Sei sicuro di voler SPEGNERE il controllo ?");
  app.ExitInstance();
  EXPECT_EQ(powerOff.calls, 1);
}

// The server killed under the station: the station's next connection has the bus start a new
// server, and the message line tells the operator to switch the machine on and home it; the
// CNC page reads the new server.
TEST_F(StationOperator, AKilledServerIsSaidLostAndTheStationConnectsToTheNextOne) {
  const RealTimers realTimers;
  RecordingPowerOff powerOff;
  CAppStazione app(Services(powerOff));
  ASSERT_TRUE(app.InitInstance()) << (boxes_.empty() ? "" : boxes_.back());
  CMainFrame& frame = Shown(app);
  CPagina* cnc = app.m_pPaginaCorrente->m_pPagina;
  ASSERT_NE(cnc, nullptr);
  const auto line = [&] { return frame.m_pVisualizzatoreMsg->Messaggio().Str(); };
  const auto shownX = [&] { return cnc->DammiDlgItem(5007)->property("text").toString(); };
  ASSERT_TRUE(Eventually([&] { return !shownX().isEmpty() && !shownX().startsWith("Errore"); }));

  auto connection = sdbus::createSessionBusConnection();
  auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  uint32_t pid = 0;
  bus->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string(com::bus::kServiceName))
      .storeResultsTo(pid);
  ASSERT_GT(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

  // (The lost message shows until the tick that reaches a new server, often the same one.)
  EXPECT_TRUE(Eventually([&] { return line() == "Nuovo server: accendere e azzerare gli assi"; }))
      << line();
  ASSERT_NE(app.m_pDatiGlobali->m_pServer, nullptr);
  int status = -1;
  EXPECT_EQ(app.m_pDatiGlobali->m_pServer->GetSystemStatus(&status), com::S_OK);
  EXPECT_TRUE(Eventually([&] { return !shownX().isEmpty() && !shownX().startsWith("Errore"); }))
      << shownX().toStdString();
  QDir().mkpath(STATION_SCREENS);
  EXPECT_TRUE(frame.grab().save(STATION_SCREENS "/operator_reconnected.png"));
  proxy_.reset();  // the lost server's: the teardown has nothing to switch off
  app.ExitInstance();
}
