/*
 * Hands tests the kinds of context that level 18 finishes, and posts them there with a chosen end
 * code. Records come from the core's own pools and tables, and most get a zeroed status word that
 * the fixture owns, keyed by the context's address. Finish only sets the code and posts; the
 * completion itself happens when level 18 next runs. A test therefore takes a context, finishes
 * it, lets the level run and then reads the result through WordOf.
 */
#include "driver/core/testing/context_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

ContextFixtures::ContextFixtures(RtCoreDescriptor& core) : core_(core) {}

// Each word has its own heap allocation, so its address holds while the map grows. A second call
// for the same context, such as a pool record taken again, frees the old word and starts a new one
// at 0. Pointers and references to the old word are then dead, which is why the callers store the
// new address in the context at once.
int16_t* ContextFixtures::NewWord(const void* context) {
  auto& word = words_[context];
  word = std::make_unique<int16_t>(0);
  return word.get();
}

int16_t& ContextFixtures::WordOf(const void* context) {
  auto found = words_.find(context);
  if (found == words_.end()) {
    ADD_FAILURE() << "the context has no word of the fixtures";
    // The test has already failed here; a fresh word at 0 just gives the returned reference
    // something valid to refer to.
    return *NewWord(context);
  }
  return *found->second;
}

RtAxis& ContextFixtures::Axis(uint16_t index) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtAxis* axis = RtAxisByIndex(core_, index);
  if (axis == nullptr) {
    ADD_FAILURE() << "no axis " << index;
    // A reference cannot be null, so after the failure the first axis stands in and the test can
    // run on to its end. That axis also gets a new status word.
    axis = &core_.axes[0];
  }
  axis->statusWord = NewWord(axis);
  return *axis;
}

RtMotionHandle* ContextFixtures::Handle() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtHandleDefinition definition;
  // The definition's default overrides are 0, at which a motion would stand still.
  for (double& v : definition.overrides) v = 100;
  RtDefineMotionHandle(core_, definition);
  if (definition.status != RtHandleStatus::kOk) {
    ADD_FAILURE() << "no motion handle: " << static_cast<int>(definition.status);
    return nullptr;
  }
  return RtFindMotionHandle(core_, definition.handle);
}

RtMotionBlock* ContextFixtures::Block(RtMotionHandle& handle) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtMotionBlock* block = RtTakeMotionBlock(core_, handle);
  if (block == nullptr) {
    ADD_FAILURE() << "no free motion block";
    return nullptr;
  }
  block->handle = &handle;
  // This block has not gone through the motion command, so it is counted here to keep the handle's
  // count in step with its queue.
  ++handle.queuedBlocks;
  block->statusWord = NewWord(block);
  return block;
}

RtTimedWait* ContextFixtures::TimedWait() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtTimedWait* wait = RtTakeTimedWait(core_);
  if (wait == nullptr) {
    ADD_FAILURE() << "no free timer context";
    return nullptr;
  }
  wait->word = NewWord(wait);
  return wait;
}

RtGearRecord* ContextFixtures::Gear(RtAxis& master, RtAxis& slave) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtGearRecord* gear = RtTakeGear(core_);
  if (gear == nullptr) {
    ADD_FAILURE() << "no free gear";
    return nullptr;
  }
  gear->masterAxis = &master;
  gear->slaveAxis = &slave;
  // An initial end code; Finish overwrites it with the one the test chooses.
  gear->endCode = 10;
  gear->state = kRtGearStateRelease;  // released: level 18 ends it
  // With ratio and target equal, the gear has no change of ratio left to make.
  gear->ratio = gear->targetRatio = 1.0f;
  gear->statusWord = NewWord(gear);
  return gear;
}

RtCoordinationRecord* ContextFixtures::Coordination() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtCoordinationRecord* record = RtTakeCoordinationRecord(core_);
  if (record == nullptr) {
    ADD_FAILURE() << "no free 30-byte record";
    return nullptr;
  }
  record->statusWord = NewWord(record);
  return record;
}

RtHoldRequest* ContextFixtures::HoldRequest() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtHoldRequest* request = RtTakeHoldRequest(core_);
  if (request == nullptr) {
    ADD_FAILURE() << "no free 48-byte record";
    return nullptr;
  }
  request->statusWord = NewWord(request);
  return request;
}

RtSpindle* ContextFixtures::Spindle(uint16_t index) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  // Looked up by index and not taken from a pool, so a second call for the same index returns the
  // same spindle with a new word at 0.
  RtSpindle* spindle = RtSpindleByIndex(core_, index);
  if (spindle == nullptr) {
    ADD_FAILURE() << "no spindle " << index;
    return nullptr;
  }
  spindle->statusWord = NewWord(spindle);
  return spindle;
}

// The core's single timing record, handed out as it is: no status word is attached to it here.
RtTimingRecord& ContextFixtures::Timing() { return *core_.timing; }

// Takes no lock itself, because each Finish overload already holds CoreRequestLock when it calls
// this.
void ContextFixtures::Post(void* context) {
  RtPostTaskInsert(*core_.state, RtLevel::kCompletion, context);
}

// The code is written before the post and under the same hold of the lock, so whoever takes the
// lock next finds the axis on level 18 with its new code. The other overloads keep the same order.
void ContextFixtures::Finish(RtAxis& axis, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  axis.endCode = code;
  Post(&axis);
}

void ContextFixtures::Finish(RtMotionBlock& block, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  block.endCode = code;
  Post(&block);
}

void ContextFixtures::Finish(RtTimedWait& wait, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  wait.endCode = code;
  Post(&wait);
}

void ContextFixtures::Finish(RtGearRecord& gear, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  gear.endCode = code;
  Post(&gear);
}

void ContextFixtures::Finish(RtCoordinationRecord& record, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  record.endCode = code;
  Post(&record);
}

void ContextFixtures::Finish(RtHoldRequest& request, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  request.endCode = code;
  Post(&request);
}

void ContextFixtures::Finish(RtSpindle& spindle, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  spindle.endCode = code;
  Post(&spindle);
}

void ContextFixtures::Finish(RtTimingRecord& timing, uint16_t code) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  timing.endCode = code;
  Post(&timing);
}

bool ContextFixtures::OnLevel(RtLevel level, const void* context) const {
  // Levels count from 1; a number outside the table is answered with false before it can be used
  // as an index.
  if (LevelNumber(level) < 1 || LevelNumber(level) > kRtLevelCount) return false;
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtTaskRecord& task = *core_.state->levels[LevelSlot(level)];
  // Only the first count entries are searched: with a count of 2, slots 0 and 1. On an empty level
  // both ends of the range coincide, so the answer is false.
  return std::find(task.contexts, task.contexts + task.count, context) !=
         task.contexts + task.count;
}

// These counts are read without the lock, so compare them while no other thread is working on the
// core. Read before and after a completion, they show whether the record went back to its pool.
uint16_t ContextFixtures::FreeBlocks() const { return core_.motionBlocks.freeCount; }
uint16_t ContextFixtures::FreeTimedWaits() const { return core_.timedWaits.freeCount; }
uint16_t ContextFixtures::FreeGears() const { return core_.gears.freeCount; }
uint16_t ContextFixtures::FreeCoordination() const { return core_.coordination.freeCount; }
uint16_t ContextFixtures::FreeHoldRequests() const { return core_.holdRequests.freeCount; }

}  // namespace core_testing
