// The network description read into the configuration object: the shipped two-slave
// fixture, the edge cases of each reader, and init-command bytes against goldens written out
// by hand from the record layouts.
#include "modules/ethercat/config/eni_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ethercat;
using Bytes = std::vector<std::uint8_t>;

const std::string kFixture = std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml";

// A small description: the master's source, extra master elements, slaves, cyclic section
// and process image.
struct Eni {
  // Valid by default, so a test can vary one part and know that the rest loads.
  std::string source = "00A0C9112233";
  std::string master;
  std::string slaves;
  std::string cyclic;
  std::string image;

  // An empty part leaves its element out altogether, so the default object describes a master
  // without slaves, frames or image. The cyclic text must bring its own Frame elements.
  std::string Text() const {
    return "<EtherCATConfig><Config><Master><Info><Source>" + source + "</Source></Info>" + master +
           "</Master>" + slaves + (cyclic.empty() ? "" : "<Cyclic>" + cyclic + "</Cyclic>") +
           (image.empty() ? "" : "<ProcessImage>" + image + "</ProcessImage>") +
           "</Config></EtherCATConfig>";
  }
};

// An empty physAddr omits the element, which is a different case from one with unusable text: the
// reader skips the first slave and refuses the whole file for the second. The extra text lands
// beside Info, where Mailbox, InitCmds and PreviousPort belong.
std::string Slave(const std::string& name, const std::string& physAddr,
                  const std::string& extra = "") {
  return "<Slave><Info><Name>" + name + "</Name>" +
         (physAddr.empty() ? "" : "<PhysAddr>" + physAddr + "</PhysAddr>") + "</Info>" + extra +
         "</Slave>";
}

// A process-data command of a cyclic frame.
std::string Lrw(int length, int offset, const std::string& extra = "") {
  // The address is the same for every call and only an input offset is given. Two commands of
  // equal length therefore share a lookup key, which CyclicFrames relies on.
  return "<Cmd><Cmd>12</Cmd><Addr>#x01000000</Addr><DataLength>" + std::to_string(length) +
         "</DataLength><InputOffs>" + std::to_string(offset) + "</InputOffs>" + extra + "</Cmd>";
}

// text inside depth nested elements.
std::string Nested(int depth, const std::string& text) {
  std::string out;
  // Loops rather than recursion, so a depth of 200000 costs only string length here.
  for (int i = 0; i < depth; ++i) out += "<a>";
  out += text;
  for (int i = 0; i < depth; ++i) out += "</a>";
  return out;
}

DevicePtr Load(const Eni& eni, std::string* error = nullptr) {
  return LoadEniText(eni.Text(), error);
}

// Runs one record reader on a lone element, without a surrounding description. An empty result
// means the reader dropped the command. The returned bytes are a copy of their own, so they
// outlive the document, which ends with this function.
std::optional<Bytes> ReadCommand(const std::string& element,
                                 std::optional<Bytes> (*read)(com::XmlNode)) {
  com::XmlDocument document;
  EXPECT_TRUE(document.LoadText(element));
  return read(document.DocumentElement());
}

