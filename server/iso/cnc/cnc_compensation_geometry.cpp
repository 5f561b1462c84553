#include "server/iso/cnc/cnc_compensation_geometry.h"

#include <cmath>
#include <initializer_list>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kAngleTolerance = 0.00001;
constexpr double kLengthTolerance = 0.00001;

double Distance(const PlanePoint& a, const PlanePoint& b) {
  return std::hypot(b.p - a.p, b.q - a.q);
}

double Angle(const PlanePoint& x, const PlanePoint& m) { return std::atan2(x.q - m.q, x.p - m.p); }

// The span and the position of the angle wp on the arc from the angle wa to wb; clockwise
// when asked.
void SpanAndPosition(double wa, double wb, double wp, bool clockwise, double& span,
                     double& position) {
  if (clockwise) {
    span = NormaliseCompensationAngle(wa - wb, kAngleTolerance);
    position = NormaliseCompensationAngle(wp - wb, kAngleTolerance);
  } else {
    span = NormaliseCompensationAngle(wb - wa, kAngleTolerance);
    position = NormaliseCompensationAngle(wp - wa, kAngleTolerance);
  }
}

// The same of p on the arc a -> b about m.
void SpanAndPosition(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                     const PlanePoint& m, bool clockwise, double& span, double& position) {
  SpanAndPosition(Angle(a, m), Angle(b, m), Angle(p, m), clockwise, span, position);
}

// The angle wp strictly inside the corner arc from the angle wa to wb.
bool OnCornerArc(double wa, double wb, double wp, double radius) {
  double span = 0.0;
  double position = 0.0;
  SpanAndPosition(wa, wb, wp, radius > 0.0, span, position);
  return span - position > kAngleTolerance;
}

// Below 1e300 both (not a number, an infinity or an overflowed product fails): then every
// coordinate that went into the products is finite.
bool Moderate(double v) { return std::fabs(v) < 1e300; }

// A line's inversion where the vectors decide it clearly, without the lengths: 0 not
// inverted, 1 inverted, -1 only the exact test can tell. Not inverted: the offset segment's
// direction within about 1e-8 rad of the line's (the cross product against the dot product,
// each good to a few 1e-16 of the lengths' product); the exact test then finds the unit
// vectors within 1e-7 of each other, far inside its tolerance, or a length too short, not
// inverted either way. Inverted: both lengths clearly above the tolerance (their squares,
// good to a few 1e-16, above 1e-10 by more than that) and the dot product not above 0, so
// that the unit vectors lie at least sqrt 2 apart and one coordinate differs by 1 or more.
int ClearInversion(const PlanePoint& s, const PlanePoint& e, const PlanePoint& os,
                   const PlanePoint& oe) {
  const double dx = e.p - s.p;
  const double dy = e.q - s.q;
  const double ox = oe.p - os.p;
  const double oy = oe.q - os.q;
  const double dot = dx * ox + dy * oy;
  const double cross = dx * oy - dy * ox;
  if (!Moderate(dot)) return -1;
  if (dot > 0.0) return std::fabs(cross) <= 1e-8 * dot ? 0 : -1;
  constexpr double kClearlyLong = 1.000001e-10;
  const double l2 = dx * dx + dy * dy;
  const double o2 = ox * ox + oy * oy;
  return l2 > kClearlyLong && o2 > kClearlyLong && Moderate(l2) && Moderate(o2) ? 1 : -1;
}

// Out of line, as the arcs' test below: the loop check asks the lines' inversion inline.
[[gnu::noinline]] bool LineInvertedByLengths(const PlanePoint& s, const PlanePoint& en,
                                             const PlanePoint& os, const PlanePoint& oe) {
  const double l = Distance(s, en);
  if (l < kLengthTolerance) return false;
  const double lo = Distance(os, oe);
  if (lo < kLengthTolerance) return false;
  const double du = std::fabs((en.p - s.p) / l - (oe.p - os.p) / lo);
  const double dv = std::fabs((en.q - s.q) / l - (oe.q - os.q) / lo);
  return du >= kLengthTolerance || dv >= kLengthTolerance;
}

bool LineInverted(const PlanePoint& s, const PlanePoint& en, const PlanePoint& os,
                  const PlanePoint& oe) {
  const int clear = ClearInversion(s, en, os, oe);
  return clear >= 0 ? clear == 1 : LineInvertedByLengths(s, en, os, oe);
}

[[gnu::noinline]] bool ArcInverted(const IsoPreparedFields& e, const PlanePoint& os,
                                   const PlanePoint& oe, const CompensationRules& rules) {
  const PlanePoint s = StartOf(e);
  const PlanePoint en = EndOf(e);
  const double r = Distance(CentreOf(e), s);
  PlanePoint m{e.offsetCircle[0], e.offsetCircle[1], 0.0};
  // A sweep of nothing (its ends one point, so no circle fits) stays as it is.
  if (rules.zeroSweepNeverInverted &&
      NormaliseCompensationAngle(Angle(s, m) - Angle(en, m), kAngleTolerance) == 0.0) {
    return false;
  }
  if (rules.fittedArcs) {
    if (!FittedCentre(s, en, r, CentreOf(e), m)) return true;
    // The fitted circle's radius is positive: an offset radius below 0 turned it inside out.
    if (e.offsetCircle[2] < 0.0) return true;
  } else {
    PlaneCircle k1{};
    PlaneCircle k2{};
    if (ArcCentreFrom2Points(s, en, r, k1, k2) != GeometryResult::Done) return true;
  }
  const double sp = NormaliseCompensationAngle(Angle(s, m) - Angle(en, m), kAngleTolerance);
  const double so = NormaliseCompensationAngle(Angle(os, m) - Angle(oe, m), kAngleTolerance);
  // A half turn (a half-round notch) lies on neither side of the half turn: every trim of its
  // offset is shorter, and only one running on past the half turn, in the arc's sense, turned.
  if (std::fabs(sp - kPi) <= kAngleTolerance) {
    const double sweep = e.compensationSide == 3 && so != 0.0 ? kTwoPi - so : so;
    return sweep - kPi > kAngleTolerance;
  }
  return (sp >= kPi ? kPi - so : so - kPi) > kAngleTolerance;
}

