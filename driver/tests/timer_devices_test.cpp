// The two timer cycle devices on the manual clock, driven through the win32 device calls as
// the server and its field-bus modules drive them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "driver/board_devices.h"
#include "driver/core_services.h"
#include "driver/cycle_devices.h"
#include "driver/driver_cells.h"
#include "driver/driver_utilities.h"
#include "driver/field_bus_card.h"
#include "driver/io_resolvers.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/interrupt.h"
#include "platform/wdm/mdl.h"
#include "platform/wdm/pool.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"
#include "sim/cif_card.h"
#include "sim/hardware_timer.h"

namespace {

using driver_testing::Answer;
using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::RecordingCore;

constexpr uint32_t Code(TimerRequestCode code) { return static_cast<uint32_t>(code); }
constexpr uint32_t Code(DriverRequestCode code) { return static_cast<uint32_t>(code); }
constexpr uint32_t kPciBase = 0x380;

std::vector<uint8_t> Words(uint32_t word0, uint32_t word1) {
  return Bytes(TimerSetupWords{word0, word1});
}

TimerSetupWords WordsOf(const Answer& answer) {
  TimerSetupWords words{};
  std::memcpy(&words, answer.out.data(), sizeof words);
  return words;
}

// The base of both fixtures: a device opened, events the test can register.
class TimerDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (device != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(device);
    for (win32::HANDLE event : events) win32::CloseHandle(event);
  }
  void Open(const char* name) {
    device = win32::CreateFile(name);
    ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  }
  win32::HANDLE Register(UserEventKind kind) {
    events.push_back(win32::CreateEvent(false, false));
    const Answer answer =
        Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
              Bytes(VosDrvEventRegistration{static_cast<int16_t>(kind), events.back()}), 0);
    EXPECT_TRUE(answer.ok);
    return events.back();
  }
  static bool Set(win32::HANDLE event) {
    return win32::WaitForSingleObject(event, 0) == win32::WaitResult::Object0;
  }
  bool RunCycleNow() { return Ioctl(device, Code(TimerRequestCode::RunCycleNow), {}, 0).ok; }
  void SetSizes(uint16_t read, uint16_t write) {
    ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::FieldBusReadSize),
                      Bytes(FieldBusSizeRequest{0, read, 0}), 0)
                    .ok);
    ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::FieldBusWriteSize),
                      Bytes(FieldBusSizeRequest{0, write, 0}), 0)
                    .ok);
  }

  RecordingCore core;
  DriverMachine machine;
  win32::HANDLE device = win32::INVALID_HANDLE_VALUE;
  std::vector<win32::HANDLE> events;
};

// ---- the periodic-timer device ----

class PeriodicDevice : public TimerDeviceTest {
 protected:
  void SetUp() override {
    pci = std::make_shared<sim::PortBoardCard>(true);
    const auto report = machine.Load(
        {ListedDevice("TIME_MS10000"), ListedDevice("PCI\\VEN_6666&DEV_0001", pci, kPciBase)});
    ASSERT_EQ(report.devicesStarted, 2u);
    Open("\\\\.\\VelomarchTimerDevice0");
  }
  std::shared_ptr<sim::PortBoardCard> pci;
};

TEST_F(PeriodicDevice, TicksOncePerMillisecondInTheCoreMutex) {
  machine.Clock().AdvanceUs(999);
  EXPECT_EQ(core.Ticks(), 0);
  machine.Clock().AdvanceUs(1);
  EXPECT_EQ(core.Ticks(), 1);
  machine.Clock().AdvanceMs(9);
  EXPECT_EQ(core.Ticks(), 10);
  EXPECT_EQ(core.TicksInCoreMutex(), 10);
}

TEST_F(PeriodicDevice, AfterRunCycleNowOneMoreTimedCycleThenOnlyRequestsUntilCreate) {
  machine.Clock().AdvanceMs(2);
  ASSERT_EQ(core.Ticks(), 2);
  EXPECT_TRUE(RunCycleNow());
  EXPECT_EQ(core.Ticks(), 3);
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(core.Ticks(), 4);  // the expiry already armed
  machine.Clock().AdvanceMs(20);
  EXPECT_EQ(core.Ticks(), 4);
  EXPECT_TRUE(RunCycleNow());
  EXPECT_TRUE(RunCycleNow());
  EXPECT_EQ(core.Ticks(), 6);
  machine.Clock().AdvanceMs(5);
  EXPECT_EQ(core.Ticks(), 6);

  const win32::HANDLE again = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
  ASSERT_NE(again, win32::INVALID_HANDLE_VALUE);
  machine.Clock().AdvanceMs(3);
  EXPECT_EQ(core.Ticks(), 9);
  win32::CloseHandle(again);
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(core.Ticks(), 10);  // a close leaves the chain running
}

TEST_F(PeriodicDevice, PlcSignalEveryCycleAndEveryRequest) {
  const win32::HANDLE plc = Register(UserEventKind::PlcSignal);
  const win32::HANDLE motion = Register(UserEventKind::Motion);
  for (int cycle = 0; cycle < 3; ++cycle) {
    machine.Clock().AdvanceMs(1);
    EXPECT_TRUE(Set(plc)) << cycle;
  }
  EXPECT_FALSE(Set(motion));
  core.SetTickAction([] { MotionSignalFlag.store(1); });
  EXPECT_TRUE(RunCycleNow());
  EXPECT_TRUE(Set(plc));
  EXPECT_TRUE(Set(motion));
  EXPECT_EQ(MotionSignalFlag.load(), 0u);
}

