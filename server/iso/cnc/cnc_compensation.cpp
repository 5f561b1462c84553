// Tool-radius compensation of a CNC head: the model.
//
// Blocks. Every plane block keeps its programmed element S -> E (a line, or an arc about
// its centre) and gains an offset element: the line moved by R to its left, the circle
// grown by R (clockwise) or shrunk by R (counter-clockwise). P1 and P2 are its plain offset
// start and end; OS and OE are where the tool centre really enters and leaves it after the
// corners are joined. The two plane-axis targets always hold the tool centre's end.
//
//      waiting block        ring (oldest ... newest)            block being prepared
//   [ delivered, runs ] -> [ e0 ][ e1 ] ... [ en-1 ]       <-   [ current ]
//                                                  \____ previous: newest entry with mark 0
//
// The first block of a compensated run waits outside the ring (the reader delivers it once
// the path ahead is known); the blocks read ahead fill the ring. Each new block is offset,
// then joined to its previous element, and the previous element is checked against the
// older entries for loops. Marks: 0 takes part, 1 dropped (too short, or inside a cut-out
// loop), 99 not compensated.
//
// Corners between previous and current:
//   - the offsets cross and the crossing lies off the corner arc, or on an arc of at most a
//     right angle: both are trimmed at the crossing (inside corners, outside corners up to
//     90 degrees);
//   - the crossing lies on a corner arc wider than a right angle, or the offsets neither
//     cross nor touch and end more than 0.1 apart: an arc of radius |R| about the
//     programmed corner, from previous P2 to current P1, is put into the ring between them;
//   - parallel or touching offsets meet at a plain offset point.
// Loop check: when the previous element's offset crosses an older entry's offset (a slot
// narrower than the tool), both are trimmed at the crossing and the entries between them are
// dropped. Every scan is bounded by the ring's count; the ring is never written past its
// capacity. The ring keeps the box of each entry's offset and of each run of slots
// (prepared_block_ring.h): the scan passes whole runs and entries that cannot meet its
// element, and every edit of an entry in place here keeps its box.
//
// Start (the first join after G41/G42): mode 1, 2, 4 a line ramps from its programmed start
// and an arc is preceded by a rapid line to its offset start; mode 3 gives the start element
// an approach line from its programmed start to its offset start (a stream channel's element
// after it is stamped with the channel's engage values). End (G40, the block
// reader): the last element ends on its programmed end (G40 with axis words) or on its plain
// offset end (G40 alone).
//
// Families. The code below is the compensation of every head family, templated on the
// family (CncCompensationFamily, LatheCompensationFamily, DrillCompensationFamily): its
// block and ring, its radius, its waiting block and the rules in which its members differ
// (CompensationRules: arcs fitted through their ends, the crossing choosers, the loop
// check's segments, the start).
#include "server/iso/cnc/cnc_compensation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_compensation_geometry.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/records/command_record.h"

// ---- the CNC family ----
// Inline (as declared), since only the templates below call them: a library's plain
// function, built -fPIC, may be replaced at load time, so it is called, however small.
inline const CompensationRules& CncCompensationFamily::Rules() { return CncCompensationRules(); }
inline double CncCompensationFamily::Radius(int16_t head) { return GetToolRadiusCnc(head); }
inline IsoBlock* CncCompensationFamily::Waiting(int16_t head) {
  CncLookAheadWords* words = CncLookAhead(head);
  return words != nullptr ? words->deliveredBlock : nullptr;
}
inline IsoLookAheadWords<IsoBlock>* CncCompensationFamily::Words(int16_t head) {
  return CncLookAhead(head);
}
inline void CncCompensationFamily::Put(const IsoBlock& block, PreparedBlockRing* ring) {
  (void)PutPreparedBlockCnc(block, ring);
}
inline bool CncCompensationFamily::LoopCheckOff(const PreparedBlockRing* ring) {
  return ring->loopCheckOff != 0;
}
inline bool CncCompensationFamily::DirectJoin(CommandRecord* command) {
  const IsoChannelRecord* channel = command != nullptr ? command->cncChannel : nullptr;
  return channel != nullptr && channel->directJoin != 0;
}
inline void CncCompensationFamily::Stamp(IsoBlock& block, CommandRecord* command) {
  ElementStreamCnc().InitBlockPrepRecord(block, command);
}

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kShortLine = 0.0001;
constexpr double kApartLimit = 0.1;
constexpr int16_t kDropped = 1;

struct Plane {
  int abscissa = -1;
  int ordinate = -1;
};

Plane PlaneOf(int16_t head) {
  Plane plane;
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return plane;
  const int p = a->axisIndexMap[0] - 1;
  const int q = a->axisIndexMap[1] - 1;
  plane.abscissa = p >= 0 && p < kIsoBlockAxes ? p : -1;
  plane.ordinate = q >= 0 && q < kIsoBlockAxes ? q : -1;
  return plane;
}

double Distance(const PlanePoint& a, const PlanePoint& b) {
  return std::hypot(b.p - a.p, b.q - a.q);
}

void Set(double (&v)[2], const PlanePoint& x) {
  v[0] = x.p;
  v[1] = x.q;
}

template <class Block>
void SetTargets(Block& b, const PlanePoint& x, const Plane& plane) {
  if (plane.abscissa >= 0) b.prepared.target[plane.abscissa] = x.p;
  if (plane.ordinate >= 0) b.prepared.target[plane.ordinate] = x.q;
}

template <class Block>
void SetCorner(Block& current, Block& previous, const PlanePoint& k, const Plane& plane) {
  Set(previous.prepared.compensatedEnd, k);
  Set(current.prepared.compensatedStart, k);
  SetTargets(previous, k, plane);
}

// The same double, to the bit.
bool SameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Whether the start's element still ramps from its programmed start (its offset start not
// moved yet by a corner).
template <class Block>
bool RampsFromProgrammedStart(const Block& b) {
  return SameBits(b.prepared.compensatedStart[0], b.prepared.start[0]) &&
         SameBits(b.prepared.compensatedStart[1], b.prepared.start[1]);
}

// Whether previous ends and current starts at k already, the targets of previous there too:
// SetCorner at k would change nothing.
template <class Block>
bool AlreadyJoinedAt(const Block& current, const Block& previous, const PlanePoint& k,
                     const Plane& plane) {
  const IsoPreparedFields& c = current.prepared;
  const IsoPreparedFields& p = previous.prepared;
  return SameBits(p.compensatedEnd[0], k.p) && SameBits(p.compensatedEnd[1], k.q) &&
         SameBits(c.compensatedStart[0], k.p) && SameBits(c.compensatedStart[1], k.q) &&
         (plane.abscissa < 0 || SameBits(p.target[plane.abscissa], k.p)) &&
         (plane.ordinate < 0 || SameBits(p.target[plane.ordinate], k.q));
}

template <class Block>
bool Valid(const Block* b) {
  if (b == nullptr || b->prepared.cutOutMark != 0) return false;
  const int16_t kind = b->prepared.compensationSide;
  return kind >= 1 && kind <= 3;
}

// Entry i from the oldest, in place (the rings' own arithmetic), or null.
template <class Ring>
auto* Entry(Ring* ring, int32_t i) {
  using Block = typename Ring::BlockType;
  if (ring == nullptr || i < 0) return static_cast<Block*>(nullptr);
  int32_t position = ring->readIndex + i;
  if (position >= ring->writeIndex) return static_cast<Block*>(nullptr);
  if (position >= ring->capacity) position -= ring->capacity;
  return ring->slots[position];
}

// The newest ring entry with mark 0 (its index in *index), or null.
template <class Ring>
auto* NewestValidEntry(Ring* ring, int32_t* index) {
  using Block = typename Ring::BlockType;
  if (ring == nullptr) return static_cast<Block*>(nullptr);
  for (int32_t i = ring->count - 1; i >= 0; --i) {
    Block* e = Entry(ring, i);
    if (e != nullptr && e->prepared.cutOutMark == 0) {
      *index = i;
      return e;
    }
  }
  return static_cast<Block*>(nullptr);
}

// The crossing of two points the family's corners keep.
template <class F, class Block>
PlanePoint CornerChoice(const Block& current, const PlanePoint& x1, const PlanePoint& x2) {
  const int16_t choice = F::Rules().cornerByProgrammedStart
                             ? NearerToProgrammedStart(current.prepared, x1, x2)
                             : NearerToOffsetStart(current.prepared, x1, x2, F::Rules());
  return choice == 2 ? x2 : x1;
}

// OffsetCrossing where an arc takes part.
template <class F, class Block>
[[gnu::noinline]] bool OffsetArcCrossing(const Block& current, const Block& previous,
                                         PlanePoint& k) {
  const bool currentArc = IsArcElement(current);
  const bool previousArc = IsArcElement(previous);
  PlanePoint x1{};
  PlanePoint x2{};
  GeometryResult r = GeometryResult::NoCandidate;
  if (currentArc && previousArc) {
    r = IntersectCircles(OffsetCircleOf(current), OffsetCircleOf(previous), x1, x2);
  } else if (currentArc) {
    r = IntersectLineCircle(OffsetLineOf(previous), OffsetCircleOf(current), x1, x2);
  } else {
    r = IntersectLineCircle(OffsetLineOf(current), OffsetCircleOf(previous), x1, x2);
  }
  if (r != GeometryResult::Done) return false;
  k = CornerChoice<F>(current, x1, x2);
  return true;
}

// The crossing of the offsets of previous and current: true found, false none (tangent and
// contact points come after). Two lines are crossed inline: every block joins two lines.
template <class F, class Block>
bool OffsetCrossing(const Block& current, const Block& previous, PlanePoint& k) {
  if (IsArcElement(current) || IsArcElement(previous)) {
    return OffsetArcCrossing<F>(current, previous, k);
  }
  return IntersectLines(OffsetLineOf(current), OffsetLineOf(previous), k) == GeometryResult::Done;
}

