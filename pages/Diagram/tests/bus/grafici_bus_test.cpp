// The oscilloscope and the 3D plotter on the real server of the sample machine, over the bus:
// X captured while it moves 10 mm (every real sample between where it started and where it
// came to rest), saved and loaded back; then X's points on the 3D plot along its projection.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QTreeWidget>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"
#include "hmibase/tests/page_support.h"
#include "pages/Diagram/pagina_diagramma.h"
#include "pages/Ombrel/pagina_plotter_3d.h"
#include "platform/com/bus_client.h"
#include "platform/mfc/timers.h"
#include "platform/win32/path_map.h"

namespace {

using tavix::testing::Eventually;

// Each test gets its own proxy to the server; pages reach it through dati_, while the test moves
// the axis and reads its registers directly.
class GraficiOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    dati_.m_pServer = proxy_.get();
    frame_.resize(1000, 700);
  }
  // gtest runs this even after a fatal failure in SetUp, hence the check on proxy_. The hook is
  // cleared because its lambdas capture the test's locals by reference.
  void TearDown() override {
    mfc::Dialog::SetModalHook({});
    if (proxy_) proxy_->SystemCommand(1);
    mfc::SetTimerTestMode(false);
  }
  // Starts from NaN, so a call that leaves value unset makes comparisons such as == 0 or >= false
  // and the waits go on polling.
  double Read(int kind) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kind, &value, &error);
    return value;
  }
  bool ServoOn() {
    // Either bit of the mask, 0x001 or 0x400, is enough.
    return Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; },
                      std::chrono::seconds(60));
  }
  // Also true before a commanded move has begun, so after Move a caller must first see the
  // position change.
  bool AtRest() {
    return Eventually([&] { return Read(28) == 0; }, std::chrono::seconds(60));
  }
  // position is a target, not a distance. True means the command was accepted, not that the axis
  // has arrived.
  bool Move(double position) {
    int error = 0;
    return proxy_->SendCommandAxis(1, com::BSTR("X"), 0, 3, position, 1, 500.0, 0, 0, &error) ==
           com::S_OK;
  }
  void Settings(const std::string& section, const std::string& key, const std::string& value) {
    FileImpostazioni(dati_.m_strPathUtente.Str() + "calvorin.ini").Scrivi(section, key, value);
  }

  CDatiGlobali dati_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  // The pages are locals of the test and so are destroyed before this parent, which would
  // otherwise delete them as its children.
  QWidget frame_;
};

