#include "driver/core/motion/rt_virtual_targets.h"

#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_angles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/motion/rt_motion_targets.h"
#include "driver/core/motion/rt_virtual_pairs.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kConflict = 18;
constexpr int16_t kOutside = 19;
constexpr int16_t kBadRequest = 16;
constexpr int kMostPairs = 2;

bool IsVirtual(const RtAxis& a) { return Has(a.compositeFlags, kRtCompositeVirtual); }

// The slot of the virtual axis's joint: 0 abscissa, 1 ordinate, 2 rotary; -1 none.
int SlotOf(const RtAxis& v) {
  if (Has(v.compositeFlags, kRtCompositeAbscissa)) return 0;
  if (Has(v.compositeFlags, kRtCompositeOrdinate)) return 1;
  if (Has(v.compositeFlags, uint32_t{1u << 3})) return 2;
  return -1;
}

// Whether the block starts a joint where the blocks queued ahead of it leave the joint (its
// held command position): only when one of them moves it. Otherwise the held position is what
// an earlier move left, and a joint moved since (a positioning move, a hold's return) would be
// taken back there in one cycle.
bool FromBlocksAhead(const RtMotionBuild& build, const RtAxis& joint) {
  return Has(build.frame->kind, kRtMotionQueued) && RtMovedByBlocksAhead(build, joint);
}

// Where the block takes a joint to stand when it starts.
int64_t Current(const RtMotionBuild& build, const RtAxis& joint) {
  return FromBlocksAhead(build, joint) ? joint.heldCommandPosition : joint.commandedPosition;
}

RtPairPosition PairNow(const RtMotionBuild& build, const RtAxis& v) {
  int64_t positions[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (v.physical[i] != nullptr) positions[i] = Current(build, *v.physical[i]);
  }
  return RtVirtualAxisPosition(*build.core, v, positions);
}

double Orientation(const RtAxis& v, double j1, double j2) { return RtPairOrientation(v, j1, j2); }

// The tool's orientation on the pair of v: its third joint plus the arm's orientation, taken
// nearest to the joint (counts, with the joint's shift).
int64_t RotaryCoordinate(const RtMotionBuild& build, const RtAxis& v) {
  const RtAxis* third = v.physical[2];
  if (third == nullptr || v.physical[0] == nullptr || v.physical[1] == nullptr) return 0;
  const double c1 = static_cast<double>(Current(build, *v.physical[0])) - v.physical[0]->offsets[2];
  const double c2 = static_cast<double>(Current(build, *v.physical[1])) - v.physical[1]->offsets[2];
  const double c3 = static_cast<double>(Current(build, *third)) - third->offsets[2];
  const int64_t r = static_cast<int64_t>(build.core->config->resolution.countsPerUnit);
  const int64_t o = RtRoundToInteger<int64_t>(Orientation(v, c1, c2) + c3);
  return RtNearestEquivalent(RtRoundToInteger<int64_t>(c3), o, r) +
         RtRoundToInteger<int64_t>(third->offsets[2]);
}

// A third joint whose pair has no rotary axis: its pair stands in for that axis.
bool StandsForRotary(const RtAxis& pair, const RtAxis& joint) {
  return pair.physical[2] == &joint && Has(joint.modeA, kRtModeAThirdWithoutRotary);
}

double HalfTurnOf(const RtMotionBuild& build) { return build.core->config->resolution.halfTurn; }

int64_t Nearest(const RtMotionBuild& build, double current, double target) {
  const auto r = static_cast<int64_t>(build.core->config->resolution.countsPerUnit);
  return RtNearestEquivalent(RtRoundToInteger<int64_t>(current), RtRoundToInteger<int64_t>(target),
                             r);
}

// One pair of the move: its entries by slot (null: not named).
struct PairMove {
  const RtAxis* pair = nullptr;  // the first virtual axis met (it carries kind and arms)
  int entries[3] = {-1, -1, -1};
  int fourth = -1;  // the entry of the pair's fourth joint, named directly; -1 none
};

// Where the pair's fourth joint is to stand (less its shift): its target when the move names
// it, else where it stands. 0 without one.
double FourthJoint(const RtMotionBuild& build, const PairMove& move) {
  const RtAxis* j4 = move.pair->physical[3];
  if (j4 == nullptr) return 0.0;
  const int64_t at = move.fourth >= 0 ? build.axes[move.fourth].target : Current(build, *j4);
  return static_cast<double>(at) - j4->offsets[2];
}

