// The raw-Ethernet device and the acyclic transport on a wire: a veth pair in the test's own
// network namespace, the simulated slaves on its far side, the frames dumped and dissected
// by tshark.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/ethercat/execute/ec_npf_device.h"
#include "modules/ethercat/execute/ec_sync_client.h"
#include "modules/ethercat/execute/ec_transport.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/periodic_timer.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "sim/ethercat/testing/private_segment.h"
#include "sim/ethercat/testing/tshark.h"

namespace {

using sim::ethercat::testing::Tshark;

using namespace ethercat;
using sim::ethercat::Frame;

[[maybe_unused]] const auto* const kSegment =
    ::testing::AddGlobalTestEnvironment(new sim::ethercat::testing::PrivateSegment);

// Waits for a condition that another thread makes true, within a bound no loaded machine
// reaches; false when it never came.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Frame EtherCatFrame(std::uint8_t marker) {
  Frame f(60, 0);
  std::memcpy(f.data(), sim::ethercat::kMasterMac, 6);
  std::memcpy(f.data() + 6, sim::ethercat::kSlaveMac, 6);
  f[12] = 0x88;
  f[13] = 0xA4;
  f[14] = 14;  // one BRD of 2 bytes
  f[15] = 0x10;
  f[16] = 7;
  f[17] = marker;
  f[22] = 2;
  return f;
}

EcDeviceExecute DeviceWithMac(const std::uint8_t (&mac)[6]) {
  EcDeviceExecute device{};
  std::memcpy(device.mac, mac, 6);
  return device;
}

TEST(WireDevice, OpensTheAdapterOfItsAddress) {
  REQUIRE_PRIVATE_SEGMENT();
  EcDeviceExecute device = DeviceWithMac(sim::ethercat::kMasterMac);
  CEcNpfDevice npf;
  ASSERT_EQ(npf.Open(&device), 0u);
  EXPECT_EQ(npf.AdapterName(), "\\Device\\ecm0");
  EXPECT_EQ(npf.Open(&device), kErrAlreadyOpen);
  npf.Close();
  npf.Close();  // closes once
  EXPECT_FALSE(npf.IsOpen());
  EXPECT_EQ(npf.Send(EtherCatFrame(0x80).data(), 60), kErrNoAdapterOpen);

  const std::uint8_t nobody[6] = {0x02, 0, 0, 0, 0, 0x09};
  EcDeviceExecute stranger = DeviceWithMac(nobody);
  CEcNpfDevice none;
  EXPECT_EQ(none.Open(&stranger), kErrNoAdapter);
  EXPECT_GE(none.AdapterCount(), 2);

  // A second pair carrying the master's address: the first listed of the two is taken.
  ASSERT_TRUE(sim::ethercat::RunIp("link add ecm1 type veth peer name ecs1"));
  ASSERT_TRUE(sim::ethercat::RunIp("link set ecm1 address 02:00:00:00:00:01"));
  ASSERT_TRUE(sim::ethercat::RunIp("link set ecm1 up"));
  CEcNpfDevice twice;
  ASSERT_EQ(twice.Open(&device), 0u);
  std::string first;
  for (int i = 0; i < twice.AdapterCount() && first.empty(); ++i) {
    const std::string name = twice.Adapter(i).name;
    if (name == "\\Device\\ecm0" || name == "\\Device\\ecm1") first = name;
  }
  EXPECT_EQ(twice.AdapterName(), first);
  twice.Close();
  EXPECT_TRUE(sim::ethercat::RunIp("link del ecm1"));
}

