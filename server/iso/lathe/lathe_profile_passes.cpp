#include "server/iso/lathe/lathe_profile_passes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/lathe/lathe_profile_geometry.h"
#include "server/iso/lathe/lathe_reader_state.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"

namespace {

constexpr double kPassHalfLength = 100.0;
constexpr double kBackwardPHalfLength = 10.0;
// Every turn either emits elements or moves a stock, element, contact or phase index that
// only grows; this bounds the turns far beyond any list of 2000 elements.
constexpr int32_t kMaxPassTurns = 1 << 20;

constexpr int16_t kRapid = static_cast<int16_t>(MotionKind::Rapid);
constexpr int16_t kLine = static_cast<int16_t>(MotionKind::Line);
constexpr int16_t kClockwise = static_cast<int16_t>(MotionKind::Clockwise);
constexpr int16_t kCounterClockwise = static_cast<int16_t>(MotionKind::CounterClockwise);

bool Finite(const PlanePoint& x) { return std::isfinite(x.p) && std::isfinite(x.q); }

// Which profile elements reach which of 64 equal bands of a plane axis (bit k for element
// k), so that a pass at one level, or a move, is tested only against the elements whose
// bands overlap its own: an element that starts in a band beyond the query's last, or ends
// in one before its first, cannot overlap it. The exact test still follows, so the results
// are those of testing every element.
class ElementBands {
 public:
  static constexpr int kBands = 64;
  static_assert(kProfileElements <= 64, "one bit per element");

  // Bands over [low, high], which holds every finite bound given to Add.
  void Span(int axis, double low, double high) {
    low_[axis] = low;
    scale_[axis] = high > low && std::isfinite(high - low) ? kBands / (high - low) : 0.0;
  }
  // Element k over [from, to] on the axis; an interval that is not a number is everywhere.
  void Add(int k, int axis, double from, double to) {
    const uint64_t bit = uint64_t{1} << k;
    const int b0 = BandOf(axis, from);
    const int b1 = BandOf(axis, to);
    if (b0 < 0 || b1 < 0 || b0 > b1) {
      everywhere_ |= bit;
      return;
    }
    startsBy_[axis][b0] |= bit;
    endsFrom_[axis][b1] |= bit;
  }
  void AddEverywhere(int k) { everywhere_ |= uint64_t{1} << k; }
  // After the last Add: an element starting in a band starts by every later one, and one
  // ending in a band ends at or after every earlier one.
  void Close() {
    for (int axis = 0; axis < 2; ++axis) {
      for (int b = 1; b < kBands; ++b) startsBy_[axis][b] |= startsBy_[axis][b - 1];
      for (int b = kBands - 2; b >= 0; --b) endsFrom_[axis][b] |= endsFrom_[axis][b + 1];
    }
  }
  // The elements whose bands overlap those of [from, to] (all for a bound not a number).
  uint64_t Across(int axis, double from, double to) const {
    const int b0 = BandOf(axis, from);
    const int b1 = BandOf(axis, to);
    if (b0 < 0 || b1 < 0) return ~uint64_t{0};
    return everywhere_ | (startsBy_[axis][b1] & endsFrom_[axis][b0]);
  }

 private:
  // Never decreasing in v, so intervals that overlap overlap in bands; -1 for not a number.
  int BandOf(int axis, double v) const {
    if (std::isnan(v)) return -1;
    const double t = (v - low_[axis]) * scale_[axis];
    if (!(t > 0.0)) return 0;
    if (t >= kBands) return kBands - 1;
    return static_cast<int>(t);
  }

