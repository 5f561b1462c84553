/*
 * Checks the driver's small helpers: timeouts, range checks on the process data image, the release
 * of frame buffers, and the pool pair. Driver time is a 64-bit sum built from a 32-bit tick
 * counter: each reading adds the difference since the reading before. In the time tests the order
 * of stores and reads therefore matters, and a check of a timeout counts as a read too.
 */
#include "driver/driver_utilities.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/wdm/pool.h"

namespace {

class DriverTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is set before the reset because the reset takes its present value as the
    // starting point.
    EcatTickCounter.store(0);
    ResetDriverTime();
  }
  void TearDown() override { EcatTickCounter.store(0); }
};

TEST_F(DriverTime, DeadlineElapsesOnlyOneTickAfterIt) {
  uint64_t deadline = 0;
  StartTimeout(&deadline, 5);
  EXPECT_EQ(deadline, 5u);
  EcatTickCounter.store(5);
  EXPECT_FALSE(IsTimeoutElapsed(&deadline));  // at the deadline
  EcatTickCounter.store(6);
  EXPECT_TRUE(IsTimeoutElapsed(&deadline));
}

TEST_F(DriverTime, NoHolderDoesNothing) {
  StartTimeout(nullptr, 10);
  // Without a deadline the answer is "not elapsed", so a missing holder does not look like an
  // expired timeout.
  EXPECT_FALSE(IsTimeoutElapsed(nullptr));
}

TEST_F(DriverTime, CounterWrapAddsTheModularDifferenceAndAResetNothing) {
  EcatTickCounter.store(0xFFFFFFF0u);
  ResetDriverTime();
  EcatTickCounter.store(0x10);  // wrapped: 0x20 ticks later
  EXPECT_EQ(GetDriverTime(), 0x20u);
  // From 0x10 to 0x4 the difference is negative as a signed value, so nothing is added, but 0x4
  // becomes the new base. The step to 0x7 then adds 3, giving 0x23.
  EcatTickCounter.store(0x4);  // reset to a lower value
  EXPECT_EQ(GetDriverTime(), 0x20u);
  EcatTickCounter.store(0x7);  // counts on from the new value
  uint64_t now = 0;
  EXPECT_EQ(GetDriverTime(&now), 0x23u);
  EXPECT_EQ(now, 0x23u);
}

TEST_F(DriverTime, DeltaIsUnsignedAndTheCompareIs64Bit) {
  uint64_t deadline = 0;
  StartTimeout(&deadline, 0xFFFFFFFFu);
  EXPECT_EQ(deadline, 0xFFFFFFFFull);
  // Time is moved in two steps of at most 0x7FFFFFFF, with a read after each. One jump straight to
  // 0xFFFFFFFE would read as -2 and add nothing.
  EcatTickCounter.store(0x7FFFFFFF);
  EXPECT_FALSE(IsTimeoutElapsed(&deadline));
  EcatTickCounter.store(0xFFFFFFFEu);
  EXPECT_FALSE(IsTimeoutElapsed(&deadline));
  EcatTickCounter.store(0x7FFFFFFE);  // 2^31 ahead reads as negative: adds nothing
  EXPECT_EQ(GetDriverTime(), 0xFFFFFFFEull);
  EcatTickCounter.store(0x7FFFFFFF);
  EXPECT_FALSE(IsTimeoutElapsed(&deadline));  // at the deadline
  EcatTickCounter.store(0x80000000u);
  EXPECT_TRUE(IsTimeoutElapsed(&deadline));
  EXPECT_EQ(GetDriverTime(), 0x100000000ull);  // past 32 bits
}

TEST(ProcessDataRange, RangesInsideTheImageOnly) {
  uint8_t out[16] = {};
  uint8_t in[8] = {};
  const ProcessDataImage image{out, in, sizeof out, sizeof in};
  const ProcessDataOwner owner{&image};
  EXPECT_EQ(GetProcessDataRange(&owner, 0, 2, 6), in + 2);   // ends at the image size
  EXPECT_EQ(GetProcessDataRange(&owner, 0, 2, 7), nullptr);  // one byte more
  // An empty range right at the end is still inside: 16 + 0 does not exceed 16.
  EXPECT_EQ(GetProcessDataRange(&owner, 1, 16, 0), out + 16);
  // In 32 bits the sum would be 0x10, exactly the output size, and the range would pass.
  EXPECT_EQ(GetProcessDataRange(&owner, 1, 0xFFFFFFF0u, 0x20), nullptr);  // would wrap in 32 bits
  EXPECT_EQ(GetProcessDataRange(&owner, 2, 0, 1), nullptr);
  const ProcessDataOwner bare{};
  EXPECT_EQ(GetProcessDataRange(&bare, 0, 0, 0), nullptr);
  EXPECT_EQ(GetProcessDataRange(nullptr, 0, 0, 0), nullptr);
  // The size says 8 but there is no input buffer, so the missing pointer alone has to cause the
  // refusal.
  const ProcessDataImage noInput{out, nullptr, sizeof out, 8};
  const ProcessDataOwner half{&noInput};
  EXPECT_EQ(GetProcessDataRange(&half, 0, 0, 1), nullptr);
}

// Records what it is given without freeing it. The returned 7 lets the test see that the queue's
// answer is passed on to the caller.
class FakeFrameQueue final : public EcatFrameQueue {
 public:
  uint32_t TakeBack(void* buffer) override {
    taken.push_back(buffer);
    return 7;
  }
  std::vector<void*> taken;
};

TEST(ReleaseFrameBuffer, QueueTakesItOrThePoolFreesIt) {
  const auto before = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  EXPECT_EQ(ReleaseFrameBuffer(nullptr, nullptr), kFrameBufferFreed);

  FakeFrameQueue queue;
  FrameBufferOwner withQueue{&queue};
  // An array on the stack, which works only because a buffer handed to the queue is not also freed
  // to the pool.
  uint8_t frame[4];
  EXPECT_EQ(ReleaseFrameBuffer(&withQueue, frame), 7u);
  ASSERT_EQ(queue.taken.size(), 1u);
  EXPECT_EQ(queue.taken[0], frame);

  FrameBufferOwner bare{};
  // With no queue the buffer is freed to the pool, so it has to come from there; the block count
  // must end where it began.
  void* block = AllocPool(64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ReleaseFrameBuffer(&bare, block), kFrameBufferFreed);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, before);
}

TEST(PoolPair, ZeroBytesAndExhaustionGiveNothing) {
  EXPECT_EQ(AllocPool(0), nullptr);
  wdm::FailNextPoolAllocations(kDriverPoolTag, 1);
  EXPECT_EQ(AllocPool(16), nullptr);
  wdm::ClearPoolFailures();
  void* block = AllocPool(16);
  EXPECT_NE(block, nullptr);
  FreePool(block);
  FreePool(nullptr);
  // Freeing null must not be counted as a bad free.
  EXPECT_EQ(wdm::BadPoolFrees(), 0u);
}

}  // namespace