bool ElementInverted(const IsoPreparedFields& e, const PlanePoint& os, const PlanePoint& oe,
                     const CompensationRules& rules) {
  if (!IsArcElement(e)) return LineInverted(StartOf(e), EndOf(e), os, oe);
  return ArcInverted(e, os, oe, rules);
}

// Out of line, so that a line's clear answer (most) builds no points for the tests behind it.
[[gnu::noinline]] bool InvertedInFull(const IsoPreparedFields& e, const CompensationRules& rules) {
  if (!IsArcElement(e)) {
    return LineInvertedByLengths(StartOf(e), EndOf(e), OffsetStartOf(e), OffsetEndOf(e));
  }
  return ArcInverted(e, OffsetStartOf(e), OffsetEndOf(e), rules);
}

bool Inverted(const IsoPreparedFields& e, const CompensationRules& rules) {
  if (!IsArcElement(e)) {
    const int clear = ClearInversion(StartOf(e), EndOf(e), OffsetStartOf(e), OffsetEndOf(e));
    if (clear >= 0) return clear == 1;
  }
  return InvertedInFull(e, rules);
}

int16_t HalfTurn(const PlanePoint& a, const PlanePoint& b, const IsoPreparedFields& e) {
  return IsArcOverHalfTurn(a, b, CentreOf(e), e.compensationSide);
}

// The segment of an element a loop-check type looks at, or false.
bool CurrentSegment(const IsoPreparedFields& c, int16_t type, PlanePoint& a, PlanePoint& b,
                    const CompensationRules& rules) {
  if (type == 2 || type == 4) {
    if (IsArcElement(c)) return false;
    if (rules.offsetSegmentsOnly) {
      a = OffsetStartOf(c);
      b = OffsetEndOf(c);
      return true;
    }
    a = PlainStartOf(c);
    b = PlainEndOf(c);
    return true;
  }
  a = OffsetStartOf(c);
  b = OffsetEndOf(c);
  return true;
}

// A line's own segment (types 3 and 4) is tried only against the two elements before the
// scan's end.
bool OtherSegmentRefused(const IsoPreparedFields& o, int16_t type, int32_t index, int32_t end) {
  return (type == 3 || type == 4) && !IsArcElement(o) && end >= index + 3;
}

// The other element's segment of a type it is not refused for (OtherSegmentRefused), or false.
bool OtherSegment(OffsetPair& pair, int16_t type, PlanePoint& a, PlanePoint& b) {
  const IsoPreparedFields& o = pair.other;
  const CompensationRules& rules = pair.rules;
  if (type == 1 || type == 2) {
    a = OffsetStartOf(o);
    b = !rules.offsetSegmentsOnly && pair.OtherInverted() ? PlainEndOf(o) : OffsetEndOf(o);
    return true;
  }
  if (IsArcElement(o)) {
    a = OffsetStartOf(o);
    b = OffsetEndOf(o);
    return true;
  }
  if (pair.OtherInverted()) return false;
  a = rules.offsetSegmentsOnly ? OffsetStartOf(o) : PlainStartOf(o);
  b = rules.offsetSegmentsOnly ? OffsetEndOf(o) : PlainEndOf(o);
  return true;
}

// Inline: a line pair of the loop check boxes its crossing up to three times.
[[gnu::always_inline]] inline bool InSegmentBox(const PlanePoint& p, const PlanePoint& a,
                                                const PlanePoint& b) {
  if ((p.p == a.p && p.q == a.q) || (p.p == b.p && p.q == b.q)) return true;
  constexpr double t = kLengthTolerance;
  auto passes = [](double x, double lo, double hi) {
    return (x < lo - t && x >= hi - t) || (x >= lo - t && x <= hi + t);
  };
  return passes(p.p, a.p, b.p) && passes(p.q, a.q, b.q);
}

// Valid when the point lies on the element's segment: in the box of a line, on an arc.
bool OnSegment(const PlanePoint& x, const IsoPreparedFields& e, const PlanePoint& a,
               const PlanePoint& b, const CompensationRules& rules) {
  if (!IsArcElement(e)) return InSegmentBox(x, a, b);
  return IsPointOnArc(x, a, b, CentreOf(e), e.compensationSide, rules);
}

// Whether the other element of a pair takes part in the loop check at all.
bool PairTakesPart(const IsoPreparedFields& other, const CompensationRules& rules) {
  return other.cutOutMark == 0 && (rules.offsetSegmentsOnly || other.approachElement == 0);
}

// The crossings of the pair's offsets: false when they have none.
bool CrossOffsets(OffsetPair& pair) {
  const IsoPreparedFields& current = pair.current;
  const IsoPreparedFields& other = pair.other;
  const bool currentArc = IsArcElement(current);
  const bool otherArc = IsArcElement(other);
  if (!currentArc && !otherArc) {
    if (IntersectLines(OffsetLineOf(current), OffsetLineOf(other), pair.x[0]) !=
        GeometryResult::Done) {
      return false;
    }
    pair.n = 1;
  } else if (currentArc != otherArc) {
    const IsoPreparedFields& line = currentArc ? other : current;
    const IsoPreparedFields& arc = currentArc ? current : other;
    if (IntersectLineCircle(OffsetLineOf(line), OffsetCircleOf(arc), pair.x[0], pair.x[1]) !=
        GeometryResult::Done) {
      return false;
    }
    pair.n = 2;
  } else {
    if (IntersectCircles(OffsetCircleOf(current), OffsetCircleOf(other), pair.x[0], pair.x[1]) !=
        GeometryResult::Done) {
      return false;
    }
    pair.n = 2;
  }
  return true;
}

