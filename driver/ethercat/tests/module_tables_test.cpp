// The slave table and the drive table on the core's images: where each entry's slot lies, the
// latch handshake, the control word and its override through the parameter requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_utilities.h"
#include "driver/ethercat/ec_module_tables.h"

namespace {

// Runs the two tables by hand: a test fills a BoardRecord and a pair of zeroed images, calls the
// table's copy methods and compares values at fixed byte offsets on the other side. A table keeps
// working on the record it was built from, so tests go on changing that record between calls. The
// slave tests build their own table, while the drive tests share a fixture whose in-use word they
// can switch. The last test goes in one layer higher, through the mailbox server and a port, and
// checks the effect in the same images.
struct Images {
  uint8_t in[kEcatSlotImageBytes] = {};
  uint8_t out[kEcatSlotImageBytes] = {};
};

// Entry numbers count from 1 here, and the mode goes into channelSubAddress for each listed entry.
// Mode 0, the default, is the one whose slots are exchanged.
std::unique_ptr<BoardRecord> Declared(const std::vector<int>& entries, uint8_t mode = 0) {
  auto record = std::make_unique<BoardRecord>();
  for (int n : entries) {
    record->channelUsed[n] = 1;
    record->channelSubAddress[n] = mode;
    record->highestUsed = std::max(record->highestUsed, n);
  }
  return record;
}

TEST(EcatSlaveTable, SlotsFollowTheDeclaredEntries) {
  // Slots start at byte 800. A declared entry moves the next slot on by 5 bytes, an undeclared one
  // by 20: for {1, 3}, entry 1 adds 5 and the missing entry 2 adds 20, so entry 3 lies at 825. For
  // {2}, the missing entry 1 alone gives 820.
  const struct {
    std::vector<int> entries;
    std::vector<uint32_t> slots;
  } cases[] = {{{1, 2, 3}, {800, 805, 810}}, {{1, 3}, {800, 825}}, {{2}, {820}}};
  for (const auto& c : cases) {
    auto record = Declared(c.entries);
    EcatSlaveTable table(*record);
    auto images = std::make_unique<Images>();
    for (size_t i = 0; i < c.entries.size(); ++i) {
      // Each entry gets its own value, so a slot mixed up with its neighbour's shows. The input
      // word lies at slot + 1 and the output word at slot + 3, both 16 bits wide, while the record
      // holds them as 32 bits.
      StoreRecord<uint16_t>(images->in + c.slots[i] + 1, static_cast<uint16_t>(0x1100 + i));
      StoreRecord<uint32_t>(
          record->channels + c.entries[i] * kSlaveRecordBytes + kSlaveRecordOutput,
          0x2200 + static_cast<uint32_t>(i));
    }
    table.PublishStates(images->in, images->out);
    table.PublishWords(images->out);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const uint8_t* rec = record->channels + c.entries[i] * kSlaveRecordBytes;
      EXPECT_EQ(LoadRecord<uint32_t>(rec + kSlaveRecordInput), 0x1100 + i) << c.slots[i];
      EXPECT_EQ(LoadRecord<uint16_t>(images->out + c.slots[i] + 3), 0x2200 + i) << c.slots[i];
    }
  }
}

TEST(EcatSlaveTable, AnEntryWithAModeIsNotExchanged) {
  auto record = Declared({1}, 2);
  EcatSlaveTable table(*record);
  auto images = std::make_unique<Images>();
  StoreRecord<uint16_t>(images->in + 801, 0x1234);
  // A stale 7, so that the zero expected below proves PublishStates clears the input of such an
  // entry instead of leaving it alone.
  StoreRecord<uint32_t>(record->channels + kSlaveRecordBytes + kSlaveRecordInput, 7);
  StoreRecord<uint32_t>(record->channels + kSlaveRecordBytes + kSlaveRecordOutput, 0x55);
  table.PublishStates(images->in, images->out);
  table.PublishWords(images->out);
  EXPECT_EQ(LoadRecord<uint32_t>(record->channels + kSlaveRecordBytes + kSlaveRecordInput), 0u);
  EXPECT_EQ(LoadRecord<uint16_t>(images->out + 803), 0);
}

TEST(EcatSlaveTable, LatchArmedWhileDoneIsSetCompletesACycleLater) {
  auto record = Declared({1});
  EcatSlaveTable table(*record);
  auto images = std::make_unique<Images>();
  uint8_t* rec = record->channels + kSlaveRecordBytes;
  StoreRecord<uint32_t>(rec + kSlaveRecordCommand, 0x2);  // arm latch 2
  images->in[800] = 0x2;                                  // done already shows
  StoreRecord<uint16_t>(images->in + 803, 0x4321);
  table.PublishStates(images->in, images->out);
  EXPECT_EQ(images->out[800], 2);  // requested
  EXPECT_EQ(LoadRecord<uint32_t>(rec + kSlaveRecordLatchEvent), 0u);
  // The input image is the same as in the first pass. What differs is that the request has now
  // been out for a pass, so done counts: the event names latch 2, the word at slot + 3 is stored,
  // and command and request are both cleared.
  table.PublishStates(images->in, images->out);
  EXPECT_EQ(LoadRecord<uint32_t>(rec + kSlaveRecordLatchEvent), 2u);
  EXPECT_EQ(LoadRecord<uint32_t>(rec + kSlaveRecordLatch2), 0x4321u);
  EXPECT_EQ(LoadRecord<uint32_t>(rec + kSlaveRecordCommand), 0u);
  EXPECT_EQ(images->out[800], 0);
}

