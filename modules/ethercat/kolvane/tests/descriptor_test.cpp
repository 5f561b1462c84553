// The network description read into the master library's descriptors: each byte compared
// with goldens written from the descriptor tables, on the shared fixture and inline files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/ethercat/kolvane/ecat_master/recording_core.h"
#include "modules/ethercat/kolvane/eni_reader.h"
#include "modules/ethercat/kolvane/kolvane_messages.h"
#include "modules/ethercat/kolvane/tests/quiet_device.h"

namespace {

using namespace ecatmaster;
using kolvane::Bytes;
using kolvane_testing::QuietDevice;

// Passed as the module's own address to each read. It differs from the 00A0C9112233 that the XML
// carries in Info/Source, so a mix-up of the two shows in SetMacAddress.
constexpr std::uint8_t kModuleMac[6] = {0x02, 0, 0, 0, 0, 0x01};

// Goldens are written field by field at their table offsets.
struct Golden {
  // The buffer starts as zeros and is compared whole, so any byte that no setter touches is
  // asserted to be zero. Writes go through at(), so an offset past the end throws instead of
  // spoiling memory.
  Bytes b;
  explicit Golden(std::size_t n) : b(n, 0) {}
  Golden& U8(std::size_t at, std::uint8_t v) {
    b.at(at) = v;
    return *this;
  }
  // Stores the low byte first whatever the host's byte order: 0x8001 becomes 01 80.
  Golden& U16(std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
    return *this;
  }
  // Two U16 writes, low half first, so 0x01000000 becomes 00 00 00 01.
  Golden& U32(std::size_t at, std::uint32_t v) {
    U16(at, static_cast<std::uint16_t>(v));
    return U16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
  Golden& Text(std::size_t at, const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) b.at(at + i) = static_cast<std::uint8_t>(s[i]);
    return *this;
  }
  Golden& Raw(std::size_t at, const Bytes& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) b.at(at + i) = bytes[i];
    return *this;
  }
};

// One register init command's golden: its header fields, then data, validation, comment.
Bytes InitCmdGolden(std::uint8_t cmd, std::uint32_t addr, const Bytes& data, std::uint16_t trans,
                    std::uint16_t cnt, std::uint8_t flags, std::uint16_t timeout,
                    std::uint16_t retries, const std::string& comment,
                    const std::vector<Bytes>& validation = {}) {
  const std::size_t n = data.size();
  // A record is a 24-byte head, n data bytes, n bytes for each validation block, the comment and
  // one closing zero. With 2 data bytes, two validation blocks and "check state" that is 25 + 2 *
  // 3 + 11 = 42.
  Golden g(25 + n * (1 + validation.size()) + comment.size());
  g.U8(0, cmd).U32(2, addr).U16(6, static_cast<std::uint16_t>(n)).U16(10, trans).U16(12, cnt);
  // The length at 14 leaves out the closing zero after the comment, though the record's size
  // counts it.
  g.U16(14, static_cast<std::uint16_t>(comment.size())).U8(16, flags).U16(18, timeout);
  g.U16(20, retries).Raw(24, data);
  std::size_t at = 24 + n;
  // Validation blocks follow the data without a gap and step by n, not by their own size, so a
  // caller must pass blocks exactly as long as the data.
  for (const Bytes& v : validation) {
    g.Raw(at, v);
    at += n;
  }
  g.Text(at, comment);
  return g.b;
}

// Records lie back to back without padding, so each begins where the lengths before it add up to.
// Every block golden here relies on that.
Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fixture runs XML text or a file through ReadEniDocument into a device, while the recording
// library notes each call made on it with its bytes. Tests then fetch the calls by name and
// compare them with goldens.
class EniDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvane::SetMessageHook(
        [this](const std::string&, const std::string& text) { messages_.push_back(text); });
  }
  // The hook captures this fixture, so it must be cleared before the fixture goes; a later message
  // would otherwise run on a dead object.
  void TearDown() override { kolvane::SetMessageHook({}); }

  // Hands back the reader's code, so tests can assert on success or on a particular failure. A
  // failed load is reported, but the read still goes on.
  int ReadFile(const std::string& path) {
    com::XmlDocument document;
    EXPECT_TRUE(document.LoadFile(path));
    return kolvane::ReadEniDocument(document, device_, nullptr, kModuleMac);
  }
  int ReadText(const std::string& text) {
    com::XmlDocument document;
    EXPECT_TRUE(document.LoadText(text));
    return kolvane::ReadEniDocument(document, device_, nullptr, kModuleMac);
  }
  // Use this for calls that must happen exactly once. With no call it fails the test and returns
  // empty bytes instead of indexing an empty list, so callers that index the result check its size
  // first.
  Bytes Only(const std::string& name) {
    const auto calls = lib_.Calls(name);
    EXPECT_EQ(calls.size(), 1u) << name;
    return calls.empty() ? Bytes{} : calls[0].bytes;
  }

  // Declared before device_, so the library is built first and destroyed last and outlives the
  // device that is recorded on it.
  RecordingLibrary lib_;
  QuietDevice device_;
  std::vector<std::string> messages_;
};

