/*
 * Keeps a line's X range, interval count and step in agreement, draws its points in batches and
 * computes statistics over a stretch of X. For drawing, GetPieceToDraw turns the visible X limits
 * into point indices, and DrawLineQuickly has FillPointsBuffer convert those points into one
 * shared buffer that the surface then draws from. The statistics cut their limits with
 * RestrictInterval before reading values, and leave out points without one. Point lookups and
 * values come through virtual calls, so the results follow the subclass.
 */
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

// Goes through the surface's internal coordinates: FtoI takes the value there, ItoP takes it on to
// the device.
CPoint CLine::ToDevice(const CDraw* surface, const CCoord& value) {
  CCoord internal;
  surface->FtoI(value, internal);
  CPoint p;
  surface->ItoP(internal, p);
  return p;
}

int CLine::SetNumIntervals(int n) {
  if (n < 0 || n > kMaxIntervals) return 0;
  // An unchanged count returns early only if the step agrees with it. A step of 0 beside a nonzero
  // count falls through and is calculated again.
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

// Moves the line without changing its width, so the step stays valid. finalX_ has to be set first
// because it needs the old initialX_: 2 … 10 moved to 5 becomes 5 … 13.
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

// Hands back the previous style word, so a caller can restore it later.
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

// By default all points count as actual. An override of this or of GetActualInterval narrows what
// the methods built on it see; the statistics go by GetActualInterval.
int CLine::GetActualPoints(int& first, int& last) const {
  first = 0;
  last = intervals_;
  return 1;
}

int CLine::IntervalOfActualPoints(double& x0, double& x1) const {
  int first = 0, last = 0;
  if (GetActualPoints(first, last) == 0) return 0;
  x0 = GetXFromPoint(first);
  x1 = GetXFromPoint(last);
  return 1;
}

CCoord CLine::GetScaledCoord(int point) const {
  CCoord c = GetCoord(point);
  c.y = ToScale(c.y);
  return c;
}

void CLine::SetLine(int intervals, double initialX, double finalX, unsigned long penColour,
                    unsigned long style, double (*function)(double), const char*) {
  SetPosition(initialX, finalX);  // a vertical line keeps both ends at initial X
  SetNumIntervals(intervals);
  // Both setters can return early, so the step is calculated once more from the range and count
  // now in force. The function comes last, when the points already have their new X.
  CalculateStep();
  if (penColour != 0) SetPen(static_cast<COLORREF>(penColour), mfc::PS_SOLID, 1);
  if (style != 0) SetStyle(style);
  if (function != nullptr) SetFunction(function);
}

void CLine::SetPen(COLORREF colour, int style, int width) {
  penColour_ = colour;
  penStyle_ = style;
  penWidth_ = width;
}

// Also switches the brush on; it stays on until SetBrushOff.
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

// Solves shown = stored * factor + offset for the two pairs. Stored 4 … 20 shown as 0 … 100 gives
// factor 100 / 16 = 6.25 and offset 0 - 4 * 6.25 = -25, so 20 maps to 125 - 25 = 100.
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
  // There is no step to divide by here, so the whole line is the piece; with no intervals the
  // answer is 0.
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

// Draws the span in batches of at most kBatchPoints. With 2500 points the batches are 0 … 999, 999
// … 1998 and 1998 … 2499.
void CLine::DrawLineQuickly(CDraw* surface, const CSpan& span) {
  // A line of no width has no area to fill.
  const bool filled = HasStyle(LS_FILLED) && initialX_ != finalX_;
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
    // May change first and lowers count to what is left unconsumed. Points written can be fewer
    // than points consumed, since gaps are skipped, so progress is measured by consumed.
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
        // The device width of a step comes from the first two points of the batch.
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

// ---- statistics ----

int CLine::RestrictInterval(double& x0, double& x1) const {
  // Comparisons with NaN are false, so without this test a NaN limit would pass the range checks
  // below.
  if (std::isnan(x0) || std::isnan(x1)) return 0;
  if (IsA(LineClosed) || IsA(LineVertical)) return 0;
  double a0 = 0, a1 = 0;
  if (GetActualInterval(a0, a1) == 0) return 0;
  if (x0 > a1 || x1 < a0) return 0;
  x0 = std::max(x0, a0);
  x1 = std::min(x1, a1);
  return 1;
}

// Takes the limits by value, so cutting them here leaves the caller's own limits as they were.
int CLine::PointsInside(double x0, double x1, int& i0, int& i1) const {
  if (RestrictInterval(x0, x1) == 0 || x0 == x1) return 0;
  i0 = GetPointOnOrAfterX(x0);
  i1 = GetPointOnOrBeforeX(x1);
  return i1 >= i0;
}

template <class Visit>
int CLine::ForEachValued(int i0, int i1, Visit&& visit) const {
  int n = 0;
  for (int i = i0; i <= i1; ++i) {
    if (!HasValueAtPoint(i)) continue;
    visit(GetValue(i));
    ++n;
  }
  return n;
}

// The values at the two limits count as well as the points between them, so an extreme at a cut
// edge is not missed.
int CLine::CalculateMinMax(double x0, double x1, double& min, double& max) const {
  min = max = 0;
  if (RestrictInterval(x0, x1) == 0) return 0;
  bool taken = false;
  const auto take = [&](double v) {
    if (!taken) min = max = v;
    min = std::min(min, v);
    max = std::max(max, v);
    taken = true;
  };
  if (HasValueAtX(x0)) take(GetYFromX(x0));
  if (x0 == x1) return taken;
  if (HasValueAtX(x1)) take(GetYFromX(x1));
  ForEachValued(GetPointOnOrAfterX(x0), GetPointOnOrBeforeX(x1), take);
  return taken;
}

int CLine::CalculateAverage(double x0, double x1, double& average) const {
  average = 0;
  if (RestrictInterval(x0, x1) == 0) return 0;
  if (x0 == x1) {
    if (!HasValueAtX(x0)) return 0;
    average = GetYFromX(x0);
    return 1;
  }
  // Once a point lies inside, only points are averaged and the values at the limits are left out.
  const int i0 = GetPointOnOrAfterX(x0), i1 = GetPointOnOrBeforeX(x1);
  if (i1 < i0) {
    // Both ends inside one interval.
    if (!HasValueAtX(x0) || !HasValueAtX(x1)) return 0;
    average = (GetYFromX(x0) + GetYFromX(x1)) * 0.5;
    return 1;
  }
  double sum = 0;
  const int n = ForEachValued(i0, i1, [&](double v) { sum += v; });
  if (n == 0) return 0;
  average = sum / n;
  return 1;
}

// Needs at least two points in the interval. The values 3 and 4 give sqrt(25) / 2 = 2.5.
int CLine::CalculateQuadraticAverage(double x0, double x1, double& q) const {
  q = 0;
  int i0 = 0, i1 = 0;
  if (PointsInside(x0, x1, i0, i1) == 0 || i0 >= i1) return 0;
  double squares = 0;
  const int n = ForEachValued(i0, i1, [&](double v) { squares += v * v; });
  if (n == 0) return 0;
  q = std::sqrt(squares) / n;
  return 1;
}

int CLine::CalculateSumPoints(double x0, double x1, double& sum, int& count) const {
  sum = 0;
  count = 0;
  int i0 = 0, i1 = 0;
  if (PointsInside(x0, x1, i0, i1) == 0) return 0;
  double total = 0;
  const int n = ForEachValued(i0, i1, [&](double v) { total += v; });
  if (n == 0) return 0;
  sum = total;
  count = n;
  return 1;
}

// Sample deviation in two passes, mean first, dividing by n - 1, hence the need for two values.
// For 2, 4 and 6 the mean is 4, the squares sum to 8 and the result is sqrt(8 / 2) = 2.
int CLine::CalculateDeviation(double x0, double x1, double& deviation) const {
  deviation = 0;
  int i0 = 0, i1 = 0;
  double sum = 0;
  int n = 0;
  if (PointsInside(x0, x1, i0, i1) == 0 || i0 >= i1 || !CalculateSumPoints(x0, x1, sum, n) ||
      n <= 1)
    return 0;
  const double mean = sum / n;
  double squares = 0;
  ForEachValued(i0, i1, [&](double v) { squares += (v - mean) * (v - mean); });
  deviation = std::sqrt(squares / (n - 1));
  return 1;
}

int CLine::CalculateIntegral(double x0, double x1, double& integral) const {
  integral = 0;
  if (x0 > x1) {
    const int ok = CalculateIntegral(x1, x0, integral);
    integral = -integral;
    return ok;
  }
  if (RestrictInterval(x0, x1) == 0) return 0;
  if (x0 == x1) return 1;
  // d and e are the outermost points inside the limits, f and g their neighbours outside. With
  // points at 0, 1, 2, 3 and limits 0.5 … 2.5, the head covers 0.5 … 1, the body 1 … 2 and the
  // tail 2 … 2.5. A limit exactly on a point makes the pair equal, and that partial trapezoid
  // drops out.
  const int d = GetPointOnOrAfterX(x0), e = GetPointOnOrBeforeX(x1);
  const int f = GetPointOnOrBeforeX(x0), g = GetPointOnOrAfterX(x1);
  if (e < d) {
    if (!HasValueAtX(x0) || !HasValueAtX(x1)) return 0;
    integral = (GetYFromX(x0) + GetYFromX(x1)) * (x1 - x0) * 0.5 * integralFactor_;
    return 1;
  }
  double head = 0, tail = 0, body = 0;
  if (d != f && HasValueAtPoint(d) && HasValueAtPoint(f))
    head = (GetYFromX(x0) + GetValue(d)) * (GetXFromPoint(d) - x0) * 0.5;
  if (e != g && HasValueAtPoint(e) && HasValueAtPoint(g))
    tail = (GetYFromX(x1) + GetValue(e)) * (x1 - GetXFromPoint(e)) * 0.5;
  // A segment counts only when both its ends have values, so gaps add nothing. The sum is
  // multiplied by step_ once afterwards, which relies on evenly spaced points.
  for (int k = d; k < e; ++k)
    if (HasValueAtPoint(k) && HasValueAtPoint(k + 1)) body += (GetValue(k) + GetValue(k + 1)) * 0.5;
  integral = (head + tail + body * step_) * integralFactor_;
  return 1;
}

}  // namespace diagrex
