/*
 * Plane geometry for tool-radius compensation, working on the prepared data of the blocks passed
 * in. ComputePlainOffsetsCnc turns the programmed ends of one element into plain offset ends,
 * JoinProgrammedPathCnc moves the programmed ends of two neighbours onto a common point, and
 * IntersectOffsetElementsCnc looks for a crossing of two offset elements. A crossing is first
 * computed on unbounded lines and full circles, then kept only if it lies on both segments, and
 * ChooseIntersectionCnc settles a tie between two. The offset lines, offset circles and
 * compensated ends are only read here, so they must be filled beforehand.
 */
#include "server/iso/cnc_compensation_geometry.h"

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kAngleTolerance = 0.00001;
constexpr double kLengthTolerance = 0.00001;

PlanePoint Point(const double (&v)[2]) { return {v[0], v[1], 0.0}; }

double Distance(const PlanePoint& a, const PlanePoint& b) {
  return std::hypot(b.p - a.p, b.q - a.q);
}

double Angle(const PlanePoint& x, const PlanePoint& m) { return std::atan2(x.q - m.q, x.p - m.p); }

// The span and the position of p on the arc a -> b about m; clockwise when asked.
void SpanAndPosition(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                     const PlanePoint& m, bool clockwise, double& span, double& position) {
  const double wa = Angle(a, m);
  const double wb = Angle(b, m);
  const double wp = Angle(p, m);
  // Position counts from b when clockwise and from a otherwise, so a point on the arc has a
  // position between 0 and span either way. Clockwise from 90 to 0 degrees with p at 30 gives span
  // 90 and position 30; p at 120 gives position 120, beyond the span.
  if (clockwise) {
    span = NormaliseCompensationAngle(wa - wb, kAngleTolerance);
    position = NormaliseCompensationAngle(wp - wb, kAngleTolerance);
  } else {
    span = NormaliseCompensationAngle(wb - wa, kAngleTolerance);
    position = NormaliseCompensationAngle(wp - wa, kAngleTolerance);
  }
}

int16_t HalfTurn(const PlanePoint& a, const PlanePoint& b, const IsoBlock& e) {
  return IsArcOverHalfTurn(a, b, CentreOf(e), e.prepared.compensationSide);
}

// The segment of an element a loop-check type looks at, or false.
bool CurrentSegment(const IsoBlock& c, int16_t type, PlanePoint& a, PlanePoint& b) {
  // Types 2 and 4 test a line over its plain offset length and refuse arcs; types 1 and 3 use the
  // compensated ends, which may already be trimmed.
  if (type == 2 || type == 4) {
    if (IsArcElement(c)) return false;
    a = PlainStartOf(c);
    b = PlainEndOf(c);
    return true;
  }
  a = OffsetStartOf(c);
  b = OffsetEndOf(c);
  return true;
}

// Types 1 and 2 take the compensated segment, but an inverted element runs to its plain end
// instead. Types 3 and 4 differ only for lines: these are taken at plain length, and only while
// not inverted and among the last two entries before end. With end 7, indices 5 and 6 qualify and
// 4 does not.
bool OtherSegment(const IsoBlock& o, int16_t type, int32_t index, int32_t end, PlanePoint& a,
                  PlanePoint& b) {
  if (type == 1 || type == 2) {
    a = OffsetStartOf(o);
    b = IsElementInvertedCnc(o) ? PlainEndOf(o) : OffsetEndOf(o);
    return true;
  }
  if (IsArcElement(o)) {
    a = OffsetStartOf(o);
    b = OffsetEndOf(o);
    return true;
  }
  if (IsElementInvertedCnc(o) || end >= index + 3) return false;
  a = PlainStartOf(o);
  b = PlainEndOf(o);
  return true;
}

// Valid when the point lies on the element's segment: in the box of a line, on an arc.
bool OnSegment(const PlanePoint& x, const IsoBlock& e, const PlanePoint& a, const PlanePoint& b) {
  if (!IsArcElement(e)) return IsPointInSegmentBox(x, a, b);
  return IsPointOnArcCnc(x, a, b, CentreOf(e), e.prepared.compensationSide);
}

}  // namespace

