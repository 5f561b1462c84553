// The master library's stand-in over the execution module's engine: the descriptors the
// reader builds run the simulated segment through INIT to OP, the mailbox init commands and
// requests reach the drive's mailbox, and the descriptor walks stay inside their buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"
#include "modules/ethercat/kolvane/eni_reader.h"
#include "platform/win32/clock.h"
#include "sim/ethercat/ec_segment.h"

namespace {

using namespace ecatmaster;

// A device on the in-process segment with the engine underneath.
class SegmentDevice final : public CEcDevice {
 public:
  // The link is held by reference, so it must outlive the device.
  explicit SegmentDevice(sim::ethercat::FakeLink& link)
      : CEcDevice(TETHERNET_ADDRESS{}), link_(link) {}
  int SendFrame(const std::uint8_t* frame, std::uint32_t length) override {
    link_.Send(frame, length);
    return 0;
  }
  // Nothing to free: the frames given to the library live in a local of ProcessRecvFrames.
  void FreeRecvFrame(std::uint8_t*) override {}
  int ProcessRecvFrames() override {
    sim::ethercat::Frame f;
    // Empties the link, passing each frame on. The buffer is reused for the next frame, so the
    // library must not hold on to it; hence the check that keep stays 0.
    while (link_.Receive(f)) {
      int keep = 0;
      CheckFrame(f.data(), static_cast<std::uint32_t>(f.size()), &keep);
      EXPECT_EQ(keep, 0) << "the stand-in keeps copies of its own";
    }
    return 0;
  }
  int LinkStatus() override { return 0; }
  com::HRESULT QueryInterface(const com::IID&, void**) override { return com::E_NOINTERFACE; }
  // The fixture owns this device as a plain member, so the reference count is fixed and Release
  // must not delete it.
  unsigned long AddRef() override { return 1; }
  unsigned long Release() override { return 1; }

 private:
  sim::ethercat::FakeLink& link_;
};

// The client given to the reader, which stores each answer record that comes back. The other calls
// are stubs that do nothing and return 0.
struct Answers final : IEcMailboxClient {
  std::vector<std::vector<std::uint8_t>> records;
  void OnMailboxAnswer(const std::uint8_t* a) override {
    // The record has no size of its own, so its end is worked out from the data length in its
    // head: kCmdData + n bytes are copied. memcpy is used because the field may be unaligned.
    std::uint32_t n;
    std::memcpy(&n, a + kCmdLength, 4);
    records.emplace_back(a, a + kCmdData + n);
  }
  int FrameRequest(std::uint32_t, std::uint32_t, const TETYPE_EC_HEADER*, std::uint8_t*) override {
    return 0;
  }
  void SetTimeout(std::uint32_t) override {}
  std::uint32_t GetTimeout() const override { return 0; }
  int CoeUpload(std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t, std::uint8_t,
                std::uint32_t, std::uint8_t*, std::uint32_t*) override {
    return 0;
  }
  int SoeUpload(std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                std::uint8_t*, std::uint32_t*) override {
    return 0;
  }
  int CoeDownload(std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t, std::uint8_t,
                  std::uint32_t, const std::uint8_t*) override {
    return 0;
  }
  int SoeDownload(std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  const std::uint8_t*) override {
    return 0;
  }
  int WriteAndRead(std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t*) override {
    return 0;
  }
  int SubmitAndWait(std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) override {
    return 0;
  }
};

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ETHERCAT_TEST_DATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Couples a simulated two-slave segment, a link, the device and a manual clock. A test sets up the
// segment, calls Read to build the master and open the device, asks for a state and then drives
// everything with Tick.
class StandIn : public ::testing::Test {
 protected:
  StandIn() { win32::SetCurrentClock(&clock_); }
  // The clock is global, so it is reset here, before the member clock_ is destroyed.
  ~StandIn() override { win32::SetCurrentClock(nullptr); }

