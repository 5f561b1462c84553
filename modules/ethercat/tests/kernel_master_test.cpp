// The kernel master on the configuration module's area of the two-I/O-slave description: in
// process on the simulated segment, and on the wire of a veth pair dissected by tshark. The
// line goes through the server's requests in the server's order (remap tables, area, adapter
// names, bus start) and the sequencer walks it to OP; the outputs remapped from the core's
// image come back at their remapped input bits. On the driver host, the timer device's mailbox
// request reads and writes CoE objects of a mailbox drive on the wire.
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

#include "driver/cycle_devices.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/ethercat/tests/link_library.h"
#include "driver/mailbox.h"
#include "driver/tests/fakes/driver_fixture.h"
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

// The server's road to a CoE object: a timer device on the driver host carries the kernel
// master on the veth pair; its mailbox request 2 then 18 reads an object of the drive, 1 then
// 17 writes one. The drive's own CoE init commands of PREOP to SAFEOP ran on the way.
TEST(KernelMasterWire, TheTimerDevicesMailboxRequestReachesTheDrivesObjects) {
  REQUIRE_PRIVATE_SEGMENT();
  using driver_testing::Ioctl;
  win32::testing::TempFolder folder;
  const std::string dump = folder.File("mailbox.pcap");
  sim::Segment segment(1);
  auto drive = std::make_shared<sim::MailboxSlave>(0x1000, 128, 0x1080, 128);
  drive->Dictionary()[{0x6060, 0}].value = {0};
  drive->Dictionary()[{0x6065, 0}].value = {0, 0, 0, 0};
  drive->Dictionary()[{0x1018, 1}].value = {0x78, 0x56, 0x34, 0x12};
  drive->Dictionary()[{0x2100, 0}].value = {0, 0};
  segment.Slave(0).mailbox = drive;
  sim::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");

  driver_testing::DriverMachine machine;
  ASSERT_EQ(machine.Load({driver_testing::ListedDevice("TIME_MS10000")}).devicesStarted, 1u);
  win32::HANDLE device = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  auto request = [&](TimerRequestCode code, const std::vector<uint8_t>& in, uint32_t out) {
    return Ioctl(device, static_cast<uint32_t>(code), in, out);
  };
  EXPECT_EQ(request(TimerRequestCode::EcatReset, RemapRequest(), 1).out[0], 1);
  EXPECT_EQ(request(TimerRequestCode::EcatOpen, Area("drive_mailbox.xml"), 1).out[0], 1);
  EXPECT_EQ(request(TimerRequestCode::EcatAdapterNames, AdapterList("\\Device\\ecm0"), 1).out[0],
            1);
  EXPECT_EQ(request(TimerRequestCode::EcatBusInit, {0}, 4).out[0], 1);
  EcatMasterCore* core = TimerCycleDevice::Shared()->ecat.get();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->Readiness(), kEcatReady);

  // The kernel clock in 1 ms steps, the worker and the receive thread on their own.
  auto runUntil = [&](const std::function<bool()>& done) {
    return WaitFor([&] {
      machine.Clock().AdvanceMs(1);
      return done();
    });
  };
  EXPECT_TRUE(runUntil([&] { return core->StateWord() >= 0x300; }))
      << "state word " << std::hex << core->StateWord();
  EXPECT_EQ((drive->Dictionary()[{0x6060, 0}].value), (std::vector<uint8_t>{8}));
  EXPECT_EQ((drive->Dictionary()[{0x6065, 0}].value), (std::vector<uint8_t>{0xA0, 0x86, 1, 0}));

  auto mailbox = [&](uint8_t operation, int16_t index, uint16_t sub, std::vector<uint8_t> data,
                     uint16_t length) {
    EcatMailboxRecord r{};
    r.node = 1;
    r.operation = operation;
    r.index = index;
    r.subIndex = sub;
    r.length = length;
    std::copy(data.begin(), data.end(), r.data);
    const auto answer =
        request(TimerRequestCode::EcatMailboxRequest, driver_testing::Bytes(r), sizeof r);
    EXPECT_TRUE(answer.ok);
    std::memcpy(&r, answer.out.data(), sizeof r);
    return r;
  };
  EXPECT_EQ(mailbox(2, 0x1018, 1, {}, 4).operation, 0x02);
  EcatMailboxRecord read{};
  EXPECT_TRUE(runUntil([&] { return (read = mailbox(18, 0x1018, 1, {}, 4)).operation != 0; }));
  EXPECT_EQ(read.operation, 0x32);
  EXPECT_EQ(std::vector<uint8_t>(read.data, read.data + 4),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));

  EXPECT_EQ(mailbox(1, 0x2100, 0, {0x34, 0x12}, 2).operation, 0x01);
  EcatMailboxRecord written{};
  EXPECT_TRUE(runUntil([&] { return (written = mailbox(17, 0x2100, 0, {}, 4)).operation != 0; }));
  EXPECT_EQ(written.operation, 0x31);
  EXPECT_EQ(written.data[0], 0);
  EXPECT_EQ((drive->Dictionary()[{0x2100, 0}].value), (std::vector<uint8_t>{0x34, 0x12}));

  request(TimerRequestCode::EcatClose, {}, 0);
  win32::CloseHandle(device);
  machine.Unload();
  wire.StopDump();
  // The SDOs on the wire, as the dissector reads them.
  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  const std::string sdos =
      Tshark("-r " + dump +
             " -Y 'ecat_mailbox.coe.sdoidx && eth.src == 02:00:00:00:00:01' -T fields -E "
             "separator=/s -e ecat_mailbox.coe.sdoidx -e ecat_mailbox.coe.sdosub");
  for (const char* row : {"0x6060 0x00", "0x6065 0x00", "0x1018 0x01", "0x2100 0x00"}) {
    EXPECT_NE(sdos.find(row), std::string::npos) << row << " in\n" << sdos;
  }
}

