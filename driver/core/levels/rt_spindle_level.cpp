/*
 * Each pass takes one spindle one step further through switching on, ramping, reversing and
 * switching off, and then returns; waits are spread over passes instead of blocking. RtSpindleTask
 * builds a Pass on the context and calls Run, which tries Ramp first and goes on to AtSpeed only
 * when the speed already equals the target. What has to last between passes lives in the
 * RtSpindle: stateFlags records the phases reached, and counter serves whichever wait is running.
 * Finish is the one way out: it clears the phase bits, posts the completion where one is due and
 * takes the spindle off the level.
 */
#include "driver/core/levels/rt_spindle_level.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t kReversalFlags = kRtSpindleRunningReversed | kRtSpindleReverseRequested;
// What a finishing sequence (at speed, brake, stopped input, end delay) has collected.
constexpr uint16_t kFinishingFlags =
    kRtSpindleBrakeSet | kRtSpindleStoppedSeen | kRtSpindleAtSpeedSeen | kRtSpindleEndDelayRunning;

// A scale or maximum speed of 0 gives a factor of 0, so the axis step becomes 0 instead of
// infinite.
double Quotient(double a, double b) { return b == 0 ? 0.0 : a / b; }

bool Bound(const RtSwitch& s) { return s.logic <= 1; }
// An unbound input never holds the spindle up.
bool InputPasses(const RtSwitch& s) { return !Bound(s) || RtSwitchActive(s); }
void SwitchOn(const RtSwitch& s) { RtSetBit(s.logic, s.bit, s.point); }
void SwitchOff(const RtSwitch& s) { RtClearBit(s.logic, s.bit, s.point); }

// A reversal first ramps to 0: exactly one of running-reversed and reverse-requested set.
bool ReversalPending(uint16_t flags) {
  return Has(flags, kRtSpindleRunningReversed) != Has(flags, kRtSpindleReverseRequested);
}

class Pass {
 public:
  Pass(RtCoreDescriptor& core, RtSpindle& s) : core_(core), s_(s), axis_(RtSpindleAxis(core, s)) {}

  void Run() {
    uint16_t flags = s_.stateFlags | kRtSpindleRamping;
    // The ramping bit stays set until Finish clears it; the stop level counts a spindle with this
    // bit as running.
    s_.stateFlags = flags;
    if (Has(flags, kRtSpindleHeldByRequest)) {
      // A held spindle gets its commanded speed forced to 0 on each pass, so it brakes along the
      // normal ramp. The enable output drops only once the speed is 0, and with the started bit
      // cleared the next start goes through the switch-on sequence again.
      s_.commandedSpeed = 0;
      if (s_.currentSpeed == 0) {
        SwitchOff(s_.enable);
        s_.stateFlags &= static_cast<uint16_t>(~kRtSpindleStarted);
        return Finish();
      }
    }
    // A new command during a finishing sequence starts the ramp afresh: the brake set for
    // the stop is released before the spindle turns again.
    if (Has(flags, kFinishingFlags) && s_.currentSpeed != Target()) {
      if (Has(flags, kRtSpindleBrakeSet)) SwitchOff(s_.brake);
      s_.stateFlags &= static_cast<uint16_t>(~kFinishingFlags);
    }
    // The end delay counts here for both kinds, so an axis spindle's delay ends too.
    if (Has(s_.stateFlags, kRtSpindleEndDelayRunning)) {
      if (s_.counter < INT32_MAX) ++s_.counter;
      // With an end delay of 3, AtSpeed loads 0 and the next three passes count 1, 2, 3; the third
      // finishes.
      if (s_.counter >= s_.endDelay) Finish();
      return;
    }
    if (!AxisDriven()) {
      if (axis_ != nullptr) {
        if (Has(axis_->stateFlags, kRtStateEnablePending)) return Finish();
      }
      // Until the drive-ready input passes, each pass repeats this block, so releasing the brake
      // and setting the enable must bear repetition. The started bit then skips it for the rest of
      // the run.
      if (!Has(s_.stateFlags, kRtSpindleStarted)) {
        if (s_.targetSpeed == 0) return Finish();
        SwitchOff(s_.brake);
        SwitchOn(s_.enable);
        if (!InputPasses(s_.driveReady)) return;  // no time-out: the server's wait ends it
        s_.stateFlags |= kRtSpindleStarted;
      }
    }
    // True means the speed changed in this pass, so the at-speed checks start in a later pass at
    // the earliest.
    if (Ramp()) return;
    if (ReversalPending(s_.stateFlags)) {
      const bool requested = Has(s_.stateFlags, kRtSpindleReverseRequested);
      // Reached with a reversal pending only when the speed is 0, since Target is 0 until then.
      // Copying the requested direction into the running one ends the pending state, and the
      // second Ramp already heads for the commanded speed in the new direction.
      s_.stateFlags = static_cast<uint16_t>((s_.stateFlags & ~kRtSpindleRunningReversed) |
                                            (requested ? kRtSpindleRunningReversed : 0));
      if (Ramp()) return;
    }
    AtSpeed();
  }

