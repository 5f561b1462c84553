// The debugger, the axis tuning page and the teach-points page on the real server of the sample
// machine, over the bus: GP\DEBUG.PP halted at a breakpoint, stepped and run to its end; P of
// X applied live and saved into the copy's sistema.txt; a two-line point program run with the
// servo on, each line reached, the handle closed after the last.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hmibase/dati_globali.h"
#include "hmibase/super_edit.h"
#include "hmibase/tests/bus/sink_pagina.h"
#include "hmibase/tests/page_support.h"
#include "pages/Debug/pagina_debug.h"
#include "pages/Marsel/pagina_punti.h"
#include "pages/Tarature/pagina_tarature.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"

namespace {

namespace fs = std::filesystem;
using tavix::testing::Eventually;
constexpr auto kAttesa = std::chrono::seconds(60);

std::string Leggi(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test its own proxy to the running server, with the events forwarded to whichever page
// the test puts in the sink.
class MessaAPuntoOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variable SetUp ends here, yet gtest still calls TearDown, which is why that
    // tests sink_ and proxy_ for null.
    const char* registry = std::getenv("VELOMARCH_REGISTRY");
    if (!registry) GTEST_SKIP() << "run by run_hmibase_bus_tests.sh, which names the copy";
    machine_ = fs::path(registry).parent_path();
    mfc::SetTimerTestMode(true);
    // Message boxes are recorded and answered with OK, so none waits for a user and tests can
    // check that none appeared.
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& t, const CString&, unsigned) {
      messaggi_.push_back(t.Str());
      return mfc::IDOK;
    });
    ASSERT_TRUE(dati_.CaricaParametri());
    // Events run on this thread, between the test's polls.
    com::bus::Executor executor = [](std::function<void()> work) {
      // Queued work runs when Qt processes events, so a wait that depends on server events must
      // call processEvents in its poll.
      QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_, executor), com::S_OK);
    dati_.m_pServer = proxy_.get();
    sink_ = std::make_shared<tavix::testing::SinkPagina>();
    ASSERT_EQ(proxy_->Advise(sink_, &cookie_), com::S_OK);
    frame_.resize(925, 650);
  }
  void TearDown() override {
    // The test's page is a local and is already destroyed here, so the sink must let go of it
    // before the proxy is used again.
    if (sink_) sink_->pagina = nullptr;
    if (proxy_) {
      if (cookie_ != 0) proxy_->Unadvise(cookie_);
      proxy_->SystemCommand(1);
    }
    mfc::SetMessageBoxSeam({});
    mfc::SetTimerTestMode(false);
  }
  double Registro(const char* asse, int tipo) {
    // NaN is not near any number, so a read that leaves v alone fails the comparison.
    double v = std::nan("");
    int errore = 0;
    proxy_->ReadAxisRegister(1, com::BSTR(asse), 0, tipo, &v, &errore);
    return v;
  }
  bool ServoOn() {
    // The command is followed by polling until bit 0 of the state is set, so the caller goes on
    // only when the change is in effect.
    proxy_->SystemCommand(2);
    return Eventually(
        [&] {
          QApplication::processEvents();
          int stato = 0, n = 0;
          double a = 0, b = 0;
          return proxy_->GetInformations(&stato, &n, &a, &b) == com::S_OK && (stato & 1) != 0;
        },
        kAttesa);
  }

  fs::path machine_;
  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::shared_ptr<tavix::testing::SinkPagina> sink_;
  uint32_t cookie_ = 0;
  QWidget frame_;
  std::vector<std::string> messaggi_;
};