// Where offsets that do not cross still meet: the tangent point of a line and a circle or
// the contact point of two circles.
template <class Block>
bool OffsetTouch(const Block& current, const Block& previous, PlanePoint& k) {
  const bool currentArc = IsArcElement(current);
  const bool previousArc = IsArcElement(previous);
  PlanePoint x{};
  GeometryResult r = GeometryResult::NoCandidate;
  if (currentArc && previousArc) {
    r = ContactPointOf2Circles(OffsetCircleOf(current), OffsetCircleOf(previous), x);
  } else if (currentArc) {
    r = OffsetPointOnLine(OffsetLineOf(previous), OffsetCircleOf(current), x);
  } else if (previousArc) {
    r = OffsetPointOnLine(OffsetLineOf(current), OffsetCircleOf(previous), x);
  }
  if (r != GeometryResult::Done) return false;
  k = x;
  return true;
}

// An arc whose offset turned round by a join and that sweeps less than a right angle runs
// as the straight line from its offset start to its offset end.
template <class Block>
void StraightenTurnedArc(Block& previous) {
  if (!IsArcElement(previous)) return;
  const PlanePoint m = CentreOf(previous);
  const int16_t kind = previous.prepared.compensationSide;
  const int16_t programmed = IsArcOverHalfTurn(StartOf(previous), EndOf(previous), m, kind);
  const int16_t offset = IsArcOverHalfTurn(OffsetStartOf(previous), OffsetEndOf(previous), m, kind);
  if (programmed == offset) return;
  const double as = std::atan2(previous.prepared.start[1] - m.q, previous.prepared.start[0] - m.p);
  const double ae = std::atan2(previous.prepared.end[1] - m.q, previous.prepared.end[0] - m.p);
  const double sweep = NormaliseCompensationAngle(kind == 2 ? as - ae : ae - as, 0.00001);
  if (sweep >= kPi / 2.0) return;
  previous.prepared.compensationSide = 1;
  previous.words.motionCode = 1;
}

// The block moved by the radius (always first): its offset line or circle, the plain offsets
// left to the caller. 0 when a line is too short to offset.
template <class F, class Block>
int16_t OffsetBlock(Block& b, double radius, const Plane& plane) {
  if (plane.abscissa >= 0) b.axisFlag[plane.abscissa] = 1;
  if (plane.ordinate >= 0) b.axisFlag[plane.ordinate] = 1;
  const PlanePoint s = StartOf(b);
  const PlanePoint e = EndOf(b);
  if (!IsArcElement(b)) {
    PlaneLine line{};
    if (IsShorterThan(s, e, kShortLine) || LineThrough2Points(s, e, line) != GeometryResult::Done) {
      b.prepared.cutOutMark = kDropped;
      return 0;
    }
    StoreLine(b.prepared.programmedLine, line);
    StoreLine(b.prepared.offsetLine, {line.s, line.c, line.d + radius});
  } else {
    PlanePoint m = CentreOf(b);
    const double r = Distance(m, s);
    // The circle through both ends, about the centre nearer the programmed one.
    if (F::Rules().fittedArcs) (void)FittedCentre(s, e, r, CentreOf(b), m);
    b.prepared.programmedCircle[0] = m.p;
    b.prepared.programmedCircle[1] = m.q;
    b.prepared.programmedCircle[2] = r;
    b.prepared.offsetCircle[0] = m.p;
    b.prepared.offsetCircle[1] = m.q;
    b.prepared.offsetCircle[2] = b.prepared.compensationSide == 2 ? r + radius : r - radius;
  }
  return 1;
}

template <class Block>
void DirectJoin(Block& current, Block& previous, const Plane& plane) {
  SetCorner(current, previous, PlainStartOf(current), plane);
}

// Whether the element and the entry, trimmed at x as TrimCornerOf trims them at a given
// point (the entry ends there, the element starts there), both keep their direction.
// A trim at the point either already ends at leaves it as it is: its own inversion (the
// element's taken once a scan, the entry's as the crossings took it) answers.
bool TrimKeepsDirections(const IsoPreparedFields& element, const IsoPreparedFields& entry,
                         const PlanePoint& x, const CompensationRules& rules, int& elementInverted,
                         OffsetCrossings& crossings) {
  bool elementTurns = false;
  if (SameBits(x.p, element.compensatedStart[0]) && SameBits(x.q, element.compensatedStart[1])) {
    if (elementInverted < 0) elementInverted = IsElementInverted(element, rules) ? 1 : 0;
    elementTurns = elementInverted == 1;
  } else {
    elementTurns = IsElementInverted(element, x, OffsetEndOf(element), rules);
  }
  if (elementTurns) return false;
  if (SameBits(x.p, entry.compensatedEnd[0]) && SameBits(x.q, entry.compensatedEnd[1])) {
    return !crossings.OtherInverted();
  }
  return !IsElementInverted(entry, OffsetStartOf(entry), x, rules);
}

// The first crossing of the element and the entry (ring index i) the loop check keeps, type by
// type: true with x. Out of line, so that the scan's loop keeps its registers.
[[gnu::noinline]] bool KeptCrossing(const IsoPreparedFields& element,
                                    const IsoPreparedFields& entry, int32_t i, int32_t end,
                                    const CompensationRules& rules, int& elementInverted,
                                    PlanePoint& x) {
  OffsetCrossings crossings(element, entry, i, end, rules);
  // Two lines cross once: every type keeps the same point or none, and the trim's test of
  // that point answers alike for each.
  if (!IsArcElement(element) && !IsArcElement(entry)) {
    return crossings.OfAnyTypeOfLines(x) &&
           TrimKeepsDirections(element, entry, x, rules, elementInverted, crossings);
  }
  for (int16_t type = 1; type <= 4; ++type) {
    if (!crossings.OfType(type, x)) continue;
    if (TrimKeepsDirections(element, entry, x, rules, elementInverted, crossings)) return true;
  }
  return false;
}

// Whether the only crossing KeptCrossing can keep for two lines, that of their offset lines,
// is missing or lies at the corner the element and the entry already share (AlreadyJoinedAt):
// its trim would then write nothing and the loop it closes holds no entry. Mostly the entry
// the element was just joined to, at that crossing.
template <class Block>
bool CrossesAtSharedCorner(const Block& element, const Block& entry, const Plane& plane) {
  if (IsArcElement(element) || IsArcElement(entry)) return false;
  PlanePoint x{};
  if (IntersectLines(OffsetLineOf(element), OffsetLineOf(entry), x) != GeometryResult::Done) {
    return true;
  }
  return AlreadyJoinedAt(element, entry, x, plane);
}

template <class Ring>
void DropEntries(Ring* ring, int32_t first, int32_t last) {
  for (int32_t i = first; i < last; ++i) {
    if (auto* e = Entry(ring, i)) e->prepared.cutOutMark = kDropped;
  }
}

// CheckCompensationLoopOf with the head's radius, plane and waiting block already at hand
// (the compensation has taken them for its block); box: the element's OffsetBoxOf when the
// caller has just taken it (null: taken here). cutting: the caller only drops the entries
// inside the loop found, so that the last entry before the element, when it crosses the
// element only at the corner they already share, need not be scanned: found last, it would
// cut nothing.
template <class F>
typename F::Block* CheckLoop(int32_t end, typename F::Block& element, int32_t* lastIndex,
                             int32_t* nextIndex, int16_t excludeSelf, const Plane& plane,
                             typename F::Block* waiting, double radius, typename F::Ring* ring,
                             const OffsetBox* box = nullptr, bool cutting = false);

// The area the offset from a to b of an element sweeps about the origin, signed (positive
// counter-clockwise): its chord's, and for an arc the segment between chord and arc.
template <class Block>
double SweptArea(const Block& e, const PlanePoint& a, const PlanePoint& b) {
  double area = 0.5 * (a.p * b.q - a.q * b.p);
  if (!IsArcElement(e)) return area;
  const double mp = e.prepared.offsetCircle[0];
  const double mq = e.prepared.offsetCircle[1];
  const double r = std::hypot(a.p - mp, a.q - mq);
  const bool clockwise = e.prepared.compensationSide == 2;
  double sweep = std::atan2(b.q - mq, b.p - mp) - std::atan2(a.q - mq, a.p - mp);
  if (clockwise) sweep = -sweep;
  if (sweep < 0.0) sweep += 2.0 * kPi;
  const double segment = 0.5 * r * r * (sweep - std::sin(sweep));
  return area + (clockwise ? -segment : segment);
}

// Whether the loop a crossing x closes (the entry from x to its offset end, the entries after
// it up to last that take part, the element from its offset start back to x) turns against the
// tool's side, as the offset of a slot narrower than the tool does (clockwise with the tool
// left of travel). One that turns with it is the path itself (a closed contour come round to
// an entry met near its start): nothing is cut then.
template <class Ring, class Block>
bool LoopTurnsBack(const Block& element, const Block& entry, const PlanePoint& x, Ring* ring,
                   int32_t first, int32_t last, double radius) {
  double area = SweptArea(entry, x, OffsetEndOf(entry));
  PlanePoint at = OffsetEndOf(entry);
  for (int32_t i = first; i < last; ++i) {
    const Block* e = Entry(ring, i);
    if (e == nullptr || e == &element || e->prepared.cutOutMark != 0) continue;
    area += 0.5 * (at.p * e->prepared.compensatedStart[1] - at.q * e->prepared.compensatedStart[0]);
    area += SweptArea(*e, OffsetStartOf(*e), OffsetEndOf(*e));
    at = OffsetEndOf(*e);
  }
  const PlanePoint os = OffsetStartOf(element);
  area += 0.5 * (at.p * os.q - at.q * os.p) + SweptArea(element, os, x);
  return radius > 0.0 ? area < 0.0 : area > 0.0;
}

// The loop check of an element and the drop of what lies inside the loop it cuts.
template <class F>
void CutLoop(int32_t end, typename F::Block& element, int16_t excludeSelf, const Plane& plane,
             typename F::Block* waiting, double radius, typename F::Ring* ring,
             const OffsetBox* box = nullptr) {
  int32_t last = 0;
  int32_t next = 0;
  if (CheckLoop<F>(end, element, &last, &next, excludeSelf, plane, waiting, radius, ring, box,
                   true) != nullptr) {
    DropEntries(ring, next, last);
  }
}

