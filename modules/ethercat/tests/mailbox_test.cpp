// The mailbox on the in-process link against a simulated drive with a CoE server: SDO
// uploads and downloads in every form, aborts both ways, a peer answering wrong, the
// routing refusals, and the CoE and SoE mailbox init commands of the slave transitions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_exchange.h"
#include "modules/ethercat/execute/ec_sync_client.h"
#include "modules/ethercat/tests/link_device.h"
#include "platform/win32/main_loop.h"
#include "sim/ethercat/ec_segment.h"

namespace mailbox_test {

using namespace ethercat;
using sim::ethercat::Frame;
using Bytes = std::vector<std::uint8_t>;

using ethercat_testing::LinkDevice;

constexpr std::uint16_t kOut = 0x1000, kIn = 0x1080, kSize = 128;

std::string CoeInit(const std::string& transition, int index, const std::string& data) {
  return "<InitCmd><Transition>" + transition +
         "</Transition><Timeout>100</Timeout><Ccs>1</Ccs><Index>" + std::to_string(index) +
         "</Index><SubIndex>0</SubIndex><Data>" + data + "</Data></InitCmd>";
}

// One drive at station 1001 with a 128-byte mailbox each way, polled every 5 ms.
std::string DriveEni(const std::string& coeInit, const std::string& soeInit = "",
                     bool foe = false) {
  const std::string al = [] {
    std::string s;
    const char* steps[][3] = {{"IP", "0200", "PREOP"}, {"PS", "0400", "SAFEOP"}};
    for (const auto& step : steps) {
      s += std::string("<InitCmd><Transition>") + step[0] +
           "</Transition><Cmd>5</Cmd><Adp>1001</Adp><Ado>288</Ado><Data>" + step[1] +
           "</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>";
    }
    return s;
  }();
  return "<EtherCATConfig><Config><Master><Info><Name>Master</Name><Source>020000000001</Source>"
         "</Info></Master><Slave><Info><Name>Drive</Name><PhysAddr>1001</PhysAddr></Info>"
         "<Mailbox><Send><Start>4096</Start><Length>128</Length></Send><Recv><Start>4224</Start>"
         "<Length>128</Length><PollTime>5</PollTime></Recv><Protocol>CoE</Protocol>" +
         std::string(foe ? "<Protocol>FoE</Protocol>" : "") + "<CoE><InitCmds>" + coeInit +
         "</InitCmds></CoE><SoE><InitCmds>" + soeInit +
         "</InitCmds></SoE></Mailbox><InitCmds><InitCmd><Transition>IP</Transition><Cmd>2</Cmd>"
         "<Adp>0</Adp><Ado>16</Ado><Data>e903</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>" +
         al +
         "</InitCmds></Slave><Cyclic><Frame><Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</"
         "Cmd>"
         "<Addr>#x01000000</Addr><DataLength>4</DataLength><Cnt>3</Cnt><InputOffs>0</InputOffs>"
         "<OutputOffs>0</OutputOffs></Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>16"
         "</ByteSize></Inputs><Outputs><ByteSize>16</ByteSize></Outputs></ProcessImage></Config>"
         "</EtherCATConfig>";
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

struct Answer {
  int result = -1;
  Bytes data;
  std::uint32_t invokeId = 0;
};

class Mailbox : public ::testing::Test {
 protected:
  void Start(const std::string& eni, std::uint32_t state = 2, std::uint16_t mailboxSize = kSize) {
    std::string error;
    config_ = LoadEniText(eni, &error);
    ASSERT_NE(config_, nullptr) << error;
    device_ = CreateDeviceExecute();
    ASSERT_EQ(CopyDeviceConfToExecute(*config_, device_, clock_), 1);
    std::memcpy(device_->mac, sim::ethercat::kMasterMac, 6);
    drive_ = std::make_shared<sim::ethercat::MailboxSlave>(kOut, mailboxSize, kIn, mailboxSize);
    segment_.Slave(0).mailbox = drive_;
    auto& d = drive_->Dictionary();
    d[{0x6000, 0}].value = {1, 2, 3, 4};
    d[{0x6001, 0}].value = {0xAA, 0xBB};
    d[{0x6002, 0}].value = Pattern(300);
    d[{0x6003, 0}].value = Pattern(100);
    d[{0x6004, 0}].value = {9};
    d[{0x6005, 0}].value = Bytes(5);
    d[{0x6006, 0}].value = Bytes(kSize - 15);
    d[{0x6007, 0}] = {Bytes(4), true, {}};
    d[{0x6008, 0}] = {Bytes(2), false, std::pair<std::uint32_t, std::uint32_t>{0, 100}};
    d[{0x6010, 0}].value = Bytes(2);
    d[{0x6011, 0}].value = {7, 7, 7, 7};
    d[{0x6013, 0}].value = Bytes(1);
    drive_->Idns()[32800] = Bytes(4);
    exchange_ = std::make_unique<EcExchange>(*device_, raw_, clock_);
    exchange_->Machine().Mailboxes().SetDeliver([this](const EcMailboxRequest& a) {
      Answer got;
      got.result = static_cast<int>(a.result);
      got.invokeId = a.invokeId;
      const auto* data = reinterpret_cast<const std::uint8_t*>(&a) + kMailboxRequestHead;
      got.data.assign(data, data + a.length);
      answers_.push_back(got);
    });
    ASSERT_EQ(exchange_->OpenMasterSide(), 1u);
    if (state) {
      ASSERT_TRUE(Reach(state));
    }
  }
  void TearDown() override {
    if (exchange_) exchange_->Machine().Mailboxes().SetDeliver(nullptr);
    exchange_.reset();
    if (device_) DeleteDeviceExecute(device_);
  }
  void Tick() {
    manual_.Advance(1);
    exchange_->OnTimer();
    exchange_->GetIoState();
    exchange_->StartIo();
  }
  bool Reach(std::uint32_t state) {
    RequestStateMasterExecute(*device_->master, state);
    for (int i = 0; i < 3000 && GetStateMachineMasterExecute(*device_->master) != int(state); ++i)
      Tick();
    return GetStateMachineMasterExecute(*device_->master) == int(state);
  }
  EcMailboxRequest* Request(std::uint16_t direction, std::uint16_t index, std::uint8_t sub,
                            const Bytes& data, std::uint32_t bufferSize = 1024,
                            std::uint32_t command = kCmdSdo) {
    EcMailboxRequest* r = NewMailboxRequest(data.size());
    r->invokeId = ++invoke_;
    r->command = command;
    r->direction = direction;
    r->index = index;
    r->subIndex = sub;
    r->length =
        direction == kDirectionUpload ? bufferSize : static_cast<std::uint32_t>(data.size());
    if (!data.empty()) std::memcpy(RequestData(r), data.data(), data.size());
    return r;
  }
  int Submit(EcMailboxRequest* r) {
    const int result = exchange_->Machine().Mailboxes().Submit(*device_->master, r);
    if (result != 0) std::free(r);
    return result;
  }
  // Submits and ticks until the answer is delivered (6 s of ticks at most).
  Answer Run(EcMailboxRequest* r) {
    const std::size_t before = answers_.size();
    const int refused = Submit(r);
    if (refused) return {refused, {}, 0};
    for (int i = 0; i < 6000 && answers_.size() == before; ++i) Tick();
    if (answers_.size() == before) return {};
    return answers_.back();
  }
  Answer Upload(std::uint16_t index, std::uint32_t bufferSize = 1024) {
    return Run(Request(kDirectionUpload, index, 0, {}, bufferSize));
  }
  Answer Download(std::uint16_t index, const Bytes& data) {
    return Run(Request(kDirectionDownload, index, 0, data));
  }
  // The SDO command bytes of the frames the drive received from the n-th on.
  std::vector<int> CommandsFrom(std::size_t n) const {
    std::vector<int> out;
    for (std::size_t i = n; i < drive_->Received().size(); ++i)
      out.push_back(drive_->Received()[i][8]);
    return out;
  }
  static std::uint32_t AbortCode(const Bytes& frame) {
    return frame[12] | frame[13] << 8 | frame[14] << 16 | std::uint32_t{frame[15]} << 24;
  }

  win32::ManualClock manual_;
  EcClock clock_{manual_};
  DevicePtr config_;
  EcDeviceExecute* device_ = nullptr;
  sim::ethercat::Segment segment_{1};
  sim::ethercat::FakeLink link_{segment_};
  LinkDevice raw_{link_};
  std::shared_ptr<sim::ethercat::MailboxSlave> drive_;
  std::unique_ptr<EcExchange> exchange_;
  std::vector<Answer> answers_;
  std::uint32_t invoke_ = 0;
};

TEST_F(Mailbox, UploadsReturnTheExactBytesInEveryForm) {
  Start(DriveEni(""));
  const struct {
    std::uint16_t index;
    Bytes expected;
    std::vector<int> commands;  // what the master sent
  } rows[] = {
      {0x6000, {1, 2, 3, 4}, {0x40}},                    // expedited, 0 empty bytes
      {0x6001, {0xAA, 0xBB}, {0x40}},                    // expedited with 2 empty bytes: 2 bytes
      {0x6003, Pattern(100), {0x40}},                    // normal, in one frame
      {0x6002, Pattern(300), {0x40, 0x60, 0x70, 0x60}},  // segmented, toggles alternating
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    const std::size_t sent = drive_->Received().size();
    const Answer a = Upload(row.index);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.data, row.expected);
    EXPECT_EQ(CommandsFrom(sent), row.commands);
  }
}

TEST_F(Mailbox, DownloadsTakeTheFormTheirLengthAsks) {
  Start(DriveEni(""));
  const struct {
    std::uint16_t index;
    std::size_t n;
    std::vector<int> commands;
  } rows[] = {
      {0x6011, 4, {0x23}},                 // expedited, size indicated, 0 empty bytes
      {0x6004, 1, {0x2F}},                 // expedited, 3 empty bytes
      {0x6005, 5, {0x21}},                 // normal, in one frame
      {0x6006, kSize - 15, {0x21, 0x0D}},  // an initiate, then one last segment of 1 byte
      {0x6002, 300, {0x21, 0x00, 0x11}},   // segments, toggles alternating, the last marked
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    const std::size_t sent = drive_->Received().size();
    const Bytes data = Pattern(row.n);
    const Answer a = Download(row.index, data);
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(CommandsFrom(sent), row.commands);
    EXPECT_EQ((drive_->Dictionary()[{row.index, 0}].value), data);
  }
}

TEST_F(Mailbox, AbortsMapToTheirResultsAndTheMasterAbortsWhatItCannotTake) {
  Start(DriveEni(""));
  // The slave's aborts: nothing is sent back.
  const struct {
    std::uint16_t direction, index;
    std::uint8_t sub;
    Bytes data;
    int result;
  } rows[] = {
      {kDirectionUpload, 0x7000, 0, {}, 1795},              // no object
      {kDirectionUpload, 0x6000, 9, {}, 1827},              // no subindex
      {kDirectionDownload, 0x6007, 0, {1, 2, 3, 4}, 1796},  // read-only
      {kDirectionDownload, 0x6008, 0, {200, 0}, 1798},      // out of range
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result);
    const std::size_t sent = drive_->Received().size();
    EXPECT_EQ(Run(Request(row.direction, row.index, row.sub, row.data)).result, row.result);
    EXPECT_EQ(drive_->Received().size(), sent + 1);
  }
  EXPECT_EQ((drive_->Dictionary()[{0x6008, 0}].value), Bytes(2));

