// The axis test machine (testing/data/axis_devices.txt) boots on the driver host: every board
// class takes its board, the resolvers and window accessors hand out the simulated images'
// cells, and the driver sees what the models put there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/io_resolvers.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/port_space.h"
#include "sim/axis_images.h"
#include "sim/boards.h"

namespace {

std::string AxisDeviceList() {
  const auto path = std::filesystem::path(CORE_TEST_DATA) / "axis_devices.txt";
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

uint8_t* FoundCell(uint32_t point) {
  const uintptr_t cell = ResolveIoPoint(point);
  const auto dummy = reinterpret_cast<uintptr_t>(DummyCell);
  if (cell >= dummy && cell < dummy + kDummyCellBytes) return nullptr;
  return reinterpret_cast<uint8_t*>(cell);
}

uint8_t* Bytes(AxisChannelRecord& record) { return reinterpret_cast<uint8_t*>(&record); }

class AxisMachine : public ::testing::Test {
 protected:
  AxisMachine() {
    wdm::KernelOptions options;
    options.clock = &clock_;
    kernel_ = std::make_unique<wdm::Kernel>(options);
    wdm::BoardModels models;
    sim::RegisterBoardModels(models);
    host_ = std::make_unique<wdm::DriverHost>(*kernel_, models);
  }
  ~AxisMachine() override {
    host_.reset();
    kernel_.reset();
  }

  template <class Board>
  std::vector<Board*> Boards() {
    std::vector<Board*> found;
    for (size_t n = 0; n < 64; ++n) {
      if (auto* typed = dynamic_cast<Board*>(host_->BoardOfEntry(n))) found.push_back(typed);
    }
    return found;
  }

  wdm::ManualKernelClock clock_;
  std::unique_ptr<wdm::Kernel> kernel_;
  std::unique_ptr<wdm::DriverHost> host_;
};

// Where a family's channels live: the record of the class its hardware ID chose.
struct ChannelHome {
  uint16_t type;
  uint8_t* (*channels)(DriverState& s);
  uint32_t stride;
  uint32_t counter;  // the counter's offset in the channel
  int first = 0;     // the channel number of the first block
};

const ChannelHome kHomes[] = {
    {11, [](DriverState& s) { return reinterpret_cast<uint8_t*>(s.MLinkBoards[0]->records); }, 40,
     20, 1},
    {30, [](DriverState& s) { return reinterpret_cast<uint8_t*>(s.TarvikBoards[0]->channels); }, 40,
     20},
    {210, [](DriverState& s) { return reinterpret_cast<uint8_t*>(s.YaskawaBoards[0]->axes); }, 42,
     16, 1},
    {220, [](DriverState& s) { return reinterpret_cast<uint8_t*>(s.DXTebBoards[0]->records); }, 42,
     16},
    {20, [](DriverState& s) { return s.EcatProcessImage->channels; }, 40, 20},
    {50, [](DriverState& s) { return Bytes(s.AxisModules->a[0].records[0]) - 40; }, 40, 20},
    {60, [](DriverState& s) { return Bytes(s.AxisModules->b[0].banks[0].records[0]) - 40; }, 40,
     20},
    {61, [](DriverState& s) { return Bytes(s.AxisModules->b[0].banks[1].records[0]) - 40; }, 40,
     20},
    {300, [](DriverState& s) { return s.DriveTable->channels; }, 48, 0},
};

TEST_F(AxisMachine, EveryBoardOfTheListStartsAndTheResolverHandsOutTheModelsCells) {
  const wdm::LoadReport report =
      host_->LoadWithDeviceList(&VelomarchFrameworkEntry, AxisDeviceList());
  ASSERT_TRUE(report.failures.empty()) << report.failures.front();
  EXPECT_EQ(report.devicesStarted, 14u);
  DriverState& state = *DriverStateCell;

  const auto channelBoards = Boards<sim::AxisChannelBoard>();
  ASSERT_EQ(channelBoards.size(), std::size(kHomes));
  for (sim::AxisChannelBoard* board : channelBoards) {
    SCOPED_TRACE(board->InterfaceType());
    ASSERT_TRUE(board->Bind(&FoundCell));
    const ChannelHome* home = nullptr;
    for (const ChannelHome& h : kHomes) {
      if (h.type == board->InterfaceType()) home = &h;
    }
    ASSERT_NE(home, nullptr);
    sim::AxisImage* image = board->Image(2);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Cell(), home->channels(state) + (2 - home->first) * home->stride);

    // The driver's own binding resolves the same cell (and may clear it); after the next
    // exchange it finds the model's counter there.
    image->SetPosition(0x1234);
    uint8_t* cell = FoundCell(board->Point(1));
    ASSERT_EQ(cell, image->Cell());
    board->Exchange();
    EXPECT_EQ(sim::Le16(cell + home->counter), 0x1234u);
  }

  // Board windows: the accessors give the counter boards' windows.
  const auto counterBoards = Boards<sim::AxisCounterBoard>();
  ASSERT_EQ(counterBoards.size(), 3u);
  for (sim::AxisCounterBoard* board : counterBoards) {
    SCOPED_TRACE(board->InterfaceType());
    uint8_t* window = board->InterfaceType() == 2 ? GetAuxBoardWindow(0)
                                                  : GetBaseBoardWindow(board->BoardNumber() - 0x41);
    EXPECT_EQ(window, board->Window().Bytes());
  }
  sim::AxisCounterBoard& chips = *counterBoards[0];
  ASSERT_EQ(chips.InterfaceType(), 1);
  chips.Image(0).SetPosition(0x0A0B);
  uint8_t* chip = GetBaseBoardWindow(1) + 0x10;
  wdm::WRITE_REGISTER_UCHAR(chip + 6, 0x02);
  wdm::WRITE_REGISTER_UCHAR(chip + 6, 0x01);
  const uint8_t low = wdm::READ_REGISTER_UCHAR(chip + 4);
  const uint8_t high = wdm::READ_REGISTER_UCHAR(chip + 4);
  EXPECT_EQ(low | high << 8, 0x0A0B);

  // The port board: its base from the kind-0x10 lookup, its counters and latch in ports.
  const auto portBoards = Boards<sim::AxisPortBoard>();
  ASSERT_EQ(portBoards.size(), 1u);
  EXPECT_EQ(ResolveIoPoint(0x10000000u), 0x300u);
  portBoards[0]->Image(2).SetPosition(4660);
  EXPECT_EQ(wdm::READ_PORT_USHORT(0x300 + 8), 4660);
  wdm::WRITE_PORT_USHORT(0x300 + 0x30, 0x0002);
  EXPECT_TRUE(portBoards[0]->Image(2).FireProbe(1));
  EXPECT_EQ(wdm::READ_PORT_USHORT(0x300 + 0x30), 0x0002);
  EXPECT_EQ(wdm::READ_PORT_ULONG(0x300 + 12), 4660u);

  // The Cavrel unit published its unit images: a unit image model lies inside them.
  uint8_t* feedback = GetCavrelFeedbackImage(0);
  ASSERT_NE(feedback, DummyCell);
  sim::CavrelUnitImage unit(100, feedback + 2 * 48, GetCavrelCommandImage(0) + 2 * 48);
  unit.SetPosition(-300);
  EXPECT_EQ(sim::LeFloat(GetCavrelFeedbackImage(0) + 2 * 48 + 24), -300.0f);

  EXPECT_TRUE(host_->Unload().Clean());
}

TEST_F(AxisMachine, TheBusRecordsComeWithTheFirstNetworkCardAndGoWithIt) {
  const size_t blocksBefore = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  ASSERT_TRUE(host_
                  ->LoadWithDeviceList(&VelomarchFrameworkEntry,
                                       "PCI\\VEN_10EC&DEV_8139 RTL8139Card port=0xC000\n"
                                       "PCI\\VEN_10EC&DEV_8139\n")
                  .failures.empty());
  DriverState& state = *DriverStateCell;
  // The card carries both module families: the point kinds bind their channel records.
  AxisModuleFamilies* modules = state.AxisModules;
  ASSERT_NE(modules, nullptr);
  EXPECT_EQ(FoundCell(0x190F0004u), Bytes(modules->a[15].records[3]));
  EXPECT_EQ(FoundCell(0x24090006u), Bytes(modules->b[9].banks[1].records[5]));
  EXPECT_NE(state.EcatProcessImage, nullptr);
  EXPECT_NE(state.EcatIoModules[15], nullptr);
  EXPECT_NE(state.EcatAxisModules[9], nullptr);
  EXPECT_NE(state.DriveTable, nullptr);
  EXPECT_NE(FoundCell(0x1E000001u), nullptr);
  EXPECT_EQ(FoundCell(0x1E000040u), nullptr) << "drive table entries stop at 63";
  EXPECT_EQ(state.DriveTableFlag, 1u);
  EXPECT_TRUE(host_->Unload().Clean());
  // Every module of both families goes with the card, not only family A's first.
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore);
}

