// The station offscreen on the FakeServer, grabbed to screens/frame.png: servo on and running.
#include <QDir>

#include "hmibase/tests/page_support.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::Layout;
using station::testing::StationTest;
using tavix::testing::CountColour;

class ScreenTest : public StationTest {};

TEST_F(ScreenTest, FrameShowsTheStateThePanelAndThePage) {
  InstallStation(Layout({1}));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
  ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
  ASSERT_TRUE(Start());
  server_->status = 5;
  Frame().m_timer.Fire(CMainFrame::kTimerOrologio);
  Frame().resize(1024, 768);
  Frame().show();
  Deliver();
  const QImage image = Frame().grab().toImage().convertToFormat(QImage::Format_RGB32);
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
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left() + r.height(); x <= r.right() - 2; ++x)
        lowest = std::min({lowest, qRed(image.pixel(x, y)), qGreen(image.pixel(x, y))});
    return lowest;
  };
  EXPECT_LT(darkest(servo.adjusted(0, 2, 0, -2)), 0x40);
  EXPECT_NEAR(darkest(hold.adjusted(0, 2, 0, -2)), 0x7E, 8);
  // Power lit: its LED bar blue.
  const QPoint power = Frame().m_tastoPower->mapTo(&Frame(), QPoint(0, 0));
  EXPECT_EQ(image.pixel(power + QPoint(25, Frame().m_tastoPower->height() - 8)), qRgb(0, 0, 255));
  // The message line: white text on the shadow colour.
  const QRect line = rectOf(Frame().m_pVisualizzatoreMsg).adjusted(7, 7, -7, -7);
  EXPECT_GT(CountColour(image, qRgb(128, 128, 128), line), line.width() * line.height() / 2);
  EXPECT_GT(CountColour(image, qRgb(255, 255, 255), line), 50);
  // The page in the main pane.
  CPagina* page = Pages()[0];
  EXPECT_EQ(mfc::GetDlgItem(&Frame(), mfc::AFX_IDW_PANE_FIRST), page);
  EXPECT_TRUE(page->isVisible());
  EXPECT_EQ(rectOf(page), Frame().RettangoloPannello());
}

}  // namespace
