// The MECHATROLINK-II board on the driver host, on sim::YaskawaIIBoard: the ASIC's start-up,
// the stations' command sequences as the stations saw them, the axis records the core reads,
// alarms, silent stations, latches, a close and open without a stop, and the kernel EtherCAT
// master's tables that the boards carry in their interrupt.
#include "driver/boards/yaskawa2_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/board_frame.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/ethercat/ec_module_tables.h"
#include "driver/io_resolvers.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/win32/win32_api.h"
#include "sim/yaskawa2_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using Commands = std::vector<uint8_t>;

constexpr const char* kYaskawaId = "PCI\\VEN_10B5&DEV_9050";
// SMON's first look at the servo request finds it low (a falling edge from the cleared
// record): one SV_OFF, then SMON.
const Commands kSmonSequence = {0x0E, 0x06, 0x23, 0x0D, 0x32, 0x30};

// The first n commands (fewer when there are fewer).
Commands Prefix(const Commands& c, size_t from, size_t n) {
  if (from >= c.size()) return {};
  return Commands(c.begin() + from, c.begin() + std::min(c.size(), from + n));
}

TEST(Mlink2Parameters, TheBlockGivesTheLayoutAndBadBlocksAreRefused) {
  Mlink2Setup s;
  ASSERT_EQ(Mlink2DefaultParameters(kMlink2Parameters, &s), 0);
  EXPECT_EQ(s.r[0], 0xC1C9);
  EXPECT_EQ(s.r[3], 306);  // one bank
  EXPECT_EQ(s.r[2], 612);  // the communication parameters
  EXPECT_EQ(s.c[13], 644);
  struct Case {
    const char* name;
    int word;
    uint16_t value;
    int result;
  } cases[] = {
      {"mode bit 1", 1, 0xC10B, -2},
      {"mode 0x200 banks", 1, 0xC209, -3},
      {"60 slaves: larger than the memory", 3, 60, -9},
      {"a cycle of 400 words per station: 4044 > 4000", 5, 400, -12},
      {"a cycle of 395: 3994 fits", 5, 395, 0},
  };
  for (const Case& c : cases) {
    uint16_t p[11];
    std::copy(std::begin(kMlink2Parameters), std::end(kMlink2Parameters), p);
    p[c.word] = c.value;
    EXPECT_EQ(Mlink2DefaultParameters(p, &s), c.result) << c.name;
  }
}

