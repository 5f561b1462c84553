/*
 * Takes an axis's drive into and out of enable, with the brake delays around it, a drive reset and
 * the phasing run. The sequences do one step per call and keep their progress in the axis's flag
 * words and the position record's counters, so delays are counted in calls. Brake engage and
 * release share one counter and lock each other out through their start flags. The end of an
 * enable or a phasing run is posted with an end code, and type 220 drives are also followed
 * through the status word at the start of their command block.
 */
#include "driver/core/rt_axis_enable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "driver/core/rt_axis_output.h"
#include "driver/core/rt_axis_servo.h"
#include "driver/core/rt_core_image.h"
#include "driver/core/rt_numeric.h"
#include "driver/core/rt_point_services.h"
#include "driver/core/rt_velocity_planner.h"
#include "driver/core/rt_wire.h"

namespace {

constexpr uint16_t kCompletionLevel = 18;

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }
constexpr uint32_t Bit32(int n) { return 1u << n; }

// Flag bits, by word.
constexpr uint32_t kModeAKeepOutput = Bit32(2);
constexpr uint32_t kModeADriveReadyConfirms = Bit32(24);
constexpr uint32_t kModeAEnabledToState15 = Bit32(27);
constexpr uint32_t kModeBServoOff = Bit32(16);

constexpr uint16_t kStateMotion = Bit(0);
constexpr uint16_t kStateServoOn = Bit(3);
constexpr uint16_t kStateSubtractReversal = Bit(10);
constexpr uint16_t kStateMotionRequested = Bit(12);
constexpr uint16_t kStateHoming = Bit(13);
constexpr uint16_t kStatePhasing = Bit(14);
constexpr uint16_t kStateEnablePending = Bit(15);

constexpr uint16_t kLatchReEnable = Bit(7);

constexpr uint16_t kHandshakeEnableReported = Bit(1);
constexpr uint16_t kHandshakeEnableOn = Bit(8);
constexpr uint16_t kHandshakePhaseOn = Bit(9);
constexpr uint16_t kHandshakeDriveFault = Bit(10);
constexpr uint16_t kHandshakeDriveStateWritten = Bit(15);

constexpr uint16_t kStartResync = Bit(7);
constexpr uint16_t kStartBrakeEngaged = Bit(12);
constexpr uint16_t kStartBrakeEngaging = Bit(13);
constexpr uint16_t kStartBrakeReleasing = Bit(14);
constexpr uint16_t kStartVelocityMode = Bit(15);
constexpr uint16_t kStartBrakeSequences = kStartBrakeEngaged | kStartBrakeEngaging | kStartBrakeReleasing;

constexpr uint16_t kMarkerPowerDownAtRest = Bit(2);

constexpr uint16_t kGroupPowerDownMode = Bit(5);
constexpr uint16_t kGroupBrakeAfterDisable = Bit(6);
constexpr uint16_t kGroupReleaseRamp = Bit(7);
constexpr uint16_t kGroupDriftWatch = Bit(8);
constexpr uint16_t kGroupMotionAtRest = Bit(12);
constexpr uint16_t kGroupKeepEnable = Bit(14);

constexpr uint16_t kSupervisionDriveReady = Bit(4);
constexpr uint16_t kSupervisionDriveReadyWait = Bit(14);
constexpr uint16_t kOptionDriveReady = Bit(4);
constexpr uint16_t kOptionDriveReadyWait = Bit(14);

constexpr uint16_t kPositionBacklash = Bit(0);
constexpr uint16_t kPositionPhaseCheck = Bit(8);

constexpr uint16_t kConfig1Hold = Bit(4);
constexpr uint16_t kConfig2StopDelayRunning = Bit(9);
constexpr uint16_t kHandleOptionsGiven = Bit(2);

constexpr uint8_t kDriveStateEnabled = 6;

void Set16(uint16_t& word, uint16_t bits) { word = static_cast<uint16_t>(word | bits); }
void Clear16(uint16_t& word, uint16_t bits) { word = static_cast<uint16_t>(word & ~bits); }
bool Has(uint16_t word, uint16_t bits) { return (word & bits) != 0; }
// Stops at 65535, because a wrap to 0 would start an elapsed delay over again.
uint16_t Count16(uint16_t value) { return value == UINT16_MAX ? value : static_cast<uint16_t>(value + 1); }