// Wraps the pieces in the smallest configuration used here: master goes inside Master after a
// valid Source, rest goes beside Master under Config.
std::string Eni(const std::string& master, const std::string& rest) {
  return "<EtherCATConfig><Config><Master><Info><Source>00A0C9112233</Source></Info>" + master +
         "</Master>" + rest + "</Config></EtherCATConfig>";
}

TEST_F(EniDescriptors, TwoSlavesFixtureGivesTheHandWrittenBytes) {
  ASSERT_EQ(ReadFile(ETHERCAT_TEST_DATA "/two_slaves.xml"), 0);
  EXPECT_TRUE(messages_.empty());

  // The module's address reaches the device, not Info/Source.
  EXPECT_EQ(Only("SetMacAddress"), Bytes(kModuleMac, kModuleMac + 6));

  // The address word holds the register offset in its high half and the slave's address in its low
  // half, so 304u << 16 is register 304 at address 0.
  const Bytes masterCommands =
      Concat({InitCmdGolden(7, 0, {0, 0}, 0x8001, 0xFFFF, 0x01, 0, 3, "read slave count"),
              InitCmdGolden(7, 304u << 16, {0, 0}, 0x0003, 2, 0x0C, 1000, 3, "check state",
                            {{0x01, 0x00}, {0x0F, 0x00}})});
  // The first record is 25 + 2 + 16 = 43 bytes and the second is 42. The literal 85 at offset 64
  // below depends on this sum.
  ASSERT_EQ(masterCommands.size(), 85u);
  // The master record has an 86-byte head followed by its init commands. The count sits at 62 and
  // their total size at 64.
  Golden master(86 + masterCommands.size());
  // 150994944 is 0x09000000, the start of the mailbox state area; the 2 at offset 58 is its size
  // in bits.
  master.Raw(8, Bytes(6, 0xFF)).U16(14, 2).U32(54, 150994944).U16(58, 2).U16(62, 2).U16(64, 85);
  master.Raw(86, masterCommands);
  EXPECT_EQ(Only("CreateMaster"), master.b);

  const auto slaves = lib_.Calls("AddSlave");
  ASSERT_EQ(slaves.size(), 2u);
  // The data E9 03 is 1001 with the low byte first, the same station address as the descriptor has
  // at offset 2.
  const Bytes term =
      InitCmdGolden(2, 16u << 16, {0xE9, 0x03}, 0x0001, 0xFFFF, 0, 0, 3, "set station address");
  // A slave record has a 96-byte head, then its register commands, then its mailbox commands. This
  // slave has no mailbox, so the record ends after one register command.
  Golden first(96 + term.size());
  first.U16(0, 0).U16(2, 1001).U16(4, 1).Text(12, "Term 1 (EL1008)").U16(62, 1);
  first.U16(64, static_cast<std::uint16_t>(term.size())).Raw(96, term);
  EXPECT_EQ(slaves[0].bytes, first.b);

  // The second slave on the ring is addressed by position as 0xFFFF, that is -1, while the first
  // is 0. Once it holds address 1002 (EA 03), the next command reaches it by that number.
  const Bytes driveCommands =
      Concat({InitCmdGolden(2, 0xFFFFu | 16u << 16, {0xEA, 0x03}, 0x0001, 0xFFFF, 0, 0, 3, ""),
              InitCmdGolden(5, 1002u | 304u << 16, {0, 0}, 0x0004, 0xFFFF, 0, 0, 0, "")});
  // A mailbox record is a 32-byte head, the payload whose length stands at offset 4, and a closing
  // zero. Here the payload is 8 bytes of CoE fields and 1 data byte, so 32 + 9 + 1 = 42.
  Golden coe(42);
  coe.U16(0, 0x0002).U16(2, 3).U32(4, 9).U16(10, 100).U8(32, 0x20).U16(33, 0x6060).U8(35, 0);
  coe.U32(36, 1).U8(40, 0x08);
  // Built the same way with 4 data bytes: the payload is 8 + 4 = 12 and the record 32 + 12 + 1 =
  // 45.
  Golden soe(45);
  soe.U16(0, 0x0002).U16(2, 5).U32(4, 12).U16(10, 200).U8(32, 0x23).U8(33, 0x40);
  soe.U16(34, 32800).Raw(40, {0xE8, 0x03, 0x00, 0x00});
  Golden drive(96 + driveCommands.size() + 42 + 45);
  drive.U16(0, 0xFFFF).U16(2, 1002).U16(4, 2).U8(6, 0x0C).U8(7, 0x07).U16(8, 1).U16(10, 12);
  drive.Text(12, "Drive 2").U16(54, 4096).U16(56, 128).U16(58, 4224).U16(60, 128);
  // 87 is 42 + 45, the size of both mailbox records; 66 holds their count. The register commands
  // have their own pair at 62 and 64.
  drive.U16(62, 2).U16(64, static_cast<std::uint16_t>(driveCommands.size())).U16(66, 2).U16(68, 87);
  drive.Raw(96, driveCommands).Raw(96 + driveCommands.size(), Concat({coe.b, soe.b}));
  EXPECT_EQ(slaves[1].bytes, drive.b);

  const auto image = lib_.Calls("CreateImage");
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0].a, 512u);  // outputs first
  EXPECT_EQ(image[0].b, 1024u);

  // Only the LRW has image offsets: one command kept, the buffer sized for both.
  Golden cyclic(90);
  // 18 is the kept command's size on the wire: a 10-byte datagram header, 6 data bytes and a
  // 2-byte working counter.
  cyclic.Raw(0, Bytes(6, 0xFF)).U16(6, 18).U16(8, 1).U8(27, 14);
  cyclic.U8(30, 12).U32(32, 0x01000000).U16(36, 6).U16(42, 18).U16(44, 26).U16(46, 26);
  // Flags 0x3 join 0x1 for inputs with 0x2 for outputs. The states byte 0x0C is safe-operational
  // (4) plus operational (8).
  cyclic.U16(48, 18).U16(50, 18).U16(52, 0x3).U16(54, 6).U8(56, 0x0C);
  EXPECT_EQ(Only("AddCyclicFrame"), cyclic.b);
}