  double low_[2] = {0.0, 0.0};
  double scale_[2] = {0.0, 0.0};  // bands a unit; 0 puts everything in band 0
  uint64_t startsBy_[2][kBands] = {};
  uint64_t endsFrom_[2][kBands] = {};
  uint64_t everywhere_ = 0;
};

// The bands of intervals [lo(k), hi(k)] on both axes of elements 1 .. count - 1; `usable`
// false puts an element everywhere.
template <class Usable, class Low, class High>
void FillBands(ElementBands& bands, int count, Usable usable, Low lo, High hi) {
  for (int axis = 0; axis < 2; ++axis) {
    double low = INFINITY, high = -INFINITY;
    for (int k = 1; k < count; ++k) {
      if (!usable(k)) continue;
      if (std::isfinite(lo(k, axis))) low = std::fmin(low, lo(k, axis));
      if (std::isfinite(hi(k, axis))) high = std::fmax(high, hi(k, axis));
    }
    bands.Span(axis, low, high);
  }
  for (int k = 1; k < count; ++k) {
    if (!usable(k)) {
      bands.AddEverywhere(k);
      continue;
    }
    for (int axis = 0; axis < 2; ++axis) bands.Add(k, axis, lo(k, axis), hi(k, axis));
  }
  bands.Close();
}

// The state of the pass loop (the numbered steps of ComputeRoughingPasses).
struct PassWalk {
  ProfileCycleBuffer& buf;
  int first = 0;   // axis index of the first plane axis
  int second = 1;  // of the second
  bool pMode = true;
  bool forward = true;
  int16_t stepSign = 1;
  int16_t passSign = 1;
  PassCrossingRule rule{};
  PreparedPassElement closing{};  // E0
  // The profile's elements with what every pass reuses of them, built once per cycle.
  PreparedPassElement elements[kProfileElements]{};
  ElementBands passBands{};  // where a pass along an axis can meet each element
  PreparedPassElement stockSegments[kProfileStockPoints]{};  // (s, s + 1) as a line
  // The last pass line built: the steps of one turn ask for the same level again.
  uint64_t passLevelBits = 0;
  bool passBuilt = false;
  PreparedPass cachedPass{};
  double level = 0.0;
  double previousLevel = 0.0;
  double regularLevel = 0.0;  // the last level of phase 1
  double reference = 0.0;     // the pass lines' reference on the pass axis
  double limit = 0.0;         // no pass ends beyond it (undercuts stay uncut)
  double depth = 0.0;
  PlanePoint current{};
  int s = 1;        // stock segment (s, s + 1)
  int e = 1;        // profile element
  int bridge = -1;  // backward P walk: the element the pass crossed later
  int contact = 0;
  int phase = 1;
  bool clamped = false;
  bool finished = false;
  PassResult result = PassResult::Done;

  // (pass, step) into the plane and back.
  PlanePoint At(double pass, double step) const {
    return pMode ? PlanePoint{pass, step, 0.0} : PlanePoint{step, pass, 0.0};
  }
  double PassOf(const PlanePoint& x) const { return pMode ? x.p : x.q; }
  double StepOf(const PlanePoint& x) const { return pMode ? x.q : x.p; }

  void PrepareElements() {
    for (int k = 0; k + 1 < buf.stockCount && k + 1 < kProfileStockPoints; ++k) {
      stockSegments[k] = PreparePassElement({kLine, buf.stock[k], buf.stock[k + 1], {}});
    }
    const int count = Count() < kProfileElements ? Count() : kProfileElements;
    for (int k = 0; k < count; ++k) {
      elements[k] = PreparePassElement(ViewOf(buf.profile[k], first, second));
    }
    FillBands(
        passBands, count, [&](int k) { return elements[k].built == 1; },
        [&](int k, int axis) { return axis == 0 ? elements[k].reachP[0] : elements[k].reachQ[0]; },
        [&](int k, int axis) { return axis == 0 ? elements[k].reachP[1] : elements[k].reachQ[1]; });
  }
  // The elements a pass may meet: for a pass along an axis those whose band holds its level.
  uint64_t Candidates(const PreparedPass& pass) const {
    if (pass.a.q == pass.b.q) return passBands.Across(1, pass.a.q, pass.a.q);
    if (pass.a.p == pass.b.p) return passBands.Across(0, pass.a.p, pass.a.p);
    return ~uint64_t{0};
  }
  const PassElementView& Element(int k) const { return elements[k].view; }
  PlanePoint FarEnd(int k) const { return forward ? Element(k).end : Element(k).start; }
  int Count() const { return buf.profileCount; }
  bool InWalk(int k) const { return k >= 1 && k <= Count() - 1; }
  double DepthAt(int point) const {
    return pMode ? buf.pointDepthP[point] : buf.pointDepthR[point];
  }

