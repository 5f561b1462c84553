/*
 * Runs once per block on the condition level and decides whether the condition that block waits
 * for has come: an input, an analog value, a press at rest or a probe latch. RtConditionTask
 * builds a ConditionPass for the call. Evaluate() picks the outcome, then Met() acts on the
 * handle's blocks and Finish() takes the block off the level. What must last between passes lives
 * in the block, its handle and its axes. A probe move may also need its end moved, by
 * RtRetargetProbeMove, and a block that fires while moving gets its length afresh from
 * RtFlyingStartLength.
 */
#include "driver/core/levels/rt_condition_level.h"

#include <cmath>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_pair_transform.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/motion/rt_block_services.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"

namespace {

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Bits of the handle's optionMark. Met() sets the first two and tests the third to choose between
// holding the handle and firing.
constexpr uint16_t kMarkMet = Bit(0);
constexpr uint16_t kMarkNegative = Bit(2);
constexpr uint16_t kMarkHoldOnCondition = kRtOptionMark;
// Bits of the handle's optionFlags. The fired bit is also one of the two blending-off bits, so it
// counts as fired only while the other is clear.
constexpr uint16_t kOptionFired = kRtBlendingOff4;
constexpr uint16_t kOptionHeld = kRtZeroOverrideHold;
constexpr uint16_t kConfig2FinishJogConditions = Bit(1);
constexpr uint16_t kConfig2CommandPositions = Bit(10);

// Goes into optionMark with kMarkMet: a probe start leaves 8 + 1 = 9, and 13 when the condition
// distance is negative.
constexpr uint16_t kProbeMet = 8;
constexpr double kRestBand = 0.06;  // x R: the press's band of rest

// A probe start: the block arms its axes' probe latches. Code 26 names no input of its own
// (a probe move without an input point): its trigger is the latch too.
bool ArmsProbes(const RtMotionBlock& b) {
  if (Has(b.flags[3], kRtBlock4ConditionOption0)) return true;
  const uint16_t kinds = kRtConditionValue | kRtConditionAtMost | kRtConditionPress;
  // The value and press kinds bring a trigger of their own, so they do not fall back on the latch.
  return Has(b.flags[4], kRtBlock5Codes26And27) && b.conditionPoint == 0 &&
         !Has(b.conditionFlags, kinds);
}

int16_t TableAnalogRead(uint16_t point, int16_t* value) {
  return static_cast<int16_t>(RtReadAnalogInput(point, value));
}
// Shared by all blocks and never null: the installer puts the table reader back when it is given
// null.
RtConditionAnalogRead gAnalogRead = TableAnalogRead;

// kWait marks the block as waiting and keeps it on the level; kReturn keeps it there with its
// marks untouched; kFinish takes it off without firing; kMet fires the condition.
enum class Pass { kWait, kFinish, kMet, kReturn };

// Lives for one pass only, so a count or state kept in a member here would be lost by the next
// cycle.
class ConditionPass {
 public:
  ConditionPass(RtCoreDescriptor& core, RtMotionBlock& block)
      : core_(core), b_(block), h_(block.handle) {}

  void Run() {
    // Taken before Evaluate() because the waiting bit that tells a first pass from a later one is
    // set at the end of this function.
    first_ = FirstPass();
    // A block's first pass starts its counts afresh (a reused record keeps its last ones).
    if (first_) {
      b_.settleCount = 0;
      b_.startDebounce = 0;
    }
    switch (Evaluate()) {
      case Pass::kWait:
        // Also read when a homing search is stopped: without this mark StartedOnItsSwitch may take
        // the search to have begun on its switch, and the release move gets a longer distance.
        Set(b_.conditionFlags, kRtConditionWaiting);
        return;
      case Pass::kReturn:
        return;
      case Pass::kFinish:
        Finish();
        return;
      case Pass::kMet:
        Met(met_);
        return;
    }
  }

 private:
  double R() const { return core_.config->resolution.countsPerUnit; }
  bool FirstPass() const { return !Has(b_.conditionFlags, kRtConditionWaiting); }

