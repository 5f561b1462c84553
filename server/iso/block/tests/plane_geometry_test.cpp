// Plane geometry: the operations' cases, their failure codes and the untouched outputs of a
// failure or a value that is not finite, and a seeded check of the corner construction.
#include "server/iso/block/plane_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

namespace {

// Checks the plane geometry in three ways: fixed cases worked out by hand, bit-for-bit comparison
// with plain reference calculations, and seeded random corners tested against properties that hold
// for any correct fillet. Outputs are filled with marker values beforehand, so a failing operation
// that writes to them is noticed. The generators have fixed seeds, so a failure comes back on the
// next run. The order of the draws is part of that: one more draw changes all the values after it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// For results of about unit size. Points compared through ExpectPoint get the wider 1e-9.
constexpr double kEps = 1e-12;

PlanePoint Pt(double p, double q, double third = 0.0) { return {p, q, third}; }
PlaneCircle Circle(double p, double q, double r) { return {p, q, 0.0, r}; }
// The direction from a to b matters: it decides which side is left for the fillets and which
// crossing with a circle comes first. If the points coincide the test fails, but a line of zeros
// is still returned.
PlaneLine Line(PlanePoint a, PlanePoint b) {
  PlaneLine l{};
  EXPECT_EQ(LineThrough2Points(a, b, l), GeometryResult::Done);
  return l;
}
void ExpectPoint(const PlanePoint& x, double p, double q, double tol = 1e-9) {
  EXPECT_NEAR(x.p, p, tol);
  EXPECT_NEAR(x.q, q, tol);
}
// Compared exactly, with no tolerance, so any write shows. No case here has -77 as a true
// coordinate.
constexpr PlanePoint kUntouched{-77.0, -77.0, -77.0};
void ExpectUntouched(const PlanePoint& x) {
  EXPECT_EQ(x.p, -77.0);
  EXPECT_EQ(x.q, -77.0);
  EXPECT_EQ(x.third, -77.0);
}

TEST(PlaneGeometry, LinesThroughPointsAndTheirCrossing) {
  // A line is held as the sine and cosine of its direction and an offset d, and a point lies on it
  // when c * q - s * p = d. Along the p axis that gives 0, 1 and 0.
  PlaneLine l{7.0, 7.0, 7.0};
  EXPECT_EQ(LineThrough2Points(Pt(0, 0), Pt(10, 0), l), GeometryResult::Done);
  EXPECT_EQ(l.s, 0.0);
  EXPECT_EQ(l.c, 1.0);
  EXPECT_EQ(l.d, 0.0);
  PlaneLine kept{7.0, 7.0, 7.0};
  // The points differ, but a distance of 0.00005 is within the tolerance, so they count as one and
  // give no direction.
  EXPECT_EQ(LineThrough2Points(Pt(0, 0), Pt(0, 0.00005), kept), GeometryResult::PointsCoincide);
  EXPECT_EQ(kept.s, 7.0);

  PlanePoint x = Pt(0, 0, 42.0);
  // The second line has s = 1, c = 0 and d = -5, which puts it at p = 5. It meets the first line,
  // q = 0, at (5, 0).
  EXPECT_EQ(IntersectLines(Line(Pt(0, 0), Pt(1, 0)), Line(Pt(5, 0), Pt(5, 1)), x),
            GeometryResult::Done);
  ExpectPoint(x, 5.0, 0.0);
  EXPECT_EQ(x.third, 42.0) << "the third coordinate is left as it was";
  PlanePoint y = kUntouched;
  EXPECT_EQ(IntersectLines(Line(Pt(0, 0), Pt(1, 0)), Line(Pt(0, 3), Pt(4, 3)), y),
            GeometryResult::Parallel);
  ExpectUntouched(y);

  PlaneLine at{};
  EXPECT_EQ(LineThroughPointAtAngle(std::atan2(1.0, 1.0), Pt(1, 0), at), GeometryResult::Done);
  // With s and c both near 0.7071, d is -0.7071 at (1, 0). The point (2, 1) gives 0.7071 - 1.4142,
  // the same value.
  EXPECT_NEAR(at.c * 1.0 - at.s * 2.0, at.d, kEps) << "(2, 1) lies on the 45 degree line";
}

TEST(PlaneGeometry, LineAndCircleCrossings) {
  PlanePoint x1 = kUntouched, x2 = kUntouched;
  EXPECT_EQ(IntersectLineCircle(Line(Pt(-10, 0), Pt(10, 0)), Circle(0, 0, 5), x1, x2),
            GeometryResult::Done);
  // The crossings come in the order in which the line meets them, here from -10 towards 10, so -5
  // is the first.
  ExpectPoint(x1, -5.0, 0.0);
  ExpectPoint(x2, 5.0, 0.0);
  PlanePoint t1 = kUntouched, t2 = kUntouched;
  // The line's distance from the centre, 5, equals the radius. Touching is treated like missing,
  // and neither point is written.
  EXPECT_EQ(IntersectLineCircle(Line(Pt(-10, 5), Pt(10, 5)), Circle(0, 0, 5), t1, t2),
            GeometryResult::LineMissesCircle)
      << "a tangent line does not cut";
  ExpectUntouched(t1);

  EXPECT_EQ(IntersectCircles(Circle(0, 0, 5), Circle(8, 0, 5), x1, x2), GeometryResult::Done);
  // Equal radii put the crossings above the midpoint of the centres, at p = 4, and sqrt(25 - 16) =
  // 3 gives the height.
  ExpectPoint(x1, 4.0, 3.0);  // left of the direction from the first centre to the second
  ExpectPoint(x2, 4.0, -3.0);
  // Two ways to miss: one circle inside the other about the same centre, then centres 5 apart with
  // radii that only reach 2.
  EXPECT_EQ(IntersectCircles(Circle(0, 0, 5), Circle(0, 0, 3), t1, t2),
            GeometryResult::CirclesMiss);
  EXPECT_EQ(IntersectCircles(Circle(0, 0, 1), Circle(5, 0, 1), t1, t2),
            GeometryResult::CirclesMiss);
  ExpectUntouched(t1);
}

TEST(PlaneGeometry, CircleThroughThreePointsSignsAndCollinearity) {
  PlaneCircle c{};
  // The sign of the radius carries the turning direction: these points run counter-clockwise and
  // give 1, and the same points in reverse order give -1.
  EXPECT_EQ(CircleThrough3Points(Pt(1, 0), Pt(0, 1), Pt(-1, 0), c), GeometryResult::Done);
  EXPECT_NEAR(c.p, 0.0, kEps);
  EXPECT_NEAR(c.q, 0.0, kEps);
  EXPECT_NEAR(c.radius, 1.0, kEps);
  EXPECT_EQ(CircleThrough3Points(Pt(-1, 0), Pt(0, 1), Pt(1, 0), c), GeometryResult::Done);
  EXPECT_NEAR(c.radius, -1.0, kEps);

  struct Case {
    PlanePoint a, b, e;
  } cases[] = {
      {Pt(0, 0), Pt(1, 1), Pt(2, 2)},
      {Pt(0, 0), Pt(1, 1e-9), Pt(2, 0)},  // nearly collinear: the centre would be far off
      {Pt(3, 3), Pt(3, 3), Pt(5, 1)},     // coincident points
      {Pt(kNaN, 0), Pt(1, 1), Pt(2, 0)},
  };
  // In the second row the middle point stands 1e-9 above a chord of length 2, which would mean a
  // radius of about 5e8. Such a circle is refused like a straight line, and the output keeps its
  // markers.
  for (const Case& k : cases) {
    PlaneCircle kept{-77.0, -77.0, -77.0, -77.0};
    EXPECT_EQ(CircleThrough3Points(k.a, k.b, k.e, kept), GeometryResult::Collinear)
        << k.b.p << ", " << k.b.q;
    EXPECT_EQ(kept.radius, -77.0);
  }
}

TEST(PlaneGeometry, ArcCentresHalfTurnsAndTurnSense) {
  PlaneCircle k1{}, k2{};
  // The chord of 2 is the diameter for a radius of 1, so both centres fall on its midpoint. With a
  // radius of 5 they part to about 4.9 on either side of it.
  EXPECT_EQ(ArcCentreFrom2Points(Pt(0, 0), Pt(2, 0), 1.0, k1, k2), GeometryResult::Done);
  EXPECT_NEAR(k1.p, 1.0, kEps);
  EXPECT_NEAR(k1.q, 0.0, kEps);
  EXPECT_NEAR(k2.p, 1.0, kEps);
  EXPECT_NEAR(k2.q, 0.0, kEps);
  EXPECT_EQ(ArcCentreFrom2Points(Pt(0, 0), Pt(2, 0), 5.0, k1, k2), GeometryResult::Done);
  EXPECT_GT(k1.q, 0.0) << "the first centre lies left of the chord";
  EXPECT_LT(k2.q, 0.0);
  EXPECT_EQ(ArcCentreFrom2Points(Pt(1, 1), Pt(1, 1), 1.0, k1, k2), GeometryResult::PointsCoincide);

  // From (1, 0) to (0, 1) is a quarter turn counter-clockwise, code 3, and three quarters
  // clockwise, code 2. Equal ends and the line code 1 both answer 0, so a caller must handle a
  // full circle separately.
  EXPECT_EQ(IsArcOverHalfTurn(Pt(1, 0), Pt(0, 1), Pt(0, 0), 3), 0);
  EXPECT_EQ(IsArcOverHalfTurn(Pt(1, 0), Pt(0, 1), Pt(0, 0), 2), 1);
  EXPECT_EQ(IsArcOverHalfTurn(Pt(1, 0), Pt(1, 0), Pt(0, 0), 2), 0);
  EXPECT_EQ(IsArcOverHalfTurn(Pt(1, 0), Pt(0, 1), Pt(0, 0), 1), 0);
  EXPECT_EQ(ArcTurnSense(Pt(1, 0), Pt(0, 1), Pt(0, 0)), 3);
  EXPECT_EQ(ArcTurnSense(Pt(0, 1), Pt(1, 0), Pt(0, 0)), 2);

  // (0, 1) lies on the counter-clockwise arc from (1, 0) to (-1, 0), not on the clockwise one.
  EXPECT_EQ(IsPointOnArc(Pt(0, 1), Pt(1, 0), Pt(-1, 0), Pt(0, 0), 3), 1);
  EXPECT_EQ(IsPointOnArc(Pt(0, -1), Pt(1, 0), Pt(-1, 0), Pt(0, 0), 3), 0);
  EXPECT_EQ(IsPointOnArc(Pt(0, 2), Pt(1, 0), Pt(-1, 0), Pt(0, 0), 3), 0) << "off the circle";
  EXPECT_EQ(IsPointOnArc(Pt(0, 1), Pt(1, 0), Pt(-2, 0), Pt(0, 0), 3), 0) << "ends off the circle";
  EXPECT_EQ(ArePointsOnSameRay(Pt(2, 0), Pt(0, 0), Pt(5, 0)), 1);
  EXPECT_EQ(ArePointsOnSameRay(Pt(7, 0), Pt(0, 0), Pt(5, 0)), 0) << "beyond the end";
  // The answer is the number of the nearer point, 1 or 2, not an index from 0.
  EXPECT_EQ(NearerOfTwoPoints(Pt(0, 0), Pt(3, 0), Pt(2, 0)), 2);
  EXPECT_EQ(NearerOfTwoPoints(Pt(0, 0), Pt(3, 0), Pt(1, 0)), 1);
}

TEST(PlaneGeometry, TangentAndContactPoints) {
  PlanePoint x = kUntouched;
  // The centre (3, -2) lies exactly one radius from the line, so the foot of its perpendicular,
  // (3, 0), is the tangent point. In the next case the distance is 5 against a radius of 2, and
  // nothing is written.
  EXPECT_EQ(OffsetPointOnLine(Line(Pt(0, 0), Pt(10, 0)), Circle(3, -2, 2), x),
            GeometryResult::Done);
  ExpectPoint(x, 3.0, 0.0);
  x = kUntouched;
  EXPECT_EQ(OffsetPointOnLine(Line(Pt(0, 0), Pt(10, 0)), Circle(3, 5, 2), x),
            GeometryResult::NoTangentPoint);
  ExpectUntouched(x);

  // The distance between the centres, 5, is the sum of the radii, so the contact lies 2 along the
  // way from the first.
  EXPECT_EQ(ContactPointOf2Circles(Circle(0, 0, 2), Circle(5, 0, 3), x), GeometryResult::Done);
  ExpectPoint(x, 2.0, 0.0);
  // The point divides the way between the centres in the ratio of the radii: 9 * 2 / (2 + 3) =
  // 3.6. Unlike the other failures here, this one leaves a written output, so callers must look at
  // the code before using the point.
  EXPECT_EQ(ContactPointOf2Circles(Circle(0, 0, 2), Circle(9, 0, 3), x),
            GeometryResult::CirclesApart);
  ExpectPoint(x, 3.6, 0.0);  // the point is written before the last check
  // With both radii zero there is no ratio to divide by; the same failure code answers.
  EXPECT_EQ(ContactPointOf2Circles(Circle(0, 0, 0), Circle(9, 0, 0), x),
            GeometryResult::CirclesApart);
}

TEST(PlaneGeometry, ArcCircleOfAnElement) {
  PlaneCircle c{};
  // The 0 after the kind selects the given centre, so the radius comes from the distance of the
  // start to it. With a 1 there, as below, the radius of 5 counts and the centre is computed.
  EXPECT_EQ(ArcCircleOfElement(Pt(1, 0), Pt(0, 1), 2, 0, 0.0, Pt(0, 0), c), GeometryResult::Done);
  EXPECT_NEAR(c.radius, -1.0, kEps) << "clockwise arcs carry a negative radius";
  // Radius given: the centre that makes the arc at most half a turn.
  EXPECT_EQ(ArcCircleOfElement(Pt(0, 0), Pt(2, 0), 3, 1, 5.0, Pt(0, 0), c), GeometryResult::Done);
  EXPECT_NEAR(c.radius, 5.0, kEps);
  // Two centres fit a radius of 5. The choice is checked by what it must achieve, an arc of no
  // more than half a turn, rather than by coordinates.
  EXPECT_EQ(IsArcOverHalfTurn(Pt(0, 0), Pt(2, 0), Pt(c.p, c.q), 3), 0);
  PlaneCircle kept{-77.0, -77.0, -77.0, -77.0};
  EXPECT_EQ(ArcCircleOfElement(Pt(0, 0), Pt(0, 0), 3, 1, 5.0, Pt(0, 0), kept),
            GeometryResult::PointsCoincide);
  EXPECT_EQ(kept.radius, -77.0);
}

TEST(PlaneGeometry, FilletsOfLinesAndCircles) {
  const PlaneLine l1 = Line(Pt(0, 0), Pt(10, 0));
  const PlaneLine l2 = Line(Pt(10, 0), Pt(10, 10));
  FilletCandidate k{};
  // The fillet's centre lies 1 to the left of both lines, above the first and before p = 10 of the
  // second. The opposite form takes the right side of the first line and keeps the left of the
  // second, which gives (9, -1).
  ASSERT_EQ(FilletLines(l1, l2, 1.0, k), GeometryResult::Done);
  ExpectPoint(k.m, 9.0, 1.0);
  ExpectPoint(k.t1, 9.0, 0.0);
  ExpectPoint(k.t2, 10.0, 1.0);
  ASSERT_EQ(FilletLinesOpposite(l1, l2, 1.0, k), GeometryResult::Done);
  ExpectPoint(k.m, 9.0, -1.0);
  ExpectPoint(k.t1, 9.0, 0.0);
  ExpectPoint(k.t2, 10.0, -1.0);

  FilletCandidate kept{kUntouched, kUntouched, kUntouched};
  // The cosine is worked out from the sine to keep the direction at unit length. Against l1 the
  // determinant then has the size of the sine, 0.00005.
  const PlaneLine nearlyParallel{0.00005, std::sqrt(1 - 0.00005 * 0.00005), 3.0};
  EXPECT_EQ(FilletLines(l1, nearlyParallel, 1.0, kept), GeometryResult::Parallel)
      << "a determinant below 0.0001 counts as parallel";
  EXPECT_EQ(FilletLinesOpposite(l1, l1, 1.0, kept), GeometryResult::Parallel);
  EXPECT_EQ(FilletCircles(Circle(0, 0, 5), Circle(0.00005, 0, 3), 1.0, kept),
            GeometryResult::CirclesMiss)
      << "concentric circles";
  EXPECT_EQ(FilletCirclesOpposite(Circle(0, 0, 5), Circle(0, 0, 3), 1.0, kept),
            GeometryResult::CirclesMiss);
  ExpectUntouched(kept.m);

  // Two circles of radius 5, centres 8 apart: the fillet of 1 touches both from outside.
  ASSERT_EQ(FilletCircles(Circle(0, 0, 5), Circle(8, 0, 5), 1.0, k), GeometryResult::Done);
  // The fillet's centre must be 5 + 1 = 6 from the circle's centre, and each tangent point 5 from
  // its own circle's. Which of the two possible sides is taken is left open.
  EXPECT_NEAR(std::hypot(k.m.p, k.m.q), 6.0, 1e-9);
  EXPECT_NEAR(std::hypot(k.t1.p, k.t1.q), 5.0, 1e-9);
  EXPECT_NEAR(std::hypot(k.t2.p - 8.0, k.t2.q), 5.0, 1e-9);

  // A line y = 0 and a circle of radius 2 at (0, 3): the fillet of 1 left of the line.
  ASSERT_EQ(FilletLineCircle(l1, Circle(0, 3, 2), 1.0, k), GeometryResult::Done);
  // One to the left of the line is q = 1, already 2 below the circle's centre. Touching from
  // outside needs a distance of 2 + 1 = 3, so p is plus or minus sqrt(5); the checks accept
  // either.
  EXPECT_NEAR(k.m.q, 1.0, 1e-9);
  EXPECT_NEAR(k.t1.q, 0.0, 1e-9);
  EXPECT_NEAR(std::hypot(k.t2.p, k.t2.q - 3.0), 2.0, 1e-9);
}

TEST(PlaneGeometry, NotFiniteGivesTheFailureCodeAndWritesNothing) {
  const PlaneLine good = Line(Pt(0, 0), Pt(10, 0));
  const PlaneLine bad{kNaN, 1.0, 0.0};
  // The same marked outputs go through all the calls below and are checked once at the end, so a
  // write by any of them shows.
  PlanePoint x1 = kUntouched, x2 = kUntouched;
  PlaneLine l{7.0, 7.0, 7.0};
  FilletCandidate k{kUntouched, kUntouched, kUntouched};
  PlaneCircle c{-77.0, -77.0, -77.0, -77.0}, c2 = c;
  EXPECT_EQ(LineThrough2Points(Pt(kNaN, 0), Pt(1, 0), l), GeometryResult::PointsCoincide);
  EXPECT_EQ(LineThroughPointAtAngle(kInf, Pt(0, 0), l), GeometryResult::PointsCoincide);
  EXPECT_EQ(l.s, 7.0);
  EXPECT_EQ(IntersectLines(good, bad, x1), GeometryResult::Parallel);
  EXPECT_EQ(IntersectLineCircle(good, Circle(0, 0, kNaN), x1, x2),
            GeometryResult::LineMissesCircle);
  EXPECT_EQ(IntersectCircles(Circle(0, 0, 5), Circle(kInf, 0, 5), x1, x2),
            GeometryResult::CirclesMiss);
  EXPECT_EQ(ArcCentreFrom2Points(Pt(0, 0), Pt(2, 0), kNaN, c, c2), GeometryResult::PointsCoincide);
  EXPECT_EQ(OffsetPointOnLine(bad, Circle(3, -2, 2), x1), GeometryResult::NoTangentPoint);
  EXPECT_EQ(ContactPointOf2Circles(Circle(0, 0, kNaN), Circle(5, 0, 3), x1),
            GeometryResult::CirclesApart);
  EXPECT_EQ(FilletLines(good, bad, 1.0, k), GeometryResult::Parallel);
  EXPECT_EQ(FilletCircles(Circle(0, 0, 5), Circle(8, 0, 5), kNaN, k), GeometryResult::CirclesMiss);
  EXPECT_EQ(FilletLineCircle(good, Circle(0, 3, kInf), 1.0, k), GeometryResult::CirclesMiss);
  EXPECT_EQ(FilletLineCircleOpposite(bad, Circle(0, 3, 2), 1.0, k), GeometryResult::CirclesMiss);
  EXPECT_EQ(IsPointOnArc(Pt(kNaN, 0), Pt(1, 0), Pt(-1, 0), Pt(0, 0), 3), 0);
  ExpectUntouched(x1);
  ExpectUntouched(x2);
  ExpectUntouched(k.t1);
  ExpectUntouched(k.m);
  EXPECT_EQ(c.radius, -77.0);

  // 9 is no turn sense, which are 2 and 3. It must survive both a bad end point and a bad
  // distance.
  int16_t sense = 9;
  const CornerElement line{1, 0, 0.0, Pt(0, 0)};
  EXPECT_EQ(ComputeCompensatedCorner(Pt(0, 0), Pt(10, 0), Pt(10, kNaN), 1.0, line, line, k, sense),
            0);
  EXPECT_EQ(ComputeCompensatedCorner(Pt(0, 0), Pt(10, 0), Pt(10, 10), kNaN, line, line, k, sense),
            0);
  EXPECT_EQ(sense, 9);
  ExpectUntouched(k.m);
}

// The line operations with every input tested for being finite first, as they once were.
GeometryResult CheckedLineThrough2Points(const PlanePoint& a, const PlanePoint& b,
                                         PlaneLine& line) {
  if (!std::isfinite(a.p) || !std::isfinite(a.q) || !std::isfinite(b.p) || !std::isfinite(b.q)) {
    return GeometryResult::PointsCoincide;
  }
  return LineThrough2Points(a, b, line);
}
GeometryResult CheckedIntersectLines(const PlaneLine& l1, const PlaneLine& l2, PlanePoint& x) {
  for (double v : {l1.s, l1.c, l1.d, l2.s, l2.c, l2.d}) {
    if (!std::isfinite(v)) return GeometryResult::Parallel;
  }
  return IntersectLines(l1, l2, x);
}

// Compares the representation, not the value: 0.0 and -0.0 differ, and a NaN equals itself when
// its bits match. With == both would come out the other way round.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every mix of values that are not finite, zeros (0 times infinity), overflowing and tiny ones
// in every slot: the operations answer as with their inputs tested first.
TEST(PlaneGeometry, LineOperationsAnswerNotFiniteInputsAsIfTestedFirst) {
  const double values[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -0.6, 1e300, 1e-300};
  for (double ap : values) {
    for (double aq : values) {
      for (double bp : values) {
        for (double bq : values) {
          // Both outputs start with the same marks, so comparing bits also covers the failures: if
          // only one side writes, they differ.
          PlaneLine got{7.0, 7.0, 7.0};
          PlaneLine want{7.0, 7.0, 7.0};
          ASSERT_EQ(LineThrough2Points(Pt(ap, aq), Pt(bp, bq), got),
                    CheckedLineThrough2Points(Pt(ap, aq), Pt(bp, bq), want))
              << ap << " " << aq << " " << bp << " " << bq;
          ASSERT_TRUE(SameBits(got.s, want.s) && SameBits(got.c, want.c) &&
                      SameBits(got.d, want.d));
        }
      }
    }
  }
  // Without this count the test would also pass if all 9^6 = 531441 pairs of lines were refused on
  // both sides, with no crossing compared at all.
  int done = 0;
  for (double s1 : values) {
    for (double c1 : values) {
      for (double d1 : values) {
        for (double s2 : values) {
          for (double c2 : values) {
            for (double d2 : values) {
              PlanePoint got = kUntouched;
              PlanePoint want = kUntouched;
              const PlaneLine l1{s1, c1, d1};
              const PlaneLine l2{s2, c2, d2};
              const GeometryResult r = IntersectLines(l1, l2, got);
              ASSERT_EQ(r, CheckedIntersectLines(l1, l2, want))
                  << s1 << " " << c1 << " " << d1 << " " << s2 << " " << c2 << " " << d2;
              ASSERT_TRUE(SameBits(got.p, want.p) && SameBits(got.q, want.q) &&
                          SameBits(got.third, want.third));
              if (r == GeometryResult::Done) ++done;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(done, 0) << "the grid holds crossings too";
}

// The root the lengths take without the errno test: std::sqrt's bits for sums of squares of
// every range, zero, the smallest subnormal, the largest finite, infinity and not a number.
TEST(PlaneGeometry, RootOfSquaresGivesTheLibrarysBits) {
  std::mt19937_64 rng(20261218);
  // Wide enough for both ends of the range: squares near 2^1080 overflow to infinity, and those
  // near 2^-1080 fall below the smallest subnormal, 2^-1074, and become zero.
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-540, 540);
  const auto expectSame = [](double v) {
    const double got = plane_geometry_detail::RootOfSquares(v);
    const double want = std::sqrt(v);
    // Any NaN matches any other, as its sign and payload are not part of the promise. All else
    // must agree in each bit, including -0.0, whose root is -0.0.
    ASSERT_TRUE(SameBits(got, want) || (std::isnan(got) && std::isnan(want)))
        << std::hexfloat << v << ": " << got << " against " << want;
  };
  for (int i = 0; i < 1000000; ++i) {
    const double x = std::ldexp(unit(rng), exponent(rng));
    const double y = std::ldexp(unit(rng), exponent(rng));
    // A fatal assertion inside the lambda only leaves the lambda. The wrapper ends the test as
    // well, which keeps one fault from being reported up to a million times.
    ASSERT_NO_FATAL_FAILURE(expectSame(x * x + y * y));
  }
  for (double v :
       {0.0, -0.0, 0x1p-1074, 0x1p-1022, 1.0, std::numeric_limits<double>::max(), kInf, kNaN}) {
    ASSERT_NO_FATAL_FAILURE(expectSame(v));
  }
}

// Seeded pairs over the whole range, near the bounds of the common path and as the
// compensation's lines give them: the same bits as the library's hypot.
TEST(PlaneGeometry, HypotGivesTheLibrarysBits) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-540, 540);
  std::uniform_int_distribution<int> apart(-60, 60);
  const auto expectSame = [](double x, double y) {
    const double got = Hypot(x, y);
    const double want = std::hypot(x, y);
    ASSERT_TRUE(SameBits(got, want) || (std::isnan(got) && std::isnan(want)))
        << std::hexfloat << x << " " << y << ": " << got << " against " << want;
  };
  for (int i = 0; i < 1000000; ++i) {
    // Short steps between coordinates of a part, as the plain offsets take them.
    const double base = 1000.0 * unit(rng);
    ASSERT_NO_FATAL_FAILURE(expectSame((base + unit(rng)) - base, 0.5 * unit(rng)));
    // Any magnitudes, the smaller up to 2^60 below the larger.
    const int e = exponent(rng);
    ASSERT_NO_FATAL_FAILURE(
        expectSame(std::ldexp(unit(rng), e), std::ldexp(unit(rng), e + apart(rng))));
  }
  // The first three are the limits of the common path as the lane test below writes them out: the
  // largest and smallest magnitude and the smallest ratio. The rest reach towards the ends of the
  // double range.
  const double bounds[] = {0x1p511, 0x1p-459, 0x1p-54, 1.0, 0x1p-513, 0x1p-1074, 0x1p1023};
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1.0, -3.0};
  for (double b : bounds) {
    // Each bound is tried exactly and one representable step to either side, so a comparison that
    // is strict where it should not be, or the reverse, is exercised.
    for (double x : {b, std::nextafter(b, 0.0), std::nextafter(b, kInf)}) {
      for (double scale : {1.0, 0x1p-54, 0x1p-53, 0x1p-55, 0.75, -1.0}) {
        ASSERT_NO_FATAL_FAILURE(expectSame(x, x * scale));
        // The same pair with its arguments swapped and a sign turned, as the result may depend on
        // neither.
        ASSERT_NO_FATAL_FAILURE(expectSame(x * scale, -x));
        ASSERT_NO_FATAL_FAILURE(expectSame(std::nextafter(x * scale, kInf), x));
      }
      for (double s : specials) ASSERT_NO_FATAL_FAILURE(expectSame(x, s));
    }
  }
  // Includes infinity with NaN, for which the library's hypot gives infinity and not NaN.
  for (double a : specials) {
    for (double b : specials) ASSERT_NO_FATAL_FAILURE(expectSame(a, b));
  }
}

#if defined(__SSE2__)
// Two lanes at once: when taken, each lane the library's bits; taken whenever both lanes lie on
// the common path, left (nothing written) when either lies off it, whichever lane that is.
TEST(PlaneGeometry, HypotOfLanesGivesTheLibrarysBitsInEachLane) {
  std::mt19937_64 rng(20261219);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-540, 540);
  std::uniform_int_distribution<int> apart(-60, 60);
  const auto expectSame = [](double x0, double y0, double x1, double y1) {
    // States on its own when the common path applies: the larger magnitude at most 2^511, the
    // smaller at least 2^-459 and strictly above 2^-54 of the larger. If the bounds in the header
    // change, these must change with them.
    const auto common = [](double x, double y) {
      // Tested first because std::max and std::min answer differently for a NaN depending on which
      // argument it is.
      if (!std::isfinite(x) || !std::isfinite(y)) return false;
      const double ax = std::max(std::fabs(x), std::fabs(y));
      const double ay = std::min(std::fabs(x), std::fabs(y));
      return ax <= 0x1p511 && ay >= 0x1p-459 && ay > ax * 0x1p-54;
    };
    // A length is never negative, so -7 in a lane can only mean that nothing was written there.
    __m128d h = _mm_set1_pd(-7.0);
    // _mm_set_pd takes the upper lane first, hence x1 before x0. The store below writes the lower
    // lane first, so lanes[0] belongs to x0 and y0.
    const bool taken = HypotOfLanes(_mm_set_pd(x1, x0), _mm_set_pd(y1, y0), h);
    // Where the fast path is switched off, the function must refuse every pair, and the test then
    // checks only that h is left alone.
    ASSERT_EQ(taken, kHypotFastPath && common(x0, y0) && common(x1, y1))
        << std::hexfloat << x0 << " " << y0 << " " << x1 << " " << y1;
    double lanes[2];
    _mm_storeu_pd(lanes, h);
    if (!taken) {
      ASSERT_TRUE(lanes[0] == -7.0 && lanes[1] == -7.0) << "nothing written";
      return;
    }
    ASSERT_TRUE(SameBits(lanes[0], std::hypot(x0, y0)) && SameBits(lanes[1], std::hypot(x1, y1)))
        << std::hexfloat << x0 << " " << y0 << " " << x1 << " " << y1 << ": " << lanes[0] << " "
        << lanes[1];
  };
  const auto step = [&] {
    const double base = 1000.0 * unit(rng);
    return std::pair<double, double>((base + unit(rng)) - base, 0.5 * unit(rng));
  };
  const auto anyPair = [&] {
    const int e = exponent(rng);
    return std::pair<double, double>(std::ldexp(unit(rng), e),
                                     std::ldexp(unit(rng), e + apart(rng)));
  };
  for (int i = 0; i < 1000000; ++i) {
    // The different periods, 2 and 3, bring all four mixes of short steps and arbitrary magnitudes
    // into the two lanes: i from 0 to 3 already covers each once.
    const auto [x0, y0] = i % 2 == 0 ? step() : anyPair();
    const auto [x1, y1] = i % 3 == 0 ? anyPair() : step();
    ASSERT_NO_FATAL_FAILURE(expectSame(x0, y0, x1, y1));
  }
  const double edges[] = {0x1p511,  std::nextafter(0x1p511, kInf),
                          0x1p-459, std::nextafter(0x1p-459, 0.0),
                          0.0,      -0.0,
                          kInf,     -kInf,
                          kNaN,     -3.0};
  for (double a : edges) {
    for (double b : edges) {
      // The pair 0.3, -0.4 lies on the common path, so the other lane alone decides. Swapping the
      // lanes shows that a refusal does not depend on which one holds the edge value.
      ASSERT_NO_FATAL_FAILURE(expectSame(a, b, 0.3, -0.4));
      ASSERT_NO_FATAL_FAILURE(expectSame(0.3, -0.4, a, b));
      // A ratio of exactly 2^-54 fails the strict comparison, while 2^-53 passes it if the
      // magnitudes allow.
      ASSERT_NO_FATAL_FAILURE(expectSame(a, a * 0x1p-54, b, b * 0x1p-53));
    }
  }
}
#endif

// The line through two points divides its differences as a pair: the same bits as each
// divided on its own, over seeded points of every magnitude and the special values.
TEST(PlaneGeometry, LineThroughTwoPointsDividesAsTheQuotientsOneByOne) {
  const auto expectSame = [](const PlanePoint& a, const PlanePoint& b) {
    const double dp = b.p - a.p;
    const double dq = b.q - a.q;
    // A plain root of the squares, not hypot: the two can differ in the last bit, and the
    // comparison below allows no such difference.
    const double len = std::sqrt(dp * dp + dq * dq);
    PlaneLine want{7.0, 7.0, 7.0};
    const PlaneLine quotients{dq / len, dp / len, (dp / len) * a.q - (dq / len) * a.p};
    const bool finite =
        std::isfinite(quotients.s) && std::isfinite(quotients.c) && std::isfinite(quotients.d);
    // A NaN length compares false and so counts as a failure. Infinite differences pass the length
    // test but give NaN quotients, which the second condition catches.
    if (len > kGeometryTolerance && finite) want = quotients;
    PlaneLine got{7.0, 7.0, 7.0};
    const GeometryResult r = LineThrough2Points(a, b, got);
    ASSERT_EQ(r == GeometryResult::Done, len > kGeometryTolerance && finite);
    ASSERT_TRUE(SameBits(got.s, want.s) && SameBits(got.c, want.c) && SameBits(got.d, want.d))
        << std::hexfloat << a.p << " " << a.q << " " << b.p << " " << b.q;
  };
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Squares of such values stay finite and above zero. The strongly negative exponents give
  // lengths below the tolerance, so the refusal is compared as well as the result.
  std::uniform_int_distribution<int> exponent(-300, 300);
  for (int i = 0; i < 300000; ++i) {
    const double base = 1000.0 * unit(rng);
    ASSERT_NO_FATAL_FAILURE(expectSame(Pt(base, -base), Pt(base + unit(rng), unit(rng) - base)));
    const int e = exponent(rng);
    ASSERT_NO_FATAL_FAILURE(expectSame(Pt(std::ldexp(unit(rng), e), std::ldexp(unit(rng), e)),
                                       Pt(std::ldexp(unit(rng), e), std::ldexp(unit(rng), e))));
  }
  const double values[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -0.6, 1e300, 1e-300};
  for (double ap : values) {
    for (double aq : values) {
      for (double bp : values) {
        for (double bq : values) ASSERT_NO_FATAL_FAILURE(expectSame(Pt(ap, aq), Pt(bp, bq)));
      }
    }
  }
}

TEST(PlaneGeometry, CornerOfTwoLines) {
  const CornerElement line{1, 0, 0.0, Pt(0, 0)};
  FilletCandidate k{kUntouched, kUntouched, kUntouched};
  int16_t sense = 0;
  ASSERT_EQ(ComputeCompensatedCorner(Pt(0, 0), Pt(10, 0), Pt(10, 10), 1.0, line, line, k, sense),
            1);
  // The path turns left from +p to +q, so the fillet lies left of both lines, as with FilletLines
  // above, and its sense is 3, counter-clockwise.
  ExpectPoint(k.m, 9.0, 1.0);  // the fillet inside the left turn
  ExpectPoint(k.t1, 9.0, 0.0);
  ExpectPoint(k.t2, 10.0, 1.0);
  // The markers had -77 here: a corner that succeeds also sets the third coordinate, which
  // IntersectLines leaves alone.
  EXPECT_EQ(k.m.third, 0.0);
  EXPECT_EQ(sense, 3);
  FilletCandidate kept{kUntouched, kUntouched, kUntouched};
  EXPECT_EQ(ComputeCompensatedCorner(Pt(0, 0), Pt(10, 0), Pt(20, 0), 1.0, line, line, kept, sense),
            0)
      << "collinear lines: every candidate is parallel";
  ExpectUntouched(kept.m);
}

// ---- seeded corners ----

struct Vec {
  double p, q;
};
// Counter-clockwise for a positive angle: (1, 0) turned by a quarter gives (0, 1).
Vec Rotate(Vec v, double a) {
  return {v.p * std::cos(a) - v.q * std::sin(a), v.p * std::sin(a) + v.q * std::cos(a)};
}

// An element ending (first) or starting (second) at v with the tangent dir there.
struct GeneratedElement {
  CornerElement element;
  PlanePoint far;  // its other end
  double radius;   // arcs: |R|
};

// dir must have unit length, or the lengths and radii drawn here would not be those of the
// element. For an element ending at v the tangent points into v, for one starting there away from
// it.
GeneratedElement MakeElement(std::mt19937& rng, PlanePoint v, Vec dir, bool endsAtV, bool arc) {
  // Long enough for any line corner drawn below. The tangent point lies r * tan(turn / 2) from v,
  // at most 10 * tan(87.5 degrees), about 229, and so stays within a line of at least 250.
  std::uniform_real_distribution<double> length(250.0, 500.0);
  std::uniform_real_distribution<double> sweep(0.3, 1.0);
  std::uniform_real_distribution<double> radius(60.0, 400.0);
  if (!arc) {
    const double len = length(rng);
    const double sign = endsAtV ? -1.0 : 1.0;
    return {{1, 0, 0.0, Pt(0, 0)}, Pt(v.p + sign * len * dir.p, v.q + sign * len * dir.q), 0.0};
  }
  const bool ccw = std::bernoulli_distribution(0.5)(rng);
  const double r = radius(rng);
  // The centre lies left of the tangent for a counter-clockwise arc, right for a clockwise.
  const Vec normal = ccw ? Vec{-dir.q, dir.p} : Vec{dir.q, -dir.p};
  const PlanePoint centre = Pt(v.p + r * normal.p, v.q + r * normal.q);
  const Vec toV{v.p - centre.p, v.q - centre.q};
  // Two signs multiply: counter-clockwise is positive, and walking back from an end at v reverses
  // it. A counter-clockwise arc that starts at v turns by +sweep to its far end; one that ends
  // there turns by -sweep.
  const double turn = (ccw ? 1.0 : -1.0) * (endsAtV ? -1.0 : 1.0) * sweep(rng);
  const Vec toFar = Rotate(toV, turn);
  return {{static_cast<int16_t>(ccw ? 3 : 2), 0, 0.0, centre},
          Pt(centre.p + toFar.p, centre.q + toFar.q),
          r};
}

// Distance of x from the element's carrier: for a line the cross product divided by the length,
// for an arc the gap to the circle. It does not tell whether x lies between the element's ends.
double OffElement(const GeneratedElement& g, const PlanePoint& v, const PlanePoint& x) {
  if (g.element.kind == 1) {
    const double dp = g.far.p - v.p, dq = g.far.q - v.q;
    return std::fabs(dp * (x.q - v.q) - dq * (x.p - v.p)) / std::hypot(dp, dq);
  }
  return std::fabs(std::hypot(x.p - g.element.centre.p, x.q - g.element.centre.q) - g.radius);
}

TEST(PlaneGeometry, SeededCornersKeepTheirInvariants) {
  std::mt19937 rng(20261216);
  // Kept away from 0 and 180 degrees, where two lines become parallel and have no fillet.
  std::uniform_real_distribution<double> turnDeg(5.0, 175.0);
  std::uniform_real_distribution<double> distance(0.1, 10.0);
  std::uniform_real_distribution<double> heading(-3.14159, 3.14159);
  std::uniform_real_distribution<double> place(-100.0, 100.0);
  int arcCornersBuilt = 0;
  for (int i = 0; i < 2000; ++i) {
    // i % 4 runs through the combinations: 0 is line and line, 1 arc and line, 2 line and arc, 3
    // arc and arc.
    const bool arc1 = i % 4 == 1 || i % 4 == 3;
    const bool arc2 = i % 4 >= 2;
    const PlanePoint v = Pt(place(rng), place(rng));
    const Vec d1 = Rotate({1.0, 0.0}, heading(rng));
    const double turn = turnDeg(rng) * 3.141592653589793 / 180.0;
    const Vec d2 = Rotate(d1, std::bernoulli_distribution(0.5)(rng) ? turn : -turn);
    const GeneratedElement first = MakeElement(rng, v, d1, true, arc1);
    const GeneratedElement second = MakeElement(rng, v, d2, false, arc2);
    const double r = distance(rng);
    FilletCandidate k{};
    int16_t sense = 0;
    const int16_t done = ComputeCompensatedCorner(first.far, v, second.far, r, first.element,
                                                  second.element, k, sense);
    SCOPED_TRACE(testing::Message() << "corner " << i << " turn " << turn << " r " << r);
    if (!arc1 && !arc2) {
      // Two lines always have room for their fillet at these lengths and angles. With an arc
      // involved the fillet may not fit, so a refusal is accepted there and the corner skipped.
      EXPECT_EQ(done, 1);
    }
    if (done != 1) continue;
    if (arc1 || arc2) ++arcCornersBuilt;
    for (const PlanePoint* x : {&k.t1, &k.t2, &k.m}) {
      EXPECT_TRUE(std::isfinite(x->p) && std::isfinite(x->q));
      EXPECT_EQ(x->third, 0.0);
    }
    // The properties of any fillet: both tangent points lie r from its centre, and each lies on
    // its own element. They need no reference result, so they hold whichever candidate was chosen.
    EXPECT_NEAR(std::hypot(k.m.p - k.t1.p, k.m.q - k.t1.q), r, 1e-9);
    EXPECT_NEAR(std::hypot(k.m.p - k.t2.p, k.m.q - k.t2.q), r, 1e-9);
    EXPECT_LE(OffElement(first, v, k.t1), 1e-9);
    EXPECT_LE(OffElement(second, v, k.t2), 1e-9);
    EXPECT_TRUE(sense == 2 || sense == 3);
  }
  // Refused arc corners are skipped silently above. If all of them were refused, the loop would
  // pass without checking one, and this count prevents that.
  EXPECT_GT(arcCornersBuilt, 0) << "the arc corners take part in the check";
}

}  // namespace
