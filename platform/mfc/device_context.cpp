/*
 * Draws GDI-style lines, shapes, text and bitmaps on a QImage that the context refers to but does
 * not own, and prints by drawing whole pages into such an image. The selections sit in one state
 * value, which drawing calls read and SaveDC pushes on a stack as a whole; the made font, the
 * pattern counter and the device figures stay outside it. Logical points are mapped when a call
 * begins, so the current position and the inner drawing steps are in device pixels. Thin lines are
 * stepped pixel by pixel, while wide lines, text and ellipses go through a short-lived QPainter.
 * PrinterDC keeps one page image and one context from StartDoc to EndDoc.
 */
#include "platform/mfc/device_context.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>

#include "platform/mfc/gdi.h"

namespace mfc {
namespace {

// Built from width and height because QRect's right() is the last column inside: a box from 10 to
// 20 gives width 10 and right() 19, so the excluded edge stays excluded.
QRect BoxOf(const CRect& box) { return QRect(box.left, box.top, box.Width(), box.Height()); }

// Cosmetic pen patterns, pixels on and off in turn.
constexpr int kDot[] = {3, 3};
constexpr int kDashDot[] = {9, 6, 3, 6};

// The step is reduced to one period, then the run lengths are taken off it until it falls inside
// one; even runs are on, odd runs off. Dash-dot has period 21: step 16 loses 9, then 6, and the 1
// left falls in the third run, so it is on.
bool PatternOn(int style, int step) {
  auto on = [step](const auto& pattern) {
    int period = 0;
    for (int n : pattern) period += n;
    int at = step % period;
    for (size_t i = 0; i < std::size(pattern); ++i) {
      if (at < pattern[i]) return i % 2 == 0;
      at -= pattern[i];
    }
    return true;
  };
  if (style == PS_DOT) return on(kDot);
  if (style == PS_DASHDOT) return on(kDashDot);
  return true;
}

Qt::BrushStyle HatchStyle(int hatch) {
  switch (hatch) {
    case HS_VERTICAL:
      return Qt::VerPattern;
    case HS_FDIAGONAL:
      return Qt::FDiagPattern;
    case HS_BDIAGONAL:
      return Qt::BDiagPattern;
    case HS_CROSS:
      return Qt::CrossPattern;
    case HS_DIAGCROSS:
      return Qt::DiagCrossPattern;
    default:
      return Qt::HorPattern;
  }
}

}  // namespace

// Only a reference is kept, so the image must outlive the context.
DeviceContext::DeviceContext(QImage& image) : image_(image) {}

// No stored clip means the whole image, while a stored empty one means that nothing shows; the two
// must not be merged.
QRect DeviceContext::Clip() const {
  // The image may be made or resized after the context.
  return state_.clip ? state_.clip->intersected(image_.rect()) : image_.rect();
}

// Only the colour comes back, so a dotted or wide pen cannot be put back from this answer; the
// LogPen overload returns the whole pen.
COLORREF DeviceContext::SelectPen(COLORREF colour) {
  const LogPen old = std::exchange(state_.pen, LogPen{PS_SOLID, 0, colour});
  return old.colour;
}

// Passing false selects the white brush, not the brush that was there before, so a coloured or
// hatched brush is lost unless saved by other means.
bool DeviceContext::SelectHollowBrush(bool hollow) {
  const LogBrush old = std::exchange(state_.brush, hollow ? LogBrush{LogBrush::Null, 0, 0}
                                                          : LogBrush{LogBrush::Solid, 0xFFFFFF, 0});
  return old.kind == LogBrush::Null;
}

int DeviceContext::SelectFont(int height) {
  const int old = state_.font.height;
  // The LogFont overload clears pixelSizeFont, so the flag is set after this call; the other order
  // would lose it.
  SelectFont(LogFont{height, FW_NORMAL, 0, false, false, false, "Arial"});
  state_.pixelSizeFont = true;
  return old;
}

LogFont DeviceContext::SelectFont(const LogFont& font) {
  LogFont made = font;
  if (made.face.size() > 31) made.face.resize(31);
  // The cached font belongs to the old selection; MadeFont builds the new one at its next call.
  font_.reset();
  state_.pixelSizeFont = false;
  return std::exchange(state_.font, made);
}

// Builds the QFont from the selection once and keeps it until font_ is reset, so code that changes
// state_.font or pixelSizeFont must also reset font_.
QFont DeviceContext::MadeFont() const {
  if (font_) return *font_;
  const LogFont& f = state_.font;
  if (state_.pixelSizeFont) return *(font_ = MakeFont("Arial", f.height));
  QFont font = f.face.empty() ? QFont() : QFont(QString::fromLatin1(f.face.c_str()));
  if (f.face.empty() && f.fixedPitch) font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(f.fixedPitch);
  font.setWeight(f.weight >= FW_EXTRABOLD ? QFont::ExtraBold
                 : f.weight >= FW_BOLD    ? QFont::Bold
                                          : QFont::Normal);
  font.setItalic(f.italic);
  font.setUnderline(f.underline);
  font.setStyleStrategy(QFont::NoAntialias);
  // Height 0 becomes one pixel, and the cap of 4096 keeps the square taken below within int.
  const int height = std::clamp(std::abs(f.height), 1, 4096);
  font.setPixelSize(height);
  // The font is first made with the wanted cell height as its pixel size and measured, then scaled
  // by wanted over measured. For height 16 and a measured cell of 18, 256 / 18 gives pixel size
  // 14.
  if (f.height > 0) {
    // A cell height: the character height that gives it.
    const int cell = QFontMetrics(font).height();
    if (cell > 0) font.setPixelSize(std::max(1, height * height / cell));
  }
  font_ = font;
  return font;
}

// The answer is the depth after the push, so levels count from 1 and level n lies at index n - 1.
int DeviceContext::SaveDC() {
  saved_.push_back(state_);
  return static_cast<int>(saved_.size());
}

bool DeviceContext::RestoreDC(int level) {
  const int count = static_cast<int>(saved_.size());
  // With three states saved, -1 becomes 3, the newest, and -3 becomes 1. Level 0 and anything
  // beyond the stack fail below with the state untouched.
  if (level < 0) level = count + 1 + level;
  if (level < 1 || level > count) return false;
  // Copied out before the resize, which destroys this entry along with those above it.
  state_ = saved_[static_cast<size_t>(level - 1)];
  saved_.resize(static_cast<size_t>(level - 1));
  // The restored state may hold another font than the cached one.
  font_.reset();
  return true;
}

int DeviceContext::SetMapMode(int mode) {
  if (mode != MM_TEXT && mode != MM_ANISOTROPIC) return 0;
  return std::exchange(state_.mapMode, mode);
}

QPoint DeviceContext::LPtoDP(QPoint logical) const {
  if (state_.mapMode == MM_TEXT) return logical;
  return state_.mapping.LPtoDP(logical.x(), logical.y());
}

// The two corners are mapped separately and not put in order, so a mapping that flips an axis
// gives a box whose left exceeds its right or whose top exceeds its bottom.
void DeviceContext::LPtoDP(CRect& box) const {
  const QPoint a = LPtoDP(QPoint(box.left, box.top)), b = LPtoDP(QPoint(box.right, box.bottom));
  box = {a.x(), a.y(), b.x(), b.y()};
}

void DeviceContext::MoveTo(int x, int y) {
  // Stored in device units, so a later change of mapping does not shift the start of the next
  // line.
  state_.position = LPtoDP(QPoint(x, y));
  patternStep_ = 0;
}

void DeviceContext::Plot(int x, int y) {
  // The step is counted before the clip test, so a pixel hidden by the clip still uses up its
  // place in the pattern.
  const bool on = PatternOn(state_.pen.style, patternStep_++);
  if (!on || !Clip().contains(x, y)) return;
  // The direct write below takes a row as 32-bit pixels; other depths go through pixel and
  // setPixel.
  if (image_.depth() != 32) {
    const QRgb old = image_.pixel(x, y);
    image_.setPixel(x, y, state_.rop2 == R2_NOT ? ~old : ToQColor(state_.pen.colour).rgb());
    return;
  }
  // Inverting also flips the alpha byte, so it is set again: 0xFF112233 inverts to 0x00EEDDCC and
  // is stored as 0xFFEEDDCC.
  QRgb* pixel = reinterpret_cast<QRgb*>(image_.scanLine(y)) + x;
  *pixel = state_.rop2 == R2_NOT ? (~*pixel | 0xFF000000u) : (ToQColor(state_.pen.colour).rgb());
}

void DeviceContext::StepLine(QPoint a, QPoint b) {
  // Stepped along the longer axis from the start, the end pixel left out whichever way the
  // line runs (a painter's flat cap leaves out the lower end instead).
  const int64_t x0 = a.x(), y0 = a.y();
  const int64_t dx = int64_t{b.x()} - x0, dy = int64_t{b.y()} - y0;
  const int64_t steps = std::max(std::llabs(dx), std::llabs(dy));
  // A line that ends where it starts has only the left-out end pixel, so it draws nothing.
  if (steps == 0) return;
  // Only the steps that can land in the clip are taken (a line may come from far away); a
  // pattern is counted from the first of them.
  double first = 0, last = static_cast<double>(steps - 1);
  // Narrows first and last to the steps whose coordinate lies in the clip, widened by one pixel
  // each side to allow for rounding; Plot makes the exact test. With start 0, delta 10, 10 steps
  // and a clip of 3 to 5, the bounds are 2 and 6. Min and max cover lines running backwards, and a
  // line that never moves on this axis is either kept or dropped whole by setting last to -1.
  auto keep = [&](int64_t start, int64_t delta, int low, int high) {
    if (delta == 0) {
      if (start < low || start > high) last = -1;
      return;
    }
    const double p = (low - 1.0 - static_cast<double>(start)) * steps / delta;
    const double q = (high + 1.0 - static_cast<double>(start)) * steps / delta;
    first = std::max(first, std::min(p, q));
    last = std::min(last, std::max(p, q));
  };
  const QRect clip = Clip();
  keep(x0, dx, clip.left(), clip.right());
  keep(y0, dy, clip.top(), clip.bottom());
  if (last < first || clip.isEmpty()) {
    // The pattern moves on past an unseen line, so the next joined segment does not restart it.
    // The remainder keeps the added amount small enough for int.
    patternStep_ += static_cast<int>(steps % 1000000);
    return;
  }
  // Each step rounded half away from the start.
  auto along = [steps](int64_t start, int64_t delta, int64_t i) {
    // Adding steps before dividing by twice steps does the rounding. From (0,0) to (4,2) there are
    // 4 steps and y is 4/8, 8/8, 12/8 and 16/8, so the pixels are (0,0), (1,1), (2,1) and (3,2).
    // The product can reach about 2 to the 65th power, hence 128 bits.
    const __int128 twice = static_cast<__int128>(2) * i * delta + (delta >= 0 ? steps : -steps);
    return start + static_cast<int64_t>(twice / (2 * static_cast<__int128>(steps)));
  };
  const auto from = static_cast<int64_t>(first), to = static_cast<int64_t>(last);
  // Steps skipped before the clip still count towards the pattern.
  patternStep_ += static_cast<int>(from % 1000000);
  for (int64_t i = from; i <= to; ++i) {
    const int64_t px = along(x0, dx, i), py = along(y0, dy, i);
    if (px < INT32_MIN || py < INT32_MIN || px > INT32_MAX || py > INT32_MAX) {
      ++patternStep_;
      continue;
    }
    Plot(static_cast<int>(px), static_cast<int>(py));
  }
}

// Strokes one segment with a solid line, whatever the pen's style. Segments are stroked one by
// one, so the round caps, not the join style, cover the corners of a polyline or rectangle.
void DeviceContext::WideLine(QPoint a, QPoint b) {
  QPainter p(&image_);
  p.setClipRect(Clip());
  // This mode inverts what is under the stroke and ignores the pen's colour.
  if (state_.rop2 == R2_NOT) p.setCompositionMode(QPainter::RasterOp_NotDestination);
  QPen pen(ToQColor(state_.pen.colour), state_.pen.width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.drawLine(a, b);
}

void DeviceContext::LineTo(int x, int y) {
  const QPoint from = state_.position, to = LPtoDP(QPoint(x, y));
  // The position moves even when the null pen draws nothing. The pattern is not restarted here,
  // only in MoveTo and Rectangle, so dashes run on round the joints.
  state_.position = to;
  if (state_.pen.style == PS_NULL) return;
  if (state_.pen.width > 1) {
    WideLine(from, to);
  } else {
    StepLine(from, to);
  }
}

void DeviceContext::Polyline(const QPoint* points, int count) {
  if (count < 2 || points == nullptr) return;
  // Kept in device units and put back directly, since going through MoveTo would map it a second
  // time.
  const QPoint kept = state_.position;
  MoveTo(points[0].x(), points[0].y());
  for (int i = 1; i < count; ++i) LineTo(points[i].x(), points[i].y());
  state_.position = kept;  // Polyline leaves the current position alone
}

// Takes a QRect, whose right and bottom are inside the box. Under R2_NOT the brush's colour and
// hatch do not matter, but a null brush still leaves the pixels alone.
void DeviceContext::Fill(const QRect& box) {
  const QRect area = box.intersected(Clip());
  if (area.isEmpty() || state_.brush.kind == LogBrush::Null) return;
  if (state_.rop2 == R2_NOT) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
      QRgb* row = reinterpret_cast<QRgb*>(image_.scanLine(y));
      for (int x = area.left(); x <= area.right(); ++x) row[x] = ~row[x] | 0xFF000000u;
    }
    return;
  }
  QPainter p(&image_);
  if (state_.brush.kind == LogBrush::Hatch) {
    // The gaps between hatch lines show the background colour only in opaque mode, so it must go
    // down first.
    if (!state_.transparent) p.fillRect(area, ToQColor(state_.background));
    p.fillRect(area, QBrush(ToQColor(state_.brush.colour), HatchStyle(state_.brush.hatch)));
  } else {
    p.fillRect(area, ToQColor(state_.brush.colour));
  }
}

