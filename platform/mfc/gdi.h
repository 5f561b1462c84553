#pragma once
// The drawing primitives of the Windows graphics interface that views draw with, on a
// QImage: the isotropic mapping mode, arcs given by a bounding box and two radial points,
// a scanline flood fill up to a border colour, and lines and ellipses drawn with the
// inverting raster operation (drawing them twice leaves the image as it was).
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QPointF>
#include <QRect>

#include "platform/mfc/cstring.h"

namespace mfc {

// MM_ISOTROPIC: one logical unit is as long in X as in Y; the window extent is fitted
// into the viewport extent (whose signs give the axes' directions: a negative Y extent
// puts Y up), around the viewport origin in pixels.
class IsotropicMapping {
 public:
  void SetWindowExt(double x, double y) { windowX_ = x, windowY_ = y; }
  void SetViewportExt(int x, int y) { viewportX_ = x, viewportY_ = y; }
  void SetViewportOrg(int x, int y) { originX_ = x, originY_ = y; }
  // Pixels per logical unit along X and Y (signed).
  double ScaleX() const;
  double ScaleY() const;
  // Logical to device, rounded and held within a range the raster engine draws exactly.
  QPoint LPtoDP(int x, int y) const;
  QPointF DPtoLP(QPoint device) const;

 private:
  double windowX_ = 1, windowY_ = 1;
  int viewportX_ = 1, viewportY_ = 1;
  int originX_ = 0, originY_ = 0;
};

// MM_ANISOTROPIC: each axis scaled by its own viewport extent over window extent (a negative
// Y extent puts Y up), window origin onto viewport origin. Each coordinate is rounded as GDI
// rounds (MulDiv: halves away from zero) and held within the raster engine's exact range.
class AnisotropicMapping {
 public:
  void SetWindowExt(int x, int y) { windowX_ = x, windowY_ = y; }
  void SetViewportExt(int x, int y) { viewportX_ = x, viewportY_ = y; }
  void SetWindowOrg(int x, int y) { windowOrgX_ = x, windowOrgY_ = y; }
  void SetViewportOrg(int x, int y) { originX_ = x, originY_ = y; }
  QPoint ViewportOrg() const { return {originX_, originY_}; }
  QPoint LPtoDP(int x, int y) const;
  QPointF DPtoLP(QPoint device) const;

 private:
  int windowX_ = 1, windowY_ = 1;
  int viewportX_ = 1, viewportY_ = 1;
  int windowOrgX_ = 0, windowOrgY_ = 0;
  int originX_ = 0, originY_ = 0;
};

// A model value as a logical coordinate: truncated, held to the int range, NaN as 0.
int SaturateToInt(double value);

// Arc: the ellipse inscribed in box, counter-clockwise as seen on the screen from the ray
// through start to the ray through end (device coordinates); equal rays give the whole
// ellipse.
void DrawArc(QImage& image, const QRect& box, QPoint start, QPoint end, COLORREF pen);
// The same with the painter's pen (aliased), for many elements drawn with one painter.
void DrawArc(QPainter& painter, const QRect& box, QPoint start, QPoint end);
// A line from a to b, both ends drawn.
void DrawLine(QImage& image, QPoint a, QPoint b, COLORREF pen);
// Every pixel under the line or under the ellipse outline inverted.
void InvertLine(QImage& image, QPoint a, QPoint b);
void InvertEllipse(QImage& image, const QRect& box);
// An ellipse outline in pen, optionally filled with brush.
void DrawEllipse(QImage& image, const QRect& box, COLORREF pen, const COLORREF* brush);
// FloodFill with FLOODFILLBORDER: from the seed, every 4-connected pixel that is not of the
// border colour takes the fill colour; nothing when the seed is outside or of the border
// colour. Bounded by the image; each pixel is visited once.
void FloodFillBorder(QImage& image, QPoint seed, COLORREF border, COLORREF fill);

}  // namespace mfc