  // A wrong toggle: 1801 and abort 0x05030000 sent.
  drive_->Faults().wrongToggle = true;
  EXPECT_EQ(Upload(0x6002).result, 1801);
  EXPECT_EQ(drive_->Received().back()[8], 0x80);
  EXPECT_EQ(AbortCode(drive_->Received().back()), 0x05030000u);

  // A complete size beyond the requester's buffer: 1797 and abort 0x06070012, before any
  // segment is asked for.
  const std::size_t sent = drive_->Received().size();
  EXPECT_EQ(Upload(0x6002, 299).result, 1797);
  EXPECT_EQ(CommandsFrom(sent), (std::vector<int>{0x40, 0x80}));
  EXPECT_EQ(AbortCode(drive_->Received().back()), 0x06070012u);
  // The engine is idle again: the next upload is served.
  EXPECT_EQ(Upload(0x6002).data, Pattern(300));
}

TEST_F(Mailbox, APeerAnsweringWrongEndsTheRequestWithItsError) {
  Start(DriveEni(""));
  // A repeated answer (same counter) is dropped: without that, the repeated segment would
  // end the transfer with a toggle error.
  drive_->Faults().repeat = true;
  const std::size_t sent = drive_->Received().size();
  EXPECT_EQ(Run(Request(kDirectionUpload, 0x6002, 0, {})).data, Pattern(300));
  drive_->Faults().repeat = false;
  EXPECT_EQ(CommandsFrom(sent).size(), 4u);
  EXPECT_GE(exchange_->Machine().Mailboxes().Counts().repeats, 1u);

  // A lost answer: the engine's timer ends the request with 1817.
  drive_->Faults().lose = 1;
  const std::uint64_t start = clock_.Now();
  EXPECT_EQ(Upload(0x6000).result, 1817);
  EXPECT_GE(clock_.Now() - start, 1000u);

  // A mailbox length beyond the datagram is dropped and counted, and ends with 1817.
  drive_->Faults().oversizedLength = true;
  EXPECT_EQ(Upload(0x6000).result, 1817);
  EXPECT_EQ(exchange_->Machine().Mailboxes().Counts().malformed, 1u);
  EXPECT_EQ(Upload(0x6000).data, (Bytes{1, 2, 3, 4}));
}

