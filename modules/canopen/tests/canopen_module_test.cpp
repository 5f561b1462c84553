// The CANopen module on the in-process hub with simulated DS402 drives and a DS401 node: the
// configuration read, the start-up calls, the drives' mapping by SDO, the exchange cycle, the
// SDO entries and the DS402 jobs as the drives answer them.
#include "modules/canopen/canopen_module.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/support/module_records.h"
#include "platform/win32/device.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "sim/canopen/can_hub.h"
#include "sim/canopen/can_nodes.h"

namespace quarnel {
namespace {

using sim::canopen::CanHub;
using sim::canopen::Ds401IoNode;
using sim::canopen::Ds402DriveNode;
using sim::canopen::SdoAccess;
using win32::testing::Eventually;

// Runs the module against simulated nodes on hub 1 and checks it from three sides: its own state
// and images, the calls logged by the COP board, and what the nodes received. A test creates its
// nodes, writes a configuration, opens the module, registers axes and then steps it with Refresh
// until a condition holds. The module's callbacks are plain function pointers without a context,
// so what they report lands in these globals, under g_lock because a cycle can also run on the
// board's callback thread.
std::vector<int> g_done;
std::vector<std::pair<std::string, int>> g_errors;
std::mutex g_lock;
void Done(int token) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_done.push_back(token);
}
// A null axis is stored as an empty name, because std::string must not be built from null.
void Error(const char* axis, int code) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_errors.emplace_back(axis != nullptr ? axis : "", code);
}
// Returns a copy of the codes in the order they were reported, without the axis names, so a test
// can compare it while callbacks go on.
std::vector<int> Errors() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<int> codes;
  for (const auto& e : g_errors) codes.push_back(e.second);
  return codes;
}
bool DoneWith(int token) {
  std::lock_guard<std::mutex> hold(g_lock);
  return std::find(g_done.begin(), g_done.end(), token) != g_done.end();
}

// Builds a zeroed axis record with the fields these tests need. The section number picks the
// axis's [AxisDrive_n] section in the configuration, and driverAxis makes it an axis interpolated
// by the driver instead of positioned by the drive.
std::array<uint8_t, modules::axis_record::kBytes> AxisRecord(int32_t section, bool driverAxis) {
  namespace a = modules::axis_record;
  std::array<uint8_t, a::kBytes> r{};
  modules::StoreFieldAt<int32_t>(r.data(), a::kKindBoardTransducerPosition, kCanOpenKind);
  modules::StoreFieldAt<int32_t>(r.data(), a::kPhysicalNumberTransducerPosition, section);
  modules::StoreFieldAt<int32_t>(r.data(), a::kKindTypeTransducerPosition, driverAxis ? 1 : 0);
  modules::StoreFieldAt(r.data(), a::kStep, 0.001);  // mm per count
  modules::StoreFieldAt(r.data(), a::kKs, 0.001);
  modules::StoreFieldAt(r.data(), a::kVelMax, 6000.0);  // mm/min: 100000 counts/s
  modules::StoreFieldAt(r.data(), a::kAccMax, 1000.0);
  modules::StoreFieldAt(r.data(), a::kDecMax, 1000.0);
  modules::StoreFieldAt(r.data(), a::kVelOmo, 2000.0);
  modules::StoreFieldAt(r.data(), a::kVelMarker, 200.0);
  return r;
}

// A motion request of list A: one entry (name, value).
std::vector<uint8_t> Move(const char* axis, double value, int16_t code = 5) {
  // The header takes 82 bytes and the entry 16, eight of name and eight of double, so the size
  // stored at 10 is 98. The count of entries, 1, stands at 14.
  std::vector<uint8_t> r(82 + 16, 0);
  modules::StoreFieldAt<int16_t>(r.data(), 0, code);
  modules::StoreFieldAt<uint16_t>(r.data(), 10, static_cast<uint16_t>(r.size()));
  modules::StoreFieldAt<int16_t>(r.data(), 14, 1);
  // The name field is eight bytes and needs no terminator; a shorter name is padded by the zeros
  // the vector was filled with.
  std::memcpy(r.data() + 82, axis, std::min<size_t>(std::strlen(axis), 8));
  modules::StoreFieldAt(r.data(), 82 + 8, value);
  return r;
}

// A register read, list B.
std::vector<uint8_t> RegisterRead(const char* axis, uint8_t code) {
  // List B has a shorter header: the count at 12, the register code at 14, and the entry from 15
  // on. The double at 15 + 8 = 23 is left at zero for the module to fill in.
  std::vector<uint8_t> r(15 + 16, 0);
  modules::StoreFieldAt<int16_t>(r.data(), 0, 13);
  modules::StoreFieldAt<uint16_t>(r.data(), 10, static_cast<uint16_t>(r.size()));
  modules::StoreFieldAt<int16_t>(r.data(), 12, 1);
  r[14] = code;
  std::memcpy(r.data() + 15, axis, std::min<size_t>(std::strlen(axis), 8));
  return r;
}

// The driver: each cycle request moves every driver axis's command 100 counts past its
// actual position, as an interpolating core would.
class FakeDriver : public win32::DeviceEndpoint {
 public:
  std::atomic<int> cycles{0};
  // Both point at the fixture's exchange arrays, which the driver does not own; they must be set
  // before the first cycle request.
  uint8_t* input = nullptr;
  uint8_t* output = nullptr;
  // Byte offsets of the driver axes' words, the same in both arrays: the actual position is read
  // there from the input, the command written there to the output.
  std::vector<int> words;
  bool IoControl(uint32_t code, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                 uint32_t& returned) override {
    returned = 0;
    if (code != kRunCycleRequest) return false;
    ++cycles;
    for (int at : words) {
      int32_t actual;
      // The offsets need not be aligned (805 in the test below), so the words are copied rather
      // than dereferenced.
      std::memcpy(&actual, input + at, 4);
      const int32_t command = actual + 100;
      std::memcpy(output + at, &command, 4);
    }
    return true;
  }
};

