#pragma once
// The predicates and constructions the CNC tool-radius compensation applies to pairs of
// prepared blocks, in the two coordinates of the working plane: where an element's plain
// offset start and end lie, whether a point lies on an arc or in a segment's box, whether
// an offset element has turned inside out, which of two crossings to keep, where two
// offset elements cross (one step of the loop check) and the exact programmed corner.
//
// radius is the head's effective radius (GetToolRadiusCnc): positive puts the tool left of
// the direction of travel. Blocks hold their geometry in block.prepared: S start, OS
// compensatedStart, E end, OE compensatedEnd, P1 plainStart, P2 plainEnd, the kind in
// compensationSide (1 line, 2 clockwise, 3 counter-clockwise), the mark in cutOutMark.
// None of these reports anything; degenerate input gets a plain answer.
#include <cmath>
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/plane_geometry.h"

// Points of a block's prepared fields as plane points (third 0). Inline: the loop check
// reads them for every pair it tries.
inline PlanePoint PlanePointOf(const double (&v)[2]) { return {v[0], v[1], 0.0}; }
inline PlanePoint StartOf(const IsoPreparedFields& b) { return PlanePointOf(b.start); }
inline PlanePoint EndOf(const IsoPreparedFields& b) { return PlanePointOf(b.end); }
inline PlanePoint OffsetStartOf(const IsoPreparedFields& b) {
  return PlanePointOf(b.compensatedStart);
}
inline PlanePoint OffsetEndOf(const IsoPreparedFields& b) { return PlanePointOf(b.compensatedEnd); }
inline PlanePoint PlainStartOf(const IsoPreparedFields& b) { return PlanePointOf(b.plainStart); }
inline PlanePoint PlainEndOf(const IsoPreparedFields& b) { return PlanePointOf(b.plainEnd); }
inline PlanePoint CentreOf(const IsoPreparedFields& b) { return PlanePointOf(b.centre); }
inline PlaneLine OffsetLineOf(const IsoPreparedFields& b) {
  const double* l = b.offsetLine;
  return {l[0], l[1], l[2]};
}
inline PlaneLine ProgrammedLineOf(const IsoPreparedFields& b) {
  const double* l = b.programmedLine;
  return {l[0], l[1], l[2]};
}
// Stores a line as its readers above load it, sine and cosine as one pair and the constant
// alone: the compiler otherwise pairs the stores of two adjacent lines across their bounds, and
// a load that spans two stores waits for both to reach the cache instead of being forwarded
// (the join reads the programmed line just stored).
inline void StoreLine(double (&to)[3], const PlaneLine& line) {
#if defined(__SSE2__)
  _mm_storeu_pd(to, _mm_set_pd(line.c, line.s));
#else
  to[0] = line.s;
  to[1] = line.c;
#endif
  to[2] = line.d;
}
// radius made positive
inline PlaneCircle OffsetCircleOf(const IsoPreparedFields& b) {
  const double* c = b.offsetCircle;
  return {c[0], c[1], 0.0, std::fabs(c[2])};
}
inline PlaneCircle ProgrammedCircleOf(const IsoPreparedFields& b) {
  const double* c = b.programmedCircle;
  return {c[0], c[1], 0.0, std::fabs(c[2])};
}
inline bool IsArcElement(const IsoPreparedFields& b) {
  return b.compensationSide == 2 || b.compensationSide == 3;
}

// The same of a block of any family (CNC, drilling, lathe).
template <class Block>
concept CompensatedBlock = requires(const Block& b) {
  b.prepared;
};
template <CompensatedBlock B>
PlanePoint StartOf(const B& b) {
  return StartOf(b.prepared);
}
template <CompensatedBlock B>
PlanePoint EndOf(const B& b) {
  return EndOf(b.prepared);
}
template <CompensatedBlock B>
PlanePoint OffsetStartOf(const B& b) {
  return OffsetStartOf(b.prepared);
}
template <CompensatedBlock B>
PlanePoint OffsetEndOf(const B& b) {
  return OffsetEndOf(b.prepared);
}
template <CompensatedBlock B>
PlanePoint PlainStartOf(const B& b) {
  return PlainStartOf(b.prepared);
}
template <CompensatedBlock B>
PlanePoint PlainEndOf(const B& b) {
  return PlainEndOf(b.prepared);
}
template <CompensatedBlock B>
PlanePoint CentreOf(const B& b) {
  return CentreOf(b.prepared);
}
template <CompensatedBlock B>
PlaneLine OffsetLineOf(const B& b) {
  return OffsetLineOf(b.prepared);
}
template <CompensatedBlock B>
PlaneLine ProgrammedLineOf(const B& b) {
  return ProgrammedLineOf(b.prepared);
}
template <CompensatedBlock B>
PlaneCircle OffsetCircleOf(const B& b) {
  return OffsetCircleOf(b.prepared);
}
template <CompensatedBlock B>
PlaneCircle ProgrammedCircleOf(const B& b) {
  return ProgrammedCircleOf(b.prepared);
}
template <CompensatedBlock B>
bool IsArcElement(const B& b) {
  return IsArcElement(b.prepared);
}

