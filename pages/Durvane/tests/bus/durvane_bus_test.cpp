// The post-processor page's program on the real server of the sample machine (hmibase's bus
// runner: a copy of machine/, a private session bus): a drawing made by ezdxf is opened with
// key 1, the parameters go in through the dialog (key 4), key 2 writes DXF1.PRG into the
// copy's CNC folder; isopath prints the drawing's points moved by the offset, and the CNC head
// runs the program to its last point with the circle on its radius.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "pages/Durvane/model/tests/model_fixture.h"
#include "pages/Durvane/pagina_durvane.h"
#include "platform/com/bus_client.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kGuard = std::chrono::seconds(120);  // a hang, never a speed
constexpr int kCncHeads = 2;
constexpr int kRunBit = 5;  // OUT_CMD.0: the CNC head's control word, bit 0
constexpr int kDigitalOutput = 2, kBit = 1, kByName = 1, kPositionRegister = 1;
constexpr int kMachineRunningBit = 1 << 3;
constexpr double kWindow = 0.05;     // the axes' positioning window
constexpr double kPrinted = 0.0005;  // isopath's points against the drawing's
constexpr double kExtra = 10.0;      // ExtraOffsetX and ExtraOffsetY
constexpr int kKey = 9;

// make_drawing.py's end points and centres, in drawing units.
const std::vector<std::pair<double, double>> kPunti = {{0, 0},   {40, 0},  {40, 20}, {0, 20},
                                                       {50, 5},  {70, 5},  {70, 15}, {50, 15},
                                                       {70, 10}, {50, 10}, {20, 35}, {20, 40}};
constexpr double kCentroX = 20, kCentroY = 40, kRaggio = 5;

double Campo(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key);
  return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + 1 + key.size(), nullptr);
}

// One move isopath printed: its end and, for an arc, its centre.
struct Mossa {
  std::string riga;
  double x, y;
  bool arco;
  double cx, cy;
};

std::vector<Mossa> Mosse(const std::string& out) {
  std::vector<Mossa> mosse;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const bool arco =
        line.find(" G2 ") != std::string::npos || line.find(" G3 ") != std::string::npos;
    if (!arco && line.find(" G1 ") == std::string::npos && line.find(" G0 ") == std::string::npos)
      continue;
    mosse.push_back(
        {line, Campo(line, "X"), Campo(line, "Y"), arco, Campo(line, "CX"), Campo(line, "CY")});
  }
  return mosse;
}

class DurvaneOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* registry = std::getenv("VELOMARCH_REGISTRY");
    if (!registry) GTEST_SKIP() << "run by run_hmibase_bus_tests.sh, which names the copy";
    machine_ = fs::path(registry).parent_path();
    if (!durvane::fixture::HaveEzdxf()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
    mfc::SetTimerTestMode(true);
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& text, const CString&, unsigned) {
      boxes_.push_back(text.Str());
      return mfc::IDOK;
    });
    ASSERT_TRUE(dati_.CaricaParametri());
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    dati_.m_pServer = proxy_.get();
  }
  void TearDown() override {
    mfc::Dialog::SetModalHook({});
    if (proxy_) {
      int error = -1;
      proxy_->WriteIO(2, com::BSTR(""), kRunBit, kDigitalOutput, kBit, 0.0, &error);
      proxy_->SystemCommand(1);
    }
    mfc::SetMessageBoxSeam({});
    mfc::SetTimerTestMode(false);
  }
  static bool Poll(const std::function<bool()>& done) {
    const auto end = Clock::now() + kGuard;
    while (!done()) {
      if (Clock::now() > end) return false;
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::optional<double> Position(const char* axis) {
    double value = 0;
    int error = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR(axis), 0, kPositionRegister, &value, &error) !=
            com::S_OK ||
        error != 0)
      return std::nullopt;
    return value;
  }
  // The axis once two reads 200 ms apart agree.
  std::optional<double> Settled(const char* axis) {
    std::optional<double> b;
    if (!Poll([&] {
          const std::optional<double> a = Position(axis);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          b = Position(axis);
          return a && b && std::fabs(*a - *b) < 1e-4;
        }))
      return std::nullopt;
    return b;
  }
  std::vector<std::string> CncPrograms() {
    int count = -1, answer = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(kCncHeads, &count, &list, &answer);
    std::vector<std::string> names;
    if (count <= 0 || !list.IsArray() || list.ArrayValue() == nullptr) return names;
    if (const auto* texts = list.ArrayValue()->Texts())
      for (const auto& text : *texts) names.push_back(text.Utf8());
    return names;
  }

  fs::path machine_;
  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::vector<std::string> boxes_;
};

