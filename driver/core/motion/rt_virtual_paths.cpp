#include "driver/core/motion/rt_virtual_paths.h"

#include <algorithm>
#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_kinematics.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_interpolation.h"
#include "driver/core/motion/rt_path_distribution.h"
#include "driver/core/motion/rt_virtual_pairs.h"
#include "driver/core/motion/rt_virtual_targets.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kNoExtra = 14;
constexpr int16_t kOutside = 19;
constexpr int kMostSamples = 32767;
constexpr int kMostRefinements = 10;
constexpr uint16_t kSixthLenient = 1u << 6;       // sixth flag bit 6: no strict inverse
constexpr uint32_t kDwordMirrored = 1u << 1;      // a linear second link ran mirrored
constexpr uint16_t kOptionNoArmChoice = 1u << 1;  // option word bit 1
constexpr uint32_t kCoordinate = kRtEntryVirtualPhysical;
constexpr uint32_t kInverseOptions = kRtEntryElbow | kRtEntryCrankReverse;

int PairOf(uint32_t flags) { return Has(flags, kRtEntrySecondPair) ? 1 : 0; }

// 0 abscissa, 1 ordinate, 2 rotary; -1 none.
int SlotOf(const RtAxis& v) {
  if (Has(v.compositeFlags, kRtCompositeAbscissa)) return 0;
  if (Has(v.compositeFlags, kRtCompositeOrdinate)) return 1;
  if (Has(v.compositeFlags, uint32_t{1u << 3})) return 2;
  return -1;
}

double Near(double current, double target, double turn) {
  return turn > 0 ? current + std::remainder(target - current, turn) : target;
}

double TurnOf(const RtCoreDescriptor& core) { return 2.0 * core.config->resolution.halfTurn; }

// A rotary second joint takes its nearest equivalent; a linear one (kinds 2 and 4) does not.
bool SecondRotary(const RtAxis& v) { return !Has(v.kindWord, kRtPairRotaryLinear | kRtPairCrank); }

int16_t TravelCode(int16_t result) { return static_cast<int16_t>(result & 0xFF); }

// One pair of the block while the command checks its path.
struct PairPath {
  RtAxis* virtuals[3] = {};  // by slot
  RtBlockAxisEntry* entries[3] = {};
  RtAxis* joints[3] = {};
  double shift[3] = {};
  double start[3] = {};   // joint values (less shifts) where the block starts them
  double origin[3] = {};  // x, y and the rotary coordinate at the start
  double cosine[3] = {};
  double fourth[2] = {};  // a fourth joint on y: where it starts (less its shift), its share
  bool used = false;
};

class PathCheck {
 public:
  PathCheck(RtMotionBuild& build, PairPath& pair)
      : core_(*build.core), b_(*build.block), pair_(pair), v_(*pair.virtuals[0]) {}

  // Samples the pair's path; 0, or the code of the failing sample of an absolute block.
  int16_t Run();
  double EndLength() const { return endLength_; }
  bool Truncated() const { return truncated_; }
  const double* EndJoints() const { return joints_.previous; }

 private:
  int16_t Sample(double t, double (&values)[3]);

  RtCoreDescriptor& core_;
  RtMotionBlock& b_;
  PairPath& pair_;
  const RtAxis& v_;
  RtVirtualSampleJoints joints_{};
  double endLength_ = 0;
  bool truncated_ = false;
};