// What a head family's compensation does its own way; the CNC's rules are the first
// member of each pair, the lathe's (LatheCompensationRules) the second; the drilling head's
// (DrillCompensationRules) are the lathe's but for the arc ends, zero sweeps, the corner
// chooser and its ties.
struct CompensationRules {
  // IsPointOnArc: whether the end points of a clockwise (kind 2) and of a counter-clockwise
  // (kind 3) arc lie on it. CNC both, lathe the clockwise only.
  bool clockwiseEndsOnArc;
  bool counterClockwiseEndsOnArc;
  // Arcs are offset about, and tested for inversion by, the circle of their radius fitted
  // through S and E (the centre nearer the arc's own); a fitted circle whose offset radius
  // changed sign is inverted; corner arcs are fitted the same way. CNC no, lathe yes.
  bool fittedArcs;
  bool zeroSweepNeverInverted;  // an arc that sweeps nothing is never inverted (lathe)
  // Of two crossings the one nearer the reference point, without half-turn checks, a tie
  // keeping the first (lathe); the CNC checks the half turns.
  bool nearestChooser;
  // The loop check pairs OS -> OE of both elements whatever the type, and approach elements
  // take part (lathe); the CNC pairs by type and skips approach elements.
  bool offsetSegmentsOnly;
  // Corners take the crossing nearer the programmed start (lathe), not the plain offset start.
  bool cornerByProgrammedStart;
  bool trimClearsMark;           // a trim that asks for a corner arc clears the block's mark
  bool startJoinFailureIgnored;  // a start whose join fails still answers 1
  // Of two corner crossings equally near the plain offset start the second (drilling); the
  // CNC keeps the first.
  bool offsetStartTieSecond;
};
const CompensationRules& CncCompensationRules();
const CompensationRules& LatheCompensationRules();
const CompensationRules& DrillCompensationRules();

// The centre of the circle of radius r through a and b nearer to near (*tie when both lie
// equally far, the second is then given); false when none is fitted.
bool FittedCentre(const PlanePoint& a, const PlanePoint& b, double r, const PlanePoint& near,
                  PlanePoint& centre, bool* tie = nullptr);

// An angle difference into [0, 2 pi) with a dead band of tolerance at both ends.
double NormaliseCompensationAngle(double x, double tolerance);

// 2 (clockwise) when radius > 0, else 3.
int16_t CornerArcDirectionCnc(double radius);
// p strictly inside the arc turning clockwise from a to b about m for a positive radius
// (counter-clockwise otherwise).
bool IsPointOnCornerArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                           const PlanePoint& m, double radius);
// The corner arc from previous P2 to current P1 about the programmed corner holds p and
// spans more than a right angle.
bool IsWideCornerCnc(const PlanePoint& p, const IsoBlock& previous, const IsoBlock& current,
                     double radius);
// The same from the angles of the arc's ends and p alone; IsWideCorner decides the corners
// whose vectors leave no doubt without them.
bool IsWideCornerByAngles(const PlanePoint& p, const IsoPreparedFields& previous,
                          const IsoPreparedFields& current, double radius);
