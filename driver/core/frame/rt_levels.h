#pragma once
// The 18 levels of the core's task table, in the order the tick runs them. A level's number is
// its place in the table (level L at slot L-1, bit L-1 of the level masks) and is what the
// queues and a block's task-level byte carry; everything else names the level.
#include <cstdint>

enum class RtLevel : uint16_t {
  kRemoval = 1,         // applies the removal queue
  kInsertion = 2,       // applies the insertion queue
  kFeedback = 3,        // reads each axis's raw count; binds and starts new axes
  kCorrection = 4,      // the axis correction tables
  kActualPosition = 5,  // turns the count into the actual position, speed and latches
  kHoming = 6,          // the home-switch and marker watch of homing blocks
  kGear = 7,            // electronic gears and gantry couplings
  kPointTable = 8,      // point tables
  kServo = 9,           // enable sequences, supervision and the position loop of each axis
  kCondition = 10,      // stop conditions and probe moves of motion blocks
  kInterpolation = 11,  // the path interpolation of started motion blocks
  kStop = 12,           // carries out a stop (-7)
  kHold = 13,           // brings held axes to rest (-4)
  kTimedWait = 14,      // dwell and timed-wait countdowns
  kSpindle = 15,        // spindle speed ramps
  kTrace = 16,          // the trace sampler
  kHoldRequest = 17,    // hold and resume requests of motion handles and spindles
  kCompletion = 18,     // hands finished contexts to the completion dispatcher
};

inline constexpr int kRtLevelCount = 18;
inline constexpr uint32_t kRtAllLevelsMask = 0x3FFFF;  // bit L-1 for level L

constexpr uint16_t LevelNumber(RtLevel level) { return static_cast<uint16_t>(level); }

// The level's place in RtStateBlock::levels and ::taskRecords.
constexpr int LevelSlot(RtLevel level) { return LevelNumber(level) - 1; }

static_assert(LevelNumber(RtLevel::kCompletion) == kRtLevelCount);
static_assert(kRtAllLevelsMask == (1u << kRtLevelCount) - 1);