// Checks the loaded object field by field, including the pointers that tie its parts together. The
// area test expects the same numbers, so a change to the fixture has to be carried into both.
TEST(EniReader, TheTwoSlaveFixtureGivesItsObject) {
  std::string error;
  const DevicePtr device = LoadEniConf(kFixture, &error);
  ASSERT_NE(device, nullptr) << error;
  EXPECT_EQ(Bytes(device->mac, device->mac + 6), (Bytes{0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}));
  const EcMasterConf& master = *device->master;
  EXPECT_EQ(master.slaveCount, 2u);
  EXPECT_EQ(master.slaveCapacity, 2u);
  EXPECT_EQ(master.mailboxSlaveCount, 1u);
  EXPECT_EQ(master.mailboxStateAddress, 150994944u);
  EXPECT_EQ(master.mailboxStateSize, 2u);
  EXPECT_EQ(master.initCmdCount, 2u);
  EXPECT_EQ(master.stateWord, 0x100u);
  EXPECT_EQ(master.requestedState, 0x100u);
  // The master stores its own address, and slaves and mailboxes are linked by address too. Copying
  // a record elsewhere would leave these pointers aimed at the old one.
  EXPECT_EQ(master.self, &master);
  EXPECT_EQ(master.device, device.get());
  EXPECT_EQ(ReadHeader<EcInitCmdHeader>(master.initCmds[0]).transitions, 0x8001);
  EXPECT_EQ(ReadHeader<EcInitCmdHeader>(master.initCmds[1]).flags,
            kInitCmdValidateData | kInitCmdValidateMask);

  const EcSlaveConf& plain = *master.slaves[0];
  const EcSlaveConf& drive = *master.slaves[1];
  EXPECT_EQ(plain.autoIncAddress, 0);
  // Auto-increment addresses count down from zero by position: the first slave has 0 and the
  // second -1, which is 0xFFFF in 16 bits.
  EXPECT_EQ(drive.autoIncAddress, 0xFFFF);
  EXPECT_EQ(plain.kind, kSlavePlain);
  EXPECT_EQ(drive.kind, kSlaveMailbox);
  EXPECT_EQ(plain.mailbox, nullptr);
  EXPECT_STREQ(plain.name, "Term 1 (EL1008)");
  EXPECT_EQ(plain.stationAddress, 1001);
  EXPECT_EQ(master.dcMode, 3u);
  EXPECT_EQ(master.referenceClock, &drive);
  EXPECT_EQ(drive.previousPort, 3);
  EXPECT_EQ(drive.previousPortAddress, 1001);
  EXPECT_EQ(drive.initCmdCount, 2);

  const EcMailboxConf& mailbox = *drive.mailbox;
  EXPECT_EQ(mailbox.slave, &drive);
  // The links run both ways: the mailbox points to its slave, and the master's list points to that
  // same mailbox, not to a copy.
  EXPECT_EQ(master.mailboxSlaves[0], &mailbox);
  EXPECT_EQ(mailbox.coe, 1u);
  EXPECT_EQ(mailbox.foe, 1u);
  EXPECT_EQ(mailbox.soe, 1u);
  EXPECT_EQ(mailbox.writeStart, 4096);
  EXPECT_EQ(mailbox.readStart, 4224);
  EXPECT_EQ(mailbox.writeLength, 128);
  EXPECT_EQ(mailbox.readLength, 128);
  EXPECT_EQ(mailbox.pollPeriod, 2);
  EXPECT_EQ(mailbox.flags, kMailboxPolled | kMailboxStateBit);
  EXPECT_EQ(mailbox.stateBitNumber, 1);
  ASSERT_EQ(mailbox.initCmdCount, 2);
  EXPECT_EQ(ReadHeader<EcMailboxInitCmdHeader>(mailbox.initCmds[0]).mailboxType, kMailboxCoE);
  EXPECT_EQ(ReadHeader<EcMailboxInitCmdHeader>(mailbox.initCmds[1]).mailboxType, kMailboxSoE);

  ASSERT_EQ(master.cyclicFrameCount, 1u);
  const EcCyclicFrameConf& frame = *master.cyclicFrames[0];
  ASSERT_EQ(frame.commandCount, 1);  // the status read has no image offsets
  const EcCyclicCmdConf& lrw = frame.Commands()[0];
  EXPECT_EQ(lrw.header.command, 12);
  EXPECT_EQ(lrw.header.lengthWord, 6);  // its more-datagrams bit clear
  EXPECT_EQ(lrw.header.address, 0x01000000u);
  EXPECT_EQ(lrw.inputOffset, 26);
  EXPECT_EQ(lrw.outputOffset, 26);
  EXPECT_EQ(lrw.inputLength, 6);
  EXPECT_EQ(lrw.outputLength, 6);
  EXPECT_EQ(lrw.stateMask, 4 | 8);
  EXPECT_EQ(lrw.workingCounter, 6);
  // 10 bytes of datagram header, 6 of data and 2 of working counter make 18.
  EXPECT_EQ(lrw.datagramSize, 18);
  EXPECT_EQ(lrw.frame, &frame);
  // The EtherCAT frame header holds the length of the datagrams in its low 11 bits and the type,
  // 1, in the top four: 0x1000 | 18 = 0x1012.
  EXPECT_EQ(frame.headerWord, 0x1000 | 18);
  EXPECT_EQ(frame.word5, 14);
  // The lookup leads to the command inside the frame itself, so a change made through either is
  // seen by both.
  EXPECT_EQ(master.cmdLookup.Find(CommandKey(lrw.header)), &lrw);

  EXPECT_EQ(device->image->firstSize, 1024u);
  EXPECT_EQ(device->image->secondSize, 512u);
}