// Whether the vectors alone show a corner arc that is not wide, or a crossing off it: u and w
// are the arc's ends about the corner in the order its span takes them, x the crossing, all
// from the corner. False: only the angles can tell.
bool ClearlyNarrowCorner(double up, double uq, double wp, double wq, double xp, double xq);
#if defined(__SSE2__)
// The same on the vectors as pairs (p, q): the same products and sums, taken two at a time.
bool ClearlyNarrowCornerOfPairs(__m128d u, __m128d w, __m128d x);
#endif
// IsWideCornerCnc on the prepared fields. Inline: the compensation asks it at every corner,
// on points it has just computed.
inline bool IsWideCorner(const PlanePoint& p, const IsoPreparedFields& previous,
                         const IsoPreparedFields& current, double radius) {
#if defined(__SSE2__)
  const __m128d m = _mm_loadu_pd(previous.end);
  const __m128d a = _mm_sub_pd(_mm_loadu_pd(previous.plainEnd), m);
  const __m128d b = _mm_sub_pd(_mm_loadu_pd(current.plainStart), m);
  const __m128d x = _mm_sub_pd(_mm_set_pd(p.q, p.p), m);
  const bool clockwise = radius > 0.0;
  if (ClearlyNarrowCornerOfPairs(clockwise ? a : b, clockwise ? b : a, x)) return false;
#else
  const double mp = previous.end[0];
  const double mq = previous.end[1];
  const double ap = previous.plainEnd[0] - mp;
  const double aq = previous.plainEnd[1] - mq;
  const double bp = current.plainStart[0] - mp;
  const double bq = current.plainStart[1] - mq;
  const bool clockwise = radius > 0.0;
  if (ClearlyNarrowCorner(clockwise ? ap : bp, clockwise ? aq : bq, clockwise ? bp : ap,
                          clockwise ? bq : aq, p.p - mp, p.q - mq)) {
    return false;
  }
#endif
  return IsWideCornerByAngles(p, previous, current, radius);
}
#if defined(__SSE2__)
// Whether the corner of two lines is clearly not wide, told from the lines' differences (a:
// previous end minus start, b: current end minus start) before their plain offsets are taken:
// each plain offset about the corner m is the radius times the difference turned a right angle
// over its length, to within about 1e-10 of its size where m's coordinates are at most 1e6
// times the radius (the guard). Margins twice ClearlyNarrowCorner's, and the cases near its
// bounds left out, cover that many times over: true only where ClearlyNarrowCorner on the
// plain offsets is true; false: the plain offsets must tell. x the crossing from m.
bool ClearlyNarrowCornerOfLines(__m128d a, __m128d b, __m128d m, __m128d x, double radius);
#endif
// Whether the corner of two lines just joined at m, previous ending and current starting there,
// is clearly narrow, told from the lines' ends (ClearlyNarrowCornerOfLines): the join has them at
// hand long before the roots and quotients of the plain offsets, so that the corner need not
// wait for those. p the offsets' crossing. False: IsWideCorner must tell.
inline bool ClearlyNarrowCornerOfJoinedLines(const PlanePoint& p, const PlanePoint& m,
                                             const IsoPreparedFields& previous,
                                             const IsoPreparedFields& current, double radius) {
#if defined(__SSE2__)
  const __m128d mm = _mm_set_pd(m.q, m.p);
  return ClearlyNarrowCornerOfLines(_mm_sub_pd(mm, _mm_loadu_pd(previous.start)),
                                    _mm_sub_pd(_mm_loadu_pd(current.end), mm), mm,
                                    _mm_sub_pd(_mm_set_pd(p.q, p.p), mm), radius);
#else
  (void)p, (void)m, (void)previous, (void)current, (void)radius;
  return false;
#endif
}
// End points count as on the arc; kind 2 turns clockwise, any other counter-clockwise.
bool IsPointOnArcCnc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                     const PlanePoint& m, int16_t kind);
bool IsElementInvertedCnc(const IsoBlock& element);
bool IsPointInSegmentBox(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b);
// 1 or 2: 2 when q is strictly nearer to the element's P1 (S) than p.
int16_t NearerToOffsetStartCnc(const IsoBlock& current, const PlanePoint& p, const PlanePoint& q);
int16_t NearerToProgrammedStartCnc(const IsoBlock& current, const PlanePoint& p,
                                   const PlanePoint& q);
int16_t ChooseIntersectionCnc(const IsoBlock& current, const IsoBlock& other, const PlanePoint& p,
                              const PlanePoint& q);
// type 1..4 as the loop check tries them; index is the other element's ring index, end the
// scan end. true with out.
bool IntersectOffsetElementsCnc(const IsoBlock& current, const IsoBlock& other, PlanePoint& out,
                                int16_t type, int32_t index, int32_t end);