// Corners may come in either order. For (0, 0, 4, 3) the border takes columns 0 to 3 and rows 0 to
// 2, and the fill gets column 1 to 2 of row 1, so fill and thin border never touch the same pixel,
// which matters when both invert.
void DeviceContext::Rectangle(int left, int top, int right, int bottom) {
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  if (right - left < 1 || bottom - top < 1) return;
  if (state_.pen.style == PS_NULL) {
    // For (0, 0, 4, 3) this covers columns 0 to 2 and rows 0 to 1.
    Fill(QRect(QPoint(left, top), QPoint(right - 2, bottom - 2)));
    return;
  }
  Fill(QRect(QPoint(left + 1, top + 1), QPoint(right - 2, bottom - 2)));
  if (state_.pen.width > 1) {
    const QPoint corners[] = {
        {left, top}, {right - 1, top}, {right - 1, bottom - 1}, {left, bottom - 1}};
    for (int i = 0; i < 4; ++i) WideLine(corners[i], corners[(i + 1) % 4]);
    return;
  }
  // Clockwise from the top-left corner, each border pixel once.
  patternStep_ = 0;
  for (int x = left; x < right; ++x) Plot(x, top);
  for (int y = top + 1; y < bottom; ++y) Plot(right - 1, y);
  // In a box one row high the bottom side is the top side; drawing it again would undo the
  // inversion under R2_NOT. The next test does the same for a box one column wide.
  if (bottom - 1 > top)
    for (int x = right - 2; x >= left; --x) Plot(x, bottom - 1);
  if (right - 1 > left)
    for (int y = bottom - 2; y > top; --y) Plot(left, y);
}

