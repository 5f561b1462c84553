// The station offscreen on the FakeServer, grabbed to screens/frame.png: servo on and running.
#include <QDir>
#include <QKeyEvent>
#include <QTableWidget>
#include <filesystem>

#include "hmibase/tests/page_support.h"
#include "station/dlg_valori.h"
#include "station/eventi_server.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::Layout;
using station::testing::StationTest;
using tavix::testing::CountColour;

// The whole frame is drawn offscreen, saved as a picture and judged by its pixels. Each test
// prepares its files before Start, sets the server's values, and fires the timers by hand so that
// the widgets take those values without waiting. Deliver then handles what is pending before the
// grab. Widget positions are mapped into the grabbed window's coordinates, and areas with smoothed
// text are checked by colour counts or limits instead of exact pixels.
class ScreenTest : public StationTest {};

TEST_F(ScreenTest, FrameShowsTheStateThePanelAndThePage) {
  InstallStation(Layout({1}));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
  ASSERT_TRUE(Start());
  server_->status = 5;
  // Firing the clock timer brings the server's status into the frame before the picture is taken.
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  Frame().resize(1024, 768);
  Frame().show();
  Deliver();
  // RGB32 makes the pixels opaque, so they can be compared directly with qRgb values.
  const QImage image = Frame().grab().toImage().convertToFormat(QImage::Format_RGB32);
  // Saving an image does not create folders, so the path is made first.
  QDir().mkpath(STATION_SCREENS);
  ASSERT_TRUE(image.save(STATION_SCREENS "/frame.png"));

  const auto rectOf = [&](QWidget* w) {
    return QRect(w->mapTo(&Frame(), QPoint(0, 0)), w->size());
  };
  CIndicatoriStato& indicators = Frame().m_wndStatusBar->Indicatori();
  const QRect servo = rectOf(indicators.Indicatore(0)), hold = rectOf(indicators.Indicatore(1));
  // Servo's text black, Hold's grey (its darkest pixels are the grey, smoothed).
  const auto darkest = [&](const QRect& r) {
    int lowest = 255;
    // Leaves out a square at the left end, as wide as the indicator is high, and the last two
    // columns, so only the text area is judged. An empty area would return 255.
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left() + r.height(); x <= r.right() - 2; ++x)
        lowest = std::min({lowest, qRed(image.pixel(x, y)), qGreen(image.pixel(x, y))});
    return lowest;
  };
  EXPECT_LT(darkest(servo.adjusted(0, 2, 0, -2)), 0x40);
  // The tolerance of 8 around 0x7E, which is 126, accepts 118 to 134 and so allows for smoothing.
  EXPECT_NEAR(darkest(hold.adjusted(0, 2, 0, -2)), 0x7E, 8);
  // Power lit: its LED bar blue.
  const QPoint power = Frame().m_tastoPower->mapTo(&Frame(), QPoint(0, 0));
  EXPECT_EQ(image.pixel(power + QPoint(25, Frame().m_tastoPower->height() - 8)), qRgb(0, 0, 255));
  // The message line: white text on the shadow colour.
  const QRect line = rectOf(Frame().m_pVisualizzatoreMsg).adjusted(7, 7, -7, -7);
  // The background must fill over half of the area, which leaves room for the text. The margin of
  // 7 keeps the border out of the count.
  EXPECT_GT(CountColour(image, qRgb(128, 128, 128), line), line.width() * line.height() / 2);
  EXPECT_GT(CountColour(image, qRgb(255, 255, 255), line), 50);
  // The page in the main pane.
  CPagina* page = Pages()[0];
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), page);
  EXPECT_TRUE(page->isVisible());
  EXPECT_EQ(rectOf(page), Frame().RettangoloPannello());
}