// Moves previous E and current S onto the crossing of the programmed elements. Always 1.
int16_t JoinProgrammedPathCnc(IsoBlock& current, IsoBlock& previous);
// P1 and P2 from S, E (and the arc centre); the plane axes' targets become P2.
void ComputePlainOffsetsCnc(IsoBlock& element, double radius, int abscissa, int ordinate);

// The family members on a block's prepared fields, by the family's rules.
bool IsPointOnArc(const PlanePoint& p, const PlanePoint& a, const PlanePoint& b,
                  const PlanePoint& m, int16_t kind, const CompensationRules& rules);
bool IsElementInverted(const IsoPreparedFields& element, const CompensationRules& rules);
// The same with the offset start and end os and oe in place of the element's own (a trial
// trim).
bool IsElementInverted(const IsoPreparedFields& element, const PlanePoint& os, const PlanePoint& oe,
                       const CompensationRules& rules);
// A line's: its unit vector S -> E and the offset's OS -> OE differ by 1e-5 or more in a
// coordinate, both lengths 1e-5 or more. IsLineInverted decides the lines whose vectors leave
// no doubt without the lengths (the offset along the line, or turned a right angle or more).
bool IsLineInverted(const PlanePoint& s, const PlanePoint& e, const PlanePoint& os,
                    const PlanePoint& oe);
// hypot(b - a) < limit (limit positive), hypot taken only where the square of the distance
// is too near the limit's to tell. Inline: an element's offset builds its line on the same
// differences right after.
inline bool IsShorterThan(const PlanePoint& a, const PlanePoint& b, double limit) {
  const double dp = b.p - a.p;
  const double dq = b.q - a.q;
  // The square is good to a few 1e-16 and hypot to under an ulp: a square above the limit's
  // by 1e-9 (or an overflow) is a distance above the limit. Not a number goes to hypot.
  if (dp * dp + dq * dq > limit * limit * (1.0 + 1e-9)) return false;
  return std::hypot(dp, dq) < limit;
}
bool IsLineInvertedByLengths(const PlanePoint& s, const PlanePoint& e, const PlanePoint& os,
                             const PlanePoint& oe);
int16_t NearerToOffsetStart(const IsoPreparedFields& current, const PlanePoint& p,
                            const PlanePoint& q);
int16_t NearerToOffsetStart(const IsoPreparedFields& current, const PlanePoint& p,
                            const PlanePoint& q, const CompensationRules& rules);
int16_t NearerToProgrammedStart(const IsoPreparedFields& current, const PlanePoint& p,
                                const PlanePoint& q);
int16_t ChooseIntersection(const IsoPreparedFields& current, const IsoPreparedFields& other,
                           const PlanePoint& p, const PlanePoint& q,
                           const CompensationRules& rules);
bool IntersectOffsetElements(const IsoPreparedFields& current, const IsoPreparedFields& other,
                             PlanePoint& out, int16_t type, int32_t index, int32_t end,
                             const CompensationRules& rules);
// What the loop-check types share for a pair of elements: the crossings of their offsets
// (taken once) and the other's inversion (taken once asked). Holds its elements by
// reference: they must not change while it is asked.
struct OffsetPair {
  const IsoPreparedFields& current;
  const IsoPreparedFields& other;
  const CompensationRules& rules;
  PlanePoint x[2]{};
  int n = 0;
  int otherInverted = -1;  // unknown yet
  // IsElementInverted of the other element, taken once. Inline: a scan asks it several times
  // a pair.
  bool OtherInverted() {
    if (otherInverted < 0) otherInverted = TakeOtherInverted() ? 1 : 0;
    return otherInverted == 1;
  }
  bool TakeOtherInverted() const;
};

// The crossings of a pair as IntersectOffsetElements finds them type by type, what the types
// share taken once.
class OffsetCrossings {
 public:
  OffsetCrossings(const IsoPreparedFields& current, const IsoPreparedFields& other, int32_t index,
                  int32_t end, const CompensationRules& rules)
      : pair_{current, other, rules}, index_(index), end_(end) {}
  bool OfType(int16_t type, PlanePoint& out);
  // For two lines, whose offsets cross once, so that every type that keeps a crossing keeps
  // the same point: whether any of the types keeps it, as OfType asked type by type finds;
  // true with out.
  bool OfAnyTypeOfLines(PlanePoint& out);
  bool OtherInverted() { return pair_.OtherInverted(); }