TEST_F(Mailbox, RequestsTheMailboxCannotTakeAreRefusedAtOnce) {
  Start(DriveEni(""));
  EcMasterExecute& master = *device_->master;
  EXPECT_EQ(Submit(Request(kDirectionUpload, 0x6000, 0, {}, 4, 0xF401)), 1828);  // no FoE
  auto* r = Request(kDirectionUpload, 0x6000, 0, {});
  r->slave = static_cast<std::uint16_t>(master.slaveCount);
  EXPECT_EQ(Submit(r), 1832);
  const std::uint16_t length = master.slaves[0]->mailbox->writeLength;
  master.slaves[0]->mailbox->writeLength = 0;
  EXPECT_EQ(Submit(Request(kDirectionUpload, 0x6000, 0, {})), 1792);
  master.slaves[0]->mailbox->writeLength = length;
  // Ten wait in the queue; the eleventh is refused; the ten are all served.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Submit(Request(kDirectionUpload, 0x6000, 0, {})), 0);
  EXPECT_EQ(Submit(Request(kDirectionUpload, 0x6000, 0, {})), 1826);
  for (int i = 0; i < 500 && answers_.size() < 10; ++i) Tick();
  ASSERT_EQ(answers_.size(), 10u);
  for (const Answer& a : answers_) EXPECT_EQ(a.data, (Bytes{1, 2, 3, 4}));
}

TEST_F(Mailbox, SdoInformationInFragmentsArrivesInOneBuffer) {
  Start(DriveEni(""));
  Bytes expected = {1, 0};  // the list type, then every index in order
  for (std::uint16_t i = 0; i < 120; ++i) drive_->Dictionary()[{0x2000 + i, 0}].value = {0};
  std::uint32_t last = 0x10000;
  for (const auto& entry : drive_->Dictionary()) {
    if (entry.first.first == last) continue;
    last = entry.first.first;
    expected.push_back(static_cast<std::uint8_t>(last));
    expected.push_back(static_cast<std::uint8_t>(last >> 8));
  }
  ASSERT_GT(expected.size(), 2u * (kSize - 12));  // three fragments
  const Answer list = Run(Request(kDirectionUpload, 1, 0, {}, 1024, kCmdSdoInfoList));
  EXPECT_EQ(list.result, 0);
  EXPECT_EQ(list.data, expected);
  // A buffer smaller than the fragments announce: 1797 before anything is collected.
  EXPECT_EQ(Run(Request(kDirectionUpload, 1, 0, {}, 100, kCmdSdoInfoList)).result, 1797);
  EXPECT_EQ(Run(Request(kDirectionUpload, 0x6002, 0, {}, 1024, kCmdSdoInfoObject)).data,
            (Bytes{0x02, 0x60, 0}));
  EXPECT_EQ(Run(Request(kDirectionUpload, 0x7000, 0, {}, 1024, kCmdSdoInfoObject)).result, 1798);
  EXPECT_EQ(Run(Request(kDirectionUpload, 0x6000, 0, {}, 1024, kCmdSdoInfoEntry)).data,
            (Bytes{0x00, 0x60, 0, 0, 32, 0}));
}

