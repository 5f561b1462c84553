// The TEB interface board on its simulated board: the ranges and the server's mappings, the
// requests with their bounds, the interrupt and the deferred routine; then the command channel
// and the hooks around the tick, the drives answering on the board.
#include "driver/boards/teb_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/boards/teb_channel.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/io_memory.h"
#include "platform/win32/board_transport.h"
#include "platform/win32/exchange_access.h"
#include "platform/win32/mapped_registers.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "sim/brodda_board.h"
#include "sim/quenby_board.h"
#include "sim/teb_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;

constexpr const char* kTebId = "PCI\\VEN_10B5&DEV_9030";
constexpr uint32_t kTebPortBase = 0xE000;

constexpr uint32_t Code(TebCode code) { return static_cast<uint32_t>(code); }

// Packs an axis address with kind 18 in the top byte, the unit from bit 16 and the axis number at
// the bottom, so TebAxis(2, 1) is 0x12020001. The number counts from 1: it indexes records[]
// directly, while linkState[], sequence[] and startFlag[] use number - 1.
uint32_t TebAxis(int unit, int number) {
  return (18u << 24) | (static_cast<uint32_t>(unit) << 16) | static_cast<uint32_t>(number);
}

// Lays out the request as the offset at byte 0 and the count at byte 4, then zeros where a write's
// data goes. bytes must be at least 8, because both words are copied in unconditionally; a test
// that wants a shorter request cuts the vector afterwards.
std::vector<uint8_t> BlockRequest(uint32_t offset, uint32_t count, size_t bytes) {
  std::vector<uint8_t> in(bytes, 0);
  std::memcpy(in.data(), &offset, 4);
  std::memcpy(in.data() + 4, &count, 4);
  return in;
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + offset, 4);
  return word;
}

// Loads one simulated board into a fresh driver machine for each test. The core is declared before
// the machine, so it is built first and destroyed last. TearDown closes the open handles while the
// machine and the board still exist.
class Teb : public ::testing::Test {
 protected:
  // SetUp runs after construction, so the virtual Drives() call reaches a derived fixture's
  // override; the same call from the constructor would not.
  void SetUp() override { Load(Drives()); }
  virtual int Drives() const { return 1; }
  void TearDown() override { CloseAll(); }

  // The assertions here leave only this function when they fail, not the caller. A fixture that
  // goes on working after Load has to check HasFatalFailure() first.
  void Load(int drives) {
    board = std::make_shared<sim::TebBoard>(drives);
    const wdm::LoadReport report = machine.Load({ListedDevice(kTebId, board, kTebPortBase)});
    ASSERT_EQ(report.devicesStarted, 1u) << report.failures.front();
    device = machine.DeviceAs<DXTebDevice>("DXTebDevice0");
    ASSERT_NE(device, nullptr);
  }
  win32::HANDLE Open() {
    handles.push_back(win32::CreateFile("\\\\.\\DXTebDevice0"));
    return handles.back();
  }
  // Clearing the list makes a second call harmless, so a test may close everything midway, open
  // again, and still leave the rest to TearDown.
  void CloseAll() {
    for (win32::HANDLE h : handles) win32::CloseHandle(h);
    handles.clear();
  }
  // Open, with the bridge interrupt armed as the server arms it after the firmware load.
  win32::HANDLE OpenAndArm() {
    win32::HANDLE h = Open();
    EXPECT_TRUE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
    return h;
  }
  // Runs n board cycles and demands that each one raises an interrupt, so the bridge must be
  // armed: Cycle() returns false on an unarmed board. A failure ends this helper, not the test
  // that called it.
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(board->Cycle());
  }
  TebBoardCells& Cells() { return device->Cells(); }
  // Resolving has an effect besides returning the record: it sets the axis's link to starting,
  // from where the hooks bring it up. That is why some tests call Record() and drop the result.
  TebAxisRecord& Record(int number) {
    return *reinterpret_cast<TebAxisRecord*>(ResolveIoPoint(TebAxis(0, number)));
  }

  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::TebBoard> board;
  DXTebDevice* device = nullptr;
  std::vector<win32::HANDLE> handles;
};

TEST_F(Teb, StartPublishesTheWindowWithTheBridgeOffAndOpenMapsBothIntoTheCaller) {
  EXPECT_EQ(machine.State().TebWindowAddress, board->Window2().Bytes());
  EXPECT_EQ(machine.State().TebDevices[0], device);
  EXPECT_EQ(board->IntCsr(), 0u);
  EXPECT_FALSE(board->Cycle());  // not armed: no interrupt
  EXPECT_EQ(device->WindowUserAddress(), 0u);

  win32::HANDLE h = Open();
  struct Case {
    uint32_t selector;
    uint8_t* bytes;
  };
  // Selector 0 gives the bridge; the other three values tried, including the out-of-range
  // 0xFFFFFFFF, all give the window rather than an error.
  const Case cases[] = {{0, board->Bridge().Bytes()},
                        {1, board->Window2().Bytes()},
                        {2, board->Window2().Bytes()},
                        {0xFFFFFFFF, board->Window2().Bytes()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const Answer a = Ioctl(h, Code(TebCode::MapBoard), RequestWords(c.selector, 0), 8);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 8u);
    // The reply holds a 32-bit user address. Comparing the resolved pointer with the board's own
    // bytes proves that the mapping reaches the same memory and not a copy.
    EXPECT_EQ(win32::ResolveMappedBytes(ReplyWord(a)).data(), c.bytes);
  }
  // The address is saved before the close, because the device's own field goes back to 0 then and
  // the old mapping could no longer be looked up.
  const uint32_t window = device->WindowUserAddress();
  EXPECT_EQ(win32::ResolveMappedBytes(window).size(), sim::TebBoard::kWindow2Bytes);
  EXPECT_EQ(win32::ResolveMappedBytes(device->BridgeUserAddress()).size(),
            sim::TebBoard::kBridgeBytes);  // the bridge's 128 bytes, not 4 KB past them

  CloseAll();
  EXPECT_TRUE(win32::ResolveMappedBytes(window).empty());
  EXPECT_EQ(device->WindowUserAddress(), 0u);
}

