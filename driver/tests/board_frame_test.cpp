// The frame of the board classes: one table over the classes built on it, and its services.
#include "driver/board_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/irp.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/trace.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "sim/quenby_board.h"
#include "sim/tarvik_board.h"
#include "sim/zelmir_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;

constexpr uint32_t Code(DriverRequestCode code) { return static_cast<uint32_t>(code); }

// The test's hold on a class's board: its interrupt, as the board raises it.
struct FrameBoard {
  // Shared with the interrupt function, whose capture holds a second reference, so the model lives
  // as long as either does.
  std::shared_ptr<wdm::SimBoard> board;
  std::function<bool()> interrupt;  // empty: the class has no board model yet
};

// One row of the parameter table. A port base of 0 would mean no port range for either unit; any
// other base puts unit 1 at 0x100 above it.
struct FrameClass {
  const char* className;
  const char* hardwareId;
  const char* deviceName;  // unit 0; unit 1 ends in 1
  uint32_t portBase;
  FrameBoard (*make)();
  bool ticksAfterClose;  // else a close ends the cycle until the next open
};

// The flag is a template argument, not a function argument, so each variant is a plain function
// that fits the table's make pointer.
template <bool DigitalIO>
FrameBoard Orv2000Board() {
  auto board = std::make_shared<sim::QuenbyBoard>(DigitalIO);
  return {board, [board] { return board->Interrupt(); }};
}

// For board models whose interrupt is raised by Cycle() instead of Interrupt(). Both report by
// their result whether the driver claimed it.
template <class Board>
FrameBoard CyclingBoard() {
  auto board = std::make_shared<Board>();
  return {board, [board] { return board->Cycle(); }};
}

// The first two rows share device name and port base and differ in hardware ID and board flag.
// That causes no clash, because each test loads a machine of its own from a single row.
const FrameClass kClasses[] = {
    {"QuenbyDevice", "PCI\\VEN_10B5&DEV_9950", "ORV2000Device", 0x500, &Orv2000Board<false>, true},
    {"DigitalIODevice", "PCI\\VEN_10B5&DEV_9850", "ORV2000Device", 0x500, &Orv2000Board<true>,
     true},
    {"TarvikDevice", "PCI\\VEN_10E8&DEV_5920", "TarvikDevice", 0x600,
     &CyclingBoard<sim::TarvikBoard>, false},
    {"ZelmirDevice", "PCI\\VEN_10E8&DEV_4750", "ZelmirDevice", 0x600,
     &CyclingBoard<sim::ZelmirBoard>, true},
};

// The kind is narrowed to the 16-bit field of the registration record; the result is the raw input
// buffer for the ComunicaEvento request.
std::vector<uint8_t> FrameRegistration(UserEventKind kind, uint32_t handle) {
  return Bytes(VosDrvEventRegistration{static_cast<int16_t>(kind), handle});
}

// A request of one major (and minor) function straight to a device object.
wdm::Irp SendIrp(KernelDevice* device, wdm::IrpMajor major, uint8_t minor = 0) {
  // The IRP is a local passed by address, so the driver has to be done with it when IoCallDriver
  // returns. The caller then reads completion and status from the returned value.
  wdm::Irp irp;
  irp.stack.majorFunction = major;
  irp.stack.minorFunction = minor;
  irp.stack.deviceObject = device->Object();
  wdm::IoCallDriver(device->Object(), &irp);
  return irp;
}

// Each test runs once per class, with two units of that class started and none opened. Tests open
// the units themselves, since opening is part of what they check.
class BoardFrame : public ::testing::TestWithParam<FrameClass> {
 protected:
  void SetUp() override {
    const FrameClass& c = GetParam();
    boards[0] = c.make();
    boards[1] = c.make();
    // With base 0x500 the second unit gets 0x600, so the two port ranges do not meet.
    const uint32_t second = c.portBase != 0 ? c.portBase + 0x100 : 0;
    ASSERT_EQ(machine
                  .Load({ListedDevice(c.hardwareId, boards[0].board, c.portBase),
                         ListedDevice(c.hardwareId, boards[1].board, second)})
                  .devicesStarted,
              2u);
  }
  std::string Name(int unit) const { return GetParam().deviceName + std::to_string(unit); }
  win32::HANDLE Open(int unit) const { return win32::CreateFile("\\\\.\\" + Name(unit)); }

