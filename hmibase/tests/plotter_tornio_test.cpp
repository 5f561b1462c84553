// The lathe plotter's map and primitives on its memory image (pixel probes).
#include "hmibase/plotter_tornio.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"
#include "hmibase/tests/traccia_tornio.h"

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
    const QImage& image = plotter_.Memoria().Image();
    return CountColour(image, colour, QRect(a, b).normalized().intersected(image.rect()));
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

using tavix::testing::Traccia;

TEST_F(PlotterTest, TheReplayDrawsEachRecordByItsKindAndSkipsWhatItCannotDraw) {
  const double nan = std::nan("");
  Traccia()
      .Add({{2, 2}, {3, 1}, {9, 100}, {11, 0}, {12, 50}, {23, -100}, {24, 50}})  // A feed line
      .Add({{2, 2}, {3, 1}, {9, 0}, {11, 0}, {12, 35}, {23, -100}, {24, 35}})    // A rapid line
      .Add({{2, 2}, {3, 1}, {9, 100}, {11, nan}, {12, 20}, {23, 0}, {24, 20}})   // skipped
      .Add({{2, 2}, {3, 1}, {9, 100}, {11, 1e12}, {12, 20}, {23, 0}, {24, 20}})  // skipped
      .Add({{2, 2}, {3, 21}, {11, 60}, {12, 20}})                                // Sv point only
      .Add({{2, 4}, {3, 22}, {11, 20}, {12, 20}, {20, 40}, {21, 20}})  // Sv arc, over the top
      .Add({{2, 7}, {3, 1}, {9, 100}, {11, 300}, {12, 60}})            // no such motion
      .Write(folder_.File("TORNIO.BIN"), 100);                         // a short last record
  plotter_.FileTraccia = folder_.File("TORNIO.BIN");
  plotter_.Clean();  // the background, then the replay
  EXPECT_EQ(At(-50, 50), kWhite);
  EXPECT_EQ(At(-50, -50), kWhite);
  EXPECT_EQ(At(-50, 35), kCyan);
  EXPECT_EQ(At(-50, -35), 0u);
  EXPECT_EQ(In(kWhite, -60, 18, -40, 22), 0);
  EXPECT_GT(In(kMagenta, 30, 35, 50, 42), 5);
  EXPECT_GT(In(kMagenta, 30, -42, 50, -35), 5);
  EXPECT_EQ(In(kMagenta, 2, 2, 18, 8), 0);  // the Sv point moved without a line
  EXPECT_EQ(plotter_.PuntoSv, QPoint(plotter_.Logico(20), plotter_.Logico(20)));
  QDir().mkpath(HMIBASE_SCREENS);
  EXPECT_TRUE(plotter_.Memoria().Image().save(HMIBASE_SCREENS "/lathe_plotter.png"));

  // Kind 32 draws the same magenta line as kind 22 with a straight move.
  Traccia()
      .Add({{2, 2}, {3, 31}, {11, 0}, {12, 10}})
      .Add({{2, 9}, {3, 32}, {11, 100}, {12, 10}})
      .Write(folder_.File("SV.BIN"));
  plotter_.FileTraccia = folder_.File("SV.BIN");
  plotter_.Rileggi();
  EXPECT_EQ(At(50, 10), kMagenta);
  EXPECT_EQ(At(50, -10), kMagenta);
  // A missing file draws nothing.
  plotter_.Memoria().Image().fill(Qt::black);
  plotter_.FileTraccia = folder_.File("MISSING.BIN");
  plotter_.Rileggi();
  EXPECT_EQ(Lit(), 0);
}

