/*
 * Puts test routines in place of a core level's own routine, to count or replace its calls, keep a
 * context live, or log the end codes of axes. A level calls a plain function, so the probe in
 * charge is looked up by level number in one of two tables. Constructors swap the routine and
 * enter the probe under the core mutex, and destructors undo both. Since the probes take that
 * mutex themselves, do not create, query or destroy one while holding it.
 */
#include "driver/core/testing/level_probes.h"

#include <algorithm>
#include <cassert>

#include "driver/core/frame/rt_task_table.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

constexpr uint8_t kAxisKind = 4;

// Indexed by level number from 1, so element 0 stays unused.
LevelReplacement* replacements[kRtLevelCount + 1] = {};
ContextKeeper* keepers[kRtLevelCount + 1] = {};

[[maybe_unused]] bool ValidLevel(RtLevel level) {  // in asserts only
  return LevelNumber(level) >= 1 && LevelNumber(level) <= kRtLevelCount;
}

RtTaskRecord& LevelOf(RtCoreDescriptor& core, RtLevel level) {
  return *core.state->levels[LevelSlot(level)];
}

bool HoldsContext(const RtTaskRecord& task, const void* context) {
  const void* const* begin = task.contexts;
  return std::find(begin, begin + task.count, context) != begin + task.count;
}

// Takes context out of the level at once, keeping the order of the others.
void RemoveDirectly(RtTaskRecord& task, const void* context) {
  void** begin = task.contexts;
  void** end = begin + task.count;
  void** found = std::find(begin, end, context);
  if (found == end) return;
  // The later contexts move down one place and the freed last slot is cleared, so the live ones
  // stay contiguous from index 0.
  std::copy(found + 1, end, found);
  --task.count;
  task.contexts[task.count] = nullptr;
}

}  // namespace

struct LevelProbeRoutines {
  static void Replaced(void* context, RtTaskRecord* task) {
    LevelReplacement* probe = replacements[task->level];
    if (probe == nullptr) return;
    ++probe->calls_;
    if (probe->action_) probe->action_(context, task);
  }

  static void Kept(void* context, RtTaskRecord* task) {
    ContextKeeper* keeper = keepers[task->level];
    if (keeper == nullptr) return;
    // Other contexts on the level still get the original routine; only the kept one is counted
    // instead of processed.
    if (context != keeper->context_) {
      if (keeper->original_ != nullptr) keeper->original_(context, task);
      return;
    }
    ++keeper->passes_;
    // Testing for equality posts the removal once, even if more passes come before it takes
    // effect. It is posted because the routine is running from the very list that would change.
    if (keeper->passes_ == keeper->ticks_) {
      RtPostTaskRemove(*keeper->core_.state, keeper->level_, context);
    }
  }
};

LevelReplacement::LevelReplacement(RtCoreDescriptor& core, RtLevel level, Action action)
    : core_(core), level_(level), action_(std::move(action)) {
  // A level takes one probe of either kind. Two would each save and restore the same routine
  // pointer, and the first to go could put back the wrong one.
  assert(ValidLevel(level) && replacements[LevelNumber(level)] == nullptr &&
         keepers[LevelNumber(level)] == nullptr);
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtTaskRecord& task = LevelOf(core_, level_);
  original_ = task.routine;
  task.routine = &LevelProbeRoutines::Replaced;
  replacements[LevelNumber(level_)] = this;
}

LevelReplacement::~LevelReplacement() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  // The test may have deleted or replaced the core by now, so its levels are touched only while it
  // is still the root. The table entry is cleared in either case.
  if (RtCoreRoot() == &core_) LevelOf(core_, level_).routine = original_;
  replacements[LevelNumber(level_)] = nullptr;
}

ContextKeeper::ContextKeeper(RtCoreDescriptor& core, RtLevel level, int ticks, void* context)
    : core_(core),
      level_(level),
      ticks_(ticks),
      context_(context != nullptr ? context : ownRecord_) {
  // The keeper's own record stands in for a context of any of these types, so it must be at least
  // as large as each of them.
  static_assert(sizeof(ownRecord_) >= sizeof(RtAxis));
  static_assert(sizeof(ownRecord_) >= sizeof(RtMotionBlock));
  static_assert(sizeof(ownRecord_) >= sizeof(RtMotionHandle));
  static_assert(sizeof(ownRecord_) >= sizeof(RtGearRecord));
  static_assert(sizeof(ownRecord_) >= sizeof(RtTimedWait));
  assert(ValidLevel(level) && level > RtLevel::kInsertion &&
         keepers[LevelNumber(level)] == nullptr && replacements[LevelNumber(level)] == nullptr);
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtTaskRecord& task = LevelOf(core_, level_);
  original_ = task.routine;
  task.routine = &LevelProbeRoutines::Kept;
  keepers[LevelNumber(level_)] = this;
  // The context goes straight into the array, so it is live when the constructor returns. Nothing
  // is added if ticks is not positive, the context is already there or the level is full; Live()
  // tells the outcome.
  if (ticks_ > 0 && !HoldsContext(task, context_) && task.count < task.capacity) {
    task.contexts[task.count++] = context_;
  }
}

ContextKeeper::~ContextKeeper() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (RtCoreRoot() == &core_) {
    RtTaskRecord& task = LevelOf(core_, level_);
    // The context leaves before the original routine returns, so that routine is never handed the
    // keeper's placeholder record.
    RemoveDirectly(task, context_);
    task.routine = original_;
  }
  keepers[LevelNumber(level_)] = nullptr;
}

bool ContextKeeper::Live() const {
  wdm::SpinLockGuard lock(CoreRequestLock);
  return RtCoreRoot() == &core_ && HoldsContext(LevelOf(core_, level_), context_);
}

// The callback reaches the original routine through this, so the log must stay at its address
// while it is installed.
CompletionLog::CompletionLog(RtCoreDescriptor& core)
    : completions_(std::make_shared<std::vector<Completion>>()),
      watch_(core, RtLevel::kCompletion,
             [log = completions_, this](void* context, RtTaskRecord* task) {
               const auto* header = static_cast<const RtObjectHeader*>(context);
               // Contexts of several kinds complete on this level, so the kind is checked before
               // the cast; others pass on unlogged.
               if (context != nullptr && header->kind == kAxisKind) {
                 const auto* axis = static_cast<const RtAxis*>(context);
                 // The end code is copied before the original routine runs, since that routine may
                 // change the axis.
                 log->push_back(Completion{axis, axis->endCode});
               }
               if (watch_.Original() != nullptr) watch_.Original()(context, task);
             }) {}

int CompletionLog::Count(uint16_t endCode) const {
  return static_cast<int>(std::count_if(completions_->begin(), completions_->end(),
                                        [&](const Completion& c) { return c.endCode == endCode; }));
}

}  // namespace core_testing