// Beside the good value, the cases are separators, nothing at all, eleven digits, thirteen digits,
// and twelve characters with two that are not hex.
TEST(EniReader, TheMastersSourceMustBeTwelveHexDigits) {
  const struct {
    const char* source;
    bool loads;
  } cases[] = {
      {"00A0C9112233", true}, {"00-A0-C9-11-22-33", false}, {"", false},
      {"00A0C911223", false}, {"00A0C9112233F", false},     {"00A0C91122ZZ", false},
  };
  for (const auto& c : cases) {
    Eni eni;
    eni.source = c.source;
    const DevicePtr device = Load(eni);
    EXPECT_EQ(device != nullptr, c.loads) << c.source;
    // The null check keeps a wrongly refused case from being dereferenced; the expectation above
    // has already reported it.
    if (device && c.loads) {
      EXPECT_EQ(device->mac[1], 0xA0);
      EXPECT_EQ(device->mac[5], 0x33);
    }
  }
}

TEST(EniReader, CommandDataAndNumbers) {
  // Returns only the payload: the header takes 24 bytes, and the low 11 bits of its length word
  // say how many data bytes follow. The mask matters because the same word also has room for
  // flags.
  const auto data = [](const std::string& text) {
    const std::optional<Bytes> record =
        ReadCommand("<InitCmd><Cmd>1</Cmd><Adp>0</Adp><Ado>0</Ado><Retries>0</Retries><Data>" +
                        text + "</Data></InitCmd>",
                    ReadInitCmdConf);
    EXPECT_TRUE(record.has_value()) << text;
    if (!record) return Bytes{};
    const std::size_t n = ReadHeader<EcInitCmdHeader>(record->data()).lengthWord & kLengthMask;
    return Bytes(record->begin() + 24, record->begin() + 24 + static_cast<long>(n));
  };
  EXPECT_EQ(data("0a1B"), (Bytes{0x0A, 0x1B}));
  // Digits are taken in pairs, so the odd last one is ignored and "0a1" gives the single byte 0A.
  EXPECT_EQ(data("0a1"), (Bytes{0x0A}));
  // Data takes no prefix: the pair "0x" is not hex, so no byte results. The command itself is
  // still kept, with zero length.
  EXPECT_EQ(data("0x1B"), Bytes{});

  // DataLength 0 takes the place of Data, which leaves Retries as the only value that can make the
  // reader drop the command.
  const auto retries = [](const std::string& text) -> std::optional<std::uint16_t> {
    const std::optional<Bytes> record = ReadCommand(
        "<InitCmd><Cmd>1</Cmd><Adp>0</Adp><Ado>0</Ado><DataLength>0</DataLength><Retries>" + text +
            "</Retries></InitCmd>",
        ReadInitCmdConf);
    if (!record) return std::nullopt;
    return ReadHeader<EcInitCmdHeader>(record->data()).retries;
  };
  EXPECT_EQ(retries("#x10"), 16);
  EXPECT_EQ(retries("0x10"), 16);
  EXPECT_EQ(retries(" 12 "), 12);
  // 65537 is 0x10001, and its low half is 1. Compare 4294967296 below, which is 2^32: it no longer
  // fits 32 bits and is rejected instead of cut.
  EXPECT_EQ(retries("65537"), 1);  // a 16-bit field keeps the low 16 bits
  EXPECT_EQ(retries("1.5"), std::nullopt);
  EXPECT_EQ(retries("1,000"), std::nullopt);
  EXPECT_EQ(retries("4294967296"), std::nullopt);
  EXPECT_EQ(retries(""), std::nullopt);

  // A byte field above 255 does not convert: the command is dropped.
  EXPECT_FALSE(
      ReadCommand("<InitCmd><Cmd>256</Cmd><Adp>0</Adp><Ado>0</Ado><DataLength>0</DataLength>"
                  "<Retries>0</Retries>"
                  "</InitCmd>",
                  ReadInitCmdConf));
}

