#pragma once
// The renderer's device on the station's device context, and the view's paint: the window
// filled black, clipped to it, the main list drawn.
#include "entity_renderer.h"
#include "platform/mfc/device_context.h"

class DcRenderDevice : public durvane::RenderDevice {
 public:
  explicit DcRenderDevice(mfc::DeviceContext& dc) : dc_(dc) {}
  void SetPixel(int32_t x, int32_t y, durvane::Rgb colour) override;
  void MoveTo(int32_t x, int32_t y) override;
  void LineTo(int32_t x, int32_t y, durvane::Rgb pen) override;
  void Ellipse(const durvane::ViewRect& box, durvane::Rgb pen) override;
  void Arc(const durvane::ViewRect& box, int32_t startX, int32_t startY, int32_t endX, int32_t endY,
           durvane::Rgb pen) override;
  void Polygon(const int32_t corners[4][2], durvane::Rgb colour) override;
  int VerticalDpi() const override;
  void MeasureText(std::string_view text, const durvane::TextFont& font, int& width,
                   int& height) override;
  void DrawText(std::string_view text, const durvane::TextFont& font, int32_t x, int32_t y,
                durvane::TextAlign align, durvane::Rgb colour) override;

 private:
  void SelectFont(const durvane::TextFont& font);
  mfc::DeviceContext& dc_;
};

// Paints the drawing's view into the device context; nothing visible before InitView.
void PaintDrawing(durvane::DrawingHandle handle, mfc::DeviceContext& dc);
