// The drilling preview: the full view, tool groups, hole drawing, drilling progress, views,
// the grid warning, the mouse and the picture of a program of four tools.
#include "hmibase/grafica.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QWheelEvent>
#include <string>
#include <vector>

#include "hmibase/tests/view_fixture.h"
#include "platform/mfc/messages.h"

namespace {

using tavix::testing::CountColour;

// Drives the drilling preview in a 400 by 400 window and checks it by its lists, its view
// rectangle and the pixels of its screen. Holes come in through a program file or one by one as
// grey points; Visualizza then draws them, and ForaPunto turns them to their tool colour one at a
// time. Mouse and wheel events are sent to the inner window, and message boxes are caught in a
// list instead of being shown. Many expected figures rest on the full view of the default table,
// 800 units over 400 pixels, which makes 2 units a pixel.
constexpr QRgb kGreen = 0x00FF00, kYellow = 0xFFFF00, kCyan = 0x00FFFF, kGrey = 0x808080;

// COLORREF keeps red in its lowest byte and QRgb keeps blue there, so the value goes through
// QColor; the mask drops the alpha, as in the pixel comparisons.
QRgb Rgb(COLORREF c) { return mfc::ToQColor(c).rgb() & 0xFFFFFF; }

class GraficaTest : public tavix::testing::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    ASSERT_EQ(view_.Crea({0, 0, 400, 400}, page_.get()), 1);
    // The seam returns 1 at once, so no dialog blocks the test; the former seam is kept for
    // TearDown.
    old_ = mfc::SetMessageBoxSeam([this](QWidget*, const CString& text, const CString&, unsigned) {
      boxes_.push_back(text.Str());
      return 1;
    });
  }
  void TearDown() override {
    // The lambda holds this fixture's address, so it must be taken out before the fixture is
    // destroyed.
    mfc::SetMessageBoxSeam(old_);
    ViewTest::TearDown();
  }
  bool Load(const std::string& text) {
    return view_.CaricaFile(folder_.Write("p.mfr", text).c_str());
  }
  QImage Screen() { return view_.Finestra().Schermo(); }
  // World to pixel under the current view: after a zoom or pan the same point gives another pixel.
  QPoint At(double x, double y) { return view_.Finestra().Pixel(x, y); }
  QRgb Centre(double x, double y) { return Screen().pixel(At(x, y)) & 0xFFFFFF; }
  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    // Qt reports the buttons held after the event, hence none on a release.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, QPointF(at), QPointF(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(&view_.Finestra(), &event);
  }
  void Drag(QPoint from, QPoint to) {
    Mouse(QEvent::MouseButtonPress, from);
    Mouse(QEvent::MouseMove, to);
    Mouse(QEvent::MouseButtonRelease, to);
  }
  void Wheel(int delta) {
    // The pointer is off centre at (10, 10), yet the wheel test expects the same change on both
    // sides: the zoom is about the middle of the view.
    QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view_.Finestra(), &event);
  }
  // Fills the slots of a program row that a grey point is made from: position, diameter, tool and
  // depth.
  static tagELEMENTS Hole(double x, double y, int tool, double d, double depth) {
    tagELEMENTS e;
    e.dElements[2] = x;
    e.dElements[3] = y;
    e.dElements[6] = d;
    e.dElements[11] = tool;
    e.dElements[24] = depth;
    return e;
  }

  CGrafica view_;
  mfc::MessageBoxSeam old_;
  std::vector<std::string> boxes_;
};

TEST_F(GraficaTest, BeforeAnyLoadNothingMovesAndTheWindowIsBlack) {
  Wheel(120);
  Drag({10, 10}, {100, 100});
  view_.Zoom(0, 0, 100, 100);
  view_.Visualizza();
  // Without a program there is no scale to work with, so wheel, drag and zoom all leave the
  // default view.
  EXPECT_EQ(view_.Vista(), VistaMFR{});
  EXPECT_TRUE(view_.Finestra().TestoCoordinate().IsEmpty());
  EXPECT_EQ(CountColour(Screen(), 0x000000), 400 * 400);
  EXPECT_FALSE(view_.IsProgramLoad());
  EXPECT_FALSE(view_.CaricaFile(folder_.File("missing.mfr").c_str()));
}

