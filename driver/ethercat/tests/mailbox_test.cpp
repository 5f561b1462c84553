// The kernel master's mailbox on a simulated mailbox slave, in process with a manual clock:
// CoE downloads and uploads in their three forms and their errors, SDO information, a long CoE
// init command of INIT to PREOP, FoE reads and writes with their packet checks and BUSY, SoE
// fragments, errors and a procedure command parked for its notification.
#include "driver/mailbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/ethercat/ec_mailbox_client.h"
#include "driver/ethercat/ec_state_machine.h"
#include "driver/ethercat/tests/link_library.h"

// Named, so that its helpers stand apart from its neighbours' in a batch.
namespace ecat_mailbox_test {
namespace {

using ecat_testing::LinkLibrary;
namespace sim = sim::ethercat;

constexpr uint16_t kStation = 1001;
constexpr uint16_t kWriteOffset = 0x1000, kReadOffset = 0x1100, kMailboxSize = 128;
const uint8_t kMasterMac[6] = {2, 0, 0, 0, 0, 1};

EcatInitCommand AlCommand(uint16_t transitions, uint8_t command, uint16_t ado, uint16_t value,
                          bool validate) {
  EcatInitCommand c;
  c.command = command;
  c.adp = 0;
  c.ado = ado;
  c.length = 2;
  c.transitions = transitions;
  c.workingCounter = 1;
  c.timeoutMs = 500;
  c.retries = 3;
  c.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  if (validate) {
    c.flags = kEcatValidate;
    c.validate = c.data;
    c.data = {0, 0};
  }
  return c;
}

// A CoE download init command entry as the configuration carries it.
std::vector<uint8_t> CoeInitEntry(uint16_t transitions, uint16_t index, uint8_t sub,
                                  const std::vector<uint8_t>& data) {
  std::vector<uint8_t> e(40, 0);
  const auto n = static_cast<uint32_t>(data.size());
  e[0] = static_cast<uint8_t>(transitions);
  e[1] = static_cast<uint8_t>(transitions >> 8);
  e[2] = 3;
  EcatMailboxStore32(&e[4], n + 8);
  e[32] = 0x21;  // download
  e[33] = static_cast<uint8_t>(index);
  e[34] = static_cast<uint8_t>(index >> 8);
  e[35] = sub;
  EcatMailboxStore32(&e[36], n);
  e.insert(e.end(), data.begin(), data.end());
  e.push_back(0);
  return e;
}

EcatConfiguration OneMailboxSlave(std::vector<std::vector<uint8_t>> initCommands = {}) {
  EcatConfiguration config;
  config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  config.inputSize = 16;
  config.outputSize = 16;
  config.slaves.resize(1);
  EcatSlaveConfig& slave = config.slaves[0];
  slave.kind = 2;
  slave.station = kStation;
  slave.initCommands = {AlCommand(0x0001, 0x02, 0x0120, 2, false),
                        AlCommand(0x0001, 0x01, 0x0130, 2, true)};
  auto mailbox = std::make_unique<EcatMailboxConfig>();
  mailbox->coe = mailbox->foe = mailbox->soe = true;
  mailbox->writeOffset = kWriteOffset;
  mailbox->writeSize = kMailboxSize;
  mailbox->readOffset = kReadOffset;
  mailbox->readSize = kMailboxSize;
  mailbox->pollPeriod = 1;
  mailbox->flags = 0x4;  // poll while the cyclic exchange runs
  mailbox->initCommands = std::move(initCommands);
  slave.mailbox = std::move(mailbox);
  return config;
}

struct MailboxRig {
  explicit MailboxRig(EcatConfiguration c = OneMailboxSlave())
      : config(std::move(c)),
        segment(1),
        library(&segment),
        packets(library),
        device(kMasterMac, config.outputSize, config.inputSize, &packets) {
    drive =
        std::make_shared<sim::MailboxSlave>(kWriteOffset, kMailboxSize, kReadOffset, kMailboxSize);
    segment.Slave(0).mailbox = drive;
    segment.Slave(0).SetWord(sim::kRegStationAddress, kStation);
    master = std::make_unique<EcatBusMaster>(config, device, time);
    master->Mailboxes().SetAnswerSink(
        [this](const EcatMailboxRequest& a) { answers.push_back(a); });
    library.AddAdapter("\\Device\\ecm0", kMasterMac);
    packets.OpenAdapter({"\\Device\\ecm0"}, kMasterMac);
    device.SetMaster(master.get());
    EXPECT_EQ(device.Open(), 1u);
  }
  void Cycle() {
    ++time.nowMs;
    device.OnTimer();
    packets.ReceiveCapture();
    device.GetIoState();
    device.StartIo();
    packets.ReceiveCapture();
  }
  void ReachPreop() {
    for (int i = 0; i < 2000 && master->StateWord() != 0x200; ++i) Cycle();
    ASSERT_EQ(master->StateWord(), 0x200);
  }
  uint32_t Post(uint32_t service, uint16_t direction, uint16_t index, uint8_t sub,
                std::vector<uint8_t> data = {}, uint32_t length = 0, uint8_t flags = 0) {
    auto r = std::make_unique<EcatMailboxRequest>();
    r->invokeId = ++invoke;
    r->service = service;
    r->direction = direction;
    r->index = index;
    r->subindex = sub;
    r->flags = flags;
    r->data = std::move(data);
    r->length = direction == 1 ? length : static_cast<uint32_t>(r->data.size());
    return master->Mailboxes().PostToSlaveQueue(r);
  }
  // An SoE request by its IDN word, as the user-mode master's callers give it.
  uint32_t PostSoe(uint16_t direction, uint32_t word, std::vector<uint8_t> data = {},
                   uint32_t length = 0) {
    return Post(kEcatSoeService, direction, static_cast<uint16_t>(word >> 16),
                static_cast<uint8_t>(word), std::move(data), length,
                static_cast<uint8_t>(word >> 8));
  }
  EcatMailboxRequest RunSoe(uint16_t direction, uint32_t word, std::vector<uint8_t> data = {},
                            uint32_t length = 0) {
    EXPECT_EQ(PostSoe(direction, word, std::move(data), length), 0u);
    std::optional<EcatMailboxRequest> a = Await();
    EXPECT_TRUE(a.has_value());
    return a.value_or(EcatMailboxRequest{});
  }
  // The answer to the last request posted, within bounds of the manual clock.
  std::optional<EcatMailboxRequest> Await(int cycles = 10000) {
    for (int i = 0; i < cycles; ++i) {
      for (const EcatMailboxRequest& a : answers) {
        if (a.invokeId == invoke) return a;
      }
      Cycle();
    }
    return std::nullopt;
  }
  EcatMailboxRequest Run(uint32_t service, uint16_t direction, uint16_t index, uint8_t sub,
                         std::vector<uint8_t> data = {}, uint32_t length = 0, uint8_t flags = 0) {
    EXPECT_EQ(Post(service, direction, index, sub, std::move(data), length, flags), 0u);
    std::optional<EcatMailboxRequest> a = Await();
    EXPECT_TRUE(a.has_value());
    return a.value_or(EcatMailboxRequest{});
  }
  // The request frames of the slave of a mailbox type.
  std::vector<std::vector<uint8_t>> Received(uint8_t type) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : drive->Received()) {
      if ((f[5] & 0x0F) == type) out.push_back(f);
    }
    return out;
  }