// The crossing a loop-check type keeps of the pair's crossings (CrossOffsets), or false.
// How far along the element's offset from its offset start the point y on it lies: the sweep
// about an arc's offset centre in its own sense, the distance along a line.
double AlongOffset(const IsoPreparedFields& e, const PlanePoint& y) {
  const PlanePoint os = OffsetStartOf(e);
  if (!IsArcElement(e)) return std::hypot(y.p - os.p, y.q - os.q);
  const double mp = e.offsetCircle[0];
  const double mq = e.offsetCircle[1];
  double sweep = std::atan2(y.q - mq, y.p - mp) - std::atan2(os.q - mq, os.p - mp);
  if (e.compensationSide == 2) sweep = -sweep;
  if (sweep < 0.0) sweep += 2.0 * kPi;
  return sweep;
}

bool CrossingOfType(OffsetPair& pair, int16_t type, int32_t index, int32_t end, PlanePoint& out) {
  const IsoPreparedFields& current = pair.current;
  const IsoPreparedFields& other = pair.other;
  const CompensationRules& rules = pair.rules;
  // Refused first: most types a scan tries are (no segment needed).
  if (OtherSegmentRefused(other, type, index, end)) return false;
  PlanePoint ca;
  PlanePoint cb;
  PlanePoint oa;
  PlanePoint ob;
  if (!CurrentSegment(current, type, ca, cb, rules)) return false;
  // The crossings on the current segment first: most pairs a scan tries cross off it, and
  // the other's segment (its inversion test) is then not needed.
  PlanePoint valid[2];
  int count = 0;
  for (int i = 0; i < pair.n; ++i) {
    if (OnSegment(pair.x[i], current, ca, cb, rules)) valid[count++] = pair.x[i];
  }
  if (count == 0 || !OtherSegment(pair, type, oa, ob)) return false;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (OnSegment(valid[i], other, oa, ob, rules)) valid[kept++] = valid[i];
  }
  count = kept;
  if (count == 0) return false;
  if (count == 1) {
    out = valid[0];
    return true;
  }
  // Both offsets cross twice on their segments: between the crossings each runs inside the
  // other's, nearer the other's contour than the radius. The loop is cut where the other
  // reaches the first, so that neither runs there (the crossing nearer its offset end left the
  // stretch before it in the path, a gouge of up to a few hundredths where a line between two
  // arcs was nearly eaten by its corners).
  if (!rules.nearestChooser) {
    out = AlongOffset(other, valid[1]) < AlongOffset(other, valid[0]) ? valid[1] : valid[0];
    return true;
  }
  out = ChooseIntersection(current, other, valid[0], valid[1], rules) == 2 ? valid[1] : valid[0];
  return true;
}

constexpr CompensationRules kCncRules{true,  true,  false, false, false,
                                      false, false, false, false, false};
constexpr CompensationRules kLatheRules{true, false, true, true, true,
                                        true, true,  true, true, false};
// The drilling head's: the lathe's, with both arc ends off the arc, zero sweeps tested like
// any arc, corners by the plain offset start and their ties to the second crossing.
constexpr CompensationRules DrillRules() {
  CompensationRules rules = kLatheRules;
  rules.clockwiseEndsOnArc = false;
  rules.zeroSweepNeverInverted = false;
  rules.cornerByProgrammedStart = false;
  rules.offsetStartTieSecond = true;
  return rules;
}
constexpr CompensationRules kDrillRules = DrillRules();

}  // namespace

const CompensationRules& CncCompensationRules() { return kCncRules; }
const CompensationRules& LatheCompensationRules() { return kLatheRules; }
const CompensationRules& DrillCompensationRules() { return kDrillRules; }

bool FittedCentre(const PlanePoint& a, const PlanePoint& b, double r, const PlanePoint& near,
                  PlanePoint& centre, bool* tie) {
  PlaneCircle k1{};
  PlaneCircle k2{};
  if (ArcCentreFrom2Points(a, b, r, k1, k2) != GeometryResult::Done) return false;
  const PlanePoint c1{k1.p, k1.q, 0.0};
  const PlanePoint c2{k2.p, k2.q, 0.0};
  const double d1 = Distance(c1, near);
  const double d2 = Distance(c2, near);
  if (tie != nullptr) *tie = d1 == d2;
  centre = d1 < d2 ? c1 : c2;
  return true;
}

double NormaliseCompensationAngle(double x, double tolerance) {
  if (std::fabs(x) < tolerance) return 0.0;
  if (x >= kTwoPi - tolerance) x -= kTwoPi;
  if (x < 0.0) x += kTwoPi;
  return x;
}

int16_t CornerArcDirectionCnc(double radius) { return radius > 0.0 ? int16_t{2} : int16_t{3}; }

bool IsPointOnCornerArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                           const PlanePoint& m, double radius) {
  return OnCornerArc(Angle(a, m), Angle(b, m), Angle(p, m), radius);
}

bool IsWideCornerCnc(const PlanePoint& p, const IsoBlock& previous, const IsoBlock& current,
                     double radius) {
  return IsWideCorner(p, previous.prepared, current.prepared, radius);
}

