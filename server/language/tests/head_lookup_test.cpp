// Channel commands found by the number of a head they drive.
#include "server/language/head_lookup.h"

#include <gtest/gtest.h>

#include "platform/win32/lock.h"
#include "server/executive/channel_records.h"
#include "server/records/command_record.h"
#include "server/records/server_globals.h"

namespace {

// A channel record whose heads carry the numbers given.
IsoChannelRecord* ChannelOf(std::initializer_list<int16_t> numbers) {
  win32::Guard guard(AllocatorLock());
  IsoChannelRecord* channel = AllocIsoChannelRecord();
  uint32_t bit = 1;
  for (const int16_t number : numbers) {
    AddChannelHead(channel, nullptr, nullptr, bit)->headNumber = number;
    bit <<= 1;
  }
  return channel;
}

TEST(HeadLookupTest, EachVariantReadsOnlyItsOwnKindsHeadList) {
  CommandRecord command{};
  EXPECT_EQ(FindProcessNodeByKey(nullptr, 0), 0);
  for (const int32_t number : {0, 1, -1}) {  // no heads: nothing matches
    EXPECT_EQ(FindProcessNodeByKey(&command, number), 0);
    EXPECT_EQ(FindProcessNodeByKey2(&command, number), 0);
    EXPECT_EQ(FindProcessNodeByKey3(&command, number), 0);
  }
  command.cncChannel = ChannelOf({3, 0});
  command.latheChannel = ChannelOf({7, -1});
  command.drillChannel = ChannelOf({});  // a channel without heads
  struct Case {
    int32_t number;
    int16_t cnc, lathe, drill;
  };
  const Case cases[] = {
      {3, 1, 0, 0},  {0, 1, 0, 0},      // head 0 is a number like any other
      {7, 0, 1, 0},  {65535, 0, 1, 0},  // the low 16 bits, signed: -1
      {-1, 0, 1, 0}, {0x10003, 1, 0, 0}, {5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(FindProcessNodeByKey(&command, c.number), c.cnc);
    EXPECT_EQ(FindProcessNodeByKey2(&command, c.number), c.lathe);
    EXPECT_EQ(FindProcessNodeByKey3(&command, c.number), c.drill);
  }
  win32::Guard guard(AllocatorLock());
  ReleaseIsoChannelRecord(command.cncChannel);
  ReleaseIsoChannelRecord(command.latheChannel);
  ReleaseIsoChannelRecord(command.drillChannel);
}

}  // namespace
