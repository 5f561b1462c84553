// The lathe plotter's map and primitives on its memory image (pixel probes).
#include "hmibase/plotter_tornio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"

namespace {

using tavix::testing::CountColour;

constexpr QRgb kWhite = 0xFFFFFF, kCyan = 0x00FFFF, kYellow = 0xFFFF00, kBlue = 0x0000FF,
               kMagenta = 0xFF00FF;

class PlotterTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    plotter_.resize(891, 400);
    plotter_.Inizializza(nullptr);
    plotter_.Scala = 1.0;  // 1 mm = 100 logical units, about 3.4 pixels
  }
  QRgb At(double z, double x) {
    const QPoint p = plotter_.Pixel(plotter_.Logico(z), plotter_.Logico(x));
    return plotter_.Memoria().Image().pixel(p) & 0xFFFFFF;
  }
  // Pixels of a colour in the machine-unit box (z1, x1)-(z2, x2).
  int In(QRgb colour, double z1, double x1, double z2, double x2) {
    const QPoint a = plotter_.Pixel(plotter_.Logico(z1), plotter_.Logico(x1));
    const QPoint b = plotter_.Pixel(plotter_.Logico(z2), plotter_.Logico(x2));
    return CountColour(plotter_.Memoria().Image(), colour, QRect(a, b).normalized());
  }
  int Lit() { return 891 * 400 - CountColour(plotter_.Memoria().Image(), 0); }

  CPlotter2DTornio plotter_;
};

TEST_F(PlotterTest, MachineValuesBecomeLogicalUnitsRoundedAwayFromZero) {
  plotter_.Scala = 10.0;
  EXPECT_EQ(plotter_.Logico(12.25), 123);
  EXPECT_EQ(plotter_.Logico(-4.25), -43);
  // A scale of 0 or below, or not a number, counts as 10.
  for (double bad : {0.0, -2.0, std::nan("")}) {
    plotter_.Scala = bad;
    EXPECT_EQ(plotter_.Logico(12.25), 123) << bad;
  }
  // Logical (0, 0) at the centre, X upwards.
  EXPECT_EQ(plotter_.Pixel(0, 0), QPoint(445, 200));
  EXPECT_LT(plotter_.Pixel(0, 1000).y(), 200);
  EXPECT_GT(plotter_.Pixel(1000, 0).x(), 445);
}

TEST_F(PlotterTest, LinesOfEachFamilyInTheirColourWithOrWithoutTheirMirror) {
  struct Case {
    const char* what;
    std::function<void()> draw;
    QRgb colour;
    bool mirrored;
  };
  CPlotter2DTornio& p = plotter_;
  const Case cases[] = {
      {"A feed", [&] { p.LineA(100, 50, 0, 50, 0); }, kWhite, true},
      {"A rapid", [&] { p.LineARapido(100, 50, 0, 50, 0); }, kCyan, false},
      {"T feed", [&] { p.LineTA(100, 50, 0, 50, 0); }, kYellow, true},
      {"T rapid", [&] { p.LineTARapido(100, 50, 0, 50, 0); }, kBlue, false},
      {"Sv from its own point",
       [&] {
         p.SetPointSv(0, 50);
         p.LineSv(100, 50, -80, -80, 0);
       },
       kMagenta, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.Memoria().Image().fill(Qt::black);
    c.draw();
    EXPECT_EQ(At(50, 50), c.colour);
    EXPECT_EQ(At(50, -50), c.mirrored ? c.colour : 0u);
    EXPECT_EQ(In(c.colour, -80, -80, -10, -10), 0);  // nothing from the unread start
  }
  EXPECT_EQ(p.PuntoSv, QPoint(p.Logico(100), p.Logico(50)));
  EXPECT_EQ(p.UltimoPuntoTA, QPointF(100, 50));
}

TEST_F(PlotterTest, ArcsStepAboutTheirCentreAndKeepTheirMirror) {
  CPlotter2DTornio& p = plotter_;
  // About (50, 30), radius 20, from (70, 30) counter-clockwise to (30, 30): over the top.
  p.PuntoA = QPoint(p.Logico(70), p.Logico(30));
  p.ArcARapido(30, 10, 70, 50, 30, 30, 2);
  EXPECT_GT(In(kCyan, 40, 45, 60, 52), 5);    // the top
  EXPECT_EQ(In(kCyan, 40, 8, 60, 15), 0);     // not the bottom
  EXPECT_GT(In(kCyan, 40, -52, 60, -45), 5);  // a rapid arc keeps its mirror
  EXPECT_EQ(p.PuntoA, QPoint(p.Logico(30), p.Logico(30)));
  // Direction 1 between the same points: from the end back to the current point, the other
  // half; together the whole circle.
  p.PuntoA = QPoint(p.Logico(70), p.Logico(30));
  p.ArcA(30, 10, 70, 50, 30, 30, 1);
  EXPECT_GT(In(kWhite, 40, 8, 60, 15), 5);
  EXPECT_EQ(In(kWhite, 40, 45, 60, 52), 0);
  // Family T: yellow, mirrored.
  p.Memoria().Image().fill(Qt::black);
  p.PuntoTA = QPoint(p.Logico(70), p.Logico(30));
  p.ArcTA(30, 10, 70, 50, 30, 30, 2);
  EXPECT_GT(In(kYellow, 40, 45, 60, 52), 5);
  EXPECT_GT(In(kYellow, 40, -52, 60, -45), 5);
}

TEST_F(PlotterTest, AnArcEndingAtItsStartDrawsNothingAndOneOffItsCircleClosesStraight) {
  CPlotter2DTornio& p = plotter_;
  const int c1 = p.Logico(30), c2 = p.Logico(70), y1 = p.Logico(10), y2 = p.Logico(50);
  const int sz = p.Logico(70), sx = p.Logico(30);
  p.ArcoSInverso(c1, y1, c2, y2, sz, sx, sz, sx);
  EXPECT_EQ(Lit(), 0);
  EXPECT_EQ(p.PassiUltimoArco(), 0);
  // The end lies far off the circle: 359 steps (718 degrees), then a straight segment.
  p.ArcoSInverso(c1, y1, c2, y2, sz, sx, p.Logico(150), sx);
  EXPECT_EQ(p.PassiUltimoArco(), 359);
  EXPECT_NE(At(120, 30), 0u);
  EXPECT_GT(In(0x00FF00, 40, 45, 60, 52), 5);  // the circle, in the page's green pen
}

}  // namespace