// A file read: the data's length, the password 0, the name.
EcMailboxRequest* FoeRead(const std::string& name) {
  const std::uint32_t n = static_cast<std::uint32_t>(4 + name.size());
  EcMailboxRequest* r = NewMailboxRequest(4 + n);
  r->command = kCmdFoeRead;
  r->direction = 3;
  r->length = 4 + n;
  std::memcpy(RequestData(r), &n, 4);
  std::memcpy(RequestData(r) + 8, name.data(), name.size());
  return r;
}

TEST_F(Mailbox, FoeReadsEndAtTheirShortPacketOrTheirError) {
  Start(DriveEni("", "", true));
  const std::size_t packet = kSize - 12;
  drive_->Files()["exact"] = Pattern(2 * packet);  // ends only at the empty third packet
  drive_->Files()["short"] = Pattern(300);
  drive_->FoeErrors()["exists"] = {6, "already exists"};
  const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  const struct {
    const char* name;
    int result;
    Bytes data;
    std::size_t acks;
  } rows[] = {
      {"exact", 0, Pattern(2 * packet), 3},
      {"short", 0, Pattern(300), 3},
      {"missing", 1804, text("not found"), 0},
      {"exists", 1831, text("already exists"), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t sent = drive_->Received().size();
    const Answer a = Run(FoeRead(row.name));
    EXPECT_EQ(a.result, row.result);
    EXPECT_EQ(a.data, row.data);
    ASSERT_GT(drive_->Received().size(), sent);
    EXPECT_EQ(drive_->Received()[sent][6], 1);  // the read request
    EXPECT_EQ(drive_->Received().size() - sent - 1, row.acks);
  }
  // A packet number out of order: 1830, FoE error 5 sent.
  drive_->Faults().skipPacket = true;
  EXPECT_EQ(Run(FoeRead("short")).result, 1830);
  const Bytes& last = drive_->Received().back();
  EXPECT_EQ(last[6], 5);
  EXPECT_EQ(last[8], 5);
}

// An FoE request as the read-and-write entry builds it: the data's length, the password 0,
// the name, and for a write a zero byte and the file; continuations and status carry none.
EcMailboxRequest* FoeRequest(std::uint32_t command, const std::string& name, const Bytes& file = {},
                             std::uint32_t handle = 0) {
  Bytes d;
  if (command == kCmdFoeRead || command == kCmdFoeWrite) {
    d.resize(4);
    d.insert(d.end(), name.begin(), name.end());
  }
  if (command == kCmdFoeWrite) {
    d.push_back(0);
    d.insert(d.end(), file.begin(), file.end());
  }
  const std::uint32_t n = static_cast<std::uint32_t>(d.size());
  EcMailboxRequest* r = NewMailboxRequest(4 + n);
  r->command = command;
  r->direction = 3;
  r->length = 4 + n;
  std::memcpy(reinterpret_cast<std::uint8_t*>(r) + 22, &handle, 4);
  std::memcpy(RequestData(r), &n, 4);
  if (n) std::memcpy(RequestData(r) + 4, d.data(), n);
  return r;
}

// The slave decides how long a file it sends: past 16 MiB the read ends with 1797, FoE error 5
// sent. A mailbox of 1400 bytes keeps the packets few.
TEST_F(Mailbox, AFoeReadPast16MiBEndsWith1797) {
  std::string eni = DriveEni("", "", true);
  for (std::size_t at; (at = eni.find("<Length>128</Length>")) != std::string::npos;)
    eni.replace(at, 20, "<Length>1400</Length>");
  Start(eni, 2, 1400);
  drive_->Files()["big"] = Bytes((16u << 20) + 1, 0x5A);
  ASSERT_EQ(Submit(FoeRead("big")), 0);
  for (int i = 0; i < 200000 && answers_.empty(); ++i) Tick();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].result, 1797);
  EXPECT_TRUE(answers_[0].data.empty());
  EXPECT_EQ(drive_->Received().back()[6], 5);
}

