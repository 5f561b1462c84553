#include "platform/mfc/gdi.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace mfc {
namespace {

// The raster engine's fixed-point coordinates hold exactly well within this.
constexpr double kDeviceLimit = 1 << 22;

int HoldDevice(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, -kDeviceLimit, kDeviceLimit)));
}

double Angle(QPoint centre2, QPoint point) {
  // centre2 is twice the centre, so that boxes of odd size keep their half pixel.
  const double dx = 2.0 * point.x() - centre2.x();
  const double dy = centre2.y() - 2.0 * point.y();  // screen Y grows downwards
  return std::atan2(dy, dx) * 180.0 / M_PI;
}

// GDI's box excludes its right and bottom edges. Qt's aliased arc of a rectangle w wide
// covers w pixels, its aliased ellipse w + 1.
QRect ArcRect(const QRect& box) { return box.normalized(); }
QRect EllipseRect(const QRect& box) { return box.normalized().adjusted(0, 0, -1, -1); }

}  // namespace

double IsotropicMapping::ScaleX() const {
  const double sx = std::abs(viewportX_ / windowX_), sy = std::abs(viewportY_ / windowY_);
  const double s = std::min(sx, sy);
  return (viewportX_ < 0) != (windowX_ < 0) ? -s : s;
}

double IsotropicMapping::ScaleY() const {
  const double sx = std::abs(viewportX_ / windowX_), sy = std::abs(viewportY_ / windowY_);
  const double s = std::min(sx, sy);
  return (viewportY_ < 0) != (windowY_ < 0) ? -s : s;
}

QPoint IsotropicMapping::LPtoDP(int x, int y) const {
  return QPoint(HoldDevice(originX_ + x * ScaleX()), HoldDevice(originY_ + y * ScaleY()));
}

QPointF IsotropicMapping::DPtoLP(QPoint device) const {
  return QPointF((device.x() - originX_) / ScaleX(), (device.y() - originY_) / ScaleY());
}

namespace {
// (v - origin) x viewport / window, halves away from zero; a zero window extent maps all to 0.
double MapAxis(int v, int windowOrg, int windowExt, int viewportExt) {
  if (windowExt == 0) return 0.0;
  const double scaled = (static_cast<double>(v) - windowOrg) * viewportExt / windowExt;
  return scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5);
}
}  // namespace

QPoint AnisotropicMapping::LPtoDP(int x, int y) const {
  const double dx = MapAxis(x, windowOrgX_, windowX_, viewportX_) + originX_;
  const double dy = MapAxis(y, windowOrgY_, windowY_, viewportY_) + originY_;
  return QPoint(HoldDevice(dx), HoldDevice(dy));
}

QPointF AnisotropicMapping::DPtoLP(QPoint device) const {
  const double sx = windowX_ != 0 ? static_cast<double>(viewportX_) / windowX_ : 0.0;
  const double sy = windowY_ != 0 ? static_cast<double>(viewportY_) / windowY_ : 0.0;
  return QPointF(sx != 0 ? (device.x() - originX_) / sx + windowOrgX_ : 0.0,
                 sy != 0 ? (device.y() - originY_) / sy + windowOrgY_ : 0.0);
}

int SaturateToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

void DrawArc(QPainter& painter, const QRect& box, QPoint start, QPoint end) {
  const QRect r = ArcRect(box);
  const QPoint centre2(r.left() + r.right() + 1, r.top() + r.bottom() + 1);
  const double from = Angle(centre2, start), to = Angle(centre2, end);
  double span = to - from;
  while (span <= 0) span += 360.0;
  if (span > 360.0) span = 360.0;
  painter.drawArc(r, static_cast<int>(std::lround(from * 16)),
                  static_cast<int>(std::lround(span * 16)));
}

void DrawArc(QImage& image, const QRect& box, QPoint start, QPoint end, COLORREF pen) {
  QPainter p(&image);  // aliased: every pixel exactly the pen's
  p.setPen(ToQColor(pen));
  DrawArc(p, box, start, end);
}

void DrawLine(QImage& image, QPoint a, QPoint b, COLORREF pen) {
  QPainter p(&image);  // aliased: every pixel exactly the pen's
  p.setPen(ToQColor(pen));
  p.drawLine(a, b);
}

void InvertLine(QImage& image, QPoint a, QPoint b) {
  if (a == b) return;
  QPainter p(&image);  // aliased: every pixel exactly the pen's
  p.setCompositionMode(QPainter::RasterOp_NotDestination);
  QPen pen(Qt::white, 0);
  pen.setCapStyle(Qt::FlatCap);
  p.setPen(pen);
  p.drawLine(a, b);
}

void InvertEllipse(QImage& image, const QRect& box) {
  QPainter p(&image);  // aliased: every pixel exactly the pen's
  p.setCompositionMode(QPainter::RasterOp_NotDestination);
  p.setPen(QPen(Qt::white, 0));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(EllipseRect(box));
}

void DrawEllipse(QImage& image, const QRect& box, COLORREF pen, const COLORREF* brush) {
  QPainter p(&image);  // aliased: every pixel exactly the pen's
  p.setPen(ToQColor(pen));
  if (brush) {
    p.setBrush(ToQColor(*brush));
  } else {
    p.setBrush(Qt::NoBrush);
  }
  p.drawEllipse(EllipseRect(box));
}

void FloodFillBorder(QImage& image, QPoint seed, COLORREF border, COLORREF fill) {
  if (!image.valid(seed)) return;
  const QRgb stop = ToQColor(border).rgb() & 0xFFFFFF, colour = ToQColor(fill).rgb();
  const int w = image.width(), h = image.height();
  auto at = [&](int x, int y) { return image.pixel(x, y) & 0xFFFFFF; };
  if (at(seed.x(), seed.y()) == stop) return;
  std::vector<bool> done(static_cast<size_t>(w) * static_cast<size_t>(h), false);
  auto open = [&](int x, int y) {
    return !done[static_cast<size_t>(y) * w + x] && at(x, y) != stop;
  };
  std::vector<QPoint> stack{seed};
  while (!stack.empty()) {
    const QPoint p = stack.back();
    stack.pop_back();
    const int y = p.y();
    if (!open(p.x(), y)) continue;
    int left = p.x(), right = p.x();
    while (left > 0 && open(left - 1, y)) --left;
    while (right < w - 1 && open(right + 1, y)) ++right;
    for (int x = left; x <= right; ++x) {
      done[static_cast<size_t>(y) * w + x] = true;
      image.setPixel(x, y, colour);
    }
    // One seed per open run of the rows above and below.
    for (int ny : {y - 1, y + 1}) {
      if (ny < 0 || ny >= h) continue;
      for (int x = left; x <= right; ++x) {
        if (open(x, ny) && (x == left || !open(x - 1, ny))) stack.emplace_back(x, ny);
      }
    }
  }
}

}  // namespace mfc