  // The two-slave fixture's segment: I/O looped back through FMMUs, the drive's mailbox.
  void SetUpSegment() {
    for (int s = 0; s < 2; ++s) {
      sim::ethercat::EscSlave& slave = segment_.Slave(s);
      std::uint8_t* f0 = &slave.registers[sim::ethercat::kRegFmmu];
      std::uint8_t* f1 = f0 + 16;
      // Each slave maps 3 logical bytes: the first 0x01000000 to 0x01000002, the second 0x01000003
      // to 0x01000005. Together they fill the 6 bytes of the LRW.
      const std::uint32_t start = 0x01000000u + 3u * static_cast<std::uint32_t>(s);
      for (std::uint8_t* f : {f0, f1}) std::memcpy(f, &start, 4);
      f0[4] = f1[4] = 3;
      // The first FMMU writes to physical address 0x1000: type 2 is write, and the last byte
      // switches it on.
      f0[8] = 0x00, f0[9] = 0x10, f0[11] = 2, f0[12] = 1;
      // The second reads from 0x1100 (type 1) at the same logical address, so one LRW both writes
      // and reads.
      f1[8] = 0x00, f1[9] = 0x11, f1[11] = 1, f1[12] = 1;
      // Copies the 3 bytes written at 0x1000 to 0x1100, where the read FMMU picks them up as
      // inputs.
      slave.loopback = {0x1000, 0x1100, 3};
    }
    // The mailbox addresses and sizes must match the drive's descriptor, which has 4096, 128, 4224
    // and 128.
    drive_ = std::make_shared<sim::ethercat::MailboxSlave>(0x1000, 128, 0x1080, 128);
    // Starts at 0, so an 8 found later must have been written by the init command. The four zero
    // bytes below do the same for the SoE value.
    drive_->Dictionary()[{0x6060, 0}].value = {0};
    drive_->Idns()[32800] = std::vector<std::uint8_t>(4);
    segment_.Slave(1).mailbox = drive_;
  }
  // The descriptors go in before Open. A failed ASSERT here ends only this helper, not the test
  // that called it.
  void Read(const std::string& text) {
    com::XmlDocument document;
    ASSERT_TRUE(document.LoadText(text));
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    ASSERT_EQ(kolvane::ReadEniDocument(document, device_, &answers_, mac), 0);
    ASSERT_EQ(device_.Open(), 0);
  }
  // One cycle of 1 ms of manual time. The clock moves only here, so timeouts and state changes
  // depend on the number of ticks and not on the speed of the machine.
  void Tick() {
    clock_.Advance(1);
    device_.OnTimer();
    device_.GetIoState();
    device_.StartIo();
  }
  // Checks the state before each tick and stops once it is reached, so ticks is a limit and not a
  // fixed wait.
  bool TickUntil(std::uint16_t state, int ticks) {
    for (int i = 0; i < ticks && device_.GetMaster()->GetState() != state; ++i) Tick();
    return device_.GetMaster()->GetState() == state;
  }

  // The order matters: the link refers to the segment and the device to the link, and members are
  // destroyed in reverse, so each goes before what it uses.
  win32::ManualClock clock_;
  sim::ethercat::Segment segment_{2};
  sim::ethercat::FakeLink link_{segment_};
  std::shared_ptr<sim::ethercat::MailboxSlave> drive_;
  SegmentDevice device_{link_};
  Answers answers_;
};

TEST_F(StandIn, TwoSlavesReachOpWithTheirMailboxCommandsAndLoopTheirOutputs) {
  SetUpSegment();
  Read(Fixture("two_slaves.xml"));
  IEcMaster* master = device_.GetMaster();
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->MailboxStateStart(), 150994944u);
  EXPECT_EQ(master->MailboxStateBits(), 2u);
  master->RequestState(8);
  ASSERT_TRUE(TickUntil(8, 300));
  // 8 and E8 03 00 00 (1000) are the data of the fixture's CoE and SoE init commands, so both
  // mailbox writes reached the drive on the way up.
  EXPECT_EQ((drive_->Dictionary()[{0x6060, 0}].value), std::vector<std::uint8_t>{8});
  EXPECT_EQ(drive_->Idns()[32800], (std::vector<std::uint8_t>{0xE8, 0x03, 0, 0}));

