#pragma once
// Plane geometry of the tool-radius compensation, the block preparation and the lathe
// profile cycle: lines, circles, their intersections and tangent points, fillets of a
// given distance and the corner that joins two compensated elements.
//
// Every operation is a pure function: it reads its arguments, writes its results into the
// caller's records and returns a GeometryResult (0 done). Outputs are written only on
// success (ContactPointOf2Circles writes its point before its last check). An input or
// result that is not finite, or a failed step, gives the operation's failure code and
// writes nothing. The picture of the records, signs and corner construction opens
// plane_geometry.cpp.
//
// Units: lengths in program units (mm or inch as the head works), angles in radians.
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct PlanePoint {
  double p;      // first plane coordinate
  double q;      // second plane coordinate
  double third;  // left as it was, or 0 where a header line says so
};

struct PlaneCircle {
  double p;  // centre
  double q;
  double third;
  double radius;  // signed where an operation says so
};

// s = sin t, c = cos t of the direction angle t; c * Q - s * P = d on the line.
struct PlaneLine {
  double s;
  double c;
  double d;
};

// A fillet: centre m, tangent point t1 on the first element, t2 on the second.
struct FilletCandidate {
  PlanePoint t1;
  PlanePoint t2;
  PlanePoint m;
};

enum class GeometryResult : int16_t {
  Done = 0,
  Collinear = 101,         // CircleThrough3Points
  PointsCoincide = 102,    // LineThrough2Points, ArcCentreFrom2Points
  Parallel = 103,          // IntersectLines, FilletLines(Opposite)
  LineMissesCircle = 104,  // IntersectLineCircle
  CirclesMiss = 105,       // IntersectCircles, FilletCircles(Opposite), FilletLineCircle(Opposite)
  NoTangentPoint = 110,    // OffsetPointOnLine
  CirclesApart = 111,      // ContactPointOf2Circles
  NoCandidate = 112,       // PickCornerCandidate, SelectCornerCandidate
};

// Element kinds of the callers.
enum class PlaneElementKind : int16_t { Line = 1, Clockwise = 2, CounterClockwise = 3 };

inline constexpr double kGeometryTolerance = 0.0001;  // lengths, determinants, radii, angles
inline constexpr double kTangentTolerance = 0.001;    // OffsetPointOnLine's check

// std::hypot(x, y) bit for bit, without the call where the library takes its common path.
// glibc's hypot (2.35 on, x86-64, no FMA) returns for finite x and y whose larger magnitude
// is at most 2^511 and whose smaller is at least 2^-459 and above 2^-54 of the larger the
// result of exactly these operations: the root of the sum of squares with one correction.
// Every other input goes to the library, and so does every input where the library or the
// arithmetic could differ (another libm, another target, contracted multiply-adds).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 35) && defined(__x86_64__) && \
    !defined(__FMA__) && !defined(__FMA4__) && !defined(__FP_FAST_FMA)
inline constexpr bool kHypotFastPath = true;
#else
inline constexpr bool kHypotFastPath = false;
#endif
namespace plane_geometry_detail {
// a < b ? b : a and a < b ? a : b as one instruction each: on the order of two random
// differences a branch is mispredicted every other time.
inline double LargerOf(double a, double b) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(b), _mm_set_sd(a)));
#else
  return a < b ? b : a;
#endif
}
inline double SmallerOf(double a, double b) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
  return a < b ? a : b;
#endif
}
// u <= v ? x : y without a branch.
inline double AtMostChoose(double u, double v, double x, double y) {
#if defined(__SSE2__)
  const __m128d m = _mm_cmple_sd(_mm_set_sd(u), _mm_set_sd(v));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(m, _mm_set_sd(x)), _mm_andnot_pd(m, _mm_set_sd(y))));
#else
  return u <= v ? x : y;
