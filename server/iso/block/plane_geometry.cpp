// Plane geometry: the model.
//
// Records. Everything lives in the working plane, P the first coordinate and Q the second.
// A point is (P, Q, third); a circle is a centre and a radius; a line is (s, c, d) with
// s = sin t and c = cos t of its direction angle t, and every point of it satisfies
// c * Q - s * P = d. The line runs from the first point it was built from to the second.
//
//                 left normal N = (-s, c)
//                      ^
//                      |     X: c*X.Q - s*X.P - d  = signed distance of X to the left
//          A ----------+----------> B   direction (c, s)
//
// Moving a line by r to its left is d + r. A radius is signed where said: the circle through
// three points is positive when they turn counter-clockwise, the circle of an arc element is
// negative for a clockwise (kind 2) arc.
//
// Angles come from atan2(Q - centre Q, P - centre P); an angle difference is normalised
// into [0, 2 pi) with a dead band of 0.0001 at both ends.
//
// Fillets. A fillet of distance r is the circle of radius |r| tangent to two elements: its
// centre M sits on both elements moved by r (a line to its left, a circle's radius grown by
// r); T1 and T2 are the feet of M on the first and second element. The "opposite" forms move
// the first element the other way, so the four sign pairs give the four circles of a corner.
//
// Corner construction (ComputeCompensatedCorner), for element 1 from S to V and element 2
// from V to E:
//   1. build each element's line or circle; for a line meeting an arc, turn the line round
//      when the crossing nearer V is its second one, so that the two meet at V going on;
//   2. build four candidates K1..K4 (the four sign pairs of r), each from its first form
//      and, when that fails, from its second;
//   3. select the candidate whose T1 lies on element 1 and T2 on element 2 (the line tests
//      look at the ray through the element's end, the arc tests at the swept arc), and take
//      the turning sense of the arc from T1 to T2 about M.
//
// Results: 0 done, or the failure code of the operation; nothing is written on failure, and
// a value that is not finite (an input, or a result after a division) is a failure.
#include "server/iso/block/plane_geometry.h"

#include <cmath>
#include <initializer_list>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

bool Finite(double v) { return std::isfinite(v); }
bool Finite(const PlanePoint& x) { return Finite(x.p) && Finite(x.q); }
bool Finite(const PlaneLine& l) { return Finite(l.s) && Finite(l.c) && Finite(l.d); }
bool Finite(const PlaneCircle& c) { return Finite(c.p) && Finite(c.q) && Finite(c.radius); }
bool Finite(const FilletCandidate& k) { return Finite(k.t1) && Finite(k.t2) && Finite(k.m); }

double Distance(double p1, double q1, double p2, double q2) { return std::hypot(p2 - p1, q2 - q1); }
double Distance(const PlanePoint& a, const PlanePoint& b) { return Distance(a.p, a.q, b.p, b.q); }

PlanePoint CentreOf(const PlaneCircle& c) { return {c.p, c.q, c.third}; }

// Writes P and Q only: the third coordinate stays as the caller had it.
void SetPlane(PlanePoint& out, double p, double q) {
  out.p = p;
  out.q = q;
}
PlanePoint Flat(double p, double q) { return {p, q, 0.0}; }

double AngleAbout(const PlanePoint& x, const PlanePoint& centre) {
  return std::atan2(x.q - centre.q, x.p - centre.p);
}

double NormaliseAngle(double x) {
  if (std::fabs(x) < kGeometryTolerance) x = 0.0;
  if (x + kGeometryTolerance >= kTwoPi) x -= kTwoPi;
  if (x < 0.0) x += kTwoPi;
  return x;
}

// The unit direction (c, s) from a to b, as LineThrough2Points gives it.
bool DirectionTo(const PlanePoint& a, const PlanePoint& b, double& c, double& s) {
  PlaneLine l{};
  if (LineThrough2Points(a, b, l) != GeometryResult::Done) return false;
  c = l.c;
  s = l.s;
  return true;
}