TEST_F(PeriodicDevice, CyclePeriodInMicrosecondsAppliesFromTheNextRearm) {
  machine.Clock().AdvanceMs(1);  // re-armed for 2 ms
  ASSERT_TRUE(Ioctl(device, Code(TimerRequestCode::SetCyclePeriod), Words(0, 2000), 0).ok);
  EXPECT_EQ(TimerCycleDevice::Shared()->cycleValue.load(), 2000);
  EXPECT_EQ(machine.Kernel().TimerResolutionRequest(), 0u);
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(core.Ticks(), 2);  // due at 2 ms, re-armed 2 ms on
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(core.Ticks(), 2);
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(core.Ticks(), 3);

  // Below 1 ms a finer timer resolution is asked for: 1% of the period in 100-ns units.
  ASSERT_TRUE(Ioctl(device, Code(TimerRequestCode::SetCyclePeriod), Words(0, 500), 0).ok);
  EXPECT_EQ(machine.Kernel().TimerResolutionRequest(), 50u);
  machine.Clock().AdvanceMs(2);  // the 2 ms expiry, then 0.5 ms each
  EXPECT_EQ(core.Ticks(), 4);
  machine.Clock().AdvanceUs(1500);
  EXPECT_EQ(core.Ticks(), 7);

  // A period of no time is refused and the last one kept.
  for (uint32_t bad : {0u, 0xFFFFFFFBu}) {
    const Answer answer = Ioctl(device, Code(TimerRequestCode::SetCyclePeriod), Words(0, bad), 0);
    EXPECT_FALSE(answer.ok) << bad;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter);
  }
  EXPECT_EQ(TimerCycleDevice::Shared()->cyclePeriodUs.load(), 500);
  ASSERT_TRUE(Ioctl(device, Code(TimerRequestCode::SetCyclePeriod), Words(0, 10000), 0).ok);
  EXPECT_EQ(machine.Kernel().TimerResolutionRequest(), 0u);
}

uint32_t PulseTotal(win32::HANDLE device, uint32_t selector, uint32_t before = 0) {
  const Answer answer =
      Ioctl(device, Code(TimerRequestCode::ReadDriverValue), Words(selector, before), 8);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 8u);
  return WordsOf(answer).word1;
}

TEST_F(PeriodicDevice, TimerPciCountersAddAcrossTheWrap) {
  machine.Clock().AdvanceMs(1);  // set-up cycle: counters in mode 4, readings taken as base
  EXPECT_EQ(pci->Board().CounterMode(0), 4);
  EXPECT_EQ(PulseTotal(device, 1), 0u);
  // Raw readings are the complement of the down-count: count 0 reads 65535.
  pci->Board().Pulse(0, pci->Board().Count(0));
  machine.Clock().AdvanceMs(1);
  const uint32_t atTop = PulseTotal(device, 1);
  pci->Board().Pulse(0, 4);  // raw 65535 -> 3
  pci->Board().Pulse(2, 7);
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(PulseTotal(device, 1), atTop + 4);
  EXPECT_EQ(PulseTotal(device, 3), 7u);
  EXPECT_EQ(PulseTotal(device, 2), 0u);
  EXPECT_EQ(PulseTotal(device, 4), 0u);  // no second card

  // Other selectors leave offset 4 as it came.
  for (uint32_t selector : {0u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(PulseTotal(device, selector, 0xDEADBEEF), 0xDEADBEEFu) << selector;
  }
}

EcatExchangeArea* MapExchangeArea(win32::HANDLE device) {
  const Answer answer = Ioctl(device, Code(TimerRequestCode::MapEcatExchangeArea), Words(0, 0), 8);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 8u);
  const std::span<uint8_t> bytes = win32::ResolveMappedBytes(WordsOf(answer).word1);
  EXPECT_GE(bytes.size(), kExchangeAreaBytes);
  if (bytes.size() < kExchangeAreaBytes) return nullptr;
  return reinterpret_cast<EcatExchangeArea*>(bytes.data());
}

TEST_F(PeriodicDevice, MappedExchangeAreaStartsEmptyWithItsSizes) {
  EcatExchangeArea* area = MapExchangeArea(device);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->inUse, 0);
  EXPECT_EQ(area->inputSize, 1024u);
  EXPECT_EQ(area->outputSize, 1024u);
  EXPECT_EQ(area->inputAccess, 0);
  // Mapping again ends the old mapping and clears the area.
  area->inUse = 1;
  area->inputs[0] = 9;
  const uint32_t first =
      WordsOf(Ioctl(device, Code(TimerRequestCode::MapEcatExchangeArea), Words(0, 0), 8)).word1;
  EXPECT_TRUE(win32::ResolveMappedBytes(first).size() >= kExchangeAreaBytes);
  EcatExchangeArea* again = MapExchangeArea(device);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(win32::ResolveMappedBytes(first).empty());
  EXPECT_EQ(again->inUse, 0);
  EXPECT_EQ(again->inputs[0], 0);
}

