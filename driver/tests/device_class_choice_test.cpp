/*
 * Checks how a hardware ID leads to a device class, and from there to a device name, a unit number
 * and the counters in the driver state. The first test asks ChooseDeviceClass alone; the others
 * load the driver on a simulated machine with a list of devices and look at what was created. Some
 * then call SelectDeviceClass directly on the first node to read the status itself. The rule
 * behind the failure tests is that a device that could not be created leaves neither a name nor a
 * moved counter.
 */
#include "driver/boards/device_class_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/driver_utilities.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/kernel_device.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/pool.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"
#include "sim/cif_card.h"
#include "sim/mlink_board.h"
#include "sim/quenby_board.h"
#include "sim/yaskawa2_board.h"

namespace {

using driver_testing::DriverMachine;
using driver_testing::ListedDevice;

TEST(DeviceClassChoice, PrefixesMatchWithoutCaseOverTheirOwnLength) {
  // An ID matches when it begins with a class's prefix, so a tail such as &rev_01 does not matter.
  // The prefix with subsystem 108010b5 wins over the plain DEV_9050 one, which takes the other
  // subsystems and IDs without any. What matches nothing, the empty ID included, falls to
  // VelomarchDevice.
  struct Case {
    const char* id;
    const char* className;
  } cases[] = {
      {"pci\\ven_10b5&dev_9050&subsys_108010b5&rev_01", "VemoFBDevice"},
      {"PCI\\VEN_10B5&DEV_9050&SUBSYS_20001234", "YaskawaIIDevice"},
      {"PCI\\VEN_10B5&DEV_9050", "YaskawaIIDevice"},
      {"VEMOTIME8255", "Timer8255Device"},
      {"PCI\\VEN_6666&DEV_0001", "TimerPCIDevice"},
      {"PCI\\VEN_5045&DEV_0001", "VemoCavrelDevice"},
      {"TIME_HW", "TimerHWDevice"},
      {"TIME_H", "VelomarchDevice"},      // shorter than the prefix
      {"PCI\\VEN_1", "VelomarchDevice"},  // the first nine characters of a PCI ID
      {"PCI\\VEN_10B5&DEV_9950&SUBSYS_0", "QuenbyDevice"},
      {"PCI\\VEN_122C&DEV_4010", "SercosDevice"},
      {"PCI\\VEN_1556&DEV_2022", "BroddaDevice"},
      {"", "VelomarchDevice"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ChooseDeviceClass(c.id).className, c.className) << c.id;
  }
}

class ClassChoiceOnTheHost : public ::testing::Test {
 protected:
  DriverMachine machine;
};

TEST_F(ClassChoiceOnTheHost, DevicesGetTheirClassNameAndUnit) {
  const auto report = machine.Load({
      ListedDevice("pci\\ven_10b5&dev_9050&subsys_108010b5&rev_01",
                   std::make_shared<sim::CifCard>()),
      ListedDevice("PCI\\VEN_10B5&DEV_9050&SUBSYS_20001234",
                   std::make_shared<sim::YaskawaIIBoard>()),
      ListedDevice("TIME_MS10000"),
      ListedDevice("TIME_HW"),
      ListedDevice("PCI\\VEN_10B5&DEV_9950", std::make_shared<sim::QuenbyBoard>(), 0x500),
      ListedDevice("PCI\\VEN_10B5&DEV_9850", std::make_shared<sim::QuenbyBoard>(true), 0x600),
      ListedDevice("VEMOETNFIELD", std::make_shared<sim::VisaCavrelBoard>(), 0x340),
      ListedDevice("VEMOETNFIELD", std::make_shared<sim::VisaCavrelBoard>(), 0x348),
      ListedDevice("PCI\\VEN_ABCD&DEV_0042", std::make_shared<sim::BaseBoard>(0x42)),
  });
  EXPECT_EQ(report.driverEntry, wdm::STATUS_SUCCESS);
  // Nine devices are listed, but the second VEMOETNFIELD asks for a name the first already has, so
  // eight are added. The others are not affected by that failure.
  EXPECT_EQ(report.devicesAdded, 8u);
  // Unit numbers come from counters that several names can share. VelomarchTimerDevice0,
  // TimerHWDevice1 and VelomarchDevice2 count on one counter, and the two ORV2000 devices on
  // another.
  const std::vector<std::string> expected = {
      "VemoFBDevice0",  "YaskawaIIDevice0", "VelomarchTimerDevice0", "TimerHWDevice1",
      "ORV2000Device0", "ORV2000Device1",   "VISACavrelDevice0",     "VelomarchDevice2"};
  EXPECT_EQ(machine.DeviceNames(), expected);

  // The device name does not tell the class: both ORV2000 names come from different classes, each
  // with its own counter besides the shared one, hence 2, 1 and 1.
  EXPECT_STREQ(machine.Device("ORV2000Device0")->ClassName(), "QuenbyDevice");
  EXPECT_STREQ(machine.Device("ORV2000Device1")->ClassName(), "DigitalIODevice");
  DriverState& state = machine.State();
  EXPECT_EQ(state.Orv2000Units, 2u);
  EXPECT_EQ(state.QuenbyBoards, 1u);
  EXPECT_EQ(state.DigitalIOBoards, 1u);
  EXPECT_EQ(state.VelomarchUnits, 3u);
  EXPECT_EQ(state.YaskawaUnits, 1u);

  KernelDevice* card = machine.Device("VemoFBDevice0");
  // Fatal, because the lines below dereference the pointer.
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->Object()->name, "\\Device\\VemoFBDevice0");
  EXPECT_EQ(card->Object()->deviceType, wdm::FILE_DEVICE_UNKNOWN);
  EXPECT_NE(card->Object()->flags & wdm::DO_DIRECT_IO, 0u);
  // A WDM driver has to clear this flag once its device is set up; while it is set, the I/O
  // manager does not let the device be opened.
  EXPECT_EQ(card->Object()->flags & wdm::DO_DEVICE_INITIALIZING, 0u);
  EXPECT_NE(machine.Device("VelomarchDevice2")->Object()->flags & wdm::DO_BUFFERED_IO, 0u);

