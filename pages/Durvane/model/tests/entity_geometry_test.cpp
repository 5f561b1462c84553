/*
 * Checks how a dimension is broken up into points, lines, text and arrow solids, and how large a
 * box it covers. Style and Horizontal build the input records, BuildDimensionGeometry fills a list
 * of primitives, and ExpectPrimitives compares kinds and corners in order, so the sequence of the
 * parts is checked too. Input without usable geometry must return false.
 */
#include "entity_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace durvane {
namespace {

// An offset of 1 and an extension of 2 make the extension lines easy to follow: with the dimension
// line at y = 20 they run from y = 1 to y = 22.
DimStyleRecord Style(int placement, const char* arrow = "ClosedFilled") {
  DimStyleRecord s{};
  s.extLineOffset = 1;
  s.extLineExtension = 2;
  s.arrowSize = 2.5;
  s.textPlacement = placement;
  s.textHeight = 2.5;
  s.textGap = 1;
  s.dimLineColour = 1;
  s.extLineColour = 2;
  s.textColour = 3;
  std::strcpy(s.arrowBlock1, arrow);
  std::strcpy(s.arrowBlock2, arrow);
  return s;
}

// Measures from (0, 0) to (100, 0) at angle 0, with the dimension line through (50, 20). The first
// origin and the angle come from the zeroed record.
DimensionData Horizontal(const char* text = "") {
  DimensionData d{};
  d.extLine2Origin = {100, 0, 0};
  d.dimLinePoint = {50, 20, 0};
  std::strcpy(d.text, text);
  return d;
}

// Kinds in order, with the first two corners of each, to 1e-9.
void ExpectPrimitives(const std::vector<Primitive>& got,
                      const std::vector<std::pair<uint16_t, std::vector<double>>>& want) {
  // The sizes must agree first, as the loop uses one index for both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].first) << i;
    const std::vector<double>& v = want[i].second;
    for (size_t k = 0; k < v.size(); ++k) {
      // The wanted values alternate x and y, so value 3 is corner 1's y. A shorter list checks
      // fewer corners.
      const Point3& c = got[i].corner[k / 2];
      EXPECT_NEAR(k % 2 ? c.y : c.x, v[k], 1e-9) << "primitive " << i << " value " << k;
    }
  }
}

TEST(EntityGeometryTest, HorizontalTextAbove) {
  std::vector<Primitive> out;
  ASSERT_TRUE(BuildDimensionGeometry(Horizontal(), Style(1), 7, out));
  // The text's centre is at 20 plus the gap of 1 plus half the height of 2.5, which is 22.25. An
  // arrow is 2.5 long and 0.1667 × 2.5 = 0.41675 to each side. At 1e-9 a factor of exactly 1/6
  // would fail.
  ExpectPrimitives(out, {{ENT_POINT, {0, 0}},
                         {ENT_POINT, {100, 0}},
                         {ENT_LINE, {0, 20, 100, 20}},
                         {ENT_TEXT, {50, 22.25}},
                         {ENT_SOLID, {0, 20, 2.5, 20 + 0.41675}},
                         {ENT_SOLID, {100, 20, 97.5, 20 - 0.41675}},
                         {ENT_LINE, {0, 22, 0, 1}},
                         {ENT_LINE, {100, 22, 100, 1}}});
  EXPECT_NEAR(out[4].corner[2].y, 20 - 0.41675, 1e-9);
  EXPECT_NEAR(out[5].corner[2].y, 20 + 0.41675, 1e-9);
  EXPECT_EQ(out[0].colour, 7);
  EXPECT_EQ(out[2].colour, 1);
  EXPECT_EQ(out[3].colour, 3);
  EXPECT_EQ(out[6].colour, 2);
}

