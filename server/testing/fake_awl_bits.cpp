/*
 * Executes the bit instructions of an instruction list on a logic stack packed into one 32-bit
 * word. A load shifts the word left and puts the new bit in bit 0; the other operations change or
 * store only that top bit. Operands go through the PLC memory functions, whose result of 0 means
 * failure.
 */
#include "server/testing/fake_awl_bits.h"

#include "server/language/plc_compiler.h"
#include "server/language/plc_memory.h"
#include "server/records/command_record.h"

namespace server_testing {

namespace {

// Packs four letters with the first in the lowest byte: "NOTN" becomes 0x4E544F4E.
constexpr uint32_t Code(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[3])) << 24;
}

constexpr int16_t kUnknownCode = -9999;
constexpr int16_t kOperandFailed = -1;

}  // namespace

int16_t FakeAwlBitRows::ExecAwlInstruction(CommandRecord* command) {
  const PlcInstruction* instruction = command != nullptr ? command->plcInstruction : nullptr;
  if (instruction == nullptr) return kUnknownCode;
  const uint32_t code = instruction->code;
  if (code == Code("NOTN")) {
    logic_ ^= 1u;
    return 0;
  }
  if (code == Code("UGUA")) {
    for (int i = 0; i < instruction->operandCount; ++i) {
      // Operands are written in order, so when one fails those before it already hold the new
      // value.
      if (WritePlcOperand(i, kPlcTypeBit, static_cast<int32_t>(logic_ & 1u), 1, instruction, 0) ==
          0) {
        return kOperandFailed;
      }
    }
    return 0;
  }
  int32_t value = 0;
  int16_t bits = 0;
  const bool known = code == Code("LDXN") || code == Code("LDNN") || code == Code("ANNN") ||
                     code == Code("ANXX") || code == Code("ONNN") || code == Code("ONXX");
  if (!known) return kUnknownCode;
  // The operand is read before logic_ changes, so a failed read leaves the stack as it was.
  if (ReadPlcOperand(0, kPlcTypeBit, &value, instruction, &bits, 0) == 0) return kOperandFailed;
  const uint32_t bit = static_cast<uint32_t>(value) & 1u;
  // With logic_ at binary 1, loading a 0 gives 10. The word holds 32 levels; a further load drops
  // the oldest.
  if (code == Code("LDXN")) logic_ = (logic_ << 1) | bit;
  if (code == Code("LDNN")) logic_ = (logic_ << 1) | (bit ^ 1u);
  // The mask ~1u keeps the deeper levels: binary 11 AND a 0 bit gives 10.
  if (code == Code("ANNN")) logic_ &= ~1u | bit;
  if (code == Code("ANXX")) logic_ &= ~1u | (bit ^ 1u);
  if (code == Code("ONNN")) logic_ |= bit;
  if (code == Code("ONXX")) logic_ |= bit ^ 1u;
  return 0;
}

FakeAwlBitRows& TheFakeAwlBitRows() {
  static FakeAwlBitRows rows;
  return rows;
}

}  // namespace server_testing
