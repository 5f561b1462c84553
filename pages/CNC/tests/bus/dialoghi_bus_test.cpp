// The CNC page's jog and workpiece dialogs on the real server of the sample machine, over the
// bus: X jogged, stepped and positioned from the jog dialog, then origin 1 taken on X.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QSlider>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "hmibase/dati_globali.h"
#include "hmibase/tests/page_support.h"
#include "pages/CNC/dlg_impostazioni.h"
#include "pages/CNC/dlg_jog.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/timers.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"

namespace {

using tavix::testing::Eventually;

// Drives the jog and workpiece dialogs from inside modal hooks and checks them against the
// server's own axis registers. SetUp needs its order: the proxy exists and dati_ points at it
// before a page is built, and the servo is on before anything moves. No event sink is advised
// here, so progress is seen only by polling Read. One test runs both dialogs in turn: the jog
// dialog leaves X near 20, and the workpiece dialog takes the origin from there.
class DialoghiOnTheBus : public ::testing::Test {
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
  // Runs even when an ASSERT in SetUp failed, hence the check on proxy_. The hook goes first
  // because it captures locals of the test body by reference.
  void TearDown() override {
    mfc::Dialog::SetModalHook({});
    if (proxy_) proxy_->SystemCommand(1);
    mfc::SetTimerTestMode(false);
  }
  // value starts as NaN, so if the call leaves it unset, comparisons such as "> start + 1.0" stay
  // false and the polls go on waiting. ok tells only whether the call returned S_OK.
  double Read(int kind, bool* ok = nullptr) {
    double value = std::nan("");
    int error = 0;
    const bool letto =
        proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kind, &value, &error) == com::S_OK;
    if (ok) *ok = letto;
    return value;
  }
  // X at rest: two reads 100 ms apart alike and no manual command busy (28).
  bool AtRest() {
    return Eventually(
        [&] {
          const double a = Read(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // A change of 1e-4 in 100 ms is 0.06 mm/min, so even a slow creep counts as motion.
          return Read(28) == 0 && std::fabs(Read(1) - a) < 1e-4;
        },
        std::chrono::seconds(30));
  }
  // No separator is added, so m_strPathUtente has to end with its own.
  std::string Utente(const char* name) { return dati_.m_strPathUtente.Str() + name; }

  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(DialoghiOnTheBus, TheJogDialogMovesXAndTheWorkpieceDialogTakesItsOrigin) {
  ASSERT_TRUE(win32::WritePrivateProfileString("FRESA", "PosizioneAsseX", "50",
                                               Utente("calvorin.ini").c_str()));
  QWidget frame;
  frame.resize(1000, 700);
  CPaginaCNC page(&dati_, "CNC.dll");
  ASSERT_EQ(page.Crea(&frame), 1);
  ASSERT_NE(page.ProcessoAttivo, nullptr);
  ASSERT_EQ(page.ProcessoAttivo->NomeProcesso, "FRESA");

  CDlgJog jog(&page);
  // The hook runs later, within DoModal. A failed ASSERT in it leaves only the lambda, and the
  // test body carries on.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) {
    auto& d = dynamic_cast<CDlgJog&>(dialog);
    d.show();
    ASSERT_EQ(d.Testo(1004), "X +");
    // X is not referenced: the stored 50 % is cut to the slow speed (1000 mm/min at most).
    ASSERT_LT(d.Item<QSlider>(1048)->value(), 50);
    ASSERT_LE(std::atof(d.Testo(1041).c_str()), 1000.0) << d.Testo(1041);
    ASSERT_TRUE(AtRest());
    {
      SCOPED_TRACE("held: X rises; let go: X stops");
      const double start = Read(1);
      tavix::testing::Mouse(d.PulsantePiu, QEvent::MouseButtonPress, QPoint(20, 20));
      // EXPECT rather than ASSERT, so that the release below is sent even when X never rose.
      EXPECT_TRUE(Eventually([&] { return Read(1) > start + 1.0; }, std::chrono::seconds(30)))
          << "X did not rise from " << start;
      tavix::testing::Mouse(d.PulsantePiu, QEvent::MouseButtonRelease, QPoint(20, 20));
      EXPECT_TRUE(AtRest());
    }
    {
      SCOPED_TRACE("a step of 2.5, held until X stops");
      d.Item<QLineEdit>(1026)->setText("2.5");
      d.Item<QCheckBox>(1025)->click();
      const double start = Read(1);
      tavix::testing::Mouse(d.PulsantePiu, QEvent::MouseButtonPress, QPoint(20, 20));
      // Rest is awaited with the button still down, so the step ends the motion and not the
      // release: from 10.0, X must stop between 12.45 and 12.55.
      EXPECT_TRUE(AtRest());
      tavix::testing::Mouse(d.PulsantePiu, QEvent::MouseButtonRelease, QPoint(20, 20));
      EXPECT_NEAR(Read(1), start + 2.5, 0.05);
      // The second click unticks the box again before the positioning.
      d.Item<QCheckBox>(1025)->click();
    }
    {
      SCOPED_TRACE("positioning to 20.0");
      // The target is absolute, not added to the present position as the step was.
      d.Item<QLineEdit>(1024)->setText("20.0");
      d.Clicca(1052);
      EXPECT_TRUE(
          Eventually([&] { return std::fabs(Read(1) - 20.0) < 0.05; }, std::chrono::seconds(60)))
          << Read(1);
      EXPECT_TRUE(AtRest());
    }
    d.m_timer.Fire(1);
    QDir().mkpath(CNC_SCREENS);
    EXPECT_TRUE(d.grab().save(CNC_SCREENS "/jog_bus.png"));
    d.Clicca(1);
  });
  EXPECT_EQ(jog.DoModal(), mfc::IDOK);

  SCOPED_TRACE("origin 1 on X from the live position");
  ASSERT_TRUE(win32::WritePrivateProfileString("FRESA", "Imp_NumeroO", "1",
                                               Utente("calvorin.ini").c_str()));
  ASSERT_TRUE(win32::WritePrivateProfileString("FRESA", "Imp_IndiceAsse", "0",
                                               Utente("calvorin.ini").c_str()));
  CDlgImpostazioniPezzo pezzo(&page);
  double atteso = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) {
    auto& d = dynamic_cast<CDlgImpostazioniPezzo&>(dialog);
    EXPECT_EQ(d.EsitoControlloFile, 0);
    bool ok5 = false;
    // Read before the click, so the expected value cannot depend on what the click changes. With
    // 20.0 in register 0 and 1.5 in register 5 it is 21.5; if register 5 cannot be read, it stays
    // 20.0.
    atteso = Read(0);
    const double cinque = Read(5, &ok5);
    if (ok5) atteso += cinque;
    d.Clicca(5073);
    d.Clicca(1);
  });
  pezzo.DoModal();
  const win32::MappedPath origini = win32::MapWindowsPath(page.ProcessoAttivo->FileOrigine);
  ASSERT_TRUE(origini.ok) << origini.error;
  char testo[64];
  // The file is compared as text, so all four decimals must agree. Width 7 pads short values: 5
  // gives " 5.0000", and the blank is then cut off.
  std::snprintf(testo, sizeof testo, "%7.4lf", atteso);
  std::string trimmed(testo);
  trimmed.erase(0, trimmed.find_first_not_of(' '));
  EXPECT_EQ(win32::ProfileFile(origini.hostPath).ReadString("O1", "X"), trimmed);
}

}  // namespace
