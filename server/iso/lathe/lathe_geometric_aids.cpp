/*
 * Works out block ends that the program leaves to geometry: an angle line, a tangent join, a
 * crossing or a rounding. ResolveLatheGeometryTornio is the entry. A block that depends on its
 * successor is copied into the channel's first injected slot and the caller's block is emptied;
 * the next call completes that copy and exchanges the two, so the completed block comes out and
 * the newer one takes the slot, with a rounding arc in the second slot. Shapes come from running
 * the coordinate preparation on a copy from a chosen start, after which the head's positions are
 * put back.
 */
#include "server/iso/lathe/lathe_geometric_aids.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/block/plane_geometry.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/lathe/lathe_block_preparation.h"
#include "server/iso/lathe/lathe_reader_state.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

using namespace iso_preparation;

// held is set only once the copy sits in the slot. heldEnd is written by
// ComputeHeldBlockGeometryTornio and read by ComputeCurrentBlockGeometryTornio, which ties the
// order of those two.
struct AidState {
  int16_t held;        // a block waits in the channel's first slot
  PlanePoint heldEnd;  // where the held element ends (its start while it has no end)
};
std::array<AidState, kHeadAreaCount> g_aids{};

// Null for a head outside the table, so callers test the pointer and not the number.
AidState* AidsOf(int16_t head) {
  return head >= 0 && head < kHeadAreaCount ? &g_aids[static_cast<size_t>(head)] : nullptr;
}

// Axis indexes of the head's plane. A negative index is unusable; ElementOf and
// ResolveLatheGeometryTornio test for it before indexing with it.
struct Plane {
  int abscissa;
  int ordinate;
};
Plane PlaneOf(const HeadArea& a) { return {Mapped(a, 0), Mapped(a, 1)}; }

bool Finite(const PlanePoint& x) { return std::isfinite(x.p) && std::isfinite(x.q); }

PlanePoint HeadStart(const HeadArea& a) {
  const Plane plane = PlaneOf(a);
  return PlanePointOf(a.newestPreparedPosition, plane.abscissa, plane.ordinate);
}

// The head's positions and arc-centre reference, restored when a computation on a copy ends.
class SavedPositions {
 public:
  explicit SavedPositions(HeadArea& a) : a_(a) {
    std::copy(std::begin(a.newestPreparedPosition), std::end(a.newestPreparedPosition), newest_);
    std::copy(std::begin(a.preparedPosition), std::end(a.preparedPosition), previous_);
    std::copy(std::begin(a.preparation.arcCentreReference),
              std::end(a.preparation.arcCentreReference), reference_);
  }
  // Runs on every way out of ElementOf after the save, refusals included, so a trial computation
  // leaves no trace in the head.
  ~SavedPositions() {
    std::copy(std::begin(newest_), std::end(newest_), a_.newestPreparedPosition);
    std::copy(std::begin(previous_), std::end(previous_), a_.preparedPosition);
    std::copy(std::begin(reference_), std::end(reference_), a_.preparation.arcCentreReference);
  }
  // A copy would write the saved values back a second time, possibly over newer positions.
  SavedPositions(const SavedPositions&) = delete;
  SavedPositions& operator=(const SavedPositions&) = delete;

 private:
  HeadArea& a_;
  double newest_[kHeadAreaAxes];
  double previous_[kHeadAreaAxes];
  double reference_[3];
};

// One block's path in the plane, in head coordinates. line counts for kind 1, centre and radius
// for kinds 2 and 3; kind 0 is an element nothing is known of.
struct Element {
  int16_t kind = 0;  // 1 line, 2 clockwise, 3 counter-clockwise
  PlanePoint start{};
  PlanePoint end{};
  PlanePoint centre{};
  double radius = 0.0;
  PlaneLine line{};
  bool hasEnd = false;  // the block names its end in the plane
};

bool IsArcKind(int16_t kind) { return kind == 2 || kind == 3; }

// One named plane axis is enough to count as an end.
bool HasPlaneEnd(const IsoBlockTornio& b, const Plane& plane) {
  return Given(b, plane.abscissa) || Given(b, plane.ordinate);
}