// The corner arc's answer where the vectors decide it clearly, without the angles: u and w
// are its ends about the corner in the order the arc's span takes them (a' b' turning
// clockwise, b' a' otherwise), x the crossing. The span of w to u (the span IsWideCorner
// takes) is then within [-0.0001, pi / 2 - 0.02] rad; or x lies inside the wedge from u
// counter-clockwise to w, itself below a half turn, at least 2e-5 rad from its sides, so
// that no dead band of the angle normalisation is met and x is off the arc. Margins are
// far above the angles' rounding (a few 1e-16 rad); each product that decides is kept above
// 1e-280, where an underflow's absolute error is nothing against it. False: only the angles
// can tell. The two cases are decided together, without a branch between them: a contour's
// corners turn either way about as often, and the test waits on the plain offsets' roots
// and quotients, so that a mispredicted branch here costs long. Out of line: inlined, the
// compiler splits the last test back into a branch on each case.
[[gnu::noinline]] bool ClearlyNarrowCorner(double up, double uq, double wp, double wq, double xp,
                                           double xq) {
  constexpr double kTiny = 1e-280;
  const double dot = up * wp + uq * wq;
  const double span = wp * uq - wq * up;  // |u| |w| sin of the angle from w to u
  if (!Moderate(dot) || !Moderate(span)) return false;
  const double fromU = up * xq - uq * xp;
  const double toW = xp * wq - xq * wp;
  const double dotU = up * xp + uq * xq;
  const double dotW = xp * wp + xq * wq;
  const bool wedgeModerate = Moderate(dotU) && Moderate(dotW) && Moderate(fromU) && Moderate(toW);
  const bool narrowSpan = (dot > kTiny) & (span >= -1e-4 * dot) & (dot >= 0.02 * span);
  const bool offArc = (span < -kTiny) & wedgeModerate & (fromU > 2e-5 * std::fabs(dotU) + kTiny) &
                      (toW > 2e-5 * std::fabs(dotW) + kTiny);
  return narrowSpan | offArc;
}