  // The pass line at a level: A (the reference of the arc choice) and B. The reference and
  // the direction stay as the set-up left them, so the level alone tells the line.
  const PreparedPass& PassAt(double atLevel) {
    const uint64_t bits = std::bit_cast<uint64_t>(atLevel);
    if (passBuilt && bits == passLevelBits) return cachedPass;
    double half = kPassHalfLength;
    if (!forward && pMode) half = kBackwardPHalfLength;
    if (!forward && !pMode) half = -kPassHalfLength;
    cachedPass = PreparePass(At(reference + half, atLevel), At(reference - half, atLevel));
    passLevelBits = bits;
    passBuilt = true;
    return cachedPass;
  }

  bool Stopped() const { return result != PassResult::Done || finished || phase == 0; }

  void Append(int16_t kind, const PlanePoint& from, const PlanePoint& to,
              const PlanePoint* centre) {
    if (result != PassResult::Done) return;
    if (!Finite(from) || !Finite(to) || (centre != nullptr && !Finite(*centre))) {
      result = PassResult::NotFinite;
      return;
    }
    if (buf.generatedCount >= kProfileGeneratedElements) {
      result = PassResult::Overflow;
      return;
    }
    MotionElement& m = buf.generated[buf.generatedCount];
    m = MotionElement{};
    m.kind = kind;
    m.axisProgrammed[first] = 1;
    m.axisProgrammed[second] = 1;
    m.end[first] = to.p;
    m.end[second] = to.q;
    m.start[first] = from.p;
    m.start[second] = from.q;
    if (centre != nullptr) {
      m.centre[0] = centre->p;
      m.centre[1] = centre->q;
    }
    ++buf.generatedCount;
  }

  void Clamp(PlanePoint& x) {
    const double pass = PassOf(x);
    const bool reaches = passSign == 1 ? pass >= limit : passSign == -1 ? pass <= limit : true;
    if (passSign != 1 && passSign != -1) return;
    if (reaches) {
      limit = pass;
      clamped = false;
    } else {
      x = At(limit, StepOf(x));
      clamped = true;
    }
  }

  // rapid to (I, previous level), rapid to I, feed I -> x.
  void Cut(const PlanePoint& i, const PlanePoint& x) {
    const PlanePoint above = At(PassOf(i), previousLevel);
    Append(kRapid, current, above, nullptr);
    Append(kRapid, above, i, nullptr);
    Append(kLine, i, x, nullptr);
  }

  void NextLevel(const PlanePoint& at) {
    current = at;
    previousLevel = level;
    level -= stepSign * depth;
  }

  // Part of (or all of) element k as the climb emits it, from the current point to `to`.
  void EmitAlong(const PassElementView& el, bool reversed, const PlanePoint& from,
                 const PlanePoint& to, PlanePoint& reached) {
    if (clamped) {
      const PlanePoint t = At(limit, StepOf(to));
      Append(kLine, from, t, nullptr);
      reached = t;
      return;
    }
    int16_t kind = el.kind == kRapid ? kLine : el.kind;
    if (reversed && kind == kClockwise) {
      kind = kCounterClockwise;
    } else if (reversed && kind == kCounterClockwise) {
      kind = kClockwise;
    }
    const bool arc = kind == kClockwise || kind == kCounterClockwise;
    Append(kind, from, to, arc ? &el.centre : nullptr);
    reached = to;
  }

  bool Meets(int k, const PreparedPass& pass, PlanePoint& x) const {
    return PassMeetsElement(elements[k], pass, rule, x) == 1;
  }

  // Forward walk: elements e down to 1, each traversed backwards.
  PlanePoint FollowForward(PlanePoint at) {
    const PreparedPass previous = PassAt(previousLevel);
    for (int k = e; k >= 1 && result == PassResult::Done; --k) {
      const PassElementView el = Element(k);
      PlanePoint q{};
      if (Meets(k, previous, q)) {
        EmitAlong(el, true, at, q, at);
        break;
      }
      EmitAlong(el, true, at, el.start, at);
    }
    if (phase == 2 || phase == 3) phase = 0;
    return at;
  }