void DeviceContext::Polygon(const QPoint* points, int count) {
  if (count < 2 || points == nullptr) return;
  if (state_.brush.kind != LogBrush::Null) {
    QPainter p(&image_);  // aliased
    p.setClipRect(Clip());
    p.setPen(Qt::NoPen);
    if (state_.rop2 == R2_NOT) {
      p.setCompositionMode(QPainter::RasterOp_NotDestination);
      // Any brush that paints will do, as the inverting mode ignores its colour; with no brush the
      // inside would stay untouched.
      p.setBrush(Qt::white);
    } else if (state_.brush.kind == LogBrush::Hatch) {
      p.setBrush(QBrush(ToQColor(state_.brush.colour), HatchStyle(state_.brush.hatch)));
    } else {
      p.setBrush(ToQColor(state_.brush.colour));
    }
    p.drawPolygon(points, count, Qt::WindingFill);
  }
  if (state_.pen.style == PS_NULL) return;
  // The outline borrows MoveTo and LineTo, which change the current position, so both it and the
  // mapping mode are put back afterwards.
  const QPoint kept = state_.position;
  const int mode = std::exchange(state_.mapMode, MM_TEXT);  // the fill took device points
  MoveTo(points[0].x(), points[0].y());
  for (int i = 1; i < count; ++i) LineTo(points[i].x(), points[i].y());
  LineTo(points[0].x(), points[0].y());
  state_.mapMode = mode;
  state_.position = kept;
}

