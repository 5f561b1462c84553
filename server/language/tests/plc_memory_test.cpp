// The PLC memory on a test image: the operand reads and writes by area, the bounds every
// access keeps, and the I/O requests of the image refresh on the FakeDriver.
#include "server/language/plc_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/language/plc_compiler.h"
#include "server/testing/device_link_environment.h"

namespace {

using server_testing::DeviceLinkTest;
using win32::testing::ScopedFakeDevice;

// Checks PLC operand access on the global memory image, and the refresh traffic against a fake
// device. Operand texts pass through the compiler's parser into an instruction, which the read and
// write functions then resolve, so a wrong parse shows up here as well. Points declared in the I/O
// tables lead to device requests once the bookkeeping is rebuilt. The image, the tables and
// GlobalVariables outlive a test: the fixture clears the first two, while a test that changes
// GlobalVariables puts the zeros back itself.
constexpr uint32_t kPlc = 0x222004;
constexpr int16_t kDriverBoard = 7;

class PlcMemoryTest : public DeviceLinkTest {
 protected:
  PlcMemoryTest() {
    OpenAsMain(device_.Name());
    ClearPlcMemory();
    InitPlcImageBookkeeping();
  }
  // The tables hold plain pointers into points_, which is destroyed after this body. They are
  // emptied first and the bookkeeping is rebuilt after that, so no slot points at a freed
  // definition.
  ~PlcMemoryTest() override {
    for (auto* table : {DigitalInputTable, DigitalOutputTable}) {
      for (int slot = 0; slot < kDigitalPointSlots; ++slot) table[slot] = nullptr;
    }
    for (auto* table : {AnalogInputTable, AnalogOutputTable}) {
      for (int slot = 0; slot < kAnalogPointSlots; ++slot) table[slot] = nullptr;
    }
    InitPlcImageBookkeeping();
    ClearPlcMemory();
  }

  // Points at slots first..first+count-1 of a table, then the image bookkeeping again.
  void Declare(IoPointDefinition** table, int first, int count) {
    // Slots count from 0 and point numbers from 1, so slot 31 becomes point 32. Each point has its
    // own allocation, so the addresses in the table stay valid when points_ grows.
    for (int slot = first; slot < first + count; ++slot) {
      points_.push_back(std::make_unique<IoPointDefinition>());
      std::memset(points_.back().get(), 0, sizeof(IoPointDefinition));
      points_.back()->number = static_cast<int16_t>(slot + 1);
      points_.back()->kindBoard = kDriverBoard;
      table[slot] = points_.back().get();
    }
    InitPlcImageBookkeeping();
  }

  // One instruction whose operands are the texts given, parsed as the compiler does.
  static PlcInstruction Operands(std::vector<std::string> texts) {
    PlcInstruction instruction{};
    for (const std::string& text : texts) {
      const int index = instruction.operandCount++;
      std::strncpy(instruction.operandText[index], text.c_str(), kPlcOperandChars);
      EXPECT_EQ(ParsePlcOperand(&instruction, index), 0) << text;
    }
    return instruction;
  }

  // Gives the value as raw unsigned bits. It starts at -1, so a read that stored nothing shows as
  // 0xFFFFFFFF; pass ok to tell a refused read from a stored 0.
  static uint32_t Read(const std::string& operand, int16_t type = kPlcTypeNatural,
                       int32_t offset = 0, int* ok = nullptr) {
    const PlcInstruction instruction = Operands({operand});
    int32_t value = -1;
    int16_t bits = 0;
    const int result = ReadPlcOperand(0, type, &value, &instruction, &bits, offset);
    if (ok != nullptr) *ok = result;
    return static_cast<uint32_t>(value);
  }

  static int Write(const std::string& operand, int16_t type, int32_t value, int32_t count = 1,
                   int32_t offset = 0) {
    const PlcInstruction instruction = Operands({operand});
    return WritePlcOperand(0, type, value, count, &instruction, offset);
  }

