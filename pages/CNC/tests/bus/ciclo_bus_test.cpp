// The CNC page runs the sample machine's DEMO.PRG on the real server over the bus: picked
// with key 1, started with key 2, held with 9 and resumed with 2; the toolpath page Fendrak
// runs it as a simulation on the same copy; last, the CNC page cancels a run with key 8. The
// server's events reach the page on this thread, as the station's sink hands them on; the page's
// timer ticks are fired by the test while the server runs in real time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/dlg_seleziona_programma.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "hmibase/tests/bus/demo_percorso.h"
#include "hmibase/tests/bus/sink_pagina.h"
#include "pages/CNC/form_cnc.h"
#include "pages/CNC/pagina_cnc.h"
#include "pages/Fendrak/pagina_percorso.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/crystal_edit.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGuard = std::chrono::seconds(120);
constexpr int kRunBit = 5;  // OUT_CMD.0: the CNC head's control word, bit 0
constexpr int kDigitalOutput = 2, kBit = 1;
constexpr int kMachineRunningBit = 1 << 3;
constexpr double kWindow = 0.05;

using tavix::testing::PuntiDemo;
using tavix::testing::SinkPagina;

// A part program's lines, without their line ends.
std::vector<std::string> ProgramLines(const char* path) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// DEMO.PRG's programmed end points in the X-Y plane (absolute X and Y words, each kept until
// the next), in order: the contour as written, where isopath prints the tool's path (its G41
// square 2 mm inside).
std::vector<std::pair<double, double>> ProgrammedDemoPoints() {
  std::vector<std::pair<double, double>> points;
  double x = 0.0, y = 0.0;
  for (const std::string& line : ProgramLines(VELOMARCH_DEMO_PRG)) {
    if (line.empty() || line[0] == ';') continue;
    const size_t xAt = line.find('X');
    const size_t yAt = line.find('Y');
    if (xAt == std::string::npos && yAt == std::string::npos) continue;
    const double nx = xAt != std::string::npos ? std::atof(line.c_str() + xAt + 1) : x;
    const double ny = yAt != std::string::npos ? std::atof(line.c_str() + yAt + 1) : y;
    if (points.empty() || nx != x || ny != y) points.emplace_back(nx, ny);
    x = nx;
    y = ny;
  }
  return points;
}

// How many of DEMO.PRG's programmed end points the layer's elements end at, in order.
size_t ProgrammedDemoPointsReached(const std::list<ElementoPercorso>& layer) {
  return tavix::testing::PuntiRaggiunti(layer, ProgrammedDemoPoints());
}

class CicloOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetTimerTestMode(true);
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& text, const CString&, unsigned) {
      boxes_.push_back(text.Str());
      return mfc::IDOK;
    });
    ASSERT_TRUE(dati_.CaricaParametri());
    // Events run on this thread, between the test's polls.
    com::bus::Executor executor = [](std::function<void()> work) {
      QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_, executor), com::S_OK);
    dati_.m_pServer = proxy_.get();
    sink_ = std::make_shared<SinkPagina>();
    ASSERT_EQ(proxy_->Advise(sink_, &cookie_), com::S_OK);
    // The test stands in for the PLC: servo on, the head's control bit 0 set.
    ASSERT_TRUE(Poll([&] {
      int status = 0;
      proxy_->GetSystemStatus(&status);
      if ((status & kMachineRunningBit) != 0) return true;
      proxy_->SystemCommand(2);
      return false;
    })) << "the machine did not come on";
    int error = -1;
    ASSERT_EQ(proxy_->WriteIO(2, com::BSTR(""), kRunBit, kDigitalOutput, kBit, 1.0, &error),
              com::S_OK);
    ASSERT_EQ(error, 0);
  }
  void TearDown() override {
    if (sink_) sink_->pagina = nullptr;
    mfc::Dialog::SetModalHook({});
    if (proxy_) {
      if (cookie_ != 0) proxy_->Unadvise(cookie_);
      proxy_->SystemCommand(1);
    }
    mfc::SetMessageBoxSeam({});
    mfc::SetTimerTestMode(false);
  }
  // Bounded poll with the queued events handled and, when a page is shown, its tick fired.
  bool Poll(const std::function<bool()>& done) {
    const auto end = Clock::now() + kGuard;
    for (;;) {
      QCoreApplication::processEvents();
      if (tick_) tick_();
      QCoreApplication::processEvents();
      if (done()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  double Position(const char* axis) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR(axis), 0, 1, &value, &error);
    return value;
  }
  std::vector<std::string> Running() {
    int count = -1, answer = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(2, &count, &list, &answer);
    std::vector<std::string> names;
    if (count <= 0 || !list.IsArray() || list.ArrayValue() == nullptr) return names;
    if (const auto* texts = list.ArrayValue()->Texts())
      for (const auto& text : *texts) names.push_back(text.Utf8());
    return names;
  }
  std::string Text(int id) {
    QWidget* w = shown_->DammiDlgItem(id);
    return w ? w->property("text").toString().toStdString() : std::string("<none>");
  }
  CTasto* Key(int k) { return page_->Tasto(k); }
  // The listing's executed line, -1 when none.
  int Highlighted() {
    if (!page_->m_pLista || !page_->m_pLista->GetDocument()) return -1;
    const mfc::CCrystalTextBuffer& buffer = page_->m_pLista->GetDocument()->m_xTextBuffer;
    for (int i = 0; i < page_->m_pLista->DammiNumeroLinee(); ++i)
      if ((buffer.GetLineFlags(i) & mfc::LF_EXECUTION) != 0) return i;
    return -1;
  }
  bool AxesStill() {
    const double x = Position("X"), y = Position("Y"), z = Position("Z");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::fabs(Position("X") - x) < 1e-4 && std::fabs(Position("Y") - y) < 1e-4 &&
           std::fabs(Position("Z") - z) < 1e-4;
  }
  bool AtEnd() {
    return std::fabs(Position("X") - 20) < kWindow && std::fabs(Position("Y") - 20) < kWindow &&
           std::fabs(Position("Z")) < kWindow;
  }
  // Fn as the station hands it on: pressed, then released (the click).
  void Press(int key) {
    shown_->PremiTasto(VK_F1 + key - 1);
    shown_->RilasciaTasto(VK_F1 + key - 1);
  }
  // Key 1's dialog: DEMO.PRG picked and "Seleziona"; false when it was not listed.
  bool PickDemo() {
    bool listed = false;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      auto* scelta = dynamic_cast<CDlgSelezionaProgramma*>(&d);
      ASSERT_NE(scelta, nullptr);
      QTreeWidget* lista = scelta->Lista();
      for (int i = 0; i < lista->topLevelItemCount(); ++i) {
        if (lista->topLevelItem(i)->text(0) == "DEMO.PRG") {
          listed = true;
          lista->clearSelection();
          lista->topLevelItem(i)->setSelected(true);
        }
      }
      scelta->OnOK();
    });
    Press(1);
    mfc::Dialog::SetModalHook({});
    return listed;
  }

  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::shared_ptr<SinkPagina> sink_;
  uint32_t cookie_ = 0;
  CPaginaCNC* page_ = nullptr;
  CPagina* shown_ = nullptr;
  std::function<void()> tick_;
  std::vector<std::string> boxes_;
};

