/*
 * Computes a line's values from a function or callback whenever they are asked for and keeps only
 * the extremes. Changing the source, the position or the number of intervals therefore leads to
 * RecalculateMinMax, which samples RawValue at the points. The interval and position setters
 * return early when nothing changes, which saves that sweep.
 */
#include "chart/function_line.h"

#include <cmath>

namespace diagrex {

int CFunctionLineBase::SetNumIntervals(int n) {
  if (n == intervals_) return 1;
  if (CIntervalLine::SetNumIntervals(n) == 0) return 0;
  RecalculateMinMax();
  return 1;
}

void CFunctionLineBase::SetPosition(double x0) {
  if (x0 == initialX_) return;
  CLine::SetPosition(x0);
  RecalculateMinMax();
}

void CFunctionLineBase::SetPosition(double x0, double x1) {
  if (x0 == initialX_ && x1 == finalX_) return;
  CLine::SetPosition(x0, x1);
  RecalculateMinMax();
}

void CFunctionLineBase::ShiftPosition(double dx) {
  if (dx == 0) return;
  CLine::ShiftPosition(dx);
  RecalculateMinMax();
}

void CFunctionLineBase::RecalculateMinMax() {
  if (IsEmpty()) return;
  ResetMinMax();
  for (int i = 0; i <= intervals_; ++i) {
    const double v = RawValue(i);
    // Gap values are left out, as they would distort the extremes.
    if (!IsGap(v)) UpdateMinMax(v);
  }
}

int CFunctionLineBase::GetScaledDrawCoord(int point, CCoord& c) const {
  c = {GetXFromPoint(point), ToScale(GetValue(point))};
  return 1;
}

void CFunctionLine::SetFunction(double (*f)(double)) {
  function_ = f;
  RecalculateMinMax();
}

double CFunctionLine::RawValue(int point) const {
  return function_ ? function_(GetXFromPoint(point)) : 0;
}

void CFunctionLineEx::SetCallback(Callback callback, unsigned long user) {
  callback_ = callback;
  user_ = user;
  RecalculateMinMax();
}

double CFunctionLineEx::RawValue(int point) const {
  // The callback's first argument has always been a writable line.
  return callback_ ? callback_(const_cast<CFunctionLineEx*>(this), point, user_) : 0;
}

double CFunctionLineEx::GetYFromX(double x) const {
  const int b = GetPointOnOrBeforeX(x), a = GetPointOnOrAfterX(x);
  // On a point no interpolation is needed, and a zero step could not be divided by.
  if (a == b || step_ == 0) return GetValue(b);
  const double vb = GetValue(b);
  // With step 2 and values 10 at x = 4 and 20 at x = 6, x = 5 gives 15.
  return vb + (GetValue(a) - vb) * (x - GetXFromPoint(b)) / step_;
}

}  // namespace diagrex