// TrimCornerOf with the head's radius and plane already at hand.
template <class F, class Block>
int16_t TrimCorner(Block& current, Block& previous, double radius, const Plane& plane,
                   const PlanePoint* given) {
  PlanePoint k{};
  const auto arcNeeded = [&] {
    if (F::Rules().trimClearsMark) current.prepared.cutOutMark = 0;
    return int16_t{2};
  };
  if (given != nullptr) {
    k = *given;
  } else if (OffsetCrossing<F>(current, previous, k)) {
    if (IsWideCorner(k, previous.prepared, current.prepared, radius)) return arcNeeded();
  } else if (!IsArcElement(current) && !IsArcElement(previous)) {
    ComputePlainOffsets(previous.prepared, radius, plane.abscissa, plane.ordinate);
    k = PlainEndOf(previous);
  } else if (!OffsetTouch(current, previous, k)) {
    if (Distance(PlainEndOf(previous), PlainStartOf(current)) > kApartLimit) return arcNeeded();
    k = IsArcElement(current) ? PlainStartOf(current) : PlainEndOf(previous);
  }
  SetCorner(current, previous, k, plane);
  return 1;
}

// JoinProgrammedLines, PlainOffsetsOfJoinedLines and TrimCorner of two lines. A clearly narrow
// corner is told from the lines' ends and set before their plain offsets are taken, as it reads
// none of them: it does not wait behind their roots and quotients. Always inline: every block joins
// two lines.
template <class F, class Block>
[[gnu::always_inline]] inline int16_t JoinAndTrimLines(Block& current, Block& previous,
                                                       double radius, const Plane& plane) {
  const PlanePoint m = JoinProgrammedLines(current.prepared, previous.prepared);
  PlanePoint k{};
  if (IntersectLines(OffsetLineOf(current), OffsetLineOf(previous), k) == GeometryResult::Done &&
      ClearlyNarrowCornerOfJoinedLines(k, m, previous.prepared, current.prepared, radius)) {
    SetCorner(current, previous, k, plane);
    PlainOffsetsOfJoinedLines(current.prepared, previous.prepared, m, radius, plane.abscissa,
                              plane.ordinate);
    return 1;
  }
  PlainOffsetsOfJoinedLines(current.prepared, previous.prepared, m, radius, plane.abscissa,
                            plane.ordinate);
  return TrimCorner<F>(current, previous, radius, plane, nullptr);
}

// The start's own steps. kJoinAsCorner: the block is joined to *previous (the start element,
// or the arc or element after its approach line, then newest in the ring at *index) as every
// later corner is, with the wide-corner test and a corner arc, so that a contour's path does not
// depend on where the program starts it.
constexpr int16_t kJoinAsCorner = 3;

// Where the offsets of current and previous cross (0, 1 or 2 points), the point the corners
// would choose first.
template <class F, class Block>
int CrossingsOfOffsets(const Block& current, const Block& previous, PlanePoint (&x)[2]) {
  GeometryResult r = GeometryResult::NoCandidate;
  if (!IsArcElement(current) && !IsArcElement(previous)) {
    return IntersectLines(OffsetLineOf(current), OffsetLineOf(previous), x[0]) ==
                   GeometryResult::Done
               ? 1
               : 0;
  }
  if (IsArcElement(current) && IsArcElement(previous)) {
    r = IntersectCircles(OffsetCircleOf(current), OffsetCircleOf(previous), x[0], x[1]);
  } else if (IsArcElement(current)) {
    r = IntersectLineCircle(OffsetLineOf(previous), OffsetCircleOf(current), x[0], x[1]);
  } else {
    r = IntersectLineCircle(OffsetLineOf(current), OffsetCircleOf(previous), x[0], x[1]);
  }
  if (r != GeometryResult::Done) return 0;
  const PlanePoint first = CornerChoice<F>(current, x[0], x[1]);
  if (first.p != x[0].p || first.q != x[0].q) std::swap(x[0], x[1]);
  return 2;
}

// Whether the element's offset from a to b runs the way it is programmed: a line's direction
// kept; an arc's turn from a to b in its sense nearer its programmed sweep than a full turn more
// (a trimmed arc turned round by its corners turns almost a full turn).
template <class Block>
bool RunsForwards(const Block& e, const PlanePoint& a, const PlanePoint& b) {
  if (!IsArcElement(e)) {
    const PlanePoint s = StartOf(e);
    const PlanePoint en = EndOf(e);
    return (en.p - s.p) * (b.p - a.p) + (en.q - s.q) * (b.q - a.q) >= 0.0;
  }
  // The plain offset ends: on the rays of the programmed ends, and a corner arc's own ends.
  const PlanePoint m = CentreOf(e);
  const double sign = e.prepared.compensationSide == 2 ? -1.0 : 1.0;
  const auto turn = [&](const PlanePoint& from, const PlanePoint& to) {
    return NormaliseCompensationAngle(
        sign * (std::atan2(to.q - m.q, to.p - m.p) - std::atan2(from.q - m.q, from.p - m.p)), 1e-9);
  };
  double programmed = turn(PlainStartOf(e), PlainEndOf(e));
  if (programmed == 0.0) programmed = 2.0 * kPi;
  return turn(a, b) <= programmed / 2.0 + kPi;
}

// The direction of travel of the element's offset at x (not of unit length).
template <class Block>
PlanePoint TangentAt(const Block& e, const PlanePoint& x) {
  if (!IsArcElement(e)) {
    const PlanePoint s = StartOf(e);
    const PlanePoint en = EndOf(e);
    return {en.p - s.p, en.q - s.q, 0.0};
  }
  const PlanePoint m = CentreOf(e);
  const double sign = e.prepared.compensationSide == 2 ? -1.0 : 1.0;
  return {-sign * (x.q - m.q), sign * (x.p - m.p), 0.0};
}

// A line turned round by its two corners (shorter than they need) would run backwards, into
// the part. When the block's offset crosses that of the element before the line (ring index
// index - 1, or the waiting block) where neither turns round, the line is dropped and the two
// are joined there (true); otherwise it stays.
template <class F>
bool DropTurnedLine(typename F::Block& block, typename F::Block& line, int32_t index,
                    typename F::Block* waiting, double radius, const Plane& plane,
                    typename F::Ring* ring) {
  using Block = typename F::Block;
  // Mostly a line that runs forwards: one product tells (its offset ends lie on its offset line).
  if (index < 0 || &line == waiting || IsArcElement(line) ||
      RunsForwards(line, OffsetStartOf(line), OffsetEndOf(line)) ||
      line.prepared.compensationCorner != 0) {
    return false;
  }
  Block* before = nullptr;
  for (int32_t i = index - 1; i >= 0 && before == nullptr; --i) {
    Block* e = Entry(ring, i);
    if (e != nullptr && e->prepared.cutOutMark == 0) before = e;
  }
  if (before == nullptr && Valid(waiting)) before = waiting;
  if (before == nullptr || before->prepared.approachElement != 0) return false;
  PlanePoint x[2]{};
  const int found = CrossingsOfOffsets<F>(block, *before, x);
  // From the plain offset start of the element before: the start's ramp begins elsewhere. The
  // block's end is not joined yet: its plain offset end. A start still ramping from its
  // programmed start goes straight to wherever the path can begin, back along its line too
  // (where the tool cannot pass between the element and the start's line).
  const PlanePoint from = before == waiting ? PlainStartOf(*before) : OffsetStartOf(*before);
  const bool ramp = before == waiting && RampsFromProgrammedStart(*before);
  // The path turns there towards the tool, as at any corner the tool runs inside: at the other
  // crossing of two it would turn away, into the reach of the element it leaves.
  int kept = -1;
  for (int k = 0; k < found && kept < 0; ++k) {
    const PlanePoint in = TangentAt(*before, x[k]);
    const PlanePoint out = TangentAt(block, x[k]);
    if ((in.p * out.q - in.q * out.p) * radius > 0.0 &&
        RunsForwards(block, x[k], PlainEndOf(block)) &&
        (ramp || RunsForwards(*before, from, x[k]))) {
      kept = k;
    }
  }
  if (kept < 0) return false;
  line.prepared.cutOutMark = kDropped;
  SetCorner(block, *before, x[kept], plane);
  KeepOffsetBox(ring, before);
  return true;
}

// Puts the element that runs right after previous (entry index; the waiting block when below
// 0), which the start made of it, and sets index to its entry. After the waiting block it is
// the ring's oldest entry, before the lines read ahead since (a G90 line alone): at the end
// the reader, which takes the waiting block's line again next, would not find it there, and
// the element ran nowhere. The caller has made sure of a place.
template <class F>
void PutNextElement(const typename F::Block& element, int32_t& index, typename F::Ring* ring) {
  if (index < 0 && PutOldestEntry(element, ring)) {
    index = 0;
    return;
  }
  F::Put(element, ring);
  index = ring->count - 1;
}

template <class F>
int16_t StartCompensation(typename F::Block& block, typename F::Block*& previous, int32_t& index,
                          int16_t head, typename F::Ring* ring, CommandRecord* command) {
  using Block = typename F::Block;
  HeadArea& a = *GetHeadArea(head);
  HeadPreparationState& s = a.preparation;
  s.compensationStartPending = 0;
  const Plane plane = PlaneOf(head);
  const bool ignoreFailedJoin = F::Rules().startJoinFailureIgnored;
  if (a.compensationState == 3) {
    if (previous->prepared.compensationSide == 0) {
      if (BuildApproachElementOf<F>(block, *previous, head)) {
        block.prepared.approachElement = 0;
        previous->prepared.approachElement = 0;
        s.compensationReRead = 0;
      } else {
        block.prepared.firstElement = 1;
      }
      return 1;
    }
    Block copy = *previous;
    if (BuildApproachElementOf<F>(copy, *previous, head)) {
      // The approach line before it writes the block's points; twice would be wrong.
      copy.words.outputs.count = 0;
      if (s.stampInsertedElement != 0) F::Stamp(copy, command);
      if (ring == nullptr || ring->count >= ring->capacity) {
        JoinCornerOf<F>(block, copy, head);
        return 1;
      }
      KeepOffsetBox(ring, previous);
      PutNextElement<F>(copy, index, ring);
      previous = Entry(ring, index);
      return previous != nullptr ? kJoinAsCorner : int16_t{1};
    }
    if (ring == nullptr || ring->count >= ring->capacity) {
      JoinCornerOf<F>(block, *previous, head);
      return 1;
    }
    return kJoinAsCorner;
  }
  if (previous->prepared.compensationSide == 0) {
    block.prepared.firstElement = 1;
    return 1;
  }
  if (F::DirectJoin(command)) {
    DirectJoin(block, *previous, plane);
    return 1;
  }
  if (IsArcElement(*previous) && ring != nullptr && ring->count < ring->capacity) {
    Block approach{};
    if (BuildRapidApproachOf<F>(*previous, approach, head)) {
      if (index < 0) {
        // The waiting block becomes the approach line; the reader reads its line again to
        // take the arc from the ring.
        approach.prepared.approachElement = 0;
        s.compensationReRead = 1;
      }
      const Block arc = *previous;
      *previous = approach;
      PutNextElement<F>(arc, index, ring);
      previous = Entry(ring, index);
    }
  }
  // A corner arc needs a place in the ring; without one the crossing or a plain offset point.
  if (previous != nullptr && ring != nullptr && ring->count < ring->capacity) {
    return kJoinAsCorner;
  }
  if (previous != nullptr && JoinCornerOf<F>(block, *previous, head) == 1) return 1;
  if (ignoreFailedJoin) return 1;
  s.compensationStartPending = 1;
  block.prepared.cutOutMark = kDropped;
  return 0;
}

}  // namespace