TEST_F(Mailbox, FoeWritesAreAcknowledgedPacketByPacket) {
  Start(DriveEni("", "", true));
  const std::size_t packet = kSize - 12;
  drive_->FoeErrors()["locked"] = {2, "access denied"};
  const struct {
    const char* name;
    std::size_t bytes;
    int result;
    std::vector<int> opcodes;  // what the master sent
  } rows[] = {
      {"fw", 300, 0, {2, 3, 3, 3}},
      {"whole", 2 * packet, 0, {2, 3, 3, 3}},  // ends with an empty packet
      {"empty", 0, 0, {2, 3}},
      {"locked", 10, 1829, {2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t sent = drive_->Received().size();
    const Answer a = Run(FoeRequest(kCmdFoeWrite, row.name, Pattern(row.bytes)));
    EXPECT_EQ(a.result, row.result);
    std::vector<int> opcodes;
    for (std::size_t i = sent; i < drive_->Received().size(); ++i)
      opcodes.push_back(drive_->Received()[i][6]);
    EXPECT_EQ(opcodes, row.opcodes);
    if (row.result == 0) {
      EXPECT_EQ(drive_->Files()[row.name], Pattern(row.bytes));
    }
  }
  EXPECT_EQ(drive_->Files().count("locked"), 0u);
  // The name of the request alone must fit one frame: 1797, nothing sent.
  const std::size_t sent = drive_->Received().size();
  EXPECT_EQ(Run(FoeRequest(kCmdFoeWrite, std::string(kSize, 'n'))).result, 1797);
  EXPECT_EQ(Run(FoeRequest(kCmdFoeRead, "")).result, 1797);
  EXPECT_EQ(drive_->Received().size(), sent);
}

TEST_F(Mailbox, AFoePacketAnsweredBusyIsSentAgainAfter250Ms) {
  Start(DriveEni("", "", true));
  const auto dataPackets = [this](std::uint32_t number) {
    int count = 0;
    for (const Bytes& f : drive_->Received())
      count += f[6] == 3 && f[8] == number && f[9] == 0 ? 1 : 0;
    return count;
  };
  drive_->Faults().foeBusy = 1;
  const std::uint64_t start = clock_.Now();
  const Answer a = Run(FoeRequest(kCmdFoeWrite, "slow", Pattern(200)));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(drive_->Files()["slow"], Pattern(200));
  EXPECT_EQ(dataPackets(1), 2);
  EXPECT_GE(clock_.Now() - start, 250u);

  // While the slave is busy: a continuation of another handle gives 1827; of this one the
  // packet goes again at once; the status tells the busy text. Without a transfer: 1800.
  drive_->Faults().foeBusy = 1;
  ASSERT_EQ(Submit(FoeRequest(kCmdFoeWrite, "again", Pattern(200))), 0);
  for (int i = 0; i < 1000 && dataPackets(1) < 3; ++i) Tick();
  for (int i = 0; i < 20; ++i) Tick();  // the busy answer is in
  ASSERT_EQ(dataPackets(1), 3);
  const std::uint64_t busyAt = clock_.Now();
  const std::size_t before = answers_.size();
  ASSERT_EQ(Submit(FoeRequest(kCmdFoeContinue, "", {}, 1)), 0);
  for (int i = 0; i < 20 && answers_.size() == before; ++i) Tick();
  ASSERT_EQ(answers_.size(), before + 1);
  EXPECT_EQ(answers_.back().result, 1827);
  const Answer status = Run(FoeRequest(kCmdFoeStatus, ""));
  EXPECT_EQ(status.result, 0);
  ASSERT_EQ(status.data.size(), 36u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&status.data[4])), "flash busy");
  EXPECT_EQ(Run(FoeRequest(kCmdFoeContinue, "", {}, 2)).result, 0);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(dataPackets(1), 4);
  EXPECT_LT(clock_.Now() - busyAt, 250u);
  for (int i = 0; i < 1000 && drive_->Files().count("again") == 0; ++i) Tick();
  EXPECT_EQ(drive_->Files()["again"], Pattern(200));
  EXPECT_EQ(Run(FoeRequest(kCmdFoeContinue, "", {}, 2)).result, 1800);
  EXPECT_EQ(Run(FoeRequest(0xF410, "")).result, 1794);
}

EcMailboxRequest* SoeRequest(std::uint16_t direction, std::uint16_t idn, const Bytes& data,
                             bool waitForNotification = false, std::uint32_t bufferSize = 1024) {
  EcMailboxRequest* r = NewMailboxRequest(data.size());
  r->command = kCmdSoe;
  r->direction = direction;
  r->length = direction == kDirectionUpload ? bufferSize : static_cast<std::uint32_t>(data.size());
  const std::uint32_t selector =
      idn | 0x40u << 16 | (1u | (waitForNotification ? 0x08u : 0u)) << 24;  // value, drive 1
  std::memcpy(reinterpret_cast<std::uint8_t*>(r) + 22, &selector, 4);
  if (!data.empty()) std::memcpy(RequestData(r), data.data(), data.size());
  return r;
}

TEST_F(Mailbox, SoeReadsAndWritesEndWithTheirDataOrTheirError) {
  Start(DriveEni(""));
  drive_->Idns()[0x0010] = {1, 2, 3, 4};
  drive_->Idns()[0x0020] = Pattern(300);  // three fragments of 118, 118 and 64 bytes
  const struct {
    std::uint16_t idn;
    int result;
    Bytes data;
  } reads[] = {
      {0x0010, 0, {1, 2, 3, 4}},
      {0x0020, 0, Pattern(300)},
      {0x0030, 1792 + (0x1001 << 16), {}},
  };
  for (const auto& row : reads) {
    SCOPED_TRACE(row.idn);
    const Answer a = Run(SoeRequest(kDirectionUpload, row.idn, {}));
    EXPECT_EQ(a.result, row.result);
    EXPECT_EQ(a.data, row.data);
  }
  const Bytes frame = drive_->Received().back();
  EXPECT_EQ(frame[6], 0x21);  // drive 1, read request
  EXPECT_EQ(frame[7], 0x40);
  EXPECT_EQ(Run(SoeRequest(kDirectionDownload, 0x0010, {9, 9, 9, 9})).result, 0);
  EXPECT_EQ(drive_->Idns()[0x0010], (Bytes{9, 9, 9, 9}));
  // Fragments beyond the requester's buffer: 1797 at the first, the later ones not taken for
  // the next read's answer.
  EXPECT_EQ(Run(SoeRequest(kDirectionUpload, 0x0020, {}, false, 200)).result, 1797);
  EXPECT_EQ(Run(SoeRequest(kDirectionUpload, 0x0010, {})).data, (Bytes{9, 9, 9, 9}));

  // No answer: the timer is re-armed three times, then 1817.
  drive_->Faults().lose = 1;
  const std::uint64_t start = clock_.Now();
  EXPECT_EQ(Run(SoeRequest(kDirectionUpload, 0x0010, {})).result, 1817);
  EXPECT_GE(clock_.Now() - start, 4000u);
  EXPECT_LT(clock_.Now() - start, 4100u);
}

