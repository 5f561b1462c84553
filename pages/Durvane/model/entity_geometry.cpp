/*
 * Turns a linear dimension into a flat list of primitives, bounds dimensions, limits block nesting
 * and composes the placements of INSERTs. BuildDimensionGeometry drops the two measured points
 * onto the dimension line; lines, text and arrowheads all derive from those two feet. Its output
 * is either complete or empty, because its last step checks the corners of what was built.
 * BlockWalk is asked with Check before Open, and each Open needs its Close. InsertPlacement needs
 * the placement of the enclosing level, so callers compose from the outside in.
 */
#include "entity_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace durvane {

namespace {
// The half turn as the construction has always added it: pi to ten decimals.
constexpr double kHalfTurn = 3.1415926535;

Point3 Xy(double x, double y) { return {x, y, 0}; }

bool Finite(const Point3& p) { return std::isfinite(p.x) && std::isfinite(p.y); }
}  // namespace

// Shapes of size 1 with the tip at the origin, pointing along +x. The solids repeat their third
// corner, which makes the four-cornered SOLID a triangle.
const ArrowheadShape kArrowheadShapes[4] = {
    {"ClosedFilled", 1, ENT_SOLID, {{0, 0}, {-1, -0.1667}, {-1, 0.1667}, {-1, 0.1667}}},
    {"ClosedFilled", 2, ENT_SOLID, {{0, 0}, {-1, -0.1667}, {-1, 0.1667}, {-1, 0.1667}}},
    {"Oblique", 1, ENT_LINE, {{-0.5, -0.5}, {0.5, 0.5}, {0, 0}, {0, 0}}},
    {"Oblique", 2, ENT_LINE, {{-0.5, -0.5}, {0.5, 0.5}, {0, 0}, {0, 0}}},
};

// Each point is turned, then scaled, then moved to (x, y). With rotation 0 and size 2 at (10, 5)
// the solid's corners are (10, 5), (8, 4.6666) and (8, 5.3334).
void DrawArrowhead(std::vector<Primitive>& out, double x, double y, double rotation, double size,
                   const char* name, int endIndex, int16_t colour) {
  const double c = std::cos(rotation), s = std::sin(rotation);
  for (const ArrowheadShape& shape : kArrowheadShapes) {
    if (std::strcmp(shape.name, name) != 0 || shape.endIndex != endIndex) continue;
    Primitive p{shape.kind, colour, {}};
    // A line fills two corners; the others keep the zeros of the initialiser, so the finite check
    // over all four corners still holds.
    const int count = shape.kind == ENT_SOLID ? 4 : 2;
    for (int i = 0; i < count; ++i) {
      const double px = shape.points[i][0], py = shape.points[i][1];
      p.corner[i] = Xy((c * px - s * py) * size + x, (c * py + s * px) * size + y);
    }
    out.push_back(p);
  }
}