template <class F>
int16_t TrimCornerOf(typename F::Block& current, typename F::Block& previous, int16_t head,
                     const PlanePoint* given) {
  return TrimCorner<F>(current, previous, F::Radius(head), PlaneOf(head), given);
}

template <class F>
int16_t JoinCornerOf(typename F::Block& current, typename F::Block& previous, int16_t head) {
  const Plane plane = PlaneOf(head);
  const bool currentArc = IsArcElement(current);
  const bool previousArc = IsArcElement(previous);
  PlanePoint k{};
  bool met = true;
  if (OffsetCrossing<F>(current, previous, k)) {
  } else if (!currentArc && !previousArc) {
    k = PlainStartOf(current);
    met = false;
  } else if (OffsetTouch(current, previous, k)) {
  } else {
    met = false;
    if (currentArc && previousArc &&
        Distance(PlainEndOf(previous), PlainStartOf(current)) > kApartLimit) {
      return 0;
    }
    k = currentArc ? PlainStartOf(current) : PlainEndOf(previous);
  }
  SetCorner(current, previous, k, plane);
  if (met) StraightenTurnedArc(previous);
  return 1;
}

template <class F>
void BuildCornerArcOf(typename F::Block& current, typename F::Block& previous,
                      typename F::Block& arc, int16_t head) {
  const double radius = F::Radius(head);
  const Plane plane = PlaneOf(head);
  const PlanePoint corner = EndOf(previous);
  const PlanePoint from = PlainEndOf(previous);
  const PlanePoint to = PlainStartOf(current);
  // The arc's centre: the programmed corner, or, for a family that fits its arcs, the centre
  // of the circle about the corner's radius through both ends nearer the corner (a tie
  // cannot say which side: the block is dropped).
  PlanePoint centre = corner;
  double arcRadius = Distance(corner, to);
  bool tie = false;
  if (F::Rules().fittedArcs) {
    if (FittedCentre(from, to, Distance(corner, from), corner, centre, &tie)) {
      arcRadius = Distance(centre, from);
    } else {
      centre = corner;
      tie = false;
    }
  }
  arc = current;
  IsoPreparedFields& p = arc.prepared;
  p.compensationCorner = 1;
  p.approachElement = 0;
  p.firstElement = 0;
  Set(p.start, corner);
  Set(p.compensatedStart, from);
  Set(p.plainStart, from);
  Set(p.end, StartOf(current));
  Set(p.compensatedEnd, to);
  Set(p.plainEnd, to);
  Set(p.centre, centre);
  p.offsetCircle[0] = centre.p;
  p.offsetCircle[1] = centre.q;
  p.offsetCircle[2] = arcRadius;
  p.programmedCircle[0] = centre.p;
  p.programmedCircle[1] = centre.q;
  p.programmedCircle[2] = 0.0;
  const int16_t sense = CornerArcDirectionCnc(radius);
  arc.words.motionFlag = 1;
  arc.words.motionCode = sense;
  p.compensationSide = sense;
  const int axes[2] = {plane.abscissa, plane.ordinate};
  const double values[2] = {centre.p, centre.q};
  for (int i = 0; i < 2; ++i) {
    if (axes[i] < 0) continue;
    p.axisCentre[axes[i]] = values[i];
    arc.axisFlag[axes[i]] = 1;
    arc.axisValue[axes[i]] = values[i];
  }
  SetTargets(arc, to, plane);
  // The centre words of the plane: G17 I J, G18 K I, G19 J K.
  const HeadArea* a = GetHeadArea(head);
  const int16_t g = a != nullptr ? a->gGroups[kGGroupPlane] : int16_t{17};
  IsoAddressWords& w = arc.words;
  double* first = &w.iValue;
  double* second = &w.jValue;
  int16_t* firstFlag = &w.iFlag;
  int16_t* secondFlag = &w.jFlag;
  if (g == 18) {
    first = &w.kValue;
    firstFlag = &w.kFlag;
    second = &w.iValue;
    secondFlag = &w.iFlag;
  } else if (g == 19) {
    first = &w.jValue;
    firstFlag = &w.jFlag;
    second = &w.kValue;
    secondFlag = &w.kFlag;
  }
  *first = centre.p;
  *second = centre.q;
  *firstFlag = 1;
  *secondFlag = 1;
  Set(current.prepared.compensatedStart, to);
  Set(previous.prepared.compensatedEnd, from);
  SetTargets(previous, from, plane);
  if (tie) current.prepared.cutOutMark = kDropped;
}

template <class F>
bool BuildApproachElementOf(typename F::Block& element, typename F::Block& approach, int16_t head) {
  const Plane plane = PlaneOf(head);
  approach = element;
  const PlanePoint s = StartOf(element);
  const PlanePoint p1 = PlainStartOf(element);
  PlaneLine line{};
  if (Distance(s, p1) < kShortLine || LineThrough2Points(s, p1, line) != GeometryResult::Done) {
    return false;
  }
  IsoPreparedFields& p = approach.prepared;
  p.programmedLine[0] = p.offsetLine[0] = line.s;
  p.programmedLine[1] = p.offsetLine[1] = line.c;
  p.programmedLine[2] = p.offsetLine[2] = line.d;
  p.approachElement = 1;
  if (HeadArea* a = GetHeadArea(head)) a->preparation.compensationReRead = 1;
  Set(element.prepared.compensatedStart, p1);
  Set(p.start, s);
  Set(p.compensatedStart, s);
  Set(p.plainStart, s);
  Set(p.end, p1);
  Set(p.compensatedEnd, p1);
  Set(p.plainEnd, p1);
  const int axes[2] = {plane.abscissa, plane.ordinate};
  const double values[2] = {p1.p, p1.q};
  for (int i = 0; i < 2; ++i) {
    if (axes[i] < 0) continue;
    approach.axisFlag[axes[i]] = 1;
    approach.axisValue[axes[i]] = values[i];
    p.target[axes[i]] = values[i];
    p.axisCentre[axes[i]] = 0.0;
  }
  p.centre[0] = 0.0;
  p.centre[1] = 0.0;
  approach.words.motionFlag = 0;
  approach.words.iFlag = 0;
  approach.words.jFlag = 0;
  approach.words.kFlag = 0;
  p.compensationSide = 1;
  return true;
}

template <class F>
bool BuildRapidApproachOf(const typename F::Block& arc, typename F::Block& approach, int16_t head) {
  typename F::Block element = arc;
  HeadArea* a = GetHeadArea(head);
  const int16_t reRead = a != nullptr ? a->preparation.compensationReRead : int16_t{0};
  if (!BuildApproachElementOf<F>(element, approach, head)) return false;
  if (a != nullptr) a->preparation.compensationReRead = reRead;
  // A rapid: with the code alone and no motion word the line ran at the modal feed.
  approach.words.motionFlag = 1;
  approach.words.motionCode = 0;
  return true;
}

template <class F>
void CloseCompensationOf(typename F::Block& element, int16_t head, int16_t mode) {
  const Plane plane = PlaneOf(head);
  const PlanePoint end = mode == 2 ? EndOf(element) : PlainEndOf(element);
  Set(element.prepared.compensatedEnd, end);
  SetTargets(element, end, plane);
  if (HeadArea* a = GetHeadArea(head)) a->preparation.compensationStartPending = 0;
}

