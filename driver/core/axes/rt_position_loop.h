#pragma once
// The closing half of an axis's level-9 pass: the position loop and the drive command.
//
//   preparation (major sub-cycle only): reset or offset phasing, step residue, reversal
//     offset flag, resynchronisation ramp after a drive reset;
//   velocity mode, or the error: set-point - actual, extrapolated by the delay
//     compensation, gantry offset, dead band, into the error history; the group slow-down
//     of the axis's motion handle; supervision (rt_axis_servo.h);
//   output stage: a drive that closes its own loop (types 100, 200, 210, 220, 300 in
//     position form) gets a position command in its unit image; every other interface gets
//     the PID output with feed-forward (split over the minor sub-cycles), the gantry clamp,
//     and the final clamp, written through the output writer.
//
// Sub-cycles: with N > 1 the step of the cycle is handed to the loop in N parts that grow
// linearly from the last step to the step (they sum to the step; the last part takes what
// is left), and the error of each sub-cycle is taken against the part of the step not yet
// handed over and the raw count moved since the cycle began.
#include <cstdint>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"

// Byte offsets in drive unit images.
inline constexpr int kRtDrive100State = 1;          // 3 run, 6 enable, 7 stop, 8 stopped
inline constexpr int kRtDrive100Position = 8;       // float
inline constexpr int kRtDrive100Velocity = 12;      // float
inline constexpr int kRtDrive100Acceleration = 16;  // float
inline constexpr int kRtDrive100Control = 20;       // dword, bit 0
inline constexpr int kRtDrive100Speed = 40;         // float: the speed the drive runs at
inline constexpr int kRtDriveCouplingValue = 40;    // float in the second image

// Type 300: the acceleration feed-forward and the sub-type word, 16 bits each.
inline constexpr int kRtDrive300AccelerationFeedForward = 34;
inline constexpr int kRtDrive300SubType = 36;
inline constexpr uint16_t kRtDrive300PositionForm = 1;

// The drives that take a 32-bit position command: where it goes, and their moving flag (type
// 220's is kRtTebStatusMoving of its status dword at 0).
inline constexpr int kRtDrive220Command = 4;  // less the image's offset
inline constexpr int kRtDrive220Offset = 12;
inline constexpr int kRtDrive210Command = 4;
inline constexpr int kRtDrive210Status = 0;
inline constexpr uint32_t kRtDrive210Moving = 1u << 2;
inline constexpr int kRtDrive200Command = 16;
inline constexpr int kRtDrive200Status = 12;
inline constexpr uint32_t kRtDrive200Moving = 1u << 2;
inline constexpr int kRtDrive300Command = 26;
inline constexpr int kRtDrive300Status = 40;
inline constexpr uint32_t kRtDrive300Moving = 1u << 3;

// The exponent of the error shaping (0 leaves the value; 0.5 at start).
extern double gRtShapingExponent;
// sign(x) R (|x| / R)^p for the shaping exponent p (R: counts per user unit).
double RtShapeError(double x, double resolution);

// Outcome of the loop: error bits of the supervision (0: none).
struct RtLoopOutcome {
  uint16_t errorBits = 0;
  bool ranOutput = false;  // the output stage ran (a drive command or the writer)
};

// Step 14 of the pass: preparation, error and supervision (major sub-cycle), then, without
// an error, the output stage. errorStatus is the pass's axis error status R.
RtLoopOutcome RtAxisPositionLoop(RtCoreDescriptor& core, RtAxis& axis, int errorStatus);

// The plain pass (on from the start): the loop of a plain analog axis with the branches its
// configuration rules out left away. Tests turn it off to compare it with the full pass;
// returns the setting replaced.
bool RtPlainServoPass(bool on);

// The output stage alone (drive command, or analog loop with final clamp and writer).
void RtAxisOutputStage(RtCoreDescriptor& core, RtAxis& axis);

// Limits output + output offset to the output limit (loop flag 3: also to |fixed output +
// offset|), keeps the output within it and writes the value.
void RtFinalClampAndWrite(RtAxis& axis);

// The analog output stage from its step 8 (start flag 2 set: no loop this cycle).
void RtWriteHeldOutput(RtAxis& axis);

// The speed value of a type-100 drive in output units: 0 while its run bit (control dword bit
// 0) is clear or for an axis of another type or without an image.
double RtDrive100Speed(const RtAxis& axis);