// Y: a DS402 axis on node 1 (statusword and status by TPDO1 at 0, position and torque by
// TPDO2 at 16, controlword by RPDO1 at 0, emergencies at 32). Z: driver-interpolated on
// node 2 at 64 (TPDO4 and RPDO4). A DS401 node 5 at 100.
constexpr const char* kBoard =
    "NameMasterBoard_1=1\nBoardType_1=1\nBoardNumber_1=1\nBaudRate_1=500\n"
    "OffsetStatusMasterBoard_1=40\n";
// Rx and Tx are seen from the master: RxPDO_1 is the PDO the drive transmits, TxPDO_1 the one sent
// to it. The second entry names node 1 again to receive its second PDO, and TxPDO_2=0 means that
// nothing is sent for it.
constexpr const char* kYEntries =
    "Node_1=1\nRxPDO_1=1\nTxPDO_1=1\nRXByte_1=6\nTXByte_1=2\nOffsetRXByte_1=0\nOffsetTXByte_1=0\n"
    "OffsetEmergencyBytes_1=32\n"
    "Node_2=1\nRxPDO_2=2\nTxPDO_2=0\nRXByte_2=6\nOffsetRXByte_2=16\n";
// The byte counts fit the mappings written to this drive: 2 + 4 + 2 = 8 bytes received and 2 + 4 =
// 6 bytes sent.
constexpr const char* kZEntries =
    "Node_3=2\nRxPDO_3=4\nTxPDO_3=4\nRXByte_3=8\nTXByte_3=6\nOffsetRXByte_3=64\nOffsetTXByte_3="
    "64\n";
// Uses entry number 3 like kZEntries, so a configuration can hold one of the two but not both.
constexpr const char* kIoEntries =
    "Node_3=5\nRxPDO_3=1\nTxPDO_3=1\nRXByte_3=1\nTXByte_3=1\nOffsetRXByte_3=100\nOffsetTXByte_3="
    "100\n";
// The number in the section name is the one given to AxisRecord, and NumberNodeCANopen ties the
// axis to its node.
constexpr const char* kYAxis = "[AxisDrive_1]\nNumberNodeCANopen=1\nOffsetByteOutputCntrl=0\n";
constexpr const char* kZAxis =
    "[AxisDrive_2]\nNumberNodeCANopen=2\nKindDrive=1\nOffsetByteOutputCntrl=64\n";

// Holds one module with its hub, nodes and configuration folder. Drives must exist before Open,
// which searches for the configured nodes, and axes are registered after Open and before the first
// cycle.
class CanOpenModuleTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so they are emptied first. The hub takes number 1, under which the
  // board looks for its line. The configuration file is only named here; a test that writes none
  // runs with the file missing.
  void SetUp() override {
    g_done.clear();
    g_errors.clear();
    hub_ = CanHub::Register(1);
    path_ = folder_.File("CanOpenConfig.txt");
  }
  // The module goes first, while its nodes and its line still exist, and the hub number is given
  // up last.
  void TearDown() override {
    module_.reset();
    nodes_.clear();
    io_.reset();
    CanHub::Unregister(1);
  }
  // The keys in canopen continue the [CanOpen] section, so they must come before axes, whose text
  // opens sections of its own.
  void WriteConfig(const std::string& canopen, const std::string& axes) {
    folder_.Write("CanOpenConfig.txt", "[CanOpen]\nNumMaxSegment=8\n" + canopen + axes);
  }
  // The reference stays good when more drives are added: the vector holds pointers, so its growth
  // does not move the drives.
  Ds402DriveNode& Drive(uint8_t node) {
    nodes_.push_back(std::make_unique<Ds402DriveNode>(hub_, node));
    return *nodes_.back();
  }
  // Handle 0 means that there is no driver. The module is lent the fixture's exchange arrays, and
  // TearDown destroys it before they go.
  void Open(uint32_t driverHandle = 0) {
    module_ = std::make_unique<CanOpenModule>();
    module_->Open(&Done, &Error, 0, 0, path_.c_str(), driverHandle, exIn_.data(), exOut_.data());
  }
  // Y, and Z when withZ, registered and configured.
  void Register(bool withZ) {
    auto y = AxisRecord(1, false);
    int32_t status = 0;
    ASSERT_EQ(module_->AddDrive("Y", y.data(), &status), 0);
    if (withZ) {
      auto z = AxisRecord(2, true);
      ASSERT_EQ(module_->AddDrive("Z", z.data(), &status), 0);
    }
    // Closes the list of axes. When it returns, the drives have had their mapping and the nodes
    // their start, which tests check directly after Register.
    module_->StopAddDrive();
  }
  // One refresh, then the nodes' answers received.
  void Cycle() {
    module_->Refresh(exIn_.data(), exOut_.data());
    // Without the wait the next cycle could run on the answers of an earlier one, and the number
    // of cycles a job needs would depend on thread timing.
    Settle();
  }
  // Waits until the receive image holds the state of node 1, at the offsets of kYEntries:
  // statusword at 0, position at 16. Other nodes use other offsets and are not waited for. The
  // result of the wait is ignored, so a drive whose answers do not arrive costs up to five seconds
  // here and does not fail the test by itself.
  void Settle() {
    for (const auto& node : nodes_) {
      if (node->Node() != 1) continue;
      Eventually(
          [&] {
            const uint8_t* r = module_->ReceiveImage();
            uint16_t s;
            int32_t p;
            std::memcpy(&s, r, 2);
            std::memcpy(&p, r + 16, 4);
            return s == node->Statusword() && p == node->Position();
          },
          std::chrono::seconds(5));
    }
  }
  // Tests the condition before each cycle, so one that already holds runs no cycle, and once more
  // after the last. The bound keeps a job that never ends from hanging the test.
  bool CycleUntil(const std::function<bool()>& condition, int cycles = 3000) {
    for (int i = 0; i < cycles; ++i) {
      if (condition()) return true;
      Cycle();
    }
    return condition();
  }
  // The axis must be registered, since the pointer found is dereferenced unchecked.
  modules::ModuleAxisRecord& Axis(const char* name) { return *module_->Frame().AxisNamed(name); }
  void PowerOn() {
    const double on = 1.0;
    module_->Requests().SendCommand("Y", "PWR", 1, &on);
    // Both conditions are needed: job 0 alone also describes an idle axis that has not been
    // powered.
    ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0 && !Axis("Y").poweredOff; }));
  }
  // Works on its own copy of the request and drops the answer word. The type must agree with the
  // code stored in the request; the tests expect 1 for a request that was accepted.
  int Request(int token, std::vector<uint8_t> request, int type) {
    int16_t answer = 0;
    return module_->Requests().IfDrive(token, request.data(), type, &answer);
  }
  double Register(const char* axis, uint8_t code) {
    auto r = RegisterRead(axis, code);
    // The module writes the register's value into the request itself, behind the name, from where
    // it is copied out because offset 23 is not aligned for a double.
    module_->Requests().IfDrive(0, r.data(), 13, nullptr);
    double v;
    std::memcpy(&v, r.data() + 15 + 8, 8);
    return v;
  }

  win32::testing::TempFolder folder_;
  std::string path_;
  std::shared_ptr<CanHub> hub_;
  std::vector<std::unique_ptr<Ds402DriveNode>> nodes_;
  std::unique_ptr<Ds401IoNode> io_;
  std::unique_ptr<CanOpenModule> module_;
  std::array<uint8_t, 1024> exIn_{}, exOut_{};
};