TEST(EcatSlaveTable, SlotsPastTheImageAreNotTouched) {
  // 63 undeclared entries move the pointer 63 x 20 = 1260 bytes: entry 64 would start at 2060.
  auto record = Declared({64});
  EcatSlaveTable table(*record);
  auto images = std::make_unique<Images>();
  // The 9 must survive: an entry without room in the image keeps its input, unlike an entry with a
  // mode, whose input is zeroed.
  StoreRecord<uint32_t>(record->channels + 64 * kSlaveRecordBytes + kSlaveRecordInput, 9);
  table.PublishStates(images->in, images->out);  // under ASan: no read past the image
  EXPECT_EQ(LoadRecord<uint32_t>(record->channels + 64 * kSlaveRecordBytes + kSlaveRecordInput),
            9u);
}

class DriveTableTest : public ::testing::Test {
 protected:
  DriveTableTest() : record_(Declared({1, 3})), table_(*record_, inUse_) {}
  uint8_t* Rec(int n) { return record_->channels + n * kDriveRecordBytes; }

  std::unique_ptr<BoardRecord> record_;
  uint32_t inUse_ = 1;
  // Must stay below record_ and inUse_: members are initialised in order of declaration, and the
  // table is built from both. It follows later changes of inUse_, which the tests rely on.
  DriveTable table_;
  std::unique_ptr<Images> images_ = std::make_unique<Images>();
};

TEST_F(DriveTableTest, SlotsAndCopies) {
  StoreRecord<int32_t>(images_->in + 800, -5000);
  StoreRecord<uint16_t>(images_->in + 804, 0x0237);
  StoreRecord<int32_t>(images_->in + 825, 777);
  // Dirt in bytes 4 to 11 of the record; the check on bytes 4 to 7 shows that CopyStatus zeroes
  // them rather than skipping them.
  std::memset(Rec(1) + 4, 0xAA, 8);
  table_.CopyStatus(images_->in);
  EXPECT_EQ(LoadRecord<int32_t>(Rec(1) + kDriveRecordActual), -5000);
  EXPECT_EQ(LoadRecord<uint16_t>(Rec(1) + kDriveRecordStatus), 0x0237);
  EXPECT_EQ(LoadRecord<uint32_t>(Rec(1) + 4), 0u);
  EXPECT_EQ(LoadRecord<int32_t>(Rec(3) + kDriveRecordActual), 777);

  StoreRecord<int32_t>(Rec(1) + kDriveRecordTarget, 123456);
  // Drive 1 gets mode 1 and flag 1, so its target and the enabled control word go out. Drive 3
  // keeps both at 0.
  StoreRecord<uint16_t>(Rec(1) + kDriveRecordPositionMode, 1);
  Rec(1)[kDriveRecordFlags] = 1;
  StoreRecord<int32_t>(Rec(3) + kDriveRecordTarget, 99);  // mode 0: target not sent
  // A marker in drive 3's target slot: 99 would mean the target was sent, 0 that the slot was
  // cleared. Its control word at 829 is still written.
  StoreRecord<int32_t>(images_->out + 825, 11);
  table_.CopyCommands(images_->out);
  EXPECT_EQ(LoadRecord<int32_t>(images_->out + 800), 123456);
  EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 804), kDriveEnabledControlWord);
  EXPECT_EQ(LoadRecord<int32_t>(images_->out + 825), 11);
  EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 829), kDriveDisabledControlWord);

  inUse_ = 0;  // not in use: nothing moves
  StoreRecord<int32_t>(images_->in + 800, 1);
  table_.CopyStatus(images_->in);
  EXPECT_EQ(LoadRecord<int32_t>(Rec(1) + kDriveRecordActual), -5000);
}

TEST_F(DriveTableTest, OverrideHoldsUntilSwitchedOff) {
  Rec(1)[kDriveRecordFlags] = 1;
  // Parameter requests count entries from 0, so entry 0 is drive 1, whose control word lies at
  // 804. Its flag is set, so without the override the enabled word would go out.
  ASSERT_TRUE(table_.WriteParameter(true, 0, kOverrideOn, 0x0080));
  for (int cycle = 0; cycle < 3; ++cycle) {
    table_.CopyCommands(images_->out);
    EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 804), 0x0080);
  }
  EXPECT_FALSE(table_.WriteParameter(true, 0, 5, 0x1234));  // another request changes nothing
  table_.CopyCommands(images_->out);
  EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 804), 0x0080);
  // The 0 passed here is not sent as a control word; the flag in the record decides again.
  ASSERT_TRUE(table_.WriteParameter(true, 0, kOverrideOff, 0));
  table_.CopyCommands(images_->out);
  EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 804), kDriveEnabledControlWord);
}

