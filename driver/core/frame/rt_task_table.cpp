/*
 * Builds the level table and applies membership changes in two stages. A post only appends an
 * entry to a queue and makes that queue's level live; the removal or insertion routine later walks
 * the entries, finds each target through the links and edits its context array. RtBuildTaskTable
 * must run before any post, since it fills the level pointers and queue capacities that posting
 * reads.
 */
#include "driver/core/frame/rt_task_table.h"

#include <algorithm>

namespace {

bool IsLevel(uint16_t level) { return level >= 1 && level <= kRtLevelCount; }

// The records are chained in level order from level 1, so any level at or after task's is
// reached through the links; levels before it are not (the queues never target them).
RtTaskRecord* FindLevel(RtTaskRecord* task, uint16_t level) {
  // The hop limit ends the walk even if the links form a loop.
  for (int hop = 0; task != nullptr && hop < kRtLevelCount; ++hop, task = task->next) {
    if (task->level == level) return task;
  }
  return nullptr;
}

void Post(RtStateBlock& state, RtTaskQueue& queue, RtLevel queueLevel, RtLevel level,
          void* context) {
  // The queue's level is made live before the checks, so a dropped post still marks it; the
  // routine then finds only the entries that were accepted.
  state.levels[LevelSlot(queueLevel)]->count = 1;
  if (!IsLevel(LevelNumber(level)) || queue.count >= queue.capacity) return;
  queue.entries[queue.count++] = RtTaskQueueEntry{LevelNumber(level), context};
}

void RemoveContext(RtTaskRecord& level, void* context) {
  void** begin = level.contexts;
  void** end = begin + level.count;
  void** found = std::find(begin, end, context);
  if (found == end) return;
  // Removing B from {A, B, C} shifts C down, giving {A, C} with count 2. The old third slot keeps
  // its pointer, so a reader must stop at count.
  std::move(found + 1, end, found);
  --level.count;
}

bool InsertContext(RtTaskRecord& level, void* context) {
  if (level.count >= level.capacity) return false;
  void** end = level.contexts + level.count;
  if (std::find(level.contexts, end, context) != end) return false;
  *end = context;
  ++level.count;
  return true;
}

// Walking positions from the first: a later gear whose slave is the current gear's master
// moves in front of it (the others shift up). j only grows, so the walk ends even when
// gears form a cycle.
void OrderGears(RtTaskRecord& level) {
  auto gear = [&](int slot) { return static_cast<RtGearRecord*>(level.contexts[slot]); };
  for (int i = 0; i + 1 < level.count; ++i) {
    for (int j = i + 1; j < level.count; ++j) {
      if (gear(j)->slaveAxis != nullptr && gear(j)->slaveAxis == gear(i)->masterAxis) {
        // With gear 0 (master X, slave Y) and gear 1 (master W, slave X), gear 1 moves to slot 0.
        // Later values of j are then compared with W, the master of the moved gear.
        std::rotate(level.contexts + i, level.contexts + j, level.contexts + j + 1);
      }
    }
  }
}

}  // namespace

void RtBuildTaskTable(RtStateBlock& state) {
  void** slots = state.contextStorage;
  for (int i = 0; i < kRtLevelCount; ++i) {
    RtTaskRecord& task = state.taskRecords[i];
    task = RtTaskRecord{};
    task.level = static_cast<uint8_t>(i + 1);
    task.priority = task.level;
    task.capacity = kRtLevelCapacity[i];
    // Each level takes the next run of slots from one shared array, so the storage must hold the
    // sum of all capacities.
    task.contexts = slots;
    std::fill(slots, slots + task.capacity, nullptr);
    slots += task.capacity;
    task.next = i + 1 < kRtLevelCount ? &state.taskRecords[i + 1] : nullptr;
    state.levels[i] = &task;
  }
  RtTaskRecord& removal = state.taskRecords[LevelSlot(RtLevel::kRemoval)];
  RtTaskRecord& insertion = state.taskRecords[LevelSlot(RtLevel::kInsertion)];
  removal.routine = RtTaskRemoveRoutine;
  insertion.routine = RtTaskInsertRoutine;
  // Slot 0 is filled here but the count is left alone; Post sets it to 1 when something is queued.
  removal.contexts[0] = &state.removalQueue;
  insertion.contexts[0] = &state.insertionQueue;
  state.removalQueue.capacity = kRtTaskQueueCapacity;
  state.removalQueue.count = 0;
  state.insertionQueue.capacity = kRtTaskQueueCapacity;
  state.insertionQueue.count = 0;
}

void RtPostTaskInsert(RtStateBlock& state, RtLevel level, void* context) {
  Post(state, state.insertionQueue, RtLevel::kInsertion, level, context);
}

void RtPostTaskRemove(RtStateBlock& state, RtLevel level, void* context) {
  Post(state, state.removalQueue, RtLevel::kRemoval, level, context);
}

void RtTaskRemoveRoutine(void* context, RtTaskRecord* task) {
  auto* queue = static_cast<RtTaskQueue*>(context);
  const uint16_t count = std::min(queue->count, queue->capacity);
  for (uint16_t i = 0; i < count; ++i) {
    const RtTaskQueueEntry& entry = queue->entries[i];
    // The queue levels themselves keep their one context.
    if (entry.level <= LevelNumber(RtLevel::kInsertion)) continue;
    RtTaskRecord* level = FindLevel(task, entry.level);
    if (level != nullptr && level->count > 0) RemoveContext(*level, entry.context);
  }
  queue->count = 0;
}

void RtTaskInsertRoutine(void* context, RtTaskRecord* task) {
  auto* queue = static_cast<RtTaskQueue*>(context);
  const uint16_t count = std::min(queue->count, queue->capacity);
  RtTaskRecord* gears = nullptr;
  for (uint16_t i = 0; i < count; ++i) {
    const RtTaskQueueEntry& entry = queue->entries[i];
    if (entry.level <= LevelNumber(RtLevel::kInsertion)) continue;
    RtTaskRecord* level = FindLevel(task, entry.level);
    if (level == nullptr) continue;
    InsertContext(*level, entry.context);
    // Only noted here: ordering waits until the whole batch is in, so gears that arrive together
    // are ordered together.
    if (entry.level == LevelNumber(RtLevel::kGear)) gears = level;
  }
  queue->count = 0;
  if (gears != nullptr && gears->count > 1) OrderGears(*gears);
}