#if defined(__SSE2__)
namespace {
double FirstLane(__m128d v) { return _mm_cvtsd_f64(v); }
double SecondLane(__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
__m128d Swapped(__m128d v) { return _mm_shuffle_pd(v, v, 1); }
}  // namespace

// ClearlyNarrowCorner's products two at a time, in the pairs its sums take them, and the
// wedge's four tests at once. Out of line, as that one.
[[gnu::noinline]] bool ClearlyNarrowCornerOfPairs(__m128d u, __m128d w, __m128d x) {
  constexpr double kTiny = 1e-280;
  const __m128d uw = _mm_mul_pd(u, w);           // up wp, uq wq
  const __m128d wu = _mm_mul_pd(w, Swapped(u));  // wp uq, wq up
  const double dot = FirstLane(uw) + SecondLane(uw);
  const double span = FirstLane(wu) - SecondLane(wu);
  if (!Moderate(dot) || !Moderate(span)) return false;
  const __m128d ux = _mm_mul_pd(u, x);            // up xp, uq xq
  const __m128d xw = _mm_mul_pd(x, w);            // xp wp, xq wq
  const __m128d uxs = _mm_mul_pd(u, Swapped(x));  // up xq, uq xp
  const __m128d xws = _mm_mul_pd(x, Swapped(w));  // xp wq, xq wp
  // dotU, dotW and fromU, toW.
  const __m128d dots = _mm_add_pd(_mm_unpacklo_pd(ux, xw), _mm_unpackhi_pd(ux, xw));
  const __m128d sides = _mm_sub_pd(_mm_unpacklo_pd(uxs, xws), _mm_unpackhi_pd(uxs, xws));
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d dotsSize = _mm_and_pd(dots, magnitude);
  const __m128d moderate = _mm_set1_pd(1e300);
  const __m128d wedge = _mm_and_pd(
      _mm_and_pd(_mm_cmplt_pd(dotsSize, moderate),
                 _mm_cmplt_pd(_mm_and_pd(sides, magnitude), moderate)),
      _mm_cmpgt_pd(sides, _mm_add_pd(_mm_mul_pd(_mm_set1_pd(2e-5), dotsSize), _mm_set1_pd(kTiny))));
  const bool narrowSpan = (dot > kTiny) & (span >= -1e-4 * dot) & (dot >= 0.02 * span);
  const bool offArc = (span < -kTiny) & (_mm_movemask_pd(wedge) == 3);
  return narrowSpan | offArc;
}
#endif

#if defined(__SSE2__)
// Normalised to unit length, the exact plain offsets about the corner and the differences turned
// here lie within e = 2e-10 of the same unit vectors, and the products below within 5e-10 of
// the exact ones (x is the same). Then: a dot at least 0.04 |span| is at least 0.039, so that
// halving the bound on the span (0.5e-4 of the dot) leaves 2e-6 for the error, and doubling
// the bound on the dot (0.04 of the span) half the dot; a span below -1.1e-3 |dot| is below
// -1e-3 of the vectors' lengths' product and stays negative; a side of the wedge above
// 4.2e-5 of its dot keeps above 2e-5 of it by 2e-5 of |x| (the side plus the dot's magnitude
// is at least |x|), far above 2e |x|. The guards keep every product far from overflow and
// underflow: differences and x between 1e-100 and 1e100 long, the radius between 1e-50 and
// 1e50, the corner within 1e6 radii of the origin (its rounding in the plain offsets is then
// under 1e-10 of them). Each vector is scaled by a positive number only, which none of the
// tests sees: the differences are turned by the radius's sign alone, without a rounding.
[[gnu::noinline]] bool ClearlyNarrowCornerOfLines(__m128d a, __m128d b, __m128d m, __m128d x,
                                                  double radius) {
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d sign = _mm_andnot_pd(magnitude, _mm_set1_pd(radius));
  const double size = std::fabs(radius);
  const __m128d aa = _mm_mul_pd(a, a);
  const __m128d bb = _mm_mul_pd(b, b);
  const __m128d xx = _mm_mul_pd(x, x);
  // a's and b's squared length; x's and the radius.
  const __m128d lengths = _mm_add_pd(_mm_unpacklo_pd(aa, bb), _mm_unpackhi_pd(aa, bb));
  const __m128d others =
      _mm_unpacklo_pd(_mm_add_pd(xx, _mm_shuffle_pd(xx, xx, 1)), _mm_set_sd(size));
  const __m128d guard =
      _mm_and_pd(_mm_and_pd(_mm_and_pd(_mm_cmpge_pd(lengths, _mm_set1_pd(1e-200)),
                                       _mm_cmple_pd(lengths, _mm_set1_pd(1e200))),
                            _mm_and_pd(_mm_cmpge_pd(others, _mm_set_pd(1e-50, 1e-200)),
                                       _mm_cmple_pd(others, _mm_set_pd(1e50, 1e200)))),
                 _mm_cmple_pd(_mm_and_pd(m, magnitude), _mm_set1_pd(1e6 * size)));
  if (_mm_movemask_pd(guard) != 3) return false;
  // The plain offsets' directions, the radius's sign times (-dq, dp), in the order of the
  // arc's span.
  const __m128d turn = _mm_xor_pd(sign, _mm_set_pd(0.0, -0.0));
  const __m128d ta = _mm_xor_pd(_mm_shuffle_pd(a, a, 1), turn);
  const __m128d tb = _mm_xor_pd(_mm_shuffle_pd(b, b, 1), turn);
  const bool clockwise = radius > 0.0;
  const __m128d u = clockwise ? ta : tb;
  const __m128d w = clockwise ? tb : ta;
  const __m128d uw = _mm_mul_pd(u, w);                        // up wp, uq wq
  const __m128d wu = _mm_mul_pd(w, _mm_shuffle_pd(u, u, 1));  // wp uq, wq up
  const double dot = _mm_cvtsd_f64(uw) + _mm_cvtsd_f64(_mm_unpackhi_pd(uw, uw));
  const double span = _mm_cvtsd_f64(wu) - _mm_cvtsd_f64(_mm_unpackhi_pd(wu, wu));
  const __m128d ux = _mm_mul_pd(u, x);                         // up xp, uq xq
  const __m128d xw = _mm_mul_pd(x, w);                         // xp wp, xq wq
  const __m128d uxs = _mm_mul_pd(u, _mm_shuffle_pd(x, x, 1));  // up xq, uq xp
  const __m128d xws = _mm_mul_pd(x, _mm_shuffle_pd(w, w, 1));  // xp wq, xq wp
  const __m128d dots = _mm_add_pd(_mm_unpacklo_pd(ux, xw), _mm_unpackhi_pd(ux, xw));
  const __m128d sides = _mm_sub_pd(_mm_unpacklo_pd(uxs, xws), _mm_unpackhi_pd(uxs, xws));
  const __m128d bound = _mm_mul_pd(_mm_set1_pd(4.2e-5), _mm_and_pd(dots, magnitude));
  const bool wedge = _mm_movemask_pd(_mm_cmpgt_pd(sides, bound)) == 3;
  const bool narrowSpan = (dot > 0.0) & (span >= -0.5e-4 * dot) & (dot >= 0.04 * span);
  const bool offArc = (span < -1.1e-3 * std::fabs(dot)) & wedge;
  return narrowSpan | offArc;
}
#endif

bool IsWideCornerByAngles(const PlanePoint& p, const IsoPreparedFields& previous,
                          const IsoPreparedFields& current, double radius) {
  const PlanePoint a = PlainEndOf(previous);
  const PlanePoint b = PlainStartOf(current);
  const PlanePoint m = EndOf(previous);
  // The angles of the arc's ends, taken once for the test and the span.
  const double wa = Angle(a, m);
  const double wb = Angle(b, m);
  if (!OnCornerArc(wa, wb, Angle(p, m), radius)) return false;
  const double x = radius > 0.0 ? wa - wb : wb - wa;
  constexpr double kWide = 0.001;
  double span = x;
  if (std::fabs(span) < kWide) {
    span = 0.0;
  } else {
    if (span >= kTwoPi - kWide) span -= kTwoPi;
    if (span < -kWide) span += kTwoPi;
  }
  return span - kPi / 2.0 > kAngleTolerance;
}

bool IsPointOnArc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                  const PlanePoint& m, int16_t kind, const CompensationRules& rules) {
  double span = 0.0;
  double position = 0.0;
  SpanAndPosition(p, a, b, m, kind == 2, span, position);
  const bool endsOn = kind == 2 ? rules.clockwiseEndsOnArc : rules.counterClockwiseEndsOnArc;
  return endsOn ? span - position > -kAngleTolerance : span - position > kAngleTolerance;
}

bool IsPointOnArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                     const PlanePoint& m, int16_t kind) {
  return IsPointOnArc(p, a, b, m, kind, kCncRules);
}

bool IsLineInverted(const PlanePoint& s, const PlanePoint& en, const PlanePoint& os,
                    const PlanePoint& oe) {
  return LineInverted(s, en, os, oe);
}

bool IsLineInvertedByLengths(const PlanePoint& s, const PlanePoint& en, const PlanePoint& os,
                             const PlanePoint& oe) {
  return LineInvertedByLengths(s, en, os, oe);
}

bool IsElementInverted(const IsoPreparedFields& e, const CompensationRules& rules) {
  return Inverted(e, rules);
}