bool Bound(const RtSwitch& s) { return s.logic <= 1; }
void SetPoint(const RtSwitch& s) { RtSetBit(s.logic, s.bit, s.point); }
void ClearPoint(const RtSwitch& s) { RtClearBit(s.logic, s.bit, s.point); }
// An input is active only when its read gives 1 (an unbound input reads -1).
bool InputActive(const RtSwitch& s) { return RtTestBit(s.logic, s.bit, s.point) == 1; }

uint16_t ConfigFlags2() {
  const RtCoreDescriptor* core = RtCoreRoot();
  return core != nullptr && core->config != nullptr ? core->config->flags2 : 0;
}
bool StopDelayRunning() { return Has(ConfigFlags2(), kConfig2StopDelayRunning); }

// The machine is held (configuration flag word 1 bit 4) or the axis is in an emergency.
bool HeldOrInEmergency(const RtAxis& axis) {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->config == nullptr) return false;
  return Has(core->config->flags1, kConfig1Hold) || RtAxisErrorStatus(*core, axis) != 0;
}

uint8_t* TebBlock(const RtAxis& axis) {
  return axis.command.type == 220 ? axis.command.block1 : nullptr;
}
void OrTebStatus(RtAxis& axis, uint32_t bits) {
  if (uint8_t* b = TebBlock(axis)) RtWriteAt<uint32_t>(b, 0, RtReadAt<uint32_t>(b, 0) | bits);
}
void ClearTebStatus(RtAxis& axis, uint32_t bits) {
  if (uint8_t* b = TebBlock(axis)) RtWriteAt<uint32_t>(b, 0, RtReadAt<uint32_t>(b, 0) & ~bits);
}

// RtAxisEnableOutputOn reads the handshake bit and not the point, so code that switches the point
// must keep the bit in step; only the brake engage may leave the point on with the bit cleared.
void EnableOn(RtAxis& axis) {
  SetPoint(axis.servoSwitch);
  Set16(axis.handshakeFlags, kHandshakeEnableOn);
}
void EnableOff(RtAxis& axis) {
  ClearPoint(axis.servoSwitch);
  Clear16(axis.handshakeFlags, kHandshakeEnableOn);
}

// The output value of the axis, written with its output offset.
void WriteOutput(RtAxis& axis, int32_t value) {
  // The axis keeps the value without its offset; the sum is formed in 64 bits and limited, so
  // 2147483647 with an offset of 10 goes out as 2147483647 instead of wrapping negative.
  axis.integerOutput = value;
  const int64_t command = static_cast<int64_t>(value) + axis.outputOffset;
  RtWriteAxisOutput(axis, static_cast<int32_t>(std::clamp<int64_t>(
                               command, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max())));
}

void Complete(RtAxis& axis, uint16_t endCode) {
  axis.endCode = endCode;
  RtPostTaskInsert(kCompletionLevel, &axis);
}

// ---- enable ----

bool EnableWanted(const RtAxis& axis) {
  if ((axis.modeB & kModeBServoOff) != 0) return false;
  return !Has(axis.markerFlags, kMarkerPowerDownAtRest) ||
         Has(axis.stateFlags, kStateMotion | kStateMotionRequested | kStateHoming) ||
         Has(axis.groupFlags, kGroupMotionAtRest) || Has(axis.latchFlags, kLatchReEnable) ||
         Has(axis.startFlags, kStartVelocityMode);
}

void ArmDriveReady(RtAxis& axis) {
  if (axis.command.type == 100) {
    axis.driveState = kDriveStateEnabled;
    Set16(axis.handshakeFlags, kHandshakeDriveStateWritten);
    Clear16(axis.handshakeFlags, kHandshakeDriveFault);
  } else {
    RtAxisPosition& p = *axis.position;
    p.faultDebounce = 0;
    // With a drive-ok input bound the wait for it is armed; with none, the drive-ready bit is
    // taken out of both words, since there is no input to watch.
    if (Bound(axis.driveOkSwitch)) {
      p.modeWord |= kSupervisionDriveReadyWait;
      Set16(axis.optionWord, kOptionDriveReadyWait);
    } else {
      p.modeWord &= ~static_cast<uint32_t>(kSupervisionDriveReady);
      Clear16(axis.optionWord, kOptionDriveReady);
    }
  }
  if ((axis.modeA & kModeAEnabledToState15) == 0) Clear16(axis.stateFlags, kStateEnablePending);
  Set16(axis.stateFlags, kStateServoOn);
}

void CheckEnableCompletion(RtAxis& axis) {
  // Reports once: the reported bit is set here and none of these routines clears it. A return for
  // a brake sequence or a drive that has not taken over only postpones the report, since
  // RtAxisEnableSequence comes here again on later calls.
  if (Has(axis.handshakeFlags, kHandshakeEnableReported)) return;
  if (Has(axis.startFlags, kStartBrakeSequences)) return;
  if (!RtDriveTookOver(axis)) return;
  Set16(axis.handshakeFlags, kHandshakeEnableReported);
  Complete(axis, kRtEndEnableDone);
}