  // Declared before the machine, so it is destroyed after it and outlives the driver whose ticks
  // it counts.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  FrameBoard boards[2];
};

// Both units go through the same requests, one after the other, each handle being closed before
// the next unit is opened.
TEST_P(BoardFrame, ServesTheCommonCodesOnEveryUnit) {
  for (int unit : {0, 1}) {
    const win32::HANDLE handle = Open(unit);
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE) << Name(unit);
    const Answer number = Ioctl(handle, Code(DriverRequestCode::ReadNumberDevice), {}, 2);
    EXPECT_TRUE(number.ok) << Name(unit);
    EXPECT_EQ(number.returned, 2u) << Name(unit);
    // Unit 1 answers 0 as well: the number does not tell the units apart.
    EXPECT_EQ(number.out, (std::vector<uint8_t>{0, 0})) << Name(unit);
    // A code the class does not serve has to fail with an error and zero returned bytes, even
    // though the buffers are large enough for an answer.
    const Answer offByOne = Ioctl(handle, 0x224838, std::vector<uint8_t>(8, 1), 8);
    EXPECT_FALSE(offByOne.ok) << Name(unit);
    EXPECT_EQ(offByOne.error, win32::Win32Error::InvalidParameter) << Name(unit);
    EXPECT_EQ(offByOne.returned, 0u) << Name(unit);

    // Both flags are raised by hand as if a tick had left signals pending. Registering ReleaseAll
    // must clear them, or a later tick would signal for work that is already over.
    MotionSignalFlag.store(1);
    ServiceSignalFlag.store(1);
    EXPECT_TRUE(Ioctl(handle, Code(DriverRequestCode::ComunicaEvento),
                      FrameRegistration(UserEventKind::ReleaseAll, 0), 0)
                    .ok);
    EXPECT_EQ(MotionSignalFlag.load(), 0u);
    EXPECT_EQ(ServiceSignalFlag.load(), 0u);
    win32::CloseHandle(handle);
  }
}

// These requests go straight to the device object, because the checks need the IRP's own status
// and minor codes that no user call would send.
TEST_P(BoardFrame, ReadsAndWritesNothingAndPassesOtherPnpRequestsDownWithTheirName) {
  KernelDevice* device = machine.Device(Name(0));
  ASSERT_NE(device, nullptr);
  for (wdm::IrpMajor major : {wdm::IrpMajor::Read, wdm::IrpMajor::Write}) {
    const wdm::Irp irp = SendIrp(device, major);
    EXPECT_TRUE(irp.completed);
    EXPECT_EQ(irp.ioStatus.status, wdm::STATUS_SUCCESS);
    EXPECT_EQ(irp.ioStatus.information, 0u);
  }
  // The capture starts after the reads and writes and lasts to the end of the test, so it also
  // takes in the trace of the close below.
  wdm::ScopedTraceCapture capture;
  SendIrp(device, wdm::IrpMajor::Pnp, 0x09);
  // 0x18 is one past the last named minor function, 0x17, so the trace must fall back to the
  // placeholder and not read beyond the table.
  SendIrp(device, wdm::IrpMajor::Pnp, 0x18);
  SendIrp(device, wdm::IrpMajor::Power);
  SendIrp(device, wdm::IrpMajor::SystemControl);
  const std::string name = GetParam().className;
  const std::string prefix = "Entering " + name + "::DefaultPnp with IRP minor function=";
  EXPECT_TRUE(capture->Contains(prefix + "IRP_MN_QUERY_CAPABILITIES"));
  EXPECT_TRUE(capture->Contains(prefix + "<unknown minor function>"));
  EXPECT_TRUE(capture->Contains("Entering " + name + "::DefaultPower"));
  EXPECT_TRUE(capture->Contains("Entering " + name + "::SystemControl"));
  // Opened only to be closed: the line wanted is the one Close traces.
  win32::CloseHandle(Open(0));
  EXPECT_TRUE(capture->Contains(name + "::Close Status 0"));
}

