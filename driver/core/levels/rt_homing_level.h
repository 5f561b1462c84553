#pragma once
// Level 6: the reference search of an axis. Its context is the homing block (after the
// search stopped on the switch in level 10, the release move; or a block that does not
// command). Level 6 waits for the switch to release, then presets the position or arms the
// marker capture (or a probe latch), and once the marker is seen moves the axis's whole
// position frame so that the motion goes on without a jump. It ends by marking the axis
// referenced and completing the block through level 18 with end code 3.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

// Condition flags of a homing block (RtMotionBlock::conditionFlags) as level 6 reads them.
inline constexpr uint16_t kRtHomingActiveHigh = 1u << 0;  // the switch's active level
inline constexpr uint16_t kRtHomingStarted = 1u << 4;
inline constexpr uint16_t kRtHomingSwitchDone = 1u << 5;
inline constexpr uint16_t kRtHomingFinished = 1u << 6;  // the search is over
inline constexpr uint16_t kRtHomingPresetDone = 1u << 8;

// One pass for the block in context (an RtMotionBlock).
void RtHomingTask(void* context, RtTaskRecord* task);
void RtInstallHomingLevel(RtStateBlock& state);

// Restarts the count of the axis's feedback interface through its type's start routine.
// 1 for the counter-board types (1, 2, 10, 11) and a type without one: the new count takes
// effect through the board, in a later read; 0 when it is in place now.
int RtRestartAxisCount(RtAxis& axis);

// Marks the axis referenced and aligns its commanded position and set-point with its
// actual position.
void RtSetAxisReferenced(RtCoreDescriptor& core, RtAxis& axis);