namespace {

// How far along an element's offset, from its offset start, x lies (a line: the distance; an
// arc: the turn in its sense), and whether it lies on it up to its offset end.
template <class Block>
double AlongOffset(const Block& e, const PlanePoint& x, bool* on) {
  const PlanePoint os = OffsetStartOf(e);
  const PlanePoint oe = OffsetEndOf(e);
  if (!IsArcElement(e)) {
    const double l = Distance(os, oe);
    if (l < kShortLine) {
      *on = false;
      return 0.0;
    }
    const double t = ((x.p - os.p) * (oe.p - os.p) + (x.q - os.q) * (oe.q - os.q)) / l;
    *on = t > kShortLine && t < l - kShortLine;
    return t;
  }
  const double mp = e.prepared.offsetCircle[0];
  const double mq = e.prepared.offsetCircle[1];
  const double sign = e.prepared.compensationSide == 2 ? -1.0 : 1.0;
  const auto turn = [&](const PlanePoint& to) {
    return NormaliseCompensationAngle(
        sign * (std::atan2(to.q - mq, to.p - mp) - std::atan2(os.q - mq, os.p - mp)), 1e-9);
  };
  double whole = turn(oe);
  if (whole == 0.0) whole = 2.0 * kPi;
  const double t = turn(x);
  *on = t > 1e-9 && t < whole - 1e-9;
  return t;
}

// How far x lies from an element's offset (its line, or its circle).
template <class Block>
double DistanceToOffset(const Block& e, const PlanePoint& x) {
  const PlanePoint os = OffsetStartOf(e);
  if (!IsArcElement(e)) {
    const PlanePoint oe = OffsetEndOf(e);
    const double l = Distance(os, oe);
    if (l < kShortLine) return Distance(os, x);
    return std::fabs((oe.p - os.p) * (x.q - os.q) - (oe.q - os.q) * (x.p - os.p)) / l;
  }
  const PlanePoint m{e.prepared.offsetCircle[0], e.prepared.offsetCircle[1], 0.0};
  return std::fabs(Distance(m, x) - Distance(m, os));
}

// A neck narrower than the tool between an arc and another element: their offsets cross twice
// and the element meets the entry's later crossing first, so that the two bound a lens turning
// against the tool's side. Whatever lies beyond the neck (along the entry from its first
// crossing round to the element's second) the tool cannot reach: the loop is cut at the
// entry's first crossing, however it turns as a whole. true with x that crossing.
template <class F, class Block>
bool NeckCrossing(const Block& element, const Block& entry, double radius, PlanePoint& x) {
  if (!IsArcElement(element) && !IsArcElement(entry)) return false;
  PlanePoint c[2]{};
  if (CrossingsOfOffsets<F>(element, entry, c) != 2) return false;
  double onEntry[2]{};
  double onElement[2]{};
  for (int k = 0; k < 2; ++k) {
    bool inEntry = false;
    bool inElement = false;
    onEntry[k] = AlongOffset(entry, c[k], &inEntry);
    onElement[k] = AlongOffset(element, c[k], &inElement);
    if (!inEntry || !inElement) return false;
  }
  const int a = onEntry[0] <= onEntry[1] ? 0 : 1;  // the entry's first crossing
  const int b = 1 - a;
  if (onElement[b] >= onElement[a] || Distance(c[a], c[b]) < kShortLine) return false;
  const double lens = SweptArea(entry, c[a], c[b]) + SweptArea(element, c[b], c[a]);
  if (radius > 0.0 ? lens >= 0.0 : lens <= 0.0) return false;
  x = c[a];
  return true;
}

// NeckCrossing of the element and the block waiting for the path ahead, its offset taken as
// the loop check takes it (offset: from its plain offset start). Mostly the entry: an arc that
// comes closer to the entry's line than the tool's diameter closes a neck with it as with any
// entry.
template <class F, class Block>
bool NeckWithWaiting(const Block& element, const Block& waiting, const IsoPreparedFields& offset,
                     double radius, PlanePoint& x) {
  if (!IsArcElement(element) && !IsArcElement(waiting)) return false;
  Block entry = waiting;
  entry.prepared = offset;
  return NeckCrossing<F>(element, entry, radius, x);
}

template <class F>
typename F::Block* CheckLoop(int32_t end, typename F::Block& element, int32_t* lastIndex,
                             int32_t* nextIndex, int16_t excludeSelf, const Plane& plane,
                             typename F::Block* waiting, double radius, typename F::Ring* ring,
                             const OffsetBox* box, bool cutting) {
  using Block = typename F::Block;
  const CompensationRules& rules = F::Rules();
  if (ring == nullptr || F::LoopCheckOff(ring)) return nullptr;
  if (radius == 0.0) return nullptr;
  const int32_t last = std::min<int32_t>(end - excludeSelf, ring->count);
  *lastIndex = last;
  if (element.prepared.cutOutMark != 0) return nullptr;
  if (ring->count < 3 && IsElementInverted(element.prepared, rules)) return nullptr;
  // From the oldest entry: a slot right after the first element is cut out as any other.
  int32_t start = 0;
  const int32_t held = ring->writeIndex - ring->readIndex;
  int32_t stop = std::min<int32_t>(last, held);
  // The last entry before the element, mostly the one it was just joined to, is asked first,
  // before the scan takes the element's bounds into registers (which a call would save), and
  // left out of the scan when it cuts nothing.
  if (cutting && stop == last && stop > start) {
    const Block* entry = Entry(ring, stop - 1);
    if (entry != nullptr && CrossesAtSharedCorner(element, *entry, plane)) --stop;
  }
  // The element's box holds for the whole scan: only the accepted crossing trims it.
  const OffsetBox elementBounds = box != nullptr ? *box : OffsetBoxOf(element.prepared);
  const CrossTest elementBox(elementBounds);
  const bool elementLine = !IsArcElement(element.prepared);
  int elementInverted = -1;  // unknown yet; the element stays as it is until the scan trims it
  // The block waiting for compensation, older than every entry and not yet run (the reader
  // looks ahead before it hands it on): a loop that closes on it drops the entries before.
  // Its offset is taken from its plain offset start: it may start on its programmed start (the
  // ramp of the start), which no trim moves.
  if (waiting != nullptr && waiting != &element && last > 0 && Valid(waiting) &&
      waiting->prepared.approachElement == 0 && elementBox.May(OffsetBoxOf(waiting->prepared))) {
    IsoPreparedFields offset = waiting->prepared;
    offset.compensatedStart[0] = offset.plainStart[0];
    offset.compensatedStart[1] = offset.plainStart[1];
    PlanePoint x{};
    if ((KeptCrossing(element.prepared, offset, -1, end, rules, elementInverted, x) &&
         LoopTurnsBack(element, *waiting, x, ring, 0, last, radius)) ||
        NeckWithWaiting<F>(element, *waiting, offset, radius, x)) {
      *nextIndex = 0;
      if (!AlreadyJoinedAt(element, *waiting, x, plane)) {
        TrimCorner<F>(element, *waiting, radius, plane, &x);
        KeepOffsetBox(ring, &element);
      }
      return waiting;
    }
  }
  const int32_t capacity = ring->capacity;
  // An element that misses every older slot's box meets none of the entries before the recent
  // ones: mostly, in a long ring, all but the last run or two.
  if (!elementBox.May(ring->olderBox)) {
    start = std::max(start, held - RecentSlots(ring, NewestSlot(ring)));
  }
  // The entries in place (Entry's arithmetic, without a call per entry: a long ring is
  // scanned for every block), as at most two stretches of slots, up to the ring's end and on
  // from slot 0 past the wrap; a run of slots the stretch scans whole is passed by its box when
  // that cannot meet the element's. A run is walked back from its last slot scanned while the
  // box of its earlier slots (those of its run written before it in its lap, every slot scanned
  // before it among them) meets the element's, each step testing that box and the slot's own
  // at once: whether either meets goes either way block by block, so one branch takes both.
  // Mostly only the entries next to the one just joined to the element, or next to where the
  // path comes back, are left; the stretch's last run needs no box of its own, its first step
  // tests the box of its slots up to the last one scanned (without the entry just joined to the
  // element, mostly the only one there to meet it). The entries whose box met are then tried
  // in the ring's order, the slot taken only for those. Entry i lies in slot i - base.
  int32_t slot = ring->readIndex + start;
  if (slot >= capacity) slot -= capacity;
  int32_t base = start - slot;
  for (int32_t left = stop - start; left > 0;) {
    const int32_t stretchEnd = std::min(capacity, slot + left);
    left -= stretchEnd - slot;
    const OffsetBox* runBox = &ring->runBoxes[static_cast<uint32_t>(slot) / kOffsetBoxRun];
    const OffsetBox* const runsEnd =
        &ring->runBoxes[static_cast<uint32_t>(stretchEnd - 1) / kOffsetBoxRun + 1];
    for (; runBox != runsEnd; ++runBox) {
      if (runBox + 1 != runsEnd && !elementBox.May(*runBox)) continue;
      const auto runStart = static_cast<int32_t>(runBox - ring->runBoxes) * kOffsetBoxRun;
      const OffsetBox* const first = &ring->entryBoxes[std::max(slot, runStart)];
      const OffsetBox* entryBox =
          &ring->entryBoxes[std::min(stretchEnd, runStart + kOffsetBoxRun) - 1];
      // Bit n: the box of the entry n slots after the walk's last one meets the element's.
      static_assert(kOffsetBoxRun <= 32, "a run's slots fit met's bits");
      uint32_t met = 0;
      for (;;) {
        const OffsetBox& earlier = ring->earlierBoxes[entryBox - ring->entryBoxes];
        const unsigned both =
            (elementBox.May(*entryBox) ? 1u : 0u) | (elementBox.May(earlier) ? 2u : 0u);
        met = met << 1 | (both & 1u);
        if ((both & 2u) == 0 || entryBox == first) break;
        --entryBox;
      }
      for (; met != 0; met &= met - 1) {
        const OffsetBox* const metBox = entryBox + std::countr_zero(met);
        const auto entrySlot = static_cast<int32_t>(metBox - ring->entryBoxes);
        Block* entry = ring->slots[entrySlot];
        if (entry == &element || entry->prepared.approachElement != 0 ||
            entry->prepared.cutOutMark != 0) {
          continue;
        }
        // Two lines crossing beyond either one's box keep no crossing: mostly a pair whose
        // boxes meet only by the margin, left out before the crossings' set-up.
        if (elementLine && !IsArcElement(entry->prepared) &&
            OffsetLinesCrossBeyondBoxes(element.prepared, entry->prepared, elementBounds,
                                        *metBox)) {
          continue;
        }
        const int32_t i = entrySlot + base;
        PlanePoint x{};
        if ((!KeptCrossing(element.prepared, entry->prepared, i, end, rules, elementInverted, x) ||
             !LoopTurnsBack(element, *entry, x, ring, i + 1, last, radius)) &&
            !NeckCrossing<F>(element, *entry, radius, x)) {
          continue;
        }
        if (entry->prepared.compensationCorner != 0 && i + 1 == last) return nullptr;
        *nextIndex = i + 1;
        // Mostly the corner the element was joined at already: nothing to write or keep.
        if (!AlreadyJoinedAt(element, *entry, x, plane)) {
          TrimCorner<F>(element, *entry, radius, plane, &x);
          KeepOffsetBox(ring, entry);
          KeepOffsetBox(ring, &element);
        }
        return entry;
      }
    }
    // On past the wrap.
    slot = 0;
    base += capacity;
  }
  return nullptr;
}

}  // namespace

template <class F>
typename F::Block* CheckCompensationLoopOf(int32_t end, typename F::Block& element,
                                           int32_t* lastIndex, int32_t* nextIndex,
                                           int16_t excludeSelf, int16_t head,
                                           typename F::Ring* ring) {
  return CheckLoop<F>(end, element, lastIndex, nextIndex, excludeSelf, PlaneOf(head),
                      F::Waiting(head), F::Radius(head), ring);
}