TEST_F(DurvaneOnTheBus, TheConvertedDrawingRunsOnTheCncHead) {
  fs::create_directories(machine_ / "DISEGNI");
  const fs::path disegno = machine_ / "DISEGNI" / "PARTI.DXF";
  ASSERT_EQ(
      std::system(("/usr/bin/python3 " DURVANE_MAKE_DRAWING " '" + disegno.string() + "'").c_str()),
      0);
  QWidget frame;
  frame.resize(1024, 768);
  CPaginaDurvane page(&dati_, "Durvane.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  page.setGeometry(0, 0, frame.width(), frame.height());
  frame.show();
  {
    SCOPED_TRACE("key 1: C:\\DISEGNI\\PARTI.DXF through the chooser");
    mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
      auto& scelta = dynamic_cast<CFileSelection&>(d);
      QTreeWidgetItem* cartella = scelta.CercaCartella("C:\\DISEGNI\\");
      ASSERT_NE(cartella, nullptr);
      scelta.Albero()->setCurrentItem(cartella);
      ASSERT_EQ(scelta.Lista()->topLevelItemCount(), 1);
      scelta.Lista()->topLevelItem(0)->setSelected(true);
      scelta.OnOK();
    });
    InoltroEventi::OnTasto(page, 1);
    mfc::Dialog::SetModalHook({});
    ASSERT_TRUE(page.InCaricamento());
    ASSERT_TRUE(Poll([&] { return !page.InCaricamento(); }));
    ASSERT_EQ(page.EsitoCaricamento(), 1) << (boxes_.empty() ? "" : boxes_.back());
    EXPECT_EQ(page.m_avanzamento.back(), 100);
  }
  {
    SCOPED_TRACE("key 4: the parameters through the dialog");
    mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
      d.Item<QRadioButton>(5004)->click();  // first element at the extra offset
      d.Item<QLineEdit>(5009)->setText("10");
      d.Item<QLineEdit>(5010)->setText("10");
      d.Item<QLineEdit>(5014)->setText("3000");
      d.Item<QLineEdit>(5015)->setText("C:\\CNC\\DXF1.PRG");
      d.Item<QPlainTextEdit>(5017)->setPlainText("G17\nG90");
      d.Item<QPushButton>(mfc::IDOK)->click();
    });
    InoltroEventi::OnTasto(page, 4);
    mfc::Dialog::SetModalHook({});
    EXPECT_EQ(page.m_Parametri.TipoOffset, 2);
    EXPECT_EQ(page.m_Parametri.Feed, 3000);
  }
  InoltroEventi::OnTasto(page, 2);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  // The start text's two lines as two lines of the program.
  const std::string programma = durvane::fixture::ReadAll((machine_ / "CNC" / "DXF1.PRG").string());
  EXPECT_NE(programma.find("\r\nG17\r\nG90\r\n"), std::string::npos) << programma;

  // isopath on the copy: the first rapid lands on the extra offset, and every end point and
  // centre is one of the drawing's moved by the same translation.
  const std::string out = durvane::fixture::CommandOutput(
      std::string(ISOPATH_PROGRAM) + " '" + machine_.string() + "' DXF1.PRG 2>&1; echo rc=$?");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  const std::vector<Mossa> mosse = Mosse(out);
  ASSERT_GE(mosse.size(), 10u) << out;
  ASSERT_NE(mosse[0].riga.find(" G0 "), std::string::npos) << out;
  EXPECT_NEAR(mosse[0].x, kExtra, kPrinted);
  EXPECT_NEAR(mosse[0].y, kExtra, kPrinted);
  // The first contour's start is the drawing point nearest the origin, the rectangle's corner.
  const double tx = kExtra, ty = kExtra;
  std::vector<bool> visti(kPunti.size(), false);
  auto noto = [&](double x, double y) {
    for (size_t i = 0; i < kPunti.size(); ++i)
      if (std::fabs(x - tx - kPunti[i].first) <= kPrinted &&
          std::fabs(y - ty - kPunti[i].second) <= kPrinted) {
        visti[i] = true;
        return true;
      }
    return false;
  };
  int archi = 0;
  for (const Mossa& m : mosse) {
    EXPECT_TRUE(noto(m.x, m.y)) << m.riga;
    if (m.arco) {
      ++archi;
      EXPECT_TRUE(noto(m.cx, m.cy)) << m.riga;
    }
  }
  EXPECT_EQ(archi, 3) << out;  // the slot's two half turns and the circle
  for (size_t i = 0; i < kPunti.size(); ++i)
    EXPECT_TRUE(visti[i]) << kPunti[i].first << ", " << kPunti[i].second << " not in\n" << out;

  // The CNC head runs it: servo on, the run bit set as the machine's PLC would.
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
  const std::optional<double> y0 = Position("Y");
  ASSERT_TRUE(y0.has_value());
  // Above the circle's lowest point only the circle runs: every contour and rapid lies below.
  const double cx = kCentroX + tx, cy = kCentroY + ty, sopra = cy - kRaggio + 0.5;
  ASSERT_LT(*y0, sopra) << "the head starts above the circle";
  auto sink = std::make_shared<com::testing::RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  com::VARIANT none;
  error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("DXF1.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookie)),
            com::S_OK);
  ASSERT_EQ(error, 0);
  auto completions = [&] {
    std::vector<std::string> c;
    for (const std::string& e : sink->Events())
      if (e.rfind("OnCompleteCommand(", 0) == 0) c.push_back(e);
    return c;
  };
  // X read before and after Y: X where Y was read lies between the two reads (at the
  // circle's sides X turns slowly), so the nearest of those points to the radius counts.
  int campioni = 0;
  double peggiore = 0;
  std::pair<double, double> peggioreA{};
  ASSERT_TRUE(Poll([&] {
    const std::optional<double> prima = Position("X");
    const std::optional<double> y = Position("Y");
    const std::optional<double> dopo = Position("X");
    if (prima && y && dopo && *y > sopra) {
      double vicino = 1e300;
      for (int i = 0; i <= 10; ++i) {
        const double x = *prima + (*dopo - *prima) * i / 10.0;
        vicino = std::min(vicino, std::fabs(std::hypot(x - cx, *y - cy) - kRaggio));
      }
      ++campioni;
      if (vicino > peggiore) peggiore = vicino, peggioreA = {*prima, *y};
    }
    return !completions().empty();
  })) << "DXF1.PRG did not end";
  EXPECT_GE(campioni, 1) << "no sample of the circle";
  EXPECT_LE(peggiore, kWindow) << "off the radius at X " << peggioreA.first << " Y "
                               << peggioreA.second << " (" << campioni << " samples)";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> fine = completions();
  ASSERT_EQ(fine.size(), 1u);
  EXPECT_EQ(fine[0].rfind("OnCompleteCommand(ExecSubSystemProcess,", 0), 0u) << fine[0];
  EXPECT_NE(fine[0].find("," + std::to_string(kKey) + ","), std::string::npos) << fine[0];
  EXPECT_NEAR(Settled("X").value_or(-1e9), mosse.back().x, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1e9), mosse.back().y, kWindow);
  EXPECT_TRUE(Poll([&] { return CncPrograms().empty(); }));
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

}  // namespace