// ---- configuration and start-up ----

TEST_F(CanOpenModuleTest, AMissingFileWritesTheFlagsBackAndOpensNoBoard) {
  Open();
  EXPECT_EQ(module_->BoardHandle(), 0);
  // A missing file is no failed start: the module counts as started, with handle 0 for no board
  // and empty images.
  EXPECT_EQ(module_->StartResultCode(), kStarted);
  EXPECT_EQ(module_->Config().inputBytes, 0);
  EXPECT_EQ(module_->Config().outputBytes, 0);
  win32::ProfileFile file(path_);
  // These are the values used when a key is absent, written back so that the file shows them.
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, const char*>>{{"NumMaxSegment", "5"},
                                                        {"FlagCheckStopPosizione", "1"},
                                                        {"FlagFollowingError", "1"},
                                                        {"FlagSegnalaFollowingError", "0"},
                                                        {"FlagSegnalaFaultError", "1"},
                                                        {"FlagSegnalaFaultErrorHome", "1"},
                                                        {"FlagCheckStopTorque", "1"}}) {
    EXPECT_EQ(file.ReadString("CanOpen", key).value_or("missing"), value) << key;
  }
  EXPECT_TRUE(hub_->Log().empty());
}

TEST_F(CanOpenModuleTest, ValuesOutOfRangeAreReplaced) {
  folder_.Write(
      "CanOpenConfig.txt",
      "[CanOpen]\nNumMaxSegment=300\nNameMasterBoard_1=1\nOffsetStatusMasterBoard_1=1025\n"
      "Node_1=5\nNode_2=0\nNode_3=200\nRxPDO_3=40\nRXByte_3=17\nOffsetRXByte_3=1020\n"
      "TXByte_3=8\nOffsetTXByte_3=1016\nOffsetEmergencyBytes_3=1017\n");
  // Numbers out of range fall back to a usable one: 300 segments to 128, nodes 0 and 200 to 1, PDO
  // 40 to 1, 17 bytes to 1. Offsets out of range become -1, which switches the area off.
  const CanOpenConfig c = ReadCanOpenConfig(path_);
  EXPECT_EQ(c.numMaxSegment, 128);
  ASSERT_EQ(c.nodes.size(), 3u);
  EXPECT_EQ(c.nodes[0].node, 5);
  EXPECT_EQ(c.nodes[1].node, 1);
  EXPECT_EQ(c.nodes[2].node, 1);
  EXPECT_EQ(c.nodes[2].rxPdo, 1);
  EXPECT_EQ(c.nodes[2].rxBytes, 1);
  // The offset is judged with the replaced length: 1020 + 1 stays within 1024, where 1020 + 17
  // would not.
  EXPECT_EQ(c.nodes[2].rxOffset, 1020);       // one byte fits
  EXPECT_EQ(c.nodes[2].txOffset, 1016);       // eight bytes end at 1024
  EXPECT_EQ(c.nodes[2].emergencyOffset, -1);  // eight bytes would pass the image
  ASSERT_EQ(c.boards.size(), 1u);
  EXPECT_EQ(c.boards[0].statusOffset, -1);
  // An image ends behind the last byte in use: 1020 + 1 = 1021 received, 1016 + 8 = 1024 sent.
  EXPECT_EQ(c.inputBytes, 1021);
  EXPECT_EQ(c.outputBytes, 1024);
}

TEST_F(CanOpenModuleTest, TheBitRateChoosesTheTimingOrNoBoard) {
  struct Case {
    const char* baud;
    int timing;  // -1: no board
  } cases[] = {{"1000", 0}, {"125", 4}, {"10", 8}, {"123", -1}, {"0", -1}};
  for (const Case& c : cases) {
    folder_.Write("CanOpenConfig.txt",
                  std::string("[CanOpen]\nNameMasterBoard_1=1\nBaudRate_1=") + c.baud + "\n");
    Open();
    // A rate outside the table, such as 123, leaves the module without a board instead of choosing
    // a near one.
    if (c.timing < 0) {
      EXPECT_EQ(module_->BoardHandle(), 0) << c.baud;
      continue;
    }
    const auto calls = cop::CallsOf(module_->BoardHandle());
    ASSERT_GE(calls.size(), 3u) << c.baud;
    // InitInterface is the third call, after InitBoard and DefineCallbacks; its second argument is
    // the timing index.
    EXPECT_EQ(calls[2], "InitInterface 0 " + std::to_string(c.timing) + " 0 0 0") << c.baud;
    module_->Close();
  }
}