TEST_F(Teb, TheServersAccessesThroughItsMappingsReachTheBoard) {
  win32::HANDLE h = Open();
  const uint32_t bridge = ReplyWord(Ioctl(h, Code(TebCode::MapBoard), RequestWords(0, 0), 8));
  const uint32_t window = ReplyWord(Ioctl(h, Code(TebCode::MapBoard), RequestWords(2, 0), 8));
  const uint32_t gpio = bridge + sim::TebBoard::kGpio;
  // The loader's start and two bytes, clocked through the bridge's I/O register.
  ASSERT_TRUE(win32::WriteMappedRegister(gpio, 0));
  ASSERT_TRUE(win32::WriteMappedRegister(gpio, sim::TebBoard::kGpioProgram));
  uint32_t value = 0;
  ASSERT_TRUE(win32::ReadMappedRegister(gpio, &value));
  EXPECT_NE(value & sim::TebBoard::kGpioReady, 0u);
  // Bits go out lowest first, so 0x5A is sent as 0,1,0,1,1,0,1,0. The board rebuilding the same
  // two bytes confirms the order.
  for (uint8_t byte : {0x5A, 0xFF}) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool one = ((byte >> bit) & 1) != 0;
      // Two writes carry one bit. The data value differs between one and zero by 0x800000, and the
      // second write adds 0x4000000 to the first, which is the rising clock edge. Sixteen bits
      // therefore give the sixteen edges counted below.
      win32::WriteMappedRegister(gpio, one ? 0x2C30492 : 0x2430492);
      win32::WriteMappedRegister(gpio, one ? 0x6C30492 : 0x6430492);
    }
  }
  EXPECT_EQ(board->ClockEdges(), 16u);
  EXPECT_EQ(board->Bitstream(), (std::vector<uint8_t>{0x5A, 0xFF}));
  // The doorbells are write-one-to-set for the server's writes too.
  ASSERT_TRUE(win32::WriteMappedRegister(window + teb::kDoorbell32, 1));
  // A plain store would leave 4 in the cell; setting bits on top of the earlier 1 gives 1 + 4 = 5.
  ASSERT_TRUE(win32::WriteMappedRegister(window + teb::kDoorbell32, 4));
  EXPECT_EQ(board->Window2().Word32(teb::kDoorbell32), 5u);
  // Past the bridge's 128 bytes: nothing.
  EXPECT_FALSE(win32::WriteMappedRegister(bridge + sim::TebBoard::kBridgeBytes, 1));
}

TEST_F(Teb, BlockRequestsStayInsideTheWindowAndCutTheCountTo512) {
  win32::HANDLE h = Open();
  // Each cell holds its own offset, so a value read back tells which cell it came from.
  for (uint32_t n = 0; n < 0x4000; n += 4) board->Window2().SetWord32(n, 0xA0000000u + n);

  // The count of 600 is cut to 512, and the 8-byte header comes back in front of the data: 8 + 512
  // = 520 bytes returned. The last word copied, at 8 + 508, comes from 0x100 + 0x1FC = 0x2FC.
  Answer a = Ioctl(h, Code(TebCode::ReadBlock), BlockRequest(0x100, 600, 8), 8 + 600);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.returned, 520u);
  EXPECT_EQ(Word(a.out, 8), 0xA0000100u);
  EXPECT_EQ(Word(a.out, 8 + 508), 0xA00002FCu);
  EXPECT_EQ(Word(a.out, 8 + 512), 0u);  // nothing past the 512 bytes

  // 0x3FF0 + 16 is exactly 0x4000, the window's end, so the bound is inclusive of the last cell.
  // Its word sits at 8 + 12 = 20 in the reply.
  a = Ioctl(h, Code(TebCode::ReadBlock), BlockRequest(0x3FF0, 16, 8), 24);  // the last cells
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(Word(a.out, 20), 0xA0003FFCu);

  // Outside the window, unaligned, or a reply buffer shorter than the data: refused.
  struct Bad {
    const char* name;
    uint32_t code, offset, count, in, out;
  };
  // Each row breaks one rule, often by the smallest step. 0xFFFFFFF0 + 32 wraps to 0x10 in 32 bits
  // and would pass a check made on the sum alone. A 519-byte reply is one short of 8 + 512, and a
  // 7-byte request cannot hold the two header words.
  const Bad bad[] = {
      {"read past the end", Code(TebCode::ReadBlock), 0x3F00, 512, 8, 520},
      {"read offset wraps", Code(TebCode::ReadBlock), 0xFFFFFFF0u, 32, 8, 40},
      {"read unaligned", Code(TebCode::ReadBlock), 0x102, 4, 8, 12},
      {"read short reply", Code(TebCode::ReadBlock), 0x100, 512, 8, 519},
      {"read short request", Code(TebCode::ReadBlock), 0x100, 4, 7, 12},
      {"write past the end", Code(TebCode::WriteBlock), 0x3FFC, 8, 16, 0},
      {"write short data", Code(TebCode::WriteBlock), 0x100, 512, 519, 0},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    // BlockRequest needs 8 bytes to write into, so the vector is built at least that long and then
    // cut or kept. For the 7-byte row this drops the last byte of the count.
    std::vector<uint8_t> in = BlockRequest(c.offset, c.count, std::max<uint32_t>(c.in, 8));
    in.resize(c.in);
    // The data bytes get a value that differs from the window's pattern, so any write that slipped
    // through would show in the cell checked after the loop.
    for (size_t n = 8; n < in.size(); ++n) in[n] = 0x55;
    a = Ioctl(h, c.code, in, c.out);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.returned, 0u);
  }
  // The refused write started at this cell and its first word would have fitted. The cell keeping
  // its value shows that the whole range is checked before anything is stored.
  EXPECT_EQ(board->Window2().Word32(0x3FFC), 0xA0003FFCu);  // nothing written

  // A write: one 16-bit write of each value's low half, at each 4-byte step.
  std::vector<uint8_t> in = BlockRequest(0x200, 8, 16);
  // Only 0x2222 and 0x4444 arrive; the upper half of each cell keeps the 0xA000 of the fill
  // pattern. The write still advances four bytes per value, so the second lands at 0x204.
  const uint32_t values[2] = {0x11112222u, 0x33334444u};
  std::memcpy(in.data() + 8, values, 8);
  board->Bridge();  // the window's writes are logged through the board's log
  ASSERT_TRUE(Ioctl(h, Code(TebCode::WriteBlock), in, 0).ok);
  EXPECT_EQ(board->Window2().Word32(0x200), 0xA0002222u);
  EXPECT_EQ(board->Window2().Word32(0x204), 0xA0004444u);
}

