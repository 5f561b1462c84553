// The graph's scales, steps, automatic scaling, zoom history, shifts, time charts, colours
// and selection, as a host drives them.
#include "chart/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chart/points_line.h"

namespace diagrex {
namespace {

// The using declarations make members of the base class callable from the tests, and the inherited
// constructors let each test choose style, slot count and line type.
struct Graph : CCartesianGraph {
  using CCartesianGraph::CCartesianGraph;
  using CGraph::ChangeScale;
  using CGraph::SnapX;
};

// The arguments run notch, grid, label for X and then the same for Y. The comparison allows a few
// units in the last place, as steps can come from a division such as 1 / 10.
void ExpectSteps(const CGraph& g, double notchX, double gridX, double labelX, double notchY,
                 double gridY, double labelY) {
  EXPECT_DOUBLE_EQ(g.GetNotchStepX(), notchX);
  EXPECT_DOUBLE_EQ(g.GetGridStepX(), gridX);
  EXPECT_DOUBLE_EQ(g.GetLabelStepX(), labelX);
  EXPECT_DOUBLE_EQ(g.GetNotchStepY(), notchY);
  EXPECT_DOUBLE_EQ(g.GetGridStepY(), gridY);
  EXPECT_DOUBLE_EQ(g.GetLabelStepY(), labelY);
}

// Checks the scale in force now. A zoom, an automatic scale or a time shift changes it, while the
// original scale has getters of its own.
void ExpectScale(const CGraph& g, double x0, double x1, double y0, double y1) {
  EXPECT_DOUBLE_EQ(g.GetInitialX(), x0);
  EXPECT_DOUBLE_EQ(g.GetFinalX(), x1);
  EXPECT_DOUBLE_EQ(g.GetInitialY(), y0);
  EXPECT_DOUBLE_EQ(g.GetFinalY(), y1);
}

TEST(GraphScale, ANewGraphAndSetIntervals) {
  Graph g;
  ExpectScale(g, 0, 10, 0, 10);
  ExpectSteps(g, 1, 2, 2, 1, 2, 2);
  EXPECT_TRUE(g.IsKindOf(&classes::CGraph));
  EXPECT_EQ(g.GetRuntimeClass(), &classes::CCartesianGraph);
  EXPECT_EQ(g.GetDrawElement()->IsA(), GraphCartesian);

  ASSERT_EQ(g.SetScale(0, 1, 0, 1, 0), 1);
  // These are numbers of intervals, so a width of 1 gives steps of 1 / 10 = 0.1 and 1 / 5 = 0.2.
  // SetIntervalsX below takes the steps themselves.
  g.SetNumbersX(10, 5, 5);
  EXPECT_DOUBLE_EQ(g.GetNotchStepX(), 0.1);
  EXPECT_DOUBLE_EQ(g.GetGridStepX(), 0.2);
  EXPECT_DOUBLE_EQ(g.GetLabelStepX(), 0.2);

  // Set steps hold at the original width; a zoom chooses its own.
  g.SetIntervalsX(0.05, 0.25, 0.5);
  EXPECT_DOUBLE_EQ(g.GetNotchStepX(), 0.05);
  EXPECT_DOUBLE_EQ(g.GetLabelStepX(), 0.5);
}

TEST(GraphScale, AutomaticIntervals) {
  // Each range is split evenly into five to seven steps: 7 into seven of 1, 3.6 into six of 0.6,
  // 10 into five of 2 and 4.5 into five of 0.9. Notches and labels share the step.
  const struct { double to, step; } cases[] = {{7, 1}, {3.6, 0.6}, {10, 2}, {4.5, 0.9}};
  for (const auto& c : cases) {
    Graph g(GS_AUTO_INTERVALS);
    ASSERT_EQ(g.SetScale(0, c.to, 0, 1, 0), 1) << c.to;
    EXPECT_DOUBLE_EQ(g.GetLabelStepX(), c.step) << c.to;
    EXPECT_DOUBLE_EQ(g.GetNotchStepX(), c.step) << c.to;
  }
}

TEST(GraphScale, RoundingY) {
  const struct {
    double lo, hi, rlo, rhi;
  } cases[] = {{3.1, 9.7, 3, 10}, {12, 100, 0, 100}, {-1, 7, -1, 7}};
  for (const auto& c : cases) {
    Graph g;
    // The bounds are changed in place, so copies are passed and the case keeps its input for the
    // failure message.
    double lo = c.lo, hi = c.hi;
    ASSERT_EQ(g.RoundIntervalY(lo, hi), 1);
    EXPECT_DOUBLE_EQ(lo, c.rlo) << c.lo;
    EXPECT_DOUBLE_EQ(hi, c.rhi) << c.hi;
  }
}

TEST(GraphScale, AutomaticY) {
  Graph g(GS_AUTOSCALE_Y, 2);
  g.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0);
  // A constant trace has no height of its own; its range is taken from 0 to the value, here 0 … 5.
  for (int i = 0; i <= 10; ++i) g.GetLine(0).SetValue(i, 5);
  ASSERT_EQ(g.DoAutoScaling(0), 1);
  ExpectScale(g, 0, 10, 0, 5);
  EXPECT_DOUBLE_EQ(g.GetOriginalFinalY(), 10);  // the automatic scale leaves the original

