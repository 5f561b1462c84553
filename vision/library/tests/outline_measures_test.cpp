// The outline of a bar measured against masks, a segment's line and the runs on either side
// of a line; the masks' drawing; refusals.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/recording_canvas.h"

namespace pixora {
namespace {

class OutlineTest : public testing::PictureTest {
 protected:
  // A bright bar over columns 50-149 and rows 40-99: its contour runs row by row, 316 points.
  void Bar() {
    Open(200, 160);
    for (int r = 40; r < 100; ++r)
      for (int c = 50; c < 150; ++c) At(c, r) = 220;
    ASSERT_EQ(GetAllBlobs(X(0), Y(0), 200, 160, 1, 128, 0, 0, 10, 0, 0, 0, 0, 0), 1);
  }

  struct Mask {
    int total = -1, first = -1, second = -1, neither = -1, both = -1;
    double p1 = -1, p2 = -1, pn = -1, pb = -1;
  };
  static int Masks(int kind, int index, std::array<int, 4> one, std::array<int, 4> two, Mask* m,
                   Canvas* canvas = nullptr, std::array<int, 4> draw = {}, int window = 0) {
    return EdgeOnMaskRegion(kind, index, one[0], one[1], one[2], one[3], two[0], two[1], two[2],
                            two[3], draw[0], draw[1], draw[2], draw[3], canvas, &m->total,
                            &m->first, &m->second, &m->neither, &m->both, &m->p1, &m->p2, &m->pn,
                            &m->pb, window);
  }