TEST_F(GraficaTest, AProgramInsideTheTableSeesTheTableAndAMargin) {
  ASSERT_TRUE(Load(">Xmin = 10\n>Xmax = 300\n>Ymin = 10\n>Ymax = 200\nX10Y10T1D1#1\n"));
  // The table is 720 by 570 with a margin of 40. The width of 800 sets the square, and y is
  // centred on 285: 285 - 400 = -115 and 285 + 400 = 685.
  EXPECT_EQ(view_.Vista(), (VistaMFR{-40, 760, -115, 685}));
  // A box beyond the table widens it; the offsets move it.
  ASSERT_TRUE(Load(">Xmin = -100\n>Xmax = 1000\n>Ymin = 0\n>Ymax = 100\n>Yoffset = 20\nX1\n"));
  // The width is now 1100 + 80 = 1180. The y box, moved to 20..120, stays inside the table, so y
  // is 285 plus and minus 590.
  EXPECT_EQ(view_.Vista(), (VistaMFR{-140, 1040, -305, 875}));
}

TEST_F(GraficaTest, ToolRunsMakeGroupsAndTheDiameterMovesWithItsHole) {
  ASSERT_TRUE(Load("X1Y300T1D40#1\nX2Y100T1D2\nX3T2D1#1\nX4T1D1#1\n"));
  // Tool 1 appears twice because a group is a run of rows with one tool, not all the holes of that
  // tool.
  EXPECT_EQ(view_.ListaUtensili(), (CStringArray{"1", "2", "1"}));
  // Tool, diameter and the number after "#": the first run holds two holes but lists 1.
  EXPECT_EQ(view_.ListaDiametri(), (CStringArray{"1,40.000,1", "2,1.000,1", "1,1.000,1"}));
  ASSERT_EQ(view_.Gruppi().size(), 3u);
  const CGruppoUtensile& first = *view_.Gruppi()[0];
  ASSERT_EQ(first.Numero(), 2u);
  EXPECT_EQ(first.Foro(0).dY, 100);  // sorted by Y
  // The row with Y100 and D2 came second in the file; sorting must carry its diameter along to the
  // first place.
  EXPECT_EQ(first.Foro(0).dDiametro, 2);
  EXPECT_EQ(first.Foro(1).dDiametro, 40);
  EXPECT_TRUE(view_.Trova(2));
  // The argument is a tool number, not a group index: there are three groups but no tool 3.
  EXPECT_FALSE(view_.Trova(3));
}

TEST_F(GraficaTest, HolesAreOutlinesWithoutDepthDiscsWithItAndPixelsWhenSmall) {
  ASSERT_TRUE(Load("X200Y200T3D40#1\n>Depth = ON\nX400Y200K-5T2D40#1\nX600Y200K-5T4D1#1\n"));
  view_.Visualizza();
  const QImage screen = Screen();
  const QPoint outline = At(200, 200), disc = At(400, 200), dot = At(600, 200);
  EXPECT_EQ(screen.pixel(outline) & 0xFFFFFF, 0u);
  // D40 is 20 pixels across, so the outline passes 10 pixels right of the centre, inside this
  // small rectangle.
  EXPECT_GT(CountColour(screen, kGreen, QRect(outline.x() + 8, outline.y() - 2, 5, 5)), 0);
  EXPECT_EQ(screen.pixel(disc) & 0xFFFFFF, kYellow);
  EXPECT_EQ(screen.pixel(disc + QPoint(6, 0)) & 0xFFFFFF, kYellow);
  EXPECT_EQ(screen.pixel(dot) & 0xFFFFFF, kCyan);
  // D1 is half a pixel wide and is drawn as exactly one pixel.
  EXPECT_EQ(CountColour(screen, kCyan, QRect(dot - QPoint(3, 3), QSize(7, 7))), 1);
}

TEST_F(GraficaTest, DrilledHolesTurnToTheirColourInTheOrderOfAdding) {
  view_.AzzeraPunti();
  // Deliberately not in order of X, so that drilling by position instead of by arrival would fail.
  const double xs[] = {500, 100, 300};
  for (double x : xs) {
    const tagELEMENTS e = Hole(x, 100, 3, 40, 1);
    view_.AggiungiPuntoGrigio(&e);
  }
  const tagELEMENTS other = Hole(300, 400, 4, 40, 1);
  view_.AggiungiPuntoGrigio(&other);
  // Closes the series begun by AzzeraPunti, before the points are drawn.
  view_.FinePunti();
  view_.Visualizza();
  for (double x : xs) EXPECT_EQ(Centre(x, 100), kGrey);
  for (size_t k = 0; k < 3; ++k) {
    view_.ForaPunto(nullptr);
    // After k + 1 calls the first k + 1 holes are green and the others still grey, with no further
    // Visualizza in between.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Centre(xs[i], 100), i <= k ? kGreen : kGrey) << k;
  }
  view_.ForaPunto(nullptr);
  // The fourth call passes from the finished group of tool 3 to the one of tool 4.
  EXPECT_EQ(Centre(300, 400), kCyan);
  // Past the last hole nothing is left to drill.
  view_.ForaPunto(nullptr);
  view_.ForaPunto(nullptr);
  EXPECT_EQ(Centre(300, 400), kCyan);
  // A hole lowered below zero still takes a colour of the table.
  EXPECT_EQ(ColoreUtensile(-1), RGB(255, 0, 0));
  EXPECT_EQ(ColoreUtensile(-15), RGB(255, 202, 176));
  EXPECT_EQ(ColoreUtensile(3 - kUtenteNonForato), ColoreUtensile(8));
}