int16_t PathCheck::Sample(double t, double (&values)[3]) {
  const bool incremental = Has(b_.flags[0], kRtBlock1Distances);
  const double turn = TurnOf(core_);
  const double xy[2] = {pair_.origin[0] + pair_.cosine[0] * t,
                        pair_.origin[1] + pair_.cosine[1] * t};
  if (incremental) {
    for (int s = 0; s < 2; ++s) {
      const RtAxis& a = *pair_.virtuals[s];
      const int16_t r = RtCheckTravel(core_, a, xy[s] - a.offsets[0]).result;
      if (r != 0) return TravelCode(r);
    }
  }
  const uint32_t flags = pair_.entries[0]->flags;
  const RtPairArms arms = RtPairArmsOf(core_, v_);
  // A fourth joint carries the arm along y as it moves with the line.
  const double j4 = pair_.fourth[0] + pair_.fourth[1] * t;
  const RtPairInverseRequest rq{
      {xy[0], xy[1] - j4}, flags & kInverseOptions, !Has(b_.flags[5], kSixthLenient), 0.0};
  const RtPairInverseResult inv = RtPairInverse(arms, rq);
  if (!inv.hasJoints || inv.status != RtKinematicsStatus::kOk || !std::isfinite(inv.j1) ||
      !std::isfinite(inv.j2)) {
    return kOutside;
  }
  double j1 = inv.j1, j2 = inv.j2;
  if (Has(v_.kindWord, kRtPairCoupled)) j2 += v_.kinematicSign * j1;
  j1 = Near(joints_.previous[0], j1, turn);
  auto check = [&](int k, double value) {
    const RtAxis& joint = *pair_.joints[k];
    return TravelCode(
        RtCheckTravel(core_, joint, value + pair_.shift[k] - joint.offsets[0]).result);
  };
  if (int16_t r = check(0, j1); r != 0) return r;
  if (SecondRotary(v_)) j2 = Near(joints_.previous[1], j2, turn);
  if (int16_t r = check(1, j2); r != 0) {
    if (!Has(v_.kindWord, kRtPairRotaryLinear)) return r;
    const double mirrored = -(j2 + arms.l2) - arms.l2;
    if (int16_t m = check(1, mirrored); m != 0) return m;
    j2 = mirrored;
    b_.flagDword |= kDwordMirrored;
  }
  values[0] = j1;
  values[1] = j2;
  values[2] = 0;
  if (pair_.joints[2] != nullptr) {
    const double rotary = pair_.origin[2] + pair_.cosine[2] * t;
    values[2] =
        Near(joints_.previous[2], rotary - pair_.shift[2] - RtPairOrientation(v_, j1, j2), turn);
    if (int16_t r = check(2, values[2]); r != 0) return r;
  }
  return kOk;
}

int16_t PathCheck::Run() {
  const double R = core_.config->resolution.countsPerUnit;
  const double L = b_.plannedLength;
  for (int k = 0; k < 3; ++k) {
    joints_.joints[k] = pair_.joints[k];
    joints_.previous[k] = pair_.start[k];
  }
  joints_.oneLinkOrientation = Has(v_.kindWord, kRtPairRotaryLinear | kRtPairOnCarriage);
  const bool incremental = Has(b_.flags[0], kRtBlock1Distances);
  int n = RtVirtualSampleCount(L, R);
  double from = 0, to = L;
  bool withStart = incremental;  // the first sample of an incremental line is its start
  double accepted = -1;          // the path length of the last accepted sample
  int refinements = 0;
  for (bool again = true; again;) {
    again = false;
    const double step = (to - from) / n;
    for (int i = withStart ? 0 : 1; i <= n; ++i) {
      const double t = i == n ? to : from + step * i;
      double values[3] = {};
      const int16_t code = Sample(t, values);
      if (code == kOk) {
        RtLimitVirtualDeceleration(b_, joints_, values, step, i == n && to == L, R);
        accepted = t;
        continue;
      }
      if (incremental && accepted < 0) continue;  // not yet on the reachable part
      if (!incremental) return code;
      if (refinements < kMostRefinements && step > 1e-4 * R) {
        ++refinements;
        from = accepted;
        to = t;
        n = 10;
        withStart = false;
        again = true;
        break;
      }
      truncated_ = true;
      break;
    }
    if (!again && !truncated_) accepted = to;
  }
  endLength_ = accepted < 1e-4 * R ? 0.0 : accepted;
  return kOk;
}

}  // namespace

