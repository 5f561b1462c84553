/*
 * Implements the drawing interface of the vision library by forwarding to a device context
 * supplied by the owner. The Select and Set calls that return a value hand back the earlier
 * selection, which lets drawing code restore it afterwards. Most calls are plain forwards; those
 * needing type conversion are defined in the source file.
 */
#pragma once
// The vision library's canvas on a device context of the class-library layer: what the
// vision page hands to the drawing exports.
#include "platform/mfc/device_context.h"
#include "vision/library/canvas.h"

namespace pixora {

class DeviceCanvas : public Canvas {
 public:
  explicit DeviceCanvas(mfc::DeviceContext& dc) : dc_(dc) {}

  ColourRef SelectPen(ColourRef colour) override { return dc_.SelectPen(colour); }
  bool SelectHollowBrush(bool hollow) override { return dc_.SelectHollowBrush(hollow); }
  int SelectFont(int height) override { return dc_.SelectFont(height); }
  ColourRef SetTextColour(ColourRef colour) override { return dc_.SetTextColor(colour); }
  bool SetTransparent(bool transparent) override { return dc_.SetBkTransparent(transparent); }
  const Palette* SelectPalette(const Palette* palette) override;

  void MoveTo(int x, int y) override { dc_.MoveTo(x, y); }
  void LineTo(int x, int y) override { dc_.LineTo(x, y); }
  void Polyline(std::span<const CanvasPoint> points) override;
  void Ellipse(const CanvasBox& box) override;
  void Arc(const CanvasBox& box, CanvasPoint start, CanvasPoint end) override;
  void SetPixel(int x, int y, ColourRef colour) override { dc_.SetPixel(x, y, colour); }
  void TextOut(int x, int y, std::string_view text) override { dc_.TextOut(x, y, text); }
  void DrawPicture(int x, int y, int width, int height, const PictureView& picture, int sourceLeft,
                   int sourceTop, const ColourTable& colours) override;
  void StretchPicture(const CanvasBox& target, const PictureView& picture, const CanvasBox& source,
                      const ColourTable& colours) override;

 private:
  // Held by reference and not owned: the context must outlive this canvas.
  mfc::DeviceContext& dc_;
  // The device context receives just the palette's entries, so the Palette object itself is
  // remembered here to be returned by the next SelectPalette. It is not owned either.
  const Palette* palette_ = nullptr;
};

}  // namespace pixora
