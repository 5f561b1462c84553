// The surface's drawing passes, tools and the drawing in value and device coordinates.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "chart/draw.h"
#include "platform/mfc/sys_colors.h"

namespace diagrex {

using mfc::LogBrush;
using mfc::LogFont;
using mfc::LogPen;

// Opens a pass and returns 1, or returns 0 without touching anything when dc is null or a pass is
// already open, so passes cannot nest. A successful call must be paired with StopDrawing, which
// puts the context back from savedDC_ and clears dc_ for the next pass.
int CDraw::StartDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect,
                        mfc::DeviceContext* attributeDC) {
  if (dc_ != nullptr || dc == nullptr) return 0;
  dc_ = dc;
  inPass_ = 1;
  // The font was selected into an earlier context, so the first SelFont of this pass must select
  // it again even when size and face are unchanged.
  fontMade_ = 0;
  savedDC_ = dc->SaveDC();
  mfc::CRect device =
      rect ? *rect
           : mfc::CRect{0, 0, dc->GetDeviceCaps(mfc::HORZRES), dc->GetDeviceCaps(mfc::VERTRES)};
  // The rectangle arrives in logical units, while drawRect_ and Layout work in device units, so it
  // is converted before the comparison below.
  dc->LPtoDP(device);
  dc->SelectNullBrush();
  dc->SetBkTransparent(true);
  separateAttributeDC_ = attributeDC != nullptr && attributeDC != dc;
  // The layout is kept when the same area is drawn again with the same margins. A printing pass
  // lays out every time, because an equal rectangle says nothing about the resolution.
  if (device == drawRect_ && !marginsChanged_ && !printing_) return 1;
  // The resolution is read from attributeDC when there is one, though the drawing itself goes to
  // dc.
  const mfc::DeviceContext* caps = attributeDC ? attributeDC : dc;
  Layout(device, caps->GetDeviceCaps(mfc::LOGPIXELSX), caps->GetDeviceCaps(mfc::LOGPIXELSY));
  return 1;
}

// Opens a pass for a complete repaint and drops what belonged to the previous picture. The resets
// follow a successful StartDrawing, so a refused call leaves marker, cursor and rubber band as
// they were. DrawShadow has to come after this call, since frameGap_ is set to 0 here.
int CDraw::StartReDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect,
                          mfc::DeviceContext* attributeDC) {
  if (!StartDrawing(dc, rect, attributeDC)) return 0;
  if (markerShown_) RemoveMarker();
  cursorOnX_ = cursorOnY_ = 0;
  rubberStart_ = rubberEnd_ = {};
  labelRowHeight_ = 2;
  frameGap_ = 0;
  return 1;
}

int CDraw::StartPrinting(mfc::DeviceContext* dc, const mfc::CRect* rect,
                         mfc::DeviceContext* attributeDC) {
  // The same test as in StartDrawing is made first, so that a refused call leaves the printing_
  // flag of the open pass alone.
  if (dc_ != nullptr || dc == nullptr) return 0;
  // Must be set before StartDrawing, which reads it to force a new layout.
  printing_ = 1;
  if (StartDrawing(dc, rect, attributeDC)) return 1;
  printing_ = 0;
  return 0;
}

// Closes the pass. RestoreDC undoes in one step the pens, brushes, fonts, text modes and clipping
// selected since SaveDC, so methods such as SelPen and ClipToGraph need not undo their own
// changes. Without an open pass the call does nothing.
void CDraw::StopDrawing() {
  if (dc_ == nullptr) return;
  dc_->RestoreDC(savedDC_);
  dc_ = nullptr;
  inPass_ = 0;
  fontMade_ = 0;
  printing_ = 0;
  separateAttributeDC_ = 0;
}

void CDraw::SelPen(COLORREF color, int style, int width) {
  if (dc_ == nullptr) return;
  if (color == COLOR_NONE) {
    // With the null pen, figures drawn afterwards have no outline.
    dc_->SelectNullPen();
  } else {
    dc_->SelectPen(LogPen{style, width, ColorOrBlack(color)});
  }
}

