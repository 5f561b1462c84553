/*
 * Draws through device contexts onto small images and reads the pixels back, because the rules for
 * edges, joints and rounding show only there. Shapes are checked against exact pixels or counts.
 * Text set in a real font is checked by counting ink inside and outside a box, as glyph shapes
 * vary with the fonts installed. Printing goes to a PDF in the test's temporary folder. Each test
 * makes its own images and contexts, so their order does not matter.
 */
#include "platform/mfc/device_context.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPrinter>

namespace mfc {
namespace {

// Both carry full alpha, since pixel() on an RGB32 image reports it as 0xFF.
constexpr QRgb kWhite = 0xFFFFFFFFu, kBlack = 0xFF000000u;

QImage White(int w = 20, int h = 20) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::white);
  return image;
}

int CountOf(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == colour;
  return n;
}

// Inverting makes double drawing visible: a corner touched by two sides would turn white again.
TEST(DeviceContext, InvertedRectangleTouchesEachBorderPixelOnce) {
  QImage image = White();
  DeviceContext dc(image);
  dc.SelectNullBrush();
  dc.SetROP2(R2_NOT);
  dc.Rectangle(2, 3, 12, 10);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      const bool border =
          (x >= 2 && x <= 11 && (y == 3 || y == 9)) || (y >= 3 && y <= 9 && (x == 2 || x == 11));
      EXPECT_EQ(image.pixel(x, y), border ? kBlack : kWhite) << x << "," << y;
    }
  }
  // A second inversion of the same pixels has to give back the untouched image.
  dc.Rectangle(2, 3, 12, 10);
  EXPECT_EQ(image, White());
}

// The plotters' mapping: a window of 19800 x 11200 over the client with y up around the
// centre; logical points land where GDI puts them (halves away from zero), lines and pixels
// in logical units, the text upright, and a restored context back in device units.
TEST(DeviceContext, AnisotropicMappingPutsYUpAndRoundsAsGdi) {
  QImage image(198, 112, QImage::Format_RGB32);
  image.fill(Qt::black);
  DeviceContext dc(image);
  const int saved = dc.SaveDC();
  EXPECT_EQ(dc.SetMapMode(MM_ANISOTROPIC), MM_TEXT);
  EXPECT_EQ(dc.SetMapMode(7), 0) << "isotropic is the other class's";
  dc.SetWindowExt(19800, 11200);
  dc.SetViewportExt(198, -112);
  // One device pixel is now 100 logical units: x = 99 + lx / 100 and y = 56 - ly / 100, each
  // quotient rounded.
  dc.SetViewportOrg(99, 56);
  // The quotient is rounded before the origin is added: -50 gives -0.5, then -1, then 98, whereas
  // rounding 98.5 would give 99. Likewise (-866, -499) gives -9 and +5, hence (90, 61).
  struct Caso {
    QPoint logical, device;
  } casi[] = {{{0, 0}, {99, 56}},       {{100, 100}, {100, 55}},   {{50, 0}, {100, 56}},
              {{-50, 0}, {98, 56}},     {{49, -150}, {99, 58}},    {{-866, -499}, {90, 61}},
              {{9900, 5600}, {198, 0}}, {{-9900, -5600}, {0, 112}}};
  for (const Caso& c : casi) EXPECT_EQ(dc.LPtoDP(c.logical), c.device) << c.logical.x();
  dc.SelectPen(RGB(0, 255, 0));
  dc.MoveTo(0, 0);
  // 1000 units are 10 pixels, so the line runs from row 56 towards row 46 and stops one short of
  // it.
  dc.LineTo(0, 1000);  // up: rows 56 .. 47
  EXPECT_EQ(image.pixel(99, 56), 0xFF00FF00u);
  EXPECT_EQ(image.pixel(99, 47), 0xFF00FF00u);
  EXPECT_EQ(image.pixel(99, 46), kBlack) << "the end pixel is left out";
  EXPECT_EQ(image.pixel(99, 57), kBlack);
  dc.SetPixel(-866, -499, RGB(255, 0, 0));
  EXPECT_EQ(image.pixel(90, 61), 0xFFFF0000u);
  // Reading takes logical units as well, so the same point finds the pixel just set.
  EXPECT_EQ(dc.GetPixel(-866, -499), RGB(255, 0, 0));

  // Text at a logical point is the same picture as text at its device point.
  QImage upright(198, 112, QImage::Format_RGB32), mapped(198, 112, QImage::Format_RGB32);
  upright.fill(Qt::black), mapped.fill(Qt::black);
  DeviceContext a(upright), b(mapped);
  for (DeviceContext* d : {&a, &b}) d->SetTextColor(RGB(0, 255, 0)), d->SetBkTransparent(true);
  a.TextOut(49, 28, "<0,500 mm");
  b.SetMapMode(MM_ANISOTROPIC);
  b.SetWindowExt(19800, 11200);
  b.SetViewportExt(198, -112);
  b.SetViewportOrg(99, 56);
  // The same place as (49, 28) above: 99 - 50 = 49 and 56 - 28 = 28.
  b.TextOut(-5000, 2800, "<0,500 mm");
  // Without this, two empty pictures would pass the comparison below.
  EXPECT_GT(CountOf(mapped, 0xFF00FF00u), 10);
  EXPECT_EQ(mapped, upright);

  // The level was saved before any mapping was set, so restoring brings back the plain device
  // units.
  ASSERT_TRUE(dc.RestoreDC(saved));
  EXPECT_EQ(dc.GetMapMode(), MM_TEXT);
  EXPECT_EQ(dc.LPtoDP(QPoint(100, 100)), QPoint(100, 100));
}

