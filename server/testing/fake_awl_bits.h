#pragma once
// A neighbour fake at the instruction-list executor's seam (AwlExecutor): the bit rows of the
// logic stack, read and written through the real operand access of the PLC memory.
//
//   LD (LDXN)  push the operand's bit          A  (ANNN)  top = top AND bit
//   LDN (LDNN) push its inverse                AN (ANXX)  top = top AND NOT bit
//   NOT (NOTN) top = NOT top                   O  (ONNN)  top = top OR bit
//   = (UGUA)   every operand takes the top     ON (ONXX)  top = top OR NOT bit
//
// Any other code answers -9999, as the executor's default does. Used by the test server and
// the plcscan benchmark; built into both (no allocation, no lock of its own).
#include <cstdint>

#include "server/language/plc_program.h"

namespace server_testing {

class FakeAwlBitRows final : public AwlExecutor {
 public:
  int16_t ExecAwlInstruction(CommandRecord* command) override;
  void ResetRunState() override { logic_ = 0; }
  uint32_t LogicWord() const { return logic_; }

 private:
  uint32_t logic_ = 0;  // bit 0 the top of the stack
};

// The one the test server installs with SetAwlExecutor.
FakeAwlBitRows& TheFakeAwlBitRows();

}  // namespace server_testing