PlanePoint StartOf(const IsoBlock& b) { return Point(b.prepared.start); }
PlanePoint EndOf(const IsoBlock& b) { return Point(b.prepared.end); }
PlanePoint OffsetStartOf(const IsoBlock& b) { return Point(b.prepared.compensatedStart); }
PlanePoint OffsetEndOf(const IsoBlock& b) { return Point(b.prepared.compensatedEnd); }
PlanePoint PlainStartOf(const IsoBlock& b) { return Point(b.prepared.plainStart); }
PlanePoint PlainEndOf(const IsoBlock& b) { return Point(b.prepared.plainEnd); }
PlanePoint CentreOf(const IsoBlock& b) { return Point(b.prepared.centre); }
PlaneLine OffsetLineOf(const IsoBlock& b) {
  const double* l = b.prepared.offsetLine;
  return {l[0], l[1], l[2]};
}
PlaneLine ProgrammedLineOf(const IsoBlock& b) {
  const double* l = b.prepared.programmedLine;
  return {l[0], l[1], l[2]};
}
PlaneCircle OffsetCircleOf(const IsoBlock& b) {
  const double* c = b.prepared.offsetCircle;
  // The stored radius may carry a sign; the intersection routines get its magnitude.
  return {c[0], c[1], 0.0, std::fabs(c[2])};
}
PlaneCircle ProgrammedCircleOf(const IsoBlock& b) {
  const double* c = b.prepared.programmedCircle;
  return {c[0], c[1], 0.0, std::fabs(c[2])};
}
bool IsArcElement(const IsoBlock& b) {
  // Side 2 is a clockwise arc and 3 a counter-clockwise one; any other value is handled as a line.
  return b.prepared.compensationSide == 2 || b.prepared.compensationSide == 3;
}

// Expects the difference of two atan2 results, which lies within one turn either way, so a single
// correction is enough: -1.5 becomes about 4.783. Differences near zero snap to exactly 0 first,
// otherwise rounding noise such as -0.000001 would turn into almost a full turn.
double NormaliseCompensationAngle(double x, double tolerance) {
  if (std::fabs(x) < tolerance) return 0.0;
  if (x >= kTwoPi - tolerance) x -= kTwoPi;
  if (x < 0.0) x += kTwoPi;
  return x;
}

// Must agree with IsPointOnCornerArcCnc and IsWideCornerCnc, which also go clockwise for a
// positive radius.
int16_t CornerArcDirectionCnc(double radius) { return radius > 0.0 ? int16_t{2} : int16_t{3}; }

bool IsPointOnCornerArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                           const PlanePoint& m, double radius) {
  double span = 0.0;
  double position = 0.0;
  SpanAndPosition(p, a, b, m, radius > 0.0, span, position);
  // Strict: a point whose position reaches the full span, within the tolerance, does not count as
  // on the corner arc. IsPointOnArcCnc accepts that limit.
  return span - position > kAngleTolerance;
}

// The corner arc turns about the programmed corner, from the plain end of previous to the plain
// start of current. It is wide when p lies on it and it turns through more than 90 degrees: 120
// counts, exactly 90 does not.
bool IsWideCornerCnc(const PlanePoint& p, const IsoBlock& previous, const IsoBlock& current,
                     double radius) {
  const PlanePoint a = PlainEndOf(previous);
  const PlanePoint b = PlainStartOf(current);
  const PlanePoint m = EndOf(previous);
  if (!IsPointOnCornerArcCnc(p, a, b, m, radius)) return false;
  const double x = radius > 0.0 ? Angle(a, m) - Angle(b, m) : Angle(b, m) - Angle(a, m);
  constexpr double kWide = 0.001;
  double span = x;
  if (std::fabs(span) < kWide) {
    span = 0.0;
  } else {
    // A turn just short of 360 degrees is a corner that hardly bends: 6.2828 becomes about
    // -0.0004, which the next test leaves alone, so it is not taken for wide.
    if (span >= kTwoPi - kWide) span -= kTwoPi;
    if (span < -kWide) span += kTwoPi;
  }
  return span - kPi / 2.0 > kAngleTolerance;
}

bool IsPointOnArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                     const PlanePoint& m, int16_t kind) {
  double span = 0.0;
  double position = 0.0;
  SpanAndPosition(p, a, b, m, kind == 2, span, position);
  return span - position > -kAngleTolerance;
}

// Tells whether trimming has pushed the compensated start past the compensated end, so that the
// element would be run backwards. It depends on the compensated ends as they stand at the call, so
// the answer can change after each trim.
bool IsElementInvertedCnc(const IsoBlock& e) {
  const PlanePoint s = StartOf(e);
  const PlanePoint en = EndOf(e);
  const PlanePoint os = OffsetStartOf(e);
  const PlanePoint oe = OffsetEndOf(e);
  if (!IsArcElement(e)) {
    const double l = Distance(s, en);
    // A line with no length has no direction to compare, and the division below needs a nonzero
    // length.
    if (l < kLengthTolerance) return false;
    const double lo = Distance(os, oe);
    if (lo < kLengthTolerance) return false;
    const double du = std::fabs((en.p - s.p) / l - (oe.p - os.p) / lo);
    const double dv = std::fabs((en.q - s.q) / l - (oe.q - os.q) / lo);
    return du >= kLengthTolerance || dv >= kLengthTolerance;
  }
  PlaneCircle k1{};
  PlaneCircle k2{};
  // Only the status is used; the two centres found are discarded. An arc whose programmed ends
  // admit no such circle counts as inverted.
  if (ArcCentreFrom2Points(s, en, Distance(CentreOf(e), s), k1, k2) != GeometryResult::Done) {
    return true;
  }
  const PlanePoint m{e.prepared.offsetCircle[0], e.prepared.offsetCircle[1], 0.0};
  const double sp = NormaliseCompensationAngle(Angle(s, m) - Angle(en, m), kAngleTolerance);
  const double so = NormaliseCompensationAngle(Angle(os, m) - Angle(oe, m), kAngleTolerance);
  // An arc trimmed past its own end flips from a short span to a nearly full one, or the reverse,
  // so crossing the half turn is the sign of inversion. Programmed 0.5 and compensated 6.0 gives
  // 6.0 - 3.14 = 2.86, inverted. Measuring both spans clockwise also serves counter-clockwise
  // arcs, since both are then complements.
  return (sp >= kPi ? kPi - so : so - kPi) > kAngleTolerance;
}

