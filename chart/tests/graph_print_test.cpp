// A graph printed onto a printer's page image: the original scale of a zoomed graph, the
// grey-scale printer, the legend under the chart.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <set>
#include <utility>

#include "chart/graph.h"
#include "chart/points_line.h"
#include "platform/mfc/device_context.h"

namespace diagrex {
namespace {

constexpr COLORREF kFirst = 0x0000FF, kSecond = 0x00A000;

// A page as a printer's context draws it: white, 96 dots per inch.
struct Page {
  explicit Page(int colours = 1 << 24) : image(600, 400, QImage::Format_RGB32), dc(image) {
    image.fill(Qt::white);
    dc.SetPrinter(true);
    dc.SetColourCount(colours);
  }
  QImage image;
  mfc::DeviceContext dc;
};

struct Printed : CCartesianGraph {
  Printed() : CCartesianGraph(0, 3) {
    auto* a = static_cast<CPointsLine*>(CreateLine(0, LinePoints, 10, 0, 10, kFirst, 0));
    auto* b = static_cast<CPointsLine*>(CreateLine(2, LinePoints, 10, 0, 10, kSecond, 0));
    for (int i = 0; i <= 10; ++i) a->SetValue(i, i), b->SetValue(i, 10 - i);
    a->SetName("Position");
    b->SetName("Speed");
  }
};

const mfc::CRect kPage{5, 5, 595, 395};

TEST(GraphPrint, AZoomedGraphPrintsItsOriginalScaleAndKeepsItsZoom) {
  Printed zoomed, plain;
  ASSERT_EQ(zoomed.ZoomScale(2, 4, 2, 4, 0), 1);
  Page a, b;
  CDraw::MonochromePrint = 0;
  zoomed.OnPrint(&a.dc, &kPage, 1, nullptr, 0, nullptr);
  plain.OnPrint(&b.dc, &kPage, 0, nullptr, 0, nullptr);
  EXPECT_EQ(a.image, b.image);
  EXPECT_EQ(zoomed.IsZoomed(), 1);
  EXPECT_DOUBLE_EQ(zoomed.GetInitialX(), 2);
  EXPECT_DOUBLE_EQ(zoomed.GetFinalY(), 4);
  // Without restoring, the zoom is printed.
  Page c;
  zoomed.OnPrint(&c.dc, &kPage, 0, nullptr, 0, nullptr);
  EXPECT_NE(c.image, b.image);
  // Both traces in their colours.
  std::set<QRgb> colours;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 600; ++x) colours.insert(b.image.pixel(x, y));
  EXPECT_TRUE(colours.count(mfc::ToQColor(kFirst).rgb()));
  EXPECT_TRUE(colours.count(mfc::ToQColor(kSecond).rgb()));
}

TEST(GraphPrint, TheLegendGoesUnderTheChartOnAColourPrinterOnly) {
  Printed g;
  Page colour, grey(2), chartOnly(2);
  g.OnPrintWithLegend(&colour.dc, &kPage, 0, nullptr, 0);
  // The legend's boxes (runs of ten pixels and more in a line's colour: the traces are one
  // pixel wide) inside the page's rectangle.
  auto boxRows = [&](COLORREF c) {
    int rows = 0, lowest = 0;
    for (int y = 0; y < 400; ++y) {
      int run = 0, longest = 0;
      for (int x = 0; x < 600; ++x) {
        run = colour.image.pixel(x, y) == mfc::ToQColor(c).rgb() ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      if (longest >= 10) ++rows, lowest = y;
    }
    return std::pair{rows, lowest};
  };
  for (COLORREF c : {kFirst, kSecond}) {
    const auto [rows, lowest] = boxRows(c);
    EXPECT_GT(rows, 5) << c;
    EXPECT_LT(lowest, kPage.bottom) << c;
  }
  mfc::CRect net;
  g.SetVideoMode();
  ASSERT_EQ(g.GetNetRectangle(&colour.dc, kPage, net), 1);

  // Two colours: black and white, and no legend.
  g.OnPrintWithLegend(&grey.dc, &kPage, 0, nullptr, 0);
  g.OnPrint(&chartOnly.dc, &kPage, 0, nullptr, 0, nullptr);
  EXPECT_EQ(grey.image, chartOnly.image);
  // Inside the net, the lines black on white.
  int black = 0;
  for (int y = net.top; y <= net.bottom; ++y)
    for (int x = net.left; x <= net.right; ++x) {
      const QRgb p = grey.image.pixel(x, y);
      ASSERT_TRUE(p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255)) << x << "," << y;
      black += p == qRgb(0, 0, 0);
    }
  EXPECT_GT(black, 500);
  CDraw::MonochromePrint = 0;
}

TEST(GraphPrint, LegendDimensions) {
  Page page;
  CCartesianGraph unnamed(0, 2, LinePoints);
  mfc::CRect band{0, 0, 400, 100};
  QSize cell;
  int rows = 0, columns = 0;
  EXPECT_EQ(unnamed.GetLegendDimensions(&page.dc, band, cell, rows, columns, 1), 0);
  Printed g;
  ASSERT_EQ(g.GetLegendDimensions(&page.dc, band, cell, rows, columns, 1), 1);
  EXPECT_EQ(rows, 1);
  EXPECT_GE(columns, 2);
  EXPECT_EQ(band.bottom, cell.height());
  mfc::CRect narrow{0, 0, 10, 100};
  EXPECT_EQ(g.GetLegendDimensions(&page.dc, narrow, cell, rows, columns, 1), 0);
  mfc::CRect column{0, 0, 400, 100};
  ASSERT_EQ(g.GetLegendDimensions(&page.dc, column, cell, rows, columns, 0), 1);
  EXPECT_EQ(columns, 1);
  EXPECT_EQ(g.DrawLegend(&page.dc, column, cell, 0, columns, 0), 0);
}

}  // namespace
}  // namespace diagrex