TEST_F(CicloOnTheBus, DemoRunsFromTheSoftKeysAndResumesAfterAHold) {
  QWidget frame;
  frame.resize(1024, 768);
  CPaginaCNC page(&dati_, "CNC.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  ASSERT_NE(page.ProcessoAttivo, nullptr);
  ASSERT_EQ(page.ProcessoAttivo->NomeProcesso, "FRESA");
  page.setGeometry(0, 0, frame.width(), frame.height());
  frame.show();
  page_ = &page;
  shown_ = &page;
  tick_ = [&page] { page.m_timer.Fire(1); };
  sink_->pagina = &page;
  page.Attiva();  // as the station shows it: the poll reads the head
  ASSERT_TRUE(Poll([&] { return !Text(5007).empty(); }));

  SCOPED_TRACE("key 1: DEMO.PRG from C:\\CNC\\");
  ASSERT_TRUE(PickDemo());
  EXPECT_EQ(Text(5044), "DEMO.PRG");
  ASSERT_NE(page.m_pLista, nullptr);
  EXPECT_GT(page.m_pLista->DammiNumeroLinee(), 20);

  {
    SCOPED_TRACE("key 2: the run to the end");
    Press(2);
    ASSERT_TRUE(boxes_.empty()) << boxes_.back();
    ASSERT_TRUE(Poll([&] { return Text(5122) == "AUTO"; })) << Text(5122);
    EXPECT_EQ(Key(1)->Didascalia().Str(), std::string("Ripresa|ciclo"));
    EXPECT_FALSE(Key(1)->isEnabled());
    EXPECT_TRUE(Key(8)->isEnabled());
    std::vector<int> lines;
    std::vector<size_t> counts;
    ASSERT_TRUE(Poll([&] {
      const int line = Highlighted();
      if (page.m_iCicloInCorso != 0 && line >= 0 && (lines.empty() || lines.back() != line))
        lines.push_back(line);
      if (counts.empty() || counts.back() != page.m_Grafica.NumeroElementi())
        counts.push_back(page.m_Grafica.NumeroElementi());
      return Running().empty() && Text(5122) == "MAN";
    })) << Text(5122);
    EXPECT_GE(lines.size(), 3u);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << ::testing::PrintToString(lines);
    // A highlighted line is one of DEMO.PRG's blocks: one isopath lists an element for, or one
    // that moves no axis and that the head may wait on (a spindle's start or stop).
    const std::vector<std::string> program = ProgramLines(VELOMARCH_DEMO_PRG);
    for (const int line : lines) {  // the listing counts from 0, isopath from 1
      const bool element = tavix::testing::PercorsoDemoIsopath().righe.count(line + 1) == 1;
      const std::string text = line < static_cast<int>(program.size()) ? program[line] : "";
      const bool motionless =
          !text.empty() && text[0] != ';' && text.find_first_of("XYZ") == std::string::npos;
      EXPECT_TRUE(element || motionless)
          << "line " << line + 1 << " highlighted (" << text << "): no element and no block";
    }
    EXPECT_GE(counts.size(), 3u) << "the view did not fill tick by tick";
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));

    EXPECT_EQ(Key(1)->Didascalia().Str(), std::string("Avvio|ciclo"));
    EXPECT_TRUE(Poll([&] { return AtEnd(); }));
    // Layer 2 (reached) ends, in order, at the program's end points in the plane, once the
    // tool is at the last: the program ends with its last move still under way.
    const auto& reached = page.m_Grafica.Livello(2);
    Poll([&] { return tavix::testing::PuntiDemoRaggiunti(reached) == PuntiDemo().size(); });
    EXPECT_EQ(tavix::testing::PuntiDemoRaggiunti(reached), PuntiDemo().size())
        << reached.size() << " reached elements";
    EXPECT_EQ(Text(5007), "20.000");
    EXPECT_EQ(Text(5008), "20.000");
    EXPECT_EQ(Text(5009), "0.000");
    const win32::MappedPath calvorin = win32::MapWindowsPath(page.m_szFileImpostazioni);
    ASSERT_TRUE(calvorin.ok) << calvorin.error;
    const std::string tempo =
        win32::ProfileFile(calvorin.hostPath).ReadString("FRESA", "DEMO.PRG").value_or("");
    EXPECT_GT(std::atof(tempo.c_str()), 0.0) << "[FRESA] DEMO.PRG=" << tempo;

    // "G": the view, white (executed feed) at three G1 end points and the G3's midpoint.
    auto* grafica = qobject_cast<QPushButton*>(page.DammiDlgItem(kIdMostraGrafica));
    ASSERT_NE(grafica, nullptr);
    grafica->click();
    Poll([] { return true; });
    // The page's last tick in motion may have seen the tool anywhere on the last rapid (a
    // later one finds nothing in execution): its symbol is put where the tool stands, so the
    // points read the trail alone.
    page.m_Grafica.DisegnaUtensile(20, 20, 0);
    const QImage& image = page.m_Grafica.Immagine();
    const double mezzo = 20.0 / std::sqrt(2.0);
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {60, 20}, {110, 20}, {120, 10}, {60 + mezzo, 40 - mezzo}}) {
      const QPoint p = page.m_Grafica.PixelDi(x, y);
      bool white = false;
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          if (image.valid(p.x() + dx, p.y() + dy) &&
              (image.pixel(p.x() + dx, p.y() + dy) & 0xFFFFFF) == 0xFFFFFFu)
            white = true;
      EXPECT_TRUE(white) << x << ", " << y << " at " << p.x() << ", " << p.y();
    }
    EXPECT_EQ(Text(5122), "MAN");
    QDir().mkpath(CNC_SCREENS);
    EXPECT_TRUE(frame.grab().save(CNC_SCREENS "/cnc_run_bus.png"));
    page.OnMostraListato();
  }
  {
    SCOPED_TRACE("a second run: key 9 stops the axes, key 2 resumes to the end");
    Press(2);
    ASSERT_TRUE(boxes_.empty()) << boxes_.back();
    ASSERT_TRUE(Poll([&] { return Position("X") > 30; })) << Position("X");
    Press(9);
    EXPECT_TRUE(Poll([&] { return AxesStill(); }));
    EXPECT_FALSE(Running().empty());
    EXPECT_FALSE(AtEnd());
    Press(2);
    EXPECT_TRUE(Poll([&] { return Running().empty() && Text(5122) == "MAN"; }));
    EXPECT_TRUE(Poll([&] { return AtEnd(); }));
  }
  sink_->pagina = nullptr;
  page_ = nullptr;
  shown_ = nullptr;
  tick_ = {};
}

