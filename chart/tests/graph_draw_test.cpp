// A graph shown in a window: the paint, incremental updates, the memory bitmap, the
// framework's order and the screenshot of a chart with two traces and the cursor.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <string>

#include "chart/graph.h"
#include "chart/points_line.h"
#include "platform/mfc/backed_window.h"

namespace diagrex {
namespace {

constexpr COLORREF kAxes = 0x00A000, kGrid = 0xFF0000, kInside = 0xFFFFFF, kOutside = 0xC0C0C0,
                   kSelection = 0xE0E0FF, kSine = 0x0000FF, kRamp = 0x800080;

QRgb Rgb(COLORREF c) { return mfc::ToQColor(c).rgb(); }

struct ShownGraph : CCartesianGraph {
  using CCartesianGraph::CCartesianGraph;
  const QImage* MemoryBitmap() const { return memoryBitmap_.get(); }
  CDraw& Surface() { return *GetDrawElement(); }
  using CGraph::SetRedrawFlag;
};

struct GraphWindow : ::testing::Test {
  explicit GraphWindow(unsigned long style = GS_SUNKEN_FRAME) : graph(style, 2) {
    window.resize(400, 300);
    graph.SetColors(kAxes, kGrid, kInside, kOutside, kSelection);
    graph.SetWindow(&window, 1000, nullptr);
    graph.SetName("Trace");
  }
  CPointsLine* Sine() {
    auto* line = static_cast<CPointsLine*>(graph.CreateLine(0, LinePoints, 100, 0, 10, kSine, 0));
    return line;
  }
  CPoint At(double x, double y) { return graph.FtoP({x, y}); }
  // The pixels that differ between two pictures, as their bounding box (empty: none).
  static QRect Changed(const QImage& a, const QImage& b) {
    QRect box;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x)
        if (a.pixel(x, y) != b.pixel(x, y)) box |= QRect(x, y, 1, 1);
    return box;
  }
  mfc::BackedWindow window;
  ShownGraph graph;
};

TEST_F(GraphWindow, AnUpdateDrawsOnlyTheNewSegment) {
  CPointsLine* line = Sine();
  ASSERT_EQ(graph.SetScale(0, 10, -1, 1, 0), 1);
  for (int i = 0; i <= 50; ++i) line->SetValue(i, std::sin(i * 0.1));
  window.UpdateWindow();
  EXPECT_EQ(graph.IsRedrawNeeded(), 0);
  const QImage before = window.BackingImage().copy();
  EXPECT_EQ(before.pixel(At(2, std::sin(2.0)).x, At(2, std::sin(2.0)).y), Rgb(kSine));

  for (int i = 51; i <= 60; ++i) line->SetValue(i, std::sin(i * 0.1));
  graph.Update(0);
  EXPECT_FALSE(window.GetUpdateRect(nullptr));
  const QRect changed = Changed(before, window.BackingImage());
  ASSERT_FALSE(changed.isEmpty());
  // Inside the segment from point 50 to 60, and its end drawn.
  QRect segment;
  for (int i = 50; i <= 60; ++i) {
    const CPoint p = At(i * 0.1, std::sin(i * 0.1));
    segment |= QRect(p.x, p.y, 1, 1);
  }
  EXPECT_TRUE(segment.adjusted(-1, -1, 1, 1).contains(changed))
      << changed.x() << "," << changed.y();
  EXPECT_GT(changed.width(), segment.width() / 2);

  // Nothing new: nothing drawn.
  const QImage after = window.BackingImage().copy();
  graph.Update(0);
  EXPECT_TRUE(Changed(after, window.BackingImage()).isEmpty());
}

TEST_F(GraphWindow, AChangedLineOrAPendingPaintIsNoUpdate) {
  CPointsLine* line = Sine();
  for (int i = 0; i <= 50; ++i) line->SetValue(i, 5);
  window.UpdateWindow();

  // A paint pending: the paint will draw, the update draws nothing.
  window.InvalidateRect(nullptr, false);
  const QImage pending = window.BackingImage().copy();
  for (int i = 51; i <= 60; ++i) line->SetValue(i, 8);
  graph.Update(0);
  EXPECT_TRUE(Changed(pending, window.BackingImage()).isEmpty());
  window.UpdateWindow();
  const CPoint p = At(5.5, 8);
  EXPECT_EQ(window.BackingImage().pixel(p.x, p.y), Rgb(kSine));

  // After a reset of the line the whole graph is drawn again.
  line->Reset();
  for (int i = 0; i <= 20; ++i) line->SetValue(i, 2);
  graph.Update(0);
  EXPECT_TRUE(window.GetUpdateRect(nullptr));
  EXPECT_EQ(graph.IsRedrawNeeded(), 1);
  window.UpdateWindow();
  EXPECT_EQ(graph.IsRedrawNeeded(), 0);
  const CPoint gone = At(5.5, 8), level = At(1, 2);
  EXPECT_NE(window.BackingImage().pixel(gone.x, gone.y), Rgb(kSine));
  EXPECT_EQ(window.BackingImage().pixel(level.x, level.y), Rgb(kSine));

  // Now the next update draws at once.
  line->Reset();
  graph.Update(1);
  EXPECT_FALSE(window.GetUpdateRect(nullptr));
  EXPECT_EQ(graph.IsRedrawNeeded(), 0);
}

struct MemoryWindow : GraphWindow {
  MemoryWindow() : GraphWindow(GS_MEMORY_BITMAP) {}
};

TEST_F(MemoryWindow, AResizeMakesANewBitmapAndAFullDrawing) {
  CPointsLine* line = Sine();
  for (int i = 0; i <= 100; ++i) line->SetValue(i, i * 0.1);
  window.UpdateWindow();
  ASSERT_NE(graph.MemoryBitmap(), nullptr);
  EXPECT_EQ(graph.MemoryBitmap()->size(), QSize(400, 300));
  const QImage first = *graph.MemoryBitmap();
  EXPECT_TRUE(Changed(first, window.BackingImage()).isEmpty());  // the paint is the bitmap

  const mfc::CRect smaller{0, 0, 200, 150};
  graph.SetRect(&smaller);
  graph.ReDraw(0);
  ASSERT_NE(graph.MemoryBitmap(), nullptr);
  EXPECT_EQ(graph.MemoryBitmap()->size(), QSize(200, 150));
  const CPoint p = At(5, 5);
  ASSERT_LT(p.x, 200);
  EXPECT_EQ(graph.MemoryBitmap()->pixel(p.x, p.y), Rgb(kSine));
  EXPECT_EQ(window.BackingImage().pixel(p.x, p.y), Rgb(kSine));

  // The style bit gone, the bitmap goes with it.
  graph.DelStyle(GS_MEMORY_BITMAP);
  EXPECT_EQ(graph.MemoryBitmap(), nullptr);
}

TEST_F(GraphWindow, TheFrameworkDrawsInItsOrder) {
  ASSERT_EQ(graph.SetScale(-10, 10, -10, 10, 0), 1);
  graph.SetIntervalsX(5, 5, 5);
  graph.SetIntervalsY(5, 5, 5);
  ASSERT_EQ(graph.SetSelectedArea(2, 8), 1);
  window.UpdateWindow();
  const QImage& image = window.BackingImage();
  // The selection under the grid: a grid line at x = 5 crosses it, dotted.
  int grid = 0, selection = 0;
  const int gx = At(5, 0).x;
  for (int y = At(0, 9).y; y <= At(0, 1).y; ++y) {
    grid += image.pixel(gx, y) == Rgb(kGrid);
    selection += image.pixel(gx, y) == Rgb(kSelection);
  }
  EXPECT_GT(grid, 5);
  EXPECT_GT(selection, 5);
  EXPECT_EQ(image.pixel(At(3, 3).x, At(3, 3).y), Rgb(kSelection));
  // The axes over the grid and the selection.
  EXPECT_EQ(image.pixel(At(0, 5).x, At(0, 5).y), Rgb(kAxes));
  EXPECT_EQ(image.pixel(At(5, 0).x, At(5, 0).y), Rgb(kAxes));
  // Label text outside the net, below the X axis's end.
  mfc::CRect net;
  graph.Surface().GetNetRectangle(net);
  int text = 0;
  for (int y = net.bottom + 2; y < 300; ++y)
    for (int x = At(10, 0).x - 15; x <= At(10, 0).x + 2; ++x)
      text += image.pixel(x, y) != Rgb(kOutside);
  EXPECT_GT(text, 3);
  // The name in the band above the net while the cursor is off.
  EXPECT_EQ(graph.GetCursorTextState(), CursorTextName);
  int name = 0;
  for (int y = 0; y < net.top; ++y)
    for (int x = 0; x < 400; ++x) name += image.pixel(x, y) != Rgb(kOutside);
  EXPECT_GT(name, 5);
}

TEST_F(GraphWindow, BandsOnTheWindowAndConstrainedEnds) {
  window.UpdateWindow();
  // Below the read-out band, which an ended band clears.
  mfc::CRect net;
  graph.Surface().GetNetRectangle(net);
  auto chart = [&] { return window.BackingImage().copy(0, net.top, 400, 300 - net.top); };
  const QImage clean = chart();
  const CPoint a = At(2, 2), b = At(6, 3);
  graph.DrawMeasure(nullptr, a, b, 1);
  EXPECT_NE(chart(), clean);
  CExtent measured;
  graph.DrawMeasure(&measured, a, b, 1);
  EXPECT_EQ(chart(), clean);  // the band taken off again
  EXPECT_NEAR(measured.dx, 4, 0.1);
  EXPECT_EQ(measured.dy, 0);  // constrained to the horizontal, the longer side
  const CPoint c = At(2, 8);
  graph.DrawPan(nullptr, a, c, 1);
  CExtent pan;
  graph.DrawPan(&pan, a, c, 1);
  EXPECT_EQ(pan.dx, 0);
  EXPECT_NEAR(pan.dy, -6, 0.1);
  EXPECT_EQ(chart(), clean);
  EXPECT_EQ(graph.GetGraphZone(At(5, 5)), ZoneGraph);
  const CCoord back = graph.PtoF(At(5, 5));
  EXPECT_NEAR(back.x, 5, 0.1);
  EXPECT_NEAR(back.y, 5, 0.1);
}

TEST_F(GraphWindow, WithoutAWindowDrawingBecomesDue) {
  ShownGraph alone;
  alone.SetRedrawFlag(0);
  alone.ShowCursor(3);
  EXPECT_TRUE(alone.IsCursorOn());  // the state changes, the drawing waits
  EXPECT_EQ(alone.IsRedrawNeeded(), 1);
  alone.Update(1);
  alone.ReDraw(0);
  CZone zone;
  alone.DrawZoom(&zone, {0, 0}, {10, 10}, 0);
}

TEST(GraphBands, ConstrainToAxis) {
  const struct {
    CPoint p2, constrained;
  } cases[] = {{{30, 15}, {30, 10}}, {{12, 40}, {10, 40}}, {{20, 20}, {20, 10}}, {{0, 0}, {0, 10}}};
  for (const auto& c : cases) {
    CPoint p2 = c.p2;
    ConstrainToAxis({10, 10}, p2);
    EXPECT_EQ(p2, c.constrained) << c.p2.x << "," << c.p2.y;
  }
}

void SaveScreen(const QImage& image, const char* name) {
  QDir().mkpath(CHART_SCREENS);
  image.save(QString(CHART_SCREENS) + "/" + name);
}

TEST_F(GraphWindow, ScreenshotTwoTracesAndTheCursor) {
  graph.SetPixelMargins(40, 24, 10, 30);
  CPointsLine* sine = Sine();
  auto* ramp = static_cast<CPointsLine*>(graph.CreateLine(1, LinePoints, 100, 0, 10, kRamp, 0));
  ASSERT_NE(ramp, nullptr);
  for (int i = 0; i <= 100; ++i) {
    sine->SetValue(i, std::sin(i * 0.1));
    ramp->SetValue(i, -1 + i * 0.02);
  }
  ASSERT_EQ(graph.SetScale(0, 10, -1, 1, 0), 1);
  window.UpdateWindow();
  graph.ShowCursor(5, 0);
  ASSERT_TRUE(graph.IsCursorOnLine(0));
  const QImage& image = window.BackingImage();
  SaveScreen(image, "graph.png");

  for (double x : {1.0, 3.3, 7.7}) {
    const CPoint s = At(x, std::sin(x)), r = At(x, -1 + x * 0.2);
    EXPECT_EQ(image.pixel(s.x, s.y), Rgb(kSine)) << x;
    EXPECT_EQ(image.pixel(r.x, r.y), Rgb(kRamp)) << x;
  }
  // The diamond in the sine's colour beside its centre.
  const CPoint c = At(5, std::sin(5.0));
  EXPECT_EQ(image.pixel(c.x - 2, c.y), Rgb(kSine));
  EXPECT_EQ(image.pixel(c.x + 2, c.y), Rgb(kSine));
  // The read-out in the band above the net.
  mfc::CRect net;
  graph.Surface().GetNetRectangle(net);
  int text = 0;
  for (int y = 0; y < net.top; ++y)
    for (int x = 0; x < 400; ++x) text += image.pixel(x, y) != Rgb(kOutside);
  EXPECT_GT(text, 10);
  EXPECT_EQ(graph.GetCursorTextState(), CursorTextLine);

  // Zoomed: the traces follow the new mapping and the X labels read 2 … 4.
  ASSERT_EQ(graph.ZoomScale(2, 4, -1, 1, 0), 1);
  graph.ReDraw(0);
  SaveScreen(image, "graph_zoomed.png");
  for (double x : {2.5, 3.5}) {
    const CPoint s = At(x, std::sin(x));
    EXPECT_EQ(image.pixel(s.x, s.y), Rgb(kSine)) << x;
  }
  EXPECT_DOUBLE_EQ(graph.GetLabelStepX(), 0.5);
  for (double x : {2.0, 4.0}) {
    int label = 0;
    const int lx = At(x, -1).x;
    for (int y = net.bottom + 3; y < 300; ++y)
      for (int px = std::max(0, lx - 14); px <= std::min(399, lx + 14); ++px)
        label += image.pixel(px, y) != Rgb(kOutside);
    EXPECT_GT(label, 3) << x;
  }
}

}  // namespace
}  // namespace diagrex
