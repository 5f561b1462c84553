// The surface drawn into an offscreen device context, checked pixel by pixel.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <set>
#include <string>

#include "chart/cartesian_draw.h"
#include "platform/mfc/device_context.h"

namespace diagrex {
namespace {

constexpr COLORREF kOutside = 0xC0C0C0, kGrid = 0x808080, kAxis = 0xFF0000, kLabel = 0x0000FF,
                   kMarker = 0x00FF00;

QRgb Rgb(COLORREF c) { return mfc::ToQColor(c).rgb(); }

struct PaintedSurface : CCartesianDraw {
  PaintedSurface() : CCartesianDraw(nullptr) {}
  using CDraw::markerShown_;
  mfc::CRect NetBox() const {
    mfc::CRect r;
    GetNetRectangle(r);
    return r;
  }
  CPoint At(double x, double y) const {
    CPoint p;
    FtoP({x, y}, p);
    return p;
  }
};

// A 400 × 300 chart of −10 … 10 on both axes, as a graph draws it.
struct Paint : ::testing::Test {
  Paint() : image(400, 300, QImage::Format_RGB32), dc(image) {
    image.fill(Rgb(kOutside));
    s.SetScale(-10, 10, -10, 10, 0);
    s.SetColors(0xFFFFFF, kOutside);
    s.SetLabelColors(kLabel, kLabel);
    s.SetMarkerColor(kMarker);
    s.SetMargins(12, 8, 6, 12, 0);  // room for the labels and the unit below
  }
  void Draw() {
    const mfc::CRect rect{0, 0, 400, 300};
    ASSERT_EQ(s.StartReDrawing(&dc, &rect), 1);
    s.SelFont(8, "Arial", 0);
    s.DrawBackground(0, 0xFFFFFF);
    s.DrawShadow(0);
    s.SelPen(kGrid, mfc::PS_DOT, 0);
    s.DrawGridX(5);
    s.DrawGridY(5);
    s.SelPen(kAxis, mfc::PS_SOLID, 0);
    s.DrawAxes();
    s.SelPen(0, mfc::PS_SOLID, 0);
    s.DrawNotchesX(2.5);
    s.DrawNotchesY(2.5);
    s.DrawLabelsX(5);
    s.DrawLabelsY(5);
    s.DrawXUnit("mm");
  }
  int Count(const QRect& box, COLORREF colour) const {
    int n = 0;
    const QRect inside = box.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x) n += image.pixel(x, y) == Rgb(colour);
    return n;
  }
  int Differences(const QImage& other, const QRect& box) const {
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) n += image.pixel(x, y) != other.pixel(x, y);
    return n;
  }
  QImage image;
  mfc::DeviceContext dc;
  PaintedSurface s;
};

TEST_F(Paint, PassesOpenOnceAndNeverOnANullContext) {
  const mfc::CRect rect{0, 0, 400, 300};
  EXPECT_EQ(s.StartDrawing(nullptr, &rect), 0);
  s.Line(-10, 0, 10, 0);  // outside a pass: nothing
  EXPECT_EQ(Count(image.rect(), kOutside), 400 * 300);
  ASSERT_EQ(s.StartDrawing(&dc, &rect), 1);
  EXPECT_EQ(s.StartDrawing(&dc, &rect), 0);
  s.SelPen(0, mfc::PS_SOLID, 3);
  s.StopDrawing();
  s.StopDrawing();                                  // nothing outside a pass
  EXPECT_EQ(dc.SelectPen(mfc::LogPen{}).width, 0);  // the pass's pen went with it
}