// When the run's start ramped from its programmed start, a last element whose offset crosses
// that of the element the start led into, before its own end, would run on past where the path
// began into a corner the tool does not fit: it ends there. That element is in the ring while
// the start waits, then the block delivered (or in the ring still, after a block left out),
// then the reader's copy of it as it ran.
template <class F>
void EndWhereThePathBegan(typename F::Block& element, int16_t head, typename F::Ring* ring,
                          int32_t from) {
  using Block = typename F::Block;
  const IsoLookAheadWords<Block>* words = F::Words(head);
  if (words == nullptr) return;
  const Block* waiting = words->deliveredBlock;
  const int16_t state = words->startElementState;
  const bool startWaits = state == 0 && from >= 0 && Valid(waiting) && waiting != &element &&
                          RampsFromProgrammedStart(*waiting);
  int32_t index = 0;
  const Block* first = nullptr;
  if (state == 2) {
    first = &words->startElement;
  } else if (state == 1 && Valid(waiting) && waiting->prepared.approachElement == 0) {
    first = waiting;
  } else if (startWaits || state == 1) {
    for (; index < from && first == nullptr; ++index) {
      const Block* e = Entry(ring, index);
      if (e != nullptr && e->prepared.cutOutMark == 0 && e->prepared.approachElement == 0) {
        first = e;
      }
    }
  }
  if (first == nullptr || first == &element) return;
  // Where e's offset meets the first element's before its own end, running forwards.
  const auto meets = [&](const Block& e, PlanePoint& x) {
    OffsetCrossings crossings(e.prepared, first->prepared, index - 1, from + 1, F::Rules());
    if (!crossings.OfType(1, x)) {
      // The offset runs through the start's corner, where the cut began (the last line on the
      // first one's, a hair apart by the rounding of the points as written).
      const PlanePoint began = OffsetStartOf(*first);
      bool on = false;
      (void)AlongOffset(e, began, &on);
      if (!on || DistanceToOffset(e, began) > kShortLine) return false;
      x = began;
    }
    const PlanePoint os = OffsetStartOf(e);
    return Distance(x, os) >= kShortLine && Distance(x, OffsetEndOf(e)) >= kShortLine &&
           RunsForwards(e, os, x) && RunsForwards(*first, x, OffsetEndOf(*first));
  };
  const auto endAt = [&](Block& e, const PlanePoint& x) {
    Set(e.prepared.compensatedEnd, x);
    Set(e.prepared.plainEnd, x);
    SetTargets(e, x, PlaneOf(head));
    KeepOffsetBox(ring, &e);
  };
  PlanePoint x{};
  // An element before the last may meet it already (an outside corner of the last two beyond
  // where the path began): the path ends at the first that does, the elements after it left.
  const int32_t firstIndex = first == waiting || first == &words->startElement ? -1 : index - 1;
  for (int32_t i = firstIndex + 1; i < from; ++i) {
    Block* e = Entry(ring, i);
    if (e == nullptr || e == first || e->prepared.cutOutMark != 0 ||
        e->prepared.approachElement != 0 || !meets(*e, x)) {
      continue;
    }
    endAt(*e, x);
    DropEntries(ring, i + 1, from + 1);
    return;
  }
  if (meets(element, x)) endAt(element, x);
}

template <class F>
int16_t CheckReaderLoopOf(typename F::Ring* ring, int32_t from, int16_t head, int32_t* first,
                          int32_t* last) {
  typename F::Block* element = from >= 0 ? Entry(ring, from) : F::Waiting(head);
  if (element == nullptr) return 0;
  // Nothing joins the last element's end any more: it runs to its plain offset end, and is
  // checked so, not to its end as read (mostly its programmed end, off its offset).
  if (element->prepared.cutOutMark == 0) {
    Set(element->prepared.compensatedEnd, PlainEndOf(*element));
    if (from >= 0) KeepOffsetBox(ring, element);
  }
  int32_t next = 0;
  const bool cut =
      CheckCompensationLoopOf<F>(from + 1, *element, last, &next, 1, head, ring) != nullptr;
  // The last line, turned round by the corner before it (shorter than that corner needs), would
  // run backwards to its plain offset end, into the part: the path leaves from that corner.
  if (from >= 0 && element->prepared.cutOutMark == 0 && !IsArcElement(*element) &&
      element->prepared.compensationCorner == 0 &&
      !RunsForwards(*element, OffsetStartOf(*element), PlainEndOf(*element))) {
    element->prepared.cutOutMark = kDropped;
  }
  if (!cut) {
    // The delivered block is the last element too once the start has been taken.
    const IsoLookAheadWords<typename F::Block>* words = F::Words(head);
    if ((from >= 0 || (words != nullptr && words->startElementState != 0)) &&
        element->prepared.cutOutMark == 0) {
      EndWhereThePathBegan<F>(*element, head, ring, from);
    }
    return 0;
  }
  *first = next - 1;
  return 1;
}

template <class F>
int16_t CompensateToolRadiusOf(typename F::Block& block, int16_t head, typename F::Ring* ring,
                               CommandRecord* command) {
  using Block = typename F::Block;
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return 1;
  const double radius = F::Radius(head);
  const Plane plane = PlaneOf(head);
  if (OffsetBlock<F>(block, radius, plane) == 0) return 0;
  // The block's plain offsets, taken at once unless its join with the programmed path (the
  // first round below) takes them anew; choosing its previous element does not read them.
  const auto plainOffsets = [&] {
    ComputePlainOffsets(block.prepared, radius, plane.abscissa, plane.ordinate);
  };
  if (block.g40Present != 0) {
    plainOffsets();
    return 1;
  }

  Block* waiting = F::Waiting(head);
  const bool pending = area->preparation.compensationStartPending != 0;
  const bool empty = ring == nullptr || ring->count == 0;
  int32_t index = -1;
  Block* previous = nullptr;
  if (waiting != nullptr && waiting != &block) {
    if (empty || pending) {
      previous = Valid(waiting) ? waiting : nullptr;
      if (previous == nullptr && !empty) previous = NewestValidEntry(ring, &index);
    } else {
      previous = NewestValidEntry(ring, &index);
      if (previous == nullptr) previous = Valid(waiting) ? waiting : nullptr;
    }
  }
  const bool rejoins = previous != nullptr && !empty && !pending &&
                       previous->prepared.firstElement == 0 &&
                       previous->prepared.compensationCorner == 0;
  if (!rejoins) plainOffsets();
  if (waiting == nullptr || waiting == &block) return 1;
  if (previous == nullptr) return empty || pending ? 1 : 0;
  if (pending) {
    Block* started = previous;
    const int16_t result = StartCompensation<F>(block, previous, index, head, ring, command);
    // The start edits its previous element and may put the arc it approaches into the ring
    // before it joins the block to it.
    KeepOffsetBox(ring, started);
    if (ring != nullptr) KeepOffsetBox(ring, Entry(ring, ring->count - 1));
    if (result != kJoinAsCorner) return result;
  } else if (empty) {
    JoinCornerOf<F>(block, *previous, head);
    return 1;
  }

  // Bounded by the ring's count: each repeat takes an older entry.
  for (int32_t round = 0; round <= ring->count; ++round) {
    const int32_t end = previous == waiting ? 0 : index + 1;
    // Left unwritten (a block is large) until BuildCornerArcOf copies the block into it: only
    // a built arc is read.
    Block arc;
    bool arcBuilt = false;
    if (previous->prepared.firstElement == 0) {
      // The first round's test here is the one rejoins above takes ahead.
      // The previous element's targets are left: the corner below always sets them (at the
      // corner point, or at P2 when it builds an arc) and reads none before.
      int16_t trimmed = 0;
      if (previous->prepared.compensationCorner != 0) {
        trimmed = TrimCorner<F>(block, *previous, radius, plane, nullptr);
      } else if (IsArcElement(block) || IsArcElement(*previous)) {
        JoinArcsWithPlainOffsets(block.prepared, previous->prepared, radius, plane.abscissa,
                                 plane.ordinate);
        trimmed = TrimCorner<F>(block, *previous, radius, plane, nullptr);
      } else {
        trimmed = JoinAndTrimLines<F>(block, *previous, radius, plane);
      }
      if (trimmed == 2) {
        BuildCornerArcOf<F>(block, *previous, arc, head);
        arcBuilt = true;
      }
    } else if (!F::DirectJoin(command)) {
      JoinCornerOf<F>(block, *previous, head);
    } else {
      DirectJoin(block, *previous, plane);
    }
    // The box kept is the previous element's as it stands (null when it is no ring slot).
    const OffsetBox* kept = KeepOffsetBox(ring, previous);
    if (arcBuilt && block.prepared.cutOutMark != 0) return 0;
    CutLoop<F>(end, *previous, 1, plane, waiting, radius, ring, kept);
    if (arcBuilt) {
      // A line turned round before the corner arc: the arc starts where it meets the element
      // before the line.
      if (previous->prepared.cutOutMark == 0) {
        (void)DropTurnedLine<F>(arc, *previous, index, waiting, radius, plane, ring);
      }
      if (end > 0) CutLoop<F>(end, arc, 0, plane, waiting, radius, ring);
      // The reader keeps two places free for corner blocks; a full ring meets at the
      // crossing instead, which stays clear of the contour.
      if (ring->count < ring->capacity) {
        F::Put(arc, ring);
      } else {
        JoinCornerOf<F>(block, *previous, head);
        KeepOffsetBox(ring, previous);
      }
    }
    if (!arcBuilt && previous->prepared.cutOutMark == 0 &&
        DropTurnedLine<F>(block, *previous, index, waiting, radius, plane, ring)) {
      return 1;
    }
    if (previous->prepared.cutOutMark == 0) return 1;
    previous = NewestValidEntry(ring, &index);
    if (previous == nullptr) return 1;
  }
  return 1;
}