GeometryResult FilletOfLines(const PlaneLine& l1, const PlaneLine& l2, double r1Shift,
                             double t1Sign, double r, FilletCandidate& out) {
  if (!Finite(l1) || !Finite(l2) || !Finite(r)) return GeometryResult::Parallel;
  const double det = l2.s * l1.c - l1.s * l2.c;
  if (!(std::fabs(det) >= kGeometryTolerance)) return GeometryResult::Parallel;
  PlanePoint m{};
  const PlaneLine moved1{l1.s, l1.c, l1.d + r1Shift};
  const PlaneLine moved2{l2.s, l2.c, l2.d + r};
  if (IntersectLines(moved1, moved2, m) != GeometryResult::Done) return GeometryResult::Parallel;
  // T1 = M - k N1 with N1 = (-s, c) and k = t1Sign * r; T2 = M - r N2.
  const FilletCandidate k{Flat(m.p + t1Sign * r * l1.s, m.q - t1Sign * r * l1.c),
                          Flat(m.p + r * l2.s, m.q - r * l2.c), Flat(m.p, m.q)};
  if (!Finite(k)) return GeometryResult::Parallel;
  out = k;
  return GeometryResult::Done;
}

GeometryResult FilletOfCircles(const PlaneCircle& c1, const PlaneCircle& c2, double r1Grow,
                               double t1Sign, double r, FilletCandidate& out) {
  if (!Finite(c1) || !Finite(c2) || !Finite(r)) return GeometryResult::CirclesMiss;
  const double rr1 = std::fabs(c1.radius) + r1Grow;
  const double rr2 = std::fabs(c2.radius) + r;
  const double dist = Distance(c1.p, c1.q, c2.p, c2.q);
  // Concentric circles have no fillet of this construction.
  if (!(dist > kGeometryTolerance)) return GeometryResult::CirclesMiss;
  const double a = (dist * dist + rr1 * rr1 - rr2 * rr2) / (2.0 * dist);
  const double up = (c2.p - c1.p) / dist;
  const double uq = (c2.q - c1.q) / dist;
  const double h2 = rr1 * rr1 - a * a;
  if (!(h2 >= 0.0)) return GeometryResult::CirclesMiss;
  const double h = std::sqrt(h2);
  const PlanePoint m = Flat(c1.p + a * up - h * uq, c1.q + a * uq + h * up);
  double dc1 = 0.0, ds1 = 0.0, dc2 = 0.0, ds2 = 0.0;
  if (!DirectionTo(m, CentreOf(c1), dc1, ds1) || !DirectionTo(m, CentreOf(c2), dc2, ds2)) {
    return GeometryResult::CirclesMiss;
  }
  const FilletCandidate k{Flat(m.p + t1Sign * r * dc1, m.q + t1Sign * r * ds1),
                          Flat(m.p + r * dc2, m.q + r * ds2), m};
  if (!Finite(k)) return GeometryResult::CirclesMiss;
  out = k;
  return GeometryResult::Done;
}

GeometryResult FilletOfLineCircle(const PlaneLine& l, const PlaneCircle& c, double hShift,
                                  double t1Sign, double r, FilletCandidate& out) {
  if (!Finite(l) || !Finite(c) || !Finite(r)) return GeometryResult::CirclesMiss;
  const double h = l.d - (l.c * c.q - l.s * c.p) + hShift;
  const double rr = std::fabs(c.radius) + r;
  const double e = h * h < rr * rr ? std::sqrt(rr * rr - h * h) : 0.0;
  const PlanePoint m = Flat(c.p - h * l.s - e * l.c, c.q + h * l.c - e * l.s);
  double dc = 0.0, ds = 0.0;
  if (!DirectionTo(m, CentreOf(c), dc, ds)) return GeometryResult::CirclesMiss;
  const FilletCandidate k{Flat(m.p + t1Sign * r * l.s, m.q - t1Sign * r * l.c),
                          Flat(m.p + r * dc, m.q + r * ds), m};
  if (!Finite(k)) return GeometryResult::CirclesMiss;
  out = k;
  return GeometryResult::Done;
}

// Whether x lies on an element from start to end (a line's ray or an arc's sweep).
bool OnElement(const PlanePoint& x, const PlanePoint& start, const PlanePoint& end, int16_t kind,
               const PlanePoint& centre) {
  if (kind == static_cast<int16_t>(PlaneElementKind::Line)) {
    return ArePointsOnSameRay(x, start, end) == 1;
  }
  return IsPointOnArc(x, start, end, centre, kind) == 1;
}