  // The images are the library's: outputs at the LRW's offset come back as inputs.
  for (int s = 0; s < 2; ++s) segment_.Slave(s).SetWord(sim::ethercat::kRegAlStatus, 8);
  EXPECT_EQ(device_.ProcessDataSize(0, 0), 1024);
  // The second argument picks the image: 0 is inputs with 1024 bytes, 1 is outputs with 512.
  // Asking for 513 output bytes gives a null pointer and not a shorter range.
  EXPECT_EQ(device_.ProcessDataSize(0, 1), 512);
  EXPECT_EQ(device_.ProcessDataPtr(0, 1, 0, 513), nullptr);
  std::uint8_t* outputs = device_.ProcessDataPtr(0, 1, 0, 512);
  const std::uint8_t* inputs = device_.ProcessDataPtr(0, 0, 0, 1024);
  ASSERT_NE(outputs, nullptr);
  ASSERT_NE(inputs, nullptr);
  const std::uint8_t pattern[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // Six bytes cover both slaves, 3 each, so a match on the input side proves that both mappings
  // and both loopbacks work.
  std::memcpy(outputs + 36, pattern, 6);
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(std::vector<std::uint8_t>(inputs + 36, inputs + 42),
            std::vector<std::uint8_t>(pattern, pattern + 6));
}

TEST_F(StandIn, AMailboxCommandOnIpRunsOnTheEnginesIpTransition) {
  SetUpSegment();
  std::string eni = Fixture("two_slaves.xml");
  // The text runs on into the comment that follows, so it finds the one command meant and not
  // another with the same transition.
  const std::string ps = "<Transition>PS</Transition>\n              <Comment>mode of operation";
  const std::size_t at = eni.find(ps);
  ASSERT_NE(at, std::string::npos);
  // Replaces just the Transition element; the whitespace and comment used for the search stay.
  eni.replace(at, std::strlen("<Transition>PS</Transition>"), "<Transition>IP</Transition>");
  Read(eni);
  // State 2 is pre-operational. A command left on PS would not run on the way there, so the 8
  // checked below proves that the IP mapping works.
  device_.GetMaster()->RequestState(2);
  ASSERT_TRUE(TickUntil(2, 300));
  // The state may be reached before the mailbox exchange has finished, so some more cycles are
  // run.
  for (int i = 0; i < 50; ++i) Tick();
  EXPECT_EQ((drive_->Dictionary()[{0x6060, 0}].value), std::vector<std::uint8_t>{8});
}

TEST_F(StandIn, MailboxRecordsTravelAsEngineRequestsAndAnswersComeBackAsRecords) {
  SetUpSegment();
  // 0x12345678 stored low byte first, as it travels in the answer.
  drive_->Dictionary()[{0x1018, 1}].value = {0x78, 0x56, 0x34, 0x12};
  Read(Fixture("two_slaves.xml"));
  IEcMailbox* mailbox = device_.GetMaster()->Mailbox();
  device_.GetMaster()->RequestState(2);
  ASSERT_TRUE(TickUntil(2, 300));
  for (int i = 0; i < 20; ++i) Tick();
  // Drops whatever was answered during startup, so the wait below ends on the answer to this
  // request.
  answers_.records.clear();

  std::uint8_t* upload = mailbox->AllocCommand(28);
  ASSERT_NE(upload, nullptr);
  const std::uint16_t slave = 1;
  // room offers 8 bytes for the answer, more than the 4 the object has, so the length in the
  // answer can be told from the one in the request.
  const std::uint32_t id = 77, room = 8, command = 0xF302, kind = kKindUpload;
  // Fields are copied in one by one at their offsets, since the record is a plain byte buffer
  // without alignment.
  std::memcpy(upload + kCmdSlave, &slave, 2);
  std::memcpy(upload + kCmdIdentifier, &id, 4);
  std::memcpy(upload + kCmdLength, &room, 4);
  std::memcpy(upload + kCmdCommand, &command, 4);
  std::memcpy(upload + kCmdKind, &kind, 4);
  upload[kCmdSelector] = 1;
  const std::uint16_t index = 0x1018;
  std::memcpy(upload + kCmdCoeIndex, &index, 2);
  ASSERT_EQ(mailbox->Submit(upload), 0);
  for (int i = 0; i < 200 && answers_.records.empty(); ++i) Tick();
  ASSERT_EQ(answers_.records.size(), 1u);
  const std::vector<std::uint8_t>& a = answers_.records[0];
  std::uint32_t answerId, result, length;
  std::memcpy(&answerId, &a[kCmdIdentifier], 4);
  std::memcpy(&result, &a[kCmdResult], 4);
  std::memcpy(&length, &a[kCmdLength], 4);
  // The identifier comes back unchanged, which is how a caller matches an answer to its request.
  EXPECT_EQ(answerId, 77u);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + kCmdData, a.end()),
            (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));

  // A record the mailbox did not allocate is refused and left alone.
  std::uint8_t foreign[28] = {};
  // The buffer has the size of a real one, so the refusal rests on where it came from and not on
  // its length.
  EXPECT_NE(mailbox->Submit(foreign), 0);
}

TEST_F(StandIn, DescriptorsWhoseCountsOrSizesLieAreRefused) {
  Read(
      "<EtherCATConfig><Config><Master><Info><Source>00A0C9112233</Source></Info></Master>"
      "</Config></EtherCATConfig>");
  IEcMaster* master = device_.GetMaster();
  // A slave claiming an init command block longer than its buffer, or a count its block
  // does not hold.
  std::vector<std::uint8_t> slave(96 + 30, 0);
  TEcSlaveDesc desc{};
  desc.physAddr = 9;
  desc.type = 1;
  desc.initCmdCount = 1;
  desc.initCmdSize = 200;
  WriteRecord(slave.data(), desc);
  // AddSlave returns 0 for a refusal and 1 for a slave taken, the reverse of the calls where 0
  // means success. Here the head claims 200 command bytes where 30 follow.
  EXPECT_EQ(master->AddSlave(slave.data(), slave.size()), 0);
  desc.initCmdSize = 30;
  // The size now fits, but two commands need at least 24 bytes of head each, so 30 bytes cannot
  // hold them.
  desc.initCmdCount = 2;
  WriteRecord(slave.data(), desc);
  EXPECT_EQ(master->AddSlave(slave.data(), slave.size()), 0);
  desc.initCmdSize = 0;
  desc.initCmdCount = 0;
  WriteRecord(slave.data(), desc);
  EXPECT_EQ(master->AddSlave(slave.data(), 96), 1) << "the same slave, told truly, is taken";
  // A cyclic header counting more commands than its buffer holds.
  std::vector<std::uint8_t> cyclic(60, 0);
  // 60 bytes are the 30-byte head and one 30-byte command, while the header claims five.
  TEcCyclicFrameHeader header{};
  header.count = 5;
  WriteRecord(cyclic.data(), header);
  EXPECT_EQ(master->AddCyclicFrame(cyclic.data(), cyclic.size()), 0);
}

}  // namespace