#define COMPENSATION_FAMILY(F)                                                                   \
  template int16_t CompensateToolRadiusOf<F>(F::Block&, int16_t, F::Ring*, CommandRecord*);      \
  template F::Block* CheckCompensationLoopOf<F>(int32_t, F::Block&, int32_t*, int32_t*, int16_t, \
                                                int16_t, F::Ring*);                              \
  template int16_t TrimCornerOf<F>(F::Block&, F::Block&, int16_t, const PlanePoint*);            \
  template int16_t JoinCornerOf<F>(F::Block&, F::Block&, int16_t);                               \
  template void BuildCornerArcOf<F>(F::Block&, F::Block&, F::Block&, int16_t);                   \
  template bool BuildApproachElementOf<F>(F::Block&, F::Block&, int16_t);                        \
  template bool BuildRapidApproachOf<F>(const F::Block&, F::Block&, int16_t);                    \
  template void CloseCompensationOf<F>(F::Block&, int16_t, int16_t);                             \
  template int16_t CheckReaderLoopOf<F>(F::Ring*, int32_t, int16_t, int32_t*, int32_t*);
COMPENSATION_FAMILY(CncCompensationFamily)
COMPENSATION_FAMILY(LatheCompensationFamily)
COMPENSATION_FAMILY(DrillCompensationFamily)
#undef COMPENSATION_FAMILY

// ---- the CNC members ----

// Each head's count of the compensation's starts (a G41/G42 taken while none was active): the
// clearance check tells a start taken again within its run from a new one by it.
namespace {
std::array<uint32_t, kMaxHeads> g_compensationStarts{};
}  // namespace

void StartCompensationCnc(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  ++g_compensationStarts[static_cast<size_t>(head)];
  a->preparation.compensationStartPending = 1;
  a->preparation.compensationReRead = 0;
}

void DropRingEntriesCnc(PreparedBlockRing* ring, int32_t first, int32_t last) {
  DropEntries(ring, first, last);
}

int16_t TrimCornerCnc(IsoBlock& current, IsoBlock& previous, int16_t head,
                      const PlanePoint* given) {
  return TrimCornerOf<CncCompensationFamily>(current, previous, head, given);
}

int16_t JoinCornerCnc(IsoBlock& current, IsoBlock& previous, int16_t head) {
  return JoinCornerOf<CncCompensationFamily>(current, previous, head);
}

void BuildCornerArcCnc(IsoBlock& current, IsoBlock& previous, IsoBlock& arc, int16_t head) {
  BuildCornerArcOf<CncCompensationFamily>(current, previous, arc, head);
}

bool BuildApproachElementCnc(IsoBlock& element, IsoBlock& approach, int16_t head) {
  return BuildApproachElementOf<CncCompensationFamily>(element, approach, head);
}

bool BuildRapidApproachCnc(const IsoBlock& arc, IsoBlock& approach, int16_t head) {
  return BuildRapidApproachOf<CncCompensationFamily>(arc, approach, head);
}

void CloseCompensationCnc(IsoBlock& element, int16_t head, int16_t mode) {
  CloseCompensationOf<CncCompensationFamily>(element, head, mode);
}

bool NeckCrossingCnc(const IsoBlock& element, const IsoBlock& entry, int16_t head, PlanePoint& x) {
  return NeckCrossing<CncCompensationFamily>(element, entry, GetToolRadiusCnc(head), x);
}

IsoBlock* CheckCompensationLoopCnc(int32_t end, IsoBlock& element, int32_t* lastIndex,
                                   int32_t* nextIndex, int16_t excludeSelf, int16_t head,
                                   PreparedBlockRing* ring) {
  return CheckCompensationLoopOf<CncCompensationFamily>(end, element, lastIndex, nextIndex,
                                                        excludeSelf, head, ring);
}

int16_t CompensateToolRadiusCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                                CommandRecord* command) {
  return CompensateToolRadiusOf<CncCompensationFamily>(block, head, ring, command);
}