TEST_F(EniDescriptors, MasterAndSlaveCountingRules) {
  // No slave elements: the count is 1; no image elements: both images 2 bytes.
  ASSERT_EQ(ReadText(Eni("", "")), 0);
  Bytes master = Only("CreateMaster");
  ASSERT_GE(master.size(), 86u);
  EXPECT_EQ(master[14] | master[15] << 8, 1);
  auto image = lib_.Calls("CreateImage");
  // Two bytes is also the floor for sizes that are given: the second half of this test passes 1
  // and 0 and again gets 2.
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0].a, 2u);
  EXPECT_EQ(image[0].b, 2u);

  // A slave without PhysAddr is skipped and does not use up its address; a slave the master
  // refuses does not either.
  lib_.calls.clear();
  QuietDevice second;
  com::XmlDocument document;
  ASSERT_TRUE(
      document.LoadText(Eni("",
                            "<Slave><Info><Name>A</Name><PhysAddr>1</PhysAddr></Info></Slave>"
                            "<Slave><Info><Name>B</Name></Info></Slave>"
                            "<Slave><Info><Name>C</Name><PhysAddr>3</PhysAddr></Info></Slave>"
                            "<ProcessImage><Inputs><ByteSize>1</ByteSize></Inputs>"
                            "<Outputs><ByteSize>0</ByteSize></Outputs></ProcessImage>")));
  ASSERT_EQ(kolvane::ReadEniDocument(document, second, nullptr, kModuleMac), 0);
  const auto slaves = lib_.Calls("AddSlave");
  ASSERT_EQ(slaves.size(), 2u);
  // Addresses count down from 0, so A has 0 and C has 0xFFFF. Had B used up a place, C would be at
  // 0xFFFE.
  EXPECT_EQ(slaves[0].bytes[0] | slaves[0].bytes[1] << 8, 0);
  EXPECT_EQ(slaves[1].bytes[0] | slaves[1].bytes[1] << 8, 0xFFFF);
  EXPECT_EQ(slaves[1].bytes[2], 3);
  master = Only("CreateMaster");
  EXPECT_EQ(master[14] | master[15] << 8, 3);  // elements counted, skipped ones too
  image = lib_.Calls("CreateImage");
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0].a, 2u);
  EXPECT_EQ(image[0].b, 2u);
}