// The block as its preparation would see it from start. An arc's radius is measured from its
// start, or from its end for a next block whose start is still to be found.
bool ElementOf(const IsoBlockTornio& b, int16_t head, const PlanePoint& start, bool radiusFromEnd,
               Element& e) {
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return false;
  const Plane plane = PlaneOf(*area);
  if (plane.abscissa < 0 || plane.ordinate < 0 || !Finite(start)) return false;
  SavedPositions saved(*area);
  // The preparation takes its start from the head, so the wanted start is planted there for the
  // length of this call.
  area->newestPreparedPosition[plane.abscissa] = start.p;
  area->newestPreparedPosition[plane.ordinate] = start.q;
  // The preparation writes into the block it gets; b has to stay as programmed, since it may be
  // evaluated again from another start.
  IsoBlockTornio copy = b;
  if (!PrepareCoordinatesTornio(copy, head)) return false;
  e.start = start;
  e.end = {copy.prepared.target[plane.abscissa], copy.prepared.target[plane.ordinate], 0.0};
  e.hasEnd = HasPlaneEnd(b, plane);
  // compensationSide serves as the element kind here: 1 for a line, 2 and 3 for the two arc
  // senses.
  const int16_t kind = copy.prepared.compensationSide;
  if (IsArcKind(kind)) {
    e.kind = kind;
    e.centre = {copy.prepared.centre[0], copy.prepared.centre[1], 0.0};
    const PlanePoint& on = radiusFromEnd ? e.end : e.start;
    e.radius = std::hypot(on.p - e.centre.p, on.q - e.centre.q);
    // The negated comparison also turns away a radius that is not a number.
    if (!(e.radius > kGeometryTolerance) || !std::isfinite(e.radius) || !Finite(e.centre)) {
      return false;
    }
  } else if (!e.hasEnd && b.eaFlag != 0) {
    e.kind = 1;  // the angle line it was held with
    // Read from b and not from the prepared copy: ResolveBlock stored the line there before the
    // block was held.
    e.line = {b.prepared.programmedLine[0], b.prepared.programmedLine[1],
              b.prepared.programmedLine[2]};
  } else if (kind == 1 && e.hasEnd && radiusFromEnd && b.eaFlag != 0) {
    // A next line with an angle of its own arrives at its end at that angle.
    if (LineThroughPointAtAngle(b.eaValue * kDegree, e.end, e.line) != GeometryResult::Done) {
      return false;
    }
    e.kind = 1;
  } else if (kind == 1 && e.hasEnd) {
    if (LineThrough2Points(start, e.end, e.line) != GeometryResult::Done) return false;
    e.kind = 1;
  } else {
    return false;
  }
  return Finite(e.end);
}

// Leaves the element in the block's prepared fields, where IntersectLatheElements finds it through
// StoredGeometry. For a line the centre and circle fields become zero.
void StoreGeometry(IsoBlockTornio& b, const Element& e) {
  IsoPreparedFields& p = b.prepared;
  p.start[0] = e.start.p;
  p.start[1] = e.start.q;
  p.end[0] = e.end.p;
  p.end[1] = e.end.q;
  p.centre[0] = e.centre.p;
  p.centre[1] = e.centre.q;
  p.compensationSide = e.kind;
  p.programmedLine[0] = e.line.s;
  p.programmedLine[1] = e.line.c;
  p.programmedLine[2] = e.line.d;
  p.programmedCircle[0] = e.centre.p;
  p.programmedCircle[1] = e.centre.q;
  p.programmedCircle[2] = e.radius;
}

Element StoredGeometry(const IsoBlockTornio& b) {
  const IsoPreparedFields& p = b.prepared;
  // hasEnd has no stored field, so it stays false here whatever the block names.
  Element e;
  e.kind = p.compensationSide;
  e.start = {p.start[0], p.start[1], 0.0};
  e.end = {p.end[0], p.end[1], 0.0};
  e.centre = {p.centre[0], p.centre[1], 0.0};
  e.radius = p.programmedCircle[2];
  e.line = {p.programmedLine[0], p.programmedLine[1], p.programmedLine[2]};
  return e;
}

PlaneCircle CircleOf(const Element& e) { return {e.centre.p, e.centre.q, 0.0, e.radius}; }

void Clear(double out[3]) { std::fill(out, out + 3, 0.0); }

// The result convention of the point functions: 1 with a finite point, or 0 with all three values
// zero.
int16_t Found(const PlanePoint& x, double out[3]) {
  if (!Finite(x)) {
    Clear(out);
    return 0;
  }
  out[0] = x.p;
  out[1] = x.q;
  out[2] = 0.0;
  return 1;
}

// The direction an arc travels at x.
PlanePoint ArcDirection(const Element& arc, const PlanePoint& x) {
  // The radius vector turned by a quarter. At (1, 0) from the centre a counter-clockwise arc
  // travels towards (0, 1), a clockwise one towards (0, -1). The length is the radius, not 1, so
  // only signs and comparisons on the same arc mean anything.
  const double u = x.p - arc.centre.p;
  const double v = x.q - arc.centre.q;
  return arc.kind == 3 ? PlanePoint{-v, u, 0.0} : PlanePoint{v, -u, 0.0};
}

double Dot(const PlanePoint& a, const PlanePoint& b) { return a.p * b.p + a.q * b.q; }
PlanePoint Minus(const PlanePoint& a, const PlanePoint& b) { return {a.p - b.p, a.q - b.q, 0.0}; }