void CDraw::SelBrush(COLORREF color, int hatch) {
  if (dc_ == nullptr) return;
  if (color == COLOR_NONE) {
    dc_->SelectNullBrush();
  } else {
    // A negative hatch asks for a solid brush; from 0 upwards it is the hatch style itself.
    dc_->SelectBrush(
        LogBrush{hatch < 0 ? LogBrush::Solid : LogBrush::Hatch, ColorOrBlack(color), hatch});
  }
}

// Selects the label font and measures it, unless the same font is already selected in this pass.
// The label methods take their offsets from the two sizes computed at the end, so they depend on
// the latest call.
void CDraw::SelFont(int size, const char* face, int bold) {
  if (dc_ == nullptr) return;
  std::string name = face ? face : "";
  // A Windows font description holds 31 characters of face name plus the terminator. Cutting
  // before the comparison lets a long name match the shortened one stored earlier.
  if (name.size() > 31) name.resize(31);
  // Boldness is compared as yes or no, so 1 and 700 count as equal, and the face is compared
  // without regard to case.
  if (fontMade_ && size == fontSize_ && !bold == !fontBold_ &&
      QString::fromLatin1(name.c_str())
              .compare(QString::fromLatin1(fontName_.c_str()), Qt::CaseInsensitive) == 0)
    return;
  fontSize_ = size;
  fontName_ = name;
  fontBold_ = bold;
  // A negative height asks for the height of the characters rather than that of the whole cell.
  dc_->SelectFont(LogFont{-static_cast<int>(size * pixelsPerPoint_),
                          bold ? mfc::FW_BOLD : mfc::FW_NORMAL, 0, false, false, false, name});
  fontMade_ = 1;
  const mfc::TextMetrics m = dc_->GetTextMetrics();
  // The label height leaves out the internal leading: a height of 16 with a leading of 3 gives 13.
  // The width lies midway between average and widest character, so 6 and 14 give 10.
  labelCharHeight_ = m.height - m.internalLeading;
  labelCharWidth_ = (m.aveCharWidth + m.maxCharWidth) / 2;
}

// Only builds a description and leaves the font remembered by SelFont alone; the caller selects it
// and puts the former font back.
LogFont CDraw::TemporaryFont(int size, const char* face, int bold, int angle,
                             bool fixedPitch) const {
  LogFont font;
  const int dpi = dc_ ? dc_->GetDeviceCaps(mfc::LOGPIXELSY) : 96;
  // Points become pixels at 72 points to the inch: size 10 at 96 dpi gives 13, stored as -13.
  // Without an open pass 96 dpi is assumed.
  font.height = -std::abs(mfc::MulDiv(size, dpi, 72));
  // The escapement counts tenths of a degree, so an angle of 270 is stored as 2700.
  font.escapement = angle * 10;
  font.weight = bold ? mfc::FW_BOLD : mfc::FW_NORMAL;
  font.fixedPitch = fixedPitch;
  font.face = face ? face : "";
  return font;
}

// Device y grows downwards, so the smaller value is the higher one: when the value 0 lies below
// the net, the base is the net's bottom edge instead.
int CDraw::BaseY() const {
  CPoint zero;
  FtoP({0, 0}, zero);
  return std::min(zero.y, net_.bottom);
}

// Needs an open pass. LineTo leaves out its end pixel, which is why the notch methods add 1 to the
// far end.
void CDraw::DeviceLine(int x1, int y1, int x2, int y2) {
  dc_->MoveTo(x1, y1);
  dc_->LineTo(x2, y2);
}

void CDraw::DrawBackground(COLORREF frame, COLORREF fill) {
  if (dc_ == nullptr) return;
  const LogPen pen = dc_->SelectPen(LogPen{mfc::PS_SOLID, 0, ColorOrBlack(frame)});
  // A printed background is white whatever fill says.
  const LogBrush brush =
      dc_->SelectBrush(LogBrush{LogBrush::Solid, printing_ ? 0xFFFFFFu : fill, 0});
  // Right and bottom are excluded by the device call; adding 1 puts the frame exactly on
  // net_.right and net_.bottom.
  dc_->Rectangle(net_.left, net_.top, net_.right + 1, net_.bottom + 1);
  dc_->SelectBrush(brush);
  dc_->SelectPen(pen);
}

