#pragma once
// Level 18's part of a scenario, for the tests of the folders below the levels: the block
// ends there as the completion dispatcher finishes it, and the test looks at what the end did
// to the handle and its counters.
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_levels.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_completion_internal.h"

namespace core_testing {

// What level 18 does for one context posted to it (its end code already in the context).
inline void RunCompletion(RtCoreDescriptor& core, void* context) {
  RtCompletionTask(context, core.state->levels[LevelSlot(RtLevel::kCompletion)]);
}

// The dispatcher's branch of end code 3 for a block that is done.
inline void CompleteBlockDone(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtCompleteBlockDone(core, block);
}

}  // namespace core_testing