  // Backward walk: elements e up to the last, in their own direction.
  PlanePoint FollowBackward(PlanePoint at) {
    const PreparedPass previous = PassAt(previousLevel);
    for (int k = e; k <= Count() - 1 && result == PassResult::Done; ++k) {
      const PassElementView el = Element(k);
      if (pMode && k == bridge) {
        const double half = passSign == 1 ? -kPassHalfLength : kPassHalfLength;
        const PreparedPass across =
            PreparePass(At(PassOf(at) + half, StepOf(at)), At(PassOf(at) - half, StepOf(at)));
        PlanePoint x{};
        if (!Meets(k, across, x)) {
          return at;  // ends at once, the phase unchanged
        }
        const PlanePoint t = clamped ? At(limit, StepOf(x)) : x;
        Append(kLine, at, t, nullptr);
        at = t;
        bridge = -1;
      }
      PlanePoint q{};
      if (Meets(k, previous, q)) {
        EmitAlong(el, false, at, q, at);
        if (phase == 2 || phase == 3) phase = 0;
        return at;
      }
      const double end = StepOf(el.end);
      const double here = StepOf(at);
      const bool beyond = stepSign == 1 ? end >= here : end <= here;
      const bool strictlyBeyond = stepSign == 1 ? end > here : end < here;
      const bool arc = el.kind == kClockwise || el.kind == kCounterClockwise;
      if (pMode ? beyond : strictlyBeyond) {
        if (!(arc && el.end.p == at.p && el.end.q == at.q)) EmitAlong(el, false, at, el.end, at);
      } else if (!pMode) {
        if (phase == 2 || phase == 3) phase = 0;
        return at;
      }
    }
    // Past the last element: an R walk keeps its phase.
    if (pMode && (phase == 2 || phase == 3)) phase = 0;
    return at;
  }

  // 6a. The pass start on the stock outline; false when the turn ends here.
  bool PassStart(PlanePoint& i) {
    // IntersectPassWithSegment and IsPointOnSegment, on the segment's line built once.
    if (PassMeetsElement(stockSegments[s], PassAt(level), rule, i) == 1) return true;
    ++s;
    if (s >= buf.stockCount - 1) {
      if (phase == 3) {
        phase = 0;
        return false;
      }
      --s;
      phase = 3;
      if (InWalk(e)) {
        level = StepOf(FarEnd(e));
      } else {
        phase = 0;
      }
      return false;
    }
    depth = DepthAt(s + 1);
    return false;
  }

  // 6b. Before the profile: the pass ends on the closing line E0.
  void BeforeProfile(const PlanePoint& i) {
    PlanePoint x{};
    if (PassMeetsElement(closing, PassAt(level), rule, x) != 1) {
      contact = 2;
      return;
    }
    Clamp(x);
    Cut(i, x);
    const PlanePoint back = At(PassOf(i), level);
    Append(kRapid, x, back, nullptr);
    NextLevel(back);
  }

  // 6c, not crossing element e while on the profile: the walk goes on, or the phase does.
  void WalkOn() {
    e += forward ? 1 : -1;
    if (InWalk(e)) return;
    if (phase == 3) {
      phase = 0;
      return;
    }
    if (phase == 2) {
      e += forward ? -2 : 2;
      if (!InWalk(e)) {
        phase = 0;
        return;
      }
      level = StepOf(FarEnd(e));
      phase = 3;
      return;
    }
    e += forward ? -1 : 1;
    if (!InWalk(e)) {
      phase = 0;
      return;
    }
    level = StepOf(FarEnd(e));
    phase = 2;
  }

  // P mode: an element already passed that the same pass crosses first.
  // Forward the nearest such element (e - 1 down to 1) wins, backward the first (1 up).
  void EarlierCrossing(const PreparedPass& pass, PlanePoint& x) {
    if (e <= 1 || e >= kProfileElements) return;
    uint64_t left = Candidates(pass) & ((uint64_t{1} << e) - 1) & ~uint64_t{1};
    while (left != 0) {
      const int k = forward ? 63 - std::countl_zero(left) : std::countr_zero(left);
      left &= ~(uint64_t{1} << k);
      PlanePoint y{};
      if (Meets(k, pass, y)) {
        x = y;
        bridge = e;
        e = k;
        return;
      }
    }
  }

