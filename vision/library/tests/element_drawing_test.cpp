// Measuring elements drawn over the shown picture: lines clipped to it, circles, the angle's
// arc and the value texts, windows, slots and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/recording_canvas.h"

namespace pixora {
namespace {

class ElementDrawingTest : public testing::PictureTest {
 protected:
  // A 200 x 160 slot with offsets (2.4, -1.6) shown in window 0 from (5, 7).
  void SetUp() override {
    testing::PictureTest::SetUp();
    Open(200, 160);
    ASSERT_EQ(SetOffsetCenterImage(2.4, -1.6, 0), 1);
    State().windows[0].window = &bound_;
    State().windows[0].pens = {11, 22, 33, 44, 55};
    State().windows[0].sourceLeft = 5;
    State().windows[0].sourceTop = 7;
  }
  // The window position of a centred point: the whole sums rounded.
  static std::string Point(const char* what, double x, double y) {
    std::ostringstream s;
    s << what << ' ' << RoundHalfAway(100 + 2.4 + x) - 5 << ' ' << RoundHalfAway(80 - y + 1.6) - 7;
    return s.str();
  }
  // The last text drawn.
  std::string Text(double value, int angle, int width, int precision) {
    canvas_.calls.clear();
    EXPECT_EQ(DrawTextOnVideo(0, 0, 1, "v", 1, angle, value, 0, 0, 0, 0, 0, 0xFF, &canvas_, width,
                              precision, 0, 0),
              1);
    for (const std::string& call : canvas_.calls)
      if (call.rfind("text ", 0) == 0 && call.rfind("text colour", 0) != 0)
        return call.substr(call.find(' ', call.find(' ', 5) + 1) + 1);  // after "text x y "
    return "(none)";
  }
  WindowRef bound_{190, 150};
  testing::RecordingCanvas canvas_;
};

TEST_F(ElementDrawingTest, LinesClippedToThePicture) {
  // y = 10 across the picture: from x = -100 to 100 (the picture's sides).
  ASSERT_EQ(DrawElementLine(10, 0, 1, &canvas_, 0, 0), 1);
  const std::vector<std::string> line = {"pen 11", Point("move", -100, 10), Point("line", 100, 10),
                                         "pen 0"};
  EXPECT_EQ(canvas_.calls, line);
  // A line beside the picture is not drawn.
  canvas_.calls.clear();
  EXPECT_EQ(DrawElementLine(500, 0, 1, &canvas_, 0, 0), 0);
  EXPECT_TRUE(canvas_.calls.empty() || canvas_.calls.size() == 2);  // at most the pen and back
  // A segment as given.
  canvas_.calls.clear();
  ASSERT_EQ(DrawLine(-3.5, 2.5, 40.2, -7.7, &canvas_, 0, 0), 1);
  const std::vector<std::string> segment = {"pen 11", Point("move", -3.5, 2.5),
                                            Point("line", 40.2, -7.7), "pen 0"};
  EXPECT_EQ(canvas_.calls, segment);
}

TEST_F(ElementDrawingTest, CirclesOfTheRadiussMagnitude) {
  for (const double radius : {12.3, -12.3}) {
    SCOPED_TRACE(radius);
    canvas_.calls.clear();
    ASSERT_EQ(DrawElementCircle(radius, 10.2, -5.1, &canvas_, 0, 0), 1);
    ASSERT_EQ(canvas_.calls.size(), 5u);
    EXPECT_EQ(canvas_.calls[0], "hollow 1");
    EXPECT_EQ(canvas_.calls[1], "pen 22");
    std::ostringstream box;
    box << "ellipse " << RoundHalfAway(102.4 + 10.2 - 12.3) - 5 << ' '
        << RoundHalfAway(81.6 + 5.1 - 12.3) - 7 << ' ' << RoundHalfAway(102.4 + 10.2 + 12.3) - 5
        << ' ' << RoundHalfAway(81.6 + 5.1 + 12.3) - 7;
    EXPECT_EQ(canvas_.calls[2], box.str());
  }
}

TEST_F(ElementDrawingTest, TwoLinesAndTheArcOfTheirAngle) {
  // y = 0 and x = 10 (a·x − b·y + k = 0 with a = 1, b = 0, k = −10) cross at (10, 0).
  ASSERT_EQ(Draw2ElementsLine(0, 0, 1, -10, 1, 0, 2, -20, &canvas_, 0, 0), 1);
  ASSERT_EQ(canvas_.calls.size(), 11u);
  EXPECT_EQ(canvas_.calls[0], "pen 11");
  EXPECT_EQ(canvas_.calls[5], "pen 0");
  EXPECT_EQ(canvas_.calls[6], "pen 33");
  EXPECT_EQ(canvas_.calls[7], "hollow 1");
  // The arc round (10, 0) of radius 20: its box and its ends on the circle, each coordinate
  // and offset rounded on its own.
  std::istringstream arc(canvas_.calls[8]);
  std::string word;
  int left, top, right, bottom, sx, sy, ex, ey;
  arc >> word >> left >> top >> right >> bottom >> sx >> sy >> ex >> ey;
  ASSERT_EQ(word, "arc");
  const int cx = 10 + 2 + 100 - 5, cy = 80 - 0 + 2 - 7;
  EXPECT_EQ(left, cx - 20);
  EXPECT_EQ(right, cx + 20);
  EXPECT_EQ(top, cy - 20);
  EXPECT_EQ(bottom, cy + 20);
  for (auto [x, y] : {std::pair{sx, sy}, std::pair{ex, ey}})
    EXPECT_NEAR(std::hypot(x - cx, y - cy), 20, 1.0);
  // Mode 2 goes from A2 (on y = 0) to B2 (on x = 10).
  EXPECT_EQ(sy, cy);
  EXPECT_EQ(ex, cx);

  // Parallel lines: both drawn, no arc, 1. A second line beside the picture: the first only.
  canvas_.calls.clear();
  ASSERT_EQ(Draw2ElementsLine(0, 0, 1, 20, 0, 1, 1, 5, &canvas_, 0, 0), 1);
  EXPECT_EQ(canvas_.calls.size(), 6u);
  canvas_.calls.clear();
  ASSERT_EQ(Draw2ElementsLine(0, 0, 1, 500, 0, 1, 0, 5, &canvas_, 0, 0), 1);
  EXPECT_EQ(canvas_.calls.size(), 4u);
  EXPECT_EQ(Draw2ElementsLine(500, 0, 1, 0, 0, 1, 1, 5, &canvas_, 0, 0), 0);
}

TEST_F(ElementDrawingTest, ValueAndAngleTexts) {
  struct Case {
    double value;
    int angle, width, precision;
    std::string text;
  };
  const Case cases[] = {
      {12.5, 1, 0, -1,
       "v  12\xB0"
       "30'00\""},
      {-0.5, 1, 0, -1,
       "v-  0\xB0"
       "30'00\""},
      {10.75, 1, 0, -1,
       "v  10\xB0"
       "45'00\""},
      {3.14159, 0, 0, -1, "v   3.142"},
      {3.14159, 0, 1000, 2, "v " + std::string(56, ' ') + "3.14"},
      {2.5, 0, -5, -7, "v 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(c.value, c.angle, c.width, c.precision), c.text);
  }
  // The values in order, a long text whole, the font, mode and colour put back.
  canvas_.calls.clear();
  const std::string longText(100000, 'x');
  ASSERT_EQ(DrawTextOnVideo(10, 20, 1, longText.c_str(), 1, 0, 1, 1, 2, 1, 3, 7, 0xFF, &canvas_, 4,
                            1, 0, 0),
            1);
  const std::vector<std::string> calls = {
      "font 12",         "transparent 1",
      "text colour 255", Point("text", 10, 20) + ' ' + longText + "  1.0  2.0  3.0",
      "text colour 0",   "transparent 0",
      "font 0"};
  EXPECT_EQ(canvas_.calls, calls);
  for (const auto& [font, height] : {std::pair{1, 16}, std::pair{2, 20}, std::pair{3, 32}}) {
    canvas_.calls.clear();
    ASSERT_EQ(
        DrawTextOnVideo(0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, font, 0, &canvas_, 0, -1, 0, 0), 1);
    EXPECT_EQ(canvas_.calls.front(), "font " + std::to_string(height));
  }
}

TEST_F(ElementDrawingTest, WindowsSlotsAndRefusals) {
  // Window 16 is window 0, which becomes current.
  State().currentWindow = 3;
  ASSERT_EQ(DrawLine(0, 0, 1, 1, &canvas_, 16, 0), 1);
  EXPECT_EQ(State().currentWindow, 0);
  // A window never bound has no pens: nothing is drawn; a text needs none.
  canvas_.calls.clear();
  EXPECT_EQ(DrawElementLine(10, 0, 1, &canvas_, 4, 0), 0);
  EXPECT_EQ(DrawElementCircle(5, 0, 0, &canvas_, 4, 0), 0);
  EXPECT_EQ(DrawLine(0, 0, 1, 1, &canvas_, 4, 0), 0);
  EXPECT_EQ(Draw2ElementsLine(0, 0, 1, -10, 1, 0, 2, 20, &canvas_, 4, 0), 0);
  EXPECT_TRUE(canvas_.calls.empty());
  EXPECT_EQ(DrawTextOnVideo(0, 0, 0, nullptr, 1, 0, 1, 0, 0, 0, 0, 0, 0, &canvas_, 0, -1, 4, 0), 1);
  // An empty slot, a slot above 15, no canvas, a closed library.
  EXPECT_EQ(DrawLine(0, 0, 1, 1, &canvas_, 0, 5), 0);
  EXPECT_EQ(DrawElementCircle(5, 0, 0, &canvas_, 0, 16), 0);
  EXPECT_EQ(DrawTextOnVideo(0, 0, 0, nullptr, 1, 0, 1, 0, 0, 0, 0, 0, 0, &canvas_, 0, -1, 0, 16),
            0);
  EXPECT_EQ(DrawElementLine(10, 0, 1, nullptr, 0, 0), 0);
  testing::CloseAll();
  EXPECT_EQ(DrawLine(0, 0, 1, 1, &canvas_, 0, 0), 0);
}

}  // namespace
}  // namespace pixora