  // The order of the tests is the priority: states that end or suspend the wait come first, and
  // the trigger itself is read only when none of them applies.
  Pass Evaluate() {
    uint16_t* f = b_.flags;
    if (Has(f[3], kRtBlock4JogLike) && Has(core_.config->flags2, kConfig2FinishJogConditions)) {
      return Pass::kFinish;
    }
    if (Has(f[0], kRtBlock1Homing) && Has(f[4], kRtBlock5PressMet)) return PressHoming();
    // Must come before the test of the fired bit. Met() sets that bit while the retarget still
    // waits for the path to stop, and the block would otherwise leave the level with its end not
    // yet moved.
    if (Has(f[4], kRtBlock5RetargetRunning)) {
      RtRetargetProbeMove(core_, b_);
      return Has(f[4], kRtBlock5RetargetRunning) ? Pass::kWait : Pass::kFinish;
    }
    if (h_ != nullptr) {
      // Bit 4 with bit 5 is blending off, not a fired condition.
      if ((h_->optionFlags & (kOptionFired | kRtBlendingOff5)) == kOptionFired) {
        // Another block's condition has fired for the handle, so this one leaves the level without
        // firing.
        return Pass::kFinish;
      }
      if (Has(h_->optionFlags, kOptionHeld)) return Pass::kReturn;
    }
    // A block still waiting for its synchronous start does not look at its trigger; it leaves only
    // when it is asked to stop while also marked as waiting on a level.
    if (Has(f[0], kRtBlock1StartSync)) {
      return Has(f[0], kRtBlockStopRequested) && Has(f[1], kRtBlock2LevelWaiting) ? Pass::kFinish
                                                                                  : Pass::kReturn;
    }
    if (Has(f[1], kRtBlock2LevelWaiting)) return Pass::kFinish;
    if (ArmsProbes(b_)) return ProbeStart();
    // A press is told by bit 7 alone: an output move without a sign sets no other bit.
    const uint16_t kind = b_.conditionFlags;
    if (Has(kind, kRtConditionPress)) return Press();
    if (Has(kind, kRtConditionValue | kRtConditionAtMost)) {
      return ValueMet() ? Pass::kMet : Pass::kWait;
    }
    // Compared with 1 so that an unbound or unreadable input (-1) waits instead of firing.
    return InputActive() == 1 ? Pass::kMet : Pass::kWait;
  }

  // 1 active, 0 inactive, -1 unbound or unreadable.
  int InputActive() const {
    if (b_.conditionPoint == 0) return -1;
    const uint8_t level = Has(b_.conditionFlags, kRtConditionActiveHigh) ? 1 : 0;
    // The low byte of the condition value is the bit mask within the input point.
    const uint8_t mask = static_cast<uint8_t>(b_.conditionValue & 0xFF);
    return RtTestBit(level, mask, b_.conditionPoint);
  }

  bool ValueMet() const {
    int16_t read = 0;
    // A failed read counts as 0.
    if (gAnalogRead(static_cast<uint16_t>(b_.conditionPoint), &read) != 0) read = 0;
    // Compared unsigned: a raw reading of -1 stands as 65535, above any smaller threshold.
    const auto value = static_cast<uint16_t>(read);
    const auto threshold = static_cast<uint16_t>(b_.conditionValue);
    return Has(b_.conditionFlags, kRtConditionAtMost) ? value <= threshold : value >= threshold;
  }

  Pass PressHoming() {
    Set(b_.conditionFlags, kRtConditionMet);
    // Set here ahead of Met(), which sets it again only when the handle is not to be held.
    if (h_ != nullptr) Set(h_->optionFlags, kOptionFired);
    met_ = 0;
    return Pass::kMet;
  }

  // The cosine of the axis's entry in the block; 0 when it has none.
  double CosineOf(const RtAxis& axis) const {
    RtBlockAxisCursor cursor;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(b_, cursor)) {
      if (e->axis == &axis) return e->cosine;
    }
    return 0;
  }

