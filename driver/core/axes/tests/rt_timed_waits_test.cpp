// Timed waits and dwells on level 14, on a core of the tick harness at 1 ms.
#include "driver/core/axes/rt_timed_waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

// Start and Cancel hold CoreRequestLock for the call alone, so the ticks of a test run without it.
// OnLevel then shows whether a context is still on its level, which is a separate matter from its
// word or count having been cleared.
class TimedWait : public core_testing::AxisCoreTest {
 protected:
  TimedWait() : AxisCoreTest(0) {}

  // word and field must outlive the wait: its expiry writes -1 to the one and clears the other.
  int16_t Start(double seconds, int16_t* word, void** field) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    return RtStartTimedWait(Core(), seconds, word, field);
  }
  void Cancel(void* context) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtCancelTimedWait(Core(), context);
  }
  bool OnLevel(RtLevel level, const void* context) {
    const RtTaskRecord& task = *Core().state->levels[LevelSlot(level)];
    return std::find(task.contexts, task.contexts + task.count, context) !=
           task.contexts + task.count;
  }
  uint32_t Events() { return Core().config->motionEventFlag->load(); }
};

TEST_F(TimedWait, SecondsBecomeRoundedCyclesOrNoWait) {
  // At 1 ms a cycle 0.0104 s is 10.4 cycles and rounds to 10. What does not fit in 32 bits is cut
  // to the largest count, and NaN, like zero and negative times, starts nothing.
  struct Case {
    double seconds;
    bool started;
    int32_t cycles;
  } cases[] = {
      {0.01, true, 10},
      {0.0104, true, 10},
      {0.0001, true, 1},  // rounds to 0 cycles: still one pass
      {1e300, true, std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<double>::infinity(), true, std::numeric_limits<int32_t>::max()},
      {0.0, false, 0},
      {-2.0, false, 0},
      {std::nan(""), false, 0},
  };
  for (const Case& c : cases) {
    int16_t word = 7;
    // This pointer is never followed; it is there to show that a call without a wait still sets
    // the field to null.
    void* field = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Start(c.seconds, &word, &field), 0) << c.seconds;
    if (!c.started) {
      EXPECT_EQ(field, nullptr) << c.seconds;
      EXPECT_EQ(word, 7) << c.seconds << ": no wait leaves the word alone";
      continue;
    }
    ASSERT_NE(field, nullptr) << c.seconds;
    const auto& wait = *static_cast<RtTimedWait*>(field);
    EXPECT_EQ(wait.header.kind, kRtTimedWaitKind);
    EXPECT_EQ(wait.cycles, c.cycles) << c.seconds;
    EXPECT_EQ(wait.word, &word);
    EXPECT_EQ(word, 0) << "the signalled word is cleared";
    // word and field are local to this pass of the loop, so the wait has to let go of them here.
    Cancel(field);
  }
}

TEST_F(TimedWait, ExpiresInItsLastCycleAndSignalsItsWord) {
  int16_t word = 1;
  void* field = nullptr;
  const uint16_t freeBefore = Core().timedWaits.freeCount;
  ASSERT_EQ(Start(0.01, &word, &field), 0);
  auto* wait = static_cast<RtTimedWait*>(field);
  // Each pass takes one from the 10 cycles, so nine leave 1 and the tenth signals.
  ticks_.TickN(9);
  EXPECT_TRUE(OnLevel(RtLevel::kTimedWait, wait));
  EXPECT_EQ(wait->cycles, 1);
  EXPECT_EQ(word, 0) << "not in the 9th cycle";
  EXPECT_EQ(field, wait);
  ticks_.TickN(1);
  EXPECT_EQ(word, -1) << "the 10th cycle completes it";
  EXPECT_FALSE(OnLevel(RtLevel::kTimedWait, wait));
  EXPECT_EQ(field, nullptr) << "the holding field lets go of an expired wait";
  EXPECT_EQ(Core().timedWaits.freeCount, freeBefore) << "the context is free again";
}