TEST_F(Paint, SurfaceShowsAxesGridNotchesAndLabels) {
  Draw();
  QDir().mkpath(CHART_SCREENS);
  image.save(QString(CHART_SCREENS) + "/surface.png");
  const mfc::CRect net = s.NetBox();
  const CPoint origin = s.At(0, 0);

  // The axes through the origin, away from the notches and grid lines.
  for (double v : {1.0, 3.7, -6.2, 8.9}) {
    EXPECT_EQ(image.pixel(origin.x, s.At(0, v).y), Rgb(kAxis)) << v;
    EXPECT_EQ(image.pixel(s.At(v, 0).x, origin.y), Rgb(kAxis)) << v;
  }
  // Dotted grid lines at ±5 only: along a free row, grey only in their two columns.
  std::set<int> gridColumns, gridRows;
  const int row = s.At(0, 2).y, column = s.At(2, 0).x;
  for (int x = net.left + 1; x < net.right; ++x)
    if (image.pixel(x, row) == Rgb(kGrid)) gridColumns.insert(x);
  for (int y = net.top + 1; y < net.bottom; ++y)
    if (image.pixel(column, y) == Rgb(kGrid)) gridRows.insert(y);
  EXPECT_EQ(gridColumns, (std::set<int>{s.At(-5, 0).x, s.At(5, 0).x}));
  EXPECT_EQ(gridRows, (std::set<int>{s.At(0, 5).y, s.At(0, -5).y}));
  const int dots = Count(QRect(s.At(5, 0).x, net.top + 1, 1, net.bottom - net.top - 1), kGrid);
  EXPECT_GT(dots, (net.bottom - net.top) / 3);
  EXPECT_LT(dots, (net.bottom - net.top) * 2 / 3);
  // Notches every 2.5 on the X axis: black 3 pixels above the axis.
  for (double x : {-10.0, -7.5, -2.5, 2.5, 7.5})
    EXPECT_EQ(image.pixel(s.At(x, 0).x, origin.y - 3), Rgb(0)) << x;
  EXPECT_NE(image.pixel(s.At(1.25, 0).x, origin.y - 3), Rgb(0));
  // A label under each labelled notch, left of each Y one, none between.
  for (double x : {-10.0, -5.0, 0.0, 5.0, 10.0}) {
    const int at = s.At(x, 0).x;
    EXPECT_GT(Count(QRect(at - 10, net.bottom + 2, 21, 16), kLabel), 4) << x;
  }
  EXPECT_EQ(Count(QRect(s.At(-7.5, 0).x - 2, net.bottom + 2, 5, 16), kLabel), 0);
  for (double y : {-10.0, -5.0, 0.0, 5.0, 10.0}) {
    const int at = s.At(0, y).y;
    EXPECT_GT(Count(QRect(0, at - 6, net.left - 3, 13), kLabel), 4) << y;
  }
  // The sunken frame: shadow above, white below.
  EXPECT_EQ(image.pixel(200, net.top - 1), Rgb(0x808080));
  EXPECT_EQ(image.pixel(200, net.bottom + 2), Rgb(0xFFFFFF));
  // The unit under the labels.
  mfc::CRect unit;
  s.GetXUnitRect(unit);
  EXPECT_GT(Count(unit.ToQRect(), kLabel), 4);
  s.StopDrawing();
}

TEST_F(Paint, CursorAndMarkerComeAndGoWithoutARepaint) {
  Draw();
  const QImage before = image;
  const mfc::CRect net = s.NetBox();
  const int x = s.At(2.5, 0).x;

  s.ShowCursor(2.5);
  s.ShowCursor(2.5);  // the first is erased by the second
  for (int y = net.top + 1; y <= net.bottom; ++y)
    ASSERT_EQ(image.pixel(x, y), ~before.pixel(x, y) | 0xFF000000u) << y;
  for (int y = 0; y < 300; ++y) ASSERT_EQ(image.pixel(x + 1, y), before.pixel(x + 1, y));
  s.ShowCursor(11.0);  // outside: hidden and kept off
  EXPECT_EQ(s.IsCursorOnX(), 0);
  EXPECT_EQ(image, before);

  s.ShowCursor(CCoord{2.5, 2.5});
  const CPoint p = s.At(2.5, 2.5);
  EXPECT_EQ(image.pixel(p.x + 1, p.y + 1), Rgb(kMarker));                    // the diamond's inside
  EXPECT_EQ(image.pixel(p.x - 4, p.y), ~Rgb(kMarker) | 0xFF000000u);         // its outline inverted
  EXPECT_EQ(image.pixel(p.x - 4, p.y - 4), before.pixel(p.x - 4, p.y - 4));  // a corner kept
  EXPECT_EQ(image.pixel(s.At(-8, 2.5).x, p.y), ~before.pixel(s.At(-8, 2.5).x, p.y) | 0xFF000000u);
  EXPECT_EQ(s.GetPointZone(p), ZoneMarker);
  s.HideCursor();
  EXPECT_EQ(image, before);
  EXPECT_EQ(s.markerShown_, 0);
  s.StopDrawing();
}