  // 6c. On the profile.
  void OnProfile(const PlanePoint& i) {
    if (!InWalk(e)) {
      phase = 0;
      return;
    }
    const PreparedPass pass = PassAt(level);
    PlanePoint x{};
    const bool crosses = Meets(e, pass, x);
    if (!crosses) {
      if (contact == 2) {
        WalkOn();
      } else {
        contact = 1;
      }
      return;
    }
    contact = 2;
    if (pMode) EarlierCrossing(pass, x);
    Clamp(x);
    if (pMode && (passSign == 1 ? PassOf(i) < PassOf(x) : PassOf(i) > PassOf(x))) {
      finished = true;
      return;
    }
    Cut(i, x);
    if (phase == 1) {
      regularLevel = level;
    } else {
      previousLevel = regularLevel;
    }
    const PlanePoint reached = forward ? FollowForward(x) : FollowBackward(x);
    const PlanePoint back = At(PassOf(i), StepOf(reached));
    Append(kRapid, reached, back, nullptr);
    NextLevel(back);
  }

  // 7. The pass that starts beyond its end: a feed from its start to the last stock point.
  void Finish(const PlanePoint& i) {
    const PlanePoint above = At(PassOf(i), previousLevel);
    Append(kRapid, current, above, nullptr);
    Append(kRapid, above, i, nullptr);
    Append(kLine, i, buf.stock[buf.stockCount - 1], nullptr);
  }
};

bool AnyBadDepth(const ProfileCycleBuffer& b) {
  const bool p = b.mode == static_cast<int16_t>(ProfileMode::P);
  if (b.badDepth != 0) return true;
  if (!((p ? b.depthP : b.depthR) > 0.0)) return true;
  for (int k = 1; k < b.stockCount; ++k) {
    if (!((p ? b.pointDepthP[k] : b.pointDepthR[k]) > 0.0)) return true;
  }
  return false;
}

// A profile element in the plane with the box that holds it (an arc: its whole circle's).
struct BoxedElement {
  PassElementView view;
  double minP, maxP, minQ, maxQ;
};

BoxedElement Boxed(const PassElementView& v) {
  BoxedElement out{v, std::fmin(v.start.p, v.end.p), std::fmax(v.start.p, v.end.p),
                   std::fmin(v.start.q, v.end.q), std::fmax(v.start.q, v.end.q)};
  if (v.kind == 2 || v.kind == 3) {
    const double r = std::hypot(v.start.p - v.centre.p, v.start.q - v.centre.q);
    out.minP = v.centre.p - r;
    out.maxP = v.centre.p + r;
    out.minQ = v.centre.q - r;
    out.maxQ = v.centre.q + r;
  }
  return out;
}

// The first generated straight move (from index `from` on) that passes through the profile.
// A crossing lies in both boxes, so a move whose box misses an element's box is not tested
// further, and only the elements of the move's bands are looked at: the check runs on every
// move of a list of up to 2000 under ExecutiveLock.
bool AnyMoveCutsProfile(const ProfileCycleBuffer& b, int from, int first, int second) {
  constexpr double kMargin = 1e-6;
  BoxedElement boxes[kProfileElements];
  const int count = b.profileCount < kProfileElements ? b.profileCount : kProfileElements;
  for (int k = 1; k < count; ++k) boxes[k] = Boxed(ViewOf(b.profile[k], first, second));
  ElementBands bands;
  FillBands(
      bands, count, [](int) { return true; },
      [&](int k, int axis) { return axis == 0 ? boxes[k].minP : boxes[k].minQ; },
      [&](int k, int axis) { return axis == 0 ? boxes[k].maxP : boxes[k].maxQ; });
  const uint64_t elements = count > 1 ? ((uint64_t{1} << count) - 1) & ~uint64_t{1} : 0;
  for (int i = from; i < b.generatedCount; ++i) {
    const MotionElement& m = b.generated[i];
    if (m.kind != kRapid && m.kind != kLine) continue;
    const PlanePoint s{m.start[first], m.start[second], 0.0};
    const PlanePoint e{m.end[first], m.end[second], 0.0};
    const double minP = std::fmin(s.p, e.p) - kMargin, maxP = std::fmax(s.p, e.p) + kMargin;
    const double minQ = std::fmin(s.q, e.q) - kMargin, maxQ = std::fmax(s.q, e.q) + kMargin;
    uint64_t left = bands.Across(0, minP, maxP) & bands.Across(1, minQ, maxQ) & elements;
    while (left != 0) {
      const int k = std::countr_zero(left);
      left &= left - 1;
      const BoxedElement& x = boxes[k];
      // Written so that a box that is not a number is tested exactly.
      if (maxP < x.minP || minP > x.maxP || maxQ < x.minQ || minQ > x.maxQ) continue;
      if (MoveCrossesElement(s, e, x.view) == 1) return true;
    }
  }
  return false;
}

// The profile the other way round: element 0 (whose end is where the profile starts) ends
// at the old last element's end, and the others follow in the reverse order, each from its
// end to its start, an arc turning the other way about its own centre.
void ReverseProfile(ProfileCycleBuffer& buf) {
  const int count = std::min<int>(buf.profileCount, kProfileElements);
  if (count < 2) return;
  MotionElement reversed[kProfileElements];
  reversed[0] = buf.profile[count - 1];
  std::copy(std::begin(reversed[0].end), std::end(reversed[0].end), reversed[0].start);
  reversed[0].kind = kLine;
  for (int k = 1; k < count; ++k) {
    MotionElement e = buf.profile[count - k];
    std::swap(e.start, e.end);
    if (e.kind == kClockwise) {
      e.kind = kCounterClockwise;
    } else if (e.kind == kCounterClockwise) {
      e.kind = kClockwise;
    }
    reversed[k] = e;
  }
  std::copy(reversed, reversed + count, buf.profile);
}

void PostToGraphics(void* context, const MotionElement& element, int16_t subtype) {
  PostProfileEventTornio(static_cast<CommandRecord*>(context), element, subtype);
}

}  // namespace

