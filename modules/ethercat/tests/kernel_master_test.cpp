// The kernel master on the configuration module's area of the two-I/O-slave description: in
// process on the simulated segment, and on the wire of a veth pair dissected by tshark. The
// line goes through the server's requests in the server's order (remap tables, area, adapter
// names, bus start) and the sequencer walks it to OP; the outputs remapped from the core's
// image come back at their remapped input bits.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/ethercat/ec_master_core.h"
#include "driver/ethercat/tests/link_library.h"
#include "modules/ethercat/config/config_area.h"
#include "modules/ethercat/config/eni_reader.h"
#include "platform/wdm/kernel.h"
#include "platform/win32/periodic_timer.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "sim/ethercat/testing/private_segment.h"
#include "sim/ethercat/testing/tshark.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using sim::ethercat::testing::Tshark;

namespace sim = sim::ethercat;

[[maybe_unused]] const auto* const kSegment =
    ::testing::AddGlobalTestEnvironment(new sim::testing::PrivateSegment);

constexpr uint32_t kCoreInputs = 800;   // where the slaves' 6 input bytes land
constexpr uint32_t kCoreOutputs = 900;  // where their 6 output bytes come from
constexpr uint32_t kImageData = 10;     // the LRW's data in both EtherCAT images
constexpr int kWalkCycles = 1300;

std::vector<uint8_t> Area(const char* eni = "two_io_slaves.xml") {
  std::string error;
  const ethercat::DevicePtr device =
      ethercat::LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/" + eni, &error);
  EXPECT_NE(device, nullptr) << error;
  if (device == nullptr) return {};
  std::vector<uint8_t> area(ethercat::ConfigAreaSize(*device));
  ethercat::WriteConfigArea(*device, area.data());
  std::memcpy(area.data(), sim::kMasterMac, 6);  // the server puts the port's address in
  return area;
}

std::vector<uint8_t> RemapRequest() {
  std::vector<uint8_t> request(kRemapRequestBytes, 0);
  const uint32_t input[3] = {48, kImageData * 8, kCoreInputs * 8};
  const uint32_t output[3] = {48, kImageData * 8, kCoreOutputs * 8};
  std::memcpy(request.data(), input, sizeof input);
  std::memcpy(request.data() + kRemapRequestBytes / 2, output, sizeof output);
  return request;
}

std::vector<uint8_t> AdapterList(const std::string& name) {
  std::vector<uint8_t> list(4 + kEcatAdapterNameBytes, 0);
  list[0] = 1;
  std::memcpy(list.data() + 4, name.data(), name.size());
  return list;
}

struct CoreImages {
  std::array<uint8_t, kKernelRemapCoreBytes> in{}, out{};
  std::atomic<int> cycles{0};
  BoardRecord drives;  // the drive table's records, entry n at channel n
  uint32_t drivesInUse = 0;
};

EcatCoreHooks Hooks(CoreImages& images) {
  EcatCoreHooks hooks;
  hooks.runCoreCycle = [&images] { ++images.cycles; };
  hooks.coreInputs = images.in.data();
  hooks.coreOutputs = images.out.data();
  hooks.driveRecord = &images.drives;
  hooks.driveInUse = &images.drivesInUse;
  return hooks;
}

// The server's requests, in its order.
void StartLine(EcatMasterCore& core, uint8_t pacing,
               const std::vector<uint8_t>& remap = RemapRequest(),
               const char* eni = "two_io_slaves.xml") {
  ASSERT_EQ(core.LoadRemapTables(remap.data()), 1);
  const std::vector<uint8_t> area = Area(eni);
  ASSERT_EQ(core.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())), 1);
  const std::vector<uint8_t> names = AdapterList("\\Device\\ecm0");
  uint8_t result = 0;
  ASSERT_TRUE(core.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result));
  ASSERT_EQ(result, 1);
  ASSERT_EQ(core.BusStart(pacing), 1);
  ASSERT_EQ(core.Readiness(), kEcatReady);
}

bool InputsBack(const CoreImages& images) {
  return std::memcmp(images.in.data() + kCoreInputs, images.out.data() + kCoreOutputs, 6) == 0;
}

