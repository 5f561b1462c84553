// The milling toolpath view: elements, layers, arcs, the tool, zoom and the read-outs.
#include "hmibase/grafica_2d_fresa.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QWheelEvent>
#include <cmath>
#include <limits>

#include "hmibase/tests/view_fixture.h"

namespace {

constexpr QRgb kYellow = 0xFFFF00, kBlack = 0x000000, kGreen = 0x00FF00;

class Grafica2DFresaTest : public tavix::testing::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    ASSERT_EQ(view_.Crea({0, 0, 500, 500}, page_.get()), 1);
  }
  void Paint() { (void)view_.grab(); }
  QRgb At(double x, double y) const {
    const QPoint p = view_.PixelDi(x, y);
    return view_.Immagine().pixel(p) & 0xFFFFFF;
  }
  // Whether the colour is at the model point or one pixel around it.
  bool Near(double x, double y, QRgb colour) const {
    const QPoint p = view_.PixelDi(x, y);
    return tavix::testing::CountColour(view_.Immagine(), colour,
                                       QRect(p.x() - 1, p.y() - 1, 3, 3)) > 0;
  }
  int Count(QRgb colour) const { return tavix::testing::CountColour(view_.Immagine(), colour); }
  void MouseRight(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(view_.mapToGlobal(at)), Qt::RightButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(&view_, &event);
  }

  CGrafica2DFresa view_;
};

TEST_F(Grafica2DFresaTest, AnArcRunsClockwiseForDirectionOneFromTheCurrentPoint) {
  Paint();
  view_.AggiungiArco(0, -50, 100, 50, 50, 50, 1, 0);
  const double c = std::cos(M_PI / 4) * 50;
  EXPECT_TRUE(Near(50 - c, c, kYellow));    // 135 degrees around (50, 0)
  EXPECT_FALSE(Near(50 + c, -c, kYellow));  // 315 degrees
  EXPECT_EQ(At(50 + c, -c), kBlack);
  // The other direction runs the other way round.
  view_.CancellaTutto(false);
  view_.AggiungiArco(0, -50, 100, 50, 50, 50, 2, 0);
  EXPECT_FALSE(Near(50 - c, c, kYellow));
  EXPECT_TRUE(Near(50 + c, -c, kYellow));
  EXPECT_TRUE(Near(100, 0, kYellow));

  view_.DisegnaUtensile(50 + c, -c, 10);  // over black: white (inverted) outline
  EXPECT_TRUE(Near(50 + c + 10, -c, 0xFFFFFF));
  QDir().mkpath(HMIBASE_SCREENS);
  view_.CancellaTutto(false);
  view_.AggiungiArco(0, -50, 100, 50, 50, 50, 1, 0);
  view_.DisegnaUtensile(50 + c, -c, 10);
  EXPECT_TRUE(view_.grab().save(HMIBASE_SCREENS "/toolpath.png"));
}

// A tool of size 0 (none in the table) still shows: its symbol keeps a radius of 5 pixels.
TEST_F(Grafica2DFresaTest, AToolOfNoSizeStillShowsAsASymbol) {
  Paint();
  const int before = Count(0xFFFFFF);
  view_.DisegnaUtensile(0, 0, 0);
  EXPECT_GT(Count(0xFFFFFF), before + 20);  // an outline of a 5-pixel radius, not a dot
}

TEST_F(Grafica2DFresaTest, ElementsThatArriveBeforeTheFirstPaintAreDrawnByIt) {
  view_.AggiungiRetta(200, 0, 0, 0, 0, 0);
  view_.DisegnaUtensile(0, 0, 10);  // no image yet: nothing
  EXPECT_EQ(view_.NumeroElementi(), 1u);
  Paint();
  EXPECT_EQ(At(150, 0), kYellow);
  EXPECT_FALSE(Near(10, 0, 0xFFFFFF));
}

TEST_F(Grafica2DFresaTest, EqualEndsGiveAWholeCircleEndsOnOnePixelNothingButTheyMoveOn) {
  Paint();
  view_.AggiungiRetta(0, -50, 0, -50, 0, 1);  // moves layer 1 to (0, -50)
  view_.AggiungiRetta(80, 80, 0, 0, 0, 2);    // layer 2 keeps its own point
  view_.AggiungiArco(-50, -50, 50, 50, 0, -50, 1, 0);
  for (auto [x, y] : {std::pair{50.0, 0.0}, {0.0, 50.0}, {-50.0, 0.0}})
    EXPECT_TRUE(Near(x, y, kYellow)) << x << "," << y;
  view_.CancellaTutto(false);
  view_.AggiungiRetta(0, -50, 0, -50, 0, 1);
  const int before = Count(kYellow);
  view_.AggiungiArco(-50, -50, 50, 50, 0.3, -50, 1, 0);  // same drawn position, not equal
  EXPECT_EQ(Count(kYellow), before);
  view_.AggiungiArco(-50, -50, 50, 50, 0.3, -50, 1, 0);  // starts from (0.3, -50): whole
  EXPECT_TRUE(Near(0, 50, kYellow));
  // A redraw draws the same.
  const QImage drawn = view_.Immagine().copy();
  view_.Disegna();
  EXPECT_EQ(view_.Immagine(), drawn);
}

