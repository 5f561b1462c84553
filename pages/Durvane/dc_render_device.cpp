/*
 * Turns the renderer's drawing calls into calls on the station's device context and paints a whole
 * view through them. The renderer gives colours and fonts with each call, so every method selects
 * what it needs just before drawing. PaintDrawing wraps the run in a saved context state, so the
 * pens and fonts left selected do not reach the caller.
 */
#include "pages/Durvane/dc_render_device.h"

#include <algorithm>

#include "drawing_view.h"

namespace {
mfc::COLORREF Colore(durvane::Rgb c) { return mfc::RGB(c.r, c.g, c.b); }
// The device context counts a box's width, height and doubled centre in int: the renderer's
// saturated corners (a circle of a billion pixels) are kept within ±2^30, where they still lie
// far outside any window.
mfc::CRect Box(const durvane::ViewRect& r) {
  // With this limit the widest box is 2 * (2^30 - 1) = 2^31 - 2, which still fits in an int.
  static constexpr int32_t kLimit = (1 << 30) - 1;
  auto in = [](int32_t v) { return std::clamp(v, -kLimit, kLimit); };
  return {in(r.left), in(r.top), in(r.right), in(r.bottom)};
}
}  // namespace

void DcRenderDevice::SetPixel(int32_t x, int32_t y, durvane::Rgb colour) {
  dc_.SetPixel(x, y, Colore(colour));
}

void DcRenderDevice::MoveTo(int32_t x, int32_t y) { dc_.MoveTo(x, y); }

// The line starts at the context's current position, so a MoveTo or an earlier LineTo has to come
// first.
void DcRenderDevice::LineTo(int32_t x, int32_t y, durvane::Rgb pen) {
  dc_.SelectPen(Colore(pen));
  dc_.LineTo(x, y);
}

void DcRenderDevice::Ellipse(const durvane::ViewRect& box, durvane::Rgb pen) {
  dc_.SelectPen(Colore(pen));
  // The null brush leaves the inside of the ellipse unpainted, so entities drawn before it stay
  // visible.
  const mfc::LogBrush brush = dc_.SelectNullBrush();
  dc_.Ellipse(Box(box));
  dc_.SelectBrush(brush);
}

void DcRenderDevice::Arc(const durvane::ViewRect& box, int32_t startX, int32_t startY, int32_t endX,
                         int32_t endY, durvane::Rgb pen) {
  dc_.SelectPen(Colore(pen));
  dc_.Arc(Box(box), QPoint(startX, startY), QPoint(endX, endY));
}

void DcRenderDevice::Polygon(const int32_t corners[4][2], durvane::Rgb colour) {
  QPoint points[4];
  for (int i = 0; i < 4; ++i) points[i] = QPoint(corners[i][0], corners[i][1]);
  dc_.SelectPen(Colore(colour));
  // Brush and pen share the colour, so the outline does not stand out from the filled shape.
  const mfc::LogBrush brush = dc_.SelectBrush(mfc::LogBrush{mfc::LogBrush::Solid, Colore(colour)});
  dc_.Polygon(points, 4);
  dc_.SelectBrush(brush);
}

int DcRenderDevice::VerticalDpi() const { return dc_.GetDeviceCaps(mfc::LOGPIXELSY); }

void DcRenderDevice::SelectFont(const durvane::TextFont& font) {
  mfc::LogFont f;
  f.height = font.height;
  f.escapement = font.escapement;
  f.face = "Times New Roman";
  // Selecting is skipped when the font is already current, which spares work when many texts in a
  // row share one.
  if (!(dc_.Font() == f)) dc_.SelectFont(f);
}

void DcRenderDevice::MeasureText(std::string_view text, const durvane::TextFont& font, int& width,
                                 int& height) {
  // The text is measured in the same font that DrawText selects, so the size matches what is
  // drawn.
  SelectFont(font);
  const QSize size = dc_.GetTextExtent(text);
  width = size.width();
  height = size.height();
}

void DcRenderDevice::DrawText(std::string_view text, const durvane::TextFont& font, int32_t x,
                              int32_t y, durvane::TextAlign align, durvane::Rgb colour) {
  using durvane::TextAlign;
  SelectFont(font);
  unsigned flags = 0;
  switch (align) {
    case TextAlign::LeftBottom:
      flags = mfc::TA_LEFT | mfc::TA_BOTTOM;
      break;
    case TextAlign::CentreBottom:
      flags = mfc::TA_CENTER | mfc::TA_BOTTOM;
      break;
    case TextAlign::RightBottom:
      flags = mfc::TA_RIGHT | mfc::TA_BOTTOM;
      break;
    case TextAlign::LeftTop:
      flags = mfc::TA_LEFT | mfc::TA_TOP;
      break;
    case TextAlign::CentreTop:
      flags = mfc::TA_CENTER | mfc::TA_TOP;
      break;
    case TextAlign::RightTop:
      flags = mfc::TA_RIGHT | mfc::TA_TOP;
      break;
  }
  const unsigned oldAlign = dc_.SetTextAlign(flags);
  const bool oldTransparent = dc_.SetBkTransparent(true);
  const mfc::COLORREF oldColour = dc_.SetTextColor(Colore(colour));
  dc_.TextOut(x, y, text);
  dc_.SetTextColor(oldColour);
  dc_.SetBkTransparent(oldTransparent);
  dc_.SetTextAlign(oldAlign);
}

void PaintDrawing(durvane::DrawingHandle handle, mfc::DeviceContext& dc) {
  durvane::ViewState view{};
  // Without a view the function leaves before it touches the context.
  if (!durvane::GetView(handle, &view)) return;
  const mfc::CRect window = Box(view.window);
  const int livello = dc.SaveDC();
  dc.FillRect(window, mfc::RGB(0, 0, 0));
  // The clip is set after the fill and is undone by RestoreDC, along with the null brush.
  dc.IntersectClipRect(window.left, window.top, window.right, window.bottom);
  dc.SelectNullBrush();
  DcRenderDevice device(dc);
  durvane::DisegnaEnti(handle, device);
  dc.RestoreDC(livello);
}
