// The graph's measuring cursor: snapping, showing and hiding, following a line with its
// reading, moving between lines, other graphs' cursors, the text band and the measure box.
#include <algorithm>
#include <cmath>
#include <string>

#include "chart/graph.h"
#include "chart/module.h"
#include "platform/mfc/messages.h"

namespace diagrex {

namespace {

// Rounds to the nearest whole number with exact halves going towards zero: 2.5 gives floor(2.999)
// = 2, 2.6 gives 3, and -2.5 gives -2.
double Round499(double v) { return v >= 0 ? std::floor(v + 0.499) : std::ceil(v - 0.499); }

bool IsWhole(double v) { return std::floor(v) == v; }

}  // namespace

// Holds x inside the current X range and moves it to the nearest point of the grid snapOrigin_ + n
// * step. A zero step means no grid, and the sign of the step does not matter here.
double CGraph::SnapX(double x) const {
  const double x0 = current_.xFrom, x1 = current_.xTo;
  const double s = std::fabs(cursorStep_), o = snapOrigin_;
  double c = std::clamp(x, x0, x1);
  if (s != 0) c = Round499((c - o) / s) * s + o;
  // Rounding can carry the value past the end, so the last grid point inside is taken. With a
  // range of 0 to 11 and step 3, 11 rounds to 12 and comes back as 9. The 0.001 keeps a bound that
  // lies on the grid when the division falls slightly short of a whole number.
  if (c > x1) c = s != 0 ? std::floor((x1 - o) / s + 0.001) * s + o : x1;
  if (c < x0) c = s != 0 ? std::ceil((x0 - o) / s - 0.001) * s + o : x0;
  if (s != 0 && IsWhole(s) && IsWhole(o)) c = Round499(c);
  // A range narrower than the step may hold no grid point. With a range of 1 to 2, step 5 and
  // origin 0, the steps above give 5, and this returns 2.
  return std::clamp(c, x0, x1);
}

int CGraph::SetCursorPos(double x) {
  // A position outside the range is refused with 0, not pulled to the nearest bound.
  if (x < current_.xFrom || x > current_.xTo) return 0;
  cursorPos_ = SnapX(x);
  if (cursorOn_) ShowCursor(cursorPos_);
  return 1;
}

// Moves the cursor n steps, to the left for a negative n, and back onto the grid if it stood off
// it. With step 2, origin 1, position 5 and n = 3 the quotient is 5 and x becomes 11. A negative
// cursorStep_ reverses the direction, as only the grid uses its absolute value.
void CGraph::ShiftCursor(int n) {
  if (cursorStep_ == 0) return;
  const double s = std::fabs(cursorStep_), o = snapOrigin_;
  double x = Round499((n * cursorStep_ + cursorPos_ - o) / s) * s + o;
  // This comes before the wrap and scroll tests, so that they compare x with the range it leaves
  // behind.
  if (!scaleFixed_ && cursorLine_ >= 0 && HasLine(cursorLine_) &&
      FollowCursor(GetLine(cursorLine_), x))
    ReDraw(0);
  // Wrapping goes before scrolling when both styles are set. With neither style, SnapX below stops
  // the cursor at the last grid point in the range.
  if (HasStyle(GS_CURSOR_WRAP)) {
    if (x > current_.xTo) x = current_.xFrom;
    if (x < current_.xFrom) x = current_.xTo;
  } else if (HasStyle(GS_CURSOR_SCROLL) && (x < current_.xFrom || x > current_.xTo)) {
    if (ShiftRoundedScale(FindShiftX(x), 0)) ReDraw(0);
  }
  ShowCursor(SnapX(x));
}

// An index without a line, such as -1, gives 0, so callers pass cursorLine_ here unchecked.
int CGraph::CanCursorRead(int index, double x) const {
  return HasLine(index) && GetLine(index).CanTakeCursorAtX(x);
}

double CGraph::CursorReading(int index) const {
  if (!HasLine(index)) return 0;
  return GetLine(index).GetYFromX(cursorPos_);
}

// ToScale brings the reading to the graph's own scale, so that readings of different lines can be
// compared. The 0 for a missing line looks like a real reading; callers test CanCursorRead first.
double CGraph::RelativeReading(int index) const {
  if (!HasLine(index)) return 0;
  const CLine& line = GetLine(index);
  return line.ToScale(line.GetYFromX(cursorPos_));
}

// Asks more than CanTakeCursorAtX: the reading must also fall within the visible Y range, bounds
// included.
int CGraph::CanCursorShow(double x, const CLine& line) const {
  if (!CanShowCursor(x) || !line.CanTakeCursorAtX(x)) return 0;
  const double y = line.ToScale(line.GetYFromX(x));
  return current_.yFrom <= y && y <= current_.yTo;
}

void CGraph::ShowCursor(double x) {
  if (HasLine(cursorLine_))
    ShowCursor(x, GetLine(cursorLine_));
  else
    DisplayCursor(x);
}

// Index -1 drops the cursor line, an index with a line makes it the cursor line, and any other
// index keeps the present one.
void CGraph::ShowCursor(double x, int index) {
  if (index == -1) {
    cursorLine_ = -1;
    DisplayCursor(x);
  } else if (HasLine(index)) {
    cursorLine_ = index;
    ShowCursor(x, GetLine(index));
  } else {
    ShowCursor(x);
  }
}

// Where the line has no reading at x the plain vertical cursor is shown. cursorLine_ is kept, so
// the cursor returns to the line once it can be read again.
void CGraph::ShowCursor(double x, CLine& line) {
  if (line.CanTakeCursorAtX(x))
    DisplayCursor(x, line);
  else
    DisplayCursor(x);
}

void CGraph::ShowCursor(const CLine& line, int point) {
  const double x = line.GetXFromPoint(point);
  if (line.CanTakeCursorAtPoint(point))
    DisplayCursor(x, const_cast<CLine&>(line));
  else
    DisplayCursor(x);
}

// Shows the cursor without a line reading. Nothing is redrawn if it already stands so at x, and an
// x that cannot be shown hides a visible cursor.
void CGraph::DisplayCursor(double x) {
  if (cursorOn_ && !cursorOnLine_ && x == cursorPos_) return;
  if (!CanShowCursor(x)) {
    if (cursorOn_) HideCursor();
    return;
  }
  cursorPos_ = x;
  cursorOnLine_ = 0;
  cursorOn_ = 1;
  lastReadingLine_ = -1;
  cursorText_ = CursorTextX;
  InPass([&] {
    draw_->HideCursor();
    // A labelLine_ of 0 or more means the Y axis carries the labels of one line, which no longer
    // fit a cursor that is on none.
    if (labelLine_ >= 0) ShowGraphLabelsY();
    draw_->ShowCursorText(x);
    draw_->ShowCursor(x);
  });
}

void CGraph::DisplayCursor(double x, CLine& line) {
  // The same x is not enough to skip the work: moving to another line at the same x changes the
  // mark, the text and perhaps the labels.
  if (cursorOnLine_ && x == cursorPos_ && cursorLine_ == lastReadingLine_) return;
  if (!CanShowCursor(x)) {
    if (cursorOn_) HideCursor();
    return;
  }
  const double y = line.ToScale(line.GetYFromX(x));
  lastReadingLine_ = cursorLine_;
  cursorPos_ = x;
  cursorOn_ = cursorOnLine_ = 1;
  cursorText_ = CursorTextLine;
  InPass([&] {
    draw_->HideCursor();
    // A line with its own labels puts them on the Y axis; moving to a line without them brings
    // back the graph's labels if another line's were showing.
    if (labelLine_ != cursorLine_) {
      if (OwnLabels(line))
        ShowLineLabelsY(cursorLine_);
      else if (labelLine_ >= 0)
        ShowGraphLabelsY();
    }
    draw_->ShowCursorText(x, line);
    draw_->ShowCursor(CCoord{x, y});
  });
}

// cursorPos_ and cursorLine_ are kept, so a later call can bring the cursor back to the same place
// and line. The text band returns to the graph's name, or is emptied under GS_NO_NAME.
void CGraph::HideCursor() {
  cursorOn_ = cursorOnLine_ = 0;
  cursorText_ = HasStyle(GS_NO_NAME) ? CursorTextNone : CursorTextName;
  InPass([&] {
    draw_->HideCursor();
    if (HasStyle(GS_NO_NAME))
      draw_->HideCursorText();
    else
      draw_->ShowCursorText(name_);
    if (labelLine_ >= 0) ShowGraphLabelsY();
  });
}

// Takes the cursor off its line but leaves the vertical part, if visible, at cursorPos_. The text
// band therefore shows either the X position or what it shows without a cursor.
void CGraph::HideCursorY() {
  cursorOnLine_ = 0;
  cursorLine_ = -1;
  if (cursorOn_)
    cursorText_ = CursorTextX;
  else
    cursorText_ = HasStyle(GS_NO_NAME) ? CursorTextNone : CursorTextName;
  InPass([&] {
    draw_->HideCursorY();
    if (cursorText_ == CursorTextX)
      draw_->ShowCursorText(cursorPos_);
    else if (cursorText_ == CursorTextName)
      draw_->ShowCursorText(name_);
    else
      draw_->HideCursorText();
    if (labelLine_ >= 0) ShowGraphLabelsY();
  });
}

// Removes only the drawn cursor. cursorOn_ stays set, which tells BracketShowCursor to draw it
// again.
void CGraph::BracketHideCursor(int) {
  if (!cursorOn_) return;
  InPass([&] { draw_->HideCursor(); });
}

void CGraph::BracketShowCursor(int update) {
  if (!cursorOn_) return;
  // Whether the line can be read is asked afresh, as the line may have changed since the cursor
  // was hidden; if it cannot, only the X cursor returns.
  cursorOnLine_ = CanCursorRead(cursorLine_, cursorPos_);
  InPass([&] {
    if (cursorOnLine_) {
      CLine& line = GetLine(cursorLine_);
      // With update set, the text is written only if the band last held another kind of text, for
      // instance one from the host.
      if (!(update && cursorText_ == CursorTextLine)) draw_->ShowCursorText(cursorPos_, line);
      cursorText_ = CursorTextLine;
      draw_->ShowCursor(CCoord{cursorPos_, line.ToScale(line.GetYFromX(cursorPos_))});
      if (OwnLabels(line) && labelLine_ != cursorLine_) ShowLineLabelsY(cursorLine_);
    } else {
      if (!(update && cursorText_ == CursorTextX)) draw_->ShowCursorText(cursorPos_);
      cursorText_ = CursorTextX;
      draw_->ShowCursor(cursorPos_);
      if (labelLine_ >= 0) ShowGraphLabelsY();
    }
  });
}

// Called inside a drawing pass.
void CGraph::ShowGraphLabelsY() {
  // On other kinds of graph labelLine_ keeps its value, as no labels were drawn.
  if (!IsA(GraphCartesian)) return;
  draw_->SelFont(labelFontSize_, labelFontFace_.c_str(), labelFontBold_);
  draw_->ClearYAxisLabels();
  draw_->DrawLabelsY(stepsY_.labels);
  draw_->DrawLabelsX(stepsX_.labels);
  // The cursor font is selected again for the unit, and for the cursor text that DisplayCursor
  // writes after this.
  draw_->SelFont(cursorFontSize_, cursorFontFace_.c_str(), cursorFontBold_);
  draw_->DrawYUnit(unitY_.c_str());
  labelLine_ = -1;
}

// Keeps the graph's tick positions but has them labelled for this line, with the line's unit.
// labelLine_ records it, so the other methods know when to put the graph's labels back.
void CGraph::ShowLineLabelsY(int index) {
  if (!IsA(GraphCartesian) || !HasLine(index)) return;
  const CLine& line = GetLine(index);
  draw_->SelFont(labelFontSize_, labelFontFace_.c_str(), labelFontBold_);
  draw_->ClearYAxisLabels();
  draw_->DrawLabelsYOfLine(stepsY_.labels, line);
  draw_->DrawLabelsX(stepsX_.labels);
  draw_->SelFont(cursorFontSize_, cursorFontFace_.c_str(), cursorFontBold_);
  draw_->DrawYUnit(line.GetUnits().c_str());
  labelLine_ = index;
}

void CGraph::SetCursorLine(int index) {
  // An index outside the slots changes nothing.
  if (index != -1 && (index < 0 || index >= numLines_)) return;
  // A line with no reading at the cursor is treated like -1. A line that can be read also turns a
  // hidden cursor on, through ShowCursor.
  if (index == -1 || !CanCursorRead(index, cursorPos_)) {
    ResetCursorLine();
    return;
  }
  cursorLine_ = index;
  ShowCursor(cursorPos_, GetLine(index));
}

// The cursor is redrawn only if it stood on a line; otherwise forgetting the index is enough.
void CGraph::ResetCursorLine() {
  const bool wasOnLine = cursorOnLine_ != 0;
  cursorLine_ = -1;
  if (wasOnLine) HideCursorY();
}

namespace {
// Replaces the reference reading when the cursor is on no readable line. Taken as negative it lets
// the lowest line win the search upwards, as positive the highest line the search downwards.
constexpr double kNoReading = 1.234567e37;
}  // namespace

// Picks the smallest reading that is greater than the current one: among readings 2, 5 and 9 with
// the cursor at 2 it takes 5. Lines with an equal reading are passed over, and with nothing above
// the line stays.
void CGraph::CursorToLineAbove() {
  if (numLines_ == 0) return;
  if (cursorLine_ < 0 || !cursorOn_) ShowCursor();
  const double reference = CanCursorRead(cursorLine_, cursorPos_) ? RelativeReading() : -kNoReading;
  int best = -1;
  double bestReading = 0;
  for (int i = 0; i < numLines_; ++i) {
    if (i == cursorLine_ || !CanCursorRead(i, cursorPos_)) continue;
    const double r = RelativeReading(i);
    if (r > reference && (best < 0 || r < bestReading)) best = i, bestReading = r;
  }
  if (best >= 0) SetCursorLine(best);
}

// The mirror of CursorToLineAbove: the largest reading below the current one, so from 9 among 2, 5
// and 9 it takes 5.
void CGraph::CursorToLineBelow() {
  if (numLines_ == 0) return;
  if (cursorLine_ < 0 || !cursorOn_) ShowCursor();
  const double reference = CanCursorRead(cursorLine_, cursorPos_) ? RelativeReading() : kNoReading;
  int best = -1;
  double bestReading = 0;
  for (int i = 0; i < numLines_; ++i) {
    if (i == cursorLine_ || !CanCursorRead(i, cursorPos_)) continue;
    const double r = RelativeReading(i);
    if (r < reference && (best < 0 || r > bestReading)) best = i, bestReading = r;
  }
  if (best >= 0) SetCursorLine(best);
}

void CGraph::CursorToNextLine() {
  if (numLines_ == 0) return;
  if (cursorLine_ < 0 || !cursorOn_) ShowCursor();
  const int start = cursorLine_ < 0 ? 0 : cursorLine_ + 1;
  // With a cursor line the search stops before coming back to it: with four slots and the cursor
  // on slot 2, it tries 3, 0 and 1.
  const int tries = cursorLine_ < 0 ? numLines_ : numLines_ - 1;
  for (int k = 0; k < tries; ++k) {
    const int i = (start + k) % numLines_;
    if (CanCursorRead(i, cursorPos_)) {
      SetCursorLine(i);
      return;
    }
  }
}

void CGraph::CursorToPrevLine() {
  if (numLines_ == 0) return;
  if (cursorLine_ < 0 || !cursorOn_) ShowCursor();
  const int start = cursorLine_ < 0 ? numLines_ - 1 : cursorLine_ - 1;
  const int tries = cursorLine_ < 0 ? numLines_ : numLines_ - 1;
  for (int k = 0; k < tries; ++k) {
    // The remainder of a negative number is negative in C++, so the count is added. With four
    // slots and the cursor on slot 0, -1 becomes 3, then 2 and 1 follow.
    const int i = ((start - k) % numLines_ + numLines_) % numLines_;
    if (CanCursorRead(i, cursorPos_)) {
      SetCursorLine(i);
      return;
    }
  }
}

// Prefers the first line whose reading lies in the visible Y range, and otherwise takes the first
// that can be read at all. A reading exactly on the lower bound counts as not visible.
void CGraph::ShowCursorY() {
  if (cursorOnLine_) return;
  if (!cursorOn_) ShowCursor();
  int first = -1;
  for (int i = 0; i < numLines_; ++i) {
    if (!CanCursorRead(i, cursorPos_)) continue;
    const double r = RelativeReading(i);
    if (current_.yFrom < r && r <= current_.yTo) {
      SetCursorLine(i);
      return;
    }
    if (first < 0) first = i;
  }
  if (first >= 0) SetCursorLine(first);
}

void CGraph::ShowCursorOnLine(int index) {
  if (!HasLine(index)) return;
  CLine& line = GetLine(index);
  if (!line.CanTakeCursor() || !line.IsAnyBetween(current_.xFrom, current_.xTo)) return;
  // Set before the cursor is shown, because DisplayCursor records cursorLine_ as the line being
  // read.
  cursorLine_ = index;
  if (CanCursorShow(cursorPos_, line)) {
    ShowCursor(cursorPos_, line);
    return;
  }
  const double x0 = current_.xFrom, x1 = current_.xTo, s = std::fabs(cursorStep_);
  // Searches from the middle outwards in steps of 1% of the range, rounded up to a multiple of the
  // cursor step. With a range of 0 to 100 and step 3, w is 3 and c is 51, and the tries run 51,
  // 54, 48, 57, 45.
  double w = 0.01 * (x1 - x0);
  if (s != 0) w = std::ceil(w / s - 0.001) * s;
  // An empty range would otherwise lead to a division by zero below.
  if (w <= 0) return;
  const double c = Round499((x0 + x1) / 2 / w) * w;
  const int k = static_cast<int>(std::floor((x1 - x0) / w + 0.001));
  for (int i = 0; i <= k; ++i) {
    const double right = c + i * w;
    if (right <= x1 && CanCursorShow(right, line)) {
      ShowCursor(right, line);
      return;
    }
    const double left = c - i * w;
    if (i > 0 && left >= x0 && CanCursorShow(left, line)) {
      ShowCursor(left, line);
      return;
    }
  }
}

// Nearest means the smallest vertical distance at c.x, measured in the graph's scale. Equal
// distances keep the lower index, and -1 means no line can be read there.
int CGraph::GetNearestLine(const CCoord& c) const {
  int best = -1;
  double distance = 0;
  for (int i = 0; i < numLines_; ++i) {
    if (!CanCursorRead(i, c.x)) continue;
    const CLine& line = GetLine(i);
    const double d = std::fabs(line.ToScale(line.GetYFromX(c.x)) - c.y);
    if (best < 0 || d < distance) best = i, distance = d;
  }
  return best;
}

void CGraph::CursorToNearestLine(const CCoord& c) {
  // Snapped first, so that the nearest line is judged where the cursor will really stand.
  const double x = SnapX(c.x);
  cursorLine_ = GetNearestLine(CCoord{x, c.y});
  ShowCursor(x);
}

void CGraph::CursorToNearestLine(const CPoint& p) { CursorToNearestLine(PtoF(p)); }

void CGraph::CursorToNearestX(const CPoint& p) { ShowCursor(SnapX(PtoF(p).x)); }

// Moves p onto the nearest line at the snapped X. If there is no such line, or the result falls
// outside the graph's zones, p stays unchanged.
void CGraph::GetClosestPointOnLine(CPoint& p) const {
  CCoord c = PtoF(p);
  c.x = SnapX(c.x);
  const int nearest = GetNearestLine(c);
  if (nearest < 0 || !CanCursorRead(nearest, c.x)) return;
  const CLine& line = GetLine(nearest);
  c.y = line.ToScale(line.GetYFromX(c.x));
  const CPoint device = FtoP(c);
  if (draw_->GetPointZone(device) == ZoneOutside) return;
  p = device;
}

void CGraph::SynchronizeCursorX(CGraph* other) { Synchronize(other, false); }

void CGraph::SynchronizeCursorXL(CGraph* other) { Synchronize(other, true); }

// Both graphs need a window. A cursor hidden in the other graph hides this one too. With withLine
// the other's line index is applied to this graph's own slots, where -1 drops the line and an
// unused slot leaves the present one.
void CGraph::Synchronize(CGraph* other, bool withLine) {
  if (other == nullptr || other == this || window_ == nullptr || other->window_ == nullptr) return;
  if (!other->cursorOn_ && cursorOn_) {
    HideCursor();
    return;
  }
  const double x = other->cursorOn_ ? other->cursorPos_ : 0;
  if (!CanShowCursor(x)) return;
  if (withLine)
    ShowCursor(x, other->cursorLine_);
  else
    ShowCursor(x);
}

void CGraph::ShowCursorText(const char* text) {
  // Marks the text as the host's, so that BracketShowCursor replaces it even when called with
  // update set.
  cursorText_ = CursorTextHost;
  InPass([&] { draw_->ShowCursorText(text ? text : ""); });
}

void CGraph::HideCursorText() {
  InPass([&] { draw_->HideCursorText(); });
}

void CGraph::ShowCoordinates(const CPoint& p) {
  InPass([&] { draw_->ShowCoordinates(p); });
}

// Only a direction with an extent gets a line of text: dx = 3 with dy = 0 gives one line and no
// line break, and two zeros give no box.
void CGraph::ShowMeasureBox(const CExtent& extent) {
  if (extent.dx == 0 && extent.dy == 0) return;
  std::string text;
  // The unit texts are the user's: never a format.
  if (extent.dx != 0) text += FormatText(LoadResString(28064), extent.dx, unitX_.c_str());
  if (extent.dx != 0 && extent.dy != 0) text += "\n";
  if (extent.dy != 0) text += FormatText(LoadResString(28065), extent.dy, unitY_.c_str());
  MessageBoxF(mfc::MB_ICONINFORMATION, LoadResString(28050), "%s", text.c_str());
}

}  // namespace diagrex
