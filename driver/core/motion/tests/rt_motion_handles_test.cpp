// Motion handles: numbers and generations, limits and options, release and the drain of
// the block queue, and codes 0-3 of the interpreter on axis-handle slots.
#include "driver/core/motion/rt_motion_handles.h"

#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::CommandRecord;
using core_testing::CoreShape;
using core_testing::TickHarness;

// Each test runs on a core freshly created through a creation record with R 1000 and a 1 ms tick.
// The core root and the axis-handle table are process-wide, so TearDown empties the table;
// otherwise the slots of one test would be seen by the next.
class RtMotionHandles : public ::testing::Test {
 protected:
  // An ASSERT leaves only this function, so a failed creation is reported but does not end a test
  // body that calls Create itself.
  void Create(const CoreShape& shape) {
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
  }
  void SetUp() override { Create(CoreShape{1000, 1000.0}); }
  void TearDown() override { RtResetAxisHandleTable(nullptr); }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }

  // Handle 0 asks for a new handle, any other number redefines that one. The defaults mean no
  // speed limit, overrides of 100 % and no option; the call writes the handle and the status into
  // the record, which is why it is returned.
  RtHandleDefinition Define(uint16_t handle, double speed = 0, int16_t option = -1, double v0 = 0,
                            double v1 = -1, double v2 = -1, double v3 = -1) {
    RtHandleDefinition d;
    d.handle = handle;
    d.limits[0] = speed;
    for (double& o : d.overrides) o = 100;
    d.optionCode = option;
    d.optionValues[0] = v0;
    d.optionValues[1] = v1;
    d.optionValues[2] = v2;
    d.optionValues[3] = v3;
    RtDefineMotionHandle(Core(), d);
    return d;
  }
  // Owner and count are set by hand, as the motion command would do. Both are needed: freeing a
  // block works on its handle, and the handle counts as drained when its last block is freed.
  RtMotionBlock* Queue(RtMotionHandle& h) {
    RtMotionBlock* block = RtTakeMotionBlock(Core(), h);
    block->handle = &h;
    ++h.queuedBlocks;
    return block;
  }
  // Searches by identifier, since the slot an identifier lands in is not fixed by its number. Null
  // means that no slot carries it.
  static const RtAxisHandleSlot* SlotOf(int16_t identifier) {
    for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) {
      if (slot.identifier == identifier) return &slot;
    }
    return nullptr;
  }

  TickHarness ticks_;
};

// The third argument is the record length in bytes: the option code stands at 60 and four doubles
// from 62 end at 94. Limits and overrides are not set here, so those stored earlier by codes 2 and
// 3 can show through.
CommandRecord DefineRecord(int16_t identifier, int16_t option = -1, double value = 0) {
  CommandRecord r(1, identifier, 94);
  return r.Set<int16_t>(60, option).Set<double>(62, value);
}

TEST_F(RtMotionHandles, SixtyFourIdentifiersGetSixtyFourHandlesAndTheNextAnswers21) {
  for (int16_t id = 1; id <= 64; ++id) {
    CommandRecord r = DefineRecord(id);
    r.Send();
    ASSERT_EQ(r.Status(), 0) << id;
    // The high byte is the generation, starting at 1, and the low byte the slot number counted
    // from 1: identifier 64 gets 0x0140.
    EXPECT_EQ(SlotOf(id)->coreHandle, 0x0100 | id);
  }
  EXPECT_EQ(Core().motionHandleUseMask, ~uint64_t{0});
  CommandRecord more = DefineRecord(65);
  more.Send();
  EXPECT_EQ(more.Status(), 21);
  // The identifier keeps its entry in the axis-handle table even though the core had no handle to
  // give; 0 stands for none.
  EXPECT_EQ(SlotOf(65)->coreHandle, 0);
}