TEST(EntityGeometryTest, PlacementsAndArrows) {
  std::vector<Primitive> out;
  // Placement 0 puts the text on the line, which is split in two around it: the gap reaches 5.75
  // to either side of x = 50.
  ASSERT_TRUE(BuildDimensionGeometry(Horizontal("12345"), Style(0), 7, out));
  ExpectPrimitives(out, {{ENT_POINT, {0, 0}},
                         {ENT_POINT, {100, 0}},
                         {ENT_LINE, {0, 20, 44.25, 20}},
                         {ENT_LINE, {55.75, 20, 100, 20}},
                         {ENT_TEXT, {50, 20}},
                         {ENT_SOLID, {0, 20}},
                         {ENT_SOLID, {100, 20}},
                         {ENT_LINE, {0, 22, 0, 1}},
                         {ENT_LINE, {100, 22, 100, 1}}});
  // Placement 2: no line, no text; an unknown arrow draws nothing.
  ASSERT_TRUE(BuildDimensionGeometry(Horizontal(), Style(2, "Dot"), 7, out));
  ExpectPrimitives(out, {{ENT_POINT, {0, 0}},
                         {ENT_POINT, {100, 0}},
                         {ENT_LINE, {0, 22, 0, 1}},
                         {ENT_LINE, {100, 22, 100, 1}}});
  // Oblique strokes pass through the ends of the dimension line and reach half the arrow size,
  // 1.25, each way in x and y. The second is drawn in the opposite direction.
  ASSERT_TRUE(BuildDimensionGeometry(Horizontal(), Style(2, "Oblique"), 7, out));
  ExpectPrimitives(out, {{ENT_POINT, {0, 0}},
                         {ENT_POINT, {100, 0}},
                         {ENT_LINE, {1.25, 21.25, -1.25, 18.75}},
                         {ENT_LINE, {98.75, 18.75, 101.25, 21.25}},
                         {ENT_LINE, {0, 22, 0, 1}},
                         {ENT_LINE, {100, 22, 100, 1}}});
}

TEST(EntityGeometryTest, VerticalAndDegenerate) {
  // Theta 90: the general branch, the line through L vertical.
  DimensionData d{};
  d.extLine2Origin = {0, 100, 0};
  d.dimLinePoint = {20, 50, 0};
  d.angle = 90;
  std::vector<Primitive> out;
  ASSERT_TRUE(BuildDimensionGeometry(d, Style(1), 7, out));
  ASSERT_EQ(out[2].kind, ENT_LINE);
  EXPECT_NEAR(out[2].corner[0].x, 20, 1e-6);
  EXPECT_NEAR(out[2].corner[1].x, 20, 1e-6);
  // The slope is about 1.7e10 (the ten-decimal pi), so y carries its rounding.
  EXPECT_NEAR(out[2].corner[1].y, 100, 1e-3);
  // E1 = E2, or the dimension line through E1 (0/0): nothing.
  d.extLine2Origin = d.extLine1Origin;
  // out still holds the previous result here, so finding it empty shows that a refused call clears
  // it.
  EXPECT_FALSE(BuildDimensionGeometry(d, Style(1), 7, out));
  EXPECT_TRUE(out.empty());
  DimensionData through{};
  through.extLine2Origin = {10, 10, 0};
  through.dimLinePoint = {0, 0, 0};
  through.angle = 45;
  EXPECT_FALSE(BuildDimensionGeometry(through, Style(1), 7, out));
  // A NaN in the style alone is enough to refuse geometry that is otherwise sound.
  DimStyleRecord nan = Style(1);
  nan.arrowSize = NAN;
  EXPECT_FALSE(BuildDimensionGeometry(Horizontal(), nan, 7, out));
}

TEST(EntityGeometryTest, ExtentsAndDistance) {
  double box[4];
  // The box is ordered top, left, bottom, right. Without a style it just encloses the two origins
  // and the dimension line's point.
  DimensionExtents(Horizontal(), nullptr, box);
  EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{20, 0, 0, 100}));
  const DimStyleRecord s = Style(1);
  // With the style each side moves out by 3.5: the top from 20 to 23.5, the left from 0 to -3.5.
  DimensionExtents(Horizontal(), &s, box);
  EXPECT_EQ(std::vector<double>(box, box + 4), (std::vector<double>{23.5, -3.5, -3.5, 103.5}));
  EXPECT_EQ(PointDistance(1, 1, 4, 5), 5);
}

}  // namespace
}  // namespace durvane