TEST_F(Paint, RubberBandsAndReadoutsLeaveThePictureAsItWas) {
  Draw();
  const QImage before = image;
  const mfc::CRect net = s.NetBox();
  mfc::CRect band;
  s.GetCursorTextRect(band);

  s.DrawZoom(nullptr, {100, 100}, {100, 100}, 0);  // equal points, no band: nothing
  EXPECT_EQ(image, before);
  s.DrawZoom(nullptr, {100, 100}, {200, 180}, 0);
  const QRect top(101, 101, 99, 1);  // the dotted top border, inverted
  EXPECT_GT(Differences(before, top), 40);
  EXPECT_LT(Differences(before, top), 70);
  EXPECT_GT(Count(band.ToQRect(), 0), 0);          // the read-out is written
  s.DrawZoom(nullptr, {120, 110}, {220, 200}, 0);  // moved: the old one erased
  EXPECT_EQ(Differences(before, top), 0);
  CZone zone;
  s.DrawZoom(&zone, {0, 0}, {0, 0}, 0);
  EXPECT_EQ(image, before);
  EXPECT_LT(zone.xFrom, zone.xTo);

  CExtent extent;
  s.DrawMeasure(nullptr, {100, 100}, {200, 180});
  s.DrawMeasure(&extent, {0, 0}, {0, 0});
  EXPECT_EQ(image, before);
  CInterval interval;
  s.DrawInterval(nullptr, {net.left - 20, 50}, {300, 50});
  EXPECT_EQ(image.pixel(net.left, 150), ~before.pixel(net.left, 150) | 0xFF000000u);
  s.DrawInterval(&interval, {0, 0}, {0, 0});
  EXPECT_EQ(image, before);
  EXPECT_DOUBLE_EQ(interval.from, -10);

  // A read-out wider than its band is not written; the band is still cleared.
  s.ShowCursorText(std::string(300, 'W'));
  EXPECT_EQ(Count(band.ToQRect(), kOutside), band.ToQRect().width() * band.ToQRect().height());
  s.StopDrawing();
}

TEST_F(Paint, PointsBackgroundTextAndPrintedColours) {
  const mfc::CRect rect{0, 0, 400, 300};
  ASSERT_EQ(s.StartDrawing(&dc, &rect), 1);
  s.SelPen(0, mfc::PS_SOLID, 0);
  const CPoint one[] = {{50, 60}};
  s.DrawLineQuickly(one, 1);  // one point shows as one pixel
  EXPECT_EQ(image.pixel(50, 60), Rgb(0));
  EXPECT_EQ(Count(image.rect(), 0), 1);

  // A background text twice as wide as the net area is made smaller to fit it.
  const mfc::CRect net = s.NetBox();
  const std::string text(40, 'M');
  mfc::LogFont font;
  font.height = -mfc::MulDiv(20, 96, 72);
  font.weight = mfc::FW_BOLD;
  dc.SelectFont(font);
  const int wide = dc.GetTextExtent(text).width();
  ASSERT_GT(wide, net.Width());
  s.DrawBackgroundText(text, 20 * 2 * wide / net.Width() / 2, 0x00FF00, "Arial");
  int left = 400, right = -1;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x)
      if (image.pixel(x, y) == Rgb(0x00FF00)) left = std::min(left, x), right = std::max(right, x);
  EXPECT_GE(left, net.left);
  EXPECT_LE(right, net.right);
  EXPECT_GT(right - left, net.Width() / 3);
  s.StopDrawing();
}

