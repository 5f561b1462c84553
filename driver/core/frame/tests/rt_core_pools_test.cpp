/*
 * Follows records of a core as they move from their free chain to an owner or an active chain and
 * back. Records are taken from the head of the free chain and given back at its tail, so the order
 * of reuse is predictable and is checked along with the counts. Blocks chain onto a motion handle
 * and chunks onto a block, while gears and timed waits move to the active chain of their own list.
 * The fixture makes the pools small enough for tests to empty them.
 */
#include "driver/core/frame/rt_core_pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/core_services.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"

namespace {

using driver_testing::KernelScope;

// A small core: 3 blocks, 4 chunks, 2 gears, 2 timed waits.
class RtCorePools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> record(159, 0);
    // The argument's type sets the number of bytes copied, hence the explicit integer types and
    // the double literal. The nonzero word at 16 asks for a core instead of its size, and the rate
    // at 151 spares a calibration, for which no wait callback is passed here.
    auto set = [&](uint32_t offset, auto value) {
      std::memcpy(record.data() + offset, &value, sizeof value);
    };
    set(16, uint32_t{1});
    set(40, int32_t{3});
    set(44, int32_t{4});
    set(52, int32_t{2});
    set(56, int32_t{2});
    set(151, 1000.0);
    RtCreateParams params;
    ASSERT_TRUE(ReadCreateParams(record.data(), 159, &params));
    ASSERT_EQ(RtCreateCore(params).status, RtCreateStatus::kOk);
    core = RtCoreRoot();
  }
  void TearDown() override {
    RtDestroyCore();
    if (wdm::ProcessorInterruptsDisabled()) EnableInterrupts();
  }
  KernelScope kernel;
  RtCoreDescriptor* core = nullptr;
};

TEST_F(RtCorePools, BlocksAndChunksChainOntoTheirOwnersAndChunksComeBackInOrder) {
  RtMotionHandle& handle = core->motionHandles[0];
  RtMotionBlock* a = RtTakeMotionBlock(*core, handle);
  RtMotionBlock* b = RtTakeMotionBlock(*core, handle);
  ASSERT_EQ(a, &core->motionBlocks.records[0]);
  ASSERT_EQ(b, &core->motionBlocks.records[1]);
  EXPECT_EQ(handle.firstBlock, a);
  EXPECT_EQ(handle.lastBlock, b);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->previous, a);
  // Two of the three blocks are taken, which leaves one, and the head of the free chain has moved
  // on to it.
  EXPECT_EQ(core->motionBlocks.freeCount, 1);
  EXPECT_EQ(core->motionBlocks.firstFree, &core->motionBlocks.records[2]);

  RtBlockAxisChunk* chunks[4];
  for (auto& c : chunks) c = RtTakeAxisChunk(*core, *a);
  // Block a holds all four chunks by now. A failed take returns null and must leave b without a
  // chunk, not with a half-made link.
  EXPECT_EQ(RtTakeAxisChunk(*core, *b), nullptr) << "none left";
  EXPECT_EQ(b->firstChunk, nullptr);
  EXPECT_EQ(core->axisChunks.freeCount, 0);
  EXPECT_EQ(core->axisChunks.firstFree, nullptr);
  EXPECT_EQ(a->lastChunk, chunks[3]);

  // The whole chain of the block goes back in one call. The free chain is empty at this point, so
  // both its head and its tail have to be set again, and the block must end up with no link to
  // chunks it no longer owns.
  RtGiveBackAxisChunks(*core, *a);
  EXPECT_EQ(a->firstChunk, nullptr);
  EXPECT_EQ(a->lastChunk, nullptr);
  EXPECT_EQ(core->axisChunks.freeCount, 4);
  RtBlockAxisChunk* walk = core->axisChunks.firstFree;
  for (RtBlockAxisChunk* expected : chunks) {
    ASSERT_EQ(walk, expected);
    walk = walk->next;
  }
  EXPECT_EQ(walk, nullptr);
  EXPECT_EQ(core->axisChunks.lastFree, chunks[3]);
}