void DeviceContext::Ellipse(const CRect& box) {
  if (box.Width() < 1 || box.Height() < 1) return;
  QPainter p(&image_);  // aliased: every pixel exactly the pen's
  p.setClipRect(Clip());
  if (state_.rop2 == R2_NOT) p.setCompositionMode(QPainter::RasterOp_NotDestination);
  if (state_.pen.style == PS_NULL) {
    p.setPen(Qt::NoPen);
  } else {
    // Width 0 is Qt's cosmetic pen, one pixel wide. The outline is solid whatever the pen's style.
    p.setPen(QPen(ToQColor(state_.pen.colour), state_.pen.width > 1 ? state_.pen.width : 0));
  }
  if (state_.brush.kind == LogBrush::Null) {
    p.setBrush(Qt::NoBrush);
  } else if (state_.brush.kind == LogBrush::Hatch) {
    p.setBrush(QBrush(ToQColor(state_.brush.colour), HatchStyle(state_.brush.hatch)));
  } else {
    p.setBrush(ToQColor(state_.brush.colour));
  }
  // One less each way because the one-pixel outline adds a pixel: a box from 0 to 10 passes width
  // 9, and the outline ends on column 9.
  p.drawEllipse(QRect(box.left, box.top, box.Width() - 1, box.Height() - 1));
}