TEST_F(PeriodicDevice, ExchangeHalvesFollowTheirAccessCounts) {
  SetSizes(2048, 2048);  // each copy is still bounded by its 1024-byte half
  EcatExchangeArea* area = MapExchangeArea(device);
  ASSERT_NE(area, nullptr);
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(area->inputsTaken, 0);  // not in use: nothing exchanged

  area->inUse = 1;
  std::memset(area->inputs, 0x5A, sizeof area->inputs);
  std::memset(FieldBusOutputImage, 0x3C, sizeof FieldBusOutputImage);
  area->inputAccess = 1;  // the module holds the input half
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(FieldBusInputImage[0], 0);
  EXPECT_EQ(area->inputsTaken, 0);
  EXPECT_EQ(area->inputAccess, 1);
  EXPECT_EQ(area->outputs[1023], 0x3C);
  EXPECT_EQ(area->outputsGiven, 1);

  area->inputAccess = 0;
  machine.Clock().AdvanceMs(1);
  EXPECT_EQ(FieldBusInputImage[0], 0x5A);
  EXPECT_EQ(FieldBusInputImage[1023], 0x5A);
  EXPECT_EQ(FieldBusInputImage[1024], 0);
  EXPECT_EQ(area->inputsTaken, 1);

  area->outputAccess = 1;
  area->outputsGiven = 0;
  std::memset(FieldBusOutputImage, 0x77, sizeof FieldBusOutputImage);
  EXPECT_TRUE(RunCycleNow());
  EXPECT_EQ(area->outputs[0], 0x3C);
  EXPECT_EQ(area->outputsGiven, 0);
}

// A module whose axes the driver interpolates (drive 2 here, drive 1 not declared: its slot at
// byte 805) hands the positions over through the exchange area and asks for the cycle: the
// requested cycle copies the drive slot into the record and the record's command back out,
// with no EtherCAT bus valid; a timed cycle copies nothing. With a master made (its bus not
// started) the requested cycle goes through the master's table.
TEST_F(PeriodicDevice, RequestedCycleCopiesTheDriveTableWithNoBus) {
  SetSizes(1024, 1024);
  EcatExchangeArea* area = MapExchangeArea(device);
  ASSERT_NE(area, nullptr);
  area->inUse = 1;
  auto* record = reinterpret_cast<uint8_t*>(ResolveIoPoint((30u << 24) | 2u));
  ASSERT_NE(record, nullptr);
  uint16_t mode = 1;  // as the core's binding of its axis sets it: send the target
  std::memcpy(record + 36, &mode, 2);
  int32_t target = 0;
  core.SetTickAction([&] {
    std::memcpy(record + 26, &target, 4);
    record[38] = 1;  // enabled
  });
  auto exchanged = [&](int32_t actual) {
    std::memcpy(area->inputs + 805, &actual, 4);
    return std::pair{LoadRecord<int32_t>(record), LoadRecord<int32_t>(area->outputs + 805)};
  };

  target = 555;
  EXPECT_EQ(exchanged(1111), (std::pair{0, 0}));
  machine.Clock().AdvanceMs(1);  // a timed cycle: no bus, nothing copied
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(LoadRecord<int32_t>(record), 0);
  EXPECT_EQ(LoadRecord<int32_t>(area->outputs + 805), 0);

  const struct {
    const char* path;
    int32_t actual, target;
  } cycles[] = {{"no master", 2222, 777}, {"master made", -3333, -888}};
  for (const auto& c : cycles) {
    if (c.path == cycles[1].path) {
      const Answer reset =
          Ioctl(device, Code(TimerRequestCode::EcatReset), std::vector<uint8_t>(24576, 0), 1);
      ASSERT_TRUE(reset.ok);
      ASSERT_NE(TimerCycleDevice::Shared()->ecat, nullptr);
    }
    target = c.target;
    exchanged(c.actual);
    ASSERT_TRUE(RunCycleNow()) << c.path;
    EXPECT_EQ(LoadRecord<int32_t>(record), c.actual) << c.path;
    EXPECT_EQ(LoadRecord<int32_t>(area->outputs + 805), c.target) << c.path;
    EXPECT_EQ(LoadRecord<uint16_t>(area->outputs + 809), 0x1F) << c.path;
    EXPECT_EQ(LoadRecord<int32_t>(area->outputs + 800), 0) << c.path << ": drive 1's slot";
  }
}

