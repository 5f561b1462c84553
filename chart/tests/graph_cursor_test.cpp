// The graph's measuring cursor: snapping, steps, lines, readings, labels in a line's units,
// other graphs' cursors and the measure box.
#include <gtest/gtest.h>

#include <QImage>
#include <string>
#include <vector>

#include "chart/graph.h"
#include "chart/points_line.h"
#include "chart/tests/recorded_boxes.h"
#include "platform/mfc/backed_window.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

// Makes SnapX public, so the tests can check the rounding without showing a cursor.
struct CursorGraph : CCartesianGraph {
  using CCartesianGraph::CCartesianGraph;
  using CGraph::SnapX;
};

// The position goes to the nearest origin + n × step and is held within the scale 0 … 10. With
// step 3 from 1, 9.9 is 2.97 steps away, so n is 3 and the result 10. A step of 0 turns snapping
// off but keeps the limits: -4 still gives 0.
TEST(GraphCursor, SnapsToItsSteps) {
  const struct {
    double step, origin, x, snapped;
  } cases[] = {
      {0.5, 0, 3.3, 3.5}, {0.5, 0, 12, 10}, {3, 1, 9.9, 10},      {3, 1, 0.2, 1},
      {0, 0, 3.3, 3.3},   {0, 0, -4, 0},    {2, 0, 3.9999999, 4}, {3, 1, 10.4, 10},
  };
  for (const auto& c : cases) {
    CursorGraph g;
    g.SetCursorStep(c.step);
    g.SetCursorSnapOrigin(c.origin);
    EXPECT_EQ(g.SnapX(c.x), c.snapped) << c.step << " " << c.origin << " " << c.x;
  }
}

// With GS_CURSOR_WRAP a shift past the last X goes on at the first and back again, while a
// position set directly outside the scale answers 0 and leaves the cursor where it was.
TEST(GraphCursor, ShiftsWrapAndOutsideIsRefused) {
  CursorGraph g(GS_CURSOR_WRAP);
  ASSERT_EQ(g.SetCursorPos(10), 1);
  g.ShowCursor();
  ASSERT_TRUE(g.IsCursorOn());
  g.ShiftCursor(1);
  EXPECT_EQ(g.GetCursorPos(), 0);
  g.ShiftCursor(-1);
  EXPECT_EQ(g.GetCursorPos(), 10);
  EXPECT_EQ(g.SetCursorPos(11), 0);
  EXPECT_EQ(g.GetCursorPos(), 10);
  // Outside the scale: hidden.
  g.ShowCursor(-3);
  EXPECT_FALSE(g.IsCursorOn());
  EXPECT_EQ(g.GetCursorTextState(), CursorTextName);
}

// Three slots of points lines over 0 … 10, each at its own constant level.
struct CursorLines : ::testing::Test {
  CursorLines() : g(0, 3) { window.resize(300, 200); }
  CPointsLine& Add(int slot, double level) {
    // The 10 is the last point's index, not the count, so the loop fills 11 points at X = 0, 1 …
    // 10.
    auto* line = static_cast<CPointsLine*>(g.CreateLine(slot, LinePoints, 10, 0, 10, 0xFF, 0));
    for (int i = 0; i <= 10; ++i) line->SetValue(i, level);
    return *line;
  }
  // Called only by tests that compare pixels. UpdateWindow paints at once, so the backing image is
  // complete before it is copied.
  void Show() {
    g.SetWindow(&window, 1, nullptr);
    window.UpdateWindow();
  }
  // Declared before the graph and so destroyed after it: the window the graph is attached to still
  // exists while the graph goes.
  mfc::BackedWindow window;
  CursorGraph g;
};

// Next and previous go by slot number, skip the empty slot 1 and wrap round. Above and below go by
// the value at the cursor and do not wrap: from level 1 in slot 0 to 3 in slot 2, then to 5 in
// slot 1.
TEST_F(CursorLines, MovingBetweenLines) {
  Add(0, 1);
  Add(2, 3);
  g.ShowCursor(4, 2);
  ASSERT_EQ(g.GetCursorLine(), 2);
  g.CursorToNextLine();
  EXPECT_EQ(g.GetCursorLine(), 0);
  g.CursorToPrevLine();
  EXPECT_EQ(g.GetCursorLine(), 2);

  Add(1, 5);
  g.SetCursorLine(0);
  g.CursorToLineAbove();
  EXPECT_EQ(g.GetCursorLine(), 2);
  g.CursorToLineAbove();
  EXPECT_EQ(g.GetCursorLine(), 1);
  g.CursorToLineAbove();  // none above 5
  EXPECT_EQ(g.GetCursorLine(), 1);
  g.CursorToLineBelow();
  EXPECT_EQ(g.GetCursorLine(), 2);
  EXPECT_EQ(g.GetNearestLine({4, 4.2}), 1);
  EXPECT_DOUBLE_EQ(g.CursorReading(), 3);

  // Slots that do not exist change nothing.
  g.SetCursorLine(7);
  EXPECT_EQ(g.GetCursorLine(), 2);
  // The position is taken although the slot is refused; the two arguments are judged separately.
  g.ShowCursor(6, 7);
  EXPECT_EQ(g.GetCursorLine(), 2);
  EXPECT_EQ(g.GetCursorPos(), 6);
  g.SetCursorLine(-5);
  EXPECT_EQ(g.GetCursorLine(), 2);
  EXPECT_EQ(g.CursorReading(9), 0);
}

