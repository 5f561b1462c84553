// The kernel master's configuration area: its size rule, and the area of the two-slave
// fixture walked back by a reader written from the kernel master's own reading order.
#include "modules/ethercat/config/config_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/ethercat/config/eni_reader.h"

namespace {

using namespace ethercat;
using Bytes = std::vector<std::uint8_t>;

Bytes Area(const EcDeviceConf& device) {
  Bytes area(ConfigAreaSize(device));
  EXPECT_EQ(WriteConfigArea(device, area.data()), area.size());
  return area;
}

DevicePtr Load(const std::string& slaves, const std::string& cyclic = "") {
  const std::string text =
      "<EtherCATConfig><Config><Master><Info><Source>0102030405AB</Source></Info></Master>" +
      slaves + (cyclic.empty() ? "" : "<Cyclic><Frame>" + cyclic + "</Frame></Cyclic>") +
      "</Config></EtherCATConfig>";
  std::string error;
  DevicePtr device = LoadEniText(text, &error);
  EXPECT_NE(device, nullptr) << error;
  return device;
}

TEST(ConfigArea, SizesOfItsBlocks) {
  const DevicePtr bare = Load("");
  const Bytes empty = Area(*bare);
  ASSERT_EQ(empty.size(), 118u + 0 + 4);
  EXPECT_EQ(Bytes(empty.end() - 4, empty.end()), Bytes(4, 0));
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 6), (Bytes{1, 2, 3, 4, 5, 0xAB}));

  const std::string plain = "<Slave><Info><Name>P</Name><PhysAddr>1</PhysAddr></Info></Slave>";
  const std::string mailbox =
      "<Slave><Info><Name>M</Name><PhysAddr>2</PhysAddr></Info><Mailbox/></Slave>";
  EXPECT_EQ(Area(*Load(plain)).size(), empty.size() + 48);
  EXPECT_EQ(Area(*Load(mailbox)).size(), empty.size() + 92);
  const std::string lrw =
      "<Cmd><Cmd>12</Cmd><Addr>0</Addr><DataLength>4</DataLength><InputOffs>0</InputOffs></Cmd>";
  EXPECT_EQ(Area(*Load("", lrw + lrw)).size(), empty.size() + 20 + 68);

  EcDeviceConf noMaster{};
  EXPECT_EQ(ConfigAreaSize(noMaster), 0u);
}

// Reads the area as the kernel master does: field by field in its order.
class KernelReader {
 public:
  explicit KernelReader(const Bytes& area) : area_(area) {}
  std::uint32_t U16() { return Little(2); }
  std::uint32_t U32() { return Little(4); }
  Bytes Take(std::size_t n) {
    EXPECT_LE(at_ + n, area_.size());
    if (at_ + n > area_.size()) return {};
    Bytes out(area_.begin() + static_cast<long>(at_), area_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return out;
  }
  std::string Name() {
    const Bytes b = Take(32);
    return std::string(reinterpret_cast<const char*>(b.data()));
  }
  // A block of init commands: each 25 bytes plus its data length, again per flag bit 2 and
  // bit 3, plus its comment count; returns the count of entries walked.
  std::size_t InitCommands(std::size_t length) {
    const std::size_t end = at_ + length;
    std::size_t count = 0;
    while (at_ < end) {
      const std::size_t n = (area_[at_ + 6] | area_[at_ + 7] << 8) & 0x7FF;
      const std::uint8_t flags = area_[at_ + 16];
      const std::size_t comment = area_[at_ + 14] | area_[at_ + 15] << 8;
      at_ += 25 + n + ((flags & 4) ? n : 0) + ((flags & 8) ? n : 0) + comment;
      ++count;
    }
    EXPECT_EQ(at_, end);
    return count;
  }
  std::size_t At() const { return at_; }

 private:
  std::uint32_t Little(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes && at_ < area_.size(); ++i)
      v |= std::uint32_t{area_[at_++]} << (8 * i);
    return v;
  }
  const Bytes& area_;
  std::size_t at_ = 0;
};