// The MAC-only line on the veth pair: no EtherCAT slave, a module of each raw-Ethernet family
// answering on the slaves' end. The positions follow the commanded outputs, and both families'
// frames are on the wire.
TEST(KernelMasterWire, TheAxisModulesRunOnAMacOnlyLine) {
  REQUIRE_PRIVATE_SEGMENT();
  win32::testing::TempFolder folder;
  const std::string dump = folder.File("modules.pcap");
  sim::Segment segment(0);
  sim::AxisModuleLine line;
  segment.modules = &line;
  sim::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");
  wdm::Kernel kernel;
  AxisModuleFamilies modules;
  AxisChannelRecord* x = modules.DeclareA(0, 1, 1);
  AxisChannelRecord* y = modules.DeclareB(0, 1, 2);
  EcatCoreHooks hooks;
  hooks.runCoreCycle = [&] {
    x->output = 4000;
    x->outputFlags = 1;
    y->output = 3000;
    y->outputFlags = 1;
  };
  hooks.modules = &modules;
  EcatMasterCore core(win32::PcapPacketLibrary(), std::move(hooks));
  const std::vector<uint8_t> area(sim::kMasterMac, sim::kMasterMac + 6);
  ASSERT_EQ(core.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())), 1);
  const std::vector<uint8_t> names = AdapterList("\\Device\\ecm0");
  uint8_t result = 0;
  ASSERT_TRUE(core.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result));
  ASSERT_EQ(core.BusStart(0), 1);
  ASSERT_EQ(core.Readiness(), kEcatReady);
  win32::SystemClock system;
  win32::PeriodicTimer timer(system);
  ASSERT_TRUE(timer.Start(1, [&] { core.Tick(1000); }));
  // Read under the cycle lock: the step writes the records.
  auto positions = [&](int32_t& a, int32_t& b) {
    wdm::SpinLockGuard guard(core.CycleLock());
    a = x->input;
    b = y->input;
  };
  EXPECT_TRUE(WaitFor([&] {
    int32_t a = 0, b = 0;
    positions(a, b);
    return a >= 400 && b >= 300;
  }));
  timer.Kill();
  core.Stop();
  wire.StopDump();
  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed'"), "");
  EXPECT_NE(Tshark("-r " + dump + " -Y 'eth.dst == 01:02:03:04:05:06 && eth.len == 152'"), "");
  EXPECT_NE(Tshark("-r " + dump + " -Y 'eth.dst == 0a:0b:0e:0b:0a:01'"), "");
}

}  // namespace
