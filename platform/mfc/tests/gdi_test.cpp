// The drawing primitives: isotropic mapping, arcs by radial points, flood fill and the
// inverting raster operation.
#include "platform/mfc/gdi.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using mfc::RGB;

// The colour must be given without alpha, as 0xRRGGBB, because each pixel is masked before it is
// compared.
int Count(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == colour;
  return n;
}

QImage Black(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::black);
  return image;
}

TEST(IsotropicMappingTest, TheSmallerScaleForBothAxesAndYUp) {
  mfc::IsotropicMapping mapping;
  mapping.SetWindowExt(500, 500);
  mapping.SetViewportExt(800, -400);
  mapping.SetViewportOrg(400, 200);
  // The candidates are 800/500 = 1.6 and 400/500 = 0.8, and the smaller serves both axes. The
  // negative viewport height only flips the sign of y, so (100, 100) lands at 400 + 80 = 480 and
  // 200 - 80 = 120.
  EXPECT_DOUBLE_EQ(mapping.ScaleX(), 0.8);
  EXPECT_DOUBLE_EQ(mapping.ScaleY(), -0.8);
  EXPECT_EQ(mapping.LPtoDP(100, 100), QPoint(480, 120));
  EXPECT_EQ(mapping.DPtoLP(QPoint(480, 120)), QPointF(100, 100));
  // Far outside: held, never undefined.
  const QPoint far =
      mapping.LPtoDP(std::numeric_limits<int>::max(), std::numeric_limits<int>::min());
  EXPECT_GT(far.x(), 1000000);
  // The smallest int times the negative y scale is a large positive number, so both coordinates
  // end up far on the positive side.
  EXPECT_GT(far.y(), 1000000);
  EXPECT_EQ(mfc::SaturateToInt(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(mfc::SaturateToInt(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(mfc::SaturateToInt(-1e300), std::numeric_limits<int>::min());
  // The fraction is cut towards zero; rounding down would give -3.
  EXPECT_EQ(mfc::SaturateToInt(-2.7), -2);
}

TEST(ArcTest, CounterClockwiseOnTheScreenFromTheFirstRayAndEqualRaysGiveTheWholeEllipse) {
  const QRect box(10, 10, 80, 80);  // centre (50, 50), radius 40
  QImage image = Black(100, 100);
  // The two points only give directions from the centre; here they also lie on the circle. Halfway
  // along the quarter both offsets are 40 * 0.707, about 28, which is the pixel checked next.
  mfc::DrawArc(image, box, QPoint(90, 50), QPoint(50, 10), RGB(255, 255, 0));  // right to top
  EXPECT_EQ(image.pixel(50 + 28, 50 - 28) & 0xFFFFFF, 0xFFFF00u);              // upper right
  EXPECT_EQ(Count(image.copy(0, 55, 100, 45), 0xFFFF00), 0);                   // nothing below
  QImage whole = Black(100, 100);
  // (90, 50) and (95, 50) lie on the same ray from the centre, so start and end coincide.
  mfc::DrawArc(whole, box, QPoint(90, 50), QPoint(95, 50), RGB(255, 255, 0));
  QImage ellipse = Black(100, 100);
  mfc::DrawEllipse(ellipse, box, RGB(255, 255, 0), nullptr);
  // The bound compares amounts of pixels and leaves a tenth of slack, so the two outlines need not
  // match pixel for pixel.
  EXPECT_GT(Count(whole, 0xFFFF00), Count(ellipse, 0xFFFF00) * 9 / 10);
  EXPECT_EQ(Count(ellipse.copy(90, 0, 10, 100), 0xFFFF00), 0);  // right edge excluded
}

TEST(FloodFillTest, FillsUpToTheBorderColourAndStaysInTheImage) {
  QImage image = Black(60, 40);
  // The seed (20, 20) lies on this red line. Only the border colour stops the fill, so it must
  // spread to both sides; one half alone would stay well below the lower bound.
  mfc::DrawLine(image, QPoint(20, 0), QPoint(20, 39), RGB(255, 0, 0));  // not a border
  mfc::DrawEllipse(image, QRect(5, 5, 30, 30), RGB(255, 255, 255), nullptr);
  mfc::FloodFillBorder(image, QPoint(20, 20), RGB(255, 255, 255), RGB(0, 255, 0));
  const int inside = Count(image, 0x00FF00);
  EXPECT_GT(inside, 550);  // about pi * 14 * 14
  EXPECT_LT(inside, 720);
  EXPECT_EQ(image.pixel(50, 20) & 0xFFFFFF, 0u);
  // Without a border the whole image, once; a seed outside or on the border does nothing.
  QImage open = Black(300, 200);
  mfc::FloodFillBorder(open, QPoint(150, 100), RGB(255, 255, 255), RGB(0, 0, 255));
  EXPECT_EQ(Count(open, 0x0000FF), 300 * 200);
  const QImage before = image.copy();
  mfc::FloodFillBorder(image, QPoint(-1, 5), RGB(255, 255, 255), RGB(0, 0, 255));
  // (5, 20) is the leftmost point of the white outline, so this seed sits on the border itself.
  mfc::FloodFillBorder(image, QPoint(5, 20), RGB(255, 255, 255), RGB(0, 0, 255));
  EXPECT_EQ(image, before);
}

TEST(InvertTest, DrawingTwiceLeavesTheImageAsItWas) {
  QImage image = Black(50, 50);
  mfc::DrawLine(image, QPoint(0, 25), QPoint(49, 25), RGB(255, 255, 0));
  const QImage before = image.copy();
  // The outline crosses the yellow line at (10, 25) and the inverted line crosses it at (25, 25),
  // so the restore is also tested over a ground that is not uniform.
  mfc::InvertEllipse(image, QRect(10, 10, 30, 30));
  mfc::InvertLine(image, QPoint(25, 15), QPoint(25, 35));
  EXPECT_EQ(image.pixel(25, 10) & 0xFFFFFF, 0xFFFFFFu);  // black inverted
  EXPECT_EQ(image.pixel(10, 25) & 0xFFFFFF, 0x0000FFu);  // yellow inverted
  mfc::InvertLine(image, QPoint(25, 15), QPoint(25, 35));
  mfc::InvertEllipse(image, QRect(10, 10, 30, 30));
  EXPECT_EQ(image, before);
}

}  // namespace
