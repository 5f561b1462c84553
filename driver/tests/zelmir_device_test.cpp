// The Zelmir six-channel board on its simulated board: the frame exchange slot by slot, the
// start's handshake, the stop, the requests. Two boards, unit 0's interrupt serving both.
#include "driver/boards/zelmir_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "sim/zelmir_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using Kinds = std::vector<uint32_t>;

constexpr uint32_t ZCode(ZelmirCode code) { return static_cast<uint32_t>(code); }
constexpr uint32_t kZelmirPortBase = 0x600;
constexpr const char* kZelmirId = "PCI\\VEN_10E8&DEV_4750";

// Packs a point address into one word: output flag in bit 31, kind from bit 24, then unit, sub and
// index in a byte each. Plc(13, true, 0, 0, 0) gives 0x8D000000. Nothing is masked, so a kind
// above 127 or another field above 255 spills into its neighbour.
uint32_t Plc(int kind, bool output, int unit, int sub, int index) {
  return (output ? 0x80000000u : 0) | (static_cast<uint32_t>(kind) << 24) |
         (static_cast<uint32_t>(unit) << 16) | (static_cast<uint32_t>(sub) << 8) |
         static_cast<uint32_t>(index);
}

class Zelmir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& board : boards) board = std::make_shared<sim::ZelmirBoard>();
    ASSERT_EQ(machine
                  .Load({ListedDevice(kZelmirId, boards[0], kZelmirPortBase),
                         ListedDevice(kZelmirId, boards[1], kZelmirPortBase + 0x100)})
                  .devicesStarted,
              2u);
    device = machine.DeviceAs<ZelmirDevice>("ZelmirDevice0");
    second = machine.DeviceAs<ZelmirDevice>("ZelmirDevice1");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(second, nullptr);
  }
  void TearDown() override {
    for (win32::HANDLE h : handles) win32::CloseHandle(h);
  }
  win32::HANDLE Open() {
    handles.push_back(win32::CreateFile("\\\\.\\ZelmirDevice0"));
    return handles.back();
  }
  void CloseAll() {
    for (win32::HANDLE h : handles) win32::CloseHandle(h);
    handles.clear();
  }
  // One board cycle on both boards; unit 0's interrupt serves both.
  bool Cycle() {
    // Board 1 goes first so that its cycle is complete when board 0's interrupt serves both. Board
    // 0's result alone is returned.
    boards[1]->Cycle();
    return boards[0]->Cycle();
  }
  void Cycles(int n) {
    // A fatal assertion in a helper ends the helper, not the test: after a failure here the caller
    // goes on with fewer cycles run.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Cycle());
  }

  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::ZelmirBoard> boards[2];
  ZelmirDevice* device = nullptr;
  ZelmirDevice* second = nullptr;
  std::vector<win32::HANDLE> handles;
};

TEST_F(Zelmir, StartAndOpenHandshakeAndTheFirstFrameStartsTheExchange) {
  // The mask takes in bit 17, and the expected value is the mask without it: the other masked bits
  // must be set and bit 17 clear.
  EXPECT_EQ(boards[0]->IntCsr() & 0x2C021C00u, 0x2C001C00u);  // enabled; no interrupt pending
  EXPECT_TRUE(boards[0]->Cycle());  // stopped: acknowledged without a cycle
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(boards[0]->IntCsr() & (1u << 17), 0u);
  EXPECT_EQ(ZelmirInterruptCounter.load(), 0u);

  boards[1]->SetAnswersHandshake(false);  // a failed handshake is not reported
  Open();
  EXPECT_EQ(boards[0]->OutgoingMailbox2(), 20u);  // unit 0 alone
  EXPECT_EQ(boards[1]->OutgoingMailbox2(), 0u);
  EXPECT_TRUE(device->ExchangeRunning());
  EXPECT_TRUE(second->ExchangeRunning());
  // No cycle has run since the open, so the open itself queued these 8 words, even on the board
  // that left the handshake unanswered.
  EXPECT_EQ(boards[0]->HostFifoWords(), 8u);  // the first frame
  EXPECT_EQ(boards[1]->HostFifoWords(), 8u);
}

