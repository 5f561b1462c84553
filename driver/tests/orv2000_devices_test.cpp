// The two ORV2000 boards (the motion board and the digital I/O board) on their simulated
// board, as the server drives them.
#include "driver/boards/orv2000_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "sim/quenby_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using WordWrites = std::vector<std::pair<uint32_t, uint16_t>>;

constexpr uint32_t OrvCode(Orv2000Code code) { return static_cast<uint32_t>(code); }
constexpr uint32_t kOrvPortBase = 0x500;

// Runs each parameterized test against both boards, with two units of the same kind loaded on one
// machine. Unit 0 is the one under test: `board` and `device` are its simulated and driver sides,
// while `second` shows what the driver leaves alone on a further unit. A test opens a handle,
// sends requests through it, raises interrupts on `board`, then compares the ticks counted by
// `core` with the register writes the board logged.
class Orv2000 : public ::testing::TestWithParam<bool> {  // true: the digital I/O board
 protected:
  void SetUp() override {
    board = std::make_shared<sim::QuenbyBoard>(DigitalIO());
    second = std::make_shared<sim::QuenbyBoard>(DigitalIO());
    // The hardware id and the flag given to the simulated boards come from the same parameter, so
    // the driver class that starts always meets the board it expects.
    const char* id = DigitalIO() ? "PCI\\VEN_10B5&DEV_9850" : "PCI\\VEN_10B5&DEV_9950";
    ASSERT_EQ(machine
                  .Load({ListedDevice(id, board, kOrvPortBase),
                         ListedDevice(id, second, kOrvPortBase + 0x100)})
                  .devicesStarted,
              2u);
    device = machine.DeviceAs<Orv2000Device>("ORV2000Device0");
    ASSERT_NE(device, nullptr);
  }
  // Runs while the machine still exists, because the members are destroyed only afterwards. A test
  // that closes a handle itself must also clear `handles`, or it would be closed a second time
  // here.
  void TearDown() override {
    for (win32::HANDLE h : handles) win32::CloseHandle(h);
  }
  bool DigitalIO() const { return GetParam(); }
  // Opening is more than access to the device: the interrupt of unit 0 gives no core ticks until a
  // handle has been opened.
  win32::HANDLE Open(int unit = 0) {
    handles.push_back(win32::CreateFile("\\\\.\\ORV2000Device" + std::to_string(unit)));
    return handles.back();
  }
  Answer Period(win32::HANDLE h, int32_t period) {
    // The cast keeps the bit pattern, so a negative period reaches the driver as a large unsigned
    // word: -5 is sent as 0xFFFFFFFB.
    return Ioctl(h, OrvCode(Orv2000Code::SetCyclePeriod),
                 RequestWords(0, static_cast<uint32_t>(period)), 0);
  }
  uint32_t ReadPeriod(win32::HANDLE h) {
    return ReplyWord(Ioctl(h, OrvCode(Orv2000Code::ReadCyclePeriod), RequestWords(0, 0), 8));
  }

  // Declared before the machine and therefore destroyed after it, so the core outlasts the driver
  // that ticks it.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::QuenbyBoard> board;
  std::shared_ptr<sim::QuenbyBoard> second;
  Orv2000Device* device = nullptr;
  std::vector<win32::HANDLE> handles;
};

TEST_P(Orv2000, StartProgramsTheBoardInItsOrder) {
  // The comparison is exact in order and in count, so the repeated writes are part of what is
  // checked. Register 0x68 takes the cycle period, 500 after a start, which the read at the end of
  // the test confirms.
  const WordWrites quenby = {{0x6C, 0},   {0x6C, 1},   {0x68, 500}, {0x68, 500},
                             {0x68, 500}, {0x68, 500}, {0x6A, 1},   {0x6A, 1}};
  const WordWrites digitalIO = {{0x68, 500}, {0x68, 500}, {0x68, 500}, {0x68, 500},
                                {0x68, 500}, {0x6A, 1},   {0x6A, 1}};
  EXPECT_EQ(board->WindowBWrites(), DigitalIO() ? digitalIO : quenby);
  EXPECT_EQ(board->Acknowledges(), 2u);
  EXPECT_EQ(board->IntCsrWrites(0x0043), 1u);
  // The second board is only reset: it has no interrupt and no timer of its own.
  EXPECT_EQ(second->WindowBWrites(),
            DigitalIO() ? WordWrites{} : WordWrites({{0x6C, 0}, {0x6C, 1}}));
  // 10000 / 500 = 20.
  EXPECT_EQ(device->PlcDivider(), 20);
  EXPECT_EQ(ReadPeriod(Open()), 500u);
}