TEST_F(MessaAPuntoOnTheBus, DebugHaltsAtABreakpointStepsAndRunsToTheEnd) {
  CPaginaDebug page(&dati_, "Debug.dll");
  ASSERT_EQ(page.Crea(&frame_), 1);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  page.SelezionaPerNome("DEBUG.PP");
  // SelezionaPerNome only moved the list's row; key 1 loads the program.
  InoltroEventi::OnTasto(page, 1);
  ASSERT_EQ(page.Programma(), "DEBUG.PP");
  ASSERT_EQ(page.Listato()->DammiNumeroLinee(), 7);
  // Block numbers start at 0, so the cursor stands on the fourth line; the mark and the program
  // counter use the same 3.
  page.Listato()->setTextCursor(QTextCursor(page.Listato()->document()->findBlockByNumber(3)));
  InoltroEventi::OnTasto(page, 9);
  EXPECT_TRUE(page.Listato()->GetBreakPoint(3));
  // Row 1, column 0 is the first name cell for globals; the tick writes its value beside it with
  // three decimals, hence 7.000 below.
  page.Variabili()->SetItemText(1, 0, CString("12"));
  InoltroEventi::OnTasto(page, 2);
  EXPECT_TRUE(messaggi_.empty()) << messaggi_.front();
  const auto tick = [&] { page.m_timer.Fire(CPaginaDebug::kTimerAggiorna); };
  ASSERT_TRUE(Eventually(
      [&] {
        tick();
        return page.LineaMostrata() == 3;
      },
      kAttesa))
      << page.LineaMostrata();
  EXPECT_EQ(page.Variabili()->GetItemText(1, 1), "7.000");
  EXPECT_EQ(page.Attivi()->count(), 1);
  InoltroEventi::OnTasto(page, 10);
  ASSERT_TRUE(Eventually(
      [&] {
        tick();
        return page.LineaMostrata() == 4;
      },
      kAttesa))
      << page.LineaMostrata();
  InoltroEventi::OnTasto(page, 5);
  ASSERT_TRUE(Eventually(
      [&] {
        tick();
        return page.Attivi()->count() == 0;
      },
      kAttesa));
  frame_.show();
  page.show();
  QApplication::processEvents();
  fs::create_directories(DEBUG_SCREENS);
  page.grab().save(QString(DEBUG_SCREENS) + "/debug_bus.png");
  // Takes the breakpoint off the server again, so that it does not stay for a later test.
  InoltroEventi::OnTasto(page, 6);
}

TEST_F(MessaAPuntoOnTheBus, TaratureAppliesPLiveAndSavesItIntoTheConfiguration) {
  CPaginaTarature page(&dati_, "Tarature.dll");
  ASSERT_EQ(page.Crea(&frame_), 1);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  page.Lista(false)->setCurrentText("X");
  page.SelezionaAsse(false);
  ASSERT_EQ(page.Asse(), "X");
  page.Campo(1077)->setText("31");
  // Key 4 applies the value, which is checked in the server's axis register; key 6 below writes it
  // to the file.
  InoltroEventi::OnTasto(page, 4);
  EXPECT_NEAR(Registro("X", 7), 31.0, 1e-6);
  InoltroEventi::OnTasto(page, 6);
  const std::string sistema = Leggi(machine_ / "sistema.txt");
  const size_t x = sistema.find("[X]");
  ASSERT_NE(x, std::string::npos);
  // Cuts out the text from [X] to the next line that starts with a bracket, or to the end, so a
  // KP=31 of another axis cannot pass the test.
  const size_t fine = sistema.find("\n[", x + 1);
  const std::string sezione = sistema.substr(x, fine == std::string::npos ? fine : fine - x);
  EXPECT_NE(sezione.find("KP=31"), std::string::npos) << sezione;
}

TEST_F(MessaAPuntoOnTheBus, MarselRunsAPointProgramLineByLine) {
  ASSERT_TRUE(ServoOn());
  CPaginaPunti page(&dati_, "Marsel.dll");
  ASSERT_EQ(page.Crea(&frame_), 1);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  dati_.m_arrayPagine = {&page};
  // The page advances on the server's completion events, so the sink must point at it before the
  // run starts.
  sink_->pagina = &page;
  ASSERT_GE(page.Lista()->count(), 1);
  page.Lista()->setCurrentRow(0);
  InoltroEventi::OnTasto(page, 1);
  ASSERT_EQ(page.NomeProgramma(), "DEMO.TCH");
  InoltroEventi::OnTasto(page, 2);
  EXPECT_TRUE(messaggi_.empty()) << messaggi_.front();
  ASSERT_GE(page.Handle(), 0);
  // Each completion posts the next line; the run ends with the handle closed.
  ASSERT_TRUE(Eventually(
      [&] {
        QApplication::processEvents();
        return page.Handle() < 0;
      },
      kAttesa));
  EXPECT_TRUE(messaggi_.empty()) << messaggi_.front();
  // A closed handle alone does not prove motion; the end positions show that both axes arrived,
  // within 0.05.
  EXPECT_NEAR(Registro("X", 0), 20.0, 0.05);
  EXPECT_NEAR(Registro("Y", 0), 15.0, 0.05);
}

}  // namespace