  // Presses with a fixed output and waits until the axis delivers exactly that output and stays at
  // rest for enough successive cycles. One cycle that fails either test starts the count again.
  Pass Press() {
    auto* axis = static_cast<RtAxis*>(const_cast<void*>(b_.conditionSource));
    RtMotionBlock* c = RtConditionCountersOf(b_);
    if (axis == nullptr || axis->position == nullptr) return Pass::kWait;
    RtAxisPosition& p = *axis->position;
    p.optionFlags = static_cast<uint16_t>(p.optionFlags | kRtLoopPressActive);
    // With 1000 counts per unit the band is 60 counts.
    const double band = kRestBand * R();
    // At the end of its path the axis may still trail behind; the fixed output is not worked out
    // until the following error is within the band.
    const bool lagging = Has(b_.flags[0], kRtBlockAtEnd) &&
                         std::fabs(static_cast<double>(p.followingErrors[0])) > band;
    if (!lagging && !Has(b_.flags[3], kRtBlock4FixedOutputSet)) {
      // Worked out once per block: the integrator changes from cycle to cycle, and a target that
      // followed it could not be settled on.
      Set(b_.flags[3], kRtBlock4FixedOutputSet);
      const double sign = CosineOf(*axis) * p.outputScale < 0 ? -1.0 : 1.0;
      // The sign follows the direction of travel and the output scale. A value of 500 against a
      // negative cosine, with a positive scale and an integrator of 20, gives -480.
      const double fixed = b_.conditionValue * sign + p.integrator;
      p.fixedOutput = RtRoundToInteger<int32_t>(fixed);
    }
    const double moved = std::fabs(static_cast<double>(p.actualCopy - axis->previousActual));
    if (axis->integerOutput != p.fixedOutput || moved > band) {
      c->settleCount = 0;
      p.optionFlags = static_cast<uint16_t>(p.optionFlags & ~kRtLoopFixedOutput);
      return Pass::kWait;
    }
    // Stops at the maximum, since a wrap to 0 would lose a finished settling.
    if (c->settleCount < UINT16_MAX) ++c->settleCount;
    if (c->settleCount >= kRtPressMinimumCycles) {
      p.optionFlags = static_cast<uint16_t>(p.optionFlags | kRtLoopFixedOutput);
    }
    // The block's own settle time counts only when it is longer than the minimum; the loop's fixed
    // output is already switched on at the minimum.
    const uint16_t required =
        c->settleCycles > kRtPressMinimumCycles ? c->settleCycles : kRtPressMinimumCycles;
    if (c->settleCount < required) return Pass::kWait;
    if (Has(b_.flags[0], kRtBlock1Homing)) {
      Set(b_.conditionFlags, kRtConditionMet);
      // Remembered in the block, so that a later pass of the same search fires at once without
      // measuring the press again.
      Set(b_.flags[4], kRtBlock5PressMet);
      return PressHoming();
    }
    met_ = 0;
    return Pass::kMet;
  }

  // The binding sets the word for an axis whose feedback adapter serves probe latches.
  static bool HasProbe(const RtAxis& axis) { return axis.probeInput != 0; }