bool IsElementInverted(const IsoPreparedFields& e, const PlanePoint& os, const PlanePoint& oe,
                       const CompensationRules& rules) {
  return ElementInverted(e, os, oe, rules);
}

bool IsElementInvertedCnc(const IsoBlock& e) { return IsElementInverted(e.prepared, kCncRules); }

bool IsPointInSegmentBox(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b) {
  return InSegmentBox(p, a, b);
}

int16_t NearerToOffsetStart(const IsoPreparedFields& current, const PlanePoint& p,
                            const PlanePoint& q) {
  return NearerToOffsetStart(current, p, q, kCncRules);
}

int16_t NearerToOffsetStart(const IsoPreparedFields& current, const PlanePoint& p,
                            const PlanePoint& q, const CompensationRules& rules) {
  const PlanePoint p1 = PlainStartOf(current);
  const double dq = Distance(p1, q);
  const double dp = Distance(p1, p);
  return dq < dp || (rules.offsetStartTieSecond && dq == dp) ? int16_t{2} : int16_t{1};
}

int16_t NearerToProgrammedStart(const IsoPreparedFields& current, const PlanePoint& p,
                                const PlanePoint& q) {
  const PlanePoint s = StartOf(current);
  return Distance(s, q) < Distance(s, p) ? int16_t{2} : int16_t{1};
}

int16_t NearerToOffsetStartCnc(const IsoBlock& current, const PlanePoint& p, const PlanePoint& q) {
  return NearerToOffsetStart(current.prepared, p, q);
}

int16_t NearerToProgrammedStartCnc(const IsoBlock& current, const PlanePoint& p,
                                   const PlanePoint& q) {
  return NearerToProgrammedStart(current.prepared, p, q);
}