  EcatConfiguration config;
  sim::Segment segment;
  LinkLibrary library;
  EcatPacketDevice packets;
  EcatDevice device;
  EcatTimeBase time;
  std::unique_ptr<EcatBusMaster> master;
  std::shared_ptr<sim::MailboxSlave> drive;
  std::vector<EcatMailboxRequest> answers;
  uint32_t invoke = 0;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Downloads by size: 4 bytes expedited with size bits 0, 5 normal, more than the write
// mailbox less 16 segmented; the object holds what was written in each case.
TEST(EcatCoe, DownloadsTakeTheFormOfTheirSize) {
  const struct {
    size_t size;
    uint8_t command;
    size_t segments;
  } cases[] = {{4, 0x23, 0}, {2, 0x2B, 0}, {5, 0x21, 0}, {112, 0x21, 0}, {300, 0x21, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    MailboxRig rig;
    rig.drive->Dictionary()[{0x2000, 1}].value.assign(c.size, 0);
    rig.ReachPreop();
    const std::vector<uint8_t> value = Bytes(c.size);
    const EcatMailboxRequest a = rig.Run(kEcatSdoAccess, 2, 0x2000, 1, value);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ((rig.drive->Dictionary()[{0x2000, 1}].value), value);
    const auto frames = rig.Received(3);
    ASSERT_EQ(frames.size(), 1 + c.segments);
    EXPECT_EQ(frames[0][8], c.command);
  }
}

TEST(EcatCoe, UploadsOfEveryFormReturnTheValue) {
  for (size_t size : {1u, 4u, 20u, 250u}) {
    SCOPED_TRACE(size);
    MailboxRig rig;
    rig.drive->Dictionary()[{0x2001, 2}].value = Bytes(size, 3);
    rig.ReachPreop();
    const EcatMailboxRequest a = rig.Run(kEcatSdoAccess, 1, 0x2001, 2, {}, 400);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.data, Bytes(size, 3));
  }
}

// Errors of a request: each ends with its result, and the next request is served.
TEST(EcatCoe, ErrorsCompleteTheRequestWithTheirResult) {
  const struct {
    const char* name;
    uint32_t service;
    std::function<void(sim::MailboxSlave&)> arm;
    uint32_t result;
    uint32_t abortSent;  // an SDO abort the master sends, 0 for none
  } cases[] = {
      {"announced size differs", kEcatSdoAccess,
       [](sim::MailboxSlave& s) { s.Faults().sizeDelta = 5; }, 1797, 0},
      {"wrong toggle", kEcatSdoAccess, [](sim::MailboxSlave& s) { s.Faults().wrongToggle = true; },
       1801, 0x05030000},
      {"unsupported service", 0xF3FB, [](sim::MailboxSlave&) {}, 1794, 0},
      {"no object", kEcatSdoAccess, [](sim::MailboxSlave& s) { s.Dictionary().clear(); }, 1795, 0},
      {"length field past the mailbox", kEcatSdoAccess,
       [](sim::MailboxSlave& s) { s.Faults().oversizedLength = true; }, 1797, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxRig rig;
    rig.drive->Dictionary()[{0x3000, 0}].value = Bytes(300);
    rig.ReachPreop();
    c.arm(*rig.drive);
    const EcatMailboxRequest a = rig.Run(c.service, 1, 0x3000, 0, {}, 400);
    EXPECT_EQ(a.result, c.result);
    EXPECT_TRUE(a.data.empty());
    const auto frames = rig.Received(3);
    if (c.abortSent != 0) {
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back()[8], 0x80);
      EXPECT_EQ(EcatMailboxLoad32(&frames.back()[12]), c.abortSent);
    }
    // The client is free again.
    rig.drive->Dictionary()[{0x3001, 0}].value = {9, 8};
    const EcatMailboxRequest next = rig.Run(kEcatSdoAccess, 1, 0x3001, 0, {}, 4);
    EXPECT_EQ(next.result, 0u);
    EXPECT_EQ(next.data, (std::vector<uint8_t>{9, 8}));
  }
}

TEST(EcatCoe, AnUnansweredRequestEndsAfterASecond) {
  MailboxRig rig;
  rig.drive->Dictionary()[{0x3000, 0}].value = {1};
  rig.ReachPreop();
  rig.drive->Faults().lose = 1;
  const uint64_t start = rig.time.nowMs;
  const EcatMailboxRequest a = rig.Run(kEcatSdoAccess, 1, 0x3000, 0, {}, 4);
  EXPECT_EQ(a.result, 1817u);
  EXPECT_GE(rig.time.nowMs - start, 1000u);
  EXPECT_LT(rig.time.nowMs - start, 1100u);
}

TEST(EcatCoe, SdoInformationCollectsItsFragments) {
  MailboxRig rig;
  for (uint16_t i = 0; i < 80; ++i) rig.drive->Dictionary()[{uint16_t(0x2000 + i), 0}].value = {1};
  rig.ReachPreop();
  const EcatMailboxRequest a = rig.Run(kEcatSdoList, 1, 1, 0, {}, 1000);
  EXPECT_EQ(a.result, 0u);
  ASSERT_EQ(a.data.size(), 2u + 80 * 2);  // the list type, then the indexes
  EXPECT_EQ(EcatMailboxLoad16(&a.data[2]), 0x2000);
  EXPECT_EQ(EcatMailboxLoad16(&a.data[a.data.size() - 2]), 0x2000 + 79);
}

// A CoE init command longer than one mailbox goes in segments after the slave's own commands
// of INIT to PREOP (its mailbox answers only from PREOP on); the slave reaches PREOP with the
// object written. A command that is no download is passed over.
TEST(EcatMailboxInit, ALongCoeCommandGoesSegmentedAndTheSlaveReachesPreop) {
  const std::vector<uint8_t> value = Bytes(300, 5);
  std::vector<uint8_t> upload = CoeInitEntry(0x0001, 0x8000, 1, {});
  upload[32] = 0x40;
  MailboxRig rig(OneMailboxSlave({upload, CoeInitEntry(0x0001, 0x8000, 1, value)}));
  rig.segment.Slave(0).mailboxFromPreop = true;
  rig.drive->Dictionary()[{0x8000, 1}].value.assign(300, 0);
  rig.ReachPreop();
  EXPECT_EQ(rig.segment.Slave(0).Word(sim::kRegAlStatus), 2);
  EXPECT_EQ(rig.master->Machine().Slaves()[0].current, 2);
  EXPECT_EQ((rig.drive->Dictionary()[{0x8000, 1}].value), value);
  EXPECT_EQ(rig.Received(3).size(), 3u);
}

// Without the poll flag the mailbox is still read while the line goes to PREOP (the master
// has not reached PREOP, and no mailbox-state datagram runs yet): the command of INIT to
// PREOP is answered.
TEST(EcatMailboxInit, TheInitCommandsOfInitToPreopAreReadWithoutThePollFlag) {
  EcatConfiguration config = OneMailboxSlave({CoeInitEntry(0x0001, 0x8000, 2, {7, 7})});
  config.slaves[0].mailbox->flags = 0;
  MailboxRig rig(std::move(config));
  rig.drive->Dictionary()[{0x8000, 2}].value = {0, 0};
  rig.ReachPreop();
  EXPECT_EQ(rig.master->Machine().Slaves()[0].current, 2);
  EXPECT_EQ((rig.drive->Dictionary()[{0x8000, 2}].value), (std::vector<uint8_t>{7, 7}));
}

// An init command the slave never answers fails the transition by its deadline: the slave
// stays in INIT with requested INIT.
TEST(EcatMailboxInit, AnUnansweredCommandFailsTheTransition) {
  MailboxRig rig(OneMailboxSlave({CoeInitEntry(0x0001, 0x8000, 1, {1, 2})}));
  rig.drive->Dictionary()[{0x8000, 1}].value.assign(2, 0);
  rig.drive->Faults().lose = 1000;
  for (int i = 0; i < 3000; ++i) rig.Cycle();
  const EcatSlave& slave = rig.master->Machine().Slaves()[0];
  EXPECT_EQ(slave.current, 1);
  EXPECT_EQ(slave.requested, 1);
}

// ---- FoE ----

std::vector<uint8_t> FoeData(const std::string& text) {
  std::vector<uint8_t> v(4);
  EcatMailboxStore32(v.data(), static_cast<uint32_t>(text.size()));
  v.insert(v.end(), text.begin(), text.end());
  return v;
}

TEST(EcatFoe, AFileIsReadWholeAndAnOpenWithoutNameIsRefused) {
  MailboxRig rig;
  const std::vector<uint8_t> file = Bytes(300, 11);
  rig.drive->Files()["fw.bin"] = file;
  rig.ReachPreop();
  EXPECT_EQ(rig.Run(kEcatFoeOpenRead, 1, 0, 0, {0, 0, 0, 0}, 4).result, 1797u);
  const EcatMailboxRequest open = rig.Run(kEcatFoeOpenRead, 1, 0, 0, FoeData("fw.bin"), 4);
  ASSERT_EQ(open.result, 0u);
  ASSERT_EQ(open.data.size(), 4u);
  const uint32_t handle = EcatMailboxLoad32(open.data.data());
  std::vector<uint8_t> got;
  for (int i = 0; i < 20; ++i) {
    const EcatMailboxRequest a = rig.Run(kEcatFoeRead, 1, static_cast<uint16_t>(handle >> 16),
                                         uint8_t(handle), {0, 0, 0, 0}, 50, uint8_t(handle >> 8));
    ASSERT_EQ(a.result, 0u);
    got.insert(got.end(), a.data.begin(), a.data.end());
    if (a.data.size() < 50) break;
  }
  EXPECT_EQ(got, file);
}

// A data packet numbered two past the expected one: FoE error 5 to the slave, 1830.
TEST(EcatFoe, APacketOutOfOrderIsRefused) {
  MailboxRig rig;
  rig.drive->Files()["a"] = Bytes(40);
  rig.ReachPreop();
  rig.drive->Faults().packetOffset = 2;
  const EcatMailboxRequest open = rig.Run(kEcatFoeOpenRead, 1, 0, 0, FoeData("a"), 4);
  EXPECT_EQ(open.result, 1830u);
  const auto frames = rig.Received(4);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()[6], 5);  // ERR
  EXPECT_EQ(EcatMailboxLoad32(&frames.back()[8]), 5u);
}

