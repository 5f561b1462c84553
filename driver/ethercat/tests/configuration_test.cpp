// The configuration area as the kernel master reads it: what a sound area builds, and that
// every corrupt length or count builds nothing (run under ASan: no read past the area).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/ethercat/ec_configuration.h"

namespace {

// Writes an area in the configuration module's order.
class AreaBuilder {
 public:
  // Takes 32 bits but writes only the low 16, so callers can pass sums such as 0x1000 + i without
  // narrowing them first.
  void U16(uint32_t v) { Little(v, 2); }
  void U32(uint32_t v) { Little(v, 4); }
  void Bytes(const std::vector<uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  size_t At() const { return bytes.size(); }
  // Overwrites four bytes in place, so the area keeps its size and offsets taken earlier stay
  // true. The range is not checked: at + 4 must not exceed the size.
  void Patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void Patch16(size_t at, uint32_t v) {
    for (int i = 0; i < 2; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Public because the tests load a finished area into it, cut it short and hand its pointer to
  // the reader.
  std::vector<uint8_t> bytes;

 private:
  // Shifts out the lowest byte first whatever the host's byte order: 0x00091000 with n = 4 becomes
  // 00 10 09 00.
  void Little(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

// One register init command: APWR of length bytes, with validate data when asked.
std::vector<uint8_t> InitCommand(uint16_t transitions, uint16_t length, bool validate,
                                 uint16_t trailing = 0) {
  // The fixed part is 24 bytes; data, validate data and the comment follow it. The total is 24 +
  // length, length again with validate, and trailing + 1: 27 bytes for (0x8001, 2, false), 29 for
  // (0x0001, 2, true).
  std::vector<uint8_t> e(24, 0);
  e[0] = 0x02;  // APWR
  e[4] = 0x20;  // ADO 0x0120
  e[5] = 0x01;
  e[6] = static_cast<uint8_t>(length);
  e[7] = static_cast<uint8_t>(length >> 8);
  e[10] = static_cast<uint8_t>(transitions);
  e[11] = static_cast<uint8_t>(transitions >> 8);
  e[12] = 1;  // working counter 1
  e[14] = static_cast<uint8_t>(trailing);
  e[16] = validate ? kEcatValidate : 0;
  e[18] = 100;  // time-out
  e[20] = 3;    // retries
  // The data count up from 0x10 while the validate bytes are all 0x02, so a reader that mixes up
  // the two blocks gets values the test rejects.
  for (uint16_t i = 0; i < length; ++i) e.push_back(static_cast<uint8_t>(0x10 + i));
  // The validate block has the same length as the data but is not counted in the length field.
  if (validate) e.insert(e.end(), length, 0x02);
  // The end byte is not part of the trailing count: trailing 5 adds 6 zero bytes, trailing 0 still
  // adds one.
  e.insert(e.end(), trailing + 1u, 0);  // the comment and its end
  return e;
}

// Byte positions of the fields that the corruption cases patch. They hold for whatever sizes
// SoundArea is given, since its parameters change values and not the number of bytes written.
struct Offsets {
  size_t outputSize, inputSize, capacity, initLength, slaveCount, initCount;
  size_t firstSlave, firstSlaveLength, firstSlaveCount, frameCount, firstFrame;
  size_t mailboxLength, mailboxStateBits;
};

// Two slaves (the second with a mailbox) and one cyclic frame of one LRW.
std::vector<uint8_t> SoundArea(Offsets* o = nullptr, uint32_t inputSize = 16,
                               uint16_t lrwLength = 6) {
  AreaBuilder a;
  // Each offset is taken just before its field is written. A field added or moved here shifts the
  // later ones by itself, but not the firstFrame + 20 and + 22 used by the corruption cases.
  Offsets off{};
  a.Bytes({2, 0, 0, 0, 0, 1});
  a.U32(0);
  a.U32(0);
  off.outputSize = a.At();
  a.U32(16);
  off.inputSize = a.At();
  a.U32(inputSize);
  a.U16(0);
  a.U16(0);
  a.U32(0);
  off.capacity = a.At();
  // Equal to the slave count below, so raising that count to 3 is enough to exceed it.
  a.U32(2);
  const std::vector<uint8_t> master = InitCommand(0x8001, 2, false);
  off.initLength = a.At();
  // The commands carry both a length in bytes, here 27, and a count further on. Both must agree: a
  // count of 2 finds only one command within the 27 bytes.
  a.U32(static_cast<uint32_t>(master.size()));
  off.slaveCount = a.At();
  a.U32(2);
  a.U32(0);
  a.Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  a.Bytes({2, 0, 0, 0, 0, 1});
  a.U32(0x00091000);  // mailbox-state area: address, then its length in bits
  off.mailboxStateBits = a.At();
  a.U32(12);
  a.Zeros(32);
  off.initCount = a.At();
  a.U32(1);
  a.Bytes(master);
  a.U32(0);
  a.U32(3);  // clock mode
  a.U32(4);
  a.U32(0);
  // Slave 1: kind 1, two init commands.
  const std::vector<uint8_t> c1 = InitCommand(0x0001, 2, true);
  const std::vector<uint8_t> c2 = InitCommand(0x0002, 0, false, 5);
  off.firstSlave = a.At();
  a.U16(1);
  off.firstSlaveLength = a.At();
  // One length covers both commands: 29 + 30 = 59 bytes.
  a.U16(static_cast<uint32_t>(c1.size() + c2.size()));
  a.U16(0);
  a.U16(1001);
  off.firstSlaveCount = a.At();
  a.U16(2);
  a.Zeros(32);
  a.Bytes(c1);
  a.Bytes(c2);
  a.U16(0);
  a.U16(0);
  // Read back as referenceClock 0, the index of this slave in the list and not its station.
  a.U16(1);  // reference clock
  // Slave 2: kind 2, no register commands, one mailbox command.
  a.U16(2);
  a.U16(0);
  a.U16(0xFFFF);
  a.U16(1002);
  a.U16(0);
  a.Zeros(32);
  a.U16(1001);
  a.U16(1);
  a.U16(0);
  a.U32(1);
  a.U32(0);
  a.U32(0);
  // Nine consecutive values make a swapped or skipped field visible: the first is read back as
  // writeOffset 0x1000, the last as pollPeriod 0x1008.
  for (int i = 0; i < 9; ++i) a.U16(0x1000 + i);
  a.U16(1);
  a.U16(0);
  a.U16(0);
  a.U16(0);
  // A 33-byte fixed part plus 4 data bytes gives the 37 bytes the reader must return as one block.
  std::vector<uint8_t> mailboxCommand(33, 0);
  mailboxCommand[4] = 4;  // 4 data bytes
  mailboxCommand.insert(mailboxCommand.end(), 4, 0xAB);
  off.mailboxLength = a.At();
  a.U32(static_cast<uint32_t>(mailboxCommand.size()));
  a.U16(1);
  a.Bytes(mailboxCommand);
  off.frameCount = a.At();
  a.U32(1);
  off.firstFrame = a.At();
  // The command count opens the frame. Its fixed part takes 20 bytes, so the command starts at
  // firstFrame + 20 with its input offset, followed by the output offset at + 22.
  a.U16(1);
  a.Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  a.U32(0);
  a.U16(8);
  a.U16(0);
  a.U16(0);
  a.U16(0);
  a.U16(0);  // input offset
  a.U16(0);  // output offset
  a.U16(3);
  a.U16(3);
  a.Bytes({0x0C, 0x80, 0, 0, 0, 0, static_cast<uint8_t>(lrwLength),
           static_cast<uint8_t>(lrwLength >> 8), 0, 0});
  a.U16(6);
  a.U16(0);
  // Datagram length: 10 header bytes, the data and a 2-byte working counter, so 6 data bytes give
  // the 18 checked as etherCatLength.
  a.U16(static_cast<uint32_t>(lrwLength + 12));
  a.U16(1);
  a.U16(1);
  a.U16(0);
  a.U16(1);
  a.U16(8);
  if (o != nullptr) *o = off;
  return a.bytes;
}

TEST(EcatConfiguration, ASoundAreaIsReadWhole) {
  const std::vector<uint8_t> area = SoundArea();
  std::string why;
  auto config = ReadEcatConfiguration(area.data(), static_cast<uint32_t>(area.size()), &why);
  ASSERT_NE(config, nullptr) << why;
  EXPECT_EQ(config->mac[5], 1);
  EXPECT_EQ(config->inputSize, 16u);
  EXPECT_EQ(config->mailboxStateAddress, 0x00091000u);
  EXPECT_EQ(config->mailboxStateBits, 12u);
  ASSERT_EQ(config->initCommands.size(), 1u);
  EXPECT_EQ(config->initCommands[0].transitions, 0x8001);
  EXPECT_EQ(config->clockMode, 3u);
  ASSERT_EQ(config->slaves.size(), 2u);
  const EcatSlaveConfig& s1 = config->slaves[0];
  EXPECT_EQ(s1.station, 1001);
  ASSERT_EQ(s1.initCommands.size(), 2u);
  EXPECT_EQ(s1.initCommands[0].data, (std::vector<uint8_t>{0x10, 0x11}));
  EXPECT_EQ(s1.initCommands[0].validate, (std::vector<uint8_t>{0x02, 0x02}));
  EXPECT_EQ(s1.initCommands[0].timeoutMs, 100);
  EXPECT_EQ(s1.initCommands[1].transitions, 0x0002);
  EXPECT_EQ(config->referenceClock, 0);
  const EcatSlaveConfig& s2 = config->slaves[1];
  ASSERT_NE(s2.mailbox, nullptr);
  EXPECT_TRUE(s2.mailbox->coe);
  EXPECT_FALSE(s2.mailbox->foe);
  EXPECT_EQ(s2.mailbox->writeOffset, 0x1000);
  EXPECT_EQ(s2.mailbox->pollPeriod, 0x1008);
  EXPECT_EQ(s2.mailbox->flags, 0x1);
  ASSERT_EQ(s2.mailbox->initCommands.size(), 1u);
  EXPECT_EQ(s2.mailbox->initCommands[0].size(), 37u);
  EXPECT_EQ(s2.previousStation, 1001);
  ASSERT_EQ(config->frames.size(), 1u);
  EXPECT_EQ(config->frames[0].commands.size(), 1u);
  EXPECT_EQ(config->frames[0].etherCatLength, 18);
}

// Six bytes are accepted as a configuration of their own kind, marked macOnly; five are refused.
TEST(EcatConfiguration, AnAreaOfTheMacAloneBuildsNoMaster) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  auto config = ReadEcatConfiguration(mac, 6);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->macOnly);
  EXPECT_EQ(config->mac[5], 9);
  EXPECT_EQ(ReadEcatConfiguration(mac, 5), nullptr);
}

// Without commands or a mailbox a block is five 16-bit fields, 32 bytes and three more 16-bit
// fields: 10 + 32 + 6 = 48. Two blocks in a row show that the reader steps by exactly that much,
// or the second station would not be 1002.
TEST(EcatConfiguration, AMinimalSlaveBlockIs48Bytes) {
  AreaBuilder a;
  a.Bytes({2, 0, 0, 0, 0, 1});
  a.Zeros(8);
  a.U32(4);
  a.U32(4);
  a.Zeros(8);
  a.U32(2);  // capacity
  a.U32(0);  // L
  a.U32(2);  // blocks
  a.Zeros(4 + 12 + 4 + 4 + 32);
  a.U32(0);
  a.Zeros(16);
  for (int s = 0; s < 2; ++s) {
    const size_t start = a.At();
    a.U16(1);
    a.U16(0);
    a.U16(0);
    a.U16(1001 + s);
    a.U16(0);
    a.Zeros(32);
    a.U16(0);
    a.U16(0);
    a.U16(0);
    EXPECT_EQ(a.At() - start, 48u);
  }
  a.U32(0);
  auto config = ReadEcatConfiguration(a.bytes.data(), static_cast<uint32_t>(a.bytes.size()));
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->slaves.size(), 2u);
  EXPECT_EQ(config->slaves[1].station, 1002);
}

// Each corruption alone: the reader refuses the area and builds nothing.
TEST(EcatConfiguration, CorruptAreasBuildNothing) {
  // Must be filled by SoundArea before an edit runs, because the edits capture it by reference and
  // read the offsets when called.
  Offsets o;
  const std::vector<uint8_t> sound = SoundArea(&o);
  using Edit = std::function<void(AreaBuilder&)>;
  // Each edit changes one thing, often by the smallest step that breaks a rule: 11889
  // mailbox-state bits need 1487 bytes, one more than 1486. The cut to 40 bytes ends inside the
  // slave count, which lies at 38 to 41.
  const struct {
    const char* what;
    Edit edit;
  } cases[] = {
      {"cut inside the header", [](AreaBuilder& a) { a.bytes.resize(40); }},
      {"cut inside the last frame", [](AreaBuilder& a) { a.bytes.pop_back(); }},
      {"master L past the area", [&](AreaBuilder& a) { a.Patch32(o.initLength, 0x7FFFFFF0); }},
      {"master count past L", [&](AreaBuilder& a) { a.Patch32(o.initCount, 2); }},
      {"more blocks than the capacity", [&](AreaBuilder& a) { a.Patch32(o.slaveCount, 3); }},
      {"capacity beyond the tables", [&](AreaBuilder& a) { a.Patch32(o.capacity, 0xFFFFFFFF); }},
      {"slave L past the area", [&](AreaBuilder& a) { a.Patch16(o.firstSlaveLength, 0xFFFF); }},
      {"slave n past its L", [&](AreaBuilder& a) { a.Patch16(o.firstSlaveCount, 3); }},
      {"slave kind 3", [&](AreaBuilder& a) { a.Patch16(o.firstSlave, 3); }},
      {"mailbox M past the area", [&](AreaBuilder& a) { a.Patch32(o.mailboxLength, 0xFFFFFFFF); }},
      {"11 cyclic frames", [&](AreaBuilder& a) { a.Patch32(o.frameCount, 11); }},
      {"frame count past the area", [&](AreaBuilder& a) { a.Patch32(o.frameCount, 2); }},
      {"commands past the area", [&](AreaBuilder& a) { a.Patch16(o.firstFrame, 0xFFFF); }},
      {"command input past the image",
       [&](AreaBuilder& a) { a.Patch16(o.firstFrame + 20, 4); }},  // 4 + 10 + 3 > 16
      {"command output past the image", [&](AreaBuilder& a) { a.Patch16(o.firstFrame + 22, 6); }},
      {"image beyond the limit", [&](AreaBuilder& a) { a.Patch32(o.inputSize, 0x10000000); }},
      {"mailbox-state bits beyond one datagram",
       [&](AreaBuilder& a) { a.Patch32(o.mailboxStateBits, 1486 * 8 + 1); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one corruption cannot hide whether the next is detected.
    AreaBuilder a;
    a.bytes = sound;
    c.edit(a);
    std::string why;
    EXPECT_EQ(ReadEcatConfiguration(a.bytes.data(), static_cast<uint32_t>(a.bytes.size()), &why),
              nullptr)
        << c.what;
    // A refusal must also give its reason, not only return null.
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(EcatConfiguration, CyclicDataMustFitTheImagesAndTheFrame) {
  // A 1-byte input image cannot hold the command's inputs; a datagram of 1500 bytes no frame.
  const std::vector<uint8_t> tiny = SoundArea(nullptr, 1);
  EXPECT_EQ(ReadEcatConfiguration(tiny.data(), static_cast<uint32_t>(tiny.size())), nullptr);
  // Only the datagram grows; its inputs and outputs stay at 3 bytes each, so the images still
  // suffice and the length alone causes the refusal.
  const std::vector<uint8_t> longFrame = SoundArea(nullptr, 16, 1500);
  EXPECT_EQ(ReadEcatConfiguration(longFrame.data(), static_cast<uint32_t>(longFrame.size())),
            nullptr);
  // Data 10 bytes behind the offset and 3 inputs: 13 bytes (the status word comes beyond).
  const std::vector<uint8_t> fits = SoundArea(nullptr, 13);
  EXPECT_NE(ReadEcatConfiguration(fits.data(), static_cast<uint32_t>(fits.size())), nullptr);
  // One byte below the 13 that fit, which pins the limit from both sides.
  const std::vector<uint8_t> short1 = SoundArea(nullptr, 12);
  EXPECT_EQ(ReadEcatConfiguration(short1.data(), static_cast<uint32_t>(short1.size())), nullptr);
}

}  // namespace
