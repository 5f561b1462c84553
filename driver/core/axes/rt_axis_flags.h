#pragma once
// The bits of an axis's flag words that the servo level, the position loop, the enable
// sequences, the output writer and the planner share, one name per bit. Grouped by the word
// that holds them; a bit one routine alone reads stays in its file. A motion block's bits are
// in rt_block_flags.h.
#include <cstdint>

#include "driver/core/frame/rt_block_flags.h"  // the block bits the servo level shares

// ---- RtAxis::stateFlags ----
inline constexpr uint16_t kRtStateMotion = 1u << 0;  // a block or a move steps the axis
inline constexpr uint16_t kRtStateReferenced = 1u << 1;
inline constexpr uint16_t kRtStateServoOn = 1u << 3;
inline constexpr uint16_t kRtStateSpecialPhases = 0x0380;  // bits 7..9: follows another axis
inline constexpr uint16_t kRtStateDriveHeld = 1u << 8;     // the drive holds; no position taken
inline constexpr uint16_t kRtStateSubtractReversal = 1u << 10;
inline constexpr uint16_t kRtStateMotionRequested = 1u << 12;
inline constexpr uint16_t kRtStateHoming = 1u << 13;
inline constexpr uint16_t kRtStatePhasing = 1u << 14;
inline constexpr uint16_t kRtStateEnablePending = 1u << 15;
inline constexpr uint16_t kRtStateExcluded = 1u << 2;  // takes no part in the anticollision
inline constexpr uint16_t kRtStateBit4 = 1u << 4;
inline constexpr uint16_t kRtStateHoldAcknowledged = 1u << 5;
inline constexpr uint16_t kRtStateBit6 = 1u << 6;
inline constexpr uint16_t kRtStateBit7 = 1u << 7;
// Bit 10 also marks a gantry slave that keeps its own offset (the coupling offset applies).
inline constexpr uint16_t kRtStateGearMaster = 1u << 11;
// Bit 12: the servo level's motion request; gears and the motion command read it as a gear or
// gantry slave.
inline constexpr uint16_t kRtStateGearSlave = 1u << 12;

// ---- RtAxis::latchFlags ----
inline constexpr uint16_t kRtLatchReenable = 1u << 7;    // the drive is to be enabled again
inline constexpr uint16_t kRtLatchCycleFlag = 1u << 13;  // cleared at each preparation
inline constexpr uint16_t kRtLatchBits0To5 = 0x3F;
inline constexpr uint16_t kRtLatchBit5 = 1u << 5;
inline constexpr uint16_t kRtLatchFullOverride = 1u << 8;
inline constexpr uint16_t kRtLatchBit9 = 1u << 9;
inline constexpr uint16_t kRtLatchCommitted = 1u << 10;     // cleared by the feedback each cycle
inline constexpr uint16_t kRtLatchShiftPending = 1u << 11;  // a pending shift is kept
inline constexpr uint16_t kRtLatchFollowCircle = 1u << 12;
inline constexpr uint16_t kRtLatchProbeTaken = 1u << 14;
inline constexpr uint16_t kRtLatchProbeConverted = 1u << 15;  // level 5 took the latch in units

// ---- RtAxis::handshakeFlags ----
inline constexpr uint16_t kRtHandshakeReported = 1u << 1;  // the enable has been reported
inline constexpr uint16_t kRtHandshakeEnableOn = 1u << 8;
inline constexpr uint16_t kRtHandshakePhaseOn = 1u << 9;
inline constexpr uint16_t kRtHandshakeDriveFault = 1u << 10;
inline constexpr uint16_t kRtHandshakeEndDisabled = 1u << 11;
inline constexpr uint16_t kRtHandshakeEndKept = 1u << 12;
inline constexpr uint16_t kRtHandshakeDriveStateWritten = 1u << 15;
inline constexpr uint16_t kRtHandshakeBound = 1u << 0;  // the interfaces are bound
// Bit 1 for type 220: the hand-over is pending (the hand-over clears it).
inline constexpr uint16_t kRtHandshakeHandOverPending = kRtHandshakeReported;
inline constexpr uint16_t kRtHandshakeMarkerArmed = 1u << 2;
inline constexpr uint16_t kRtHandshakeMarkerSeen = 1u << 3;
inline constexpr uint16_t kRtHandshakeMarkerDone = 1u << 4;
inline constexpr uint16_t kRtHandshakeMarkerAbandon = 1u << 5;  // finish without the mark
inline constexpr uint16_t kRtHandshakeProbeArmed = 1u << 6;
inline constexpr uint16_t kRtHandshakeProbeRequest = 1u << 7;  // renewed every cycle
inline constexpr uint16_t kRtHandshakeProbeActivity =
    kRtHandshakeProbeArmed | kRtHandshakeProbeRequest;
