/*
 * Switches an axis's drive on and off, with its holding brake, its phasing and the reset of its
 * control state. The sequences are advanced by repeated calls: each call does one step or counts
 * one cycle, and progress lives in the axis's flag words and in stopCounter and phaseCounter.
 * Brake engage and release share stopCounter, so each refuses to run while the other's flag is
 * set. The enable sequence may leave the enable output off until the drive reports ready; phasing
 * or brake release then switches it on. The ends of enabling and phasing are posted as completion
 * tasks.
 */
#include "driver/core/axes/rt_axis_enable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_output.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/points/rt_point_services.h"

namespace {

// The axis's option word keeps the configured drive-ready supervision bits.
constexpr uint8_t kDriveStateEnabled = 6;

// Saturates at 65535, since a wrap to 0 would make a delay that has already passed start again.
uint16_t Count16(uint16_t value) {
  return value == UINT16_MAX ? value : static_cast<uint16_t>(value + 1);
}

// Logic 0 and 1 are the two usable polarities; a higher value marks a switch with no point behind
// it.
bool Bound(const RtSwitch& s) { return s.logic <= 1; }
void SetPoint(const RtSwitch& s) { RtSetBit(s.logic, s.bit, s.point); }
void ClearPoint(const RtSwitch& s) { RtClearBit(s.logic, s.bit, s.point); }
// An input is active only when its read gives 1 (an unbound input reads -1).
bool InputActive(const RtSwitch& s) { return RtTestBit(s.logic, s.bit, s.point) == 1; }

// Gives 0 without a core or a configuration, so every option tested on it reads as off.
uint16_t ConfigFlags2() {
  const RtCoreDescriptor* core = RtCoreRoot();
  return core != nullptr && core->config != nullptr ? core->config->flags2 : 0;
}
bool StopDelayRunning() { return Has(ConfigFlags2(), kRtConfig2StopDelay); }

// The machine is held (configuration flag word 1 bit 4) or the axis is in an emergency.
bool HeldOrInEmergency(const RtAxis& axis) {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->config == nullptr) return false;
  return Has(core->config->flags1, kRtConfig1Hold) || RtAxisErrorStatus(*core, axis) != 0;
}

// Null for every type but 220, which turns the status helpers below into no-ops for other axes.
uint8_t* TebBlock(const RtAxis& axis) {
  return axis.command.type == 220 ? axis.command.block1 : nullptr;
}
void OrTebStatus(RtAxis& axis, uint32_t bits) {
  if (uint8_t* b = TebBlock(axis)) RtWriteAt<uint32_t>(b, 0, RtReadAt<uint32_t>(b, 0) | bits);
}
void ClearTebStatus(RtAxis& axis, uint32_t bits) {
  if (uint8_t* b = TebBlock(axis)) RtWriteAt<uint32_t>(b, 0, RtReadAt<uint32_t>(b, 0) & ~bits);
}

// Keeps the output point and its handshake flag together. The rest of the code asks the flag, not
// the point, whether the enable is on.
void EnableOn(RtAxis& axis) {
  SetPoint(axis.servoSwitch);
  Set(axis.handshakeFlags, kRtHandshakeEnableOn);
}
void EnableOff(RtAxis& axis) {
  ClearPoint(axis.servoSwitch);
  Clear(axis.handshakeFlags, kRtHandshakeEnableOn);
}

// The output value of the axis, written with its output offset.
void WriteOutput(RtAxis& axis, int32_t value) {
  // integerOutput keeps the value without the offset. The sum is formed in 64 bits and clamped, so
  // 2147483647 with an offset of 10 stays at 2147483647 instead of turning negative.
  axis.integerOutput = value;
  const int64_t command = static_cast<int64_t>(value) + axis.outputOffset;
  RtWriteAxisOutput(
      axis, static_cast<int32_t>(std::clamp<int64_t>(command, std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max())));
}

void Complete(RtAxis& axis, uint16_t endCode) {
  // The end code has to be in place before the post, because the task receives only the axis
  // pointer.
  axis.endCode = endCode;
  RtPostTaskInsert(RtLevel::kCompletion, &axis);
}

// ---- enable ----