PassResult ComputeRoughingPasses(ProfileCycleBuffer& buf, const PlanePoint& start,
                                 PassElementSink sink, void* context) {
  if (buf.stockCount < 3 || buf.profileCount < 2) return PassResult::Nothing;
  if (AnyBadDepth(buf)) return PassResult::BadDepth;
  PassWalk w{buf};
  w.first = buf.snapshot.planeAxis[0];
  w.second = buf.snapshot.planeAxis[1];
  if (w.first < 0 || w.first >= kProfileAxes || w.second < 0 || w.second >= kProfileAxes) {
    return PassResult::NotFinite;
  }
  w.pMode = buf.mode == static_cast<int16_t>(ProfileMode::P);
  w.stepSign = w.pMode ? buf.secondDirection : buf.firstDirection;
  w.passSign = w.pMode ? buf.firstDirection : buf.secondDirection;
  w.rule = {buf.mode, buf.firstDirection, buf.secondDirection};
  w.PrepareElements();

  // 2. The walk starts at the profile's end nearer to stock point 0.
  const int last = buf.profileCount - 1;
  const double d0 = std::fabs(buf.stock[0].p - w.Element(0).end.p);
  const double dN = std::fabs(buf.stock[0].p - w.Element(last).end.p);
  w.forward = w.pMode ? d0 <= dN : !(dN <= d0);
  // A profile written from its far end (from the end nearer stock point 0, the walk then
  // forwards) is roughed as the same profile written from its near end, walked back: every
  // pass of the programmed depth runs to the profile. Walked forwards, a P cycle's passes
  // ended at the closing line off the profile's near end and the stock beyond was left to one
  // feed; an R cycle's passes stopped short of the profile the same way.
  if (w.forward) {
    ReverseProfile(buf);
    w.PrepareElements();
    w.forward = false;
  }

  // 3. The closing line E0, along the step axis up to stock point 1.
  const PlanePoint farEnd = w.forward ? w.Element(1).end : w.Element(last).end;
  w.closing =
      PreparePassElement({kLine, farEnd, w.At(w.PassOf(farEnd), w.StepOf(buf.stock[1])), {}});

  // 4. The first move: to stock point 1.
  const int16_t firstNew = buf.generatedCount;
  w.Append(kRapid, {start.p, start.q, 0.0}, buf.stock[1], nullptr);

  // 5. Set-up.
  w.depth = w.DepthAt(1);
  w.level = w.StepOf(buf.stock[1]) - w.stepSign * w.depth;
  w.previousLevel = w.StepOf(buf.stock[1]);
  w.reference = w.PassOf(buf.stock[1]);
  w.limit = w.PassOf(buf.stock[0]);
  w.current = buf.stock[1];
  w.e = w.forward ? 1 : last;

  // 6. The pass loop.
  for (int32_t turn = 0; !w.Stopped(); ++turn) {
    if (turn >= kMaxPassTurns) {
      w.result = PassResult::Overflow;
      break;
    }
    PlanePoint i{};
    if (!w.PassStart(i)) continue;
    if (w.contact == 1) {
      w.BeforeProfile(i);
    } else {
      w.OnProfile(i);
    }
    if (w.finished && w.result == PassResult::Done) w.Finish(i);
  }
  // 8. Run from the first element.
  buf.generatedIndex = 0;
  if (w.result == PassResult::Done && AnyMoveCutsProfile(buf, firstNew, w.first, w.second)) {
    return PassResult::CutsProfile;
  }
  // The graphics get a list only once it is known to run.
  for (int i = firstNew; w.result == PassResult::Done && sink != nullptr && i < buf.generatedCount;
       ++i) {
    sink(context, buf.generated[i], i == 0 ? kProfileEventFirstElement : kProfileEventElement);
  }
  return w.result;
}