TEST_F(ScreenTest, AMessageInItsColoursTheSoftKeysAndTheValuesGrid) {
  InstallStation(Layout({1}, "\"GestioneErrori\"=dword:00000001\r\n"));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
  folder_.Write("c/VelomarchStation/Utente/ErrorsMsg.txt", "12,Porta aperta,0000FF,00FFFF,0,0\r\n");
  folder_.Write("c/VelomarchStation/Sistema/SFK_CONF.TXT",
                "[MenuSK]\r\nNumeroMenuSK=1\r\n[MenuSK_1]\r\n"
                "Tasto1=OUT_START,IN_START,Avvio|ciclo,Cycle|start\r\nTasto2=O2,I2,Due\r\n");
  // copy_file throws if a bitmap is missing or already there, so the test stops here instead of
  // failing later on a colour.
  for (const char* name :
       {"TastoSuSK.bmp", "TastoGiuSK.bmp", "TastoSuAccesoSK.bmp", "TastoGiuAccesoSK.bmp"})
    std::filesystem::copy_file(std::string(STATION_TEST_DATA) + "/" + name,
                               folder_.File(std::string("cwd/") + name));
  ASSERT_TRUE(Start());
  // Key 1 names IN_START as its input; the LED timer fired below reads this 1 and lights the key.
  server_->inputs["IN_START"] = 1.0;
  Frame().resize(1024, 768);
  Frame().show();
  Sink().Evento(1, com::BSTR("SET_MESSAGE"), 12);
  QKeyEvent altS(QEvent::KeyPress, Qt::Key_S, Qt::AltModifier);
  QApplication::sendEvent(&Frame(), &altS);
  CBarraTastiSK& bar = *Frame().m_wndBarraTastiSK;
  bar.Timer().Fire(CBarraTastiSK::kTimerLed);
  Deliver();
  const QImage image = Frame().grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(STATION_SCREENS);
  ASSERT_TRUE(image.save(STATION_SCREENS "/messages.png"));

  const auto rectOf = [&](QWidget* w) {
    return QRect(w->mapTo(&Frame(), QPoint(0, 0)), w->size());
  };
  // Yellow inside the message line, red text on it.
  const QRect line = rectOf(Frame().m_pVisualizzatoreMsg).adjusted(7, 7, -40, -7);
  // The catalogue's colours have red in the low byte: 00FFFF is red and green, shown as yellow,
  // and 0000FF is pure red.
  EXPECT_GT(CountColour(image, qRgb(255, 255, 0), line), line.width() * line.height() / 2);
  EXPECT_GT(CountColour(image, qRgb(255, 0, 0), line), 30);
  // Key 1 lit on its lit face with a caption of two lines, key 2 on the up face.
  const QRect key1 = rectOf(bar.Tasto(1)), key2 = rectOf(bar.Tasto(2));
  // A point near the corner shows the bitmap's own colour, clear of the caption. Soft keys count
  // from 1, unlike the keys of a page.
  EXPECT_EQ(image.pixel(key1.topLeft() + QPoint(4, 4)), qRgb(0x20, 0xC0, 0x20));
  EXPECT_EQ(image.pixel(key2.topLeft() + QPoint(4, 4)), qRgb(0x30, 0x50, 0xA0));
  // The bar in "Avvio|ciclo" splits the caption, so light pixels are expected both above and below
  // the middle.
  const int middle = key1.top() + key1.height() / 2;
  const QRect above(key1.left(), key1.top(), key1.width(), middle - key1.top());
  const QRect below(key1.left(), middle, key1.width(), key1.bottom() - middle);
  // The lit face has a red of 0x20, far below the limit of 0xD0, so the face itself adds nothing
  // to the count.
  const auto light = [&](const QRect& r) {  // the white caption, smoothed
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (qRed(image.pixel(x, y)) > 0xD0 && qBlue(image.pixel(x, y)) > 0xD0) ++n;
    return n;
  };
  EXPECT_GT(light(above), 10);
  EXPECT_GT(light(below), 10);

  // The values grid: G 12 as 12.000 on light blue.
  com::VARIANT global = com::Variant::Array(com::SafeArray::FromDoubles({12.0}));
  server_->SetSubSystemRegistry(1, com::BSTR("Global"), 12, 12, 1, &global, nullptr);
  Frame().OnVisualizzaValori();
  CDlgValori& values = *app_->m_pDlgValori;
  // The number goes into column 0; the timer then reads that variable and fills column 1.
  values.Griglia()->item(0, 0)->setText("12");
  values.Timer().Fire(CDlgValori::kTimerValori);
  Deliver();
  EXPECT_EQ(values.Griglia()->item(0, 1)->text(), "12.000");
  const QImage grid = values.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_TRUE(grid.save(STATION_SCREENS "/values.png"));
  // visualItemRect is relative to the viewport, while the picture is of the whole dialog, so the
  // offset between them is added.
  const QRect cell = values.Griglia()
                         ->visualItemRect(values.Griglia()->item(0, 1))
                         .translated(values.Griglia()->viewport()->mapTo(&values, QPoint(0, 0)));
  EXPECT_GT(CountColour(grid, qRgb(0xE0, 0xE0, 0xFF), cell), cell.width() * cell.height() / 2);
}

}  // namespace
