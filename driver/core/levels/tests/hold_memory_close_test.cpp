// A slot closed (code 0) while it keeps a hold memory for a resume gives the memory back:
// taking the slot anew forgets the pointer, so without that every such close lost one memory
// and, once all were lost, a hold asking for one found none. A close while a code 29 is still
// attached waits for it: freed under the request, the slot and handle would be acted on for
// whoever took them next.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/testing/hold_request_fixture.h"

namespace {

using core_testing::CommandRecord;
using core_testing::kMover;
using HoldMemoryClose = core_testing::HoldRequestFixture;

uint32_t MemoriesInUse(RtCoreDescriptor& core) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < core.holdMemories.count; ++i) {
    const RtHoldMemory* m = RtHoldMemoryAt(core, i);
    if (m != nullptr && m->inUse != 0) ++used;
  }
  return used;
}

TEST_F(HoldMemoryClose, ClosingAHeldSlotGivesItsHoldMemoryBack) {
  ASSERT_GT(Core().holdMemories.count, 0u);
  // More rounds than there are memories: each would have lost one.
  for (uint32_t round = 0; round <= Core().holdMemories.count; ++round) {
    MoveXy(20000, 20000);
    TickUntil(
        [&] {
          return HandleOf(kMover) != nullptr && HandleOf(kMover)->firstBlock != nullptr &&
                 HandleOf(kMover)->firstBlock->cycleStep > 50;
        },
        500);
    CommandRecord hold = Attach(0x1 | 0x80, kMover);  // mode 2 with a hold memory
    hold.Send();
    ASSERT_EQ(hold.Status(), 0) << "round " << round;
    for (int i = 0; i < 2000 && hold.Pending() != 0; ++i) {
      ticks_.TickN(1);
      hold.Send();
    }
    ASSERT_EQ(hold.Pending(), 0) << "round " << round;
    ASSERT_EQ(hold.Status(), 0) << "round " << round;
    ASSERT_NE(Slot(kMover)->holdMemory, nullptr) << "the memory waits for a resume";
    ASSERT_EQ(MemoriesInUse(Core()), 1u);

    CommandRecord close(0, kMover, 12);
    close.Send();
    ASSERT_EQ(close.Status(), 0) << "round " << round;
    EXPECT_EQ(MemoriesInUse(Core()), 0u) << "round " << round;
    EXPECT_EQ(Slot(kMover), nullptr) << "the slot is free";
    ticks_.TickN(5);
    x0_ = X().commandedPosition;
    y0_ = Y().commandedPosition;
  }
}

TEST_F(HoldMemoryClose, ACloseWhileAHoldRunsWaitsForItsEnd) {
  MoveXy(20000, 20000);
  TickUntil(
      [&] {
        return HandleOf(kMover) != nullptr && HandleOf(kMover)->firstBlock != nullptr &&
               HandleOf(kMover)->firstBlock->cycleStep > 50;
      },
      500);
  CommandRecord hold = Attach(0x1 | 0x80, kMover);
  hold.Send();
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_EQ(hold.Pending(), 1) << "the hold brakes first";

  CommandRecord close(0, kMover, 12);
  close.Send();
  EXPECT_EQ(close.Status(), 0);
  EXPECT_EQ(close.Pending(), 1) << "waits for the hold";
  ASSERT_NE(Slot(kMover), nullptr) << "the slot stays while the hold runs";
  for (int i = 0; i < 2000 && (hold.Pending() != 0 || close.Pending() != 0); ++i) {
    ticks_.TickN(1);
    if (hold.Pending() != 0) hold.Send();
    if (close.Pending() != 0) close.Send();
  }
  EXPECT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  EXPECT_EQ(close.Pending(), 0);
  EXPECT_EQ(close.Status(), 0);
  EXPECT_EQ(Slot(kMover), nullptr) << "closed once the hold ended";
  EXPECT_EQ(MemoriesInUse(Core()), 0u);
  EXPECT_EQ(FreeRequests(), Core().holdRequests.total) << "the hold request is back";
}

}  // namespace
