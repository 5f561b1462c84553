#pragma once
// The program-control family (PC): jumps, CAL and RET, TSK, HLD, END, FOR and NEX, and the
// two pseudo-instructions of section headers and empty lines. ExecProgramControlInstruction
// itself is declared with the dispatch (instruction_dispatch.h).
//
// Readings the language takes where the instructions' literal forms would mislead:
// - a compare jump with fewer arguments than it needs gives -103 (literally it does nothing,
//   so a jump whose label was left out never jumps);
// - a CAL list or TSK with more parameters than the callee has locals gives -105 and starts
//   nothing;
// - HLD checks its slot (-1..16) before anything changes, and cuts a message that would run
//   past a display line's 127 characters.
#include <cstdint>
#include <string>

struct CommandRecord;

// One parameter of CAL and TSK: local i of the new activation gets value, and its caller
// index and kind become index and letter (0 and 0 for a value).
struct TaskParameter {
  double value;
  int16_t index;
  char letter;
};

// TSK's start of a task at entry (a section or label; empty: the start) of program (upper
// case, under PathPartProgramGP; empty: the calling task's own), with parameters into its
// locals 1..n. Mode 1 and 2 start nothing while a task runs it there (2 answers -111); 3
// compiles afresh, 4 steps it. 0, or -106, -110, -116, -105 (more parameters than locals).
int16_t StartAutomationTask(CommandRecord& command, const std::string& program,
                            const std::string& entry, const TaskParameter* parameters,
                            int parameterCount, int32_t mode);