  // Opening each name from the Win32 side shows that it is reachable there and not just present in
  // the driver's list.
  for (const std::string& name : expected) {
    const win32::HANDLE handle = win32::CreateFile("\\\\.\\" + name);
    EXPECT_NE(handle, win32::INVALID_HANDLE_VALUE) << name;
    win32::CloseHandle(handle);
  }
  // The refused board did not get the next free number either.
  EXPECT_EQ(win32::CreateFile("\\\\.\\VISACavrelDevice1"), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::FileNotFound);
}

TEST_F(ClassChoiceOnTheHost, ATakenNameFailsAndMovesNoCounter) {
  // The M_LINK board sits between the two clashing ones, to show that the devices around a failure
  // keep their names and counters.
  machine.Load({ListedDevice("VEMOETNFIELD", std::make_shared<sim::VisaCavrelBoard>(), 0x340),
                ListedDevice("PCI\\VEN_10B5&DEV_30C1", std::make_shared<sim::MLinkBoard>()),
                ListedDevice("VEMOETNFIELD", std::make_shared<sim::VisaCavrelBoard>(), 0x348)});
  EXPECT_EQ(machine.DeviceNames(),
            (std::vector<std::string>{"VISACavrelDevice0", "M_LINKDevice0"}));
  EXPECT_EQ(machine.State().MLinkUnits, 1u);
  // The same choice made again, directly: the constructor's failure is AddDevice's status.
  wdm::DeviceObject* physical = machine.Host().Nodes().front()->physicalDevice;
  // The first node is the board that already owns VISACavrelDevice0, so choosing its class again
  // must collide.
  EXPECT_EQ(SelectDeviceClass(machine.Host().Driver(), physical),
            wdm::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(machine.DeviceNames().size(), 2u);
  EXPECT_EQ(machine.State().MLinkUnits, 1u);
}

TEST_F(ClassChoiceOnTheHost, SercosKindFollowsTheLastChoice) {
  machine.Load({ListedDevice("PCI\\VEN_104A&DEV_4000"), ListedDevice("PCI\\VEN_122C&DEV_4010")});
  // The device listed last is a SercosDevice, which leaves 0 here whatever the first device had
  // set. The two classes count their units separately, so each counter is 1.
  EXPECT_EQ(machine.State().SercosKind, 0);
  EXPECT_EQ(machine.State().SercosUnits, 1u);
  EXPECT_EQ(machine.State().SercosIIIUnits, 1u);
}

// Stands in for the driver's entry point. The real entry runs first, so that none of its own
// allocations can use up the single failure armed for AddDevice.
wdm::NTSTATUS EntryThenNoPool(wdm::DriverObject* driver, const std::string& path) {
  const wdm::NTSTATUS status = VelomarchFrameworkEntry(driver, path);
  wdm::FailNextPoolAllocations(kDriverPoolTag, 1);  // the first AddDevice's ID buffer
  return status;
}

TEST_F(ClassChoiceOnTheHost, NoPoolForTheIdBufferCreatesNothing) {
  const auto report =
      machine.Load({ListedDevice("TIME_HW"), ListedDevice("TIME_MS10000")}, &EntryThenNoPool);
  // Removes any failure still armed, so that it cannot hit a later allocation.
  wdm::ClearPoolFailures();
  EXPECT_EQ(report.devicesAdded, 1u);
  // Only the first device is lost. The second gets unit 0, which shows that the refused one took
  // no number from the shared counter.
  EXPECT_EQ(machine.DeviceNames(), (std::vector<std::string>{"VelomarchTimerDevice0"}));
  EXPECT_EQ(machine.State().VelomarchUnits, 1u);
  // The same refusal made directly: AddDevice's status.
  wdm::DeviceObject* physical = machine.Host().Nodes().front()->physicalDevice;
  wdm::FailNextPoolAllocations(kDriverPoolTag, 1);
  EXPECT_EQ(SelectDeviceClass(machine.Host().Driver(), physical),
            wdm::STATUS_INSUFFICIENT_RESOURCES);
  wdm::ClearPoolFailures();
  EXPECT_EQ(machine.DeviceNames().size(), 1u);
  EXPECT_EQ(machine.State().VelomarchUnits, 1u);
}

TEST_F(ClassChoiceOnTheHost, NoDeviceObjectCreatesNothing) {
  // Armed before loading, so it hits the first device. The second one, with the same ID, then gets
  // number 0, since the failure used up neither the name nor the counter.
  machine.Kernel().FailNext(wdm::KernelCall::CreateDevice);
  const auto report = machine.Load({ListedDevice("TIME_HW"), ListedDevice("TIME_HW")});
  EXPECT_EQ(report.devicesAdded, 1u);
  EXPECT_EQ(machine.DeviceNames(), (std::vector<std::string>{"TimerHWDevice0"}));
  EXPECT_EQ(machine.State().VelomarchUnits, 1u);
}

}  // namespace