// A module thread fills whole input halves with one value per round and checks the output
// halves, while the cycle copies both ways; neither side may ever see a mixed half.
TEST_F(PeriodicDevice, ExchangeHalvesAreNeverTornUnderAModuleThread) {
  SetSizes(1024, 1024);
  EcatExchangeArea* area = MapExchangeArea(device);
  ASSERT_NE(area, nullptr);
  area->inUse = 1;

  auto uniform = [](const uint8_t* bytes) {
    for (size_t i = 1; i < kExchangeHalfBytes; ++i) {
      if (bytes[i] != bytes[0]) return false;
    }
    return true;
  };
  std::atomic<int> coreMixed{0};
  std::atomic<int> cycle{0};
  core.SetTickAction([&] {
    if (!uniform(FieldBusInputImage)) coreMixed.fetch_add(1);
    std::memset(FieldBusOutputImage, static_cast<uint8_t>(cycle.fetch_add(1)), kExchangeHalfBytes);
  });

  std::atomic<bool> stop{false};
  std::atomic<int> moduleMixed{0};
  std::atomic<int> moduleRounds{0};
  std::thread module([&] {
    uint8_t value = 1;
    while (!stop.load()) {
      {
        ExchangeHalfAccess access(area->inputAccess);
        if (access.Granted()) std::memset(area->inputs, value++, kExchangeHalfBytes);
      }
      {
        ExchangeHalfAccess access(area->outputAccess);
        if (access.Granted() && !uniform(area->outputs)) moduleMixed.fetch_add(1);
      }
      moduleRounds.fetch_add(1);
    }
  });
  while (cycle.load() < 3000 || moduleRounds.load() < 3000) machine.Clock().AdvanceMs(1);
  stop = true;
  module.join();
  EXPECT_EQ(coreMixed.load(), 0);
  EXPECT_EQ(moduleMixed.load(), 0);
  EXPECT_EQ(area->inputAccess, 0);
  EXPECT_EQ(area->outputAccess, 0);
}

EcatMailboxRecord Mailbox(uint8_t operation, int16_t index, uint16_t subIndex, uint16_t length,
                          std::initializer_list<uint8_t> data = {}) {
  EcatMailboxRecord record{};
  record.node = 3;
  record.operation = operation;
  record.index = index;
  record.subIndex = subIndex;
  record.length = length;
  size_t i = 0;
  for (uint8_t byte : data) record.data[i++] = byte;
  return record;
}

EcatMailboxRecord Send(win32::HANDLE device, const EcatMailboxRecord& record) {
  const Answer answer =
      Ioctl(device, Code(TimerRequestCode::EcatMailboxRequest), Bytes(record), 520);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 520u);
  EcatMailboxRecord reply{};
  std::memcpy(&reply, answer.out.data(), sizeof reply);
  return reply;
}

TEST_F(PeriodicDevice, MailboxLocalOperationsAndTheirBounds) {
  MailboxLocalBlocks& local = TimerCycleDevice::Shared()->modules->service;
  for (uint8_t i = 0; i < 32; ++i) local.readBlock[i] = static_cast<uint8_t>(0xA0 + i);

  EXPECT_EQ(Send(device, Mailbox(1, -10, 0, 1, {5})).operation, 0x01);
  EXPECT_EQ(local.switchWord, 1);
  EXPECT_EQ(Send(device, Mailbox(1, -10, 0, 1, {0})).operation, 0x01);
  EXPECT_EQ(local.switchWord, 0);

  EXPECT_EQ(Send(device, Mailbox(1, -11, 4, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})).operation,
            0x01);
  EXPECT_EQ(local.writeBlock[3], 0);
  EXPECT_EQ(local.writeBlock[4], 1);
  EXPECT_EQ(local.writeBlock[15], 12);

  const EcatMailboxRecord read = Send(device, Mailbox(2, -11, 30, 2));
  EXPECT_EQ(read.operation, 0x02);
  EXPECT_EQ(read.data[0], 0xA0 + 30);
  EXPECT_EQ(read.data[1], 0xA0 + 31);
  EXPECT_EQ(read.data[2], 0);
  EXPECT_EQ(read.node, 3);  // the request comes back as it went, but for its result

  // Past a block nothing is copied: the write block is 16 bytes, the read block 32.
  struct Refusal {
    const char* what;
    EcatMailboxRecord record;
    uint8_t result;
  } refusals[] = {
      {"write 13 at 4", Mailbox(1, -11, 4, 13, {0xEE}), 0xF1},
      {"write 1 at 16", Mailbox(1, -11, 16, 1, {0xEE}), 0xF1},
      {"write at 65535", Mailbox(1, -11, 65535, 2, {0xEE}), 0xF1},
      {"read 3 at 30", Mailbox(2, -11, 30, 3), 0xF2},
      {"read 600 at 0", Mailbox(2, -11, 0, 600), 0xF2},
  };
  for (const Refusal& r : refusals) {
    const EcatMailboxRecord reply = Send(device, r.record);
    EXPECT_EQ(reply.operation, r.result) << r.what;
    EXPECT_EQ(reply.data[0], r.record.data[0]) << r.what;
  }
  EXPECT_EQ(local.writeBlock[4], 1);
  EXPECT_EQ(local.writeBlock[15], 12);
}

TEST_F(PeriodicDevice, MailboxWithoutADriveTableAnswersItsResults) {
  struct Case {
    uint8_t operation;
    int16_t index;
    uint8_t result;
  } cases[] = {
      {18, 3, 0x00}, {17, 3, 0x00}, {18, -100, 0x00}, {17, -4, 0x00}, {2, 3, 0xF2},   {2, -4, 0xF2},
      {1, 3, 0xF1},  {1, -4, 0xF1}, {9, 3, 9},        {7, -11, 7},    {2, -10, 0x02},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(device, Mailbox(c.operation, c.index, 0, 4, {1, 2, 3, 4})).operation, c.result)
        << int(c.operation) << " " << c.index;
  }
}

