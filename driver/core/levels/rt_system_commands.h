#pragma once
// The commands that change the state of the whole machine: hold (-4), cycle start (-5),
// resume (-6), stop (-7) and the system status word (-9); the system limits (-20) are
// in rt_system_limits.h.
//
//   running (3) --hold--> holding (7) --resume--> running (3)
//   holding (7) --cycle start--> returning (10): the return move ends with -2, resume then
//   any state --stop--> stopping (5), level 12 ends it (3); a failed servo-on (8) stays 8
//
// Hold and stop hand their time-critical part to a level (13 for the hold, 12 for the
// stop); each keeps its own done word and timed wait in the configuration, so that the
// quiet hold a stop may run first never ends the stop.
#include <cstdint>

#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/levels/rt_completion.h"

enum class RtSystemCommandStatus : int16_t {
  kOk = 0,
  kRefused = 1,    // hold refused
  kNoTimer = 23,   // no free timer context; the operation still runs
  kNotReady = 25,  // cycle start or resume refused by the flag words
};

inline constexpr uint16_t kRtSystemStateStopping = 5;
inline constexpr uint16_t kRtSystemStateHolding = 7;
inline constexpr uint16_t kRtSystemStateReturning = 10;

inline constexpr double kRtReturnOverridePercent = 25.0;

// Bits of the system status word (-9).
enum RtSystemStatusBit : uint16_t {
  kRtStatusAxesStarted = 0x1,
  kRtStatusServoOn = 0x2,
  kRtStatusHandleOpen = 0x4,
  kRtStatusNotHeld = 0x8,
  kRtStatusHeld = 0x10,
  kRtStatusFlag1Bit6 = 0x20,
  kRtStatusReturning = 0x40,
  kRtStatusStopping = 0x80,
  kRtStatusDriveNotReady = 0x100,
  kRtStatusBlockHeldAtEnd = 0x200,
  kRtStatusPartialEmergency = 0x400,
};

// The operations take the interpreter's parameters: done word, wait time and failed word
// (the timed wait writes -1 there); status out. Stop also takes the machine-group mask
// (0 from the interpreter: the whole machine).
void RtHold(RtCoreDescriptor& core, RtSystemOperation& operation);
void RtCycleStart(RtCoreDescriptor& core, RtSystemOperation& operation);
void RtResume(RtCoreDescriptor& core, RtSystemOperation& operation);
void RtStop(RtCoreDescriptor& core, RtSystemOperation& operation);

uint16_t RtSystemStatusWord(RtCoreDescriptor& core);

// Level 13's stop of the queue a held axis still follows (rt_hold_level.cpp); true when the
// axis still moves. -4 runs it as it is entered, so the next interpolation pass brakes.
bool RtStopHeldAxisQueue(RtAxis& axis);

// The interpreter's codes: multi-call -4, -5, -7; -6 and -9 answered at once.
RtMultiCallStart RtCommandHold(RtCommand& command, RtMultiCallWords words);
RtMultiCallStart RtCommandCycleStart(RtCommand& command, RtMultiCallWords words);
RtMultiCallStart RtCommandStop(RtCommand& command, RtMultiCallWords words);
void RtCommandResume(RtCommand& command);
void RtCommandSystemStatus(RtCommand& command);
// -1, -2, -3 hand the same parameters to the axis start, servo on and emergency.
RtMultiCallStart RtCommandStartAxes(RtCommand& command, RtMultiCallWords words);
RtMultiCallStart RtCommandServoOn(RtCommand& command, RtMultiCallWords words);
RtMultiCallStart RtCommandEmergency(RtCommand& command, RtMultiCallWords words);