bool EnableWanted(const RtAxis& axis) {
  // Servo-off overrules everything else. Without the power-down-at-rest marker the enable is then
  // always wanted; with it, the axis must show motion, a re-enable request or velocity mode.
  if ((axis.modeB & kRtModeBServoOff) != 0) return false;
  return !Has(axis.markerFlags, kRtMarkerPowerDownAtRest) ||
         Has(axis.stateFlags, kRtStateMotion | kRtStateMotionRequested | kRtStateHoming) ||
         Has(axis.groupFlags, kRtGroupMotionAtRest) || Has(axis.latchFlags, kRtLatchReenable) ||
         Has(axis.startFlags, kRtStartVelocityMode);
}

// Prepares supervision of the drive once its enable is on. Type 100 is commanded through
// driveState; other types watch the drive-ready input, or drop that supervision if no input is
// bound, as an unbound input could never read active.
void ArmDriveReady(RtAxis& axis) {
  if (axis.command.type == 100) {
    axis.driveState = kDriveStateEnabled;
    Set(axis.handshakeFlags, kRtHandshakeDriveStateWritten);
    Clear(axis.handshakeFlags, kRtHandshakeDriveFault);
  } else {
    RtAxisPosition& p = *axis.position;
    p.faultDebounce = 0;
    if (Bound(axis.driveOkSwitch)) {
      p.modeWord |= kRtSuperviseDriveReadyWait;
      Set(axis.optionWord, kRtSuperviseDriveReadyWait);
    } else {
      p.modeWord &= ~static_cast<uint32_t>(kRtSuperviseDriveReady);
      Clear(axis.optionWord, kRtSuperviseDriveReady);
    }
  }
  if ((axis.modeA & kRtModeAEnabledToState15) == 0) Clear(axis.stateFlags, kRtStateEnablePending);
  Set(axis.stateFlags, kRtStateServoOn);
}

// Reports the enable as done once: the reported flag blocks repeats. Brake sequences hold the
// report back, and a type 220 drive must first have taken over.
void CheckEnableCompletion(RtAxis& axis) {
  if (Has(axis.handshakeFlags, kRtHandshakeReported)) return;
  if (Has(axis.startFlags, kRtStartBrakeSequences)) return;
  if (!RtDriveTookOver(axis)) return;
  Set(axis.handshakeFlags, kRtHandshakeReported);
  Complete(axis, kRtEndEnableDone);
}

// ---- phasing ----

void EndPhasing(RtAxis& axis, bool failed) {
  // Common end of phasing, good or failed; both post the same end code, so a failure shows in
  // errorCode. Phase output and phasing state are cleared first in either case.
  RtAxisPosition& p = *axis.position;
  p.phaseCounter = 0;
  ClearPoint(axis.phaseSwitch);
  Clear(axis.handshakeFlags, kRtHandshakePhaseOn);
  Clear(axis.stateFlags, kRtStatePhasing | kRtStateEnablePending);
  if (failed) {
    // The phase level may still be on the output: a disabled drive gets 0.
    if (axis.command.type != 100 && axis.command.type != 102) WriteOutput(axis, 0);
    EnableOff(axis);
  } else if ((axis.modeA & kRtModeAEnabledToState15) != 0) {
    // With this mode a successful phasing still leaves the enable off and marks it as pending.
    Set(axis.stateFlags, kRtStateEnablePending);
    EnableOff(axis);
  }
  Complete(axis, kRtEndPhaseDone);
}

bool PhasingDrifted(const RtAxis& axis) {
  const RtAxisPosition& p = *axis.position;
  if (!Has(p.positionFlags, kRtPositionPhaseCheck)) return false;
  // Subtracting as unsigned keeps a wrapped position difference defined; the sign is recovered
  // afterwards and the magnitude taken without overflowing on the most negative value.
  const uint64_t error = static_cast<uint64_t>(p.setPoint) - static_cast<uint64_t>(p.actualCopy);
  const int64_t signedError = static_cast<int64_t>(error);
  const uint64_t magnitude =
      signedError < 0 ? 0 - static_cast<uint64_t>(signedError) : static_cast<uint64_t>(signedError);
  // A copy: std::max binds references, and the record is packed.
  const int32_t window = p.errorWindows[1];
  // The window counts in steps of 1024 and the division truncates. With a window of 10, an error
  // of 11263 gives 10 and passes, while 11264 gives 11 and counts as drift. A negative window acts
  // as 0.
  return magnitude / 1024 > static_cast<uint64_t>(std::max(window, 0));
}