TEST_F(Paint, YAxisAtTheOriginOrTheLeftEdgeWithItsNotchesOnce) {
  struct Case {
    double xmin;
    double axisX;  // where the Y axis goes
  };
  for (const Case& c : {Case{-5, 0}, Case{2, 2}}) {
    image.fill(Rgb(0xFFFFFF));
    s.SetScale(c.xmin, 10, -10, 10, 0);
    const mfc::CRect rect{0, 0, 400, 300};
    ASSERT_EQ(s.StartDrawing(&dc, &rect), 1);
    s.SelPen(kAxis, mfc::PS_SOLID, 0);
    s.DrawAxes();
    const CPoint axis = s.At(c.axisX, 5.5);
    EXPECT_EQ(image.pixel(axis.x, axis.y), Rgb(kAxis)) << c.xmin;
    // Inverted, a notch drawn twice would vanish.
    dc.SetROP2(mfc::R2_NOT);
    s.DrawNotchesY(2.5);
    const CPoint notch = s.At(c.axisX, 2.5);
    EXPECT_EQ(image.pixel(notch.x + 2, notch.y), Rgb(0)) << c.xmin;
    const CPoint edge = s.At(c.xmin, 2.5);
    EXPECT_EQ(image.pixel(edge.x + 2, edge.y), Rgb(0)) << c.xmin;
    s.StopDrawing();
  }
}

TEST_F(Paint, FilledLinesReachTheValueZeroAndStepsTheirWidth) {
  const mfc::CRect rect{0, 0, 400, 300};
  ASSERT_EQ(s.StartDrawing(&dc, &rect), 1);
  image.fill(Rgb(0xFFFFFF));
  s.SelPen(COLOR_NONE, mfc::PS_SOLID, 0);
  s.SelBrush(kLabel, -1);
  const CPoint a = s.At(-5, 5), b = s.At(5, 5);
  const CPoint line[] = {a, b};
  s.FillLineQuickly(line, 2);
  const int zero = s.At(0, 0).y;
  EXPECT_EQ(image.pixel(200, (a.y + zero) / 2), Rgb(kLabel));
  EXPECT_EQ(image.pixel(200, zero + 3), Rgb(0xFFFFFF));  // not below the value 0
  EXPECT_EQ(image.pixel(200, a.y - 3), Rgb(0xFFFFFF));

  image.fill(Rgb(0xFFFFFF));
  s.SelPen(0, mfc::PS_SOLID, 0);
  const CPoint steps[] = {{100, 100}, {120, 110}};
  s.DrawLineJumping(steps, 2, 10, 0);
  EXPECT_EQ(image.pixel(95, 100), Rgb(0));   // the first step from x − 5 ...
  EXPECT_EQ(image.pixel(104, 100), Rgb(0));  // ... to x + 5
  EXPECT_EQ(image.pixel(105, 105), Rgb(0));  // the rise to the next value
  EXPECT_EQ(image.pixel(124, 110), Rgb(0));
  EXPECT_EQ(image.pixel(94, 100), Rgb(0xFFFFFF));
  s.StopDrawing();
}

TEST_F(Paint, PrintingTurnsColoursBlack) {
  struct Case {
    int monochrome;
    COLORREF pen;
    QRgb drawn;
    QRgb background;
  };
  for (const Case& c :
       {Case{1, 0x0000FF, Rgb(0), Rgb(0xFFFFFF)}, Case{0, 0xFFFFFF, Rgb(0), Rgb(0xFFFFFF)},
        Case{0, 0x0000FF, Rgb(0x0000FF), Rgb(0xFFFFFF)}}) {
    image.fill(Rgb(kOutside));
    CDraw::SetMonochromaticPrint(c.monochrome);
    const mfc::CRect rect{0, 0, 400, 300};
    ASSERT_EQ(s.StartPrinting(&dc, &rect), 1);
    s.DrawBackground(c.pen, 0x00FFFF);  // a yellow fill prints white
    s.SelPen(c.pen, mfc::PS_SOLID, 0);
    s.Line(-5, 0, 5, 0);
    const CPoint mid = s.At(0, 0);
    EXPECT_EQ(image.pixel(mid.x, mid.y), c.drawn) << c.monochrome << " " << c.pen;
    EXPECT_EQ(image.pixel(mid.x, mid.y - 20), c.background);
    EXPECT_EQ(s.IsPrintingNow(), 1);
    s.StopDrawing();
    EXPECT_EQ(s.IsPrintingNow(), 0);
  }
  CDraw::SetMonochromaticPrint(0);
}

}  // namespace
}  // namespace diagrex