TEST_F(Mailbox, AnSoeWriteParkedForItsNotificationEndsByItsKindOrIsSuperseded) {
  Start(DriveEni(""));
  drive_->Idns()[0x0010] = Bytes(2);
  drive_->NotifyKind() = 3;
  EXPECT_EQ(Run(SoeRequest(kDirectionDownload, 0x0010, {1, 0}, true)).result, 0);
  // Kind 1: still pending, nothing delivered, the request stays parked.
  drive_->NotifyKind() = 1;
  ASSERT_EQ(Submit(SoeRequest(kDirectionDownload, 0x0010, {2, 0}, true)), 0);
  for (int i = 0; i < 200; ++i) Tick();
  const std::size_t before = answers_.size();
  EXPECT_EQ(drive_->Idns()[0x0010], (Bytes{2, 0}));
  // A plain write to the same IDN ends the parked one with 1834, then itself with 0.
  drive_->NotifyKind() = 0;
  EXPECT_EQ(Run(SoeRequest(kDirectionDownload, 0x0010, {3, 0})).result, 0);
  ASSERT_EQ(answers_.size(), before + 2);
  EXPECT_EQ(answers_[before].result, 1834);
  // Ten parked writes fill the lookup: the eleventh ends with 1826.
  drive_->NotifyKind() = 1;
  for (std::uint16_t idn = 0x0100; idn < 0x010B; ++idn) drive_->Idns()[idn] = Bytes(2);
  for (std::uint16_t idn = 0x0100; idn < 0x010A; ++idn)
    ASSERT_EQ(Submit(SoeRequest(kDirectionDownload, idn, {1, 0}, true)), 0);
  EXPECT_EQ(Run(SoeRequest(kDirectionDownload, 0x010A, {1, 0}, true)).result, 1826);
}

TEST_F(Mailbox, CoeInitCommandsReachTheDriveBeforeTheStateTheyPrepare) {
  const std::string commands = CoeInit("IP", 0x6013, "5a") + CoeInit("PS", 0x6010, "3412") +
                               CoeInit("PS", 0x6011, "") +          // 0 bytes: no size given
                               CoeInit("PS", 0x7777, "01020304") +  // aborted: the next runs
                               CoeInit("PS", 0x6002, std::string(600, 'c'));  // segmented
  const std::string soe =
      "<InitCmd><Transition>PS</Transition><Timeout>200</Timeout><OpCode>3</OpCode><DriveNo>1"
      "</DriveNo><IDN>32800</IDN><Data>e8030000</Data></InitCmd>";
  Start(DriveEni(commands, soe), 0);
  RequestStateMasterExecute(*device_->master, 4);
  bool sawPreop = false, sawSafeop = false;
  for (int i = 0; i < 3000 && !sawSafeop; ++i) {
    Tick();
    if (!sawPreop && device_->master->slaves[0]->currentState == 2) {
      sawPreop = true;
      EXPECT_EQ((drive_->Dictionary()[{0x6013, 0}].value), Bytes{0x5A});
      EXPECT_EQ((drive_->Dictionary()[{0x6010, 0}].value), Bytes(2));  // PS not yet
    }
    if ((segment_.Slave(0).Word(sim::ethercat::kRegAlStatus) & 0x0F) == 4) {
      sawSafeop = true;
      auto& d = drive_->Dictionary();
      EXPECT_EQ((d[{0x6010, 0}].value), (Bytes{0x34, 0x12}));
      EXPECT_EQ((d[{0x6011, 0}].value), Bytes(4));  // the 4 data bytes of the header, zero
      EXPECT_EQ((d[{0x6002, 0}].value), Bytes(300, 0xCC));
      EXPECT_EQ(drive_->Idns()[32800], (Bytes{0xE8, 0x03, 0, 0}));
    }
  }
  EXPECT_TRUE(sawPreop);
  EXPECT_TRUE(sawSafeop);
  bool expeditedWithoutSize = false;
  for (const Bytes& f : drive_->Received())
    if (f[9] == 0x11 && f[10] == 0x60) expeditedWithoutSize = f[8] == 0x22;
  EXPECT_TRUE(expeditedWithoutSize);
  EXPECT_TRUE(Reach(4));
}

TEST_F(Mailbox, AnInitCommandWithoutAnswerGivesUpTheSlavesTransitionOnly) {
  Start(DriveEni(CoeInit("PS", 0x6010, "3412")));
  drive_->Faults().lose = 1000;
  RequestStateMasterExecute(*device_->master, 4);
  for (int i = 0; i < 1000 && device_->master->stateWord != 0x300; ++i) Tick();
  EXPECT_EQ(device_->master->stateWord, 0x300u);  // the master reaches its next word
  EcSlaveExecute& slave = *device_->master->slaves[0];
  EXPECT_EQ(slave.currentState, 2);
  EXPECT_EQ(slave.requestedState, 2);
  EXPECT_NE(segment_.Slave(0).Word(sim::ethercat::kRegAlStatus) & 0x0F, 4);
}

}  // namespace mailbox_test

