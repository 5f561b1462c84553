#pragma once
// Dispatch of an automation instruction to the executor of its family.
//
// The executors are a table of seams, one per family: a family without an executor answers
// -9000 (the task ends with message 156 at the instruction's line), as every unknown family
// does, 0 included. Section headers and empty instructions go to the PC executor. Program
// control (PC), the stopwatches (TC), variables and events (LM), I/O (IO), the display (ED),
// data files (FI), machine management (MM), motion (MO), communication (CO) and relay logic (PL)
// are built; every other family is empty until built.
#include <cstdint>

struct CommandRecord;

// Family codes (two letters, blank-filled, first letter in the lowest byte).
enum class InstructionFamily : uint32_t {
  PC = 0x20204350u,  // program control
  TC = 0x20204354u,  // stopwatches and timed waits
  ED = 0x20204445u,  // operator display and keypad
  FI = 0x20204946u,  // data files
  PL = 0x20204C50u,  // PLC-style logic
  LM = 0x20204D4Cu,  // variables, arithmetic, events
  MM = 0x20204D4Du,  // machine management
  CO = 0x20204F43u,  // communication channels
  IO = 0x20204F49u,  // digital and analog I/O
  MO = 0x20204F4Du,  // motion
};

using FamilyExecutor = int16_t (*)(CommandRecord& command);

// Installs the executor of a family; null empties it (answers -9000). Before the workers
// start, or from a test.
void SetFamilyExecutor(InstructionFamily family, FamilyExecutor executor);
// Every family back to what the language has built.
void ResetFamilyExecutors();

// Runs command->instruction. A command without executor state block (ownedBlock1) runs an
// instruction once: a set instructionExecuted flag answers 0, else the flag is set. No
// instruction answers 0.
int16_t DispatchGpInstruction(CommandRecord* command);

// Runs command.instruction through the same table without the single-run gate (an
// instruction embedded in another); no instruction answers 0.
int16_t DispatchEmbeddedInstruction(CommandRecord& command);

// The program-control executor (program_control.cpp).
int16_t ExecProgramControlInstruction(CommandRecord& command);
