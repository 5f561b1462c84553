// The manual jog page, the globals page and the PLC trace page on the real server of the
// sample machine, over the bus: X jogged from the hand panel past its home cam, seen on the
// digital page and the axes page, and brought back by "posizione"; a global written from its
// value cell and read back; a global traced on the strip chart while the test changes it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSlider>
#include <chrono>
#include <cmath>
#include <string>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/tests/page_support.h"
#include "pages/Axes/pagina_assi.h"
#include "pages/Ladrex/pagina_traccia_plc.h"
#include "pages/Manual/pagina_manuale.h"
#include "pages/Sarvel/pagina_ingressi_uscite.h"
#include "pages/Wendrix/pagina_globali.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/timers.h"

namespace {

using tavix::testing::Eventually;
constexpr auto kAttesa = std::chrono::seconds(60);

class ManualOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    dati_.m_pServer = proxy_.get();
    frame_.resize(925, 650);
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
  bool AtRest(double position, double within) {
    return Eventually([&] { return std::fabs(Read(0) - position) < within && Read(28) == 0; },
                      kAttesa);
  }
  double Global(int n) {
    int count = 0, error = 0;
    com::VARIANT var;
    proxy_->GetSubSystemRegistry(1, com::BSTR("Global"), n, n, &count, &var, &error);
    const com::SafeArray* a = var.ArrayValue();
    return a && a->Doubles() && !a->Doubles()->empty() ? a->Doubles()->front() : std::nan("");
  }
  void SetGlobal(int n, double v) {
    int error = 0;
    com::VARIANT var = com::Variant::Array(com::SafeArray::FromDoubles({v}));
    proxy_->SetSubSystemRegistry(1, com::BSTR("Global"), n, n, 1, &var, &error);
  }
  static int Row(const mfc::GridCtrl& g, const std::string& name) {
    for (int r = 1; r < g.rowCount(); ++r)
      if (g.GetItemText(r, 1).Str() == name) return r;
    return -1;
  }
  static void Mouse(QWidget* w, QEvent::Type type) {
    QMouseEvent e(type, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }

  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  QWidget frame_;
};

TEST_F(ManualOnTheBus, XJoggedPastItsHomeCamAndBack) {
  CPaginaManuale manual(&dati_, "Manual.dll");
  ASSERT_EQ(manual.Crea(&frame_), 1);
  manual.setGeometry(0, 0, 925, 650);
  manual.Attiva();
  ASSERT_EQ(manual.DatiPannello(0).nomeServer, "X");
  InoltroEventi::OnTasto(manual, 9);  // ServoON
  ASSERT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; }, kAttesa));
  CPaginaIngressiUscite sarvel(&dati_, "Sarvel.dll");
  ASSERT_EQ(sarvel.Crea(&frame_), 1);
  sarvel.setGeometry(0, 0, 925, 650);
  sarvel.Attiva();
  mfc::GridCtrl& in = *sarvel.GrigliaIngressi();
  const int cam = Row(in, "IN.7");
  ASSERT_GT(cam, 0);
  const auto shown = [&] {
    sarvel.m_timer.Fire(CPaginaIngressiUscite::kTimerAggiorna);
    return std::pair(in.GetItemImage(cam, 1), in.GetItemBkColour(cam, 1));
  };
  const auto closed = std::pair(1, RGB(128, 255, 128));
  const auto open = std::pair(0, RGB(192, 255, 192));
  // From 0, on the cam; the slider at 100 for the move and the jog.
  manual.DatiPannello(0).slider->setValue(100);
  manual.DatiPannello(0).campoPosizione->setText("0");
  manual.DatiPannello(0).posizione->click();
  ASSERT_TRUE(AtRest(0.0, 0.01));
  EXPECT_EQ(shown(), closed);

  PulsanteMantenuto* piu = manual.DatiPannello(0).piu;
  Mouse(piu, QEvent::MouseButtonPress);
  ASSERT_TRUE(manual.DatiPannello(0).jogPiu);
  ASSERT_TRUE(Eventually([&] { return Read(1) > 6.0; }, kAttesa)) << Read(1);
  EXPECT_EQ(shown(), open) << "X past 5 mm";
  // The page shows the jog on its display.
  manual.m_timer.Fire(CPaginaManuale::kTimerAggiorna);
  EXPECT_GT(std::atof(manual.DatiPannello(0).display->text().toStdString().c_str()), 5.0);
  Mouse(piu, QEvent::MouseButtonRelease);
  ASSERT_TRUE(Eventually([&] { return Read(28) == 0; }, kAttesa)) << "X stopped";
  const double fermo = Read(0);
  EXPECT_LT(fermo, 100.0);
  {
    SCOPED_TRACE("the axes page");
    CPaginaAssi assi(&dati_, "Axes.dll");
    ASSERT_EQ(assi.Crea(&frame_), 1);
    assi.Attiva();
    const int x = Row(*assi.GrigliaAssi(), "X");
    ASSERT_GT(x, 0);
    assi.m_timer.Fire(CPaginaAssi::kTimerAggiorna);
    const auto cella = [&](int c) {
      return std::atof(assi.GrigliaAssi()->GetItemText(x, c).Str().c_str());
    };
    EXPECT_NEAR(cella(4), Read(0), 0.001);
    EXPECT_NEAR(cella(3), Read(1), 0.01);
  }
  // "posizione" with 0 brings X back onto its cam.
  manual.DatiPannello(0).slider->setValue(100);
  manual.DatiPannello(0).posizione->click();
  ASSERT_TRUE(AtRest(0.0, 0.01));
  EXPECT_EQ(shown(), closed) << "X back on its cam";
  QDir().mkpath(MANUAL_SCREENS);
  manual.m_timer.Fire(CPaginaManuale::kTimerAggiorna);
  manual.grab().save(QString(MANUAL_SCREENS) + "/manual_bus.png");
  sarvel.grab().save(QString(MANUAL_SCREENS) + "/sarvel_bus.png");
}