namespace mailbox_test {

// The client on the caller's thread, the tick on a thread of its own.
// The drive's mailbox-state bit: an FMMU maps its SM1 status into the area the cyclic LRD
// reads; without polling, its set bit is what brings the mailbox read. The area's Count is a
// bit count (one byte of LRD holds up to 8).
std::string MailboxStateEni(int statusBit, int count = 8) {
  std::string eni = DriveEni("");
  const auto swap = [&eni](const std::string& from, const std::string& to) {
    const std::size_t at = eni.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    eni.replace(at, from.size(), to);
  };
  swap("</Info></Master>", "</Info><MailboxStates><StartAddr>#x09000000</StartAddr><Count>" +
                               std::to_string(count) + "</Count></MailboxStates></Master>");
  swap("<PollTime>5</PollTime>",
       "<StatusBitAddr>" + std::to_string(statusBit) + "</StatusBitAddr>");
  swap("<Data>e903</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>",
       "<Data>e903</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd><InitCmd><Transition>IP"
       "</Transition><Cmd>5</Cmd><Adp>1001</Adp><Ado>1552</Ado><Data>00000009010000070d08000101"
       "000000</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>");
  swap("</Cmd></Frame>",
       "</Cmd><Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Cmd>10</Cmd>"
       "<Addr>#x09000000</Addr><DataLength>1</DataLength><Cnt>1</Cnt><InputOffs>16</InputOffs>"
       "</Cmd></Frame>");
  swap("<Inputs><ByteSize>16", "<Inputs><ByteSize>64");
  return eni;
}

TEST_F(Mailbox, TheMailboxStateBitBringsTheReadWhenPollingIsOff) {
  Start(MailboxStateEni(3));
  ASSERT_NE(device_->master->mailboxStateBits, nullptr);
  EXPECT_EQ(device_->master->mailboxStateBits[3], device_->master->slaves[0]->mailbox);
  const Answer a = Upload(0x6002);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.data, Pattern(300));
}

// A state bit at or past the area's bit count gets no entry, also within the area's last byte.
class MailboxStateArea : public Mailbox,
                         public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(MailboxStateArea, AStateBitPastTheAreaGetsNoEntryAndNothingReadsTheMailbox) {
  const auto [count, bit] = GetParam();
  Start(MailboxStateEni(bit, count));
  ASSERT_NE(device_->master->mailboxStateBits, nullptr);
  EXPECT_EQ(Upload(0x6000).result, 1817);
  EXPECT_EQ(drive_->AnswersWaiting(), 1u);
}

// {bit count, state bit}: bit 3 is the SM1 status bit the FMMU maps, set while mail waits.
INSTANTIATE_TEST_SUITE_P(CountAndBit, MailboxStateArea,
                         ::testing::Values(std::pair{8, 8}, std::pair{3, 3}, std::pair{1, 3}));

class SyncClient : public Mailbox, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Start(DriveEni(""));
    client_ = std::make_unique<EcSyncClient>(GetParam(), 5000);
    client_->Attach([this](EcMailboxRequest* r) {
      return exchange_->Machine().Mailboxes().Submit(*device_->master, r);
    });
    exchange_->Machine().Mailboxes().SetDeliver([this](const EcMailboxRequest& a) {
      client_->Answer(a);
      ++delivered_;
    });
    ticker_ = std::thread([this] {
      while (!stop_) {
        if (ticking_) {
          Tick();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    ticker_.join();
    Mailbox::TearDown();
  }
  int Upload(std::uint16_t index, Bytes& buffer, std::uint32_t* length = nullptr,
             std::uint16_t slave = 0) {
    return client_->Request(++invoke_, slave, kCmdSdo, kDirectionUpload, std::uint32_t{index} << 16,
                            static_cast<std::uint32_t>(buffer.size()), buffer.data(), 0, nullptr,
                            length);
  }
  std::unique_ptr<EcSyncClient> client_;
  std::thread ticker_;
  std::atomic<bool> stop_{false}, ticking_{true};
  std::atomic<int> delivered_{0};
};

TEST_P(SyncClient, TheCallerGetsTheExactAnswerOrItsError) {
  Bytes buffer(1024, 0xEE);
  std::uint32_t length = 0;
  EXPECT_EQ(Upload(0x6002, buffer, &length), 0);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 300), Pattern(300));
  const Bytes data = Pattern(5);
  EXPECT_EQ(client_->Request(++invoke_, 0, kCmdSdo, kDirectionDownload, 0x60050000, 0, nullptr, 5,
                             data.data(), nullptr),
            0);
  EXPECT_EQ((drive_->Dictionary()[{0x6005, 0}].value), data);

  // An answer larger than the buffer: 2048, the buffer as it was.
  Bytes small(1, 0x55);
  EXPECT_EQ(Upload(0x6001, small), kSyncNotAttached);
  EXPECT_EQ(small, Bytes{0x55});
  // The caller's errors.
  EXPECT_EQ(
      Upload(0x6000, buffer, nullptr, static_cast<std::uint16_t>(device_->master->slaveCount)),
      kMbxBadSlave);
  EXPECT_EQ(client_->Request(++invoke_, 0, kCmdSdo, kDirectionUpload, 0x60000000, 4, nullptr, 0,
                             nullptr, nullptr),
            kSyncNullBuffer);
  EXPECT_EQ(Upload(0x7000, buffer), kMbxNoObject);
  EcSyncClient detached(GetParam(), 100);
  EXPECT_EQ(detached.Request(1, 0, kCmdSdo, kDirectionUpload, 0x60000000,
                             static_cast<std::uint32_t>(buffer.size()), buffer.data(), 0, nullptr,
                             nullptr),
            kSyncNotAttached);
}