// Tells three cases apart by the acknowledge count and the tick count: an interrupt that is not
// this board's, one that is claimed while no handle is open, and one that is claimed after an
// open.
TEST_P(Orv2000, ClaimsOnlyItsInterruptAndTicksOnlyOnceOpened) {
  EXPECT_FALSE(board->RaiseUnlatched());  // bridge bit 2 clear: another board's
  EXPECT_EQ(board->Acknowledges(), 2u);   // those of the start
  EXPECT_TRUE(board->Interrupt());        // stopped: acknowledged, no tick
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(board->Acknowledges(), 3u);
  // The claimed interrupt wrote this value once; the unclaimed one before it left no such write.
  EXPECT_EQ(board->IntCsrWrites(0x0443), 1u);
  EXPECT_FALSE(board->Latched());
  Open();
  EXPECT_TRUE(board->Interrupt());
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(device->AliveMarker(), kInterruptAlive);
}

TEST_P(Orv2000, PeriodSetsThePlcDividerAndRefusesNoPeriod) {
  const win32::HANDLE h = Open();
  struct Case {
    int32_t period;
    uint16_t divider;
  } cases[] = {{1000, 10}, {500, 20}, {3000, 3}, {10000, 1}, {20000, 1}};
  for (const Case& c : cases) {
    // The log is emptied for each case, so the four writes compared below belong to this period
    // alone.
    board->ClearLogs();
    ASSERT_TRUE(Period(h, c.period).ok) << c.period;
    EXPECT_EQ(device->PlcDivider(), c.divider) << c.period;
    EXPECT_EQ(ReadPeriod(h), static_cast<uint32_t>(c.period));
    const auto w = static_cast<uint16_t>(c.period);
    EXPECT_EQ(board->WindowBWrites(), WordWrites({{0x68, w}, {0x68, w}, {0x68, w}, {0x68, w}}));
  }
  // Emptied once more, so that the empty log at the end proves the refused periods never reached
  // the board.
  board->ClearLogs();
  // The digital I/O board reads a 16-bit period: 0x10000 is 0 there.
  const std::vector<int32_t> bad =
      DigitalIO() ? std::vector<int32_t>{0, 0x10000} : std::vector<int32_t>{0, -5};
  for (int32_t period : bad) {
    const Answer refused = Period(h, period);
    EXPECT_FALSE(refused.ok) << period;
    EXPECT_EQ(refused.error, win32::Win32Error::InvalidParameter) << period;
  }
  // 20000 was the last accepted case: a refusal leaves both the period and the divider as they
  // were.
  EXPECT_EQ(ReadPeriod(h), 20000u);
  EXPECT_EQ(device->PlcDivider(), 1);
  EXPECT_TRUE(board->WindowBWrites().empty());
}

TEST_P(Orv2000, ResourcesNameTheWindowsAndOnlyUnitZeroHasTheInterrupt) {
  for (int unit : {0, 1}) {
    const Answer answer = Ioctl(Open(unit), OrvCode(Orv2000Code::ReadResources), {}, 16);
    ASSERT_TRUE(answer.ok) << unit;
    ASSERT_EQ(answer.returned, 16u) << unit;
    Orv2000Resources r;
    std::memcpy(&r, answer.out.data(), sizeof r);
    // Unit 0 sits at 0x500 and unit 1 at 0x600, the bases given when the machine was loaded.
    const uint32_t base = kOrvPortBase + 0x100 * unit;
    EXPECT_EQ(r.windowA, base) << unit;
    EXPECT_EQ(r.windowB, base + sim::QuenbyBoard::kWindowAPorts) << unit;
    EXPECT_EQ(r.memory, 1u) << unit;
    EXPECT_EQ(r.interrupt != 0, unit == 0) << unit;  // only unit 0 has the interrupt
  }
}

// A cycle run on request ticks the core by itself and switches the board over: later interrupts
// are still claimed but no longer tick, until the handle is closed and the device opened again.
TEST_P(Orv2000, OnRequestCyclesStopTheInterruptTicksUntilTheNextOpen) {
  const win32::HANDLE h = Open();
  ASSERT_TRUE(board->Interrupt());
  ASSERT_EQ(core.Ticks(), 1);
  const Answer cycle = Ioctl(h, OrvCode(Orv2000Code::RunCycleNow), {}, 0);
  if (DigitalIO()) {
    EXPECT_FALSE(cycle.ok);  // no on-request cycle on this board: it keeps ticking
    EXPECT_EQ(cycle.error, win32::Win32Error::InvalidParameter);
    EXPECT_TRUE(board->Interrupt());
    EXPECT_EQ(core.Ticks(), 2);
    return;
  }
  ASSERT_TRUE(cycle.ok);
  EXPECT_EQ(core.Ticks(), 2);
  EXPECT_TRUE(board->Interrupt());  // acknowledged, no tick
  EXPECT_EQ(core.Ticks(), 2);
  // Closed by hand because the switch back needs a new open; clearing the list keeps the teardown
  // from closing this handle again.
  win32::CloseHandle(h);
  handles.clear();
  Open();
  EXPECT_TRUE(board->Interrupt());
  EXPECT_EQ(core.Ticks(), 3);
}