class YaskawaII : public ::testing::Test {
 protected:
  void Load() { ASSERT_EQ(machine.Load({ListedDevice(kYaskawaId, board)}).devicesStarted, 1u); }
  void TearDown() override { CloseDevice(); }
  void Open() {
    handle = win32::CreateFile("\\\\.\\YaskawaIIDevice0");
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  }
  void CloseDevice() {
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
    handle = win32::INVALID_HANDLE_VALUE;
  }
  YaskawaIIDevice* Device() { return machine.DeviceAs<YaskawaIIDevice>("YaskawaIIDevice0"); }
  Mlink2CoreAxis* Bind(int axis) {
    return reinterpret_cast<Mlink2CoreAxis*>(ResolveIoPoint((19u << 24) | uint32_t(axis)));
  }
  void Cycles(int n) {
    for (int k = 0; k < n; ++k) ASSERT_TRUE(board->Cycle());
  }
  // What station s took, without the empty frames before the first command.
  Commands Taken(int s) const {
    Commands c = board->Commands(s);
    c.erase(c.begin(), std::find_if(c.begin(), c.end(), [](uint8_t x) { return x != 0; }));
    return c;
  }
  // Opened, axis 1 bound, its station at SMON with the servo on.
  Mlink2CoreAxis* ServoOn() {
    Open();
    Mlink2CoreAxis* axis = Bind(1);
    Cycles(8);
    axis->control = Mlink2CoreAxis::kServoRequest;
    Cycles(2);
    EXPECT_TRUE(board->ServoOn(1));
    return axis;
  }

  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::YaskawaIIBoard> board = std::make_shared<sim::YaskawaIIBoard>();
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(YaskawaII, TheStartTestsTheAsicAndLaysOutItsMemory) {
  Load();
  EXPECT_EQ(Device()->StartResult(), 0);
  const Mlink2Handle& h = Device()->Link().Handle();
  EXPECT_EQ(h.words, 17);
  EXPECT_EQ(h.transmit[1], 306);
  EXPECT_EQ(h.receive[0], 153);
  EXPECT_EQ(h.receive[1], 459);
  EXPECT_EQ(h.parameters, 612);
  EXPECT_EQ(h.slaves, 8);
  for (int bank : {0, 306}) {
    EXPECT_EQ(board->Memory(bank + 0), 0x08FF);
    EXPECT_EQ(board->Memory(bank + 1), 4000);
    EXPECT_EQ(board->Memory(bank + 2), 360);
    EXPECT_EQ(board->Memory(bank + 3), 0);
    EXPECT_EQ(board->Memory(bank + 17), 0x0341);
    EXPECT_EQ(board->Memory(bank + 8 * 17), 0x0348);
  }
  EXPECT_EQ(board->Memory(612), 1);  // C0 ...
  EXPECT_EQ(board->Memory(612 + 13), 644);
  EXPECT_EQ(board->ControlWord(1), 1);  // the interrupt enabled, the watchdog armed and kicked
  EXPECT_EQ(board->ControlWord(3), 2);
  EXPECT_EQ(board->ControlWord(2), 1);
  EXPECT_TRUE(Device()->Stopped());
  ASSERT_TRUE(board->Cycle());  // claimed, but no tick before the open
  EXPECT_EQ(core.Ticks(), 0);
}

TEST_F(YaskawaII, AFailedMemoryTestEndsTheStartAndAFailedStartUpLeavesTheLinkStopped) {
  board->SetMemoryFault(true);
  EXPECT_EQ(machine.Load({ListedDevice(kYaskawaId, board)}).devicesStarted, 0u);
  machine.Unload();

  board = std::make_shared<sim::YaskawaIIBoard>();
  board->SetErrorBits(4);  // the parameter error flag
  Load();
  EXPECT_EQ(Device()->StartResult(), 1);
  EXPECT_EQ(board->ControlWord(1), 0);
  Open();
  EXPECT_FALSE(board->Cycle());  // never enabled: the board claims nothing, no cycle runs
  EXPECT_EQ(core.Ticks(), 0);
}

TEST_F(YaskawaII, StationsWalkToSmonAndTheServoAndMotionRequestsDriveThem) {
  Load();
  Open();
  Mlink2CoreAxis* axis = Bind(1);
  ASSERT_NE(axis, nullptr);
  Cycles(8);
  EXPECT_EQ(Prefix(Taken(1), 0, 6), kSmonSequence);
  EXPECT_EQ(Prefix(Taken(8), 0, 6), kSmonSequence);
  EXPECT_EQ(core.Ticks(), 8);
  EXPECT_EQ(core.TicksInCoreMutex(), 8);

  axis->control = Mlink2CoreAxis::kServoRequest;
  Cycles(2);
  EXPECT_TRUE(board->ServoOn(1));
  EXPECT_EQ(axis->status & 0x8000u, 0x8000u);  // status bit 3 (servo on) at bit 15
  axis->control |= Mlink2CoreAxis::kMotionRequest;
  axis->target = 1000;
  board->ClearCommands();
  Cycles(3);
  EXPECT_EQ(board->Position(1), 1000);
  EXPECT_EQ(axis->actual, 1000);
  EXPECT_EQ(Taken(1), (Commands{0x30, 0x34}));  // a cleared log starts with the command in force

  // A servo request that falls during the motion waits for its end.
  axis->control &= ~Mlink2CoreAxis::kServoRequest;
  Cycles(3);
  EXPECT_TRUE(board->ServoOn(1));
  axis->control = 0;
  Cycles(3);
  EXPECT_FALSE(board->ServoOn(1));
  EXPECT_EQ(Taken(1), (Commands{0x30, 0x34, 0x32, 0x30}));
}

TEST_F(YaskawaII, AlarmsSendAStationBackToSmonOrToConnect) {
  Load();
  Mlink2CoreAxis* axis = ServoOn();
  axis->control |= Mlink2CoreAxis::kMotionRequest;
  Cycles(2);
  ASSERT_EQ(Device()->Link().Station(0).current, kMlink2Interpolate);
  board->InjectAlarm(1, 0x99);  // no alarm
  Cycles(2);
  EXPECT_EQ(Device()->Link().Station(0).current, kMlink2Interpolate);
  board->InjectAlarm(1, 0xC9);
  Cycles(2);
  EXPECT_EQ(Device()->Link().Station(0).current, kMlink2Monitor);
  // Any other alarm restarts the sequence. The station's echo of the command before still
  // matches what was sent, so the restart moves past CONNECT at once: ALM_CLR is the first
  // command the station takes again.
  board->ClearCommands();
  board->InjectAlarm(1, 0x10);
  Cycles(6);
  EXPECT_EQ(Prefix(Taken(1), 0, 5), (Commands{0x30, 0x06, 0x23, 0x0D, 0x30}));
}

TEST_F(YaskawaII, ASilentStationKeepsItsLastAnswer) {
  Load();
  Mlink2CoreAxis* axis = ServoOn();
  const int32_t before = axis->actual;
  axis->control |= Mlink2CoreAxis::kMotionRequest;
  axis->target = 500;
  Cycles(2);
  board->SetSilent(1, true);
  const Mlink2Station answered = Device()->Link().Station(0);
  axis->target = 900;
  Cycles(3);
  EXPECT_EQ(board->Memory(153 + 17), 0x00FF);  // read once, marked read, nothing new since
  EXPECT_EQ(std::memcmp(Device()->Link().Station(0).receive, answered.receive, 32), 0);
  EXPECT_EQ(axis->actual, 500);  // the last answer's position, worked on again
  EXPECT_NE(before, 500);
  EXPECT_EQ(Device()->Link().Station(0).current, kMlink2Interpolate);
  board->SetSilent(1, false);
  Cycles(2);
  EXPECT_EQ(axis->actual, 900);
}

TEST_F(YaskawaII, AnArmedLatchReportsTheTargetUntilTheStationTakesIt) {
  Load();
  Mlink2CoreAxis* axis = ServoOn();
  board->SetMaxStep(100);
  axis->control |= Mlink2CoreAxis::kMotionRequest;
  axis->target = 1000;
  Cycles(3);
  axis->control |= Mlink2CoreAxis::kLatchRequest;
  Cycles(3);
  EXPECT_EQ(Device()->Link().Station(0).current, kMlink2Latch);
  EXPECT_LT(board->Position(1), 1000);
  EXPECT_EQ(axis->actual, 1000);  // armed, not taken: the target
  board->FireLatch(1);
  const int32_t latchedAt = board->Position(1) + 100;  // the next cycle's position
  Cycles(3);
  EXPECT_EQ(axis->latchDone, 1u);
  EXPECT_EQ(axis->latched, latchedAt);
  EXPECT_EQ(axis->control & Mlink2CoreAxis::kLatchRequest, 0u);
  EXPECT_EQ(Device()->Link().Station(0).current, kMlink2Interpolate);
}

TEST_F(YaskawaII, ACloseAndAnOpenWithoutAStopDisconnectAndConnectAgain) {
  Load();
  ServoOn();
  board->ClearCommands();
  CloseDevice();
  Cycles(2);
  EXPECT_EQ(Taken(1), (Commands{0x30, 0x0F}));
  EXPECT_EQ(Taken(2), (Commands{0x30}));  // a station no axis used keeps its commands
  EXPECT_GT(core.Ticks(), 0);             // the cycle goes on after the close
  board->ClearCommands();
  Open();
  EXPECT_EQ(Device()->Link().Station(0).current, kMlink2Waiting);
  Cycles(8);
  const Commands again = Taken(1);
  EXPECT_EQ(Prefix(again, 0, 1), (Commands{0x0F}));
  EXPECT_EQ(Prefix(again, 1, 6), kSmonSequence);
}

TEST_F(YaskawaII, RequestsAnswerTheirWords) {
  Load();
  Open();
  EXPECT_EQ(ReplyWord(Ioctl(handle, static_cast<uint32_t>(YaskawaCode::ReadValue),
                            RequestWords(0, 7), 8)),
            0u);
  ASSERT_TRUE(Ioctl(handle, static_cast<uint32_t>(YaskawaCode::SetCycleSetting),
                    RequestWords(0, 0xABCDFFFF), 0)
                  .ok);
  EXPECT_EQ(ReplyWord(Ioctl(handle, static_cast<uint32_t>(YaskawaCode::GetCycleSetting),
                            RequestWords(0, 0), 8)),
            0xFFFFu);  // 16 bits kept, zero-extended
  EXPECT_NE(ReplyWord(Ioctl(handle, static_cast<uint32_t>(YaskawaCode::RegisterMapping),
                            RequestWords(0, 0), 8)),
            0u);
  EXPECT_NE(ReplyWord(Ioctl(handle, static_cast<uint32_t>(YaskawaCode::MapBoardBuffer),
                            RequestWords(0, 0), 8)),
            0u);
  EXPECT_FALSE(Ioctl(handle, static_cast<uint32_t>(YaskawaCode::SetCycleSetting), {1, 2}, 0).ok);
}

// ---- the EtherCAT tables the boards carry ----

uint8_t* CarriedRecord(uint32_t kind, uint32_t index) {
  return reinterpret_cast<uint8_t*>(ResolveIoPoint((kind << 24) | index));
}

// A line that is not valid (here: none at all) has nothing in its slots: the records keep
// what they had, the slots what they had, and the core still ticks.
TEST_F(YaskawaII, WhileTheBusIsNotValidTheInterruptTicksAndLeavesTheTables) {
  Load();
  DriverState& s = machine.State();
  EXPECT_EQ(s.BoardCycleFlag, 1u);
  ASSERT_NE(Device()->Master(), nullptr);
  Open();
  // Slave entry 1 takes the slot at 800; drive entry 2 the one after entry 1's unused 5 bytes.
  uint8_t* slave = CarriedRecord(13, 1);
  uint8_t* drive = CarriedRecord(30, 2);
  ASSERT_NE(slave, nullptr);
  ASSERT_NE(drive, nullptr);
  StoreRecord<uint32_t>(slave + kSlaveRecordInput, 0x7777);
  StoreRecord<int32_t>(drive + kDriveRecordActual, 4242);
  StoreRecord<uint16_t>(drive + kDriveRecordStatus, 0x0237);
  std::memset(FieldBusOutputImage + kEcatSlotBase, 0, 16);
  StoreRecord<uint16_t>(FieldBusInputImage + 801, 0x1234);
  StoreRecord<int32_t>(FieldBusInputImage + 805, 0);
  StoreRecord<uint16_t>(FieldBusInputImage + 809, 0);
  core.SetTickAction([&] {
    StoreRecord<uint32_t>(slave + kSlaveRecordOutput, 0xBEEF);
    drive[kDriveRecordFlags] = 1;
  });
  Cycles(2);
  EXPECT_EQ(core.Ticks(), 2);
  EXPECT_EQ(Device()->Master()->Readiness(), 0u);
  EXPECT_EQ(LoadRecord<uint32_t>(slave + kSlaveRecordInput), 0x7777u);
  EXPECT_EQ(LoadRecord<int32_t>(drive + kDriveRecordActual), 4242);  // not the slot's 0
  EXPECT_EQ(LoadRecord<uint16_t>(drive + kDriveRecordStatus), 0x0237);
  EXPECT_EQ(LoadRecord<uint16_t>(FieldBusOutputImage + 803), 0);
  EXPECT_EQ(LoadRecord<uint16_t>(FieldBusOutputImage + 809), 0);
}

TEST_F(YaskawaII, FamilyAMovesAroundTheTickAndItsEventsAndWordAreServed) {
  Load();
  Open();
  AxisModuleFamilies& m = *machine.State().AxisModules;
  auto* channel =
      reinterpret_cast<AxisChannelRecord*>(CarriedRecord(25, 1));  // module 0, channel 1
  ASSERT_EQ(m.moduleCountA, 1);
  ASSERT_EQ(channel, &m.a[0].records[0]);
  win32::HANDLE interrupts = win32::CreateEvent(false, false);
  ASSERT_TRUE(
      Ioctl(handle, 0x222044, driver_testing::Bytes(VosDrvEventRegistration{3, interrupts}), 0).ok);
  m.a[0].outputWords[1] = 0x4321;  // the tick's output word reaches the frame's table after it
  Cycles(1);
  EXPECT_EQ(m.tableA[0].outputWords[1], 0x4321);
  EXPECT_NE(win32::WaitForSingleObject(interrupts, 0), win32::WaitResult::Object0);
  m.a[0].interruptCount = 2;  // a module's interrupts: the field-module event, then taken
  Cycles(1);
  EXPECT_EQ(win32::WaitForSingleObject(interrupts, 0), win32::WaitResult::Object0);
  EXPECT_EQ(m.a[0].interruptCount, 0);
  Cycles(1);
  EXPECT_NE(win32::WaitForSingleObject(interrupts, 0), win32::WaitResult::Object0);
  win32::CloseHandle(interrupts);

  m.a[0].interruptBytes = 3;
  m.a[0].validWords = 2;
  m.a[0].errorCount = 0x0102;
  const uint32_t events = static_cast<uint32_t>(YaskawaCode::ReadModuleEvents);
  Answer first = Ioctl(handle, events, std::vector<uint8_t>(520, 0), 520);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.returned, kYaskawaModuleEventBytes);
  EXPECT_EQ(first.out[8], 3);
  EXPECT_EQ(first.out[24], 2);
  EXPECT_EQ(first.out[40], 0x02);
  EXPECT_EQ(first.out[41], 0x01);
  EXPECT_EQ(Ioctl(handle, events, std::vector<uint8_t>(520, 0), 520).out[8], 0);  // taken