// A file written in packets and closed; a BUSY answer holds the next packet 250 ms.
TEST(EcatFoe, AWriteIsPacedByBusy) {
  for (int busy : {0, 1}) {
    SCOPED_TRACE(busy);
    MailboxRig rig;
    rig.ReachPreop();
    const EcatMailboxRequest open = rig.Run(kEcatFoeOpenWrite, 1, 0, 0, FoeData("new.bin"), 4);
    ASSERT_EQ(open.result, 0u);
    ASSERT_EQ(open.data.size(), 4u);
    const uint32_t handle = EcatMailboxLoad32(open.data.data());
    rig.drive->Faults().foeBusy = busy;
    const std::vector<uint8_t> file = Bytes(250, 2);
    std::vector<uint8_t> data(4);
    EcatMailboxStore32(data.data(), 250);
    data.insert(data.end(), file.begin(), file.end());
    ASSERT_EQ(rig.Post(kEcatFoeWrite, 2, static_cast<uint16_t>(handle >> 16), uint8_t(handle), data,
                       0, uint8_t(handle >> 8)),
              0u);
    uint64_t busyAt = 0, resentAt = 0;
    size_t frames = rig.Received(4).size();
    for (int i = 0; i < 2000 && !rig.Await(1); ++i) {
      if (busy && busyAt == 0 && rig.drive->Faults().foeBusy == 0) busyAt = rig.time.nowMs;
      if (busyAt != 0 && resentAt == 0 && rig.Received(4).size() > frames + 1) {
        resentAt = rig.time.nowMs;
      }
      if (busyAt == 0) frames = rig.Received(4).size();
    }
    ASSERT_TRUE(rig.Await(1));
    EXPECT_EQ(rig.Await(1)->result, 0u);
    if (busy) {
      EXPECT_GE(resentAt - busyAt, 250u);
      EXPECT_LT(resentAt - busyAt, 270u);
    }
    EXPECT_EQ(rig.Run(kEcatFoeClose, 2, static_cast<uint16_t>(handle >> 16), uint8_t(handle),
                      {0, 0, 0, 0}, 0, uint8_t(handle >> 8))
                  .result,
              0u);
    EXPECT_EQ(rig.drive->Files()["new.bin"], file);
  }
}