int16_t ChooseIntersection(const IsoPreparedFields& current, const IsoPreparedFields& other,
                           const PlanePoint& p, const PlanePoint& q,
                           const CompensationRules& rules) {
  const PlanePoint ref = Inverted(other, rules) ? PlainStartOf(other) : PlainEndOf(other);
  if (rules.nearestChooser) return Distance(q, ref) < Distance(p, ref) ? int16_t{2} : int16_t{1};
  const bool otherArc = IsArcElement(other);
  const bool currentArc = IsArcElement(current);
  const int16_t otherProgrammed = otherArc ? HalfTurn(StartOf(other), EndOf(other), other) : 0;
  const int16_t currentProgrammed =
      currentArc ? HalfTurn(StartOf(current), EndOf(current), current) : 0;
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

int16_t ChooseIntersectionCnc(const IsoBlock& current, const IsoBlock& other, const PlanePoint& p,
                              const PlanePoint& q) {
  return ChooseIntersection(current.prepared, other.prepared, p, q, kCncRules);
}

bool IntersectOffsetElements(const IsoPreparedFields& current, const IsoPreparedFields& other,
                             PlanePoint& out, int16_t type, int32_t index, int32_t end,
                             const CompensationRules& rules) {
  if (!PairTakesPart(other, rules) || type < 1 || type > 4) return false;
  OffsetPair pair{current, other, rules};
  return CrossOffsets(pair) && CrossingOfType(pair, type, index, end, out);
}

bool OffsetPair::TakeOtherInverted() const { return Inverted(other, rules); }

bool OffsetCrossings::OfType(int16_t type, PlanePoint& out) {
  if (state_ == 0) state_ = PairTakesPart(pair_.other, pair_.rules) && CrossOffsets(pair_) ? 1 : 2;
  if (state_ != 1 || type < 1 || type > 4) return false;
  // Refused before the call: most types a scan asks are.
  if (OtherSegmentRefused(pair_.other, type, index_, end_)) return false;
  return CrossingOfType(pair_, type, index_, end_, out);
}

bool OffsetCrossings::OfAnyTypeOfLines(PlanePoint& out) {
  const IsoPreparedFields& c = pair_.current;
  const IsoPreparedFields& o = pair_.other;
  // CrossOffsets' crossing of two lines.
  if (state_ == 0) {
    state_ = PairTakesPart(o, pair_.rules) && IntersectLines(OffsetLineOf(c), OffsetLineOf(o),
                                                             pair_.x[0]) == GeometryResult::Done
                 ? 1
                 : 2;
    pair_.n = state_ == 1 ? 1 : 0;
  }
  if (state_ != 1) return false;
  const PlanePoint& x = pair_.x[0];
  const bool offsetOnly = pair_.rules.offsetSegmentsOnly;
  // The current element's segments: OS -> OE (types 1 and 3), P1 -> P2 (2 and 4, OS -> OE
  // again for a family of offset segments only).
  if (!InSegmentBox(x, OffsetStartOf(c), OffsetEndOf(c)) &&
      (offsetOnly || !InSegmentBox(x, PlainStartOf(c), PlainEndOf(c)))) {
    return false;
  }
  // The other's: OS -> OE, or OS -> P2 when it turned (types 1 and 2); P1 -> P2, or OS -> OE,
  // unless it turned (3 and 4, refused against an older entry). Its inversion is taken here,
  // inline: OtherInverted's is a call of its own.
  const auto otherInverted = [&] {
    if (pair_.otherInverted < 0) pair_.otherInverted = Inverted(o, pair_.rules) ? 1 : 0;
    return pair_.otherInverted == 1;
  };
  const bool turned = !offsetOnly && otherInverted();
  if (!InSegmentBox(x, OffsetStartOf(o), turned ? PlainEndOf(o) : OffsetEndOf(o))) {
    if (OtherSegmentRefused(o, 3, index_, end_) || otherInverted()) return false;
    if (!InSegmentBox(x, offsetOnly ? OffsetStartOf(o) : PlainStartOf(o),
                      offsetOnly ? OffsetEndOf(o) : PlainEndOf(o))) {
      return false;
    }
  }
  out = x;
  return true;
}

bool IntersectOffsetElementsCnc(const IsoBlock& current, const IsoBlock& other, PlanePoint& out,
                                int16_t type, int32_t index, int32_t end) {
  return IntersectOffsetElements(current.prepared, other.prepared, out, type, index, end,
                                 kCncRules);
}

void JoinProgrammedArcs(IsoPreparedFields& current, IsoPreparedFields& previous) {
  const bool currentArc = IsArcElement(current);
  PlanePoint x1{};
  PlanePoint x2{};
  GeometryResult r = GeometryResult::NoCandidate;
  if (currentArc && IsArcElement(previous)) {
    r = IntersectCircles(ProgrammedCircleOf(current), ProgrammedCircleOf(previous), x1, x2);
  } else {
    const IsoPreparedFields& line = currentArc ? previous : current;
    const IsoPreparedFields& arc = currentArc ? current : previous;
    r = IntersectLineCircle(ProgrammedLineOf(line), ProgrammedCircleOf(arc), x1, x2);
  }
  PlanePoint k = EndOf(previous);
  if (r == GeometryResult::Done) k = NearerToProgrammedStart(current, x1, x2) == 2 ? x2 : x1;
  previous.end[0] = k.p;
  previous.end[1] = k.q;
  current.start[0] = k.p;
  current.start[1] = k.q;
}

int16_t JoinProgrammedPathCnc(IsoBlock& current, IsoBlock& previous) {
  return JoinProgrammedPath(current.prepared, previous.prepared);
}

void ComputeArcPlainOffsets(IsoPreparedFields& e, double radius) {
  const PlanePoint m{e.offsetCircle[0], e.offsetCircle[1], 0.0};
  const double sign = e.compensationSide == 2 ? radius : -radius;
  auto moved = [&](const PlanePoint& x) {
    const double d = Hypot(m.p - x.p, m.q - x.q);
    if (d == 0.0) return x;
    return PlanePoint{x.p + sign * (x.p - m.p) / d, x.q + sign * (x.q - m.q) / d, 0.0};
  };
  const PlanePoint p1 = moved(StartOf(e));
  const PlanePoint p2 = moved(EndOf(e));
  e.plainStart[0] = p1.p;
  e.plainStart[1] = p1.q;
  e.plainEnd[0] = p2.p;
  e.plainEnd[1] = p2.q;
}

[[gnu::noinline]] void ComputeJoinedPlainOffsetsApart(IsoPreparedFields& previous,
                                                      IsoPreparedFields& e, double radius,
                                                      int abscissa, int ordinate) {
  ComputePlainOffsets(previous, radius, -1, -1);
  ComputePlainOffsets(e, radius, abscissa, ordinate);
}

void JoinArcsWithPlainOffsets(IsoPreparedFields& current, IsoPreparedFields& previous,
                              double radius, int abscissa, int ordinate) {
  (void)JoinProgrammedPath(current, previous);
  ComputeJoinedPlainOffsets(previous, current, radius, abscissa, ordinate);
}

void ComputePlainOffsetsCnc(IsoBlock& e, double radius, int abscissa, int ordinate) {
  ComputePlainOffsets(e.prepared, radius, abscissa, ordinate);
}

namespace {

bool IsArcPiece(const PathPiece& e) { return e.kind == 2 || e.kind == 3; }

double PieceRadius(const PathPiece& e) { return Distance(e.a, e.m); }

// The turn from the angle from to the angle to in the arc's sense, in [0, 2 pi).
double TurnOf(const PathPiece& e, double from, double to) {
  double t = std::fmod(e.kind == 3 ? to - from : from - to, kTwoPi);
  if (t < 0.0) t += kTwoPi;
  return t;
}

// Whether the ray from the arc's centre at angle w meets the arc (ends meeting: the circle).
bool OnPieceArc(const PathPiece& e, double w) {
  const double wa = Angle(e.a, e.m);
  double sweep = TurnOf(e, wa, Angle(e.b, e.m));
  if (sweep == 0.0) sweep = kTwoPi;
  return TurnOf(e, wa, w) <= sweep;
}

double PointToPiece(const PlanePoint& x, const PathPiece& e) {
  if (!IsArcPiece(e)) {
    const double dp = e.b.p - e.a.p;
    const double dq = e.b.q - e.a.q;
    const double ll = dp * dp + dq * dq;
    double t = ll > 0.0 ? ((x.p - e.a.p) * dp + (x.q - e.a.q) * dq) / ll : 0.0;
    t = std::fmin(1.0, std::fmax(0.0, t));
    return std::hypot(x.p - e.a.p - t * dp, x.q - e.a.q - t * dq);
  }
  const double d = Distance(x, e.m);
  if (d == 0.0) return PieceRadius(e);
  if (OnPieceArc(e, Angle(x, e.m))) return std::fabs(d - PieceRadius(e));
  return std::fmin(Distance(x, e.a), Distance(x, e.b));
}

// Whether the segments ab and cd cross (a shared end aside: the ends' distances tell).
bool SegmentsCross(const PlanePoint& a, const PlanePoint& b, const PlanePoint& c,
                   const PlanePoint& d) {
  const auto side = [](const PlanePoint& o, const PlanePoint& p, const PlanePoint& r) {
    return (p.p - o.p) * (r.q - o.q) - (p.q - o.q) * (r.p - o.p);
  };
  return side(a, b, c) * side(a, b, d) < 0.0 && side(c, d, a) * side(c, d, b) < 0.0;
}

// A line and an arc: 0 where they cross, else the gap along the common normal through the
// centre when both ends of that normal lie on the pieces (the ends' distances the caller's).
double LineToArc(const PathPiece& line, const PathPiece& arc, double best) {
  const double dp = line.b.p - line.a.p;
  const double dq = line.b.q - line.a.q;
  const double ll = dp * dp + dq * dq;
  if (ll == 0.0) return best;
  const double r = PieceRadius(arc);
  const double t0 = ((arc.m.p - line.a.p) * dp + (arc.m.q - line.a.q) * dq) / ll;
  const PlanePoint foot{line.a.p + t0 * dp, line.a.q + t0 * dq, 0.0};
  const double h = Distance(foot, arc.m);
  if (h <= r) {
    const double half = std::sqrt((r * r - h * h) / ll);
    for (const double t : {t0 - half, t0 + half}) {
      const PlanePoint x{line.a.p + t * dp, line.a.q + t * dq, 0.0};
      if (t >= 0.0 && t <= 1.0 && OnPieceArc(arc, Angle(x, arc.m))) return 0.0;
    }
  } else if (t0 >= 0.0 && t0 <= 1.0 && OnPieceArc(arc, Angle(foot, arc.m))) {
    best = std::fmin(best, h - r);
  }
  return best;
}

// Two arcs: 0 where they cross, else the least gap between their points on the line of
// their centres that lie on both.
double ArcToArc(const PathPiece& x, const PathPiece& y, double best) {
  const double d = Distance(x.m, y.m);
  if (d == 0.0) return best;  // concentric: the ends' distances hold the least
  const double rx = PieceRadius(x);
  const double ry = PieceRadius(y);
  const double up = (y.m.p - x.m.p) / d;
  const double uq = (y.m.q - x.m.q) / d;
  if (d <= rx + ry && d >= std::fabs(rx - ry)) {
    const double along = (d * d + rx * rx - ry * ry) / (2.0 * d);
    const double across = std::sqrt(std::fmax(0.0, rx * rx - along * along));
    for (const double s : {-1.0, 1.0}) {
      const PlanePoint c{x.m.p + along * up - s * across * uq, x.m.q + along * uq + s * across * up,
                         0.0};
      if (OnPieceArc(x, Angle(c, x.m)) && OnPieceArc(y, Angle(c, y.m))) return 0.0;
    }
  }
  for (const double sx : {-1.0, 1.0}) {
    const PlanePoint px{x.m.p + sx * rx * up, x.m.q + sx * rx * uq, 0.0};
    if (!OnPieceArc(x, Angle(px, x.m))) continue;
    for (const double sy : {-1.0, 1.0}) {
      const PlanePoint py{y.m.p + sy * ry * up, y.m.q + sy * ry * uq, 0.0};
      if (OnPieceArc(y, Angle(py, y.m))) best = std::fmin(best, Distance(px, py));
    }
  }
  return best;
}

}  // namespace

PieceBox PieceBoxOf(const PathPiece& e) {
  if (IsArcPiece(e)) {
    const double r = PieceRadius(e);
    return {{e.m.p - r, e.m.q - r}, {e.m.p + r, e.m.q + r}};
  }
  return {{std::fmin(e.a.p, e.b.p), std::fmin(e.a.q, e.b.q)},
          {std::fmax(e.a.p, e.b.p), std::fmax(e.a.q, e.b.q)}};
}

namespace {

// Whether PointToPiece (x, line) < d, told from the squared distance where it is clear by far
// more than the rounding of hypot against a sum of squares (a few units in the last place),
// else by PointToPiece's own step.
bool PointWithinLine(const PlanePoint& x, const PathPiece& e, double d) {
  const double dp = e.b.p - e.a.p;
  const double dq = e.b.q - e.a.q;
  const double ll = dp * dp + dq * dq;
  double t = ll > 0.0 ? ((x.p - e.a.p) * dp + (x.q - e.a.q) * dq) / ll : 0.0;
  // PointToPiece's fmin (1, fmax (0, t)) without their calls (a zero's sign changes no length).
  t = t > 0.0 ? t : 0.0;
  t = t < 1.0 ? t : 1.0;
  const double u = x.p - e.a.p - t * dp;
  const double v = x.q - e.a.q - t * dq;
  const double squared = u * u + v * v;
  const double bound = d * d;
  if (d > 0.0 && bound >= 1e-200) {
    if (squared > bound * (1.0 + 1e-9)) return false;
    if (squared < bound * (1.0 - 1e-9) && squared >= 1e-200) return true;
  }
  return std::hypot(u, v) < d;
}

}  // namespace

bool PiecesWithin(const PathPiece& x, const PathPiece& y, double d) {
  if (IsArcPiece(x) || IsArcPiece(y)) return PieceDistance(x, y) < d;
  if (SegmentsCross(x.a, x.b, y.a, y.b)) return 0.0 < d;
  return PointWithinLine(x.a, y, d) || PointWithinLine(x.b, y, d) || PointWithinLine(y.a, x, d) ||
         PointWithinLine(y.b, x, d);
}

double PieceDistance(const PathPiece& x, const PathPiece& y) {
  double best = std::fmin(std::fmin(PointToPiece(x.a, y), PointToPiece(x.b, y)),
                          std::fmin(PointToPiece(y.a, x), PointToPiece(y.b, x)));
  const bool xArc = IsArcPiece(x);
  const bool yArc = IsArcPiece(y);
  if (!xArc && !yArc) return SegmentsCross(x.a, x.b, y.a, y.b) ? 0.0 : best;
  if (xArc && yArc) return ArcToArc(x, y, best);
  return xArc ? LineToArc(y, x, best) : LineToArc(x, y, best);
}