TEST(KernelMaster, TwoSlavesReachOpAndTheRemappedOutputsComeBack) {
  sim::Segment segment(2);
  for (int s = 0; s < 2; ++s) segment.Slave(s).loopback = {0x1000, 0x1100, 3};
  ecat_testing::LinkLibrary library(&segment);
  library.AddAdapter("\\Device\\ecm0", sim::kMasterMac);
  wdm::Kernel kernel;  // the threads and events of the master run on the system clock
  CoreImages images;
  const uint8_t outputs[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(images.out.data() + kCoreOutputs, outputs, 6);
  EcatMasterCore core(library, Hooks(images));
  StartLine(core, 0);

  int opAt = -1;
  for (int cycle = 1; cycle <= kWalkCycles && opAt < 0; ++cycle) {
    core.Step();
    core.Device()->Packets()->ReceiveCapture();  // the receive thread's part
    if (core.StateWord() == 0x400) opAt = cycle;
  }
  ASSERT_GT(opAt, 0) << "state word " << std::hex << core.StateWord();
  EXPECT_GT(opAt, 898);  // OP is asked for 300 cycles after SAFEOP
  for (int i = 0; i < 400 && core.Sequencer().dataValid == 0; ++i) core.Step();
  for (int i = 0; i < 5; ++i) {
    core.Step();
    core.Device()->Packets()->ReceiveCapture();
  }
  EXPECT_TRUE(InputsBack(images));
  EXPECT_EQ(segment.Slave(0).Word(sim::kRegAlStatus), 8);
  EXPECT_EQ(segment.Slave(1).Word(sim::kRegAlStatus), 8);
  EXPECT_EQ(core.Sequencer().state, kSequencerRunning);
  EXPECT_EQ(core.Sequencer().dataValid, 1u);

  // The bus goes silent: after 500 cycles the data are no longer valid and the walk waits
  // for a frame; once the slaves answer again it walks back to OP.
  segment.Faults().drop = 1 << 30;
  for (int i = 0; i < 520; ++i) {
    core.Step();
    core.Device()->Packets()->ReceiveCapture();
  }
  EXPECT_EQ(core.Sequencer().dataValid, 0u);
  EXPECT_EQ(core.Sequencer().state, 1);
  segment.Faults().drop = 0;
  for (int cycle = 0; cycle < 2 * kWalkCycles && core.Sequencer().dataValid == 0; ++cycle) {
    core.Step();
    core.Device()->Packets()->ReceiveCapture();
  }
  EXPECT_EQ(core.Sequencer().dataValid, 1u);
  core.Stop();
  EXPECT_EQ(core.Readiness(), 0u);
  core.Stop();  // a second stop has nothing left to do
}

// The drive line: an I/O slave's 3 bytes at the LRW's data bytes 0-2, the drive's 6 at 3-8,
// remapped to the first drive slot (byte 800 of both core images).
constexpr uint32_t kDriveSlot = 800;
constexpr int kTarget = 20000;

std::vector<uint8_t> DriveRemapRequest() {
  std::vector<uint8_t> request(kRemapRequestBytes, 0);
  const uint32_t drive[3] = {48, (kImageData + 3) * 8, kDriveSlot * 8};
  std::memcpy(request.data(), drive, sizeof drive);
  std::memcpy(request.data() + kRemapRequestBytes / 2, drive, sizeof drive);
  return request;
}

void MakeDriveLine(sim::Segment& segment) {
  segment.Slave(0).loopback = {0x1000, 0x1100, 3};
  sim::EscSlave::Drive& drive = segment.Slave(1).drive;
  drive.present = true;
  drive.target = 0x1000;
  drive.controlword = 0x1004;
  drive.actual = 0x1100;
  drive.statusword = 0x1104;
  drive.maxStep = 100;
}

int32_t Int32At(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Drive entry 1 as the core's type-300 binding leaves it: declared, position mode 1, its
// target and enable flag the core's.
void DeclareDrive(CoreImages& images, int32_t target, bool enabled) {
  images.drives.channelUsed[1] = 1;
  images.drives.highestUsed = 1;
  images.drivesInUse = 1;
  uint8_t* record = images.drives.channels + kDriveRecordBytes;
  const uint16_t mode = 1;
  std::memcpy(record + kDriveRecordPositionMode, &mode, 2);
  std::memcpy(record + kDriveRecordTarget, &target, 4);
  record[kDriveRecordFlags] = enabled ? 1 : 0;
}

// Through the drive table, the remap and the cyclic frame the drive entry moves the drive's
// axis and reads its position back; withdrawn, the enable leaves the axis where it stands.
TEST(KernelMaster, ADriveFollowsItsTableEntryAndStandsWhenDisabled) {
  sim::Segment segment(2);
  MakeDriveLine(segment);
  ecat_testing::LinkLibrary library(&segment);
  library.AddAdapter("\\Device\\ecm0", sim::kMasterMac);
  wdm::Kernel kernel;
  CoreImages images;
  DeclareDrive(images, kTarget, true);
  EcatMasterCore core(library, Hooks(images));
  StartLine(core, 0, DriveRemapRequest(), "drive_line.xml");
  const auto cycle = [&] {
    core.Step();
    core.Device()->Packets()->ReceiveCapture();
  };
  for (int i = 0; i < 3 * kWalkCycles && core.Sequencer().dataValid == 0; ++i) cycle();
  ASSERT_EQ(core.Sequencer().dataValid, 1u) << "state word " << std::hex << core.StateWord();

  const uint8_t* record = images.drives.channels + kDriveRecordBytes;
  const sim::EscSlave::Drive& drive = segment.Slave(1).drive;
  for (int i = 0; i < kTarget / drive.maxStep + 20 && drive.position != kTarget; ++i) cycle();
  EXPECT_EQ(drive.position, kTarget);
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(Int32At(record + kDriveRecordActual), kTarget) << "the position read back";
  uint16_t status = 0;
  std::memcpy(&status, record + kDriveRecordStatus, 2);
  EXPECT_EQ(status & 1, 1) << "ready";
  EXPECT_EQ(segment.Slave(1).Word(0x1004), kDriveEnabledControlWord);

  DeclareDrive(images, kTarget, false);
  for (int i = 0; i < 10; ++i) cycle();
  EXPECT_EQ(segment.Slave(1).Word(0x1004), kDriveDisabledControlWord);
  DeclareDrive(images, 0, false);
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_EQ(drive.position, kTarget) << "a disabled drive takes no target";
  EXPECT_EQ(Int32At(record + kDriveRecordActual), kTarget);
  core.Stop();
}

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// On the wire: the adapter opened through libpcap by its address, the worker paced by a 1 ms
// tick, the receive thread reading the adapter.
TEST(KernelMasterWire, TwoSlavesReachOpOnTheVethPairAndTsharkFindsNothingMalformed) {
  REQUIRE_PRIVATE_SEGMENT();
  win32::testing::TempFolder folder;
  const std::string dump = folder.File("kernel.pcap");
  sim::Segment segment(2);
  for (int s = 0; s < 2; ++s) segment.Slave(s).loopback = {0x1000, 0x1100, 3};
  sim::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");
  wdm::Kernel kernel;
  CoreImages images;
  const uint8_t outputs[6] = {9, 8, 7, 6, 5, 4};
  std::memcpy(images.out.data() + kCoreOutputs, outputs, 6);
  EcatMasterCore core(win32::PcapPacketLibrary(), Hooks(images));
  StartLine(core, 0);

  win32::SystemClock system;
  win32::PeriodicTimer timer(system);
  std::atomic<int> ticks{0};
  ASSERT_TRUE(timer.Start(1, [&] {
    ++ticks;
    core.Tick(1000);
  }));
  EXPECT_TRUE(WaitFor([&] { return core.StateWord() == 0x400 && core.Sequencer().dataValid; }))
      << "state word " << std::hex << core.StateWord();
  EXPECT_TRUE(WaitFor([&] { return InputsBack(images); }));
  timer.Kill();
  core.Stop();
  wire.StopDump();
  EXPECT_GT(images.cycles.load(), 0);
  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  EXPECT_NE(Tshark("-r " + dump + " -Y 'ecat.cmd == 0x0c'"), "");  // the cyclic LRW
}

}  // namespace
