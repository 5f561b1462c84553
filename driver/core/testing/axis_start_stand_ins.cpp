/*
 * Puts axes on level 3 in place of a start command and captures what arrives on level 18. Starting
 * installs the feedback routines before it posts an axis, both under one hold of the core mutex.
 * The recorder swaps level 18's routine for its own, a static function that reaches its object
 * through one pointer shared by the whole file, so only one recorder can be active at a time.
 */
#include "driver/core/testing/axis_start_stand_ins.h"

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

CompletionRecorder* activeRecorder = nullptr;

void Post(RtAxis& axis) {
  axis.handshakeFlags &= static_cast<uint16_t>(~0x1u);
  RtPostTaskInsert(RtLevel::kFeedback, &axis);
}

}  // namespace

void StartAxesAsAxisStartWill(RtCoreDescriptor& core) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtInstallAxisFeedbackLevels(*core.state);
  // Axis indices count from 1, so the bound is inclusive: with 3 axes handed out, the loop visits
  // 1, 2 and 3.
  for (uint16_t index = 1; index <= core.config->axesHandedOut; ++index) {
    RtAxis* axis = RtAxisByIndex(core, index);
    if (axis != nullptr && (axis->compositeFlags & 0x1) == 0) Post(*axis);
  }
}

void StartAxisAsAxisStartWill(RtAxis& axis) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (RtCoreDescriptor* core = RtCoreRoot()) RtInstallAxisFeedbackLevels(*core->state);
  Post(axis);
}

CompletionRecorder::CompletionRecorder(RtCoreDescriptor& core) : core_(core) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtTaskRecord* level = core_.state->levels[LevelSlot(RtLevel::kCompletion)];
  replaced_ = level->routine;
  level->routine = &CompletionRecorder::Routine;
  activeRecorder = this;
}

CompletionRecorder::~CompletionRecorder() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  activeRecorder = nullptr;
  // The core is compared by address first and its levels are touched only while it is still the
  // root.
  if (RtCoreRoot() == &core_)
    core_.state->levels[LevelSlot(RtLevel::kCompletion)]->routine = replaced_;
}

void CompletionRecorder::Routine(void* context, RtTaskRecord* /*task*/) {
  if (activeRecorder == nullptr || context == nullptr) return;
  auto* axis = static_cast<RtAxis*>(context);
  // The end code is copied now, so a later change to the axis does not alter the entry.
  activeRecorder->completions_.push_back(Completion{axis, axis->endCode});
  RtPostTaskRemove(RtLevel::kCompletion, context);
}

}  // namespace core_testing