// Bit 13: the stop's mark; on a gantry partner, the partner is ready.
inline constexpr uint16_t kRtHandshakeStopMark = 1u << 13;
inline constexpr uint16_t kRtHandshakePartnerReady = 1u << 13;
inline constexpr uint16_t kRtHandshakePowerRequest = 1u << 14;

// ---- RtAxis::startFlags ----
inline constexpr uint16_t kRtStartFeedHold = 1u << 0;       // level 11 holds the axis's feed
inline constexpr uint16_t kRtStartDirectionSet = 1u << 1;   // pulse output: direction output on
inline constexpr uint16_t kRtStartOutputWritten = 1u << 2;  // no loop output this cycle
inline constexpr uint16_t kRtStartMarkFound = 1u << 5;
inline constexpr uint16_t kRtStartResync = 1u << 7;
inline constexpr uint16_t kRtStartStopFinished = 1u << 10;
inline constexpr uint16_t kRtStartBrakeEngaged = 1u << 12;
inline constexpr uint16_t kRtStartBrakeEngaging = 1u << 13;
inline constexpr uint16_t kRtStartBrakeReleasing = 1u << 14;
inline constexpr uint16_t kRtStartBrakeSequences =
    kRtStartBrakeEngaged | kRtStartBrakeEngaging | kRtStartBrakeReleasing;
inline constexpr uint16_t kRtStartVelocityMode = 1u << 15;
inline constexpr uint16_t kRtStartWantMarkAfterZero = 1u << 3;
inline constexpr uint16_t kRtStartMarkAfterZero = 1u << 4;
inline constexpr uint16_t kRtStartHomingMarks = kRtStartMarkAfterZero | kRtStartMarkFound;
inline constexpr uint16_t kRtStartProbeFirstInput = 1u << 6;     // and the user-unit value
inline constexpr uint16_t kRtStartLinearAcceleration = 1u << 8;  // linear-jerk ramps
inline constexpr uint16_t kRtStartLinearDeceleration = 1u << 9;
inline constexpr uint16_t kRtStartLinearRamps =
    kRtStartLinearAcceleration | kRtStartLinearDeceleration;
// Bit 11: the feedback's preset is done; type 103's marker: the drive cleared its bit.
inline constexpr uint16_t kRtStartPresetDone = 1u << 11;
inline constexpr uint16_t kRtStartDriveLeftBit = 1u << 11;

// ---- RtAxis::markerFlags ----
inline constexpr uint16_t kRtMarkerServoOffReached = 1u << 0;
inline constexpr uint16_t kRtMarkerPowerDownAtRest = 1u << 2;
inline constexpr uint16_t kRtMarkerPartnerDecoupled = 1u << 5;
inline constexpr uint16_t kRtMarkerStoredSetPoint = 1u << 7;
// Bit 8: the axis's movement-exec input is not read (neither as the drive's answer to
// movement-ready nor as the guard of its feed).
inline constexpr uint16_t kRtMarkerNoExecInput = 1u << 8;
inline constexpr uint16_t kRtMarkerSpacingError = 1u << 12;
inline constexpr uint16_t kRtMarkerVelocityMode = 1u << 15;
inline constexpr uint16_t kRtMarkerAutoAcceleration = 1u << 3;  // automatic ramp times
inline constexpr uint16_t kRtMarkerAutoDeceleration = 1u << 4;
inline constexpr uint16_t kRtMarkerBit6 = 1u << 6;
inline constexpr uint16_t kRtMarkerPairTransformRan = 1u << 9;
// On a pair's abscissa: a limited step gave the pair's joints their steps of this cycle
// (cleared with bit 9).
inline constexpr uint16_t kRtMarkerPairStepped = 1u << 1;
inline constexpr uint16_t kRtMarkerCheckEnabled = 1u << 10;
inline constexpr uint16_t kRtMarkerPortLatchArmed = 1u << 11;  // type 40
inline constexpr uint16_t kRtMarkerCheckAlways = 1u << 13;
inline constexpr uint16_t kRtMarkerCircleSense = 1u << 14;