// ---- SoE ----

// IDN in bits 0-15, element flags in 16-23, the drive byte (number and procedure bit) in 24-31.
constexpr uint32_t kProcedureCommand = 0x08;
constexpr uint32_t IdnWord(uint16_t idn, uint8_t elements, uint32_t drive = 0) {
  return idn | uint32_t{elements} << 16 | drive << 24;
}

// The request's IDN word goes on the wire as the SoE header: IDN, element flags and drive
// number from their own bytes, and a plain write whose IDN has bit 3 set in its low byte is
// no procedure command.
TEST(EcatSoe, TheIdnWordOfARequestIsTheHeaderOnTheWire) {
  struct Case {
    const char* name;
    uint16_t direction;
    uint32_t word;
    std::vector<uint8_t> header;
  };
  const Case cases[] = {
      {"plain write", 2, IdnWord(0x0108, 0x40, 2), {0x43, 0x40, 0x08, 0x01}},
      {"read of a P IDN", 1, IdnWord(0x8051, 0x40, 1), {0x21, 0x40, 0x51, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxRig rig;
    const uint16_t idn = static_cast<uint16_t>(c.word);
    rig.drive->Idns()[idn] = {0, 0};
    rig.ReachPreop();
    const std::vector<uint8_t> value = {0x34, 0x12};
    const EcatMailboxRequest a =
        c.direction == 1 ? rig.RunSoe(1, c.word, {}, 4) : rig.RunSoe(2, c.word, value);
    EXPECT_EQ(a.result, 0u);
    const auto frames = rig.Received(kEcatMailboxSoe);
    ASSERT_FALSE(frames.empty());
    ASSERT_GE(frames.back().size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(frames.back().begin() + 6, frames.back().begin() + 10),
              c.header);
    if (c.direction == 2) EXPECT_EQ(rig.drive->Idns()[idn], value);
  }
}

TEST(EcatSoe, AReadInFragmentsIsOneBuffer) {
  MailboxRig rig;
  const std::vector<uint8_t> value = Bytes(300, 4);  // three fragments of SM1 - 10
  rig.drive->Idns()[0x0020] = value;
  rig.ReachPreop();
  const EcatMailboxRequest a = rig.RunSoe(1, IdnWord(0x0020, 0x40), {}, 400);
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(a.data, value);
}

TEST(EcatSoe, AnErrorAnswerCarriesItsCode) {
  MailboxRig rig;
  rig.drive->Idns()[0x0020] = {1, 2};
  rig.ReachPreop();
  rig.drive->Faults().soeError = 0x7008;
  EXPECT_EQ(rig.RunSoe(1, IdnWord(0x0020, 0x40), {}, 4).result, 0x70080700u);
}

// A procedure command: written, parked while the slave reports it running (a plain request is
// served meanwhile), cancelled by a write of 0 once notification 3 arrives, completed with 0.
TEST(EcatSoe, AProcedureCommandIsParkedCancelledAndCompleted) {
  MailboxRig rig;
  rig.drive->Idns()[0x0063] = {0, 0};
  rig.drive->Idns()[0x0020] = {7, 7};
  rig.drive->NotifyDataState() = true;
  rig.drive->NotifyKind() = 1;  // running
  rig.ReachPreop();
  ASSERT_EQ(rig.PostSoe(2, IdnWord(0x0063, 0x40, kProcedureCommand), {3, 0}), 0u);
  const uint32_t procedure = rig.invoke;
  for (int i = 0; i < 200; ++i) rig.Cycle();
  EXPECT_TRUE(rig.answers.empty());
  EXPECT_EQ(rig.drive->Idns()[0x0063], (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(rig.RunSoe(1, IdnWord(0x0020, 0x40), {}, 4).data, (std::vector<uint8_t>{7, 7}));
  // A plain write of the IDN brings the notification that the command is done.
  rig.drive->NotifyKind() = 3;
  EXPECT_EQ(rig.RunSoe(2, IdnWord(0x0063, 0x40), {3, 0}).result, 0u);
  std::optional<EcatMailboxRequest> a;
  for (int i = 0; i < 3000 && !a; ++i) {
    rig.Cycle();
    for (const auto& x : rig.answers) {
      if (x.invokeId == procedure) a = x;
    }
  }
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->result, 0u);
  EXPECT_EQ(rig.drive->Idns()[0x0063], (std::vector<uint8_t>{0, 0}));  // cancelled with 0
}

// A mailbox length field past the read mailbox ends an FoE or SoE request with 1797 (the CoE
// case is among the CoE errors); the client serves the next request.
TEST(EcatMailbox, ALengthFieldPastTheMailboxEndsTheRequest) {
  for (uint32_t service : {kEcatFoeOpenRead, kEcatSoeService}) {
    SCOPED_TRACE(service);
    MailboxRig rig;
    rig.drive->Files()["f"] = Bytes(10);
    rig.drive->Idns()[0x0020] = Bytes(10);
    rig.ReachPreop();
    rig.drive->Faults().oversizedLength = true;
    const bool foe = service == kEcatFoeOpenRead;
    const EcatMailboxRequest a = foe ? rig.Run(service, 1, 0, 0, FoeData("f"), 4)
                                     : rig.RunSoe(1, IdnWord(0x20, 0x40), {}, 64);
    EXPECT_EQ(a.result, 1797u);
    const EcatMailboxRequest b = foe ? rig.Run(service, 1, 0, 0, FoeData("f"), 4)
                                     : rig.RunSoe(1, IdnWord(0x20, 0x40), {}, 64);
    EXPECT_EQ(b.result, 0u);
  }
}

// Without polling the mailbox is read when its bit is set in the cyclic mailbox-state
// datagram: an LRD mapped onto the slave's SM1 status byte (bit 3, mail waiting, which the
// simulated slave sets while an answer waits). Only the configured area's datagram counts,
// and only its bits name mailboxes: with no FMMU mapping the byte, a datagram at another
// address or of another length than the area's (bits + 7) / 8 bytes, or a slave bit at or
// past the area's bit count, the same request gets no answer and ends by its time-out.
TEST(EcatMailbox, TheMailboxStateDatagramTellsWhenToRead) {
  const struct {
    const char* what;
    bool mirrored;
    uint32_t address, bits;
    uint16_t stateBit;
    uint32_t result;
  } cases[] = {
      {"the area's datagram", true, 0x00010000, 8, 3, 0},
      {"a four-bit area", true, 0x00010000, 4, 3, 0},
      {"the byte not mapped", false, 0x00010000, 8, 3, 1817},
      {"another address", true, 0x00020000, 8, 3, 1817},
      {"two bytes expected", true, 0x00010000, 16, 3, 1817},
      {"the bit past the count", true, 0x00010000, 3, 3, 1817},
      {"no area", true, 0, 0, 3, 1817},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EcatConfiguration config = OneMailboxSlave();
    config.mailboxStateAddress = c.address;
    config.mailboxStateBits = c.bits;
    config.slaves[0].mailbox->flags = 0x8;  // registered at a state bit, no polling
    config.slaves[0].mailbox->stateBit = c.stateBit;
    EcatCyclicFrameConfig frame;
    frame.destination = config.destination;
    frame.stateMask = 1 | 2 | 4 | 8;
    EcatCyclicCommandConfig state;
    state.header = {0x0A, 0x01, 0x00, 0x00, 0x01, 0x00, 1, 0, 0, 0};  // LRD 0x00010000, 1 byte
    state.mailboxState = 1;
    state.active = 1;
    state.stateMask = 1 | 2 | 4 | 8;
    frame.commands.push_back(state);
    config.frames.push_back(frame);
    MailboxRig rig(std::move(config));
    uint8_t* fmmu = &rig.segment.Slave(0).registers[sim::kRegFmmu];
    fmmu[2] = 0x01;  // logical 0x00010000
    fmmu[4] = 1;     // 1 byte
    fmmu[8] = 0x0D;  // SM1 status, 0x080D
    fmmu[9] = 0x08;
    fmmu[11] = 1;                   // read
    fmmu[12] = c.mirrored ? 1 : 0;  // active
    rig.drive->Dictionary()[{0x3000, 0}].value = {1, 2, 3};
    rig.ReachPreop();
    ASSERT_EQ(rig.Post(kEcatSdoAccess, 1, 0x3000, 0, {}, 4), 0u);
    std::optional<EcatMailboxRequest> a;
    for (int i = 0; i < 3000 && !a; ++i) a = rig.Await(1);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->result, c.result);
  }
}

// The table holds the area's bits alone: a bit at or past the count is refused.
TEST(EcatMailbox, StateBitsPastTheAreaAreRefused) {
  EcatConfiguration config = OneMailboxSlave();
  config.mailboxStateBits = 12;
  MailboxRig rig(std::move(config));
  EcatMailboxHub& hub = rig.master->Mailboxes();
  EcatMailbox* mailbox = hub.MailboxOf(0);
  ASSERT_NE(mailbox, nullptr);
  EXPECT_EQ(hub.RegisterStateBit(mailbox, 11, false), 1);
  EXPECT_EQ(hub.RegisterStateBit(mailbox, 11, false), 0);  // taken
  EXPECT_EQ(hub.RegisterStateBit(mailbox, 11, true), 1);
  EXPECT_EQ(hub.RegisterStateBit(mailbox, 12, false), 0);
  EXPECT_EQ(hub.RegisterStateBit(mailbox, 4095, false), 0);
}

TEST(EcatMailbox, RequestsAreRoutedOrRefused) {
  MailboxRig rig;
  rig.ReachPreop();
  auto r = std::make_unique<EcatMailboxRequest>();
  r->slave = 1;
  EXPECT_EQ(rig.master->Mailboxes().PostToSlaveQueue(r), 1832u);
  r->slave = 0;
  r->service = 0xF500;
  r->index = 0x1001;
  EXPECT_EQ(rig.master->Mailboxes().PostToSlaveQueue(r), 1828u);
  // The FoE queue holds one request.
  EXPECT_EQ(rig.Post(kEcatFoeProgress, 1, 0, 0, {0, 0, 0, 0}, 36), 0u);
  EXPECT_EQ(rig.Post(kEcatFoeProgress, 1, 0, 0, {0, 0, 0, 0}, 36), 1826u);
}

// ---- the driver's mailbox client ----

// The client on the rig: answers go to it instead of the test's list.
struct ClientRig : MailboxRig {
  ClientRig() {
    rig().drive->Dictionary()[{0x6000, 1}].value = {1, 2, 3, 4};
    client.Link(&master->Mailboxes());
  }
  MailboxRig& rig() { return *this; }
  bool WaitDone(int cycles = 3000) {
    for (int i = 0; i < cycles && !client.Done(); ++i) Cycle();
    return client.Done();
  }
  EcatMailboxClient client;
};

TEST(EcatMailboxClient, AnUploadFitsItsBufferOrEndsWith2048) {
  const struct {
    uint32_t buffer;
    uint32_t result, size;
  } cases[] = {{8, 0, 4}, {4, 0, 4}, {2, 2048, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    ClientRig rig;
    rig.ReachPreop();
    std::vector<uint8_t> buffer(c.buffer, 0xEE);
    ASSERT_EQ(
        rig.client.QueueMailboxUpload(7, 0, kEcatSdoAccess, 0x6000, 1, c.buffer, buffer.data()),
        0u);
    ASSERT_TRUE(rig.WaitDone());
    EXPECT_EQ(rig.client.Result(), c.result);
    EXPECT_EQ(rig.client.Size(), c.size);
    if (c.result == 0) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4),
                (std::vector<uint8_t>{1, 2, 3, 4}));
    } else {
      EXPECT_EQ(buffer, std::vector<uint8_t>(c.buffer, 0xEE));  // nothing copied
    }
  }
}

