/*
 * Runs one servo pass of an axis for one tick: enabling, brake, servo off, power down at rest and
 * special phases first, then the position loop, then the error stop if it is needed. A plain axis
 * skips the sequences; otherwise they run in a fixed order, each answering with a Next value that
 * says where the pass goes on. A Pass object carries the emergency status, the error bits and the
 * stop decision between the steps. What must outlast the pass, such as a brake still closing or a
 * stop delay still counting, is kept in the axis's flags and counters, so a sequence is continued
 * by being called again in the next tick.
 */
#include "driver/core/axes/rt_axis_servo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/core/axes/rt_axis_output.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/points/rt_point_services.h"

namespace {

// The state block flag that marks an error raised in this pass of the tick.
constexpr uint16_t kStateBlockErrorRaised = kRtTickScratchFlag;
// General error code for an axis outside machine groups 1 to 64, whose error cannot be put in the
// partial emergency mask.
constexpr int16_t kGeneralErrorAxis = 8;
constexpr uint16_t kEndSpecialPhase = 8;

// Both parts matter: a logic above 1 or a point of 0 counts as no switch, and ErrorStop then does
// not wait for a brake.
bool Bound(const RtSwitch& s) { return s.logic <= 1 && s.point != 0; }
bool EnableOn(const RtAxis& axis) { return (axis.handshakeFlags & kRtHandshakeEnableOn) != 0; }

// Axis numbers start at 1, so number 1 is axes[0]. Zero, a number above the axis count or a
// missing table gives null, which callers take as "no such axis".
RtAxis* AxisByNumber(RtCoreDescriptor& core, uint16_t number) {
  if (number == 0 || number > core.counts.axes || core.axes == nullptr) return nullptr;
  return &core.axes[number - 1];
}

double Window(int32_t w) { return static_cast<double>(w); }
// Positions compared with a window are in 1/1024 of the window's unit: a drift of -1536 gives 1.5,
// which is beyond a window of 1 but inside one of 2.
double Magnitude1024(int64_t e) { return std::fabs(static_cast<double>(e)) / 1024.0; }

void WriteOutputZero(RtAxis& axis) {
  axis.integerOutput = 0;
  RtFinalClampAndWrite(axis);
}

// The output bit and the flag go off together, because EnableOn looks at the flag and not at the
// output point.
void EnableOutputOff(RtAxis& axis) {
  RtClearBit(axis.servoSwitch.logic, axis.servoSwitch.bit, axis.servoSwitch.point);
  Clear(axis.handshakeFlags, kRtHandshakeEnableOn);
}

// The end code is stored before the axis is queued. ErrorStopStep also reads it later to see that
// an error stop has already ended the axis.
void PostCompletion(RtCoreDescriptor& core, RtAxis& axis, uint16_t endCode) {
  axis.endCode = endCode;
  RtPostTaskInsert(*core.state, RtLevel::kCompletion, &axis);
}

// ---- the pass ------------------------------------------------------------------------------

struct Pass {
  RtCoreDescriptor& core;
  RtAxis& axis;
  RtAxisPosition& p;
  // The result of RtAxisErrorStatus: 0 for none, 1 for a general emergency, 2 for a partial
  // emergency of the axis's group.
  int status = 0;       // R
  uint16_t errors = 0;  // E
  // Set when a nonzero status has to lead to the error stop, even with no error bit of the axis
  // itself.
  bool stop = false;    // S
};

// True when errorPeerAxis names an existing axis that is referenced. FullServoTask then lets a
// nonzero status pass without an error stop; error bits of the axis itself still cause one.
bool SameAsForgivenStop(const Pass& pass) {
  const RtAxis* peer = AxisByNumber(pass.core, pass.axis.errorPeerAxis);
  return peer != nullptr && (peer->stateFlags & kRtStateReferenced) != 0;
}

// ErrorStop comes here again in each pass of a stop, so an empty stop mask has to end the call
// early.
void StopSpindlesOnce(RtCoreDescriptor& core) {
  RtConfigRecord& config = *core.config;
  if ((config.flags1 & kRtConfig1NoSpindleStop) != 0) return;
  if (core.spindles.data == nullptr) return;
  if (RtSpindleTable(core).stopMask == 0) return;
  RtSpindleStop request;
  request.mode = (config.flags1 & kRtConfig1KeepSpindles) != 0 ? 1 : 0;
  RtStopSpindles(core, request);
}

// Step 15: returns true when the pass goes on with the normal output this cycle.
[[gnu::noinline]] bool ErrorStop(Pass& pass) {
  RtCoreDescriptor& core = pass.core;
  RtAxis& axis = pass.axis;
  RtConfigRecord& config = *core.config;
  RtStateBlock& state = *core.state;
  // Group 1 gives bit 0 and group 64 gives bit 63. Any other group gives 0, which avoids an
  // invalid shift and makes the OR into the mask change nothing.
  const uint64_t groupBit =
      axis.machineGroup >= 1 && axis.machineGroup <= 64 ? 1ull << (axis.machineGroup - 1) : 0;
  // With status 0 the error is new: its code is recorded and the tick is marked. Once the
  // emergency is set, later passes see a nonzero status and keep the first code.
  if (pass.errors != 0 && pass.status == 0) {
    config.partialEmergencyMask |= groupBit;
    config.flags2 |= kRtConfig2AxisError;
    axis.errorCode = static_cast<uint8_t>(RtErrorCodeOfBits(pass.errors));
    state.flags |= kStateBlockErrorRaised;
  }
  StopSpindlesOnce(core);
  const bool brakeBound = Bound(axis.brakeSwitch);
  // Settled means engaged with neither brake sequence still running.
  const bool brakeSettled =
      (axis.startFlags & kRtStartBrakeEngaged) != 0 &&
      (axis.startFlags & (kRtStartBrakeEngaging | kRtStartBrakeReleasing)) == 0;
  // With a brake bound, the output is not zeroed until the brake has settled, as the drive has to
  // hold the axis while the brake closes.
  if ((axis.modeA & kRtModeAKeepOutput) == 0 && (!brakeBound || brakeSettled)) {
    WriteOutputZero(axis);
    axis.startFlags |= kRtStartOutputWritten;
  }
  if (pass.errors != 0) {
    // Without a group bit the error becomes a general emergency, which RtAxisErrorStatus reports
    // for every axis and not just for one group.
    if (groupBit == 0) {
      config.generalErrorCode = kGeneralErrorAxis;
      config.flags2 |= kRtConfig2GeneralEmergency;
    } else {
      config.partialEmergencyMask |= groupBit;
    }
  }
  RtAxisPosition& p = pass.p;
  // The brake comes first: while the enable is still on after the brake step, the pass returns
  // true and the output stage keeps running. The delay below starts counting once the enable is
  // off or when no brake is bound.
  if ((axis.startFlags & kRtStartStopFinished) == 0) {
    if (brakeBound && EnableOn(axis)) {
      RtAxisBrakeEngage(axis);
      if (EnableOn(axis)) return true;
    }
    // Shortens the wait by the brake time. With a delay of 100 and a brake time of 30 the counter
    // is loaded with 70, the next 30 passes count 71 to 100 and return true, and the 31st reaches
    // 101 and finishes the stop. The flag set below prevents a new load while it stays set.
    if ((config.flags2 & kRtConfig2StopDelay) == 0 && config.errorStopDelay > axis.brakeTimes[0]) {
      p.stopCounter = static_cast<uint16_t>(config.errorStopDelay - axis.brakeTimes[0]);
    }
    config.flags2 |= kRtConfig2StopDelay;
    // Saturates, since a wrap to 0 would start the wait again.
    if (p.stopCounter < UINT16_MAX) ++p.stopCounter;
    if (p.stopCounter <= config.errorStopDelay) return true;
    axis.startFlags |= kRtStartStopFinished;
    p.stopCounter = 0;
    Clear(config.flags2, kRtConfig2StopDelay);
  }
  // A block already held is not stopped a second time.
  if ((config.flags1 & kRtConfig1KeepSpindles) == 0) {
    RtMotionBlock* block = axis.interpolationBlock;
    if (block != nullptr && (block->flags[0] & kRtBlockHeld) == 0) RtStopAxisBlock(core, *block);
  }
  // The axis is not taken off the servo level in a pass that has raised an error; that waits for a
  // pass with the mark clear. The removal, the flag clearing and the completion post belong
  // together, so that a later start finds no leftovers of this stop.
  if ((state.flags & kStateBlockErrorRaised) == 0) {
    RtPostTaskRemove(state, RtLevel::kServo, &axis);
    p.followingErrors[0] = 0;
    Clear(axis.stateFlags, kRtStateServoOn | kRtStateSpecialPhases | kRtStatePhasing);
    Clear(axis.startFlags, kRtStartStopFinished);
    Clear(axis.markerFlags, kRtMarkerServoOffReached);
    Clear(axis.groupFlags, kRtGroupServoOffAck | kRtGroupAtRest | kRtGroupPowerDownMode);
    // An end with no issuing slot is counted here instead, up to 255 without wrapping.
    if (axis.issuingSlot == 0 && config.internalServoEnds < UINT8_MAX) ++config.internalServoEnds;
    PostCompletion(core, axis, kRtEndErrorStop);
  }
  return false;
}

// Only feedback types 100 to 102 work on the unit image; the idle test is for them.
bool MayBeUnitImageDrive(const RtAxis& axis) {
  return axis.feedback.type >= 100 && axis.feedback.type <= 102;
}

// The re-enable latch counts as a request. That is how a drift found at rest brings the axis back
// to the normal servo in the next pass.
bool MotionRequested(const RtAxis& axis) {
  return (axis.stateFlags & (kRtStateMotion | kRtStateMotionRequested | kRtStateHoming)) != 0 ||
         (axis.groupFlags & kRtGroupMotionAtRest) != 0 ||
         (axis.latchFlags & kRtLatchReenable) != 0 || (axis.startFlags & kRtStartVelocityMode) != 0;
}

// kEnd leaves the pass without the position loop, kRestart goes back to the enable sequence,
// kSpecial hands on to the next step, kNormal leads to NormalServo, kLoop to the position loop and
// kErrorStop straight to the error stop.
enum class Next { kEnd, kRestart, kSpecial, kNormal, kLoop, kErrorStop };

// Step 10: the servo-off request and its withdrawal.
Next ServoOff(Pass& pass) {
  RtAxis& axis = pass.axis;
  if ((axis.modeB & kRtModeBServoOff) != 0) {
    axis.groupFlags |= kRtGroupServoOffAck;
    if ((axis.markerFlags & kRtMarkerServoOffReached) != 0) return Next::kEnd;
    // While the brake is closing the servo must keep holding, so the pass goes on as normal until
    // the enable has dropped. After that the reached marker ends later passes at once.
    if (EnableOn(axis)) {
      RtAxisBrakeEngage(axis);
      if (EnableOn(axis)) {
        Clear(axis.latchFlags, kRtLatchReenable);
        Clear(axis.groupFlags, kRtGroupBrakeAfterDisable);
        return Next::kNormal;
      }
    }
    axis.markerFlags |= kRtMarkerServoOffReached;
    return Next::kEnd;
  }
  // The request is gone after servo off was reached. Clearing the reported flag makes the restart
  // run the enable sequence again.
  if ((axis.groupFlags & kRtGroupServoOffAck) != 0 &&
      (axis.markerFlags & kRtMarkerServoOffReached) != 0) {
    Clear(axis.groupFlags, kRtGroupServoOffAck);
    Clear(axis.markerFlags, kRtMarkerServoOffReached);
    Clear(axis.handshakeFlags, kRtHandshakeReported);
    Clear(axis.stateFlags, kRtStateServoOn);
    return Next::kRestart;
  }
  return Next::kSpecial;  // on to power down at rest
}

// Step 11: power down at rest, with the drift watch.
Next PowerDownAtRest(Pass& pass) {
  RtCoreDescriptor& core = pass.core;
  RtAxis& axis = pass.axis;
  RtAxisPosition& p = pass.p;
  const bool marker = (axis.markerFlags & kRtMarkerPowerDownAtRest) != 0;
  if (!marker && (axis.groupFlags & kRtGroupPowerDownMode) == 0) {
    Clear(axis.latchFlags, kRtLatchReenable);
    Clear(axis.groupFlags, kRtGroupBrakeAfterDisable);
    return Next::kNormal;
  }
  // The power-down marker was withdrawn while the axis was at rest, so it is enabled anew through
  // a restart.
  if (!marker && (axis.groupFlags & kRtGroupAtRest) != 0) {
    Clear(axis.groupFlags, kRtGroupPowerDownMode | kRtGroupAtRest);
    Clear(axis.handshakeFlags, kRtHandshakeReported);
    Clear(axis.latchFlags, kRtLatchReenable);
    Clear(axis.stateFlags, kRtStateServoOn);
    return Next::kRestart;
  }
  axis.groupFlags |= kRtGroupPowerDownMode;
  if (MotionRequested(axis)) {
    // Real motion drops the latch and the drift watch. If the latch alone brought the axis here,
    // both must stay for the re-enable.
    if ((axis.stateFlags & (kRtStateMotion | kRtStateMotionRequested)) != 0 ||
        (axis.groupFlags & kRtGroupMotionAtRest) != 0) {
      Clear(axis.latchFlags, kRtLatchReenable);
      Clear(axis.groupFlags, kRtGroupDriftWatch);
    }
    Clear(axis.groupFlags, kRtGroupAtRest);
    // Starting at -5 adds five passes to the rest delay: with a delay of 10, fifteen passes
    // without a step are counted and the sixteenth powers down.
    p.restCounter = -5;
    if (!EnableOn(axis)) Clear(axis.handshakeFlags, kRtHandshakeReported);
    return Next::kNormal;
  }
  const bool optionsGiven =
      axis.owningHandle != nullptr && (axis.owningHandle->optionFlags & kRtOptionsGiven) != 0;
  if (p.lastStep != 0 || optionsGiven) return Next::kNormal;
  // The sign is tested before the cast, because a negative counter made unsigned would be huge and
  // end the wait at once.
  if (p.restCounter < 0 || static_cast<uint32_t>(p.restCounter) < core.config->restDelay) {
    ++p.restCounter;
    return Next::kNormal;
  }
  // Rest is declared once the enable is really off, which may take several passes of the brake
  // sequence.
  if ((axis.groupFlags & kRtGroupAtRest) == 0) {
    if (EnableOn(axis)) RtAxisBrakeEngage(axis);
    if (!EnableOn(axis)) axis.groupFlags |= kRtGroupAtRest;
  }
  if ((axis.handshakeFlags & (kRtHandshakeEndDisabled | kRtHandshakeEndKept)) != 0) {
    return Next::kSpecial;
  }
  // The drift check below is for an axis with a brake or one already being watched.
  if ((axis.stateFlags & kRtStateSpecialPhases) != 0 ||
      ((axis.groupFlags & kRtGroupDriftWatch) == 0 && !Bound(axis.brakeSwitch))) {
    return Next::kEnd;
  }
  const int64_t drift = axis.holdPosition - p.actualCopy;
  RtShiftErrorHistory(p);
  p.followingErrors[0] = RtRoundToInteger<int32_t>(static_cast<double>(drift));
  const bool watching = (axis.groupFlags & kRtGroupDriftWatch) != 0;
  // The following window applies to the first drift. An axis under watch has been re-enabled for
  // drift before and is judged by the third window below instead.
  if (!watching && (p.modeWord & kRtSuperviseFollowing) != 0 &&
      Magnitude1024(drift) > Window(p.errorWindows[0])) {
    pass.errors |= kRtErrFollowing;
    return Next::kErrorStop;
  }
  if ((axis.groupFlags & kRtGroupDriftAllowed) == 0 && !watching) return Next::kEnd;
  Clear(axis.groupFlags, kRtGroupDriftWatch);
  if ((axis.groupFlags & kRtGroupDriftForbidden) == 0 &&
      Magnitude1024(drift) > Window(p.errorWindows[2])) {
    // The latch requests the re-enable for the next pass. Set-point and commanded position move to
    // the actual position, so that the servo takes over without a jump; holdPosition is left as it
    // was.
    axis.latchFlags |= kRtLatchReenable;
    axis.groupFlags |= kRtGroupDriftWatch;
    p.setPoint = p.actualCopy;
    axis.commandedPosition = p.actualCopy;
  }
  return Next::kEnd;
}

// The end-code step of a special phase.
void SpecialPhaseEndCode(Pass& pass) {
  if (!RtDriveTookOver(pass.axis)) return;
  PostCompletion(pass.core, pass.axis, kEndSpecialPhase);
}

// Step 12: phasing and the end requests of special phases (major sub-cycle only).
Next SpecialPhases(Pass& pass) {
  RtAxis& axis = pass.axis;
  // An axis without timing data has no sub-cycles, so each of its passes counts as major.
  const bool major = axis.timing == nullptr || axis.timing->subCycleIndex <= 1;
  if (!major) return Next::kNormal;
  if ((axis.stateFlags & kRtStatePhasing) != 0) {
    RtAxisPhasing(axis);
    return Next::kEnd;
  }
  if ((axis.stateFlags & kRtStateSpecialPhases) == 0) return Next::kNormal;
  // Ending with the enable off may take several passes: the request flag stays set, and the pass
  // ends here, until the brake sequence has dropped the enable. Then the phase is closed and its
  // completion posted.
  if ((axis.handshakeFlags & kRtHandshakeEndDisabled) != 0) {
    if (EnableOn(axis)) RtAxisBrakeEngage(axis);
    if (EnableOn(axis)) return Next::kEnd;
    Clear(axis.handshakeFlags, kRtHandshakeEndDisabled);
    Clear(axis.stateFlags, kRtStateSpecialPhases);
    // Leaves the axis waiting in NormalServo with its enable off until a motion or the re-enable
    // latch comes.
    if ((axis.modeA & kRtModeAEnabledToState15) != 0) axis.stateFlags |= kRtStateEnablePending;
    pass.p.followingErrors[0] = 0;
    WriteOutputZero(axis);
    axis.startFlags |= kRtStartOutputWritten;
    PostCompletion(pass.core, axis, kEndSpecialPhase);
    return Next::kEnd;
  }
  if ((axis.handshakeFlags & kRtHandshakeEndKept) != 0) {
    if ((axis.stateFlags & kRtStateServoOn) == 0) {
      Clear(axis.handshakeFlags, kRtHandshakeEndKept);
      Clear(axis.stateFlags, kRtStateSpecialPhases);
      if ((axis.groupFlags & kRtGroupPowerDownMode) != 0) {
        RtAxisDriveReset(axis);
        SpecialPhaseEndCode(pass);
      } else {
        Clear(axis.handshakeFlags, kRtHandshakeEnableOn | kRtHandshakeReported);
        WriteOutputZero(axis);
        axis.startFlags |= kRtStartOutputWritten;
      }
    } else if ((axis.startFlags & kRtStartBrakeSequences) == 0) {
      // With the servo still on, the end waits until no brake sequence is running, while the
      // normal servo goes on.
      Clear(axis.handshakeFlags, kRtHandshakeEndKept);
      SpecialPhaseEndCode(pass);
    }
  }
  return Next::kNormal;
}

// A coupled gantry partner that is already under servo is taken through its enable sequence in the
// same pass, so that both sides come on together.
void EnableWithPartner(RtAxis& axis) {
  RtAxisEnableSequence(axis);
  RtAxis* partner = axis.gantryPartner;
  if (partner != nullptr && (axis.markerFlags & kRtMarkerPartnerDecoupled) == 0 &&
      (partner->stateFlags & kRtStateServoOn) != 0) {
    RtAxisEnableSequence(*partner);
  }
}

// Step 13: normal servo. Returns kLoop to go on to the position loop.
Next NormalServo(Pass& pass) {
  RtCoreDescriptor& core = pass.core;
  RtAxis& axis = pass.axis;
  if ((axis.handshakeFlags & kRtHandshakeReported) == 0) {
    EnableWithPartner(axis);
    if (axis.endCode == kRtEndEnableDone || (axis.stateFlags & kRtStateServoOn) == 0) {
      return Next::kEnd;
    }
  }
  // The enable stays off while this flag is set. A motion or the re-enable latch clears it and
  // runs the enable sequence; until then the pass ends here.
  if ((axis.stateFlags & kRtStateEnablePending) != 0) {
    if (EnableOn(axis)) {
      WriteOutputZero(axis);
      axis.startFlags |= kRtStartOutputWritten;
      EnableOutputOff(axis);
      if (axis.command.type == 100 && axis.command.block1 != nullptr) {
        uint8_t* image = axis.command.block1;
        image[kRtDrive100State] = 7;
        uint32_t control;
        // Copied with memcpy, as the control word's place in the byte image need not be aligned.
        // Bit 0 alone is cleared and the other bits are kept.
        std::memcpy(&control, image + kRtDrive100Control, sizeof control);
        control &= ~1u;
        std::memcpy(image + kRtDrive100Control, &control, sizeof control);
        axis.handshakeFlags |= kRtHandshakeDriveStateWritten;
      }
    }
    if ((axis.latchFlags & kRtLatchReenable) == 0 && (axis.stateFlags & kRtStateMotion) == 0 &&
        (axis.groupFlags & kRtGroupMotionAtRest) == 0) {
      // A held drive still needs its output refreshed, with a step of 0 so that no movement is
      // commanded.
      if ((axis.stateFlags & kRtStateDriveHeld) != 0) {
        axis.startFlags |= kRtStartOutputWritten;
        pass.p.step = 0;
        RtAxisOutputStage(core, axis);
      }
      return Next::kEnd;
    }
    Clear(axis.stateFlags, kRtStateEnablePending);
    EnableWithPartner(axis);
  }
  if ((axis.latchFlags & kRtLatchReenable) != 0 ||
      (Bound(axis.brakeSwitch) && (axis.startFlags & kRtStartBrakeEngaged) != 0)) {
    RtAxisBrakeRelease(axis);
  }
  return Next::kLoop;
}

// Steps 2 to 13 the full way; returns what follows. Out of line, so that the plain pass
// carries none of its registers.
[[gnu::noinline]] Next FullSequences(Pass& pass) {
  RtCoreDescriptor& core = pass.core;
  RtAxis& axis = pass.axis;
  RtAxisPosition& p = pass.p;
  // Two rounds at most: a restart repeats the enable and servo-off steps but not the block for the
  // first round, so the gear step and the error status are taken once per pass. A second restart
  // ends the pass.
  for (int restarts = 0; restarts < 2; ++restarts) {
    if ((axis.handshakeFlags & kRtHandshakeReported) == 0) {
      RtAxisEnableSequence(axis);
      if (axis.endCode == kRtEndEnableDone) return Next::kEnd;
    }
    if (restarts == 0) {
      if (RtAxis* master = AxisByNumber(core, axis.masterAxis);
          master != nullptr && master->position != nullptr) {
        // The step is the way from the own set-point to the geared target. With a master at 10000,
        // a ratio of 0.5 and an offset of 200 the target is 5200; from a set-point of 5150 the
        // step is 50.
        const double target =
            static_cast<double>(master->position->setPoint) * axis.slaveRatio + axis.gearOffset;
        p.step = RtRoundToInteger<int32_t>(target - static_cast<double>(p.setPoint));
        axis.setPointCopy = RtRoundToInteger<int64_t>(target);
        axis.commandedPosition = axis.setPointCopy;
      }
      pass.status = RtAxisErrorStatus(core, axis);
      // An emergency breaks off a brake release. The hold flag remembers it, so that the first
      // pass without status takes the commanded position as the new hold position.
      if (pass.status != 0) {
        Clear(axis.startFlags, kRtStartBrakeReleasing);
        axis.groupFlags |= kRtGroupRefreshHold;
      } else if ((axis.groupFlags & kRtGroupRefreshHold) != 0) {
        axis.holdPosition = axis.commandedPosition;
        Clear(axis.groupFlags, kRtGroupRefreshHold);
      }
      if ((axis.startFlags & kRtStartBrakeEngaging) != 0) {
        RtAxisBrakeEngage(axis);
        if ((axis.startFlags & kRtStartBrakeEngaging) != 0) {
          // A closing brake is finished first. Clearing the status keeps FullServoTask from
          // starting an error stop on it, while the position loop goes on holding the axis.
          pass.status = 0;
          return Next::kLoop;
        }
      }
      // The loop still runs with the status, and the stop is decided after it.
      if (pass.status != 0) return Next::kLoop;
      if ((axis.startFlags & kRtStartBrakeReleasing) != 0) {
        RtAxisBrakeRelease(axis);
        if ((axis.startFlags & kRtStartBrakeReleasing) != 0) return Next::kLoop;
      }
      if ((core.config->flags1 & kRtConfig1Shutdown) != 0) {
        WriteOutputZero(axis);
        EnableOutputOff(axis);
        return Next::kEnd;
      }
      if (MayBeUnitImageDrive(axis) && RtUnitImageDriveIdle(axis)) return Next::kEnd;
      // A stored phasing failure goes to the error stop without running the position loop.
      if (axis.errorCode == static_cast<uint8_t>(RtAxisError::kPhasingFailed)) {
        pass.errors |= kRtErrSpeedWindow | kRtErrDriveFault;
        return Next::kErrorStop;
      }
    }
    Next next = ServoOff(pass);
    if (next == Next::kRestart) continue;
    if (next == Next::kSpecial) {
      next = PowerDownAtRest(pass);
      if (next == Next::kRestart) continue;
    } else if (next == Next::kNormal) {
      return NormalServo(pass);
    }
    if (next == Next::kSpecial) next = SpecialPhases(pass);
    if (next == Next::kNormal) return NormalServo(pass);
    return next;
  }
  return Next::kEnd;
}

// Steps 2 to 13; returns what follows.
Next Sequences(Pass& pass) {
  namespace servo = rt_axis_servo_internal;
  if (!servo::PlainServoState(pass.core, pass.axis)) return FullSequences(pass);
  servo::ClearPlainServoFlags(pass.axis);
  return Next::kLoop;
}

}  // namespace