 private:
  OffsetPair pair_;
  int32_t index_;
  int32_t end_;
  int state_ = 0;  // 0 not crossed yet, 1 crossed, 2 no crossing
};
// JoinProgrammedPath's of two lines; the corner found.
inline PlanePoint JoinProgrammedLines(IsoPreparedFields& current, IsoPreparedFields& previous) {
  // Previous E stays where the lines do not cross (a failed crossing writes nothing).
  PlanePoint k = EndOf(previous);
  (void)IntersectLines(ProgrammedLineOf(current), ProgrammedLineOf(previous), k);
  previous.end[0] = k.p;
  previous.end[1] = k.q;
  current.start[0] = k.p;
  current.start[1] = k.q;
  return k;
}
// JoinProgrammedPath's where an arc takes part.
void JoinProgrammedArcs(IsoPreparedFields& current, IsoPreparedFields& previous);
// Inline: the compensation joins two lines every block.
inline int16_t JoinProgrammedPath(IsoPreparedFields& current, IsoPreparedFields& previous) {
  if (IsArcElement(current) || IsArcElement(previous)) {
    JoinProgrammedArcs(current, previous);
    return 1;
  }
  (void)JoinProgrammedLines(current, previous);
  return 1;
}
// The targets of the two plane axes (outside 0..8: none) become P2.
inline void PlainEndTargets(IsoPreparedFields& e, int abscissa, int ordinate) {
  if (abscissa >= 0 && abscissa < kIsoBlockAxes) e.target[abscissa] = e.plainEnd[0];
  if (ordinate >= 0 && ordinate < kIsoBlockAxes) e.target[ordinate] = e.plainEnd[1];
}
// An arc's P1 and P2, its ends moved along their radii.
void ComputeArcPlainOffsets(IsoPreparedFields& element, double radius);
// P1 and P2, P2 then the plane axes' targets. Inline: the compensation takes a line's twice a
// block (the second time its end has moved).
inline void ComputePlainOffsets(IsoPreparedFields& e, double radius, int abscissa, int ordinate) {
  if (IsArcElement(e)) {
    ComputeArcPlainOffsets(e, radius);
  } else {
    // A line of no length keeps its ends.
    double sp = e.start[0];
    double sq = e.start[1];
    double ep = e.end[0];
    double eq = e.end[1];
    const double l = Hypot(ep - sp, eq - sq);
    if (l != 0.0) {
      const double np = radius * (eq - sq) / l;
      const double nq = radius * (ep - sp) / l;
      sp -= np;
      sq += nq;
      ep -= np;
      eq += nq;
    }
    e.plainStart[0] = sp;
    e.plainStart[1] = sq;
    e.plainEnd[0] = ep;
    e.plainEnd[1] = eq;
  }
  PlainEndTargets(e, abscissa, ordinate);
}
#if defined(__SSE2__)
// The plain offsets of two lines as ComputePlainOffsets takes each, a's in the first lane and
// b's in the second: the same operations, so the same bits. False, with nothing written, when
// either length lies off Hypot's common path (a line of no length among them).
// The ends are given as pairs (p, q): as, ae a's start and end, bs, be b's.
inline bool PlainOffsetsOfTwoLines(IsoPreparedFields& a, IsoPreparedFields& b, double radius,
                                   __m128d as, __m128d ae, __m128d bs, __m128d be) {
  const __m128d sp = _mm_unpacklo_pd(as, bs);
  const __m128d sq = _mm_unpackhi_pd(as, bs);
  const __m128d ep = _mm_unpacklo_pd(ae, be);
  const __m128d eq = _mm_unpackhi_pd(ae, be);
  const __m128d dp = _mm_sub_pd(ep, sp);
  const __m128d dq = _mm_sub_pd(eq, sq);
  __m128d l;
  if (!HypotOfLanes(dp, dq, l)) return false;
  const __m128d r = _mm_set1_pd(radius);
  const __m128d np = _mm_div_pd(_mm_mul_pd(r, dq), l);
  const __m128d nq = _mm_div_pd(_mm_mul_pd(r, dp), l);
  const __m128d startP = _mm_sub_pd(sp, np);
  const __m128d startQ = _mm_add_pd(sq, nq);
  const __m128d endP = _mm_sub_pd(ep, np);
  const __m128d endQ = _mm_add_pd(eq, nq);
  // Stored lane by lane as doubles (a vector store may alias any field): the compensation's
  // kinds stay known across them.
  _mm_storel_pd(&a.plainStart[0], startP);
  _mm_storel_pd(&a.plainStart[1], startQ);
  _mm_storel_pd(&a.plainEnd[0], endP);
  _mm_storel_pd(&a.plainEnd[1], endQ);
  _mm_storeh_pd(&b.plainStart[0], startP);
  _mm_storeh_pd(&b.plainStart[1], startQ);
  _mm_storeh_pd(&b.plainEnd[0], endP);
  _mm_storeh_pd(&b.plainEnd[1], endQ);
  return true;
}
inline bool PlainOffsetsOfTwoLines(IsoPreparedFields& a, IsoPreparedFields& b, double radius) {
  return PlainOffsetsOfTwoLines(a, b, radius, _mm_loadu_pd(a.start), _mm_loadu_pd(a.end),
                                _mm_loadu_pd(b.start), _mm_loadu_pd(b.end));
}
#endif
// ComputePlainOffsets of previous (its targets left) and then of e, one by one.
void ComputeJoinedPlainOffsetsApart(IsoPreparedFields& previous, IsoPreparedFields& e,
                                    double radius, int abscissa, int ordinate);