bool BuildDimensionGeometry(const DimensionData& d, const DimStyleRecord& style, int16_t colour,
                            std::vector<Primitive>& out) {
  out.clear();
  // The check at the end looks at corners only, so a text height that is not finite, or an arrow
  // size no built-in shape uses, has to be refused here.
  if (!std::isfinite(style.arrowSize) || !std::isfinite(style.textHeight)) return false;
  const Point3 e1 = d.extLine1Origin, e2 = d.extLine2Origin, l = d.dimLinePoint;
  if (e1.x == e2.x && e1.y == e2.y) return false;
  const double theta = d.angle * kDegreesToRadians;
  const double t = std::tan(theta);
  Point3 p1, p2, a1, b1, a2, b2;
  // A horizontal dimension line needs its own branch, since the general formula divides by t.
  if (t == 0) {
    p1 = Xy(e1.x, l.y);
    p2 = Xy(e2.x, l.y);
    // copysign turns both distances toward the dimension line's side. With e1.y 0, l.y 10, offset
    // 1 and extension 2 the extension line runs from 1 to 12; with l.y -10, from -1 to -12.
    a1 = Xy(e1.x, e1.y + std::copysign(style.extLineOffset, l.y - e1.y));
    b1 = Xy(e1.x, l.y + std::copysign(style.extLineExtension, l.y - e1.y));
    a2 = Xy(e2.x, e2.y + std::copysign(style.extLineOffset, l.y - e2.y));
    b2 = Xy(e2.x, l.y + std::copysign(style.extLineExtension, l.y - e2.y));
  } else {
    // The foot is where the line of slope t through l meets the perpendicular of slope -1/t
    // through e. With t 1, l (0, 0) and e (4, 0), k is 2 and the foot (2, 2).
    const double k = 1 / t + t;
    const auto foot = [&](const Point3& e) {
      const double x = (e.x / t + (e.y - l.y) + t * l.x) / k;
      return Xy(x, (x - l.x) * t + l.y);
    };
    p1 = foot(e1);
    p2 = foot(e2);
    const auto ends = [&](const Point3& e, const Point3& p, Point3& a, Point3& b) {
      // atan loses the direction, which sigma gives back, so u points from the measured point to
      // its foot. A point already on the line gives 0/0, and that NaN fails the final check.
      const double phi = std::atan((p.y - e.y) / (p.x - e.x));
      const double sigma = p.x > e.x ? 1.0 : -1.0;
      const Point3 u = Xy(sigma * std::cos(phi), sigma * std::sin(phi));
      a = Xy(e.x + style.extLineOffset * u.x, e.y + style.extLineOffset * u.y);
      b = Xy(p.x + style.extLineExtension * u.x, p.y + style.extLineExtension * u.y);
    };
    ends(e1, p1, a1, b1);
    ends(e2, p2, a2, b2);
  }
  const Point3 m = Xy((p1.x + p2.x) / 2, (p1.y + p2.y) / 2);
  out.push_back({ENT_POINT, colour, {Xy(e1.x, e1.y)}});
  out.push_back({ENT_POINT, colour, {Xy(e2.x, e2.y)}});
  Primitive text{ENT_TEXT, static_cast<int16_t>(style.textColour),
                 {},       style.textHeight,
                 d.angle,  style.textStyleId,
                 d.text};
  const int16_t lineColour = static_cast<int16_t>(style.dimLineColour);
  // Only the low byte selects: 1 puts the text beside an unbroken line, 0 puts it in a gap. Other
  // values add neither dimension line nor text, but arrowheads and extension lines still follow.
  switch (static_cast<int8_t>(style.textPlacement & 0xFF)) {
    case 1: {
      out.push_back({ENT_LINE, lineColour, {p1, p2}});
      const double up = (d.angle + 90) * kDegreesToRadians;
      const double r = style.textHeight / 2 + style.textGap;
      text.corner[0] = Xy(m.x + r * std::cos(up), m.y + r * std::sin(up));
      out.push_back(text);
      break;
    }
    case 0: {
      // Half the gap, estimated from the byte count: 5 characters of height 2.5 with text gap
      // 0.625 give 3.75 + 1.25 = 5. At angle 0, feet at x 0 and 20 then leave the line open from 5
      // to 15. strnlen stops at the array's end if no terminator is found.
      const double g =
          static_cast<double>(strnlen(d.text, sizeof d.text)) * style.textHeight * 0.3 +
          2 * style.textGap;
      const double c = std::cos(theta), s = std::sin(theta);
      const Point3 g1 =
          Xy(m.x + g * std::copysign(c, p1.x - p2.x), m.y + g * std::copysign(s, p1.x - p2.x));
      const Point3 g2 =
          Xy(m.x + g * std::copysign(c, p2.x - p1.x), m.y + g * std::copysign(s, p2.x - p1.x));
      out.push_back({ENT_LINE, lineColour, {p1, g1}});
      out.push_back({ENT_LINE, lineColour, {g2, p2}});
      text.corner[0] = m;
      out.push_back(text);
      break;
    }
    default:
      break;
  }
  const double a = std::atan((p2.y - p1.y) / (p2.x - p1.x));
  double r1, r2;
  // The arrowheads point away from each other, and atan alone cannot tell which end is which. For
  // p1 (0, 0) and p2 (10, 0), a is 0, so the first is turned by a half turn and the second not at
  // all. Equal x values are decided by y.
  if (p2.x > p1.x) {
    r1 = a + kHalfTurn, r2 = a;
  } else if (p2.x < p1.x) {
    r1 = a, r2 = a + kHalfTurn;
  } else {
    r1 = p2.y <= p1.y ? a + kHalfTurn : a;
    r2 = p2.y <= p1.y ? a : a + kHalfTurn;
  }
  DrawArrowhead(out, p1.x, p1.y, r1, style.arrowSize, style.arrowBlock1, 1, lineColour);
  DrawArrowhead(out, p2.x, p2.y, r2, style.arrowSize, style.arrowBlock2, 2, lineColour);
  const int16_t extColour = static_cast<int16_t>(style.extLineColour);
  out.push_back({ENT_LINE, extColour, {b1, a1}});
  out.push_back({ENT_LINE, extColour, {b2, a2}});
  // Nothing not finite leaves the construction.
  for (const Primitive& p : out)
    for (const Point3& c : p.corner)
      if (!Finite(c)) {
        out.clear();
        return false;
      }
  return true;
}