// Follows one exchange area through its two lifetimes: the user mapping ends with the handle, the
// kernel block with the unload.
TEST_P(BoardFrame, CloseEndsTheAreaMappingAndRemoveFreesTheArea) {
  const win32::HANDLE handle = Open(0);
  ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  const Answer map = Ioctl(handle, kMapExchangeAreaCode, std::vector<uint8_t>(8, 0), 8);
  ASSERT_TRUE(map.ok);
  EXPECT_EQ(map.returned, 8u);
  uint32_t address = 0;
  // The user address is the second 32-bit word of the 8-byte answer.
  std::memcpy(&address, map.out.data() + 4, 4);
  const std::span<uint8_t> bytes = win32::ResolveMappedBytes(address);
  ASSERT_GE(bytes.size(), kExchangeAreaBytes);
  auto* area = reinterpret_cast<EcatExchangeArea*>(bytes.data());
  EXPECT_EQ(area->inputSize, kExchangeHalfBytes);
  EXPECT_EQ(area->outputSize, kExchangeHalfBytes);
  // Set through the user view and read below through the kernel view, which works only if both
  // show the same memory.
  area->inUse = 1;
  EcatExchangeArea* kernelView = machine.State().ExchangeArea;
  ASSERT_NE(kernelView, nullptr);
  win32::CloseHandle(handle);
  EXPECT_EQ(kernelView->inUse, 0);  // the driver wrote the active word before unmapping
  EXPECT_TRUE(win32::ResolveMappedBytes(address).empty());
  EXPECT_EQ(machine.State().ExchangeArea, kernelView);  // the area stays until a stop

  // Counted while the area is still allocated, so the unload has to bring the number down.
  const size_t before = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  machine.Unload();
  EXPECT_LT(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, before);
}

// Walks one unit through started, opened and closed, raising an interrupt in each state and
// comparing the tick count and the events.
TEST_P(BoardFrame, TicksOnlyBetweenOpenAndStopAndSignalsOnlyWhatIsRegistered) {
  EXPECT_TRUE(boards[0].interrupt());  // started, not opened: claimed, no tick
  EXPECT_EQ(core.Ticks(), 0);
  const win32::HANDLE handle = Open(0);
  ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  const win32::HANDLE motion = win32::CreateEvent(false, false);
  const win32::HANDLE replaced = win32::CreateEvent(false, false);
  // Both events are registered for the same kind, and the second registration takes the place of
  // the first. After the tick only the later one may be signalled.
  for (win32::HANDLE event : {replaced, motion}) {
    ASSERT_TRUE(Ioctl(handle, Code(DriverRequestCode::ComunicaEvento),
                      FrameRegistration(UserEventKind::Motion, event), 0)
                    .ok);
  }
  // Raising the flag inside the tick gives the signalling step that follows something to turn into
  // an event.
  core.SetTickAction([] { MotionSignalFlag.store(1); });
  EXPECT_TRUE(boards[0].interrupt());
  EXPECT_EQ(core.Ticks(), 1);
  // Equal to the tick count, so the tick ran with the core mutex held.
  EXPECT_EQ(core.TicksInCoreMutex(), 1);
  EXPECT_EQ(win32::WaitForSingleObject(motion, 0), win32::WaitResult::Object0);
  EXPECT_NE(win32::WaitForSingleObject(replaced, 0), win32::WaitResult::Object0);

  win32::CloseHandle(handle);
  EXPECT_TRUE(boards[0].interrupt());  // closed: the board goes on ticking, or its cycle ends
  // One tick came before the close. Classes that go on ticking reach 2, the others stay at 1.
  const int ticks = GetParam().ticksAfterClose ? 2 : 1;
  EXPECT_EQ(core.Ticks(), ticks);
  // Where the tick still runs, it raises the flag again, yet the event stays quiet because its
  // registration ended with the handle.
  EXPECT_NE(win32::WaitForSingleObject(motion, 0), win32::WaitResult::Object0);
  EXPECT_FALSE(boards[1].interrupt());  // unit 1 connects no interrupt
  EXPECT_EQ(core.Ticks(), ticks);
  win32::CloseHandle(motion);
  win32::CloseHandle(replaced);
}

// The class name becomes the test name's suffix; googletest wants these unique and made of
// letters, digits or underscores, so a new row needs its own className.
INSTANTIATE_TEST_SUITE_P(Classes, BoardFrame, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.className); });

// ---- the frame's services ----

