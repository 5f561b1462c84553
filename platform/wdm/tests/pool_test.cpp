/*
 * Checks the tagged pool allocator: usage counts per tag, refused sizes, injected failures and the
 * tracing of bad frees. Usage, bad-free counts and armed failures outlast a single test, so the
 * tests compare with values read beforehand, free what they allocate, and the fixture clears the
 * failures after each one.
 */
#include "platform/wdm/pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/wdm/trace.h"

namespace wdm {
namespace {

constexpr uint32_t kWdm = MakePoolTag("Wdm ");
constexpr uint32_t kTest = MakePoolTag("Tst1");

class PoolTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT has ended a test early, so an armed failure cannot reach the next
  // test.
  void TearDown() override { ClearPoolFailures(); }
  ScopedTraceCapture trace;
};

TEST_F(PoolTest, TagsAreTheFourBytesInMemoryOrder) {
  const uint8_t bytes[4] = {0x57, 0x64, 0x6D, 0x20};
  uint32_t tag = 0;
  // Copying the bytes checks their order in memory, whatever integer value that gives.
  std::memcpy(&tag, bytes, 4);
  EXPECT_EQ(kWdm, tag);
  EXPECT_EQ(PoolTagText(kWdm), "Wdm ");
}

TEST_F(PoolTest, CountsBlocksAndBytesPerTag) {
  const PoolUsage before = PoolUsageOfTag(kTest);
  void* a = ExAllocatePoolWithTag(PoolType::NonPaged, 100, kTest);
  void* b = ExAllocatePoolWithTag(PoolType::NonPaged, 28, kTest);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PoolUsageOfTag(kTest).blocks, before.blocks + 2);
  // 100 + 28 = 128: the sizes asked for are counted, without any overhead.
  EXPECT_EQ(PoolUsageOfTag(kTest).bytes, before.bytes + 128);
  // Fresh memory is not zero, so code that forgets to clear it shows.
  EXPECT_EQ(static_cast<uint8_t*>(a)[99], 0xA5);
  ExFreePoolWithTag(a, kTest);
  // No tag is passed here, yet the counts of kTest must fall below, so the block itself has to
  // know its tag.
  ExFreePool(b);
  EXPECT_EQ(PoolUsageOfTag(kTest).blocks, before.blocks);
  EXPECT_EQ(PoolUsageOfTag(kTest).bytes, before.bytes);
}

TEST_F(PoolTest, ZeroAndAbsurdSizesGiveNoBlock) {
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, 0, kTest), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, size_t{1} << 40, kTest), nullptr);
  // 0xFFFFFFFF is what a length of -1 becomes in 32 bits.
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, 0xFFFFFFFFu, kTest), nullptr);
}

TEST_F(PoolTest, FailureInjectionByTagCountOrForEver) {
  FailNextPoolAllocations(kTest, 2);
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, 8, kTest), nullptr);
  // This must not use up one of the two armed failures: the next kTest allocation still fails, and
  // only the one after it succeeds.
  void* other = ExAllocatePoolWithTag(PoolType::NonPaged, 8, kWdm);  // another tag is fine
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, 8, kTest), nullptr);
  void* third = ExAllocatePoolWithTag(PoolType::NonPaged, 8, kTest);
  EXPECT_NE(third, nullptr);

  FailAllPoolAllocations(kAnyPoolTag);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ExAllocatePoolWithTag(PoolType::Paged, 8, kWdm), nullptr);
  struct Record {
    int value = 7;
  };
  // A failed allocation gives null, and no object is constructed.
  EXPECT_EQ(PoolNew<Record>(kWdm), nullptr);
  ClearPoolFailures();
  Record* record = PoolNew<Record>(kWdm);
  ASSERT_NE(record, nullptr);
  // Fresh pool memory is filled with a pattern, so 7 shows that the member initializer ran.
  EXPECT_EQ(record->value, 7);
  PoolDelete(record, kWdm);
  ExFreePoolWithTag(other, kWdm);
  ExFreePoolWithTag(third, kTest);
}

TEST_F(PoolTest, BadFreesAreCountedAndTraced) {
  const size_t before = BadPoolFrees();
  int onStack = 0;
  ExFreePoolWithTag(&onStack, kTest);  // not a pool block: left alone
  void* block = ExAllocatePoolWithTag(PoolType::NonPaged, 4, kTest);
  ExFreePoolWithTag(block, kWdm);  // wrong tag: freed all the same
  ExFreePoolWithTag(nullptr, kTest);
  // The stack address and the wrong tag count as bad; freeing null does not.
  EXPECT_EQ(BadPoolFrees(), before + 2);
  EXPECT_TRUE(trace->Contains("which is no pool block"));
  EXPECT_TRUE(trace->Contains("block tagged 'Tst1' freed with tag 'Wdm '"));
  // An absolute zero, so it also relies on the other tests having freed their kTest blocks.
  EXPECT_EQ(PoolUsageOfTag(kTest).blocks, 0u);
}

}  // namespace
}  // namespace wdm