TEST_F(CanOpenModuleTest, StartUpAddsAndSearchesANodeOnceAndCreatesEveryEntrysPdos) {
  // Node 9 is configured below but not simulated, so its search goes unanswered.
  Drive(1);
  WriteConfig(kBoard, kYAxis);
  folder_.Write("CanOpenConfig.txt", std::string("[CanOpen]\n") + kBoard + kYEntries +
                                         "Node_3=9\nRxPDO_3=1\nTxPDO_3=0\nOffsetRXByte_3=200\n" +
                                         kYAxis);
  Open();
  ASSERT_NE(module_->BoardHandle(), 0);
  const auto calls = cop::CallsOf(module_->BoardHandle());
  // Node 1 has two entries but is added and searched once, while PDOs are created for each entry.
  // The last number is the COB-ID: 385 is 0x180 + 1, 513 is 0x200 + 1, 641 is 0x280 + 1 and 393 is
  // 0x180 + 9. Direction 0 is received, 1 is sent, and node 9, which gives no RXByte, gets one
  // byte.
  const std::vector<std::string> expected = {"InitBoard 1 0",
                                             "DefineCallbacks 0",
                                             "InitInterface 0 2 0 0 0",
                                             "AddNode 1 0 500 3",
                                             "AddNode 9 0 500 3",
                                             "SearchNode 1",
                                             "SearchNode 9",
                                             "CreatePDO 1 1 0 1 6 385",
                                             "CreatePDO 1 1 1 1 2 513",
                                             "CreatePDO 1 2 0 1 6 641",
                                             "CreatePDO 9 1 0 1 1 393"};
  EXPECT_EQ(calls, expected);
  // Node 9 never answered; node 1 did.
  EXPECT_FALSE(module_->Config().nodes[0].missing);
  // The flag belongs to the entry, and entry 3 still had its PDO created above.
  EXPECT_TRUE(module_->Config().nodes[2].missing);
}

TEST_F(CanOpenModuleTest, SyncOfOneIsDefinedAsTwo) {
  Drive(1);
  folder_.Write("CanOpenConfig.txt",
                std::string("[CanOpen]\n") + kBoard + "SyncEnable_1=1\n" + kYEntries + kYAxis);
  Open();
  Register(false);
  const auto calls = cop::CallsOf(module_->BoardHandle());
  // The first argument is the period in ms, raised from the configured 1 to 2.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DefSyncObj 2 1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "EnableSync 0 3"), calls.end());
  // Node 0 addresses every node. The start comes last, so PDOs begin to flow when mappings and
  // SYNC are already set.
  EXPECT_EQ(calls.back(), "StartNode 0");
  EXPECT_TRUE(module_->CallbacksEnabled());
}

TEST_F(CanOpenModuleTest, ConfigurationWritesTheMappingsInTheirOrder) {
  Ds402DriveNode& y = Drive(1);
  Ds402DriveNode& z = Drive(2);
  WriteConfig(std::string(kBoard) + kYEntries + kZEntries, std::string(kYAxis) + kZAxis);
  Open();
  // Drops the accesses that opening caused, so that the lists below hold what registration did.
  y.ClearAccesses();
  z.ClearAccesses();
  Register(true);
  // Turns an access into text, so that a mismatch prints as a readable list and the order is
  // compared as well.
  const auto key = [](const SdoAccess& a) {
    return std::to_string(a.write) + " " + std::to_string(a.index) + "." +
           std::to_string(a.subindex) + " " + std::to_string(a.size) + " " +
           std::to_string(a.value);
  };
  const auto keys = [&](const std::vector<SdoAccess>& list) {
    std::vector<std::string> k;
    for (const auto& a : list) k.push_back(key(a));
    return k;
  };
  const auto w = [&](uint16_t index, uint8_t sub, uint8_t size, uint32_t value) {
    return key(SdoAccess{index, sub, size, value, true});
  };
  const auto r = [&](uint16_t index, uint32_t value) {
    return key(SdoAccess{index, 0, 4, value, false});
  };
  // A mapping entry is index, subindex and length in bits: 0x60640020 maps 32 bits of 0x6064,
  // 0x60770010 16 bits of 0x6077, together the 6 bytes of RXByte_2. The entry count in subindex 0
  // is cleared before the entries change and set to 2 afterwards, as a drive may refuse changes to
  // a mapping in force. The last two writes set the transmission type to 255 and the event timer
  // to 50 ms.
  EXPECT_EQ(
      keys(y.Accesses()),
      (std::vector<std::string>{r(0x6081, 10000), r(0x6083, 100000), w(0x1A01, 0, 2, 0),
                                w(0x1A01, 1, 4, 0x60640020), w(0x1A01, 2, 4, 0x60770010),
                                w(0x1A01, 0, 4, 2), w(0x1801, 2, 4, 255), w(0x1801, 5, 4, 50)}));
  // Here the PDO is also switched off while its mapping changes: bit 31 of the COB-ID marks it
  // invalid, so 0xC0000502 disables 0x500 + 2 and 0x40000502 enables it again, and likewise 0x480
  // + 2 for the status. The command PDO then carries 16 + 32 bits, the status PDO 16 + 32 + 16.
  // Mode 7, written first, is interpolated position.
  EXPECT_EQ(keys(z.Accesses()),
            (std::vector<std::string>{
                w(0x6060, 0, 1, 7), w(0x6007, 0, 2, 3), w(0x605A, 0, 2, 2), w(0x60C0, 0, 2, 0),
                w(0x2003, 19, 2, 514), w(0x1403, 1, 4, 0xC0000502), w(0x1603, 0, 1, 0),
                w(0x1603, 1, 4, 0x60400010), w(0x1603, 2, 4, 0x60C10120), w(0x1603, 0, 1, 2),
                w(0x1403, 1, 4, 0x40000502), w(0x1803, 1, 4, 0xC0000482), w(0x1A03, 0, 1, 0),
                w(0x1A03, 1, 4, 0x60410010), w(0x1A03, 2, 4, 0x60630020),
                w(0x1A03, 3, 4, 0x20600010), w(0x1A03, 0, 1, 3), w(0x1803, 1, 4, 0x40000482)}));
  EXPECT_EQ(y.State(), sim::canopen::NmtState::Operational);
  EXPECT_TRUE(module_->AxisBus(0).active);
  EXPECT_TRUE(module_->AxisBus(1).active);
}