bool IsPointInSegmentBox(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b) {
  // Needed before the box test, which on a falling axis rejects its own start value: from 10 to 0,
  // x = 10 fails both halves.
  if ((p.p == a.p && p.q == a.q) || (p.p == b.p && p.q == b.q)) return true;
  constexpr double t = kLengthTolerance;
  auto passes = [](double x, double lo, double hi) {
    // The first half covers a falling axis (lo above hi), the second a rising or constant one. The
    // box alone suffices only for points already known to be on the line.
    return (x < lo - t && x >= hi - t) || (x >= lo - t && x <= hi + t);
  };
  return passes(p.p, a.p, b.p) && passes(p.q, a.q, b.q);
}

int16_t NearerToOffsetStartCnc(const IsoBlock& current, const PlanePoint& p, const PlanePoint& q) {
  const PlanePoint p1 = PlainStartOf(current);
  // On equal distances the first point wins.
  return Distance(p1, q) < Distance(p1, p) ? int16_t{2} : int16_t{1};
}

int16_t NearerToProgrammedStartCnc(const IsoBlock& current, const PlanePoint& p,
                                   const PlanePoint& q) {
  const PlanePoint s = StartOf(current);
  return Distance(s, q) < Distance(s, p) ? int16_t{2} : int16_t{1};
}

int16_t ChooseIntersectionCnc(const IsoBlock& current, const IsoBlock& other, const PlanePoint& p,
                              const PlanePoint& q) {
  // The wanted crossing is the one nearest to where the other element leaves its plain offset
  // path; for an inverted element that is its start.
  const PlanePoint ref = IsElementInvertedCnc(other) ? PlainStartOf(other) : PlainEndOf(other);
  const bool otherArc = IsArcElement(other);
  const bool currentArc = IsArcElement(current);
  const int16_t otherProgrammed = otherArc ? HalfTurn(StartOf(other), EndOf(other), other) : 0;
  const int16_t currentProgrammed =
      currentArc ? HalfTurn(StartOf(current), EndOf(current), current) : 0;
  // The nearer candidate is tried first. It is refused if cutting an arc there would change its
  // half-turn result from the programmed one, and the farther candidate is then returned without
  // being tested itself.
  if (Distance(q, ref) < Distance(p, ref)) {
    if (otherArc && HalfTurn(OffsetStartOf(other), q, other) != otherProgrammed) return 1;
    if (!currentArc) return 2;
    return HalfTurn(q, OffsetEndOf(current), current) == currentProgrammed ? int16_t{2}
                                                                           : int16_t{1};
  }
  if (otherArc && HalfTurn(OffsetStartOf(other), p, other) != otherProgrammed) return 2;
  if (currentArc && HalfTurn(p, OffsetEndOf(current), current) != currentProgrammed) return 2;
  return 1;
}