TEST(EniReader, InitCommandsOfOneSlave) {
  // Expects the load to succeed every time. A bad init command costs only itself, never the slave
  // or the file, so the tests below look at the count of surviving commands.
  const auto slave = [](const std::string& commands) {
    Eni eni;
    eni.slaves = Slave("S", "1", "<InitCmds>" + commands + "</InitCmds>");
    std::string error;
    DevicePtr device = Load(eni, &error);
    EXPECT_NE(device, nullptr) << error;
    return device;
  };
  const std::string good =
      "<InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado>"
      "<Data>0100</Data><Retries>1</Retries></InitCmd>";
  // Validation data of 3 bytes against 4 data bytes drops that command alone.
  {
    const DevicePtr device =
        slave(good +
              "<InitCmd><Cmd>4</Cmd><Adp>0</Adp><Ado>0</Ado><Data>01020304</Data>"
              "<Retries>1</Retries><Validate><Data>010203</Data></Validate></InitCmd>" +
              good);
    // The bad command sits between two good ones, so a count of 2 shows that reading goes on after
    // the drop.
    EXPECT_EQ(device->master->slaves[0]->initCmdCount, 2);
  }
  // Lower-case transitions set no bit; without Cnt an init command expects 0xFFFF.
  {
    const DevicePtr device = slave(
        "<InitCmd><Transition>ip</Transition><Transition>PS</Transition><Cmd>2</Cmd>"
        "<Adp>0</Adp><Ado>16</Ado><DataLength>2</DataLength><Retries>1</Retries></InitCmd>");
    const EcInitCmdHeader header =
        ReadHeader<EcInitCmdHeader>(device->master->slaves[0]->initCmds[0]);
    // Only PS counts, and its bit is 0x0002.
    EXPECT_EQ(header.transitions, 0x0002);
    // The default differs by kind of command: a cyclic command without Cnt gets 0, as CyclicFrames
    // shows.
    EXPECT_EQ(header.workingCounter, 0xFFFF);
  }
  // More data than one frame can carry beside its datagram: dropped.
  {
    // Both sides of the limit: with 12 bytes of header and counter, 1484 data bytes make a
    // datagram of 1496, and one more byte is too many. The index 1 checked below is the 1484-byte
    // command, as the good one comes first.
    const DevicePtr device =
        slave(good +
              "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><DataLength>1485</DataLength>"
              "<Retries>1</Retries></InitCmd>" +
              "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><DataLength>1484</DataLength>"
              "<Retries>1</Retries></InitCmd>");
    const EcSlaveConf& s = *device->master->slaves[0];
    ASSERT_EQ(s.initCmdCount, 2);
    EXPECT_EQ(ReadHeader<EcInitCmdHeader>(s.initCmds[1]).lengthWord, 1484);
  }
  // A missing required element (Retries) or a logical command without Addr: dropped.
  {
    const DevicePtr device =
        slave(good + "<InitCmd><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado></InitCmd>" +
              "<InitCmd><Cmd>11</Cmd><Adp>0</Adp><Ado>16</Ado><Retries>1</Retries></InitCmd>");
    EXPECT_EQ(device->master->slaves[0]->initCmdCount, 1);
  }
}

