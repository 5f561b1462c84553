#pragma once
// The MM family's ISO starts on a CNC head:
//
//   ISO program [, head] [, wait ms] [, d1, d2, d3] [, in first, in last] [, out first, out last]
//       [, text A [, text B [, number]]]
//   MDI head, ISO block
//
// ISO hands the program to the CNC program start (the head's folder, else PathPartProgramCNC;
// a refusal tries once more with the CNC program extension); ISOCNC is the head's last chosen
// program, restarted at its NumeroBlocco when that is negative. With a wait (and MDI always)
// the task parks on the parent-wait list with code 0x71A0BEFA and a ProgramWaitRequest until
// the CNC command it started completes it. Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

constexpr int kMostIsoInputs = 32;

int16_t ExecIsoProgram(CommandRecord& command);
int16_t ExecMdiBlock(CommandRecord& command);

// GTK task [, program] | key, state [, count [, first, last]]: whether a task (by its section and
// program; without the program, the caller's) or a CNC head's command (by its head number)
// runs: 0 not, 1 running, 2 held; the count gets the task's local count or the head's block,
// the range the task's locals or the head's values 1-30.
int16_t ExecTaskState(CommandRecord& command);
