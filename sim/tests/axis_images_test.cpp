// The axis interface images: each family's registers read back where and how the driver
// expects them (offsets, widths, byte order), and its latches, presets and marks react
// only to what the driver armed.
#include "sim/axis_images.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/wdm/io_memory.h"

namespace sim {
namespace {

// Any width other than 2 is treated as 4 bytes; in the table below only type 300 has 2-byte
// control and status words.
uint32_t Word(const uint8_t* p, unsigned bytes) { return bytes == 2 ? Le16(p) : Le32(p); }
void SetWord(uint8_t* p, unsigned bytes, uint32_t v) {
  if (bytes == 2) {
    SetLe16(p, static_cast<uint16_t>(v));
  } else {
    SetLe32(p, v);
  }
}

// Layouts as the adapters read them, written out here independently of the models.
struct LatchCase {
  // Offsets in this struct are in bytes from the start of the channel's block.
  uint16_t type;
  uint32_t counter;
  // Width of the counter, 16 or 32; it decides whether the expected count is truncated.
  int bits;
  uint32_t control;
  unsigned controlBytes;
  // Control word values that arm input 1, which the mark also uses, and input 2.
  uint32_t arm1, arm2;
  // Where the latched counts appear; both offsets are the same when a family has one latch cell
  // for both inputs.
  uint32_t latch1, latch2;
  uint32_t status;
  unsigned statusBytes;
};

// Type 300 is the odd row: its control and status words are 2 bytes wide, and both inputs latch
// into offset 16.
const LatchCase kLatchCases[] = {
    {11, 20, 32, 12, 4, 0x1, 0x2, 24, 28, 32, 4},  {20, 20, 16, 12, 4, 0x1, 0x2, 24, 28, 32, 4},
    {30, 20, 16, 12, 4, 0x1, 0x2, 24, 28, 32, 4},  {50, 20, 16, 12, 4, 0x1, 0x2, 24, 28, 32, 4},
    {60, 20, 16, 12, 4, 0x1, 0x2, 24, 28, 32, 4},  {61, 20, 16, 12, 4, 0x1, 0x2, 24, 28, 32, 4},
    {200, 20, 32, 12, 4, 0x1, 0x2, 28, 32, 36, 4}, {201, 20, 16, 12, 4, 0x1, 0x2, 28, 32, 36, 4},
    {210, 16, 32, 0, 4, 0x1, 0x2, 24, 28, 32, 4},  {220, 16, 32, 0, 4, 0x1, 0x2, 24, 28, 32, 4},
    {300, 0, 32, 38, 2, 0x2, 0x4, 16, 16, 14, 2},
};

TEST(AxisImagesTest, OneBlockFamiliesLayOutCounterLatchesAndStatus) {
  for (const LatchCase& c : kLatchCases) {
    SCOPED_TRACE(c.type);
    alignas(8) std::array<uint8_t, 64> cell{};
    auto image = MakeAxisImage(c.type, cell.data());
    ASSERT_NE(image, nullptr);

    // The counter holds the position truncated to its width: a move past the end wraps.
    image->SetPosition(0x12345678);
    // Four bytes are read even for a 16-bit counter, so this also checks that the upper half stays
    // 0: 0x12345678 must read 0x5678.
    EXPECT_EQ(Le32(cell.data() + c.counter), c.bits == 16 ? 0x5678u : 0x12345678u);
    image->SetPosition(-2);
    EXPECT_EQ(Le32(cell.data() + c.counter), c.bits == 16 ? 0xFFFEu : 0xFFFFFFFEu);
    // The image keeps the full signed position apart from the truncated cell, where -2 reads
    // 0xFFFE in 16 bits.
    EXPECT_EQ(image->Position(), -2);

    // Unarmed inputs do not latch.
    EXPECT_FALSE(image->FireMark());
    EXPECT_FALSE(image->FireProbe(2));
    EXPECT_EQ(Word(cell.data() + c.status, c.statusBytes), 0u);

    // Input 1 (the mark's) armed: the mark latches once into latch 1 and status bit 0.
    SetWord(cell.data() + c.control, c.controlBytes, c.arm1);
    image->SetPosition(1000);
    // Only input 1 is armed, so input 2 must still refuse; this catches arm bits that are mixed
    // up.
    EXPECT_FALSE(image->FireProbe(2));
    EXPECT_TRUE(image->FireMark());
    EXPECT_EQ(Le32(cell.data() + c.latch1), 1000u);
    EXPECT_EQ(Word(cell.data() + c.status, c.statusBytes) & 3u, 1u);
    image->SetPosition(1500);
    EXPECT_FALSE(image->FireProbe(1)) << "a latched input keeps its first value";
    EXPECT_EQ(Le32(cell.data() + c.latch1), 1000u);

    // Input 2.
    SetWord(cell.data() + c.control, c.controlBytes, c.arm2);
    // The count latched is 1500, from the last SetPosition. Latch 1 had to be checked earlier,
    // because for type 300 this latch overwrites the same cell.
    EXPECT_TRUE(image->FireProbe(2));
    EXPECT_EQ(Le32(cell.data() + c.latch2), 1500u);
    // Bit 0 is still set although the control word now arms only input 2: no Exchange() has run in
    // between, and both latches are reported together.
    EXPECT_EQ(Word(cell.data() + c.status, c.statusBytes) & 3u, 3u);
  }
}

TEST(AxisImagesTest, ExchangeRestoresTheCounterOfAClearedBlock) {
  for (const LatchCase& c : kLatchCases) {
    SCOPED_TRACE(c.type);
    alignas(8) std::array<uint8_t, 64> cell{};
    auto image = MakeAxisImage(c.type, cell.data());
    image->SetPosition(4321);
    cell.fill(0);  // the resolver clears a channel when it binds it
    image->Exchange();
    // The count comes from the image's own position, since the cell was wiped. 4321 fits in 16
    // bits, so one expected value serves both counter widths.
    EXPECT_EQ(Le32(cell.data() + c.counter), 4321u);
  }
}

TEST(AxisImagesTest, CounterChannel32LoadsItsPresetAtTheStrobeAndAtTheMark) {
  alignas(8) std::array<uint8_t, 40> cell{};
  CounterChannel32Image image(cell.data());
  image.SetPosition(777);
  // The preset is at offset 0 and its load strobe at offset 4.
  SetLe32(cell.data() + 0, 1234);
  SetLe32(cell.data() + 4, 1);
  EXPECT_EQ(Le32(cell.data() + 20), 777u) << "the channel loads between cycles";
  image.Exchange();
  EXPECT_EQ(Le32(cell.data() + 20), 1234u);
  // The strobe reads 0 again after the load, so a later Exchange() does not load the preset a
  // second time.
  EXPECT_EQ(Le32(cell.data() + 4), 0u);
  image.Move(6);
  // Move() is relative and starts from the loaded preset: 1234 + 6 = 1240.
  EXPECT_EQ(Le32(cell.data() + 20), 1240u);

  // Load at the mark (control bit 4) with the preset value 0: latch the old count, zero.
  SetLe32(cell.data() + 0, 0);
  SetLe32(cell.data() + 12, 0x11);
  EXPECT_TRUE(image.FireMark());
  // The latch must take the count before the preset replaces it; in the other order it would read
  // 0 instead of 1240.
  EXPECT_EQ(Le32(cell.data() + 24), 1240u);
  EXPECT_EQ(Le32(cell.data() + 20), 0u);

  // A pass through 0 downwards raises status bit 2.
  SetLe32(cell.data() + 32, 0);
  image.SetPosition(0x20);
  // The top byte goes from 0x00 to 0xFF, which is what a downward pass through 0 looks like.
  image.SetPosition(static_cast<int32_t>(0xFF000010u));
  EXPECT_EQ(Le32(cell.data() + 32) & 0x4u, 0x4u);
  // Cleared by hand so that the flag of the first pass cannot be mistaken for one raised by the
  // next move.
  SetLe32(cell.data() + 32, 0);
  image.SetPosition(0x7F000000);
  image.SetPosition(static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(Le32(cell.data() + 32) & 0x4u, 0u) << "0x7F -> 0x80 is no wrap";
}

TEST(AxisImagesTest, DriveImagesFillTheIncrementAndKeepDeviceControlBits) {
  alignas(8) std::array<uint8_t, 48> cell{};
  Mechatrolink2DriveImage mechatrolink(cell.data());
  // The first exchange sets the reference position; the increments below are counted from one
  // exchange to the next.
  mechatrolink.Exchange();
  mechatrolink.Move(37);
  mechatrolink.Exchange();
  EXPECT_EQ(static_cast<int32_t>(Le32(cell.data() + 20)), 37);
  mechatrolink.Move(-5);
  mechatrolink.Exchange();
  EXPECT_EQ(static_cast<int32_t>(Le32(cell.data() + 20)), -5);
  mechatrolink.Exchange();
  // Without a move in between the increment must fall back to 0 rather than repeat -5.
  EXPECT_EQ(Le32(cell.data() + 20), 0u);
  mechatrolink.SetControlBits(1u << 2, true);
  EXPECT_EQ(Le32(cell.data() + 0), 0x4u);

  cell.fill(0);
  TebDriveImage teb(cell.data());
  teb.SetControlBits(1u << 16, true);
  // The control bits go into the word at offset 0, here bit 16 as 0x10000.
  EXPECT_EQ(Le32(cell.data() + 0), 0x10000u);
  SetLe32(cell.data() + 12, 99);
  SetLe16(cell.data() + 40, 7);
  // The echo is read as 32 bits at offset 12 and the hand-over counter as 16 bits at offset 40,
  // both as planted above.
  EXPECT_EQ(teb.Echo(), 99u);
  EXPECT_EQ(teb.HandOverCounter(), 7u);
}

TEST(AxisImagesTest, BigEndianWordIsHighByteFirst) {
  std::array<uint8_t, 2> cell{};
  BigEndianWordImage image(cell.data());
  image.SetPosition(0xFF10);
  EXPECT_EQ(cell[0], 0xFF);
  EXPECT_EQ(cell[1], 0x10);
  image.SetPosition(0x10005);  // wraps in 16 bits
  // 0x10005 loses its bit 16 and leaves 0x0005.
  EXPECT_EQ(Be16(cell.data()), 0x0005u);
}

TEST(AxisImagesTest, CavrelUnitReportsFloatsProbeAndTwoStepHoming) {
  // The unit reports through p and the driver commands through q, so this test writes only to q
  // and reads its results from p.
  alignas(8) std::array<uint8_t, 48> p{}, q{};
  CavrelUnitImage unit(100, p.data(), q.data());
  unit.SetPosition(2500);
  EXPECT_EQ(LeFloat(p.data() + 24), 2500.0f);
  unit.SetFloatPosition(std::nanf(""));
  unit.Exchange();
  EXPECT_TRUE(std::isnan(LeFloat(p.data() + 24))) << "a set float stays until SetPosition";
  unit.SetFloatPosition(3.5f);
  EXPECT_EQ(LeFloat(p.data() + 24), 3.5f);

  // Probe: armed by bit 1 of the probe word at 44, reported by bit 11 of the word at 20.
  EXPECT_FALSE(unit.FireProbe(1));
  SetLe32(q.data() + 44, 0x2);
  EXPECT_TRUE(unit.FireProbe(1));
  // The probe latches the float as set, 3.5, not the integer position 2500 given earlier.
  EXPECT_EQ(LeFloat(p.data() + 36), 3.5f);
  EXPECT_EQ(Le32(p.data() + 20), 1u << 11);
  SetLe32(q.data() + 44, 0x4);  // disarm
  // The probe's report bit is taken back by the exchange that sees the arm bit gone.
  unit.Exchange();
  EXPECT_EQ(Le32(p.data() + 20), 0u);

  // Homing: switch (bit 5 of 44) while control bit 2 stands, then the mark (bit 10).
  unit.SetPosition(400);
  EXPECT_FALSE(unit.FireMark());
  SetLe32(q.data() + 20, (1u << 2) | (1u << 15));
  // Homing takes two calls of FireMark(): this one stands for the switch and reports bit 5 only.
  EXPECT_TRUE(unit.FireMark());
  EXPECT_EQ(Le32(p.data() + 44), 1u << 5);
  EXPECT_FALSE(unit.FireMark()) << "the mark waits until the request is taken back";
  SetLe32(q.data() + 20, 0);
  // With the request taken back the second step can follow: the mark adds bit 10 and zeroes the
  // position, which was 400.
  EXPECT_TRUE(unit.FireMark());
  EXPECT_EQ(Le32(p.data() + 44), (1u << 5) | (1u << 10));
  EXPECT_EQ(LeFloat(p.data() + 24), 0.0f);
  // With the request still 0, the exchange drops both homing bits.
  unit.Exchange();
  EXPECT_EQ(Le32(p.data() + 44), 0u);

  unit.SetWarning(true);
  // The warning shows as bit 1 at once, without an exchange.
  EXPECT_EQ(Le32(p.data() + 44), 0x2u);
}

TEST(AxisImagesTest, Cavrel24BitImageSignAndCommandedLatches) {
  alignas(8) std::array<uint8_t, 48> p{}, q{};
  Cavrel24Image unit(p.data(), q.data());
  unit.SetPosition(-8388608);
  // The count is cut to 24 bits and not sign-extended: the lowest value reads 0x00800000 and -1
  // reads 0x00FFFFFF, with the top byte 0.
  EXPECT_EQ(Le32(p.data() + 20), 0x00800000u);
  unit.SetPosition(-1);
  EXPECT_EQ(Le32(p.data() + 20), 0x00FFFFFFu);

  unit.SetPosition(1234);
  EXPECT_FALSE(unit.FireMark());
  SetLeFloat(q.data() + 16, 40960.0f);
  // This command value arms the mark but not input 2, so the probe is tried first and must refuse.
  EXPECT_FALSE(unit.FireProbe(2));
  EXPECT_TRUE(unit.FireMark());
  EXPECT_EQ(Le32(p.data() + 44), 1234u);
  // Status bits travel as the numeric value of a float: bit 5 reads as 32.0.
  EXPECT_EQ(LeFloat(p.data() + 16), 32.0f);  // bit 5

  SetLeFloat(q.data() + 16, 49408.0f);
  unit.SetPosition(99);
  EXPECT_TRUE(unit.FireProbe(2));
  // Mark and probe share the latch at offset 44, so 99 replaces the 1234 checked above.
  EXPECT_EQ(Le32(p.data() + 44), 99u);
  // The mark's bit stays while the probe's is added, giving 32 + 1 = 33; both go only when the
  // command is 0 and an exchange runs.
  EXPECT_EQ(LeFloat(p.data() + 16), 33.0f);  // bits 5 and 0

  SetLeFloat(q.data() + 16, 0.0f);
  unit.Exchange();
  EXPECT_EQ(LeFloat(p.data() + 16), 0.0f);
}

TEST(AxisImagesTest, PlcDriveWordUsesBitNOfBigEndianWords) {
  std::array<uint8_t, 64> in{}, out{};
  // Address 5, feedback channel 3, command channel 2: n = 12 + 2 - 2 = 12.
  PlcDriveWordImage drive(in.data(), out.data(), 5, 3, 2);
  // The drives in this test fit n = 4 * feedback channel + command channel - 2, here 4 * 3 + 2 -
  // 2.
  EXPECT_EQ(drive.Bit(), 12);
  // Address 5 counts 16-bit words and so begins at byte 10; the feedback word lies 12 bytes
  // further, at byte 22.
  EXPECT_EQ(drive.Cell(), in.data() + 10 + 12);
  drive.SetPosition(0x1234);
  EXPECT_EQ(in[22], 0x12);
  EXPECT_EQ(in[23], 0x34);

  EXPECT_TRUE(drive.FireMark());
  EXPECT_EQ(in[10], 0x10) << "bit 12 is bit 4 of the high byte";
  EXPECT_EQ(in[11], 0x00);
  drive.Exchange();
  EXPECT_EQ(in[10], 0x00) << "the mark is a pulse until the next exchange";

  drive.SetControlBits(1u << 13, true);
  // Bit 13 is bit 5 of the high byte, and the high byte comes first, so byte 10 reads 0x20.
  EXPECT_EQ(out[10], 0x20);
  EXPECT_EQ(drive.Control(), 1u << 13);

  PlcDriveWordImage low(in.data(), out.data(), 0, 1, 1);  // n = 3: the low byte
  EXPECT_TRUE(low.FireMark());
  // Bit 3 belongs to the low byte, which is the second byte of the word.
  EXPECT_EQ(in[1], 0x08);
  PlcDriveWordImage outside(in.data(), out.data(), 0, 4, 2);  // n = 16
  // Bit 16 does not exist in a 16-bit word, so the mark must be refused.
  EXPECT_FALSE(outside.FireMark());
}

// ---- window boards, reached through the register accessors ----

void Write8(uint8_t* window, uint32_t offset, uint8_t v) {
  wdm::WRITE_REGISTER_UCHAR(window + offset, v);
}
uint8_t Read8(uint8_t* window, uint32_t offset) {
  return wdm::READ_REGISTER_UCHAR(window + offset);
}
void Write32Be(uint8_t* window, uint32_t offset, uint32_t v) {
  uint8_t bytes[4];
  // Laying the bytes out first and copying them into raw gives the register its high byte at the
  // lowest address whatever the host's byte order, while the board still gets one 32-bit write.
  SetBe32(bytes, v);
  uint32_t raw;
  std::memcpy(&raw, bytes, 4);
  wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(window + offset), raw);
}

// Command 0x02, 0x01 and two data reads: the chip's count as the driver reads it.
uint16_t ReadChip(uint8_t* chip) {
  // 0x02 moves the count into the output latch and 0x01 resets the byte pointer; without the reset
  // the reads could start in the middle of the count.
  Write8(chip, 6, 0x02);
  Write8(chip, 6, 0x01);
  const uint8_t low = Read8(chip, 4);
  const uint8_t high = Read8(chip, 4);
  return static_cast<uint16_t>(low | high << 8);
}

TEST(AxisImagesTest, CounterChipsPresetReadMarkAndProbeThroughTheirRegisters) {
  AxisCounterBoard board(0x42, 1, {0x10});
  ASSERT_EQ(board.ImageCount(), 2u);
  uint8_t* chip = board.Window().Bytes() + 0x10;
  auto& first = static_cast<CounterChipImage&>(board.Image(0));
  auto& second = static_cast<CounterChipImage&>(board.Image(1));
  // The second chip's registers begin 32 bytes after the first's.
  EXPECT_EQ(second.Cell(), chip + 32);

  // Preset: byte pointer reset, three bytes low first, load.
  Write8(chip, 6, 0x01);
  Write8(chip, 4, 0x34);
  Write8(chip, 4, 0x12);
  Write8(chip, 4, 0x00);
  Write8(chip, 6, 0x08);
  // The three bytes 0x34, 0x12, 0x00 make 0x001234 and count only once command 0x08 loads them.
  EXPECT_EQ(first.Position(), 0x1234);
  first.Move(5);
  EXPECT_EQ(ReadChip(chip), 0x1239);
  EXPECT_EQ(second.Position(), 0) << "the second chip is its own";

  // Marker: preset 0, index control 1, command 0x48: the mark zeroes the counter.
  Write8(chip, 6, 0x01);
  for (int i = 0; i < 3; ++i) Write8(chip, 4, 0);
  Write8(chip, 14, 1);
  Write8(chip, 6, 0x48);
  first.Move(10);
  EXPECT_TRUE(first.FireMark());
  // Bit 6 at offset 0 is the fired flag.
  EXPECT_EQ(chip[0] & 0x40, 0x40);
  first.Move(3);
  // The mark loaded the preset 0, so only the 3 counts moved since then are left.
  EXPECT_EQ(ReadChip(chip), 3);

  // Probe on input 2: index control 0x13, command 0x68; the latch holds the count.
  Write8(chip, 14, 0x13);
  Write8(chip, 6, 0x68);
  EXPECT_EQ(chip[0] & 0x40, 0) << "arming clears the fired flag";
  EXPECT_FALSE(first.FireProbe(1));
  EXPECT_TRUE(first.FireProbe(2));
  // Moves the count to 103 while the latch holds 3, so that the reads below can tell the two
  // apart.
  first.Move(100);
  Write8(chip, 6, 0x01);
  const uint8_t low = Read8(chip, 4);
  const uint8_t high = Read8(chip, 4);
  EXPECT_EQ(low | high << 8, 3) << "the output latch, no transfer";

  // Only writes to the command register are listed, in order: preset, read, marker, read, probe,
  // and the last pointer reset. Data and index control writes are not in it.
  const std::vector<uint8_t> expected{0x01, 0x08, 0x02, 0x01, 0x01, 0x48, 0x02, 0x01, 0x68, 0x01};
  EXPECT_EQ(first.Commands(), expected);
  EXPECT_FALSE(board.Writes().empty());
}

TEST(AxisImagesTest, Register32BoardLoadsOnEnableAndAtTheArmedMark) {
  AxisCounterBoard board(0x76, 2);
  ASSERT_EQ(board.ImageCount(), 7u);
  uint8_t* w = board.Window().Bytes();
  AxisImage& third = board.Image(2);  // channel 3
  AxisImage& first = board.Image(0);
  first.SetPosition(55);

  Write32Be(w, 8, 1000);
  // The enable word has one bit per channel from bit 0 up, so bit 2 is channel 3; enabling is what
  // loads the preset from offset 8.
  Write32Be(w, 0, 1u << 2);
  EXPECT_EQ(third.Position(), 1000);
  // Counters start at offset 16 with 4 bytes per channel, which puts channel 3 at 24.
  EXPECT_EQ(Be32(w + 16 + 8), 1000u);
  EXPECT_EQ(first.Position(), 55) << "channel 1 stays disabled and untouched";
  EXPECT_EQ(Be32(w + 16), 55u);
  third.SetPosition(-2);
  // -2 is 0xFFFFFFFE, stored high byte first: 0xFF at 24 and 0xFE at 27.
  EXPECT_EQ(w[24], 0xFF);
  EXPECT_EQ(w[27], 0xFE);

  EXPECT_FALSE(third.FireMark());
  Write32Be(w, 8, 0);
  Write32Be(w, 4, (1u << 22) | (1u << 23));
  // The bits just written arm channel 3 alone; channel 1 must not answer to them.
  EXPECT_FALSE(first.FireMark());
  EXPECT_TRUE(third.FireMark());
  EXPECT_EQ(third.Position(), 0);
  EXPECT_EQ(Be32(w + 4), 0u) << "the mark clears both arm bits";
  EXPECT_FALSE(third.FireProbe(1));
}

TEST(AxisImagesTest, ByteRegisterChannelPresetsMarksAndProbes) {
  AxisCounterBoard board(0x43, 10);
  ASSERT_EQ(board.ImageCount(), 16u);
  uint8_t* p = board.Window().Bytes() + 16;  // unit 2
  // The registers the driver writes lie 1024 bytes above the ones it reads.
  uint8_t* w = p + 1024;
  AxisImage& channel = board.Image(2);
  ASSERT_EQ(channel.Cell(), p);

  Write8(w, 3, 0x39);
  Write8(w, 4, 0x30);
  Write8(w, 5, 0x0C);
  // The preset bytes are low first: 0x39 + 0x30 * 256 = 12345, loaded by the write of 0x0C.
  EXPECT_EQ(Le16(p), 12345u);
  channel.Move(65536 - 12345 + 4);  // wraps in 16 bits
  // 12345 plus the move makes 65540, which is 4 in 16 bits.
  EXPECT_EQ(Le16(p), 4u);

  Write8(w, 5, 0x00);
  Write8(w, 3, 0);
  Write8(w, 4, 0);
  EXPECT_FALSE(channel.FireMark());
  Write8(w, 5, 0x08);
  EXPECT_TRUE(channel.FireMark());
  // The preset was set to 0 above, so the armed mark brings the count from 4 to 0.
  EXPECT_EQ(Le16(p), 0u);
  EXPECT_EQ(p[4], 0x80);
  Write8(w, 5, 0x00);
  EXPECT_EQ(p[4], 0x00) << "disarming takes the mark back";

  channel.SetPosition(700);
  EXPECT_FALSE(channel.FireProbe(1));
  Write8(w, 5, 0x10);
  EXPECT_TRUE(channel.FireProbe(2));
  // The probe has its own latch at offset 2 and its own flag, 0x40, beside the mark's 0x80.
  EXPECT_EQ(Le16(p + 2), 700u);
  EXPECT_EQ(p[4], 0x40);
}

TEST(AxisImagesTest, PortBoardCountersAndTheLatchPort) {
  AxisPortBoard board;
  PortCounterImage& second = board.Image(2);
  second.SetPosition(70000);
  // The two ports carry only the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(board.ReadPort8(8) | board.ReadPort8(9) << 8, 70000 & 0xFFFF);

  EXPECT_FALSE(second.FireProbe(1));
  board.WritePort8(0x30, 0x02);  // arm channel 2, input 1
  board.WritePort8(0x31, 0x00);
  // Port 0x31 holds 0 and so selects input 1 for channel 2; a signal on input 2 is ignored.
  EXPECT_FALSE(second.FireProbe(2));
  EXPECT_TRUE(second.FireProbe(1));
  // Written, port 0x30 arms channels; read, it tells which have latched.
  EXPECT_EQ(board.ReadPort8(0x30), 0x02);
  uint32_t latch = 0;
  for (int i = 0; i < 4; ++i) latch |= static_cast<uint32_t>(board.ReadPort8(12 + i)) << (8 * i);
  // Unlike the counter ports, the four latch ports give the full 32 bits.
  EXPECT_EQ(latch, 70000u);
  EXPECT_FALSE(board.Image(1).FireProbe(1)) << "channel 1 is not armed";

  board.WritePort8(0x31, 0x02);  // input 2 selected
  board.WritePort8(0x30, 0x00);  // disarmed: the latch is forgotten
  EXPECT_EQ(board.ReadPort8(0x30), 0x00);
  board.WritePort8(0x30, 0x02);
  // Arming again after the disarm allows a new latch, now from the input 2 selected at port 0x31.
  EXPECT_TRUE(second.FireProbe(2));

  board.WritePort8(0x40, 0x00);
  board.WritePort8(0x41, 0x20);
  // Two byte writes, low port first, make up one 16-bit value: 0x00 and 0x20 give 0x2000.
  EXPECT_EQ(board.Port16(0x40), 0x2000u);
  EXPECT_EQ(board.Writes().back().offset, 0x41);
}

TEST(AxisImagesTest, ChannelBoardBindsOnTheCellsItsFinderGives) {
  alignas(8) std::array<uint8_t, 2 * 48> cells{};
  std::vector<uint32_t> asked;
  AxisChannelBoard board(300, 0, 1, 3);
  const bool all = board.Bind([&](uint32_t point) -> uint8_t* {
    asked.push_back(point);
    // The low byte of a point is the channel number from 1. The finder has cells for 1 and 2 and
    // returns null for 3.
    const uint32_t index = point & 0xFF;
    return index <= 2 ? cells.data() + 48 * (index - 1) : nullptr;
  });
  EXPECT_FALSE(all);
  // The top byte 0x1E is the point kind of type 300, the same value the table in the next test
  // gives.
  EXPECT_EQ(asked, (std::vector<uint32_t>{0x1E000001, 0x1E000002, 0x1E000003}));
  ASSERT_NE(board.Image(2), nullptr);
  EXPECT_EQ(board.Image(2)->Cell(), cells.data() + 48);
  // A missing cell makes Bind() return false and leaves that channel without an image, but channel
  // 2 stays bound and usable.
  EXPECT_EQ(board.Image(3), nullptr);
  board.Image(2)->SetPosition(5);
  EXPECT_EQ(Le32(cells.data() + 48), 5u);
}

TEST(AxisImagesTest, PointKindsAndFactoryCoverTheFamilies) {
  const std::map<uint16_t, uint8_t> kinds{{11, 0x0B},  {20, 0x0D},  {30, 0x0C},  {50, 0x19},
                                          {60, 0x23},  {61, 0x24},  {200, 0x11}, {201, 0x11},
                                          {210, 0x13}, {220, 0x12}, {300, 0x1E}, {40, 0x10}};
  for (const auto& [type, kind] : kinds) EXPECT_EQ(AxisPointKind(type), kind) << type;
  // A type without a point kind gives 0.
  EXPECT_EQ(AxisPointKind(1), 0);
  uint8_t cell[64] = {};
  EXPECT_EQ(MakeAxisImage(1100, cell)->Type(), 1100);
  // An unsupported type and a null cell both yield a null image, so callers must check the result
  // before using it.
  EXPECT_EQ(MakeAxisImage(202, cell), nullptr);
  EXPECT_EQ(MakeAxisImage(11, nullptr), nullptr);
}

}  // namespace
}  // namespace sim