bool IntersectOffsetElementsCnc(const IsoBlock& current, const IsoBlock& other, PlanePoint& out,
                                int16_t type, int32_t index, int32_t end) {
  // Approach elements and cut-out entries take no part in crossings. On every false return, out is
  // left unwritten.
  if (other.prepared.approachElement != 0 || other.prepared.cutOutMark != 0) return false;
  if (type < 1 || type > 4) return false;
  PlanePoint ca{};
  PlanePoint cb{};
  PlanePoint oa{};
  PlanePoint ob{};
  if (!CurrentSegment(current, type, ca, cb)) return false;
  if (!OtherSegment(other, type, index, end, oa, ob)) return false;
  const bool currentArc = IsArcElement(current);
  const bool otherArc = IsArcElement(other);
  PlanePoint x[2]{};
  int n = 0;
  if (!currentArc && !otherArc) {
    if (IntersectLines(OffsetLineOf(current), OffsetLineOf(other), x[0]) != GeometryResult::Done) {
      return false;
    }
    n = 1;
  } else if (currentArc != otherArc) {
    const IsoBlock& line = currentArc ? other : current;
    const IsoBlock& arc = currentArc ? current : other;
    if (IntersectLineCircle(OffsetLineOf(line), OffsetCircleOf(arc), x[0], x[1]) !=
        GeometryResult::Done) {
      return false;
    }
    n = 2;
  } else {
    if (IntersectCircles(OffsetCircleOf(current), OffsetCircleOf(other), x[0], x[1]) !=
        GeometryResult::Done) {
      return false;
    }
    n = 2;
  }
  PlanePoint valid[2]{};
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // The crossings belong to unbounded lines and full circles, so each must also lie within both
    // chosen segments.
    if (OnSegment(x[i], current, ca, cb) && OnSegment(x[i], other, oa, ob)) valid[count++] = x[i];
  }
  if (count == 0) return false;
  if (count == 1) {
    out = valid[0];
    return true;
  }
  out = ChooseIntersectionCnc(current, other, valid[0], valid[1]) == 2 ? valid[1] : valid[0];
  return true;
}

int16_t JoinProgrammedPathCnc(IsoBlock& current, IsoBlock& previous) {
  const bool currentArc = IsArcElement(current);
  const bool previousArc = IsArcElement(previous);
  PlanePoint x1{};
  PlanePoint x2{};
  // Fallback when the programmed elements have no crossing, for example parallel lines: the
  // current start is then pulled onto the previous end.
  PlanePoint k = EndOf(previous);
  if (!currentArc && !previousArc) {
    if (IntersectLines(ProgrammedLineOf(current), ProgrammedLineOf(previous), x1) ==
        GeometryResult::Done) {
      k = x1;
    }
  } else {
    GeometryResult r = GeometryResult::NoCandidate;
    if (currentArc && previousArc) {
      r = IntersectCircles(ProgrammedCircleOf(current), ProgrammedCircleOf(previous), x1, x2);
    } else {
      const IsoBlock& line = currentArc ? previous : current;
      const IsoBlock& arc = currentArc ? current : previous;
      r = IntersectLineCircle(ProgrammedLineOf(line), ProgrammedCircleOf(arc), x1, x2);
    }
    if (r == GeometryResult::Done) k = NearerToProgrammedStartCnc(current, x1, x2) == 2 ? x2 : x1;
  }
  // Both blocks get the same point, which keeps the programmed path continuous. Plain offset ends
  // computed earlier do not follow this change.
  previous.prepared.end[0] = k.p;
  previous.prepared.end[1] = k.q;
  current.prepared.start[0] = k.p;
  current.prepared.start[1] = k.q;
  return 1;
}

// A positive radius shifts a line to the left of its travel, with ordinate 90 degrees
// counter-clockwise from abscissa: (0,0) to (10,0) with radius 2 gives (0,2) to (10,2). A line of
// zero length keeps its programmed points.
void ComputePlainOffsetsCnc(IsoBlock& e, double radius, int abscissa, int ordinate) {
  const PlanePoint s = StartOf(e);
  const PlanePoint en = EndOf(e);
  PlanePoint p1 = s;
  PlanePoint p2 = en;
  if (!IsArcElement(e)) {
    const double dx = en.p - s.p;
    const double dy = en.q - s.q;
    const double l = std::hypot(dx, dy);
    if (l != 0.0) {
      p1 = {s.p - radius * dy / l, s.q + radius * dx / l, 0.0};
      p2 = {en.p - radius * dy / l, en.q + radius * dx / l, 0.0};
    }
  } else {
    const PlanePoint m{e.prepared.offsetCircle[0], e.prepared.offsetCircle[1], 0.0};
    // Left of a clockwise arc is outward, left of a counter-clockwise one inward. With centre
    // (0,0), point (5,0) and radius 2, side 2 gives (7,0) and side 3 gives (3,0).
    const double sign = e.prepared.compensationSide == 2 ? radius : -radius;
    auto moved = [&](const PlanePoint& x) {
      const double d = Distance(x, m);
      if (d == 0.0) return x;
      return PlanePoint{x.p + sign * (x.p - m.p) / d, x.q + sign * (x.q - m.q) / d, 0.0};
    };
    p1 = moved(s);
    p2 = moved(en);
  }
  e.prepared.plainStart[0] = p1.p;
  e.prepared.plainStart[1] = p1.q;
  e.prepared.plainEnd[0] = p2.p;
  e.prepared.plainEnd[1] = p2.q;
  // The block's axis targets follow the plain offset end; an index out of range leaves the targets
  // as they are.
  if (abscissa >= 0 && abscissa < kIsoBlockAxes) e.prepared.target[abscissa] = p2.p;
  if (ordinate >= 0 && ordinate < kIsoBlockAxes) e.prepared.target[ordinate] = p2.q;
}