void DeviceContext::FillRect(const CRect& box, COLORREF colour) {
  const QRect area = BoxOf(box).intersected(Clip());
  if (area.isEmpty()) return;
  QPainter p(&image_);
  p.fillRect(area, ToQColor(colour));
}

void DeviceContext::Arc(const CRect& box, QPoint start, QPoint end) {
  DrawArc(image_, BoxOf(box), start, end, state_.pen.colour);
}

void DeviceContext::SetPixel(int lx, int ly, COLORREF colour) {
  const QPoint at = LPtoDP(QPoint(lx, ly));
  const int x = at.x(), y = at.y();
  if (image_.valid(x, y) && Clip().contains(x, y)) image_.setPixel(x, y, ToQColor(colour).rgb());
}

// Reads do not look at the clip. A point outside the image answers 0xFFFFFFFF, which differs from
// white, 0x00FFFFFF.
COLORREF DeviceContext::GetPixel(int lx, int ly) const {
  const QPoint at = LPtoDP(QPoint(lx, ly));
  const int x = at.x(), y = at.y();
  return image_.valid(x, y) ? FromQColor(QColor(image_.pixel(x, y))) : 0xFFFFFFFFu;
}

TextMetrics DeviceContext::GetTextMetrics() const {
  // Fixed metrics replace the real font in measuring only; TextOut still draws with MadeFont.
  if (fixedMetrics_) {
    const FixedFontMetrics& m = *fixedMetrics_;
    return {m.ascent + m.descent, m.ascent, m.descent, m.internalLeading, m.charWidth, m.charWidth};
  }
  const QFontMetrics metrics(MadeFont());
  TextMetrics t;
  t.ascent = metrics.ascent();
  t.descent = metrics.descent();
  t.height = t.ascent + t.descent;
  // The part of the line height beyond the character height: 18 high with pixel size 15 gives 3,
  // and never below 0.
  t.internalLeading = std::max(0, t.height - MadeFont().pixelSize());
  t.aveCharWidth = metrics.averageCharWidth();
  t.maxCharWidth = metrics.maxWidth();
  return t;
}