  Graph zeros(GS_AUTOSCALE_Y, 1);
  zeros.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0);
  for (int i = 0; i <= 10; ++i) zeros.GetLine(0).SetValue(i, 0);
  // Moves the scale away from 0 … 10 first, so that the 0 … 10 expected for a trace of zeros
  // cannot be the default left in place.
  ASSERT_EQ(zeros.SetScaleY(0, 3, 0), 1);
  ASSERT_EQ(zeros.DoAutoScaling(0), 1);
  ExpectScale(zeros, 0, 10, 0, 10);

  // Lines without values do not count; a zoomed graph keeps its scale.
  Graph empty(GS_AUTOSCALE_Y, 1);
  empty.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0);
  double y0 = 0, y1 = 0;
  EXPECT_EQ(empty.GetAutoScale(y0, y1, 0), 0);
  // The new values, 50 to 60, lie far outside the zoomed range of 0 … 10, so there would be
  // something to scale; the result 0 shows the zoom holding it back.
  for (int i = 0; i <= 10; ++i) g.GetLine(0).SetValue(i, 50 + i);
  ASSERT_EQ(g.ZoomScale(2, 4, 0, 10, 0), 1);
  EXPECT_EQ(g.DoAutoScaling(0), 0);
}

TEST(GraphScale, PositiveXKeepsTheWidth) {
  Graph g(GS_POSITIVE_X);
  // The range is moved right by 5 as a whole, not cut to 0 … 5.
  ASSERT_EQ(g.SetScale(-5, 5, 0, 1, 0), 1);
  ExpectScale(g, 0, 10, 0, 1);
}

TEST(GraphScale, ZoomHistory) {
  Graph g;
  ASSERT_EQ(g.ZoomScale(2, 4, 0, 5, 0), 1);
  ASSERT_EQ(g.RestorePreviousScale(), 1);
  ExpectScale(g, 0, 10, 0, 10);
  EXPECT_EQ(g.IsZoomed(), 0);

  ASSERT_EQ(g.ZoomScale(2, 4, 0, 5, 0), 1);
  ASSERT_EQ(g.ZoomScale(3, 4, 1, 2, 0), 1);
  ASSERT_EQ(g.RestorePreviousScale(), 1);
  ExpectScale(g, 2, 4, 0, 5);
  // Restoring exchanges the current scale with the one before it and does not walk back through a
  // list: the first call went from 3 … 4 to 2 … 4, and this one returns to 3 … 4, not to the
  // original.
  ASSERT_EQ(g.RestorePreviousScale(), 1);
  ExpectScale(g, 3, 4, 1, 2);
  ASSERT_EQ(g.RestoreOriginalScale(), 1);
  ExpectScale(g, 0, 10, 0, 10);

  // One shift moves X by 2, which equals the grid and label step of 0 … 10 and not the notch step
  // of 1. The shifted scale counts as zoomed.
  ASSERT_EQ(g.ShiftHorizontally(1), 1);
  ExpectScale(g, 2, 12, 0, 10);
  EXPECT_EQ(g.IsZoomed(), 1);
}

TEST(GraphScale, RangesThatCannotBeDrawnAreRefused) {
  Graph g;
  // An ordering test such as final <= initial is false for NaN and for an infinite end, so these
  // need a refusal of their own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(g.ZoomScale(3, 3, 0, 1, 0), 0);
  EXPECT_EQ(g.ZoomScale(4, 3, 0, 1, 0), 0);
  EXPECT_EQ(g.SetScale(0, nan, 0, 1, 0), 0);
  EXPECT_EQ(g.SetScaleY(0, inf, 0), 0);
  EXPECT_EQ(g.ChangeScale(0, 10, 5, 5, 0), 0);
  EXPECT_EQ(g.ShiftScale(0, -1, 0, 0, 0), 0);  // 0 … 0
  ExpectScale(g, 0, 10, 0, 10);
  EXPECT_EQ(g.IsZoomed(), 0);
  // The result 0 means that the scale did not change, whether the range was refused or was already
  // in force.
  EXPECT_EQ(g.SetScale(0, 10, 0, 10, 0), 0);  // unchanged
}

