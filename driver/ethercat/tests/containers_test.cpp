// The master's ring and lookups at their edges: full, empty, wrapped, replaced, exhausted.
#include <gtest/gtest.h>

#include <memory>

#include "driver/ethercat/ec_containers.h"

namespace {

TEST(EcatContainers, QueueRefusesWhenFullAndWrapsRound) {
  PointerQueue<int, 3> queue;
  int items[4] = {};
  int* out = nullptr;
  EXPECT_FALSE(queue.Pop(out));
  for (int round = 0; round < 2; ++round) {  // the second round runs on wrapped indexes
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(&items[i]));
    EXPECT_FALSE(queue.Push(&items[3]));
    EXPECT_EQ(queue.Count(), 3u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(queue.Pop(out));
      EXPECT_EQ(out, &items[i]);  // oldest first; the refused one never went in
    }
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(queue.ReadIndex(), queue.WriteIndex());
  }
}

TEST(EcatContainers, CommandLookupReplacesAndRefusesThe1001stKey) {
  auto lookup = std::make_unique<CommandLookup>();
  EcatCyclicCommand* a = reinterpret_cast<EcatCyclicCommand*>(0x10);
  EcatCyclicCommand* b = reinterpret_cast<EcatCyclicCommand*>(0x20);
  for (uint32_t key = 0; key < kCommandLookupNodes; ++key) ASSERT_TRUE(lookup->Insert(key, a));
  EXPECT_FALSE(lookup->Insert(kCommandLookupNodes, a));
  EXPECT_EQ(lookup->Find(kCommandLookupNodes), nullptr);
  // A key already there is replaced without a node, though the pool is empty.
  EXPECT_TRUE(lookup->Insert(97 * 3, b));  // same bucket as 0, 97, 194
  EXPECT_EQ(lookup->Find(97 * 3), b);
  EXPECT_EQ(lookup->Find(97 * 2), a);
  EXPECT_EQ(lookup->Count(), kCommandLookupNodes);
}

TEST(EcatContainers, SlaveLookupHoldsItsSlaveCountAndResets) {
  EcatSlaveLookup lookup(2);
  EcatSlave* s = reinterpret_cast<EcatSlave*>(0x40);
  EXPECT_TRUE(lookup.Insert(1001, s));
  EXPECT_TRUE(lookup.Insert(1002, s));
  EXPECT_TRUE(lookup.Insert(1001, s));  // update
  EXPECT_FALSE(lookup.Insert(1003, s));
  lookup.Reset();
  EXPECT_EQ(lookup.Find(1001), nullptr);
  EXPECT_TRUE(lookup.Insert(1003, s));
  EXPECT_TRUE(lookup.Insert(1004, s));
  EXPECT_EQ(lookup.Find(1004), s);

  EcatSlaveLookup none(0);
  EXPECT_FALSE(none.Insert(1, s));
}

TEST(EcatContainers, DatagramKeyTakesTheLengthsLow11Bits) {
  const uint8_t header[10] = {0x0C, 0x85, 0, 0, 0, 0x10, 0x08, 0xF8, 0, 0};  // LRW, idx 0x85
  EXPECT_EQ(GetDatagramKey(header), (0x008u << 16) | 0x850Cu);
}

}  // namespace