// The phase level over the phase cycles: ramped up over the first half, held, and 0 in the
// last four cycles.
int32_t PhaseLevel(const RtAxis& axis, uint16_t counter) {
  // With 100 cycles and an output of 1000, counter 25 gives 500, counters 50 to 95 give 1000, and
  // 96 onward gives 0. Four cycles or fewer never leave 0. The product is formed in 64 bits so
  // that it cannot overflow before the division.
  const uint32_t cycles = axis.phaseDelay;
  if (counter + 4u >= cycles) return 0;
  const uint32_t half = cycles / 2;
  if (half == 0 || counter >= half) return axis.phaseOutput;
  return static_cast<int32_t>(static_cast<int64_t>(axis.phaseOutput) * counter / half);
}

}  // namespace

bool RtAxisEnableOutputOn(const RtAxis& axis) {
  return Has(axis.handshakeFlags, kRtHandshakeEnableOn);
}

uint32_t RtTebDriveStatus(const RtAxis& axis) {
  const uint8_t* b = TebBlock(axis);
  return b != nullptr ? RtReadAt<uint32_t>(b, 0) : 0;
}

// Other types have no status word to wait for and count as taken over at once.
bool RtDriveTookOver(const RtAxis& axis) {
  if (axis.command.type != 220) return true;
  const uint32_t status = RtTebDriveStatus(axis);
  return (status & kRtTebStatusDriveReady) != 0 && (status & kRtTebStatusFollowing) == 0;
}

// Meant to be called repeatedly while the axis should be enabled; it does nothing when the enable
// is not wanted.
void RtAxisEnableSequence(RtAxis& axis) {
  if (axis.position == nullptr || !EnableWanted(axis)) return;
  const bool confirms = (axis.modeA & kRtModeADriveReadyConfirms) != 0;
  // This path waits on the drive's status word: the enable is held on at each call, and
  // supervision is armed only after the handed-over bit appears.
  if (axis.command.type == 220 && !confirms) {
    EnableOn(axis);
    if ((RtTebDriveStatus(axis) & kRtTebStatusHandedOver) == 0) return;
    EnableOn(axis);
    ArmDriveReady(axis);
  } else if (!Has(axis.stateFlags, kRtStateServoOn)) {
    if (!RtAxisEnableOutputOn(axis)) {
      // The output goes to zero before the enable, so the drive does not start on an old command.
      WriteOutput(axis, 0);
      if (confirms && !InputActive(axis.driveOkSwitch)) {
        // The phasing switches the enable on once the drive reports ready.
        Set(axis.stateFlags, kRtStateServoOn);
        // The completion may be reported here while the enable output is still off. Later calls
        // find the servo-on state set and go straight to the completion check.
        CheckEnableCompletion(axis);
        return;
      }
      EnableOn(axis);
    }
    ArmDriveReady(axis);
  }
  CheckEnableCompletion(axis);
}

// Closes the brake first and disables the drive only after the brake time, so that the axis is
// held throughout. Without a bound brake the drive is disabled in the first call.
void RtAxisBrakeEngage(RtAxis& axis) {
  if (axis.position == nullptr) return;
  if (Has(axis.startFlags, kRtStartBrakeReleasing) || StopDelayRunning()) return;
  RtAxisPosition& p = *axis.position;
  if (Bound(axis.brakeSwitch)) {
    if (!Has(axis.startFlags, kRtStartBrakeEngaging)) {
      p.stopCounter = 0;
      Set(axis.startFlags, kRtStartBrakeEngaging | kRtStartBrakeEngaged);
      SetPoint(axis.brakeSwitch);
      return;
    }
    p.stopCounter = Count16(p.stopCounter);
    // The call that closes the brake is not counted. With a time of 3, the next three calls count
    // 1 to 3 and return, and the fifth call goes on to disable.
    if (p.stopCounter <= axis.brakeTimes[0]) return;
    Clear(axis.startFlags, kRtStartBrakeEngaging);
    Set(axis.groupFlags, kRtGroupBrakeAfterDisable);
    p.stopCounter = 0;
    OrTebStatus(axis, kRtTebStatusBrakeDone);
  }
  if (!RtAxisEnableOutputOn(axis)) return;
  WriteOutput(axis, 0);
  // The servo point stays on only if both bits are set. The enable flag is cleared regardless, so
  // afterwards the code treats the enable as off even where the point is still on.
  const uint16_t keep = kRtGroupPowerDownMode | kRtGroupKeepEnable;
  if ((axis.groupFlags & keep) != keep) ClearPoint(axis.servoSwitch);
  Clear(axis.handshakeFlags, kRtHandshakeEnableOn);
  Clear(axis.stateFlags, kRtStateServoOn);
}