  // A latch taken by an armed axis (level 5 converted it): the trigger. The axes that took
  // none are referred to where they stand now.
  bool LatchTaken() {
    bool taken = false;
    RtBlockAxisCursor cursor;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(b_, cursor)) {
      const RtAxis* axis = e->axis;
      if (axis != nullptr && HasProbe(*axis) && Has(axis->latchFlags, kRtLatchProbeConverted)) {
        taken = true;
      }
    }
    if (!taken) return false;
    // A second walk, because the other axes may be given a reference only once it is certain that
    // some axis has triggered. Axes with a converted latch keep it.
    RtBlockAxisCursor again;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(b_, again)) {
      RtAxis* axis = e->axis;
      if (axis == nullptr || (HasProbe(*axis) && Has(axis->latchFlags, kRtLatchProbeConverted)))
        continue;
      axis->latchedPosition = ReferenceNow(*axis);
    }
    return true;
  }

  // The first pass arms the probes and later ones wait for the trigger: the latch itself, or a
  // debounced start input when kRtBlock4ConditionOption1 is set.
  Pass ProbeStart() {
    uint16_t* f = b_.flags;
    RtMotionBlock* c = RtConditionCountersOf(b_);
    if (!Has(f[3], kRtBlock4NoProbe)) {
      bool any = false;
      const bool first = FirstPass();
      RtBlockAxisCursor cursor;
      while (RtBlockAxisEntry* e = RtNextBlockAxis(b_, cursor)) {
        RtAxis* axis = e->axis;
        if (axis == nullptr || !HasProbe(*axis)) continue;
        any = true;
        if (!first) {
          // The request is raised again on each pass until the latch has been converted.
          if (!Has(axis->latchFlags, kRtLatchProbeConverted)) {
            Set(axis->handshakeFlags, kRtHandshakeProbeRequest);
          }
          continue;
        }
        c->startDebounce = 0;
        // A latch left from an earlier move would otherwise count as this block's trigger.
        Clear(axis->latchFlags, kRtLatchProbeConverted);
        Set(axis->handshakeFlags, kRtHandshakeProbeRequest);
        if (Has(f[4], kRtBlock5ProbeFirstInput)) Set(axis->startFlags, kRtStartProbeFirstInput);
      }
      if (!any) {
        // No axis of the block has a probe: later passes skip the arming and go straight to the
        // start input, if there is one.
        Set(f[3], kRtBlock4NoProbe);
        return Pass::kWait;
      }
    }
    if (!Has(f[3], kRtBlock4ConditionOption1)) {
      // Without a start input the probe itself ends the wait.
      if (first_ || Has(f[3], kRtBlock4NoProbe) || !LatchTaken()) return Pass::kWait;
      met_ = kProbeMet;
      return Pass::kMet;
    }
    const int input = InputActive();
    if (input == -1 && b_.conditionPoint == 0) {
      c->startDebounce = kRtProbeStartCycles + 1;  // an unbound start input passes at once
    } else if (input == 1) {
      if (c->startDebounce < UINT16_MAX) ++c->startDebounce;
    } else {
      // A bound input that cannot be read (-1) lands here too and breaks the run of active passes.
      c->startDebounce = 0;
    }
    // The count must exceed the limit: were it 4, the fifth successive active pass would start the
    // move.
    if (c->startDebounce <= kRtProbeStartCycles) return Pass::kWait;
    RtBlockAxisCursor cursor;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(b_, cursor)) {
      // The input is the trigger here, so every axis is referred to its place now, even one that
      // has taken a latch.
      if (e->axis != nullptr) e->axis->latchedPosition = ReferenceNow(*e->axis);
    }
    met_ = kProbeMet;
    return Pass::kMet;
  }

  int64_t ReferenceNow(const RtAxis& axis) const {
    return Has(core_.config->flags2, kConfig2CommandPositions) ? axis.commandedPosition
                                                               : axis.actualPosition;
  }

  // Wider than standing still: a block at its end, blending, with a block before it or with a
  // running one behind it counts too. Met() marks these as condition moves, and
  // RtFlyingStartLength then leaves their length and path speed alone.
  bool Stands() const {
    if (b_.pathSpeed == 0) return true;
    if (Has(b_.blockKind, 0x80) || Has(b_.flags[0], kRtBlockAtEnd) || b_.blendKind != 0)
      return true;
    if (b_.previous != nullptr) return true;
    const RtMotionBlock* next = b_.next;
    return next != nullptr && Has(next->flags[0], kRtBlockStarted) &&
           !Has(next->flags[5], kRtBlock6Held);
  }

  void Met(uint16_t flagValue) {
    uint16_t* f = b_.flags;
    // Comes first because the retarget flags it leaves decide below which blocks are asked to stop
    // and whether this one stays on the level.
    if (Has(f[4], kRtBlock5Codes26And27)) RtRetargetProbeMove(core_, b_);
    if (Has(f[3], kRtBlock4JogLike)) {
      Set(f[3], kRtBlock4JogMet);
      if (h_ != nullptr) {
        Set(h_->optionMark, kMarkMet);
        Set(h_->optionFlags, kOptionFired);
      }
      // A jog fires for its handle but asks no block to stop.
      Finish();
      return;
    }
    bool held = false;
    if (h_ != nullptr) {
      Set(h_->optionMark, static_cast<uint16_t>(flagValue | kMarkMet));
      if (b_.conditionDistance < 0) Set(h_->optionMark, kMarkNegative);
      if (Has(h_->optionMark, kMarkHoldOnCondition)) {
        held = true;
        Set(h_->optionFlags, kOptionHeld);
        h_->speedOverride = 0;
        // The next pass that evaluates the block after the hold then counts as its first and
        // starts the counts afresh.
        Clear(b_.conditionFlags, kRtConditionWaiting);
      } else {
        Set(h_->optionFlags, kOptionFired);
      }
      for (RtMotionBlock* other = h_->firstBlock; other != nullptr; other = other->next) {
        Clear(other->flags[0], kRtBlockProfileValid);
        if (!held) Clear(other->flags[0], kRtBlock1StartSync);
        // A block whose new end is already in place runs on to it. One that must first stop to
        // turn round carries both bits, so the running bit is tested first.
        if (Has(other->flags[4], kRtBlock5RetargetRunning) ||
            !Has(other->flags[4], kRtBlock5Retargeted)) {
          Set(other->flags[0], kRtBlockStopRequested);
        }
      }
    }
    // A homing search needs no new length: it is stopped, and RtCompleteBlockStopped then decides
    // whether it becomes the release move.
    if (!Has(f[0], kRtBlock1Homing)) {
      Set(f[0], kRtBlockStopCondition);
      if (Stands()) Set(f[2], kRtBlock3ConditionMove);
      // Stays on the level; Evaluate() repeats the retarget on each pass until the path has
      // stopped.
      if (Has(f[4], kRtBlock5RetargetRunning)) return;
      if (!Has(f[4], kRtBlock5Retargeted)) {
        RtFlyingStartLength(b_);
        // A held block stays on the level too, to be evaluated again once the hold bit is gone.
        if (held) return;
      }
    }
    Finish();
  }

  void Finish() {
    uint16_t* f = b_.flags;
    RtPostTaskRemove(*core_.state, RtLevel::kCondition, &b_);
    Set(f[1], kRtBlock2LevelFinished);
    // A block of this kind is over with its condition, so it goes on to the completion level with
    // its end code.
    if (Has(f[3], kRtBlock4NoOutput)) {
      b_.endCode = kRtConditionWaitEndCode;
      RtPostTaskInsert(*core_.state, RtLevel::kCompletion, &b_);
      Set(f[1], kRtBlock2CompletionPosted);
    }
    if (Has(f[3], kRtBlock4JogLike) && b_.holdsJogCount != 0) {
      // Cleared with the countdown, so a block gives back its share of the jog count once, and the
      // count does not fall below 0.
      b_.holdsJogCount = 0;
      if (core_.config->jogCount > 0) --core_.config->jogCount;
    }
  }

  RtCoreDescriptor& core_;
  RtMotionBlock& b_;
  RtMotionHandle* h_;
  uint16_t met_ = 0;
  bool first_ = false;
};

}  // namespace