TEST(DeviceContext, InvertedPolylineTouchesJointsOnce) {
  QImage image = White();
  DeviceContext dc(image);
  dc.SetROP2(R2_NOT);
  const QPoint points[] = {{2, 2}, {10, 2}, {10, 10}, {2, 10}, {2, 3}};
  dc.Polyline(points, 5);
  EXPECT_EQ(image.pixel(10, 2), kBlack);  // a joint, once
  EXPECT_EQ(image.pixel(2, 10), kBlack);
  EXPECT_EQ(image.pixel(2, 3), kWhite);  // the last point is left out
  // Each segment counts its start but not its end: three sides of 8 pixels, and 7 for the last,
  // which runs from row 10 to row 4.
  EXPECT_EQ(CountOf(image, kBlack), 8 + 8 + 8 + 7);
  dc.Polyline(points, 5);
  EXPECT_EQ(image, White());
}

TEST(DeviceContext, BoxesAndLinesLeaveRightBottomAndEndPixels) {
  QImage image = White();
  DeviceContext dc(image);
  dc.SelectPen(RGB(0, 0, 0));
  dc.SelectBrush(LogBrush{LogBrush::Solid, RGB(255, 0, 0), 0});
  dc.Rectangle(0, 0, 10, 10);
  EXPECT_EQ(image.pixel(9, 9), kBlack);
  EXPECT_EQ(image.pixel(10, 5), kWhite);
  EXPECT_EQ(image.pixel(5, 5), 0xFFFF0000u);
  // Covers columns 12 to 14 and rows 12 to 13, the right and bottom edges being left out.
  dc.FillRect({12, 12, 15, 14}, RGB(0, 0, 255));
  EXPECT_EQ(image.pixel(14, 13), 0xFF0000FFu);
  EXPECT_EQ(image.pixel(15, 13), kWhite);
  EXPECT_EQ(image.pixel(14, 14), kWhite);

  QImage line = White();
  DeviceContext ld(line);
  ld.MoveTo(1, 15);
  ld.LineTo(8, 15);
  EXPECT_EQ(line.pixel(7, 15), kBlack);
  EXPECT_EQ(line.pixel(8, 15), kWhite);
  // The position moves onto the end pixel although it was not drawn, so a line continued from here
  // would begin with it.
  EXPECT_EQ(ld.Position(), QPoint(8, 15));
}

TEST(DeviceContext, DottedPenAndClipping) {
  QImage image = White();
  DeviceContext dc(image);
  dc.SelectPen(LogPen{PS_DOT, 0, RGB(0, 0, 0)});
  dc.MoveTo(0, 0);
  dc.LineTo(12, 0);
  // Three on, three off.
  for (int x = 0; x < 12; ++x) EXPECT_EQ(image.pixel(x, 0) == kBlack, x % 6 < 3) << x;

  dc.SelectPen(RGB(0, 0, 0));
  EXPECT_EQ(dc.IntersectClipRect(5, 5, 10, 10), SIMPLEREGION);
  EXPECT_TRUE(dc.RectVisible({8, 8, 30, 30}));
  // The clip covers 5 to 9 both ways; this box starts at column 10 and ends before row 5, so they
  // share no pixel.
  EXPECT_FALSE(dc.RectVisible({10, 0, 30, 5}));
  dc.MoveTo(0, 7);
  dc.LineTo(20, 7);
  EXPECT_EQ(image.pixel(4, 7), kWhite);
  EXPECT_EQ(image.pixel(5, 7), kBlack);
  EXPECT_EQ(image.pixel(9, 7), kBlack);
  EXPECT_EQ(image.pixel(10, 7), kWhite);
  // The new box is cut with the clip already set, not put in its place; 0 to 2 and 5 to 9 have
  // nothing in common.
  EXPECT_EQ(dc.IntersectClipRect(0, 0, 3, 3), NULLREGION);
}

