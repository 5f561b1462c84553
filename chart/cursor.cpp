// The cursor, its marker, the read-out band and the rubber bands, drawn over a finished
// picture: lines inverted (drawn again to remove them), the marker's 9 × 9 pixels kept.
#include <algorithm>
#include <string>

#include "chart/draw.h"
#include "chart/graph.h"

namespace diagrex {

// While it lives, lines invert the pixels under them whatever the pen's colour, so the same line
// drawn again restores the picture. The members keep the previous pen and mode, which the
// destructor selects again.
CDraw::Inverting::Inverting(mfc::DeviceContext& dc, const mfc::LogPen& pen)
    : dc(dc), pen(dc.SelectPen(pen)), rop2(dc.SetROP2(mfc::R2_NOT)) {}

CDraw::Inverting::~Inverting() {
  dc.SetROP2(rop2);
  dc.SelectPen(pen);
}

void CDraw::ShowCursor(double x) {
  if (dc_ == nullptr) return;
  // Comes before cursorPos_ changes: HideCursor redraws the lines at the stored position, and a
  // new one would leave the old line on the picture. An x off the scale then leaves no cursor
  // shown.
  if (cursorOnX_) HideCursor();
  if (!IsInsideX(x)) return;
  cursorPos_.x = x;
  Inverting inverting(*dc_, {mfc::PS_SOLID, 0, 0});
  DrawCursorX(x);
  cursorOnX_ = 1;
}

// With y off the scale the vertical line stands alone, without a horizontal line or marker, and
// cursorOnY_ records it so that HideCursor inverts just the lines that are there.
void CDraw::ShowCursor(const CCoord& c) {
  if (dc_ == nullptr) return;
  if (cursorOnX_) HideCursor();
  const int inside = IsInsideScale(c);
  cursorPos_ = c;
  {
    Inverting inverting(*dc_, {mfc::PS_SOLID, 0, 0});
    DrawCursorX(c.x);
    if (inside) DrawCursorY(c);
  }
  if (inside) ShowMarker(c);
  cursorOnX_ = 1;
  cursorOnY_ = inside;
}

void CDraw::HideCursor() {
  if (dc_ == nullptr || !cursorOnX_) return;
  // Goes first, since the pixels saved under the marker contain the cursor lines; put back after
  // the inversion, they would leave a 9 × 9 piece of the cross.
  if (markerShown_) RemoveMarker();
  Inverting inverting(*dc_, {mfc::PS_SOLID, 0, 0});
  DrawCursorX(cursorPos_.x);
  if (cursorOnY_) DrawCursorY(cursorPos_);
  cursorOnX_ = cursorOnY_ = 0;
}

// The vertical line stays, and cursorOnX_ with it, so a later HideCursor still removes that one.
void CDraw::HideCursorY() {
  if (dc_ == nullptr || !cursorOnY_) return;
  if (markerShown_) RemoveMarker();
  Inverting inverting(*dc_, {mfc::PS_SOLID, 0, 0});
  DrawCursorY(cursorPos_);
  cursorOnY_ = 0;
}

void CDraw::ShowMarker(const CCoord& c) {
  CPoint p;
  FtoP(c, p);
  const int h = kMarkerSize / 2;
  // Must be copied before anything of the marker is painted; h is 9 / 2 = 4, so the square reaches
  // 4 pixels to each side of p.
  markerBackground_ = dc_->CopyPixels(p.x - h, p.y - h, kMarkerSize, kMarkerSize);
  // The cursor line's colour, once the graph has one.
  const long lineColour = graph_ ? graph_->GetCursorLineColor() : -1;
  const COLORREF fill = lineColour == -1 ? markerColor_ : static_cast<COLORREF>(lineColour);
  const mfc::LogBrush brush = dc_->SelectBrush({mfc::LogBrush::Solid, ColorOrBlack(fill), 0});
  dc_->BitBlt(p.x - h, p.y - h, kMarkerSize, kMarkerSize, MarkerMask(), 0, 0,
              mfc::ROP_BRUSH_ON_WHITE);
  dc_->SelectBrush(brush);
  {
    Inverting inverting(*dc_, {mfc::PS_SOLID, 0, 0});
    const QPoint outline[] = {
        {p.x - h, p.y}, {p.x, p.y - h}, {p.x + h, p.y}, {p.x, p.y + h}, {p.x - h, p.y}};
    dc_->Polyline(outline, 5);
  }
  // Kept in device pixels, so RemoveMarker puts the square back where it was taken even if the
  // scale has changed since.
  markerPos_ = p;
  markerShown_ = 1;
}

// Callers check dc_ and markerShown_ first; without a shown marker there are no current saved
// pixels to put back.
void CDraw::RemoveMarker() {
  const int h = kMarkerSize / 2;
  dc_->BitBlt(markerPos_.x - h, markerPos_.y - h, kMarkerSize, kMarkerSize, markerBackground_, 0, 0,
              mfc::SRCCOPY);
  markerShown_ = 0;
}

void CDraw::HideCursorText() {
  if (dc_ == nullptr || printing_) return;
  mfc::CRect band;
  GetCursorTextRect(band);
  FillRect(band.left, band.top, outer_.right - frameWidth_ + 1, band.bottom, colorOutside_);
}

void CDraw::ShowCursorText(const std::string& text, COLORREF color) {
  if (dc_ == nullptr) return;
  // On the screen this clears the band first, so an empty text or one too wide for it leaves the
  // band blank instead of showing the old read-out.
  HideCursorText();
  if (text.empty()) return;
  SelFont(fontSize_, fontName_.c_str(), fontBold_);
  mfc::CRect band;
  GetCursorTextRect(band);
  // A read-out wider than its band is not written.
  if (dc_->GetTextExtent(text).width() > band.Width()) return;
  const bool keptMode = dc_->SetBkTransparent(true);
  const COLORREF kept = dc_->SetTextColor(ColorOrBlack(color));
  dc_->DrawText(text, band, mfc::DT_SINGLELINE | mfc::DT_BOTTOM | mfc::DT_CENTER);
  dc_->SetTextColor(kept);
  dc_->SetBkTransparent(keptMode);
}

void CDraw::ShowCursorText(double x) {
  ShowCursorText(CallLabelFunctionX(x, cursorDecimalsX_, 64), cursorNumberColor_);
}

void CDraw::ShowCoordinates(const CPoint& p) {
  CCoord value;
  PtoF(p, value);
  if (!IsInsideScale(value)) return;
  ShowCursorText(CallLabelFunctionX(value.x, cursorDecimalsX_, 25) + " , " +
                 CallLabelFunctionY(value.y, cursorDecimalsY_, 25));
}

// One band at a time is kept in rubberStart_ and rubberEnd_. A call inverts the stored band away
// and then, unless it is ending, stores and draws p1 to p2. The pass that erases is also the one
// that fills the caller's result, so an ending gives the values of the band last shown, not of p1
// and p2, and with no band shown the result is left untouched.
template <class Drawer>
void CDraw::Band(const CPoint& p1, const CPoint& p2, int penStyle, bool ending, Drawer&& draw) {
  if (dc_ == nullptr) return;
  if (p1 == p2 && rubberStart_ == rubberEnd_) return;
  Inverting inverting(*dc_, {penStyle, 0, 0});
  draw(rubberStart_, rubberEnd_, false);  // erases the band on the screen
  if (ending) {
    rubberStart_ = rubberEnd_ = {};
    HideCursorText();
  } else {
    rubberStart_ = p1;
    rubberEnd_ = p2;
    draw(p1, p2, true);
  }
}

// A null zone moves the band along; a zone to fill ends it. DrawPan, DrawMeasure and DrawInterval
// work the same way.
void CDraw::DrawZoom(CZone* zone, const CPoint& p1, const CPoint& p2, int zoomOut) {
  Band(p1, p2, mfc::PS_DOT, zone != nullptr, [&](const CPoint& a, const CPoint& b, bool show) {
    DrawZoomArea(show ? nullptr : zone, a, b, zoomOut, show);
  });
}

void CDraw::DrawPan(CExtent* extent, const CPoint& p1, const CPoint& p2) {
  Band(p1, p2, mfc::PS_SOLID, extent != nullptr, [&](const CPoint& a, const CPoint& b, bool show) {
    DrawPanLine(show ? nullptr : extent, a, b, show);
  });
}

void CDraw::DrawMeasure(CExtent* extent, const CPoint& p1, const CPoint& p2) {
  Band(p1, p2, mfc::PS_SOLID, extent != nullptr, [&](const CPoint& a, const CPoint& b, bool show) {
    DrawMeasureTriangle(show ? nullptr : extent, a, b, show);
  });
}

void CDraw::DrawInterval(CInterval* interval, const CPoint& p1, const CPoint& p2) {
  Band(p1, p2, mfc::PS_SOLID, interval != nullptr,
       [&](const CPoint& a, const CPoint& b, bool show) {
         DrawIntervalRange(show ? nullptr : interval, a, b, show);
       });
}

void CDraw::DrawZoomArea(CZone* zone, const CPoint& p1, const CPoint& p2, int zoomOut, int show) {
  if (dc_ == nullptr || p1 == p2) return;
  CPoint a = p1, b = p2;
  AdjustZoomRect(a, b);
  // In GDI a rectangle's right and bottom lie outside it, hence the + 1 to take in the corner b.
  dc_->Rectangle(a.x, a.y, b.x + 1, b.y + 1);
  CZone local;
  CZone& z = zone ? *zone : local;
  GetZoomZone(z, a, b);
  if (zoomOut) GetZoomOutZone(&z);
  if (show) ShowCursorText(ZoomReadout(z), cursorTextColor_);
}

void CDraw::DrawPanLine(CExtent* extent, const CPoint& p1, const CPoint& p2, int show) {
  if (dc_ == nullptr || p1 == p2) return;
  DeviceLine(p1.x, p1.y, p2.x, p2.y);
  CExtent local;
  CExtent& e = extent ? *extent : local;
  GetPanExtent(e, p1, p2);
  if (show) ShowCursorText(PanReadout(e), cursorTextColor_);
}

void CDraw::DrawMeasureTriangle(CExtent* extent, const CPoint& p1, const CPoint& p2, int show) {
  if (dc_ == nullptr || p1 == p2) return;
  dc_->MoveTo(p1.x, p1.y);
  dc_->LineTo(p2.x, p1.y);
  dc_->LineTo(p2.x, p2.y);
  CExtent local;
  CExtent& e = extent ? *extent : local;
  GetMeasureDim(e, p1, p2);
  if (show) ShowCursorText(MeasureReadout(e), cursorTextColor_);
}

void CDraw::DrawIntervalRange(CInterval* interval, const CPoint& p1, const CPoint& p2, int show) {
  if (dc_ == nullptr || p1 == p2) return;
  // The max keeps the upper bound from falling below the lower, which std::clamp does not allow,
  // when net_ is reversed. With net_ from 60 to 700, an x of 20 becomes 60.
  const int x1 = std::clamp(p1.x, net_.left, std::max(net_.left, net_.right));
  const int x2 = std::clamp(p2.x, net_.left, std::max(net_.left, net_.right));
  DeviceLine(x1, net_.bottom, x1, net_.top);
  DeviceLine(x2, net_.bottom, x2, net_.top);
  CInterval local;
  CInterval& i = interval ? *interval : local;
  GetIntervalRange(i, {x1, p1.y}, {x2, p2.y});  // within the scale, as the lines show
  if (show) ShowCursorText(IntervalReadout(i), cursorTextColor_);
}

}  // namespace diagrex