TEST(BoardFrameServices, PnpNamesCoverTheTableAndNothingAbove) {
  EXPECT_STREQ(PnpMinorFunctionName(0x00), "IRP_MN_START_DEVICE");
  EXPECT_STREQ(PnpMinorFunctionName(0x17), "IRP_MN_SURPRISE_REMOVAL");
  EXPECT_STREQ(PnpMinorFunctionName(0x18), "<unknown minor function>");
  EXPECT_STREQ(PnpMinorFunctionName(0xFF), "<unknown minor function>");
}

TEST(BoardFrameServices, ClocksFollowThePerformanceCounterAndWaitsMoveTheManualClock) {
  driver_testing::KernelScope scope;
  scope.Clock().SetPerformanceFrequency(3579545);  // a rate that does not divide 10^7
  // Both clocks are read before the wait, so the checks compare differences and do not depend on
  // where the counter starts.
  const uint64_t ms = GetPerformanceTimeMs();
  const uint64_t us = ReadMicroseconds();
  WaitMicroseconds(20000);
  const uint64_t waitedMs = GetPerformanceTimeMs() - ms;  // whole ms on either side
  EXPECT_GE(waitedMs, 19u);
  EXPECT_LE(waitedMs, 20u);
  // At this rate 20000 microseconds are 71590.9 counts, not a whole number, so the result may be
  // off by one either way.
  const uint64_t waited = ReadMicroseconds() - us;
  EXPECT_GE(waited, 19999u);
  EXPECT_LE(waited, 20001u);
  // Thirty days are 2592000 s, about 9.28e12 counts. Multiplied by 1000000 that exceeds the signed
  // 64-bit limit of about 9.22e18, so a plain product would fail here.
  scope.Clock().AdvanceMs(1000LL * 3600 * 24 * 30);  // a month: no overflow of the product
  EXPECT_GE(ReadMicroseconds() - us, 1000000ULL * 3600 * 24 * 30);
}

TEST(BoardFrameServices, ResourceRangesAreCountedWithinTheirKind) {
  // Memory and interrupt entries stand among the ports and register 2 is missing, so list
  // position, register number and rank among the ports all differ. Register 3 has one port
  // register below it and therefore means the second port range, 0x400.
  const wdm::ResourceList list = {
      {.type = wdm::ResourceType::Memory, .bar = 0, .start = 0x10000, .length = 0x80},
      {.type = wdm::ResourceType::Port, .bar = 1, .start = 0x300, .length = 0x80},
      {.type = wdm::ResourceType::Interrupt, .vector = 5},
      {.type = wdm::ResourceType::Port, .bar = 3, .start = 0x400, .length = 0x10},
  };
  struct Case {
    int bar;
    NTSTATUS status;
    uint64_t start;
  } cases[] = {
      {0, wdm::STATUS_SUCCESS, 0x300},  // no port register below 0: the first port range
      {1, wdm::STATUS_SUCCESS, 0x300},
      {3, wdm::STATUS_SUCCESS, 0x400},
      {4, kStatusNoSuchResource, 0},  // two port registers below 4, no third range
  };
  for (const Case& c : cases) {
    // A new range for each case, so a result left from an earlier success cannot pass for this
    // one.
    MappedRange range;
    EXPECT_EQ(MapResourceRange(&list, wdm::ResourceType::Port, c.bar, &range), c.status) << c.bar;
    EXPECT_EQ(range.present, c.status == wdm::STATUS_SUCCESS) << c.bar;
    EXPECT_EQ(range.start, c.start) << c.bar;
  }
  MappedRange range;
  ASSERT_EQ(MapResourceRange(&list, wdm::ResourceType::Port, 3, &range), wdm::STATUS_SUCCESS);
  // The range is 0x10 bytes long: 0x0E plus 2 ends exactly at 0x10 and fits, 0x0F plus 2 ends at
  // 0x11 and does not.
  EXPECT_TRUE(RangeHolds(range, 0x0E, 2));
  EXPECT_FALSE(RangeHolds(range, 0x0F, 2));
  EXPECT_FALSE(RangeHolds(range, 0xFFFFFFFF, 2));  // no wrap past the end
  // The range still holds the port found above. A failed lookup must clear it, so that afterwards
  // it holds nothing, not even zero bytes at offset 0.
  EXPECT_EQ(MapResourceRange(&list, wdm::ResourceType::Memory, 2, &range), kStatusNoSuchResource);
  EXPECT_FALSE(RangeHolds(range, 0, 0));
  EXPECT_EQ(MapResourceRange(nullptr, wdm::ResourceType::Port, 0, &range), kStatusNoSuchResource);
}

