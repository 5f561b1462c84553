// The device's clockwork on the in-process link: the master side of the open and its image
// bounds, cyclic frames built by state, the status word's bits, the receive filter's routing,
// and the two-slave network driven to OP with its outputs looping back as inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_exchange.h"
#include "modules/ethercat/tests/link_device.h"
#include "sim/ethercat/ec_segment.h"

namespace {

using namespace ethercat;
using sim::ethercat::Frame;

using ethercat_testing::LinkDevice;

std::string Lrw(int inputOffset, int outputOffset, int length, const std::string& states) {
  return "<Cmd>" + states + "<Cmd>12</Cmd><Addr>#x01000000</Addr><DataLength>" +
         std::to_string(length) + "</DataLength><Cnt>3</Cnt><InputOffs>" +
         std::to_string(inputOffset) + "</InputOffs><OutputOffs>" + std::to_string(outputOffset) +
         "</OutputOffs></Cmd>";
}

std::string Eni(const std::string& cyclic, int inputs = 64, int outputs = 64) {
  return "<EtherCATConfig><Config><Master><Info><Source>020000000001</Source></Info></Master>"
         "<Cyclic><Frame>" +
         cyclic + "</Frame></Cyclic><ProcessImage><Inputs><ByteSize>" + std::to_string(inputs) +
         "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(outputs) +
         "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
}

class Exchange : public ::testing::Test {
 protected:
  void Load(const std::string& eni) {
    std::string error;
    config_ = LoadEniText(eni, &error);
    ASSERT_NE(config_, nullptr) << error;
    device_ = CreateDeviceExecute();
    ASSERT_EQ(CopyDeviceConfToExecute(*config_, device_, clock_), 1);
    std::memcpy(device_->mac, sim::ethercat::kMasterMac, 6);
    exchange_ = std::make_unique<EcExchange>(*device_, raw_, clock_);
  }
  void TearDown() override {
    exchange_.reset();
    DeleteDeviceExecute(device_);
  }
  // The server's order of calls in one tick.
  void ServerTick() {
    exchange_->OnTimer();
    exchange_->GetIoState();
    exchange_->StartIo();
  }
  win32::ManualClock manual_;
  EcClock clock_{manual_};
  DevicePtr config_;
  EcDeviceExecute* device_ = nullptr;
  sim::ethercat::Segment segment_{1};
  sim::ethercat::FakeLink link_{segment_};
  LinkDevice raw_{link_};
  std::unique_ptr<EcExchange> exchange_;
};

TEST_F(Exchange, TheOpenBoundsEachCommandByTheImage) {
  // Inputs of 64 bytes: offset + 10 + length up to 64 opens, one byte more does not.
  const struct {
    int inputOffset, outputOffset;
    std::uint32_t result;
  } rows[] = {
      {50, 0, 1}, {51, 0, kErrCommandOutsideImage}, {0, 50, 1}, {0, 51, kErrCommandOutsideImage}};
  for (const auto& r : rows) {
    Load(Eni(Lrw(r.inputOffset, r.outputOffset, 4, "<State>OP</State>")));
    EXPECT_EQ(exchange_->OpenMasterSide(), r.result) << r.inputOffset << " " << r.outputOffset;
    TearDown();
    device_ = nullptr;
  }
  Load(Eni(Lrw(0, 0, 4, "<State>OP</State>")));
  EXPECT_EQ(exchange_->OnTimer(), kErrNotOpened);
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  EXPECT_EQ(device_->master->requestedState, 2u);  // the open asks for PREOP
  EXPECT_EQ(device_->statusWord, device_->image->second + 64);
  EXPECT_EQ(device_->master->cyclicFrames[0]->Commands()[0].inputPointer,
            device_->image->second + 10);
}

TEST_F(Exchange, CyclicFramesCarryOutputsOnlyInOp) {
  Load(Eni(Lrw(0, 0, 4, "<State>SAFEOP</State><State>OP</State>") +
           "<Cmd><State>OP</State><Cmd>12</Cmd><Addr>#x02000000</Addr><DataLength>2</DataLength>"
           "<OutputOffs>8</OutputOffs></Cmd>"));
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  const std::uint8_t outputs[] = {1, 2, 3, 4};
  std::memcpy(device_->image->first + 10, outputs, 4);
  const struct {
    std::uint32_t word;
    std::size_t frames;
    std::size_t datagrams;
    std::vector<std::uint8_t> data;
  } rows[] = {
      {0x200, 0, 0, {}},            // PREOP: every command belongs to other states
      {0x300, 1, 1, {0, 0, 0, 0}},  // SAFEOP: zeros, the OP-only command left out
      {0x400, 1, 2, {1, 2, 3, 4}},  // OP: the outputs
  };
  for (const auto& r : rows) {
    raw_.sent.clear();
    device_->master->stateWord = r.word;
    exchange_->StartIo();
    ASSERT_EQ(raw_.sent.size(), r.frames) << std::hex << r.word;
    if (!r.frames) continue;
    EcDatagramView d[4];
    std::size_t count = 0;
    ASSERT_TRUE(ParseEtherCatFrame(raw_.sent[0].data(), raw_.sent[0].size(), d, 4, count));
    EXPECT_EQ(count, r.datagrams);
    EXPECT_EQ(std::vector<std::uint8_t>(d[0].data, d[0].data + 4), r.data) << std::hex << r.word;
  }
}

TEST_F(Exchange, StatusBitsAndTheReceiveFilter) {
  Load(Eni(Lrw(0, 0, 4, "<State>OP</State>")));
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  for (int i = 0; i < 10; ++i) exchange_->OnTimer();
  EXPECT_FALSE(exchange_->StatusWord() & kStatusNotDriven);
  exchange_->OnTimer();  // the 11th tick without StartIo
  EXPECT_TRUE(exchange_->StatusWord() & kStatusNotDriven);
  exchange_->GetIoState();
  EXPECT_FALSE(exchange_->StatusWord() & kStatusNotDriven);
  exchange_->StartIo();
  EXPECT_EQ(device_->tickCounter, 0u);

  // Answers to the LRW: copied, unless back with count 0 or addressed to someone else.
  const auto answer = [&](std::uint8_t byte, std::uint16_t count, bool ours) {
    Frame f(16 + 16, 0);
    std::memset(f.data(), ours ? 0xFF : 0x02, 6);
    std::memcpy(f.data() + 6, sim::ethercat::kSlaveMac, 6);
    f[12] = 0x88, f[13] = 0xA4, f[14] = 16, f[15] = 0x10;
    f[16] = 12, f[17] = 1, f[21] = 0x01, f[22] = 4;
    std::memset(f.data() + 26, byte, 4);
    f[30] = static_cast<std::uint8_t>(count);
    link_.Inject(f);
    exchange_->GetIoState();
    return device_->image->second[10];
  };
  EXPECT_EQ(answer(7, 3, true), 7);
  EXPECT_EQ(answer(8, 0, true), 7) << "back with count 0: the master's own bytes";
  EXPECT_EQ(answer(9, 3, false), 7) << "neither MAC the master's destination";
  EXPECT_EQ(answer(10, 1, true), 10) << "a short count still copies";
  EXPECT_EQ(exchange_->CyclicCountMismatches(), 1u);
}

TEST_F(Exchange, TheTwoSlaveNetworkReachesOpAndItsOutputsComeBack) {
  std::string error;
  config_ = LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml", &error);
  ASSERT_NE(config_, nullptr) << error;
  device_ = CreateDeviceExecute();
  ASSERT_EQ(CopyDeviceConfToExecute(*config_, device_, clock_), 1);
  // Two I/O slaves whose outputs loop back to their inputs.
  sim::ethercat::Segment two(2);
  sim::ethercat::FakeLink link(two);
  LinkDevice raw(link);
  exchange_ = std::make_unique<EcExchange>(*device_, raw, clock_);
  for (int s = 0; s < 2; ++s) {
    sim::ethercat::EscSlave& slave = two.Slave(s);
    // FMMU 0 writes logical 0x01000000.. 3 bytes to 0x1000; FMMU 1 reads 3 bytes from 0x1100.
    std::uint8_t* f0 = &slave.registers[sim::ethercat::kRegFmmu];
    std::uint8_t* f1 = f0 + 16;
    const std::uint32_t start = 0x01000000u + 3u * static_cast<std::uint32_t>(s);
    for (std::uint8_t* f : {f0, f1}) std::memcpy(f, &start, 4);
    f0[4] = f1[4] = 3;
    f0[8] = 0x00, f0[9] = 0x10, f0[11] = 2, f0[12] = 1;
    f1[8] = 0x00, f1[9] = 0x11, f1[11] = 1, f1[12] = 1;
    slave.loopback = {0x1000, 0x1100, 3};
  }
  // The drive's mailbox takes the CoE and SoE init commands of its PS transition.
  auto drive = std::make_shared<sim::ethercat::MailboxSlave>(0x1000, 128, 0x1080, 128);
  drive->Dictionary()[{0x6060, 0}].value = {0};
  drive->Idns()[32800] = std::vector<std::uint8_t>(4);
  two.Slave(1).mailbox = drive;
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  RequestStateMasterExecute(*device_->master, 8);
  for (int i = 0; i < 200 && GetStateMachineMasterExecute(*device_->master) != 8; ++i) {
    manual_.Advance(1);
    ServerTick();
  }
  ASSERT_EQ(GetStateMachineMasterExecute(*device_->master), 8);
  EXPECT_EQ((drive->Dictionary()[{0x6060, 0}].value), std::vector<std::uint8_t>{8});
  EXPECT_EQ(drive->Idns()[32800], (std::vector<std::uint8_t>{0xE8, 0x03, 0, 0}));
  // AL control drove both slaves' AL status: no init command of the fixture does, so the
  // test asks them into OP as the configuration's AL control writes would.
  for (int s = 0; s < 2; ++s) two.Slave(s).SetWord(sim::ethercat::kRegAlStatus, 8);
  const std::uint8_t outputs[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::memcpy(device_->image->first + 26 + 10, outputs, 6);
  for (int i = 0; i < 3; ++i) ServerTick();
  EXPECT_EQ(std::vector<std::uint8_t>(device_->image->second + 36, device_->image->second + 42),
            std::vector<std::uint8_t>(outputs, outputs + 6));
}

}  // namespace

namespace {

TEST_F(Exchange, ADeadLineZeroesTheInputsAfterThreeCyclesAndTheFirstWholeAnswerBringsThemBack) {
  Load(Eni(Lrw(0, 0, 4, "<State>SAFEOP</State><State>OP</State>")));
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  device_->master->stateWord = 0x400;
  sim::ethercat::EscSlave& slave = segment_.Slave(0);
  slave.SetWord(sim::ethercat::kRegAlStatus, 8);
  // FMMU 0 reads 4 input bytes from 0x1100, FMMU 1 writes the outputs to 0x1000: count 3.
  std::uint8_t* f = &slave.registers[sim::ethercat::kRegFmmu];
  std::uint8_t* w = f + 16;
  const std::uint32_t start = 0x01000000;
  std::memcpy(f, &start, 4);
  std::memcpy(w, &start, 4);
  f[4] = 4, f[8] = 0x00, f[9] = 0x11, f[11] = 1, f[12] = 1;
  w[4] = 4, w[8] = 0x00, w[9] = 0x10, w[11] = 2, w[12] = 1;
  std::memset(&slave.registers[0x1100], 0x5A, 4);
  const auto cycle = [&] {
    exchange_->GetIoState();
    exchange_->StartIo();
  };
  const auto inputs = [&] {
    return std::vector<std::uint8_t>(device_->image->second + 10, device_->image->second + 14);
  };
  const std::vector<std::uint8_t> live(4, 0x5A), dead(4, 0);
  cycle();
  cycle();
  EXPECT_EQ(inputs(), live);
  segment_.Faults().drop = 1000;  // the line goes silent
  for (int i = 0; i < kCyclesToLoss; ++i) {
    EXPECT_EQ(inputs(), live) << i;
    EXPECT_FALSE(exchange_->StatusWord() & kStatusInputsLost) << i;
    cycle();
  }
  cycle();
  EXPECT_EQ(inputs(), dead);
  EXPECT_TRUE(exchange_->StatusWord() & kStatusInputsLost);
  // A short count (the write side gone: 1 of 3) counts as lost too.
  segment_.Faults().drop = 0;
  w[12] = 0;
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(inputs(), dead);
  // The first whole answer brings them back.
  w[12] = 1;
  cycle();
  cycle();
  EXPECT_EQ(inputs(), live);
  cycle();
  EXPECT_FALSE(exchange_->StatusWord() & kStatusInputsLost);
}

}  // namespace

namespace {

TEST_F(Exchange, RawMailboxRequestsGoOutWholeAndCompleteByTheirAnswer) {
  Load(Eni(Lrw(0, 0, 4, "<State>OP</State>")));
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  segment_.Slave(0).SetWord(sim::ethercat::kRegStationAddress, 1002);
  struct Notice {
    int result;
    std::uint32_t tag;
    std::vector<std::uint8_t> data;
  };
  std::vector<Notice> notices;
  exchange_->SetRawNotify(
      [&](int result, std::uint32_t tag, const std::uint8_t* data, std::uint16_t n) {
        notices.push_back(
            {result, tag,
             data ? std::vector<std::uint8_t>(data, data + n) : std::vector<std::uint8_t>{}});
      });
  // One FPRD of the station address, index 0xFF.
  const std::uint8_t fprd[14] = {4, 0xFF, 0xEA, 0x03, 0x10, 0x00, 2, 0, 0, 0, 0, 0, 0, 0};
  const auto push = [&](std::uint32_t tag, std::uint16_t wait) {
    EcRawMailboxRequest* r = NewRawMailboxRequest(tag, wait, fprd, sizeof fprd);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(device_->rawMailboxQueue->Push({reinterpret_cast<std::uint8_t*>(r), nullptr, 0}));
  };
  push(7, 5);
  exchange_->StartIo();  // sent; the answer waits on the link
  exchange_->GetIoState();
  exchange_->OnTimer();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].result, 0);
  EXPECT_EQ(notices[0].tag, 7u);
  ASSERT_EQ(notices[0].data.size(), 14u);
  EXPECT_EQ(notices[0].data[10], 0xEA);  // the station address read back
  EXPECT_EQ(notices[0].data[12], 1);     // working counter

