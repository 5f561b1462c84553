/*
 * Creates a core and fills its task records with the routines that the tick later calls for each
 * live context of a level. Creation comes first because the routines are written into the new
 * core's state block; the tick passes over a level whose routine is null.
 */
#include "driver/core/entry/rt_level_binding.h"

#include "driver/core/axes/rt_axis_corrections.h"
#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_gear_level.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_levels.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_condition_level.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/levels/rt_homing_level.h"
#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/levels/rt_spindle_level.h"
#include "driver/core/levels/rt_stop_level.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/motion/rt_interpolation.h"

void RtBindLevelRoutines(RtStateBlock& state) {
  // The axis levels run from the first tick: feedback, corrections, actual position, servo.
  RtInstallAxisFeedbackLevels(state);
  // This level is bound by writing its record directly; LevelSlot turns the level into the array
  // index.
  state.taskRecords[LevelSlot(RtLevel::kCorrection)].routine = RtAxisCorrectionTask;
  RtInstallGearLevel(state);
  RtInstallAxisServoLevel(state);
  RtInstallInterpolationLevel(state);
  RtInstallDwellLevel(state);
  RtInstallHoldAndCompletionLevels(state);
  RtInstallStopLevel(state);
  RtInstallSpindleLevel(state);
  RtInstallConditionLevel(state);
  RtInstallHomingLevel(state);
  RtInstallHoldRequestLevel(state);
  RtInstallTraceLevel(state);
  RtInstallPointTableLevel(state);
}

RtCreateResult RtCreateCoreWithRoutines(const RtCreateParams& params,
                                        const std::function<void()>& wait) {
  const RtCreateResult result = RtCreateCore(params, wait);
  RtCoreDescriptor* core = RtCoreRoot();
  // A size query (imageSize 0) can also report kOk while a running core is still the root; without
  // the imageSize test that core's levels would be bound again.
  if (result.status == RtCreateStatus::kOk && params.imageSize != 0 && core != nullptr) {
    RtBindLevelRoutines(*core->state);
  }
  return result;
}