TEST_F(CanOpenModuleTest, ADriveThatFailsTheProbeStaysInactive) {
  Ds402DriveNode& y = Drive(1);
  // Silent before Open, so that the search already goes unanswered.
  y.SetSilent(true);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  EXPECT_FALSE(module_->AxisBus(0).active);
  // The drive's entries stay: a missing node keeps its PDOs.
  EXPECT_TRUE(module_->Config().nodes[0].missing);
}

TEST_F(CanOpenModuleTest, AFailedStartUpReleasesTheBoardAndRunsWithoutABus) {
  // A node number the master cannot add (128) fails the start-up with -3.
  folder_.Write("CanOpenConfig.txt", std::string("[CanOpen]\n") + kBoard + "Node_1=128\n");
  Open();
  EXPECT_EQ(module_->StartResultCode(), kNodeNotAdded);
  EXPECT_EQ(module_->BoardHandle(), 0);
  EXPECT_FALSE(module_->BusRunning());
  // The module's handle is 0 by now, so the log is asked for under the board number; it can still
  // be read after the release.
  const auto calls = cop::CallsOf(1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "ReleaseBoard");
}

TEST_F(CanOpenModuleTest, AddDriveRefusesAreasOutsideTheImagesAndAThirteenthDriverAxis) {
  WriteConfig(kBoard,
              "[AxisDrive_1]\nOffsetByteOutputCntrl=1010\n"
              "[AxisDrive_2]\nOffsetByteOutputCntrl=-4\n");
  Open();
  int32_t status = 0;
  // The axis also uses eight bytes from offset 8 of its area, which from 1010 would end at 1026,
  // past the image's 1024. The second axis would begin before the image.
  auto far = AxisRecord(1, false);
  EXPECT_EQ(module_->AddDrive("A", far.data(), &status), modules::kAddDriveRefused);
  EXPECT_EQ(status, modules::kAxisValuesUnusable);
  auto negative = AxisRecord(2, false);
  EXPECT_EQ(module_->AddDrive("B", negative.data(), &status), modules::kAddDriveRefused);
  // Twelve driver axes end their words at 1024; a thirteenth would pass the half.
  for (int i = 0; i < 12; ++i) {
    // Sections 10 to 21 are not in the file, so these axes run on default values.
    auto driver = AxisRecord(10 + i, true);
    ASSERT_EQ(module_->AddDrive(("D" + std::to_string(i)).c_str(), driver.data(), &status), 0);
  }
  // The exchange area starts at 800 and each of these axes moves it on by 20 bytes: 800 + 11 * 20
  // = 1020, and its four-byte word ends at 1024.
  EXPECT_EQ(module_->AxisBus(11).exchangeOffset, 1020);
  auto thirteenth = AxisRecord(30, true);
  EXPECT_EQ(module_->AddDrive("D12", thirteenth.data(), &status), modules::kAddDriveRefused);
  EXPECT_EQ(status, modules::kAxisValuesUnusable);
  // The refused axes took no place, neither the first two nor the last.
  EXPECT_EQ(module_->Frame().AxisCount(), 12);
}

// ---- exchange ----

TEST_F(CanOpenModuleTest, AnAxisIsPoweredMovedAndHomedThroughTheDrive) {
  Ds402DriveNode& y = Drive(1);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));  // start-up done
  PowerOn();
  // DS402 "operation enabled" with voltage on (bit 4) and remote (bit 9): 0x27 + 0x10 + 0x200 =
  // 0x237. The mask drops the bits that change with the motion, such as target reached.
  EXPECT_EQ(y.Statusword() & 0x27F, 0x237);
  EXPECT_EQ(Register("Y", 60), y.Statusword());
  // Homing: method 33 at the drive, the axis homed.
  ASSERT_EQ(Request(7, Move("Y", 0, 19), 19), 1);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(7); }));
  EXPECT_EQ(y.HomingMethodUsed(), 33u);
  EXPECT_EQ(Axis("Y").homed, 1);
  // 20 mm at STEP 0.001: 20000 counts.
  ASSERT_EQ(Request(8, Move("Y", 20.0), 5), 1);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(8); }));
  EXPECT_EQ(y.Position(), 20000);
  // The target the drive was given is in counts, while register 1 below gives the position back in
  // mm.
  EXPECT_EQ(y.Value(0x607A, 0), 20000u);
  EXPECT_DOUBLE_EQ(Register("Y", 1), 20.0);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CanOpenModuleTest, AControlwordWrittenTwiceIsCopiedOnce) {
  Drive(1);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));
  uint16_t cw;
  std::memcpy(&cw, module_->Frame().OutputImage(), 2);
  // 0x06 is the DS402 shutdown command, which the start-up job leaves standing.
  EXPECT_EQ(cw, 0x06);
  // The same controlword again: the image is not written, so a byte put there stays.
  module_->Frame().OutputImage()[0] = 0xEE;
  Cycle();
  EXPECT_EQ(module_->Frame().OutputImage()[0], 0xEE);
}

TEST_F(CanOpenModuleTest, EveryTwentyFirstCycleReadsTheVelocity) {
  Ds402DriveNode& y = Drive(1);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));
  for (int i = 0; i < 21; ++i) Cycle();  // the mode's write restarted the count
  y.ClearAccesses();
  int reads = 0;
  // 63 is three times 21, so whatever the count stands at when the loop begins, three reads fall
  // into it. The log is cleared in each pass so that a read is counted once.
  for (int i = 0; i < 63; ++i) {
    Cycle();
    for (const SdoAccess& a : y.Accesses()) reads += !a.write && a.index == 0x6069;
    y.ClearAccesses();
  }
  EXPECT_EQ(reads, 3);
}