TEST_F(Zelmir, EverySlotSendsItsDigitalAnalogAndStatusFramesThenTheNextSlotFollows) {
  Open();
  // Three frames make a slot's visit, so seven cycles finish slots 0 and 1 (3 + 3) and run the
  // digital frame of slot 2, which leaves SlotIndex at 2.
  Cycles(7);
  EXPECT_EQ(boards[0]->Kinds(), Kinds({0xE, 0xF, 0xC, 0xE, 0xF, 0xC, 0xE}));
  EXPECT_EQ(boards[1]->Kinds(), Kinds({0xE, 0xF, 0xC, 0xE, 0xF, 0xC, 0xE}));
  EXPECT_EQ(device->SlotIndex(), 2);
  EXPECT_EQ(core.Ticks(), 7);
  // Slot 2's status frame names pair 1; every frame carries the six command values.
  device->Cells().channels[6].command = 0x12345;
  Cycles(2);
  const std::vector<uint32_t> frame = boards[0]->LastFrame();
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[0], 0xC1111118u);
  // Channel 6 sits in word 6 with its zero-based number, 5, in the top digit. Of 0x12345 the low
  // 16 bits go out, 0x2345; bit 16 is lost.
  EXPECT_EQ(frame[6], 0x50002345u);
  EXPECT_EQ(frame[7], 0x10001000u);
}

TEST_F(Zelmir, RepliesFillTheChannelsTheDigitalWordsAndTheAnalogPairs) {
  Open();
  ResolvePlcPoint(Plc(13, false, 0, 0, 0));  // the digital words in use
  ResolvePlcPoint(Plc(13, true, 0, 0, 0));
  ZelmirBoardCells& cells = device->Cells();
  cells.analogOutputs[1] = 0x111;
  cells.analogOutputs[2] = 0x222;
  cells.analogOutputs[3] = 0x333;
  cells.analogOutputs[4] = 0x1444;  // 12 bits go out
  // The first digital frame was queued by the open, before a tick could set 0x5A, so the outputs
  // are looked for in slot 1's digital frame, in cycle 4.
  core.SetTickAction([&] { cells.digitalOutputs = 0x5A; });
  boards[0]->SetChannelValue(0, 0x00800001);
  // Bit 23 is clear here, so the top byte 0x0F must come through as it is, neither filled with
  // ones nor cleared. The value above has bit 23 set and becomes 0xFF800001.
  boards[0]->SetChannelValue(1, 0x0F7FFFFF);
  boards[0]->SetDigitalInputs(0x1234);
  boards[0]->SetAnalogInputs({0xA01, 0xA02, 0xA03, 0xA04});
  boards[0]->SetChannelStatus(0, 0x15);
  boards[0]->SetChannelStatus(1, 0x0A);
  Cycles(1);                                        // digital
  EXPECT_EQ(cells.channels[1].count, 0xFF800001u);  // bit 23 carried into the top byte
  EXPECT_EQ(cells.channels[2].count, 0x0F7FFFFFu);
  Cycles(1);  // analog 1-2; the digital inputs reach the core before this tick
  EXPECT_EQ(cells.digitalInputs, 0x1234u);
  EXPECT_EQ(cells.analogInputs[1], 0xA01u);
  EXPECT_EQ(cells.analogInputs[2], 0xA02u);
  // Board arrays count from 0, the cells from 1. The cells were set after the open yet make this
  // frame, because it is queued during cycle 1.
  EXPECT_EQ(boards[0]->AnalogOutputs()[0], 0x111);
  EXPECT_EQ(boards[0]->AnalogOutputs()[1], 0x222);
  Cycles(1);  // status of pair 0
  EXPECT_EQ(cells.channels[1].status, 0x15u);
  EXPECT_EQ(cells.channels[2].status, 0x0Au);
  Cycles(1);  // slot 1 digital: the outputs the core wrote, its byte in three places
  EXPECT_EQ(boards[0]->DigitalOutputsWord(), 0x5A5A5Au);
  Cycles(1);  // slot 1's analog frame carries pair 3-4
  EXPECT_EQ(cells.analogInputs[3], 0xA03u);
  EXPECT_EQ(cells.analogInputs[4], 0xA04u);
  EXPECT_EQ(boards[0]->AnalogOutputs()[2], 0x333);
  EXPECT_EQ(boards[0]->AnalogOutputs()[3], 0x444);
}

