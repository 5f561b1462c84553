/*
 * Raises the interrupts of two simulated Cavrel boards by hand and records which units the driver
 * then works, and in what order. A hook set during loading collects the unit numbers, and the
 * tests compare that list with the acknowledged interrupt registers. Test mode and an M-Link board
 * each leave the list empty, and the last test follows the published image pointers through
 * unloading.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "driver/board_devices.h"
#include "driver/driver_cells.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "sim/boards.h"

namespace {

using driver_testing::DriverMachine;
using driver_testing::ListedDevice;

constexpr const char* kCavrelId = "PCI\\VEN_5045&DEV_0001";

class CavrelUnits : public ::testing::Test {
 protected:
  void Load(bool withMLink = false) {
    unit0 = std::make_shared<sim::CavrelUnitBoard>();
    unit1 = std::make_shared<sim::CavrelUnitBoard>();
    std::vector<wdm::DeviceEntry> devices = {ListedDevice(kCavrelId, unit0),
                                             ListedDevice(kCavrelId, unit1)};
    if (withMLink) devices.push_back(ListedDevice("PCI\\VEN_10B5&DEV_30C1"));
    // At least two, not exactly two, since the list may also hold the M-Link board.
    ASSERT_GE(machine.Load(std::move(devices)).devicesStarted, 2u);
    SetCavrelUnitWorkHook([this](uint32_t unit) {
      std::lock_guard lock(mutex);
      worked.push_back(unit);
    });
  }
  // The hook holds a pointer to this fixture, and worked and mutex are destroyed before machine,
  // so it must be gone before destruction begins.
  void TearDown() override { SetCavrelUnitWorkHook(nullptr); }

  std::vector<uint32_t> Worked() {
    // Returns a copy made under the lock, so a test can compare it while the hook stays installed.
    std::lock_guard lock(mutex);
    return worked;
  }
  VemoCavrelDevice* Unit(int n) {
    return machine.DeviceAs<VemoCavrelDevice>("VemoCavrelDevice" + std::to_string(n));
  }

  DriverMachine machine;
  std::shared_ptr<sim::CavrelUnitBoard> unit0, unit1;
  std::mutex mutex;
  std::vector<uint32_t> worked;
};

TEST_F(CavrelUnits, UnitZeroWorksEveryUnitFromTheHighestDown) {
  Load();
  EXPECT_EQ(machine.State().CavrelUnitCount, 2u);
  EXPECT_TRUE(unit0->Interrupt());
  EXPECT_EQ(Worked(), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(TickSourceFlags[0].load(), 1);
  EXPECT_EQ(unit0->Window().InterruptRegister(), 0u);  // acknowledged

  EXPECT_TRUE(unit1->Interrupt());  // the board's, but only unit 0 does the work
  EXPECT_EQ(Worked().size(), 2u);
  EXPECT_EQ(unit1->Window().InterruptRegister(), 0u);
}

TEST_F(CavrelUnits, AClearInterruptBitIsNotTheBoards) {
  Load();
  // No interrupt was raised, so the register is clear and the entry declines. It also declines a
  // null device.
  EXPECT_FALSE(CavrelInterruptEntry(Unit(0)));
  EXPECT_FALSE(CavrelInterruptEntry(nullptr));
  EXPECT_TRUE(Worked().empty());
}

TEST_F(CavrelUnits, TestModeAcknowledgesWithoutWork) {
  Load();
  Unit(0)->SetMode(VemoCavrelDevice::kTestMode);
  EXPECT_TRUE(unit0->Interrupt());
  EXPECT_EQ(unit0->Window().InterruptRegister(), 0u);
  EXPECT_TRUE(Worked().empty());
}

TEST_F(CavrelUnits, AnMLinkBoardPacesTheCycleInstead) {
  Load(true);
  EXPECT_TRUE(unit0->Interrupt());
  EXPECT_TRUE(Worked().empty());
}

TEST_F(CavrelUnits, StartedUnitsPublishTheirImages) {
  Load();
  EXPECT_EQ(machine.State().CavrelUnits[0], Unit(0));
  EXPECT_EQ(machine.State().CavrelUnits[1], Unit(1));
  EXPECT_NE(CavrelFeedbackImages[1], nullptr);
  // Unit 1 starts second, so the last image published is its own.
  EXPECT_EQ(LastCavrelFeedbackImage, CavrelFeedbackImages[1]);

  const uint32_t input = 11u << 24 | 1u << 16 | 10u << 8 | 35u;
  EXPECT_EQ(ResolvePlcPoint(input), reinterpret_cast<uintptr_t>(CavrelPlcImages[2].bytes));
  EXPECT_EQ(CavrelPlcImages[2].used, 1);
  EXPECT_GE(CavrelPlcImages[2].wordCount, 8);
  // The same point, 0x0B010A23, moves from image 2 to image 3 when the top bit is set.
  EXPECT_EQ(ResolvePlcPoint(0x80000000u | input),
            reinterpret_cast<uintptr_t>(CavrelPlcImages[3].bytes));
  EXPECT_EQ(CavrelPlcImages[0].used, 0);

  machine.Unload();
  EXPECT_EQ(CavrelFeedbackImages[1], nullptr);  // nothing points into a removed unit
  EXPECT_EQ(LastCavrelFeedbackImage, nullptr);
}

}  // namespace