// The general emergency is tested first and wins over a partial one. For the partial one, group 3
// is looked up at bit 2; a group outside 1 to 64 is not affected by it.
int RtAxisErrorStatus(const RtCoreDescriptor& core, const RtAxis& axis) {
  const RtConfigRecord& config = *core.config;
  if ((config.flags2 & kRtConfig2GeneralEmergency) != 0) return 1;
  if (config.partialEmergencyMask != 0 && axis.machineGroup >= 1 && axis.machineGroup <= 64 &&
      (config.partialEmergencyMask & (1ull << (axis.machineGroup - 1))) != 0) {
    return 2;
  }
  return 0;
}

// The block's full deceleration limit is put in place before the handle's blocks are stopped. A
// block without a handle just gets the new deceleration.
void RtStopAxisBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  block.effectiveDeceleration = block.decelerationLimit;
  if (block.handle != nullptr) {
    Clear(block.handle->optionFlags, kRtHandleSpeedHeld);
    RtStopHandleBlocks(core, block.handle);
  }
}

// Marker spacing wins; otherwise the lowest set bit of the first eight gives its number plus one.
// If bits 1 and 2 alone are set, the code is 2. With none of these bits set the result is kNone.
RtAxisError RtErrorCodeOfBits(uint16_t bits) {
  if ((bits & kRtErrMarkerSpacing) != 0) return RtAxisError::kMarkerSpacing;
  for (int bit = 0; bit < 8; ++bit) {
    if ((bits & (1u << bit)) != 0) return static_cast<RtAxisError>(bit + 1);
  }
  return RtAxisError::kNone;
}