TEST_F(Zelmir, AFullHostFifoDropsTheFrameAndAMissingDataWordKeepsTheSlot) {
  Open();
  boards[0]->SetStalled(true);
  Cycles(2);
  EXPECT_EQ(boards[0]->HostFifoWords(), 8u);  // the first frame only: later ones dropped
  EXPECT_EQ(device->SlotState(0), 0u);
  EXPECT_EQ(core.Ticks(), 2);
  boards[0]->SetStalled(false);
  boards[0]->SetReplyWords(7);  // a reply cut before its data word
  boards[0]->SetChannelValue(0, 0x42);
  Cycles(1);
  EXPECT_EQ(device->Cells().channels[1].count, 0x42u);  // the channel words came
  // State 0 is kept, so the digital frame is repeated until its reply comes with all 8 words; the
  // full reply below moves the slot to state 1.
  EXPECT_EQ(device->SlotState(0), 0u);
  EXPECT_EQ(device->SlotIndex(), 0);
  boards[0]->SetReplyWords(8);
  Cycles(1);
  EXPECT_EQ(device->SlotState(0), 1u);
}

TEST_F(Zelmir, ACaptureRequestRunsTheCaptureStatesOverTheSlotsVisits) {
  Open();
  BoardChannelRecord& channel = device->Cells().channels[1];  // slot 0's channel
  // The request replaces the status frame 0xC of the slot's visit by the select 0xD and leaves
  // state 4 behind, which the slot takes up again one round later.
  channel.flags |= BoardChannelRecord::kCaptureRequest;
  Cycles(3);  // 0xE, 0xF, then the select 0xD: the slot moves on
  EXPECT_EQ(boards[0]->Kinds(), Kinds({0xE, 0xF, 0xD}));
  EXPECT_EQ(device->SlotState(0), 4u);
  // Five other slots at three frames each take 15 cycles; the pair must stay unarmed until slot
  // 0's turn in cycle 19.
  Cycles(15);  // slots 1-5
  EXPECT_FALSE(boards[0]->Armed(0));
  Cycles(1);  // slot 0 arms its pair
  EXPECT_TRUE(boards[0]->Armed(0));
  EXPECT_EQ(device->SlotState(0), 2u);
  boards[0]->TriggerCapture(0, 0x00ABCDEF);
  // A round of six slots at three frames is 18 cycles, so 40 allow two full rounds; the limit
  // turns a missing capture into a failed expectation, not an endless loop.
  for (int n = 0; n < 40 && channel.capturedFlag == 0; ++n) Cycles(1);
  EXPECT_EQ(channel.capturedFlag, 1u);
  EXPECT_EQ(channel.captured, 0xFFABCDEFu);
  EXPECT_EQ(device->CapturedRaw(0), 0xFFABCDEFu);
  EXPECT_EQ(channel.flags & BoardChannelRecord::kCaptureRequest, 0u);
  for (int n = 0; n < 40 && boards[0]->Armed(0); ++n) Cycles(1);
  EXPECT_FALSE(boards[0]->Armed(0));  // disarmed on the slot's next visit
  EXPECT_EQ(device->SlotState(0), 0u);
}

TEST_F(Zelmir, TheInterruptCounterRunsToTenThousandAndRoundAgain) {
  const win32::HANDLE h = Open();
  // The count takes the values 0 to 10000 inclusive: 9999 goes to 10000 and the next interrupt to
  // 0. One cycle of two boards adds one.
  ZelmirInterruptCounter.store(9999);
  Cycles(1);
  EXPECT_EQ(ReplyWord(Ioctl(h, ZCode(ZelmirCode::ReadInterruptCounter), RequestWords(0, 0), 8)),
            10000u);
  Cycles(1);
  EXPECT_EQ(ReplyWord(Ioctl(h, ZCode(ZelmirCode::ReadInterruptCounter), RequestWords(0, 0), 8)),
            0u);
}

