// The digital I/O watch page on the FakeServer: its grids, the LED refresh and its reads, the
// forcing keys and double-clicks, the machine keys, and the plug-in as the station loads it.
#include "pages/Sarvel/pagina_ingressi_uscite.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <tuple>

#include "hmibase/plugin.h"
#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/device_context.h"

namespace {

using Punto = tavix::testing::FakeServer::DigitalPoint;

std::vector<Punto> Punti(int primo, int quanti, const std::string& prefisso) {
  std::vector<Punto> p;
  for (int i = 0; i < quanti; ++i) {
    const std::string n = std::to_string(primo + i);
    p.push_back({primo + i, prefisso + n, "", "conf " + n});
  }
  return p;
}

class SarvelTest : public osservazione::testing::PaginaOsservazioneTest<CPaginaIngressiUscite> {
 protected:
  CPaginaIngressiUscite& Page() { return PaginaOsservazioneTest::Page("Sarvel.dll"); }
};

TEST_F(SarvelTest, TheGridsHoldThePointsWithHeadersNamesAndDescriptions) {
  server_.SetDigitalPoints(2, Punti(1, 30, "OUT."));
  std::vector<Punto> ingressi = {
      {3, "IN.3", "Fungo", "conf 3"}, {4, "IN.4", "", "Finecorsa X"}, {7, "IN.7", "", ""}};
  server_.SetDigitalPoints(1, ingressi);
  CPaginaIngressiUscite& page = Page();
  const mfc::GridCtrl& in = *page.GrigliaIngressi();
  const mfc::GridCtrl& out = *page.GrigliaUscite();
  EXPECT_EQ(std::tuple(in.rowCount(), in.columnCount()), std::tuple(22, 3)) << "max(n + 1, 22)";
  EXPECT_EQ(out.rowCount(), 31);
  EXPECT_EQ(std::tuple(in.GetFixedRowCount(), in.GetFixedColumnCount()), std::tuple(1, 1));
  EXPECT_EQ(in.GetItemText(0, 0).Str() + "|" + in.GetItemText(0, 1).Str() + "|" +
                in.GetItemText(0, 2).Str(),
            "Numero|Nome Input|Descrizione");
  EXPECT_EQ(out.GetItemText(0, 1).Str(), "Nome Output");
  struct Riga {
    int riga;
    const char *numero, *nome, *descrizione;
  };
  for (const Riga& r : {Riga{1, "3", "IN.3", "Fungo"}, Riga{2, "4", "IN.4", "Finecorsa X"},
                        Riga{3, "7", "IN.7", ""}, Riga{4, "", "", ""}}) {
    SCOPED_TRACE(r.riga);
    EXPECT_EQ(in.GetItemText(r.riga, 0).Str(), r.numero);
    EXPECT_EQ(in.GetItemText(r.riga, 1).Str(), r.nome);
    EXPECT_EQ(in.GetItemText(r.riga, 2).Str(), r.descrizione);
  }
  EXPECT_EQ(in.GetItemFormat(1, 0) & mfc::DT_CENTER, mfc::DT_CENTER);
  EXPECT_EQ(in.GetItemFormat(1, 2) & (mfc::DT_CENTER | mfc::DT_RIGHT), 0u);
}

TEST_F(SarvelTest, NoPointsGiveHeadersAndEmptyRowsAndNoReads) {
  CPaginaIngressiUscite& page = Page();
  EXPECT_EQ(page.GrigliaIngressi()->rowCount(), 22);
  EXPECT_EQ(page.GrigliaIngressi()->GetItemText(0, 1).Str(), "Nome Input");
  page.Attiva();
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Chiamate("ReadIO").empty());
  // Keys on an empty row, with and without a focus cell, write nothing.
  Premi(1);
  page.GrigliaIngressi()->SetFocusCell(3, 1);
  Premi(1);
  EXPECT_TRUE(Chiamate("WriteIO").empty());
}

