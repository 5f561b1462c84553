// The channels of the automation language: the receive ring, the slots 1-9, and the
// stand-in ports that send nothing.
#include "server/remote/remote_channels.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/win32/lock.h"
#include "server/executive/worker_threads.h"
#include "server/records/server_globals.h"

namespace {

// Exercises the receive ring alone, then the channels built on it, the numbered slots that own
// channels, and the event that wakes the transmit thread. Bytes pushed into a channel wait in its
// ring until they are taken one by one, and a push that loses bytes returns the text to report.
// The slots and the worker event are shared by the whole process, so the tests that use them put
// them in a known state first and leave them cleared.
std::vector<uint8_t> Drain(AutomationChannel& channel) {
  std::vector<uint8_t> out;
  uint8_t byte = 0;
  while (channel.GetByte(&byte) != 0) out.push_back(byte);
  return out;
}

TEST(ReceiveRingTest, KeepsTheOldestBytesFirstAcrossTheWrapAndDropsWhatDoesNotFit) {
  ReceiveRing ring(4);
  const uint8_t first[] = {1, 2, 3};
  EXPECT_EQ(ring.Push(first, 3), 3u);
  uint8_t byte = 0;
  ASSERT_TRUE(ring.Pop(&byte));
  EXPECT_EQ(byte, 1);
  const uint8_t second[] = {4, 5, 6};
  // The ring holds 2 and 3, so 4 and 5 go in, the 5 wrapping to the place the 1 left. The newest
  // byte, 6, is the one lost.
  EXPECT_EQ(ring.Push(second, 3), 2u) << "room for two";
  std::vector<uint8_t> out;
  while (ring.Pop(&byte)) out.push_back(byte);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 3, 4, 5}));
  EXPECT_FALSE(ring.Pop(&byte));
  EXPECT_EQ(ring.Push(nullptr, 5), 0u);
}

TEST(RemoteChannelsTest, ARingThatDropsReportsOnceUntilItHasEmptied) {
  CTcpChannel channel;
  channel.number = 3;
  ASSERT_EQ(channel.SetBufferSize(4), 1);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  // PushUnderLock leaves locking to its caller, so the guard is held from the first push to the
  // end of the test.
  win32::Guard guard(ExecutiveLock());
  EXPECT_EQ(channel.PushUnderLock(bytes, 3), "");
  // Three of four places are taken: one byte goes in and two are lost.
  EXPECT_EQ(channel.PushUnderLock(bytes, 3),
            "Canale TCP 3: buffer di ricezione pieno, 2 byte persi");
  EXPECT_EQ(channel.PushUnderLock(bytes, 1), "") << "still full: reported already";
  EXPECT_EQ(channel.PutByte(9), 0);
  uint8_t byte = 0;
  ASSERT_EQ(channel.GetByte(&byte), 1);
  // One place is free, so one byte is stored and one lost without a report. That makes the four
  // bytes drained next.
  EXPECT_EQ(channel.PushUnderLock(bytes, 2), "") << "not yet emptied";
  EXPECT_EQ(Drain(channel).size(), 4u);
  EXPECT_NE(channel.PushUnderLock(bytes, 6), "") << "emptied: a new drop reports again";
  ASSERT_EQ(channel.SetBufferSize(0), 1);
  EXPECT_EQ(channel.PutByte(1), 0) << "a ring of no bytes holds nothing";
  EXPECT_EQ(channel.Send(bytes, 1), 0) << "no socket";
}

TEST(RemoteChannelsTest, SlotsHoldChannelsOneToNineOnly) {
  win32::Guard guard(ExecutiveLock());
  DeleteAllChannels();
  // The low 16 bits of 0x10001 are 1, so a number narrowed before its range check would pass for
  // slot 1.
  for (int32_t n : {0, 10, -1, 0x10001}) {
    EXPECT_FALSE(InstallSerialChannel(n, std::make_unique<CSerialPort>()));
    EXPECT_EQ(SerialChannel(n), nullptr);
    EXPECT_EQ(TcpChannel(n), nullptr);
  }
  // Slots 9 and 1 are the two ends of the valid range.
  ASSERT_TRUE(InstallSerialChannel(9, std::make_unique<CSerialPort>(8)));
  ASSERT_TRUE(InstallTcpChannel(1, std::make_unique<CTcpChannel>()));
  ASSERT_NE(SerialChannel(9), nullptr);
  EXPECT_EQ(SerialChannel(9)->sendCapacity, 8);
  EXPECT_EQ(SerialChannel(9)->sendBuffer.size(), 8u);
  EXPECT_EQ(SerialChannel(1), nullptr) << "serial and TCP slots are apart";
  EXPECT_NE(TcpChannel(1), nullptr);
  DeleteSerialChannel(9);
  EXPECT_EQ(SerialChannel(9), nullptr);
  DeleteAllChannels();
  EXPECT_EQ(TcpChannel(1), nullptr);
}

TEST(RemoteChannelsTest, ArrivalsAndFlushesWakeTheTransmitThread) {
  CTcpChannel channel;
  WorkerEvent(WorkerId::Transmit).Reset();
  const uint8_t bytes[] = {10, 20};
  // Called without the lock, unlike FlushChannel below, which runs with the lock held.
  channel.ReceiveChunk(bytes, 2);
  EXPECT_TRUE(WorkerEvent(WorkerId::Transmit).IsSet());
  WorkerEvent(WorkerId::Transmit).Reset();
  {
    win32::Guard guard(ExecutiveLock());
    FlushChannel(channel);
  }
  EXPECT_TRUE(WorkerEvent(WorkerId::Transmit).IsSet());
  // The flush sets the mark and also discards the two bytes received, as the empty drain shows.
  EXPECT_EQ(channel.endReadMark, 1);
  EXPECT_TRUE(Drain(channel).empty());
  WorkerEvent(WorkerId::Transmit).Reset();
}

TEST(RemoteChannelsTest, TheStandInPortsSendNothingAndSaySo) {
  CSerialPort serial;
  CTcpChannel tcp;
  const uint8_t bytes[] = {1};
  EXPECT_EQ(serial.Write(bytes, 1), 0);
  EXPECT_EQ(tcp.Send(bytes, 1), 0);
}

}  // namespace