TEST_F(CanOpenModuleTest, DriverAxesWalkTheExchangeAreaAndRunTheDriverEachCycle) {
  Drive(1);
  Ds402DriveNode& z = Drive(2);
  z.SetValue(0x1803, 2, 255);  // without SYNC the drive sends its status after each command
  auto driver = std::make_shared<FakeDriver>();
  // The driver works on the same arrays that Refresh is given, at the offset Z gets below.
  driver->input = exIn_.data();
  driver->output = exOut_.data();
  driver->words = {805};
  win32::Devices().Register("\\\\.\\CanTestDriver", driver);
  const uint32_t handle = win32::Devices().Open("\\\\.\\CanTestDriver");
  ASSERT_NE(handle, 0u);
  WriteConfig(std::string(kBoard) + kYEntries + kZEntries, std::string(kYAxis) + kZAxis);
  Open(handle);
  Register(true);
  EXPECT_EQ(module_->AxisBus(1).exchangeOffset, 805);  // slot 0 took 5 bytes from 800
  // Both start-up jobs must be over before a power command is sent.
  ASSERT_TRUE(CycleUntil([&] { return Axis("Z").job.load() == 0 && Axis("Y").job.load() == 0; }));
  const double on = 1.0;
  module_->Requests().SendCommand("Z", "PWR", 1, &on);
  const bool enabled = CycleUntil([&] { return (z.Statusword() & 0x27F) == 0x237; });
  uint16_t seen;
  std::memcpy(&seen, module_->Frame().InputImage() + 64, 2);
  ASSERT_TRUE(enabled) << std::hex << z.Statusword() << " seen " << seen << " job " << std::dec
                       << Axis("Z").job.load() << " sub " << Axis("Z").subStep.load() << " cw "
                       << module_->Jobs().Bus(1).controlword << " steps " << z.Steps()
                       << " powered off " << int(Axis("Z").poweredOff);
  EXPECT_EQ(z.Mode(), 7);
  // The actual position goes out at 805, the driver's command comes back from there and the
  // drive follows it.
  const int before = driver->cycles.load();
  // The command leads the position by 100 counts, so reaching 1000 takes the loop through many
  // driver cycles.
  ASSERT_TRUE(CycleUntil([&] { return z.Position() >= 1000; }));
  EXPECT_GT(driver->cycles.load(), before);
  int32_t reported;
  std::memcpy(&reported, exIn_.data() + 805, 4);
  // The reported position may be one cycle old, and one cycle moves the drive by up to 100 counts.
  EXPECT_NEAR(reported, z.Position(), 100);
  win32::Devices().Close(handle);
  win32::Devices().Unregister("\\\\.\\CanTestDriver");
}

TEST_F(CanOpenModuleTest, WithSyncADriverAxisRunsTheCycleOnItsNodesPdo) {
  Drive(1);
  Ds402DriveNode& z = Drive(2);
  WriteConfig(std::string(kBoard) + "SyncEnable_1=2\n" + kYEntries + kZEntries,
              std::string(kYAxis) + kZAxis);
  Open();
  Register(true);
  // The bit is the node number, not the axis index: Z is axis 1 but sits on node 2, which gives 4.
  EXPECT_EQ(module_->DriverMask(), 1u << 2);
  const std::vector<uint8_t> untouched(module_->Frame().OutputImage(),
                                       module_->Frame().OutputImage() + 128);
  // The refresh answers the mask and leaves the cycle to the SYNC callback.
  EXPECT_EQ(module_->Refresh(exIn_.data(), exOut_.data()), 1 << 2);
  // The start-up job's shutdown reaches the drive through cycles run by the PDOs alone.
  EXPECT_TRUE(Eventually([&] { return (z.Statusword() & 0x26F) == 0x221; }));
  EXPECT_TRUE(Eventually([&] { return Axis("Z").job.load() == 0; }));
}

// With SYNC but no driver axis the refresh runs every cycle; the PDOs that SYNC brings run
// none of their own, so that two threads never run one cycle.
TEST_F(CanOpenModuleTest, WithSyncAndNoDriverAxisOnlyTheRefreshRunsTheCycle) {
  Ds402DriveNode& y = Drive(1);
  WriteConfig(std::string(kBoard) + "SyncEnable_1=2\n" + kYEntries, kYAxis);
  Open();
  Register(false);
  // Proves that PDOs did arrive; otherwise the unchanged job below would show nothing.
  ASSERT_TRUE(Eventually([&] { return y.Steps() >= 20; }));  // SYNCs answered with PDOs
  // Still the start-up job, so none of those PDOs ran a cycle.
  EXPECT_EQ(Axis("Y").job.load(), modules::kJobStartUp);
  // With no driver axis the mask is empty and the refresh does the work itself.
  EXPECT_EQ(module_->Refresh(exIn_.data(), exOut_.data()), 0);
  EXPECT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));
}

TEST_F(CanOpenModuleTest, ADs401NodeExchangesItsBytes) {
  Drive(1);
  io_ = std::make_unique<Ds401IoNode>(hub_, 5);
  WriteConfig(std::string(kBoard) + kYEntries + kIoEntries,
              std::string(kYAxis) +
                  "[DigitalInput_1]\nOffsetByteInput=100\nNumberBit=3\n"
                  "[DigitalOutput_1]\nOffsetByteOutput=100\nNumberBit=2\n");
  Open();
  std::array<uint8_t, 476> point{};
  // The physical number picks the sections [DigitalInput_1] and [DigitalOutput_1] for the two
  // points.
  modules::StoreFieldAt<int32_t>(point.data(), modules::point_record::kPhysicalNumber, 1);
  int32_t status = 0;
  ASSERT_EQ(module_->AddIO(1, "IN", point.data(), &status, 0), 0);
  ASSERT_EQ(module_->AddIO(2, "OUT", point.data(), &status, 0), 0);
  module_->StopAddIO();
  Register(false);
  // NumberBit counts from 1: input bit 3 is 0x04, and output bit 2 shows at the node as 0x02.
  io_->SetInputs(0x04);
  module_->Frame().WriteBit(modules::PointKind::DigitalOutput, 0, 1);
  uint8_t bit = 0;
  ASSERT_TRUE(CycleUntil(
      [&] {
        // Both directions are checked in one condition, as input and output arrive at different
        // times.
        module_->Frame().ReadBit(modules::PointKind::DigitalInput, 0, &bit);
        return bit == 1 && io_->Outputs() == 0x02;
      },
      200));
}

