/*
 * Handles lines described by two end values: straight, horizontal and vertical ones and closed
 * figures. set_ records which ends have been given a value, and the extremes, HasValueAtX and
 * CorrectPieceToDraw consult it. Points between the ends are not stored; GetScaledDrawCoord works
 * them out when the line is drawn.
 */
#include "chart/geometric_line.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>

#include "chart/cartesian_draw.h"
#include "chart/module.h"

namespace diagrex {

void CStraightLine::Reset() {
  CLine::Reset();
  values_[0] = values_[1] = 0;
  chars_[0] = chars_[1] = 0;
  set_[0] = set_[1] = 0;
}

double CStraightLine::GetYFromX(double x) const {
  // The ends return their stored values exactly, and when both share one x this also avoids
  // dividing zero by zero there.
  if (x == finalX_) return values_[1];
  if (x == initialX_) return values_[0];
  return values_[0] + (values_[1] - values_[0]) * (x - initialX_) / (finalX_ - initialX_);
}

int CStraightLine::GetPointNearX(double x) const {
  // Exactly in the middle, the first end is chosen.
  return std::fabs(x - initialX_) > std::fabs(x - finalX_) ? 1 : 0;
}

void CStraightLine::SetValue(int point, double value) {
  if (!IsEnd(point)) return;
  values_[point] = value;
  set_[point] = 1;
}

int CStraightLine::HasValueAtX(double x) const {
  if (!(initialX_ <= x && x <= finalX_)) return 0;
  return IsFull() || (x == initialX_ && set_[0]) || (x == finalX_ && set_[1]);
}

double CStraightLine::GetMaximum() {
  if (IsFull()) return std::max(values_[0], values_[1]);
  // With one end set, its value is both maximum and minimum; with none, the result is 0.
  return set_[0] ? values_[0] : set_[1] ? values_[1] : 0;
}

double CStraightLine::GetMinimum() {
  if (IsFull()) return std::min(values_[0], values_[1]);
  return set_[0] ? values_[0] : set_[1] ? values_[1] : 0;
}

int CStraightLine::GetActualPoints(int& first, int& last) const {
  if (!set_[0] && !set_[1]) return 0;
  // If only the second end is set, both first and last become 1.
  first = set_[0] ? 0 : 1;
  last = set_[1] ? 1 : 0;
  return 1;
}

int CStraightLine::GetActualInterval(double& x0, double& x1) const {
  return IntervalOfActualPoints(x0, x1);
}

int CStraightLine::GetScaledDrawCoord(int point, CCoord& c) const {
  // point counts intervals, not ends: with 4 intervals and values 10 and 30, point 1 lies a
  // quarter of the way along and gives 15 before scaling. Zero intervals give the first value.
  const double along = intervals_ == 0 ? 0 : static_cast<double>(point) / intervals_;
  c = {initialX_ + point * step_, ToScale(values_[0] + along * (values_[1] - values_[0]))};
  return 1;
}

int CStraightLine::FillPointsBuffer(const CDraw* surface, CPoint* buffer, int& first,
                                    int& count) const {
  if (surface == nullptr) return 0;
  int written = 0;
  for (; count > 0; --count) {
    CCoord c;
    GetScaledDrawCoord(first + written, c);
    buffer[written++] = ToDevice(surface, c);
  }
  return written;
}

int CStraightLine::CorrectPieceToDraw(CSpan& span) const {
  if (!set_[0] && !set_[1]) return 0;
  // With a single end set there is no line to draw, so the piece shrinks to that end's point.
  if (!set_[0]) span = {intervals_, intervals_};
  if (!set_[1]) span = {0, 0};
  return 1;
}

int CStraightLine::CalculateIntegral(double x0, double x1, double& integral) const {
  integral = 0;
  if (intervals_ > 1) return 0;
  return CLine::CalculateIntegral(x0, x1, integral);
}

void CStraightLine::SetChar(int point, char c) {
  if (!HasStyle(LS_CHARS)) SetStyle(style_ | LS_CHARS);
  if (IsEnd(point)) chars_[point] = c;
}

int CStraightLine::InvertLine(int horizontally, int vertically) {
  if (IsEmpty()) return 0;
  if (horizontally) {
    std::swap(values_[0], values_[1]);
    std::swap(chars_[0], chars_[1]);
    // The flags travel with the values, so a half-set line stays half set after mirroring.
    std::swap(set_[0], set_[1]);
  }
  if (vertically) values_[0] = -values_[0], values_[1] = -values_[1];
  if (!horizontally && !vertically) return 0;
  ++drawState_;
  return 1;
}

// LoadPointsFromStream reads the items in exactly this order, so both must change together. The
// characters are not written, which is why loading clears them.
int CStraightLine::SavePointsOntoStream(std::ostream& out) const {
  out << "PointsStart\r\n1\r\n"
      << values_[0] << "\r\n"
      << values_[1] << "\r\n"
      << set_[0] << "\r\n"
      << set_[1] << "\r\n"
      << "PointsEnd\r\n";
  return out.fail() ? 0 : 1;
}

int CStraightLine::LoadPointsFromStream(std::istream& in) {
  mfc::CString start, end;
  int version = 0, set0 = 0, set1 = 0;
  double v0 = 0, v1 = 0;
  ReadTextItem(in, start);
  in >> version >> v0 >> v1 >> set0 >> set1;
  ReadTextItem(in, end);
  // Everything is read into locals first, so a failed read or a wrong marker leaves the line
  // unchanged.
  if (in.fail() || start != "PointsStart" || end != "PointsEnd") return 0;
  values_[0] = v0;
  values_[1] = v1;
  set_[0] = set0 != 0;
  set_[1] = set1 != 0;
  chars_[0] = chars_[1] = 0;
  return 1;
}

// ---- horizontal ----

void CHorizontalLine::SetValue(int point, double value) {
  // A value given for either end applies to both, so set_[0] alone can answer HasValueAtX.
  if (!IsEnd(point)) return;
  values_[0] = values_[1] = value;
  set_[0] = set_[1] = 1;
}

int CHorizontalLine::HasValueAtX(double x) const {
  return initialX_ <= x && x <= finalX_ && set_[0];
}

int CHorizontalLine::GetScaledDrawCoord(int point, CCoord& c) const {
  c = {initialX_ + point * step_, ToScale(values_[0])};
  return 1;
}

void CHorizontalLine::DrawLineQuickly(CDraw* surface, const CSpan&) {
  // The span is ignored: the line is drawn from end to end in one call.
  if (HasStyle(LS_FILLED))
    surface->FillHorizontalLine(ToScale(values_[0]), initialX_, finalX_);
  else
    surface->DrawHorizontalLine(ToScale(values_[0]), initialX_, finalX_);
}

// ---- vertical ----

double CVerticalLine::GetYFromX(double) const {
  // The second end takes precedence, and x plays no part in the choice.
  if (set_[1]) return values_[1];
  return set_[0] ? values_[0] : 0;
}

int CVerticalLine::HasValueAtX(double x) const { return x == initialX_ && (set_[0] || set_[1]); }

// ---- closed figures ----

void CClosedLine::DrawLineQuickly(CDraw* surface, const CSpan&) {
  surface->SelPen(penColour_, penStyle_, penWidth_);
  CCoord c1, c2;
  // The scaled first and last points are the two opposite corners that DrawShape receives.
  GetScaledDrawCoord(0, c1);
  GetScaledDrawCoord(intervals_, c2);
  DrawShape(surface, c1, c2);
}

}  // namespace diagrex