// The timer device carries the kernel master: its slave and drive tables exist from its start
// (the server declares its axes before it starts the bus), so kinds 13 and 30 find them; the
// raw-Ethernet axis modules it carries bind their channels (kinds 25, 35 and 36). They go with
// the device.
TEST_F(AxisMachine, ATimerDeviceAloneHasTheMastersTablesAndTheAxisModules) {
  const size_t blocksBefore = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  ASSERT_TRUE(
      host_->LoadWithDeviceList(&VelomarchFrameworkEntry, "TIME_MS10000\n").failures.empty());
  EXPECT_NE(FoundCell(0x0D000001u), nullptr) << "slave table entry 1";
  EXPECT_NE(FoundCell(0x1E000001u), nullptr) << "drive table entry 1";
  EXPECT_EQ(DriverStateCell->DriveTableFlag, 1u);
  AxisModuleFamilies* modules = DriverStateCell->AxisModules;
  ASSERT_NE(modules, nullptr);
  EXPECT_EQ(FoundCell(0x19000001u), Bytes(modules->a[0].records[0]));
  EXPECT_EQ(FoundCell(0x23020003u), Bytes(modules->b[2].banks[0].records[2]));
  EXPECT_EQ(FoundCell(0x24000006u), Bytes(modules->b[0].banks[1].records[5]));
  EXPECT_EQ(FoundCell(0x19100001u), nullptr) << "16 family-A modules";
  EXPECT_EQ(FoundCell(0x24000007u), nullptr) << "6 channels a bank";
  EXPECT_TRUE(host_->Unload().Clean());
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore);
}

}  // namespace