// The point where a line through p touches the arc: the line runs into the arc (arcAfter) or
// leaves it towards p. The two tangent points lie on the circle over p and the centre.
bool TangentFrom(const PlanePoint& p, const Element& arc, bool arcAfter, PlanePoint& x) {
  // An angle standing on a circle's diameter is a right angle, so where this circle crosses the
  // arc's, the line to p is square to the radius. For p (5, 0) and an arc of radius 3 about (0,
  // 0), the helper circle has centre (2.5, 0) and radius 2.5, and the tangent points are (1.8,
  // 2.4) and (1.8, -2.4).
  const PlaneCircle over{(p.p + arc.centre.p) / 2.0, (p.q + arc.centre.q) / 2.0, 0.0,
                         std::hypot(p.p - arc.centre.p, p.q - arc.centre.q) / 2.0};
  PlanePoint t[2]{};
  if (IntersectCircles(over, CircleOf(arc), t[0], t[1]) != GeometryResult::Done) return false;
  double best = 0.0;
  bool found = false;
  for (const PlanePoint& candidate : t) {
    const PlanePoint along = arcAfter ? Minus(candidate, p) : Minus(p, candidate);
    // Positive when line and arc run the same way, so the path does not reverse at the joint. In
    // the example above, running into a counter-clockwise arc, (1.8, 2.4) gives 12 and (1.8, -2.4)
    // gives -12. Since best starts at 0, a candidate running against the arc is not taken.
    const double d = Dot(along, ArcDirection(arc, candidate));
    if (d > best) {
      best = d;
      x = candidate;
      found = true;
    }
  }
  return found;
}

// The point of the first circle where it touches the second, on the line of their centres.
bool ContactOnCentreLine(const Element& first, const Element& second, PlanePoint& x) {
  const double d = std::hypot(second.centre.p - first.centre.p, second.centre.q - first.centre.q);
  // Circles about the same centre have no centre line to look along.
  if (!(d > kGeometryTolerance)) return false;
  const double up = (second.centre.p - first.centre.p) / d;
  const double uq = (second.centre.q - first.centre.q) / d;
  // Side 1.0 looks towards the second centre, -1.0 away from it. The second is needed when the
  // first circle lies inside the other: radius 3 about 0 and radius 5 about 2 touch at -3, which
  // is 5 from the second centre.
  for (const double side : {1.0, -1.0}) {
    const PlanePoint candidate{first.centre.p + side * first.radius * up,
                               first.centre.q + side * first.radius * uq, 0.0};
    const double toSecond =
        std::hypot(candidate.p - second.centre.p, candidate.q - second.centre.q);
    if (std::fabs(toSecond - second.radius) <= kTangentTolerance) {
      x = candidate;
      return true;
    }
  }
  return false;
}

// Where the held block's angle line touches the next arc: the foot of the arc's centre on
// the line (the line at EA - 90 degrees through the centre).
int16_t AngleTouchPoint(const IsoBlockTornio& held, const IsoBlockTornio& current, int16_t head,
                        double out[3]) {
  Clear(out);
  const HeadArea* a = GetHeadArea(head);
  // An R arc's centre depends on its start, which is what is sought.
  if (a == nullptr || !IsArc(current) || (current.words.rFlag != 0 && current.rWithoutValue == 0)) {
    return 0;
  }
  Element next;
  const PlanePoint start = HeadStart(*a);
  // Evaluated from the held block's start, as the true start is the result sought; the radius is
  // therefore measured from the arc's end.
  if (!ElementOf(current, head, start, true, next)) return 0;
  PlaneLine angleLine{};
  PlaneLine normal{};
  PlanePoint x{};
  // Only the crossing of two endless lines is used, so it makes no difference whether 90 degrees
  // are added or subtracted.
  if (LineThroughPointAtAngle(held.eaValue * kDegree, start, angleLine) != GeometryResult::Done ||
      LineThroughPointAtAngle((held.eaValue - 90.0) * kDegree, next.centre, normal) !=
          GeometryResult::Done ||
      IntersectLines(angleLine, normal, x) != GeometryResult::Done) {
    return 0;
  }
  return Found(x, out);
}

double HeadWordValue(const IsoBlockTornio& b, int16_t head, int axis) {
  // Words rewritten by WritePlaneWords are head coordinates already and need only X halved;
  // sending them through the machine conversion would convert them twice.
  if ((b.preparationWord & kLatheAbsoluteEnd) != 0) {
    return axis == kAxisX ? b.axisValue[axis] / 2.0 : b.axisValue[axis];
  }
  return ToMachineValueTornio(b.axisValue[axis], head, static_cast<int16_t>(axis + 1),
                              b.axisIncremental[axis], b.toolOffsetFlag);
}