// A second request before the first one's answer: the first answer is ignored, the record
// completes with the second.
TEST(EcatMailboxClient, ASecondRequestMakesTheFirstAnswerBeIgnored) {
  ClientRig rig;
  rig.drive->Dictionary()[{0x6000, 2}].value = {9, 9, 9, 9, 9, 9};
  rig.ReachPreop();
  uint8_t first[8] = {}, second[8] = {};
  ASSERT_EQ(rig.client.QueueMailboxUpload(1, 0, kEcatSdoAccess, 0x6000, 1, 8, first), 0u);
  ASSERT_EQ(rig.client.QueueMailboxUpload(2, 0, kEcatSdoAccess, 0x6000, 2, 8, second), 0u);
  ASSERT_TRUE(rig.WaitDone());
  EXPECT_EQ(rig.client.InvokeId(), 2u);
  EXPECT_EQ(rig.client.Size(), 6u);
  EXPECT_EQ(first[0], 0);  // the first answer went nowhere
  EXPECT_EQ(second[0], 9);
}

TEST(EcatMailboxClient, RequestsItCannotQueueAreAnsweredAtOnce) {
  ClientRig rig;
  rig.ReachPreop();
  uint8_t buffer[4];
  EXPECT_EQ(rig.client.QueueMailboxUpload(1, 5, kEcatSdoAccess, 0x6000, 1, 4, buffer), 1832u);
  EXPECT_FALSE(rig.WaitDone(2000));  // never done
  EXPECT_EQ(rig.client.QueueMailboxUpload(2, 0, kEcatSdoAccess, 0x6000, 1, 4, nullptr), 2050u);
  EXPECT_EQ(rig.client.QueueMailboxDownload(3, 0, kEcatSdoAccess, 0x6000, 1, 4, nullptr), 2050u);
  EcatMailboxClient unlinked;
  EXPECT_EQ(unlinked.QueueMailboxUpload(4, 0, kEcatSdoAccess, 0x6000, 1, 4, buffer), 2048u);
}