// Fixes the byte layout of the three record kinds. The area carries these blocks unchanged to the
// kernel master, so a moved field is a break in the format and not just a detail of the reader.
TEST(EniReader, InitCommandBytesMatchTheirLayout) {
  const std::optional<Bytes> command = ReadCommand(
      "<InitCmd><Transition>PS</Transition><Transition>SO</Transition><BeforeSlave>1</BeforeSlave>"
      "<Requires>frame</Requires><Comment>ab</Comment><Cmd>5</Cmd><Adp>4097</Adp><Ado>304</Ado>"
      "<Data>0102</Data><Cnt>1</Cnt><Retries>3</Retries><Validate><Data>0304</Data>"
      "<DataMask>0506</DataMask><Timeout>100</Timeout></Validate></InitCmd>",
      ReadInitCmdConf);
  ASSERT_TRUE(command);
  // Words are little-endian: Adp 4097 is 0x1001 and appears as 01 10, Ado 304 is 0x0130 and
  // appears as 30 01. The transition word is 0x8012, where PS gives 0x0002 and SO with BeforeSlave
  // the rest. After 24 header bytes come data, expected data, mask, and the comment with its zero:
  // 24 + 2 + 2 + 2 + 3 = 33.
  const Bytes golden = {0x05, 0x00, 0x01, 0x10, 0x30, 0x01, 0x02, 0x00, 0x00, 0x00, 0x12,
                        0x80, 0x01, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x64, 0x00, 0x03, 0x00,
                        0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 'a',  'b',  0x00};
  EXPECT_EQ(*command, golden);  // 25 + comment + 3 x data
  // The size is worked out from the record's own header, which is what lets a reader step through
  // a block without a separate index.
  EXPECT_EQ(InitCmdRecordSize(command->data()), golden.size());

  const std::optional<Bytes> coe = ReadCommand(
      "<InitCmd><Transition>PS</Transition><Timeout>100</Timeout><Ccs>1</Ccs>"
      "<Index>#x6060</Index><SubIndex>2</SubIndex><Data>08</Data></InitCmd>",
      ReadCoEInitCmdConf);
  ASSERT_TRUE(coe);
  // The header starts with PS as 0x0002, then the mailbox type, then the payload length 9: 8 bytes
  // of CoE fields and 1 of data. The timeout 100 is 0x64 at byte 10.
  Bytes coeGolden = {0x02, 0x00, 0x03, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00};
  // The mailbox header is 32 bytes long, and everything after the timeout is zero here.
  coeGolden.resize(32, 0);
  // Ccs 1 sits in the top three bits of its byte: 1 << 5 = 0x20. Index 0x6060, subindex 2 and a
  // 32-bit data length of 1 follow, then the data byte. The last zero ends the empty comment and
  // is not part of the payload length.
  coeGolden.insert(coeGolden.end(), {0x20, 0x60, 0x60, 0x02, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00});
  EXPECT_EQ(*coe, coeGolden);  // 41 + data
  EXPECT_EQ(MailboxInitCmdRecordSize(coe->data()), coeGolden.size());

  const std::optional<Bytes> soe = ReadCommand(
      "<InitCmd><Transition>PS</Transition><Timeout>200</Timeout><OpCode>3</OpCode>"
      "<DriveNo>1</DriveNo><IDN>32800</IDN><Data>e8030000</Data></InitCmd>",
      ReadSoEInitCmdConf);
  ASSERT_TRUE(soe);
  // The length 0x0C is 8 bytes of SoE fields plus 4 of data; the timeout 200 is 0xC8.
  Bytes soeGolden = {0x02, 0x00, 0x05, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00};
  soeGolden.resize(32, 0);
  // The first byte joins OpCode 3 and DriveNo 1: 3 | 1 << 5 = 0x23. IDN 32800 is 0x8020, stored as
  // 20 80, and the data length 4 takes four bytes. With the closing zero the record is 32 + 12 + 1
  // = 45 bytes.
  soeGolden.insert(soeGolden.end(),
                   {0x23, 0x00, 0x20, 0x80, 0x04, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00});
  EXPECT_EQ(*soe, soeGolden);
  EXPECT_EQ(MailboxInitCmdRecordSize(soe->data()), soeGolden.size());
}