 private:
  // A spindle may have an axis and an analog output at once; the analog output then wins and the
  // axis is only asked whether its enable is pending.
  bool AxisDriven() const { return axis_ != nullptr && s_.analogOutput == 0; }
  bool Reversed() const { return Has(s_.stateFlags, kRtSpindleRunningReversed); }
  float Target() const { return ReversalPending(s_.stateFlags) ? 0.0f : s_.commandedSpeed; }

  // One ramp step; false when the spindle is already at the target.
  bool Ramp() {
    // Speeds here are magnitudes; the direction is applied at the output. The clamp makes the last
    // step land exactly on the target (90 plus 15 toward 100 gives 100, not 105), which is what
    // lets the plain float comparison end the ramp.
    const float target = Target();
    float speed = s_.currentSpeed;
    if (speed == target) return false;
    speed = target > speed ? std::min(speed + s_.acceleration, target)
                           : std::max(speed - s_.deceleration, target);
    if (!AxisDriven()) {
      s_.currentSpeed = speed;
      // With mode bit 0 the output jumps to the target at once, while currentSpeed still ramps and
      // so still sets the time until AtSpeed.
      WriteOutput(Has(static_cast<uint16_t>(s_.modeFlags), 0x1) ? target : speed);
      return true;
    }
    RtAxis& axis = *axis_;
    s_.stateFlags |= kRtSpindleStarted;
    axis.startFlags |= kRtStartVelocityMode;
    // During a brake sequence the axis gets step 0 and currentSpeed is not advanced, so the ramp
    // resumes from the same speed afterwards.
    if (Has(axis.startFlags, kRtStartBrakeSequences)) {
      SetAxisStep(0);
      return true;
    }
    s_.currentSpeed = speed;
    // Spindle speed to axis step: with limits[0] at 2000 and a maximum speed of 4000 the factor is
    // 0.5, so speed 1000 gives step 500, or -500 when reversed. The symmetric clamp keeps both the
    // rounding and the negation within int32.
    const double perCount = Has(static_cast<uint16_t>(axis.modeA), kRtModeASpeedLimitSteps)
                                ? Quotient(axis.limits[0], s_.maximumSpeed)
                                : Quotient(s_.outputScale, AxisOutputScale());
    double step = std::min(static_cast<double>(speed) * perCount, 2147483647.0);
    step = std::max(step, -2147483647.0);
    const int32_t rounded = RtRoundToInteger<int32_t>(step);
    SetAxisStep(Reversed() ? -rounded : rounded);
    return true;
  }

  void WriteOutput(float outputSpeed) {
    // The dead speed comes off first, and the offset is added only to a nonzero result, so
    // standstill writes 0. Speed 100, dead speed 20, scale 4, offset 10 and limit 300 give 320,
    // then 330, limited to 300; a reversed spindle writes -300.
    double v = std::max(static_cast<double>(outputSpeed) - s_.deadSpeed, 0.0) * s_.outputScale;
    if (v != 0) v = std::fabs(v + s_.outputOffset);
    v = std::min(v, static_cast<double>(s_.outputLimit));
    if (Reversed()) v = -v;
    s_.lastOutput = RtRoundToInteger<int32_t>(v);
    RtSpindleWriteAnalog(s_.analogOutput, s_.lastOutput);
  }

  float AxisOutputScale() const {
    return axis_->position != nullptr ? axis_->position->outputScale : 0.0f;
  }
  void SetAxisStep(int32_t step) {
    if (axis_->position != nullptr) axis_->position->step = step;
  }

  // The axis's measured speed in spindle units.
  double AxisSpeed() const {
    const RtAxis& axis = *axis_;
    const double speed = std::fabs(static_cast<double>(axis.speed));
    return Has(static_cast<uint16_t>(axis.modeA), kRtModeASpeedLimitSteps)
               ? speed * Quotient(s_.maximumSpeed, axis.limits[0])
               : speed * Quotient(AxisOutputScale(), s_.outputScale);
  }