  // (code, count) of each PLC request the device saw.
  std::vector<std::pair<int, int>> PlcRequests() {
    std::vector<std::pair<int, int>> out;
    for (const auto& request : device_->Requests()) {
      // Other control codes and short inputs are skipped. Single bytes at 0 and 8 suffice, because
      // the values compared here stay below 256.
      if (request.code != kPlc || request.input.size() < 10) continue;
      out.emplace_back(request.input[0], request.input[8]);
    }
    return out;
  }

  ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  std::vector<std::unique_ptr<IoPointDefinition>> points_;
};

TEST_F(PlcMemoryTest, OperandsReadTheirAreaByWidthAndType) {
  PlcMemoryImage& m = PlcMemory();
  // Digital points take one image entry per bit: entries 0 and 2 make IB0 1 + 4 = 5, and entry 9
  // is bit 1 of IB1, giving 2.
  m.input[0] = 1;
  m.input[2] = 1;
  m.input[9] = 1;
  m.input[16] = 1;  // beyond IB1
  // The low byte comes first, so 0x34 then 0x12 reads as 0x1234. V11.4 is bit 4 of 0x12, which is
  // set.
  m.variable[10] = 0x34;
  m.variable[11] = 0x12;
  // A bit read of a timer takes the status, a numeric read the value; as a byte 1234 (0x4D2) is
  // cut to 0xD2.
  m.timerStatus[5] = 0x01;
  m.timerValue[5] = 1234;
  m.accumulator[3] = 1 << 20;
  GlobalVariables[7] = 6.75;
  m.analogInput[4] = 0xFFFE;
  EXPECT_EQ(Read("IB0"), 5u);
  EXPECT_EQ(Read("IB1"), 2u) << "entries 8-15 only";
  EXPECT_EQ(Read("I0.2"), 1u);
  EXPECT_EQ(Read("VW10"), 0x1234u);
  EXPECT_EQ(Read("VB10"), 0x34u);
  EXPECT_EQ(Read("V11.4"), 1u);
  EXPECT_EQ(Read("T5", kPlcTypeBit), 1u);
  EXPECT_EQ(Read("T5", kPlcTypeDouble), 1234u);
  EXPECT_EQ(Read("T5", kPlcTypeByte), 1234u & 0xFF);
  EXPECT_EQ(Read("AC3.20", kPlcTypeBit), 1u);
  EXPECT_EQ(Read("AC3.19", kPlcTypeBit), 0u);
  EXPECT_EQ(Read("G7", kPlcTypeDouble), 6u);
  GlobalVariables[8] = std::nan("");
  EXPECT_EQ(Read("G8", kPlcTypeDouble), 0u) << "NaN converts to 0, never a raw cast";
  GlobalVariables[8] = -3.9;
  EXPECT_EQ(Read("G8", kPlcTypeDouble), static_cast<uint32_t>(-3));
  GlobalVariables[8] = 0.0;
  EXPECT_EQ(Read("AIW4"), 0xFFFEu) << "zero-extended";
  // An address operand reads as the item number in the high word and 2 in the low word, here
  // 6553602.
  EXPECT_EQ(Read("&VB100"), 100u * 65536 + 2);
  const PlcInstruction constant = Operands({"2.5"});
  int32_t value = 0;
  ASSERT_EQ(ReadPlcOperand(0, kPlcTypeReal, &value, &constant, nullptr, 0), 1);
  // A real travels as its 32-bit pattern inside the int32_t, so the bytes are copied back instead
  // of converting the number.
  float real = 0;
  std::memcpy(&real, &value, sizeof real);
  EXPECT_FLOAT_EQ(real, 2.5f);
  GlobalVariables[7] = 0.0;
}

TEST_F(PlcMemoryTest, WritesSetTheirItemsAndMarkTheOutputsChanged) {
  PlcMemoryImage& m = PlcMemory();
  // QW2 covers entries 2 * 8 = 16 to 31. They start at 1 so that the zero bits of 0x8001 are seen
  // to be written too.
  for (int n = 16; n < 32; ++n) m.output[n] = 1;
  ASSERT_EQ(Write("QW2", kPlcTypeNatural, 0x8001), 1);
  for (int n = 16; n < 32; ++n) {
    EXPECT_EQ(m.output[n], n == 16 || n == 31 ? 1 : 0) << n;
    // Entries 16 and 31 keep their value 1 and are still marked: the mark follows the write, not a
    // difference.
    EXPECT_EQ(m.outputChanged[n], 1) << n;
  }
  EXPECT_EQ(m.outputChanged[15], 0);
  EXPECT_EQ(m.outputChanged[32], 0);

  GlobalVariables[10] = 1.0;
  ASSERT_EQ(Write("G10.3", kPlcTypeBit, 1), 1);
  EXPECT_EQ(GlobalVariables[10], 9.0);
  GlobalVariables[10] = 0.0;
  ASSERT_EQ(Write("MW4", kPlcTypeNatural, 0x1234, 2), 1);
  EXPECT_EQ(std::vector<int>(m.marker + 4, m.marker + 8),
            (std::vector<int>{0x34, 0x12, 0x34, 0x12}));
  ASSERT_EQ(Write("AC2", kPlcTypeWord, 0x12345678), 1);
  EXPECT_EQ(m.accumulator[2], 0x5678);
  ASSERT_EQ(Write("AQD4", kPlcTypeNatural, 0x00020001), 1);
  EXPECT_EQ(m.analogOutput[4], 1);
  EXPECT_EQ(m.analogOutput[5], 2);
  EXPECT_EQ(m.analogOutputChanged[5], 1);
  EXPECT_EQ(Write("&I0.0", kPlcTypeBit, 1), 1) << "an address of I is not written";
  EXPECT_EQ(m.input[0], 0);
}

TEST_F(PlcMemoryTest, AccessesOutsideTheirAreaFailAndChangeNothing) {
  PlcMemoryImage& m = PlcMemory();
  int ok = -1;
  Read("VB2047", kPlcTypeNatural, 1, &ok);
  EXPECT_EQ(ok, 0) << "an offset past V";
  Read("QB127", kPlcTypeNatural, 1, &ok);
  EXPECT_EQ(ok, 0);
  // The first word would fit at 2046, but the second would need bytes 2048 and 2049; the whole
  // span is checked before a byte is stored.
  EXPECT_EQ(Write("VW2046", kPlcTypeNatural, 0xFFFF, 2), 0) << "the count runs past V";
  EXPECT_EQ(m.variable[2046], 0) << "nothing written";
  EXPECT_EQ(Write("QB127", kPlcTypeNatural, 0xFF, 2), 0);
  EXPECT_EQ(m.output[1016], 0);
  EXPECT_EQ(Write("5", kPlcTypeNatural, 1), 0) << "a constant";
  EXPECT_EQ(Write("G32767", kPlcTypeDouble, 1, 2), 0);
  EXPECT_EQ(Write("AC15", kPlcTypeDouble, 1, 2), 0);
  EXPECT_EQ(m.accumulator[15], 0);
  const PlcInstruction one = Operands({"VB0"});
  // Starts at 7 so that the 0 expected below shows a failed read clearing its result.
  int32_t value = 7;
  EXPECT_EQ(ReadPlcOperand(1, kPlcTypeNatural, &value, &one, nullptr, 0), 0) << "index past count";
  EXPECT_EQ(value, 0);
  EXPECT_EQ(WritePlcOperand(1, kPlcTypeNatural, 1, 1, &one, 0), 0);
  const PlcInstruction indirect = Operands({"*VD100"});
  EXPECT_EQ(ReadPlcOperand(0, kPlcTypeNatural, &value, &indirect, nullptr, 0), 0);

  uint32_t raw = 9;
  EXPECT_EQ(ReadPlcMemory(static_cast<int16_t>(PlcOperandArea::AnalogInput), 0, 1, 0, &raw), 0);
  EXPECT_EQ(raw, 0u);
  EXPECT_EQ(ReadPlcMemory(static_cast<int16_t>(PlcOperandArea::Variable), 2, 2047, 0, &raw), 0);
  m.variable[2046] = 0x11;
  m.variable[2047] = 0x22;
  EXPECT_EQ(ReadPlcMemory(static_cast<int16_t>(PlcOperandArea::Variable), 2, 2046, 0, &raw), 1);
  EXPECT_EQ(raw, 0x2211u);

  SetPlcTextSlot(16, std::string(200, 'x').c_str());
  SetPlcTextSlot(17, "ignored");
  SetPlcTextSlot(-1, "ignored");
  char text[kPlcTextLength];
  CopyPlcTextSlot(16, text);
  EXPECT_EQ(std::string(text), std::string(127, 'x'));
  // text still holds the 127 x's, so the empty result shows that the copy clears it for a slot out
  // of range.
  CopyPlcTextSlot(17, text);
  EXPECT_STREQ(text, "");
}

TEST_F(PlcMemoryTest, TheImageRefreshAsksInBatchesOf16InTheOrderInputsAnalogOutputs) {
  ReadPlcInputs();
  EXPECT_TRUE(PlcRequests().empty()) << "no used entry, no request";
  Declare(DigitalInputTable, 0, 40);
  Declare(AnalogInputTable, 0, 3);
  Declare(DigitalOutputTable, 0, 20);
  ReadPlcInputs();
  // 40 inputs split into 16 + 16 + 8 and 20 outputs into 16 + 4; the 3 analog inputs fit one
  // request between them.
  const std::vector<std::pair<int, int>> expected = {{4, 16}, {4, 16}, {4, 8},
                                                     {10, 3}, {6, 16}, {6, 4}};
  EXPECT_EQ(PlcRequests(), expected);
}

TEST_F(PlcMemoryTest, ChangedOutputsGoInOneRequestOf16AndImmediateReadsAskAtOnce) {
  Declare(DigitalOutputTable, 16, 16);
  Declare(DigitalInputTable, 0, 32);
  ASSERT_EQ(Write("QW2", kPlcTypeNatural, 0x8001), 1);
  device_->ClearRequests();
  WritePlcOutputs();
  EXPECT_EQ(PlcRequests(), (std::vector<std::pair<int, int>>{{5, 16}}));
  EXPECT_EQ(PlcMemory().outputChanged[16], 0);
  // points_ begins with slot 16 here, so index 15 is slot 31, the top bit of 0x8001.
  EXPECT_EQ(points_[15]->lastValue, 1) << "point 32 (entry 31) took the image value";
  device_->ClearRequests();
  WritePlcOutputs();
  EXPECT_TRUE(PlcRequests().empty()) << "nothing changed since";

  // ID0 spans entries 0 to 31, so the call itself sends two requests of 16.
  const PlcInstruction id0 = Operands({"ID0"});
  uint32_t bits = 0;
  int16_t count = 0;
  ASSERT_EQ(ReadPlcOperandBits(0, &bits, &id0, &count), 1);
  EXPECT_EQ(count, 32);
  EXPECT_EQ(PlcRequests(), (std::vector<std::pair<int, int>>{{4, 16}, {4, 16}}));
  const PlcInstruction vb = Operands({"VB0"});
  EXPECT_EQ(ReadPlcOperandBits(0, &bits, &vb, &count), 0) << "only I and Q";
}

}  // namespace