int RtVirtualSampleCount(double length, double resolution) {
  return static_cast<int>(
      std::min<double>(std::nearbyint(length / (10.0 * resolution)) + 2, kMostSamples));
}

void RtLimitVirtualDeceleration(RtMotionBlock& block, RtVirtualSampleJoints& joints,
                                const double (&values)[3], double step, bool last,
                                double resolution) {
  double change[3];
  for (int k = 0; k < 3; ++k) {
    change[k] = std::fabs(values[k] - joints.previous[k]);
    joints.previous[k] = values[k];
  }
  if (!last) return;
  const double floor = std::max(1e-4 * resolution, 2.0);
  double r[3];
  for (int k = 0; k < 3; ++k) r[k] = change[k] > floor ? step / change[k] : floor;
  double deceleration = block.decelerationLimit;
  for (int k = 0; k < 2; ++k) {
    if (joints.joints[k] != nullptr) {
      deceleration = std::min(deceleration, r[k] * joints.joints[k]->limits[2]);
    }
  }
  if (joints.joints[2] != nullptr) {
    const double share = joints.oneLinkOrientation ? r[0] : r[0] + r[1];
    deceleration = std::min(deceleration, share * joints.joints[2]->limits[2]);
  }
  block.decelerationLimit = static_cast<float>(deceleration);
  block.effectiveDeceleration = std::min(block.effectiveDeceleration, block.decelerationLimit);
}