bool IsArc(int16_t kind) {
  return kind == static_cast<int16_t>(PlaneElementKind::Clockwise) ||
         kind == static_cast<int16_t>(PlaneElementKind::CounterClockwise);
}
bool IsElementKind(int16_t kind) {
  return kind == static_cast<int16_t>(PlaneElementKind::Line) || IsArc(kind);
}

// The candidate of k / kAlt whose tangent point (t2, or t1 when testFirst) lies on the
// element.
GeometryResult Pick(const FilletCandidate& k, const FilletCandidate& kAlt, bool testFirst,
                    const PlanePoint& start, const PlanePoint& end, int16_t kind,
                    const PlanePoint& centre, FilletCandidate& out) {
  if (!IsElementKind(kind)) return GeometryResult::Done;
  for (const FilletCandidate* c : {&k, &kAlt}) {
    if (OnElement(testFirst ? c->t1 : c->t2, start, end, kind, centre)) {
      SetPlane(out.t1, c->t1.p, c->t1.q);
      SetPlane(out.t2, c->t2.p, c->t2.q);
      SetPlane(out.m, c->m.p, c->m.q);
      return GeometryResult::Done;
    }
  }
  return GeometryResult::NoCandidate;
}

// One candidate from its first form, or its second when the first fails.
template <typename A, typename B, typename F1, typename F2>
bool Candidate(F1 first, double r1, F2 second, double r2, const A& a, const B& b,
               FilletCandidate& out) {
  return first(a, b, r1, out) == GeometryResult::Done ||
         second(a, b, r2, out) == GeometryResult::Done;
}

// The four candidates on (a, b): K1 = f(-r) else o(+r), K2 = f(+r) else o(-r),
// K3 = o(-r) else f(+r), K4 = o(+r) else f(-r); sign flips all four signs.
template <typename A, typename B, typename F, typename O>
bool FourCandidates(F f, O o, const A& a, const B& b, double r, FilletCandidate (&k)[4]) {
  return Candidate(f, -r, o, r, a, b, k[0]) && Candidate(f, r, o, -r, a, b, k[1]) &&
         Candidate(o, -r, f, r, a, b, k[2]) && Candidate(o, r, f, -r, a, b, k[3]);
}

void Exchange(FilletCandidate (&k)[4]) {
  for (FilletCandidate& c : k) {
    const PlanePoint t = c.t1;
    c.t1 = c.t2;
    c.t2 = t;
  }
}

}  // namespace

GeometryResult LineThroughPointAtAngle(double angle, const PlanePoint& a, PlaneLine& line) {
  if (!Finite(angle) || !Finite(a)) return GeometryResult::PointsCoincide;
  const double s = std::sin(angle);
  const double c = std::cos(angle);
  const PlaneLine l{s, c, c * a.q - s * a.p};
  if (!Finite(l)) return GeometryResult::PointsCoincide;
  line = l;
  return GeometryResult::Done;
}

GeometryResult IntersectLineCircle(const PlaneLine& l, const PlaneCircle& c, PlanePoint& x1,
                                   PlanePoint& x2) {
  if (!Finite(l) || !Finite(c)) return GeometryResult::LineMissesCircle;
  const double h = l.d - (l.c * c.q - l.s * c.p);
  const double disc = c.radius * c.radius - h * h;
  if (!(disc > kGeometryTolerance)) return GeometryResult::LineMissesCircle;
  const double e = std::sqrt(disc);
  const double fp = c.p - h * l.s;
  const double fq = c.q + h * l.c;
  const PlanePoint a = Flat(fp - e * l.c, fq - e * l.s);
  const PlanePoint b = Flat(fp + e * l.c, fq + e * l.s);
  if (!Finite(a) || !Finite(b)) return GeometryResult::LineMissesCircle;
  SetPlane(x1, a.p, a.q);
  SetPlane(x2, b.p, b.q);
  return GeometryResult::Done;
}