int16_t ComputeProfileCycleTornio(IsoBlockTornio& g80Block, CommandRecord* command) {
  IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  if (channel == nullptr) return 0;
  const int16_t head = channel->headNumber;
  HeadArea* a = GetHeadArea(head);
  ProfileCycleBuffer* buf = ProfileBufferOf(head);
  if (a == nullptr || buf == nullptr) return 0;
  a->profileCycleState = static_cast<int16_t>(ProfileCycleState::Computed);

  const PassResult result = ComputeRoughingPasses(*buf, buf->startPoint, PostToGraphics, command);
  auto refuse = [&](MessageId id, const char* detail) {
    if (id == MessageId::ElementsLoadError) {
      LogStringResource(id);
    } else {
      ReportIsoErrorTornio(command, id, detail);
    }
    FreeProfileCycleTornio(head);
    if (LatheReaderState* reader = LatheReader(head)) reader->failed = 1;
    return int16_t{0};
  };
  switch (result) {
    case PassResult::BadDepth:
      return refuse(MessageId::IsoLineParseError,
                    buf->badDepth != 0 ? buf->badDepthText : g80Block.text);
    case PassResult::Overflow:
      return refuse(MessageId::ElementsLoadError, nullptr);
    case PassResult::NotFinite:
    case PassResult::CutsProfile:
      return refuse(MessageId::IsoLineParseError, g80Block.text);
    case PassResult::Nothing: {
      // A stock of fewer than three points outlines nothing to rough: never a silent skip.
      const std::string detail =
          std::string(win32::FieldText(g80Block.text, sizeof g80Block.text)) +
          (buf->stockCount < 3 ? " (fewer than three stock points)" : " (no profile to rough)");
      return refuse(MessageId::IsoLineParseError, detail.c_str());
    }
    case PassResult::Done:
      break;
  }
  // The next blocks are prepared from where the passes leave the tool (in program
  // coordinates: a mirrored axis turned back).
  if (buf->generatedCount > 0) {
    const MotionElement& last = buf->generated[buf->generatedCount - 1];
    for (int k = 0; k < 2; ++k) {
      const int axis = buf->snapshot.planeAxis[k];
      const double sign = axis < 3 && buf->snapshot.mirror[axis] != 0 ? -1.0 : 1.0;
      a->preparedPosition[axis] = sign * last.start[axis];
      a->newestPreparedPosition[axis] = sign * last.end[axis];
      a->preparedPlanePoint[k] = sign * last.end[axis];
    }
  }
  return 1;
}