TEST_F(Grafica2DFresaTest, TheToolCircleMovesByInversionAndARedrawForgetsIt) {
  Paint();
  view_.AggiungiRetta(100, 100, -100, -100, 0, 0);
  const QImage bare = view_.Immagine().copy();
  view_.DisegnaUtensile(20, 20, 15);
  const QImage once = view_.Immagine().copy();
  EXPECT_NE(once, bare);
  view_.DisegnaUtensile(20, 20, 15);  // the old removed, the new drawn
  EXPECT_EQ(view_.Immagine(), once);
  view_.DisegnaUtensile(-40, 10, 15);
  view_.DisegnaUtensile(20, 20, 15);
  EXPECT_EQ(view_.Immagine(), once);
  view_.Disegna();
  EXPECT_EQ(view_.Immagine(), bare);
  view_.DisegnaUtensile(20, 20, 15);  // nothing left to remove
  EXPECT_EQ(view_.Immagine(), once);
  // After a filled circle the next tool inverts nothing at the filled circle's place.
  view_.Disegna();
  view_.DisegnaUtensilePieno(-60, 40, 10, 0);
  const QImage filled = view_.Immagine().copy();
  EXPECT_EQ(At(-60, 40), 0x008000u);  // palette 1
  view_.DisegnaUtensile(60, -40, 5);
  view_.DisegnaUtensile(60, -40, 5);
  const QPoint f = view_.PixelDi(-60, 40);
  EXPECT_EQ(view_.Immagine().copy(f.x() - 12, f.y() - 12, 25, 25),
            filled.copy(f.x() - 12, f.y() - 12, 25, 25));
  const QImage beforeTool = view_.Immagine().copy();
  view_.DisegnaUtensile(0, 0, 0);  // radius 0 drawn as 1
  EXPECT_NE(view_.Immagine(), beforeTool);
}

// Elements that come while the tool symbol or the distance cross is on the image are drawn
// as if it were not: taking the mark away leaves them whole, whatever the order of their
// arrival and the tool's moves, and the picture is the redraw's with the marks on it.
TEST_F(Grafica2DFresaTest, ElementsThatComeUnderTheInvertedMarksStayWholeWhenTheyGo) {
  Paint();
  view_.AggiungiRetta(100, 100, -100, -100, 0, 1);  // prepared, under the reached ones
  view_.DisegnaUtensile(20, 20, 15);
  view_.AggiungiRetta(100, 100, -100, -100, 0, 2);  // through the symbol's outline
  view_.AggiungiRetta(-100, 100, 100, -100, 0, 3);
  MouseRight(QEvent::MouseButtonPress, QPoint(250, 250), Qt::RightButton);
  view_.AggiungiRetta(-100, 0, 100, 0, 0, 2);  // over the cross and its centre
  view_.DisegnaUtensile(-40, 10, 15);
  view_.AggiungiArco(-50, -50, 50, 50, 0, -50, 1, 2);
  MouseRight(QEvent::MouseButtonRelease, QPoint(250, 250), Qt::NoButton);
  view_.DisegnaUtensile(60, -40, 5);
  const QImage drawn = view_.Immagine().copy();
  view_.Disegna();
  view_.DisegnaUtensile(60, -40, 5);
  const QImage& redrawn = view_.Immagine();
  ASSERT_EQ(drawn.size(), redrawn.size());
  int unlike = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x)
      if (drawn.pixel(x, y) != redrawn.pixel(x, y)) ++unlike;
  EXPECT_EQ(unlike, 0) << "pixels unlike the redraw's";
}

TEST_F(Grafica2DFresaTest, TheFilledCircleIsFilledWithinItsOwnOutline) {
  Paint();
  const int axes = Count(kGreen);
  // The line ends at the centre: its yellow end pixel does not stop the fill.
  view_.AggiungiRetta(70, 30, 0, 0, 0, 0);
  view_.AggiungiCerchioPieno(40);
  EXPECT_EQ(At(70, 40), kGreen);
  EXPECT_EQ(At(62, 25), kGreen);
  const int green = Count(kGreen) - axes;
  EXPECT_GT(green, 1000);  // about pi * 20 * 20
  EXPECT_LT(green, 1400);
  EXPECT_EQ(At(70, 55), kBlack);
  view_.AggiungiIngombro(-150, -150, -100, -120);
  EXPECT_EQ(At(-125, -135), kGreen);
}