TEST(EniReader, PointerArraysLandOnEveryRecordOfTheirBlock) {
  const DevicePtr device = LoadEniConf(kFixture);
  ASSERT_NE(device, nullptr);
  // Adds up record sizes from the start of the block. Each pointer must equal the running offset,
  // and the final sum must equal the block size, so gaps, overlaps and leftover bytes all show.
  // The size function is a parameter because slave and mailbox records have different headers.
  const auto walk = [](const std::uint8_t* block, std::uint8_t* const* records, std::size_t count,
                       std::size_t blockSize, std::size_t (*size)(const std::uint8_t*)) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(records[i], block + at) << i;
      at += size(block + at);
    }
    EXPECT_EQ(at, blockSize);
  };
  const EcMasterConf& m = *device->master;
  walk(m.initCmdBlock, m.initCmds, m.initCmdCount, m.initCmdBlockSize, InitCmdRecordSize);
  for (std::uint32_t i = 0; i < m.slaveCount; ++i) {
    const EcSlaveConf& s = *m.slaves[i];
    walk(s.initCmdBlock, s.initCmds, s.initCmdCount, s.initCmdBlockSize, InitCmdRecordSize);
    // A plain slave has a null mailbox, as Term 1 in the fixture does.
    if (s.mailbox) {
      walk(s.mailbox->initCmdBlock, s.mailbox->initCmds, s.mailbox->initCmdCount,
           s.mailbox->initCmdBlockSize, MailboxInitCmdRecordSize);
    }
  }
}