int16_t RtCheckVirtualPath(RtMotionBuild& build) {
  RtCoreDescriptor& core = *build.core;
  RtMotionBlock& b = *build.block;
  if (b.extra == nullptr) return kNoExtra;
  b.blockKind = kRtBlockKindVirtualMove;
  b.virtualDeceleration = b.decelerationLimit;
  b.virtualSpeedCap = 0;

  // The entries and the build's axes become the joints'.
  PairPath pairs[2];
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    if (!Has(e.flags, kCoordinate | kRtEntryThirdJoint) || e.axis == nullptr) return;
    RtAxis* v = e.axis;
    if (Has(e.flags, kRtEntryThirdJoint) && !Has(v->compositeFlags, kRtCompositeVirtual)) {
      // A third joint standing for a missing rotary axis: its values are the tool's.
      PairPath& p = pairs[PairOf(e.flags)];
      p.entries[2] = &e;
      p.joints[2] = v;
      p.origin[2] = static_cast<double>(e.start);
      p.cosine[2] = e.cosine;
      e.current = e.start;
      return;
    }
    const int slot = SlotOf(*v);
    if (slot < 0 || v->physical[slot] == nullptr) return;
    PairPath& p = pairs[PairOf(e.flags)];
    p.used = true;
    p.virtuals[slot] = v;
    p.entries[slot] = &e;
    p.joints[slot] = v->physical[slot];
    p.origin[slot] = static_cast<double>(e.start);
    p.cosine[slot] = e.cosine;
    e.axis = v->physical[slot];
    e.current = e.start;
  });
  for (uint16_t k = 0; k < build.axisCount; ++k) {
    RtMotionBuildAxis& a = build.axes[k];
    if (!Has(a.entryFlags, kCoordinate | kRtEntryThirdJoint)) continue;
    const int slot = SlotOf(*a.axis);
    if (slot < 0 || a.axis->physical[slot] == nullptr) continue;
    RtAxis& joint = *a.axis->physical[slot];
    a.axis = &joint;
    a.stateFlags = joint.stateFlags;
    a.startFlags = joint.startFlags;
    a.heldCommandPosition = joint.heldCommandPosition;
  }

  const double turn = TurnOf(core);
  const double planned = b.plannedLength;
  double length = planned;
  bool truncated = false;
  int64_t thirdEnd[2] = {};
  double reached[2] = {planned, planned};
  for (int p = 0; p < 2; ++p) {
    PairPath& pair = pairs[p];
    if (!pair.used) continue;
    if (pair.entries[0] == nullptr || pair.entries[1] == nullptr) return kOutside;
    for (int s = 0; s < 2; ++s) pair.origin[s] = build.virtualStart[p][s];
    pair.origin[2] = build.virtualStart[p][2];
    for (int k = 0; k < 3; ++k) {
      if (pair.joints[k] == nullptr) continue;
      pair.shift[k] = pair.joints[k]->offsets[2];
      pair.start[k] =
          static_cast<double>(RtVirtualJointNow(build, *pair.joints[k])) - pair.shift[k];
    }
    if (const RtAxis& v = *pair.virtuals[0]; RtPairFourthOnY(v)) {
      const RtAxis& j4 = *v.physical[3];
      pair.fourth[0] = static_cast<double>(RtVirtualJointNow(build, j4)) - j4.offsets[2];
      RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
        if (e.axis != &j4) return;
        pair.fourth[0] = static_cast<double>(e.start) - j4.offsets[2];
        pair.fourth[1] = e.cosine;
      });
    }
  }
  // Each pair's path, and again at the shorter length for a pair the other pair's cut
  // stops short of its end: both pairs end where the block ends.
  for (int round = 0; round < 2; ++round) {
    for (int p = 0; p < 2; ++p) {
      PairPath& pair = pairs[p];
      if (!pair.used || (round == 1 && !(reached[p] > length))) continue;
      b.plannedLength = round == 0 ? planned : length;
      PathCheck check(build, pair);
      const int16_t status = check.Run();
      b.plannedLength = planned;
      if (status != kOk) return status;
      reached[p] = check.Truncated() ? check.EndLength() : (round == 0 ? planned : length);
      if (check.Truncated()) {
        truncated = true;
        length = std::min(length, check.EndLength());
      }
      const double* end = check.EndJoints();
      const RtAxis& v = *pair.virtuals[0];
      RtBlockExtra& x = *b.extra;
      x.pairCoordinates[p][0] = pair.origin[0];
      x.pairCoordinates[p][1] = pair.origin[1];
      x.pairJoints[p][0] = pair.start[0];
      x.pairJoints[p][1] = pair.start[1];
      x.pairOrientation[p] = RtPairOrientation(v, pair.start[0], pair.start[1]);
      x.pairEnd[p][0] = pair.origin[0] + pair.cosine[0] * reached[p];
      x.pairEnd[p][1] = pair.origin[1] + pair.cosine[1] * reached[p];
      for (int s = 0; s < 2; ++s) {
        pair.entries[s]->target = RtRoundToInteger<int64_t>(end[s] + pair.shift[s]);
      }
      if (const RtBlockAxisEntry* third = pair.entries[2]) {
        // Its target stays the rotary coordinate; the end is that less the arm's orientation.
        const double rotary = static_cast<double>(third->target) - pair.shift[2];
        thirdEnd[p] = RtRoundToInteger<int64_t>(
            Near(pair.start[2], rotary - RtPairOrientation(v, end[0], end[1]), turn) +
            pair.shift[2]);
      }
    }
  }
  if (truncated) {
    b.plannedLength = length;
    RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
      if (Has(e.flags, kCoordinate | kRtEntryThirdJoint)) return;
      e.target = e.start + RtRoundToInteger<int64_t>(e.cosine * length);
    });
  }
  // The block ends where its joints end: the next block starts there.
  const uint16_t state = core.config->systemState;
  if (state != 7 && state != 8 && state != 10 && !Has(b.flags[0], kRtBlock1Distances)) {
    RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
      if (e.axis == nullptr) return;
      const bool third = Has(e.flags, kRtEntryThirdJoint);
      e.axis->heldCommandPosition = third ? thirdEnd[PairOf(e.flags)] : e.target;
    });
  }
  b.flags[5] = static_cast<uint16_t>(b.flags[5] & ~kRtBlock6AllRampBits);
  return kOk;
}

