#pragma once
// Level 10: the conditions a motion block waits for while it runs. A block that carries level
// 10 watches a digital input, an analog value against a threshold, an axis pressed against a
// stop with a fixed output, or a probe on its axes (a latch taken, or the probe's start input
// held long enough; code 26's trigger is always the latch). Once the condition is
// met the block's handle is marked and every block of the handle is asked to stop, or, for a
// probe move (codes 26 and 27), the block's end is moved relative to the trigger position.
// A block that does not move (wait-only) completes with end code 7 when its condition is met.
#include <cstdint>

#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_image.h"

inline constexpr uint16_t kRtConditionWaitEndCode = 7;

// Condition flags of a block (RtMotionBlock::conditionFlags) as level 10 reads them.
inline constexpr uint16_t kRtConditionActiveHigh = 1u << 0;  // the input's active level
inline constexpr uint16_t kRtConditionValue = 1u << 1;       // with bit 2: a value condition
inline constexpr uint16_t kRtConditionAtMost = 1u << 2;      // value at most the threshold
inline constexpr uint16_t kRtConditionWaiting = 1u << 3;     // set by every pass that waits
inline constexpr uint16_t kRtConditionMet = 1u << 4;
// Bit 7, kRtConditionPress, is in rt_block_flags.h: level 11 reads it too.

// Consecutive cycles a probe's start input must exceed, and the fewest cycles a press must
// stand still before it counts as met.
inline constexpr uint16_t kRtProbeStartCycles = 100;
inline constexpr uint16_t kRtPressMinimumCycles = 10;

// One pass for the block in context (an RtMotionBlock).
void RtConditionTask(void* context, RtTaskRecord* task);
void RtInstallConditionLevel(RtStateBlock& state);

// The probe move's retarget (codes 26 and 27): moves the block's end relative to the trigger
// once the trigger lies within the window; reverses a move whose distance is not positive
// once the block stands.
void RtRetargetProbeMove(RtCoreDescriptor& core, RtMotionBlock& block);

// A block that starts while its axes still move takes their speed over (flying start).
void RtFlyingStartLength(RtMotionBlock& block);

// The analog read level 10 uses (the core's analog input table unless replaced; a test
// installs its own). A read with a non-zero status counts as 0. Returns the one replaced.
using RtConditionAnalogRead = int16_t (*)(uint16_t point, int16_t* value);
RtConditionAnalogRead RtInstallConditionAnalogRead(RtConditionAnalogRead read);

// The block holding level 10's press and probe counters (settleCount, settleCycles,
// startDebounce: cycles at rest, cycles required, consecutive start-input cycles).
inline RtMotionBlock* RtConditionCountersOf(RtMotionBlock& block) { return &block; }
