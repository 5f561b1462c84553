// Measuring-element geometry: crossings of lines and circles and a line clipped to a
// rectangle, on plain numbers in centred coordinates (no picture, no open library).
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "vision/library/fits.h"
#include "vision/library/pixora.h"

namespace pixora {
namespace {

// The kind codes callers pass; PointsAcross2Elements returns 0 for other values.
constexpr int kLineElement = 1;
constexpr int kCircleElement = 2;

// A line element is (k, a, b); a circle element (radius, centre x, centre y).
Line LineOf(double k, double a, double b) { return Line{a, b, k}; }
Circle CircleOf(double r, double x, double y) { return Circle{x, y, 0.0, r}; }

// Lets a caller pass null for a result it does not want.
void Put(double* out, double value) {
  if (out) *out = value;
}

// The crossing of a line with one side of the rectangle, when it counts.
bool SideCrossing(const Line& line, const Line& side, bool horizontal, double low, double high,
                  Point2* at) {
  // Held locally so that the caller's point changes only when the crossing counts.
  Point2 p;
  if (IntersectElementLines(&p, line, side) != FitCode::kOk) return false;
  // The other coordinate lies on the side already, so only the one running along it is tested.
  // Both limits are inclusive, which makes a corner part of two sides.
  const double along = horizontal ? p.x : p.y;
  if (!(low <= along && along <= high)) return false;
  *at = p;
  return true;
}

}  // namespace
}  // namespace pixora

using pixora::Circle;
using pixora::FitCode;
using pixora::Line;
using pixora::Point2;

extern "C" {

int PointsAcross2Elements(int kind1, double p1, double p2, double p3, int kind2, double q1,
                          double q2, double q3, int* count, double* x1, double* y1, double* x2,
                          double* y2, double* distance) {
  using namespace pixora;
  const auto known = [](int kind) { return kind == kLineElement || kind == kCircleElement; };
  // An unknown kind returns before the outputs are cleared, so they keep their old values.
  if (!known(kind1) || !known(kind2)) return 0;
  if (count) *count = 0;
  for (double* out : {x1, y1, x2, y2, distance}) Put(out, 0.0);
  Point2 first, second;
  int found = 0;
  if (kind1 == kLineElement && kind2 == kLineElement) {
    if (IntersectElementLines(&first, LineOf(p1, p2, p3), LineOf(q1, q2, q3)) == FitCode::kOk)
      found = 1;
  } else if (kind1 == kCircleElement && kind2 == kCircleElement) {
    if (IntersectElementCircles(&first, &second, CircleOf(p1, p2, p3), CircleOf(q1, q2, q3)) ==
        FitCode::kOk)
      found = 2;
  } else {
    // The mixed case takes the elements in either order and sorts out which triple is the line.
    const bool lineFirst = kind1 == kLineElement;
    const Line line = lineFirst ? LineOf(p1, p2, p3) : LineOf(q1, q2, q3);
    const Circle circle = lineFirst ? CircleOf(q1, q2, q3) : CircleOf(p1, p2, p3);
    if (IntersectElementLineCircle(&first, &second, line, circle) == FitCode::kOk) found = 2;
  }
  // No crossing is still a successful call: the result is 1, with a count of 0 and zeroed outputs.
  if (found == 0) return 1;
  if (count) *count = found;
  Put(x1, first.x);
  Put(y1, first.y);
  if (found == 2) {
    Put(x2, second.x);
    Put(y2, second.y);
    const double square =
        (second.x - first.x) * (second.x - first.x) + (second.y - first.y) * (second.y - first.y);
    // Touching circles count as two equal points, and their distance then stays at the 0 set
    // above.
    if (square > 0.0) Put(distance, std::sqrt(square));
  }
  return 1;
}

int PointFromLineAcrossLine(double k1, double a1, double b1, double k2, double a2, double b2,
                            double* x, double* y) {
  using namespace pixora;
  Point2 p;
  // Here the return value itself tells whether the lines cross; parallel lines give 0 and the
  // point (0, 0).
  const bool crossed =
      IntersectElementLines(&p, LineOf(k1, a1, b1), LineOf(k2, a2, b2)) == FitCode::kOk;
  Put(x, crossed ? p.x : 0.0);
  Put(y, crossed ? p.y : 0.0);
  return crossed ? 1 : 0;
}

int Points2FromLineAcrossRegion(double k, double a, double b, int x, int y, int width, int height,
                                double* x1, double* y1, double* x2, double* y2) {
  using namespace pixora;
  const Line line = LineOf(k, a, b);
  // 64 bits: a corner near INT_MAX plus a width stays exact.
  const double left = x, right = static_cast<double>(int64_t{x} + width), top = y,
               bottom = static_cast<double>(int64_t{y} - std::llabs(int64_t{height}));
  // Sides as lines a·x − b·y + k = 0: x = c is (1, 0, −c), y = c is (0, 1, c).
  const Line leftSide{1.0, 0.0, -left}, rightSide{1.0, 0.0, -right};
  // The y axis points upwards: y is the top edge and the height, whatever its sign, reaches down
  // from it. With y = 10 and height 10 the bottom is 0.
  const Line topSide{0.0, 1.0, top}, bottomSide{0.0, 1.0, bottom};
  auto vertical = [&](const Line& side, Point2* at) {
    return SideCrossing(line, side, false, bottom, top, at);
  };
  auto horizontal = [&](const Line& side, Point2* at) {
    return SideCrossing(line, side, true, left, right, at);
  };
  Point2 first, second;
  bool one = false, two = false;
  // A line entering through a corner meets two sides at one point. Without this test that corner
  // could be taken again as the second end, before the real exit is tried.
  auto differs = [&](Point2 p) { return p.x != first.x || p.y != first.y; };
  // Steep lines are tried from top to bottom and flat ones from left to right, so the likeliest
  // sides come first and the ends have a steady order.
  if (std::fabs(a) > std::fabs(b)) {
    one = horizontal(topSide, &first) || vertical(leftSide, &first) || vertical(rightSide, &first);
    Point2 p;
    two = horizontal(bottomSide, &second) ||
          (vertical(leftSide, &p) && differs(p) && ((second = p), true)) ||
          vertical(rightSide, &second);
  } else {
    // For y = x on a rectangle 0 to 20 by 0 to 10, the left side gives (0, 0). The right side
    // would need y = 20 and fails, so the top supplies the second end, (10, 10).
    one =
        vertical(leftSide, &first) || horizontal(topSide, &first) || horizontal(bottomSide, &first);
    Point2 p;
    two = vertical(rightSide, &second) ||
          (horizontal(topSide, &p) && differs(p) && ((second = p), true)) ||
          horizontal(bottomSide, &second);
  }
  // The outputs are written only when both ends exist; otherwise they are left as they were.
  if (!one || !two) return 0;
  Put(x1, first.x);
  Put(y1, first.y);
  Put(x2, second.x);
  Put(y2, second.y);
  return 1;
}

}  // extern "C"