TEST_P(Orv2000, RegisterRequestsStayInsideTheirWindow) {
  const win32::HANDLE h = Open();
  board->ClearLogs();
  // An access fits when offset plus width stays within the window: a word at 0x7E ends at 0x80 and
  // passes, one at 0x7F ends at 0x81 and fails; a long at 0xFC ends at 0x100. The offset
  // 0xFFFFFFFF catches a bounds check done in 32 bits, where adding 2 wraps round to 1.
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t offset;
    bool ok;
  } cases[] = {
      {"B word at its end", 0x224824, 0x7E, true},
      {"B word across its end", 0x224824, 0x7F, false},
      {"B word far out", 0x224824, 0xFFFFFFFF, false},
      {"A byte at its end", 0x224804, 0x7F, true},
      {"A byte past it", 0x224804, 0x80, false},
      {"memory long at its end", 0x224848, 0xFC, true},
      {"memory long across", 0x224848, 0xFD, false},
  };
  for (const Case& c : cases) {
    const Answer write = Ioctl(h, c.code, RequestWords(c.offset, 0xA5A5), 0);
    EXPECT_EQ(write.ok, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(write.error, win32::Win32Error::InvalidParameter) << c.what;
    }
    EXPECT_EQ(write.returned, 0u) << c.what;
    const Answer read = Ioctl(h, c.code - 4, RequestWords(c.offset, 0), 8);  // its read
    EXPECT_EQ(read.ok, c.ok) << c.what;
    EXPECT_EQ(read.returned, c.ok ? 8u : 0u) << c.what;
    if (c.ok) {
      // The write just before left 0xA5A5, or 0xA5 through the byte window, so a zero here would
      // mean that one of the two requests missed its register.
      EXPECT_NE(ReplyWord(read), 0u) << c.what;
    }
  }
  EXPECT_EQ(board->WindowBWrites(), WordWrites({{0x7E, 0xA5A5}}));  // only the one inside
  EXPECT_EQ(board->WindowA(0x7F), 0xA5);
  EXPECT_EQ(board->Memory().Word32(0xFC), 0xA5A5u);
  // Two bytes cannot hold even the 32-bit offset, so the request must fail before any register is
  // read.
  const Answer shortRead = Ioctl(h, 0x224820, std::vector<uint8_t>(2, 0), 8);
  EXPECT_FALSE(shortRead.ok);
  EXPECT_EQ(shortRead.returned, 0u);
}

// Three fill values show where the image's bytes came from: 0x44 is stale staging, 0x66 is the
// fresh exchange, and 0 means nothing was delivered. On the digital I/O board the first tick must
// deliver 0, because its exchange fills staging only after the tick; the second tick then delivers
// 0x66.
TEST_P(Orv2000, OpenedBoardGivesTheCoreNoInputsBeforeTheFirstExchange) {
  const win32::HANDLE h = Open();
  ASSERT_TRUE(Ioctl(h, 0x22485C, RequestWords(0, 8), 0).ok);  // 8 bytes read per cycle
  EcatExchangeArea* area = machine.State().ExchangeArea;
  ASSERT_NE(area, nullptr);
  std::memset(FieldBusInputStaging, 0x44, 8);  // a previous run's inputs
  std::memset(FieldBusInputImage, 0, 8);
  std::memset(area->inputs, 0x66, 8);
  area->inUse = 1;
  ASSERT_TRUE(board->Interrupt());  // tick and deferred routine: the exchange fills staging
  EXPECT_EQ(FieldBusInputImage[0], DigitalIO() ? 0 : 0x66);  // the motion board exchanges direct
  ASSERT_TRUE(board->Interrupt());
  EXPECT_EQ(FieldBusInputImage[0], 0x66);
}

