// An intersected shape drawn over the shown picture: its contour pixels, the markers on its
// extremes and their rectangle, the region's outline and cross, windows and refusals.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vision/library/shapes.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/recording_canvas.h"

namespace pixora {
namespace {

constexpr ColourRef kYellow = Rgb(255, 255, 0), kGreen = Rgb(0, 255, 0);

class ShapeDrawingTest : public testing::PictureTest {
 protected:
  // A dark bar across a bright picture: two outlines cross the rectangle (10, 10) 60 x 40.
  void Shapes() {
    Open(100, 60, 200);
    for (int r = 25; r < 30; ++r)
      for (int c = 0; c < 100; ++c) At(c, r) = 0;
    ASSERT_EQ(GetAllIntersectedShapes(X(10), Y(10), 60, 40, 1, 100, 0, 0, 0, 0, 0), 2);
    State().windows[0].window = &bound_;
    State().windows[0].pens = {11, 22, 33, 44, 55};
    State().windows[0].sourceLeft = 4;
    State().windows[0].sourceTop = 3;
  }
  static std::string Pixel(int x, int y, ColourRef colour) {
    std::ostringstream s;
    s << "pixel " << x << ' ' << y << ' ' << colour;
    return s.str();
  }
  WindowRef bound_{90, 50};
  testing::RecordingCanvas canvas_;
};

TEST_F(ShapeDrawingTest, ContourPixelsInTheirColour) {
  Shapes();
  const IntersectedShape& shape = *CurrentShapeList()->Shape(1);
  ASSERT_EQ(DrawIntersectedShape(1, 1, 0x123456, 0, &canvas_, -1, 0, 0, 0), 1);
  // One pixel per contour point, in trace order, at its window position.
  ASSERT_EQ(canvas_.calls.size(), shape.points.size());
  for (size_t i = 0; i < shape.points.size(); ++i)
    EXPECT_EQ(canvas_.calls[i], Pixel(shape.points[i].x - 4, shape.points[i].y - 3, 0x123456));
  EXPECT_EQ(State().currentWindow, 0);
  // All flags 0: nothing.
  canvas_.calls.clear();
  EXPECT_EQ(DrawIntersectedShape(2, 0, 0x123456, 0, &canvas_, 0, 0, 0, 0), 1);
  EXPECT_TRUE(canvas_.calls.empty());
}

TEST_F(ShapeDrawingTest, MarkersOnTheExtremesAndTheirRectangle) {
  Shapes();
  const IntersectedShape& shape = *CurrentShapeList()->Shape(2);
  ASSERT_EQ(DrawIntersectedShape(2, 0, 0, 1, &canvas_, 0, 0, 0, 0), 1);
  ASSERT_EQ(canvas_.calls.size(), 4u * 16 + 3);
  std::vector<std::pair<int, int>> at;
  for (int i = 0; i < 4; ++i) {
    const int u = RoundHalfAway(shape.extremes[size_t(2 * i)]) - 4;
    const int v = RoundHalfAway(shape.extremes[size_t(2 * i + 1)]) - 3;
    at.emplace_back(u, v);
    std::set<std::string> ring, arms;
    for (int k = 0; k < 8; ++k) ring.insert(canvas_.calls[size_t(16 * i + k)]);
    for (int k = 8; k < 16; ++k) arms.insert(canvas_.calls[size_t(16 * i + k)]);
    const std::set<std::string> yellow = {
        Pixel(u - 1, v, kYellow),     Pixel(u + 1, v, kYellow),     Pixel(u, v - 1, kYellow),
        Pixel(u, v + 1, kYellow),     Pixel(u - 1, v - 1, kYellow), Pixel(u + 1, v + 1, kYellow),
        Pixel(u + 1, v - 1, kYellow), Pixel(u - 1, v + 1, kYellow)};
    const std::set<std::string> green = {Pixel(u - 2, v, kGreen), Pixel(u + 2, v, kGreen),
                                         Pixel(u, v - 2, kGreen), Pixel(u, v + 2, kGreen),
                                         Pixel(u - 3, v, kGreen), Pixel(u + 3, v, kGreen),
                                         Pixel(u, v - 3, kGreen), Pixel(u, v + 3, kGreen)};
    EXPECT_EQ(ring, yellow) << i;
    EXPECT_EQ(arms, green) << i;
  }
  // The rectangle from (left x, top y) clockwise, in pen 1, the pen put back.
  const int top = at[0].second, bottom = at[1].second, left = at[2].first, right = at[3].first;
  std::ostringstream path;
  path << "polyline 5 " << left << ' ' << top << ' ' << right << ' ' << top << ' ' << right << ' '
       << bottom << ' ' << left << ' ' << bottom << ' ' << left << ' ' << top;
  EXPECT_EQ(canvas_.calls[64], "pen 11");
  EXPECT_EQ(canvas_.calls[65], path.str());
  EXPECT_EQ(canvas_.calls[66], "pen 0");
}

TEST_F(ShapeDrawingTest, TheRegionAndItsCrossAndRefusals) {
  Shapes();
  // The outline box of the rectangle and a cross through its centre (39, 29) over the
  // whole picture; an index of 0 stops after them.
  EXPECT_EQ(DrawIntersectedShape(0, 1, 0, 1, &canvas_, 0, 0, 1, 1), 0);
  const std::vector<std::string> region = {"pen 55",     "polyline 5 6 7 6 45 64 45 64 7 6 7",
                                           "pen 0",      "pen 44",
                                           "move 35 -3", "line 35 57",
                                           "move -4 26", "line 96 26",
                                           "pen 0"};
  EXPECT_EQ(canvas_.calls, region);
  // A circle and its hole: two ellipses with the hollow brush.
  canvas_.calls.clear();
  GetAllIntersectedShapes(X(50), Y(27), 20, -5, 1, 100, 0, 0, 0, 0, 0);
  ASSERT_TRUE(CurrentShapeList()->ring);
  EXPECT_EQ(DrawIntersectedShape(0, 0, 0, 0, &canvas_, 0, 0, 1, 0), 0);
  ASSERT_EQ(canvas_.calls.size(), 6u);
  EXPECT_EQ(canvas_.calls[1], "hollow 1");
  EXPECT_EQ(canvas_.calls[2].rfind("ellipse", 0), 0u);
  EXPECT_EQ(canvas_.calls[3].rfind("ellipse", 0), 0u);
  EXPECT_EQ(canvas_.calls[4], "hollow 0");
  // A window never bound has no pens: the canvas's own pen draws.
  canvas_.calls.clear();
  EXPECT_EQ(DrawIntersectedShape(0, 0, 0, 0, &canvas_, 5, 0, 1, 0), 0);
  EXPECT_EQ(State().currentWindow, 5);
  EXPECT_FALSE(canvas_.calls.empty());
  for (const std::string& call : canvas_.calls) EXPECT_NE(call.rfind("pen", 0), 0u) << call;
  // Refusals: no canvas, no list, a closed library.
  EXPECT_EQ(DrawIntersectedShape(1, 1, 0, 1, nullptr, 0, 0, 1, 1), 0);
  ASSERT_EQ(RemoveAllIntersectedShapes(), 1);
  canvas_.calls.clear();
  EXPECT_EQ(DrawIntersectedShape(1, 1, 0, 1, &canvas_, 0, 0, 1, 1), 0);
  EXPECT_TRUE(canvas_.calls.empty());
  testing::CloseAll();
  EXPECT_EQ(DrawIntersectedShape(1, 1, 0, 1, &canvas_, 0, 0, 1, 1), 0);
}

}  // namespace
}  // namespace pixora