TEST_F(Teb, WordAndRegisterRequests) {
  win32::HANDLE h = Open();
  board->Bridge().SetWord32(0x54, 0x00100000);
  Answer a = Ioctl(h, Code(TebCode::ReadBridge), RequestWords(0x54, 0), 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(ReplyWord(a), 0x00100000u);
  EXPECT_TRUE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(0x50, 0x1234), 0).ok);
  EXPECT_EQ(board->Bridge().Word32(0x50), 0x1234u);
  // Bridge offsets outside its 128 bytes or unaligned: refused, nothing touched.
  EXPECT_FALSE(Ioctl(h, Code(TebCode::ReadBridge), RequestWords(0x80, 0), 8).ok);
  // 0x7E fails twice over: it is not a multiple of 4, and its four bytes would end at 0x82, past
  // the 0x80 bytes of the bridge.
  EXPECT_FALSE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(0x7E, 1), 0).ok);
  // The offset is the one read successfully above; what is refused here is the 4-byte reply
  // buffer, since the reply takes 8.
  EXPECT_FALSE(Ioctl(h, Code(TebCode::ReadBridge), RequestWords(0x54, 0), 4).ok);

  a = Ioctl(h, Code(TebCode::ReadZero), RequestWords(7, 9), 8);
  EXPECT_EQ(a.returned, 8u);
  EXPECT_EQ(ReplyWord(a), 0u);

  // The period is sent as 65786, and the low 16 bits of that are 250.
  EXPECT_TRUE(Ioctl(h, Code(TebCode::SetSamplePeriod), RequestWords(0, 0x10000 + 250), 0).ok);
  a = Ioctl(h, Code(TebCode::ReadSamplePeriod), RequestWords(0, 0), 8);
  EXPECT_EQ(ReplyWord(a), 250u);  // 16 bits kept

  // 0x224804: selector 0 only stores the word; selector n clears axis n - 1's start flag.
  Cells().startFlag[0] = 1;
  Cells().startFlag[1] = 1;
  EXPECT_TRUE(Ioctl(h, Code(TebCode::SetRequestWord), RequestWords(0, 0x77), 0).ok);
  EXPECT_EQ(machine.State().BoardRequestWord, 0x77);
  EXPECT_EQ(Cells().startFlag[0], 1u);
  EXPECT_EQ(Cells().startFlag[1], 1u);
  EXPECT_TRUE(Ioctl(h, Code(TebCode::SetRequestWord), RequestWords(2, 0x78), 0).ok);
  EXPECT_EQ(Cells().startFlag[0], 1u);
  EXPECT_EQ(Cells().startFlag[1], 0u);
  // A selector far beyond the board's single drive is still accepted and its word stored, as the
  // last check of BoardRequestWord shows.
  EXPECT_TRUE(Ioctl(h, Code(TebCode::SetRequestWord), RequestWords(99, 0x79), 0).ok);
  // Five bytes are too short for the request. Its bytes are all zero, so the 0x79 that remains
  // proves that the refusal comes before the word is stored.
  EXPECT_FALSE(Ioctl(h, Code(TebCode::SetRequestWord), std::vector<uint8_t>(5, 0), 0).ok);
  EXPECT_EQ(machine.State().BoardRequestWord, 0x79);

  // Codes of the shared register family that this board has not: refused.
  EXPECT_FALSE(Ioctl(h, 0x224800, RequestWords(0, 0), 8).ok);
  EXPECT_FALSE(Ioctl(h, 0x224C6C, RequestWords(0, 0), 8).ok);
}

// The two mappings differ in what survives. The exchange area is zeroed again and gets its sizes
// back with each mapping, while the user buffer keeps its bytes and only its address is renewed,
// the earlier one ceasing to resolve.
TEST_F(Teb, TheExchangeAreaAndTheUserBufferAreFreshAtEveryMapping) {
  win32::HANDLE h = Open();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Answer a = Ioctl(h, 0x224C64, RequestWords(0, 0), 8);
    ASSERT_TRUE(a.ok);
    auto bytes = win32::ResolveMappedBytes(ReplyWord(a));
    // This stops the test before the bytes are viewed as an EcatExchangeArea, which needs at least
    // that many.
    ASSERT_GE(bytes.size(), sizeof(EcatExchangeArea));
    auto* area = reinterpret_cast<EcatExchangeArea*>(bytes.data());
    EXPECT_EQ(area->inputSize, 1024u);
    EXPECT_EQ(area->outputSize, 1024u);
    EXPECT_EQ(area->inputs[5], 0);
    area->inputs[5] = 0xEE;  // the next mapping starts zeroed
  }

  uint32_t previous = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Answer a = Ioctl(h, Code(TebCode::MapUserBuffer), RequestWords(0, 0), 8);
    ASSERT_TRUE(a.ok);
    auto bytes = win32::ResolveMappedBytes(ReplyWord(a));
    ASSERT_EQ(bytes.size(), kTebUserBufferBytes);
    EXPECT_EQ(bytes[100], round == 0 ? 0 : 0x5A);  // one buffer, mapped anew
    bytes[100] = 0x5A;
    // Skipped in the first round, when there is no older address. In the second it shows that a
    // new mapping withdraws the one before it, so a caller must drop the address it held.
    if (previous != 0) EXPECT_TRUE(win32::ResolveMappedBytes(previous).empty());
    previous = ReplyWord(a);
  }
  CloseAll();
  EXPECT_TRUE(win32::ResolveMappedBytes(previous).empty());
}

TEST_F(Teb, TheInterruptTicksOnlyWhenOpenAndQueuesTheDeferredRoutineEvenWhenStopped) {
  int deferredReads = 0;
  int aliveReads = 0;
  // The callback tells the readers apart by offset and width: the 2-byte read of cell 0 marks the
  // deferred routine, the 4-byte read at 0x3C00 counts once in the cycle of a ticking board.
  board->Window2().OnRead([&](uint32_t offset, unsigned width) {
    if (offset == 0 && width == 2) ++deferredReads;
    if (offset == 0x3C00 && width == 4) ++aliveReads;
  });
  // Armed before any open: the device is stopped, the core does not tick.
  win32::HANDLE h = Open();
  ASSERT_TRUE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
  // Having been opened once is enough for the tick to go on after this close. The device that does
  // not tick is one that was never opened, which the TebStopped test covers.
  CloseAll();
  Cycles(1);  // close leaves the flag clear: the board goes on ticking
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(aliveReads, 1);
  EXPECT_EQ(deferredReads, 1);
  EXPECT_EQ(board->IntCsr(), 0x43u);  // re-armed, the interrupt ended

  // Open clears INTCSR's low byte: no interrupt until the server arms it again.
  h = Open();
  EXPECT_EQ(board->IntCsr(), 0u);
  EXPECT_FALSE(board->Cycle());
  ASSERT_TRUE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
  // Together with the one cycle after the close this makes three ticks and three deferred runs;
  // the unarmed cycle in between adds nothing.
  Cycles(2);
  EXPECT_EQ(core.Ticks(), 3);
  EXPECT_EQ(deferredReads, 3);

  // Another board's interrupt on the line is not claimed.
  EXPECT_FALSE(board->RaiseUnasserted());
  EXPECT_EQ(core.Ticks(), 3);
}