  ASSERT_TRUE(
      Ioctl(handle, static_cast<uint32_t>(YaskawaCode::ModuleWord), RequestWords(0, 0x5A5A), 0).ok);
  EXPECT_EQ(m.a[0].configWord, 0x5A5A);
}

TEST_F(YaskawaII, TheMastersRequestsAreServedAndShortOnesRefused) {
  Load();
  Open();
  EcatMasterCore* master = Device()->Master();
  ASSERT_NE(master, nullptr);
  const auto code = [](EcatRequestCode c) { return static_cast<uint32_t>(c); };
  EXPECT_FALSE(Ioctl(handle, code(EcatRequestCode::LoadRemapTables), {0, 0, 0, 0}, 1).ok);
  EXPECT_EQ(master->Readiness(), 0u);
  const Answer remap = Ioctl(handle, code(EcatRequestCode::LoadRemapTables),
                             std::vector<uint8_t>(kRemapRequestBytes, 0), 1);
  ASSERT_TRUE(remap.ok);
  EXPECT_EQ(remap.out[0], 1);
  EXPECT_EQ(master->Readiness(), kEcatConfigured);
  EXPECT_EQ(Ioctl(handle, code(EcatRequestCode::Probe), {}, 1).out[0], 1);
  // Adapter names whose count says more than the input holds: nothing stored.
  EXPECT_FALSE(Ioctl(handle, code(EcatRequestCode::LoadAdapterNames), RequestWords(2, 0), 1).ok);
  ASSERT_TRUE(Ioctl(handle, code(EcatRequestCode::BusStop), {}, 0).ok);
  EXPECT_EQ(master->Readiness(), 0u);
}