  // No answer: it ends with 1817 after its wait.
  segment_.Faults().drop = 1;
  push(8, 3);
  for (int i = 0; i < 4; ++i) {
    exchange_->StartIo();
    exchange_->GetIoState();
    exchange_->OnTimer();
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].result, kErrNoAnswer);
  EXPECT_TRUE(notices[1].data.empty());

  // An answer of another length: 1833.
  segment_.Faults().drop = 1;
  push(9, 50);
  exchange_->StartIo();
  Frame other(16 + 14 + 14, 0);
  std::memset(other.data(), 0xFF, 6);
  other[12] = 0x88, other[13] = 0xA4, other[14] = 28, other[15] = 0x10;
  std::memcpy(other.data() + 16, fprd, sizeof fprd);
  other[16 + 7] = 0x80;  // another datagram follows
  std::memcpy(other.data() + 30, fprd, sizeof fprd);
  other[30 + 1] = 0;
  link_.Inject(other);
  exchange_->GetIoState();
  exchange_->OnTimer();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2].result, kErrRawLength);
  EXPECT_EQ(device_->currentRawMailboxRequest, nullptr);
}

}  // namespace

namespace {

// One FPWR or FPRD of 2 bytes through the segment; the answer's data and count.
struct Answer {
  std::uint16_t data;
  std::uint16_t count;
};
Answer Register(sim::ethercat::Segment& segment, std::uint8_t command, std::uint16_t station,
                std::uint16_t ado, std::uint16_t value = 0) {
  Frame f(16 + 14, 0);
  std::memset(f.data(), 0xFF, 6);
  f[12] = 0x88, f[13] = 0xA4, f[14] = 14, f[15] = 0x10;
  f[16] = command, f[17] = 0x80;
  f[18] = static_cast<std::uint8_t>(station), f[19] = static_cast<std::uint8_t>(station >> 8);
  f[20] = static_cast<std::uint8_t>(ado), f[21] = static_cast<std::uint8_t>(ado >> 8);
  f[22] = 2;
  f[26] = static_cast<std::uint8_t>(value), f[27] = static_cast<std::uint8_t>(value >> 8);
  const Frame a = segment.Process(f.data(), f.size()).at(0);
  return {static_cast<std::uint16_t>(a[26] | a[27] << 8),
          static_cast<std::uint16_t>(a[28] | a[29] << 8)};
}

TEST(SimulatedSlaves, TheAlStateMachineFollowsTheTransitionRules) {
  sim::ethercat::Segment segment(1);
  segment.Slave(0).SetWord(sim::ethercat::kRegStationAddress, 1001);
  const auto request = [&](std::uint16_t control) {
    EXPECT_EQ(Register(segment, 5, 1001, sim::ethercat::kRegAlControl, control).count, 1);
    return Register(segment, 4, 1001, sim::ethercat::kRegAlStatus).data;
  };
  const struct {
    std::uint16_t control, status;
  } steps[] = {
      {4, 0x11},                        // INIT to SAFEOP skips PREOP: refused, error bit, INIT kept
      {2, 0x11},                        // the error stays until acknowledged
      {0x12, 2},                        // acknowledged and PREOP taken
      {4, 4},    {8, 8},    {1, 1},     // down to INIT at once
      {3, 3},    {2, 0x13}, {0x11, 1},  // BOOT only from and to INIT
  };
  for (const auto& s : steps) {
    EXPECT_EQ(request(s.control), s.status) << std::hex << s.control;
  }
  EXPECT_EQ(Register(segment, 4, 1001, sim::ethercat::kRegAlStatusCode).data, 0);
  // A refusal the test injects, and a delay.
  segment.Slave(0).al.refuse = 2;
  EXPECT_EQ(request(2), 0x11);
  EXPECT_EQ(Register(segment, 4, 1001, sim::ethercat::kRegAlStatusCode).data, 0x0011);
  segment.Slave(0).al.refuse = 0;
  segment.Slave(0).al.delay = 3;
  EXPECT_EQ(request(0x12), 1);  // acknowledged, PREOP pending
  EXPECT_EQ(Register(segment, 4, 1001, sim::ethercat::kRegAlStatus).data, 1);
  EXPECT_EQ(Register(segment, 4, 1001, sim::ethercat::kRegAlStatus).data, 2);
}

TEST(SimulatedSlaves, ADrivesReadyFollowsItsEnableInOp) {
  sim::ethercat::Segment segment(1);
  sim::ethercat::EscSlave& drive = segment.Slave(0);
  drive.SetWord(sim::ethercat::kRegStationAddress, 1001);
  drive.drive.present = true;
  drive.SetWord(sim::ethercat::kRegAlStatus, 8);
  const auto ready = [&] { return Register(segment, 4, 1001, drive.drive.statusword).data & 1; };
  Register(segment, 5, 1001, drive.drive.controlword, 1);  // enable
  EXPECT_EQ(ready(), 0) << "not in the same frame";
  EXPECT_EQ(ready(), 1);
  drive.drive.dropReady = true;
  EXPECT_EQ(ready(), 0);
  drive.drive.dropReady = false;
  Register(segment, 5, 1001, drive.drive.controlword, 0);
  ready();
  EXPECT_EQ(ready(), 0);
}

// A slave that refuses SAFEOP: its check never passes, it stops in PREOP at its time-out, and
// the master and the other slave go on to OP.
TEST_F(Exchange, ASlaveRefusingSafeopStopsInPreopAndTheNetworkGoesOn) {
  std::string error;
  config_ = LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/two_io_slaves.xml", &error);
  ASSERT_NE(config_, nullptr) << error;
  device_ = CreateDeviceExecute();
  ASSERT_EQ(CopyDeviceConfToExecute(*config_, device_, clock_), 1);
  sim::ethercat::Segment two(2);
  sim::ethercat::FakeLink link(two);
  LinkDevice raw(link);
  exchange_ = std::make_unique<EcExchange>(*device_, raw, clock_);
  two.Slave(1).al.refuse = 4;
  ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
  RequestStateMasterExecute(*device_->master, 8);
  for (int i = 0; i < 3000 && GetStateMachineMasterExecute(*device_->master) != 8; ++i) {
    manual_.Advance(1);
    ServerTick();
  }
  EXPECT_EQ(GetStateMachineMasterExecute(*device_->master), 8);
  EXPECT_EQ(device_->master->slaves[0]->currentState, 8);
  EXPECT_EQ(device_->master->slaves[1]->currentState, 2);
  EXPECT_EQ(two.Slave(0).Word(sim::ethercat::kRegAlStatus), 8);
  EXPECT_EQ(two.Slave(1).Word(sim::ethercat::kRegAlStatus) & 0x1F, 0x12);
}

}  // namespace