TEST(EniReader, SlavesAndTheirWords) {
  // Poll times and their periods.
  const struct {
    // The values agree with counting whole fives, with a floor of one: 12 holds two, 5 holds one.
    // Below 5 the period is still 1, but the polled flag stays clear, so the period alone does not
    // say whether a mailbox is polled.
    int pollTime;
    std::uint16_t period;
    bool polled;
  } polls[] = {{0, 1, false}, {4, 1, false}, {5, 1, true}, {12, 2, true}};
  for (const auto& p : polls) {
    // A new description for each case, so no slave carries over from the one before.
    Eni eni;
    eni.slaves = Slave(
        "D", "1",
        "<Mailbox><Recv><PollTime>" + std::to_string(p.pollTime) + "</PollTime></Recv></Mailbox>");
    const DevicePtr device = Load(eni);
    ASSERT_NE(device, nullptr);
    const EcMailboxConf& mailbox = *device->master->slaves[0]->mailbox;
    EXPECT_EQ(mailbox.pollPeriod, p.period) << p.pollTime;
    EXPECT_EQ((mailbox.flags & kMailboxPolled) != 0, p.polled) << p.pollTime;
  }

  Eni eni;
  // Four slaves in one description: an overlong name with an unusable port letter, one without an
  // address, one repeating station address 7, and a normal one.
  eni.slaves =
      Slave(std::string(40, 'n'), "7",
            "<PreviousPort Selected=\"1\"><Port>b</Port><PhysAddr>3</PhysAddr></PreviousPort>") +
      Slave("no address", "") + Slave("second", "7") + Slave("third", "9");
  const DevicePtr device = Load(eni);
  ASSERT_NE(device, nullptr);
  const EcMasterConf& master = *device->master;
  // Capacity counts the Slave elements and slaveCount those kept, so loops over the array have to
  // stop at slaveCount.
  EXPECT_EQ(master.slaveCapacity, 4u);
  ASSERT_EQ(master.slaveCount, 3u);  // the slave without PhysAddr is skipped
  // Of 40 characters 31 are kept; the last of the 32 bytes is reserved for the zero.
  EXPECT_EQ(std::string(master.slaves[0]->name), std::string(31, 'n'));
  EXPECT_EQ(master.slaves[0]->name[31], '\0');
  EXPECT_EQ(master.slaves[0]->previousPort, 0);  // "b" is no port name
  // The bad port letter does not discard the rest of PreviousPort: the address 3 is still read.
  EXPECT_EQ(master.slaves[0]->previousPortAddress, 3);
  // ... and uses up no auto-increment address.
  EXPECT_EQ(master.slaves[1]->autoIncAddress, 0xFFFF);
  // Third among the slaves kept, so 0 - 2 = 0xFFFE.
  EXPECT_EQ(master.slaves[2]->autoIncAddress, 0xFFFE);
  // One station address twice: both in the array, the lookup leads to the later one.
  EXPECT_EQ(master.slaveLookup->Find(7), master.slaves[1]);
  // Three slaves but two distinct addresses, 7 and 9. The lookup's count therefore cannot stand in
  // for slaveCount.
  EXPECT_EQ(master.slaveLookup->Count(), 2u);
  EXPECT_EQ(master.dcMode, 0u);
  EXPECT_EQ(master.referenceClock, nullptr);

  Eni none;
  const DevicePtr empty = Load(none);
  ASSERT_NE(empty, nullptr);
  // Capacity is at least 1 even without slaves.
  EXPECT_EQ(empty->master->slaveCapacity, 1u);
  EXPECT_EQ(empty->master->slaveCount, 0u);
}

TEST(EniReader, CyclicFrames) {
  // Two frames of two process-data commands each: one frame of four.
  Eni eni;
  // The last command differs from the others: it has an output offset and no input offset, another
  // address, and a Cnt.
  eni.cyclic = "<Frame>" + Lrw(4, 0) + Lrw(4, 4) + "</Frame><Frame>" + Lrw(2, 8) +
               "<Cmd><Cmd>12</Cmd><Addr>16</Addr><DataLength>2</DataLength><OutputOffs>10"
               "</OutputOffs><Cnt>3</Cnt></Cmd></Frame>";
  DevicePtr device = Load(eni);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->master->cyclicFrameCount, 1u);
  const EcCyclicFrameConf& frame = *device->master->cyclicFrames[0];
  ASSERT_EQ(frame.commandCount, 4);
  const EcCyclicCmdConf* c = frame.Commands();
  // Every command but the last in the merged frame has the more-datagrams bit: 0x8000 | 4. Command
  // 1 ended its own Frame element, yet the next one follows it on the wire, so the bit depends on
  // the merged order.
  EXPECT_EQ(c[0].header.lengthWord, 0x8004);
  EXPECT_EQ(c[2].header.lengthWord, 0x8002);
  EXPECT_EQ(c[3].header.lengthWord, 0x0002);
  EXPECT_EQ(c[0].workingCounter, 0);  // no Cnt
  EXPECT_EQ(c[3].workingCounter, 3);
  EXPECT_EQ(c[3].hasInput, 0);
  EXPECT_EQ(c[3].hasOutput, 1);
  // Commands 0 and 1 share their key, and so do 2 and 3: one node each, leading to the later
  // command.
  EXPECT_EQ(device->master->cmdLookup.Find(CommandKey(c[0].header)), &c[1]);
  // These two have addresses 0x01000000 and 16 and differ in bit 15 of the length word, yet they
  // meet under one key. Commands 0 and 2 differ in length and get separate keys.
  EXPECT_EQ(device->master->cmdLookup.Find(CommandKey(c[2].header)), &c[3]);
  EXPECT_EQ(device->master->cmdLookup.Count(), 2u);

  // 1499 bytes of datagrams do not fit one frame: the load fails.
  eni.cyclic = "<Frame>" + Lrw(700, 0) + Lrw(775, 700) + "</Frame>";
  std::string error;
  EXPECT_EQ(Load(eni, &error), nullptr);
  EXPECT_NE(error.find("more than one frame"), std::string::npos) << error;
  // The largest fit: each datagram adds 12 bytes to its data, so 712 + 786 = 1498. The case above
  // is one byte longer, 712 + 787 = 1499.
  eni.cyclic = "<Frame>" + Lrw(700, 0) + Lrw(774, 700) + "</Frame>";
  EXPECT_NE(Load(eni), nullptr);
  // One command's data past the 11-bit field would wrap: refused, not wrapped.
  eni.cyclic = "<Frame>" + Lrw(2049, 0) + "</Frame>";
  // The field holds at most 2047. Cut to 11 bits, 2049 would become 1, a valid-looking length with
  // the wrong amount of data.
  EXPECT_EQ(Load(eni), nullptr);
}