// A point into the block's two plane words as head coordinates; X is written as a diameter.
void WritePlaneWords(IsoBlockTornio& b, const Plane& plane, double p, double q) {
  const int axes[2] = {plane.abscissa, plane.ordinate};
  const double values[2] = {p, q};
  for (int i = 0; i < 2; ++i) {
    // An X of 12.5 in head coordinates is written as 25, and HeadWordValue halves it back to 12.5.
    b.axisFlag[axes[i]] = 1;
    b.axisValue[axes[i]] = axes[i] == kAxisX ? 2.0 * values[i] : values[i];
    b.axisIncremental[axes[i]] = 0;
  }
  // The mark holds for the whole block and not for one axis, which is why both words are rewritten
  // together.
  b.preparationWord = static_cast<int16_t>(b.preparationWord | kLatheAbsoluteEnd);
}

// An arc's centre into its I, J or K words as head coordinates (I a diameter); an R word or a
// G23 middle point gives way to it. false when a plane axis has no centre word.
bool WriteCentreWords(IsoBlockTornio& b, const Plane& plane, const Element& arc) {
  // The three-entry tables below are indexed by axis, so an axis beyond Z must be turned away
  // first.
  if (plane.abscissa > kAxisZ || plane.ordinate > kAxisZ) return false;
  IsoAddressWords& w = b.words;
  int16_t* flags[3] = {&w.iFlag, &w.jFlag, &w.kFlag};
  double* values[3] = {&w.iValue, &w.jValue, &w.kValue};
  const int axes[2] = {plane.abscissa, plane.ordinate};
  const double centre[2] = {arc.centre.p, arc.centre.q};
  for (int i = 0; i < 2; ++i) {
    *flags[axes[i]] = 1;
    *values[axes[i]] = axes[i] == kAxisX ? 2.0 * centre[i] : centre[i];
  }
  w.rFlag = 0;
  b.rWithoutValue = 0;
  b.g23 = 0;
  // The sense is written out as the block's own G code; kinds 2 and 3 equal G2 and G3.
  w.motionFlag = 1;
  w.motionCode = arc.kind;
  b.preparationWord = static_cast<int16_t>(b.preparationWord | kLatheAbsoluteCentre);
  return true;
}

// The held block's new end; an arc keeps its circle.
bool EndHeldBlock(IsoBlockTornio& held, int16_t head, const Plane& plane, const double end[3]) {
  const HeadArea* a = GetHeadArea(head);
  Element arc;
  const bool isArc = IsArc(held) || held.g23 == 23;
  // The circle has to be read before the words change: with an R word, a new end would also move
  // the centre.
  if (isArc && (a == nullptr || !ElementOf(held, head, HeadStart(*a), false, arc))) return false;
  WritePlaneWords(held, plane, end[0], end[1]);
  // The angle is used up by the new end. Left set, ResolveBlock would act on it again once the
  // completed block has been exchanged.
  held.eaFlag = 0;
  return !isArc || WriteCentreWords(held, plane, arc);
}

// Gives the failure result and marks the block in one step, so callers can write it as their
// return.
int16_t Fail(IsoBlockTornio& b) {
  b.prepared.cutOutMark = 1;
  return 0;
}