TEST_F(Grafica2DFresaTest, ZoomKeysAndTheScaleLabel) {
  Paint();
  EXPECT_EQ(view_.TestoScala(), "1.00  100 mm");
  view_.PremutoTasto(100);
  view_.RilasciatoTasto(100);
  EXPECT_FALSE(view_.Timer().IsRunning(100));
  view_.PremutoTasto(100);
  EXPECT_TRUE(view_.Timer().IsRunning(100));
  view_.RilasciatoTasto(100);
  EXPECT_EQ(view_.TestoScala(), "1.10  100 mm");
  view_.SetFattoreScala(0.5);
  view_.CancellaTutto(true);
  EXPECT_EQ(view_.TestoScala(), "1.00  50 mm");
  view_.SetFattoreScala(0);  // taken as 1
  view_.CancellaTutto(true);
  EXPECT_EQ(view_.TestoScala(), "1.00  100 mm");

  view_.PremutoTasto(101);  // one step, then the repeat timer
  int steps = 1;
  while (view_.Timer().Fire(101)) ++steps;
  EXPECT_EQ(view_.Zoom(), 10);
  EXPECT_EQ(steps, 18);
  EXPECT_FALSE(view_.Timer().IsRunning(101));
  view_.PremutoTasto(101);
  EXPECT_EQ(view_.Zoom(), 10);
  view_.PremutoTasto(102);
  EXPECT_EQ(view_.Zoom(), 100);
  EXPECT_FALSE(view_.Timer().IsRunning(101));
}

TEST_F(Grafica2DFresaTest, TheFlatKeysTheWheelAndDraggingMoveTheView) {
  Paint();
  auto* plus = dynamic_cast<CMyFlatButton*>(mfc::GetDlgItem(&view_, 100));
  ASSERT_NE(plus, nullptr);
  EXPECT_EQ(plus->geometry(), QRect(210, 2, 20, 20));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(plus, &enter);
  EXPECT_TRUE(plus->Hover());
  tavix::testing::Mouse(plus, QEvent::MouseButtonPress, QPoint(5, 5));
  EXPECT_EQ(view_.Zoom(), 105);
  EXPECT_TRUE(view_.Timer().IsRunning(100));
  view_.Timer().Fire(100);
  EXPECT_EQ(view_.Zoom(), 110);
  tavix::testing::Mouse(plus, QEvent::MouseButtonRelease, QPoint(5, 5));
  EXPECT_FALSE(view_.Timer().IsRunning(100));

  QWheelEvent down(QPointF(250, 250), QPointF(250, 250), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view_, &down);
  EXPECT_EQ(view_.Zoom(), 105);

  const QPoint origin = view_.PixelDi(0, 0);
  tavix::testing::Mouse(&view_, QEvent::MouseButtonPress, QPoint(250, 250));
  QMouseEvent drag(QEvent::MouseMove, QPointF(270, 230),
                   QPointF(view_.mapToGlobal(QPoint(270, 230))), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&view_, &drag);
  tavix::testing::Mouse(&view_, QEvent::MouseButtonRelease, QPoint(270, 230));
  EXPECT_EQ(view_.PixelDi(0, 0), origin + QPoint(20, -20));
  EXPECT_EQ(view_.Immagine().pixel(origin + QPoint(20, 5)) & 0xFFFFFF, kGreen);  // the Y axis moved
  view_.ResetOffset();
  EXPECT_EQ(view_.PixelDi(0, 0), origin);
}

TEST_F(Grafica2DFresaTest, TheDistanceIsPointerMinusAnchor) {
  Paint();
  tavix::testing::Mouse(&view_, QEvent::MouseMove, QPoint(260, 240));
  EXPECT_EQ(view_.EtichettaCoordinate()->text().toStdString(), "X 10.000 Y 10.000");
  MouseRight(QEvent::MouseButtonPress, QPoint(300, 300), Qt::RightButton);
  MouseRight(QEvent::MouseMove, QPoint(250, 350), Qt::RightButton);
  EXPECT_EQ(view_.EtichettaCoordinate()->text().toStdString(), "X -50.000 Y -50.000");
  EXPECT_TRUE(view_.EtichettaMobile()->isVisibleTo(&view_));
  EXPECT_EQ(view_.EtichettaMobile()->text().toStdString(), "X 0.000 Y -100.000");
  const QImage withCross = view_.Immagine().copy();
  MouseRight(QEvent::MouseButtonRelease, QPoint(250, 350), Qt::NoButton);
  EXPECT_FALSE(view_.EtichettaMobile()->isVisibleTo(&view_));
  EXPECT_NE(view_.Immagine(), withCross);  // the cross removed
  EXPECT_EQ(view_.Immagine().pixel(300, 295) & 0xFFFFFF, kBlack);
}

TEST_F(Grafica2DFresaTest, WildElementsAreIgnoredOrDrawnAtTheEdge) {
  Paint();
  view_.AggiungiRetta(10, 10, 0, 0, 0, 4);
  view_.AggiungiArco(0, 0, 10, 10, 5, 5, 1, -1);
  EXPECT_EQ(view_.NumeroElementi(), 0u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double huge = 1e300;
  view_.AggiungiRetta(huge, -huge, nan, 0, 0, 0);
  view_.AggiungiArco(-huge, -huge, huge, huge, nan, huge, 1, 0);
  view_.AggiungiCerchioPieno(huge);
  view_.DisegnaUtensile(nan, huge, huge);
  EXPECT_EQ(view_.NumeroElementi(), 3u);
}

}  // namespace