SharedAreaView MapShared(win32::HANDLE device, uint32_t operation, uint32_t size,
                         uint32_t* address) {
  const Answer answer =
      Ioctl(device, Code(TimerRequestCode::MapSharedArea), Words(operation, size), 8);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 8u);
  *address = WordsOf(answer).word1;
  return GetDriverSharedArea();
}

TEST_F(PeriodicDevice, SharedAreaIsCreatedOnceAndReleased) {
  uint32_t address = 1;
  EXPECT_EQ(MapShared(device, 1, 0, &address).bytes, nullptr);
  EXPECT_EQ(address, 0u);
  MapShared(device, 1, 16 * 1024 * 1024 + 1, &address);
  EXPECT_EQ(address, 0u);

  const SharedAreaView view = MapShared(device, 1, 4096, &address);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(view.size, 4096u);
  std::span<uint8_t> mapped = win32::ResolveMappedBytes(address);
  ASSERT_GE(mapped.size(), 4096u);
  EXPECT_EQ(mapped.data(), view.bytes);
  EXPECT_EQ(mapped[4095], 0);
  mapped[0] = 0x42;

  // A second create keeps the area the server may still use.
  uint32_t second = 1;
  EXPECT_EQ(MapShared(device, 1, 100, &second).bytes, view.bytes);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(win32::ResolveMappedBytes(address)[0], 0x42);
  // Another operation changes nothing and leaves offset 4 as it came.
  EXPECT_EQ(MapShared(device, 2, 77, &second).bytes, view.bytes);
  EXPECT_EQ(second, 77u);

  EXPECT_EQ(MapShared(device, 0xFFFFFFFF, 0, &second).bytes, nullptr);
  EXPECT_EQ(second, 0u);
  EXPECT_TRUE(win32::ResolveMappedBytes(address).empty());
  // After a release a new area can be made.
  EXPECT_NE(MapShared(device, 1, 64, &address).bytes, nullptr);
  EXPECT_NE(address, 0u);
  win32::CloseHandle(device);  // the close releases it
  device = win32::INVALID_HANDLE_VALUE;
  EXPECT_EQ(GetDriverSharedArea().bytes, nullptr);
  EXPECT_TRUE(win32::ResolveMappedBytes(address).empty());
}

// The kernel master's requests reach the master: each answers its result byte, bad input a
// clear status, and a bus start without an adapter of the master's address answers 1 with
// the carrier left off (no step ever runs).
TEST_F(PeriodicDevice, MasterRequestsReachTheKernelMaster) {
  auto result = [&](TimerRequestCode code, const std::vector<uint8_t>& in) {
    return Ioctl(device, Code(code), in, std::max<uint32_t>(static_cast<uint32_t>(in.size()), 1));
  };
  EXPECT_EQ(result(TimerRequestCode::EcatProbe, {0}).out[0], 1);
  EXPECT_FALSE(result(TimerRequestCode::EcatReset, std::vector<uint8_t>(24575, 0)).ok);
  const Answer remap = result(TimerRequestCode::EcatReset, std::vector<uint8_t>(24576, 0));
  EXPECT_TRUE(remap.ok);
  EXPECT_EQ(remap.out[0], 1);
  EXPECT_EQ(remap.returned, 1u);
  EXPECT_EQ(result(TimerRequestCode::EcatOpen, {2, 0, 0, 0, 0, 1}).out[0], 1);     // the MAC alone
  EXPECT_EQ(result(TimerRequestCode::EcatOpen, {2, 0, 0, 0, 0, 1, 9}).out[0], 0);  // corrupt
  std::vector<uint8_t> eight(4 + 8 * 512, 0);
  eight[0] = 8;
  EXPECT_EQ(result(TimerRequestCode::EcatAdapterNames, eight).out[0], 0);  // room for 7
  std::vector<uint8_t> shortList(4 + 512, 0);
  shortList[0] = 2;
  EXPECT_FALSE(result(TimerRequestCode::EcatAdapterNames, shortList).ok);
  shortList[0] = 1;
  EXPECT_EQ(result(TimerRequestCode::EcatAdapterNames, shortList).out[0], 1);
  const Answer init = Ioctl(device, Code(TimerRequestCode::EcatBusInit), {0}, 4);
  EXPECT_TRUE(init.ok);
  EXPECT_EQ(init.out[0], 1);
  EXPECT_EQ(TimerCycleDevice::Shared()->pacing[0], 0);
  ASSERT_NE(TimerCycleDevice::Shared()->ecat, nullptr);
  // Configured by the remap tables, but no carrier: the corrupt area left no device.
  EXPECT_EQ(TimerCycleDevice::Shared()->ecat->Readiness(), kEcatConfigured);
  const Answer close = Ioctl(device, Code(TimerRequestCode::EcatClose), {}, 0);
  EXPECT_TRUE(close.ok);
  EXPECT_EQ(close.returned, 0u);
  for (TimerRequestCode code :
       {TimerRequestCode::EcatModuleRequestA, TimerRequestCode::EcatModuleRequestB}) {
    const Answer answer = Ioctl(device, Code(code), Words(0, 1), 8);
    EXPECT_TRUE(answer.ok) << std::hex << Code(code);
    EXPECT_EQ(answer.returned, 0u) << std::hex << Code(code);
  }
  const Answer states =
      Ioctl(device, Code(TimerRequestCode::ReadEcatModuleStates), Words(0, 0), 81);
  EXPECT_TRUE(states.ok);
  EXPECT_EQ(states.returned, 81u);
  const Answer status = Ioctl(device, Code(TimerRequestCode::ReadCycleStatusWord), {}, 8);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.returned, 8u);
  EXPECT_EQ(WordsOf(status).word1, 0u);
}