// The replay draws with one painter; the picture is the one the single operations draw.
TEST_F(PlotterTest, TheReplayDrawsTheSamePictureAsTheOperationsOneByOne) {
  Traccia()
      .Add({{2, 2}, {3, 1}, {9, 100}, {11, 0}, {12, 50}, {23, -100}, {24, 50}})
      .Add({{2, 4}, {3, 1}, {9, 0}, {11, 20}, {12, 30}, {20, 10}, {21, 40}})
      .Add({{2, 2}, {3, 2}, {9, 100}, {11, 30}, {12, 10}, {23, -30}, {24, 5}})
      .Add({{2, 3}, {3, 2}, {9, 100}, {11, 60}, {12, 15}, {20, 45}, {21, 10}})
      .Add({{2, 2}, {3, 21}, {11, -60}, {12, 20}})
      .Add({{2, 4}, {3, 22}, {11, -20}, {12, 20}, {20, -40}, {21, 20}})
      .Write(folder_.File("SAME.BIN"));
  plotter_.FileTraccia = folder_.File("SAME.BIN");
  plotter_.Rileggi();
  CPlotter2DTornio single;
  single.resize(891, 400);
  single.Inizializza(nullptr);
  single.Scala = 1.0;
  single.LineA(0, 50, -100, 50, 1);
  const double r1 = std::hypot(20 - 10, 30 - 40);
  single.ArcARapido(10 - r1, 40 - r1, 10 + r1, 40 + r1, 20, 30, 2);
  single.LineTA(30, 10, -30, 5, 1);
  const double r2 = std::hypot(60 - 45, 15 - 10);
  single.ArcTA(45 - r2, 10 - r2, 45 + r2, 10 + r2, 60, 15, 1);
  single.SetPointSv(-60, 20);
  single.ArcSv(-60, 0, -20, 40, -20, 20, 2);
  EXPECT_GT(Lit(), 500);
  EXPECT_TRUE(plotter_.Memoria().Image() == single.Memoria().Image());
}

TEST_F(PlotterTest, TheBackgroundHasAxesGridScaleTicksAndTheProcessTextWithTwoProcesses) {
  CPlotter2DTornio& p = plotter_;
  p.Scala = 10.0;
  p.ImpostazioneTestiProcessi("Programma: ", "Processo: ", 1);
  p.TestoProcesso("TORNIO");
  p.TestoPartProgram("ALBERO.PRG");
  p.Clean();
  const QImage& image = p.Memoria().Image();
  EXPECT_EQ(image.pixel(p.Pixel(5000, 0)) & 0xFFFFFF, 0x00FF00u);  // the Z axis
  EXPECT_EQ(image.pixel(p.Pixel(0, 3000)) & 0xFFFFFF, 0x00FF00u);  // the X axis
  const int division = static_cast<int>(p.EstensioneZ / p.DivisioniZ);
  EXPECT_EQ(image.pixel(p.Pixel(division, 2000)) & 0xFFFFFF, 0x646464u);  // the grid
  EXPECT_EQ(image.pixel(5, 200) & 0xFFFFFF, 0xFFFF00u);                   // the left tick
  EXPECT_EQ(image.pixel(445, 395) & 0xFFFFFF, 0xFFFF00u);                 // the bottom one
  EXPECT_EQ(CountColour(image, kWhite, QRect(0, 0, 300, 14)), 0);         // one process: no text
  EXPECT_GT(CountColour(image, 0x00FF00, QRect(3, 319, 200, 14)), 10);    // the program text
  p.ImpostazioneTestiProcessi("Programma: ", "Processo: ", 2);
  p.Clean();
  EXPECT_GT(CountColour(image, kWhite, QRect(0, 0, 300, 14)), 10);
  EXPECT_EQ(p.TestoScala(), "200 mm");
  p.Scala = 0.1;
  EXPECT_EQ(p.TestoScala(), "2 mm");
  p.Scala = 1.0;
  EXPECT_EQ(p.TestoScala(), "20 mm");
  p.Scala = 0.0;
  EXPECT_EQ(p.TestoScala(), "200 mm");  // 0 counts as 10
}

