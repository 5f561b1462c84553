/*
 * Stores the values of a line at evenly spaced points 0 … N and answers by index, by x or, for a
 * time line, by time. Writes extend the span firstInserted_ … lastInserted_ and the extremes, and
 * may fill the points they jump over as the style says; separate cursors serve writing and reading
 * in sequence. Reading, drawing and scrolling work from that span, where -1 means nothing was
 * written. A time line makes room by cutting its head, which shifts values, cursors, ends and time
 * offset together.
 */
#include "chart/points_line.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "chart/module.h"

namespace diagrex {
namespace {

// A fraction of a step, which absorbs rounding errors when a position is turned into an index.
constexpr double kIndexTolerance = static_cast<double>(0.001f);
// The styles under which skipped points are written at all.
constexpr unsigned long kFilling = LS_HOLD_PREVIOUS | LS_HOLD_NEXT | LS_INTERPOLATE | LS_GAPS;

// The point index of a position in steps, held to 0 … n (a NaN or huge position was an
// undefined conversion).
int ToPoint(double steps, int n) {
  if (!(steps >= 0)) return 0;
  if (steps >= n) return n;
  return static_cast<int>(steps);
}

// Where writes to points that do not exist go.
double scratchValue = 0;

}  // namespace

// ---- CIntervalLine ----

void CIntervalLine::Reset() {
  CLine::Reset();
  ResetMinMax();
  std::fill(markers_.begin(), markers_.end(), '\0');
}

int CIntervalLine::SetNumIntervals(int n) {
  if (n < 0 || n > kMaxIntervals) return 0;
  if (n == intervals_) return 1;
  // The new markers are built before the line changes, so running out of memory leaves it as it
  // was.
  std::vector<char> markers;
  try {
    if (n != 0 && HasStyle(LS_CHARS)) {
      markers.assign(Points(n), '\0');
      std::copy_n(markers_.begin(), std::min(markers_.size(), markers.size()), markers.begin());
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  CLine::SetNumIntervals(n);
  markers_.swap(markers);
  return 1;
}

// Markers exist only while LS_CHARS is set. On a line without intervals the style is kept and
// SetNumIntervals makes the markers later.
unsigned long CIntervalLine::SetStyle(unsigned long style) {
  if ((style & LS_CHARS) != 0) {
    if (intervals_ > 0 && markers_.empty()) {
      try {
        markers_.assign(Points(intervals_), '\0');
      } catch (const std::bad_alloc&) {
        // Without room for the markers the line draws none.
        style &= ~LS_CHARS;
      }
    }
  } else {
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<char>().swap(markers_);
  }
  return CLine::SetStyle(style);
}

// Adds half a step and truncates: from 0 with step 2, x = 4.9 gives 5.9 / 2 = 2.95, point 2, and x
// = 5.1 gives 3.05, point 3. Outside the line the nearer end answers.
int CIntervalLine::GetPointNearX(double x) const {
  if (x < initialX_) return 0;
  if (x > finalX_) return intervals_;
  if (step_ == 0) return 0;
  return ToPoint((x + step_ * 0.5 - initialX_) / step_, intervals_);
}

int CIntervalLine::GetPointOnOrBeforeX(double x) const {
  if (x < initialX_) return 0;
  if (x > finalX_) return intervals_;
  if (step_ == 0) return 0;
  // 0.3 / 0.1 comes out just under 3 in binary; the tolerance makes it point 3 instead of 2.
  return ToPoint(std::floor((x - initialX_) / step_ + kIndexTolerance), intervals_);
}

int CIntervalLine::GetPointOnOrAfterX(double x) const {
  if (x < initialX_) return 0;
  if (x > finalX_) return intervals_;
  if (step_ == 0) return 0;
  // The same allowance downwards: 3.0005 steps still count as point 3, not 4.
  return ToPoint(std::ceil((x - initialX_) / step_ - kIndexTolerance), intervals_);
}

// Switches the style on by itself. If there was no memory for the markers, the size check drops
// the character.
void CIntervalLine::SetChar(int point, char c) {
  if (!HasStyle(LS_CHARS)) SetStyle(style_ | LS_CHARS);
  if (IsPoint(point) && static_cast<size_t>(point) < markers_.size())
    markers_[static_cast<size_t>(point)] = c;
}

char CIntervalLine::GetChar(int point) const {
  if (!HasStyle(LS_CHARS) || !IsPoint(point) || static_cast<size_t>(point) >= markers_.size())
    return 0;
  return markers_[static_cast<size_t>(point)];
}

// The pointer holds until the markers are rebuilt or freed, by SetNumIntervals or SetStyle.
const char* CIntervalLine::GetCharPtr(int point) const {
  if (!IsPoint(point) || static_cast<size_t>(point) >= markers_.size()) return nullptr;
  return markers_.data() + point;
}

void CIntervalLine::InvertCharsHorizontally() {
  if (!markers_.empty()) std::reverse(markers_.begin(), markers_.end());
}

// ---- CPointsLine ----

void CPointsLine::Reset() {
  // The values become 0 but keep their room. -1 means "none" for each cursor, span end and pending
  // point.
  CIntervalLine::Reset();
  std::fill(values_.begin(), values_.end(), 0.0);
  setCursor_ = getCursor_ = lastInserted_ = firstInserted_ = pending_ = -1;
}

int CPointsLine::SetNumIntervals(int n) {
  if (n < 0 || n > kMaxIntervals) return 0;
  // An equal count is enough only if the values exist as well; otherwise they are still to be
  // made.
  if (n == intervals_ && values_.empty() == (intervals_ == 0)) return 1;
  std::vector<double> values;
  try {
    if (n != 0) {
      values.assign(Points(n), 0.0);
      std::copy_n(values_.begin(), std::min(values_.size(), values.size()), values.begin());
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The last step that can fail. The swap after it cannot, so values and intervals change together
  // or not at all.
  if (CIntervalLine::SetNumIntervals(n) == 0) return 0;
  values_.swap(values);
  if (n == 0) {
    setCursor_ = getCursor_ = lastInserted_ = firstInserted_ = pending_ = -1;
    return 1;
  }
  lastInserted_ = std::min(lastInserted_, n);
  setCursor_ = std::min(setCursor_, n);
  getCursor_ = std::min(getCursor_, n);
  // Shrinking to 5 a line written at 6 … 9 has just set lastInserted_ to 5, but no written point
  // is left, so the span is cleared.
  if (firstInserted_ > n) firstInserted_ = lastInserted_ = -1;
  if (pending_ > n) pending_ = -1;
  return 1;
}

// A gap, a point that does not exist and a stored 0 all answer 0; HasValueAtPoint tells a gap from
// a value.
double CPointsLine::GetValue(int point) const {
  if (!IsPoint(point) || values_.empty()) return 0;
  const double v = values_[static_cast<size_t>(point)];
  return IsGap(v) ? 0 : v;
}

void CIntervalLine::UpdateMinMax(double v) {
  if (!std::isfinite(v)) return;
  // Two separate tests, not an else: the first value after a reset has to become maximum and
  // minimum at once.
  if (v >= maximum_) maximum_ = v;
  if (v <= minimum_) minimum_ = v;
}

void CPointsLine::UpdatePosition(int point) {
  lastInserted_ = std::max(lastInserted_, point);
  firstInserted_ = firstInserted_ == -1 ? point : std::min(firstInserted_, point);
}

// With several styles set, holding the previous value wins over holding the next, and that over
// interpolation. Between 10 at point 2 and 18 at point 6, point 3 gets 10 + 8 * 1 / 4 = 12.
double CPointsLine::FillValue(int k, int a, double l, int b, double r) const {
  if (HasStyle(LS_HOLD_PREVIOUS)) return l;
  if (HasStyle(LS_HOLD_NEXT)) return r;
  if (HasStyle(LS_INTERPOLATE)) return l + (r - l) * (k - a) / (b - a);
  return kGapMarker;
}

// Both ends must already hold their values; only the points strictly between them are written.
void CPointsLine::FillBetween(int a, int b) {
  if (!HasAnyStyle(kFilling)) return;
  const double l = values_[static_cast<size_t>(a)];
  const double r = values_[static_cast<size_t>(b)];
  for (int k = a + 1; k < b; ++k) values_[static_cast<size_t>(k)] = FillValue(k, a, l, b, r);
}

void CPointsLine::FillPointsBefore(int point) { FillBetween(lastInserted_, point); }

void CPointsLine::FillPointsAfter(int point) { FillBetween(point, firstInserted_); }

void CPointsLine::SetValue(int point, double value) {
  if (!IsPoint(point) || values_.empty()) return;
  // Stored before the filling, which reads it as one end. UpdatePosition comes last, because the
  // filling needs the old span for its other end: with the last point at 3, a write to 7 fills 4 …
  // 6. Writes inside the span fill nothing.
  values_[static_cast<size_t>(point)] = value;
  if (point > lastInserted_ + 1 && firstInserted_ != -1)
    FillPointsBefore(point);
  else if (point < firstInserted_ - 1 && lastInserted_ != -1)
    FillPointsAfter(point);
  UpdateMinMax(value);
  UpdatePosition(point);
}

// The caller stores the value after the return, so it cannot enter the extremes here. The point is
// remembered in pending_ and counted by the next FoldPending. For the same reason only a line with
// LS_GAPS fills skipped points here.
double& CPointsLine::operator[](int point) {
  if (!IsPoint(point) || values_.empty()) return scratchValue = 0;
  if (HasStyle(LS_GAPS)) {
    if (point > lastInserted_ + 1 && firstInserted_ != -1)
      FillPointsBefore(point);
    else if (point < firstInserted_ - 1 && lastInserted_ != -1)
      FillPointsAfter(point);
  }
  FoldPending();
  pending_ = point;
  UpdatePosition(point);
  return values_[static_cast<size_t>(point)];
}

void CPointsLine::FoldPending() {
  if (pending_ >= 0 && static_cast<size_t>(pending_) < values_.size()) {
    const double v = values_[static_cast<size_t>(pending_)];
    if (!IsGap(v)) UpdateMinMax(v);
  }
  pending_ = -1;
}

// Not const, since a value written through operator[] may still have to be counted.
double CPointsLine::GetMaximum() {
  if (firstInserted_ < 0) return 0;
  FoldPending();
  // Nothing finite was stored.
  return maximum_ < minimum_ ? 0 : maximum_;
}

double CPointsLine::GetMinimum() {
  if (firstInserted_ < 0) return 0;
  FoldPending();
  return maximum_ < minimum_ ? 0 : minimum_;
}

// Extremes can only widen as values arrive, so after points are dropped the whole span is scanned
// again. The scan includes a pending point, which is why that is simply forgotten.
void CPointsLine::RecalculateMinMax() {
  pending_ = -1;
  if (values_.empty() || IsEmpty()) {
    maximum_ = minimum_ = 0;
    return;
  }
  ResetMinMax();
  for (int i = firstInserted_; i <= lastInserted_; ++i) {
    const double v = values_[static_cast<size_t>(i)];
    if (!IsGap(v)) UpdateMinMax(v);
  }
}

// Samples f at all N + 1 points, both ends included, and replaces what was there. drawState_ grows
// because the whole line is different, which SetValue does not signal.
void CPointsLine::SetFunction(double (*f)(double)) {
  if (intervals_ == 0 || f == nullptr || values_.empty()) return;
  ResetMinMax();
  ++drawState_;
  const double step = (finalX_ - initialX_) / intervals_;
  for (int i = 0; i <= intervals_; ++i) {
    const double v = f(initialX_ + i * step);
    values_[static_cast<size_t>(i)] = v;
    UpdateMinMax(v);
  }
  firstInserted_ = 0;
  lastInserted_ = intervals_;
  pending_ = -1;
}

int CPointsLine::CanSetNextValue() const {
  // The cursor stands on the last point written, so a fresh line with N = 10 has 10 - (-1) = 11
  // points left.
  const int left = intervals_ - setCursor_;
  return values_.empty() || left <= 0 ? 0 : left;
}

void CPointsLine::SetNextValue(double value) {
  // Not the virtual check: a time line's answer promises a cut that has already been made.
  if (CPointsLine::CanSetNextValue() == 0) return;
  ++setCursor_;
  SetValue(setCursor_, value);
}

void CPointsLine::SetNextValueEqual() {
  // Repeats the last value written; there is none before the first.
  if (setCursor_ < 0) return;
  // The value is read before the call, so it is still the right one when a time line cuts its head
  // inside SetNextValue.
  SetNextValue(GetYFromPoint(setCursor_));
}

void CPointsLine::GapNextValue() {
  if (!HasStyle(LS_GAPS) || CPointsLine::CanSetNextValue() == 0) return;
  ++setCursor_;
  // Written directly, without UpdatePosition: a gap at the end does not lengthen the span until a
  // value follows it.
  if (IsPoint(setCursor_)) values_[static_cast<size_t>(setCursor_)] = kGapMarker;
}

int CPointsLine::CanGetNextValue() const {
  const int left = lastInserted_ - getCursor_;
  return left <= 0 ? 0 : left;
}

// Reading starts at point 0 even if the first written point lies further on. As 0 can also be a
// value, ask CanGetNextValue first.
double CPointsLine::GetNextValue() {
  if (CPointsLine::CanGetNextValue() == 0) return 0;
  ++getCursor_;
  return GetValue(getCursor_);
}

int CPointsLine::IsEmpty() const { return intervals_ == 0 || firstInserted_ == -1; }

int CPointsLine::IsFull() const {
  // A difference of N is possible only for the span 0 … N. Gaps inside it do not count against it.
  return intervals_ > 0 && firstInserted_ >= 0 && lastInserted_ - firstInserted_ == intervals_;
}

int CPointsLine::IsAnyBetween(double a, double b) const {
  return firstInserted_ >= 0 && step_ != 0 && GetXFromPoint(firstInserted_) <= b &&
         GetXFromPoint(lastInserted_) >= a;
}

int CPointsLine::IsAllBetween(double a, double b) const {
  return firstInserted_ >= 0 && step_ != 0 && GetXFromPoint(firstInserted_) >= a &&
         GetXFromPoint(lastInserted_) <= b;
}

// Interpolates between neighbouring points: from 0 with step 2, x = 5 gives e = 2 and xe = 4, so
// values 10 and 20 yield 10 + 10 * 1 / 2 = 15.
double CPointsLine::GetYFromX(double x) const {
  if (values_.empty() || step_ == 0 || !std::isfinite(x)) return 0;
  const double steps = std::floor((x - initialX_) / step_ + kIndexTolerance);
  if (!(steps >= 0 && steps <= intervals_)) return 0;
  const int e = static_cast<int>(steps);
  const double xe = GetXFromPoint(e);
  // Behind the last written point there is no value to head for, so the point's own value is the
  // answer.
  if (e == lastInserted_ || e == intervals_ || x == xe || NearlyEqual(x, xe))
    return GetYFromPoint(e);
  const double ye = GetYFromPoint(e);
  return ye + (GetYFromPoint(e + 1) - ye) * (x - xe) / step_;
}

int CPointsLine::HasValueAtX(double x) const {
  if (firstInserted_ < 0 || x < initialX_ || x > finalX_ || !std::isfinite(x)) return 0;
  const double xFirst = GetXFromPoint(firstInserted_);
  const double xLast = GetXFromPoint(lastInserted_);
  if (x > xLast && !NearlyEqual(x, xLast)) return 0;
  if (x < xFirst && !NearlyEqual(x, xFirst)) return 0;
  if (!HasStyle(LS_GAPS)) return 1;
  const int near = GetPointNearX(x);
  if (x == GetXFromPoint(near) && !IsGap(values_[static_cast<size_t>(near)])) return 1;
  // Between two points the line exists only if neither neighbour is a gap.
  return !IsGap(values_[static_cast<size_t>(GetPointOnOrBeforeX(x))]) &&
         !IsGap(values_[static_cast<size_t>(GetPointOnOrAfterX(x))]);
}

int CPointsLine::HasValueAtPoint(int point) const {
  if (firstInserted_ < 0 || point < firstInserted_ || point > lastInserted_) return 0;
  return !IsGap(values_[static_cast<size_t>(point)]);
}

// Under LS_GAPS the ends move inwards past gaps. If only gaps are found the answer is 0 and the
// two indices carry no meaning.
int CPointsLine::GetActualPoints(int& first, int& last) const {
  if (firstInserted_ < 0) return 0;
  first = firstInserted_;
  last = lastInserted_;
  if (HasStyle(LS_GAPS)) {
    while (first <= last && IsGap(values_[static_cast<size_t>(first)])) ++first;
    while (last >= first && IsGap(values_[static_cast<size_t>(last)])) --last;
    if (first > last) return 0;
  }
  return 1;
}

int CPointsLine::GetActualInterval(double& x0, double& x1) const {
  return IntervalOfActualPoints(x0, x1);
}

CCoord CPointsLine::GetCoord(int point) const { return {GetXFromPoint(point), GetValue(point)}; }

int CPointsLine::GetScaledDrawCoord(int point, CCoord& c) const {
  if (!IsPoint(point) || values_.empty()) return 0;
  const double v = values_[static_cast<size_t>(point)];
  if (IsGap(v)) return 0;
  c = {GetXFromPoint(point), ToScale(v)};
  return 1;
}

// Cuts the span to the written points. A single remaining point still passes, and the drawing code
// decides whether it adds anything.
int CPointsLine::CorrectPieceToDraw(CSpan& span) const {
  if (firstInserted_ < 0) return 0;
  span.first = std::max(span.first, firstInserted_);
  span.last = std::min(span.last, lastInserted_);
  return span.last >= span.first;
}

// Delivers one unbroken run per call, and buffer needs room for count points. On return first is
// the run's first point and count is what remains after the run and the gaps behind it. With a gap
// at 1, first 0 and count 6 write point 0 and leave count 4, so the next run starts at 0 + 6 - 4 =
// 2.
int CIntervalLine::FillPointsBuffer(const CDraw* surface, CPoint* buffer, int& first,
                                    int& count) const {
  if (surface == nullptr || intervals_ == 0 || first < 0) return 0;
  // Points past N do not exist: they are consumed without drawing.
  const auto beyond = [&](int i) { return i > intervals_; };
  const auto gap = [&](int i) { return IsGap(RawValue(i)); };
  while (count >= 1 && !beyond(first) && gap(first)) ++first, --count;
  if (count < 1 || beyond(first)) {
    count = 0;
    return 0;
  }
  const bool scaled = IsScaled();
  int written = 0;
  int i = first;
  while (count > 0 && !beyond(i) && !gap(i)) {
    const double v = RawValue(i);
    buffer[written++] = ToDevice(surface, {GetXFromPoint(i), scaled ? ToScale(v) : v});
    ++i;
    --count;
  }
  while (count > 0 && !beyond(i) && gap(i)) ++i, --count;
  if (beyond(i)) count = 0;
  return written;
}

double CPointsLine::GetFirstInsertedX() const {
  return firstInserted_ < 0 ? initialX_ : GetXFromPoint(firstInserted_);
}

double CPointsLine::GetLastInsertedX() const {
  return lastInserted_ < 0 ? initialX_ : GetXFromPoint(lastInserted_);
}

int CPointsLine::ScrollLine(int shift, int intervals) {
  const int n = intervals == -1 ? intervals_ : intervals;
  // Markers are not moved here, so a line that has them is refused.
  if (n <= 0 || n > kMaxIntervals || HasStyle(LS_CHARS) || (shift == 0 && n == intervals_))
    return 0;
  std::vector<double> values;
  const bool empty = values_.empty() || IsEmpty();
  try {
    if (!empty) values.assign(Points(n), 0.0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  initialX_ += shift * step_;
  finalX_ += (static_cast<double>(shift) + n - intervals_) * step_;
  if (empty) return 1;
  // Old point k becomes k - shift, and only points that land in 0 … n are kept: points 0 … 10
  // shifted by 3 with n = 10 keep 3 … 10, now 0 … 7. The wide type keeps shift + n from
  // overflowing.
  const long long keptFirst = std::max<long long>(firstInserted_, shift);
  const long long keptLast = std::min<long long>(lastInserted_, static_cast<long long>(shift) + n);
  if (keptFirst > keptLast) {
    setCursor_ = getCursor_ = firstInserted_ = lastInserted_ = -1;
  } else {
    for (long long k = keptFirst; k <= keptLast; ++k)
      values[static_cast<size_t>(k - shift)] = values_[static_cast<size_t>(k)];
    firstInserted_ = static_cast<int>(keptFirst - shift);
    lastInserted_ = static_cast<int>(keptLast - shift);
    // A cursor whose point was lost goes to the last kept point, so sequential writing continues
    // behind the data.
    const auto move = [&](int cursor) {
      return cursor >= keptFirst && cursor <= keptLast ? static_cast<int>(cursor - shift)
                                                       : lastInserted_;
    };
    setCursor_ = move(setCursor_);
    getCursor_ = move(getCursor_);
  }
  values_.swap(values);
  pending_ = -1;
  intervals_ = n;
  ++drawState_;
  if (!HasStyle(LS_NO_RECALC)) RecalculateMinMax();
  return 1;
}

int CPointsLine::InvertLine(int horizontally, int vertically) {
  if (IsEmpty()) return 0;
  if (horizontally) {
    std::reverse(values_.begin(), values_.end());
    InvertCharsHorizontally();
    const int first = firstInserted_;
    // Point i becomes N - i, so the ends change roles: with N = 10 the span 2 … 7 becomes 3 … 8.
    firstInserted_ = intervals_ - lastInserted_;
    lastInserted_ = intervals_ - first;
    if (pending_ >= 0) pending_ = intervals_ - pending_;
    setCursor_ = getCursor_ = -1;
  }
  if (vertically) {
    FoldPending();
    // Gaps stay gaps.
    for (double& v : values_)
      if (!IsGap(v)) v = -v;
    // Negation turns the old minimum into the new maximum: extremes 5 and -2 become 2 and -5.
    const double maximum = maximum_;
    maximum_ = -minimum_;
    minimum_ = -maximum;
  }
  if (!horizontally && !vertically) return 0;
  ++drawState_;
  return 1;
}

// ---- CTimeLine ----

void CTimeLine::Reset() {
  CPointsLine::Reset();
  timeOffset_ = 0;
}

int CTimeLine::SetNumIntervals(int n) {
  if (n < 0 || n > kMaxIntervals) return 0;
  const int cut = pointsToCut_;
  // A single cut must not exceed the line, so it is lowered to n, and restored if the resize
  // fails.
  pointsToCut_ = std::min(pointsToCut_, n);
  if (CPointsLine::SetNumIntervals(n) == 0) {
    pointsToCut_ = cut;
    return 0;
  }
  return 1;
}

// Slides the window forward: N = 100 over 0 … 100 cut by 25 covers 25 … 125, and old point 40
// becomes 15. Adding the same count to timeOffset_ keeps each remaining point at its time.
void CTimeLine::CutHead(long points) {
  if (points <= 0 || intervals_ == 0 || step_ == 0) return;
  ++drawState_;
  timeOffset_ += points;
  const double dx = (finalX_ - initialX_) * static_cast<double>(points) / intervals_;
  initialX_ += dx;
  finalX_ += dx;
  if (points > intervals_) {
    // No old point is left. The base Reset is called, as this class's own would also clear the
    // offset just advanced.
    CPointsLine::Reset();
    return;
  }
  const int k = static_cast<int>(points);
  const auto drop = [k](int index) { return std::max(index - k, -1); };
  const bool hadValues = lastInserted_ >= 0;
  lastInserted_ = drop(lastInserted_);
  firstInserted_ = drop(firstInserted_);
  // The cut went through the written span, so what remains begins at point 0: 10 … 90 cut by 25
  // becomes 0 … 65.
  if (firstInserted_ == -1 && lastInserted_ >= 0 && hadValues) firstInserted_ = 0;
  setCursor_ = drop(setCursor_);
  getCursor_ = drop(getCursor_);
  pending_ = pending_ < k ? -1 : pending_ - k;
  // Values move down first; then the freed tail is cleared, or the old last points would appear
  // twice.
  std::move(values_.begin() + k, values_.end(), values_.begin());
  std::fill(values_.end() - k, values_.end(), 0.0);
  if (!markers_.empty()) {
    std::move(markers_.begin() + k, markers_.end(), markers_.begin());
    std::fill(markers_.end() - k, markers_.end(), '\0');
  }
  if (!HasStyle(LS_NO_RECALC)) RecalculateMinMax();
}

// While there are points to cut, room can be made, so the answer is 1 and not the number of points
// left.
int CTimeLine::CanSetNextValue() const {
  return pointsToCut_ > 0 ? 1 : CPointsLine::CanSetNextValue();
}

void CTimeLine::SetNextValue(double value) {
  // Cuts only when the cursor is on the last point: with N = 100 and 25 to cut it goes back to 75,
  // and the value lands on 76. With nothing to cut, CutHead returns at once and the base method
  // drops the value.
  if (setCursor_ >= intervals_) CutHead(pointsToCut_);
  CPointsLine::SetNextValue(value);
}

void CTimeLine::GapNextValue() {
  if (setCursor_ >= intervals_) CutHead(pointsToCut_);
  CPointsLine::GapNextValue();
}

// Brings t into the window, which moves only forwards; an earlier time is refused.
int CTimeLine::ShiftToTime(long t) {
  if (t < timeOffset_) return 0;
  const long end = timeOffset_ + intervals_;
  if (t > end) {
    // Without points to cut the window cannot move.
    if (pointsToCut_ <= 0) return 0;
    // Moves by the smallest multiple of pointsToCut_ that reaches t: with end 100 and 25 to cut, t
    // = 130 gives 29 / 25 + 1 = 2 cuts, so end becomes 150.
    CutHead(pointsToCut_ * ((t - end - 1) / pointsToCut_ + 1));
  }
  return 1;
}

int CTimeLine::SetNextTime(long t) {
  if (ShiftToTime(t) == 0) return 0;
  // One point before t, because SetNextValue advances the cursor before it writes.
  setCursor_ = static_cast<int>(t - timeOffset_ - 1);
  return 1;
}

int CTimeLine::SetValueAtTime(long t, double value) {
  if (ShiftToTime(t) == 0) return -1;
  // Computed after the shift, which may have changed timeOffset_. The write cursor is not set to
  // this point.
  const int point = static_cast<int>(t - timeOffset_);
  SetValue(point, value);
  return point;
}

int CTimeLine::HasPointAtTime(long t) const {
  return t >= timeOffset_ && t <= timeOffset_ + intervals_;
}

int CTimeLine::GetPointAtTime(long t) const {
  return HasPointAtTime(t) ? static_cast<int>(t - timeOffset_) : -1;
}

// Answers 0 outside the window as well; HasValueAtTime tells that from a stored 0.
double CTimeLine::GetValueAtTime(long t) const {
  return HasPointAtTime(t) ? GetValue(GetPointAtTime(t)) : 0;
}

int CTimeLine::HasValueAtTime(long t) const {
  return HasPointAtTime(t) ? HasValueAtPoint(GetPointAtTime(t)) : 0;
}

int CTimeLine::ScrollLine(int shift, int intervals) {
  if (CPointsLine::ScrollLine(shift, intervals) == 0) return 0;
  // Kept points lost shift from their index, so the offset gains it and their times stay the same.
  timeOffset_ += shift;
  return 1;
}

}  // namespace diagrex