void DimensionExtents(const DimensionData& d, const DimStyleRecord* style, double box[4]) {
  const Point3 pts[3] = {d.extLine1Origin, d.extLine2Origin, d.dimLinePoint};
  double top = pts[0].y, left = pts[0].x, bottom = pts[0].y, right = pts[0].x;
  for (const Point3& p : pts) {
    top = std::max(top, p.y), bottom = std::min(bottom, p.y);
    left = std::min(left, p.x), right = std::max(right, p.x);
  }
  // Without a style there is no margin. With gap 1 and height 2, the points (0, 0), (10, 0) and
  // (5, 4) give top 7, left -3, bottom -3, right 13.
  const double m = style ? style->textGap + style->textHeight : 0;
  box[0] = top + m, box[1] = left - m, box[2] = bottom - m, box[3] = right + m;
}

BlockWalk::Refusal BlockWalk::Check(uint32_t blockId) const {
  // Position equals the depth only for a block that is not open, so this also catches a block
  // reached again through others. Nesting is reported before a spent budget.
  if (open_.size() >= kMaxBlockNesting || Position(blockId) != open_.size()) return Refusal::Nested;
  return Spent() ? Refusal::Budget : Refusal::None;
}

size_t BlockWalk::Position(uint32_t blockId) const {
  return static_cast<size_t>(std::find(open_.begin(), open_.end(), blockId) - open_.begin());
}

double PointDistance(double x1, double y1, double x2, double y2) {
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

BlockPlacement InsertPlacement(const BlockPlacement& outer, const InsertData& insert,
                               const Point3& base) {
  const double r = insert.rotation * kDegreesToRadians;
  const double cs = std::cos(r), sn = std::sin(r);
  const double sx = insert.xScale, sy = insert.yScale;
  // Inner map: x' = cs·sx·(x − bx) − sn·sy·(y − by) + ix, y' = sn·sx·(x − bx) + cs·sy·(y − by) +
  // iy.
  const double ia = cs * sx, ib = -sn * sy, ic = sn * sx, id = cs * sy;
  // The translation is chosen so that the base point lands on the insertion point: base x 2, scale
  // 3, no rotation and insertion x 10 give 4, and 3 * 2 + 4 = 10.
  const double ie = insert.insertion.x - ia * base.x - ib * base.y;
  const double iff = insert.insertion.y - ic * base.x - id * base.y;
  BlockPlacement p;
  // The inner map applies first and the outer one to its result; swapping the factors would turn
  // and scale about the wrong origin.
  p.a = outer.a * ia + outer.b * ic;
  p.b = outer.a * ib + outer.b * id;
  p.c = outer.c * ia + outer.d * ic;
  p.d = outer.c * ib + outer.d * id;
  p.e = outer.a * ie + outer.b * iff + outer.e;
  p.f = outer.c * ie + outer.d * iff + outer.f;
  const double ax = std::fabs(sx), ay = std::fabs(sy);
  // The tolerance is relative to the larger scale, so tiny and huge scales are judged alike, and
  // two zero scales count as uniform.
  p.uniform = outer.uniform && std::fabs(ax - ay) <= 1e-12 * std::max(ax, ay);
  p.scaleX = outer.scaleX * ax;
  // Two mirrored levels cancel out. Both scales negative is a half turn, not a mirror, hence the
  // sign of the product.
  p.mirrored = outer.mirrored != (sx * sy < 0);
  return p;
}

}  // namespace durvane
