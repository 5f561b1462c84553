// The watch pages on the real server of the sample machine, over the bus: X's home cam (IN.7,
// closed at 5 mm of travel and below) seen open and closed again on the digital page as X
// moves, with X's position on the axes page; an output forced from key 2.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "hmibase/dati_globali.h"
#include "hmibase/tests/page_support.h"
#include "pages/Axes/pagina_assi.h"
#include "pages/Sarvel/pagina_ingressi_uscite.h"
#include "pages/Tessor/dlg_valore_output.h"
#include "pages/Tessor/pagina_analogiche.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/timers.h"

namespace {

using tavix::testing::Eventually;

class SarvelOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    dati_.m_pServer = proxy_.get();
    ASSERT_EQ(proxy_->SystemCommand(2), com::S_OK);
    // Servo on has ended once X's status (12) has 0x400 (0x1: no drive).
    ASSERT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; },
                           std::chrono::seconds(60)));
  }
  void TearDown() override {
    if (proxy_) proxy_->SystemCommand(1);
    mfc::SetTimerTestMode(false);
  }
  double Read(int kind) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kind, &value, &error);
    return value;
  }
  // X brought to position at a slow feed, absolute, and at rest there.
  bool MoveX(double position) {
    int error = 0;
    if (proxy_->SendCommandAxis(1, com::BSTR("X"), 0, 3, position, 1, 1000.0, 0, 0, &error) !=
        com::S_OK)
      return false;
    return Eventually([&] { return std::fabs(Read(1) - position) < 0.01 && Read(28) == 0; },
                      std::chrono::seconds(60));
  }
  static int Row(const mfc::GridCtrl& g, const std::string& name) {
    for (int r = 1; r < g.rowCount(); ++r)
      if (g.GetItemText(r, 1).Str() == name) return r;
    return -1;
  }

  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(SarvelOnTheBus, XsHomeCamAndAForcedOutputShowOnThePage) {
  QWidget frame;
  frame.resize(925, 650);
  CPaginaIngressiUscite page(&dati_, "Sarvel.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  mfc::GridCtrl& in = *page.GrigliaIngressi();
  mfc::GridCtrl& out = *page.GrigliaUscite();
  const int cam = Row(in, "IN.7");
  ASSERT_GT(cam, 0) << "IN.7 among the inputs";
  EXPECT_FALSE(in.GetItemText(cam, 2).Str().empty()) << "its description";
  const auto shown = [&](const mfc::GridCtrl& g, int r) {
    page.m_timer.Fire(CPaginaIngressiUscite::kTimerAggiorna);
    return std::pair(g.GetItemImage(r, 1), g.GetItemBkColour(r, 1));
  };
  const auto closed = std::pair(1, RGB(128, 255, 128));
  const auto open = std::pair(0, RGB(192, 255, 192));
  ASSERT_TRUE(MoveX(0.0));
  EXPECT_EQ(shown(in, cam), closed) << "X on its cam";
  ASSERT_TRUE(MoveX(8.0));
  EXPECT_EQ(shown(in, cam), open) << "X past 5 mm";
  {
    SCOPED_TRACE("the axes page");
    CPaginaAssi assi(&dati_, "Axes.dll");
    ASSERT_EQ(assi.Crea(&frame), 1);
    assi.Attiva();
    const int x = Row(*assi.GrigliaAssi(), "X");
    ASSERT_GT(x, 0);
    // The drive's real position stirs by a few microns at rest (its loop's noise): the page
    // reads it within 0.01 of the test's own reading; the theoretical one stands still.
    assi.m_timer.Fire(CPaginaAssi::kTimerAggiorna);
    const auto cella = [&](int c) {
      return std::atof(assi.GrigliaAssi()->GetItemText(x, c).Str().c_str());
    };
    EXPECT_NEAR(cella(3), Read(1), 0.01);
    EXPECT_NEAR(cella(4), Read(0), 0.001);
    EXPECT_NEAR(cella(4), 8.0, 0.01);
  }
  ASSERT_TRUE(MoveX(0.0));
  EXPECT_EQ(shown(in, cam), closed) << "X back on its cam";

  // OUT_COOL forced from key 2, read back by the test, shown red.
  const int cool = Row(out, "OUT_COOL");
  ASSERT_GT(cool, 0) << [&] {
    std::string names;
    for (int r = 1; r < out.rowCount(); ++r) names += " " + out.GetItemText(r, 1).Str();
    return names;
  }();
  out.SetFocusCell(cool, 1);
  EXPECT_EQ(shown(out, cool), std::pair(0, RGB(255, 192, 192)));
  InoltroEventi::OnTasto(page, 2);
  double value = -1;
  int error = 0;
  const int number = std::atoi(out.GetItemText(cool, 0).Str().c_str());
  EXPECT_TRUE(Eventually(
      [&] {
        return proxy_->ReadIO(2, com::BSTR(""), number, 2, 1, &value, &error) == com::S_OK &&
               value == 1.0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(shown(out, cool), std::pair(2, RGB(255, 128, 128)));
  QDir().mkpath(SARVEL_SCREENS);
  page.grab().save(QString(SARVEL_SCREENS) + "/sarvel_bus.png");
  InoltroEventi::OnTasto(page, 2);  // off again
  EXPECT_TRUE(Eventually(
      [&] {
        return proxy_->ReadIO(2, com::BSTR(""), number, 2, 1, &value, &error) == com::S_OK &&
               value == 0.0;
      },
      std::chrono::seconds(30)));
}

// The analog page lists the machine's analog points; an output set from key 1's dialog is read
// back by the test and shown at the next refresh.
TEST_F(SarvelOnTheBus, AnAnalogOutputSetFromItsPage) {
  QWidget frame;
  frame.resize(925, 650);
  CPaginaAnalogiche page(&dati_, "Tessor.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  page.Attiva();
  mfc::GridCtrl& out = *page.GrigliaUscite();
  EXPECT_GT(Row(*page.GrigliaIngressi(), "AI_1"), 0);
  const int s2 = Row(out, "AO_S2");
  ASSERT_GT(s2, 0);
  out.SetFocusCell(s2, 1);
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    auto& dialogo = static_cast<CDlgValoreOutput&>(d);
    dialogo.Item<QLineEdit>(5000)->setText("1000");
    dialogo.OnOK();
  });
  InoltroEventi::OnTasto(page, 1);
  mfc::Dialog::SetModalHook({});
  const int number = std::atoi(out.GetItemText(s2, 0).Str().c_str());
  double value = 0;
  int error = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        return proxy_->ReadIO(2, com::BSTR(""), number, 4, 3, &value, &error) == com::S_OK &&
               value == 1000.0;
      },
      std::chrono::seconds(30)))
      << value;
  page.m_timer.Fire(CPaginaAnalogiche::kTimerAggiorna);
  EXPECT_EQ(out.GetItemText(s2, 3).Str(), "1000");
}

}  // namespace