// The same as the join takes them every block: two lines' as one pair, the rest apart (out of
// line, so that the join's pair is taken without a call).
inline void ComputeJoinedPlainOffsets(IsoPreparedFields& previous, IsoPreparedFields& e,
                                      double radius, int abscissa, int ordinate) {
#if defined(__SSE2__)
  if (!IsArcElement(previous) && !IsArcElement(e) && PlainOffsetsOfTwoLines(previous, e, radius)) {
    PlainEndTargets(e, abscissa, ordinate);
    return;
  }
#endif
  ComputeJoinedPlainOffsetsApart(previous, e, radius, abscissa, ordinate);
}
// JoinProgrammedPath and then ComputeJoinedPlainOffsets where an arc takes part (out of line);
// two lines: JoinProgrammedLines and then PlainOffsetsOfJoinedLines.
void JoinArcsWithPlainOffsets(IsoPreparedFields& current, IsoPreparedFields& previous,
                              double radius, int abscissa, int ordinate);
// ComputeJoinedPlainOffsets of two lines just joined at k (JoinProgrammedLines): taken on the
// corner as just found, not on its copies just stored in both elements (a reload would wait for
// the stores on the join's chain of divisions and roots).
[[gnu::always_inline]] inline void PlainOffsetsOfJoinedLines(IsoPreparedFields& current,
                                                             IsoPreparedFields& previous,
                                                             const PlanePoint& k, double radius,
                                                             int abscissa, int ordinate) {
#if defined(__SSE2__)
  const __m128d corner = _mm_set_pd(k.q, k.p);
  if (PlainOffsetsOfTwoLines(previous, current, radius, _mm_loadu_pd(previous.start), corner,
                             corner, _mm_loadu_pd(current.end))) {
    PlainEndTargets(current, abscissa, ordinate);
    return;
  }
#endif
  ComputeJoinedPlainOffsetsApart(previous, current, radius, abscissa, ordinate);
}

// A piece of a path or a contour in the plane: the line a -> b, or the arc a -> b about m
// (kind 2 clockwise, 3 counter-clockwise; a full circle when its ends meet).
struct PathPiece {
  PlanePoint a;
  PlanePoint b;
  PlanePoint m;
  int16_t kind;
};
// The bounding box of a piece (an arc's whole circle: a box that holds it).
struct PieceBox {
  double lo[2];
  double hi[2];
};
PieceBox PieceBoxOf(const PathPiece& piece);
// Whether two boxes come nearer than d to each other along both axes (a box's distance may
// still be d or more: a corner's diagonal).
inline bool BoxesWithin(const PieceBox& x, const PieceBox& y, double d) {
  return x.lo[0] - d < y.hi[0] && y.lo[0] - d < x.hi[0] && x.lo[1] - d < y.hi[1] &&
         y.lo[1] - d < x.hi[1];
}
// The least distance between two pieces: 0 where they meet or cross.
double PieceDistance(const PathPiece& x, const PathPiece& y);
// PieceDistance (x, y) < d, to the bit, with fewer roots between two lines.
bool PiecesWithin(const PathPiece& x, const PathPiece& y, double d);