// Phase 1: the held block completed by the block being prepared, then the two exchanged.
int16_t CompleteHeldBlock(IsoBlockTornio& b, int16_t head, IsoChannelRecord& channel,
                          AidState& state) {
  // Cleared before anything can fail, so no later call tries the same block again. On 0 the caller
  // empties the slot; after the exchange the slot carries the newer block.
  state.held = 0;
  IsoBlockTornio* held = channel.injectedBlocks[0];
  HeadArea* a = GetHeadArea(head);
  if (held == nullptr || a == nullptr) return 1;
  const Plane plane = PlaneOf(*a);
  held->preparationWord = static_cast<int16_t>(held->preparationWord & ~kLatheHeldMark);

  // The new block as it was programmed after the held one: it keeps that end.
  Element programmed;
  if (!ElementOf(*held, head, HeadStart(*a), false, programmed)) {
    // Not an error: a held block may have no shape until its successor is known. An empty element
    // at the head's start then stands in for it.
    programmed = Element{};
    programmed.start = HeadStart(*a);
  }
  Element next;
  // Evaluated before the held block gets its new end. If the held line was programmed to Z 20 and
  // a rounding later stops it at 18, a next block without a Z word still ends at 20.
  const bool nextKnown =
      ElementOf(b, head, programmed.hasEnd ? programmed.end : programmed.start, true, next);
  double end[3] = {};
  if (held->etFlag != 0) {
    held->etFlag = 0;
    // With an angle the held line's direction is fixed and only the foot on it is sought; without
    // one the direction follows from the tangent itself.
    const int16_t joined = held->eaFlag != 0 ? AngleTouchPoint(*held, b, head, end)
                                             : ComputeLatheJoinPoint(*held, b, head, end);
    if (joined == 0 || !EndHeldBlock(*held, head, plane, end)) return Fail(b);
  }
  if (held->esFlag != 0) {
    held->esFlag = 0;
    // The order of the two computations matters: the first leaves the held end from which the
    // second starts. Both store the fields that IntersectLatheElements reads.
    if (ComputeHeldBlockGeometryTornio(*held, head) == 0 ||
        ComputeCurrentBlockGeometryTornio(b, head) == 0 ||
        IntersectLatheElements(*held, b, head, end) == 0 ||
        !EndHeldBlock(*held, head, plane, end)) {
      return Fail(b);
    }
  }
  if (held->eaFlag != 0 && !HasPlaneEnd(*held, plane)) {
    // EA before an arc ends where its line touches it; before anything else it has no end.
    if (AngleTouchPoint(*held, b, head, end) == 0 || !EndHeldBlock(*held, head, plane, end)) {
      return Fail(b);
    }
  }
  // The rounding comes last, because it cuts back a corner that the steps above may only just have
  // created.
  if (held->ebFlag != 0) {
    held->ebFlag = 0;
    // A block is still waiting in the second slot; overwriting the pointer would lose it.
    if (channel.injectedBlocks[1] != nullptr) return Fail(b);
    IsoBlockTornio* rounding = nullptr;
    {
      win32::Guard allocator(AllocatorLock());
      rounding = static_cast<IsoBlockTornio*>(AllocateBlock(sizeof(IsoBlockTornio)));
    }
    if (rounding == nullptr) return Fail(b);
    if (ComputeHeldBlockGeometryTornio(*held, head) == 0 ||
        ComputeCurrentBlockGeometryTornio(b, head) == 0 ||
        BuildLatheRoundingBlock(*held, b, *rounding, head, held->ebValue) == 0) {
      // The rounding is not in the slot yet, so nobody else would release it on this path.
      win32::Guard allocator(AllocatorLock());
      ReleaseBlock(rounding);
      return Fail(b);
    }
    // From here on the channel holds the rounding.
    channel.injectedBlocks[1] = rounding;
  }
  // Its start moved: its words now say where it ends (and turns about). A coordinate it does
  // not name stays its start's unless the held block named where that was.
  if (nextKnown && next.hasEnd) {
    const bool givenP = programmed.hasEnd || Given(b, plane.abscissa);
    const bool givenQ = programmed.hasEnd || Given(b, plane.ordinate);
    WritePlaneWords(b, plane, next.end.p, next.end.q);
    // Only the flag is dropped. Preparation then leaves this coordinate at the block's real start,
    // which is the held block's new end.
    if (!givenP) b.axisFlag[plane.abscissa] = 0;
    if (!givenQ) b.axisFlag[plane.ordinate] = 0;
    if (IsArcKind(next.kind) && !WriteCentreWords(b, plane, next)) return Fail(b);
  }
  // Set on the newer block ahead of the exchange, so the mark travels with it into the slot.
  b.preparationWord = static_cast<int16_t>(b.preparationWord | kLatheModalApplied);
  // Exchanges contents, not pointers: the caller's block now carries the completed held one, and
  // the slot's memory carries the newer one.
  std::swap(*held, b);
  if (LatheReaderState* reader = LatheReader(head)) reader->injected = 1;
  return 1;
}

// Parks the block until its successor arrives. One block at a time can wait in a channel, so an
// occupied slot is a failure. Result 2 sets a parked block apart from a resolved one (1) and a
// failed one (0).
int16_t Hold(IsoBlockTornio& b, CommandRecord* command, AidState& state) {
  IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  if (channel == nullptr || channel->injectedBlocks[0] != nullptr) return Fail(b);
  // Marked before copying, so that the copy carries the mark; CompleteHeldBlock takes it off
  // again.
  b.preparationWord = static_cast<int16_t>(b.preparationWord | kLatheHeldMark);
  IsoBlockTornio* copy = nullptr;
  {
    win32::Guard allocator(AllocatorLock());
    copy = static_cast<IsoBlockTornio*>(AllocateBlock(sizeof(IsoBlockTornio)));
  }
  if (copy == nullptr) return Fail(b);
  *copy = b;
  channel->injectedBlocks[0] = copy;
  // The content now lives in the slot alone, and the caller gets an empty block back.
  ClearIsoBlock(b);
  state.held = 1;
  return 2;
}

