// The module on a wire: a veth pair in the test's own network namespace, the simulated
// slaves on its far side. The module is loaded by name and driven as the server drives it,
// its split pair on a 1 ms timer; the raw device's link follows the cable; tshark reads the
// dump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/ethercat/kolvane/ec_devices.h"
#include "modules/ethercat/kolvane/ecat_master/recording_core.h"
#include "modules/ethercat/kolvane/tests/own_sysfs.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/periodic_timer.h"
#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "sim/ethercat/testing/private_segment.h"
#include "sim/ethercat/testing/tshark.h"

namespace {

using sim::ethercat::testing::Tshark;

[[maybe_unused]] const auto* const kSegment =
    ::testing::AddGlobalTestEnvironment(new sim::ethercat::testing::PrivateSegment);
[[maybe_unused]] const auto* const kSysfs =
    ::testing::AddGlobalTestEnvironment(new kolvane_testing::OwnSysfs);

bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds bound = std::chrono::seconds(30)) {
  return win32::testing::Eventually(done, bound);
}

TEST(KolvaneWireDevice, TheLinkStatusFollowsTheCable) {
  REQUIRE_PRIVATE_SEGMENT();
  ASSERT_EQ(kolvane_testing::OwnSysfs::Error(), "");
  ecatmaster::RecordingLibrary lib;
  ecatmaster::TETHERNET_ADDRESS mac{};
  std::memcpy(mac.b, sim::ethercat::kMasterMac, 6);
  auto* device = new kolvane::CEcNpfDevice(mac);
  ASSERT_EQ(device->Open(), 0);
  EXPECT_EQ(device->Interface(), "ecm0");
  EXPECT_TRUE(WaitFor([&] { return device->LinkStatus() == 0; }));
  ASSERT_TRUE(sim::ethercat::RunIp("link set ecs0 down"));
  EXPECT_TRUE(WaitFor([&] { return device->LinkStatus() == 1; }));
  ASSERT_TRUE(sim::ethercat::RunIp("link set ecs0 up"));
  EXPECT_TRUE(WaitFor([&] { return device->LinkStatus() == 0; }));
  EXPECT_EQ(device->Release(), 0u);
}

using Open = int (*)(const char*, const std::uint8_t*, int*, int*);
using Close = int (*)();
using Split = int (*)(std::uint8_t*, unsigned*);
using SplitOut = int (*)(const std::uint8_t*, unsigned*);

TEST(KolvaneWireModule, TheSplitPairBringsTwoSlavesToOpAndTheirOutputsComeBack) {
  REQUIRE_PRIVATE_SEGMENT();
  win32::testing::TempFolder folder;
  const std::string dump = folder.Path() + "/kolvane.pcap";
  sim::ethercat::Segment segment(2);
  for (int s = 0; s < 2; ++s) segment.Slave(s).loopback = {0x1000, 0x1100, 3};
  sim::ethercat::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");

  std::string error;
  auto module = win32::ModuleLoader().Load("Kolvane", &error);
  ASSERT_NE(module, nullptr) << error;
  const auto open = module->Bind<Open>("OpenKolvane");
  const auto close = module->Bind<Close>("CloseKolvane");
  const auto input = module->Bind<Split>("ExchangeInputEtherCATArea");
  const auto output = module->Bind<SplitOut>("ExchangeOutputEtherCATArea");
  ASSERT_TRUE(open && close && input && output);
  int in = 0, out = 0;
  const std::string eni = std::string(ETHERCAT_TEST_DATA) + "/two_io_slaves.xml";
  ASSERT_EQ(open(eni.c_str(), sim::ethercat::kMasterMac, &in, &out), 1);
  EXPECT_EQ(in, 18);
  EXPECT_EQ(out, 16);

  // The server's order on every tick: inputs, its remapping, outputs. The LRW's data sit 10
  // bytes into both images.
  std::uint8_t outputs[16] = {};
  const std::uint8_t pattern[] = {1, 2, 3, 4, 5, 6};
  std::memcpy(outputs + 10, pattern, 6);
  std::atomic<bool> back{false};
  std::atomic<int> ticks{0}, exchanges{0};
  win32::SystemClock system;
  win32::PeriodicTimer timer(system);
  ASSERT_TRUE(timer.Start(1, [&] {
    std::uint8_t inputs[18] = {};
    unsigned inSize = sizeof inputs, outSize = sizeof outputs;
    if (input(inputs, &inSize) == 1 && std::memcmp(inputs + 10, pattern, 6) == 0) back = true;
    exchanges += output(outputs, &outSize);
    ++ticks;
  }));
  std::uint16_t al[2] = {};
  const auto bothInOp = [&] {
    wire.Edit([&](sim::ethercat::Segment& s) {
      for (int i = 0; i < 2; ++i) al[i] = s.Slave(i).Word(sim::ethercat::kRegAlStatus);
    });
    return al[0] == 8 && al[1] == 8;
  };
  EXPECT_TRUE(WaitFor(bothInOp, std::chrono::seconds(120)))
      << "AL status " << al[0] << " " << al[1] << " after " << exchanges << " exchanges";
  // OP is asked for after 408 output exchanges, the operational watch after 1907.
  EXPECT_GE(exchanges.load(), 408);
  EXPECT_TRUE(WaitFor([&] { return back.load(); }, std::chrono::seconds(120)))
      << "the outputs did not come back";
  timer.Kill();
  EXPECT_EQ(close(), 1);
  unsigned size = 5;
  EXPECT_EQ(input(nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  module.reset();
  wire.StopDump();

  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  // The LRW came back through both slaves in OP: working counter 6.
  const std::string counts = Tshark("-r " + dump + " -Y 'ecat.cmd == 0x0c' -T fields -e ecat.cnt");
  EXPECT_NE(counts.find("6"), std::string::npos) << counts;
}

}  // namespace
