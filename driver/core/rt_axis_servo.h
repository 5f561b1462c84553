#pragma once
// Level 9: the servo cycle of every axis whose servo is on. Once per cycle and again in each
// minor sub-cycle, one pass per axis does, in order:
//
//   gearing to a master -> enable / brake sequences -> servo-off and power-down-at-rest
//   handling -> special phases -> normal servo (re-enable, brake release) -> position loop
//   with supervision (rt_position_loop.h) -> error stop when supervision or another axis's
//   error asks for it.
//
// The error stop sets the axis's error code, marks its machine group (or the general error
// word), writes output 0, waits the error-stop delay when a brake is engaging, stops the
// axis's blocks, and finally removes the axis from level 9 with end code 4 (posted to level
// 18). Runs inside the tick; takes no lock.
#include <cstdint>

#include "driver/core/rt_axis_flags.h"
#include "driver/core/rt_core_image.h"
#include "driver/core/rt_records.h"

inline constexpr uint16_t kRtServoLevel = 9;
inline constexpr uint16_t kRtCompletionLevel = 18;
inline constexpr uint16_t kRtEndErrorStop = 4;

// Error codes of an axis (RtAxis::errorCode).
enum class RtAxisError : uint8_t {
  kNone = 0,
  kFollowing = 1,
  kFollowingSpeedWindow = 2,
  kPositioning = 3,
  kSaturation = 4,
  kDriveNotReady = 5,
  kDriveFault = 6,
  kPositiveLimit = 7,
  kNegativeLimit = 8,
  kMarkerSpacing = 9,
  kPhasingFailed = 34,
};

// Error bits of a pass (supervision result): bit n of the order below.
enum RtServoErrorBit : uint16_t {
  kRtErrFollowing = 1u << 0,       // code 1
  kRtErrSpeedWindow = 1u << 1,     // code 2
  kRtErrPositioning = 1u << 2,     // code 3
  kRtErrSaturation = 1u << 3,      // code 4
  kRtErrDriveNotReady = 1u << 4,   // code 5
  kRtErrDriveFault = 1u << 5,      // code 6
  kRtErrPositiveLimit = 1u << 6,   // code 7
  kRtErrNegativeLimit = 1u << 7,   // code 8
  kRtErrMarkerSpacing = 1u << 8,   // code 9
};

// Limit switches debounce this many cycles of motion toward them.
inline constexpr int32_t kRtLimitDebounceCycles = 50;

// 1: general emergency (flag word 2 bit 0); 2: the axis's machine group is in partial
// emergency; 0 otherwise.
int RtAxisErrorStatus(const RtCoreDescriptor& core, const RtAxis& axis);

// Moves the following-error history one place (newest to second ... fourth to fifth).
// Inline: the loop shifts it on every axis each cycle.
inline void RtShiftErrorHistory(RtAxisPosition& position) {
  for (int i = 4; i > 0; --i) position.followingErrors[i] = position.followingErrors[i - 1];
}

// The error code of a set of error bits: the first of bits 8, 0, 1, ..., 7; 0 for none.
RtAxisError RtErrorCodeOfBits(uint16_t errorBits);

// The axis's block stops: at its deceleration limit, its handle's speed hold dropped and the
// handle's planned blocks stopped (error stop, and a limit that stops the block).
void RtStopAxisBlock(RtCoreDescriptor& core, RtMotionBlock& block);

// Supervision of one pass (inside the position loop), with the following error e (counts,
// set-point minus actual, already compensated) of this cycle. Returns the error bits; may
// hold the axis's block instead of raising a limit error.
uint16_t RtSuperviseAxis(RtCoreDescriptor& core, RtAxis& axis, double error);

// One pass of level 9 for one axis.
void RtAxisServoTask(RtCoreDescriptor& core, RtAxis& axis);

// The level routine (context: the axis) and its installation in the task table.
void RtAxisServoLevel(void* context, RtTaskRecord* task);
void RtInstallAxisServoLevel(RtStateBlock& state);