// ---- the levels ---------------------------------------------------------------------------

namespace {

// The profile of the next pass within what every joint can follow: a joint whose last step
// was m counts for the path's s allows the path s / m of its own speed. The speed plan of
// each pass keeps to that cap and brakes to the block's end itself.
void AdaptProfile(RtMotionBlock& b, const RtAxis* const (&joints)[3], bool handedOver) {
  const double s = b.cycleStep;
  if (handedOver || s == 0) return;
  double speed = 1e30;
  for (const RtAxis* j : joints) {
    if (j == nullptr || j->position == nullptr) continue;
    const double m = std::max(std::fabs(static_cast<double>(j->position->lastStep)), 1.0);
    speed = std::min(speed, j->limits[0] / m);
  }
  const double V = s * speed;
  const double integer = b.speedInteger > 0 ? b.speedInteger : 1e9;
  const double cap = V > 2.0 ? std::min(V, integer) : integer;
  const int32_t next = std::max(RtRoundToInteger<int32_t>(std::min(cap, 2e9)), 2);
  // A cap that moves the target speed asks for the plan again in the next pass.
  const bool binds = next < b.targetPathSpeed || b.targetPathSpeed == b.virtualSpeedCap;
  if (next != b.virtualSpeedCap && binds)
    b.flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
  b.virtualSpeedCap = next;
}

// Kind bit 2: a first joint that would jump by about half a turn turns the arm over instead.
void ChooseArm(RtCoreDescriptor& core, const RtMotionBlock& b, const RtAxis& v, double& j1,
               double& j2, double shift1) {
  if (!Has(v.kindWord, kRtPairRotaryLinear) || Has(b.optionWord, kOptionNoArmChoice)) return;
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(core);
  if (Has(scratch.flags, kRtScratchArmChoice)) return;
  scratch.flags |= kRtScratchArmChoice;
  const RtAxis& first = *v.physical[0];
  const double half = core.config->resolution.halfTurn;
  const double here = static_cast<double>(first.commandedPosition);
  const double reach = 2.0 * first.limits[0];
  double candidate = Near(here, j1 + shift1, 2.0 * half);
  if (std::fabs(candidate - here) <= reach) return;
  for (double turn : {half, -half}) {
    if (std::fabs(candidate + turn - here) <= reach) {
      candidate += turn;
      j1 = candidate - shift1;
      j2 = -(j2 + v.arms[1]) - v.arms[1];
      return;
    }
  }
}

void TransformPair(RtCoreDescriptor& core, RtMotionBlock& b, const RtBlockAxisEntry& at,
                   bool handedOver) {
  RtBlockExtra& x = *b.extra;
  const int p = PairOf(at.flags);
  const RtAxis& v = *at.axis->owner;
  const bool curve = b.blendKind >= 1 && b.blendKind <= 3;
  const double s = b.cycleStep;
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    if (!Has(e.flags, kCoordinate) || PairOf(e.flags) != p || e.axis == nullptr) return;
    const int role = e.axis->compositeSlot;
    if (role != 1 && role != 2) return;
    double& c = x.pairCoordinates[p][role - 1];
    const double before = c;
    c = curve ? static_cast<double>(e.current) : c + s * e.cosine;
    e.current = RtRoundToInteger<int64_t>(c);
    // The coordinate's own speed, as the register reads and the limited step see it.
    RtAxis* coordinate = RtPairAxisOfSlot(core, v, role - 1);
    if (coordinate != nullptr && coordinate->position != nullptr) {
      coordinate->position->lastStep =
          RtRoundToInteger<int32_t>(std::clamp(c - before, -2147483647.0, 2147483647.0));
    }
  });
  const RtAxis* joints[3] = {v.physical[0], v.physical[1],
                             Has(at.flags, kRtEntryPairHasThird) ? v.physical[2] : nullptr};
  if (joints[0] == nullptr || joints[1] == nullptr) return;
  uint32_t options = at.flags & kInverseOptions;
  if (Has(v.kindWord, kRtPairOnCarriage)) {
    const double carriage =
        static_cast<double>(joints[1]->commandedPosition) - joints[1]->offsets[2];
    options = x.pairCoordinates[p][0] - carriage >= 0 ? options | kRtElbowOther
                                                      : options & ~kRtElbowOther;
  }
  // A fourth joint carries the arm along y: where this cycle takes it.
  double j4 = 0;
  if (RtPairFourthOnY(v)) {
    const RtAxis& fourth = *v.physical[3];
    j4 = static_cast<double>(fourth.commandedPosition) - fourth.offsets[2];
    RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
      if (e.axis != &fourth) return;
      j4 = static_cast<double>(RtStraightTarget(e, static_cast<double>(b.remainingLength))) -
           fourth.offsets[2];
    });
  }
  const RtPairInverseRequest rq{
      {x.pairCoordinates[p][0], x.pairCoordinates[p][1] - j4}, options, false, 0.0};
  const RtPairInverseResult inv = RtPairInverse(RtPairArmsOf(core, v), rq);
  const double turn = TurnOf(core);
  double j1 = x.pairJoints[p][0], j2 = x.pairJoints[p][1];
  if (inv.hasJoints && std::isfinite(inv.j1) && std::isfinite(inv.j2)) {
    j1 = Near(x.pairJoints[p][0], inv.j1, turn);
    j2 = inv.j2;
    if (Has(v.kindWord, kRtPairCoupled)) j2 += v.kinematicSign * inv.j1;
    if (SecondRotary(v)) j2 = Near(x.pairJoints[p][1], j2, turn);
    ChooseArm(core, b, v, j1, j2, joints[0]->offsets[2]);
  }
  AdaptProfile(b, joints, handedOver);
  if (s == 0 && !handedOver) return;  // a standing block keeps its joints
  x.pairJoints[p][0] = j1;
  x.pairJoints[p][1] = j2;
  x.pairOrientation[p] = RtPairOrientation(v, j1, j2);
}

