// The OpenGL viewer through its recording seam: header, loops, shapes, units, partial
// reloads and zoom, without a GL context.
#include "hmibase/grafic_viewer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <cmath>
#include <string>
#include <vector>

#include "hmibase/tests/view_fixture.h"
#include "platform/mfc/messages.h"

namespace {

// Loads small drilling programs into the viewer and checks what it would draw, with a recorder
// behind its drawing interface instead of OpenGL. Load writes the text to a file and hands over
// its path; the viewer opens a display list, sends the holes as loops and closes it, and the
// recorder files each loop under the newest list. The tests take the number of lists as the sign
// that a load was accepted, and read positions, sizes and colours from the last one. The viewport
// is set to 400 by 400 before a program is loaded, since the projection and the mouse figures
// follow from it.
struct Loop {
  float r, g, b;
  std::vector<float> xy;
  float CentreX() const { return (xy[0] + xy[12]) / 2; }  // vertices 0 and 6 face each other
  // Vertex 0 is the top of the loop and vertex 6 the bottom, so the difference of their y values
  // is positive.
  float Diameter() const { return xy[1] - xy[13]; }
};

class Recorder : public IDisegnoGL {
 public:
  // The lists belong to the fixture and are only pointed to, because the recorder itself is handed
  // over to the viewer.
  explicit Recorder(std::vector<std::vector<Loop>>* lists) : lists_(lists) {}
  void NuovaLista(unsigned lista) override {
    EXPECT_EQ(lista, kListaFori);
    lists_->emplace_back();
    open_ = true;
  }
  void FineLista() override { open_ = false; }
  void Anello(float r, float g, float b, const float* xy, int n) override {
    // A loop sent outside NuovaLista and FineLista would not belong to a display list.
    EXPECT_TRUE(open_);
    lists_->back().push_back({r, g, b, std::vector<float>(xy, xy + 2 * n)});
  }

 private:
  std::vector<std::vector<Loop>>* lists_;
  bool open_ = false;
};

constexpr const char* kHeader = ">TotalHoles = 4\n>Xmin = 0\n>Xmax = 200\n>Ymin = 0\n>Ymax = 100\n";

class GraficViewerTest : public tavix::testing::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    viewer_.ImpostaDisegno(std::make_unique<Recorder>(&lists_));
    // Square viewport: the 200 by 100 box of kHeader then has to grow in one direction only.
    viewer_.SetupOrtho(400, 400);
  }
  void Load(const std::string& text) {
    viewer_.CaricaProgramma(folder_.Write("p.mfr", text).c_str());
  }
  // Needs at least one accepted load before it, as back() on an empty vector is undefined.
  const std::vector<Loop>& Last() const { return lists_.back(); }

  CGraficViewer viewer_;
  std::vector<std::vector<Loop>> lists_;
};

TEST_F(GraficViewerTest, TheHeaderBoxWidenedToSquarePixels) {
  Load(std::string(kHeader) + "X10 Y5 T2 D0\n");
  ASSERT_EQ(lists_.size(), 1u);
  // The count is the header's TotalHoles; the program itself has a single hole row.
  EXPECT_EQ(viewer_.NumeroFori(), 4);
  const CGraficViewer::Box& box = viewer_.Proiezione();
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.right, 200);
  EXPECT_EQ(box.bottom, 0);
  // 200 units over 400 pixels make 2 pixels a unit, so the height of 100 is widened to 200,
  // upwards from the bottom edge.
  EXPECT_EQ(box.top, 200);
  // A header value is the number after its "=".
  Load(">Xmin = -12.5 ;3\n>Xmax = 100\n>Ymin = 0\n>Ymax = 112.5\nX1\n");
  // This box is 112.5 by 112.5, square already, and is taken as written.
  EXPECT_EQ(viewer_.Proiezione().left, -12.5);
  EXPECT_EQ(viewer_.Proiezione().right, 100);
}