// The pair's joint targets; the entries of the move become the joints'.
int16_t Transform(RtMotionBuild& build, const PairMove& move) {
  RtCoreDescriptor& core = *build.core;
  const RtAxis& v = *move.pair;
  RtAxis* joint[3] = {v.physical[0], v.physical[1], v.physical[2]};
  if (joint[0] == nullptr || joint[1] == nullptr) return kConflict;
  const double shift[3] = {joint[0]->offsets[2], joint[1]->offsets[2],
                           joint[2] != nullptr ? joint[2]->offsets[2] : 0.0};
  const double c1 = static_cast<double>(Current(build, *joint[0])) - shift[0];
  double c2 = static_cast<double>(Current(build, *joint[1])) - shift[1];
  if (Has(v.kindWord, kRtPairCoupled)) c2 -= v.kinematicSign * c1;
  const RtPairPosition now = PairNow(build, v);
  double xy[2] = {now.x, now.y};
  for (int s = 0; s < 2; ++s) {
    const int i = move.entries[s];
    if (i < 0) continue;
    const RtMotionBuildAxis& a = build.axes[i];
    xy[s] = static_cast<double>(a.target);
    if (RtCheckTravel(core, *a.axis, xy[s] - a.axis->offsets[0]).result != 0) return kOutside;
  }
  const double turn = 2.0 * HalfTurnOf(build);
  // A fourth joint carries the arm along y: the arm reaches the rest.
  const double j4 = RtPairFourthOnY(v) ? FourthJoint(build, move) : 0.0;
  RtPairInverseRequest rq{{xy[0], xy[1] - j4}, 0, true, 0.0};
  if (Has(v.kindWord, kRtPairCrank)) {
    const double m = std::fmod(std::fmod(c1, turn) + turn, turn);
    if (m >= HalfTurnOf(build)) rq.options |= kRtCrankReverse;
  } else if (Has(v.kindWord, kRtPairOnCarriage)) {
    if (xy[0] - static_cast<double>(Current(build, *joint[1])) >= 0) rq.options |= kRtElbowOther;
  } else if (!Has(v.kindWord, kRtPairRotaryLinear)) {
    double reduced = std::remainder(c2, turn);  // into -180..180 degrees
    if (reduced >= 0) rq.options |= kRtElbowOther;
  }
  const RtPairInverseResult joints = RtPairInverse(RtPairArmsOf(core, v), rq);
  if (!joints.hasJoints || joints.status != RtKinematicsStatus::kOk || !std::isfinite(joints.j1) ||
      !std::isfinite(joints.j2)) {
    return kOutside;
  }
  double j1 = joints.j1, j2 = joints.j2;
  if (Has(v.kindWord, kRtPairCoupled)) j2 += v.kinematicSign * j1;
  const bool twoRotary = !Has(v.kindWord, kRtPairRotaryLinear | kRtPairOnCarriage | kRtPairCrank);
  int64_t target[3] = {};
  target[0] = Nearest(build, c1, j1) + RtRoundToInteger<int64_t>(shift[0]);
  target[1] = (twoRotary ? Nearest(build, c2, j2) : RtRoundToInteger<int64_t>(j2)) +
              RtRoundToInteger<int64_t>(shift[1]);
  const int64_t now1 = Current(build, *joint[0]);
  const uint32_t options = build.frame->options;
  const int64_t fullTurn = RtRoundToInteger<int64_t>(turn);
  if (std::llabs(target[0] - now1) > 1) {
    if (Has(options, kRtMotionFirstJointPlus) && target[0] - now1 >= 0) target[0] -= fullTurn;
    if (Has(options, kRtMotionFirstJointMinus) && target[0] - now1 <= 0) target[0] += fullTurn;
  }
  // A third joint the move does not name is taken in where the tool stands: it keeps the
  // tool's orientation while the arm turns.
  const bool takeIn = move.entries[2] < 0 && joint[2] != nullptr &&
                      (RtPairAxisOfSlot(core, v, 2) != nullptr || StandsForRotary(v, *joint[2]));
  if ((move.entries[2] >= 0 || takeIn) && joint[2] != nullptr) {
    const double rotary = takeIn ? static_cast<double>(RotaryCoordinate(build, v))
                                 : static_cast<double>(build.axes[move.entries[2]].target);
    const double wanted = rotary - shift[2] - Orientation(v, j1, j2);
    target[2] = Nearest(build, rotary, wanted) + RtRoundToInteger<int64_t>(shift[2]);
  }
  // The entries become the joints'; a joint whose coordinate was not named is appended.
  for (int s = 0; s < 3; ++s) {
    if (joint[s] == nullptr || (s == 2 && move.entries[2] < 0 && !takeIn)) continue;
    int i = move.entries[s];
    if (i < 0) {
      if (build.axisCount >= kRtMotionFrameEntries) return kConflict;
      i = build.axisCount++;
      build.axes[i] = RtMotionBuildAxis{};
      for (int named : move.entries) {
        if (named >= 0) build.axes[i].entry = build.axes[named].entry;
      }
    }
    RtMotionBuildAxis& a = build.axes[i];
    a.axis = joint[s];
    a.stateFlags = joint[s]->stateFlags;
    a.startFlags = joint[s]->startFlags;
    a.heldCommandPosition = joint[s]->heldCommandPosition;
    a.start = FromBlocksAhead(build, *joint[s])            ? joint[s]->heldCommandPosition
              : Has(joint[s]->stateFlags, kRtStateServoOn) ? joint[s]->commandedPosition
                                                           : joint[s]->actualPosition;
    a.target = target[s];
    a.distance = static_cast<double>(a.target - a.start);
  }
  return kOk;
}

}  // namespace