TEST_F(PlotterTest, TheToolMarkerInvertsSoItsOldOutlineGoesAndTheImageComesBack) {
  CPlotter2DTornio& p = plotter_;
  p.LineA(50, 20, -50, 20, 0);
  const QImage before = p.Memoria().Image().copy();
  p.LineCA(0, 20, 0, 0, 0, 0, 0, 5, 1);  // a first marker removes nothing
  EXPECT_TRUE(p.UtensileVisibile);
  EXPECT_NE(p.Memoria().Image(), before);
  const QImage first = p.Memoria().Image().copy();
  // Within 200 logical units of the end the arc form leaves the marker where it is.
  p.ArcCA(0, 0, 0, 0, 1, 20, 0, 0, 20, 5, 0, 0, 1);
  EXPECT_EQ(p.Memoria().Image(), first);
  EXPECT_EQ(p.PosUtensile, QPointF(0, p.Logico(20)));
  // Moved away and back: each move inverts the old outline away, byte for byte.
  p.LineCARapido(20, 10, 0, 0, 0, 0, 0, 5, 3);
  EXPECT_NE(p.Memoria().Image(), first);
  p.LineCA(0, 20, 0, 0, 0, 0, 0, 5, 1);
  EXPECT_EQ(p.Memoria().Image(), first);
  p.UtensileVisibile = true;
  p.Pulisci();  // a redraw forgets the marker
  EXPECT_FALSE(p.UtensileVisibile);
  // Kind 9: the circle alone, its centre one radius to +Z and +X of the point.
  p.Memoria().Image().fill(Qt::black);
  p.UtensileVisibile = false;
  p.LineCA(0, 0, 0, 0, 0, 0, 0, 10, 9);
  const QImage& image = p.Memoria().Image();
  EXPECT_EQ(image.pixel(p.Pixel(p.Logico(10), p.Logico(10))) & 0xFFFFFF, 0u);  // the centre
  EXPECT_NE(image.pixel(p.Pixel(p.Logico(20), p.Logico(10))) & 0xFFFFFF, 0u);  // on the circle
  EXPECT_EQ(image.pixel(p.Pixel(p.Logico(5), 0)) & 0xFFFFFF, 0u);  // no edge from the point
}

// Trail drawn while the tool marker stands on it is drawn as if the marker were not there:
// moving the marker on leaves the trail whole, and the picture is the replay's with the marker
// where the tool stands.
TEST_F(PlotterTest, TrailDrawnUnderTheToolMarkerStaysWholeWhenTheMarkerMoves) {
  CPlotter2DTornio& p = plotter_;
  p.Clean();  // the background; no trace file yet
  p.LineCA(0, 20, 0, 0, 0, 0, 0, 5, 1);
  p.LineA(0, 20, 0, 0, 1);  // ends where the tool stands
  p.LineTA(20, 20, -20, 20, 1);
  p.ArcA(0, 10, 20, 30, 20, 20, 1);  // from the tool point
  p.LineCARapido(30, 10, 0, 0, 0, 0, 0, 3, 3);
  p.LineARapido(30, 10, 0, 20, 1);
  p.ArcTA(20, 0, 40, 20, 40, 10, 2);
  p.SetPointSv(30, 0);
  p.LineSv(30, 20, 0, 0, 1);  // through the second marker's edges
  p.LineCA(-20, 15, 0, 0, 0, 0, 0, 5, 4);
  const QImage drawn = p.Memoria().Image().copy();

  Traccia()
      .Add({{2, 2}, {3, 1}, {9, 100}, {11, 0}, {12, 20}, {23, 0}, {24, 0}})
      .Add({{2, 2}, {3, 2}, {9, 100}, {11, 20}, {12, 20}, {23, -20}, {24, 20}})
      .Add({{2, 3}, {3, 1}, {9, 100}, {11, 20}, {12, 20}, {20, 10}, {21, 20}})
      .Add({{2, 2}, {3, 1}, {9, 0}, {11, 30}, {12, 10}, {23, 0}, {24, 20}})
      .Add({{2, 4}, {3, 2}, {9, 100}, {11, 40}, {12, 10}, {20, 30}, {21, 10}})
      .Add({{2, 2}, {3, 21}, {11, 30}, {12, 0}})
      .Add({{2, 2}, {3, 22}, {11, 30}, {12, 20}})
      .Write(folder_.File("TRAIL.BIN"));
  p.FileTraccia = folder_.File("TRAIL.BIN");
  p.Clean();
  p.LineCA(-20, 15, 0, 0, 0, 0, 0, 5, 4);
  const QImage& redrawn = p.Memoria().Image();
  ASSERT_EQ(drawn.size(), redrawn.size());
  int unlike = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x)
      if (drawn.pixel(x, y) != redrawn.pixel(x, y)) ++unlike;
  EXPECT_EQ(unlike, 0) << "pixels unlike the replay's";
}