TEST_F(GraficViewerTest, AYmaxTooFarAfterYminIsRefusedAndThePictureStays) {
  Load(std::string(kHeader) + "X10 Y5 T2 D1\n");
  ASSERT_EQ(lists_.size(), 1u);
  std::string late = ">Xmin = 0\n>Xmax = 50\n>Ymin = 0\n";
  for (int i = 0; i < 25; ++i) late += ";\n";
  Load(late + ">Ymax = 50\nX1\n");
  // 25 lines lie between Ymin and Ymax: no new list is made and the right edge stays 200, not 50.
  EXPECT_EQ(lists_.size(), 1u);
  EXPECT_EQ(viewer_.Proiezione().right, 200);
  // 24 lines between them are still a header.
  late = ">Xmin = 0\n>Xmax = 50\n>Ymin = 0\n";
  for (int i = 0; i < 24; ++i) late += ";\n";
  Load(late + ">Ymax = 50\nX1\n");
  EXPECT_EQ(lists_.size(), 2u);
  // A file that cannot be opened changes nothing.
  viewer_.CaricaProgramma(folder_.File("none.mfr").c_str());
  EXPECT_EQ(lists_.size(), 2u);
}

TEST_F(GraficViewerTest, AHoleIsATwelveVertexLoopInItsToolColour) {
  Load(std::string(kHeader) + "X10 Y5 T2 D0\nX20 T-1 D4\n");
  ASSERT_EQ(Last().size(), 2u);
  const Loop& hole = Last()[0];
  EXPECT_EQ(hole.xy.size(), 24u);
  EXPECT_FLOAT_EQ(hole.CentreX(), 10);
  // D0 would be invisible, so the hole is drawn 0.3 across; its top vertex lies at 5 + 0.15.
  EXPECT_NEAR(hole.Diameter(), 0.3f, 1e-5);
  EXPECT_FLOAT_EQ(hole.xy[1], 5.15f);  // a = 0: straight up
  EXPECT_EQ(hole.r, 1.0f);
  EXPECT_EQ(hole.g, 1.0f);
  EXPECT_EQ(hole.b, 0.0f);
  // A negative tool keeps to the table: colour 14, red.
  EXPECT_EQ(Last()[1].r, 1.0f);
  EXPECT_EQ(Last()[1].g, 0.0f);
  EXPECT_NEAR(Last()[1].Diameter(), 4, 1e-5);
  EXPECT_EQ(viewer_.CambiUtensile(), 2);
}

TEST_F(GraficViewerTest, ShapeCopiesLieWhereTheReaderPutsThem) {
  Load(std::string(kHeader) +
       ">Shape = 3\n>Xmin = 0\n>Xmax = 1\n>Ymin = 0\n>Ymax = 1\n>Xoffset = 1,100\n"
       ">Xoffset = 2,200\n>Xoffset = 3,300\nX5 Y1 T1 D1\n>EndShape\nX7\n");
  std::vector<float> xs;
  for (const Loop& l : Last()) xs.push_back(std::round(l.CentreX()));
  // The block is drawn once for each copy, X5 plus 100, 200 and 300; X7 comes after the block and
  // is not shifted.
  EXPECT_EQ(xs, (std::vector<float>{105, 205, 305, 7}));
  // A count beyond the offsets written: the copy is read once more, then the block ends.
  Load(std::string(kHeader) +
       ">Shape = 2000000000\n>Xoffset = 1,10\nX5\n>EndShape\nX7\n>Xoffset = 5,1\n>EndShape\n");
  xs.clear();
  for (const Loop& l : Last()) xs.push_back(std::round(l.CentreX()));
  // The huge count must not turn into as many loops, and the offset and end mark after the closed
  // block draw nothing.
  EXPECT_EQ(xs, (std::vector<float>{15, 15, 7}));
}

TEST_F(GraficViewerTest, UnitsSetTheGridStep) {
  Load(std::string(kHeader) + ">Unit = mm\nX1\n");
  EXPECT_EQ(viewer_.PassoGriglia(), 2.54);
  Load(std::string(kHeader) + ">Unit = inch\nX1\n");
  // Both steps are the same length, a tenth of an inch, given in the unit of the program.
  EXPECT_EQ(viewer_.PassoGriglia(), 0.1);
}