// ---- phasing ----

void EndPhasing(RtAxis& axis, bool failed) {
  RtAxisPosition& p = *axis.position;
  p.phaseCounter = 0;
  ClearPoint(axis.phaseSwitch);
  Clear16(axis.handshakeFlags, kHandshakePhaseOn);
  Clear16(axis.stateFlags, kStatePhasing | kStateEnablePending);
  if (failed) {
    // The phase level may still be on the output: a disabled drive gets 0.
    if (axis.command.type != 100 && axis.command.type != 102) WriteOutput(axis, 0);
    EnableOff(axis);
  } else if ((axis.modeA & kModeAEnabledToState15) != 0) {
    Set16(axis.stateFlags, kStateEnablePending);
    EnableOff(axis);
  }
  // Both outcomes post the same end code; a failed run differs by the error code that
  // RtAxisPhasing sets before it ends the run.
  Complete(axis, kRtEndPhaseDone);
}

bool PhasingDrifted(const RtAxis& axis) {
  const RtAxisPosition& p = *axis.position;
  if (!Has(p.positionFlags, kPositionPhaseCheck)) return false;
  // Subtracted unsigned, so positions far apart wrap instead of overflowing a signed type, and the
  // magnitude of the most negative difference still fits.
  const uint64_t error = static_cast<uint64_t>(p.setPoint) - static_cast<uint64_t>(p.actualCopy);
  const int64_t signedError = static_cast<int64_t>(error);
  const uint64_t magnitude =
      signedError < 0 ? 0 - static_cast<uint64_t>(signedError) : static_cast<uint64_t>(signedError);
  // The division drops the remainder: with a window of 5 a deviation of 6143 gives 5 and passes,
  // while 6144 gives 6 and counts as drift. A negative window acts as 0.
  return magnitude / 1024 > static_cast<uint64_t>(std::max<int32_t>(p.errorWindows[1], 0));
}

// The phase level over the phase cycles: ramped up over the first half, held, and 0 in the
// last four cycles.
int32_t PhaseLevel(const RtAxis& axis, uint16_t counter) {
  // With 100 cycles and an output of 1000, counter 0 gives 0, 25 gives 500, 50 to 95 give 1000 and
  // 96 to 99 give 0, so the run ends without a level on the output. The product is formed in 64
  // bits, since output times counter can exceed 32.
  const uint32_t cycles = axis.phaseDelay;
  if (counter + 4u >= cycles) return 0;
  const uint32_t half = cycles / 2;
  if (half == 0 || counter >= half) return axis.phaseOutput;
  return static_cast<int32_t>(static_cast<int64_t>(axis.phaseOutput) * counter / half);
}

}  // namespace

bool RtAxisEnableOutputOn(const RtAxis& axis) {
  return Has(axis.handshakeFlags, kHandshakeEnableOn);
}

uint32_t RtTebDriveStatus(const RtAxis& axis) {
  const uint8_t* b = TebBlock(axis);
  return b != nullptr ? RtReadAt<uint32_t>(b, 0) : 0;
}

bool RtDriveTookOver(const RtAxis& axis) {
  if (axis.command.type != 220) return true;
  const uint32_t status = RtTebDriveStatus(axis);
  return (status & kRtTebStatusDriveReady) != 0 && (status & kRtTebStatusFollowing) == 0;
}

void RtAxisEnableSequence(RtAxis& axis) {
  if (axis.position == nullptr || !EnableWanted(axis)) return;
  const bool confirms = (axis.modeA & kModeADriveReadyConfirms) != 0;
  // Such a drive is asked for its enable on every call until its status shows the hand-over; only
  // then are the ready wait and the servo bit set.
  if (axis.command.type == 220 && !confirms) {
    EnableOn(axis);
    if ((RtTebDriveStatus(axis) & kRtTebStatusHandedOver) == 0) return;
    EnableOn(axis);
    ArmDriveReady(axis);
  } else if (!Has(axis.stateFlags, kStateServoOn)) {
    if (!RtAxisEnableOutputOn(axis)) {
      // Output 0 goes out before the enable, so the drive does not come on against a command left
      // from earlier.
      WriteOutput(axis, 0);
      // On this path the servo bit is set with the enable still off; later calls skip the branch,
      // so RtAxisPhasing or RtAxisBrakeRelease has to switch the output on.
      if (confirms && !InputActive(axis.driveOkSwitch)) {
        // The phasing switches the enable on once the drive reports ready.
        Set16(axis.stateFlags, kStateServoOn);
        CheckEnableCompletion(axis);
        return;
      }
      EnableOn(axis);
    }
    ArmDriveReady(axis);
  }
  CheckEnableCompletion(axis);
}