TEST_F(ManualOnTheBus, AGlobalWrittenFromItsCellAndReadBack) {
  CPaginaGlobali page(&dati_, "Wendrix.dll");
  ASSERT_EQ(page.Crea(&frame_), 1);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  // The sample machine's list: global 10 on row 4.
  mfc::GridCtrl& g = *page.Griglia();
  ASSERT_EQ(g.GetItemText(4, 0).Str(), "10");
  EXPECT_EQ(g.GetItemText(4, 1).Str(), "Contapezzi");
  SetGlobal(11, 7.0);
  ASSERT_TRUE(Eventually([&] { return Global(11) == 7.0; }, kAttesa));
  page.m_timer.Fire(CPaginaGlobali::kTimerAggiorna);
  EXPECT_EQ(g.GetItemText(5, 3).Str(), "7");
  // Editing mode, the page made anew.
  FileImpostazioni(dati_.m_strPathUtente.Str() + "calvorin.ini").Scrivi("Wendrix", "Apri", "1");
  CPaginaGlobali edit(&dati_, "Wendrix.dll");
  ASSERT_EQ(edit.Crea(&frame_), 1);
  edit.setGeometry(0, 0, 925, 650);
  edit.Attiva();
  mfc::GridCtrl& e = *edit.Griglia();
  emit e.cellDoubleClicked(4, 3);
  ASSERT_NE(e.TextEditor(), nullptr);
  e.TextEditor()->setText("3,5");
  QKeyEvent invio(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(e.TextEditor(), &invio);
  EXPECT_TRUE(Eventually([&] { return Global(10) == 3.5; }, kAttesa)) << Global(10);
  edit.m_timer.Fire(CPaginaGlobali::kTimerAggiorna);
  EXPECT_EQ(e.GetItemText(4, 3).Str(), "3.500");
  QDir().mkpath(MANUAL_SCREENS);
  edit.grab().save(QString(MANUAL_SCREENS) + "/wendrix_bus.png");
}

TEST_F(ManualOnTheBus, AGlobalTracedOnTheChart) {
  CPaginaTracciaPLC page(&dati_, "Ladrex.dll");
  ASSERT_EQ(page.Crea(&frame_), 1);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  const CPaginaTracciaPLC::Segnale& s = page.DatiSegnale(1);
  s.tipi->setCurrentIndex(s.tipi->findText("Global"));
  s.campoIndice->setText("12");
  SetGlobal(12, 0.0);
  InoltroEventi::OnTasto(page, 1);  // the server samples
  const auto pen = [&] {
    std::vector<double> out;
    double v = 0;
    for (int k = 0; page.Grafico()->DammiPunto(0, k, &v); ++k) out.push_back(v);
    return out;
  };
  const auto holds = [&](double value) {
    page.m_timer.Fire(CPaginaTracciaPLC::kTimerAggiorna);
    const std::vector<double> p = pen();
    return std::find(p.begin(), p.end(), value) != p.end();
  };
  EXPECT_TRUE(Eventually([&] { return holds(0.0); }, kAttesa));
  SetGlobal(12, 4.0);
  EXPECT_TRUE(Eventually([&] { return holds(4.0); }, kAttesa));
  SetGlobal(12, -2.0);
  EXPECT_TRUE(Eventually([&] { return holds(-2.0); }, kAttesa));
  EXPECT_EQ(s.etichetta->text().toStdString(), "Global[12]");
  QDir().mkpath(MANUAL_SCREENS);
  page.grab().save(QString(MANUAL_SCREENS) + "/ladrex_bus.png");
  InoltroEventi::OnTasto(page, 1);
}

}  // namespace