TEST_F(Zelmir, RequestsOfTheClassAndTheirRefusals) {
  const win32::HANDLE h = Open();
  Cycles(1);
  // The cases sit on either side of each limit: register indexes end at 15 and mailbox indexes at
  // 3.
  struct Case {
    uint32_t code;
    uint32_t index;
    bool ok;
  } cases[] = {
      {ZCode(ZelmirCode::WriteRegister), 15, true},
      {ZCode(ZelmirCode::WriteRegister), 16, false},
      {ZCode(ZelmirCode::ReadMailbox), 3, true},
      {ZCode(ZelmirCode::ReadMailbox), 4, false},
  };
  for (const Case& c : cases) {
    const Answer a = Ioctl(h, c.code, RequestWords(c.index, 0), 8);
    EXPECT_EQ(a.ok, c.ok) << std::hex << c.code << " " << c.index;
    if (!c.ok) {
      EXPECT_EQ(a.returned, 0u);
    }
  }
  // Incoming mailbox 4 (index 3) holds the board's cycle count.
  EXPECT_NE(ReplyWord(Ioctl(h, ZCode(ZelmirCode::ReadMailbox), RequestWords(3, 0), 8)), 0u);
  for (uint32_t code : {0x224CA0u, 0x224C9Cu, 0x222064u, 0x224838u}) {
    const Answer refused = Ioctl(h, code, std::vector<uint8_t>(16, 0), 16);
    EXPECT_FALSE(refused.ok) << std::hex << code;
    EXPECT_EQ(refused.error, win32::Win32Error::InvalidParameter) << std::hex << code;
  }
  // A read takes a whole frame, 8 words of 4 bytes; 31 bytes is one short of that.
  const Answer shortRead = Ioctl(h, ZCode(ZelmirCode::ReadFifo), std::vector<uint8_t>(31, 0), 31);
  EXPECT_FALSE(shortRead.ok);
  // The FIFO requests: an empty board FIFO leaves the caller's words.
  std::vector<uint8_t> words(32, 0xCC);
  const Answer empty = Ioctl(h, ZCode(ZelmirCode::ReadFifo), words, 32);
  ASSERT_TRUE(empty.ok);
  // The full length comes back although nothing was read, so a caller can't tell an empty FIFO by
  // the result or the length.
  EXPECT_EQ(empty.returned, 32u);
  EXPECT_EQ(empty.out, words);
}

TEST(ZelmirStop, CloseSendsTheStopFrameAndTwoClosesLeaveTheAreaToMapAgain) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto board = std::make_shared<sim::ZelmirBoard>(true);  // cycles on the kernel clock
  ASSERT_EQ(machine.Load({ListedDevice(kZelmirId, board, kZelmirPortBase)}).devicesStarted, 1u);
  const win32::HANDLE first = win32::CreateFile("\\\\.\\ZelmirDevice0");
  const win32::HANDLE second = win32::CreateFile("\\\\.\\ZelmirDevice0");
  const Answer map = Ioctl(first, 0x224C64, std::vector<uint8_t>(8, 0), 8);
  ASSERT_TRUE(map.ok);
  EXPECT_NE(ReplyWord(map), 0u);
  // The board cycles by itself here, about once a millisecond; the bound of 9 for 10 ms leaves one
  // cycle of slack.
  machine.Clock().AdvanceMs(10);
  EXPECT_GE(core.Ticks(), 9);
  EXPECT_GE(board->Kinds().size(), 9u);
  win32::CloseHandle(first);
  win32::CloseHandle(second);  // two closes in a row
  auto* device = machine.DeviceAs<ZelmirDevice>("ZelmirDevice0");
  EXPECT_FALSE(device->ExchangeRunning());
  EXPECT_GE(board->StopFrames(), 1u);
  EXPECT_EQ(board->LastFrame()[0], 0x00000090u);
  // The closes end the exchange but keep the area allocated, so the next open can map it again.
  EXPECT_NE(machine.State().ExchangeArea, nullptr);
  const win32::HANDLE again = win32::CreateFile("\\\\.\\ZelmirDevice0");
  const Answer remap = Ioctl(again, 0x224C64, std::vector<uint8_t>(8, 0), 8);
  ASSERT_TRUE(remap.ok);
  const uint32_t address = ReplyWord(remap);
  EXPECT_NE(address, 0u);
  EXPECT_FALSE(win32::ResolveMappedBytes(address).empty());
  win32::CloseHandle(again);
}

}  // namespace
