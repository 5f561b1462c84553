// The offset of a lathe profile (the model is in lathe_profile_prepare.h): each new element
// B is joined to the newest element A of the profile ring that is not dropped.
//
//   1. B's programmed and offset line or circle, its plain offsets P1, P2
//   2. A = the newest ring entry with mark 0 (none: B is the first element, nothing more)
//   3. the programmed corner K of A and B (A's E = B's S = K); none: A is dropped, back to 2
//   4. the trim corner: the crossing of the offset elements (A's OE = B's OS = A's targets);
//      offset elements that do not meet (an arc involved): a corner arc about K, put into the
//      ring before B
//   5. collapse repair: when A's offset runs against its programmed direction (the distance
//      is larger than A allows), B (or the corner arc) joins the newest older element O that
//      it can meet without O collapsing, and the entries after O are dropped
//   6. loop check: an older element whose offset crosses A's (the offset path loops) is
//      trimmed with A at the crossing and the entries between them are dropped
#include <cmath>

#include "server/iso/block/plane_geometry.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/lathe/lathe_profile_geometry.h"
#include "server/iso/lathe/lathe_profile_prepare.h"

namespace {

constexpr int16_t kLineKind = 1;
constexpr int16_t kClockwiseKind = 2;
constexpr int16_t kCounterClockwiseKind = 3;
constexpr int16_t kDropped = 1;
constexpr int16_t kLeadOutApproach = 2;
constexpr double kBoxTolerance = 0.00001;

PlanePoint Pt(const double (&v)[2]) { return {v[0], v[1], 0.0}; }
void Set(double (&v)[2], const PlanePoint& x) {
  v[0] = x.p;
  v[1] = x.q;
}
double Distance(const PlanePoint& a, const PlanePoint& b) {
  return std::hypot(b.p - a.p, b.q - a.q);
}

bool IsArc(const IsoBlockTornio& b) {
  return b.prepared.compensationSide == kClockwiseKind ||
         b.prepared.compensationSide == kCounterClockwiseKind;
}

PlaneLine LineOf(const double (&v)[3]) { return {v[0], v[1], v[2]}; }
void SetLine(double (&v)[3], const PlaneLine& l) {
  v[0] = l.s;
  v[1] = l.c;
  v[2] = l.d;
}
PlaneCircle CircleOf(const double (&v)[3]) { return {v[0], v[1], 0.0, v[2]}; }
void SetCircle(double (&v)[3], double p, double q, double r) {
  v[0] = p;
  v[1] = q;
  v[2] = r;
}

// The plain offsets P1 and P2 of an element by d.
void PlainOffsets(IsoBlockTornio& b, double d) {
  IsoPreparedFields& f = b.prepared;
  const PlanePoint s = Pt(f.start);
  const PlanePoint e = Pt(f.end);
  if (!IsArc(b)) {
    const double dx = e.p - s.p;
    const double dy = e.q - s.q;
    const double len = std::hypot(dx, dy);
    if (len == 0.0) {
      Set(f.plainStart, s);
      Set(f.plainEnd, e);
      return;
    }
    Set(f.plainStart, {s.p + d * -dy / len, s.q + d * dx / len, 0.0});
    Set(f.plainEnd, {e.p + d * -dy / len, e.q + d * dx / len, 0.0});
    return;
  }
  const PlanePoint m{f.offsetCircle[0], f.offsetCircle[1], 0.0};
  const double sign = b.prepared.compensationSide == kClockwiseKind ? 1.0 : -1.0;
  auto moved = [&](const PlanePoint& x) {
    const double len = Distance(x, m);
    if (len == 0.0) return x;
    return PlanePoint{x.p + sign * d * (x.p - m.p) / len, x.q + sign * d * (x.q - m.q) / len, 0.0};
  };
  Set(f.plainStart, moved(s));
  Set(f.plainEnd, moved(e));
}

// 1. The element's own geometry; false when a line has no length (it is dropped).
bool OwnGeometry(IsoBlockTornio& b, double d) {
  IsoPreparedFields& f = b.prepared;
  const PlanePoint s = Pt(f.start);
  const PlanePoint e = Pt(f.end);
  if (!IsArc(b)) {
    PlaneLine line{};
    if (LineThrough2Points(s, e, line) != GeometryResult::Done) return false;
    SetLine(f.programmedLine, line);
    line.d += d;
    SetLine(f.offsetLine, line);
    PlainOffsets(b, d);
    return true;
  }
  const PlanePoint given = Pt(f.centre);
  const double r = Distance(s, given);
  PlaneCircle k1{}, k2{};
  double cp = given.p, cq = given.q;
  if (ArcCentreFrom2Points(s, e, r, k1, k2) == GeometryResult::Done) {
    const bool second = NearerOfTwoPoints({k1.p, k1.q, 0.0}, {k2.p, k2.q, 0.0}, given) == 2;
    cp = second ? k2.p : k1.p;
    cq = second ? k2.q : k1.q;
  }
  SetCircle(f.programmedCircle, cp, cq, r);
  const double grown = f.compensationSide == kClockwiseKind ? r + d : r - d;
  SetCircle(f.offsetCircle, cp, cq, grown);
  PlainOffsets(b, d);
  return true;
}

// Of two crossings the one nearer to v (the first on a tie).
PlanePoint Nearer(const PlanePoint& x1, const PlanePoint& x2, const PlanePoint& v) {
  return NearerOfTwoPoints(x1, x2, v) == 2 ? x2 : x1;
}

// The crossing of two elements' lines or circles (programmed or offset); false with none.
bool CrossingOf(const IsoBlockTornio& a, const IsoBlockTornio& b, bool offset,
                const PlanePoint& near, PlanePoint& k) {
  const IsoPreparedFields& fa = a.prepared;
  const IsoPreparedFields& fb = b.prepared;
  const PlaneLine la = LineOf(offset ? fa.offsetLine : fa.programmedLine);
  const PlaneLine lb = LineOf(offset ? fb.offsetLine : fb.programmedLine);
  const PlaneCircle ca = CircleOf(offset ? fa.offsetCircle : fa.programmedCircle);
  const PlaneCircle cb = CircleOf(offset ? fb.offsetCircle : fb.programmedCircle);
  PlanePoint x1{}, x2{};
  if (!IsArc(a) && !IsArc(b)) return IntersectLines(la, lb, k) == GeometryResult::Done;
  if (IsArc(a) != IsArc(b)) {
    const PlaneLine& line = IsArc(a) ? lb : la;
    const PlaneCircle& circle = IsArc(a) ? ca : cb;
    if (IntersectLineCircle(line, circle, x1, x2) == GeometryResult::Done) {
      k = Nearer(x1, x2, near);
      return true;
    }
    return OffsetPointOnLine(line, circle, k) == GeometryResult::Done;
  }
  if (IntersectCircles(ca, cb, x1, x2) == GeometryResult::Done) {
    k = Nearer(x1, x2, near);
    return true;
  }
  return ContactPointOf2Circles(ca, cb, k) == GeometryResult::Done;
}

void SetTargets(IsoBlockTornio& b, const ProfileCycleBuffer& buf, const PlanePoint& x) {
  b.prepared.target[buf.snapshot.planeAxis[0]] = x.p;
  b.prepared.target[buf.snapshot.planeAxis[1]] = x.q;
}

// 4. 1 trimmed at the crossing of the offset elements; 2 a corner arc is needed.
int16_t TrimCorner(IsoBlockTornio& b, IsoBlockTornio& a, const ProfileCycleBuffer& buf, double d) {
  PlanePoint k{};
  if (!IsArc(a) && !IsArc(b)) {
    if (!CrossingOf(a, b, true, Pt(b.prepared.start), k)) {
      // Parallel: A's end moved by d to A's left.
      const PlaneLine l = LineOf(a.prepared.programmedLine);
      const PlanePoint e = Pt(a.prepared.end);
      const bool point =
          a.prepared.start[0] == a.prepared.end[0] && a.prepared.start[1] == a.prepared.end[1];
      k = point ? e : PlanePoint{e.p - d * l.s, e.q + d * l.c, 0.0};
    }
  } else if (!CrossingOf(a, b, true, Pt(b.prepared.start), k)) {
    return 2;
  }
  Set(a.prepared.compensatedEnd, k);
  Set(b.prepared.compensatedStart, k);
  SetTargets(a, buf, k);
  return 1;
}

// The arc about the programmed corner from A's P2 to B's P1.
void BuildCornerArc(IsoBlockTornio& b, IsoBlockTornio& a, const ProfileCycleBuffer& buf, double d,
                    IsoBlockTornio& arc) {
  arc = b;
  IsoPreparedFields& f = arc.prepared;
  const PlanePoint corner = Pt(a.prepared.end);
  const PlanePoint from = Pt(a.prepared.plainEnd);
  const PlanePoint to = Pt(b.prepared.plainStart);
  const int16_t sense = d > 0.0 ? kClockwiseKind : kCounterClockwiseKind;
  f.compensationCorner = 1;
  Set(f.start, corner);
  Set(f.compensatedStart, from);
  Set(f.plainStart, from);
  Set(f.end, Pt(b.prepared.start));
  Set(f.compensatedEnd, to);
  Set(f.plainEnd, to);
  arc.words.motionFlag = 1;
  arc.words.motionCode = sense;
  const int first = buf.snapshot.planeAxis[0];
  const int second = buf.snapshot.planeAxis[1];
  arc.axisFlag[first] = 1;
  arc.axisFlag[second] = 1;
  arc.axisValue[first] = corner.p;
  arc.axisValue[second] = corner.q;
  SetTargets(arc, buf, to);
  f.centre[0] = corner.p;
  f.centre[1] = corner.q;
  f.axisCentre[first] = corner.p;
  f.axisCentre[second] = corner.q;
  const double r = Distance(corner, to);
  PlaneCircle k1{}, k2{};
  double cp = corner.p, cq = corner.q;
  if (ArcCentreFrom2Points(from, to, r, k1, k2) == GeometryResult::Done) {
    const bool first1 = Distance({k1.p, k1.q, 0.0}, corner) < Distance({k2.p, k2.q, 0.0}, corner);
    cp = first1 ? k1.p : k2.p;
    cq = first1 ? k1.q : k2.q;
  }
  SetCircle(f.offsetCircle, cp, cq, r);
  SetCircle(f.programmedCircle, cp, cq, r);
  f.compensationSide = sense;
  f.cutOutMark = 0;
  Set(b.prepared.compensatedStart, to);
  Set(a.prepared.compensatedEnd, from);
  SetTargets(a, buf, from);
}

int32_t Held(const LathePreparedBlockRing* ring) {
  return ring != nullptr ? ring->writeIndex - ring->readIndex : 0;
}
IsoBlockTornio* Entry(LathePreparedBlockRing* ring, int32_t i) {
  IsoBlockTornio* entry = nullptr;
  return GetPreparedBlockTornio(i, &entry, ring) ? entry : nullptr;
}
bool TakesPart(const IsoBlockTornio& b) {
  const int16_t kind = b.prepared.compensationSide;
  return b.prepared.cutOutMark == 0 && kind >= kLineKind && kind <= kCounterClockwiseKind;
}

// A straight element whose offset runs against its programmed direction.
bool Collapses(const IsoBlockTornio& b) {
  if (IsArc(b)) return false;
  const PlanePoint s = Pt(b.prepared.start), e = Pt(b.prepared.end);
  const PlanePoint os = Pt(b.prepared.compensatedStart), oe = Pt(b.prepared.compensatedEnd);
  const double l = Distance(s, e), ol = Distance(os, oe);
  if (!(l > kTangentTolerance && ol > kTangentTolerance)) return false;
  return std::fabs((e.p - s.p) / l - (oe.p - os.p) / ol) >= kBoxTolerance ||
         std::fabs((e.q - s.q) / l - (oe.q - os.q) / ol) >= kBoxTolerance;
}

// Strictly inside the box of a and b (neither end itself).
bool InStrictBox(const PlanePoint& x, const PlanePoint& a, const PlanePoint& b) {
  if ((x.p == a.p && x.q == a.q) || (x.p == b.p && x.q == b.q)) return false;
  auto axis = [](double v, double lo, double hi) {
    return (v < lo - kBoxTolerance && v >= hi - kBoxTolerance) ||
           (v >= lo - kBoxTolerance && v <= hi + kBoxTolerance);
  };
  return axis(x.p, a.p, b.p) && axis(x.q, a.q, b.q);
}

bool OnOffsetElement(const IsoBlockTornio& b, const PlanePoint& x) {
  const PlanePoint os = Pt(b.prepared.compensatedStart), oe = Pt(b.prepared.compensatedEnd);
  if (!IsArc(b)) return InStrictBox(x, os, oe);
  const PlanePoint c{b.prepared.offsetCircle[0], b.prepared.offsetCircle[1], 0.0};
  return IsAngleWithinArc(x, os, oe, c, b.prepared.compensationSide) == 1;
}

// Of two crossings the one nearer to the current element's offset end (the first on a tie).
PlanePoint ChooseCrossing(const IsoBlockTornio& current, const PlanePoint& q1,
                          const PlanePoint& q2) {
  return Nearer(q1, q2, Pt(current.prepared.compensatedEnd));
}

// The crossing of the offset elements, two candidates going to the chooser; false with none.
bool OffsetCrossing(const IsoBlockTornio& a, const IsoBlockTornio& b, bool bothOnElements,
                    PlanePoint& k) {
  const IsoPreparedFields& fa = a.prepared;
  const IsoPreparedFields& fb = b.prepared;
  const PlaneLine la = LineOf(fa.offsetLine), lb = LineOf(fb.offsetLine);
  const PlaneCircle ca = CircleOf(fa.offsetCircle), cb = CircleOf(fb.offsetCircle);
  PlanePoint x1{}, x2{};
  bool two = false;
  if (!IsArc(a) && !IsArc(b)) {
    if (IntersectLines(la, lb, x1) != GeometryResult::Done) return false;
    x2 = x1;
  } else if (IsArc(a) != IsArc(b)) {
    two =
        IntersectLineCircle(IsArc(a) ? lb : la, IsArc(a) ? ca : cb, x1, x2) == GeometryResult::Done;
    if (!two && !bothOnElements) {
      return OffsetPointOnLine(IsArc(a) ? lb : la, IsArc(a) ? ca : cb, k) == GeometryResult::Done;
    }
    if (!two) return false;
  } else {
    two = IntersectCircles(ca, cb, x1, x2) == GeometryResult::Done;
    if (!two && !bothOnElements) return ContactPointOf2Circles(ca, cb, k) == GeometryResult::Done;
    if (!two) return false;
  }
  if (!bothOnElements) {
    k = two ? ChooseCrossing(b, x1, x2) : x1;
    return true;
  }
  const bool v1 = OnOffsetElement(a, x1) && OnOffsetElement(b, x1);
  const bool v2 = two && OnOffsetElement(a, x2) && OnOffsetElement(b, x2);
  if (v1 && v2) {
    k = ChooseCrossing(b, x1, x2);
  } else if (v1 || v2) {
    k = v1 ? x1 : x2;
  } else {
    return false;
  }
  return true;
}

void Join(IsoBlockTornio& b, IsoBlockTornio& a, const ProfileCycleBuffer& buf,
          const PlanePoint& k) {
  Set(a.prepared.compensatedEnd, k);
  Set(b.prepared.compensatedStart, k);
  a.prepared.target[buf.snapshot.planeAxis[0]] = k.p;
  a.prepared.target[buf.snapshot.planeAxis[1]] = k.q;
}

// 2. The newest ring entry that takes part, or -1.
int32_t PreviousIndex(LathePreparedBlockRing* ring) {
  for (int32_t i = Held(ring) - 1; i >= 0; --i) {
    IsoBlockTornio* entry = Entry(ring, i);
    if (entry != nullptr && TakesPart(*entry)) return i;
  }
  return -1;
}

// 5. When A collapses, the joining element j meets the newest older element O it can join
// without O collapsing; the entries after O are dropped. The index of j's previous element.
int32_t RepairCollapse(IsoBlockTornio& j, const IsoBlockTornio& a, int32_t aIndex,
                       LathePreparedBlockRing* ring, const ProfileCycleBuffer& buf, double d) {
  if (!Collapses(a)) return aIndex;
  const bool jArc = j.prepared.compensationCorner != 0;
  for (int32_t i = aIndex - 1; i >= 0; --i) {
    IsoBlockTornio* o = Entry(ring, i);
    if (o == nullptr || !TakesPart(*o)) continue;
    IsoBlockTornio jt = j, ot = *o;
    PlanePoint k{};
    if (TrimCorner(jt, ot, buf, d) == 1) {
      if (Collapses(ot)) {
        if (jArc || o->prepared.compensationCorner != 0) continue;
        return aIndex;
      }
      if (!OffsetCrossing(ot, jt, false, k)) return aIndex;
    } else if (!(jArc && !Collapses(ot) && OffsetCrossing(ot, jt, false, k))) {
      return aIndex;
    }
    if (!OffsetCrossing(*o, j, false, k)) return aIndex;
    Join(j, *o, buf, k);
    for (int32_t n = i + 1; n < Held(ring); ++n) {
      if (IsoBlockTornio* e = Entry(ring, n)) e->prepared.cutOutMark = kDropped;
    }
    return i;
  }
  return aIndex;
}

// 6. The first older element (indices below `below`) whose offset crosses p's: both trimmed
// at the crossing, the entries between them dropped, unless either would collapse.
void CheckLoop(IsoBlockTornio& p, int32_t below, int32_t pIndex, LathePreparedBlockRing* ring,
               const ProfileCycleBuffer& buf) {
  if (p.prepared.cutOutMark != 0 || Collapses(p)) return;
  for (int32_t i = 0; i < below && i < Held(ring); ++i) {
    IsoBlockTornio* e = Entry(ring, i);
    if (e == nullptr || e == &p || !TakesPart(*e) || e->prepared.approachElement != 0 ||
        Collapses(*e)) {
      continue;
    }
    PlanePoint k{};
    if (!OffsetCrossing(*e, p, true, k)) continue;
    IsoBlockTornio pt = p, et = *e;
    Join(pt, et, buf, k);
    if (Collapses(pt) || Collapses(et)) continue;
    Join(p, *e, buf, k);
    for (int32_t n = i + 1; n < pIndex && n < Held(ring); ++n) {
      if (IsoBlockTornio* between = Entry(ring, n)) between->prepared.cutOutMark = kDropped;
    }
    return;
  }
}

}  // namespace