  struct Runs {
    int count = -1;
    std::array<double, 8> farX{}, farY{}, farResidual{}, nearX{}, nearY{};
  };
};

TEST_F(OutlineTest, PointsCountedInTwoMasks) {
  Bar();
  Mask m;
  // A rectangle and a circle, each round the whole outline.
  ASSERT_EQ(Masks(1, 1, {X(40), Y(30), 120, 80}, {X(100), Y(70), 90, 0}, &m), 1);
  EXPECT_EQ(m.total, 316);
  EXPECT_EQ(m.first, 316);
  EXPECT_EQ(m.second, 316);
  EXPECT_EQ(m.neither, 0);
  EXPECT_EQ(m.both, 316);
  EXPECT_EQ(m.p1, 100.0);
  EXPECT_EQ(m.p2, 100.0);
  EXPECT_EQ(m.pn, 0.0);

  // A small circle far below the bar: outside its rows only its centre column counts, and
  // the bar's outline has two points in column 100 (top and bottom). The rectangle takes
  // the top row with its bounds.
  ASSERT_EQ(Masks(1, 1, {X(50), Y(40), 99, 0 + 1}, {X(100), Y(150), 5, 0}, &m), 1);
  EXPECT_EQ(m.second, 2);
  EXPECT_EQ(m.first, 100 + 2);  // the top row and the sides' points on row 41
  EXPECT_EQ(m.both, 1);
  EXPECT_EQ(m.neither, 316 - 102 - 1);
  EXPECT_DOUBLE_EQ(m.p2, 200.0 / 316);

  // Sizes of any magnitude: a rectangle and a circle over everything, drawn clipped.
  testing::RecordingCanvas canvas;
  ASSERT_EQ(Masks(1, 1, {-1000000000, 1000000000, INT_MAX, INT_MAX}, {0, 0, INT_MIN, 0}, &m,
                  &canvas, {1, 1, 1, 1}),
            1);
  EXPECT_EQ(m.first, 316);
  EXPECT_EQ(m.second, 316);
}

TEST_F(OutlineTest, MasksDrawnInTheWindowsPens) {
  Bar();
  const WindowRef bound{180, 150};
  State().windows[3].window = &bound;
  State().windows[3].pens = {11, 22, 33, 44, 55};
  State().windows[3].sourceLeft = 10;
  State().windows[3].sourceTop = 5;
  testing::RecordingCanvas canvas;
  Mask m;
  ASSERT_EQ(
      Masks(1, 1, {X(40), Y(30), 20, 10}, {X(100), Y(70), 8, 0}, &m, &canvas, {1, 1, 1, 0}, 3), 1);
  EXPECT_EQ(State().currentWindow, 3);
  // Window positions: column − 10, row − 5. The rectangle's cross is through (50, 35).
  const std::vector<std::string> blob = {
      "pen 55", "move 30 25", "line 30 35", "line 50 35",          "line 50 25",  "line 30 25",
      "pen 0",  "pen 44",     "move 40 -5", "line 40 155",         "move -10 30", "line 190 30",
      "pen 0",  "pen 55",     "hollow 1",   "ellipse 82 57 98 73", "hollow 0",    "pen 0"};
  EXPECT_EQ(canvas.calls, blob);

  // Shapes: the second outline in pen 1 for a rectangle, pen 2 for a circle; no crosses.
  for (int r = 0; r < 160; ++r)
    for (int c = 0; c < 200; ++c) At(c, r) = r >= 60 && r < 65 ? 0 : 200;
  ASSERT_GT(GetAllIntersectedShapes(X(30), Y(40), 100, 50, 1, 100, 0, 0, 0, 0, 0), 0);
  for (const auto& [s2, pen] : {std::pair{10, "pen 11"}, std::pair{0, "pen 22"}}) {
    canvas.calls.clear();
    ASSERT_EQ(
        Masks(2, 1, {X(40), Y(30), 20, 10}, {X(100), Y(70), 8, s2}, &m, &canvas, {0, 1, 1, 1}, 3),
        1);
    ASSERT_FALSE(canvas.calls.empty());
    EXPECT_EQ(canvas.calls.front(), pen);
    for (const std::string& call : canvas.calls) EXPECT_NE(call, "pen 44");
  }

  // The index is tested after the drawing; without a list or for kind 3 nothing is drawn.
  canvas.calls.clear();
  m = Mask{};
  EXPECT_EQ(Masks(1, 2, {X(40), Y(30), 20, 10}, {X(100), Y(70), 8, 0}, &m, &canvas, {1, 0, 0, 0}),
            0);
  EXPECT_FALSE(canvas.calls.empty());
  EXPECT_EQ(m.total, -1);
  canvas.calls.clear();
  EXPECT_EQ(Masks(3, 1, {X(40), Y(30), 20, 10}, {X(100), Y(70), 8, 0}, &m, &canvas, {1, 1, 1, 1}),
            0);
  ASSERT_EQ(RemoveAllBlobs(), 1);
  EXPECT_EQ(Masks(1, 1, {X(40), Y(30), 20, 10}, {X(100), Y(70), 8, 0}, &m, &canvas, {1, 1, 1, 1}),
            0);
  EXPECT_TRUE(canvas.calls.empty());
}

TEST_F(OutlineTest, TheLineNearASegment) {
  Bar();
  double k = 9, a = 9, b = 9, deviation = 9, smallest = 9, largest = 9;
  // Along row 41: the span takes every column of the bar, the mean distance keeps the top
  // row and the sides' upper halves, and the refinement leaves the top row.
  ASSERT_EQ(GetBestLineNearTwoPoints(1, 1, X(45), Y(41), X(155), Y(41), 0.5, 0, 0, &k, &a, &b,
                                     &deviation, &smallest, &largest),
            1);
  EXPECT_NEAR(a, 0.0, 1e-12);
  EXPECT_NEAR(b, 1.0, 1e-12);
  EXPECT_NEAR(k, Y(40), 1e-9);
  EXPECT_NEAR(deviation, 0.0, 1e-12);
  // A vertical segment by the left side spans rows: the left column.
  ASSERT_EQ(GetBestLineNearTwoPoints(1, 1, X(52), Y(30), X(52), Y(110), 0.5, 0, 0, &k, &a, &b,
                                     &deviation, &smallest, &largest),
            1);
  EXPECT_NEAR(std::fabs(a), 1.0, 1e-12);
  EXPECT_NEAR(k / -a, X(50), 1e-9);

  struct Case {
    const char* name;
    double x1, y1, x2, y2;
  };
  const Case refusals[] = {
      {"equal points", 10, 10, 10, 10},
      {"no point in the span", X(160) * 1.0, Y(41) * 1.0, X(190) * 1.0, Y(41) * 1.0},
      {"more than 1500 bins", X(45) * 1.0, Y(-2000) * 1.0, X(155) * 1.0, Y(-2000) * 1.0},
      {"not a number", std::nan(""), 0, 10, 0}};
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    k = 7;
    EXPECT_EQ(GetBestLineNearTwoPoints(1, 1, c.x1, c.y1, c.x2, c.y2, 0.5, 0, 0, &k, &a, &b,
                                       &deviation, &smallest, &largest),
              0);
    EXPECT_EQ(k, 7);
  }
  EXPECT_EQ(GetBestLineNearTwoPoints(1, 2, X(45), Y(41), X(155), Y(41), 0.5, 0, 0, &k, &a, &b,
                                     &deviation, &smallest, &largest),
            0);
}

TEST_F(OutlineTest, PointsNearALine) {
  Bar();
  std::vector<double> xs(400, 9), ys(400, 9);
  int count = -1;
  // The region takes the top row and the sides down to row 42; their best line is close
  // to row 40, whose points alone lie within 0.5 of it. The first ten in contour order.
  ASSERT_EQ(PointsFromBestEdgeLineAcrossEdgeOnRegion(1, 1, X(45), Y(38), 110, 4, 10, 0.5, &count,
                                                     xs.data(), ys.data()),
            1);
  EXPECT_EQ(count, 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(xs[size_t(i)], X(50 + i));
    EXPECT_EQ(ys[size_t(i)], Y(40));
  }
  EXPECT_EQ(xs[10], 9);
  // Through two points on row 99: the bottom row, every point of it.
  ASSERT_EQ(PointsFromLine2PointAcrossEdgeOnRegion(1, 1, X(0), Y(0), 200, 160, X(0), Y(99), X(1),
                                                   Y(99), 400, 0.5, &count, xs.data(), ys.data()),
            1);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(ys[99], Y(99));

  count = -1;
  // Nothing qualifies or nothing may be written: 1, the count untouched.
  EXPECT_EQ(PointsFromLine2PointAcrossEdgeOnRegion(1, 1, X(0), Y(0), 200, 160, X(0), Y(120), X(1),
                                                   Y(120), 400, 0.5, &count, xs.data(), ys.data()),
            1);
  EXPECT_EQ(PointsFromBestEdgeLineAcrossEdgeOnRegion(1, 1, X(45), Y(38), 110, 4, 0, 0.5, &count,
                                                     nullptr, nullptr),
            1);
  EXPECT_EQ(count, -1);
  // Refusals: equal points, one point in the region, null arrays, a bad index.
  EXPECT_EQ(PointsFromLine2PointAcrossEdgeOnRegion(1, 1, X(0), Y(0), 200, 160, 5, 5, 5, 5, 400, 0.5,
                                                   &count, xs.data(), ys.data()),
            0);
  EXPECT_EQ(PointsFromBestEdgeLineAcrossEdgeOnRegion(1, 1, X(50), Y(40), 0, 0, 10, 0.5, &count,
                                                     xs.data(), ys.data()),
            0);
  EXPECT_EQ(PointsFromBestEdgeLineAcrossEdgeOnRegion(1, 1, X(45), Y(38), 110, 4, 10, 0.5, &count,
                                                     nullptr, ys.data()),
            0);
  EXPECT_EQ(PointsFromBestEdgeLineAcrossEdgeOnRegion(1, 0, X(45), Y(38), 110, 4, 10, 0.5, &count,
                                                     xs.data(), ys.data()),
            0);
}

TEST_F(OutlineTest, RunsOnEitherSideOfALine) {
  Bar();
  Runs runs;
  auto best = [&](int maxCount) {
    return MaximusFromBestEdgeLineAcrossEdgeOnRegion(
        1, 1, X(0), Y(0), 200, 160, maxCount, &runs.count, runs.farX.data(), runs.farY.data(),
        runs.farResidual.data(), runs.nearX.data(), runs.nearY.data());
  };
  auto through = [&](int row, int maxCount) {
    return MaximusFromLine2PointAcrossEdgeOnRegion(1, 1, X(0), Y(0), 200, 160, X(0), Y(row), X(1),
                                                   Y(row), maxCount, &runs.count, runs.farX.data(),
                                                   runs.farY.data(), runs.farResidual.data(),
                                                   runs.nearX.data(), runs.nearY.data());
  };
  // The best line of the whole outline is row 69.5: rows 69 and 70 lie within ±0.5 and close
  // nothing; row 71 (1.5 below) closes the upper run. Residuals count picture rows.
  ASSERT_EQ(best(8), 1);
  ASSERT_EQ(runs.count, 2);
  EXPECT_EQ(runs.farX[0], X(50));
  EXPECT_EQ(runs.farY[0], Y(40));
  EXPECT_DOUBLE_EQ(runs.farResidual[0], -29.5);
  EXPECT_EQ(runs.nearY[0], Y(69));
  EXPECT_EQ(runs.farY[1], Y(99));
  EXPECT_DOUBLE_EQ(runs.farResidual[1], 29.5);
  EXPECT_EQ(runs.nearY[1], Y(71));
  // Through row 70: residuals of −1 ... 1 (rows 69 to 71) close nothing; row 72 does.
  ASSERT_EQ(through(70, 8), 1);
  ASSERT_EQ(runs.count, 2);
  EXPECT_EQ(runs.nearY[0], Y(70));
  EXPECT_EQ(runs.nearY[1], Y(72));
  EXPECT_DOUBLE_EQ(runs.farResidual[0], -30);
  EXPECT_DOUBLE_EQ(runs.farResidual[1], 29);
  // The first record ends the search at a maximum count of 1.
  runs.farY[1] = 1234;
  ASSERT_EQ(through(70, 1), 1);
  EXPECT_EQ(runs.count, 1);
  EXPECT_EQ(runs.farY[1], 1234);
  // A maximum count of 0 writes no record.
  runs.farY[0] = 1234;
  ASSERT_EQ(through(70, 0), 1);
  EXPECT_EQ(runs.count, 0);
  EXPECT_EQ(runs.farY[0], 1234);
  // A line beside the bar: one run. No point in the region: no run.
  ASSERT_EQ(through(120, 8), 1);
  EXPECT_EQ(runs.count, 1);
  EXPECT_DOUBLE_EQ(runs.farResidual[0], -80);
  ASSERT_EQ(MaximusFromLine2PointAcrossEdgeOnRegion(1, 1, X(0), Y(0), 20, 20, X(0), Y(70), X(1),
                                                    Y(70), 8, &runs.count, runs.farX.data(),
                                                    runs.farY.data(), runs.farResidual.data(),
                                                    runs.nearX.data(), runs.nearY.data()),
            1);
  EXPECT_EQ(runs.count, 0);
  EXPECT_EQ(MaximusFromLine2PointAcrossEdgeOnRegion(
                1, 1, X(0), Y(0), 200, 160, 3, 3, 3, 3, 8, &runs.count, runs.farX.data(),
                runs.farY.data(), runs.farResidual.data(), runs.nearX.data(), runs.nearY.data()),
            0);
  EXPECT_EQ(MaximusFromBestEdgeLineAcrossEdgeOnRegion(
                1, 1, X(0), Y(0), 20, 20, 8, &runs.count, runs.farX.data(), runs.farY.data(),
                runs.farResidual.data(), runs.nearX.data(), runs.nearY.data()),
            0);
}

}  // namespace
}  // namespace pixora