// Moves the end of a probe move to a set distance from the trigger point. The first blend
// parameter is that distance, the second the window in which a trigger is accepted and the third
// the new speed. A negative distance lies back behind the trigger point, so the path must stop
// before it can turn; until then the running flag asks for another call.
void RtRetargetProbeMove(RtCoreDescriptor& core, RtMotionBlock& block) {
  uint16_t* f = block.flags;
  const double P0 = block.blendParameters[0];
  const double W = block.blendParameters[1];
  const bool commandPositions = Has(core.config->flags2, kConfig2CommandPositions);
  double D = 0;
  {
    // While a retarget runs the reference must stay at the trigger point; taken again, it would
    // move along with the braking axis. For armed probes the reference was already written before
    // this call.
    const bool takeActual = !ArmsProbes(block) && !Has(f[4], kRtBlock5RetargetRunning);
    RtBlockAxisCursor cursor;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(block, cursor)) {
      RtAxis* axis = e->axis;
      if (axis == nullptr) continue;
      if (takeActual) {
        axis->latchedPosition = commandPositions ? axis->commandedPosition : axis->actualPosition;
      }
      // The path still to go from the trigger point to the old end.
      D += static_cast<double>(e->target - axis->latchedPosition) * e->cosine;
    }
  }
  double P = P0;
  const bool running = Has(f[4], kRtBlock5RetargetRunning);
  if (W > 0) {
    // Too early: more path is left than the window allows, so the move keeps its old end. A
    // running retarget has passed this test already.
    if (!running && D > W) return;
  } else if (W == 0) {
    // A window of 0 only stops the move: once the path speed is 0 it counts as retargeted, with
    // its end unchanged.
    Set(f[4], kRtBlock5RetargetRunning);
    if (block.pathSpeed == 0) {
      Clear(f[4], kRtBlock5RetargetRunning);
      Set(f[4], kRtBlock5Retargeted);
    }
    return;
  } else if (!running) {
    // With a distance of 100 and a window of -50, a remaining path of 200 is too early (over 150),
    // one of 80 leaves no room, and one of 120 is accepted.
    if (D > std::fabs(W) + P) return;
    if (P > D) {
      Set(f[4], kRtBlock5NoRoom);
      return;
    }
  }
  Set(f[4], kRtBlock5Retargeted);
  bool reverse = false;
  // The new end is at or behind the trigger point. Trigger at 1000, distance -50, stopped at 1030:
  // the cosine turns to -1, the end becomes 950 and the length 80.
  if (!(P > 0)) {
    if (block.pathSpeed != 0) {
      Set(f[4], kRtBlock5RetargetRunning);
      return;
    }
    P = std::fabs(P);
    block.blendParameters[0] = static_cast<float>(P);
    Clear(f[4], kRtBlock5RetargetRunning);
    reverse = true;
  }
  double S = 0;
  RtBlockAxisCursor cursor;
  while (RtBlockAxisEntry* e = RtNextBlockAxis(block, cursor)) {
    RtAxis* axis = e->axis;
    if (axis == nullptr) continue;
    if (reverse) {
      e->cosine = -e->cosine;
      e->secondCosine = -e->secondCosine;
      e->tangents[0] = -e->tangents[0];
      e->tangents[1] = -e->tangents[1];
      // The way back starts where the axis stopped, so the sum below measures from there and not
      // from the old end.
      e->target = axis->commandedPosition;
    }
    const int64_t oldEnd = e->target;
    const int64_t newEnd = axis->latchedPosition + RtRoundToInteger<int64_t>(e->cosine * P);
    e->target = newEnd;
    e->floatTarget = static_cast<float>(newEnd);
    // How much shorter the path gets. Trigger at 1000, old end 1120, distance 100, cosine 1: the
    // new end is 1100 and the length shrinks by 20.
    S += static_cast<double>(oldEnd - newEnd) * e->cosine;
  }
  if (reverse) {
    block.plannedLength = std::fabs(S);
    block.remainingLength = RtRoundToInteger<int64_t>(std::fabs(S));
  } else {
    block.plannedLength -= S;
    block.remainingLength -= RtRoundToInteger<int64_t>(S);
  }
  block.roundedLength = RtRoundToInteger<int64_t>(block.plannedLength);
  block.speed = block.blendParameters[2];
  // Everything planned for the old end is dropped, the stop request included, so that the block is
  // planned again and runs to the new one.
  Clear(f[1], static_cast<uint16_t>(kRtBlock2BrakingToEnd | kRtBlock2Replan));
  Clear(f[4], kRtBlock5Replanned);
  block.taskLevel = 0;
  Clear(f[0], static_cast<uint16_t>(kRtBlockProfileValid | kRtBlockStopRequested | kRtBlockAtEnd));
}