int64_t RtVirtualStart(const RtMotionBuild& build, const RtAxis& v) {
  const RtPairPosition now = PairNow(build, v);
  switch (SlotOf(v)) {
    case 0:
      return RtRoundToInteger<int64_t>(now.x);
    case 1:
      return RtRoundToInteger<int64_t>(now.y);
    default:
      return RotaryCoordinate(build, v);
  }
}

namespace {

// The pairs the move names, each with its entries by slot; 18 as the collection finds it.
int16_t CollectPairs(const RtMotionBuild& build, PairMove (&pairs)[kMostPairs], int& count) {
  count = 0;
  for (uint16_t i = 0; i < build.axisCount; ++i) {
    const RtAxis& axis = *build.axes[i].axis;
    if (!IsVirtual(axis)) continue;
    const RtAxis* first = axis.physical[0];
    const int slot = SlotOf(axis);
    if (first == nullptr || slot < 0) return kConflict;
    int p = 0;
    while (p < count && pairs[p].pair->physical[0] != first) ++p;
    if (p == count) {
      if (count == kMostPairs) return kConflict;
      pairs[count++].pair = &axis;
    }
    if (pairs[p].entries[slot] >= 0) return kConflict;
    pairs[p].entries[slot] = static_cast<int>(i);
  }
  // A joint named directly beside its pair; the fourth joint (a carriage) may be.
  for (uint16_t i = 0; i < build.axisCount; ++i) {
    const RtAxis& axis = *build.axes[i].axis;
    if (IsVirtual(axis)) continue;
    for (int p = 0; p < count; ++p) {
      const RtAxis* const(&joints)[4] = pairs[p].pair->physical;
      if (joints[3] == &axis) {
        pairs[p].fourth = static_cast<int>(i);
        continue;
      }
      if (StandsForRotary(*pairs[p].pair, axis) && pairs[p].entries[2] < 0) {
        pairs[p].entries[2] = static_cast<int>(i);
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        if (joints[k] == &axis) return kConflict;
      }
    }
  }
  return kOk;
}

// An entry appended for a coordinate the move does not name: it stays where it stands.
int AppendStanding(RtMotionBuild& build, RtAxis& v, const RtMotionFrameEntry* entry,
                   int64_t start) {
  if (build.axisCount >= kRtMotionFrameEntries) return -1;
  const int i = build.axisCount++;
  RtMotionBuildAxis& a = build.axes[i];
  a = RtMotionBuildAxis{};
  a.axis = &v;
  a.entry = entry;
  a.stateFlags = v.stateFlags;
  a.startFlags = v.startFlags;
  a.heldCommandPosition = v.heldCommandPosition;
  a.start = a.target = start;
  a.distance = 0;
  return i;
}

// The marks every entry of the pair carries into the block.
uint32_t PairMarks(const RtMotionBuild& build, const RtAxis& v, int pair) {
  const RtAxis& j1 = *v.physical[0];
  const RtAxis& j2 = *v.physical[1];
  const double c1 = static_cast<double>(Current(build, j1)) - j1.offsets[2];
  double c2 = static_cast<double>(Current(build, j2)) - j2.offsets[2];
  if (Has(v.kindWord, kRtPairCoupled)) c2 -= v.kinematicSign * c1;
  uint32_t marks = pair == 0 ? kRtEntryFirstPair : kRtEntrySecondPair;
  if (Has(v.kindWord, kRtPairRotaryLinear)) marks |= kRtEntryArmLinear;
  if (Has(v.kindWord, kRtPairOnCarriage)) marks |= kRtEntryArmCarriage;
  if (Has(v.kindWord, kRtPairCrank)) marks |= kRtEntryArmCrank;
  const double turn = 2.0 * HalfTurnOf(build);
  if (Has(v.kindWord, kRtPairCrank)) {
    const double m = std::fmod(std::fmod(c1, turn) + turn, turn);
    if (m >= HalfTurnOf(build)) marks |= kRtEntryCrankReverse;
  } else if (!Has(v.kindWord, kRtPairRotaryLinear | kRtPairOnCarriage)) {
    if (std::remainder(c2, turn) >= 0) marks |= kRtEntryElbow;
  }
  if (c2 < 0) marks |= kRtEntrySecondNegative;
  return marks;
}

}  // namespace

