// The graph's scales: changing them, the steps of each axis, automatic Y scaling, the zoom
// history, shifting and time charts.
#include <algorithm>
#include <cmath>

#include "chart/graph.h"
#include "chart/module.h"
#include "chart/scale.h"

namespace diagrex {

namespace {

// The reference width of an axis: ticks are laid out from 0, so the longer side counts.
double ReferenceWidth(double a, double b) { return a < 0 && 0 < b ? std::max(-a, b) : b - a; }

// An empty zone in previous_ means that there is no earlier scale to go back to.
bool IsZero(const CZone& z) { return z == CZone{}; }

bool UsableRange(double a, double b) { return std::isfinite(a) && std::isfinite(b) && a < b; }

}  // namespace

// Zooms, shifts and new scales all pass through here. It returns 1 only if the zone really
// changed, and on 0 current_ is untouched. It leaves original_, previous_ and zoomCount_ to the
// callers, which is where SetScale() and ZoomScale() differ.
int CGraph::ChangeScale(double x0, double x1, double y0, double y1, int round) {
  if (HasStyle(GS_POSITIVE_X) && x0 < 0) {
    // The range is moved, not cut: -5 to 10 becomes 0 to 15.
    x1 -= x0;
    x0 = 0;
  }
  if (HasStyle(GS_POSITIVE_Y) && y0 < 0) {
    y1 -= y0;
    y0 = 0;
    // Only an empty negative range, such as -5 to -5, ends at 0 here.
    if (y1 == 0) GetDefaultYScale(y0, y1);
  } else if (y0 == 0 && y1 == 0) {
    GetDefaultYScale(y0, y1);
  }
  if (round && RoundScaleParameters(x0, x1, y0, y1) == 0) return 0;
  // An empty, reversed or non-finite range would divide by zero in every mapping.
  if (!UsableRange(x0, x1) || !UsableRange(y0, y1)) return 0;
  const CZone next{x0, x1, y0, y1};
  if (next == current_) return 0;
  if (cursorOn_) draw_->ResetCursor();
  draw_->SetScale(x0, x1, y0, y1, HasStyle(GS_ISOTROPIC) ? 1 : 0);
  // Despite the names, these are true when the width changed in either direction. A plain shift
  // keeps its steps. They must be worked out before current_ is replaced.
  const bool widerX = !NearlyEqual(current_.xTo - current_.xFrom, x1 - x0);
  const bool widerY = !NearlyEqual(current_.yTo - current_.yFrom, y1 - y0);
  current_ = next;
  if (widerX) CalculateCurrentStepsX();
  if (widerY) CalculateCurrentStepsY();
  cursorPos_ = SnapX(cursorPos_);
  // The remembered widths belong to the scale just left. ShiftRoundedScale() stores them anew
  // after this call.
  shiftWidth_ = shiftHeight_ = 0;
  // This only marks the graph; drawing is left to the caller.
  redrawNeeded_ = 1;
  return 1;
}

int CGraph::SetScale(double x0, double x1, double y0, double y1, int round) {
  if (ChangeScale(x0, x1, y0, y1, round) == 0) return 0;
  // The new zone becomes the base that RestoreOriginalScale() returns to, and the zoom history
  // starts afresh.
  original_ = current_;
  previous_ = CZone{};
  // ChangeScale() chose the steps while original_ still held the old range. They are compared with
  // the original width, so they are worked out again.
  CalculateCurrentStepsX();
  CalculateCurrentStepsY();
  timeShiftsDone_ = 0;
  zoomCount_ = 0;
  return 1;
}

int CGraph::SetScaleX(double x0, double x1, int round) {
  if (ChangeScale(x0, x1, current_.yFrom, current_.yTo, round) == 0) return 0;
  // Only the X half of the base and of the history is replaced; the Y half and the zoom count
  // stay.
  original_.xFrom = current_.xFrom, original_.xTo = current_.xTo;
  previous_.xFrom = previous_.xTo = 0;
  timeShiftsDone_ = 0;
  return 1;
}

int CGraph::SetScaleY(double y0, double y1, int round) {
  if (ChangeScale(current_.xFrom, current_.xTo, y0, y1, round) == 0) return 0;
  original_.yFrom = current_.yFrom, original_.yTo = current_.yTo;
  previous_.yFrom = previous_.yTo = 0;
  return 1;
}

int CGraph::ZoomScale(double x0, double x1, double y0, double y1, int round) {
  const CZone before = current_;
  if (ChangeScale(x0, x1, y0, y1, round) == 0) return 0;
  ++zoomCount_;
  // Stored only after success, so a refused zoom does not lose the way back.
  previous_ = before;
  return 1;
}

int CGraph::RestoreOriginalScale() {
  if (zoomCount_ == 0) return 0;
  // Releases the scale, so that DoAutoScaling() and TimeCheck() may move it again.
  scaleFixed_ = 0;
  double x0 = original_.xFrom, x1 = original_.xTo;
  if (timeShiftsDone_ != 0) {
    // original_ does not follow a time chart, so its shifts are added here, counted afresh because
    // TimeCheck() does nothing while the scale is fixed. With a total of 100, a shift of 25 and
    // tick 150, two shifts move 0 to 100 to 50 to 150.
    timeShiftsDone_ = GetNumberOfShiftsFromTimeTicks(timeTick_);
    const double moved = static_cast<double>(timeShiftsDone_) * GetTimeShiftExtentX();
    x0 += moved, x1 += moved;
  }
  previous_ = CZone{};
  const int changed = ChangeScale(x0, x1, original_.yFrom, original_.yTo, 0);
  if (changed) zoomCount_ = 0;
  return changed;
}

int CGraph::RestorePreviousScale() {
  if (zoomCount_ != 1 && !(previous_ == original_)) {
    if (IsZero(previous_)) return 0;
    const CZone back = previous_;
    // ZoomScale() records the zone being left, so a second call can swap back. This counts as one
    // more zoom.
    return ZoomScale(back.xFrom, back.xTo, back.yFrom, back.yTo, 0);
  }
  return RestoreOriginalScale();
}

int CGraph::HasPreviousScale() const {
  return !IsZero(previous_) && !(previous_ == current_) && !(previous_ == original_);
}

void CGraph::SetIntervalsX(double notchStep, double gridStep, double labelStep) {
  originalX_ = Steps{labelStep, notchStep, gridStep};
  // Fixed steps and counts exclude each other. Zero counts make RecalculateOriginalStepsX() leave
  // the steps given here alone.
  countsX_ = Counts{};
  CalculateCurrentStepsX();
}

void CGraph::SetIntervalsY(double notchStep, double gridStep, double labelStep) {
  originalY_ = Steps{labelStep, notchStep, gridStep};
  countsY_ = Counts{};
  CalculateCurrentStepsY();
}

void CGraph::SetNumbersX(int notches, int grid, int labels) {
  countsX_ = Counts{notches, grid, labels};
  // With counts set, the steps are derived again from the range whenever the original ones are
  // wanted.
  originalX_ = Steps{};
  CalculateCurrentStepsX();
}

void CGraph::SetNumbersY(int notches, int grid, int labels) {
  countsY_ = Counts{notches, grid, labels};
  originalY_ = Steps{};
  CalculateCurrentStepsY();
}

namespace {

void StepsFromCounts(double r, int notches, int grid, int labels, double& notchStep,
                     double& gridStep, double& labelStep) {
  // An empty range, or a count of 0, leaves the step as it was.
  if (r == 0) return;
  if (notches != 0) notchStep = RoundToSignificant(r / notches, 3);
  if (grid != 0) gridStep = RoundToSignificant(r / grid, 3);
  if (labels != 0) labelStep = RoundToSignificant(r / labels, 3);
}

}  // namespace

void CGraph::RecalculateOriginalStepsX() {
  // The width is measured from 0 when the range spans it: -40 to 100 counts as 100, while 20 to
  // 100 counts as 80.
  StepsFromCounts(ReferenceWidth(current_.xFrom, current_.xTo), countsX_.notches, countsX_.grid,
                  countsX_.labels, originalX_.notches, originalX_.grid, originalX_.labels);
}

void CGraph::RecalculateOriginalStepsY() {
  StepsFromCounts(ReferenceWidth(current_.yFrom, current_.yTo), countsY_.notches, countsY_.grid,
                  countsY_.labels, originalY_.notches, originalY_.grid, originalY_.labels);
}

namespace {

// Steps chosen for a range; each of the three cut to the width.
void ChooseSteps(double a, double b, int maxIntervals, double& label, double& notch, double& grid) {
  const int n = FindNumIntervals(a, b, maxIntervals);
  // No intervals found means a step of 0, which ShiftHorizontally() and ShiftVertically() take as
  // nothing to shift by.
  const double step = n == 0 ? 0 : RoundToSignificant(ReferenceWidth(a, b) / n, 3);
  label = notch = grid = step;
}

void CutSteps(double width, double& label, double& notch, double& grid) {
  label = std::min(label, width);
  notch = std::min(notch, width);
  grid = std::min(grid, width);
}

}  // namespace

void CGraph::CalculateCurrentStepsX() {
  const double a = current_.xFrom, b = current_.xTo;
  // The caller's own steps hold for any window as wide as the original, shifted or not; another
  // width gets steps chosen for it.
  if (!HasStyle(GS_AUTO_INTERVALS) && NearlyEqual(b - a, original_.xTo - original_.xFrom)) {
    RecalculateOriginalStepsX();
    stepsX_ = originalX_;
  } else {
    ChooseSteps(a, b, maxIntervalsX_, stepsX_.labels, stepsX_.notches, stepsX_.grid);
    // When the cursor moves in whole numbers, steps above 1 are cut to whole ones, such as 2.5 to
    // 2. Smaller steps stay, since cutting them could give 0.
    if (HasStyle(GS_INTEGER_X) && std::floor(cursorStep_ + 0.001) == cursorStep_ &&
        stepsX_.labels > 1)
      stepsX_.labels = stepsX_.notches = stepsX_.grid = std::floor(stepsX_.labels + 0.001);
  }
  CutSteps(b - a, stepsX_.labels, stepsX_.notches, stepsX_.grid);
}

void CGraph::CalculateCurrentStepsY() {
  const double a = current_.yFrom, b = current_.yTo;
  // Works as for X, except that GS_AUTOSCALE_Y joins the styles tested, because automatic scaling
  // keeps changing the range.
  if (!HasStyle(GS_AUTO_INTERVALS | GS_AUTOSCALE_Y) &&
      NearlyEqual(b - a, original_.yTo - original_.yFrom)) {
    RecalculateOriginalStepsY();
    stepsY_ = originalY_;
  } else {
    ChooseSteps(a, b, maxIntervalsY_, stepsY_.labels, stepsY_.notches, stepsY_.grid);
  }
  CutSteps(b - a, stepsY_.labels, stepsY_.notches, stepsY_.grid);
}

int CGraph::RoundIntervalX(double& lo, double& hi) {
  if (HasStyle(GS_INTEGER_X)) {
    // The ends move outwards to whole numbers, but an error under 0.001 does not cost a whole
    // unit: 2.9995 becomes 3, not 2, and 7.0004 becomes 7, not 8.
    lo = std::floor(lo + 0.001);
    hi = std::ceil(hi - 0.001);
  }
  return RoundInterval(&lo, &hi, maxIntervalsX_);
}

int CGraph::RoundIntervalY(double& lo, double& hi) {
  if (HasStyle(GS_INTEGER_Y)) {
    lo = std::floor(lo + 0.001);
    hi = std::ceil(hi - 0.001);
  }
  return RoundInterval(&lo, &hi, maxIntervalsY_);
}

int CGraph::RoundScaleParameters(double& x0, double& x1, double& y0, double& y1) {
  // An axis that keeps its current range is not rounded, so changing X alone cannot widen Y.
  if ((x0 != current_.xFrom || x1 != current_.xTo) && RoundIntervalX(x0, x1) == 0) return 0;
  if ((y0 != current_.yFrom || y1 != current_.yTo) && RoundIntervalY(y0, y1) == 0) return 0;
  return 1;
}

int CGraph::GetLinesMinMax(double& min, double& max) {
  min = max = 0;
  int found = 0;
  for (int i = 0; i < numLines_; ++i) {
    if (!HasLine(i)) continue;
    CLine& line = GetLine(i);
    if (line.IsEmpty() || line.HasStyle(LS_NO_AUTOSCALE)) continue;
    if (HasStyle(GS_AUTOSCALE_SKIP) && line.HasStyle(LS_HIDDEN)) continue;
    const double lo = line.GetScaledMinimum(), hi = line.GetScaledMaximum();
    // The first line found supplies the starting values; the zeros set above would otherwise count
    // as data.
    min = found ? std::min(min, lo) : lo;
    max = found ? std::max(max, hi) : hi;
    found = 1;
  }
  return found;
}

int CGraph::FixLinesMinMax(double& min, double& max) {
  // The data's own limits are kept, because later tests ask about the data and not about the
  // limits already adjusted.
  const double m = min, M = max;
  const double t = std::max(std::max(std::fabs(m), std::fabs(M)) * 1e-5, 1e-20);
  if (m < 0 && 0 < M) {
    // A tiny overhang across 0 is dropped: -0.05 to 100 starts at 0, as 0.05 is below 0.1.
    if (-m < 0.001 * M) min = 0;
    if (M < 0.001 * -m) max = 0;
  }
  if (HasStyle(GS_AUTOSCALE_ZERO)) {
    if (M < 0) max = 0;
    if (m > 0) min = 0;
  }
  // A flat line gets 0 as its other end: 5 to 5 becomes 0 to 5, and -5 to -5 becomes -5 to 0.
  if (max == min) {
    min = std::min(min, 0.0);
    max = std::max(max, 0.0);
  }
  if (HasStyle(GS_AUTOSCALE_MARGIN)) {
    // Two per cent is added at each end that is not 0: 50 to 150 becomes 48 to 152.
    const double c = (max - min) * 0.02;
    if (max != 0) max += c;
    if (min != 0) min -= c;
  } else if (max - min < t) {
    if (m < 0 || m > t) min -= t;
    if (M > 0 || M < -t) max += t;
  }
  // Data far from even is shown from 0: 10 to 80 has the ratio 8 and starts at 0, while 10 to 79
  // keeps its own start.
  if (m > 0 && M / m >= 8)
    min = 0;
  else if (M < 0 && m / M >= 8)
    max = 0;
  if (HasStyle(GS_AUTOSCALE_SYMMETRIC) && m < 0 && 0 < M) {
    // Without a margin, -3 to 10 becomes -10 to 10.
    const double v = std::max(-min, max);
    min = -v, max = v;
  }
  if (min == 0 && max == 0) max = 10;
  return 1;
}

int CGraph::GetAutoScale(double& y0, double& y1, int scaleOut) {
  double min = 0, max = 0;
  if (GetLinesMinMax(min, max) == 0 || FixLinesMinMax(min, max) == 0) return 0;
  double d0 = 0, d1 = 0;
  GetDefaultYScale(d0, d1);
  // When scaling out, the range only grows, so the current limits are joined in. The default scale
  // is left out, as it does not come from data.
  if (scaleOut && scaleOutActive_ && (current_.yFrom != d0 || current_.yTo != d1)) {
    min = std::min(min, current_.yFrom);
    max = std::max(max, current_.yTo);
  }
  if (HasStyle(GS_POSITIVE_Y) && min <= 0) {
    min = 0;
    // A positive scale cannot show data that lies wholly at or below 0.
    if (max <= 0) return 0;
  }
  if (RoundIntervalY(min, max) == 0 || min == max) return 0;
  y0 = min, y1 = max;
  return 1;
}

int CGraph::DoAutoScaling(int scaleOut) {
  if (zoomCount_ != 0 || scaleFixed_) return 0;
  double y0 = 0, y1 = 0;
  if (GetAutoScale(y0, y1, scaleOut) == 0) return 0;
  // Differences within NearlyEqual() are ignored, which spares a redraw for each tiny change.
  if ((y0 == current_.yFrom || NearlyEqual(y0, current_.yFrom)) &&
      (y1 == current_.yTo || NearlyEqual(y1, current_.yTo)))
    return 0;
  if (scaleOut) scaleOutActive_ = 1;
  // No rounding is asked for, since GetAutoScale() has already rounded the limits.
  return ChangeScale(current_.xFrom, current_.xTo, y0, y1, 0);
}

void CGraph::ResetScaleOut() {
  if (!HasAllStyle(GS_AUTOSCALE_Y | GS_AUTOSCALE_OUT)) return;
  double y0 = 0, y1 = 0;
  GetDefaultYScale(y0, y1);
  // With the default range back in place and scaleOutActive_ cleared, the next automatic scaling
  // starts from the data alone.
  current_.yFrom = original_.yFrom = y0;
  current_.yTo = original_.yTo = y1;
  // The surface keeps drawing what the graph holds.
  draw_->SetScaleY(y0, y1);
  scaleOutActive_ = 0;
}

int CGraph::ShiftHorizontally(int n) {
  const double step = stepsX_.labels;
  if (n == 0 || step == 0) return 0;
  // Moves by whole label steps and counts as a zoom. With a step of 10 and n = -2, 0 to 100
  // becomes -20 to 80; under GS_POSITIVE_X that is moved back to 0 to 100, so the result is 0.
  return ZoomScale(current_.xFrom + n * step, current_.xTo + n * step, current_.yFrom, current_.yTo,
                   0);
}

int CGraph::ShiftVertically(int n) {
  const double step = stepsY_.labels;
  if (n == 0 || step == 0) return 0;
  return ZoomScale(current_.xFrom, current_.xTo, current_.yFrom + n * step, current_.yTo + n * step,
                   0);
}

int CGraph::ShiftScale(double a, double b, double c, double d, int round) {
  const double w = current_.xTo - current_.xFrom, h = current_.yTo - current_.yFrom;
  // Each end moves by its own share of the size: 0.25 and -0.25 turn 0 to 100 into 25 to 75, while
  // equal shares shift it.
  return ZoomScale(current_.xFrom + w * a, current_.xTo + w * b, current_.yFrom + h * c,
                   current_.yTo + h * d, round);
}

namespace {

void ShiftedInterval(double shift, double lo, double hi, double kept, double& from, double& to,
                     double& width) {
  // With nothing kept, 0 to 100 shifted by 20 gives a width of 99 and the interval 21 to 120;
  // shifted by -20 it gives -20 to 79. With no shift the interval stays whole, yet width is still
  // set.
  width = kept > 0 ? kept : 0.99 * (hi - lo);
  if (shift > 0) {
    from = hi + shift - width;
    to = hi + shift;
  } else if (shift < 0) {
    from = lo + shift;
    to = lo + shift + width;
  } else {
    from = lo;
    to = hi;
  }
}

}  // namespace

void CGraph::FindShiftedIntervalX(double shift, double& from, double& to, double& width) {
  ShiftedInterval(shift, current_.xFrom, current_.xTo, shiftWidth_, from, to, width);
}

void CGraph::FindShiftedIntervalY(double shift, double& from, double& to, double& height) {
  ShiftedInterval(shift, current_.yFrom, current_.yTo, shiftHeight_, from, to, height);
}

int CGraph::ShiftRoundedScale(double dx, double dy) {
  double x0 = 0, x1 = 0, w = 0, y0 = 0, y1 = 0, h = 0;
  FindShiftedIntervalX(dx, x0, x1, w);
  FindShiftedIntervalY(dy, y0, y1, h);
  // ChangeScale() clears the remembered widths, so they can be stored only after this call.
  const int changed = ZoomScale(x0, x1, y0, y1, 1);
  // Rounding widened the window: later shifts keep the one asked for.
  shiftWidth_ = w, shiftHeight_ = h;
  return changed;
}

int CGraph::ShiftRoundedFactor(double fx, double fy) {
  // The factors apply to the width asked for earlier, not to the rounded one on show, so repeated
  // shifts stay equally long.
  const double w = shiftWidth_ > 0 ? shiftWidth_ : 0.99 * (current_.xTo - current_.xFrom);
  const double h = shiftHeight_ > 0 ? shiftHeight_ : 0.99 * (current_.yTo - current_.yFrom);
  return ShiftRoundedScale(w * fx, h * fy);
}

double CGraph::FindShiftX(double x) {
  if (current_.xFrom <= x && x <= current_.xTo) return 0;
  const double d = x < current_.xFrom ? x - current_.xFrom : x - current_.xTo;
  const double s = 0.2 * (current_.xTo - current_.xFrom);
  // Moves at least a fifth of the width, so that a cursor creeping past the edge does not shift
  // the scale at every step. In 0 to 100, x = 103 gives 20, x = 150 gives 50 and x = -1 gives -20.
  return std::fabs(d) < s ? std::copysign(s, d) : d;
}

double CGraph::FindShiftY(double y) {
  const double y0 = current_.yFrom, y1 = current_.yTo;
  if (y0 <= y && y <= y1) return 0;
  const double d = y < y0 ? y - y0 : y - y1;
  double s = 0.2 * (y1 - y0);
  // A positive scale is not pushed below 0, a negative one not above it.
  if (0 < y0 && y0 < s) s = y0;
  if (y1 < 0 && s > -y1) s = -y1;
  return std::fabs(d) < s ? std::copysign(s, d) : d;
}

int CGraph::FollowCursor(CLine& line, double x) {
  if (!line.HasValueAtX(x)) return 0;
  // The line's value is converted to the graph's scale first, because the comparison is made with
  // current_.
  const double y = line.ToScale(line.GetYFromX(x));
  if (current_.xFrom <= x && x <= current_.xTo && current_.yFrom <= y && y <= current_.yTo)
    return 0;
  return ShiftRoundedScale(FindShiftX(x), FindShiftY(y));
}

int CGraph::SetTimeExtent(long total, long shift) {
  // A shift of 0 or above the total would divide by zero; (0, 0) ends time charting.
  const bool ends = total == 0 && shift == 0;
  if (!ends && (total < 0 || shift <= 0 || shift > total)) return 0;
  timeTotal_ = total, timeShift_ = shift;
  timeTick_ = 0;
  timeShiftsDone_ = 0;
  return 1;
}

long CGraph::GetNumberOfShiftsFromTimeTicks(long tick) const {
  if (timeShift_ <= 0) return 0;
  // The ticks beyond the total, divided by the shift and rounded up, but not below 0. With a total
  // of 100 and a shift of 25, tick 100 gives 0, ticks 101 to 125 give 1 and tick 126 gives 2.
  return std::max(0L, (timeShift_ + tick - timeTotal_ - 1) / timeShift_);
}

double CGraph::GetTimeShiftExtentX() const {
  if (timeTotal_ == 0 || timeShift_ == 0) return 0;
  // Based on the original width, so zooming does not alter the distance. SetTimeExtent() keeps the
  // shift within the total, so the divisor is at least 1. A total of 100 and a shift of 25 move a
  // quarter of the width.
  return (original_.xTo - original_.xFrom) / static_cast<double>(timeTotal_ / timeShift_);
}

void CGraph::TimeCheck() {
  // Shifts missed while the scale is fixed are not lost: timeShiftsDone_ stays behind, and the
  // difference is made up at a later check.
  if (scaleFixed_) return;
  const long n = GetNumberOfShiftsFromTimeTicks(timeTick_);
  if (n == timeShiftsDone_) return;
  // Only the difference is applied, to the current window, so a zoomed view travels along. Setting
  // the time back gives a negative distance.
  const double dx = static_cast<double>(n - timeShiftsDone_) * GetTimeShiftExtentX();
  if (ChangeScale(current_.xFrom + dx, current_.xTo + dx, current_.yFrom, current_.yTo, 0)) {
    redrawNeeded_ = 1;
    Invalidate(1, 0);
  }
  timeShiftsDone_ = n;
}

long CGraph::TimeTick(long delta) {
  timeTick_ += delta;
  TimeCheck();
  return timeTick_;
}

void CGraph::TimeSet(long tick) {
  timeTick_ = tick;
  TimeCheck();
}

}  // namespace diagrex