// The LEDs and backgrounds follow the points; rows of consecutive numbers are read sixteen at a
// time, a gap starts a new run, a run whose read fails is read point by point and a point
// that cannot be read shows grey.
TEST_F(SarvelTest, TheRefreshReadsRunsAndShowsEachPointsState) {
  std::vector<Punto> ingressi = Punti(1, 18, "IN.");
  ingressi.push_back({40, "IN.40", "", ""});
  server_.SetDigitalPoints(1, ingressi);
  server_.SetDigitalPoints(2, Punti(1, 3, "OUT."));
  server_.SetIO(1, "IN.3", 1.0);
  server_.SetIO(1, "IN.17", 1.0);
  server_.SetIO(2, "OUT.2", 1.0);
  CPaginaIngressiUscite& page = Page();
  const mfc::GridCtrl& in = *page.GrigliaIngressi();
  const mfc::GridCtrl& out = *page.GrigliaUscite();
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Chiamate("ReadIO").empty()) << "a hidden page reads nothing";
  page.Attiva();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("ReadIO"),
            (std::vector<std::string>{"ReadIO(2, \"\", 1, 1, 3)", "ReadIO(2, \"\", 17, 1, 3)",
                                      "ReadIO(2, \"\", 40, 1, 3)", "ReadIO(2, \"\", 1, 2, 3)"}));
  const auto stato = [](const mfc::GridCtrl& g, int r) {
    return std::tuple(g.GetItemImage(r, 1), g.GetItemBkColour(r, 1), g.GetItemBkColour(r, 2));
  };
  EXPECT_EQ(stato(in, 3), std::tuple(1, RGB(128, 255, 128), RGB(128, 255, 128)));
  EXPECT_EQ(stato(in, 17), std::tuple(1, RGB(128, 255, 128), RGB(128, 255, 128)));
  EXPECT_EQ(stato(in, 4), std::tuple(0, RGB(192, 255, 192), RGB(192, 255, 192)));
  EXPECT_EQ(stato(out, 2), std::tuple(2, RGB(255, 128, 128), RGB(255, 128, 128)));
  EXPECT_EQ(stato(out, 1), std::tuple(0, RGB(255, 192, 192), RGB(255, 192, 192)));
  EXPECT_EQ(in.GetItemImage(20, 1), -1) << "rows past the points stay as they are";

  // One flipped input redraws only its row.
  const int prima = in.RedrawnRows() + out.RedrawnRows();
  server_.SetIO(1, "IN.4", 1.0);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(in.RedrawnRows() + out.RedrawnRows() - prima, 1);
  EXPECT_EQ(in.GetItemImage(4, 1), 1);

  // The run read fails: point by point; a point that cannot be read shows grey.
  server_.FailReadIO(3);
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Chiamate("ReadIO(2, \"\", 5, 1, 1)").size(), 1u);
  EXPECT_EQ(Chiamate("ReadIO").size(), 4u + 19u + 3u);
  EXPECT_EQ(in.GetItemImage(4, 1), 1);
  server_.FailReadIO(1);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(stato(in, 4), std::tuple(0, RGB(224, 224, 224), RGB(224, 224, 224)));
}