GeometryResult IntersectCircles(const PlaneCircle& c1, const PlaneCircle& c2, PlanePoint& x1,
                                PlanePoint& x2) {
  if (!Finite(c1) || !Finite(c2)) return GeometryResult::CirclesMiss;
  const double dist = Distance(c1.p, c1.q, c2.p, c2.q);
  if (!(dist > kGeometryTolerance)) return GeometryResult::CirclesMiss;
  const double r1 = c1.radius;
  const double r2 = c2.radius;
  const double a = (r1 * r1 + dist * dist - r2 * r2) / (2.0 * dist);
  if (!(r1 * r1 - a * a > kGeometryTolerance)) return GeometryResult::CirclesMiss;
  const double h = std::sqrt(r1 * r1 - a * a);
  const double up = (c2.p - c1.p) / dist;
  const double uq = (c2.q - c1.q) / dist;
  const double fp = c1.p + a * up;
  const double fq = c1.q + a * uq;
  const PlanePoint a1 = Flat(fp - h * uq, fq + h * up);
  const PlanePoint a2 = Flat(fp + h * uq, fq - h * up);
  if (!Finite(a1) || !Finite(a2)) return GeometryResult::CirclesMiss;
  SetPlane(x1, a1.p, a1.q);
  SetPlane(x2, a2.p, a2.q);
  return GeometryResult::Done;
}

GeometryResult CircleThrough3Points(const PlanePoint& a, const PlanePoint& b, const PlanePoint& e,
                                    PlaneCircle& circle) {
  if (!Finite(a) || !Finite(b) || !Finite(e)) return GeometryResult::Collinear;
  const double g = (a.q - e.q) * (a.p - b.p);
  const double k = (a.q - b.q) * (a.p - e.p);
  // g - k is the cross product of (a - b) and (a - e): relative to the two lengths it is the
  // sine of the angle at a, so nearly collinear points count as collinear.
  if (!(std::fabs(g - k) > kGeometryTolerance * Distance(a, b) * Distance(a, e))) {
    return GeometryResult::Collinear;
  }
  const double sign = g > k ? 1.0 : -1.0;
  const double m = a.p * a.p + a.q * a.q;
  const double bb = (m - b.p * b.p - b.q * b.q) / 2.0;
  const double ee = (m - e.p * e.p - e.q * e.q) / 2.0;
  const double cp = ((a.q - e.q) * bb - (a.q - b.q) * ee) / (g - k);
  const double cq = (ee * (a.p - b.p) - bb * (a.p - e.p)) / (g - k);
  const PlaneCircle out{cp, cq, 0.0, Distance(cp, cq, a.p, a.q) * sign};
  if (!Finite(out)) return GeometryResult::Collinear;
  circle = out;
  return GeometryResult::Done;
}

GeometryResult ArcCentreFrom2Points(const PlanePoint& a, const PlanePoint& b, double r,
                                    PlaneCircle& k1, PlaneCircle& k2) {
  if (!Finite(a) || !Finite(b) || !Finite(r)) return GeometryResult::PointsCoincide;
  const double len = Distance(a, b);
  if (!(len > kGeometryTolerance)) return GeometryResult::PointsCoincide;
  const double half = len / 2.0;
  const double h = half * half >= r * r ? 0.0 : std::sqrt(r * r - half * half);
  const double mp = (a.p + b.p) / 2.0;
  const double mq = (a.q + b.q) / 2.0;
  const double up = (b.p - a.p) / len;
  const double uq = (b.q - a.q) / len;
  const double p1 = mp - h * uq, q1 = mq + h * up;
  const double p2 = mp + h * uq, q2 = mq - h * up;
  if (!Finite(p1) || !Finite(q1) || !Finite(p2) || !Finite(q2)) {
    return GeometryResult::PointsCoincide;
  }
  k1.p = p1;
  k1.q = q1;
  k1.radius = r;
  k2.p = p2;
  k2.q = q2;
  k2.radius = r;
  return GeometryResult::Done;
}

GeometryResult OffsetPointOnLine(const PlaneLine& l, const PlaneCircle& c, PlanePoint& x) {
  if (!Finite(l) || !Finite(c)) return GeometryResult::NoTangentPoint;
  const double r = c.radius;
  double yp = c.p - r * l.s;
  double yq = c.q + r * l.c;
  double v = l.c * yq - l.s * yp;
  if (!(std::fabs(r) > std::fabs(v - l.d))) {
    yp = c.p + r * l.s;
    yq = c.q - r * l.c;
    v = l.c * yq - l.s * yp;
  }
  if (!(std::fabs(v - l.d) <= kTangentTolerance)) return GeometryResult::NoTangentPoint;
  SetPlane(x, yp, yq);
  return GeometryResult::Done;
}