TEST_F(EniDescriptors, BadInitCommandsAreLeftOutAlone) {
  // A good command stands on both sides of each bad one, so a case fails if the reader drops too
  // much or stops at the bad entry.
  const std::string ok =
      "<InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp>"
      "<Ado>16</Ado><Data>0102</Data><Retries>1</Retries></InitCmd>";
  // Each entry breaks one rule. The long one has 2 * 1487 hex digits, so 1487 bytes: a 1514-byte
  // frame less 14 for Ethernet, 2 for the EtherCAT header, 10 for the datagram header and 2 for
  // the working counter leaves 1486.
  const std::vector<std::string> cases = {
      // validation one byte short
      "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Data>0102</Data><Retries>1</Retries>"
      "<Validate><Data>01</Data></Validate></InitCmd>",
      // a mask of another length
      "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Data>0102</Data><Retries>1</Retries>"
      "<Validate><Data>0102</Data><DataMask>FF</DataMask></Validate></InitCmd>",
      // Retries missing; Cmd not a byte; no Data and no DataLength
      "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Data>01</Data></InitCmd>",
      "<InitCmd><Cmd>300</Cmd><Adp>0</Adp><Ado>16</Ado><Retries>1</Retries><Data>01</Data>"
      "</InitCmd>",
      "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Retries>1</Retries></InitCmd>",
      // a logical command without Addr
      "<InitCmd><Cmd>11</Cmd><Adp>0</Adp><Ado>16</Ado><Retries>1</Retries><Data>01</Data>"
      "</InitCmd>",
      // more data than one frame carries (its 11-bit length would misdescribe the record)
      "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Retries>1</Retries><Data>" +
          std::string(2 * 1487, 'a') + "</Data></InitCmd>",
      "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Retries>1</Retries>"
      "<DataLength>3000</DataLength></InitCmd>",
  };
  for (const std::string& bad : cases) {
    // Each case needs a clean call list, since Only accepts a single CreateMaster.
    lib_.calls.clear();
    QuietDevice device;
    com::XmlDocument document;
    ASSERT_TRUE(document.LoadText(Eni("<InitCmds>" + ok + bad + ok + "</InitCmds>", "")));
    ASSERT_EQ(kolvane::ReadEniDocument(document, device, nullptr, kModuleMac), 0)
        << bad.substr(0, 120);
    const Bytes master = Only("CreateMaster");
    const Bytes one = InitCmdGolden(2, 16u << 16, {1, 2}, 1, 0xFFFF, 0, 0, 1, "");
    EXPECT_EQ(master[62] | master[63] << 8, 2) << bad.substr(0, 120);
    // The bytes after the 86-byte head must be the two good records and nothing else, so a dropped
    // command leaves neither a gap nor a partial record.
    EXPECT_EQ(Bytes(master.begin() + 86, master.end()), Concat({one, one})) << bad.substr(0, 120);
  }
  // A dropped command is silent and the read still returns 0, unlike the errors in
  // ComErrorsEndTheReadWithTheirCode, which show a message.
  EXPECT_TRUE(messages_.empty());
}