// An arm turned over at a block's end: its two joints, where they were to end and where they
// end instead. The first joint is half a turn on, the second mirrored (to + from stays).
struct ArmTurn {
  RtAxis* joints[2] = {};
  int64_t from[2] = {};
  int64_t to[2] = {};
  // The pair's tool joint turns back what the arm's orientation turned: where it was to end
  // and where it ends instead (none: the block does not move it).
  RtAxis* tool = nullptr;
  int64_t toolFrom = 0;
  int64_t toolTo = 0;
  int64_t Map(int k, int64_t j) const {
    return k == 0 ? j + (to[0] - from[0]) : to[1] + from[1] - j;
  }
};

// The blocks queued behind were built from the ends before the turn. Each that starts there
// starts from the turned arm instead, with its joint targets turned alike (the same tips), so
// the next block does not take the first joint back half a turn in one cycle. A joint move
// runs the mirrored second joint the other way. The turn passes on to the block after it. A
// joint's held position that one of these ends gave it follows that end over.
void TurnQueuedBlocks(const RtAxis& v, const RtMotionBlock& block, ArmTurn turn) {
  const double shift[2] = {turn.joints[0]->offsets[2], turn.joints[1]->offsets[2]};
  const int64_t held[2] = {turn.joints[0]->heldCommandPosition,
                           turn.joints[1]->heldCommandPosition};
  RtAxis* const tool = turn.tool;
  const int64_t toolHeld = tool != nullptr ? tool->heldCommandPosition : 0;
  const auto follow = [&](const ArmTurn& t) {
    for (int k = 0; k < 2; ++k) {
      if (held[k] == t.from[k]) t.joints[k]->heldCommandPosition = t.to[k];
    }
    if (t.tool != nullptr && toolHeld == t.toolFrom) t.tool->heldCommandPosition = t.toolTo;
  };
  follow(turn);
  RtMotionBlock* b = RtNextMovingBlock(block);
  for (int hop = 0; b != nullptr && hop < kRtQueueWalkLimit; ++hop, b = RtNextMovingBlock(*b)) {
    const bool path = Has(b->blockKind, kRtBlockKindVirtualMove);
    RtBlockAxisEntry* found[2] = {};
    RtForEachBlockEntry(*b, [&](RtBlockAxisEntry& e) {
      for (int k = 0; k < 2; ++k) {
        if (e.axis == turn.joints[k] && found[k] == nullptr) found[k] = &e;
      }
    });
    if (found[0] == nullptr && found[1] == nullptr) continue;  // the arm stands meanwhile
    if (found[0] == nullptr || found[1] == nullptr) return;
    int64_t start[2] = {found[0]->start, found[1]->start};
    const int p = PairOf(found[0]->flags);
    if (path) {
      if (b->extra == nullptr) return;
      for (int k = 0; k < 2; ++k) {
        start[k] = RtRoundToInteger<int64_t>(b->extra->pairJoints[p][k] + shift[k]);
      }
    }
    if (start[0] != turn.from[0] || start[1] != turn.from[1]) return;  // not built from them
    ArmTurn next = turn;
    next.tool = nullptr;
    if (!path && tool != nullptr) {
      // A joint move's tool joint was aimed from the arm before the turn: it starts where the
      // turned arm leaves it and goes as far, so the tool keeps its orientation.
      RtForEachBlockEntry(*b, [&](RtBlockAxisEntry& e) {
        if (e.axis != tool || next.tool != nullptr) return;
        next.tool = tool;
        next.toolFrom = e.target;
        if (turn.tool != nullptr && e.start == turn.toolFrom) {
          const int64_t by = turn.toolTo - turn.toolFrom;
          if (e.current == e.start) e.current += by;
          e.start += by;
          e.target += by;
          e.floatTarget = static_cast<float>(e.target);
        }
        next.toolTo = e.target;
      });
    }
    for (int k = 0; k < 2; ++k) {
      RtBlockAxisEntry& e = *found[k];
      next.from[k] = e.target;
      e.target = turn.Map(k, e.target);
      e.floatTarget = static_cast<float>(e.target);
      next.to[k] = e.target;
      if (path) {
        b->extra->pairJoints[p][k] = static_cast<double>(turn.to[k]) - shift[k];
        continue;
      }
      if (e.current == e.start) e.current = turn.to[k];
      e.start = turn.to[k];
      if (k == 1) {
        e.cosine = -e.cosine;
        e.secondCosine = -e.secondCosine;
        e.tangents[0] = -e.tangents[0];
        e.tangents[1] = -e.tangents[1];
      }
    }
    if (path) {
      b->extra->pairOrientation[p] =
          RtPairOrientation(v, b->extra->pairJoints[p][0], b->extra->pairJoints[p][1]);
    }
    turn = next;
    follow(turn);
  }
}

}  // namespace