// ---- SDO entries ----

TEST_F(CanOpenModuleTest, SdoEntries) {
  Ds402DriveNode& y = Drive(1);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  int32_t value = 0;
  // Node 3 is not configured and is refused with -1; a transfer that was tried and failed gives
  // -2.
  EXPECT_EQ(module_->ReadSdo(3, 0x6064, 0, 4, &value), -1);
  EXPECT_EQ(module_->WriteSdo(3, 0x6081, 0, 4, 5), -1);
  EXPECT_EQ(module_->ReadSdo(1, 0x6081, 0, 4, &value), 0);
  EXPECT_EQ(value, 10000);
  EXPECT_EQ(module_->WriteSdo(1, 0x6081, 0, 4, 777), 0);
  EXPECT_EQ(y.Value(0x6081, 0), 777u);
  // An object the drive does not have: the transfer is aborted.
  EXPECT_EQ(module_->ReadSdo(1, 0x5555, 0, 4, &value), -2);
  EXPECT_EQ(module_->WriteSdo(1, 0x6041, 0, 2, 1), -2);  // read-only
  // 0x2012 reads the two words of the axis's input area, with no frame on the line.
  std::memcpy(module_->Frame().InputImage() + 8, "\x01\x00\x00\x00\x02\x00\x00\x00", 8);
  // Emptied here so that the check below covers this one read.
  hub_->ClearLog();
  int32_t words[2] = {};
  // Size 8 fills two words, so value must point to room for both.
  EXPECT_EQ(module_->ReadSdo(1, 0x2012, 0, 8, words), 0);
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 2);
  EXPECT_TRUE(hub_->Log().empty());
  // 0x2013 writes the two words of the output area and marks them pending.
  EXPECT_EQ(module_->WriteSdo(1, 0x2013, 0, 11, 22), 0);
  // The two words came in through the size and value arguments: 11 was passed as the size, 22 as
  // the value.
  int32_t out[2];
  std::memcpy(out, module_->Frame().OutputImage() + 8, 8);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[1], 22);
  // A node that does not answer fails its transfer within the bound.
  y.SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(module_->ReadSdo(1, 0x6081, 0, 4, &value), -2);
  // One SDO wait lasts at most 100 ms; five seconds leaves room for a busy host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- faults ----

TEST_F(CanOpenModuleTest, EmergenciesAreStoredOnlyWithTheBoardStatusArea) {
  // The second pass leaves out OffsetStatusMasterBoard_1 while the node's emergency offset stays
  // configured, so the status area is the one thing that decides.
  for (const bool statusArea : {true, false}) {
    Ds402DriveNode& y = Drive(1);
    WriteConfig(
        std::string(statusArea ? kBoard : "NameMasterBoard_1=1\nBaudRate_1=500\n") + kYEntries,
        kYAxis);
    Open();
    Register(false);
    y.InjectFault(true);
    const uint8_t expected[8] = {0x10, 0x23, 0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The positive case returns as soon as the bytes are there, so its long limit costs nothing;
    // the negative one has to wait its whole time, hence 300 ms.
    const bool stored =
        Eventually([&] { return std::memcmp(module_->ReceiveImage() + 32, expected, 8) == 0; },
                   std::chrono::milliseconds(statusArea ? 10000 : 300));
    EXPECT_EQ(stored, statusArea);
    // Both passes run within one test, so the module and drive are removed here, in TearDown's
    // order.
    module_.reset();
    nodes_.clear();
  }
}

TEST_F(CanOpenModuleTest, ABrokenFrameIsDroppedAndReportedAsABoardEvent) {
  Drive(1);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  // A station of the test's own puts the frame on the line, as the simulated drive has no part in
  // it.
  const int station = hub_->Attach([](const sim::canopen::CanFrame&) {});
  sim::canopen::CanFrame broken;
  // The COB-ID of node 1's first PDO with a length above 8: the length alone makes the frame
  // broken.
  broken.id = 0x181;
  broken.length = 12;
  hub_->Send(station, broken);
  // The board's status area begins at 40, and its first byte is the kind of event, 2 for dropped
  // frames.
  EXPECT_TRUE(Eventually([&] { return module_->ReceiveImage()[40] == 2; }));
  EXPECT_EQ(cop::DroppedFrames(module_->BoardHandle()), 1);
  hub_->Detach(station);
}

// The DS402 jobs as the simulated drive answers them.
TEST_F(CanOpenModuleTest, JobsOnTheDrive) {
  // Type 5 rows disturb a running move; the type 12 row stops a running homing and needs no
  // disturbance. errors holds the exact codes expected, so an empty list also checks that nothing
  // was reported.
  struct Case {
    const char* name;
    const char* flags;
    int type;
    void (*disturb)(Ds402DriveNode&);
    std::vector<int> errors;
    bool homed;
  } cases[] = {
      {"stalled positioning stops",
       "FlagCheckStopPosizione=1\n",
       5,
       [](Ds402DriveNode& d) { d.Stall(true); },
       {},
       true},
      {"fault while positioning, reported",
       "FlagSegnalaFaultError=1\n",
       5,
       [](Ds402DriveNode& d) { d.InjectFault(true); },
       {25},
       true},
      {"fault while positioning, not reported",
       "FlagSegnalaFaultError=0\n",
       5,
       [](Ds402DriveNode& d) { d.InjectFault(true); },
       {},
       true},
      {"following error stops",
       "FlagFollowingError=1\n",
       5,
       [](Ds402DriveNode& d) { d.InjectFollowingError(true); },
       {},
       true},
      {"homing stopped", "", 12, nullptr, {1004}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The globals are emptied for each row, which also lets every row use token 3.
    g_errors.clear();
    g_done.clear();
    Ds402DriveNode& y = Drive(1);
    WriteConfig(std::string(kBoard) + c.flags + kYEntries, kYAxis);
    Open();
    Register(false);
    ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));
    PowerOn();
    // Set by hand to spare a homing run. The homing row shows that a stopped homing clears it
    // again.
    Axis("Y").homed = 1;
    if (c.type == 12) {
      ASSERT_EQ(Request(3, Move("Y", 0, 19), 19), 1);
      // The stop has to meet a homing that the drive has already begun.
      ASSERT_TRUE(CycleUntil([&] { return y.Homings() == 1; }));
      Request(3, Move("Y", 0, 12), 12);
    } else {
      // 500 mm are 500000 counts, far enough for the move to be still under way when the
      // disturbance comes.
      ASSERT_EQ(Request(3, Move("Y", 500.0), 5), 1);
      ASSERT_TRUE(CycleUntil([&] { return y.Position() > 0; }));
      c.disturb(y);
    }
    EXPECT_TRUE(CycleUntil([&] { return DoneWith(3); }));
    EXPECT_EQ(Errors(), c.errors);
    EXPECT_EQ(Axis("Y").homed, c.homed ? 1 : 0);
    EXPECT_EQ(Axis("Y").job.load(), 0);
    module_.reset();
    nodes_.clear();
  }
}