// Takes the exchange through no area, an inactive area and an active one; only the last may move
// bytes or counters.
TEST(BoardFrameServices, NoCardAndNoActiveAreaMoveNoFieldBusByte) {
  driver_testing::KernelScope scope;
  DriverState state;
  // The pattern covers 32 bytes while the exchanges move 16, so both an unwanted copy and one that
  // runs too far would show.
  std::memset(FieldBusInputImage, 0xA5, 32);
  ExchangeFieldBusImages(state, 16, 16);  // no card, no area
  AllocateExchangeArea(state);
  ASSERT_NE(state.ExchangeArea, nullptr);
  std::memset(state.ExchangeArea->inputs, 0x11, 16);
  ExchangeFieldBusImages(state, 16, 16);  // area not active
  EXPECT_EQ(FieldBusInputImage[0], 0xA5);
  EXPECT_EQ(state.ExchangeArea->outputsGiven, 0);
  state.ExchangeArea->inUse = 1;
  ExchangeFieldBusImages(state, 16, 16);
  EXPECT_EQ(FieldBusInputImage[15], 0x11);
  EXPECT_EQ(FieldBusInputImage[16], 0xA5);  // the count bounds the copy
  EXPECT_EQ(state.ExchangeArea->inputsTaken, 1);
  EXPECT_EQ(state.ExchangeArea->outputsGiven, 1);
  FreeExchangeArea(state);
  EXPECT_EQ(state.ExchangeArea, nullptr);
}

// Each half of the area has its own access word. The test holds one half, then the other, and
// checks that the free half still moves.
TEST(BoardFrameServices, StagedExchangeRespectsTheAreaAndItsGuards) {
  driver_testing::KernelScope scope;
  DriverState state;
  AllocateExchangeArea(state);
  ASSERT_NE(state.ExchangeArea, nullptr);
  EcatExchangeArea& area = *state.ExchangeArea;
  std::memset(area.inputs, 0x11, 8);
  std::memset(FieldBusOutputStaging, 0x22, 8);
  // Starts at 0, a value the exchange does not write here: 1 marks newly taken inputs and 0xFFFF
  // inputs already handed over.
  StagedInputFresh.store(0);
  ExchangeStagedImages(state, 8, 8);  // area not active: nothing moves
  EXPECT_EQ(StagedInputFresh.load(), 0);
  EXPECT_EQ(FieldBusInputStaging[0], 0);
  EXPECT_EQ(area.outputs[0], 0);

  area.inUse = 1;
  area.outputAccess = 1;  // the module holds the output half
  ExchangeStagedImages(state, 8, 8);
  EXPECT_EQ(area.outputs[0], 0);
  EXPECT_EQ(area.outputsGiven, 0);
  EXPECT_EQ(FieldBusInputStaging[7], 0x11);
  EXPECT_EQ(StagedInputFresh.load(), 1);
  area.outputAccess = 0;
  area.inputAccess = 1;  // now the input half
  // Put back to 0xFFFF, so a wrongly taken input half would show as 1.
  StagedInputFresh.store(0xFFFF);
  ExchangeStagedImages(state, 8, 8);
  EXPECT_EQ(area.outputs[7], 0x22);
  EXPECT_EQ(StagedInputFresh.load(), 0xFFFF);  // no new inputs taken

  // The hand-over gives the core only fresh inputs, once.
  std::memset(FieldBusInputImage, 0, 16);
  // The staging buffer still holds 0x11 from the earlier exchange, but the mark says 0xFFFF, so
  // nothing may reach the input image.
  HandOverStagedInputs(8);
  EXPECT_EQ(FieldBusInputImage[0], 0);
  // Marking the same staged bytes as fresh is enough to let them through: eight are copied, byte 8
  // stays 0, and the mark returns to 0xFFFF so they are not handed over twice.
  StagedInputFresh.store(1);
  HandOverStagedInputs(8);
  EXPECT_EQ(FieldBusInputImage[7], 0x11);
  EXPECT_EQ(FieldBusInputImage[8], 0);
  EXPECT_EQ(StagedInputFresh.load(), 0xFFFF);
  FreeExchangeArea(state);
}

}  // namespace