GeometryResult ContactPointOf2Circles(const PlaneCircle& c1, const PlaneCircle& c2, PlanePoint& x) {
  if (!Finite(c1) || !Finite(c2)) return GeometryResult::CirclesApart;
  const double sum = std::fabs(c2.radius) + std::fabs(c1.radius);
  if (sum == 0.0) return GeometryResult::CirclesApart;
  const double f = c1.radius / sum;
  const double p = c1.p + (c2.p - c1.p) * f;
  const double q = c1.q + (c2.q - c1.q) * f;
  if (!Finite(p) || !Finite(q)) return GeometryResult::CirclesApart;
  SetPlane(x, p, q);  // written before the check, as the callers expect
  if (std::fabs(std::fabs(c1.radius) - Distance(p, q, c1.p, c1.q)) > kGeometryTolerance) {
    return GeometryResult::CirclesApart;
  }
  return GeometryResult::Done;
}

int16_t IsArcOverHalfTurn(const PlanePoint& a, const PlanePoint& b, const PlanePoint& centre,
                          int16_t kind) {
  if (!Finite(a) || !Finite(b) || !Finite(centre)) return 0;
  const double wa = AngleAbout(a, centre);
  const double wb = AngleAbout(b, centre);
  double x = 0.0;
  if (kind == static_cast<int16_t>(PlaneElementKind::Clockwise)) {
    x = wa - wb;
  } else if (kind == static_cast<int16_t>(PlaneElementKind::CounterClockwise)) {
    x = wb - wa;
  } else {
    return 0;
  }
  return NormaliseAngle(x) > kPi ? 1 : 0;
}

int16_t IsPointOnArc(const PlanePoint& a, const PlanePoint& b, const PlanePoint& x,
                     const PlanePoint& centre, int16_t kind) {
  if (!Finite(a) || !Finite(b) || !Finite(x) || !Finite(centre)) return 0;
  // The point itself must lie on the circle too: an angle alone would take a tangent point
  // of a fillet that does not touch the arc.
  const double radius = Distance(b, centre);
  if (std::fabs(Distance(x, centre) - radius) > kGeometryTolerance ||
      std::fabs(Distance(a, centre) - radius) > kGeometryTolerance) {
    return 0;
  }
  const double wa = AngleAbout(a, centre);
  const double wb = AngleAbout(b, centre);
  const double wx = AngleAbout(x, centre);
  double s = 0.0, t = 0.0;
  if (kind == static_cast<int16_t>(PlaneElementKind::Clockwise)) {
    s = NormaliseAngle(wb - wx);
    t = NormaliseAngle(wa - wx);
  } else {
    s = NormaliseAngle(wx - wb);
    t = NormaliseAngle(wa - wb);
  }
  return s - t > kGeometryTolerance ? 1 : 0;
}

int16_t ArePointsOnSameRay(const PlanePoint& a, const PlanePoint& b, const PlanePoint& x) {
  PlaneLine l1{}, l2{};
  if (LineThrough2Points(b, x, l1) != GeometryResult::Done ||
      LineThrough2Points(a, x, l2) != GeometryResult::Done) {
    return 0;
  }
  return std::fabs(l1.s - l2.s) <= kGeometryTolerance &&
                 std::fabs(l1.c - l2.c) <= kGeometryTolerance &&
                 std::fabs(l1.d - l2.d) <= kGeometryTolerance
             ? 1
             : 0;
}

int16_t ArcTurnSense(const PlanePoint& a, const PlanePoint& b, const PlanePoint& centre) {
  double x = AngleAbout(b, centre) - AngleAbout(a, centre);
  if (std::fabs(x) < kGeometryTolerance) x = 0.0;
  if (x < -kTwoPi) x += kTwoPi;
  if (x > kTwoPi) x -= kTwoPi;
  if (std::fabs(x) >= kTwoPi) return x > 0.0 ? 2 : 3;
  return x <= 0.0 ? 2 : 3;
}

int16_t NearerOfTwoPoints(const PlanePoint& x1, const PlanePoint& x2, const PlanePoint& v) {
  return Distance(v, x2) < Distance(v, x1) ? 2 : 1;
}