TEST_F(GraficaTest, ViewsOutsideTheLimitsAreRefusedAndPreviousGoesBackAndForth) {
  ASSERT_TRUE(Load("X1\n"));
  const VistaMFR full = view_.Vista();
  view_.Zoom(0, 0, 0.5, 10);
  view_.Zoom(0, 0, 2500, 100);
  // A side of 0.5 is too small and one of 2500 too large; a refused view leaves the current one in
  // place.
  EXPECT_EQ(view_.Vista(), full);
  view_.Zoom(100, 100, 0, 0);
  const VistaMFR square{0, 100, 0, 100};
  // Corners given in reverse are put in order; the fields of VistaMFR run left, right, bottom,
  // top.
  EXPECT_EQ(view_.Vista(), square);
  view_.ZoomPrevious();
  EXPECT_EQ(view_.Vista(), full);
  view_.ZoomPrevious();
  // The current and the previous view change places, so a second call returns to the square.
  EXPECT_EQ(view_.Vista(), square);
  view_.ZoomAll();
  EXPECT_EQ(view_.Vista(), full);
  // The wheel zooms by a tenth on each side.
  Wheel(120);
  // A tenth of 800 is 80: -40 + 80 = 40, 760 - 80 = 680, and likewise in y.
  EXPECT_EQ(view_.Vista(), (VistaMFR{40, 680, -35, 605}));
  Wheel(-120);
  // One step out takes a tenth of the present 640, so 40 - 64 = -24: it does not undo the step in.
  EXPECT_NEAR(view_.Vista().dXmin, -24, 1e-9);
}

