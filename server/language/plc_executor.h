#pragma once
// The instruction-list executor: one compiled PLC instruction at a time, on a 32-bit logic
// word (bit 0 the top of the stack), the networks' load histories, the PLC memory and the
// timer and counter slots (plc_slots.h).
//
// Both PLC threads run it (the scan and the interrupt routines): one state lock, taken inside
// the thread's own PLC lock and before any lock an instruction takes itself (the executive's,
// the allocator's, the text slots'), is held around each instruction of a routine and around
// each run of a scan's instructions (ExecAwlRun). A run ends as soon as the other thread waits
// for the lock, so a routine's instruction waits for one of the scan's at most.
//
// Results: 0 done; -101 label not found; -105 bad operand; -106 program to start not found;
// -107 subroutine or interrupt routine not found; -9999 a code outside the table.
#include <cstdint>

#include "platform/win32/lock.h"
#include "server/language/plc_program.h"

constexpr int kPlcNetworks = 2048;

struct PlcLogicState {
  uint32_t logic;
  uint32_t network;
  uint32_t history[kPlcNetworks];
};

// An instruction code from its four letters (little-endian, as the compiler packs them).
constexpr uint32_t PlcCode(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[3])) << 24;
}

class PlcExecutor final : public AwlExecutor {
 public:
  int16_t ExecAwlInstruction(CommandRecord* command) override;
  // Fetch and execution under one hold of the state lock; an interrupt routine's command
  // runs its one instruction.
  PlcRunOutcome ExecAwlRun(CommandRecord* command, int32_t limit) override;
  // Logic word, current network and every history 0 before the next instruction (a load
  // runs under ExecutiveLock, which the state lock ranks below).
  void ResetRunState() override;
  // The current network (0 at each scan's end).
  void SetStackDepth(int32_t depth) override;
};

// TCNC's start of a CNC program (path, name, the three parameters): 0 taken. The ISO program
// start is the COM layer's: the server's start-up installs it; the default takes nothing (1).
using PlcCncProgramStart = int16_t (*)(const char* path, const char* name,
                                       const double (&parameters)[3]);
void SetPlcCncProgramStart(PlcCncProgramStart start);  // null restores the default

// The instruction's decoded form (PlcInstruction::decoded), which the executor then runs without
// the general dispatch and operand path: the bit rows (LD, LDN, A, AN, O, ON, =) on a plain bit
// operand with its cell in the image; the stack and edge rows; NETW of a constant; the compares,
// and the integer moves and arithmetic, on constants and the plain bytes, words and double words
// of V, M and SM inside their areas; a compare on other operands keeps its table row. Every
// other instruction is left to the general dispatch. Called by the compiler once the
// instruction's operands are final.
void PreparePlcInstruction(PlcInstruction& instruction);

// The server's executor (the default of AwlExecutor's seam).
PlcExecutor& ThePlcExecutor();
// The one logic state; read or changed under the executor's state lock (tests read it with
// both PLC threads stopped).
PlcLogicState& ThePlcLogicState();