TEST_F(CursorLines, LeavingALineTakesOffCrossAndMarker) {
  Add(0, 4);
  Show();
  // A deep copy, as later painting changes the backing image itself.
  const QImage clean = window.BackingImage().copy();
  g.ShowCursor(5, -1);
  const QImage plain = window.BackingImage().copy();
  EXPECT_NE(plain, clean);
  // Hiding must bring back the exact pixels that were under the cursor.
  g.HideCursor();
  EXPECT_EQ(window.BackingImage(), clean);

  g.ShowCursor(5, 0);
  ASSERT_TRUE(g.IsCursorOnY());
  EXPECT_NE(window.BackingImage(), plain);
  g.SetCursorLine(-1);
  EXPECT_FALSE(g.IsCursorOnY());
  EXPECT_TRUE(g.IsCursorOn());
  EXPECT_EQ(g.GetCursorLine(), -1);
  EXPECT_EQ(g.GetCursorTextState(), CursorTextX);
  EXPECT_EQ(window.BackingImage(), plain);  // the plain cursor with the X reading, nothing else
}

TEST_F(CursorLines, TheYLabelsShowALineInItsUnits) {
  CPointsLine& scaled = Add(0, 2);
  scaled.SetScaling(2, 1);  // shown 5 at the stored 2
  scaled.SetUnits("mm");
  Show();
  const QImage own = window.BackingImage().copy();
  // The labels follow the cursor's line only while the cursor is shown; hiding it returns them to
  // the graph, pixel for pixel.
  g.ShowCursor(5, 0);
  EXPECT_EQ(g.GetLabelLine(), 0);
  g.HideCursor();
  EXPECT_EQ(g.GetLabelLine(), -1);
  EXPECT_EQ(window.BackingImage(), own);
  // A line without labels of its own keeps the graph's.
  Add(1, 7);
  g.ShowCursor(5, 1);
  EXPECT_EQ(g.GetLabelLine(), -1);
  g.ShowCursor(5, 0);
  EXPECT_EQ(g.GetLabelLine(), 0);
  g.ShowCursor(5, 1);
  EXPECT_EQ(g.GetLabelLine(), -1);
}

TEST_F(CursorLines, TheCursorLooksForAPlaceOnALine) {
  // A line over 7 … 8 only: from the middle outwards, the first place it shows.
  auto* part = static_cast<CPointsLine*>(g.CreateLine(0, LinePoints, 10, 7, 8, 0xFF, 0));
  for (int i = 0; i <= 10; ++i) part->SetValue(i, 4);
  g.SetCursorStep(0.1);
  g.SetCursorPos(2);
  g.ShowCursorOnLine(0);
  ASSERT_TRUE(g.IsCursorOnLine(0));
  EXPECT_GE(g.GetCursorPos(), 7);
  EXPECT_LE(g.GetCursorPos(), 8);
  // ShowCursorY takes the first line read inside the Y range.
  CursorGraph other(0, 2);
  auto* high = static_cast<CPointsLine*>(other.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0));
  auto* inside = static_cast<CPointsLine*>(other.CreateLine(1, LinePoints, 10, 0, 10, 0xFF, 0));
  // 50 lies outside the Y range of 0 … 10, so slot 0 is passed over although it has a value at the
  // cursor.
  for (int i = 0; i <= 10; ++i) high->SetValue(i, 50), inside->SetValue(i, 5);
  other.ShowCursorY();
  EXPECT_EQ(other.GetCursorLine(), 1);
}

TEST(GraphCursor, FollowsAnotherGraph) {
  mfc::BackedWindow w1, w2;
  w1.resize(200, 150);
  w2.resize(200, 150);
  CursorGraph a, b;
  a.SetWindow(&w1, 1, nullptr);
  b.SetWindow(&w2, 2, nullptr);
  b.SetCursorPos(4);
  b.SynchronizeCursorX(&a);  // both off: this one at 0
  EXPECT_TRUE(b.IsCursorOn());
  EXPECT_EQ(b.GetCursorPos(), 0);
  a.ShowCursor(7);
  b.SynchronizeCursorX(&a);
  EXPECT_EQ(b.GetCursorPos(), 7);
  // The same call with the other cursor off has two outcomes: it showed this cursor when both were
  // off, and hides it now that this one is on.
  a.HideCursor();
  b.SynchronizeCursorX(&a);
  EXPECT_FALSE(b.IsCursorOn());
  b.SynchronizeCursorX(nullptr);
  // Both cursors are off here, the state that turned b on above; having no window is what keeps
  // this one off.
  CursorGraph windowless;
  windowless.SynchronizeCursorX(&a);
  EXPECT_FALSE(windowless.IsCursorOn());
}

class MeasureBox : public RecordedBoxes {
 protected:
  mfc::ResourceScope strings{mfc::ResourceModule::Own("ChartTest")};
};

// A distance of zero gets no line, and two zeros give no box. The units hold percent signs on
// purpose: they must come out unchanged, so they may not be used as part of a format.
TEST_F(MeasureBox, TheDistancesInTheirUnits) {
  CursorGraph g;
  g.ShowMeasureBox({0, 0});
  EXPECT_TRUE(shown.empty());
  g.SetUnits("%", "%%d");
  g.ShowMeasureBox({2, 0});
  g.ShowMeasureBox({0.5, -1.25});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Horizontal Distance: 2.000000 %");
  EXPECT_EQ(shown[0].caption, "Measure");
  EXPECT_EQ(shown[0].type, mfc::MB_ICONINFORMATION);
  EXPECT_EQ(shown[1].text, "Horizontal Distance: 0.500000 %\nVertical Distance: -1.250000 %%d");
  // The default hook's measure goes to the box.
  EXPECT_EQ(CGraph::GetDefaultHook()->ShowMeasure(&g, nullptr, {0, 3}), 1);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].text, "Vertical Distance: 3.000000 %%d");
}

}  // namespace
}  // namespace diagrex