TEST_F(YaskawaII, WhileTheMasterIsConfiguredTheDeferredRoutineExchangesNoImage) {
  Load();
  Open();
  DriverState& s = machine.State();
  ASSERT_TRUE(Ioctl(handle, 0x224860, RequestWords(0, 16), 0).ok);  // 16 output bytes
  ASSERT_NE(s.ExchangeArea, nullptr);
  s.ExchangeArea->inUse = 1;
  FieldBusOutputImage[0] = 0x5A;
  Cycles(2);
  EXPECT_EQ(s.ExchangeArea->outputs[0], 0x5A);
  EXPECT_EQ(s.ExchangeArea->outputsGiven, 1);

  EcatMasterCore* master = Device()->Master();
  ASSERT_TRUE(Ioctl(handle, static_cast<uint32_t>(EcatRequestCode::LoadRemapTables),
                    std::vector<uint8_t>(kRemapRequestBytes, 0), 1)
                  .ok);
  ASSERT_NE(master->Readiness(), 0u);
  s.ExchangeArea->outputsGiven = 0;
  FieldBusOutputImage[0] = 0xA5;
  Cycles(3);
  EXPECT_EQ(s.ExchangeArea->outputs[0], 0x5A);
  EXPECT_EQ(s.ExchangeArea->outputsGiven, 0);
  EXPECT_EQ(core.Ticks(), 5);  // the board's interrupt still runs the core
}