// Mirror of the engage: enable the drive, wait brakeTimes[2], open the brake, wait brakeTimes[1],
// then hand the position back. If the brake was not engaged, only the second wait applies.
void RtAxisBrakeRelease(RtAxis& axis) {
  if (axis.position == nullptr || Has(axis.startFlags, kRtStartBrakeEngaging)) return;
  RtAxisPosition& p = *axis.position;
  const uint16_t enableDelay = axis.brakeTimes[2];
  if (!RtAxisEnableOutputOn(axis)) {
    // Waiting for the drive's ready input applies only without an enable delay; with one, the
    // enable goes on at once and the delay covers the start-up.
    const bool waitForDrive = (axis.modeA & kRtModeADriveReadyConfirms) != 0 &&
                              !InputActive(axis.driveOkSwitch) && enableDelay == 0;
    if (!waitForDrive) EnableOn(axis);
  }
  if (StopDelayRunning()) return;
  if (!Has(axis.startFlags, kRtStartBrakeReleasing)) {
    // The release runs from here until its delays have passed, brake or not, so the servo
    // level keeps calling it.
    p.stopCounter = 0;
    Set(axis.startFlags, kRtStartBrakeReleasing);
  }
  p.stopCounter = Count16(p.stopCounter);
  if (Bound(axis.brakeSwitch) && Has(axis.startFlags, kRtStartBrakeEngaged)) {
    if (p.stopCounter <= enableDelay) return;
    ClearPoint(axis.brakeSwitch);
    Clear(axis.startFlags, kRtStartBrakeEngaged);
    // Restarts at 1 because this call already counts toward the second wait. With brakeTimes[2] =
    // 2 and brakeTimes[1] = 3, the brake opens in the third call and the release can finish in the
    // sixth.
    p.stopCounter = 1;
  }
  if (p.stopCounter <= axis.brakeTimes[1]) return;
  if (axis.interpolationBlock != nullptr) return;
  // An axis powered down at rest may have moved, so it is first stepped back to holdPosition.
  // While it is held or in an emergency, the remaining distance no longer delays the end, but a
  // nonzero step still does.
  if (Has(axis.groupFlags, kRtGroupPowerDownMode)) {
    Set(axis.groupFlags, kRtGroupReleaseRamp);
    const long double remaining =
        static_cast<long double>(axis.holdPosition) - static_cast<long double>(p.setPoint);
    p.step = RtRoundToInteger<int32_t>(static_cast<double>(RtNextStep(axis, remaining, 0)));
    const bool far = std::fabs(static_cast<double>(remaining)) >= 1.0 && !HeldOrInEmergency(axis);
    if (far || p.step != 0) {
      --p.stopCounter;  // held where it stands until the axis is back
      return;
    }
  }
  const int64_t commanded = static_cast<int64_t>(
      static_cast<uint64_t>(p.setPoint) + static_cast<uint64_t>(static_cast<int64_t>(p.step)));
  axis.commandedPosition = commanded;
  if (axis.owningHandle == nullptr || (axis.owningHandle->optionFlags & kRtOptionsGiven) == 0)
    axis.heldCommandPosition = commanded;
  // Must be tested before the next line clears the drift-watch bit; the re-enable request is
  // dropped only if that watch was active.
  if (Has(axis.groupFlags, kRtGroupDriftWatch)) Clear(axis.latchFlags, kRtLatchReenable);
  Clear(axis.groupFlags, kRtGroupDriftWatch | kRtGroupReleaseRamp);
  Clear(axis.startFlags, kRtStartBrakeReleasing);
  p.stopCounter = 0;
  OrTebStatus(axis, kRtTebStatusBrakeDone);
}