#endif
}
// x / d and y / d as one division of the pair: written as two, the compiler divides the
// pair for a line's direction and each again for its distance.
inline void DivideBoth(double x, double y, double d, double& xd, double& yd) {
#if defined(__SSE2__)
  const __m128d q = _mm_div_pd(_mm_set_pd(y, x), _mm_set1_pd(d));
  xd = _mm_cvtsd_f64(q);
  yd = _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
#else
  xd = x / d;
  yd = y / d;
#endif
}
// std::sqrt of a sum of squares (never below 0; not a number stays so) without the test for a
// negative value the compiler adds ahead of the library's call for errno: the same root
// instruction.
inline double RootOfSquares(double v) {
#if defined(__SSE2__)
  const __m128d x = _mm_set_sd(v);
  return _mm_cvtsd_f64(_mm_sqrt_sd(x, x));
#else
  return std::sqrt(v);
#endif
}
}  // namespace plane_geometry_detail
inline double Hypot(double x, double y) {
  if constexpr (!kHypotFastPath) return std::hypot(x, y);
  const double fx = std::fabs(x);
  const double fy = std::fabs(y);
  const double ax = plane_geometry_detail::LargerOf(fx, fy);
  const double ay = plane_geometry_detail::SmallerOf(fx, fy);
  if (!(ax <= 0x1p511 && ay >= 0x1p-459 && ay > ax * 0x1p-54)) return std::hypot(x, y);
  // ax * ax + ay * ay to the bit (a square is its magnitude's, and the sum does not depend on
  // the order), taken without waiting for the larger and the smaller.
  const double h = plane_geometry_detail::RootOfSquares(x * x + y * y);
  // Both corrections taken and the one for h's range kept, without a branch on the root.
  const double nearDelta = h - ay;
  const double nearT1 = ax * (2.0 * nearDelta - ax);
  const double nearT2 = (nearDelta - 2.0 * (ax - ay)) * nearDelta;
  const double farDelta = h - ax;
  const double farT1 = 2.0 * farDelta * (ax - 2.0 * ay);
  const double farT2 = (4.0 * farDelta - ay) * ay + farDelta * farDelta;
  const double t = plane_geometry_detail::AtMostChoose(h, 2.0 * ay, nearT1 + nearT2, farT1 + farT2);
  return h - t / (2.0 * h);
}
#if defined(__SSE2__)
// Hypot of each lane of x and y at once, as Hypot takes it on its common path: the same
// operations lane by lane, so the same bits. False, with nothing written, when either lane
// lies off that path: the caller then takes Hypot of each. The compensation's join takes the
// lengths of two lines every block.
inline bool HypotOfLanes(__m128d x, __m128d y, __m128d& h) {
  if constexpr (!kHypotFastPath) return false;
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d fx = _mm_and_pd(x, magnitude);
  const __m128d fy = _mm_and_pd(y, magnitude);
  const __m128d ax = _mm_max_pd(fy, fx);
  const __m128d ay = _mm_min_pd(fx, fy);
  const __m128d common = _mm_and_pd(
      _mm_and_pd(_mm_cmple_pd(ax, _mm_set1_pd(0x1p511)), _mm_cmpge_pd(ay, _mm_set1_pd(0x1p-459))),
      _mm_cmpgt_pd(ay, _mm_mul_pd(ax, _mm_set1_pd(0x1p-54))));
  if (_mm_movemask_pd(common) != 3) return false;
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d root = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y)));
  const __m128d nearDelta = _mm_sub_pd(root, ay);
  const __m128d nearT1 = _mm_mul_pd(ax, _mm_sub_pd(_mm_mul_pd(two, nearDelta), ax));
  const __m128d nearT2 =
      _mm_mul_pd(_mm_sub_pd(nearDelta, _mm_mul_pd(two, _mm_sub_pd(ax, ay))), nearDelta);
  const __m128d farDelta = _mm_sub_pd(root, ax);
  const __m128d farT1 = _mm_mul_pd(_mm_mul_pd(two, farDelta), _mm_sub_pd(ax, _mm_mul_pd(two, ay)));
  const __m128d farT2 =
      _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(4.0), farDelta), ay), ay),
                 _mm_mul_pd(farDelta, farDelta));
  const __m128d near = _mm_cmple_pd(root, _mm_mul_pd(two, ay));
  const __m128d t = _mm_or_pd(_mm_and_pd(near, _mm_add_pd(nearT1, nearT2)),
                              _mm_andnot_pd(near, _mm_add_pd(farT1, farT2)));
  h = _mm_sub_pd(root, _mm_div_pd(t, _mm_mul_pd(two, root)));
  return true;
}
#endif