// A drive that stops answering while it moves: after a second of silence over our cycles its
// job ends with its command and the positioning's fault code, once. A second in which our own
// cycle did not run (the host stalled) is not the node's silence.
TEST_F(CanOpenModuleTest, ANodeLostWhileItMovesEndsTheMoveWithItsReport) {
  // Time moves only by Advance, so the silence can be set to the millisecond.
  win32::testing::ScopedManualClock clock(5000);
  Ds402DriveNode& y = Drive(1);
  WriteConfig(std::string(kBoard) + kYEntries, kYAxis);
  Open();
  Register(false);
  ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));
  PowerOn();
  Axis("Y").homed = 1;
  ASSERT_EQ(Request(3, Move("Y", 500.0), 5), 1);
  ASSERT_TRUE(CycleUntil([&] { return y.Position() > 0; }));
  // Twice the bound passes without a cycle of ours, and then the node answers again.
  clock->Advance(2 * kNodeSilenceMs);
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_FALSE(DoneWith(3)) << "our cycle stalled, not the node";
  EXPECT_FALSE(module_->NodeLost(1));
  y.SetSilent(true);
  clock->Advance(kNodeSilenceMs);
  // Calls Refresh directly: Cycle would also wait for answers that the silent drive no longer
  // sends. The loop provides the number of cycles that the silence must span.
  for (int i = 0; i < kNodeSilenceCycles; ++i) module_->Refresh(exIn_.data(), exOut_.data());
  EXPECT_FALSE(DoneWith(3)) << "within the bound";
  // Exactly kNodeSilenceMs is still allowed; one millisecond more ends the move.
  clock->Advance(1);
  module_->Refresh(exIn_.data(), exOut_.data());
  EXPECT_TRUE(DoneWith(3));
  EXPECT_EQ(Errors(), std::vector<int>{25});
  EXPECT_TRUE(module_->NodeLost(1));
  EXPECT_EQ(Axis("Y").job.load(), 0);
  uint16_t cw;
  std::memcpy(&cw, module_->Frame().OutputImage(), 2);
  // 0x0B has bit 2 clear, which is the DS402 quick stop.
  EXPECT_EQ(cw, 0x0B);
  // The loss has been reported, so a longer silence adds no second code.
  clock->Advance(5000);
  module_->Refresh(exIn_.data(), exOut_.data());
  EXPECT_EQ(Errors(), std::vector<int>{25});
}

TEST_F(CanOpenModuleTest, ATorqueMoveEndsWithItsWindow) {
  win32::testing::ScopedManualClock clock(1000);
  Ds402DriveNode& y = Drive(1);
  WriteConfig(std::string(kBoard) + "FlagCheckStopTorque=0\n" + kYEntries, kYAxis);
  Open();
  Register(false);
  ASSERT_TRUE(CycleUntil([&] { return Axis("Y").job.load() == 0; }));
  PowerOn();
  // A stalled drive keeps the axis still, so the job can end by its time window and not by
  // arriving.
  y.Stall(true);
  auto request = Move("Y", 40.0, 40);
  // This request is two bytes longer than a plain move, 100 instead of 98, so the size stored at
  // 10 is corrected below to match.
  request.resize(100, 0);
  modules::StoreFieldAt<uint16_t>(request.data(), 10, 100);
  request[61] = 1;
  // The window in ms: advancing the clock by this 100 is what ends the job further down.
  modules::StoreFieldAt<uint16_t>(request.data(), 59, 100);
  int16_t answer = 0;
  ASSERT_EQ(module_->Requests().IfDrive(4, request.data(), 40, &answer), 1);
  // The request's value goes to the target torque 0x6071 as it is, without the axis's step.
  ASSERT_TRUE(CycleUntil([&] { return y.Value(0x6071, 0) == 40u; }));
  EXPECT_EQ(y.Mode(), 4);
  // The clock stands still here, so these cycles show that time and not the number of cycles ends
  // the move.
  for (int i = 0; i < 20; ++i) Cycle();
  EXPECT_FALSE(DoneWith(4));
  clock->Advance(100);
  ASSERT_TRUE(CycleUntil([&] { return DoneWith(4); }, 5));
  // 0x221 is "ready to switch on" (0x21) with the remote bit (0x200); the mask leaves out the
  // voltage bit 4.
  EXPECT_TRUE(CycleUntil([&] { return (y.Statusword() & 0x26F) == 0x221; }, 5));  // shutdown
}

}  // namespace
}  // namespace quarnel