void CDraw::DrawSelectedArea(COLORREF color, double from, double to) {
  // Written as a negation, the test turns away NaN limits as well as empty and reversed ranges.
  if (dc_ == nullptr || printing_ || !(from < to)) return;
  CPoint p1, p2;
  FtoP({from, 0}, p1);
  FtoP({to, 0}, p2);
  if (p2.x < net_.left || p1.x > net_.right) return;
  // A range reaching past the net is cut to it. The rows run from top + 1 to bottom - 1, so the
  // frame's top and bottom rows stay visible.
  dc_->FillRect(
      {std::max(p1.x, net_.left), net_.top + 1, std::min(p2.x, net_.right) + 1, net_.bottom},
      color);
}

void CDraw::DrawShadow(int raised) {
  if (dc_ == nullptr || printing_) return;
  // ClearYAxisLabels keeps this distance from the net, so clearing the labels does not wipe out
  // the two shadow lines at the sides.
  frameGap_ = 2;
  frameWidth_ = 0;
  const COLORREF white = 0xFFFFFF, shadow = mfc::GetSysColor(mfc::COLOR_BTNSHADOW);
  const LogPen kept = dc_->SelectPen(LogPen{mfc::PS_SOLID, 0, raised ? white : shadow});
  // As LineTo omits its last pixel, the upper right corner is left to the second loop, which
  // starts there, while the lower left corner keeps the colour of this one.
  for (int i = 1; i <= frameGap_; ++i) {
    dc_->MoveTo(net_.left - i, net_.bottom + i);
    dc_->LineTo(net_.left - i, net_.top - i);
    dc_->LineTo(net_.right + i, net_.top - i);
  }
  dc_->SelectPen(LogPen{mfc::PS_SOLID, 0, raised ? shadow : white});
  for (int i = 1; i <= frameGap_; ++i) {
    dc_->MoveTo(net_.right + i, net_.top - i);
    dc_->LineTo(net_.right + i, net_.bottom + i);
    dc_->LineTo(net_.left - i, net_.bottom + i);
  }
  dc_->SelectPen(kept);
}

void CDraw::DrawBackgroundText(const std::string& text, int size, COLORREF color,
                               const char* face) {
  if (dc_ == nullptr || text.empty()) return;
  const LogFont kept = dc_->SelectFont(TemporaryFont(size, face, 1));
  const COLORREF keptColor = dc_->SetTextColor(color);
  const bool keptMode = dc_->SetBkTransparent(true);
  const QSize extent = dc_->GetTextExtent(text);
  // net_.height is negative, hence the minus signs. The larger of the two ratios sets the
  // reduction: a text of 400 by 50 in a net of 200 by 100 gives e = 2, so size 40 becomes 20.
  if (extent.width() > net_.width || extent.height() > -net_.height) {
    const double e = std::max(static_cast<double>(extent.height()) / -net_.height,
                              static_cast<double>(extent.width()) / net_.width);
    const int smaller = static_cast<int>(size / e);
    // The returned font is not needed, because kept still holds the one to put back.
    if (smaller != size) dc_->SelectFont(TemporaryFont(smaller, nullptr, 0));
  }
  dc_->DrawText(text, {net_.left, net_.top, net_.right + 1, net_.bottom + 1},
                mfc::DT_CENTER | mfc::DT_VCENTER | mfc::DT_SINGLELINE);
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextColor(keptColor);
  dc_->SelectFont(kept);
}

// Skips empty and reversed rectangles, so the label clearing methods can pass a strip that has
// shrunk to nothing.
void CDraw::FillRect(int left, int top, int right, int bottom, COLORREF color) {
  if (dc_ != nullptr && left < right && top < bottom)
    dc_->FillRect({left, top, right, bottom}, color);
}

// Clears the strips left and right of the net over the full height inside the outer frame. This
// includes the corners beside the x axis labels, so labels reaching into them need drawing again.
void CDraw::ClearYAxisLabels() {
  FillRect(outer_.left + frameWidth_, outer_.top + frameWidth_, net_.left - frameGap_,
           outer_.bottom - frameWidth_ + 1, colorOutside_);
  FillRect(net_.right + frameGap_ + 1, outer_.top + frameWidth_, outer_.right - frameWidth_ + 1,
           outer_.bottom - frameWidth_ + 1, colorOutside_);
}