// Phase 2: the block's own aids.
int16_t ResolveBlock(IsoBlockTornio& b, int16_t head, CommandRecord* command, AidState& state) {
  // Used without a test, because ResolveLatheGeometryTornio has already found this area.
  const HeadArea& a = *GetHeadArea(head);
  const Plane plane = PlaneOf(a);
  if (b.eaFlag != 0) {
    PlaneLine angleLine{};
    if (LineThroughPointAtAngle(b.eaValue * kDegree, HeadStart(a), angleLine) !=
        GeometryResult::Done) {
      return Fail(b);
    }
    if (HasPlaneEnd(b, plane)) {
      // The coordinate's line: with both words the second plane axis's.
      const int axis = Given(b, plane.ordinate) ? plane.ordinate : plane.abscissa;
      const double v = HeadWordValue(b, head, axis);
      const bool first = axis == plane.abscissa;
      // A value of 30 on the second axis gives the line from (10, 30) to (-10, 30), on the first
      // axis the line from (30, -10) to (30, 10). The distance of 20 only gives the line a
      // direction.
      const PlanePoint from = first ? PlanePoint{v, -10.0, 0.0} : PlanePoint{10.0, v, 0.0};
      const PlanePoint to = first ? PlanePoint{v, 10.0, 0.0} : PlanePoint{-10.0, v, 0.0};
      PlaneLine coordinate{};
      PlanePoint x{};
      if (LineThrough2Points(from, to, coordinate) != GeometryResult::Done ||
          IntersectLines(angleLine, coordinate, x) != GeometryResult::Done || !Finite(x)) {
        return Fail(b);
      }
      // Both coordinates are written, so a block that named one of them leaves with a complete
      // end.
      WritePlaneWords(b, plane, x.p, x.q);
      b.eaFlag = 0;
    } else {
      // Must be stored ahead of Hold, which copies the block; ElementOf reads this line back from
      // that copy.
      b.prepared.programmedLine[0] = angleLine.s;
      b.prepared.programmedLine[1] = angleLine.c;
      b.prepared.programmedLine[2] = angleLine.d;
      std::copy(std::begin(b.prepared.programmedLine), std::end(b.prepared.programmedLine),
                std::begin(b.prepared.offsetLine));
      b.prepared.compensationSide = 1;
      return Hold(b, command, state);
    }
  }
  // A chamfer's end found above may still wait for its rounding.
  if (b.etFlag != 0 || b.esFlag != 0 || b.ebFlag != 0) return Hold(b, command, state);
  return 1;
}

}  // namespace

// Returns 1 when the block can go on, 2 when it was parked and comes back empty, 0 when it failed.
// After a completion b is the formerly held block, not the one passed in, and the closing
// ResolveBlock works on that. A head without an area or aid state gets 1 with its block unchanged.
int16_t ResolveLatheGeometryTornio(IsoBlockTornio& b, int16_t head, CommandRecord* command) {
  HeadArea* a = GetHeadArea(head);
  AidState* state = AidsOf(head);
  if (a == nullptr || state == nullptr) return 1;
  const Plane plane = PlaneOf(*a);
  const bool aids = b.eaFlag != 0 || b.etFlag != 0 || b.esFlag != 0 || b.ebFlag != 0;
  // Without a usable plane a block may still pass, provided it asks for none of the aids.
  if (plane.abscissa < 0 || plane.ordinate < 0) return aids ? Fail(b) : int16_t{1};
  if (state->held != 0) {
    IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
    if (channel == nullptr) {
      // No lathe channel record means no slot to complete from, so b is treated as a block with
      // nothing held before it.
      state->held = 0;
    } else if (CompleteHeldBlock(b, head, *channel, *state) == 0) {
      // Nothing will deliver the held block any more: the run ends here.
      win32::Guard allocator(AllocatorLock());
      ReleaseBlock(channel->injectedBlocks[0]);
      // Left set, the pointer would make the next Hold fail on an occupied slot.
      channel->injectedBlocks[0] = nullptr;
      return 0;
    }
  }
  return ResolveBlock(b, head, command, *state);
}

int16_t ComputeHeldBlockGeometryTornio(IsoBlockTornio& held, int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  AidState* state = AidsOf(head);
  Element e;
  if (a == nullptr || state == nullptr || !ElementOf(held, head, HeadStart(*a), false, e)) {
    return 0;
  }
  StoreGeometry(held, e);
  // A held block without an end passes on its start, so the next block is computed from where the
  // held one begins.
  state->heldEnd = e.hasEnd ? e.end : e.start;
  return 1;
}

// Needs ComputeHeldBlockGeometryTornio to have run for the same head and the same held block, as
// it starts from the heldEnd left there.
int16_t ComputeCurrentBlockGeometryTornio(IsoBlockTornio& current, int16_t head) {
  const AidState* state = AidsOf(head);
  Element e;
  if (state == nullptr || !ElementOf(current, head, state->heldEnd, true, e)) return 0;
  StoreGeometry(current, e);
  return 1;
}