QSize DeviceContext::GetTextExtent(std::string_view text) const {
  if (fixedMetrics_) {
    // Windows-1252 has one byte to a character, so the byte count is the character count: five
    // characters at width 6 measure 30.
    return QSize(static_cast<int>(text.size()) * fixedMetrics_->charWidth,
                 fixedMetrics_->ascent + fixedMetrics_->descent);
  }
  const QFontMetrics metrics(MadeFont());
  return QSize(metrics.horizontalAdvance(ToQString(text)), metrics.ascent() + metrics.descent());
}

void DeviceContext::TextOut(int x, int y, std::string_view text) {
  const unsigned align = state_.align;
  // Copied before the position is advanced below, so the text is drawn from the old position.
  QPoint at = (align & TA_UPDATECP) ? state_.position : LPtoDP(QPoint(x, y));
  const QSize extent = GetTextExtent(text);
  const int ascent = GetTextMetrics().ascent;
  int left = 0, top = 0;  // of the text box, from the reference point along the text
  // TA_CENTER (6) contains the TA_RIGHT bit (2), so the full value is tested first; otherwise
  // centred text would be set right-aligned. TA_BASELINE (24) contains TA_BOTTOM (8) and is tested
  // first below for the same reason.
  if ((align & TA_CENTER) == TA_CENTER) {
    left = -extent.width() / 2;
  } else if (align & TA_RIGHT) {
    left = -extent.width();
  }
  if ((align & TA_BASELINE) == TA_BASELINE) {
    top = -ascent;
  } else if (align & TA_BOTTOM) {
    top = -extent.height();
  }
  if (align & TA_UPDATECP) {
    // Left-aligned text moves the position right by its width, right-aligned text moves it left,
    // and centred text leaves it.
    if ((align & TA_CENTER) != TA_CENTER) {
      state_.position.rx() += (align & TA_RIGHT) ? -extent.width() : extent.width();
    }
  }
  if (text.empty()) return;
  QPainter p(&image_);
  // Set before the translation and rotation, so the clip stays in device pixels and does not turn
  // with the text.
  p.setClipRect(Clip());
  p.translate(at);
  // Qt turns clockwise for positive angles while escapement runs counter-clockwise in tenths, so
  // 900 becomes -90 degrees. The turn is about the reference point, now the origin.
  if (state_.font.escapement != 0) p.rotate(-state_.font.escapement / 10.0);
  if (!state_.transparent) {
    p.fillRect(QRect(left, top, extent.width(), extent.height()), ToQColor(state_.background));
  }
  p.setFont(MadeFont());
  p.setPen(ToQColor(state_.textColour));
  // drawText wants the baseline, hence the ascent; under TA_BASELINE the two cancel and the
  // baseline runs through the reference point.
  p.drawText(left, top + ascent, ToQString(text));
}

int DeviceContext::DrawText(std::string_view text, const CRect& box, unsigned flags) {
  const QSize extent = GetTextExtent(text);
  int x = box.left, y = box.top;
  if (flags & DT_CENTER) {
    // Text 30 wide in a box 100 wide starts 35 in. Text wider than the box gives a negative offset
    // and sticks out on both sides.
    x = box.left + (box.Width() - extent.width()) / 2;
  } else if (flags & DT_RIGHT) {
    x = box.right - extent.width();
  }
  if (flags & DT_VCENTER) {
    y = box.top + (box.Height() - extent.height()) / 2;
  } else if (flags & DT_BOTTOM) {
    y = box.bottom - extent.height();
  }
  // TextOut reads clip, alignment and mapping from the state, so they are changed for this one
  // call and the whole state is put back. The font is not changed, so the cached one stays valid.
  const State kept = state_;
  // The box narrows the clip already set, so text cannot escape an outer clip.
  if (!(flags & DT_NOCLIP)) state_.clip = Clip().intersected(BoxOf(box));
  state_.align = TA_TOP | TA_LEFT;
  state_.mapMode = MM_TEXT;  // the box is in device units
  TextOut(x, y, text);
  state_ = kept;
  return extent.height();
}