// Fendrak on the same copy: DEMO.PRG run as a graphic simulation, the servo off (the page
// starts none with it on), drawn prepared and run at the same end points as on the CNC page,
// whole though the run ends within moments of its start; the running flag follows the
// server's list to its end.
TEST_F(CicloOnTheBus, FendrakDrawsDemoAsTheServerSimulatesIt) {
  ASSERT_TRUE(Poll([&] {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    if ((status & kMachineRunningBit) == 0) return true;
    proxy_->SystemCommand(1);
    return false;
  })) << "the servo did not go off";
  QWidget frame;
  frame.resize(1024, 768);
  CPaginaPercorso page(&dati_, "Fendrak.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  ASSERT_NE(page.ProcessoAttivo, nullptr);
  ASSERT_EQ(page.ProcessoAttivo->NomeProcesso, "FRESA");
  page.setGeometry(0, 0, frame.width(), frame.height());
  frame.show();
  shown_ = &page;
  tick_ = [&page] { page.m_timer.Fire(1); };
  sink_->pagina = &page;
  page.Attiva();

  ASSERT_TRUE(PickDemo());
  EXPECT_EQ(page.m_sProgramma, "C:\\CNC\\DEMO.PRG");
  {
    SCOPED_TRACE("key 2: the simulation runs through at once, its path drawn as prepared");
    const double x = Position("X");
    Press(2);
    ASSERT_TRUE(boxes_.empty()) << boxes_.back();  // answered 0
    EXPECT_EQ(page.m_iCicloInCorso, 1);
    EXPECT_EQ(page.Tasto(1)->Didascalia().Str(), std::string("Ripresa|ciclo"));
    ASSERT_TRUE(Poll([&] { return Running().empty() && page.m_iCicloInCorso == 0; }));
    EXPECT_EQ(page.Tasto(1)->Didascalia().Str(), std::string("Avvio|grafica"));
    // The prepared layer is the contour as programmed (its blocks' notices come before the
    // compensation), the reached one the tool's path.
    const auto& prepared = page.m_Grafica.Livello(1);
    EXPECT_EQ(ProgrammedDemoPointsReached(prepared), ProgrammedDemoPoints().size())
        << prepared.size() << " prepared elements";
    // The simulation reports each block as run, though nothing moved.
    const auto& reached = page.m_Grafica.Livello(2);
    EXPECT_EQ(tavix::testing::PuntiDemoRaggiunti(reached), PuntiDemo().size())
        << reached.size() << " reached elements";
    EXPECT_EQ(Position("X"), x);
    QDir().mkpath(CNC_SCREENS);
    EXPECT_TRUE(frame.grab().save(CNC_SCREENS "/fendrak_run_bus.png"));
  }
  {
    SCOPED_TRACE("step by step: listed and flagged block by block, key 2 the next step");
    win32::MappedPath calvorin = win32::MapWindowsPath(page.m_szFileImpostazioni);
    ASSERT_TRUE(calvorin.ok) << calvorin.error;
    ASSERT_TRUE(win32::ProfileFile(calvorin.hostPath).WriteString("FRESA", "Esecuzione", "2"));
    Press(6);  // the drawing cleared
    EXPECT_EQ(page.m_Grafica.NumeroElementi(), 0u);
    Press(2);
    ASSERT_TRUE(boxes_.empty()) << boxes_.back();
    EXPECT_EQ(page.m_iCicloInPassoPasso, 1);
    std::vector<size_t> counts;
    int flaggedWhileListed = 0;
    ASSERT_TRUE(Poll([&] {
      const size_t count = page.m_Grafica.NumeroElementi();
      if (counts.empty() || counts.back() != count) counts.push_back(count);
      const bool listed = !Running().empty();
      if (listed && page.m_iCicloInCorso == 1) ++flaggedWhileListed;
      if (listed) Press(2);  // NEXTSTEP
      return !listed && page.m_iCicloInCorso == 0;
    }));
    EXPECT_GE(flaggedWhileListed, 3);
    EXPECT_GE(counts.size(), 3u) << "the view did not fill step by step";
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(ProgrammedDemoPointsReached(page.m_Grafica.Livello(1)),
              ProgrammedDemoPoints().size());
    EXPECT_EQ(page.m_iCicloInPassoPasso, 0);
    ASSERT_TRUE(win32::ProfileFile(calvorin.hostPath).WriteString("FRESA", "Esecuzione", "1"));
  }
  sink_->pagina = nullptr;
  shown_ = nullptr;
  tick_ = {};
}

// A run cancelled with F8 once past X30: the axes stop short of the end and the page
// shows no cycle at the next tick, nor at the ticks after it while the server still lists the
// program it is stopping.
TEST_F(CicloOnTheBus, KeyEightCancelsARunShortOfItsEnd) {
  QWidget frame;
  frame.resize(1024, 768);
  CPaginaCNC page(&dati_, "CNC.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  page.setGeometry(0, 0, frame.width(), frame.height());
  frame.show();
  page_ = &page;
  shown_ = &page;
  tick_ = [&page] { page.m_timer.Fire(1); };
  sink_->pagina = &page;
  page.Attiva();
  ASSERT_TRUE(PickDemo());
  Press(2);
  ASSERT_TRUE(boxes_.empty()) << boxes_.back();
  ASSERT_TRUE(Poll([&] { return page.m_iCicloInCorso != 0 && Position("X") > 30; }))
      << Position("X");
  Press(8);
  EXPECT_TRUE(boxes_.empty()) << boxes_.back();  // the kill was answered 0
  EXPECT_EQ(page.m_iCicloInCorso, 0);
  int ticks = 0;
  EXPECT_TRUE(Poll([&] {
    EXPECT_EQ(page.m_iCicloInCorso, 0) << "tick " << ticks;
    return ++ticks >= 3 && AxesStill();
  }));
  EXPECT_EQ(Text(5122), "MAN");
  EXPECT_EQ(Key(1)->Didascalia().Str(), std::string("Avvio|ciclo"));
  EXPECT_FALSE(AtEnd());
  sink_->pagina = nullptr;
  page_ = nullptr;
  shown_ = nullptr;
  tick_ = {};
}

}  // namespace