TEST_F(RtMotionHandles, ASlotBeyondTheCapacityAnswers8) {
  // The core of SetUp has more handles than this test wants, so the table is emptied and a second
  // core is created with four.
  RtResetAxisHandleTable(nullptr);
  CoreShape shape{1000, 1000.0};
  shape.motionHandles = 4;
  Create(shape);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Define(0).status, RtHandleStatus::kOk);
  EXPECT_EQ(Define(0).status, RtHandleStatus::kSlotBeyondCapacity);
  EXPECT_EQ(Core().motionHandleUseMask, 0xFu);
  // Slot numbers run from 1 to 4 here, so 0 is as much out of range as 5 and 255. A refused number
  // must not touch the use mask.
  for (uint16_t handle : {uint16_t(0x0100), uint16_t(0x0105), uint16_t(0x01FF)}) {
    EXPECT_EQ(RtFindMotionHandle(Core(), handle), nullptr) << handle;
    EXPECT_EQ(Define(handle).status, RtHandleStatus::kSlotBeyondCapacity) << handle;
  }
  EXPECT_EQ(Core().motionHandleUseMask, 0xFu);
}

TEST_F(RtMotionHandles, AReleasedSlotComesBackWithTheNextGeneration) {
  EXPECT_EQ(Define(0).handle, 0x0101);
  EXPECT_EQ(RtReleaseMotionHandle(Core(), 0x0101), RtHandleStatus::kOk);
  EXPECT_EQ(RtFindMotionHandle(Core(), 0x0101), nullptr);
  // With no block queued the first release took effect at once, so a second one finds nothing to
  // release.
  EXPECT_EQ(RtReleaseMotionHandle(Core(), 0x0101), RtHandleStatus::kInvalid);
  RtHandleDefinition again = Define(0, 600);
  EXPECT_EQ(again.handle, 0x0201);
  // The slot is in use again, but by generation 2. A holder of the old number must not change the
  // limits of the new owner: 1200 would have made the limit 20.
  EXPECT_EQ(Define(0x0101, 1200).status, RtHandleStatus::kStaleGeneration);
  RtMotionHandle* h = RtFindMotionHandle(Core(), 0x0201);
  ASSERT_NE(h, nullptr);
  EXPECT_FLOAT_EQ(h->speedLimit, 10.0f) << "600 units/min at 1 ms, R 1000; not the stale 1200";
  EXPECT_EQ(RtFindMotionHandle(Core(), 0x0101), nullptr);
}

TEST_F(RtMotionHandles, LimitsAndOverridesGoThroughTheirRangeTests) {
  // 6000 units/min are 100 units/s, times R 1000 and 0.001 s gives 100 counts per tick.
  const uint16_t handle = Define(0, 6000).handle;
  RtMotionHandle& h = *RtFindMotionHandle(Core(), handle);
  EXPECT_FLOAT_EQ(h.speedLimit, 100.0f);
  Define(handle, 0.5);
  EXPECT_FLOAT_EQ(h.speedLimit, 100.0f) << "below the range: unchanged";
  Define(handle, 0);
  // 0 removes the limit, which is kept as a very large number rather than as a flag.
  EXPECT_FLOAT_EQ(h.speedLimit, 1e30f);

  // Built by hand because Define sets every override to 100 and could not show how the three are
  // treated separately.
  RtHandleDefinition d;
  d.handle = handle;
  d.overrides[0] = 50;
  d.overrides[1] = 0;
  d.overrides[2] = 0.5;
  RtDefineMotionHandle(Core(), d);
  EXPECT_FLOAT_EQ(h.speedOverride, 0.5f);
  EXPECT_FLOAT_EQ(h.accelerationOverride, 1.0f) << "0 is 100 %";
  EXPECT_FLOAT_EQ(h.decelerationOverride, 1.0f) << "below 1: unchanged";
  // 120 lies above the range and leaves the 0.5 from before, while 25 in the same record is taken:
  // one bad value does not hold up the others.
  d.overrides[0] = 120;
  d.overrides[2] = 25;
  RtDefineMotionHandle(Core(), d);
  EXPECT_FLOAT_EQ(h.speedOverride, 0.5f);
  EXPECT_FLOAT_EQ(h.decelerationOverride, 0.25f);
}