// 0x224844 reports the modules' counts: family A's interrupt bytes (then cleared) and error
// counts, family B's lost-answer bytes (then cleared) and counts, B's over A's from byte 40.
TEST_F(PeriodicDevice, ModuleStatesReportTheModulesCountsAndClearTheirBytes) {
  ASSERT_NE(ResolveIoPoint(0x19010001u), 0u);  // family A, module 1
  ASSERT_NE(ResolveIoPoint(0x23000001u), 0u);  // family B, module 0
  AxisModuleFamilies& modules = *TimerCycleDevice::Shared()->modules;
  modules.a[1].interruptBytes = 3;
  modules.a[1].errorCount = 0x10007;
  modules.b[0].lostAnswerByte = 2;
  modules.b[0].lostAnswers = 5;
  Answer states = Ioctl(device, Code(TimerRequestCode::ReadEcatModuleStates),
                        std::vector<uint8_t>(520, 0), 520);
  ASSERT_TRUE(states.ok);
  EXPECT_EQ(states.returned, 81u);
  EXPECT_EQ(states.out[9], 3);
  EXPECT_EQ(states.out[24], 2);
  EXPECT_EQ(states.out[40] | states.out[41] << 8, 5);  // B's count over A's module 0
  EXPECT_EQ(states.out[42] | states.out[43] << 8, 7);  // A's module 1, its low 16 bits
  states = Ioctl(device, Code(TimerRequestCode::ReadEcatModuleStates), std::vector<uint8_t>(520, 0),
                 520);
  EXPECT_EQ(states.out[9], 0);
  EXPECT_EQ(states.out[24], 0);
  EXPECT_EQ(states.out[40] | states.out[41] << 8, 5);
}

// Short, non-empty buffers on fixed-size requests: refused, nothing read or written.
TEST_F(PeriodicDevice, ShortFixedSizeBuffersAreRefused) {
  struct Case {
    const char* what;
    uint32_t code;
    size_t in;
    uint32_t out;
  } cases[] = {
      {"cycle value in 7", Code(TimerRequestCode::SetCyclePeriod), 7, 0},
      {"read size in 7", Code(DriverRequestCode::FieldBusReadSize), 7, 0},
      {"write size in 7", Code(DriverRequestCode::FieldBusWriteSize), 7, 0},
      {"driver value in 7", Code(TimerRequestCode::ReadDriverValue), 7, 8},
      {"driver value out 7", Code(TimerRequestCode::ReadDriverValue), 8, 7},
      {"shared area in 7", Code(TimerRequestCode::MapSharedArea), 7, 8},
      {"shared area out 4", Code(TimerRequestCode::MapSharedArea), 8, 4},
      {"exchange area out 7", Code(TimerRequestCode::MapEcatExchangeArea), 8, 7},
      {"mailbox in 519", Code(TimerRequestCode::EcatMailboxRequest), 519, 520},
      {"mailbox out 519", Code(TimerRequestCode::EcatMailboxRequest), 520, 519},
      {"module states out 80", Code(TimerRequestCode::ReadEcatModuleStates), 8, 80},
      {"status word out 7", Code(TimerRequestCode::ReadCycleStatusWord), 0, 7},
      {"registration in 5", Code(DriverRequestCode::ComunicaEvento), 5, 0},
  };
  for (const Case& c : cases) {
    const Answer answer = Ioctl(device, c.code, std::vector<uint8_t>(c.in, 0x01), c.out);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter) << c.what;
    EXPECT_EQ(answer.returned, 0u) << c.what;
  }
  EXPECT_EQ(TimerCycleDevice::Shared()->cycleValue.load(), 1000);
  EXPECT_EQ(GetDriverSharedArea().bytes, nullptr);
  EXPECT_EQ(TimerCycleDevice::Shared()->modules->service.switchWord, 0);

  // No buffer at all: nothing to do, success.
  for (TimerRequestCode code :
       {TimerRequestCode::SetCyclePeriod, TimerRequestCode::MapSharedArea,
        TimerRequestCode::EcatMailboxRequest, TimerRequestCode::ReadDriverValue}) {
    const Answer answer = Ioctl(device, Code(code), {}, 0);
    EXPECT_TRUE(answer.ok) << std::hex << Code(code);
    EXPECT_EQ(answer.returned, 0u);
  }
  // 16 points announced in a 14-byte PLC record: refused before the core.
  std::vector<uint8_t> plc(14, 0);
  plc[0] = 4;
  plc[8] = 16;
  const Answer cut = Ioctl(device, Code(DriverRequestCode::HandlingPlc), plc, 0);
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, win32::Win32Error::InvalidParameter);
  EXPECT_TRUE(core.PlcEntries().empty());
}

// ---- the periodic device with a field-bus card ----