TEST_F(EniDescriptors, MailboxCommandBitsAndFlags) {
  ASSERT_EQ(
      ReadText(Eni("",
                   "<Slave><Info><Name>D</Name><PhysAddr>5</PhysAddr></Info><Mailbox>"
                   "<Protocol>AoE</Protocol><Protocol>EoE</Protocol><Protocol>FoE</Protocol>"
                   "<CoE><InitCmds>"
                   "<InitCmd><Transition>IP</Transition><Transition>XX</Transition>"
                   "<CompleteAccess>1</CompleteAccess><Index>1</Index><Data>AB</Data></InitCmd>"
                   "<InitCmd><Transition>OI</Transition>"
                   "<CompleteAccess>true</CompleteAccess><Data>ABC</Data></InitCmd>"
                   "<InitCmd><Data>A-</Data><SubIndex>256</SubIndex></InitCmd>"
                   "</InitCmds></CoE>"
                   "<SoE><InitCmds><InitCmd><IDN>65535</IDN></InitCmd></InitCmds></SoE>"
                   "<AoE><InitCmds><InitCmd><Data>0102</Data><Transition>PS</Transition>"
                   "</InitCmd></InitCmds></AoE>"
                   "</Mailbox></Slave>")),
      0);
  const Bytes slave = Only("AddSlave");
  ASSERT_GE(slave.size(), 96u);
  // A slave with a Mailbox element is type 2; the fixture's terminal, which has none, is type 1.
  EXPECT_EQ(slave[4], 2);
  // The protocol bits are split over two bytes: AoE and EoE are in byte 6, FoE in byte 7.
  EXPECT_EQ(slave[6], kSlaveAoE | kSlaveEoE);
  EXPECT_EQ(slave[7], kProtocolBitFoE);
  // CoE "1": 0x10 and IP as 0x4000; "true": nothing, odd digit ignored; the third dropped for
  // its subindex; then SoE (0x40 at 33), then AoE.
  Golden coe1(42);
  // The unknown transition XX adds no bit. IP is 0x4000 in a mailbox record but 0x0001 in a
  // register command, so the two bit tables must not be shared.
  coe1.U16(0, 0x4000).U16(2, 3).U32(4, 9).U8(32, 0x10).U16(33, 1).U32(36, 1).U8(40, 0xAB);
  Golden coe2(42);
  // Only "1" turns complete access on here, so "true" leaves byte 32 at zero. "ABC" decodes to the
  // single byte AB.
  coe2.U16(0, 0x0100).U16(2, 3).U32(4, 9).U32(36, 1).U8(40, 0xAB);
  Golden soe(41);
  // Without data the payload is just the 8 bytes of SoE fields, and the record is 32 + 8 + 1 = 41.
  soe.U16(2, 5).U32(4, 8).U8(33, 0x40).U16(34, 0xFFFF);
  Golden aoe(35);
  // An AoE payload is the data alone, with no fields before it, so the bytes start at 32 and the
  // length is 2.
  aoe.U16(0, 0x0002).U16(2, 1).U32(4, 2).U8(32, 1).U8(33, 2);
  const Bytes mailbox = Concat({coe1.b, coe2.b, soe.b, aoe.b});
  EXPECT_EQ(slave[66], 4);
  // The size is 42 + 42 + 41 + 35 = 160, with the dropped third CoE command counted neither here
  // nor in the 4 above.
  EXPECT_EQ(slave[68] | slave[69] << 8, static_cast<int>(mailbox.size()));
  EXPECT_EQ(Bytes(slave.begin() + 96, slave.end()), mailbox);
}

TEST_F(EniDescriptors, CyclicCommandsKeptByTheirFlags) {
  // The four commands are spread over two frames, yet the kept ones end up in one descriptor. They
  // differ in which offsets they carry and in where they read.
  const std::string cyclic =
      "<Cyclic><Frame>"
      // LRD with outputs only: not kept
      "<Cmd><Cmd>10</Cmd><Addr>#x100</Addr><DataLength>4</DataLength><OutputOffs>0</OutputOffs>"
      "</Cmd>"
      // LRD in the mailbox-state area (2 bytes from 0x200) with inputs: kept, flag 0x4
      "<Cmd><Cmd>10</Cmd><Addr>#x201</Addr><DataLength>1</DataLength><InputOffs>40</InputOffs>"
      "<OutputOffs>4</OutputOffs><State>OP</State><State>INIT</State></Cmd>"
      // LRD just past the area
      "<Cmd><Cmd>10</Cmd><Addr>#x202</Addr><DataLength>1</DataLength><InputOffs>50</InputOffs>"
      "</Cmd>"
      "</Frame><Frame>"
      // LWR with outputs: flag 0x2, the last kept
      "<Cmd><Cmd>11</Cmd><Addr>#x300</Addr><DataLength>2</DataLength><OutputOffs>60</OutputOffs>"
      "<Cnt>1</Cnt></Cmd>"
      "</Frame></Cyclic>";
  ASSERT_EQ(ReadText(Eni("<MailboxStates><StartAddr>#x200</StartAddr><Count>9</Count>"
                         "</MailboxStates>",
                         cyclic)),
            0);
  // Room is made for all four commands, 30 + 4 * 30 = 150. Three are kept, so the last 30 bytes
  // stay zero.
  Golden g(150);
  // Each size is data plus 12, so 1, 1 and 2 bytes give 13, 13 and 14. The sum 40 goes to offset 6
  // and the count 3 to offset 8.
  g.Raw(0, Bytes(6, 0xFF)).U16(6, 13 + 13 + 14).U16(8, 3).U8(27, 14);
  // 0x8001 is a length of 1 with the top bit set, which says that another datagram follows in the
  // frame. The output offset 4 is stored although an LRD gets no output flag.
  g.U8(30, 10).U32(32, 0x201).U16(36, 0x8001).U16(42, 13).U16(44, 40).U16(46, 4).U16(48, 13);
  // Count 9 means nine bits, rounded up to the 2 bytes 0x200 and 0x201, so this read is inside the
  // area and gets 0x4. The states byte 0x09 is OP (8) plus INIT (1).
  g.U16(50, 13).U16(52, 0x1 | 0x4).U8(56, 0x09);
  // 0x202 is the first address past the area, so only the input flag 0x1 is set.
  g.U8(60, 10).U32(62, 0x202).U16(66, 0x8001).U16(72, 13).U16(74, 50).U16(78, 13).U16(82, 0x1);
  // The last kept command has a plain length of 2 without the top bit, even though it came from
  // another Frame element.
  g.U8(90, 11).U32(92, 0x300).U16(96, 2).U16(102, 14).U16(106, 60).U16(110, 14).U16(112, 0x2);
  g.U16(114, 1);
  EXPECT_EQ(Only("AddCyclicFrame"), g.b);
}