TEST_F(SarvelTest, KeysForceTheFocusedPointAndRunTheMachineCommands) {
  server_.SetDigitalPoints(1, Punti(1, 3, "IN."));
  server_.SetDigitalPoints(2, Punti(1, 3, "OUT."));
  server_.SetIO(1, "IN.2", 1.0);
  CPaginaIngressiUscite& page = Page();
  page.Attiva();
  ASSERT_TRUE(Tick());
  mfc::GridCtrl& in = *page.GrigliaIngressi();
  mfc::GridCtrl& out = *page.GrigliaUscite();
  server_.ClearCalls();
  Premi(1);
  Premi(2);
  EXPECT_TRUE(Chiamate("WriteIO").empty()) << "no focus cell";
  // A click on a header or number cell focuses the nearest data cell.
  in.SetFocusCell(2, 0);
  EXPECT_EQ(in.GetFocusCell(), std::pair(2, 1));
  out.SetFocusCell(0, 0);
  EXPECT_EQ(out.GetFocusCell(), std::pair(1, 1));
  Premi(1);  // IN.2 shown on
  Premi(2);  // OUT.1 shown off
  in.SetFocusCell(3, 2);
  // A double-click acts as the key.
  ASSERT_TRUE(in.notifica);
  in.notifica(mfc::kNotificaDoppioClic, 3, 2);
  EXPECT_EQ(Chiamate("WriteIO"), (std::vector<std::string>{"WriteIO(2, \"\", 2, 1, 1, 0.0)",
                                                           "WriteIO(2, \"\", 1, 2, 1, 1.0)",
                                                           "WriteIO(2, \"\", 3, 1, 1, 1.0)"}));
  for (int k : {3, 4, 5, 6, 7, 11, 12}) Premi(k);
  EXPECT_EQ(server_.Calls().size(), 3u) << "keys 3-7, 11 and 12 do nothing";
  Premi(8);
  Premi(9);
  Premi(10);
  EXPECT_EQ(Chiamate("SystemCommand"),
            (std::vector<std::string>{"SystemCommand(3)", "SystemCommand(2)", "SystemCommand(1)"}));
}

// The page as the operator sees it, grabbed to screens/sarvel.png: input 3 lit green on its
// row's green, output 2 red on red, the other LEDs grey on their grids' colours.
TEST_F(SarvelTest, TheGrabShowsTheLitPointsInTheirColours) {
  server_.SetDigitalPoints(1, Punti(1, 5, "IN."));
  server_.SetDigitalPoints(2, Punti(1, 5, "OUT."));
  server_.SetIO(1, "IN.3", 1.0);
  server_.SetIO(2, "OUT.2", 1.0);
  CPaginaIngressiUscite& page = Page();
  frame_.resize(925, 650);
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  ASSERT_TRUE(Tick());
  const QImage grab = page.grab().toImage();
  std::filesystem::create_directories(SARVEL_SCREENS);
  grab.save(QString(SARVEL_SCREENS) + "/sarvel.png");
  // A cell's ground at its right end, and its LED's middle at its left.
  const auto at = [&](const mfc::GridCtrl& g, int r, int c, bool led) {
    const QRect cell = g.visualRect(g.model()->index(r, c));
    const QPoint p = g.viewport()->mapTo(&page, led ? QPoint(cell.left() + 10, cell.center().y())
                                                    : QPoint(cell.right() - 4, cell.center().y()));
    return grab.pixelColor(p).rgb() & 0xFFFFFF;
  };
  const auto ground = [](COLORREF c) { return mfc::ToQColor(c).rgb() & 0xFFFFFF; };
  const mfc::GridCtrl& in = *page.GrigliaIngressi();
  const mfc::GridCtrl& out = *page.GrigliaUscite();
  EXPECT_EQ(at(in, 3, 2, false), ground(RGB(128, 255, 128)));
  EXPECT_EQ(at(in, 2, 2, false), ground(RGB(192, 255, 192)));
  EXPECT_EQ(at(out, 2, 2, false), ground(RGB(255, 128, 128)));
  EXPECT_EQ(at(out, 3, 2, false), ground(RGB(255, 192, 192)));
  const auto hue = [](QRgb c) { return QColor(c).hsvHue(); };
  const auto grey = [](QRgb c) { return QColor(c).hsvSaturation() < 40; };
  EXPECT_NEAR(hue(at(in, 3, 1, true)), 125, 20) << "green LED";
  EXPECT_TRUE(hue(at(out, 2, 1, true)) < 15 || hue(at(out, 2, 1, true)) > 345) << "red LED";
  EXPECT_TRUE(grey(at(in, 2, 1, true)));
  EXPECT_TRUE(grey(at(out, 3, 1, true)));
}

TEST_F(SarvelTest, StationLoadsThePlugIn) {
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Sarvel.dll", SARVEL_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  EXPECT_EQ(plugin.pagina->Tasto(7)->Didascalia().Str(), "Reset");
  EXPECT_EQ(plugin.pagina->Tasto(9)->ColoreTesto(), RGB(255, 0, 0));
  delete plugin.pagina;
}

}  // namespace