void CDraw::ClearXAxisLabels() {
  FillRect(outer_.left + frameWidth_, net_.bottom + frameGap_, outer_.right - frameWidth_ + 1,
           outer_.bottom - frameWidth_ + 1, colorOutside_);
}

// Returns 0 without a pass or when no part of the net can be painted. The clipping stays in force
// until StopDrawing.
int CDraw::ClipToGraph() {
  if (dc_ == nullptr) return 0;
  return dc_->IntersectClipRect(net_.left, net_.top, net_.right + 1, net_.bottom + 1) !=
         mfc::NULLREGION;
}

void CDraw::DrawXUnit(const char* text) {
  if (dc_ == nullptr || text == nullptr || *text == '\0') return;
  mfc::CRect r;
  GetXUnitRect(r);
  // A unit too wide for its place is left out rather than cut off.
  if (dc_->GetTextExtent(text).width() > r.Width()) return;
  const COLORREF kept = dc_->SetTextColor(ColorOrBlack(labelColorX_));
  const bool keptMode = dc_->SetBkTransparent(true);
  dc_->DrawText(text, r, mfc::DT_SINGLELINE | mfc::DT_CENTER);
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextColor(kept);
}

void CDraw::DrawYUnit(const char* text) {
  if (dc_ == nullptr || text == nullptr || *text == '\0') return;
  mfc::CRect r;
  GetYUnitRect(r);
  // Turned by 270 degrees, the text runs downwards, so its width is measured against the height of
  // r and its height against the width of r.
  const LogFont kept = dc_->SelectFont(TemporaryFont(fontSize_, fontName_.c_str(), fontBold_, 270));
  const COLORREF keptColor = dc_->SetTextColor(ColorOrBlack(labelColorY_));
  const bool keptMode = dc_->SetBkTransparent(true);
  const unsigned keptAlign = dc_->SetTextAlign(mfc::TA_TOP | mfc::TA_LEFT);
  const QSize extent = dc_->GetTextExtent(text);
  if (extent.width() <= r.Height() && extent.height() <= r.Width())
    dc_->TextOut(r.left + extent.height(), r.top + (r.Height() - extent.width()) / 2, text);
  dc_->SetTextAlign(keptAlign);
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextColor(keptColor);
  dc_->SelectFont(kept);
}

void CDraw::MoveTo(const CCoord& c) {
  if (dc_ == nullptr) return;
  // The position is also kept in penPosition_, in device units, as the starting point for FillTo.
  FtoP(c, penPosition_);
  dc_->MoveTo(penPosition_.x, penPosition_.y);
}

void CDraw::LineTo(const CCoord& c) {
  if (dc_ == nullptr) return;
  FtoP(c, penPosition_);
  dc_->LineTo(penPosition_.x, penPosition_.y);
}

void CDraw::Line(double x1, double y1, double x2, double y2) {
  MoveTo({x1, y1});
  LineTo({x2, y2});
}

void CDraw::Line(const CCoord& c1, const CCoord& c2) {
  MoveTo(c1);
  LineTo(c2);
}

// Fills the area between the previous position and c down to the base line, then makes c the new
// position, so one MoveTo followed by several FillTo calls fills under a whole curve.
void CDraw::FillTo(const CCoord& c) {
  if (dc_ == nullptr) return;
  CPoint p;
  FtoP(c, p);
  FillArea(penPosition_, p);
  penPosition_ = p;
  // Polygon does not move the context's own position, so it is brought in line with penPosition_
  // for a following LineTo.
  dc_->MoveTo(p.x, p.y);
}

void CDraw::FillArea(const CPoint& p1, const CPoint& p2) {
  if (dc_ == nullptr) return;
  const int base = BaseY();
  const QPoint polygon[] = {{p1.x, base}, {p1.x, p1.y}, {p2.x, p2.y}, {p2.x, base}, {p1.x, base}};
  dc_->Polygon(polygon, 5);
}

void CDraw::CharTo(const CCoord& c, char ch) {
  if (dc_ == nullptr || ch == '\0') return;
  CPoint p;
  FtoP(c, p);
  int y;
  // The character goes above the point unless it would pass the top of the net. With a height of
  // 10 and a top of 50, a point at 62 keeps it above, and one at 61 puts it below.
  if (p.y - labelCharHeight_ - 2 < net_.top) {
    y = p.y + static_cast<int>(PrintFactY) + labelCharHeight_;
  } else {
    y = p.y + static_cast<int>(-2 * PrintFactY);
  }
  const int half = labelCharWidth_ / 2;
  // Keeps half a character's distance from both sides; in a net narrower than one character the
  // left limit wins.
  const int x = std::max(std::min(p.x, net_.right - half), net_.left + half);
  dc_->TextOut(x, y, std::string_view(&ch, 1));
}