TEST(DeviceContext, SaveAndRestoreTheWholeState) {
  QImage image = White();
  DeviceContext dc(image);
  const int level = dc.SaveDC();
  dc.SelectPen(RGB(255, 0, 0));
  dc.SetROP2(R2_NOT);
  dc.IntersectClipRect(0, 0, 2, 2);
  // Selecting hands back the pen that was replaced, here the red one.
  EXPECT_EQ(dc.SelectPen(LogPen{PS_DASHDOT, 3, 0}).colour, RGB(255, 0, 0));  // the old object
  EXPECT_TRUE(dc.RestoreDC(level));
  // A restore uses up its level, so the same number fails the second time.
  EXPECT_FALSE(dc.RestoreDC(level));  // gone with the restore
  dc.MoveTo(5, 5);
  dc.LineTo(10, 5);
  EXPECT_EQ(image.pixel(6, 5), kBlack);  // copy mode, black pen, no clip again
}

TEST(DeviceContext, MaskOperationPaintsTheBrushWhereTheMaskIsWhite) {
  QImage image(4, 1, QImage::Format_RGB32);
  image.setPixel(0, 0, 0xFF102030u);
  image.setPixel(1, 0, 0xFF405060u);
  image.setPixel(2, 0, 0xFF708090u);
  image.setPixel(3, 0, 0xFFA0B0C0u);
  const QImage before = image;
  QImage mask(4, 1, QImage::Format_RGB32);
  mask.setPixel(0, 0, kWhite);
  mask.setPixel(1, 0, kBlack);
  mask.setPixel(2, 0, kWhite);
  mask.setPixel(3, 0, kBlack);
  DeviceContext dc(image);
  dc.SelectBrush(LogBrush{LogBrush::Solid, RGB(0, 255, 0), 0});
  dc.BitBlt(0, 0, 4, 1, mask, 0, 0, ROP_BRUSH_ON_WHITE);
  // White in the mask puts the brush's green here; the black neighbour keeps its old value.
  EXPECT_EQ(image.pixel(0, 0), 0xFF00FF00u);
  EXPECT_EQ(image.pixel(1, 0), before.pixel(1, 0));
  EXPECT_EQ(image.pixel(2, 0), 0xFF00FF00u);
  EXPECT_EQ(image.pixel(3, 0), before.pixel(3, 0));
  dc.BitBlt(0, 0, 4, 1, mask, 0, 0, SRCAND);
  // AND with black clears the pixel, which the mask operation before had left alone.
  EXPECT_EQ(image.pixel(1, 0), kBlack);
  dc.BitBlt(0, 0, 4, 1, before, 0, 0, SRCCOPY);
  EXPECT_EQ(image, before);
  // The copy starts one column left of the image, so its pixel 1 is the image's pixel 0.
  EXPECT_EQ(dc.CopyPixels(-1, 0, 2, 1).pixel(1, 0), before.pixel(0, 0));
}

TEST(DeviceContext, TextAlignmentAndUpdatedPosition) {
  QImage image = White(200, 60);
  DeviceContext dc(image);
  // Fixed metrics make the numbers independent of installed fonts: 7 per character gives "abc" a
  // width of 21, and 10 + 3 gives the height of 13.
  dc.SetFixedFontMetrics(FixedFontMetrics{7, 10, 3, 2});
  EXPECT_EQ(dc.GetTextExtent("abc"), QSize(21, 13));
  EXPECT_EQ(dc.GetTextMetrics().internalLeading, 2);
  dc.SetTextAlign(TA_UPDATECP);
  dc.MoveTo(10, 20);
  dc.TextOut(0, 0, "abcd");
  // With TA_UPDATECP the text starts at the current position and not at the 0, 0 passed in; four
  // characters move it from 10 to 10 + 28 = 38.
  EXPECT_EQ(dc.Position(), QPoint(38, 20));
  dc.SetTextAlign(TA_UPDATECP | TA_RIGHT);
  dc.TextOut(0, 0, "ab");
  // Right-aligned text moves the position left instead: 38 - 14 = 24.
  EXPECT_EQ(dc.Position(), QPoint(24, 20));
}

// Pixels of the text colour inside the box.
int InkIn(const QImage& image, const QRect& box) {
  int n = 0;
  // QRect's right() and bottom() are the last pixels inside, hence <=. Only pure black counts, so
  // softened glyph edges are left out, and the box has to lie within the image.
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) n += image.pixel(x, y) == kBlack;
  return n;
}