TEST_F(TimedWait, NoFreeTimerContextGives23) {
  // Sized up front, because each wait keeps the address of its element; the last one is for the
  // call that finds no context free.
  std::vector<void*> fields(Core().timedWaits.total + 1, nullptr);
  int16_t word = 0;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    ASSERT_EQ(Start(5.0, &word, &fields[i]), 0) << i;
  }
  EXPECT_EQ(fields.size(), 65u) << "a default core has 64 timer contexts";
  EXPECT_EQ(Start(5.0, &word, &fields.back()), kRtNoTimerContext);
  EXPECT_EQ(fields.back(), nullptr);
}

TEST_F(TimedWait, CancelledWaitEndsQuietlyAndLeavesItsOldFieldAlone) {
  int16_t first = 1, second = 1;
  void* field = nullptr;
  ASSERT_EQ(Start(0.003, &first, &field), 0);
  auto* old = static_cast<RtTimedWait*>(field);
  Cancel(nullptr);  // nothing
  Cancel(field);    // still in the insertion queue: cancelled all the same
  // The cancel clears the word at once, but the context stays taken until the next pass of the
  // level, which is why the new wait gets a different one.
  EXPECT_EQ(old->word, nullptr);
  // The owner reuses its field for a new wait before the old one has left level 14.
  ASSERT_EQ(Start(0.005, &second, &field), 0);
  auto* fresh = static_cast<RtTimedWait*>(field);
  ASSERT_NE(fresh, old);
  const uint16_t freeBefore = Core().timedWaits.freeCount;
  Core().config->motionEventFlag->store(0);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kTimedWait, old)) << "a cancelled wait leaves in its next pass";
  EXPECT_EQ(Core().timedWaits.freeCount, freeBefore + 1) << "given back";
  EXPECT_EQ(Events(), 0u) << "no completion, no event";
  EXPECT_EQ(field, fresh) << "the old wait's expiry must not clear the field it left";
  EXPECT_EQ(first, 0) << "a cancelled wait writes no word";
  // With the tick above these make up the 5 cycles of 0.005 s.
  ticks_.TickN(4);
  EXPECT_EQ(second, -1) << "the new wait runs on";
}

TEST_F(TimedWait, SlotDwellCountsDownAndRaisesItsEvent) {
  RtAxisHandleSlot slot{};
  // Level 14 carries handle slots as well as timer contexts, and kind tells the two apart.
  slot.kind = kRtAxisHandleSlotKind;
  slot.dwellCycles = 1;
  Core().config->motionEventFlag->store(0);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtPostTaskInsert(*Core().state, RtLevel::kTimedWait, &slot);
  }
  ticks_.TickN(1);
  EXPECT_EQ(slot.dwellCycles, 0) << "a dwell of one cycle expires in the first pass";
  EXPECT_EQ(Events() & kRtDwellEndedEvent, kRtDwellEndedEvent);
  EXPECT_FALSE(OnLevel(RtLevel::kTimedWait, &slot));
}

TEST_F(TimedWait, CancelStopsASlotDwellUnlessItIsPersistent) {
  RtAxisHandleSlot plain{}, persistent{};
  for (RtAxisHandleSlot* slot : {&plain, &persistent}) {
    slot->kind = kRtAxisHandleSlotKind;
    slot->dwellCycles = 50;
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtPostTaskInsert(*Core().state, RtLevel::kTimedWait, slot);
  }
  // The flag is set after the insertion, in time for Cancel. One pass takes both dwells from 50 to
  // 49; Cancel then sets only the plain one to 0, and the next pass takes that one off the level.
  persistent.handleFlags = kRtHandleDwellPersistent;
  ticks_.TickN(1);
  Cancel(&plain);
  Cancel(&persistent);
  EXPECT_EQ(plain.dwellCycles, 0);
  EXPECT_EQ(persistent.dwellCycles, 49);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kTimedWait, &plain));
  EXPECT_TRUE(OnLevel(RtLevel::kTimedWait, &persistent));
}

}  // namespace