TEST_P(SyncClient, ALateAnswerIsIgnoredAndTheNextRequestIsServed) {
  ticking_ = false;
  client_->SetTimeout(0);
  Bytes buffer(8, 0xEE);
  EXPECT_EQ(Upload(0x6000, buffer), kSyncTimeout);
  client_->SetTimeout(50);
  EXPECT_EQ(Upload(0x6001, buffer), kSyncTimeout);
  ticking_ = true;  // both answers come now, to nobody
  for (int i = 0; i < 5000 && delivered_ < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(delivered_, 2);
  EXPECT_EQ(buffer, Bytes(8, 0xEE));
  client_->SetTimeout(5000);
  std::uint32_t length = 0;
  EXPECT_EQ(Upload(0x6003, buffer = Bytes(100), &length), 0);
  EXPECT_EQ(buffer, Pattern(100));
}

TEST_P(SyncClient, TwoCallersOnOneClientAreServedOneAfterTheOther) {
  std::vector<int> results(2, -1);
  std::vector<Bytes> buffers(2, Bytes(300));
  std::thread other([&] { results[1] = Upload(0x6002, buffers[1]); });
  results[0] = Upload(0x6003, buffers[0] = Bytes(100));
  other.join();
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(buffers[0], Pattern(100));
  EXPECT_EQ(buffers[1], Pattern(300));
}

// The module deletes a client while its caller waits: the caller ends at once with 2048 (not
// after its time-out with 2049), and the client takes no more requests.
TEST_P(SyncClient, ADetachedClientEndsItsWaitingCallerAtOnce) {
  ticking_ = false;  // no answer comes
  std::atomic<bool> submitted{false};
  client_->Attach([this, &submitted](EcMailboxRequest* r) {
    const int refused = exchange_->Machine().Mailboxes().Submit(*device_->master, r);
    submitted = true;
    return refused;
  });
  Bytes buffer(8);
  int result = -1;
  std::thread caller([&] { result = Upload(0x6000, buffer); });
  while (!submitted) std::this_thread::yield();
  client_->Detach();
  caller.join();
  EXPECT_EQ(result, kSyncNotAttached);
  EXPECT_EQ(Upload(0x6001, buffer), kSyncNotAttached);
}

// The device's raw mailbox path ends in the client's raw wait: the answered datagrams of its
// tag, exactly as long as they went; a waiting size of another length gets 2048.
TEST_P(SyncClient, ARawMailboxAnswerReachesTheRawWaiter) {
  exchange_->SetRawNotify([this](int result, std::uint32_t tag, const std::uint8_t* data,
                                 std::uint16_t n) { client_->RawAnswer(result, tag, data, n); });
  // One FPRD of the drive's station address, index 0xFF.
  const std::uint8_t fprd[14] = {4, 0xFF, 0xE9, 0x03, 0x10, 0x00, 2, 0, 0, 0, 0, 0, 0, 0};
  const auto push = [this, &fprd](std::uint32_t tag, std::uint16_t wait) {
    return [this, &fprd, tag, wait] {
      EcRawMailboxRequest* r = NewRawMailboxRequest(tag, wait, fprd, sizeof fprd);
      if (device_->rawMailboxQueue->Push({reinterpret_cast<std::uint8_t*>(r), nullptr, 0}))
        return 0;
      std::free(r);
      return 1826;
    };
  };
  Bytes answer(sizeof fprd, 0xEE);
  EXPECT_EQ(client_->RawRequest(7, sizeof fprd, answer.data(), push(7, 1000)), 0);
  EXPECT_EQ(answer[10] | answer[11] << 8, 1001);  // the station address read back
  EXPECT_EQ(answer[12], 1);                       // working counter
  Bytes small(4, 0x55);
  EXPECT_EQ(client_->RawRequest(8, 4, small.data(), push(8, 1000)), kSyncNotAttached);
  EXPECT_EQ(small, Bytes(4, 0x55));
  EXPECT_EQ(client_->RawRequest(10, 4, nullptr, push(10, 3)), kSyncNullBuffer);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncClient, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pump" : "Event"; });

// Pump mode: the caller's own loop keeps ticking while it waits; the answer comes only once
// that loop's timer has ticked three times.
TEST_F(Mailbox, APumpingCallerKeepsItsLoopsTimerTicking) {
  Start(DriveEni(""));
  EcSyncClient client(true, 5000);
  client.Attach([this](EcMailboxRequest* r) {
    return exchange_->Machine().Mailboxes().Submit(*device_->master, r);
  });
  exchange_->Machine().Mailboxes().SetDeliver([&](const EcMailboxRequest& a) { client.Answer(a); });
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      if (ticks >= 3) Tick();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  win32::SystemClock clock;
  win32::MainLoop loop(clock);
  loop.SetTimer(1, 10, [&](std::uint32_t) { ++ticks; });
  int result = -1;
  Bytes buffer(4);
  ASSERT_TRUE(loop.Post(win32::kWmUser, 0, 0));
  loop.Post(win32::kWmUser + 1, 0, 0);
  loop.Run([&](const win32::ThreadMessage& m) {
    if (m.message == win32::kWmUser) {
      result = client.Request(1, 0, kCmdSdo, kDirectionUpload, 0x60000000, 4, buffer.data(), 0,
                              nullptr, nullptr);
    } else {
      loop.PostQuit(0);
    }
  });
  stop = true;
  ticker.join();
  EXPECT_EQ(result, 0);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
}

}  // namespace mailbox_test