TEST_F(DriveTableTest, ParameterRequestsNeedAValidBusAndADeclaredEntry) {
  // Entry 3 has its slot at 825 and the status 4 bytes into it, hence 829.
  StoreRecord<uint16_t>(images_->in + 829, 0x4637);  // drive 3's status (entry 2)
  const struct {
    const char* what;
    bool valid;
    uint32_t inUse;
    int entry;
    uint16_t index;
    bool answered;  // the status read
    bool written;   // an override request
  } cases[] = {
      {"status of entry 2", true, 1, 2, kDriveStatusIndex, true, true},
      {"bus not valid", false, 1, 2, kDriveStatusIndex, false, false},
      {"table not in use", true, 0, 2, kDriveStatusIndex, false, false},
      {"entry not declared", true, 1, 1, kDriveStatusIndex, false, false},
      {"another index", true, 1, 2, 0x6041, false, true},
      {"negative entry", true, 1, -1, kDriveStatusIndex, false, false},
      {"entry 64", true, 1, 64, kDriveStatusIndex, false, false},
      {"entry far out", true, 1, 30000, kDriveStatusIndex, false, false},
  };
  for (const auto& c : cases) {
    inUse_ = c.inUse;
    // A marker value: a refused read must leave the caller's variable as it was.
    uint16_t out = 0xBEEF;
    EXPECT_EQ(table_.ReadParameter(c.valid, c.entry, c.index, images_->in, out), c.answered)
        << c.what;
    EXPECT_EQ(out, c.answered ? 0x4637 : 0xBEEF) << c.what;
    // The write uses kOverrideOn whatever index the row names, which is why the row with another
    // index is refused as a read but accepted as a write.
    EXPECT_EQ(table_.WriteParameter(c.valid, c.entry, kOverrideOn, 1), c.written) << c.what;
  }
}

// The mailbox request's negative indexes reach the drive table; the others keep the answers
// of a master without CoE.
TEST_F(DriveTableTest, MailboxRequestsReachTheDriveTable) {
  uint32_t valid = 1;
  // The port follows valid after construction; clearing it further down makes the next request
  // fail.
  DriveTablePort port(table_, valid, images_->in);
  MailboxLocalBlocks local;
  StoreRecord<uint16_t>(images_->in + 804, 0x0637);
  Rec(1)[kDriveRecordFlags] = 1;
  // Sends one request and returns the record, which the server answers in place: operation 2 reads
  // and 1 writes, a success keeps that code, and a refusal turns it into 0xF2 or 0xF1. Nodes count
  // from 1, so node 1 is the table's entry 0.
  auto request = [&](uint8_t operation, int16_t index, int16_t node, uint16_t value) {
    EcatMailboxRecord r{};
    r.node = node;
    r.operation = operation;
    r.index = index;
    std::memcpy(r.data, &value, sizeof value);
    ServeMailboxRequest(r, local, &port);
    return r;
  };
  EcatMailboxRecord read = request(2, -1, 1, 0);
  EXPECT_EQ(read.operation, 0x02);
  EXPECT_EQ(LoadRecord<uint16_t>(read.data), 0x0637);
  // Index -1 reads the status but, as a write, switches the override on; -999 switches it off.
  EXPECT_EQ(request(1, -1, 1, 0x0080).operation, 0x01);
  table_.CopyCommands(images_->out);
  EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 804), 0x0080);
  EXPECT_EQ(request(1, -999, 1, 0).operation, 0x01);
  table_.CopyCommands(images_->out);
  EXPECT_EQ(LoadRecord<uint16_t>(images_->out + 804), kDriveEnabledControlWord);

  EXPECT_EQ(request(2, -1, 2, 0).operation, 0xF2);      // drive 2 not declared
  EXPECT_EQ(request(2, -5, 1, 0).operation, 0xF2);      // not the status index
  EXPECT_EQ(request(2, 0x6041, 1, 0).operation, 0xF2);  // CoE: not served yet
  EXPECT_EQ(request(1, 0x6040, 1, 0).operation, 0xF1);
  valid = 0;
  // The value sent along with the read shows whether a refusal touches the data.
  EcatMailboxRecord stale = request(2, -1, 1, 0xBEEF);
  EXPECT_EQ(stale.operation, 0xF2);
  EXPECT_EQ(LoadRecord<uint16_t>(stale.data), 0xBEEF);  // left as it came
}

}  // namespace
