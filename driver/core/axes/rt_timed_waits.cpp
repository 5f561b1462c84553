// Timed waits and dwells on level 14.
//
// A wait is a kind-5 record taken from the core's timer-context list. Level 14 subtracts one
// cycle per pass; when the count is no longer above 0 the record ends with end code 9 and
// moves to level 18, where the completion dispatcher writes -1 to its word and gives the
// record back. The field that holds the wait (the starter's context pointer) is nulled at
// expiry, so that a later cancel through it cannot reach the record once it serves another
// wait. A cancel clears word and count and marks the record: level 14 then gives it back in
// its next pass, without a completion (no word, no event).
#include "driver/core/axes/rt_timed_waits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"

namespace {

bool IsLiveOnLevel(const RtStateBlock& state, RtLevel level, const void* context) {
  const RtTaskRecord& task = *state.levels[LevelSlot(level)];
  const void* const* begin = task.contexts;
  if (std::find(begin, begin + task.count, context) != begin + task.count) return true;
  // Posted but not inserted yet: level 2 inserts it at the next tick.
  const RtTaskQueue& queue = state.insertionQueue;
  const uint16_t queued = std::min(queue.count, queue.capacity);
  for (uint16_t i = 0; i < queued; ++i) {
    if (queue.entries[i].level == LevelNumber(level) && queue.entries[i].context == context) {
      return true;
    }
  }
  return false;
}

int32_t CyclesOf(double seconds, float periodMs) {
  const double period = periodMs > 0 ? static_cast<double>(periodMs) : 10.0;
  const double cycles = seconds * 1000.0 / period;
  if (!(cycles < static_cast<double>(std::numeric_limits<int32_t>::max()))) {
    return std::numeric_limits<int32_t>::max();
  }
  return std::max<int32_t>(1, RtRoundToInteger<int32_t>(cycles));
}

void ExpireWait(RtTimedWait& wait) {
  wait.cycles = 0;
  wait.endCode = kRtTimedWaitEndCode;
  if (wait.holder != nullptr && *wait.holder == &wait) *wait.holder = nullptr;
  wait.holder = nullptr;
  RtPostTaskRemove(RtLevel::kTimedWait, &wait);
  RtPostTaskInsert(RtLevel::kCompletion, &wait);
}

void CountDownWait(RtTimedWait& wait) {
  if ((wait.stateWord & kRtWaitCancelled) != 0) {
    wait.stateWord = 0;
    wait.cycles = 0;
    RtPostTaskRemove(RtLevel::kTimedWait, &wait);
    if (RtCoreDescriptor* core = RtCoreRoot()) RtGiveBackTimedWait(*core, &wait);
    return;
  }
  if (--wait.cycles > 0) return;
  ExpireWait(wait);
}

void CountDownDwell(RtAxisHandleSlot& slot) {
  if (--slot.dwellCycles > 0) return;
  slot.dwellCycles = 0;
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core != nullptr) RtRaiseMotionEvent(*core->config, kRtDwellEndedEvent);
  RtPostTaskRemove(RtLevel::kTimedWait, &slot);
}

}  // namespace

int16_t RtStartTimedWait(RtCoreDescriptor& core, double seconds, int16_t* word, void** context) {
  if (context != nullptr) *context = nullptr;
  if (!(seconds > 0)) return 0;  // also NaN
  RtTimedWait* wait = RtTakeTimedWait(core);
  if (wait == nullptr) return kRtNoTimerContext;
  wait->header.kind = kRtTimedWaitKind;
  wait->endCode = 0;
  wait->stateWord = 0;
  wait->cycles = CyclesOf(seconds, core.timing->periodMs);
  wait->word = word;
  wait->holder = context;
  if (word != nullptr) *word = 0;
  RtPostTaskInsert(*core.state, RtLevel::kTimedWait, wait);
  if (context != nullptr) *context = wait;
  return 0;
}

int16_t RtStartTimedWait(double seconds, int16_t* word, void** context) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) {
    if (context != nullptr) *context = nullptr;
    return 0;
  }
  return RtStartTimedWait(*core, seconds, word, context);
}

void RtCancelTimedWait(RtCoreDescriptor& core, void* context) {
  if (context == nullptr) return;
  const uint8_t kind = *static_cast<const uint8_t*>(context);
  if (kind == kRtTimedWaitKind) {
    if (!IsLiveOnLevel(*core.state, RtLevel::kTimedWait, context)) return;
    auto* wait = static_cast<RtTimedWait*>(context);
    wait->word = nullptr;
    wait->cycles = 0;
    wait->holder = nullptr;
    wait->stateWord |= kRtWaitCancelled;
  } else if (kind == kRtAxisHandleSlotKind) {
    auto* slot = static_cast<RtAxisHandleSlot*>(context);
    if ((slot->handleFlags & kRtHandleDwellPersistent) != 0) return;
    if (IsLiveOnLevel(*core.state, RtLevel::kTimedWait, context)) slot->dwellCycles = 0;
  }
}

void RtCancelTimedWait(void* context) {
  if (RtCoreDescriptor* core = RtCoreRoot()) RtCancelTimedWait(*core, context);
}

void RtDwellTask(void* context, RtTaskRecord* /*task*/) {
  if (context == nullptr) return;
  const uint8_t kind = *static_cast<const uint8_t*>(context);
  if (kind == kRtTimedWaitKind) {
    CountDownWait(*static_cast<RtTimedWait*>(context));
  } else if (kind == kRtAxisHandleSlotKind) {
    CountDownDwell(*static_cast<RtAxisHandleSlot*>(context));
  } else {
    RtPostTaskRemove(RtLevel::kTimedWait, context);  // nothing of this level
  }
}

void RtInstallDwellLevel(RtStateBlock& state) {
  state.levels[LevelSlot(RtLevel::kTimedWait)]->routine = RtDwellTask;
}

void RtCancelAndClearTimedWait(RtCoreDescriptor& core, void*& field) {
  if (field != nullptr) RtCancelTimedWait(core, field);
  field = nullptr;
}