TEST(EniReader, ImagesAndRefusals) {
  // No image section, no ByteSize, a size of 0 and a size of 1 all end at the minimum of 2.
  // Outputs is never described, so the second image gets the same minimum.
  const char* const sizes[] = {"", "<Inputs/>", "<Inputs><ByteSize>0</ByteSize></Inputs>",
                               "<Inputs><ByteSize>1</ByteSize></Inputs>"};
  for (const char* image : sizes) {
    Eni eni;
    eni.image = image;
    const DevicePtr device = Load(eni);
    ASSERT_NE(device, nullptr) << image;
    EXPECT_EQ(device->image->firstSize, 2u) << image;
    EXPECT_EQ(device->image->secondSize, 2u) << image;
  }

  // Each text is paired with a fragment its error must contain, so the wording may change as long
  // as the message still points at the element concerned. Some of these are stricter than their
  // neighbours: a missing PhysAddr skips the slave while an unreadable one refuses the file, and a
  // cyclic command without Cmd is not simply dropped as an init command would be.
  const struct {
    std::string text;
    const char* reason;
  } refused[] = {
      {"<EtherCATConfig><Config></Config></EtherCATConfig>", "Config/Master"},
      {"<EtherCATConfig><Config><Master/></Config></EtherCATConfig>", "Source"},
      {"<EtherCATConfig><Config><Master", "at byte"},
      {"", "document element"},
      {Eni{.master = "<MailboxStates><StartAddr>1</StartAddr></MailboxStates>"}.Text(), "Count"},
      {Eni{.slaves = "<Slave><Info><PhysAddr>1</PhysAddr></Info></Slave>"}.Text(), "Info/Name"},
      {Eni{.slaves = Slave("S", "twelve")}.Text(), "PhysAddr"},
      {Eni{.cyclic = "<Frame><Cmd><Addr>1</Addr><InputOffs>0</InputOffs></Cmd></Frame>"}.Text(),
       "Cmd"},
      {Eni{.image = "<Inputs><ByteSize>big</ByteSize></Inputs>"}.Text(), "ByteSize"},
      // A value nested deeper than a recursive read of its text could follow.
      {Eni{.slaves = Slave("S", Nested(200000, "twelve"))}.Text(), "PhysAddr"},
  };
  for (const auto& r : refused) {
    std::string error;
    EXPECT_EQ(LoadEniText(r.text, &error), nullptr) << r.text;
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
  std::string error;
  // A file that cannot be opened is reported with its path, so the caller can tell which
  // description was meant.
  EXPECT_EQ(LoadEniConf("/nonexistent/eni.xml", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/eni.xml"), std::string::npos) << error;
}

}  // namespace