TEST(TebStopped, TheStoppedBoardStillQueuesItsDeferredRoutine) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto board = std::make_shared<sim::TebBoard>(1);
  ASSERT_EQ(machine.Load({ListedDevice(kTebId, board, kTebPortBase)}).devicesStarted, 1u);
  int deferredReads = 0;
  board->Window2().OnRead([&](uint32_t offset, unsigned width) {
    if (offset == 0 && width == 2) ++deferredReads;
  });
  // The server's firmware loader may arm the bridge before the device is opened.
  wdm::WRITE_REGISTER_ULONG(
      reinterpret_cast<volatile uint32_t*>(board->Bridge().Bytes() + kTebIntCsr), 0x43);
  // True means the interrupt was claimed although the device is stopped. The core gets no tick,
  // yet the deferred routine is queued and makes its one read.
  EXPECT_TRUE(board->Cycle());
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(deferredReads, 1);
}

TEST(TebStart, NoExchangeAreaOrUserBufferFailsTheStartWithInsufficientResources) {
  for (int fail = 1; fail <= 2; ++fail) {  // the area's descriptor, then the buffer's
    SCOPED_TRACE(fail);
    driver_testing::RecordingCore core;
    DriverMachine machine;
    auto board = std::make_shared<sim::TebBoard>(1);
    // The failure has to be set up before Load, since both descriptors are allocated during the
    // start. The number picks which AllocateMdl call fails, 1 for the first and 2 for the second.
    machine.Kernel().FailNext(wdm::KernelCall::AllocateMdl, static_cast<uint32_t>(fail));
    const wdm::LoadReport report = machine.Load({ListedDevice(kTebId, board, kTebPortBase)});
    EXPECT_EQ(report.devicesStarted, 0u);
    ASSERT_FALSE(report.failures.empty());
    // This is the NTSTATUS value STATUS_INSUFFICIENT_RESOURCES as it appears in the failure text.
    EXPECT_NE(report.failures.front().find("0xC000009A"), std::string::npos);
    EXPECT_EQ(wdm::MappedIoSpaceCount(), 0u);  // every range given back
  }
}

TEST(TebBoards, ReleasingTheLaterBoardLeavesTheEarlierOnesHooksOnItsWindow) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto first = std::make_shared<sim::TebBoard>(1);
  auto second = std::make_shared<sim::TebBoard>(1);
  ASSERT_EQ(machine
                .Load({ListedDevice(kTebId, first, kTebPortBase),
                       ListedDevice(kTebId, second, kTebPortBase + 0x100)})
                .devicesStarted,
            2u);
  // With several boards the state holds one window address, and the board started last owns it.
  EXPECT_EQ(machine.State().TebWindowAddress, second->Window2().Bytes());
  // The later board's open fails and gives its board back.
  machine.Kernel().FailNext(wdm::KernelCall::MapUserMemory);
  EXPECT_EQ(win32::CreateFile("\\\\.\\DXTebDevice1"), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(machine.State().TebWindowAddress, first->Window2().Bytes());

  // The earlier board's axis still runs its link through its window.
  auto* device = machine.DeviceAs<DXTebDevice>("DXTebDevice0");
  ASSERT_NE(device, nullptr);
  const win32::HANDLE h = win32::CreateFile("\\\\.\\DXTebDevice0");
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
  // Called for its effect: it starts the axis's link. Three cycles of the first board then suffice
  // to bring the link up, which needs the hooks to use that board's own window.
  ResolveIoPoint(TebAxis(0, 1));
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(first->Cycle());
  EXPECT_EQ(device->Cells().linkState[0], TebBoardCells::kLinkRunning);
  win32::CloseHandle(h);
}