TEST(WireDevice, FramesGoOutAndComeInButNeverItsOwn) {
  REQUIRE_PRIVATE_SEGMENT();
  sim::ethercat::Segment segment(2);
  sim::ethercat::WireSlaves wire(segment);
  ASSERT_EQ(wire.Error(), "");
  wire.SetAnswering(false);
  EcDeviceExecute device = DeviceWithMac(sim::ethercat::kMasterMac);
  CEcNpfDevice npf;
  ASSERT_EQ(npf.Open(&device), 0u);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(npf.Send(EtherCatFrame(0x80).data(), 60), 0);
  EXPECT_TRUE(WaitFor([&] { return wire.FramesRead() == 3; }));
  // The marker comes in; the device's own three sends never do.
  ASSERT_TRUE(wire.Inject(EtherCatFrame(0x99)));
  ASSERT_TRUE(WaitFor([&] { return npf.Waiting() == 1; }));
  std::array<std::uint8_t, 2048> buffer{};
  std::uint32_t length = 0;
  EXPECT_EQ(npf.Receive(buffer.data(), 0, &length), kErrEmptyBuffer);
  ASSERT_EQ(npf.Receive(buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(length, 60u);
  EXPECT_EQ(buffer[17], 0x99);
  EXPECT_EQ(npf.Receive(buffer.data(), buffer.size(), &length), kErrNothingReceived);

  // With 100 waiting the next is dropped.
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(wire.Inject(EtherCatFrame(static_cast<std::uint8_t>(i))));
  EXPECT_TRUE(WaitFor([&] { return npf.Dropped() == 1; }));
  EXPECT_EQ(npf.Waiting(), 100u);
  // Closed while its thread waits for frames: it returns once the thread has ended.
  npf.Close();
  EXPECT_EQ(npf.ThreadResult(), 0);
  EXPECT_EQ(npf.Waiting(), 0u);
}

class Recorder : public EcTransportClient {
 public:
  struct Event {
    int result;
    std::uint32_t tag;
    std::uint16_t workingCounter;
    std::vector<std::uint8_t> data;
  };
  void SlaveInitCmd(EcSlaveExecute&, int r, std::uint32_t tag, const EcDatagramView* d) override {
    Add(r, tag, d);
  }
  void SlaveMailbox(EcSlaveExecute&, int r, std::uint32_t tag, const EcDatagramView* d) override {
    Add(r, tag, d);
  }
  void MasterInitCmd(EcMasterExecute&, int r, std::uint32_t tag, const EcDatagramView* d) override {
    Add(r, tag, d);
  }
  std::vector<Event> events;

 private:
  void Add(int r, std::uint32_t tag, const EcDatagramView* d) {
    Event e{r, tag, 0, {}};
    if (d) {
      e.workingCounter = d->workingCounter;
      e.data.assign(d->data, d->data + d->length);
    }
    events.push_back(e);
  }
};

using Carica = int (*)(const char*);
using Crea = int (*)(EcDeviceConf**);
using Delete = int (*)(EcDeviceConf*);

// The rows run on a device copied from the configuration the configuration module loaded
// from the two-slave description through its entries.
TEST(WireTransport, TwoSlavesAnswerTheMastersDatagrams) {
  REQUIRE_PRIVATE_SEGMENT();
  win32::testing::TempFolder folder;
  std::filesystem::copy(VELOMARCH_MACHINE_DIR, folder.Path(),
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(folder.File("EtherCAT"));
  std::filesystem::copy_file(std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml",
                             folder.File("EtherCAT/two_slaves.xml"));
  ::setenv("VELOMARCH_REGISTRY", folder.File("registry.reg").c_str(), 1);
  std::string error;
  const auto module = win32::ModuleLoader().Load("VelomarchEtherCATConfig", &error);
  ASSERT_NE(module, nullptr) << error;
  module->Bind<void (*)()>("ApriConfDLL")();
  ASSERT_EQ(module->Bind<Carica>("CaricaEcDeviceConf")("C:\\EtherCAT\\two_slaves.xml"), 1);
  EcDeviceConf* config = nullptr;
  module->Bind<Crea>("CreaEcDeviceConf")(&config);
  ASSERT_NE(config, nullptr);

  win32::SystemClock system;
  EcClock clock(system);
  EcDeviceExecute* device = CreateDeviceExecute();
  ASSERT_EQ(CopyDeviceConfToExecute(*config, device, clock), 1);
  module->Bind<Delete>("DeleteEcDeviceConf")(config);
  std::memcpy(device->mac, sim::ethercat::kMasterMac, 6);

  const std::string dump = folder.File("wire.pcap");
  sim::ethercat::Segment segment(2);
  sim::ethercat::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");
  CEcNpfDevice npf;
  ASSERT_EQ(npf.Open(device), 0u);
  Recorder client;
  EcTransport transport(clock, client);
  EcMasterExecute& master = *device->master;
  std::uint32_t tick = 0;
  // The device tick as the cyclic exchange will run it: answers to the received-frame queue,
  // the tick work, the send queue onto the wire.
  std::vector<Frame> onTheWire;  // every frame sent and received, in order
  const auto runUntil = [&](std::size_t events) {
    return WaitFor([&] {
      npf.HandReceived([&](std::uint8_t* data, std::uint32_t length, bool& keep) {
        onTheWire.emplace_back(data, data + length);
        keep = master.receivedFrames.Push({data - win32::kCaptureHeaderBytes, data, length});
        return keep;
      });
      transport.TickWork(master, tick++);
      EcFrameEntry e;
      while (device->sendQueue->Pop(e)) {
        onTheWire.emplace_back(e.data, e.data + e.length);
        EXPECT_EQ(npf.Send(e.data, e.length), 0);
        std::free(e.buffer);
      }
      return client.events.size() >= events;
    });
  };

  const std::uint8_t stations[][2] = {{0xE9, 0x03}, {0xEA, 0x03}};
  ASSERT_EQ(transport.Queue(master, nullptr, 1, 7, 0, 0x0130, 2), 0);  // BRD
  ASSERT_EQ(transport.Queue(master, master.slaves[0], 2, 2, 0, 0x0010, 2, stations[0]), 0);
  ASSERT_EQ(transport.Queue(master, master.slaves[1], 3, 2, 0xFFFF, 0x0010, 2, stations[1]), 0);
  ASSERT_TRUE(runUntil(3));
  ASSERT_EQ(client.events.size(), 3u);
  EXPECT_EQ(client.events[0].result, 0);
  EXPECT_EQ(client.events[0].workingCounter, 2);
  EXPECT_EQ(client.events[1].workingCounter, 1);
  EXPECT_EQ(client.events[2].workingCounter, 1);

  ASSERT_EQ(transport.Queue(master, master.slaves[1], 4, 4, 1002, 0x0010, 2), 0);  // FPRD
  ASSERT_TRUE(runUntil(4));
  EXPECT_EQ(client.events[3].result, 0);
  EXPECT_EQ(client.events[3].workingCounter, 1);
  EXPECT_EQ(client.events[3].data, (std::vector<std::uint8_t>{0xEA, 0x03}));

  // Dropped once, resent after 200 ms, completed.
  wire.Edit([](sim::ethercat::Segment& s) { s.Faults().drop = 1; });
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(transport.Queue(master, nullptr, 5, 7, 0, 0x0130, 2), 0);
  ASSERT_TRUE(runUntil(5));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(200));
  EXPECT_EQ(client.events[4].result, 0);
  EXPECT_EQ(client.events[4].workingCounter, 2);

  npf.Close();
  wire.StopDump();
  DeleteDeviceExecute(device);

  // tshark dissects every frame clean, and reads the datagrams as they were sent and
  // answered: the frame index on each frame's first datagram, the ADP the slaves counted up.
  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  std::string expected;
  for (const Frame& frame : onTheWire) {
    EcDatagramView d[kAcyclicOwners];
    std::size_t count = 0;
    ASSERT_TRUE(ParseEtherCatFrame(frame.data(), frame.size(), d, kAcyclicOwners, count));
    std::string cmd, idx, adp, ado, cnt;
    for (std::size_t i = 0; i < count; ++i) {
      char text[64];
      const char* comma = i ? "," : "";
      std::snprintf(text, sizeof text, "%s0x%02x", comma, d[i].command);
      cmd += text;
      std::snprintf(text, sizeof text, "%s0x%02x", comma, d[i].index);
      idx += text;
      std::snprintf(text, sizeof text, "%s0x%04x", comma, d[i].adp);
      adp += text;
      std::snprintf(text, sizeof text, "%s0x%04x", comma, d[i].ado);
      ado += text;
      cnt += comma + std::to_string(d[i].workingCounter);
    }
    expected += cmd + " " + idx + " " + adp + " " + ado + " " + cnt + "\n";
  }
  EXPECT_EQ(onTheWire.size(), 7u);  // three frames sent and answered, one resent after its loss
  EXPECT_EQ(
      Tshark(
          "-r " + dump +
          " -T fields -E separator=/s -e ecat.cmd -e ecat.idx -e ecat.adp -e ecat.ado -e ecat.cnt"),
      expected);
}

}  // namespace

namespace {

using ExecCrea = int (*)(EcDeviceExecute**);
using ExecCopia = int (*)(EcDeviceConf*, EcDeviceExecute*);
using ExecDevice = int (*)(EcDeviceExecute*);
using ExecSetMac = int (*)(EcDeviceExecute*, const std::uint8_t*);
using ExecSize = int (*)(EcDeviceExecute*, int);
using ExecPtr = std::uint8_t* (*)(EcDeviceExecute*, int, int);
using ExecMaster = EcMasterExecute* (*)(EcDeviceExecute*);
using ExecRequest = int (*)(EcMasterExecute*, unsigned);
using ExecState = int (*)(EcMasterExecute*);

// Both modules loaded by name as the server loads them, a fixture of the data folder read
// into the configuration module's object.
struct Modules {
  win32::testing::TempFolder folder;
  std::unique_ptr<win32::LoadedModule> config, exec;
  EcDeviceConf* conf = nullptr;
  // What failed; empty when all is loaded.
  std::string Load(const std::string& fixture) {
    std::filesystem::copy(VELOMARCH_MACHINE_DIR, folder.Path(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(folder.File("EtherCAT"));
    std::filesystem::copy_file(std::string(ETHERCAT_TEST_DATA) + "/" + fixture + ".xml",
                               folder.File("EtherCAT/" + fixture + ".xml"));
    ::setenv("VELOMARCH_REGISTRY", folder.File("registry.reg").c_str(), 1);
    std::string error;
    config = win32::ModuleLoader().Load("VelomarchEtherCATConfig", &error);
    if (!config) return error;
    exec = win32::ModuleLoader().Load("VelomarchEtherCATExecute.dll", &error);
    if (!exec) return error;
    config->Bind<void (*)()>("ApriConfDLL")();
    const std::string path = "C:\\EtherCAT\\" + fixture + ".xml";
    if (config->Bind<Carica>("CaricaEcDeviceConf")(path.c_str()) != 1) return "not loaded";
    config->Bind<Crea>("CreaEcDeviceConf")(&conf);
    return conf ? "" : "no configuration";
  }
  // The execution module's device, a copy of the configuration, opened on the master's side
  // of the pair; null when any step failed.
  EcDeviceExecute* OpenDevice() {
    exec->Bind<int (*)()>("ApriExecuteDLL")();
    EcDeviceExecute* device = nullptr;
    if (exec->Bind<ExecCrea>("CreaEcDeviceExecute")(&device) != 1 || !device) return nullptr;
    if (exec->Bind<ExecCopia>("CopiaEcDeviceConfEcDeviceExecute")(conf, device) != 1)
      return nullptr;
    exec->Bind<ExecSetMac>("SetMacAddressEcDeviceExecute")(device, sim::ethercat::kMasterMac);
    return exec->Bind<ExecDevice>("OpenEcDeviceExecute")(device) == 0 ? device : nullptr;
  }
};

// The execution module loaded by name and driven as the server drives it, on a 1 ms timer,
// against two I/O slaves brought to OP by the description's own init commands.
TEST(WireModule, TheExecutionModuleBringsTwoSlavesToOpAndTheirOutputsComeBack) {
  REQUIRE_PRIVATE_SEGMENT();
  Modules modules;
  ASSERT_EQ(modules.Load("two_io_slaves"), "");
  const auto& folder = modules.folder;
  const auto& configModule = modules.config;
  const auto& exec = modules.exec;
  EcDeviceConf* config = modules.conf;

  const std::string dump = folder.File("module.pcap");
  sim::ethercat::Segment segment(2);
  for (int s = 0; s < 2; ++s) segment.Slave(s).loopback = {0x1000, 0x1100, 3};
  sim::ethercat::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");

  EcDeviceExecute* device = modules.OpenDevice();
  ASSERT_NE(device, nullptr);
  const auto size = exec->Bind<ExecSize>("ProcessDataSizeEcDeviceExecute");
  const auto pointer = exec->Bind<ExecPtr>("ProcessDataPtrEcDeviceExecute");
  EXPECT_EQ(size(device, 0), 20);  // the 18 input bytes and the status word
  EXPECT_EQ(size(device, 1), 16);
  EXPECT_EQ(size(device, 2), -1);
  EXPECT_EQ(pointer(device, 2, 0), nullptr);
  EXPECT_EQ(pointer(device, 0x10001, 0), pointer(device, 1, 0));  // selectors compare as 16 bits
  // The outputs are there before OP: the slaves must get zeros until then.
  const std::uint8_t outputs[] = {1, 2, 3, 4, 5, 6};
  std::memcpy(pointer(device, 1, 10), outputs, 6);

  const auto onTimer = exec->Bind<ExecDevice>("OnTimerEcDeviceExecute");
  const auto getIoState = exec->Bind<ExecDevice>("GetIoStateEcDeviceExecute");
  const auto startIo = exec->Bind<ExecDevice>("StartIoEcDeviceExecute");
  const auto request = exec->Bind<ExecRequest>("RequestStateMasterExecute");
  const auto state = exec->Bind<ExecState>("GetStateMachineMasterExecute");
  EcMasterExecute* master = exec->Bind<ExecMaster>("GetMasterPointerExecute")(device);
  ASSERT_NE(master, nullptr);
  std::atomic<int> reported{0};
  std::atomic<bool> inputsBack{false};
  int ticks = 0;
  request(master, 2);
  win32::SystemClock system;
  win32::PeriodicTimer timer(system);
  ASSERT_TRUE(timer.Start(1, [&] {
    ++ticks;
    if (ticks == 10) request(master, 8);
    onTimer(device);
    const std::uint8_t* received = pointer(device, 0, 0);
    inputsBack = std::memcmp(received + 10, outputs, 6) == 0;
    getIoState(device);
    if (ticks >= 20) startIo(device);
    reported = state(master);
  }));
  EXPECT_TRUE(WaitFor([&] { return reported == 8; }));
  EXPECT_TRUE(WaitFor([&] { return inputsBack.load(); })) << "the outputs did not come back";
  timer.Kill();
  std::uint16_t al[2] = {};
  wire.Edit([&](sim::ethercat::Segment& s) {
    for (int i = 0; i < 2; ++i) al[i] = s.Slave(i).Word(sim::ethercat::kRegAlStatus);
  });
  EXPECT_EQ(al[0], 8);
  EXPECT_EQ(al[1], 8);
  EXPECT_EQ(exec->Bind<ExecDevice>("DeleteEcDeviceExecute")(device), 1);
  exec->Bind<int (*)()>("ChiudiExecuteDLL")();
  configModule->Bind<Delete>("DeleteEcDeviceConf")(config);
  wire.StopDump();

  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  // Every answered datagram carries the count its command expects: 1 for each slave's
  // station, AL control and AL status commands; the LRW 2 in SAFEOP (inputs only) and 6 in
  // OP. What the master sent in SAFEOP carried zeros.
  const std::string rows = Tshark(
      "-r " + dump + " -T fields -E separator=/t -e ecat.cmd -e ecat.ado -e ecat.cnt -e ecat.data");
  const auto split = [](const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
  };
  std::size_t lrwSafeop = 0, lrwOp = 0, register_ = 0, zerosSent = 0, outputsSent = 0;
  for (const std::string& line : split(rows, '\n')) {
    std::vector<std::string> f = split(line, '\t');
    f.resize(4);
    const std::vector<std::string> cmd = split(f[0], ','), ado = split(f[1], ','),
                                   cnt = split(f[2], ','), data = split(f[3], ',');
    for (std::size_t i = 0; i < cmd.size() && i < cnt.size(); ++i) {
      if (cmd[i] == "0x0c") {  // the LRW, alone in its frame
        const std::string bytes = i < data.size() ? data[i] : "";
        if (cnt[i] == "0") {
          bytes == "000000000000" ? ++zerosSent : ++outputsSent;
          if (bytes != "000000000000") EXPECT_EQ(bytes, "010203040506") << line;
        }
        lrwSafeop += cnt[i] == "2";
        lrwOp += cnt[i] == "6";
        EXPECT_TRUE(cnt[i] == "0" || cnt[i] == "2" || cnt[i] == "6") << line;
      } else if (i < ado.size() && ((cmd[i] == "0x02" && ado[i] == "0x0010") ||
                                    (cmd[i] == "0x05" && ado[i] == "0x0120") ||
                                    (cmd[i] == "0x04" && ado[i] == "0x0130"))) {
        EXPECT_TRUE(cnt[i] == "0" || cnt[i] == "1") << line;
        register_ += cnt[i] == "1";
      }
    }
  }
  EXPECT_GT(lrwSafeop, 0u);
  EXPECT_GT(lrwOp, 0u);
  EXPECT_GT(zerosSent, 0u);
  EXPECT_GT(outputsSent, 0u);
  // Per slave: its station, three AL control writes and at least three checks answered.
  EXPECT_GE(register_, 2u * 7);
}

}  // namespace

struct EcSyncExecute;  // the module's client, only ever held by pointer

namespace {

using SyncCarica = int (*)(EcMasterExecute*, std::uint32_t);
using SyncUpload = int (*)(EcSyncExecute*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                           std::uint32_t*);
using SyncReadWrite = int (*)(EcSyncExecute*, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t,
                              const std::uint8_t*, std::uint32_t*);
using SyncUploadSoE = int (*)(EcSyncExecute*, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t*);
using SyncDownload = int (*)(EcSyncExecute*, std::uint32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, std::uint32_t, std::uint32_t, const std::uint8_t*);

// The module on its 1 ms timer, a caller on the test's thread talking to the drive's CoE
// server through the synchronous client; tshark reads the mailbox frames back.
TEST(WireModule, TheSynchronousClientTalksToTheDrivesMailbox) {
  REQUIRE_PRIVATE_SEGMENT();
  Modules modules;
  ASSERT_EQ(modules.Load("drive_mailbox"), "");
  const auto& exec = modules.exec;
  const std::string dump = modules.folder.File("mailbox.pcap");
  sim::ethercat::Segment segment(1);
  auto drive = std::make_shared<sim::ethercat::MailboxSlave>(0x1000, 128, 0x1080, 128);
  drive->Dictionary()[{0x6060, 0}].value = {0};
  drive->Dictionary()[{0x6065, 0}].value = std::vector<std::uint8_t>(4);
  std::vector<std::uint8_t> parameter(300), written(300);
  for (std::size_t i = 0; i < 300; ++i) {
    parameter[i] = static_cast<std::uint8_t>(i * 3 + 1);
    written[i] = static_cast<std::uint8_t>(255 - i);
  }
  drive->Dictionary()[{0x6002, 0}].value = parameter;
  drive->Dictionary()[{0x6003, 0}].value = std::vector<std::uint8_t>(300);
  drive->Files()["fw.bin"] = parameter;
  drive->Idns()[0x0010] = {1, 2, 3, 4};
  segment.Slave(0).mailbox = drive;
  sim::ethercat::WireSlaves wire(segment, dump);
  ASSERT_EQ(wire.Error(), "");

  EcDeviceExecute* device = modules.OpenDevice();
  ASSERT_NE(device, nullptr);
  const auto onTimer = exec->Bind<ExecDevice>("OnTimerEcDeviceExecute");
  const auto getIoState = exec->Bind<ExecDevice>("GetIoStateEcDeviceExecute");
  const auto startIo = exec->Bind<ExecDevice>("StartIoEcDeviceExecute");
  const auto state = exec->Bind<ExecState>("GetStateMachineMasterExecute");
  EcMasterExecute* master = exec->Bind<ExecMaster>("GetMasterPointerExecute")(device);
  ASSERT_NE(master, nullptr);
  exec->Bind<ExecRequest>("RequestStateMasterExecute")(master, 4);
  std::atomic<int> reported{0};
  win32::SystemClock system;
  win32::PeriodicTimer timer(system);
  ASSERT_TRUE(timer.Start(1, [&] {
    onTimer(device);
    getIoState(device);
    startIo(device);
    reported = state(master);
  }));
  EXPECT_TRUE(WaitFor([&] { return reported == 4; }));

  const auto upload = exec->Bind<SyncUpload>("SyncUploadReqCoE_EcSyncExecute");
  const auto download = exec->Bind<SyncDownload>("SyncDownloadReqCoE_EcSyncExecute");
  std::vector<std::uint8_t> buffer(1024);
  std::uint32_t length = 0;
  EcSyncExecute* created = nullptr;  // a created client is attached to no master
  ASSERT_EQ(exec->Bind<int (*)(EcSyncExecute**)>("CreaEcSyncExecute")(&created), 1);
  EXPECT_EQ(upload(created, 1, 0, 0xF302, 0x6002, 0, 1024, buffer.data(), &length), 2048);
  // The client CaricaEcSyncExecute attaches is the current one, named by a null pointer.
  ASSERT_EQ(exec->Bind<SyncCarica>("CaricaEcSyncExecute")(master, 0), 1);
  EXPECT_EQ(exec->Bind<std::uint32_t (*)(EcSyncExecute*)>("GetTimeoutEcSyncExecute")(nullptr),
            5000u);
  EXPECT_EQ(upload(nullptr, 2, 0, 0xF302, 0x6002, 0, 1024, buffer.data(), &length), 0);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 300), parameter);
  EXPECT_EQ(download(nullptr, 3, 0, 0xF302, 0x6003, 0, 300, written.data()), 0);
  EXPECT_EQ(upload(nullptr, 4, 0, 0xF302, 0x7000, 0, 1024, buffer.data(), &length), 1795);
  EXPECT_EQ(upload(nullptr, 5, 1, 0xF302, 0x6002, 0, 1024, buffer.data(), &length), 1832);
  // A file read and an IDN read.
  const std::uint8_t fileRequest[] = {0, 0, 0, 0, 'f', 'w', '.', 'b', 'i', 'n'};
  EXPECT_EQ(
      exec->Bind<SyncReadWrite>("SyncReadWriteReqEcSyncExecute")(
          nullptr, 7, 0, 0xF401, 0, 1024, buffer.data(), sizeof fileRequest, fileRequest, &length),
      0);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length), parameter);
  // A file write: the password, the name, a zero byte, the file.
  std::vector<std::uint8_t> fileWrite = {0, 0, 0, 0, 'u', 'p', '.', 'b', 'i', 'n', 0};
  fileWrite.insert(fileWrite.end(), written.begin(), written.end());
  EXPECT_EQ(exec->Bind<SyncReadWrite>("SyncReadWriteReqEcSyncExecute")(
                nullptr, 9, 0, 0xF402, 0, 0, nullptr, static_cast<std::uint32_t>(fileWrite.size()),
                fileWrite.data(), &length),
            0);
  EXPECT_EQ(
      exec->Bind<SyncUploadSoE>("SyncUploadReqSoE_EcSyncExecute")(
          nullptr, 8, 0, 0xF420, 0x0010u | 0x40u << 16 | 1u << 24, 1024, buffer.data(), &length),
      0);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  timer.Kill();
  std::vector<std::uint8_t> stored, mode, window, file;
  wire.Edit([&](sim::ethercat::Segment&) {
    file = drive->Files()["up.bin"];
    stored = drive->Dictionary()[{0x6003, 0}].value;
    mode = drive->Dictionary()[{0x6060, 0}].value;
    window = drive->Dictionary()[{0x6065, 0}].value;
  });
  EXPECT_EQ(stored, written);
  EXPECT_EQ(file, written);
  EXPECT_EQ(mode, std::vector<std::uint8_t>{8});
  EXPECT_EQ(window, (std::vector<std::uint8_t>{0xA0, 0x86, 0x01, 0x00}));
  EXPECT_EQ(exec->Bind<int (*)(EcSyncExecute*)>("DeleteEcSyncExecute")(nullptr), 1);
  EXPECT_EQ(upload(nullptr, 6, 0, 0xF302, 0x6002, 0, 1024, buffer.data(), &length), 2048);
  EXPECT_EQ(exec->Bind<ExecDevice>("DeleteEcDeviceExecute")(device), 1);
  exec->Bind<int (*)()>("ChiudiExecuteDLL")();
  modules.config->Bind<Delete>("DeleteEcDeviceConf")(modules.conf);
  wire.StopDump();

  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  // The SDOs as the master sent them and the drive answered: index, subindex, abort code.
  const std::string sdos =
      Tshark("-r " + dump +
             " -Y 'ecat_mailbox.coe.sdoidx && eth.src == 02:00:00:00:00:01' -T fields -E "
             "separator=/s -e ecat_mailbox.coe.sdoidx -e ecat_mailbox.coe.sdosub");
  for (const char* row :
       {"0x6060 0x00", "0x6065 0x00", "0x6002 0x00", "0x6003 0x00", "0x7000 0x00"}) {
    EXPECT_NE(sdos.find(row), std::string::npos) << row << " in\n" << sdos;
  }
  EXPECT_NE(Tshark("-r " + dump + " -T fields -e ecat_mailbox.coe.abortcode").find("0x06020000"),
            std::string::npos);
  // The file read and the IDN read as sent: the read request, packets 1-3 acknowledged; the
  // SoE read request of IDN 0x0010 and its response.
  const std::string foe = Tshark("-r " + dump +
                                 " -Y 'ecat_mailbox.foe && eth.src == 02:00:00:00:00:01' -T "
                                 "fields -E separator=/s -e ecat_mailbox.foe_opmode -e "
                                 "ecat_mailbox.foe_packetno -e ecat_mailbox.foe_filename");
  // The file write: the write request, packets 1-3 (116, 116 and 68 bytes).
  for (const char* row : {"1  fw.bin", "4 1", "4 2", "4 3", "2  up.bin", "3 1", "3 2", "3 3"})
    EXPECT_NE(foe.find(row), std::string::npos) << row << " in\n" << foe;
  const std::string soe = Tshark("-r " + dump +
                                 " -Y ecat_mailbox.soe -T fields -e ecat_mailbox.soe_opcode -e "
                                 "ecat_mailbox.soe_idn");
  EXPECT_NE(soe.find("1\t0x0010"), std::string::npos) << soe;
  EXPECT_NE(soe.find("2\t0x0010"), std::string::npos) << soe;
  // The init commands went before the drive was asked for SAFEOP.
  const std::string order = Tshark(
      "-r " + dump +
      " -Y '(ecat_mailbox.coe.sdoidx == 0x6065) || (ecat.ado == 0x0120 && ecat.data == 04:00)' "
      "-T fields -e ecat_mailbox.coe.sdoidx");
  EXPECT_EQ(order.substr(0, 7), "0x6065\n") << order;
}

}  // namespace