TEST_F(YaskawaII, AnAxisAboveTheLinksEightStationsBindsNothing) {
  Load();
  EXPECT_NE(Bind(8), nullptr);
  const auto* nine = reinterpret_cast<const uint8_t*>(ResolveIoPoint((19u << 24) | 9u));
  EXPECT_EQ(nine, reinterpret_cast<const uint8_t*>(DummyCell));
}

// The real entry, then an exchange area made before any board starts, marked.
wdm::NTSTATUS EntryWithMarkedArea(wdm::DriverObject* driver, const std::string& path) {
  const wdm::NTSTATUS status = VelomarchFrameworkEntry(driver, path);
  if (DriverStateCell != nullptr) {
    AllocateExchangeArea(*DriverStateCell);
    DriverStateCell->ExchangeArea->outputs[0] = 0xEE;
  }
  return status;
}

TEST(YaskawaIIBoards, LaterBoardsReuseTheFirstsTablesAndTheFirstRenewsTheExchangeArea) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto first = std::make_shared<sim::YaskawaIIBoard>();
  auto second = std::make_shared<sim::YaskawaIIBoard>();
  ASSERT_EQ(machine
                .Load({ListedDevice(kYaskawaId, first), ListedDevice(kYaskawaId, second)},
                      &EntryWithMarkedArea)
                .devicesStarted,
            2u);
  DriverState& s = machine.State();
  auto* a = machine.DeviceAs<YaskawaIIDevice>("YaskawaIIDevice0");
  auto* b = machine.DeviceAs<YaskawaIIDevice>("YaskawaIIDevice1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->Master(), nullptr);
  EXPECT_EQ(a->Master(), b->Master());
  ASSERT_NE(s.ExchangeArea, nullptr);
  EXPECT_EQ(s.ExchangeArea->outputs[0], 0);  // renewed by the first board's start
  // One family-A module, declared after the open, moved by the second board's cycle too.
  win32::HANDLE h = win32::CreateFile("\\\\.\\YaskawaIIDevice0");
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  ASSERT_NE(CarriedRecord(25, 1), nullptr);
  ASSERT_EQ(s.AxisModules->moduleCountA, 1);
  s.AxisModules->a[0].outputWords[0] = 0x0042;
  ASSERT_TRUE(second->Cycle());
  EXPECT_EQ(s.AxisModules->tableA[0].outputWords[0], 0x0042);
  win32::CloseHandle(h);
  machine.Unload();  // the last board frees the set once (ASan sees a second free)
}

}  // namespace