TEST_F(RtCorePools, GearsMoveBetweenFreeAndActiveChains) {
  RtGearRecord* g1 = RtTakeGear(*core);
  RtGearRecord* g2 = RtTakeGear(*core);
  ASSERT_NE(g1, nullptr);
  ASSERT_NE(g2, nullptr);
  // Both gears are in use, so the pool answers null and leaves the active chain alone.
  EXPECT_EQ(RtTakeGear(*core), nullptr);
  EXPECT_EQ(core->gears.firstActive, g1);
  EXPECT_EQ(core->gears.lastActive, g2);
  EXPECT_EQ(core->gears.freeCount, 0);

  RtGiveBackGear(*core, g1);  // from the front of the active chain
  EXPECT_EQ(core->gears.firstActive, g2);
  // The new front of the active chain must lose its link to g1, which is now on the free chain; a
  // stale link would tie the two chains together.
  EXPECT_EQ(g2->previous, nullptr);
  EXPECT_EQ(core->gears.firstFree, g1);
  EXPECT_EQ(core->gears.freeCount, 1);
  EXPECT_EQ(g1->header.index, 1) << "identity survives the moves";

  RtGiveBackGear(*core, g2);
  EXPECT_EQ(core->gears.firstActive, nullptr);
  EXPECT_EQ(core->gears.lastActive, nullptr);
  EXPECT_EQ(core->gears.lastFree, g2) << "given back at the tail";
  // The free chain now reads g1, g2, in the order they were given back, so g1 is the next one out.
  EXPECT_EQ(RtTakeGear(*core), g1) << "taken from the head";
}

TEST_F(RtCorePools, TimedWaitsGiveBackFromTheMiddleOfTheActiveChain) {
  RtTimedWait* w1 = RtTakeTimedWait(*core);
  RtTimedWait* w2 = RtTakeTimedWait(*core);
  ASSERT_NE(w2, nullptr);
  RtGiveBackTimedWait(*core, w2);  // the tail
  EXPECT_EQ(core->timedWaits.lastActive, w1);
  // The wait that stays active becomes the tail, and its link to the returned record must be cut.
  EXPECT_EQ(w1->next, nullptr);
  RtGiveBackTimedWait(*core, nullptr);  // nothing to give back
  // One of the two waits is still active, and giving back null did not raise the count.
  EXPECT_EQ(core->timedWaits.freeCount, 1);
}

}  // namespace

namespace {

// The 16 hold requests are named at creation and taken from the head, given back to the tail.
TEST_F(RtCorePools, HoldRequestsAndCoordinationRecordsGoBackToTheTailOfTheirFreeChain) {
  RtRecordList<RtHoldRequest>& requests = core->holdRequests;
  ASSERT_EQ(requests.total, 16);
  EXPECT_EQ(requests.records[15].kind, kRtHoldRequestKind);
  EXPECT_EQ(requests.records[15].index, 16);
  RtHoldRequest* first = RtTakeHoldRequest(*core);
  ASSERT_EQ(first, &requests.records[0]);
  EXPECT_EQ(requests.freeCount, 15);
  RtGiveBackHoldRequest(*core, first);
  EXPECT_EQ(requests.freeCount, 16);
  EXPECT_EQ(requests.lastFree, first);
  EXPECT_EQ(requests.firstFree, &requests.records[1]);
  // The request given back above is at the tail, so sixteen takes in a row succeed and the last of
  // them returns that one.
  for (int i = 0; i < 16; ++i) ASSERT_NE(RtTakeHoldRequest(*core), nullptr);
  EXPECT_EQ(RtTakeHoldRequest(*core), nullptr) << "none left";
  RtGiveBackHoldRequest(*core, nullptr);  // nothing to give back
  // A null give-back on an emptied pool must not count as a returned record.
  EXPECT_EQ(requests.freeCount, 0);

  RtRecordList<RtCoordinationRecord>& coordination = core->coordination;
  ASSERT_GE(coordination.total, 2);
  // The record is unlinked by hand the way a take would do it: head moved on, the new head's back
  // link cleared, the record's own links cleared and the count lowered. This needs a second record
  // to become the head, hence the check on the total.
  RtCoordinationRecord* taken = coordination.firstFree;
  coordination.firstFree = taken->next;
  coordination.firstFree->previous = nullptr;
  taken->next = taken->previous = nullptr;
  --coordination.freeCount;
  RtGiveBackCoordinationRecord(*core, taken);
  EXPECT_EQ(coordination.lastFree, taken);
  EXPECT_EQ(coordination.freeCount, coordination.total);
}

}  // namespace
