#pragma once
// The motion parameter frame: one positioning request as the interpreter (or the cycle
// start's return move) hands it to the motion command.
#include <cstdint>

// Axis entries, plus room for a circle's centre and the values after the axes.
inline constexpr uint16_t kRtMotionFrameEntries = 64 + 11;

// Kind bits.
enum RtMotionKind : uint32_t {
  kRtMotionCircular = 1u << 0,
  kRtMotionDistances = 1u << 1,     // the values are distances
  kRtMotionInterpolated = 1u << 2,  // interpolated (virtual-axis) move
  kRtMotionQueued = 1u << 3,        // queued behind a handle with options
  kRtMotionJog = 1u << 4,           // jog-like move
  kRtMotionWaitsCondition = 1u << 6,
  kRtMotionStopOnCondition = 1u << 7,
  kRtMotionWaitBeforeStart = 1u << 8,
  kRtMotionHoming = 1u << 9,
  kRtMotionHomingMode4 = 1u << 10,  // homing mode bits 10-12 give mode bits 4, 1, 2
  kRtMotionHomingMode1 = 1u << 11,
  kRtMotionHomingMode2 = 1u << 12,
  kRtMotionConditionOption13 = 1u << 13,
  kRtMotionConditionOption14 = 1u << 14,
  kRtMotionOutputValue = 1u << 15,
  kRtMotionOutputAxisForm = 1u << 16,
  kRtMotionHomingNoReversal = 1u << 17,
  kRtMotionHomingPositive = 1u << 18,
  kRtMotionHomingNegative = 1u << 19,
  kRtMotionCodes26And27 = 1u << 20,
  kRtMotionCode28 = 1u << 21,
  kRtMotionIncremental = 1u << 22,  // targets turned into distances
};

// Option bits.
enum RtMotionOption : uint32_t {
  kRtMotionReference5 = 1u << 0,
  kRtMotionReference6 = 1u << 1,
  kRtMotionCounterClockwise = 1u << 4,  // codes 8 and 10: the arc sweeps toward increasing angle
  kRtMotionHandleLocked = 1u << 5,
  kRtMotionFirstJointPlus = 1u << 6,
  kRtMotionFirstJointMinus = 1u << 7,
  kRtMotionMachineFrame = 1u << 8,
  kRtMotionStopWhileIdle = 1u << 9,
};

struct RtMotionFrameEntry {
  char name[8];  // the axis name, zero-terminated when shorter
  double value;  // user units: a target, or a distance with kRtMotionDistances
};

// A circle's centre coordinate in radius form.
inline constexpr double kRtRadiusForm = 1e30;

struct RtMotionFrame {
  uint32_t kind = 0;              // RtMotionKind
  uint32_t options = 0;           // RtMotionOption
  int16_t* statusWord = nullptr;  // the block's word, signalled at its end; null none
  int16_t status = 0;             // out
  uint16_t handle = 0;            // in: 0 allocate; out: the handle
  uint16_t count = 0;             // entries used
  double speed = 0;               // units per minute; 0 the handle's
  double acceleration = 0;        // units per second squared; 0 the handle's
  double deceleration = 0;
  double value3 = 0;  // output value, distance or time, by kind
  double value4 = 0;
  uint16_t point = 0;     // the condition's input or output point
  int8_t polarity = 0;    // or the output's sign
  uint16_t endPoint = 0;  // output switched at the block's end
  uint8_t endPolarity = 0;
  uint8_t secondByte = 0;
  uint16_t secondPoint = 0;
  uint8_t secondPolarity = 0;
  RtMotionFrameEntry reference = {};  // option bits 0/1: the reference axis and position
  RtMotionFrameEntry entries[kRtMotionFrameEntries] = {};
};
