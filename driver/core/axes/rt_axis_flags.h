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
inline constexpr uint16_t kRtStateSpecialPhases = 0x0380;  // bits 7..9
inline constexpr uint16_t kRtStateDriveHeld = 1u << 8;     // the drive holds; no position taken
inline constexpr uint16_t kRtStateSubtractReversal = 1u << 10;
inline constexpr uint16_t kRtStateMotionRequested = 1u << 12;
inline constexpr uint16_t kRtStateHoming = 1u << 13;
inline constexpr uint16_t kRtStatePhasing = 1u << 14;
inline constexpr uint16_t kRtStateEnablePending = 1u << 15;

// ---- RtAxis::latchFlags ----
inline constexpr uint16_t kRtLatchReenable = 1u << 7;    // the drive is to be enabled again
inline constexpr uint16_t kRtLatchCycleFlag = 1u << 13;  // cleared at each preparation

// ---- RtAxis::handshakeFlags ----
inline constexpr uint16_t kRtHandshakeReported = 1u << 1;  // the enable has been reported
inline constexpr uint16_t kRtHandshakeEnableOn = 1u << 8;
inline constexpr uint16_t kRtHandshakePhaseOn = 1u << 9;
inline constexpr uint16_t kRtHandshakeDriveFault = 1u << 10;
inline constexpr uint16_t kRtHandshakeEndDisabled = 1u << 11;
inline constexpr uint16_t kRtHandshakeEndKept = 1u << 12;
inline constexpr uint16_t kRtHandshakeDriveStateWritten = 1u << 15;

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

// ---- RtAxis::compositeFlags ----
inline constexpr uint32_t kRtCompositeVirtual = 1u << 0;
inline constexpr uint32_t kRtModeBLimitHoldsBlock = 1u << 17;
inline constexpr uint32_t kRtModeBSoftLimits = 1u << 18;

// ---- RtAxisPosition::positionFlags ----
inline constexpr uint16_t kRtPositionReversal = 1u << 0;  // the backlash offset is active
inline constexpr uint16_t kRtPositionDriveLoopP = 1u << 1;
inline constexpr uint16_t kRtPositionSlow = 1u << 2;  // below the stop-counter speed
inline constexpr uint16_t kRtPositionPhaseCheck = 1u << 8;

// ---- RtAxisPosition::modeWord: supervision (RtAxis::optionWord holds the configured ones) ----
inline constexpr uint32_t kRtSuperviseDriveReady = 1u << 4;
inline constexpr uint32_t kRtSuperviseSpeedWindow = 1u << 5;
inline constexpr uint32_t kRtSuperviseFollowing = 1u << 6;
inline constexpr uint32_t kRtSuperviseGroupWindow = 1u << 7;
inline constexpr uint32_t kRtSuperviseSaturation = 1u << 8;
inline constexpr uint32_t kRtSuperviseEachCycle = 1u << 12;
inline constexpr uint32_t kRtSuperviseDriveReadyWait = 1u << 14;

// ---- RtAxisPosition::optionFlags: the loop ----
inline constexpr uint16_t kRtLoopDerivative = 1u << 0;
inline constexpr uint16_t kRtLoopIntegral = 1u << 1;
inline constexpr uint16_t kRtLoopIntegrateMoving = 1u << 2;
inline constexpr uint16_t kRtLoopOpenLimit = 1u << 3;
inline constexpr uint16_t kRtLoopFixedOutput = 1u << 4;
inline constexpr uint16_t kRtLoopShapeError = 1u << 5;
inline constexpr uint16_t kRtLoopHistoryDerivative = 1u << 6;
inline constexpr uint16_t kRtLoopShapeIntegral = 1u << 8;

// ---- RtAxisPosition::setPointOffsetFlags ----
inline constexpr uint16_t kRtSetPointOffsetPhasing = 1u << 0;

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
