// The TestPage host on the real server of the sample machine, over the bus: the global data
// from the copy's registry, the server through the bus proxy, X jogged from soft key 1.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/plugin.h"
#include "hmibase/super_edit.h"
#include "hmibase/tests/page_support.h"
#include "platform/com/bus_client.h"
#include "platform/win32/path_map.h"

namespace {

using tavix::testing::Eventually;

class PageOnTheBus : public ::testing::Test {
 protected:
  double Read(int kind) {
    double value = std::nan("");
    int error = 0;
    proxy_->ReadAxisRegister(1, com::BSTR("X"), 0, kind, &value, &error);
    return value;
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

TEST_F(PageOnTheBus, KeyOneJogsXKeyTwoShowsWhereItStoppedAndDrawsTheMove) {
  CDatiGlobali dati;
  ASSERT_TRUE(dati.CaricaParametri());
  EXPECT_EQ(dati.m_strFileSistemaCNF, "sistema.txt");
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
  dati.m_pServer = proxy_.get();

  ASSERT_EQ(proxy_->SystemCommand(2), com::S_OK);
  // Servo on has ended once X's status (12) has 0x400 (0x1: no drive).
  ASSERT_TRUE(Eventually([&] { return (static_cast<int>(Read(12)) & 0x401) != 0; },
                         std::chrono::seconds(60)));

  PaginaPlugin plugin =
      CaricaPaginaPlugin(&dati, "C:\\Pagine\\TestPage.dll", HMIBASE_TEST_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  CPagina* page = plugin.pagina;
  QWidget frame;
  frame.resize(900, 480);
  ASSERT_EQ(page->Crea(&frame), 1);
  page->setGeometry(0, 0, 900, 480);
  frame.show();
  page->Attiva();

  // Key 4: a program of the copy's CNC folder, chosen in the file chooser, in the listing.
  const win32::MappedPath program =
      win32::MapWindowsPath(dati.m_strPathPartProgramCNC.Str() + "BUS.PRG");
  ASSERT_TRUE(program.ok) << program.error;
  QDir().mkpath(QString::fromStdString(program.hostPath).section('/', 0, -2));
  {
    QFile file(QString::fromStdString(program.hostPath));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("G01 X10 ; rapid\r\nG00 X0\r\n");
  }
  mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) {
    auto& chooser = dynamic_cast<CFileSelection&>(dialog);
    chooser.Albero()->setCurrentItem(chooser.CercaCartella(dati.m_strPathPartProgramCNC));
    for (int i = 0; i < chooser.Lista()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = chooser.Lista()->topLevelItem(i);
      item->setSelected(item->text(0) == "BUS.PRG");
    }
    chooser.OnOK();
  });
  tavix::testing::Click(page->Tasto(3), QPoint(20, 20));
  mfc::Dialog::SetModalHook({});
  auto* listing = tavix::testing::FindChild<CSuperEdit>(page);
  auto* toolpath = tavix::testing::FindChild<CGrafica2DFresa>(page);
  ASSERT_NE(listing, nullptr);
  ASSERT_NE(toolpath, nullptr);
  ASSERT_EQ(listing->DammiNumeroLinee(), 3);
  EXPECT_EQ(listing->GetLineChars(0), "G01 X10 ; rapid");
  EXPECT_GT(tavix::testing::CountColour(tavix::testing::Grab(listing), qRgb(0, 0, 255)), 5);

  // Key 2 before the jog: where the toolpath starts.
  const std::optional<double> from =
      tavix::testing::ClickAtRest(page->Tasto(1), [&] { return Read(1); });
  ASSERT_TRUE(from) << "X never came to rest";

  const double start = Read(1);
  tavix::testing::Mouse(page->Tasto(0), QEvent::MouseButtonPress, QPoint(20, 20));
  EXPECT_TRUE(
      Eventually([&] { return std::fabs(Read(1) - start) > 60.0; }, std::chrono::seconds(60)))
      << "X did not move 60 mm from " << start;
  tavix::testing::Mouse(page->Tasto(0), QEvent::MouseButtonRelease, QPoint(20, 20));
  // 28: X's manual command busy flag.
  EXPECT_TRUE(Eventually([&] { return Read(28) == 0; }, std::chrono::seconds(10)));

  // The busy flag clears while the servo still settles X: the label is compared with a read
  // that equals the one before the click, X at rest across it.
  const auto shown = tavix::testing::ShownXAtRest(page, [&] { return Read(1); });
  ASSERT_TRUE(shown) << "X never came to rest";
  EXPECT_EQ(shown->first, shown->second);

  QDir().mkpath(HMIBASE_SCREENS);
  EXPECT_TRUE(frame.grab().save(HMIBASE_SCREENS "/page_bus.png"));
  // The toolpath at zoom 100: a yellow segment from the start to the rest of X, as far as
  // the view shows it (a pixel short at each end for the label's three decimals).
  ASSERT_GE(toolpath->NumeroElementi(), 1u);
  EXPECT_TRUE(toolpath->grab().save(HMIBASE_SCREENS "/toolpath_bus.png"));
  const QImage& image = toolpath->Immagine();
  const double rest = std::stod(shown->second.substr(2));
  const QPoint a = toolpath->PixelDi(*from, 0), b = toolpath->PixelDi(rest, 0);
  const int left = std::clamp(std::min(a.x(), b.x()) + 1, 0, image.width() - 1);
  const int right = std::clamp(std::max(a.x(), b.x()) - 1, 0, image.width() - 1);
  ASSERT_LT(left, right) << "X moved less than a pixel: " << *from << " to " << rest;
  EXPECT_EQ(tavix::testing::CountColour(image, qRgb(255, 255, 0),
                                        QRect(left, a.y(), right - left + 1, 1)),
            right - left + 1);
  delete page;
  proxy_->SystemCommand(1);
}

}  // namespace
