/*
 * Checks the pixel and text arithmetic behind zooming, panning, measuring and cursor readouts,
 * then the rectangles and label spacing around the net. A surface gets its margins, and a scale
 * where values matter, before Layout fixes the net; the queries that follow work from that state
 * without a drawing pass. Net sizes are round numbers, so each expected value can be worked out by
 * hand. The rounding, format and marker helpers are called without a surface.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "chart/cartesian_draw.h"

namespace diagrex {
namespace {

// A 0..10 × 0..10 scale on a net rectangle of 100 × 100 pixels at (0, 0).
struct BandSurface : CCartesianDraw {
  // The layout rectangle is one pixel larger than the net, so 10 pixels make one unit: x = 3 falls
  // on pixel 30, and since values grow upwards y = 3 falls on pixel 70.
  BandSurface() : CCartesianDraw(nullptr) {
    SetMargins(0, 0, 0, 0, 1);
    SetScale(0, 10, 0, 10, 0);
    Layout({0, 0, 101, 101}, 96, 96);
  }
};

TEST(RubberBand, ZoomRectangleIsOrderedClampedAndWidened) {
  BandSurface s;
  const struct {
    CPoint p1, p2, want1, want2;
  } cases[] = {
      {{60, 20}, {30, 70}, {30, 70}, {60, 20}},    // ordered: bottom-left, top-right
      {{-20, 50}, {40, 130}, {0, 100}, {40, 50}},  // clamped into the net rectangle
      {{5, 40}, {95, 60}, {0, 60}, {100, 40}},     // 0.9 of the width covers it
      {{40, 5}, {60, 94}, {40, 100}, {60, 0}},     // 0.89 of the height
      {{40, 10}, {60, 95}, {40, 95}, {60, 10}},    // 0.85 exactly stays
  };
  // AdjustZoomRect rewrites both points in place, so it gets copies and the row stays intact for
  // the messages. A side longer than 0.85 of the net grows to the full net, on its own axis only.
  for (const auto& c : cases) {
    CPoint p1 = c.p1, p2 = c.p2;
    s.AdjustZoomRect(p1, p2);
    EXPECT_EQ(p1, c.want1) << c.p1.x << "," << c.p1.y;
    EXPECT_EQ(p2, c.want2) << c.p1.x << "," << c.p1.y;
  }
  CZone zone;
  // Pixel (30, 70) is the value (3, 3) and pixel (60, 20) is (6, 8); the zone lists both x values
  // first.
  s.GetZoomZone(zone, {30, 70}, {60, 20});
  EXPECT_EQ(zone, (CZone{3, 6, 3, 8}));
  s.GetZoomZone(zone, {-50, 200}, {60, 20});  // limited to the scale
  EXPECT_EQ(zone, (CZone{0, 6, 0, 8}));
  // Both ends of a pair share their decimals: 3.5 becomes 3.50 beside 8.25, while 3 and 6 need
  // none.
  EXPECT_EQ(s.ZoomReadout({3, 6, 3.5, 8.25}), "3 -> 6 ; 3.50 -> 8.25");
}

TEST(RubberBand, PanMeasureAndIntervalValuesAndReadouts) {
  BandSurface s;
  CExtent pan, measure;
  // The drag goes from value (2, 2) to (5, 7). Panning takes start minus end, (-3, -5), so the
  // scale moves against the drag; measuring takes end minus start.
  s.GetPanExtent(pan, {20, 80}, {50, 30});
  EXPECT_EQ(pan, (CExtent{-3, -5}));
  s.GetMeasureDim(measure, {20, 80}, {50, 30});
  EXPECT_EQ(measure, (CExtent{3, 5}));
  s.SetLabelDecimals(1, 2);
  EXPECT_EQ(s.PanReadout({-3.26, 0.5}), "h -3.3  v 0.50");
  s.SetCursorDecimals(2, 3);
  // The cursor decimals count here, not the label decimals set above; a whole value such as 5
  // drops its decimals even though three are set for y.
  EXPECT_EQ(s.MeasureReadout({3.14159, 5}), "x : 3.14 ; y : 5");

  // The interval is ordered and rounded to the cursor decimals.
  s.SetCursorDecimals(1, 0);
  CInterval interval;
  // The points come right to left, 7.7 then 3.3, and their y plays no part in the result.
  s.GetIntervalRange(interval, {77, 0}, {33, 100});
  EXPECT_DOUBLE_EQ(interval.from, 3.3);
  EXPECT_DOUBLE_EQ(interval.to, 7.7);
  s.SetCursorDecimals(0, 0);
  s.GetIntervalRange(interval, {77, 0}, {33, 100});
  EXPECT_EQ(interval, (CInterval{3, 8}));
  EXPECT_EQ(s.IntervalReadout({3, 8}), "3 <---> 8");
  s.SetCursorDecimals(2, 0);
  EXPECT_EQ(s.IntervalReadout({1.5, 2.25}), "1.50 <---> 2.25");
}

TEST(RubberBand, RoundToDecimalsWith0499) {
  // Away from zero from 0.501 on: a half goes towards zero.
  const double cases[][3] = {{2.346, 2, 2.35}, {-2.346, 2, -2.35}, {2.345, 2, 2.34}, {7.7, 0, 8},
                             {-7.5, 0, -7},    {-7.6, 0, -8},      {0.04, 1, 0.0}};
  // Scaled by 100, 2.346 is 234.6 and goes to 235, while 2.345 is 234.5 and goes to 234. The table
  // is all doubles, hence the cast for the decimals.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(RoundToDecimals(c[0], static_cast<int>(c[1])), c[2]) << c[0];
}

TEST(CursorReadout, PlaceholdersTakeTheValues) {
  const struct {
    const char* format;
    const char* whole;
    int placeholders;
  } cases[] = {
      {"t=@X v=@Y", "t=1.5 v=20", 2},
      {"v=@Y t=@X", "v=20 t=1.5", 2},  // the values change places
      {"@Y only", "20 only", 1},
      {"@X", "1.5", 1},
      {"no marks", "no marks", 0},
      {"a@ b @1", "a@ b @1", 0},  // '@' without a letter is a character
      {"@X @Y @X", "1.5 20 @X", 2},
  };
  for (const auto& c : cases) {
    // Each value is put in once, at its first mark: the second @X of the last row stays as text
    // and is not counted.
    const CursorReadout r = ComposeCursorReadout(c.format, "1.5", "20");
    EXPECT_EQ(r.Whole(), c.whole) << c.format;
    EXPECT_EQ(r.placeholders, c.placeholders) << c.format;
  }
  const CursorReadout r = ComposeCursorReadout("t=@X v=@Y s", "1.5", "20");
  // The words are the fixed text before, between and after the two values, blanks included.
  EXPECT_EQ(r.words[0], "t=");
  EXPECT_EQ(r.words[1], " v=");
  EXPECT_EQ(r.words[2], " s");
}

TEST(Surface, BandAndUnitRectangles) {
  CCartesianDraw s(nullptr);
  // Left 20, top 15, right 30 and bottom 25 give a net from 20 to 169 (200 - 1 - 30) and from 15
  // to 124 (150 - 1 - 25).
  s.SetMargins(20, 15, 30, 25, 1);
  s.Layout({0, 0, 200, 150}, 96, 96);
  mfc::CRect r;
  s.GetCursorTextRect(r);
  EXPECT_EQ(r, (mfc::CRect{20, 0, 169, 15}));
  s.GetXUnitRect(r);  // below the label row
  EXPECT_EQ(r, (mfc::CRect{20, 124 + 2, 170, 150}));
  s.GetYUnitRect(r);
  EXPECT_EQ(r, (mfc::CRect{170, 15, 199, 124}));
  s.SetMargins(20, 15, 0, 1, 1);  // no room right of the net nor below it
  s.Layout({0, 0, 200, 150}, 96, 96);
  // r still holds the previous rectangle, so an empty result shows that it is overwritten when
  // there is no room.
  s.GetXUnitRect(r);
  EXPECT_EQ(r, mfc::CRect{});
  s.GetYUnitRect(r);
  EXPECT_EQ(r, mfc::CRect{});
}

}  // namespace
}  // namespace diagrex

namespace diagrex {
namespace {

struct LabelSurface : CCartesianDraw {
  LabelSurface() : CCartesianDraw(nullptr) {}
  // Sets the inherited label height directly, so the vertical spacing can be checked without
  // measuring a font.
  void SetCharHeight(int height) { labelCharHeight_ = height; }
};

TEST(Surface, LabelsGoEveryKthStepSoTheyDoNotOverlap) {
  LabelSurface s;
  s.SetMargins(0, 0, 0, 0, 1);
  s.Layout({0, 0, 401, 201}, 96, 96);  // net 400 × 200
  // 400 pixels, labels 40 wide (42 with their gap), 10 steps: every 2nd.
  EXPECT_EQ(s.FindLabelSizeFactorX(1, 10, 40), 2);
  EXPECT_EQ(s.FindLabelSizeFactorX(1, 10, 30), 1);
  // A step of 0.5 makes 20 labels of 42 pixels, 840 in all; over 400 pixels that is 2.1, rounded
  // up to 3.
  EXPECT_EQ(s.FindLabelSizeFactorX(0.5, 10, 40), 3);
  s.SetCharHeight(12);
  EXPECT_EQ(s.FindLabelSizeFactorY(1, 10), 1);      // 120 of 200 pixels
  EXPECT_EQ(s.FindLabelSizeFactorY(0.5, 10), 2);    // 240
  EXPECT_EQ(s.FindLabelSizeFactorX(0, 10, 40), 1);  // nothing to count
  EXPECT_EQ(s.FindLabelSizeFactorY(0, 10), 1);
}

}  // namespace
}  // namespace diagrex

namespace diagrex {
namespace {

TEST(Marker, MaskIsAWhiteDiamondOnBlack) {
  const QImage& mask = MarkerMask();
  ASSERT_EQ(mask.size(), QSize(kMarkerSize, kMarkerSize));
  for (int y = 0; y < kMarkerSize; ++y)
    for (int x = 0; x < kMarkerSize; ++x) {
      // A pixel belongs to the diamond when its row and column distances from (4, 4) add up to 4
      // at most: (0, 4) is in, (1, 1) with 6 is out.
      const bool inside = std::abs(x - 4) + std::abs(y - 4) <= 4;
      EXPECT_EQ(mask.pixel(x, y) & 0xFFFFFF, inside ? 0xFFFFFFu : 0u) << x << "," << y;
    }
  EXPECT_EQ(&MarkerMask(), &mask);  // made once
}

}  // namespace
}  // namespace diagrex