TEST_F(RtMotionHandles, Options) {
  const uint16_t handle = Define(0).handle;
  RtMotionHandle& h = *RtFindMotionHandle(Core(), handle);
  const uint16_t blocks = static_cast<uint16_t>(Core().counts.motionBlocks);
  // The depth is capped by the block pool, so the value 5 used below proves something only if the
  // pool is larger.
  ASSERT_GT(blocks, 5);
  EXPECT_EQ(h.lookAheadDepth, std::min<uint16_t>(blocks, 16));
  EXPECT_EQ(h.optionFlags & kRtOptionsGiven, 0);

  Define(handle, 0, 21, 5);
  EXPECT_EQ(h.lookAheadDepth, 5);
  EXPECT_EQ(h.blendPercentage, 10) << "only the look-ahead depth";
  Define(handle, 0, 21, 2);
  EXPECT_EQ(h.lookAheadDepth, 5) << "below 3: unchanged";
  // Too large is cut to the number of blocks, whereas too small is ignored.
  Define(handle, 0, 21, 1000);
  EXPECT_EQ(h.lookAheadDepth, blocks);
  Define(handle, 0, 24, 20);
  EXPECT_FLOAT_EQ(h.curveStepTolerance, 10.0f);
  // Option 105 sets several values at once: the first, 0, turns blending off, 150 is cut to 100
  // and the fourth becomes the iteration count.
  Define(handle, 0, 105, 0, 150, -1, 7);
  EXPECT_EQ(h.optionFlags & 0x30, 0x30) << "blending off";
  EXPECT_EQ(h.blendPercentage, 100);
  EXPECT_EQ(h.curveStepIterations, 7);
  EXPECT_EQ(h.optionMark, kRtOptionMark);
  EXPECT_NE(h.optionFlags & kRtOptionsGiven, 0);

  // The whole core is compared, so the option has to be judged before the speed of 600 is stored
  // and, for handle 0, before a slot is taken.
  const core_testing::CoreSnapshot before(Core());
  EXPECT_EQ(Define(handle, 600, 99).status, RtHandleStatus::kBadOption);
  EXPECT_EQ(Define(0, 600, 99).status, RtHandleStatus::kBadOption);
  EXPECT_TRUE(before == core_testing::CoreSnapshot(Core())) << "a bad option changes nothing";
}

TEST_F(RtMotionHandles, TheLastFreedBlockReleasesAHandleWithoutOptions) {
  const uint16_t plain = Define(0).handle;
  const uint16_t withOption = Define(0, 0, 0, 1, 1, 1, 1).handle;
  RtMotionHandle& a = *RtFindMotionHandle(Core(), plain);
  RtMotionHandle& b = *RtFindMotionHandle(Core(), withOption);
  RtMotionBlock* first = Queue(a);
  RtMotionBlock* second = Queue(a);
  RtMotionBlock* only = Queue(b);
  // Read after all three blocks were taken, hence the + 3 at the end.
  const uint16_t freeBefore = Core().motionBlocks.freeCount;
  RtFreeMotionBlock(Core(), *first);
  EXPECT_NE(RtFindMotionHandle(Core(), plain), nullptr);
  EXPECT_EQ(a.firstBlock, second);
  RtFreeMotionBlock(Core(), *second);
  EXPECT_EQ(RtFindMotionHandle(Core(), plain), nullptr);
  RtFreeMotionBlock(Core(), *only);
  EXPECT_NE(RtFindMotionHandle(Core(), withOption), nullptr) << "option 0 keeps it";
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBefore + 3);
}

TEST_F(RtMotionHandles, AReleaseWithBlocksQueuedMarksTheLastAndReleasesAtItsFree) {
  // Option 0 would keep this handle through a drain, so its disappearance below can only come from
  // the explicit release.
  const uint16_t handle = Define(0, 0, 0, 1, 1, 1, 1).handle;
  RtMotionHandle& h = *RtFindMotionHandle(Core(), handle);
  RtMotionBlock* first = Queue(h);
  RtMotionBlock* last = Queue(h);
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint8_t result = 9;
  RtTakeBlockExtra(Core(), &result, *last);
  EXPECT_EQ(result, 0);
  const uint16_t extras = Core().blockExtras.freeCount;
  // The answer is Ok although the handle lives on: the release only marks the last queued block,
  // and the handle must stay valid while its blocks still refer to it.
  EXPECT_EQ(RtReleaseMotionHandle(Core(), handle), RtHandleStatus::kOk);
  EXPECT_NE(last->flags[0] & kRtBlockLast, 0);
  EXPECT_EQ(first->flags[0] & kRtBlockLast, 0);
  EXPECT_NE(RtFindMotionHandle(Core(), handle), nullptr);
  RtFreeMotionBlock(Core(), *first);
  RtFreeMotionBlock(Core(), *last);
  EXPECT_EQ(RtFindMotionHandle(Core(), handle), nullptr)
      << "an explicit release goes at the drain, options or not";
  // The extra record hung on the last block and goes back to its pool together with it.
  EXPECT_EQ(Core().blockExtras.freeCount, extras + 1);
}