void DeviceContext::BitBlt(int x, int y, int width, int height, const QImage& source, int sourceX,
                           int sourceY, uint32_t rop) {
  if (rop != SRCCOPY && rop != SRCAND && rop != ROP_BRUSH_ON_WHITE) return;
  // This shares or converts the pixels. If the source is the context's own image, the first
  // scanLine call below detaches that image, so an overlapping move still reads the old pixels.
  const QImage from = source.format() == QImage::Format_RGB32
                          ? source
                          : source.convertToFormat(QImage::Format_RGB32);
  const QRgb brush = ToQColor(state_.brush.colour).rgb() & 0xFFFFFFu;
  const QRect clip = Clip();
  for (int j = 0; j < height; ++j) {
    const int ty = y + j, sy = sourceY + j;
    // Rows and columns outside the source or the clip are passed over and keep their target
    // pixels; the clip lies inside the image, so the writes do too.
    if (sy < 0 || sy >= from.height() || ty < clip.top() || ty > clip.bottom()) continue;
    const QRgb* in = reinterpret_cast<const QRgb*>(from.constScanLine(sy));
    QRgb* out = reinterpret_cast<QRgb*>(image_.scanLine(ty));
    for (int i = 0; i < width; ++i) {
      const int tx = x + i, sx = sourceX + i;
      if (sx < 0 || sx >= from.width() || tx < clip.left() || tx > clip.right()) continue;
      const QRgb s = in[sx] & 0xFFFFFFu, d = out[tx] & 0xFFFFFFu;
      QRgb r = s;
      if (rop == SRCAND) r = s & d;
      // Chosen bit by bit: brush 0x123456, device 0xAABBCC and source 0x00FF00 give 0xAA34CC,
      // green from the brush and the rest from the device.
      if (rop == ROP_BRUSH_ON_WHITE) r = (s & brush) | (~s & d);
      out[tx] = 0xFF000000u | r;
    }
  }
}

QImage DeviceContext::CopyPixels(int x, int y, int width, int height) const {
  // At least one pixel each way, as a QPainter cannot open on a null image.
  QImage copy(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
  copy.fill(Qt::black);
  QPainter p(&copy);
  p.drawImage(0, 0, image_, x, y, width, height);
  return copy;
}

// The clip can only shrink here; RestoreDC brings back a wider one. Edges are device units: (0, 0,
// 10, 10) keeps pixels 0 to 9. Once two boxes do not meet, the stored clip is empty and later
// clipped drawing shows nothing.
int DeviceContext::IntersectClipRect(int left, int top, int right, int bottom) {
  state_.clip = Clip().intersected(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)));
  return state_.clip->isEmpty() ? NULLREGION : SIMPLEREGION;
}

bool DeviceContext::RectVisible(const CRect& box) const { return BoxOf(box).intersects(Clip()); }

int DeviceContext::GetDeviceCaps(int index) const {
  switch (index) {
    case HORZRES:
      return image_.width();
    case VERTRES:
      return image_.height();
    case BITSPIXEL:
      return 32;
    case NUMCOLORS:
      return colours_;
    case LOGPIXELSX:
      return dpiX_;
    case LOGPIXELSY:
      return dpiY_;
    default:
      return 0;
  }
}

