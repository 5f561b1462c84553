#include "server/iso/lathe/lathe_profile_geometry.h"

#include <cmath>
#include <initializer_list>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kZeroAngle = 1e-7;
// Beyond the box tolerance: the roundings of a crossing with a pass along an axis.
constexpr double kReachMargin = 1e-9;
// Beyond an arc's radius: farther from the circle than the tangent test's 0.001.
constexpr double kArcReachMargin = 0.01;

double AngleAbout(const PlanePoint& x, const PlanePoint& c) {
  const double w = std::atan2(x.q - c.q, x.p - c.p);
  return std::fabs(w) < kZeroAngle ? 0.0 : w;
}

bool AxisInRange(double p, double a, double b) {
  if (p < a - kPassBoxTolerance) return !(p < b - kPassBoxTolerance);
  return !(p > b + kPassBoxTolerance);
}

bool IsArcKind(int16_t kind) {
  return kind == static_cast<int16_t>(MotionKind::Clockwise) ||
         kind == static_cast<int16_t>(MotionKind::CounterClockwise);
}

bool IsLineKind(int16_t kind) {
  return kind == static_cast<int16_t>(MotionKind::Rapid) ||
         kind == static_cast<int16_t>(MotionKind::Line);
}

// The nearer crossing to A, or the farther, of an arc's two.
bool TakesNearer(const PassCrossingRule& r, int16_t kind) {
  const bool cw = kind == static_cast<int16_t>(MotionKind::Clockwise);
  if (r.mode == 1) return r.firstDirection == 1 ? !cw : cw;
  if (r.firstDirection != -1) return true;
  return r.secondDirection == -1 ? cw : !cw;
}

// Distances below this count as on the line (the passes end exactly on the profile).
constexpr double kCrossingTolerance = 1e-7;

// Signed distance of x from the line through a and b (positive to its left).
double SideOf(const PlanePoint& a, const PlanePoint& b, const PlanePoint& x) {
  const double len = std::hypot(b.p - a.p, b.q - a.q);
  if (!(len > 0.0)) return 0.0;
  return ((b.p - a.p) * (x.q - a.q) - (b.q - a.q) * (x.p - a.p)) / len;
}

bool Opposite(double u, double v) {
  return (u > kCrossingTolerance && v < -kCrossingTolerance) ||
         (u < -kCrossingTolerance && v > kCrossingTolerance);
}

bool Near(const PlanePoint& x, const PlanePoint& y) {
  return std::hypot(x.p - y.p, x.q - y.q) <= kCrossingTolerance;
}

// The angle wp within the sweep from ws to we (angles as AngleAbout gives them).
int16_t IsAngleWithinSweep(double wp, double ws, double we, int16_t kind) {
  double d1 = 0.0, d2 = 0.0;
  if (kind == static_cast<int16_t>(MotionKind::Clockwise)) {
    d1 = ws - we;
    d2 = wp - we;
  } else {
    d1 = we - ws;
    d2 = wp - ws;
  }
  if (d1 < 0.0) d1 += kTwoPi;
  if (d2 < 0.0) d2 += kTwoPi;
  return d1 - d2 > kPassBoxTolerance ? 1 : 0;
}

