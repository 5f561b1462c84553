#pragma once
// Probes that change how a level of the running core behaves, for the tests of operations
// that wait on levels:
//  - LevelReplacement gives a level a routine of the test's own (by default one that leaves
//    every context where it is), so that an axis start or a servo-on never completes;
//  - ContextKeeper keeps a context live on a level for a number of ticks, then takes it out,
//    so that an operation that waits for the level to drain waits that long;
//  - CompletionLog notes the end code each axis brings to level 18, which then completes it
//    as ever (the dispatcher clears the code).
// Both take the core mutex to install themselves and give the level back when destroyed.
// One probe per level at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/core/frame/rt_core_image.h"

namespace core_testing {

class LevelReplacement {
 public:
  using Action = std::function<void(void* context, RtTaskRecord* task)>;
  // An empty action leaves the contexts as they are.
  LevelReplacement(RtCoreDescriptor& core, RtLevel level, Action action = {});
  ~LevelReplacement();
  LevelReplacement(const LevelReplacement&) = delete;
  LevelReplacement& operator=(const LevelReplacement&) = delete;

  int Calls() const { return calls_; }  // calls of the replaced routine, one per live context
  // The routine the level had, for an action that watches the level and still runs it.
  RtTaskRoutine Original() const { return original_; }

 private:
  friend struct LevelProbeRoutines;
  RtCoreDescriptor& core_;
  RtLevel level_;
  RtTaskRoutine original_ = nullptr;
  Action action_;
  int calls_ = 0;
};

class ContextKeeper {
 public:
  // Makes context (null: a zeroed record of the keeper's own, large enough to read as any
  // core record) a live context of level at once; the level's routine is not called for
  // it. In its ticks-th pass the keeper posts its removal, which the task table applies in
  // that same tick, before level 18. Other contexts of the level run as before.
  ContextKeeper(RtCoreDescriptor& core, RtLevel level, int ticks, void* context = nullptr);
  ~ContextKeeper();  // takes the context out when it is still live
  ContextKeeper(const ContextKeeper&) = delete;
  ContextKeeper& operator=(const ContextKeeper&) = delete;

  void* Context() const { return context_; }
  int Passes() const { return passes_; }
  // True while the context is one of the level's live contexts.
  bool Live() const;

 private:
  friend struct LevelProbeRoutines;
  RtCoreDescriptor& core_;
  RtLevel level_;
  int ticks_;
  int passes_ = 0;
  RtTaskRoutine original_ = nullptr;
  void* context_;
  alignas(std::max_align_t) uint8_t ownRecord_[4096] = {};
};

class CompletionLog {
 public:
  explicit CompletionLog(RtCoreDescriptor& core);
  struct Completion {
    const RtAxis* axis;
    uint16_t endCode;
  };
  const std::vector<Completion>& Completions() const { return *completions_; }
  int Count(uint16_t endCode) const;

 private:
  std::shared_ptr<std::vector<Completion>> completions_;
  LevelReplacement watch_;
};

}  // namespace core_testing
