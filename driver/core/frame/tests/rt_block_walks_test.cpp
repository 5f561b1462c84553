/*
 * Exercises the walks over a motion block's chain of axis chunks and over a queue of linked motion
 * blocks, on structures built on the stack, so no core has to exist. Chunks hang off firstChunk
 * and link by next, while queued blocks link both ways and are passed over when a bit in flags[3]
 * marks them. Both the chunk walk and the forward queue walk are also given links that loop, and
 * must then end by a bound, since no null link ever comes.
 */
#include "driver/core/frame/rt_block_walks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Chunks of 3, 1 and a damaged count (7): the walk takes at most three of a chunk, in order.
TEST(RtBlockWalks, EntriesAreVisitedChunkByChunkAndAtMostThreeOfAChunk) {
  RtBlockAxisChunk chunks[3] = {};
  chunks[0].used = 3;
  chunks[1].used = 1;
  chunks[2].used = 7;
  chunks[0].next = &chunks[1];
  chunks[1].next = &chunks[2];
  RtMotionBlock block{};
  block.firstChunk = &chunks[0];

  std::vector<const RtBlockAxisEntry*> seen;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) { seen.push_back(&e); });
  const std::vector<const RtBlockAxisEntry*> expected = {
      &chunks[0].entries[0], &chunks[0].entries[1], &chunks[0].entries[2], &chunks[1].entries[0],
      &chunks[2].entries[0], &chunks[2].entries[1], &chunks[2].entries[2]};
  EXPECT_EQ(seen, expected);

  // A null firstChunk is an empty chain, so the visitor must not be called at all.
  block.firstChunk = nullptr;
  int none = 0;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry&) { ++none; });
  EXPECT_EQ(none, 0);
}

TEST(RtBlockWalks, EntryWalkStopsOnAChunkChainThatLoops) {
  RtBlockAxisChunk chunk{};
  chunk.used = 1;
  // With one used entry per chunk, each pass round the loop adds one visit, so the total equals
  // the number of chunks the walk allows itself.
  chunk.next = &chunk;
  RtMotionBlock block{};
  block.firstChunk = &chunk;
  int visits = 0;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry&) { ++visits; });
  EXPECT_EQ(visits, kRtBlockChunkWalkLimit);
}

// Queue: moving, output-only, output-only, moving, output-only.
TEST(RtBlockWalks, MovingNeighboursPassOverOutputOnlyBlocks) {
  RtMotionBlock q[5] = {};
  for (int i = 0; i < 5; ++i) {
    q[i].next = i + 1 < 5 ? &q[i + 1] : nullptr;
    q[i].previous = i > 0 ? &q[i - 1] : nullptr;
  }
  for (int i : {1, 2, 4}) q[i].flags[3] = kRtBlock4Transparent | kRtBlock4NoOutput;
  q[3].flags[3] = kRtBlock4NoOutput;  // another bit of the word: still moves

  EXPECT_FALSE(RtBlockMovesNothing(q[3]));
  EXPECT_TRUE(RtBlockMovesNothing(q[4]));
  EXPECT_EQ(RtNextMovingBlock(q[0]), &q[3]);
  EXPECT_EQ(RtNextMovingBlock(q[1]), &q[3]);
  EXPECT_EQ(RtNextMovingBlock(q[3]), nullptr) << "only output-only blocks follow";
  EXPECT_EQ(RtPreviousMovingBlock(q[3]), &q[0]);
  EXPECT_EQ(RtPreviousMovingBlock(q[4]), &q[3]);
  EXPECT_EQ(RtPreviousMovingBlock(q[0]), nullptr);
}

TEST(RtBlockWalks, QueueWalkStopsOnALinkThatLoops) {
  RtMotionBlock a{}, b{};
  a.next = &b;
  b.next = &b;  // a damaged link: b follows itself
  b.flags[3] = kRtBlock4Transparent;
  // The walk passes over b and arrives at b again without end; it has to give up and answer null,
  // the same answer as when no moving block follows.
  EXPECT_EQ(RtNextMovingBlock(a), nullptr);
}

}  // namespace