// Four boards; the second is removed, then the last. The boards after the empty slot are still
// served, and the window passes to the latest started board that is left.
TEST(TebBoards, ABoardRemovedFromTheMiddleLeavesTheBoardsAfterItServed) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::vector<std::shared_ptr<sim::TebBoard>> boards;
  std::vector<wdm::DeviceEntry> listed;
  for (uint32_t n = 0; n < 4; ++n) {
    boards.push_back(std::make_shared<sim::TebBoard>(1));
    listed.push_back(ListedDevice(kTebId, boards.back(), kTebPortBase + 0x100 * n));
  }
  ASSERT_EQ(machine.Load(listed).devicesStarted, 4u);
  // Sends the remove request straight to the device object, as the system does when a device goes
  // away. The device pointer is not used after the call; the check looks the device up by name.
  // The assertions leave only the lambda, hence the ASSERT_NO_FATAL_FAILURE around its calls.
  const auto remove = [&](const char* name) {
    auto* device = machine.DeviceAs<DXTebDevice>(name);
    ASSERT_NE(device, nullptr);
    wdm::Irp irp;
    irp.stack.majorFunction = wdm::IrpMajor::Pnp;
    irp.stack.minorFunction = static_cast<uint8_t>(wdm::PnpMinor::RemoveDevice);
    irp.stack.deviceObject = device->Object();
    wdm::IoCallDriver(device->Object(), &irp);
    ASSERT_EQ(machine.Device(name), nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(remove("DXTebDevice1"));
  // The slot stays empty and the later boards do not move down, so units 2 and 3 still name the
  // same devices. Code that walks the slots has to step over the null rather than stop at it.
  ASSERT_EQ(machine.State().TebDevices[1], nullptr);

  auto* third = machine.DeviceAs<DXTebDevice>("DXTebDevice2");
  auto* fourth = machine.DeviceAs<DXTebDevice>("DXTebDevice3");
  ASSERT_NE(third, nullptr);
  ASSERT_NE(fourth, nullptr);
  const win32::HANDLE h3 = win32::CreateFile("\\\\.\\DXTebDevice2");
  const win32::HANDLE h4 = win32::CreateFile("\\\\.\\DXTebDevice3");
  ASSERT_NE(h3, win32::INVALID_HANDLE_VALUE);
  ASSERT_NE(h4, win32::INVALID_HANDLE_VALUE);
  // Only the fourth board is armed here. The third one's link still comes up below, because one
  // board's tick runs the hooks for the other boards too.
  ASSERT_TRUE(Ioctl(h4, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
  // Their axes' records are reached through their units.
  auto& x = *reinterpret_cast<TebAxisRecord*>(ResolveIoPoint(TebAxis(2, 1)));
  auto& y = *reinterpret_cast<TebAxisRecord*>(ResolveIoPoint(TebAxis(3, 1)));
  EXPECT_EQ(&x, &third->Cells().records[1]);
  EXPECT_EQ(&y, &fourth->Cells().records[1]);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(boards[3]->Cycle());
  EXPECT_EQ(third->Cells().linkState[0], TebBoardCells::kLinkRunning);
  EXPECT_EQ(fourth->Cells().linkState[0], TebBoardCells::kLinkRunning);
  win32::CloseHandle(h4);

  ASSERT_NO_FATAL_FAILURE(remove("DXTebDevice3"));
  EXPECT_EQ(machine.State().TebWindowAddress, boards[2]->Window2().Bytes());
  // The third board's own tick runs its axis's enable sequence on its own drive.
  ASSERT_TRUE(Ioctl(h3, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
  x.flags |= TebAxisRecord::kEnableRequest;
  // The limit of 20 cycles turns a stuck sequence into a failed expectation instead of an endless
  // loop.
  for (int n = 0; n < 20 && third->Cells().sequence[0] != teb::kSeqRunning; ++n) {
    ASSERT_TRUE(boards[2]->Cycle());
  }
  EXPECT_EQ(third->Cells().sequence[0], teb::kSeqRunning);
  EXPECT_TRUE(boards[2]->ServoOn(0));
  win32::CloseHandle(h3);
}

TEST(TebBoards, AUnitWhoseStartFailedLeavesKind18ToTheBroddaBoard) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto teb = std::make_shared<sim::TebBoard>(1);
  auto brodda = std::make_shared<sim::BroddaBoard>(1);
  // Allocation 1 is the exchange area's descriptor, so the second makes the TEB start fail late,
  // after its unit number has been given out.
  machine.Kernel().FailNext(wdm::KernelCall::AllocateMdl, 2);  // the TEB's user buffer
  const wdm::LoadReport report = machine.Load(
      {ListedDevice(kTebId, teb, kTebPortBase), ListedDevice("PCI\\VEN_1556&DEV_2022", brodda)});
  ASSERT_EQ(report.devicesStarted, 1u);
  // The failed unit is still counted, so the count alone does not say that a TEB board is there.
  // Resolving kind 18 with unit 0 must find no board in the slot and go on to the Brodda board's
  // record.
  EXPECT_EQ(machine.State().DXTebUnits, 1u);
  BroddaBoardCells* cells = machine.State().BroddaBoards[0];
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(ResolveIoPoint(TebAxis(0, 1)), reinterpret_cast<uintptr_t>(&cells->records[1]));
  EXPECT_EQ(cells->channelCount, 1u);
}

TEST(TebPeriodic, TheArmedBoardInterruptsOncePerPeriodOnTheKernelClock) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto board = std::make_shared<sim::TebBoard>(1, 500);
  ASSERT_EQ(machine.Load({ListedDevice(kTebId, board, kTebPortBase)}).devicesStarted, 1u);
  const win32::HANDLE h = win32::CreateFile("\\\\.\\DXTebDevice0");
  machine.Clock().AdvanceMs(5);
  EXPECT_EQ(core.Ticks(), 0);  // not armed yet
  ASSERT_TRUE(Ioctl(h, Code(TebCode::WriteBridge), RequestWords(kTebIntCsr, 0x43), 0).ok);
  // Ten milliseconds give 20 ticks, one per 0.5 ms, which matches the board's period argument of
  // 500 as microseconds. The 5 ms before arming are not made up afterwards, or the count would be
  // 30.
  machine.Clock().AdvanceMs(10);
  EXPECT_EQ(core.Ticks(), 20);
  win32::CloseHandle(h);
}

TEST_F(Teb, AFailedOpenMappingReleasesTheBoardAndTheHooksLeaveItsWindowAlone) {
  ResolveIoPoint(TebAxis(0, 1));
  // The kernel call is made to fail once, inside the open that follows. The open must then undo
  // its work: no handle, no window address in the state and no user address on the device.
  machine.Kernel().FailNext(wdm::KernelCall::MapUserMemory);
  EXPECT_EQ(win32::CreateFile("\\\\.\\DXTebDevice0"), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(machine.State().TebWindowAddress, nullptr);
  EXPECT_EQ(device->WindowUserAddress(), 0u);
  // Another tick source runs the hooks: nothing reaches the released window.
  teb::RunTebPreTickHooks(machine.State());
  teb::RunTebPostTickHooks(machine.State());
  // One hook run with the window in reach would have moved the link from starting to running, so
  // the unchanged state shows that the hooks skipped the board.
  EXPECT_EQ(Cells().linkState[0], TebBoardCells::kLinkStarting);
}

// ---- the hooks around the tick, the drives answering on the board ----

class TebAxes : public Teb {
 protected:
  int Drives() const override { return 5; }
  void SetUp() override {
    Teb::SetUp();
    // A failed assertion in Load returns only from Load, so without this check the fixture would
    // go on to open and arm a device that may not exist.
    if (HasFatalFailure()) return;
    OpenAndArm();
  }
  // Ticks until the axis's sequence reaches the state; the states it passed, in order.
  std::vector<uint32_t> RunTo(int axis, uint32_t state, int most = 40) {
    // Samples the state once after each cycle and records changes, so a state held for several
    // cycles appears once. The result is empty when the axis is already in the target state. After
    // a successful run the target is the last entry; otherwise the run ends at the limit or at the
    // first cycle without an interrupt.
    std::vector<uint32_t> passed;
    for (int n = 0; n < most && Cells().sequence[axis] != state; ++n) {
      if (!board->Cycle()) break;
      if (passed.empty() || passed.back() != Cells().sequence[axis]) {
        passed.push_back(Cells().sequence[axis]);
      }
    }
    return passed;
  }
  // A tag is a bit for the axis index, so axis 4 is 1 << 4 = 16. The comparison is for the exact
  // tag, not for a bit within it.
  static bool HasTag(const std::vector<sim::TebBoard::TakenCommand>& taken, uint32_t tag) {
    for (const auto& c : taken) {
      if (c.tag == tag) return true;
    }
    return false;
  }
};

TEST_F(TebAxes, EnablingRuns116Off124OnReadyAnd116OnAndDisablingRuns116OffAnd124Off) {
  TebAxisRecord& x = Record(1);
  x.command = 777;
  x.flags |= TebAxisRecord::kEnableRequest;
  EXPECT_EQ(RunTo(0, teb::kSeqRunning), (std::vector<uint32_t>{13, 3, 4, 14, 5}));
  std::vector<sim::TebBoard::TakenCommand> mine;
  for (const auto& c : board->Taken()) {
    if (c.tag == 1) mine.push_back(c);
  }
  // The first word carries the command number in its upper half and the class in its low byte:
  // 0x0074 is 116, 0x007C is 124 and 0x20 is class 32. The second word is the on or off value,
  // which gives 116 off, 124 on, 116 on.
  const std::vector<sim::TebBoard::TakenCommand> on = {{32, 0, 1, {0x00740020, 0, 0}},
                                                       {32, 0, 1, {0x007C0020, 1, 0}},
                                                       {32, 0, 1, {0x00740020, 1, 0}}};
  EXPECT_EQ(mine, on);
  EXPECT_EQ(machine.State().BoardRequestWord, 1);
  EXPECT_TRUE(board->ServoOn(0));
  x.flags &= ~TebAxisRecord::kStartTaken;
  Cycles(2);
  EXPECT_EQ(board->Command(0), 777);  // running: the command value every tick
  // The sequence's end takes the start position again.
  EXPECT_NE(x.flags & TebAxisRecord::kStartTaken, 0u);

  // The record of taken commands is emptied so that the disable steps are compared on their own.
  // They undo the enable in reverse order: 116 off first, then 124 off.
  board->ClearTaken();
  x.flags &= ~TebAxisRecord::kEnableRequest;
  EXPECT_EQ(RunTo(0, teb::kSeqOff), (std::vector<uint32_t>{7, 17, 9}));
  const std::vector<sim::TebBoard::TakenCommand> off = {{32, 0, 1, {0x00740020, 0, 0}},
                                                        {32, 0, 1, {0x007C0020, 0, 0}}};
  mine.clear();
  for (const auto& c : board->Taken()) {
    if (c.tag == 1) mine.push_back(c);
  }
  EXPECT_EQ(mine, off);
  EXPECT_FALSE(board->PowerOn(0));
  EXPECT_FALSE(board->ServoOn(0));
}

TEST_F(TebAxes, TheSequencesWaitWhileTheServerHoldsTheRequestChannels) {
  TebAxisRecord& x = Record(1);
  x.command = 55;
  // The request channels are shared with the server through this lock. While the server holds it
  // the hooks must send nothing, so the enable request just stays set in the flags.
  ASSERT_TRUE(machine.State().TebTransport.TryTake(win32::BoardTransportLock::kServer));
  x.flags |= TebAxisRecord::kEnableRequest;
  Cycles(4);
  EXPECT_TRUE(board->Taken().empty());
  EXPECT_EQ(Cells().sequence[0], 0u);
  // The lock goes with the window's mapping to the server.
  EXPECT_EQ(win32::BoardTransportLockOf(device->WindowUserAddress()),
            &machine.State().TebTransport);
  machine.State().TebTransport.Give(win32::BoardTransportLock::kServer);
  // The waiting request is picked up without being set again, and the sequence passes the same
  // states as an undisturbed one.
  EXPECT_EQ(RunTo(0, teb::kSeqRunning), (std::vector<uint32_t>{13, 3, 4, 14, 5}));
  // Running, with no command of the hooks waiting: the channels are free again.
  Cycles(2);
  EXPECT_EQ(machine.State().TebTransport.HeldBy(), win32::BoardTransportLock::kNone);
  EXPECT_EQ(board->Command(0), 55);
}

TEST_F(TebAxes, WithFiveAxesAnAxisWaitsWhileItsChannelPartnerRunsItsSequence) {
  board->SetAnswerDelay(1000);  // axis 0 stays in state 13
  TebAxisRecord& a0 = Record(1);
  // These calls bring the axes between the first and the fifth into service, so that the board
  // works with five axes and the partner rule applies.
  Record(2);
  Record(3);
  Record(4);
  TebAxisRecord& a4 = Record(5);
  a0.flags |= TebAxisRecord::kEnableRequest;
  a4.flags |= TebAxisRecord::kEnableRequest;
  a4.command = 4444;
  Cycles(3);
  EXPECT_EQ(Cells().sequence[0], teb::kSeq116OffForOn);
  // Axis index 4 shares channel 0 with axis index 0, whose sequence is still waiting for its
  // answer. Starting a second sequence there would mix up the two axes' commands, so it stays at
  // 0.
  EXPECT_EQ(Cells().sequence[4], 0u);
  board->SetAnswerDelay(1);
  Cycles(1);
  EXPECT_EQ(board->Command(4), 4444);  // the command value goes on
  EXPECT_FALSE(HasTag(board->Taken(), 1u << 4));
}

TEST_F(TebAxes, WithFourAxesOrFewerPartnersDoNotWait) {
  // The long delay holds a sequence in its first state, so both axes being there at once shows
  // that neither waited for the other. The board has five drives, but only axes 1 and 4 are
  // resolved.
  board->SetAnswerDelay(1000);
  TebAxisRecord& a0 = Record(1);
  TebAxisRecord& a3 = Record(4);
  a0.flags |= TebAxisRecord::kEnableRequest;
  a3.flags |= TebAxisRecord::kEnableRequest;
  Cycles(2);
  EXPECT_EQ(Cells().sequence[0], teb::kSeq116OffForOn);
  EXPECT_EQ(Cells().sequence[3], teb::kSeq116OffForOn);
}

TEST_F(TebAxes, TheFirstRunningCycleTakesTheStartPositionAndCapturesWaitForStatusBit30) {
  // The board counts axes from 0, so its axis 1 is Record(2) and linkState[1].
  board->SetFeedbackOffset(1, 1000);
  TebAxisRecord& y = Record(2);
  Cycles(1);  // link 1 -> 2
  EXPECT_EQ(Cells().linkState[1], TebBoardCells::kLinkRunning);
  EXPECT_EQ(y.flags & TebAxisRecord::kStartTaken, 0u);
  Cycles(1);
  EXPECT_EQ(y.startPosition, 1000u);
  EXPECT_NE(y.flags & TebAxisRecord::kStartTaken, 0u);
  EXPECT_EQ(y.feedback0, 1000u);
  // The record's bit is the inverse of the board's status bit: set while the mirrored bit is off,
  // and cleared below once it is on.
  EXPECT_EQ(y.status & TebAxisRecord::kStatusBitClear, TebAxisRecord::kStatusBitClear);

  board->SetFeedbackOffset(1, 1500);
  board->SetStatusBits(1, teb::kStatusMirrored, true);
  // The plain assignment also drops kStartTaken. The start position is nevertheless not taken
  // again, so that flag only reports; the board's startFlag cell decides, which is why the request
  // further down works by clearing it.
  y.flags = TebAxisRecord::kCaptureRequest;
  Cycles(2);
  EXPECT_EQ(y.startPosition, 1000u);  // later cycles keep it
  EXPECT_EQ(y.feedback0, 1500u);
  EXPECT_EQ(y.status & TebAxisRecord::kStatusBitClear, 0);
  EXPECT_EQ(y.flags, TebAxisRecord::kCaptureRequest);  // no capture yet: nothing else
  EXPECT_EQ(y.captureFlags, 0u);

  board->SetCapture(1, true);
  Cycles(1);
  EXPECT_EQ(y.flags & TebAxisRecord::kCaptureRequest, 0u);
  // The captured position comes from the second feedback value, not from the first one used for
  // the start position. The request flag is cleared in the same cycle, so one request gives one
  // capture.
  EXPECT_EQ(y.captured, y.feedback1);
  EXPECT_EQ(y.captureFlags, TebAxisRecord::kCaptureArrived);

  // The server asks for a new start position through 0x224804 selector 2.
  ASSERT_TRUE(Ioctl(handles.front(), Code(TebCode::SetRequestWord), RequestWords(2, 0), 0).ok);
  Cycles(1);
  EXPECT_EQ(y.startPosition, 1500u);
}

TEST_F(TebAxes, AnAxisMissingFromThePresentMaskOrNotActiveDropsItsLink) {
  board->SetPresent(2, false);
  board->SetActive(3, false);
  board->SetFeedbackOffset(2, 99);
  TebAxisRecord& z = Record(3);
  Record(4);
  Cycles(3);
  EXPECT_EQ(Cells().linkState[2], TebBoardCells::kLinkNone);
  EXPECT_EQ(Cells().linkState[3], TebBoardCells::kLinkNone);
  // The offset of 99 was set before the cycles, so a served axis would show it here.
  EXPECT_EQ(z.feedback0, 0u);  // not served
  EXPECT_FALSE(HasTag(board->Taken(), 1u << 2));
  // Served again once the core resolves it again and the drive is there.
  board->SetPresent(2, true);
  Record(3);
  // The first cycle brings the link up and the second is the first to copy feedback, so a single
  // cycle would still leave the old value.
  Cycles(2);
  EXPECT_EQ(Cells().linkState[2], TebBoardCells::kLinkRunning);
  EXPECT_EQ(z.feedback0, 99u);
}

TEST_F(TebAxes, ABoardFaultFreezesEveryAxisUntilItClears) {
  TebAxisRecord& x = Record(1);
  Cycles(2);
  board->SetBoardFault(0x0021);
  Cycles(1);  // the board finishes what it had
  board->ClearTaken();
  board->SetFeedbackOffset(0, 5);
  x.flags |= TebAxisRecord::kEnableRequest;
  const uint32_t state = Cells().sequence[0];
  // The feedback change and the enable request both arrive during the fault. Neither may have an
  // effect yet: no feedback copied, no step of the sequence, no command sent.
  Cycles(3);
  EXPECT_EQ(x.feedback0, 0u);
  EXPECT_EQ(Cells().sequence[0], state);
  EXPECT_TRUE(board->Taken().empty());
  std::vector<uint8_t> in(8, 0);  // slot 0 as the 16-bit word at +4
  Answer a = Ioctl(handles.front(), Code(TebCode::ReadBoardStatus), in, 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(ReplyWord(a), 0x21u);
  // The low byte of the slot word becomes 5, where no board was started. The reply is 0 rather
  // than an access through an empty slot.
  in[4] = 5;  // an empty slot
  EXPECT_EQ(ReplyWord(Ioctl(handles.front(), Code(TebCode::ReadBoardStatus), in, 8)), 0u);

  board->SetBoardFault(0);
  // No reopening or arming is needed once the fault clears. The request set during the fault is
  // still in the flags, so the sequence now leaves the state saved above.
  Cycles(2);
  EXPECT_EQ(x.feedback0, 5u);
  EXPECT_NE(Cells().sequence[0], state);
}

TEST(TebOnOtherTicks, TheMotionBoardsInterruptRunsTheTebHooksAroundItsTick) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto quenby = std::make_shared<sim::QuenbyBoard>(false);
  auto teb = std::make_shared<sim::TebBoard>(1);
  ASSERT_EQ(machine
                .Load({ListedDevice("PCI\\VEN_10B5&DEV_9950", quenby, 0x500),
                       ListedDevice(kTebId, teb, kTebPortBase)})
                .devicesStarted,
            2u);
  const win32::HANDLE q = win32::CreateFile("\\\\.\\ORV2000Device0");
  const win32::HANDLE t = win32::CreateFile("\\\\.\\DXTebDevice0");
  ResolveIoPoint(TebAxis(0, 1));
  teb->SetFeedbackOffset(0, 321);
  auto* cells = machine.State().DXTebBoards[0];
  ASSERT_NE(cells, nullptr);
  int seenInTick = -1;
  // The value is sampled inside the core's tick, so it can be 321 only if the feedback was copied
  // beforehand. The starting value of -1 would show that no tick came at all.
  core.SetTickAction([&] { seenInTick = static_cast<int>(cells->records[1].feedback0); });
  for (int n = 0; n < 3; ++n) {
    // The cycle lets the simulated board do its work, taking commands and giving answers, while
    // the tick itself comes from the Quenby board's interrupt.
    EXPECT_FALSE(teb->Cycle());  // the TEB board's own interrupt is not armed
    ASSERT_TRUE(quenby->Interrupt());
  }
  EXPECT_EQ(cells->linkState[0], TebBoardCells::kLinkRunning);
  EXPECT_EQ(seenInTick, 321);          // the pre-tick hook ran before the core's tick
  EXPECT_FALSE(teb->Taken().empty());  // and the post-tick hook after it (the disable steps)
  win32::CloseHandle(t);
  win32::CloseHandle(q);
}

// ---- the command channel on a plain window ----

class TebChannel : public ::testing::Test {
 protected:
  void SetUp() override { state.TebWindowAddress = window.data(); }
  uint32_t& Cell(uint32_t offset) { return *reinterpret_cast<uint32_t*>(window.data() + offset); }

  alignas(8) std::array<uint8_t, 0x4000> window{};
  DriverState state;
};

TEST_F(TebChannel, BuildPutsTheClassAndTheLowByteInWordZero) {
  struct Case {
    int32_t opcode;
    bool flag;
    uint32_t doorbell;
    uint32_t slot;
    uint32_t word0;  // 0: no class, nothing written
  };
  // The opcode divided by 256 plus a base, 32 without the flag and 24 with it, gives the class
  // byte; the opcode's low byte goes to bit 16. 0x0305 gives 3 + 32 = 0x23 and 5, so 0x00050023.
  // For 0x4000 the sum is 96, which is 32 modulo 64. 0x0800 gives 40, which belongs to no class.
  const Case cases[] = {
      {116, false, 0x400, 0x2000, 0x00740020},
      {0x0305, false, 0x400, 0x2000, 0x00050023},
      {0x0100, true, 0x438, 0x2700, 0x00000019},
      {0x0312, true, 0x438, 0x2700, 0x0012001B},
      {-0x0E05, false, 0x408, 0x2100, 0x00FB0012},  // -14 (division towards 0) + 32 = 18
      {-0x0600, true, 0x408, 0x2100, 0x00000012},
      {0x4000, false, 0x400, 0x2000, 0x00000020},
      {0x0800, false, 0, 0, 0},
      {-0x0100, false, 0, 0, 0},
      {0x2000, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    // Doorbell bits and waiting command copies from one case would otherwise carry over into the
    // next, since all cases use the same channel.
    window.fill(0);
    state.TebCommands = TebCommandCopies{};
    teb::BuildTebCommand(state, 6, 0x4, c.opcode, 11, 22, c.flag);  // channel 6 AND 3 = 2
    if (c.word0 == 0) {
      EXPECT_EQ(Cell(0x400) | Cell(0x408) | Cell(0x438), 0u);
      continue;
    }
    // Channel 2 rings bit 2, and its slot lies 2 * 16 = 32 bytes into the class's area: the tag
    // first, then the three command words.
    EXPECT_EQ(Cell(c.doorbell), 1u << 2);
    EXPECT_EQ(Cell(c.slot + 32), 0x4u);
    EXPECT_EQ(Cell(c.slot + 36), c.word0);
    EXPECT_EQ(Cell(c.slot + 40), 11u);
    EXPECT_EQ(Cell(c.slot + 44), 22u);
  }
}

TEST_F(TebChannel, OneCommandPerClassAndChannelUntilItsAnswerIsTaken) {
  // The low byte of the first word selects the class: 0x20 is in class 32, 0x12 in class 18 and
  // 0x19 in class 24. The 0x11 of the last array matches none and is refused.
  const uint32_t cmd32[3] = {0x00740020, 1, 0};
  const uint32_t cmd18[3] = {0x00010012, 5, 6};
  const uint32_t cmd24[3] = {0x00020019, 7, 8};
  const uint32_t none[3] = {0x00000011, 0, 0};
  EXPECT_EQ(teb::QueueTebCommand(state, 1, none, 2), teb::kNoClass);
  EXPECT_EQ(teb::QueueTebCommand(state, 1, cmd32, 2), teb::kQueued);
  // Pending means that the driver's own copy of this class and channel still awaits its answer;
  // the doorbell result further down comes from the board's cell instead, with no copy waiting.
  EXPECT_EQ(teb::QueueTebCommand(state, 1, cmd32, 2), teb::kPending);
  EXPECT_EQ(teb::QueueTebCommand(state, 0, cmd32, 1), teb::kQueued);
  // The doorbell is stored whole, without reading it first, so on plain memory channel 0's bit
  // replaces channel 1's. On the board, where writing ones only sets bits, both would remain.
  EXPECT_EQ(Cell(0x400), 1u);  // the whole cell written with its one bit
  Cell(0x400) = 3;             // the board's cell is write-one-to-set
  Cell(0x408) = 1u << 1;       // the board has not cleared a class-18 doorbell yet
  EXPECT_EQ(teb::QueueTebCommand(state, 1, cmd18, 2), teb::kDoorbell);
  Cell(0x408) = 0;
  EXPECT_EQ(teb::QueueTebCommand(state, 1, cmd18, 2), teb::kQueued);
  EXPECT_EQ(teb::QueueTebCommand(state, 1, cmd24, 2), teb::kQueued);

  teb::Command taken;
  EXPECT_EQ(teb::TakeTebAnswer(state, 1, &taken), 1);  // every doorbell still set
  // The board finishes: doorbells clear, axis 1 still busy in classes 32 and 24.
  Cell(0x400) = Cell(0x408) = Cell(0x438) = 0;
  // These cells hold the tags of axes that are still busy, and 2 is axis 1's tag. An answer counts
  // as ready once its doorbell bit is clear and the axis is no longer marked here.
  Cell(0x1000) = Cell(0x1004) = 2;
  Cell(0x3080 + 8) = 0xAAAA;
  Cell(0x3080 + 12) = 0xBBBB;
  // Class 24 first, but busy: class 18 is taken with the board's answer.
  ASSERT_EQ(teb::TakeTebAnswer(state, 1, &taken), 0);
  // The answer repeats the command's first word with 0x8000 added: 0x00010012 becomes 0x00018012.
  // The other two words are read from channel 1's answer cells.
  EXPECT_EQ(taken.words[0], 0x00018012u);
  EXPECT_EQ(taken.words[1], 0xAAAAu);
  EXPECT_EQ(taken.words[2], 0xBBBBu);
  EXPECT_EQ(taken.tag, 2u);
  EXPECT_EQ(teb::TakeTebAnswer(state, 1, &taken), 1);
  Cell(0x1004) = 0;
  ASSERT_EQ(teb::TakeTebAnswer(state, 1, &taken), 0);
  EXPECT_EQ(taken.words[0], 0x00028019u);
  // For class 24 the second word is the 7 that was sent, unlike class 18, which brought back the
  // board's values.
  EXPECT_EQ(taken.words[1], 7u);
  Cell(0x1000) = 0;
  ASSERT_EQ(teb::TakeTebAnswer(state, 1, &taken), 0);
  EXPECT_EQ(taken.words[0], 0x00748020u);
  EXPECT_EQ(teb::TakeTebAnswer(state, 1, &taken), 1);
  // Taking freed the slots; channel 0's command is still its own.
  EXPECT_EQ(teb::QueueTebCommand(state, 1, cmd32, 2), teb::kQueued);
  // Channel 0 was never asked for its answer, so its copy still blocks a new command although the
  // board's doorbell is clear.
  EXPECT_EQ(teb::QueueTebCommand(state, 0, cmd32, 1), teb::kPending);
}

}  // namespace