TEST_P(Orv2000, TheMotionBoardReadsCounterTotalsAndKeepsTheSharedAreaUntilClose) {
  const win32::HANDLE h = Open();
  TimerPciTotal(2)->store(77);
  // The first word selects the total and the second is the value that stays if there is none: 2
  // finds the 77 stored above, while 9 further down gives its own 5 back.
  const Answer total = Ioctl(h, OrvCode(Orv2000Code::ReadDriverValue), RequestWords(2, 5), 8);
  const Answer area = Ioctl(h, OrvCode(Orv2000Code::MapSharedArea), RequestWords(1, 4096), 8);
  if (DigitalIO()) {  // the digital I/O board has neither
    EXPECT_FALSE(total.ok);
    EXPECT_FALSE(area.ok);
    EXPECT_EQ(area.error, win32::Win32Error::InvalidParameter);
    return;
  }
  ASSERT_TRUE(total.ok);
  EXPECT_EQ(ReplyWord(total), 77u);
  const Answer other = Ioctl(h, OrvCode(Orv2000Code::ReadDriverValue), RequestWords(9, 5), 8);
  EXPECT_EQ(ReplyWord(other), 5u);  // no such total: the word stays
  ASSERT_TRUE(area.ok);
  // Kept past the close, to check that the mapping itself has gone and not just the driver's
  // pointer to it.
  const uint32_t address = ReplyWord(area);
  ASSERT_NE(address, 0u);
  EXPECT_GE(win32::ResolveMappedBytes(address).size(), 4096u);
  EXPECT_EQ(machine.State().SharedAreaSize, 4096u);
  // One area at a time: a second one answers 0 and the first stays.
  EXPECT_EQ(ReplyWord(Ioctl(h, OrvCode(Orv2000Code::MapSharedArea), RequestWords(1, 64), 8)), 0u);
  EXPECT_FALSE(Ioctl(h, OrvCode(Orv2000Code::MapSharedArea), std::vector<uint8_t>(4, 0), 4).ok);
  win32::CloseHandle(h);
  handles.clear();
  EXPECT_EQ(machine.State().SharedArea, nullptr);  // the close released it
  EXPECT_TRUE(win32::ResolveMappedBytes(address).empty());
}

// The suffix names the board in the test's name, so a failure or a filter shows which of the two
// was running.
INSTANTIATE_TEST_SUITE_P(Boards, Orv2000, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "DigitalIO" : "Quenby");
});

// The second constructor argument takes window B away. The digital I/O board then refuses to
// start, whereas the motion board starts, accepts writes without effect and reads zeros.
TEST(Orv2000Start, DigitalIOWithoutWindowBFailsAndQuenbyServesAnAbsentWindowAsNothing) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto digitalIO = std::make_shared<sim::QuenbyBoard>(true, false);
  const auto report =
      machine.Load({ListedDevice("PCI\\VEN_10B5&DEV_9850", digitalIO, kOrvPortBase)});
  EXPECT_EQ(report.devicesStarted, 0u);
  EXPECT_FALSE(digitalIO->Interrupt());  // no routine connected
  EXPECT_EQ(digitalIO->IntCsrWrites(0x0043), 0u);
  // The same machine is loaded again below with the other board, so the first load has to be
  // undone here.
  machine.Unload();

  auto quenby = std::make_shared<sim::QuenbyBoard>(false, false);
  ASSERT_EQ(
      machine.Load({ListedDevice("PCI\\VEN_10B5&DEV_9950", quenby, kOrvPortBase)}).devicesStarted,
      1u);
  const win32::HANDLE h = win32::CreateFile("\\\\.\\ORV2000Device0");
  const Answer write = Ioctl(h, 0x224824, RequestWords(0x68, 7), 0);
  EXPECT_TRUE(write.ok);
  EXPECT_EQ(write.returned, 0u);
  const Answer read = Ioctl(h, 0x224820, RequestWords(0x68, 0), 8);
  EXPECT_TRUE(read.ok);
  // The reply has its full length although the window is absent, so a caller cannot tell this zero
  // from a register that holds 0.
  EXPECT_EQ(read.returned, 8u);
  EXPECT_EQ(ReplyWord(read), 0u);
  win32::CloseHandle(h);
}

}  // namespace

namespace {

// The third constructor argument makes the board raise its own interrupts as the manual clock
// advances, so no test code calls `Interrupt` here.
TEST(Orv2000Start, ThePeriodicBoardInterruptsOncePerPeriodOnTheKernelClock) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto board = std::make_shared<sim::QuenbyBoard>(false, true, true);
  ASSERT_EQ(
      machine.Load({ListedDevice("PCI\\VEN_10B5&DEV_9950", board, kOrvPortBase)}).devicesStarted,
      1u);
  const win32::HANDLE h = win32::CreateFile("\\\\.\\ORV2000Device0");
  auto* device = machine.DeviceAs<Orv2000Device>("ORV2000Device0");
  EXPECT_EQ(device->AliveMarker(), kInterruptAlive);  // the open's check saw it interrupt
  ASSERT_TRUE(Ioctl(h, 0x224850, RequestWords(0, 1000), 0).ok);
  machine.Clock().AdvanceMs(1);  // the period in force from the next interrupt on
  // Counting starts after the 1 ms in which the old period may still run out. From there 10 ms at
  // a period of 1000 microseconds make exactly 10 ticks.
  const int before = core.Ticks();
  machine.Clock().AdvanceMs(10);
  EXPECT_EQ(core.Ticks() - before, 10);
  win32::CloseHandle(h);
}

}  // namespace