TEST_F(GraficViewerTest, APartialReloadDrawsTheFilteredToolsAndKeepsTheSummary) {
  Load(std::string(kHeader) + "X1 T1 D1 #2\nX2\nX3 T2 D2 #1\n");
  EXPECT_EQ(viewer_.Riepilogo(), (CStringArray{"1,1.000,2", "2,2.000,1"}));
  viewer_.ElaboraFileParziale();
  ASSERT_EQ(lists_.size(), 2u);
  // An empty filter selects no tool, yet a new, empty list still replaces the old picture.
  EXPECT_TRUE(Last().empty());
  viewer_.m_arrFiltro = {"2"};
  viewer_.ElaboraFileParziale();
  ASSERT_EQ(Last().size(), 1u);
  EXPECT_FLOAT_EQ(Last()[0].CentreX(), 3);
  EXPECT_EQ(viewer_.Riepilogo(), (CStringArray{"1,1.000,2", "2,2.000,1"}));
  EXPECT_TRUE(viewer_.ListaPronta());
}

TEST_F(GraficViewerTest, TheWheelZoomsInSteps) {
  Load(std::string(kHeader) + "X1\n");
  viewer_.Rotella(120);
  EXPECT_FLOAT_EQ(viewer_.Scala(), 2.0f);
  viewer_.Rotella(-120);
  EXPECT_FLOAT_EQ(viewer_.Scala(), 1.0f);
  viewer_.Zoom(1.5, false);
  viewer_.Rotella(-120);
  // The step depends on the scale: from 2 the wheel went down to 1, from 1.5 it goes to 1.4.
  EXPECT_FLOAT_EQ(viewer_.Scala(), 1.4f);
  for (int i = 0; i < 30; ++i) viewer_.Rotella(-120);
  // Thirty steps of 0.1 would pass zero, so the scale has to stop at 0.1; the tolerance is for
  // float rounding.
  EXPECT_GE(viewer_.Scala(), 0.1f - 1e-6f);
  viewer_.Zoom(3, true);
  EXPECT_NE(viewer_.TraslazioneX(), 0);
  // A factor of 0 resets the view, scale and translation together.
  viewer_.Zoom(0, true);
  EXPECT_EQ(viewer_.Scala(), 1.0f);
  EXPECT_EQ(viewer_.TraslazioneX(), 0);
  EXPECT_EQ(viewer_.TraslazioneY(), 0);
}

TEST_F(GraficViewerTest, DraggingPansAndTheReadOutFollowsTheCursor) {
  viewer_.resize(400, 400);
  Load(std::string(kHeader) + "X1\n");  // 200 units over 400 pixels
  const auto mouse = [&](QEvent::Type type, QPoint at) {
    // Moves report the left button as held even after the release, so the viewer has to end the
    // pan on the release event itself.
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, QPointF(at), QPointF(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(&viewer_, &event);
  };
  mouse(QEvent::MouseButtonPress, {100, 100});
  mouse(QEvent::MouseMove, {140, 90});
  // 40 pixels right at half a unit each are 20; 10 pixels up are 5, as y grows upwards in the
  // model and downwards on the screen.
  EXPECT_EQ(viewer_.TraslazioneX(), 20);
  EXPECT_EQ(viewer_.TraslazioneY(), 5);
  mouse(QEvent::MouseButtonRelease, {140, 90});
  mouse(QEvent::MouseMove, {100, 100});
  EXPECT_EQ(viewer_.TraslazioneX(), 20);  // the pan ended with the button
  // The pan is taken off: 100 / 2 - 20 = 30 and (400 - 100) / 2 - 5 = 145.
  EXPECT_EQ(viewer_.TestoCoordinate(), "x:  30.000 y: 145.000");
}

TEST_F(GraficViewerTest, ATooDenseGridWarns) {
  std::vector<std::string> boxes;
  auto old = mfc::SetMessageBoxSeam([&](QWidget*, const CString& text, const CString&, unsigned) {
    boxes.push_back(text.Str());
    return 1;
  });
  Load(std::string(kHeader) + ">Unit = inch\nX1\n");
  viewer_.GridEnable(true);
  Load(std::string(kHeader) + ">Unit = mm\nX1\n");
  viewer_.GridEnable(true);
  // The lambda refers to the local boxes, so the former seam must be back before the test returns.
  mfc::SetMessageBoxSeam(old);
  // Only the inch grid warns: its lines would be 0.2 pixels apart, those of the mm grid about 5.
  EXPECT_EQ(boxes, std::vector<std::string>{"Grid too dense !"});
}

}  // namespace
