#pragma once
// Spindle speed following (constant surface speed, G96 of a lathe channel): a spindle command
// on the I/O-wait list keeps the cutting speed constant as the tool's diameter axis moves.
//
//   pass 1      position read, product := speed x reference x pi, phase := 2
//   every pass  |position - reference| > 0.01: speed := product / (position x pi), the
//               spindle's TURN_MAX when the position is within 0.01 of zero or on the other
//               side of it; |speed| clamped to TURN_MAX (not finite: TURN_MAX), signed by the
//               direction, sent as code 24:
//                 pending  the command waits on the motion-wait list (code 14) and comes back
//                 finished the spindle is marked inactive
//
// A spindle without a positive TURN_MAX gets no speed from the rule (it keeps the one its M3
// or M4 gave it). The channel creates, refreshes and ends the command
// (iso/lathe_spindle_command.h); a command whose channel is gone ends itself on its next pass.
// Caller holds ExecutiveLock.
#include <cstddef>
#include <cstdint>

struct CommandRecord;

inline constexpr int32_t kSurfaceSpeedCode = 123;
inline constexpr int16_t kSurfaceSpeedFollowing = 2;  // the phase after the first pass

#pragma pack(push, 1)
// The spindle command's argument (CommandRecord::surfaceSpeed, an ArgumentPool record whose
// code is 123 too).
struct SurfaceSpeedArgument {
  int32_t code;              // 123
  int16_t phase;             // 0, kSurfaceSpeedFollowing after the first pass
  int16_t axisIndex;         // table index of the diameter axis
  int16_t axisKind;          // 1 AxisTable, 2 or 3 an axis of a VirtualAxesTable pair
  int16_t spindleIndex;      // SpindleTable
  double referencePosition;  // program units, where the speed is the programmed one
  double speed;              // programmed speed (S), turns per minute
  double position;           // the serving thread's: last position read
  double workingSpeed;       // last speed commanded
  double readFailureLogged;  // 1.0 once a refused read was logged
  double product;            // speed x reference x pi
  double direction;          // +1.0, or -1.0 after M4
};
#pragma pack(pop)
static_assert(sizeof(SurfaceSpeedArgument) == 68);
static_assert(offsetof(SurfaceSpeedArgument, phase) == 4);
static_assert(offsetof(SurfaceSpeedArgument, axisIndex) == 6);
static_assert(offsetof(SurfaceSpeedArgument, axisKind) == 8);
static_assert(offsetof(SurfaceSpeedArgument, spindleIndex) == 10);
static_assert(offsetof(SurfaceSpeedArgument, referencePosition) == 12);
static_assert(offsetof(SurfaceSpeedArgument, speed) == 20);
static_assert(offsetof(SurfaceSpeedArgument, position) == 28);
static_assert(offsetof(SurfaceSpeedArgument, product) == 52);
static_assert(offsetof(SurfaceSpeedArgument, direction) == 60);

SurfaceSpeedArgument* SurfaceSpeedOf(CommandRecord* command);  // null without one

// One pass of the I/O-wait thread over a spindle command.
void RunSpindleFollowing(CommandRecord* command);

// The speed the rule commands at position (before the direction), within [0, turnMax].
double FollowingSpeed(const SurfaceSpeedArgument& argument, double position, double turnMax);