namespace {

// Where an entry of a block stands on the block's path, where the path ends it and how fast it
// moves there, in the path's own units.
struct PathShare {
  double actual, end, speed;
};

// An entry of a move in a pair's plane carries a joint, but the path is the pair's: the
// joint's coordinate from where the joints stand, the coordinate's end and last step. The
// third joint's coordinate is the tool's orientation, the joint's angle with the arm's.
bool PairShare(const RtMotionBlock& block, const RtBlockAxisEntry& e, PathShare& share) {
  const bool coordinate = Has(e.flags, kRtEntryVirtualPhysical);
  if (!Has(block.blockKind, kRtBlockKindVirtualMove) || block.extra == nullptr ||
      !(coordinate || Has(e.flags, kRtEntryThirdJoint))) {
    // The caller then uses the axis's own position, target and speed.
    return false;
  }
  RtCoreDescriptor* core = RtCoreRoot();
  const RtAxis* joint = e.axis;
  const RtAxis* v = joint->owner;
  if (core == nullptr || v == nullptr || v->physical[0] == nullptr || v->physical[1] == nullptr) {
    return false;
  }
  int64_t positions[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (v->physical[i] != nullptr) positions[i] = v->physical[i]->actualPosition;
  }
  if (!coordinate) {
    const double ratio = Has(v->kindWord, kRtPairCoupled) ? v->kinematicSign : 0.0;
    const double j1 = static_cast<double>(positions[0]) - v->physical[0]->offsets[2];
    // In a coupled pair the first joint's share is taken out of the second: with a sign of 1,
    // joints at 100 and 150 give 50.
    const double j2 = static_cast<double>(positions[1]) - v->physical[1]->offsets[2] - ratio * j1;
    share.actual = static_cast<double>(joint->actualPosition) + RtPairOrientation(*v, j1, j2);
    share.end = static_cast<double>(e.target);
    share.speed = Has(e.flags, kRtEntryThirdAppended) ? 0.0 : joint->speed;
    return true;
  }
  const int slot = joint->compositeSlot == 2 ? 1 : 0;
  const RtPairPosition xy = RtVirtualAxisPosition(*core, *v, positions);
  share.actual = slot == 0 ? xy.x : xy.y;
  share.end = block.extra->pairEnd[Has(e.flags, kRtEntrySecondPair) ? 1 : 0][slot];
  const RtAxis* c = RtPairAxisOfSlot(*core, *v, slot);
  share.speed = c != nullptr && c->position != nullptr ? c->position->lastStep : 0.0;
  return true;
}

}  // namespace