  // The spindle stands at its target.
  void AtSpeed() {
    if (AxisDriven() && s_.currentSpeed == 0) {
      const bool check =
          s_.stopSpeed > 0 && !Has(s_.stateFlags, kRtSpindleHeldByRequest | kRtSpindleStopping);
      // The ramp has reached 0 but the axis may still turn: stay on the level until the measured
      // speed is down to stopSpeed. A stopSpeed of 0 skips this check.
      if (check && AxisSpeed() > s_.stopSpeed) return;
      RtAxis& axis = *axis_;
      SetAxisStep(0);
      if (axis.position != nullptr) {
        // Velocity mode moved the set point without the commanded positions, so they are brought
        // level with it before the mode bit goes; otherwise they would still name the place where
        // the spindle run began.
        axis.commandedPosition = axis.position->setPoint;
        axis.heldCommandPosition = axis.position->setPoint;
      }
      axis.startFlags &= static_cast<uint16_t>(~kRtStartVelocityMode);
      s_.stateFlags &= static_cast<uint16_t>(~kReversalFlags);
      return Finish();
    }
    if (!Has(s_.stateFlags, kRtSpindleAtSpeedSeen)) {
      if (!InputPasses(s_.atSpeed)) {
        // Without a stop request the at-speed input is awaited for as long as it takes.
        if (!Has(s_.stateFlags, kRtSpindleStopRequested)) return;
        // With a stop requested, the countdown bounds this wait, so a missing input cannot hold up
        // the switch-off for good.
        if (CountDown()) return;
      }
      s_.stateFlags |= kRtSpindleAtSpeedSeen;
      s_.counter = kRtSpindleWaitCycles;
    }
    if (s_.targetSpeed == 0 && !Stopped()) return;
    if (s_.endDelay != 0) {
      s_.stateFlags |= kRtSpindleEndDelayRunning;
      s_.counter = 0;
      return;
    }
    Finish();
  }

  // Switching off: brake, stopped input, brake wait. False while it waits.
  bool Stopped() {
    s_.stateFlags &= static_cast<uint16_t>(~kRtSpindleRunningReversed);
    if (!Has(s_.stateFlags, kRtSpindleBrakeSet)) {
      SwitchOn(s_.brake);
      s_.stateFlags |= kRtSpindleBrakeSet;
      s_.counter = kRtSpindleWaitCycles;
    }
    if (!Has(s_.stateFlags, kRtSpindleStoppedSeen)) {
      // Without a stopped input the sequence ends here, and the brake wait below is skipped too.
      if (!Bound(s_.stopped)) return true;
      if (!RtSwitchActive(s_.stopped) && CountDown()) return false;
      s_.stateFlags |= kRtSpindleStoppedSeen;
      s_.counter = kRtSpindleWaitCycles;
    }
    // The counter was reloaded when the stopped input was seen or timed out, so a bound brake gets
    // its own full wait: of 2000 cycles, 1999 passes wait and the next goes on.
    return !(Bound(s_.brake) && CountDown());
  }

  // Counts the counter down; true while it is still above 0.
  bool CountDown() {
    if (s_.counter > INT32_MIN) --s_.counter;
    return s_.counter > 0;
  }

  void Finish() {
    RtStateBlock& state = *core_.state;
    uint16_t flags = s_.stateFlags;
    s_.endCode = kRtSpindleRampEndCode;
    flags &= static_cast<uint16_t>(~(kRtSpindleStopRequested | kFinishingFlags));
    s_.counter = 0;
    // Both bits are tested before the started-by-request bit is cleared below; with either set, no
    // completion is posted and the spindle just leaves the level.
    if (!Has(flags, kRtSpindleStartPending) && !Has(flags, kRtSpindleStartedByRequest)) {
      RtPostTaskInsert(state, RtLevel::kCompletion, &s_);
    }
    if (Has(flags, kRtSpindleStartPending) && Has(flags, kRtSpindleStopping)) {
      flags &= static_cast<uint16_t>(~kRtSpindleStarted);
    }
    flags &= static_cast<uint16_t>(
        ~(kRtSpindleRamping | kRtSpindleFinishedByAxis | kRtSpindleStartedByRequest));
    s_.stateFlags = flags;
    RtPostTaskRemove(state, RtLevel::kSpindle, &s_);
  }

  RtCoreDescriptor& core_;
  RtSpindle& s_;
  RtAxis* axis_;
};

}  // namespace

void RtSpindleTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || context == nullptr) return;
  Pass(*core, *static_cast<RtSpindle*>(context)).Run();
}

void RtInstallSpindleLevel(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kSpindle)].routine = RtSpindleTask;
}