namespace {

// Step 15 after the loop: the error stop, unless a type-220 drive took over or the stop has
// ended the axis already.
void ErrorStopStep(Pass& pass) {
  RtAxis& axis = pass.axis;
  // Both status bits are required; one alone does not count as taken over.
  const bool tookOver =
      axis.command.type == 220 &&
      (RtTebDriveStatus(axis) & (kRtTebStatusDriveReady | kRtTebStatusFollowing)) ==
          (kRtTebStatusDriveReady | kRtTebStatusFollowing);
  // An axis already ended by an error stop is not run through it again unless this pass decided on
  // a stop of its own.
  const bool alreadyEnded = axis.endCode == kRtEndErrorStop && !pass.stop;
  if (!tookOver && !alreadyEnded && ErrorStop(pass)) RtAxisOutputStage(pass.core, axis);
}

}  // namespace

namespace rt_axis_servo_internal {

// The status stays 0 here, so ErrorStop treats the given bits as a new error. The axis must have a
// position record, as in FullServoTask.
void PlainErrorStop(RtCoreDescriptor& core, RtAxis& axis, uint16_t errors) {
  Pass pass{core, axis, *axis.position};
  pass.errors = errors;
  ErrorStopStep(pass);
}

// Steps 2 to 15 with a stored set-point.
void FullServoTask(RtCoreDescriptor& core, RtAxis& axis, bool stored) {
  Pass pass{core, axis, *axis.position};
  RtAxisPosition& p = pass.p;
  int64_t kept = 0;
  Next next = Sequences(pass);
  // The loop works on the stored set-point with a step of 0, while the real target is kept aside.
  // With a set-point of 1000, a step of 20 and a stored value of 900, the loop sees 900 and the
  // set-point ends at 1020. A pass that ends early leaves all three alone.
  if (stored && next != Next::kEnd) {
    kept = p.setPoint + p.step;
    p.step = 0;
    p.setPoint = p.storedSetPoint;
  }
  if (next == Next::kLoop) {
    pass.errors |= RtAxisPositionLoop(core, axis, pass.status).errorBits;
    pass.stop = pass.status != 0 && !SameAsForgivenStop(pass);
    if (pass.errors != 0 || pass.stop) next = Next::kErrorStop;
  }
  if (next == Next::kErrorStop) ErrorStopStep(pass);
  // From here back to the swap, next can change to kErrorStop but not to kEnd, so a set-point that
  // was swapped is put back.
  if (stored && next != Next::kEnd) p.setPoint = kept;
}

}  // namespace rt_axis_servo_internal

// The servo level's entry must exist before this call, as its pointer is followed without a test.
void RtInstallAxisServoLevel(RtStateBlock& state) {
  state.levels[LevelSlot(RtLevel::kServo)]->routine = RtAxisServoLevel;
}