int64_t RtVirtualJointTarget(RtCoreDescriptor& core, RtMotionBlock& block, RtBlockAxisEntry& entry,
                             bool handedOver) {
  RtAxis& joint = *entry.axis;
  if (block.extra == nullptr || joint.owner == nullptr) return joint.commandedPosition;
  const uint8_t bit = static_cast<uint8_t>(Has(entry.flags, kRtEntrySecondPair) ? 0x20 : 0x10);
  if (!Has(block.blockKind, bit)) {
    block.blockKind |= bit;
    TransformPair(core, block, entry, handedOver);
  }
  entry.flags |= kRtEntryTransformed;
  const int p = PairOf(entry.flags);
  const int role = joint.compositeSlot == 1 ? 0 : 1;  // role 4 takes the second joint's value
  return RtRoundToInteger<int64_t>(block.extra->pairJoints[p][role] + joint.offsets[2]);
}

int64_t RtVirtualJointEndTarget(RtCoreDescriptor& core, RtMotionBlock& block,
                                RtBlockAxisEntry& entry) {
  const RtAxis* owner = entry.axis != nullptr ? entry.axis->owner : nullptr;
  if (owner == nullptr || !Has(owner->kindWord, kRtPairRotaryLinear) ||
      Has(block.optionWord, kOptionNoArmChoice) ||
      Has(RtInterpolationScratchOf(core).flags, kRtScratchArmChoice)) {
    return entry.target;
  }
  // The end the path check found may lie half a turn away: the arm turns over instead.
  const int p = PairOf(entry.flags);
  RtBlockAxisEntry* roles[2] = {};
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) {
    if (!Has(e.flags, kCoordinate) || PairOf(e.flags) != p || e.axis == nullptr) return;
    const int role = e.axis->compositeSlot;
    if ((role == 1 || role == 2) && roles[role - 1] == nullptr) roles[role - 1] = &e;
  });
  const RtAxis& v = *owner;
  if (roles[0] == nullptr || roles[1] == nullptr || v.physical[0] == nullptr ||
      v.physical[1] == nullptr) {
    return entry.target;
  }
  const double shift[2] = {v.physical[0]->offsets[2], v.physical[1]->offsets[2]};
  double j1 = static_cast<double>(roles[0]->target) - shift[0];
  double j2 = static_cast<double>(roles[1]->target) - shift[1];
  ChooseArm(core, block, v, j1, j2, shift[0]);
  const double turned[2] = {j1, j2};
  ArmTurn turn;
  RtBlockAxisEntry* tool = nullptr;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) {
    if (Has(e.flags, kRtEntryThirdJoint) && PairOf(e.flags) == p && tool == nullptr) tool = &e;
  });
  if (tool != nullptr && tool->axis != nullptr) {
    turn.tool = tool->axis;
    turn.toolFrom = RtVirtualThirdJointTarget(core, block, *tool, tool->target, true);
  }
  for (int k = 0; k < 2; ++k) {
    turn.joints[k] = roles[k]->axis;
    turn.from[k] = roles[k]->target;
    turn.to[k] = RtRoundToInteger<int64_t>(turned[k] + shift[k]);
    roles[k]->target = turn.to[k];
  }
  if (turn.tool != nullptr) {
    turn.toolTo = RtVirtualThirdJointTarget(core, block, *tool, tool->target, true);
  }
  // The held positions follow the arm over too: a stop or the next move would otherwise take a
  // joint back half a turn.
  if (turn.from[0] != turn.to[0]) TurnQueuedBlocks(v, block, turn);
  return entry.target;
}