// ---- RtAxis::groupFlags ----
inline constexpr uint16_t kRtGroupResetRequested = 1u << 0;
inline constexpr uint16_t kRtGroupRefreshHold = 1u << 2;  // take a fresh hold position
inline constexpr uint16_t kRtGroupServoOffAck = 1u << 3;
inline constexpr uint16_t kRtGroupAtRest = 1u << 4;
inline constexpr uint16_t kRtGroupPowerDownMode = 1u << 5;
inline constexpr uint16_t kRtGroupBrakeAfterDisable = 1u << 6;
inline constexpr uint16_t kRtGroupReleaseRamp = 1u << 7;
inline constexpr uint16_t kRtGroupDriftWatch = 1u << 8;
inline constexpr uint16_t kRtGroupDriftAllowed = 1u << 9;
inline constexpr uint16_t kRtGroupPulseEnableOff = 1u << 10;
inline constexpr uint16_t kRtGroupDriftForbidden = 1u << 11;
inline constexpr uint16_t kRtGroupMotionAtRest = 1u << 12;
inline constexpr uint16_t kRtGroupMaskStopped = 1u << 13;  // stopped by a mask request
inline constexpr uint16_t kRtGroupKeepEnable = 1u << 14;
inline constexpr uint16_t kRtGroupLead = 1u << 1;  // the first command axis
inline constexpr uint16_t kRtGroupNoTravelLimits = 1u << 15;

// ---- RtAxis::modeA, modeB ----
inline constexpr uint32_t kRtModeANoIntegralLag = 1u << 1;
inline constexpr uint32_t kRtModeAKeepOutput = 1u << 2;
inline constexpr uint32_t kRtModeADriveReadyConfirms = 1u << 24;
inline constexpr uint32_t kRtModeARampResync = 1u << 25;
inline constexpr uint32_t kRtModeAEnabledToState15 = 1u << 27;
inline constexpr uint32_t kRtModeBPulseOutput = 1u << 9;
inline constexpr uint32_t kRtModeBPulseEnableFollows = 1u << 10;
inline constexpr uint32_t kRtModeBDriveLoop = 1u << 13;  // also: the set-point follows pulses
inline constexpr uint32_t kRtModeBSetPointFollowsPulses = kRtModeBDriveLoop;
inline constexpr uint32_t kRtModeBServoOff = 1u << 16;
inline constexpr uint32_t kRtModeBRotary = (1u << 11) | (1u << 12);  // either rotary kind
// Bit 1 of a spindle's axis: it steps by the speed limit. Bit 2 for level 10: no flying start.
inline constexpr uint32_t kRtModeASpeedLimitSteps = kRtModeANoIntegralLag;
inline constexpr uint32_t kRtModeASkipFlying = kRtModeAKeepOutput;
inline constexpr uint32_t kRtModeAHomingMode1 = 1u << 3;
inline constexpr uint32_t kRtModeAHomingMode2 = 1u << 4;
inline constexpr uint32_t kRtModeAHomingMode4 = 1u << 5;
inline constexpr uint32_t kRtModeAFollowsSetPoint = 1u << 14;
inline constexpr uint32_t kRtModeAThirdWithoutRotary =
    1u << 17;  // a pair's third joint, no rotary axis
inline constexpr uint32_t kRtModeASlaveGantry = 1u << 18;
inline constexpr uint32_t kRtModeASlaveGradual = 1u << 19;
inline constexpr uint32_t kRtModeASlaveSetPoint = 1u << 20;
inline constexpr uint32_t kRtModeASlavePosition = 1u << 21;
inline constexpr uint32_t kRtModeABit22 = 1u << 22;
// Bit 24 for the completion: the phasing runs with the enable.
inline constexpr uint32_t kRtModeAPhaseWithEnable = kRtModeADriveReadyConfirms;
inline constexpr uint32_t kRtModeAMustReference = 1u << 26;
inline constexpr uint32_t kRtModeAPowerDownAtRest = 1u << 28;     // copied to the marker flags
inline constexpr uint32_t kRtModeBLinearAcceleration = 1u << 14;  // copied to start bits 8, 9
inline constexpr uint32_t kRtModeBLinearDeceleration = 1u << 15;
inline constexpr uint32_t kRtModeBLinearRamps =
    kRtModeBLinearAcceleration | kRtModeBLinearDeceleration;