void RtAxisBrakeEngage(RtAxis& axis) {
  if (axis.position == nullptr) return;
  if (Has(axis.startFlags, kStartBrakeReleasing) || StopDelayRunning()) return;
  RtAxisPosition& p = *axis.position;
  if (Bound(axis.brakeSwitch)) {
    // The first call sets the brake and returns; with a time of 10 the next ten calls count 1 to
    // 10 and wait, and the eleventh goes on to disable the drive. The enable thus stays on while
    // the brake closes.
    if (!Has(axis.startFlags, kStartBrakeEngaging)) {
      p.stopCounter = 0;
      Set16(axis.startFlags, kStartBrakeEngaging | kStartBrakeEngaged);
      SetPoint(axis.brakeSwitch);
      return;
    }
    p.stopCounter = Count16(p.stopCounter);
    if (p.stopCounter <= axis.brakeTimes[0]) return;
    Clear16(axis.startFlags, kStartBrakeEngaging);
    Set16(axis.groupFlags, kGroupBrakeAfterDisable);
    p.stopCounter = 0;
    OrTebStatus(axis, kRtTebStatusBrakeDone);
  }
  if (!RtAxisEnableOutputOn(axis)) return;
  WriteOutput(axis, 0);
  const uint16_t keep = kGroupPowerDownMode | kGroupKeepEnable;
  // Only with both group bits set does the enable point stay on; the handshake and servo bits are
  // cleared either way, so the axis counts as disabled.
  if ((axis.groupFlags & keep) != keep) ClearPoint(axis.servoSwitch);
  Clear16(axis.handshakeFlags, kHandshakeEnableOn);
  Clear16(axis.stateFlags, kStateServoOn);
}

void RtAxisBrakeRelease(RtAxis& axis) {
  if (axis.position == nullptr || Has(axis.startFlags, kStartBrakeEngaging)) return;
  RtAxisPosition& p = *axis.position;
  const uint16_t enableDelay = axis.brakeTimes[2];
  if (!RtAxisEnableOutputOn(axis)) {
    const bool waitForDrive = (axis.modeA & kModeADriveReadyConfirms) != 0 &&
                              !InputActive(axis.driveOkSwitch) && enableDelay == 0;
    if (!waitForDrive) EnableOn(axis);
  }
  if (StopDelayRunning()) return;
  if (!Has(axis.startFlags, kStartBrakeReleasing)) {
    // The release runs from here until its delays have passed, brake or not, so the servo
    // level keeps calling it.
    p.stopCounter = 0;
    Set16(axis.startFlags, kStartBrakeReleasing);
  }
  p.stopCounter = Count16(p.stopCounter);
  // Take times [2] = 5 and [1] = 3 with an engaged brake: calls 1 to 5 wait, call 6 releases the
  // brake and sets the counter to 1, calls 7 and 8 wait, and call 9 goes on. Clearing the engaged
  // bit keeps later calls out of this branch; with no brake to release only time [1] counts.
  if (Bound(axis.brakeSwitch) && Has(axis.startFlags, kStartBrakeEngaged)) {
    if (p.stopCounter <= enableDelay) return;
    ClearPoint(axis.brakeSwitch);
    Clear16(axis.startFlags, kStartBrakeEngaged);
    p.stopCounter = 1;
  }
  if (p.stopCounter <= axis.brakeTimes[1]) return;
  if (axis.interpolationBlock != nullptr) return;
  if (Has(axis.groupFlags, kGroupPowerDownMode)) {
    Set16(axis.groupFlags, kGroupReleaseRamp);
    const long double remaining =
        static_cast<long double>(axis.holdPosition) - static_cast<long double>(p.setPoint);
    p.step = RtRoundToInteger<int32_t>(static_cast<double>(RtNextStep(axis, remaining, 0)));
    // While the machine is held or the axis is in an emergency the distance is ignored, so the
    // release can finish away from the hold position once the step is 0.
    const bool far =
        std::fabs(static_cast<double>(remaining)) >= 1.0 && !HeldOrInEmergency(axis);
    if (far || p.step != 0) {
      --p.stopCounter;  // held where it stands until the axis is back
      return;
    }
  }
  const int64_t commanded = static_cast<int64_t>(static_cast<uint64_t>(p.setPoint) +
                                                 static_cast<uint64_t>(static_cast<int64_t>(p.step)));
  axis.commandedPosition = commanded;
  if (axis.owningHandle == nullptr || (axis.owningHandle->optionFlags & kHandleOptionsGiven) == 0)
    axis.heldCommandPosition = commanded;
  // Tested before the next line clears the drift-watch bit, or the re-enable latch would stay set.
  if (Has(axis.groupFlags, kGroupDriftWatch)) Clear16(axis.latchFlags, kLatchReEnable);
  Clear16(axis.groupFlags, kGroupDriftWatch | kGroupReleaseRamp);
  Clear16(axis.startFlags, kStartBrakeReleasing);
  p.stopCounter = 0;
  OrTebStatus(axis, kRtTebStatusBrakeDone);
}