// Brings the control state to rest at the current position, so that the loop starts without stored
// error or speed.
void RtAxisDriveReset(RtAxis& axis) {
  if (axis.position == nullptr) return;
  RtAxisPosition& p = *axis.position;
  ClearTebStatus(axis, kRtTebStatusResetBits);
  p.positionFlags = static_cast<uint16_t>(p.positionFlags & ~kRtPositionReversal);
  // Unless the brake closed after a disable, the set point is moved onto the actual position to
  // avoid a jump. Actual 5000 with offset 20 gives a set point of 5020; with the reversal state
  // set and a backlash of 8, the commanded position becomes 5012.
  if (!Has(axis.groupFlags, kRtGroupBrakeAfterDisable)) {
    p.setPoint = RtRoundToInteger<int64_t>(static_cast<double>(p.actualCopy) + axis.offset);
    int64_t commanded = p.setPoint;
    if (Has(axis.stateFlags, kRtStateSubtractReversal))
      commanded = static_cast<int64_t>(static_cast<uint64_t>(commanded) -
                                       static_cast<uint64_t>(static_cast<int64_t>(axis.backlash)));
    axis.commandedPosition = commanded;
    if (axis.owningHandle == nullptr || (axis.owningHandle->optionFlags & kRtOptionsGiven) == 0)
      axis.heldCommandPosition = commanded;
  }
  for (int i = 0; i < 5; ++i) p.followingErrors[i] = 0;
  p.integrator = 0.0;
  p.error = 0.0f;
  p.previousError = 0.0f;
  p.previousDerivative = 0.0f;
  // From rest: a step left from before the reset would read as the current speed.
  p.step = 0;
  p.lastStep = 0;
  axis.integerOutput = 0;
  p.startUpCounter = 0;
  p.restCounter = std::numeric_limits<int32_t>::max();
  p.resyncCounter = -1;
  Set(axis.startFlags, kRtStartResync);
  // The stored output value is zeroed above in any case; this mode only keeps the zero from being
  // written out.
  if ((axis.modeA & kRtModeAKeepOutput) == 0) WriteOutput(axis, 0);
}

void RtAxisPhasing(RtAxis& axis) {
  if (axis.position == nullptr || !Has(axis.stateFlags, kRtStatePhasing)) return;
  if ((axis.modeA & kRtModeADriveReadyConfirms) == 0) return;
  RtAxisPosition& p = *axis.position;
  if (!RtAxisEnableOutputOn(axis)) {
    // Starts the drift check from zero error, so only movement after the enable counts.
    if (Has(p.positionFlags, kRtPositionPhaseCheck)) p.setPoint = p.actualCopy;
    EnableOn(axis);
  }
  // Until the drive reports ready, the counter is pulled back to 0 at each call, so the phase time
  // runs from readiness.
  if (!InputActive(axis.driveOkSwitch)) {
    SetPoint(axis.phaseSwitch);
    Set(axis.handshakeFlags, kRtHandshakePhaseOn);
    p.phaseCounter = 0;
  }
  if (PhasingDrifted(axis)) {
    axis.errorCode = kRtErrorPhasingFailed;
    p.phaseCounter = 32767;
    EndPhasing(axis, true);
    return;
  }
  const uint16_t cycles = axis.phaseDelay;
  // These types get no phase level; any nonzero read ends the phasing, including the -1 of an
  // unbound input.
  if (axis.command.type == 100 || axis.command.type == 102) {
    if (RtTestBit(axis.driveOkSwitch.logic, axis.driveOkSwitch.bit, axis.driveOkSwitch.point) != 0)
      p.phaseCounter = cycles;
  } else if (p.phaseCounter < cycles) {
    WriteOutput(axis, PhaseLevel(axis, p.phaseCounter));
    p.phaseCounter = Count16(p.phaseCounter);
  }
  // Tested after the count, so with 100 cycles the call that raises the counter from 99 to 100
  // also ends the phasing.
  if (p.phaseCounter >= cycles) EndPhasing(axis, false);
}