// The crossing IntersectPassWithElement gives, and whether IsPointOnElement takes it.
int16_t CrossingOf(const PreparedPassElement& e, const PreparedPass& pass,
                   const PassCrossingRule& rule, PlanePoint& out, bool& on) {
  on = false;
  if (pass.built == 0 || e.built == 0) return 0;
  const PassElementView& v = e.view;
  if (IsLineKind(v.kind)) {
    PlanePoint x{0.0, 0.0, 0.0};
    if (IntersectLines(pass.line, e.line, x) != GeometryResult::Done) return 0;
    out = x;
    on = IsPointInBox(x, v.start, v.end) == 1;
    return 1;
  }
  const auto within = [&](const PlanePoint& x) {
    return IsAngleWithinSweep(AngleAbout(x, v.centre), e.startAngle, e.endAngle, v.kind) == 1;
  };
  PlanePoint i1{0.0, 0.0, 0.0}, i2{0.0, 0.0, 0.0};
  if (IntersectLineCircle(pass.line, e.circle, i1, i2) != GeometryResult::Done) {
    PlanePoint t{0.0, 0.0, 0.0};
    if (OffsetPointOnLine(pass.line, e.circle, t) != GeometryResult::Done) return 0;
    out = t;
    on = within(t);
    return 1;
  }
  const bool first = NearerOfTwoPoints(i1, i2, pass.a) == 1;
  const PlanePoint& chosen = TakesNearer(rule, v.kind) == first ? i1 : i2;
  const PlanePoint& other = &chosen == &i1 ? i2 : i1;
  // The rule's crossing off the arc while the other lies on it (a concave arc the rule does
  // not foresee): the pass ends on the arc, instead of missing it and leaving its material.
  const bool chosenOn = within(chosen);
  const bool takeOther = !chosenOn && within(other);
  out = takeOther ? other : chosen;
  on = chosenOn || takeOther;
  return 1;
}

}  // namespace

PassElementView ViewOf(const MotionElement& e, int first, int second) {
  return {e.kind,
          {e.start[first], e.start[second], 0.0},
          {e.end[first], e.end[second], 0.0},
          {e.centre[0], e.centre[1], 0.0}};
}

int16_t IntersectPassWithSegment(const PlanePoint& s0, const PlanePoint& s1, const PlanePoint& a,
                                 const PlanePoint& b, PlanePoint& out) {
  PlaneLine pass{}, segment{};
  if (LineThrough2Points(a, b, pass) != GeometryResult::Done) return 0;
  if (LineThrough2Points(s0, s1, segment) != GeometryResult::Done) return 0;
  PlanePoint x{0.0, 0.0, 0.0};
  if (IntersectLines(pass, segment, x) != GeometryResult::Done) return 0;
  out = x;
  return 1;
}

int16_t IsPointInBox(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b) {
  if ((p.p == a.p && p.q == a.q) || (p.p == b.p && p.q == b.q)) return 1;
  return AxisInRange(p.p, a.p, b.p) && AxisInRange(p.q, a.q, b.q) ? 1 : 0;
}

int16_t IsPointOnSegment(const PlanePoint& p, const PlanePoint& s0, const PlanePoint& s1) {
  return IsPointInBox(p, s0, s1);
}

int16_t IsAngleWithinArc(const PlanePoint& p, const PlanePoint& s, const PlanePoint& e,
                         const PlanePoint& c, int16_t kind) {
  return IsAngleWithinSweep(AngleAbout(p, c), AngleAbout(s, c), AngleAbout(e, c), kind);
}

int16_t IsPointOnElement(const PlanePoint& p, const PassElementView& e) {
  if (IsLineKind(e.kind)) return IsPointInBox(p, e.start, e.end);
  if (IsArcKind(e.kind)) return IsAngleWithinArc(p, e.start, e.end, e.centre, e.kind);
  return 0;
}

