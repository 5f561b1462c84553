// The motion ring's operations on one ring, as a table of steps: fill, full, the wrap of
// the indices, reads past the write index, the empty pop, and many rounds.
#include "server/iso/channel/motion_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/testing/device_link_environment.h"

namespace server_testing {
namespace {

MotionBlock Numbered(int32_t n) {
  MotionBlock b{};
  b.sequence = n;
  b.streamValue = 5;
  return b;
}

class MotionRingTest : public DeviceLinkTest {
 protected:
  // The fixture is built anew for each test, so each one starts from an empty ring of its own.
  MotionRingTest() : ring_(std::make_unique<MotionRing>()) { InitMotionRing(ring_.get()); }
  std::unique_ptr<MotionRing> ring_;
};

TEST_F(MotionRingTest, FillsWrapsAndRefusesAsTheIndicesSay) {
  MotionRing& r = *ring_;
  EXPECT_EQ(r.capacity, 128);
  for (int i = 1; i <= 128; ++i) {
    const MotionBlock b = Numbered(i);
    ASSERT_EQ(PutMotionBlockCnc(&b, &r), 1) << i;
  }
  const MotionBlock extra = Numbered(129);
  EXPECT_EQ(PutMotionBlockCnc(&extra, &r), 0) << "the 129th";
  EXPECT_EQ(r.count, 128);

  PopMotionBlock(&r);
  EXPECT_EQ(PutMotionBlockCnc(&extra, &r), 1) << "after a pop";
  // The write index runs on past the capacity: 128 puts left it at 128, and the 129th block went
  // to slot 128 - 128 = 0 and moved it to 129.
  EXPECT_EQ(r.writeIndex, 129);
  EXPECT_EQ(r.entries[0].sequence, 129) << "in the slot the pop freed";
  MotionBlock out = Numbered(-1);
  // Offsets count from the read index, which is 1 after the pop, so 127 means position 128, which
  // is slot 0.
  ASSERT_EQ(GetMotionBlockCnc(127, &out, &r), 1);
  EXPECT_EQ(out.sequence, 129) << "the newest, read through the wrap";
  EXPECT_EQ(GetMotionBlockCnc(0, &out, &r), 1);
  EXPECT_EQ(out.sequence, 2);

  out = Numbered(-1);
  // Position 1 + 128 = 129 equals the write index, so no block has been queued there.
  EXPECT_EQ(GetMotionBlockCnc(128, &out, &r), 0) << "past the write index";
  // Position 0 lies in a slot that holds block 129, so the refusal has to come from the offset and
  // not from an empty slot.
  EXPECT_EQ(PeekMotionBlock(-1, &out, &r), 0) << "before the read index";
  EXPECT_EQ(out.sequence, -1) << "out unchanged";
}

// In place: a reused slot comes back zeroed, a full ring gives no slot and changes nothing.
TEST_F(MotionRingTest, ABlockFilledInPlaceQueuesAsAPutCopyDoes) {
  MotionRing& r = *ring_;
  for (int i = 1; i <= 128; ++i) {
    MotionBlock* slot = BeginMotionBlock(&r);
    ASSERT_NE(slot, nullptr) << i;
    *slot = Numbered(i);
    CommitMotionBlock(&r);
  }
  EXPECT_EQ(BeginMotionBlock(&r), nullptr) << "full";
  CommitMotionBlock(&r);
  EXPECT_EQ(r.count, 128) << "a commit without room queues nothing";
  EXPECT_EQ(r.writeIndex, 128);

  PopMotionBlock(&r);
  MotionBlock* slot = BeginMotionBlock(&r);
  ASSERT_EQ(slot, &r.entries[0]) << "the slot the pop freed";
  // Slot 0 last held sequence 1 and streamValue 5, so zeros here can only come from the clearing.
  EXPECT_EQ(slot->sequence, 0) << "zeroed, not the popped block";
  EXPECT_EQ(slot->streamValue, 0);
  EXPECT_EQ(r.count, 127) << "not queued before its commit";
  slot->sequence = 129;
  CommitMotionBlock(&r);
  MotionBlock out{};
  ASSERT_EQ(GetMotionBlockCnc(127, &out, &r), 1);
  EXPECT_EQ(out.sequence, 129);
  EXPECT_EQ(r.count, 128);
  EXPECT_EQ(BeginMotionBlock(nullptr), nullptr);
  CommitMotionBlock(nullptr);
}

TEST_F(MotionRingTest, TheShortFormKeepsNoStreamValueAndNullRingsAnswerZero) {
  const MotionBlock b = Numbered(1);
  ASSERT_EQ(PutMotionBlock(&b, ring_.get()), 1);
  MotionBlock out{};
  ASSERT_EQ(PeekMotionBlock(0, &out, ring_.get()), 1);
  // The block put in carried 5, so the value is lost between the put and the peek.
  EXPECT_EQ(out.streamValue, 0);
  EXPECT_EQ(PutMotionBlockCnc(&b, nullptr), 0);
  EXPECT_EQ(GetMotionBlockCnc(0, &out, nullptr), 0);
  PopMotionBlock(nullptr);
  InitMotionRing(nullptr);
}

TEST_F(MotionRingTest, AnEmptyPopLogs173OnceAndChangesNothing) {
  // A copy, so that the comparisons below see the state from before the pop.
  const MotionRingHeader before = *ring_;
  PopMotionBlock(ring_.get());
  EXPECT_EQ(LogCount("Errore caricamento blocchi Enti Esterni"), 1);
  EXPECT_EQ(ring_->count, before.count);
  EXPECT_EQ(ring_->readIndex, before.readIndex);
  EXPECT_EQ(ring_->writeIndex, before.writeIndex);
}

TEST_F(MotionRingTest, ThousandRoundsKeepTheIndicesInTheirRanges) {
  MotionRing& r = *ring_;
  // Five blocks stay queued throughout: each round puts one and pops one, so the ring is never
  // full and no pop finds it empty.
  for (int i = 0; i < 5; ++i) {
    const MotionBlock b = Numbered(i);
    ASSERT_EQ(PutMotionBlockCnc(&b, &r), 1);
  }
  for (int round = 0; round < 1000; ++round) {
    const MotionBlock b = Numbered(5 + round);
    ASSERT_EQ(PutMotionBlockCnc(&b, &r), 1) << round;
    PopMotionBlock(&r);
    // With five queued after the pop, writeIndex is readIndex + 5, at most 132. When readIndex
    // goes from 127 back to 0, writeIndex must drop by 128 as well; 1000 rounds cross that point
    // seven times.
    ASSERT_LT(r.readIndex, 128) << round;
    ASSERT_LT(r.writeIndex, 256) << round;
    ASSERT_GE(r.writeIndex, r.readIndex);
  }
  MotionBlock out{};
  ASSERT_EQ(GetMotionBlockCnc(0, &out, &r), 1);
  // Blocks 0 to 1004 were put and the first 1000 popped, which leaves 1000 to 1004.
  EXPECT_EQ(out.sequence, 1000) << "the oldest of the last five";
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(LogRecords(), 0);
}

}  // namespace
}  // namespace server_testing