TEST_F(GraficaTest, ATooDenseGridWarnsAndIsNotDrawn) {
  ASSERT_TRUE(Load("X1\n"));
  view_.Visualizza();
  EXPECT_FALSE(view_.SetGridEnabled(true, 0.01));
  EXPECT_EQ(boxes_, std::vector<std::string>{"Grid too dense !"});
  // The grid stays switched on although it was refused; only its drawing is left out.
  EXPECT_TRUE(view_.GetGridEnabled());
  view_.Visualizza();
  EXPECT_EQ(CountColour(Screen(), 0x4C4C4C), 0);
  EXPECT_TRUE(view_.SetGridEnabled(true, 50));
  view_.Visualizza();
  // A step of 50 is 25 pixels, and more than 400 grid pixels are more than one line can give.
  EXPECT_GT(CountColour(Screen(), 0x4C4C4C), 400);
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(GraficaTest, TheMouseReadsMeasuresAndPans) {
  ASSERT_TRUE(Load(">Unit = inch\nX1\n"));
  view_.Visualizza();
  Mouse(QEvent::MouseMove, {200, 200});
  // The middle of the window is (360, 285) in mm; divided by 25.4 that is 14.173 and 11.220.
  EXPECT_EQ(view_.Finestra().TestoCoordinate(), "x:  14.173 y:  11.220");
  // A drag of zero length changes nothing.
  const VistaMFR full = view_.Vista();
  Mouse(QEvent::MouseButtonPress, {50, 50});
  Mouse(QEvent::MouseButtonRelease, {50, 50});
  view_.SetPanMode(false);
  Mouse(QEvent::MouseButtonPress, {50, 50});
  Mouse(QEvent::MouseButtonRelease, {50, 50});
  EXPECT_EQ(view_.Vista(), full);
  EXPECT_TRUE(boxes_.empty());
  // The distance is in world units, not divided.
  view_.SetMeasureEnabled(true);
  Drag({100, 100}, {200, 100});
  // 100 pixels at 2 units each, although the program is in inches.
  EXPECT_EQ(boxes_, std::vector<std::string>{"200.000"});
  view_.SetMeasureEnabled(false);
  // A zoom rectangle.
  Drag({0, 0}, {100, 200});
  // The rectangle covers x -40..160 and y 285..685. To keep the pixels square the width grows from
  // 200 to 400 about x = 60.
  EXPECT_EQ(view_.Vista(), (VistaMFR{-140, 260, 285, 685}));
  view_.ZoomAll();
  view_.SetPanMode(true);
  Drag({200, 200}, {300, 200});
  // Dragging 100 pixels to the right moves the view 200 units to the left, so the picture follows
  // the pointer.
  EXPECT_EQ(view_.Vista().dXmin, full.dXmin - 200);
}

TEST_F(GraficaTest, ShapeCopiesAreOutlinedUnlessThereAre255Shapes) {
  const std::string shape =
      ">Shape = 2\n>Xmin = 10\n>Xmax = 50\n>Ymin = 10\n>Ymax = 50\n"
      ">Xoffset = 1,0\n>Xoffset = 2,100\nX20 Y20 T2 D1\n>EndShape\n";
  ASSERT_TRUE(Load(shape));
  view_.SetShapeEnabled(true);
  view_.Visualizza();
  const QRgb yellow = Rgb(ColoreUtensile(2));
  // The pixel is the upper left corner of the second copy's box, 10..50 moved by 100.
  EXPECT_GT(CountColour(Screen(), yellow, QRect(At(110, 30).x(), At(0, 50).y(), 1, 1)), 0);
  std::string many;
  for (int i = 0; i < kMaxOffsetShape; ++i) many += shape;
  ASSERT_TRUE(Load(many));
  view_.SetShapeEnabled(true);
  view_.Visualizza();
  EXPECT_EQ(boxes_, std::vector<std::string>{"Shape number too big !"});
  // Too many shapes warn once and switch the outlines off again.
  EXPECT_FALSE(view_.GetShapeEnabled());
}

TEST_F(GraficaTest, APictureOfFourTools) {
  // Depth, tool and diameter hold until a row changes them: K-1 stands only in the first row, yet
  // the later holes are filled, up to the last one with K999.
  ASSERT_TRUE(
      Load(">TotalHoles = 8\n>Xmin = 50\n>Xmax = 650\n>Ymin = 50\n>Ymax = 500\n"
           ">FiducialsEnable = 1\n>X1fiducial = 20\n>Y1fiducial = 20\n"
           ">D1fiducial = 30\n>Depth = ON\n"
           "X100Y100K-1T1D30#2\nX200Y100\nX300Y200T2D20#2\nX400Y200\n"
           "X500Y300T3D30#2\nX600Y300\nX200Y450T4D20#1\nX400Y450K999#1\n"));
  view_.SetShapeEnabled(true);
  view_.Visualizza();
  const QImage screen = Screen();
  QDir().mkpath(HMIBASE_SCREENS);
  EXPECT_TRUE(screen.save(HMIBASE_SCREENS "/drilling.png"));
  EXPECT_EQ(screen.pixel(At(100, 100)) & 0xFFFFFF, Rgb(ColoreUtensile(1)));
  EXPECT_EQ(screen.pixel(At(400, 200)) & 0xFFFFFF, Rgb(ColoreUtensile(2)));
  EXPECT_EQ(screen.pixel(At(600, 300)) & 0xFFFFFF, Rgb(ColoreUtensile(3)));
  EXPECT_EQ(screen.pixel(At(200, 450)) & 0xFFFFFF, Rgb(ColoreUtensile(4)));
  EXPECT_EQ(screen.pixel(At(400, 450)) & 0xFFFFFF, 0u);  // no depth: an outline
  // The table rectangle, dash-dot: coloured and gapped along its top edge.
  const int top = At(0, 570).y();
  const int dashes = CountColour(screen, 0xB2FFB2, QRect(At(100, 0).x(), top, 200, 1));
  EXPECT_GT(dashes, 50);
  // A solid line would give 200 pixels and a missing one 0, so a count in between shows the gaps.
  EXPECT_LT(dashes, 200);
  // The fiducial of diameter 30 is 15 pixels across and fits the 16-pixel square around (20, 20).
  EXPECT_GT(CountColour(screen, 0xFF0000, QRect(At(20, 20) - QPoint(8, 8), QSize(16, 16))), 0);
}

}  // namespace

namespace {

// Has no view of its own: GraficaTest makes one in SetUp, before a test could install its
// settings.
class GraficaAreaTest : public tavix::testing::ViewTest {};

TEST_F(GraficaAreaTest, TheTableAreaComesFromTheSettingsFile) {
  Install("[FORATRICE]\r\nAreaTavolaX=1000\r\n");
  ASSERT_TRUE(dati_.CaricaParametri());
  CGrafica view;
  ASSERT_EQ(view.Crea({0, 0, 100, 100}, page_.get()), 1);
  EXPECT_EQ(view.AreaX(), 1000);
  // The settings give only X, so Y keeps its default of 570.
  EXPECT_EQ(view.AreaY(), 570);
  // Without a parent window the creation reports failure with 0.
  EXPECT_EQ(view.Crea({0, 0, 100, 100}, nullptr), 0);
}

}  // namespace