GeometryResult ArcCircleOfElement(const PlanePoint& a, const PlanePoint& b, int16_t kind,
                                  int16_t radiusGiven, double r, const PlanePoint& centre,
                                  PlaneCircle& circle) {
  PlaneCircle out{};
  if (radiusGiven == 0) {
    if (!Finite(b) || !Finite(centre)) return GeometryResult::PointsCoincide;
    out = {centre.p, centre.q, 0.0, Distance(b, centre)};
  } else {
    PlaneCircle k1{}, k2{};
    if (ArcCentreFrom2Points(a, b, r, k1, k2) != GeometryResult::Done) {
      return GeometryResult::PointsCoincide;
    }
    const PlaneCircle& taken = IsArcOverHalfTurn(a, b, CentreOf(k2), kind) == 0 ? k2 : k1;
    out = {taken.p, taken.q, 0.0, r};
  }
  out.radius = std::fabs(out.radius);
  if (kind == static_cast<int16_t>(PlaneElementKind::Clockwise)) out.radius = -out.radius;
  if (!Finite(out)) return GeometryResult::PointsCoincide;
  circle = out;
  return GeometryResult::Done;
}

GeometryResult FilletLines(const PlaneLine& l1, const PlaneLine& l2, double r,
                           FilletCandidate& out) {
  return FilletOfLines(l1, l2, r, 1.0, r, out);
}

GeometryResult FilletLinesOpposite(const PlaneLine& l1, const PlaneLine& l2, double r,
                                   FilletCandidate& out) {
  return FilletOfLines(l1, l2, -r, -1.0, r, out);
}

GeometryResult FilletCircles(const PlaneCircle& c1, const PlaneCircle& c2, double r,
                             FilletCandidate& out) {
  return FilletOfCircles(c1, c2, r, 1.0, r, out);
}

GeometryResult FilletCirclesOpposite(const PlaneCircle& c1, const PlaneCircle& c2, double r,
                                     FilletCandidate& out) {
  return FilletOfCircles(c1, c2, -r, -1.0, r, out);
}

GeometryResult FilletLineCircle(const PlaneLine& l, const PlaneCircle& c, double r,
                                FilletCandidate& out) {
  return FilletOfLineCircle(l, c, r, 1.0, r, out);
}

GeometryResult FilletLineCircleOpposite(const PlaneLine& l, const PlaneCircle& c, double r,
                                        FilletCandidate& out) {
  return FilletOfLineCircle(l, c, -r, -1.0, r, out);
}

GeometryResult PickCornerCandidate(const FilletCandidate& k, const FilletCandidate& kAlt,
                                   const PlanePoint& start, const PlanePoint& end, int16_t kind,
                                   const PlanePoint& centre, FilletCandidate& out) {
  return Pick(k, kAlt, false, start, end, kind, centre, out);
}

GeometryResult SelectCornerCandidate(const FilletCandidate (&k)[4], const CornerElements& el,
                                     FilletCandidate& out, int16_t& sense) {
  const auto onFirst = [&](const PlanePoint& x) {
    return OnElement(x, el.s, el.v, el.kind1, el.centre1);
  };
  const auto onSecond = [&](const PlanePoint& x) {
    return OnElement(x, el.v, el.e, el.kind2, el.centre2);
  };
  FilletCandidate taken = out;
  GeometryResult result = GeometryResult::NoCandidate;
  bool picked = false;
  // Steps 1 and 3: the first element decides the pair, the second element's T2 the pick.
  const auto byFirst = [&] {
    if (onFirst(k[0].t1)) {
      result = Pick(k[0], k[2], false, el.v, el.e, el.kind2, el.centre2, taken);
    } else if (onFirst(k[1].t1)) {
      result = Pick(k[1], k[3], false, el.v, el.e, el.kind2, el.centre2, taken);
    } else {
      return false;
    }
    return true;
  };
  // Steps 2 and 4: the other way round; finding nothing ends the selection.
  const auto bySecond = [&] {
    if (onSecond(k[0].t2)) {
      result = Pick(k[0], k[2], true, el.s, el.v, el.kind1, el.centre1, taken);
    } else if (onSecond(k[1].t2)) {
      result = Pick(k[1], k[3], true, el.s, el.v, el.kind1, el.centre1, taken);
    } else {
      result = GeometryResult::NoCandidate;
    }
    return true;
  };
  const int16_t line = static_cast<int16_t>(PlaneElementKind::Line);
  if (el.kind1 == line) picked = byFirst();
  if (!picked && el.kind2 == line) picked = bySecond();
  if (!picked && IsArc(el.kind1)) picked = byFirst();
  if (!picked && IsArc(el.kind2)) picked = bySecond();
  if (!picked || result != GeometryResult::Done) return GeometryResult::NoCandidate;
  out = taken;
  sense = ArcTurnSense(taken.t1, taken.t2, taken.m);
  return GeometryResult::Done;
}