void RtAxisDriveReset(RtAxis& axis) {
  if (axis.position == nullptr) return;
  RtAxisPosition& p = *axis.position;
  ClearTebStatus(axis, kRtTebStatusResetBits);
  p.positionFlags = static_cast<uint16_t>(p.positionFlags & ~kPositionBacklash);
  // After a disable through the brake the set point is kept; otherwise it is taken from the actual
  // position, which fits the errors cleared below. An actual position of 1000 with offset 24 gives
  // set point 1024, and a backlash of 10 to subtract gives command 1014.
  if (!Has(axis.groupFlags, kGroupBrakeAfterDisable)) {
    p.setPoint = RtRoundToInteger<int64_t>(static_cast<double>(p.actualCopy) + axis.offset);
    int64_t commanded = p.setPoint;
    if (Has(axis.stateFlags, kStateSubtractReversal))
      commanded = static_cast<int64_t>(static_cast<uint64_t>(commanded) -
                                       static_cast<uint64_t>(static_cast<int64_t>(axis.backlash)));
    axis.commandedPosition = commanded;
    if (axis.owningHandle == nullptr || (axis.owningHandle->optionFlags & kHandleOptionsGiven) == 0)
      axis.heldCommandPosition = commanded;
  }
  for (int i = 0; i < 5; ++i) p.followingErrors[i] = 0;
  p.integrator = 0.0;
  p.error = 0.0f;
  p.previousError = 0.0f;
  p.previousDerivative = 0.0f;
  p.step = 0;
  axis.integerOutput = 0;
  p.startUpCounter = 0;
  p.restCounter = std::numeric_limits<int32_t>::max();
  p.resyncCounter = -1;
  Set16(axis.startFlags, kStartResync);
  if ((axis.modeA & kModeAKeepOutput) == 0) WriteOutput(axis, 0);
}

void RtAxisPhasing(RtAxis& axis) {
  if (axis.position == nullptr || !Has(axis.stateFlags, kStatePhasing)) return;
  if ((axis.modeA & kModeADriveReadyConfirms) == 0) return;
  RtAxisPosition& p = *axis.position;
  if (!RtAxisEnableOutputOn(axis)) {
    // The drift check measures from this position, so it is taken before the enable lets the drive
    // move the axis.
    if (Has(p.positionFlags, kPositionPhaseCheck)) p.setPoint = p.actualCopy;
    EnableOn(axis);
  }
  if (!InputActive(axis.driveOkSwitch)) {
    SetPoint(axis.phaseSwitch);
    Set16(axis.handshakeFlags, kHandshakePhaseOn);
    // The counter starts over on each call while the drive is not ready, so the phase cycles are
    // counted from the moment the input is active.
    p.phaseCounter = 0;
  }
  if (PhasingDrifted(axis)) {
    axis.errorCode = kRtErrorPhasingFailed;
    p.phaseCounter = 32767;
    EndPhasing(axis, true);
    return;
  }
  const uint16_t cycles = axis.phaseDelay;
  if (axis.command.type == 100 || axis.command.type == 102) {
    // Any non-zero read ends the run here, so an unbound input, which reads -1, finishes at once
    // where InputActive would wait for a 1.
    if (RtTestBit(axis.driveOkSwitch.logic, axis.driveOkSwitch.bit, axis.driveOkSwitch.point) != 0)
      p.phaseCounter = cycles;
  } else if (p.phaseCounter < cycles) {
    WriteOutput(axis, PhaseLevel(axis, p.phaseCounter));
    p.phaseCounter = Count16(p.phaseCounter);
  }
  if (p.phaseCounter >= cycles) EndPhasing(axis, false);
}