TEST(GraphScale, TimeChart) {
  Graph g;
  ASSERT_EQ(g.SetScale(0, 100, 0, 1, 0), 1);
  ASSERT_EQ(g.SetTimeExtent(100, 10), 1);
  EXPECT_TRUE(g.IsTimeGraph());
  g.TimeSet(100);
  ExpectScale(g, 0, 100, 0, 1);
  // The scale moves in whole shifts of 10, rounded up so that the current tick stays in view. Tick
  // 101 is 1 past the end and moves it by 10; tick 125 is 25 past the original end and gives 30.
  g.TimeTick(1);
  ExpectScale(g, 10, 110, 0, 1);
  g.TimeSet(125);
  ExpectScale(g, 30, 130, 0, 1);
  EXPECT_DOUBLE_EQ(g.GetCurrTimeShift(), 30);

  // A shift of 0 or beyond the total is refused, the extents as they were.
  EXPECT_EQ(g.SetTimeExtent(100, 0), 0);
  EXPECT_EQ(g.SetTimeExtent(10, 100), 0);
  long total = 0, shift = 0;
  g.GetTimeExtent(total, shift);
  EXPECT_EQ(total, 100);
  EXPECT_EQ(shift, 10);
  EXPECT_EQ(g.GetCurrTimeTick(), 125);
  // Two zeros are accepted, although a shift of 0 with a total is not: they end the time chart.
  // The scale stays where it was and later ticks no longer move it.
  ASSERT_EQ(g.SetTimeExtent(0, 0), 1);
  EXPECT_FALSE(g.IsTimeGraph());
  g.TimeSet(1000);
  ExpectScale(g, 30, 130, 0, 1);
}

TEST(GraphLines, AutomaticColoursAndSlots) {
  Graph g(0, 6, LinePoints);
  g.SetColors(0x00FF00, 0xFF0000, 0, 0xC0C0C0, 0x800080);
  // Slot 5 is emptied first, so that the automatic colours meet a slot without a line and must
  // leave it empty.
  g.DeleteLine(5);
  g.SetAutomaticLineColors();
  // Green, blue and black do not appear here: they are set above for the axes, the grid and the
  // inside, where a line of the same colour would be hard to see.
  const COLORREF expected[] = {0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFF00, 0x800000};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.GetLine(i).GetPenColor(), expected[i]) << i;
  EXPECT_FALSE(g.HasLine(5));
  // A COLORREF colour uses only the low 24 bits, so -1 cannot be mistaken for a line's colour.
  EXPECT_EQ(g.GetLineColorHere(5), -1);
  g.SetLineColorHere(1, 0x123456);
  EXPECT_EQ(g.GetLineColorHere(1), 0x123456);
  EXPECT_EQ(g.GetBusyLines(), 5);
  EXPECT_EQ(g.CreateLine(5, LineClosed, 10, 0, 1, 0, 0), nullptr);
  EXPECT_EQ(g.IsLineType(0, LinePoints), 1);
  // An index beyond the six slots gives 0, like a slot with another type of line.
  EXPECT_EQ(g.IsLineType(9, LinePoints), 0);
}

TEST(GraphSelection, SetAndClear) {
  Graph g;
  EXPECT_EQ(g.SetSelectedArea(3, 3), 0);
  EXPECT_EQ(g.SetSelectedArea(5, 2), 0);
  EXPECT_EQ(g.SetSelectedArea(2, 5), 1);
  EXPECT_EQ(g.SetSelectedArea(2, 5), 0);
  double from = 0, to = 0;
  EXPECT_EQ(g.GetSelectedArea(&from, &to), 1);
  EXPECT_EQ(from, 2);
  // Equal ends clear the selection and the 1 reports the change. The same kind of call gave 0 at
  // the start, when there was nothing to clear.
  EXPECT_EQ(g.SetSelectedArea(4, 4), 1);
  EXPECT_EQ(g.GetSelectedArea(&from, &to), 0);
}

TEST(GraphScale, NoStepsSetShowNoneUntilZoomed) {
  Graph g;
  g.SetNumbersX(0, 0, 0);
  EXPECT_EQ(g.GetLabelStepX(), 0);
  EXPECT_EQ(g.GetNotchStepX(), 0);
  // The zero counts apply to the original width of 10; at a width of 5 the zoom chooses steps of
  // its own.
  ASSERT_EQ(g.ZoomScale(0, 5, 0, 10, 0), 1);
  EXPECT_GT(g.GetLabelStepX(), 0);
}

}  // namespace
}  // namespace diagrex