int64_t RtVirtualThirdJointTarget(const RtCoreDescriptor& core, const RtMotionBlock& block,
                                  const RtBlockAxisEntry& entry, int64_t target, bool atEnd) {
  if (block.extra == nullptr || entry.axis == nullptr) return target;
  const double shift = entry.axis->offsets[2];
  const double t = static_cast<double>(target) - shift;
  const int p = PairOf(entry.flags);
  double orientation = block.extra->pairOrientation[p];
  if (atEnd && entry.axis->owner != nullptr) {
    // At the end the arm stands at its joints' end values, not where the last cycle left it.
    const RtAxis& v = *entry.axis->owner;
    double end[2] = {block.extra->pairJoints[p][0], block.extra->pairJoints[p][1]};
    RtForEachBlockEntry(block, [&](const RtBlockAxisEntry& e) {
      if (!Has(e.flags, kCoordinate) || PairOf(e.flags) != p || e.axis == nullptr) return;
      const int role = e.axis->compositeSlot;
      if (role == 1 || role == 2)
        end[role - 1] = static_cast<double>(e.target) - e.axis->offsets[2];
    });
    orientation = RtPairOrientation(v, end[0], end[1]);
  }
  return RtRoundToInteger<int64_t>(Near(t, t - orientation, TurnOf(core)) + shift);
}