void DeviceContext::SetDIBitsToDevice(int x, int y, int width, int height, const DibBits& dib,
                                      int sourceLeft, int sourceTop) {
  if (!dib.bits || !dib.colours || image_.format() != QImage::Format_RGB32) return;
  // The columns i of the target that both the bitmap and the image hold, in 64 bits.
  const int64_t firstColumn = std::max<int64_t>({0, -int64_t{sourceLeft}, -int64_t{x}});
  // With x = -5, width 20, a bitmap 100 wide read from column 0 and an image 10 wide, the columns
  // run from 5 up to 15, so ten pixels land on image columns 0 to 9. The rows are bounded
  // likewise.
  const int64_t endColumn = std::min<int64_t>(
      {int64_t{width}, int64_t{dib.width} - sourceLeft, int64_t{image_.width()} - x});
  if (endColumn <= firstColumn) return;
  const int64_t firstRow = std::max<int64_t>({0, -int64_t{sourceTop}, -int64_t{y}});
  const int64_t endRow = std::min<int64_t>(
      {int64_t{height}, int64_t{dib.height} - sourceTop, int64_t{image_.height()} - y});
  // The table made opaque once, in a local array the writes cannot alias.
  uint32_t opaque[256];
  // All 256 entries are read whatever the bitmap uses, so the table must be full length; a byte
  // index can then never run past it.
  for (int v = 0; v < 256; ++v) opaque[v] = 0xFF000000u | dib.colours[v];
  const auto count = static_cast<size_t>(endColumn - firstColumn);
  uchar* const bits = image_.bits();  // detaches once, not per row
  const auto bytesPerLine = static_cast<size_t>(image_.bytesPerLine());
  for (int64_t j = firstRow; j < endRow; ++j) {
    const int64_t row = int64_t{sourceTop} + j;
    // Rows are stored bottom-up, so in a bitmap 4 high, row 1 from the top is stored row 2. The
    // restrict qualifier requires that the bitmap's bits do not overlap the image.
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
  // Empty or reversed boxes draw nothing, so a swapped edge does not mirror the picture; it also
  // keeps the divisions below from dividing by zero.
  if (tw <= 0 || th <= 0 || sw <= 0 || sh <= 0) return;
  // Only the target pixels inside the image are visited.
  const int64_t firstRow = std::max<int64_t>(0, -int64_t{target.top});
  const int64_t endRow = std::min<int64_t>(th, int64_t{image_.height()} - target.top);
  const int64_t firstColumn = std::max<int64_t>(0, -int64_t{target.left});
  const int64_t endColumn = std::min<int64_t>(tw, int64_t{image_.width()} - target.left);
  for (int64_t j = firstRow; j < endRow; ++j) {
    const int64_t ty = target.top + j;
    // Scaled by whole-number division, rounding down: 2 source rows over 5 target rows give 0, 0,
    // 0, 1, 1. The columns work the same way.
    const int64_t row = source.top + j * sh / th;
    // The source box may reach past the bitmap; target pixels that fall there are left as they
    // are.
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

namespace mfc {

// Puts the current page and closes a document still open, so the printer given to StartDoc must
// live until EndDoc or this destructor has run.
PrinterDC::~PrinterDC() {
  if (painter_) EndDoc();
}

bool PrinterDC::StartDoc(QPrinter& printer) {
  if (painter_) return false;
  const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
  // An image of 20000 by 20000 at four bytes a pixel already takes 1.6 GB, so larger pages are
  // refused.
  if (page.width() < 1 || page.height() < 1 || page.width() > 20000 || page.height() > 20000)
    return false;
  auto painter = std::make_unique<QPainter>();
  // Nothing is stored in the members until the painter has opened, so a failed start leaves the
  // object as it was.
  if (!painter->begin(&printer)) return false;
  printer_ = &printer;
  painter_ = std::move(painter);
  page_ = QImage(page.size(), QImage::Format_RGB32);
  page_.fill(Qt::white);
  // The context refers to the page_ member itself, which is refilled and not replaced between
  // pages, so Dc() stays valid and its selections carry over to the next page.
  dc_ = std::make_unique<DeviceContext>(page_);
  dc_->SetResolution(printer.resolution(), printer.resolution());
  dc_->SetColourCount(printer.colorMode() == QPrinter::GrayScale ? 2 : 1 << 24);
  dc_->SetPrinter(true);
  return true;
}

bool PrinterDC::PutPage() {
  if (!painter_) return false;
  painter_->drawImage(0, 0, page_);
  return true;
}

bool PrinterDC::EndPage() {
  // The page goes to the printer before newPage moves on, and is wiped only when both succeed.
  if (!PutPage() || !printer_->newPage()) return false;
  page_.fill(Qt::white);
  return true;
}

// Puts the current page itself, so a three-page document takes two EndPage calls and then this
// one. The document is closed even if a step fails, after which StartDoc can be called again; with
// none open it answers false.
bool PrinterDC::EndDoc() {
  const bool put = PutPage();
  const bool ended = painter_ && painter_->end();
  painter_.reset();
  printer_ = nullptr;
  return put && ended;
}

}  // namespace mfc