TEST_F(PlotterTest, APositionMarkerLeavesItsPixelAndMovesItsCross) {
  CPlotter2DTornio& p = plotter_;
  p.SetPixelRosso(10, 10);
  p.SetPixelRosso(10, 10);
  const QImage& image = p.Memoria().Image();
  EXPECT_EQ(CountColour(image, 0xFF0000), 1);   // the pixel, where the cross's arms meet
  EXPECT_GT(CountColour(image, 0xFFFFFF), 10);  // one cross, inverted black
  p.ClearPixelRosso();
  EXPECT_EQ(CountColour(image, 0xFF0000), 1);
  EXPECT_EQ(Lit(), 1);
  EXPECT_EQ(p.PuntoRosso, QPoint(1000, 1000));
  p.SetPixelGiallo(-10, 5);
  p.SetPixelGiallo(-20, 5);
  p.ClearPixelGiallo();
  EXPECT_EQ(CountColour(image, 0xFFFF00), 2);  // the trail
}

// The readout takes the plotter's own place in its page.
TEST(PlotterReadout, PagePointsBecomeMachineCoordinatesAndTheLabelsFollow) {
  QWidget page;
  page.resize(1000, 600);
  CPlotter2DTornio plotter(&page);
  plotter.setGeometry(30, 40, 891, 400);
  plotter.Inizializza(nullptr);
  page.show();
  double z = 1, x = 1;
  plotter.ConvertiPunto(30 + 445, 40 + 200, &z, &x);  // the client centre
  EXPECT_EQ(z, 0.0);
  EXPECT_EQ(x, 0.0);
  double z1 = 0;
  plotter.ConvertiPunto(30 + 446, 40 + 200, &z1, nullptr);
  EXPECT_NEAR(z1, 26207.0 / 891 * 0.1, 1e-9);  // about 2.94 at the default scale of 10
  plotter.Scala = 1.0;
  plotter.ConvertiPunto(30 + 446, 40 + 200, &z1, nullptr);
  EXPECT_NEAR(z1, 0.294, 0.001);
  plotter.ConvertiPunto(30 + 445, 40 + 199, nullptr, &x);
  EXPECT_GT(x, 0.0);  // X upwards
  plotter.Scala = 10.0;

  // A plain move: the position, yellow, at the top right; the point is the reference.
  plotter.VisualizzaPuntoBordo(30 + 545, 40 + 200);
  QLabel& position = *plotter.EtichettaPosizione;
  EXPECT_EQ(position.text(), "Z 294.130 X 0.000");
  EXPECT_EQ(position.palette().color(QPalette::WindowText), QColor(255, 255, 0));
  EXPECT_EQ(position.geometry().right(), 891 - 10 - 1);
  EXPECT_EQ(plotter.PixelRiferimento, QPoint(545, 200));
  // Measuring: the distance from the reference, white.
  plotter.VisualizzaPuntoDistanza(30 + 545, 40 + 190);
  EXPECT_EQ(position.text(), "Z 0.000 X 29.413");
  EXPECT_EQ(position.palette().color(QPalette::WindowText), QColor(255, 255, 255));
  // The floating label beside the point, to the left of it near the right edge, above it near
  // the bottom.
  CStaticQuoteTornio& label = *plotter.EtichettaQuote;
  plotter.VisualizzaPunto(30 + 100, 40 + 100);
  EXPECT_TRUE(label.isVisible());
  EXPECT_EQ(label.pos(), QPoint(100, 100));
  plotter.VisualizzaPunto(30 + 880, 40 + 395);
  EXPECT_EQ(label.pos(), QPoint(880 - label.width() - 20, 395 - label.height()));
  plotter.TogliQuote();
  EXPECT_FALSE(label.isVisible());

  // The reference cross inverts the image; a second time removes it.
  const QImage before = plotter.Memoria().Image().copy();
  plotter.VisualizzaCroceDistanza(0, 0);
  EXPECT_EQ(plotter.Memoria().Image().pixel(545, 195) & 0xFFFFFF, 0xFFFFFFu);
  plotter.VisualizzaPuntoRop();
  EXPECT_EQ(plotter.Memoria().Image(), before);
}

}  // namespace