// Inline: an element's offset builds its line right after testing its length on the same
// differences.
inline GeometryResult LineThrough2Points(const PlanePoint& a, const PlanePoint& b,
                                         PlaneLine& line) {
  // The points are not tested on their own: one that is not finite makes dp or dq so, and
  // with it the length not a number (failed) or infinite, when that difference over it is not
  // a number either.
  const double dp = b.p - a.p;
  const double dq = b.q - a.q;
  const double len = plane_geometry_detail::RootOfSquares(dp * dp + dq * dq);
  if (!(len > kGeometryTolerance)) return GeometryResult::PointsCoincide;
  double s = 0.0;
  double c = 0.0;
  plane_geometry_detail::DivideBoth(dq, dp, len, s, c);
  const PlaneLine l{s, c, c * a.q - s * a.p};
  // s and c are not a number or at most 1 and a rounding in magnitude (a difference is at most
  // the root of a sum of squares holding it; an overflowed sum's root is infinite), and d is not
  // a number with either: its test alone answers as the test of all three.
  if (!std::isfinite(l.d)) return GeometryResult::PointsCoincide;
  line = l;
  return GeometryResult::Done;
}
// Always done for finite inputs; a non-finite angle or point gives PointsCoincide.
GeometryResult LineThroughPointAtAngle(double angle, const PlanePoint& a, PlaneLine& line);
// Inline: the compensation asks it several times a block, and its lines are at hand there.
inline GeometryResult IntersectLines(const PlaneLine& l1, const PlaneLine& l2, PlanePoint& x) {
  // The lines are not tested on their own: each of their six numbers is a factor of p's or
  // q's numerator, and a product with a factor that is not finite is not finite, nor is a
  // difference with it, nor its quotient by a det that passed; the result's test fails then.
  const double det = l2.s * l1.c - l1.s * l2.c;
  if (!(std::fabs(det) >= kGeometryTolerance)) return GeometryResult::Parallel;
  const double p = (l2.c * l1.d - l1.c * l2.d) / det;
  const double q = (l1.d * l2.s - l1.s * l2.d) / det;
  if (!std::isfinite(p) || !std::isfinite(q)) return GeometryResult::Parallel;
  x.p = p;
  x.q = q;
  return GeometryResult::Done;
}
// x1 comes first along the line's direction.
GeometryResult IntersectLineCircle(const PlaneLine& l, const PlaneCircle& c, PlanePoint& x1,
                                   PlanePoint& x2);
// x1 lies to the left of the direction from c1 to c2.
GeometryResult IntersectCircles(const PlaneCircle& c1, const PlaneCircle& c2, PlanePoint& x1,
                                PlanePoint& x2);
// Radius positive when a, b, e turn counter-clockwise; collinear when the cross product of
// (a - b) and (a - e) is within 0.0001 of |a - b| * |a - e| (coincident points included).
GeometryResult CircleThrough3Points(const PlanePoint& a, const PlanePoint& b, const PlanePoint& e,
                                    PlaneCircle& circle);
// k1 left of a -> b, k2 right; a chord longer than 2|r| puts both at the midpoint.
GeometryResult ArcCentreFrom2Points(const PlanePoint& a, const PlanePoint& b, double r,
                                    PlaneCircle& k1, PlaneCircle& k2);
