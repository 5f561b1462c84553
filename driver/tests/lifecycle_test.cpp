// Load, use, unload, load again: the driver entry's known empty state, the WDM flag, the
// MDL holders, and nothing left behind by an unload.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/driver_cells.h"
#include "driver/driver_utilities.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/mdl.h"
#include "platform/wdm/pool.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"
#include "sim/quenby_board.h"

namespace {

using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;

// Taking the array by reference keeps its length, so sizeof covers all N elements byte by byte,
// padding included. A pointer parameter would shrink the check to the size of a pointer.
template <typename T, size_t N>
bool AllZero(const T (&array)[N]) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(array);
  for (size_t i = 0; i < sizeof array; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Fills the driver's global cells with nonzero values while no driver is loaded. If they read zero
// after the load, the load itself cleared them; without this step the first round would pass on
// memory that had been zero from the start.
void Dirty() {
  std::memset(DummyCell, 0x11, sizeof DummyCell);
  for (CavrelPlcImage& image : CavrelPlcImages) {
    std::memset(image.bytes, 0x22, sizeof image.bytes);
    image.used = 1;
    image.wordCount = 9;
  }
  std::memset(CoreDeviceTable8, 0x33, sizeof CoreDeviceTable8);
  std::memset(CoreDeviceTable32, 0x33, sizeof CoreDeviceTable32);
  std::memset(CoreChannelRecords, 0x44, sizeof CoreChannelRecords);
  std::memset(CoreSlotRecords, 0x55, sizeof CoreSlotRecords);
  std::memset(CoreStatusBytes, 0x66, sizeof CoreStatusBytes);
  std::memset(FieldBusInputImage, 0x77, sizeof FieldBusInputImage);
  MotionSignalFlag.store(3);
  ServiceSignalFlag.store(4);
  CoreBusyCounter.store(1);
  TickSourceFlags[1].store(1);
  AuxiliaryCards.cards[1].control[0] = 0x92;
}

// The counterpart of Dirty. It has to run between the load and Use, because the requests and ticks
// in Use may write to the same cells.
void ExpectDriverEntryTableZero() {
  EXPECT_TRUE(AllZero(DummyCell));
  for (const CavrelPlcImage& image : CavrelPlcImages) {
    EXPECT_TRUE(AllZero(image.bytes));
    EXPECT_EQ(image.used, 0);
    EXPECT_EQ(image.wordCount, 0);
  }
  EXPECT_TRUE(AllZero(CoreDeviceTable8));
  EXPECT_TRUE(AllZero(CoreDeviceTable32));
  EXPECT_TRUE(AllZero(CoreChannelRecords));
  EXPECT_TRUE(AllZero(CoreSlotRecords));
  EXPECT_TRUE(AllZero(CoreStatusBytes));
  EXPECT_TRUE(AllZero(CoreStatusWords));
  EXPECT_TRUE(AllZero(FieldBusInputImage));
  EXPECT_EQ(MotionSignalFlag.load(), 0u);
  EXPECT_EQ(ServiceSignalFlag.load(), 0u);
  EXPECT_EQ(CoreBusyCounter.load(), 0);
  EXPECT_EQ(TickSourceFlags[1].load(), 0);
  EXPECT_EQ(AuxiliaryCards.cards[1].control[0], 0);
}

// Opens the default device, registers an event, arms a service request and ticks; the
// device handle stays open over the unload.
void Use(sim::BaseBoard& board, win32::HANDLE device) {
  // Leaves just this helper when it fails; the test then goes on to the unload.
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  // Neither manual-reset nor set at the start, so the wait further down can succeed only if
  // something signalled the event in between.
  const win32::HANDLE event = win32::CreateEvent(false, false);
  ASSERT_TRUE(Ioctl(device, static_cast<uint32_t>(DriverRequestCode::ComunicaEvento),
                    Bytes(VosDrvEventRegistration{4, event}), 0)
                  .ok);
  // The braces zero the fields that are not set here.
  ServiceRecordFields record{};
  record.operation = 3;
  record.identifier = 1;
  record.armFlag = 1;
  record.limit = 2;
  ASSERT_TRUE(
      Ioctl(device, static_cast<uint32_t>(DriverRequestCode::HandlingService), Bytes(record), 74)
          .ok);
  // The same record goes out once more under another identifier and with a far higher limit. Its
  // answer is not checked.
  record.identifier = 2;
  record.limit = 100;
  Ioctl(device, static_cast<uint32_t>(DriverRequestCode::HandlingService), Bytes(record), 74);
  board.Tick();
  board.Tick();
  // A timeout of 0 does not wait: the event must already have been set by the time the two ticks
  // are over.
  EXPECT_EQ(win32::WaitForSingleObject(event, 0), win32::WaitResult::Object0);
  // Closes the test's own handle and nothing else. The event is never deregistered, so the unload
  // has to deal with the registration as well as with the open device.
  win32::CloseHandle(event);
}

TEST(Lifecycle, LoadUseUnloadLoadAgainLeavesNothing) {
  DriverMachine machine;
  // The baseline is taken before the first load, so both rounds are measured against a machine
  // without a driver.
  const size_t blocksBefore = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  // The second round loads on top of whatever the first unload left, which shows leftovers that a
  // single round would not.
  for (int round = 0; round < 2; ++round) {
    Dirty();
    auto board = std::make_shared<sim::BaseBoard>(0x41);
    auto ports = std::make_shared<sim::PortBoardCard>(false);
    const auto report = machine.Load(
        {ListedDevice("PCI\\VEN_1172&DEV_0041", board), ListedDevice("VEMOTIME8255", ports, 0x300),
         ListedDevice("TIME_HW"),
         ListedDevice("PCI\\VEN_10B5&DEV_9950", std::make_shared<sim::QuenbyBoard>(), 0x340)});
    ASSERT_EQ(report.driverEntry, wdm::STATUS_SUCCESS);
    EXPECT_EQ(report.devicesStarted, 4u) << round;
    ExpectDriverEntryTableZero();
    // Two of the four devices count as units. A counter that survived the first unload would read
    // 4 in the second round.
    EXPECT_EQ(machine.State().VelomarchUnits, 2u);  // counters start again at 0
    EXPECT_EQ(machine.State().QuenbyBoardRecords[0]->portBase, 0x340u);
    const win32::HANDLE device = win32::CreateFile("\\\\.\\VelomarchDevice0");
    Use(*board, device);

    const wdm::UnloadReport unload = machine.Unload();
    EXPECT_TRUE(unload.Clean()) << "round " << round << ": devices " << unload.devicesLeft
                                << " timers " << unload.timersLeft << " threads "
                                << unload.threadsLeft << " interrupts " << unload.interruptsLeft
                                << " mappings " << unload.ioMappingsLeft << " mdls "
                                << unload.mdlsLeft;
    EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore);
    // The check by tag sees the driver's own blocks; the total also finds blocks that were
    // allocated under another tag.
    EXPECT_EQ(wdm::PoolUsageTotal().blocks, 0u);
    EXPECT_EQ(DriverStateCell, nullptr);
    EXPECT_EQ(CurrentDriver(), nullptr);
    EXPECT_FALSE(ServiceQueueExists());
    win32::CloseHandle(device);  // its device is gone: the close reaches no driver
  }
  // Block counts can balance even when a block was freed wrongly, so bad frees are counted apart,
  // over both rounds.
  EXPECT_EQ(wdm::BadPoolFrees(), 0u);
}

TEST(Lifecycle, WdmFlagTellsWhetherVersion120IsAvailable) {
  {
    // The inner scope destroys this machine before the one with the older kernel is built.
    DriverMachine machine;
    ASSERT_EQ(machine.Load({}).driverEntry, wdm::STATUS_SUCCESS);
    EXPECT_EQ(WdmVersionFlag, 1);
  }
  wdm::KernelOptions old;
  // Minor 0x10 is WDM 1.10, which is below the 1.20 that the flag stands for.
  old.wdmMinor = 0x10;
  DriverMachine machine(old);
  ASSERT_EQ(machine.Load({}).driverEntry, wdm::STATUS_SUCCESS);
  EXPECT_EQ(WdmVersionFlag, 0);
}

TEST(Lifecycle, UnloadFreesAnOwnedMdlOnceAndNothingElse) {
  DriverMachine machine;
  ASSERT_EQ(machine.Load({}).driverEntry, wdm::STATUS_SUCCESS);
  // Counted after the load, so MDLs that belong to the loaded state are part of the baseline.
  const size_t live = wdm::LiveMdlCount();
  uint8_t owned[32];
  uint8_t borrowed[32];
  wdm::Mdl* ownedMdl = wdm::IoAllocateMdl(owned, sizeof owned);
  wdm::Mdl* borrowedMdl = wdm::IoAllocateMdl(borrowed, sizeof borrowed);
  ASSERT_NE(ownedMdl, nullptr);
  // The second member of the holder says whether the driver owns the MDL. One holder of either
  // kind is filled, so an unload that freed both or neither would give a different count below.
  CurrentDriver()->MdlHolder(1) = wdm::MdlHolder{ownedMdl, true};
  CurrentDriver()->MdlHolder(0) = wdm::MdlHolder{borrowedMdl, false};
  const wdm::UnloadReport report = machine.Unload();
  // Two were allocated and one was freed, which leaves 1.
  EXPECT_EQ(report.mdlsLeft, 1u);  // the borrowed one is its owner's; the host cleans it up
  EXPECT_EQ(wdm::LiveMdlCount(), live);

  ASSERT_EQ(machine.Load({}).driverEntry, wdm::STATUS_SUCCESS);  // empty holders
  // A holder that still pointed at the MDL freed above would be freed a second time here and upset
  // the count that follows.
  EXPECT_EQ(machine.Unload().mdlsLeft, 0u);
  EXPECT_EQ(wdm::LiveMdlCount(), live);
}

TEST(Lifecycle, NoPoolForTheDriverObjectLoadsNothing) {
  DriverMachine machine;
  // Armed for a single allocation under the driver's tag, so the first one made during the load
  // fails. The failure is cleared right after the load, before it could reach anything else.
  wdm::FailNextPoolAllocations(kDriverPoolTag, 1);
  const auto report = machine.Load({ListedDevice("TIME_HW")});
  wdm::ClearPoolFailures();
  EXPECT_EQ(report.driverEntry, wdm::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(machine.Host().IsLoaded());
  EXPECT_EQ(CurrentDriver(), nullptr);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, 0u);
}

}  // namespace