void CDraw::Rectangle(const CCoord& c1, const CCoord& c2) {
  if (dc_ == nullptr) return;
  CPoint p1, p2;
  FtoP(c1, p1);
  FtoP(c2, p2);
  // The device call leaves out right and bottom, so 1 is added to include the pixel of a lower
  // right c2.
  dc_->Rectangle(p1.x, p1.y, p2.x + 1, p2.y + 1);
}

void CDraw::Ellipse(const CCoord& c1, const CCoord& c2) {
  if (dc_ == nullptr) return;
  CPoint p1, p2;
  FtoP(c1, p1);
  FtoP(c2, p2);
  dc_->Ellipse({p1.x, p1.y, p2.x + 1, p2.y + 1});
}

// Has to be called before each new curve; otherwise PutPoint joins the next value to the previous
// curve.
void CDraw::StartPoint(double x0, double dx) {
  pointStart_ = x0;
  pointStep_ = dx;
  pointCount_ = 0;
}

// The first value only moves the pen and later ones draw. Each x comes from the count instead of a
// running sum, so rounding errors do not add up: start 10 and step 0.5 give 10, 10.5, 11.
void CDraw::PutPoint(double y) {
  if (pointCount_ == 0) {
    MoveTo({pointStart_, y});
  } else {
    LineTo({pointStart_ + pointCount_ * pointStep_, y});
  }
  ++pointCount_;
}

void CDraw::NotchX(double x, double y) {
  CPoint p;
  FtoP({x, y}, p);
  // Three pixels to each side of the point, cut at the net: y = 100 covers rows 97 to 103, and a
  // point on the bottom edge gets only the upper half.
  DeviceLine(p.x, std::max(net_.top, p.y - 3), p.x, std::min(net_.bottom, p.y + 3) + 1);
}

void CDraw::NotchY(double x, double y) {
  CPoint p;
  FtoP({x, y}, p);
  DeviceLine(std::max(net_.left, p.x - 3), p.y, std::min(net_.right, p.x + 3) + 1, p.y);
}

// Unlike NotchY, the notch is not cut at the net and has its full seven pixels even on the edge.
void CDraw::NotchCursorY(double x, double y) {
  CPoint p;
  FtoP({x, y}, p);
  DeviceLine(p.x - 3, p.y, p.x + 4, p.y);
}

void CDraw::LabelX(const CCoord& c, double value, int decimals) {
  CPoint p;
  FtoP(c, p);
  labelRowHeight_ = labelCharHeight_ + labelCharHeight_ / 2;
  const std::string text = CallLabelFunctionX(value, decimals, 32);
  const int w = dc_->GetTextExtent(text).width();
  int x = p.x;
  // x is the middle of the text and is shifted to keep the label inside the outer rectangle: with
  // a right edge of 400 and a width of 60, x = 390 becomes 370.
  if (x + w / 2 > outer_.right) {
    x = outer_.right - w / 2;
  } else if (x - w / 2 < outer_.left) {
    x = outer_.left + w / 2;
  }
  dc_->TextOut(x, p.y + labelCharHeight_ / 2, text);
}

void CDraw::LabelY(const CCoord& c, double value, int decimals) {
  CPoint p;
  FtoP(c, p);
  const int half = labelCharHeight_ / 2;
  // The middle of the label stays half a character inside the outer rectangle: with half = 5 and a
  // top of 0, a point at 2 is moved to 5 and the text is put at 10.
  const int y = std::max(outer_.top + half, std::min(p.y, outer_.bottom - half));
  const int x = p.x - 3 - (printing_ ? static_cast<int>(2 * PrintFactX) : 2);
  dc_->TextOut(x, y + half, CallLabelFunctionY(value, decimals, 32));
}

