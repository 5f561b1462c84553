/*
 * Drives port records of two kinds through ticks and compares what reaches the ports with what the
 * records hold. The fixture claims a simulated port range whose reads come from a table and whose
 * writes are logged; the tests place records straight into the core's block, all at the same base
 * port. Writes are logged byte by byte, so a word at offset 0x30 shows its high byte at 0x31.
 */
#include "driver/core/points/rt_port_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "driver/core/testing/tick_harness.h"
#include "platform/wdm/port_space.h"

namespace {

using core_testing::TickHarness;
using ::testing::ElementsAre;

constexpr uint32_t kBase = 0x280;

struct PortWrite {
  uint32_t offset;
  uint8_t value;
  bool operator==(const PortWrite&) const = default;
};

// A board in port space: reads answer from a table, writes are logged by offset.
class RtPortRecords : public ::testing::Test {
 protected:
  RtPortRecords() {
    wdm::ClaimPortRange(wdm::PortRange{
        kBase, 0x68,
        [this](uint32_t offset) { return inputs_.count(offset) ? inputs_[offset] : uint8_t{0}; },
        [this](uint32_t offset, uint8_t value) {
          writes_.push_back({offset, value});
        }});
  }
  RtBoardPortBlock& Block() { return RtBoardPorts(harness_.Core().boardPorts); }
  // Raises the count with each call, so a test must use a slot once or set the count itself.
  RtPortRecord& AddRecord(int slot, uint16_t kind) {
    RtPortRecord& r = Block().records[slot];
    r.kind = kind;
    r.basePort = kBase;
    ++Block().count;
    return r;
  }
  std::vector<PortWrite> WritesAt(uint32_t offset) const {
    std::vector<PortWrite> at;
    for (const PortWrite& w : writes_) {
      if (w.offset == offset) at.push_back(w);
    }
    return at;
  }
  void Start() { harness_.State().flags |= kRtStarted; }

  TickHarness harness_;
  std::map<uint32_t, uint8_t> inputs_;
  std::vector<PortWrite> writes_;
};

TEST_F(RtPortRecords, SecondKindTogglesTheControlBitOnlyWhileTheCoreIsStarted) {
  RtPortRecord& r = AddRecord(0, kRtPortKindSecond);
  // Bit 15 is the one that toggles, and it lies in the high byte at 0x39, where the three ticks
  // therefore show 0x00, 0x80 and 0x00.
  r.control38 = 0x0041;
  harness_.TickN(1);
  EXPECT_EQ(r.control38, 0x0041);
  Start();
  harness_.TickN(1);
  EXPECT_EQ(r.control38, 0x8041);
  EXPECT_EQ(r.lastControl, 0x8041);
  harness_.TickN(1);
  EXPECT_EQ(r.control38, 0x0041);
  // The control word goes out every tick, low byte first.
  EXPECT_THAT(WritesAt(0x39),
              ElementsAre(PortWrite{0x39, 0x00}, PortWrite{0x39, 0x80}, PortWrite{0x39, 0x00}));
}

TEST_F(RtPortRecords, SecondKindWritesAChangedOutputOnce) {
  RtPortRecord& r = AddRecord(0, kRtPortKindSecond);
  harness_.TickN(1);
  EXPECT_TRUE(WritesAt(0x34).empty()) << "unchanged outputs are not written";
  r.output34 = 0x5A;
  r.output30Second = 0x1234;
  r.output6x[1] = 0x0102;
  // Three ticks give one write per port, because the shadow has taken over the value after the
  // first.
  harness_.TickN(3);
  EXPECT_THAT(WritesAt(0x34), ElementsAre(PortWrite{0x34, 0x5A}));
  EXPECT_THAT(WritesAt(0x30), ElementsAre(PortWrite{0x30, 0x34}));
  EXPECT_THAT(WritesAt(0x31), ElementsAre(PortWrite{0x31, 0x12}));
  EXPECT_THAT(WritesAt(0x62), ElementsAre(PortWrite{0x62, 0x02}));
  EXPECT_EQ(r.shadow34, 0x5A);
}

TEST_F(RtPortRecords, FirstKindWritesItsOutputAndTogglesEveryTickAndLatchesItsInput) {
  RtPortRecord& r = AddRecord(0, kRtPortKindFirst);
  r.output30First = 0x00A5;
  r.output32 = 0x0007;
  inputs_[0x30] = 0x01;
  inputs_[0x38] = 0x22;
  harness_.TickN(1);
  // The latch collects bits over ticks: 0x01 from the first and 0x04 from the second make 0x05,
  // though the first input is gone.
  inputs_[0x30] = 0x04;
  harness_.TickN(1);
  EXPECT_EQ(r.latched30, 0x0005);
  EXPECT_EQ(r.input38, 0x0022);
  EXPECT_THAT(WritesAt(0x30), ElementsAre(PortWrite{0x30, 0xA5}, PortWrite{0x30, 0xA5}));
  // This kind toggles without Start and repeats 0x30 on each tick, while 0x32 is written once.
  EXPECT_THAT(WritesAt(0x39), ElementsAre(PortWrite{0x39, 0x80}, PortWrite{0x39, 0x00}));
  EXPECT_THAT(WritesAt(0x32), ElementsAre(PortWrite{0x32, 0x07}));
}

TEST_F(RtPortRecords, SecondKindReadsItsThreeInputsEveryTick) {
  RtPortRecord& r = AddRecord(0, kRtPortKindSecond);
  inputs_ = {{0x38, 0x11}, {0x39, 0x22}, {0x30, 0x33}, {0x31, 0x44}, {0x34, 0x55}};
  harness_.TickN(1);
  EXPECT_EQ(r.input38, 0x2211);
  EXPECT_EQ(r.input30Second, 0x4433);
  EXPECT_EQ(r.input34, 0x55);
}

TEST_F(RtPortRecords, RecordsOfKindZeroAreSkippedAndNotCounted) {
  RtPortRecord& second = Block().records[1];
  second.kind = kRtPortKindSecond;
  second.basePort = kBase;
  second.output34 = 0x01;
  Block().count = 1;  // slot 0 is empty, so slot 1 is the one record in use
  RtPortRecord& beyond = Block().records[2];
  beyond.kind = kRtPortKindSecond;
  beyond.basePort = kBase;
  // Slot 2 shares the base port, so if it were processed its 0x02 would show in the same log.
  beyond.output34 = 0x02;
  harness_.TickN(1);
  EXPECT_THAT(WritesAt(0x34), ElementsAre(PortWrite{0x34, 0x01}));
}

TEST_F(RtPortRecords, ACountBeyondTheSlotsStopsAtTheLastSlot) {
  for (int slot = 0; slot < kRtPortRecordSlots; ++slot) AddRecord(slot, kRtPortKindSecond);
  Block().count = 0xFFFF;
  harness_.TickN(1);
  // Each processed record writes its control word once a tick, so the writes at 0x38 count the
  // records.
  EXPECT_EQ(WritesAt(0x38).size(), size_t{kRtPortRecordSlots});
}

}  // namespace