PreparedPassElement PreparePassElement(const PassElementView& e) {
  PreparedPassElement out{e, 0, {}, {}, 0.0, 0.0, {0.0, 0.0}, {0.0, 0.0}};
  if (IsLineKind(e.kind)) {
    if (LineThrough2Points(e.start, e.end, out.line) != GeometryResult::Done) return out;
    // A crossing in the box lies within its tolerance of it; the crossing of a pass along
    // an axis lies within a few roundings of the pass's own coordinate.
    const auto reach = [](double u, double v, double* band) {
      const double lo = std::fmin(u, v);
      const double hi = std::fmax(u, v);
      band[0] = lo - kPassBoxTolerance - kReachMargin * (1.0 + std::fabs(lo));
      band[1] = hi + kPassBoxTolerance + kReachMargin * (1.0 + std::fabs(hi));
    };
    reach(e.start.p, e.end.p, out.reachP);
    reach(e.start.q, e.end.q, out.reachQ);
    out.built = 1;
    return out;
  }
  if (!IsArcKind(e.kind)) return out;
  const double r = std::hypot(e.start.p - e.centre.p, e.start.q - e.centre.q);
  PlaneCircle k1{}, k2{};
  if (ArcCentreFrom2Points(e.start, e.end, r, k1, k2) != GeometryResult::Done) return out;
  const PlanePoint c1{k1.p, k1.q, 0.0}, c2{k2.p, k2.q, 0.0};
  out.circle = NearerOfTwoPoints(c1, c2, e.centre) == 2 ? k2 : k1;
  out.startAngle = AngleAbout(e.start, e.centre);
  out.endAngle = AngleAbout(e.end, e.centre);
  // A pass farther than this from the centre neither cuts the circle nor is taken for its
  // tangent (OffsetPointOnLine's 0.001).
  const double band = std::fabs(out.circle.radius) + kArcReachMargin;
  out.reachP[0] = out.circle.p - band;
  out.reachP[1] = out.circle.p + band;
  out.reachQ[0] = out.circle.q - band;
  out.reachQ[1] = out.circle.q + band;
  out.built = 1;
  return out;
}

PreparedPass PreparePass(const PlanePoint& a, const PlanePoint& b) {
  PreparedPass out{a, b, 0, {}};
  out.built = LineThrough2Points(a, b, out.line) == GeometryResult::Done ? 1 : 0;
  return out;
}

int16_t IntersectPassWithElement(const PassElementView& e, const PlanePoint& a, const PlanePoint& b,
                                 const PassCrossingRule& rule, PlanePoint& out) {
  out = {0.0, 0.0, 0.0};
  bool on = false;
  return CrossingOf(PreparePassElement(e), PreparePass(a, b), rule, out, on);
}

int16_t PassMeetsElement(const PreparedPassElement& e, const PreparedPass& pass,
                         const PassCrossingRule& rule, PlanePoint& out) {
  if (e.built == 0 || pass.built == 0) return 0;
  // Written so that a coordinate that is not a number is never refused here.
  if (pass.a.q == pass.b.q && (pass.a.q < e.reachQ[0] || pass.a.q > e.reachQ[1])) return 0;
  if (pass.a.p == pass.b.p && (pass.a.p < e.reachP[0] || pass.a.p > e.reachP[1])) return 0;
  bool on = false;
  return CrossingOf(e, pass, rule, out, on) == 1 && on ? 1 : 0;
}

int16_t MoveCrossesElement(const PlanePoint& a, const PlanePoint& b, const PassElementView& e) {
  if (IsLineKind(e.kind)) {
    return Opposite(SideOf(a, b, e.start), SideOf(a, b, e.end)) &&
                   Opposite(SideOf(e.start, e.end, a), SideOf(e.start, e.end, b))
               ? 1
               : 0;
  }
  if (!IsArcKind(e.kind)) return 0;
  const double dp = b.p - a.p;
  const double dq = b.q - a.q;
  const double len2 = dp * dp + dq * dq;
  if (!(len2 > 0.0)) return 0;
  const double r = std::hypot(e.start.p - e.centre.p, e.start.q - e.centre.q);
  const double fp = a.p - e.centre.p;
  const double fq = a.q - e.centre.q;
  const double half = (fp * dp + fq * dq) / len2;
  const double c = (fp * fp + fq * fq - r * r) / len2;
  const double disc = half * half - c;
  const double len = std::sqrt(len2);
  // A tangent touches: only a secant passes from one side of the arc to the other.
  if (!(disc * len2 > kCrossingTolerance * kCrossingTolerance)) return 0;
  const double root = std::sqrt(disc);
  for (const double t : {-half - root, -half + root}) {
    if (!(t * len > kCrossingTolerance && (1.0 - t) * len > kCrossingTolerance)) continue;
    const PlanePoint x{a.p + t * dp, a.q + t * dq, 0.0};
    if (Near(x, e.start) || Near(x, e.end)) continue;
    if (IsAngleWithinArc(x, e.start, e.end, e.centre, e.kind) == 1) return 1;
  }
  return 0;
}