namespace {

// The programmed elements of a run the clearance check keeps: the latest ones (a contour of
// more elements is checked against its latest this many).
constexpr int32_t kCheckedContour = 256;
// The kept elements in groups of this many, each group's box holding its elements' boxes.
constexpr int32_t kContourGroup = 16;
static_assert(kCheckedContour % kContourGroup == 0);
// Rounding of the corners and crossings, well under any tolerance of the part.
constexpr double kClearanceSlack = 1e-6;
constexpr int16_t kNotCompensated = 99;

// What the check keeps of a ring entry's programmed element (ProgrammedPiece; the element in
// RingPieces), made once for each version of the entry: its slot's edit count in the ring, for
// the check's run, ring and radius then (made). The box is widened by more than the rounding of
// a trim (KeptPiece only shortens an element), so that an element far from the tool by this box
// is far by its kept part's too, without the entry being read; an entry that is no element has
// the box that holds nothing.
struct RingBox {
  uint32_t edits = 0;
  uint32_t made = 0;  // 0: never
  PieceBox box{};
};

// Where the tool stands and what a head's compensated run has programmed so far.
struct ContourCheck {
  bool run = false;        // a compensated run is being checked
  bool entered = false;    // its entry (the first move of the run) has been handed on
  bool ramped = false;     // the entry ramped from its programmed start to corner
  bool rampKept = false;   // ramp: what of the entry's element is a wall (RampKept)
  bool restarted = false;  // the start was taken again within the run
  uint32_t start = 0;      // the run's start (g_compensationStarts)
  PathPiece ramp{};
  PlanePoint began{};   // ramp: the entry's programmed start
  PlanePoint corner{};  // the entry's programmed end
  PlanePoint at{};      // the tool centre's last plane target
  int32_t count = 0;
  int32_t next = 0;
  std::array<PathPiece, kCheckedContour> pieces{};
  std::array<PieceBox, kCheckedContour> boxes{};
  std::array<PieceBox, kCheckedContour / kContourGroup> groupBoxes{};
  // What the check keeps of each ring slot's entry (KeptRingBox), for the run, ring (and the
  // ring's serial) and radius of stamp.
  uint32_t stamp = 0;
  const PreparedBlockRing* ring = nullptr;
  uint32_t ringSerial = 0;
  double ringRadius = 0.0;
  std::vector<RingBox> ringBoxes;
  std::vector<PathPiece> ringPieces;
};

std::array<ContourCheck, kMaxHeads> g_contourChecks;

// The programmed element of a ring entry or delivered block, or false for one that is none
// (a corner arc or an approach line the compensation made, a line without compensation, the
// exit). An arc run as its chord (its offset turned round by its corners) stays the arc.
bool ProgrammedPiece(const IsoBlock& b, double radius, PathPiece& piece) {
  const IsoPreparedFields& p = b.prepared;
  if (p.compensationSide < 1 || p.compensationSide > 3 || p.cutOutMark == kNotCompensated ||
      p.compensationCorner != 0 || p.approachElement != 0 || b.g40Present != 0) {
    return false;
  }
  piece = {StartOf(p), EndOf(p), CentreOf(p), p.compensationSide};
  if (piece.kind == 1 && p.programmedCircle[2] > 0.0) {
    piece.kind = (p.offsetCircle[2] - p.programmedCircle[2]) * radius > 0.0 ? 2 : 3;
  }
  return true;
}

// The part of a programmed element the check keeps, or false for none. A ramp into a corner of
// a closed contour cuts through that corner on its way in: an element closing the contour onto
// the entry's corner is kept up to the tool's diameter before it, the rest being the entry's.
bool TrimmedPiece(const ContourCheck& check, double radius, PathPiece& piece);

bool KeptPiece(const ContourCheck& check, const IsoBlock& b, double radius, PathPiece& piece) {
  return ProgrammedPiece(b, radius, piece) && TrimmedPiece(check, radius, piece);
}

// KeptPiece of a programmed element.
bool TrimmedPiece(const ContourCheck& check, double radius, PathPiece& piece) {
  if (!check.ramped || Distance(piece.b, check.corner) > kShortLine) return true;
  const double cut = 2.0 * std::fabs(radius);
  if (piece.kind == 1) {
    const double l = Distance(piece.a, piece.b);
    if (l <= cut) return false;
    piece.b = {piece.b.p + (piece.a.p - piece.b.p) * cut / l,
               piece.b.q + (piece.a.q - piece.b.q) * cut / l, 0.0};
    return true;
  }
  const double r = Distance(piece.a, piece.m);
  const double sign = piece.kind == 3 ? -1.0 : 1.0;
  const double as = std::atan2(piece.a.q - piece.m.q, piece.a.p - piece.m.p);
  const double ae = std::atan2(piece.b.q - piece.m.q, piece.b.p - piece.m.p);
  double sweep = std::fmod(sign * (as - ae), 2.0 * kPi);
  if (sweep <= 0.0) sweep += 2.0 * kPi;
  if (r == 0.0 || r * sweep <= cut) return false;
  const double w = ae + sign * cut / r;
  piece.b = {piece.m.p + r * std::cos(w), piece.m.q + r * std::sin(w), 0.0};
  return true;
}

// What of a ramp's line (the entry from its programmed start) is a wall to keep: the tool
// starts on it, and the line within the tool's diameter of that start is the entry's to cut
// (false: nothing left).
bool RampKept(PathPiece& line, double radius) {
  if (line.kind != 1) return true;
  const double l = Distance(line.a, line.b);
  const double cut = 2.0 * std::fabs(radius);
  if (l <= cut) return false;
  line.a = {line.a.p + (line.b.p - line.a.p) * cut / l, line.a.q + (line.b.q - line.a.q) * cut / l,
            0.0};
  return true;
}

bool Near(const PathPiece& tool, const PieceBox& toolBox, const PathPiece& e, const PieceBox& box,
          double limit) {
  if (!BoxesWithin(toolBox, box, limit)) return false;
  const bool near = PiecesWithin(tool, e, limit);
  assert(near == (PieceDistance(tool, e) < limit));
  return near;
}

#ifndef NDEBUG
bool SamePiece(const PathPiece& x, const PathPiece& y) {
  const auto same = [](const PlanePoint& a, const PlanePoint& b) {
    return SameBits(a.p, b.p) && SameBits(a.q, b.q) && SameBits(a.third, b.third);
  };
  return x.kind == y.kind && same(x.a, y.a) && same(x.b, y.b) && same(x.m, y.m);
}
#endif

// The box that holds nothing: near no box.
constexpr double kNoBound = std::numeric_limits<double>::infinity();
constexpr PieceBox kNoPieceBox{{kNoBound, kNoBound}, {-kNoBound, -kNoBound}};

// Each bound moved out by far more than a trim's rounding (a few units in the last place).
PieceBox WidenedByRounding(PieceBox box) {
  for (int k = 0; k < 2; ++k) {
    const double margin = 1e-9 * (1.0 + std::fmax(std::fabs(box.lo[k]), std::fabs(box.hi[k])));
    box.lo[k] -= margin;
    box.hi[k] += margin;
  }
  return box;
}

// BoxesWithin (tool, box, d) of one tool box against many, its comparisons made at once and one
// branch taken on their mask (SSE2; the plain comparisons elsewhere): whether a box is near is
// hard to predict, and a branch per comparison was mispredicted far more often. The same
// comparisons of the same values as BoxesWithin, so the same answer for every box.
struct NearBoxes {
  NearBoxes(const PieceBox& tool, double d) : d(d), tool(tool) {
#if defined(__SSE2__)
    lo = _mm_sub_pd(_mm_loadu_pd(tool.lo), _mm_set1_pd(d));
    hi = _mm_loadu_pd(tool.hi);
    dd = _mm_set1_pd(d);
#endif
  }
  bool Within(const PieceBox& b) const {
#if defined(__SSE2__)
    // tool.lo - d < b.hi and b.lo - d < tool.hi, in both coordinates
    const __m128d near = _mm_and_pd(_mm_cmplt_pd(lo, _mm_loadu_pd(b.hi)),
                                    _mm_cmplt_pd(_mm_sub_pd(_mm_loadu_pd(b.lo), dd), hi));
    return _mm_movemask_pd(near) == 3;
#else
    return BoxesWithin(tool, b, d);
#endif
  }
  double d;
  PieceBox tool;
#if defined(__SSE2__)
  __m128d lo;
  __m128d hi;
  __m128d dd;
#endif
};

// What the check keeps of the entry in the ring's slot, made anew when the entry was put or
// edited since (its slot's edit count), or for another stamp.
const RingBox& KeptRingBox(ContourCheck& check, const PreparedBlockRing& ring, int32_t slot,
                           double radius) {
  const auto at = static_cast<size_t>(slot);
  RingBox& kept = check.ringBoxes[at];
  if (kept.made != check.stamp || kept.edits != ring.entryEdits[slot]) {
    kept.made = check.stamp;
    kept.edits = ring.entryEdits[slot];
    PathPiece& piece = check.ringPieces[at];
    kept.box = ProgrammedPiece(*ring.slots[slot], radius, piece)
                   ? WidenedByRounding(PieceBoxOf(piece))
                   : kNoPieceBox;
  }
#ifndef NDEBUG
  // Every edit of an entry in place counts in its slot (KeepOffsetBox): what was kept is the
  // entry's own.
  PathPiece now{};
  if (ProgrammedPiece(*ring.slots[slot], radius, now)) {
    assert(SamePiece(now, check.ringPieces[at]));
  } else {
    assert(kept.box.lo[0] == kNoPieceBox.lo[0]);
  }
#endif
  return kept;
}

// What was kept of ring entries is made anew in another run, another ring or for another radius.
void KeepRingFor(ContourCheck& check, const PreparedBlockRing* ring, double radius,
                 bool runStarts) {
  if (!runStarts && check.ring == ring && (ring == nullptr || ring->serial == check.ringSerial) &&
      SameBits(check.ringRadius, radius)) {
    return;
  }
  check.ring = ring;
  check.ringSerial = ring != nullptr ? ring->serial : 0;
  check.ringRadius = radius;
  check.stamp = check.stamp == UINT32_MAX ? 1 : check.stamp + 1;
  if (check.ringBoxes.empty()) {
    check.ringBoxes.resize(kPreparedRingStorage);
    check.ringPieces.resize(kPreparedRingStorage);
  }
}

bool CutsIn(ContourCheck& check, const PathPiece& tool, const IsoBlock& block,
            const PreparedBlockRing* ring, double radius) {
  const double limit = std::fabs(radius) - kClearanceSlack;
  const PieceBox toolBox = PieceBoxOf(tool);
  PathPiece e{};
  if (KeptPiece(check, block, radius, e) && Near(tool, toolBox, e, PieceBoxOf(e), limit)) {
    return true;
  }
  // The move of an element closing the contour onto the entry's start or corner runs by the
  // entry's line, the way the contour began (a full circle entered from a line, a triangle
  // entered along its first side).
  const PlanePoint end = EndOf(block);
  const bool closing = check.ramped && (Distance(end, check.corner) <= kShortLine ||
                                        Distance(end, check.began) <= kShortLine);
  if (check.rampKept && !closing &&
      Near(tool, toolBox, check.ramp, PieceBoxOf(check.ramp), limit)) {
    return true;
  }
  // The elements run, a group at a time: those of a group whose box is far are far too.
  const NearBoxes near(toolBox, limit);
  for (int32_t first = 0; first < check.count; first += kContourGroup) {
    if (!near.Within(check.groupBoxes[static_cast<size_t>(first / kContourGroup)])) continue;
    for (int32_t i = first; i < std::min(first + kContourGroup, check.count); ++i) {
      if (Near(tool, toolBox, check.pieces[i], check.boxes[i], limit)) return true;
    }
  }
  // The entries read ahead, far ones passed by their kept box alone.
  if (ring == nullptr) return false;
  const int32_t count = ring->count;
  const int32_t capacity = ring->capacity;
  int32_t slot = ring->readIndex;
  for (int32_t i = 0; i < count; ++i, slot = slot + 1 == capacity ? 0 : slot + 1) {
    if (!near.Within(KeptRingBox(check, *ring, slot, radius).box)) continue;
    e = check.ringPieces[static_cast<size_t>(slot)];
    if (TrimmedPiece(check, radius, e) && Near(tool, toolBox, e, PieceBoxOf(e), limit)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool PathCutsIntoContourCnc(const IsoBlock& block, int16_t head, const PreparedBlockRing* ring) {
  const CncLookAheadWords* words = CncLookAhead(head);
  const Plane plane = PlaneOf(head);
  if (words == nullptr || plane.abscissa < 0 || plane.ordinate < 0) return false;
  ContourCheck& check = g_contourChecks[static_cast<size_t>(head)];
  const IsoPreparedFields& p = block.prepared;
  const bool moves = block.axisFlag[plane.abscissa] != 0 || block.axisFlag[plane.ordinate] != 0;
  const PlanePoint to{p.target[plane.abscissa], p.target[plane.ordinate], 0.0};
  const bool compensated = p.cutOutMark == 0 && p.compensationSide >= 1 &&
                           p.compensationSide <= 3 && block.g40Present == 0;
  if (!compensated) {
    // The exit, or a move without compensation: the run is over.
    if (block.g40Present != 0 || moves) {
      check.run = false;
      check.restarted = false;
    }
    if (moves) check.at = to;
    return false;
  }
  // A run starts with the block the reader read itself (the block waiting for the path ahead);
  // every later one comes from the ring.
  // The start taken again within a run that has moved, by the same G41/G42 in the same program
  // (lines without a move emptied the ring before the start saw the next element), goes on
  // with the run: its approach is no entry, and the elements before it are still the contour.
  const bool startBlock = words->deliveredBlock == &block && words->startElementState == 0;
  const uint32_t start = g_compensationStarts[static_cast<size_t>(head)];
  const bool sameStart = check.run && check.entered && check.start == start && ring != nullptr &&
                         check.ring == ring && check.ringSerial == ring->serial;
  if (startBlock && sameStart) check.restarted = true;
  const bool runStarts = !check.run || (startBlock && !sameStart);
  if (runStarts) {
    check.run = true;
    check.restarted = false;
    check.start = start;
    check.entered = false;
    check.ramped = false;
    check.rampKept = false;
    check.count = 0;
    check.next = 0;
  }
  const double radius = GetToolRadiusCnc(head);
  KeepRingFor(check, ring, radius, runStarts);
  const bool rapid = block.words.motionFlag != 0 && block.words.motionCode == 0;
  // The entry is the run's first move, a start's approach line among them. An approach made
  // after an entry that ramped from its programmed start, or by a start taken again, is no
  // entry: the start ran before it had seen the next element, and the approach turns that
  // element's corner.
  const bool entry =
      !check.entered || (p.approachElement != 0 && !check.ramped && !check.restarted);
  // A ring without the loop check (the channel's setting, a negative depth word, a direct
  // join) runs the path as offset, loops and all: asked for so, it is not checked either.
  const bool asOffset = ring == nullptr || ring->loopCheckOff != 0;
  if (moves && !entry && radius != 0.0 && !asOffset) {
    const PathPiece tool{check.at, to, CentreOf(p), rapid ? int16_t{1} : p.compensationSide};
    if (CutsIn(check, tool, block, ring, radius)) {
      return true;
    }
  }
  PathPiece programmed{};
  if (moves && !check.entered && !rapid && RampsFromProgrammedStart(block) &&
      ProgrammedPiece(block, radius, check.ramp)) {
    check.ramped = true;
    check.began = check.ramp.a;
    check.rampKept = RampKept(check.ramp, radius);
    check.corner = EndOf(block);
  } else if (!(entry && rapid) && KeptPiece(check, block, radius, programmed)) {
    check.pieces[static_cast<size_t>(check.next)] = programmed;
    check.boxes[static_cast<size_t>(check.next)] = PieceBoxOf(programmed);
    check.count = std::min(check.count + 1, kCheckedContour);
    // The group's box made anew of the elements it holds now (a lap's older ones among them).
    // (A bound that is no number widens nothing: its element is near no box.)
    const int32_t first = check.next - check.next % kContourGroup;
    PieceBox group = kNoPieceBox;
    for (int32_t i = first; i < std::min(first + kContourGroup, check.count); ++i) {
      const PieceBox& b = check.boxes[static_cast<size_t>(i)];
      for (int k = 0; k < 2; ++k) {
        group.lo[k] = b.lo[k] < group.lo[k] ? b.lo[k] : group.lo[k];
        group.hi[k] = b.hi[k] > group.hi[k] ? b.hi[k] : group.hi[k];
      }
    }
    check.groupBoxes[static_cast<size_t>(first / kContourGroup)] = group;
    check.next = (check.next + 1) % kCheckedContour;
  }
  if (moves) {
    check.at = to;
    check.entered = true;
  }
  return false;
}