// Works purely on the geometry stored in the two blocks, so both Compute functions must have
// succeeded first; the head is not needed.
int16_t IntersectLatheElements(const IsoBlockTornio& held, const IsoBlockTornio& current,
                               int16_t /*head*/, double out[3]) {
  Clear(out);
  const Element h = StoredGeometry(held);
  const Element n = StoredGeometry(current);
  PlanePoint x[2]{};
  // A preset for pairs that match no branch below, such as an element of kind 0; they leave with
  // 0.
  GeometryResult met = GeometryResult::Parallel;
  if (h.kind == 1 && n.kind == 1) {
    met = IntersectLines(h.line, n.line, x[0]);
    // Two lines meet once; the point fills both places so that the choice below needs no special
    // case.
    x[1] = x[0];
  } else if (h.kind == 1 && IsArcKind(n.kind)) {
    met = IntersectLineCircle(h.line, CircleOf(n), x[0], x[1]);
  } else if (IsArcKind(h.kind) && n.kind == 1) {
    met = IntersectLineCircle(n.line, CircleOf(h), x[0], x[1]);
  } else if (IsArcKind(h.kind) && IsArcKind(n.kind)) {
    met = IntersectCircles(CircleOf(h), CircleOf(n), x[0], x[1]);
  }
  if (met != GeometryResult::Done) return 0;
  // ES and ES+ the crossing nearer to the held block's start, ES- the farther.
  const int nearer = NearerOfTwoPoints(x[0], x[1], h.start) == 1 ? 0 : 1;
  return Found(x[held.esSign < 0 ? 1 - nearer : nearer], out);
}

int16_t ComputeLatheJoinPoint(const IsoBlockTornio& held, const IsoBlockTornio& current,
                              int16_t head, double out[3]) {
  Clear(out);
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return 0;
  // A held line needs no end of its own: it runs from its start to the join.
  Element h;
  if (IsArc(held) || held.g23 == 23) {
    if (!ElementOf(held, head, HeadStart(*a), false, h)) return 0;
  } else if (!ElementOf(held, head, HeadStart(*a), false, h) || h.kind != 1) {
    // Only the start matters for such a line, since TangentFrom draws it from there. hasEnd stays
    // false, so the next block is evaluated from that start as well.
    h = Element{};
    h.kind = 1;
    h.start = HeadStart(*a);
  }
  Element n;
  if (!ElementOf(current, head, h.hasEnd ? h.end : h.start, true, n)) return 0;
  PlanePoint x{};
  // Two lines stay unjoined, as no branch below handles that pair, and the result is 0.
  bool joined = false;
  if (h.kind == 1 && IsArcKind(n.kind)) {
    joined = TangentFrom(h.start, n, true, x);
  } else if (IsArcKind(h.kind) && n.kind == 1) {
    // Here the line leaves the arc, so the tangent is drawn back from the line's programmed end.
    joined = TangentFrom(n.end, h, false, x);
  } else if (IsArcKind(h.kind) && IsArcKind(n.kind)) {
    const bool heldR = held.words.rFlag != 0 && held.rWithoutValue == 0;
    const bool nextR = current.words.rFlag != 0 && current.rWithoutValue == 0;
    if (nextR && !heldR) {
      // The next arc's centre: R + r from the held centre and R from its end.
      const double r = std::fabs(ToMachineValueTornio(current.words.rValue, head, 13, 0, 0));
      PlanePoint k[2]{};
      // Adding the radii looks for a next arc that touches the held circle from outside. With a
      // held circle of radius 5 about (0, 0), R 4 and an end at (9, 4), one candidate centre is
      // (9, 0): 9 from the held centre and 4 from the end.
      if (IntersectCircles({h.centre.p, h.centre.q, 0.0, r + h.radius}, {n.end.p, n.end.q, 0.0, r},
                           k[0], k[1]) == GeometryResult::Done) {
        const PlanePoint& centre =
            IsArcOverHalfTurn(k[0], k[1], h.centre, held.words.motionCode) != 0 ? k[1] : k[0];
        const double d = std::hypot(centre.p - h.centre.p, centre.q - h.centre.q);
        // The contact lies on the line of centres, one held radius out: for centres (0, 0) and (9,
        // 0) and a held radius of 5 it is (5, 0).
        x = {h.centre.p + (centre.p - h.centre.p) * h.radius / d,
             h.centre.q + (centre.q - h.centre.q) * h.radius / d, 0.0};
        // Decides whether x counts at all; with both centres in one place the division above gives
        // no usable point, and x is then not read.
        joined = d > kGeometryTolerance;
      }
    } else {
      // Both circles are taken as computed, with no centre left to solve for, so they have to
      // touch already within the tolerance.
      joined = ContactOnCentreLine(h, n, x);
    }
  }
  return joined ? Found(x, out) : int16_t{0};
}