inline constexpr uint32_t kRtModeBMarkDirection = 1u << 19;
inline constexpr uint32_t kRtModeBNoStartUpWait = 1u << 20;
inline constexpr uint32_t kRtModeBPulseFromActual = 1u << 21;  // a pulse axis steps from its actual

// ---- RtAxis::compositeFlags ----
inline constexpr uint32_t kRtCompositeVirtual = 1u << 0;
inline constexpr uint32_t kRtModeBLimitHoldsBlock = 1u << 17;
inline constexpr uint32_t kRtModeBSoftLimits = 1u << 18;

// ---- RtAxisPosition::positionFlags ----
inline constexpr uint16_t kRtPositionReversal = 1u << 0;  // the backlash offset is active
inline constexpr uint16_t kRtPositionDriveLoopP = 1u << 1;
inline constexpr uint16_t kRtPositionSlow = 1u << 2;  // below the stop-counter speed
inline constexpr uint16_t kRtPositionPhaseCheck = 1u << 8;
// Bit 1 of a pulse axis: its pulses are done.
inline constexpr uint16_t kRtPositionPulseDone = kRtPositionDriveLoopP;
inline constexpr uint16_t kRtPositionAtTarget = 1u << 3;
inline constexpr uint16_t kRtPositionReverse = 1u << 4;
inline constexpr uint16_t kRtPositionReferenceKnown = 1u << 5;
inline constexpr uint16_t kRtPositionReferenceNegative = 1u << 6;
inline constexpr uint16_t kRtPositionTargetReached = 1u << 7;
inline constexpr uint16_t kRtPositionMoved = 1u << 10;

// ---- RtAxisPosition::modeWord: supervision (RtAxis::optionWord holds the configured ones) ----
inline constexpr uint32_t kRtSuperviseDriveReady = 1u << 4;
inline constexpr uint32_t kRtSuperviseSpeedWindow = 1u << 5;
inline constexpr uint32_t kRtSuperviseFollowing = 1u << 6;
inline constexpr uint32_t kRtSuperviseGroupWindow = 1u << 7;
inline constexpr uint32_t kRtSuperviseSaturation = 1u << 8;
inline constexpr uint32_t kRtSuperviseEachCycle = 1u << 12;
inline constexpr uint32_t kRtSuperviseDriveReadyWait = 1u << 14;
inline constexpr uint32_t kRtModeWordNoProportional = 1u << 9;  // the loop has no P term

// ---- RtAxisPosition::optionFlags: the loop ----
inline constexpr uint16_t kRtLoopDerivative = 1u << 0;
inline constexpr uint16_t kRtLoopIntegral = 1u << 1;
inline constexpr uint16_t kRtLoopIntegrateMoving = 1u << 2;
inline constexpr uint16_t kRtLoopOpenLimit = 1u << 3;
inline constexpr uint16_t kRtLoopFixedOutput = 1u << 4;
inline constexpr uint16_t kRtLoopShapeError = 1u << 5;
inline constexpr uint16_t kRtLoopHistoryDerivative = 1u << 6;
inline constexpr uint16_t kRtLoopShapeIntegral = 1u << 8;
// Bit 3 for a press against a stop: the press is active.
inline constexpr uint16_t kRtLoopPressActive = kRtLoopOpenLimit;
inline constexpr uint16_t kRtLoopTimingScaled = 1u << 7;

// ---- RtAxisPosition::setPointOffsetFlags ----
inline constexpr uint16_t kRtSetPointOffsetPhasing = 1u << 0;

// ---- RtAxis::offsetFlags ----
inline constexpr uint16_t kRtOffsetPhasing = 1u << 2;  // an offset change is being phased in
inline constexpr uint16_t kRtOffsetGrows = 1u << 3;

// ---- RtMotionHandle::optionFlags ----
inline constexpr uint16_t kRtHandleSpeedHeld = 1u << 5;  // the handle holds its speed at 0

// ---- RtConfigRecord::flags1, flags2 ----
inline constexpr uint16_t kRtConfig1Hold = 1u << 4;
inline constexpr uint16_t kRtConfig1NoSpindleStop = 1u << 9;
inline constexpr uint16_t kRtConfig1Shutdown = 1u << 11;
inline constexpr uint16_t kRtConfig1KeepSpindles = 1u << 14;
inline constexpr uint16_t kRtConfig2GeneralEmergency = 1u << 0;
inline constexpr uint16_t kRtConfig2AxisError = 1u << 5;
inline constexpr uint16_t kRtConfig2StopDelay = 1u << 9;  // an error-stop delay is running