int64_t RtVirtualJointNow(const RtMotionBuild& build, const RtAxis& joint) {
  return Current(build, joint);
}

int16_t RtTransformVirtualTargets(RtMotionBuild& build) {
  PairMove pairs[kMostPairs];
  int count = 0;
  if (int16_t s = CollectPairs(build, pairs, count); s != kOk) return s;
  for (int p = 0; p < count; ++p) {
    if (int16_t s = Transform(build, pairs[p]); s != kOk) return s;
  }
  return kOk;
}

int16_t RtCollectVirtualPath(RtMotionBuild& build) {
  // A virtual circle never comes from the interpreter, and its path is not settled.
  if (Has(build.frame->kind, kRtMotionCircular)) return kBadRequest;
  PairMove pairs[kMostPairs];
  int count = 0;
  if (int16_t s = CollectPairs(build, pairs, count); s != kOk) return s;
  for (int p = 0; p < count; ++p) {
    PairMove& move = pairs[p];
    const RtAxis& v = *move.pair;
    if (v.physical[0] == nullptr || v.physical[1] == nullptr) return kConflict;
    const RtMotionFrameEntry* entry = nullptr;
    for (int named : move.entries) {
      if (named >= 0) entry = build.axes[named].entry;
    }
    const bool third = v.physical[2] != nullptr;
    if (const int i = move.entries[2]; i >= 0 && !IsVirtual(*build.axes[i].axis)) {
      // A third joint named for the missing rotary axis: its value is the tool's orientation.
      RtMotionBuildAxis& a = build.axes[i];
      const int64_t start = RotaryCoordinate(build, v);
      if (Has(build.frame->kind, kRtMotionDistances)) a.target = start + (a.target - a.start);
      a.start = start;
      a.distance = static_cast<double>(a.target - a.start);
    }
    for (int slot = 0; slot < (third ? 3 : 2); ++slot) {
      if (move.entries[slot] >= 0) continue;
      RtAxis* missing = RtPairAxisOfSlot(*build.core, v, slot);
      if (missing == nullptr && slot < 2) return kConflict;
      int64_t start = 0;
      if (missing != nullptr) {
        start = RtVirtualStart(build, *missing);
      } else {
        // The third joint stands for the missing rotary axis and keeps the tool as it is.
        if (!StandsForRotary(v, *v.physical[2])) continue;
        missing = v.physical[2];
        start = RotaryCoordinate(build, v);
      }
      move.entries[slot] = AppendStanding(build, *missing, entry, start);
      if (move.entries[slot] < 0) return kConflict;
      if (slot == 2) build.axes[move.entries[slot]].entryFlags |= kRtEntryThirdAppended;
    }
    uint32_t marks = PairMarks(build, v, p);
    if (move.entries[2] >= 0) marks |= kRtEntryPairHasThird;
    for (int slot = 0; slot < 3; ++slot) {
      const int i = move.entries[slot];
      if (i < 0) continue;
      build.axes[i].entryFlags |= marks | (slot < 2 ? kRtEntryVirtualPhysical : kRtEntryThirdJoint);
    }
    const RtPairPosition now = PairNow(build, v);
    build.virtualStart[p][0] = now.x;
    build.virtualStart[p][1] = now.y;
    build.virtualStart[p][2] =
        move.entries[2] >= 0 ? static_cast<double>(build.axes[move.entries[2]].start) : 0.0;
  }
  return kOk;
}