int16_t CompensateProfileBlockTornio(IsoBlockTornio& b, ProfileCycleBuffer& buf,
                                     LathePreparedBlockRing* ring) {
  const double d = buf.offsetDistance;
  if (!OwnGeometry(b, d)) {
    b.prepared.cutOutMark = kDropped;
    return 0;
  }
  // 8. A dropped previous element gives B the one before it: the walk back is bounded by
  // the ring, each turn dropping one entry.
  for (int32_t aIndex = PreviousIndex(ring); aIndex >= 0; aIndex = PreviousIndex(ring)) {
    IsoBlockTornio* a = Entry(ring, aIndex);
    // 3. The programmed corner (not against a corner arc, which already ends at B's start).
    if (a->prepared.compensationCorner == 0) {
      PlanePoint k{};
      if (!CrossingOf(*a, b, false, Pt(b.prepared.start), k)) {
        a->prepared.cutOutMark = kDropped;
        continue;
      }
      Set(a->prepared.end, k);
      Set(b.prepared.start, k);
      PlainOffsets(b, d);
      PlainOffsets(*a, d);
    }
    // 4. The trim corner, or a corner arc.
    IsoBlockTornio arc{};
    const bool arcBuilt = TrimCorner(b, *a, buf, d) == 2;
    if (arcBuilt) BuildCornerArc(b, *a, buf, d, arc);
    IsoBlockTornio& joining = arcBuilt ? arc : b;
    // 5-6. Collapse repair, then the loop check of the previous element.
    const int32_t pIndex = RepairCollapse(joining, *a, aIndex, ring, buf, d);
    if (IsoBlockTornio* p = Entry(ring, pIndex)) CheckLoop(*p, aIndex, pIndex, ring, buf);
    // 7. The corner arc, checked against the entries up to A, goes into the ring before B.
    if (arcBuilt) {
      CheckLoop(arc, aIndex + 1, Held(ring), ring, buf);
      bool full = false;
      (void)PutPreparedBlockTornio(arc, ring, &full);
      if (full) buf.ringFull = 1;
    }
    return 1;
  }
  return Held(ring) > 0 ? int16_t{0} : int16_t{1};
}

bool ApplyProfileLeadOutTornio(IsoBlockTornio& last, const ProfileCycleBuffer& buf) {
  const PlanePoint e = Pt(last.prepared.end);
  const PlanePoint p2 = Pt(last.prepared.plainEnd);
  if (!(Distance(e, p2) > kGeometryTolerance)) return false;
  Set(last.prepared.compensatedEnd, p2);
  SetTargets(last, buf, p2);
  last.prepared.approachElement = kLeadOutApproach;
  return true;
}