void CDraw::DrawLineQuickly(const CPoint* points, int count) {
  if (dc_ == nullptr || points == nullptr || count < 1) return;
  // Two places even for a single point, because that case writes scratch_[1] below.
  scratch_.resize(static_cast<size_t>(std::max(count, 2)));
  for (int i = 0; i < count; ++i) scratch_[static_cast<size_t>(i)] = {points[i].x, points[i].y};
  if (count == 1) {
    // One point shows as a segment one pixel long.
    scratch_[1] = {points[0].x, points[0].y + 1};
    count = 2;
  }
  dc_->Polyline(scratch_.data(), count);
}

void CDraw::FillLineQuickly(const CPoint* points, int count) {
  if (dc_ == nullptr || points == nullptr || count < 1) return;
  CPoint zero;
  FtoP({0, 0}, zero);
  scratch_.resize(static_cast<size_t>(count) + 2);
  for (int i = 0; i < count; ++i) scratch_[static_cast<size_t>(i)] = {points[i].x, points[i].y};
  // The outline returns along the height of value 0, first below the last point and then below the
  // first; the reverse order would make the edges cross.
  scratch_[static_cast<size_t>(count)] = {points[count - 1].x, zero.y};
  scratch_[static_cast<size_t>(count) + 1] = {points[0].x, zero.y};
  dc_->Polygon(scratch_.data(), count + 2);
}

// Draws a step of the given width centred on each point, starting where the previous step ended.
// With width 10, points at x = 10 and 20 give steps from 5 to 15 and 15 to 25. When hollow, the
// pen is moved between the levels, so the upright joins are missing.
void CDraw::DrawLineJumping(const CPoint* points, int count, int width, int hollow) {
  if (dc_ == nullptr || points == nullptr || count < 1) return;
  int x = points[0].x - width / 2;
  dc_->MoveTo(x, points[0].y);
  for (int i = 0; i < count; ++i) {
    if (hollow) {
      dc_->MoveTo(x, points[i].y);
    } else {
      dc_->LineTo(x, points[i].y);
    }
    x = points[i].x + width / 2;
    dc_->LineTo(x, points[i].y);
  }
}

void CDraw::FillLineJumping(const CPoint* points, int count, int width) {
  if (dc_ == nullptr || points == nullptr || count < 1) return;
  const int base = BaseY();
  int left = points[0].x - width / 2;
  for (int i = 0; i < count; ++i) {
    // The bar's right side is excluded, so the next bar can start at that very pixel without gap
    // or overlap: width 10 at x = 10 and 20 gives 5 to 16, then 16 to 26.
    const int right = points[i].x + width / 2 + 1;
    dc_->Rectangle(left, points[i].y, right, base);
    left = right;
  }
}

// Writes one character per point, using the same above or below choice as CharTo but with a font
// and measurements of its own. Font, alignment, mode and colour are put back at the end, so the
// label settings of the pass survive.
void CDraw::CharLineQuickly(const CPoint* points, const char* chars, int count, COLORREF color) {
  if (dc_ == nullptr || points == nullptr || chars == nullptr || count < 1) return;
  const LogFont kept = dc_->SelectFont(TemporaryFont(8, "Arial", 0));
  const unsigned keptAlign = dc_->SetTextAlign(mfc::TA_BASELINE | mfc::TA_CENTER);
  const bool keptMode = dc_->SetBkTransparent(true);
  const COLORREF keptColor = dc_->SetTextColor(printing_ ? 0 : color);
  const mfc::TextMetrics m = dc_->GetTextMetrics();
  const int half = (m.aveCharWidth + m.maxCharWidth) / 4;
  for (int i = 0; i < count; ++i) {
    // A zero character means that this point has no mark.
    if (chars[i] == '\0') continue;
    const CPoint& p = points[i];
    int y;
    if (p.y + m.internalLeading - m.height - 2 < net_.top) {
      y = p.y + m.height + static_cast<int>(PrintFactY) - m.internalLeading;
    } else {
      y = p.y + static_cast<int>(-2 * PrintFactY);
    }
    const int x = std::max(std::min(p.x, net_.right - half), net_.left + half);
    dc_->TextOut(x, y, std::string_view(&chars[i], 1));
  }
  dc_->SetTextColor(keptColor);
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextAlign(keptAlign);
  dc_->SelectFont(kept);
}

}  // namespace diagrex
