/*
 * Translates the vision library's canvas calls into device context calls, converting points, boxes
 * and pictures to the types that layer takes. Coordinates pass through unchanged, so clipping is
 * left to the device context.
 */
#include "vision/canvas/device_canvas.h"

#include <vector>

namespace pixora {
namespace {

mfc::CRect RectOf(const CanvasBox& box) { return {box.left, box.top, box.right, box.bottom}; }

// The result only borrows the colour table through its pointer, so it must not outlive the call
// that it is built for.
mfc::DibBits BitsOf(const PictureView& picture, const ColourTable& colours) {
  return {picture.pixels, picture.width, picture.height, picture.width, colours.data()};
}

}  // namespace

const Palette* DeviceCanvas::SelectPalette(const Palette* palette) {
  // A null palette is handed on as null entries. The palette is realized right after selection,
  // and the previous pointer is returned so that a caller can select it again.
  dc_.SelectPalette(palette ? &palette->entries : nullptr);
  dc_.RealizePalette();
  const Palette* before = palette_;
  palette_ = palette;
  return before;
}

void DeviceCanvas::Polyline(std::span<const CanvasPoint> points) {
  std::vector<QPoint> corners;
  corners.reserve(points.size());
  for (const CanvasPoint& point : points) corners.emplace_back(point.x, point.y);
  dc_.Polyline(corners.data(), static_cast<int>(corners.size()));
}

void DeviceCanvas::Ellipse(const CanvasBox& box) { dc_.Ellipse(RectOf(box)); }

void DeviceCanvas::Arc(const CanvasBox& box, CanvasPoint start, CanvasPoint end) {
  dc_.Arc(RectOf(box), QPoint(start.x, start.y), QPoint(end.x, end.y));
}

void DeviceCanvas::DrawPicture(int x, int y, int width, int height, const PictureView& picture,
                               int sourceLeft, int sourceTop, const ColourTable& colours) {
  dc_.SetDIBitsToDevice(x, y, width, height, BitsOf(picture, colours), sourceLeft, sourceTop);
}

void DeviceCanvas::StretchPicture(const CanvasBox& target, const PictureView& picture,
                                  const CanvasBox& source, const ColourTable& colours) {
  dc_.StretchDIBits(RectOf(target), BitsOf(picture, colours), RectOf(source));
}

}  // namespace pixora