TEST(ConfigArea, TheKernelMastersReadingWalksTheFixtureBackToItsValues) {
  const DevicePtr device = LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml");
  ASSERT_NE(device, nullptr);
  const Bytes area = Area(*device);
  KernelReader r(area);

  EXPECT_EQ(r.Take(6), (Bytes{0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}));
  EXPECT_EQ(r.U32(), 0u);  // image pointers: no heap address in the area
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.U32(), 1024u);
  EXPECT_EQ(r.U32(), 512u);
  EXPECT_EQ(r.U16(), 2u);       // mailbox client
  EXPECT_EQ(r.U16(), 0xFFFFu);  // reserved slave
  EXPECT_EQ(r.U32(), 0u);       // synchronous client
  EXPECT_EQ(r.U32(), 2u);       // slave capacity
  const std::uint32_t masterBlock = r.U32();
  EXPECT_EQ(r.U32(), 2u);  // slave blocks
  EXPECT_EQ(r.U32(), 1u);  // mailbox slaves
  EXPECT_EQ(r.Take(6), Bytes(6, 0xFF));
  EXPECT_EQ(r.Take(6), Bytes(6, 0));
  EXPECT_EQ(r.U32(), 150994944u);
  EXPECT_EQ(r.U32(), 2u);
  EXPECT_EQ(r.Name(), "");
  EXPECT_EQ(r.U32(), 2u);  // master init commands
  const std::size_t masterStart = r.At();
  EXPECT_EQ(r.InitCommands(masterBlock), 2u);
  const EcMasterConf& m = *device->master;
  EXPECT_EQ(Bytes(area.begin() + static_cast<long>(masterStart),
                  area.begin() + static_cast<long>(masterStart + masterBlock)),
            Bytes(m.initCmdBlock, m.initCmdBlock + m.initCmdBlockSize));
  EXPECT_EQ(r.U32(), 1u);    // a reference clock
  EXPECT_EQ(r.U32(), 3u);    // distributed-clock mode
  EXPECT_EQ(r.U32(), 0u);    // counter
  EXPECT_EQ(r.U32(), 400u);  // limit

  // Term 1: plain.
  EXPECT_EQ(r.U16(), 1u);
  const std::uint32_t block1 = r.U16();
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 1001u);
  EXPECT_EQ(r.U16(), 1u);
  EXPECT_EQ(r.Name(), "Term 1 (EL1008)");
  const std::size_t term1 = r.At();
  EXPECT_EQ(r.InitCommands(block1), 1u);
  const Bytes record = Bytes(area.begin() + static_cast<long>(term1),
                             area.begin() + static_cast<long>(term1 + block1));
  EXPECT_EQ(record.back(), 0);  // the comment's zero
  EXPECT_EQ(std::string(record.end() - 20, record.end() - 1), "set station address");
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 0u);

  // Drive 2: with its mailbox.
  EXPECT_EQ(r.U16(), 2u);
  const std::uint32_t block2 = r.U16();
  EXPECT_EQ(r.U16(), 0xFFFFu);
  EXPECT_EQ(r.U16(), 1002u);
  EXPECT_EQ(r.U16(), 2u);
  EXPECT_EQ(r.Name(), "Drive 2");
  EXPECT_EQ(r.InitCommands(block2), 2u);
  EXPECT_EQ(r.U16(), 1001u);  // previous station
  EXPECT_EQ(r.U16(), 3u);     // port D
  EXPECT_EQ(r.U16(), 1u);     // reference clock
  EXPECT_EQ(r.U32(), 1u);     // CoE
  EXPECT_EQ(r.U32(), 1u);     // FoE
  EXPECT_EQ(r.U32(), 1u);     // SoE
  EXPECT_EQ(r.U16(), 4096u);  // write offset, size, read offset, size
  EXPECT_EQ(r.U16(), 128u);
  EXPECT_EQ(r.U16(), 4224u);
  EXPECT_EQ(r.U16(), 128u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.U16(), 0u);  // the boot set
  EXPECT_EQ(r.U16(), 2u);                              // poll period
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 1u);  // polled
  EXPECT_EQ(r.U16(), 1u);  // owns a mailbox-state bit
  EXPECT_EQ(r.U16(), 1u);  // its number
  const std::uint32_t mailboxBlock = r.U32();
  EXPECT_EQ(r.U16(), 2u);
  const EcMailboxConf& mailbox = *m.slaves[1]->mailbox;
  EXPECT_EQ(r.Take(mailboxBlock),
            Bytes(mailbox.initCmdBlock, mailbox.initCmdBlock + mailbox.initCmdBlockSize));

  EXPECT_EQ(r.U32(), 1u);  // frames
  EXPECT_EQ(r.U16(), 1u);  // commands
  EXPECT_EQ(r.Take(6), Bytes(6, 0xFF));
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.U16(), 14u);
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 26u);  // input offset, output offset, sizes
  EXPECT_EQ(r.U16(), 26u);
  EXPECT_EQ(r.U16(), 6u);
  EXPECT_EQ(r.U16(), 6u);
  EXPECT_EQ(r.Take(10), (Bytes{12, 1, 0, 0, 0, 1, 6, 0, 0, 0}));
  EXPECT_EQ(r.U16(), 0u);   // command word
  EXPECT_EQ(r.U16(), 6u);   // working counter
  EXPECT_EQ(r.U16(), 18u);  // datagram size
  EXPECT_EQ(r.U16(), 1u);
  EXPECT_EQ(r.U16(), 1u);
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_EQ(r.U16(), 1u);
  EXPECT_EQ(r.U16(), 12u);  // SAFEOP and OP
  EXPECT_EQ(r.At(), area.size());
}

}  // namespace