GeometryResult OffsetPointOnLine(const PlaneLine& l, const PlaneCircle& c, PlanePoint& x);
GeometryResult ContactPointOf2Circles(const PlaneCircle& c1, const PlaneCircle& c2, PlanePoint& x);

// Predicates: 1 or 0 (a non-finite input gives 0).
int16_t IsArcOverHalfTurn(const PlanePoint& a, const PlanePoint& b, const PlanePoint& centre,
                          int16_t kind);
int16_t IsPointOnArc(const PlanePoint& a, const PlanePoint& b, const PlanePoint& x,
                     const PlanePoint& centre, int16_t kind);
int16_t ArePointsOnSameRay(const PlanePoint& a, const PlanePoint& b, const PlanePoint& x);
// 2 clockwise, 3 counter-clockwise.
int16_t ArcTurnSense(const PlanePoint& a, const PlanePoint& b, const PlanePoint& centre);
// 1 or 2: the one nearer to v (1 on a tie).
int16_t NearerOfTwoPoints(const PlanePoint& x1, const PlanePoint& x2, const PlanePoint& v);

// The circle of an arc element from a to b: with radiusGiven 0 about centre, else the centre
// of radius r that gives at most half a turn. Radius |r|, negated for a clockwise arc. The
// result is PointsCoincide (nothing written) when the centre cannot be found.
GeometryResult ArcCircleOfElement(const PlanePoint& a, const PlanePoint& b, int16_t kind,
                                  int16_t radiusGiven, double r, const PlanePoint& centre,
                                  PlaneCircle& circle);

GeometryResult FilletLines(const PlaneLine& l1, const PlaneLine& l2, double r,
                           FilletCandidate& out);
GeometryResult FilletLinesOpposite(const PlaneLine& l1, const PlaneLine& l2, double r,
                                   FilletCandidate& out);
GeometryResult FilletCircles(const PlaneCircle& c1, const PlaneCircle& c2, double r,
                             FilletCandidate& out);
GeometryResult FilletCirclesOpposite(const PlaneCircle& c1, const PlaneCircle& c2, double r,
                                     FilletCandidate& out);
// t1 on the line, t2 on the circle.
GeometryResult FilletLineCircle(const PlaneLine& l, const PlaneCircle& c, double r,
                                FilletCandidate& out);
GeometryResult FilletLineCircleOpposite(const PlaneLine& l, const PlaneCircle& c, double r,
                                        FilletCandidate& out);

// The candidate (k or kAlt) whose t2 lies on the element from start to end; a kind other
// than 1-3 is done without output.
GeometryResult PickCornerCandidate(const FilletCandidate& k, const FilletCandidate& kAlt,
                                   const PlanePoint& start, const PlanePoint& end, int16_t kind,
                                   const PlanePoint& centre, FilletCandidate& out);

struct CornerElements {
  PlanePoint s;  // start of the first element
  PlanePoint v;  // the corner
  PlanePoint e;  // end of the second element
  int16_t kind1;
  int16_t kind2;
  PlanePoint centre1;  // arc centres (arcs only)
  PlanePoint centre2;
};
GeometryResult SelectCornerCandidate(const FilletCandidate (&k)[4], const CornerElements& el,
                                     FilletCandidate& out, int16_t& sense);

// One element of a corner as the callers describe it.
struct CornerElement {
  int16_t kind;         // PlaneElementKind
  int16_t radiusGiven;  // arcs: 1 the radius r is given, 0 the centre
  double radius;
  PlanePoint centre;
};
// The joining arc of distance r between the element s -> v and the element v -> e: 1 done
// (t1, t2, m with third 0, and its turning sense), 0 failed with nothing written.
int16_t ComputeCompensatedCorner(const PlanePoint& s, const PlanePoint& v, const PlanePoint& e,
                                 double r, const CornerElement& first, const CornerElement& second,
                                 FilletCandidate& out, int16_t& sense);
