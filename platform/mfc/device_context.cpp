#include "platform/mfc/device_context.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cstdlib>

#include "platform/mfc/gdi.h"

namespace mfc {
namespace {

QRect BoxOf(const CRect& box) { return QRect(box.left, box.top, box.Width(), box.Height()); }

}  // namespace

int DeviceContext::SelectFont(int height) {
  font_ = MakeFont("Arial", height);
  return std::exchange(fontHeight_, height);
}

void DeviceContext::LineTo(int x, int y) {
  // Stepped along the longer axis from the start, the end pixel left out whichever way the
  // line runs (a painter's flat cap leaves out the lower end instead).
  const int64_t x0 = position_.x(), y0 = position_.y();
  const int64_t dx = int64_t{x} - x0, dy = int64_t{y} - y0;
  const int64_t steps = std::max(std::llabs(dx), std::llabs(dy));
  position_ = QPoint(x, y);
  if (steps == 0) return;
  // Only the steps that can land in the image are taken (a line may come from far away).
  double first = 0, last = static_cast<double>(steps - 1);
  auto keep = [&](int64_t start, int64_t delta, int size) {
    if (delta == 0) {
      if (start < 0 || start >= size) last = -1;
      return;
    }
    const double a = (-1.0 - static_cast<double>(start)) * steps / delta;
    const double b = (size + 1.0 - static_cast<double>(start)) * steps / delta;
    first = std::max(first, std::min(a, b));
    last = std::min(last, std::max(a, b));
  };
  keep(x0, dx, image_.width());
  keep(y0, dy, image_.height());
  if (last < first) return;
  const QRgb colour = ToQColor(pen_).rgb();
  // Each step rounded half away from the start.
  auto along = [steps](int64_t start, int64_t delta, int64_t i) {
    const __int128 twice = static_cast<__int128>(2) * i * delta + (delta >= 0 ? steps : -steps);
    return start + static_cast<int64_t>(twice / (2 * static_cast<__int128>(steps)));
  };
  for (auto i = static_cast<int64_t>(first); i <= static_cast<int64_t>(last); ++i) {
    const int64_t px = along(x0, dx, i), py = along(y0, dy, i);
    if (px < 0 || py < 0 || px >= image_.width() || py >= image_.height()) continue;
    image_.setPixel(static_cast<int>(px), static_cast<int>(py), colour);
  }
}

void DeviceContext::Polyline(const QPoint* points, int count) {
  if (count < 2) return;
  const QPoint kept = position_;
  MoveTo(points[0].x(), points[0].y());
  for (int i = 1; i < count; ++i) LineTo(points[i].x(), points[i].y());
  position_ = kept;  // Polyline leaves the current position alone
}

void DeviceContext::Ellipse(const CRect& box) {
  const COLORREF white = RGB(255, 255, 255);
  DrawEllipse(image_, BoxOf(box), pen_, hollowBrush_ ? nullptr : &white);
}

void DeviceContext::Arc(const CRect& box, QPoint start, QPoint end) {
  DrawArc(image_, BoxOf(box), start, end, pen_);
}

void DeviceContext::SetPixel(int x, int y, COLORREF colour) {
  if (image_.valid(x, y)) image_.setPixel(x, y, ToQColor(colour).rgb());
}

void DeviceContext::TextOut(int x, int y, std::string_view text) {
  const QString shown = ToQString(text);
  const QFontMetrics metrics(font_);
  QPainter p(&image_);
  if (!transparent_) {
    p.fillRect(QRect(x, y, metrics.horizontalAdvance(shown), metrics.height()),
               ToQColor(background_));
  }
  p.setFont(font_);
  p.setPen(ToQColor(textColour_));
  p.drawText(x, y + metrics.ascent(), shown);
}

void DeviceContext::SetDIBitsToDevice(int x, int y, int width, int height, const DibBits& dib,
                                      int sourceLeft, int sourceTop) {
  if (!dib.bits || !dib.colours || image_.format() != QImage::Format_RGB32) return;
  // The columns i of the target that both the bitmap and the image hold, in 64 bits.
  const int64_t firstColumn = std::max<int64_t>({0, -int64_t{sourceLeft}, -int64_t{x}});
  const int64_t endColumn = std::min<int64_t>(
      {int64_t{width}, int64_t{dib.width} - sourceLeft, int64_t{image_.width()} - x});
  if (endColumn <= firstColumn) return;
  const int64_t firstRow = std::max<int64_t>({0, -int64_t{sourceTop}, -int64_t{y}});
  const int64_t endRow = std::min<int64_t>(
      {int64_t{height}, int64_t{dib.height} - sourceTop, int64_t{image_.height()} - y});
  // The table made opaque once, in a local array the writes cannot alias.
  uint32_t opaque[256];
  for (int v = 0; v < 256; ++v) opaque[v] = 0xFF000000u | dib.colours[v];
  const auto count = static_cast<size_t>(endColumn - firstColumn);
  uchar* const bits = image_.bits();  // detaches once, not per row
  const auto bytesPerLine = static_cast<size_t>(image_.bytesPerLine());
  for (int64_t j = firstRow; j < endRow; ++j) {
    const int64_t row = int64_t{sourceTop} + j;
    const uint8_t* __restrict from = dib.bits +
                                     static_cast<size_t>(dib.height - 1 - row) * dib.stride +
                                     (sourceLeft + firstColumn);
    auto* __restrict to =
        reinterpret_cast<uint32_t*>(bits + static_cast<size_t>(y + j) * bytesPerLine) + x +
        firstColumn;
    for (size_t i = 0; i < count; ++i) to[i] = opaque[from[i]];
  }
}

void DeviceContext::StretchDIBits(const CRect& target, const DibBits& dib, const CRect& source) {
  if (!dib.bits || !dib.colours || image_.format() != QImage::Format_RGB32) return;
  const int64_t tw = int64_t{target.right} - target.left;
  const int64_t th = int64_t{target.bottom} - target.top;
  const int64_t sw = int64_t{source.right} - source.left;
  const int64_t sh = int64_t{source.bottom} - source.top;
  if (tw <= 0 || th <= 0 || sw <= 0 || sh <= 0) return;
  // Only the target pixels inside the image are visited.
  const int64_t firstRow = std::max<int64_t>(0, -int64_t{target.top});
  const int64_t endRow = std::min<int64_t>(th, int64_t{image_.height()} - target.top);
  const int64_t firstColumn = std::max<int64_t>(0, -int64_t{target.left});
  const int64_t endColumn = std::min<int64_t>(tw, int64_t{image_.width()} - target.left);
  for (int64_t j = firstRow; j < endRow; ++j) {
    const int64_t ty = target.top + j;
    const int64_t row = source.top + j * sh / th;
    if (ty < 0 || ty >= image_.height() || row < 0 || row >= dib.height) continue;
    const uint8_t* line = dib.bits + static_cast<size_t>(dib.height - 1 - row) * dib.stride;
    auto* to = reinterpret_cast<uint32_t*>(image_.scanLine(static_cast<int>(ty)));
    for (int64_t i = firstColumn; i < endColumn; ++i) {
      const int64_t tx = target.left + i;
      const int64_t column = source.left + i * sw / tw;
      if (tx < 0 || tx >= image_.width() || column < 0 || column >= dib.width) continue;
      to[tx] = 0xFF000000u | dib.colours[line[column]];
    }
  }
}

}  // namespace mfc