TEST(DeviceContext, AlignedTextLandsWhereItsAlignmentSays) {
  QImage image = White(200, 100);
  DeviceContext dc(image);
  dc.SetBkTransparent(true);
  dc.SelectFont(LogFont{-14, FW_BOLD, 0, false, false, false, "Arial"});
  // Digits without descenders, so that nothing of the text should hang below the baseline.
  const QSize extent = dc.GetTextExtent("8888");
  dc.SetTextAlign(TA_RIGHT | TA_BASELINE);
  dc.TextOut(100, 50, "8888");
  EXPECT_GT(InkIn(image, QRect(100 - extent.width(), 50 - extent.height(), extent.width(),
                               extent.height())),
            20);
  EXPECT_EQ(InkIn(image, QRect(101, 0, 99, 100)), 0);  // nothing right of the reference
  // The box starts at row 52, which leaves the rows next to the baseline to the font's rounding.
  EXPECT_EQ(InkIn(image, QRect(0, 52, 200, 48)), 0);   // nothing below the baseline

  QImage down = White(100, 100);
  DeviceContext dd(down);
  dd.SetBkTransparent(true);
  // The angle is in tenths of a degree, anticlockwise: 2700 is 270 degrees, so the text runs down
  // the image.
  dd.SelectFont(LogFont{-14, FW_NORMAL, 2700, false, false, false, "Arial"});
  dd.TextOut(50, 10, "8888");  // runs downwards, its top to the right... of x
  // The glyphs' tops face right and the reference point is at their top, so the ink lies left of
  // column 50.
  EXPECT_GT(InkIn(down, QRect(30, 10, 20, 60)), 20);
  EXPECT_EQ(InkIn(down, QRect(51, 0, 49, 100)), 0);
}

TEST(DeviceContext, DrawTextCentresAndClipsToItsBox) {
  QImage image = White(100, 40);
  DeviceContext dc(image);
  dc.SetBkTransparent(true);
  dc.SelectFont(LogFont{-12, FW_NORMAL, 0, false, false, false, "Arial"});
  // The text is far wider than the 40-pixel box, so centring it would spill over both sides if it
  // were not clipped.
  dc.DrawText("WWWWWWWWWWWWWWWWWWWWWWWW", {20, 10, 60, 30}, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  EXPECT_GT(InkIn(image, QRect(20, 10, 40, 20)), 20);
  EXPECT_EQ(InkIn(image, QRect(0, 0, 20, 40)) + InkIn(image, QRect(60, 0, 40, 40)), 0);
}

TEST(DeviceContext, HatchedBrushLeavesGapsTransparent) {
  QImage image = White();
  DeviceContext dc(image);
  dc.SetBkTransparent(true);
  dc.SelectNullPen();
  dc.SelectBrush(LogBrush{LogBrush::Hatch, RGB(0, 0, 0), HS_CROSS});
  dc.Rectangle(0, 0, 17, 17);
  const int ink = CountOf(image, kBlack);
  EXPECT_GT(ink, 16);
  // Some ink but less than a full 16 x 16 square, so the hatch has drawn its lines and left gaps
  // between them.
  EXPECT_LT(ink, 16 * 16);
}

TEST(DeviceContext, PrinterPagesGoToAPdfAndAnswerTheirCapabilities) {
  const QString file = QString::fromStdString(::testing::TempDir()) + "/dc_printer.pdf";
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(file);
  // The printer is set up in full before StartDoc, since Qt does not take such changes once
  // painting has begun.
  printer.setResolution(96);
  printer.setPageOrientation(QPageLayout::Landscape);
  printer.setColorMode(QPrinter::GrayScale);
  PrinterDC doc;
  ASSERT_TRUE(doc.StartDoc(printer));
  DeviceContext& dc = *doc.Dc();
  EXPECT_EQ(dc.GetDeviceCaps(LOGPIXELSX), 96);
  // Grey printing is expected to answer 2 colours.
  EXPECT_EQ(dc.GetDeviceCaps(NUMCOLORS), 2);
  // Landscape makes the page wider than it is high.
  EXPECT_GT(dc.GetDeviceCaps(HORZRES), dc.GetDeviceCaps(VERTRES));
  dc.Rectangle(10, 10, 100, 100);
  // The document has to be ended before the file is read, as the PDF is completed only then.
  EXPECT_TRUE(doc.EndDoc());
  QFile pdf(file);
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(pdf.read(5).startsWith("%PDF"));

  QPrinter nowhere(QPrinter::HighResolution);
  nowhere.setOutputFormat(QPrinter::PdfFormat);
  nowhere.setOutputFileName("/nonexistent-folder/x.pdf");
  PrinterDC failed;
  // The folder does not exist, so the output cannot be opened; the start reports that and leaves
  // no context to draw on.
  EXPECT_FALSE(failed.StartDoc(nowhere));
  EXPECT_EQ(failed.Dc(), nullptr);
}

}  // namespace
}  // namespace mfc