TEST_F(GraficiOnTheBus, XCapturedWhileItMovesThenPlotted) {
  for (const char* key : {"GrafPosizioneReale", "GrafPosizioneTeorica"})
    Settings("Diagramma", key, "1");
  Settings("Diagramma", "FlagTrigger", "0");
  Settings("Diagramma", "TempoCampionatura", "500");
  Settings("Diagramma", "Asse", "X");
  CPaginaDiagramma page(&dati_, "Diagram.dll");
  ASSERT_EQ(page.Crea(&frame_), 1);
  page.setGeometry(0, 0, 1000, 700);
  page.Attiva();
  InoltroEventi::OnTasto(page, 9);  // "ServoON"
  ASSERT_TRUE(ServoOn());
  ASSERT_TRUE(AtRest());
  InoltroEventi::OnTasto(page, 4);
  ASSERT_EQ(page.Stato(), 1);
  // Read at rest and before the move, so it is the lower bound for the samples.
  const double p0 = Read(1);
  // The capture starts at once without a trigger: the page sees it at its next ticks.
  ASSERT_TRUE(Eventually(
      [&] {
        page.m_timer.Fire(CPaginaDiagramma::kTimer);
        return page.Stato() == 2;
      },
      std::chrono::seconds(30)));
  // Sent once the page reports state 2, so that the motion falls inside the record.
  ASSERT_TRUE(Move(p0 + 10));
  // Half the distance proves that the axis has left its start; AtRest alone could pass before it
  // moves.
  ASSERT_TRUE(Eventually([&] { return Read(1) >= p0 + 5; }, std::chrono::seconds(60)));
  ASSERT_TRUE(AtRest());
  const double p1 = Read(1);
  // The page stops its timer once the samples are read out; ten ticks bound the wait.
  for (int i = 0; i < 10 && page.m_timer.IsRunning(CPaginaDiagramma::kTimer); ++i)
    page.m_timer.Fire(CPaginaDiagramma::kTimer);
  ASSERT_FALSE(page.m_timer.IsRunning(CPaginaDiagramma::kTimer)) << "read out";
  // A reference into the page, whose samples change on loading; the comparison after the reload
  // therefore needs a copy.
  const diagramma::Campioni& s = page.Campioni();
  ASSERT_GE(s.n, 100u);
  for (size_t i = 0; i < s.n; ++i) {
    // With a start at 0 and a rest at 10, samples from -0.05 to 10.05 pass.
    ASSERT_GE(s.x[i], p0 - 0.05) << i;
    ASSERT_LE(s.x[i], p1 + 0.05) << i;
  }
  // Asks for 1 of the 10 mm, since the record may end before the motion does.
  EXPECT_GE(s.x[s.n - 1], s.x[0] + 1.0);
  EXPECT_TRUE(page.Inserita(0));
  page.show();
  const QImage grab = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(DIAGRAM_SCREENS);
  grab.save(DIAGRAM_SCREENS "/diagram_bus.png");
  EXPECT_GT(tavix::testing::CountColour(grab, qRgb(255, 255, 255)), 100) << "the white trace";

  // F6 into the copy's user folder, F1 back.
  const diagramma::Campioni salvati = s;
  // Plays the user while the key handler is inside the modal dialog. Cancelling a dialog still
  // running after OK keeps a refused name from blocking the test.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto& chooser = dynamic_cast<CFileSelection&>(d);
    chooser.Albero()->setCurrentItem(chooser.CercaCartella(dati_.m_strPathUtente));
    chooser.Nome()->setText("cattura");
    chooser.OnOK();
    if (chooser.Running()) chooser.OnCancel();
  });
  InoltroEventi::OnTasto(page, 6);
  // The name was typed without an extension; the saved file carries .txt.
  const win32::MappedPath file = win32::MapWindowsPath(dati_.m_strPathUtente.Str() + "cattura.txt");
  ASSERT_TRUE(file.ok && std::filesystem::exists(file.hostPath)) << file.hostPath;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto& chooser = dynamic_cast<CFileSelection&>(d);
    chooser.Albero()->setCurrentItem(chooser.CercaCartella(dati_.m_strPathUtente));
    for (int i = 0; i < chooser.Lista()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = chooser.Lista()->topLevelItem(i);
      // Sets the state of every row, so a selection left on another file is cleared too.
      item->setSelected(item->text(0) == "cattura.txt");
    }
    chooser.OnOK();
    if (chooser.Running()) chooser.OnCancel();
  });
  InoltroEventi::OnTasto(page, 1);
  mfc::Dialog::SetModalHook({});
  // Equal lengths must be certain before the loop indexes both records.
  ASSERT_EQ(page.Campioni().n, salvati.n);
  for (size_t i = 0; i < salvati.n; ++i) {
    ASSERT_NEAR(page.Campioni().x[i], salvati.x[i], 1e-9) << i;
    ASSERT_NEAR(page.Campioni().t[i], salvati.t[i], 1e-9) << i;
  }

  // The 3D plotter on the same server: X's points along -150 degrees from the origin.
  Settings("Plotter3D", "TipoTeorico", "0");
  Settings("Plotter3D", "Scala", "1.0");  // 4 mm are 400 logical units, some 14 pixels
  CPaginaPlotter3D plot(&dati_, "Ombrel.dll");
  ASSERT_EQ(plot.Crea(&frame_), 1);
  plot.setGeometry(0, 0, 1000, 700);
  plot.Attiva();
  // A copy taken before the move, the reference for the pixel comparison at the end.
  const QImage vuoto = plot.Finestra().Immagine();
  ASSERT_TRUE(Move(p1 - 4));
  ASSERT_TRUE(Eventually(
      [&] {
        plot.m_timer.Fire(CPaginaPlotter::kTimer);
        // From 10 the target is 6 and the wait ends at 6.1 or below, once the axis is still.
        // Ticking inside the wait lets the page plot points along the way.
        return Read(1) <= p1 - 3.9 && Read(28) == 0;
      },
      std::chrono::seconds(60)));
  // One more tick after the stop, so that the resting position is plotted too.
  plot.m_timer.Fire(CPaginaPlotter::kTimer);
  const double x = Read(3);
  const QImage& img = plot.Finestra().Immagine();
  const QPoint last = plot.Finestra().LogicoInDispositivo(plot.Plotter().Proietta(x, 0, 0));
  bool vicino = false;
  // The 3 by 3 neighbourhood allows for rounding in the projection and the conversion to pixels.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) vicino |= img.pixel(last + QPoint(dx, dy)) == qRgb(255, 0, 0);
  EXPECT_TRUE(vicino) << "the last point within a pixel of X's projection";
  int rossi = 0;
  for (int yy = 0; yy < img.height(); ++yy)
    for (int xx = 0; xx < img.width(); ++xx) rossi += img.pixel(xx, yy) == qRgb(255, 0, 0);
  // Without this the check after the click would also pass for a cursor that was never shown.
  ASSERT_TRUE(plot.Finestra().CursoreVisibile(0));
  dynamic_cast<QCheckBox*>(plot.DammiDlgItem(CPaginaPlotter::kIdReale))->click();
  EXPECT_FALSE(plot.Finestra().CursoreVisibile(0));
  int diversi = 0, rossiDopo = 0;
  for (int yy = 0; yy < img.height(); ++yy)
    for (int xx = 0; xx < img.width(); ++xx) {
      diversi += img.pixel(xx, yy) != vuoto.pixel(xx, yy);
      rossiDopo += img.pixel(xx, yy) == qRgb(255, 0, 0);
    }
  EXPECT_GE(rossiDopo, rossi) << "the pixels stay (one was under the cross)";
  // Keeps the equality below from passing with 0 on both sides.
  EXPECT_GT(rossiDopo, 5);
  // A leftover cross pixel that is not red counts in diversi alone: 40 red and 3 of the cross
  // would give 43 against 40.
  EXPECT_EQ(diversi, rossiDopo) << "only the pixels: the cross is gone";
}

}  // namespace