class PeriodicDeviceWithCard : public TimerDeviceTest {
 protected:
  void SetUp() override {
    auto cif = std::make_shared<sim::CifCard>();
    cif->SetAnswering(false);  // the test plays the card's answers
    const auto report = machine.Load({ListedDevice("TIME_MS10000"),
                                      ListedDevice("PCI\\VEN_10B5&DEV_9050&SUBSYS_108010B5", cif)});
    ASSERT_EQ(report.devicesStarted, 2u);
    card = machine.State().FieldBusCard;
    ASSERT_NE(card, nullptr);
    Open("\\\\.\\VelomarchTimerDevice0");
    SetSizes(8, 8);
    std::memset(card->InputArea(), 0x5A, 16);
    std::memset(FieldBusOutputImage, 0x33, 16);
  }
  uint8_t& CardFlags() { return card->ControlPage()[PublishedCard::kCardFlags]; }
  uint8_t& HostFlags() { return card->ControlPage()[PublishedCard::kHostFlags]; }
  PublishedCard* card = nullptr;
};

TEST_F(PeriodicDeviceWithCard, ExchangesOnlyWithARunningCardThatHasAnswered) {
  struct Case {
    const char* what;
    uint8_t cardFlags;
    uint8_t hostFlags;
    bool exchanged;
  } cases[] = {
      {"not running", 0x04, 0x00, false},
      {"not answered", 0x84, 0x04, false},
      {"running and answered", 0x84, 0x00, true},
  };
  for (const Case& c : cases) {
    std::memset(FieldBusInputImage, 0, 16);
    std::memset(card->OutputArea(), 0, 16);
    CardFlags() = c.cardFlags;
    HostFlags() = c.hostFlags;
    machine.Clock().AdvanceMs(1);  // the input exchange, then the output exchange
    EXPECT_EQ(FieldBusInputImage[7], c.exchanged ? 0x5A : 0) << c.what;
    EXPECT_EQ(FieldBusInputImage[8], 0) << c.what;
    EXPECT_EQ(card->OutputArea()[7], c.exchanged ? 0x33 : 0) << c.what;
    EXPECT_EQ(card->OutputArea()[8], 0) << c.what;
    // An answered card is handed back once; the same cycle's output exchange then waits.
    EXPECT_EQ(HostFlags(), c.exchanged ? (c.hostFlags ^ 0x04) : c.hostFlags) << c.what;
  }
}

// ---- the hardware-timer device ----

class HardwareTimerDevice : public TimerDeviceTest {
 protected:
  void SetUp() override {
    timer = std::make_shared<sim::HardwareTimer>();
    const auto report = machine.Load({ListedDevice("TIME_HW", timer)});
    ASSERT_EQ(report.devicesStarted, 1u);
  }
  std::shared_ptr<sim::HardwareTimer> timer;
};