int16_t ComputeCompensatedCorner(const PlanePoint& s, const PlanePoint& v, const PlanePoint& e,
                                 double r, const CornerElement& first, const CornerElement& second,
                                 FilletCandidate& out, int16_t& sense) {
  const int16_t line = static_cast<int16_t>(PlaneElementKind::Line);
  if (!Finite(r) || !IsElementKind(first.kind) || !IsElementKind(second.kind)) return 0;
  FilletCandidate k[4]{};
  PlaneCircle a1{}, a2{};
  PlanePoint x1{}, x2{};
  if (first.kind == line) {
    PlaneLine l1{};
    if (LineThrough2Points(s, v, l1) != GeometryResult::Done) return 0;
    if (second.kind == line) {
      PlaneLine l2{};
      if (LineThrough2Points(v, e, l2) != GeometryResult::Done) return 0;
      if (!FourCandidates(FilletLines, FilletLinesOpposite, l1, l2, r, k)) return 0;
    } else {
      if (ArcCircleOfElement(v, e, second.kind, second.radiusGiven, second.radius, second.centre,
                             a2) != GeometryResult::Done ||
          IntersectLineCircle(l1, a2, x1, x2) != GeometryResult::Done) {
        return 0;
      }
      if (NearerOfTwoPoints(x1, x2, v) == 2 &&
          LineThrough2Points(v, s, l1) != GeometryResult::Done) {
        return 0;
      }
      if (!FourCandidates(FilletLineCircle, FilletLineCircleOpposite, l1, a2, r, k)) return 0;
    }
  } else {
    if (ArcCircleOfElement(s, v, first.kind, first.radiusGiven, first.radius, first.centre, a1) !=
        GeometryResult::Done) {
      return 0;
    }
    if (second.kind == line) {
      PlaneLine l2{};
      if (LineThrough2Points(v, e, l2) != GeometryResult::Done ||
          IntersectLineCircle(l2, a1, x1, x2) != GeometryResult::Done) {
        return 0;
      }
      if (NearerOfTwoPoints(x1, x2, v) == 2 &&
          LineThrough2Points(e, v, l2) != GeometryResult::Done) {
        return 0;
      }
      // The tangent point on the line is the corner's second one.
      if (!FourCandidates(FilletLineCircle, FilletLineCircleOpposite, l2, a1, -r, k)) return 0;
      Exchange(k);
    } else {
      if (ArcCircleOfElement(v, e, second.kind, second.radiusGiven, second.radius, second.centre,
                             a2) != GeometryResult::Done ||
          IntersectCircles(a1, a2, x1, x2) != GeometryResult::Done) {
        return 0;
      }
      if (NearerOfTwoPoints(x1, x2, v) == 2) {
        if (!FourCandidates(FilletCircles, FilletCirclesOpposite, a2, a1, -r, k)) return 0;
        Exchange(k);
      } else if (!FourCandidates(FilletCircles, FilletCirclesOpposite, a1, a2, r, k)) {
        return 0;
      }
    }
  }
  const CornerElements el{s, v, e, first.kind, second.kind, CentreOf(a1), CentreOf(a2)};
  FilletCandidate taken{};
  int16_t turn = 0;
  if (SelectCornerCandidate(k, el, taken, turn) != GeometryResult::Done) return 0;
  out = {Flat(taken.t1.p, taken.t1.q), Flat(taken.t2.p, taken.t2.q), Flat(taken.m.p, taken.m.q)};
  sense = turn;
  return 1;
}
