// Data lines: storing, filling skipped points, the time window, reading back, and drawing
// them into an offscreen device context.
#include "chart/points_line.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "chart/cartesian_draw.h"
#include "chart/function_line.h"
#include "chart/geometric_line.h"
#include "chart/graph.h"
#include "chart/line_list.h"
#include "platform/mfc/device_context.h"

namespace diagrex {
namespace {

// Reads points from … to with both ends included, through GetValue, so a gap appears as 0 and
// cannot be told from a stored 0.
std::vector<double> Values(const CPointsLine& line, int from, int to) {
  std::vector<double> v;
  for (int i = from; i <= to; ++i) v.push_back(line.GetValue(i));
  return v;
}

TEST(LineTexts, NamesCursorFormatsAndSetLine) {
  CPointsLine line;
  EXPECT_EQ(line.GetCursorFormatText(), "( @X , @Y )");
  line.SetNameEx("Pos");
  EXPECT_EQ(line.GetName(), "Pos");
  EXPECT_EQ(line.GetCursorFormatText(), "Pos (@X, @Y)");
  line.SetCursorFormatText("a @x b @x c @y");
  EXPECT_EQ(line.GetCursorFormatText(), "a @X b @x c @Y");

  line.SetPen(0x123456, mfc::PS_DOT, 2);
  line.SetStyle(LS_GAPS);
  line.SetLine(100, 0, 10, 0, 0);  // colour and style 0 keep the line's
  EXPECT_EQ(line.GetPenColor(), 0x123456u);
  EXPECT_EQ(line.GetPenStyle(), mfc::PS_DOT);
  EXPECT_EQ(line.GetStyle(), LS_GAPS);
  // The step is the X range over the intervals: (10 − 0) / 100 = 0.1.
  EXPECT_DOUBLE_EQ(line.GetStep(), 0.1);
  const int state = line.GetDrawState();
  // A position given by its start alone keeps the length of the range: 0 … 10 becomes 5 … 15. The
  // draw state rises with a real move and stays put when the same position is set again.
  line.SetPosition(5);
  EXPECT_EQ(line.GetInitialX(), 5);
  EXPECT_EQ(line.GetFinalX(), 15);
  EXPECT_GT(line.GetDrawState(), state);
  const int moved = line.GetDrawState();
  line.SetPosition(5);
  EXPECT_EQ(line.GetDrawState(), moved);

  // A scaling that could not be undone is refused.
  line.SetScaling(2, 1);
  // The factor is the first range over the second, so 3 … 3 would divide by zero, and 5 … 5 in the
  // next call would give a factor of 0. After both refusals the factor 2 set above must still be
  // there.
  EXPECT_EQ(line.SetScaling(0, 10, 3, 3), 0);
  EXPECT_EQ(line.SetScaling(5, 5, 0, 1), 0);
  EXPECT_EQ(line.GetScaleFactor(), 2);
  // The accepted call gives (10 − 0) / (5 − 0) = 2, the same factor as before, so it is the offset
  // going from 1 to 0 that shows the new scaling was taken.
  EXPECT_EQ(line.SetScaling(0, 10, 0, 5), 1);
  EXPECT_EQ(line.GetScaleFactor(), 2);
  EXPECT_EQ(line.GetScaleOffset(), 0);
}

TEST(LineKinds, IsAAnswersTheKindAndItsBase) {
  CStraightLine straight;
  CHorizontalLine horizontal;
  CVerticalLine vertical;
  CRectangularLine rectangle;
  CEllipticalLine ellipse;
  CPointsLine points;
  CTimeLine time;
  const struct {
    const CLine& line;
    ELineType kind;
    std::vector<ELineType> is;
  } cases[] = {
      {straight, LineStraight, {LineStraight}},
      {horizontal, LineHorizontal, {LineHorizontal, LineStraight}},
      {vertical, LineVertical, {LineVertical, LineStraight}},
      {rectangle, LineRectangular, {LineRectangular, LineClosed, LineStraight}},
      {ellipse, LineElliptical, {LineElliptical, LineClosed, LineStraight}},
      {points, LinePoints, {LinePoints}},
      {time, LineTime, {LineTime, LinePoints}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line.IsA(), c.kind);
    // Asking for each number from 0 to 10 catches a line that claims a kind it does not have as
    // well as one that denies its base.
    for (int k = 0; k <= 10; ++k) {
      const bool expected = std::count(c.is.begin(), c.is.end(), k) > 0;
      EXPECT_EQ(c.line.IsA(static_cast<ELineType>(k)) != 0, expected) << c.kind << " " << k;
    }
  }
  EXPECT_TRUE(time.IsKindOf(&classes::CIntervalLine));
  EXPECT_TRUE(ellipse.IsKindOf(&classes::CClosedLine));
}

// Points 3 … 5 between SetValue(2, 5) and SetValue(6, 9) on 10 intervals, by style.
TEST(PointsLine, SkippedPointsAreFilledByStyle) {
  // Interpolation climbs (9 − 5) / (6 − 2) = 1 per point, hence 6, 7, 8. Holding repeats the 5 on
  // the left or the 9 on the right. With no style the skipped points are stored as plain zeros.
  const struct {
    unsigned long style;
    std::vector<double> stored;  // raw values 3 … 5
  } cases[] = {
      {LS_INTERPOLATE, {6, 7, 8}},
      {LS_HOLD_PREVIOUS, {5, 5, 5}},
      {LS_HOLD_NEXT, {9, 9, 9}},
      {LS_GAPS, {kGapMarker, kGapMarker, kGapMarker}},
      {0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    CPointsLine line;
    line.SetLine(10, 0, 10, 0, c.style);
    line.SetValue(2, 5);
    line.SetValue(6, 9);
    std::vector<double> raw;
    for (int i = 3; i <= 5; ++i) {
      CCoord at;
      // A gap is recognised by GetScaledDrawCoord answering 0, and the marker is put in its place
      // for the comparison. GetValue would not do here: it reads 0 for a gap, which looks the same
      // as the zeros of style 0.
      raw.push_back(line.GetScaledDrawCoord(i, at) ? at.y : kGapMarker);
    }
    EXPECT_EQ(raw, c.stored) << c.style;
    EXPECT_EQ(line.GetFirstInsertedPoint(), 2) << c.style;
    EXPECT_EQ(line.GetLastInsertedPoint(), 6) << c.style;
    // Filled points count for neither maximum nor minimum.
    EXPECT_EQ(line.GetMaximum(), 9) << c.style;
    // With style 0 the three filled zeros lie below 5, so counting them would turn the minimum
    // into 0.
    EXPECT_EQ(line.GetMinimum(), 5) << c.style;
    // A filled point has a value like an inserted one; a point left as a gap has none.
    EXPECT_EQ(line.HasValueAtPoint(4), c.style != LS_GAPS) << c.style;
  }
  // Filling towards the front: a value before the first inserted one.
  CPointsLine line;
  line.SetLine(10, 0, 10, 0, LS_INTERPOLATE);
  // Point 6 comes first, so the later write at point 2 has to fill 3 … 5 up to the existing 9, and
  // the result must match the one for the opposite order.
  line.SetValue(6, 9);
  line.SetValue(2, 5);
  EXPECT_EQ(Values(line, 2, 6), (std::vector<double>{5, 6, 7, 8, 9}));
}

TEST(PointsLine, ReadsBetweenPointsFromTheBasePointWithinTolerance) {
  CPointsLine line;
  line.SetLine(10, 0, 10, 0, 0);
  // Squares make the slope differ from one interval to the next, so the result shows which base
  // point was used. From point 3 the slope is 16 − 9 = 7; from point 2 it would be 5, giving
  // 8.9975 instead of 8.9965 at 2.9995.
  for (int i = 0; i <= 10; ++i) line.SetValue(i, i * i);
  // 2.9995 takes point 3 (the 0.001 tolerance) and extends 3 → 4 backwards.
  EXPECT_NEAR(line.GetYFromX(2.9995), 9 - 0.0005 * 7, 1e-12);
  // Halfway between the stored 4 and 9, so 6.5 and not 2.5² = 6.25: the line knows its points, not
  // the curve behind them.
  EXPECT_DOUBLE_EQ(line.GetYFromX(2.5), 6.5);
  // The last point has no interval after it, so its value has to come back without reading a point
  // beyond the line.
  EXPECT_EQ(line.GetYFromX(10), 100);
  // An X that is no number or lies far outside cannot be turned into an index; it must be caught
  // before the conversion to int, whose result would be undefined.
  EXPECT_EQ(line(std::nan("")), 0);
  EXPECT_EQ(line.GetYFromX(1e300), 0);
  EXPECT_EQ(line.GetPointNearX(std::nan("")), 0);
  EXPECT_EQ(line.GetPointOnOrBeforeX(3.0), 3);
  EXPECT_EQ(line.GetPointOnOrAfterX(3.01), 4);
}

TEST(PointsLine, SequentialWritingAndReadingBack) {
  CPointsLine line;
  // Four intervals hold five points, 0 … 4, which the writes below use up one by one.
  line.SetLine(4, 0, 4, 0, LS_GAPS);
  line.StartSettingValues(0);
  line.SetNextValueEqual();  // nothing written yet to repeat
  EXPECT_TRUE(line.IsEmpty());
  line.SetNextValue(1);
  line.SetNextValueEqual();
  line.GapNextValue();
  // The answer is the number of points still free, not just yes or no: 1, 1 and the gap took
  // points 0 … 2, leaving 3 and 4. A gap uses up a point like a value does.
  EXPECT_EQ(line.CanSetNextValue(), 2);
  line.SetNextValue(3);
  line.SetNextValue(4);
  EXPECT_EQ(line.CanSetNextValue(), 0);
  line.SetNextValue(99);  // past N: nothing
  EXPECT_TRUE(line.IsFull());
  line.StartGettingValues(0);
  std::vector<double> read;
  while (line.CanGetNextValue()) read.push_back(line.GetNextValue());
  EXPECT_EQ(read, (std::vector<double>{1, 1, 0, 3, 4}));  // the gap reads 0
  // Reading past the end also gives 0, the same as a gap, so a reading loop must ask
  // CanGetNextValue instead of testing the value.
  EXPECT_EQ(line.GetNextValue(), 0);
  EXPECT_FALSE(line.HasValueAtPoint(2));
  EXPECT_FALSE(line.HasValueAtX(2.0));
  EXPECT_TRUE(line.HasValueAtX(3.5));
}

TEST(PointsLine, IndicesOutsideTheLineWriteNothing) {
  CPointsLine line;
  line.SetLine(10, 0, 10, 0, 0);
  line.SetValue(3, 7);
  // The points of 10 intervals are 0 … 10, so −1 and 11 are the nearest misses. The int limits are
  // there because adding to or subtracting from such an index before checking it would overflow.
  for (int bad : {-1, 11, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    line.SetValue(bad, 1);
    // A write through the subscript to an index outside the line must leave the points, the
    // inserted range and the maximum alone, just as SetValue does.
    line[bad] = 2;
    EXPECT_EQ(line.GetValue(bad), 0) << bad;
    EXPECT_EQ(line.HasValueAtPoint(bad), 0) << bad;
  }
  EXPECT_EQ(line.GetFirstInsertedPoint(), 3);
  EXPECT_EQ(line.GetLastInsertedPoint(), 3);
  EXPECT_EQ(line.GetMaximum(), 7);
  // Too many intervals: refused, the line as it was.
  EXPECT_EQ(line.SetNumIntervals(kMaxIntervals + 1), 0);
  EXPECT_EQ(line.SetNumIntervals(-3), 0);
  EXPECT_EQ(line.GetNumIntervals(), 10);
  EXPECT_EQ(line.GetValue(3), 7);
  // Reading back a point written in place, and its value counted.
  line[5] = 20;
  EXPECT_EQ(line.GetMaximum(), 20);
  EXPECT_EQ(line.GetValue(5), 20);
}

TEST(PointsLine, ValuesThatAreNotNumbersStayOutOfMaximumAndMinimum) {
  CPointsLine line;
  line.SetLine(4, 0, 4, 0, 0);
  // With NaN as the sole value there is nothing to compare, and the maximum reads 0. NaN must also
  // not become the starting value, since later comparisons with it would be false and 8 and −3
  // would never be taken.
  line.SetValue(0, std::nan(""));
  EXPECT_EQ(line.GetMaximum(), 0);
  line.SetValue(1, std::numeric_limits<double>::infinity());
  line.SetValue(2, -3);
  line.SetValue(3, 8);
  EXPECT_EQ(line.GetMaximum(), 8);
  EXPECT_EQ(line.GetMinimum(), -3);
  // A rescan of the stored points has to agree with the figures kept while writing, so it must
  // skip NaN and infinity in the same way.
  line.RecalculateMinMax();
  EXPECT_EQ(line.GetMaximum(), 8);
  EXPECT_EQ(line.GetMinimum(), -3);
  // Being left out of the figures does not remove the value: the NaN is still stored at its point.
  EXPECT_TRUE(std::isnan(line.GetValue(0)));
}

TEST(PointsLine, ScrollAndInvert) {
  CPointsLine full;
  full.SetLine(100, 0, 100, 0, 0);
  for (int i = 0; i <= 100; ++i) full.SetValue(i, i);
  // Scrolling by 5 drops points 0 … 4 and moves the rest down, so the value 5 lands at point 0 and
  // 100 at point 95. X moves along by 5 steps of 1, which keeps each value at its old X.
  ASSERT_EQ(full.ScrollLine(5, -1), 1);
  EXPECT_EQ(full.GetValue(0), 5);
  EXPECT_EQ(full.GetValue(95), 100);
  EXPECT_EQ(full.GetLastInsertedPoint(), 95);
  EXPECT_EQ(full.GetInitialX(), 5);
  EXPECT_EQ(full.GetFinalX(), 105);
  // The old minimum 0 was among the dropped points, so the figure has to be worked out again from
  // those that remain.
  EXPECT_EQ(full.GetMinimum(), 5);
  EXPECT_EQ(full.ScrollLine(0, -1), 0);
  // A line with the character style refuses to scroll, and the refusal must leave its values where
  // they were.
  full.AddStyle(LS_CHARS);
  EXPECT_EQ(full.ScrollLine(5, -1), 0);
  EXPECT_EQ(full.GetValue(0), 5);

  CPointsLine line;
  line.SetLine(10, 0, 10, 0, 0);
  for (int i = 2; i <= 4; ++i) line.SetValue(i, i * 10);
  // The first flag mirrors the points over the whole line, i to 10 − i, not over the inserted
  // part: 2 … 4 become 8 … 6, and the inserted range follows.
  ASSERT_EQ(line.InvertLine(1, 0), 1);
  EXPECT_EQ(Values(line, 6, 8), (std::vector<double>{40, 30, 20}));
  EXPECT_EQ(line.GetFirstInsertedPoint(), 6);
  EXPECT_EQ(line.GetLastInsertedPoint(), 8);
  // The second flag changes the sign of the values, so maximum and minimum trade places: 20 … 40
  // becomes −40 … −20.
  ASSERT_EQ(line.InvertLine(0, 1), 1);
  EXPECT_EQ(line.GetMaximum(), -20);
  EXPECT_EQ(line.GetMinimum(), -40);
  EXPECT_EQ(line.InvertLine(0, 0), 0);
  CPointsLine empty;
  EXPECT_EQ(empty.InvertLine(1, 1), 0);
}

TEST(TimeLine, AFullWindowCutsItsHeadAndMovesOn) {
  CTimeLine line;
  line.SetLine(100, 0, 100, 0, 0);
  line.SetPointsToCut(10);
  // 101 values fill points 0 … 100 exactly; the window does not move until a value arrives that
  // has no point left.
  for (int i = 0; i <= 100; ++i) line.SetNextValue(i);
  EXPECT_EQ(line.GetTimeOffset(), 0);
  // The cut drops 10 points from the head, so the value goes to point 101 − 10 = 91 and the window
  // covers 10 … 110. Points 92 … 100 become free again and read 0.
  line.SetNextValue(101);  // the 102nd value
  EXPECT_EQ(line.GetTimeOffset(), 10);
  EXPECT_EQ(line.GetInitialX(), 10);
  EXPECT_EQ(line.GetFinalX(), 110);
  EXPECT_EQ(line.GetValue(0), 10);
  EXPECT_EQ(line.GetValue(91), 101);
  EXPECT_EQ(line.GetLastInsertedPoint(), 91);
  EXPECT_EQ(line.GetValue(92), 0);
  EXPECT_EQ(line.GetValueAtTime(101), 101);
  EXPECT_EQ(line.GetLastInsertedTime(), 101);
  EXPECT_EQ(line.GetMinimum(), 10);

  // A tick 25 beyond the window cuts 30 points, the smallest multiple that brings it in.
  CTimeLine jump;
  jump.SetLine(100, 0, 100, 0, 0);
  jump.SetPointsToCut(10);
  // The answer is the point written, here 50 because the offset is still 0, or −1 when the tick
  // has no point.
  ASSERT_EQ(jump.SetValueAtTime(50, 1), 50);
  EXPECT_EQ(jump.ShiftToTime(125), 1);
  EXPECT_EQ(jump.GetTimeOffset(), 30);
  EXPECT_EQ(jump.GetValueAtTime(50), 1);
  // A tick keeps its value while its point changes: tick 50 is now point 50 − 30 = 20.
  EXPECT_EQ(jump.GetPointAtTime(50), 20);
  // Before the window: nothing written, nothing moved.
  EXPECT_EQ(jump.SetValueAtTime(29, 5), -1);
  EXPECT_EQ(jump.ShiftToTime(29), 0);
  EXPECT_EQ(jump.GetValueAtTime(29), 0);
  EXPECT_EQ(jump.GetTimeOffset(), 30);
  // The window stands at 30 … 130, so tick 140 needs one more cut of 10. SetNextTime moves the
  // window and places the next write, which SetNextValue then makes at that tick.
  ASSERT_EQ(jump.SetNextTime(140), 1);
  jump.SetNextValue(7);
  EXPECT_EQ(jump.GetValueAtTime(140), 7);
  // A tick far beyond the window empties it.
  EXPECT_EQ(jump.ShiftToTime(1000), 1);
  EXPECT_TRUE(jump.IsEmpty());
  EXPECT_TRUE(jump.HasPointAtTime(1000));
}

TEST(TimeLine, AFullWindowWithoutPointsToCutWritesNothingMore) {
  CTimeLine line;
  line.SetLine(5, 0, 5, 0, 0);
  for (int i = 0; i <= 5; ++i) line.SetNextValue(i + 1);
  EXPECT_EQ(line.CanSetNextValue(), 0);
  // With no number of points to cut, a full window has no way to make room. Both a value and a gap
  // must be dropped without touching the six stored points.
  line.SetNextValue(99);
  line.GapNextValue();
  EXPECT_EQ(Values(line, 0, 5), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(line.GetMaximum(), 6);
  EXPECT_EQ(line.ShiftToTime(6), 0);  // the window cannot move
  EXPECT_EQ(line.SetValueAtTime(6, 1), -1);
  EXPECT_EQ(line.GetTimeOffset(), 0);
}

// A points line over 0 … n - 1 holding values.
struct Filled : CPointsLine {
  // n values make n − 1 intervals of width 1 starting at 0, so X equals the point index in the
  // figures below.
  explicit Filled(const std::vector<double>& values) {
    SetLine(static_cast<int>(values.size()) - 1, 0, static_cast<double>(values.size()) - 1, 0, 0);
    for (double v : values) SetNextValue(v);
  }
};

TEST(LineStatistics, FiguresOverAnInterval) {
  double r = -1;
  EXPECT_EQ(Filled({3, 4}).CalculateQuadraticAverage(r), 1);
  EXPECT_DOUBLE_EQ(r, 2.5);  // √25 / 2
  const Filled spread({2, 4, 4, 4, 5, 5, 7, 9});
  EXPECT_EQ(spread.CalculateDeviation(r), 1);
  // The squared distances from the mean 5 add up to 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 = 32, divided
  // by n − 1 = 7 and not by 8.
  EXPECT_DOUBLE_EQ(r, std::sqrt(32.0 / 7));
  EXPECT_EQ(spread.CalculateAverage(r), 1);
  EXPECT_DOUBLE_EQ(r, 5);
  int count = 0;
  EXPECT_EQ(spread.CalculateSumPoints(1, 3, r, count), 1);
  EXPECT_EQ(r, 12);
  EXPECT_EQ(count, 3);
  double lo = 0, hi = 0;
  // The points inside run from 4 to 7, so both results come from the ends: halfway between 2 and
  // 4, and halfway between 7 and 9. Leaving the ends out would give 4 and 7.
  EXPECT_EQ(spread.CalculateMinMax(0.5, 6.5, lo, hi), 1);
  EXPECT_EQ(lo, 3);  // the interpolated end 0.5
  EXPECT_EQ(hi, 8);  // the interpolated end 6.5

  Filled ones(std::vector<double>(11, 1.0));
  ones.SetIntegralFactor(0.001);
  // The area 10 × 1 is multiplied by the integral factor 0.001. Swapping the ends below changes
  // the sign, as for any definite integral.
  EXPECT_EQ(ones.CalculateIntegral(0, 10, r), 1);
  EXPECT_NEAR(r, 0.01, 1e-15);
  EXPECT_EQ(ones.CalculateIntegral(10, 0, r), 1);
  EXPECT_NEAR(r, -0.01, 1e-15);
  // Both ends inside one interval: the trapezoid of the two interpolated values.
  const Filled ramp({0, 10, 20});
  EXPECT_EQ(ramp.CalculateIntegral(0.2, 0.6, r), 1);
  EXPECT_DOUBLE_EQ(r, (2 + 6) * 0.4 * 0.5);
  // The range crosses point 1, so two pieces are added: (5 + 10) / 2 × 0.5 = 3.75 and (10 + 15) /
  // 2 × 0.5 = 6.25.
  EXPECT_EQ(ramp.CalculateIntegral(0.5, 1.5, r), 1);
  EXPECT_DOUBLE_EQ(r, 10);

  // Refusals answer 0 with a result of 0.
  struct Refused {
    // The ramp covers X 0 … 2. The ranges lie behind it, lie before it, have an end that is no
    // number, or have no width.
    double x0, x1;
  } refusals[] = {{5, 6}, {-3, -1}, {std::nan(""), 1}, {2, 2}};
  for (const auto& c : refusals) {
    // The 7 makes sure the refusal writes the 0 itself and does not leave the caller's old value
    // behind.
    r = 7;
    EXPECT_EQ(ramp.CalculateDeviation(c.x0, c.x1, r), 0) << c.x0 << " " << c.x1;
    EXPECT_EQ(r, 0);
  }
  CPointsLine empty;
  empty.SetLine(10, 0, 10, 0, 0);
  EXPECT_EQ(empty.CalculateAverage(r), 0);
  EXPECT_EQ(empty.CalculateIntegral(r), 0);
  EXPECT_EQ(empty.CalculateMinMax(lo, hi), 0);
}

TEST(LineStream, ABlockRoundTripsAndGapsComeBackAsZero) {
  CPointsLine line;
  line.SetLine(10, -1, 4, 0x00FF00, LS_GAPS | LS_CHARS);
  line.SetNameEx("Speed");
  line.SetUnits("mm/s");
  line.SetScaling(2, 0.5);
  line.SetDecimals(3);
  line.SetBrush(0x0000FF, 2);
  line.SetChar(3, 'x');
  // Writing starts at point 2, so the values stand at points 2 and 3, the gap at 4 and 1e6 at 5.
  // Points 0 and 1 stay outside the inserted range.
  line.StartSettingValues(2);
  for (double v : {1.5, -2.25}) line.SetNextValue(v);
  line.GapNextValue();
  line.SetNextValue(1e6);
  std::stringstream text;
  ASSERT_EQ(line.SaveOntoStream(text), 1);
  EXPECT_EQ(text.str().substr(0, 14), "LineStart\r\n1\r\n");

  CPointsLine back;
  ASSERT_EQ(back.LoadFromStream(text), 1);
  EXPECT_EQ(back.GetName(), "Speed");
  EXPECT_EQ(back.GetUnits(), "mm/s");
  EXPECT_EQ(back.GetCursorFormatText(), "Speed (@X, @Y)");
  EXPECT_EQ(back.GetNumIntervals(), 10);
  EXPECT_EQ(back.GetInitialX(), -1);
  EXPECT_EQ(back.GetFinalX(), 4);
  EXPECT_EQ(back.GetStyle(), LS_GAPS | LS_CHARS);
  EXPECT_EQ(back.GetPenColor(), 0x00FF00u);
  EXPECT_EQ(back.GetScaleFactor(), 2);
  EXPECT_EQ(back.GetScaleOffset(), 0.5);
  EXPECT_EQ(back.GetDecimals(), 3);
  // The comparison holds for the gap too, because GetValue reads 0 for it before saving and the
  // loaded line has a real 0 there.
  EXPECT_EQ(Values(back, 0, 10), Values(line, 0, 10));
  EXPECT_TRUE(back.HasValueAtPoint(4));  // the gap is a stored 0 now
  EXPECT_EQ(back.GetChar(3), 0);         // markers are not kept
  EXPECT_EQ(back.GetFirstInsertedPoint(), 2);
  EXPECT_EQ(back.GetLastInsertedPoint(), 5);
}

std::string Repeated(const std::string& item, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += item;
  return all;
}

// A saved block of 10 intervals with its points block replaced.
std::string BlockWith(const std::string& points, int intervals = 10) {
  CPointsLine line;
  line.SetLine(10, 0, 10, 0, 0);
  std::stringstream text;
  line.SaveOntoStream(text);
  std::string block = text.str();
  block = block.substr(0, block.find("PointsStart"));
  const std::string n = "\r\n10\r\n";
  block.replace(block.find(n), n.size(), "\r\n" + std::to_string(intervals) + "\r\n");
  return block + points;
}

TEST(LineStream, CorruptBlocksLoadNothing) {
  // A sound block is loaded first, with points 2 … 3 holding 7 and 8. That shows the assembled
  // text is readable, so the failures below come from the damage and not from BlockWith.
  const std::string good = "PointsStart\r\n1\r\n2\r\n3\r\n7\r\n8\r\nPointsEnd\r\n";
  {
    std::stringstream text(BlockWith(good));
    CPointsLine line;
    ASSERT_EQ(line.LoadFromStream(text), 1);
    EXPECT_EQ(Values(line, 2, 3), (std::vector<double>{7, 8}));
  }
  // The first case carries 21 values for points 0 … 20, so its text is consistent and must be
  // refused for exceeding the 10 intervals. The others break the order, the lower limit, the
  // interval count, a number or the frame.
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"last beyond N",
       BlockWith("PointsStart\r\n1\r\n0\r\n20\r\n" + Repeated("1\r\n", 21) + "PointsEnd\r\n")},
      {"first after last", BlockWith("PointsStart\r\n1\r\n5\r\n3\r\nPointsEnd\r\n")},
      {"first below -1", BlockWith("PointsStart\r\n1\r\n-4\r\n3\r\nPointsEnd\r\n")},
      {"too many intervals", BlockWith(good, 1'000'000'000)},
      {"a value that is no number",
       BlockWith("PointsStart\r\n1\r\n2\r\n3\r\n7\r\nseven\r\nPointsEnd\r\n")},
      {"no end", BlockWith("PointsStart\r\n1\r\n2\r\n3\r\n7\r\n8\r\n")},
      {"not a line", "Line\r\n1\r\n"},
  };
  for (const auto& c : cases) {
    std::stringstream text(c.block);
    CPointsLine line;
    EXPECT_EQ(line.LoadFromStream(text), 0) << c.what;
    EXPECT_TRUE(line.IsEmpty()) << c.what;
    // A count of a billion must not be taken over even though loading fails; otherwise the line
    // would be left with that size.
    EXPECT_LE(line.GetNumIntervals(), 10) << c.what;
  }
}

// A surface that records the polylines the lines hand it.
struct RecordingSurface : CCartesianDraw {
  RecordingSurface() : CCartesianDraw(nullptr) {}
  // Copies the points before passing them on, because the array belongs to the caller and may be
  // reused for the next batch. The base call still draws, so tests can check pixels as well as
  // polylines.
  void DrawLineQuickly(const CPoint* points, int count) override {
    polylines.emplace_back(points, points + count);
    CCartesianDraw::DrawLineQuickly(points, count);
  }
  void FillLineQuickly(const CPoint* points, int count) override {
    ++fills;
    CCartesianDraw::FillLineQuickly(points, count);
  }
  int fills = 0;
  std::vector<std::vector<CPoint>> polylines;
};

// A graph on the recording surface, to draw lines through.
struct RecordingGraph : CCartesianGraph {
  RecordingGraph()
      : CCartesianGraph(std::make_unique<RecordingSurface>(), 0, 0, LineNone, nullptr) {}
  // The downcast holds because the constructor above hands the graph a RecordingSurface.
  RecordingSurface& Surface() { return static_cast<RecordingSurface&>(*GetDrawElement()); }
};

struct LineDrawing : ::testing::Test {
  // Members are initialised in the order they are declared, so the image exists before the context
  // that draws on it, and the graph before the reference to its surface.
  LineDrawing() : image(400, 300, QImage::Format_RGB32), dc(image), s(graph.Surface()) {
    image.fill(Qt::white);
    s.SetScale(0, 10, -1, 1, 0);
    s.SetMargins(0, 0, 0, 0, 1);
  }
  void Open() {
    const mfc::CRect rect{0, 0, 400, 300};
    ASSERT_EQ(s.StartReDrawing(&dc, &rect), 1);
  }
  // A whole drawing of the line in one pass; the polylines it handed the surface.
  const std::vector<std::vector<CPoint>>& DrawWhole(CLine& line) {
    Open();
    // Starting from point 0 asks for the whole line; DrawLine then leaves the last point drawn in
    // this variable.
    drawnTo = 0;
    EXPECT_EQ(line.DrawLine(&graph, 0, 10, -1, 1, drawnTo, -1), 1);
    s.StopDrawing();
    // The list belongs to the surface and is not cleared here, so a second drawing in the same
    // test would be appended to the first.
    return s.polylines;
  }
  // Converts in two steps, first FtoI and then ItoP. The tests compare the result for equality
  // with points handed over by the lines, so it has to round the same way.
  CPoint At(double x, double y) const {
    CCoord i;
    s.FtoI({x, y}, i);
    CPoint p;
    s.ItoP(i, p);
    return p;
  }
  QImage image;
  mfc::DeviceContext dc;
  RecordingGraph graph;
  RecordingSurface& s;
  int drawnTo = 0;
};

TEST_F(LineDrawing, LongLinesGoInBatchesThatShareTheirEnds) {
  CPointsLine line;
  line.SetLine(2499, 0, 10, 0x0000FF, 0);
  for (int i = 0; i < 2500; ++i) line.SetValue(i, std::sin(i * 0.01));
  ASSERT_EQ(DrawWhole(line).size(), 3u);
  EXPECT_EQ(s.polylines[0].size(), 1000u);
  EXPECT_EQ(s.polylines[1].size(), 1000u);
  // Each batch starts again at the last point of the one before, or the trace would break there.
  // The batches cover points 0 … 999, 999 … 1998 and 1998 … 2499, the last holding 502.
  EXPECT_EQ(s.polylines[2].size(), 502u);
  EXPECT_EQ(s.polylines[0].back(), s.polylines[1].front());
  EXPECT_EQ(s.polylines[1].back(), s.polylines[2].front());
  EXPECT_EQ(drawnTo, 2499);
  // The trace in the pen's colour at the device points of its samples (a polyline leaves
  // its last pixel out).
  for (int i : {0, 400, 1200, 2498}) {
    const CPoint p = At(line.GetXFromPoint(i), line.GetValue(i));
    EXPECT_EQ(image.pixel(p.x, p.y), mfc::ToQColor(0x0000FF).rgb()) << i;
  }
}

TEST_F(LineDrawing, GapsSplitTheTraceAndALoneValueIsAPoint) {
  CPointsLine line;
  line.SetLine(10, 0, 10, 0x00FF00, LS_GAPS);
  line.StartSettingValues(0);
  for (double v : {0.1, 0.2, 0.3}) line.SetNextValue(v);
  line.GapNextValue();
  line.SetNextValue(0.5);
  line.GapNextValue();
  for (double v : {0.7, 0.8}) line.SetNextValue(v);
  // Points 0 … 2, 4 and 6 … 7 form the three runs, with gaps at 3 and 5. The lone value at 4 is
  // handed over as a polyline of one point, which the surface must show as a pixel.
  ASSERT_EQ(DrawWhole(line).size(), 3u);
  EXPECT_EQ(s.polylines[0].size(), 3u);
  EXPECT_EQ(s.polylines[1].size(), 1u);
  EXPECT_EQ(s.polylines[2].size(), 2u);
  EXPECT_EQ(s.polylines[1][0], At(4, 0.5));
  // Nothing drawn across a gap: the middle of 2 … 4 stays white.
  const CPoint mid = At(3, 0.4);
  EXPECT_EQ(image.pixel(mid.x, mid.y), QColor(Qt::white).rgb());
}

TEST_F(LineDrawing, AnUpdateDrawsOnlyFromTheLastPointDrawn) {
  CPointsLine line;
  line.SetLine(10, 0, 10, 0xFF0000, 0);
  for (int i = 0; i <= 4; ++i) line.SetNextValue(0);
  Open();
  int from = 0;
  ASSERT_EQ(line.DrawLine(&graph, 0, 10, -1, 1, from, -1), 1);
  EXPECT_EQ(from, 4);
  EXPECT_EQ(line.DrawLine(&graph, 0, 10, -1, 1, from, -1), 0);  // nothing new
  line.SetNextValue(0.5);
  ASSERT_EQ(line.DrawLine(&graph, 0, 10, -1, 1, from, -1), 1);
  s.StopDrawing();
  ASSERT_EQ(s.polylines.size(), 2u);
  // The update begins at point 4, which is already drawn, so that the new piece joins the old
  // trace; starting at 5 would leave a hole between them.
  EXPECT_EQ(s.polylines[1], (std::vector<CPoint>{At(4, 0), At(5, 0.5)}));
  EXPECT_EQ(from, 5);
}

TEST_F(LineDrawing, CullingAndSteps) {
  CPointsLine above;
  above.SetLine(4, 0, 10, 0, 0);
  // The value 5 is above the visible −1 … 1 at each point, so as a plain line there is nothing to
  // see and DrawLine answers 0.
  for (int i = 0; i <= 4; ++i) above.SetValue(i, 5);
  Open();
  int from = 0;
  EXPECT_EQ(above.DrawLine(&graph, 0, 10, -1, 1, from, -1), 0);
  // Filled, it reaches down to 0, which is in view.
  above.AddStyle(LS_FILLED);
  EXPECT_EQ(above.DrawLine(&graph, 0, 10, -1, 1, from, -1), 1);
  EXPECT_EQ(s.fills, 1);
  // Filled with initial X equal to final X: drawn as a plain line.
  CPointsLine narrow;
  narrow.SetLine(2, 3, 3, 0, LS_FILLED);
  for (int i = 0; i <= 2; ++i) narrow.SetValue(i, 0.5);
  // In C++ an assignment yields the variable itself, so from = 0 resets it and still binds to the
  // reference parameter through which DrawLine reports its last point.
  EXPECT_EQ(narrow.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 1);
  EXPECT_EQ(s.fills, 1);
  // This polyline is the narrow line's; the filled drawing before it went through FillLineQuickly
  // and added none.
  EXPECT_EQ(s.polylines.size(), 1u);
  EXPECT_EQ(above.DrawLine(&graph, 20, 30, -1, 1, from = 0, -1), 0);
  above.AddStyle(LS_HIDDEN);
  EXPECT_EQ(above.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 0);
  CPointsLine empty;
  empty.SetLine(4, 0, 10, 0, 0);
  EXPECT_EQ(empty.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 0);

  // One value with steps still draws a step one interval wide.
  CPointsLine step;
  step.SetLine(10, 0, 10, 0x00FF00, LS_STEPS);
  step.SetValue(3, 0.5);
  image.fill(Qt::white);
  EXPECT_EQ(step.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 1);
  s.StopDrawing();
  const CPoint middle = At(3.5, 0.5);
  // A lone value has no neighbour to give its step a width, so one interval is used. The pixel
  // tested is half an interval beyond point 3, where a single dot would leave the picture white.
  EXPECT_EQ(image.pixel(middle.x, middle.y), mfc::ToQColor(0x00FF00).rgb());
}

TEST_F(LineDrawing, GeometricLines) {
  // A straight line with only end 1 given is one point at final X; with none nothing.
  CStraightLine straight;
  straight.SetLine(1, 2, 8, 0x0000FF, 0);
  Open();
  int from = 0;
  EXPECT_EQ(straight.DrawLine(&graph, 0, 10, -1, 1, from, -1), 0);
  straight.SetValue(1, 0.5);
  ASSERT_EQ(straight.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 1);
  ASSERT_EQ(s.polylines.size(), 1u);
  EXPECT_EQ(s.polylines[0], (std::vector<CPoint>{At(8, 0.5)}));
  straight.SetValue(0, -0.5);
  // The ends are −0.5 at X 2 and 0.5 at X 8, and 5 is halfway between them.
  EXPECT_EQ(straight.GetYFromX(5), 0);
  EXPECT_EQ(straight.GetMinimum(), -0.5);
  ASSERT_EQ(straight.InvertLine(1, 0), 1);
  EXPECT_EQ(straight.GetValue(0), 0.5);

  // A horizontal line reports no intervals and draws its level across.
  CHorizontalLine level;
  level.SetLine(7, 1, 9, 0x00FF00, 0);
  EXPECT_EQ(level.GetNumIntervals(), 0);
  // Both ends share the one level, so setting end 1 changes what end 0 reads. The 7 intervals
  // asked for above are ignored.
  level.SetValue(1, 0.25);
  EXPECT_EQ(level.GetValue(0), 0.25);
  image.fill(Qt::white);
  ASSERT_EQ(level.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 1);
  const CPoint onLevel = At(5, 0.25);
  EXPECT_EQ(image.pixel(onLevel.x, onLevel.y), mfc::ToQColor(0x00FF00).rgb());

  // A vertical line stays at x0 and points its arrow at end 1.
  CVerticalLine stroke;
  stroke.SetLine(1, 4, 6, 0xFF0000, LS_ARROW);
  // The final X 6 given to SetLine is dropped in favour of the initial 4; otherwise the line would
  // slant.
  EXPECT_EQ(stroke.GetFinalX(), 4);
  stroke.SetValue(0, -0.5);
  stroke.SetValue(1, 0.5);
  image.fill(Qt::white);
  ASSERT_EQ(stroke.DrawLine(&graph, 0, 10, -1, 1, from = 0, -1), 1);
  s.StopDrawing();
  const CPoint tip = At(4, 0.5);
  const QRgb red = mfc::ToQColor(0xFF0000).rgb();
  // Device Y grows downwards, so tip.y + 5 is below the tip. The head is wide there on both sides
  // and absent above the tip, which shows that it points up towards end 1.
  EXPECT_EQ(image.pixel(tip.x - 2, tip.y + 5), red);  // the head's wide end below the tip
  EXPECT_EQ(image.pixel(tip.x + 2, tip.y + 5), red);
  EXPECT_NE(image.pixel(tip.x - 2, tip.y - 3), red);
  double integral = 1;
  EXPECT_EQ(stroke.CalculateIntegral(integral), 0);  // a vertical line has none
}

TEST(LineList, CreatesEveryKindBuiltHere) {
  CLinePointer list(nullptr);
  list.SetNumLines(10);
  int slot = 0;
  for (ELineType kind : {LineStraight, LinePoints, LineFunction, LineHorizontal, LineVertical,
                         LineTime, LineRectangular, LineElliptical, LineFunctionEx}) {
    // Each kind gets a slot of its own, and the kind is checked on the created object, so a mix-up
    // between related kinds, such as a function line and its Ex form, would show.
    CLine* line = list.CreateLine(slot++, kind, 4, 0, 1, 0, 0);
    ASSERT_NE(line, nullptr) << kind;
    EXPECT_EQ(line->IsA(), kind);
    EXPECT_TRUE(line->IsPrivate());
  }
}

TEST_F(LineDrawing, ValuesThatAreNotFiniteDrawAtTheClamp) {
  CPointsLine line;
  line.SetLine(4, 0, 10, 0x0000FF, 0);
  for (double v : {0.0, std::nan(""), 0.5, std::numeric_limits<double>::infinity(), -0.5})
    line.SetNextValue(v);
  // Values that are not finite keep their place in the trace and do not split it as gaps do: one
  // polyline with all five points.
  ASSERT_EQ(DrawWhole(line).size(), 1u);
  ASSERT_EQ(s.polylines[0].size(), 5u);
  EXPECT_EQ(s.polylines[0][2], At(5, 0.5));
  // NaN goes to the lower limit, a large Y in device coordinates, while the infinity below goes to
  // the upper one. Neither may reach the conversion to int unclamped, nor count for maximum or
  // minimum.
  EXPECT_EQ(s.polylines[0][1].y, 8192);
  EXPECT_EQ(s.polylines[0][3].y, -8192);  // +infinity is up, above the net
  EXPECT_EQ(line.GetMaximum(), 0.5);
  EXPECT_EQ(line.GetMinimum(), -0.5);
}

double Square(double x) { return x * x; }

// This callback works from the point index and the user value, not from X: point 3 with user value
// 2 gives 6.
double Doubled(CFunctionLineEx*, int point, unsigned long user) {
  return static_cast<double>(point) * static_cast<double>(user);
}

TEST_F(LineDrawing, FunctionLinesComputeTheirValues) {
  CFunctionLine parabola;
  parabola.SetLine(10, 0, 10, 0x0000FF, 0, Square);
  // The function is called at X itself, so the result is 2.5² = 6.25; interpolating between points
  // 2 and 3 would give 6.5.
  EXPECT_EQ(parabola.GetYFromX(2.5), 6.25);
  EXPECT_EQ(parabola.GetValue(3), 9);
  // Point 11 is outside the 10 intervals and reads 0, although the function could be computed
  // there.
  EXPECT_EQ(parabola.GetValue(11), 0);
  EXPECT_EQ(parabola.GetMaximum(), 100);
  // Moving the line changes which X its points stand for, so the figures have to be worked out
  // again: 0 at X 0 and 25 at both ends. Point 2 now stands for −3, hence the 9 below.
  parabola.SetPosition(-5, 5);
  EXPECT_EQ(parabola.GetMinimum(), 0);
  EXPECT_EQ(parabola.GetMaximum(), 25);
  parabola.SetValue(2, 99);  // nothing stored
  EXPECT_EQ(parabola.GetValue(2), 9);
  double mean = 0;
  EXPECT_EQ(parabola.CalculateAverage(mean), 1);
  // The squares of −5 … 5 add up to 2 × (1 + 4 + 9 + 16 + 25) = 110, spread over 11 points.
  EXPECT_DOUBLE_EQ(mean, 110.0 / 11);

  CFunctionLineEx ramp;
  ramp.SetLine(4, 0, 1, 0x00FF00, 0);
  // Until a callback is set there is nothing to compute, and the line counts as empty.
  EXPECT_TRUE(ramp.IsEmpty());
  ramp.SetCallback(Doubled, 2);
  EXPECT_EQ(ramp.GetValue(3), 6);
  // The callback takes whole points, so a value between them is interpolated: 0.375 / 0.25 = 1.5,
  // halfway between 2 and 4.
  EXPECT_DOUBLE_EQ(ramp.GetYFromX(0.375), 3);  // between points 1 and 2
  EXPECT_EQ(ramp.GetMaximum(), 8);

  // The fixture shows −1 … 1, too low for values up to 100, so the scale is widened before
  // drawing.
  s.SetScale(0, 10, 0, 100, 0);
  parabola.SetPosition(0, 10);
  ASSERT_EQ(DrawWhole(parabola).size(), 1u);
  EXPECT_EQ(s.polylines[0].size(), 11u);
  EXPECT_EQ(s.polylines[0][4], At(4, 16));
}

}  // namespace
}  // namespace diagrex