// Fills rounding with the arc between the two blocks and shortens held to the arc's first point.
// current is only read here; CompleteHeldBlock rewrites its words afterwards. On failure rounding
// is left empty and held is unchanged.
int16_t BuildLatheRoundingBlock(IsoBlockTornio& held, IsoBlockTornio& current,
                                IsoBlockTornio& rounding, int16_t head, double radius) {
  ClearIsoBlock(rounding);
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return 0;
  const Plane plane = PlaneOf(*a);
  Element h;
  Element n;
  // Both ends must be named: the held end is the corner, and the current end says which way the
  // path goes on.
  if (!ElementOf(held, head, HeadStart(*a), false, h) || !h.hasEnd ||
      !ElementOf(current, head, h.end, true, n) || !n.hasEnd) {
    return 0;
  }
  const CornerElement first{h.kind, 0, h.radius, h.centre};
  const CornerElement second{n.kind, 0, n.radius, n.centre};
  FilletCandidate corner{};
  int16_t turn = 0;
  // t1 is where the rounding leaves the held element, t2 where it meets the current one, and m its
  // centre.
  if (ComputeCompensatedCorner(h.start, h.end, n.end, radius, first, second, corner, turn) != 1 ||
      !Finite(corner.t1) || !Finite(corner.t2) || !Finite(corner.m)) {
    return 0;
  }
  // A rounding turns less than half a turn: its sense is the side t2 lies on from t1.
  const double cross = (corner.t1.p - corner.m.p) * (corner.t2.q - corner.m.q) -
                       (corner.t1.q - corner.m.q) * (corner.t2.p - corner.m.p);
  // A product this close to zero means the two points coincide or lie opposite each other across
  // m, where no side can be told.
  if (!(std::fabs(cross) > kGeometryTolerance * kGeometryTolerance)) return 0;
  // With m (0, 0), t1 (1, 0) and t2 (0, 1) the product is 1 * 1 - 0 * 0 = 1, which gives 3,
  // counter-clockwise.
  const int16_t sense = cross > 0.0 ? int16_t{3} : int16_t{2};
  const double heldEnd[3] = {corner.t1.p, corner.t1.q, 0.0};
  const Element arc{sense, corner.t1, corner.t2, corner.m, radius, {}, true};
  // Tried on a copy, so held changes only when both the shortened block and the arc could be
  // written.
  IsoBlockTornio shortened = held;
  if (!EndHeldBlock(shortened, head, plane, heldEnd) || !WriteCentreWords(rounding, plane, arc)) {
    ClearIsoBlock(rounding);
    return 0;
  }
  held = shortened;
  // The arc's start has no words of its own; it is the end just given to the held block.
  WritePlaneWords(rounding, plane, corner.t2.p, corner.t2.q);
  rounding.prepared.centre[0] = corner.m.p;
  rounding.prepared.centre[1] = corner.m.q;
  // The rounding has no program line, so it carries the text and file position of the block it
  // leads into.
  std::copy(std::begin(current.text), std::end(current.text), std::begin(rounding.text));
  std::copy(std::begin(current.programName), std::end(current.programName),
            std::begin(rounding.programName));
  rounding.lineNumber = current.lineNumber;
  rounding.lineOffset = current.lineOffset;
  rounding.nextLineOffset = current.nextLineOffset;
  rounding.bytePosition = current.bytePosition;
  rounding.sourceFile = current.sourceFile;
  rounding.hasWords = 1;
  rounding.hasGeometry = 1;
  rounding.preparationWord =
      static_cast<int16_t>(rounding.preparationWord | kLatheGeneratedMark | kLatheModalApplied);
  return 1;
}

// A block still held when this is called has found no successor to complete it, which counts as a
// program error. It is reported, the reader is marked as failed and the slot is emptied; with
// nothing held the call does nothing.
void CheckHeldBlockTornio(CommandRecord* command, const IsoBlockTornio* delivered) {
  IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  AidState* state = channel != nullptr ? AidsOf(channel->headNumber) : nullptr;
  if (state == nullptr || state->held == 0) return;
  state->held = 0;
  // A reference to the slot itself, so the null written at the end lands in the channel.
  IsoBlockTornio*& held = channel->injectedBlocks[0];
  const char* line = delivered != nullptr ? delivered->text : (held != nullptr ? held->text : "");
  // Must come before the release, because line may point into the held block's own text.
  ReportIsoErrorTornio(command, MessageId::IsoLineParseError, line);
  if (LatheReaderState* reader = LatheReader(channel->headNumber)) reader->failed = 1;
  win32::Guard allocator(AllocatorLock());
  ReleaseBlock(held);
  held = nullptr;
}

// Forgets the flag and the point only; a block in the channel's slot is neither released nor
// cleared here.
void ResetLatheAidsTornio(int16_t head) {
  if (AidState* state = AidsOf(head)) *state = AidState{};
}

// Also false for a head outside the table.
bool LatheBlockHeldTornio(int16_t head) {
  const AidState* state = AidsOf(head);
  return state != nullptr && state->held != 0;
}