TEST_F(RtMotionHandles, SixtyFourRoundsOfDefineAndCloseLeaveTheUseMaskEmpty) {
  for (int round = 0; round < 64; ++round) {
    CommandRecord define = DefineRecord(7);
    define.Send();
    ASSERT_EQ(define.Status(), 0) << round;
    CommandRecord close(0, 7, 12);
    close.Send();
    ASSERT_EQ(close.Status(), 0) << round;
    ASSERT_EQ(Core().motionHandleUseMask, 0u) << round;
  }
  CommandRecord define = DefineRecord(7);
  define.Send();
  EXPECT_EQ(SlotOf(7)->coreHandle & 0xFF, 1);
  // Each close frees slot 1 and the next define raises its generation, giving 0x4101, which is
  // still positive in the signed field.
  EXPECT_EQ(SlotOf(7)->coreHandle >> 8, 65) << "generation 64 closed, the 65th open";
  EXPECT_EQ(RtAxisHandles().openCount, 1);
}

TEST_F(RtMotionHandles, CodesTwoAndThreeRedefineAPositiveHandleAndOnlyStoreOtherwise) {
  // Code 3 comes before any define: the limits are kept in the axis-handle slot and no core handle
  // is taken. The define that follows sets none itself, yet ends up with the stored 6000, that is
  // 100 counts per tick.
  CommandRecord limits(3, 9, 36);
  limits.Set<double>(12, 6000.0).Set<double>(20, 2000.0).Set<double>(28, 3000.0).Send();
  ASSERT_EQ(limits.Status(), 0);
  EXPECT_EQ(SlotOf(9)->coreHandle, 0);
  EXPECT_EQ(Core().motionHandleUseMask, 0u);
  CommandRecord define = DefineRecord(9);
  define.Send();
  RtMotionHandle& h = *RtFindMotionHandle(Core(), uint16_t(SlotOf(9)->coreHandle));
  EXPECT_FLOAT_EQ(h.speedLimit, 100.0f);
  EXPECT_FLOAT_EQ(h.accelerationLimit, 2.0f) << "2000 units/s² x R 1000 x 1 ms²";
  RtMotionBlock* started = Queue(h);
  // A started block with a valid profile stands for motion under way. Code 2 must clear the valid
  // bit, or the block would go on with a profile planned for the old override.
  started->flags[0] = kRtBlockStarted | kRtBlockProfileValid;
  CommandRecord overrides(2, 9, 60);
  overrides.Set<double>(36, 50.0).Set<double>(44, 100.0).Set<double>(52, 100.0).Send();
  EXPECT_EQ(overrides.Status(), 0);
  EXPECT_FLOAT_EQ(h.speedOverride, 0.5f);
  EXPECT_EQ(started->flags[0] & kRtBlockProfileValid, 0) << "re-planned";

  // -7 or code 12 leave a negative handle: it counts as none.
  RtAxisHandles().slots[0].coreHandle = int16_t(-0x0101);
  // Read from the slot instead of assuming that identifier 9 landed there.
  const int16_t identifier = RtAxisHandles().slots[0].identifier;
  CommandRecord stored(3, identifier, 36);
  stored.Set<double>(12, 1.0).Send();
  EXPECT_EQ(stored.Status(), 0);
  EXPECT_EQ(SlotOf(identifier)->coreHandle, int16_t(-0x0101));
  CommandRecord fresh = DefineRecord(identifier);
  fresh.Send();
  EXPECT_EQ(fresh.Status(), 0);
  // Only the axis-handle slot lost its number; the core still has 0x0101 open, so the new handle
  // comes from slot 2.
  EXPECT_EQ(SlotOf(identifier)->coreHandle, 0x0102);
}

}  // namespace