// These faults stop the whole read, where a bad register command is merely left out. Each one
// returns its own code and shows one "Com Error".
TEST_F(EniDescriptors, ComErrorsEndTheReadWithTheirCode) {
  // Pairs a document with the code it must give. The first Source has 10 digits, so 5 bytes where
  // an address needs 6; the second has no Master at all.
  struct Case {
    std::string eni;
    std::int32_t code;
  } cases[] = {
      {"<EtherCATConfig><Config><Master><Info><Source>00A0C91122</Source></Info></Master>"
       "</Config></EtherCATConfig>",
       com::ToInt(com::E_FAIL)},
      {"<EtherCATConfig><Config></Config></EtherCATConfig>", com::ToInt(com::E_FAIL)},
      {Eni("", "<Slave><Info><PhysAddr>1</PhysAddr></Info></Slave>"), kolvane::kMissingElement},
      {Eni("", "<Slave><Info><Name>A</Name><PhysAddr>x1</PhysAddr></Info></Slave>"),
       kolvane::kDispTypeMismatch},
      {Eni("<EoE><MaxFrames>1</MaxFrames><MaxPorts>2</MaxPorts></EoE>", ""),
       kolvane::kMissingElement},
      {Eni("", "<Cyclic><Frame><Cmd><Cmd>7</Cmd><Adp>0</Adp></Cmd></Frame></Cyclic>"),
       kolvane::kMissingElement},
      {Eni("", "<ProcessImage><Inputs><ByteSize>big</ByteSize></Inputs></ProcessImage>"),
       kolvane::kDispTypeMismatch},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison below proves exactly one message per failure and
    // not a running total.
    messages_.clear();
    QuietDevice device;
    com::XmlDocument document;
    ASSERT_TRUE(document.LoadText(c.eni));
    EXPECT_EQ(kolvane::ReadEniDocument(document, device, nullptr, kModuleMac), c.code) << c.eni;
    EXPECT_EQ(messages_, std::vector<std::string>{"Com Error"}) << c.eni;
  }
}

TEST_F(EniDescriptors, EoeSwitchLimits) {
  ASSERT_EQ(ReadText(Eni("<EoE><MaxFrames>7</MaxFrames><MaxMACs>8</MaxMACs>"
                         "<MaxPorts>9</MaxPorts></EoE>",
                         "")),
            0);
  // Ports come first in the record, then frames, then addresses, which is not the order in the
  // XML. The three different values would show a swap.
  Golden sw(32);
  sw.U32(0, 9).U32(4, 7).U32(8, 8);
  EXPECT_EQ(Only("CreateSwitch"), sw.b);
}

TEST(KolvaneHex, DecodesPairsOnly) {
  EXPECT_EQ(kolvane::DecodeHex("0aFf"), (Bytes{0x0A, 0xFF}));
  // The odd last digit is ignored and the pairs before it are kept.
  EXPECT_EQ(kolvane::DecodeHex("abc"), (Bytes{0xAB}));
  // A character that is no hex digit empties the whole result, and so does a space between pairs;
  // nothing decoded so far is returned.
  EXPECT_TRUE(kolvane::DecodeHex("0g").empty());
  EXPECT_TRUE(kolvane::DecodeHex("01 02").empty());
  EXPECT_TRUE(kolvane::DecodeHex("").empty());
}

}  // namespace