// The mailbox request's CoE indexes: 2 then 18 reads an object, 1 then 17 writes one; what
// the transfer buffers or the slave numbers cannot hold is refused with nothing queued.
TEST(EcatMailboxClient, TheMailboxRequestReadsAndWritesObjects) {
  ClientRig rig;
  rig.ReachPreop();
  EcatSdoRequests sdo(rig.client);
  MailboxLocalBlocks local;
  auto serve = [&](uint8_t operation, int16_t node, int16_t index, uint16_t sub,
                   std::vector<uint8_t> data, uint16_t length) {
    EcatMailboxRecord r{};
    r.node = node;
    r.operation = operation;
    r.index = index;
    r.subIndex = sub;
    r.length = length;
    std::copy(data.begin(), data.end(), r.data);
    ServeMailboxRequest(r, local, nullptr, &sdo);
    return r;
  };
  auto poll = [&](uint8_t operation, uint16_t length) {
    EcatMailboxRecord r{};
    for (int i = 0; i < 3000; ++i) {
      r = serve(operation, 1, 0x6000, 1, {}, length);
      if (r.operation != 0) break;
      rig.Cycle();
    }
    return r;
  };
  EXPECT_EQ(serve(2, 1, 0x6000, 1, {}, 4).operation, 0x02);
  EcatMailboxRecord read = poll(18, 4);
  EXPECT_EQ(read.operation, 0x32);
  EXPECT_EQ(std::vector<uint8_t>(read.data, read.data + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

  EXPECT_EQ(serve(1, 1, 0x6000, 1, {5, 6, 7, 8}, 4).operation, 0x01);
  const EcatMailboxRecord written = poll(17, 4);
  EXPECT_EQ(written.operation, 0x31);
  EXPECT_EQ(EcatMailboxLoad32(written.data), 0u);
  EXPECT_EQ((rig.drive->Dictionary()[{0x6000, 1}].value), (std::vector<uint8_t>{5, 6, 7, 8}));

  // A failed upload is no success: 0xF2 with its result.
  EXPECT_EQ(serve(2, 1, 0x7777, 0, {}, 4).operation, 0x02);
  const EcatMailboxRecord failed = poll(18, 4);
  EXPECT_EQ(failed.operation, 0xF2);
  EXPECT_EQ(EcatMailboxLoad32(failed.data), 1795u);

  const size_t before = rig.drive->Received().size();
  EXPECT_EQ(serve(1, 1, 0x6000, 1, {}, 65).operation, 0xF1);
  EXPECT_EQ(serve(2, 1, 0x6000, 1, {}, 65).operation, 0xF2);
  EXPECT_EQ(serve(2, -1, 0x6000, 1, {}, 4).operation, 0xF2);
  EXPECT_EQ(serve(1, 65, 0x6000, 1, {}, 4).operation, 0xF1);
  EXPECT_EQ(serve(2, 2, 0x6000, 1, {}, 4).operation, 0xF2);  // no slave 1
  for (int i = 0; i < 100; ++i) rig.Cycle();
  EXPECT_EQ(rig.drive->Received().size(), before);
  EXPECT_EQ(serve(18, 1, 0x6000, 1, {}, 4).operation, 0);  // nothing waited for
}

}  // namespace
}  // namespace ecat_mailbox_test