// Gives a block that fires while moving a length measured from where its axes really are, less one
// cycle's travel, and a path speed to match. Axes 300 and 400 from their ends with steps of 3 and
// 4 give 500 - 5 = 495 and a speed of 5.
void RtFlyingStartLength(RtMotionBlock& block) {
  uint16_t* f = block.flags;
  if (!Has(f[2], kRtBlock3ConditionMove) && block.speed != 1.0f) {
    double A = 0, Q = 0;
    RtBlockAxisCursor cursor;
    while (RtBlockAxisEntry* e = RtNextBlockAxis(block, cursor)) {
      const RtAxis* axis = e->axis;
      if (axis == nullptr || Has(axis->modeA, kRtModeASkipFlying)) continue;
      PathShare share{};
      if (!PairShare(block, *e, share)) {
        const double shift =
            Has(axis->stateFlags, kRtStateSubtractReversal) ? axis->coupledOffset : 0.0;
        // The axis's own step per cycle: the position two cycles back less the actual one
        // would be twice it, and the path would jump at the start.
        share = {static_cast<double>(axis->actualPosition) - shift,
                 static_cast<double>(e->target) - shift, static_cast<double>(axis->speed)};
      }
      A += (share.actual - share.end) * (share.actual - share.end);
      Q += share.speed * share.speed;
    }
    const double length = std::sqrt(A) - std::sqrt(Q);
    // The length is only ever raised here; a shorter result leaves the remaining length as it was.
    if (length > static_cast<double>(block.remainingLength)) {
      block.remainingLength = RtRoundToInteger<int64_t>(length);
    }
    block.pathSpeed = RtRoundToInteger<int32_t>(std::sqrt(Q));
    Set(f[2], static_cast<uint16_t>(kRtBlock3Rebase | kRtBlockFlyingStart));
  }
  if (block.conditionDistance < 0) {
    const double d = std::fabs(static_cast<double>(block.conditionDistance));
    const double limit = block.decelerationLimit;
    // With no stop distance or no deceleration limit the override stays as it is.
    if (d > 0 && limit > 0 && block.handle != nullptr) {
      const double v = block.speed;
      // The deceleration that stops within the distance, as a share of the limit: speed 10,
      // distance 100 and limit 2 give 0.5 / 2 = 0.25.
      block.handle->decelerationOverride = static_cast<float>(v * v / (2 * d) / limit);
    }
    Clear(f[1], kRtBlock2BrakingToEnd);
    Set(f[2], kRtBlock3DecelerationOverride);
  }
}

// Null restores the table reader. The reader replaced is returned so that the caller can put it
// back.
RtConditionAnalogRead RtInstallConditionAnalogRead(RtConditionAnalogRead read) {
  const RtConditionAnalogRead replaced = gAnalogRead;
  gAnalogRead = read != nullptr ? read : TableAnalogRead;
  return replaced;
}

void RtConditionTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  // The pass uses the configuration and the state without further checks, so both must exist
  // before it is built.
  if (core == nullptr || context == nullptr || core->config == nullptr || core->state == nullptr) {
    return;
  }
  ConditionPass(*core, *static_cast<RtMotionBlock*>(context)).Run();
}

void RtInstallConditionLevel(RtStateBlock& state) {
  // Only the routine is set; the record's other fields stay as they are.
  state.taskRecords[LevelSlot(RtLevel::kCondition)].routine = RtConditionTask;
}
