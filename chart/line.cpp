#include "chart/line.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace diagrex {

int CLine::CountLines = 0;

CLine::CLine() { ++CountLines; }
CLine::~CLine() { --CountLines; }

CPoint* CLine::PointsBuffer() {
  // One buffer for every line: lines are drawn one at a time on the interface thread.
  static std::array<CPoint, kPointsBufferSize> buffer;
  return buffer.data();
}

CPoint CLine::ToDevice(const CDraw* surface, const CCoord& value) {
  CCoord internal;
  surface->FtoI(value, internal);
  CPoint p;
  surface->ItoP(internal, p);
  return p;
}

int CLine::SetNumIntervals(int n) {
  if (n < 0 || n > kMaxIntervals) return 0;
  if (n == intervals_ && (step_ == 0) == (intervals_ == 0)) return 1;
  intervals_ = n;
  CalculateStep();
  ++drawState_;
  return 1;
}

void CLine::SetPosition(double x0, double x1) {
  if (x0 == initialX_ && x1 == finalX_) return;
  initialX_ = x0;
  finalX_ = x1;
  CalculateStep();
  ++drawState_;
}

void CLine::SetPosition(double x0) {
  if (x0 == initialX_) return;
  ++drawState_;
  finalX_ = x0 + (finalX_ - initialX_);
  initialX_ = x0;
}

void CLine::ShiftPosition(double dx) {
  if (dx == 0) return;
  ++drawState_;
  initialX_ += dx;
  finalX_ += dx;
}

unsigned long CLine::SetStyle(unsigned long style) {
  const unsigned long old = style_;
  style_ = style;
  return old;
}

int CLine::GetActualInterval(double& x0, double& x1) const {
  x0 = initialX_;
  x1 = finalX_;
  return 1;
}

int CLine::GetActualPoints(int& first, int& last) const {
  first = 0;
  last = intervals_;
  return 1;
}

CCoord CLine::GetScaledCoord(int point) const {
  CCoord c = GetCoord(point);
  c.y = ToScale(c.y);
  return c;
}

void CLine::SetLine(int intervals, double initialX, double finalX, unsigned long penColour,
                    unsigned long style, const char*) {
  initialX_ = initialX;
  finalX_ = finalX;
  SetNumIntervals(intervals);
  CalculateStep();
  if (penColour != 0) SetPen(static_cast<COLORREF>(penColour), mfc::PS_SOLID, 1);
  if (style != 0) SetStyle(style);
}

void CLine::SetPen(COLORREF colour, int style, int width) {
  penColour_ = colour;
  penStyle_ = style;
  penWidth_ = width;
}

void CLine::SetBrush(COLORREF colour, int hatch) {
  brushColour_ = colour;
  brushHatch_ = hatch;
  brushOn_ = 1;
}

void CLine::SetNameEx(const std::string& name) {
  name_ = name;
  cursorFormat_ = name + " (@X, @Y)";
}

void CLine::SetCursorFormatText(const std::string& text) {
  cursorFormat_ = text;
  for (const char* lower : {"@x", "@y"}) {
    const size_t at = cursorFormat_.find(lower);
    if (at != std::string::npos) cursorFormat_[at + 1] = static_cast<char>(lower[1] - 'a' + 'A');
  }
}

int CLine::SetScaling(double shownLow, double shownHigh, double storedLow, double storedHigh) {
  if (storedHigh == storedLow) return 0;
  const double factor = (shownHigh - shownLow) / (storedHigh - storedLow);
  const double offset = shownLow - storedLow * factor;
  // A zero factor could never be taken back to stored values.
  if (!std::isfinite(factor) || factor == 0 || !std::isfinite(offset)) return 0;
  factor_ = factor;
  offset_ = offset;
  return 1;
}

