/*
 * Turns a requested area into a box of picture pixels, read from the state's picture size without
 * changing the state. ReadRegion converts the given point with ToPixel, and s2 then picks the
 * rectangle or circle builder. Rectangles finish in CutRectangle, while circles carry a bounding
 * box plus centre and radii, so Contains has to test their pixels row by row through HalfChord.
 */
#include "vision/library/region.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pixora {
namespace {

int64_t Limit(int64_t value, int64_t low, int64_t high) { return std::clamp(value, low, high); }

}  // namespace

int64_t HalfChord(int64_t a, int64_t d) {
  const int64_t square = a * a - d * d;
  if (square <= 0) return 0;
  // The floating-point root may be off for large squares, so the two loops settle it on the exact
  // integer part: a = 5, d = 2 gives 21 and a root of 4.
  auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(square)));
  while (root * root > square) --root;
  while ((root + 1) * (root + 1) <= square) ++root;
  return root;
}

namespace {

Region Rectangle(const VisionState& state, PixelPoint corner, int64_t s1, int64_t s2, Clamp clamp) {
  const int64_t w = state.width;
  const int64_t h = state.height;
  int64_t c = corner.column;
  int64_t r = corner.row;
  if (clamp == Clamp::Shrink) {
    // The ends must come from the unlimited corner. With w = 100, c = -10 and s1 = 30 the end is
    // 20 and the width 20; limiting c first would give 30.
    const int64_t endColumn = Limit(c + s1, 0, w - 1);
    const int64_t endRow = Limit(r + s2, 0, h - 1);
    c = Limit(c, 0, w - 1);
    r = Limit(r, 0, h - 1);
    return CutRectangle(state, c, r, endColumn - c, endRow - r);
  }
  if (c + s1 >= w - 1) c = w - s1 - 1;
  if (r + s2 >= h - 1) r = h - s2 - 1;
  c = Limit(c, 0, w - 1);
  r = Limit(r, 0, h - 1);
  // A rectangle larger than the picture keeps its size above: cut it here.
  return CutRectangle(state, c, r, s1, s2);
}

Region Circle(const VisionState& state, PixelPoint centre, int64_t s1, int64_t s2, Clamp clamp) {
  const int64_t w = state.width;
  const int64_t h = state.height;
  const int64_t given = std::llabs(s1);
  int64_t radius = given;
  int64_t hole = std::llabs(s2);
  if (hole > given) hole = 0;
  int64_t c = centre.column;
  int64_t r = centre.row;
  if (clamp == Clamp::Shrink) {
    // Right and bottom edges cost radius, left and top edges move the centre: with w = 100, centre
    // 95 and radius 10 leave radius 4, while centre 3 moves to 11.
    if (c + radius >= w - 1) radius = w - c - 1;
    if (r + radius >= h - 1) radius = h - r - 1;
    if (c - radius < 1) c = radius + 1;
    if (r - radius < 1) r = radius + 1;
  } else {
    if (c + radius >= w - 1) c = w - radius - 1;
    if (r + radius >= h - 1) r = h - radius - 1;
    if (r - radius < 1) r = radius + 1;
    if (c - radius <= 0) c = radius + 1;
  }
  // Both policies can leave a large circle's square past an edge: the centre is brought
  // into the picture and the circle shrinks until its square lies inside.
  c = Limit(c, 0, w - 1);
  r = Limit(r, 0, h - 1);
  radius = std::min({radius, c, w - c, r, h - r});
  Region region;
  region.circle = true;
  region.centreColumn = c;
  region.centreRow = r;
  // A centre beyond the right or bottom edge makes the radius negative above; zero gives an empty
  // box instead of a reversed one.
  region.radius = std::max<int64_t>(radius, 0);
  region.hole = hole;
  region.left = c - region.radius;
  region.right = c + region.radius;
  region.top = r - region.radius;
  region.bottom = r + region.radius;
  return region;
}

}  // namespace

bool Region::Contains(int64_t column, int64_t row) const {
  if (column < left || column >= right || row < top || row >= bottom) return false;
  if (!circle) return true;
  const int64_t d = row - centreRow;
  const int64_t e = HalfChord(radius, d);
  // Chord ends are left out but the hole's rim is kept: radius 5 and hole 2 give column offsets 2
  // to 4 on both sides of the centre row.
  if (column <= centreColumn - e || column >= centreColumn + e) return false;
  const int64_t hollow = HalfChord(hole, d);
  return row >= centreRow + hole || row <= centreRow - hole || column >= centreColumn + hollow ||
         column <= centreColumn - hollow;
}

Region CutRectangle(const VisionState& state, int64_t left, int64_t top, int64_t width,
                    int64_t height) {
  Region region;
  region.left = std::max<int64_t>(left, 0);
  region.top = std::max<int64_t>(top, 0);
  // Measured from the uncut left: left = -5 and width = 20 end at column 15.
  region.right = std::min<int64_t>(left + std::max<int64_t>(width, 0), state.width);
  region.bottom = std::min<int64_t>(top + std::max<int64_t>(height, 0), state.height);
  if (region.Empty()) {
    region.right = region.left;
    region.bottom = region.top;
  }
  return region;
}

Region InnerRectangle(const Region& clamped) {
  if (clamped.circle) return clamped;
  Region inner = clamped;
  inner.left += 2;
  inner.top += 2;
  inner.right -= 1;
  inner.bottom -= 1;
  if (inner.Empty()) inner.right = inner.left, inner.bottom = inner.top;
  return inner;
}

Region ReadRegion(const VisionState& state, int slot, int x, int y, int s1, int s2, Clamp clamp) {
  const PixelPoint at = ToPixel(state, slot, x, y);
  if (s2 >= 1) return Rectangle(state, at, s1, s2, clamp);
  return Circle(state, at, s1, s2, clamp);
}

}  // namespace pixora