TEST_F(HardwareTimerDevice, TicksPerInterruptOnlyOnceOpenedAndNotAfterARequest) {
  EXPECT_TRUE(timer->Fire());  // claimed, but no tick before the open
  EXPECT_EQ(core.Ticks(), 0);
  Open("\\\\.\\TimerHWDevice0");
  EXPECT_TRUE(timer->Fire());
  EXPECT_TRUE(timer->Fire());
  EXPECT_EQ(core.Ticks(), 2);
  EXPECT_EQ(core.TicksInCoreMutex(), 2);

  EXPECT_TRUE(RunCycleNow());
  EXPECT_EQ(core.Ticks(), 3);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(timer->Fire());
  EXPECT_EQ(core.Ticks(), 3);
  EXPECT_TRUE(RunCycleNow());
  EXPECT_EQ(core.Ticks(), 4);

  const win32::HANDLE again = win32::CreateFile("\\\\.\\TimerHWDevice0");
  ASSERT_NE(again, win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(timer->Fire());
  EXPECT_EQ(core.Ticks(), 5);
  win32::CloseHandle(again);
}

// With the kernel EtherCAT master configured, the interrupt no longer ticks the core: its
// deferred routine wakes the master's worker, which runs the cycle.
TEST_F(HardwareTimerDevice, AConfiguredMasterTakesTheCycleOver) {
  Open("\\\\.\\TimerHWDevice0");
  EXPECT_TRUE(timer->Fire());
  EXPECT_EQ(core.Ticks(), 1);
  const Answer remap =
      Ioctl(device, Code(TimerRequestCode::EcatReset), std::vector<uint8_t>(24576, 0), 1);
  ASSERT_TRUE(remap.ok);
  ASSERT_EQ(remap.out[0], 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(timer->Fire());
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(TimerCycleDevice::Shared()->ecat->Ticks(), 3u);
  EXPECT_TRUE(Ioctl(device, Code(TimerRequestCode::EcatClose), {}, 0).ok);
  EXPECT_TRUE(timer->Fire());  // stopped: the core ticks again
  EXPECT_EQ(core.Ticks(), 2);
}

TEST_F(HardwareTimerDevice, PlcSignalOnEveryRequestAndNeverOnTheInterruptPath) {
  Open("\\\\.\\TimerHWDevice0");
  const win32::HANDLE plc = Register(UserEventKind::PlcSignal);
  const win32::HANDLE motion = Register(UserEventKind::Motion);
  core.SetTickAction([] { MotionSignalFlag.store(1); });
  for (int i = 0; i < 150; ++i) timer->Fire();
  EXPECT_FALSE(Set(plc));
  EXPECT_TRUE(Set(motion));  // the deferred routine sets the motion event
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(RunCycleNow());
    EXPECT_TRUE(Set(plc)) << i;
    EXPECT_TRUE(Set(motion)) << i;
  }
}

TEST_F(HardwareTimerDevice, ExchangeAreaHalvesFromTheDeferredRoutine) {
  Open("\\\\.\\TimerHWDevice0");
  SetSizes(4, 4);
  EcatExchangeArea* area = MapExchangeArea(device);
  ASSERT_NE(area, nullptr);
  area->inUse = 1;
  std::memset(area->inputs, 0x21, 8);
  std::memset(FieldBusOutputImage, 0x12, 8);
  timer->Fire();
  EXPECT_EQ(area->outputs[3], 0x12);
  EXPECT_EQ(area->outputs[4], 0);
  EXPECT_EQ(FieldBusInputImage[3], 0x21);
  EXPECT_EQ(FieldBusInputImage[4], 0);
  EXPECT_EQ(area->inputsTaken, 1);
  EXPECT_EQ(area->outputsGiven, 1);
}

TEST_F(HardwareTimerDevice, CycleValueAndItsTimerResolution) {
  Open("\\\\.\\TimerHWDevice0");
  EXPECT_EQ(TimerCycleDevice::Shared()->cycleValue.load(), 1000);
  ASSERT_TRUE(Ioctl(device, Code(TimerRequestCode::SetCyclePeriod), Words(0, 500), 0).ok);
  EXPECT_EQ(TimerCycleDevice::Shared()->cycleValue.load(), 500);
  EXPECT_EQ(machine.Kernel().TimerResolutionRequest(), 50u);
  ASSERT_TRUE(Ioctl(device, Code(TimerRequestCode::SetCyclePeriod), Words(0, 1000), 0).ok);
  EXPECT_EQ(machine.Kernel().TimerResolutionRequest(), 0u);
  // The periodic timer's own requests are not served here.
  const Answer mailbox =
      Ioctl(device, Code(TimerRequestCode::EcatMailboxRequest), std::vector<uint8_t>(520, 0), 520);
  EXPECT_FALSE(mailbox.ok);
  EXPECT_EQ(mailbox.error, win32::Win32Error::InvalidParameter);
}

// A root device with no timer behind it starts, never ticks, and cycles on request.
TEST(HardwareTimerWithoutWindow, StaysStoppedAndCyclesOnlyOnRequest) {
  RecordingCore core;
  DriverMachine machine;
  ASSERT_EQ(machine.Load({ListedDevice("TIME_HW")}).devicesStarted, 1u);
  const win32::HANDLE device = win32::CreateFile("\\\\.\\TimerHWDevice0");
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(machine.DeviceAs<TimerHWDevice>("TimerHWDevice0")->Stopped());
  EXPECT_EQ(wdm::ConnectedInterruptCount(), 0u);
  EXPECT_TRUE(Ioctl(device, Code(TimerRequestCode::RunCycleNow), {}, 0).ok);
  EXPECT_EQ(core.Ticks(), 1);
  win32::CloseHandle(device);
}

// Both timer devices mapped their areas; unloading the driver leaves no block, descriptor or
// mapping behind, and a second load starts afresh.
TEST(TimerDevicesLifetime, UnloadReleasesTheAreasAndASecondLoadStartsAfresh) {
  RecordingCore core;
  DriverMachine machine;
  const size_t blocks = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  const size_t mdls = wdm::LiveMdlCount();
  const size_t mappings = win32::MappedAreaCount();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(machine
                  .Load({ListedDevice("TIME_MS10000"),
                         ListedDevice("TIME_HW", std::make_shared<sim::HardwareTimer>())})
                  .devicesStarted,
              2u);
    const win32::HANDLE periodic = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
    const win32::HANDLE hardware = win32::CreateFile("\\\\.\\TimerHWDevice1");
    ASSERT_NE(periodic, win32::INVALID_HANDLE_VALUE);
    ASSERT_NE(hardware, win32::INVALID_HANDLE_VALUE);
    EcatExchangeArea* area = MapExchangeArea(hardware);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->inputSize, 1024u);  // one area for both devices
    ASSERT_TRUE(Ioctl(periodic, Code(TimerRequestCode::MapSharedArea), Words(1, 256), 8).ok);
    EXPECT_EQ(GetDriverSharedArea().size, 256u);
    machine.Clock().AdvanceMs(2);
    EXPECT_EQ(core.Ticks(), 2 * (round + 1));
    win32::CloseHandle(hardware);
    const wdm::UnloadReport unload = machine.Unload();
    EXPECT_TRUE(unload.Clean()) << round;
    win32::CloseHandle(periodic);
    EXPECT_EQ(TimerCycleDevice::Shared(), nullptr);
    EXPECT_EQ(GetDriverSharedArea().bytes, nullptr);
    EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocks) << round;
    EXPECT_EQ(wdm::LiveMdlCount(), mdls) << round;
    EXPECT_EQ(win32::MappedAreaCount(), mappings) << round;
  }
}

}  // namespace