int CLine::GetPieceToDraw(CSpan& span, double x0, double x1) const {
  if (x0 > finalX_ || x1 < initialX_) return 0;
  if (step_ == 0 || intervals_ == 0) {
    span = {0, intervals_};
    return intervals_;
  }
  int first = 0;
  if (x0 > initialX_)
    first = static_cast<int>(
        std::clamp(std::floor((x0 - initialX_) / step_), 0.0, static_cast<double>(intervals_)));
  int last = intervals_;
  if (x1 < finalX_)
    last = static_cast<int>(
        std::clamp(std::ceil((x1 - initialX_) / step_), 0.0, static_cast<double>(intervals_)));
  span = {first, last};
  return 1;
}

int CLine::DrawLine(CDraw* surface, double x0, double x1, double y0, double y1, int& from,
                    long colour) {
  if (surface == nullptr) return 0;
  const bool filled = HasStyle(LS_FILLED) && initialX_ != finalX_;
  if (HasStyle(LS_HIDDEN) || IsEmpty() || x0 > finalX_ || x1 < initialX_ || intervals_ == 0)
    return 0;
  // A filled line reaches to the value 0, so it shows while 0 is in view.
  if (GetScaledMinimum() > y1 && !(filled && y1 >= 0)) return 0;
  if (GetScaledMaximum() < y0 && !(filled && y0 <= 0)) return 0;
  CSpan span;
  if (GetPieceToDraw(span, x0, x1) == 0) return 0;
  span.first = std::max(span.first, from);
  if (span.first >= span.last) return 0;
  if (CorrectPieceToDraw(span) == 0) return 0;
  // Narrowed to the one point the last pass ended on: nothing new to join on.
  if (from > 0 && span.last <= from) return 0;
  const COLORREF pen = colour == -1 ? penColour_ : static_cast<COLORREF>(colour);
  if (filled) {
    surface->SelPen(pen, mfc::PS_SOLID, 1);
    surface->SelBrush(brushOn_ ? brushColour_ : penColour_, brushHatch_);
  } else {
    surface->SelPen(pen, penStyle_, penWidth_);
    surface->SelBrush(COLOR_NONE, -1);
  }
  DrawLineQuickly(surface, span);
  from = span.last;
  return 1;
}

void CLine::DrawLineQuickly(CDraw* surface, const CSpan& span) {
  const bool filled = HasStyle(LS_FILLED);
  const bool steps = HasStyle(LS_STEPS);
  const int hollow = HasStyle(LS_HOLLOW_STEPS) ? 1 : 0;
  const bool chars = HasStyle(LS_CHARS);
  CPoint* buffer = PointsBuffer();
  int remaining = span.last - span.first + 1;
  int start = span.first;
  int stepWidth = 0;
  while (remaining > 0) {
    const int n = std::min(remaining, kBatchPoints);
    int first = start;
    int count = n;
    int points = FillPointsBuffer(surface, buffer, first, count);
    const int consumed = n - count;
    if (points > 0) {
      if (steps) {
        if (points == 1) {
          // A lone value still shows as a step one interval wide.
          CCoord c;
          GetScaledDrawCoord(first, c);
          c.x += step_;
          buffer[1] = ToDevice(surface, c);
          points = 2;
        }
        stepWidth = buffer[1].x - buffer[0].x;
      }
      if (filled && steps)
        surface->FillLineJumping(buffer, points, stepWidth);
      else if (filled)
        surface->FillLineQuickly(buffer, points);
      else if (steps)
        surface->DrawLineJumping(buffer, points, stepWidth, hollow);
      else
        surface->DrawLineQuickly(buffer, points);
      if (chars && GetCharPtr(first) != nullptr)
        surface->CharLineQuickly(buffer, GetCharPtr(first), points, penColour_);
    }
    remaining -= consumed;
    // A batch that moved on by less than two points would start again where it began.
    if (remaining <= 0 || consumed < 2) break;
    // Consecutive batches share their end point, so the polyline stays continuous.
    ++remaining;
    start += consumed - 1;
  }
}

}  // namespace diagrex
